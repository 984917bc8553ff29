#pragma once
#include <cstdint>
#include <string>

namespace vlCommonClasses {

// Owned bytes with their length; copied when they cross a thread.
class CDataBlock {
 public:
  CDataBlock() = default;
  CDataBlock(const CDataBlock& other);
  CDataBlock& operator=(const CDataBlock& other);
  virtual ~CDataBlock();

  // A null pointer or a negative length leaves the block empty. Always true.
  bool SetData(const void* bytes, int length);
  bool SetString(const std::string& text);
  uint8_t* GetData() const { return m_data; }
  int GetLength() const { return m_length; }
  std::string GetString() const;
  void Clear();

 private:
  uint8_t* m_data = nullptr;
  int m_length = 0;
};

}  // namespace vlCommonClasses
