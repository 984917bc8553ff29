#pragma once
// Bit strings for protocol fields that do not fall on byte boundaries, and the
// CRC-8 (polynomial 0x4D, MSB first, initial 0, no final XOR) over them.
// Errors are thrown as std::runtime_error with a plain text.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace vlCommonClasses {

class CCrc8 {
 public:
  void Reset() { m_crc = 0; }
  void Update(uint8_t byte);
  // Only the top bits of the byte count (1 to 8); 0 changes nothing; more
  // than 8 throws "Argument error".
  void Update(uint8_t byte, int bits);
  uint8_t GetCrc() const { return m_crc; }

 private:
  uint8_t m_crc = 0;
};

// CRC of bitCount / 8 bytes taken every stride bytes, then the remaining
// bitCount % 8 bits of the next one (which is not read when none remain).
uint8_t Crc8OfBits(const uint8_t* bytes, int bitCount, int stride);

class CBitArray {
 public:
  CBitArray() = default;
  explicit CBitArray(int capacity) { m_bits.reserve(capacity > 0 ? static_cast<size_t>(capacity) : 0); }
  // A text of '0' and '1', the first character the most significant bit.
  explicit CBitArray(const std::string& bits);
  explicit CBitArray(const char* bits) : CBitArray(std::string(bits ? bits : "")) {}
  // The low count bits of value (count 0 to 255), most significant first.
  CBitArray(uint64_t value, int count);
  CBitArray(const CBitArray&) = default;
  CBitArray& operator=(const CBitArray&) = default;
  virtual ~CBitArray() = default;

  // The one-bit arrays "1" and "0".
  static const CBitArray& One();
  static const CBitArray& Zero();

  // In as many whole bytes as the value needs.
  static CBitArray FromUInt32(uint32_t value);
  static CBitArray FromUInt64(uint64_t value);
  static CBitArray FromDecimalText(const std::string& text);
  // 4 bits per character; other characters than hex digits give the low 4
  // bits of their code.
  static CBitArray FromHexText(const std::string& text);
  // 4 bits per character: its code minus that of '0'.
  static CBitArray FromDigits(const char* characters, int count);
  static CBitArray FromDigits(const std::string& text);
  static CBitArray FromBytes(const void* bytes, int count);
  static CBitArray FromBytes(const std::string& bytes);

  int GetBitCount() const { return static_cast<int>(m_bits.size()); }
  int GetByteCount() const { return (GetBitCount() + 7) / 8; }
  bool GetBit(int i) const;
  // Bits beyond the end of the array count as 0.
  uint8_t GetByte(int i) const;
  // count bits from start, the first most significant; T is uint8_t,
  // uint16_t, uint32_t or uint64_t and more bits than it holds throw
  // "Max num is <width>".
  template <typename T = uint64_t>
  T GetValue(int start, int count) const {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8,
                  "an unsigned width of 8, 16, 32 or 64 bits");
    return static_cast<T>(ReadValue(start, count, static_cast<int>(8 * sizeof(T))));
  }
  CBitArray Mid(int start, int count) const;
  const std::string& ToString() const { return m_bits; }
  // "%02X" per byte, separated by single blanks.
  std::string ToHexString() const;
  // The whole bytes only.
  std::string ToBytes() const;
  virtual uint8_t GetCrc() const;

  CBitArray& Append(const CBitArray& other);
  CBitArray operator+(const CBitArray& other) const;
  // Keeps the first n bits.
  void Truncate(int n);

 private:
  uint64_t ReadValue(int start, int count, int width) const;
  void AppendBits(uint64_t value, int count);
  void CheckRange(int start, int count) const;

  std::string m_bits;
};

}  // namespace vlCommonClasses
