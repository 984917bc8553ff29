/*
 * Keeps a private copy of a byte range. Both copy operations and SetString go through SetData,
 * which always copies, and Clear frees the copy, so each block owns its bytes alone.
 */
#include "common/DataBlock.h"

#include <cstring>

namespace vlCommonClasses {

CDataBlock::CDataBlock(const CDataBlock& other) { SetData(other.m_data, other.m_length); }

CDataBlock& CDataBlock::operator=(const CDataBlock& other) {
  if (this != &other) SetData(other.m_data, other.m_length);
  return *this;
}

CDataBlock::~CDataBlock() { Clear(); }

bool CDataBlock::SetData(const void* bytes, int length) {
  if (!bytes || length < 0) {
    Clear();
    return true;
  }
  // Copy before freeing, so bytes taken from this very block stay readable.
  uint8_t* copy = new uint8_t[length > 0 ? length : 1];
  // With length 0 the allocation above still takes one byte. GetData is then non-null while
  // GetLength is 0, unlike after Clear, and both give an empty GetString.
  if (length > 0) memcpy(copy, bytes, static_cast<size_t>(length));
  Clear();
  m_data = copy;
  m_length = length;
  return true;
}

bool CDataBlock::SetString(const std::string& text) {
  return SetData(text.data(), static_cast<int>(text.size()));
}

std::string CDataBlock::GetString() const {
  if (!m_data) return std::string();
  return std::string(reinterpret_cast<const char*>(m_data), static_cast<size_t>(m_length));
}

void CDataBlock::Clear() {
  delete[] m_data;
  m_data = nullptr;
  m_length = 0;
}

}  // namespace vlCommonClasses
