/*
 * Holds bit strings as text of '0' and '1' characters and converts them from and to integers,
 * digit and hex text, and bytes; byte reads treat bits past the end as 0. The CRC-8 uses a
 * 256-entry table computed at compile time from the polynomial. CBitArray::GetCrc feeds the packed
 * bytes into it the same way Crc8OfBits does with stride 1. Every invalid argument or range goes
 * through Fail, which throws.
 */
#include "common/BitArray.h"

#include <array>
#include <climits>
#include <cstdlib>

namespace vlCommonClasses {

namespace {

constexpr uint8_t kPolynomial = 0x4D;

// Each entry is the register after one byte value is shifted through eight steps, with the
// polynomial XORed in whenever the top bit shifts out, so a whole byte takes one lookup.
constexpr std::array<uint8_t, 256> MakeTable() {
  std::array<uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    uint8_t crc = static_cast<uint8_t>(i);
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ kPolynomial : crc << 1);
    table[static_cast<size_t>(i)] = crc;
  }
  return table;
}

constexpr std::array<uint8_t, 256> kTable = MakeTable();

[[noreturn]] void Fail(const char* text) { throw std::runtime_error(text); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // Any other character yields its low 4 bits; for example 'G' (0x47) gives 7.
  return static_cast<unsigned char>(c) & 0x0F;
}

int BytesNeeded(uint64_t value) {
  int bytes = 1;
  while (bytes < 8 && (value >> (8 * bytes)) != 0) ++bytes;
  return bytes;
}

}  // namespace

// The byte is XORed into the register, and the table gives the register after its eight bits.
void CCrc8::Update(uint8_t byte) { m_crc = kTable[m_crc ^ byte]; }

void CCrc8::Update(uint8_t byte, int bits) {
  if (bits < 0 || bits > 8) Fail("Argument error");
  if (bits == 0) return;
  // 0xFF00u >> bits leaves the top bits in the low byte of the mask: for 3 bits, 0x1FE0 leaves
  // 0xE0, so the low 5 bits are cleared before a full-byte update.
  Update(static_cast<uint8_t>(byte & (0xFF00u >> bits)));
}

uint8_t Crc8OfBits(const uint8_t* bytes, int bitCount, int stride) {
  if (bitCount < 0 || stride < 0 || (!bytes && bitCount > 0)) Fail("Argument error");
  CCrc8 crc;
  const int whole = bitCount / 8;
  // Byte i is read at index i * stride: stride 2 reads bytes 0, 2, 4, and stride 0 reads the first
  // byte every time.
  for (int i = 0; i < whole; ++i) crc.Update(bytes[static_cast<size_t>(i) * stride]);
  if (bitCount % 8 != 0) crc.Update(bytes[static_cast<size_t>(whole) * stride], bitCount % 8);
  return crc.GetCrc();
}

CBitArray::CBitArray(const std::string& bits) : m_bits(bits) {
  for (const char c : m_bits)
    if (c != '0' && c != '1') Fail("Argument error");
}

CBitArray::CBitArray(uint64_t value, int count) {
  if (count < 0 || count > 255) Fail("Argument error");
  AppendBits(value, count);
}

const CBitArray& CBitArray::One() {
  static const CBitArray one("1");
  return one;
}

const CBitArray& CBitArray::Zero() {
  static const CBitArray zero("0");
  return zero;
}

void CBitArray::AppendBits(uint64_t value, int count) {
  for (int bit = count - 1; bit >= 0; --bit)
    m_bits += (bit < 64 && ((value >> bit) & 1u)) ? '1' : '0';
}

CBitArray CBitArray::FromUInt32(uint32_t value) { return FromUInt64(value); }

CBitArray CBitArray::FromUInt64(uint64_t value) { return CBitArray(value, 8 * BytesNeeded(value)); }

CBitArray CBitArray::FromDecimalText(const std::string& text) {
  // No end pointer is checked, so text without a leading number gives 0, which FromUInt32 turns
  // into "00000000". A negative number keeps its 32-bit pattern, so "-1" gives 32 ones.
  long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value > INT_MAX) value = INT_MAX;
  if (value < INT_MIN) value = INT_MIN;
  return FromUInt32(static_cast<uint32_t>(static_cast<int>(value)));
}

CBitArray CBitArray::FromHexText(const std::string& text) {
  CBitArray bits(static_cast<int>(4 * text.size()));
  for (const char c : text) bits.AppendBits(static_cast<uint64_t>(HexValue(c)), 4);
  return bits;
}

CBitArray CBitArray::FromDigits(const char* characters, int count) {
  if (count < 0 || (!characters && count > 0)) Fail("Argument error");
  CBitArray bits(4 * count);
  for (int i = 0; i < count; ++i)
    bits.AppendBits(static_cast<uint64_t>(static_cast<unsigned char>(characters[i]) - '0'), 4);
  return bits;
}

CBitArray CBitArray::FromDigits(const std::string& text) {
  return FromDigits(text.data(), static_cast<int>(text.size()));
}

CBitArray CBitArray::FromBytes(const void* bytes, int count) {
  if (count < 0 || (!bytes && count > 0)) Fail("Argument error");
  CBitArray bits(8 * count);
  const auto* in = static_cast<const uint8_t*>(bytes);
  for (int i = 0; i < count; ++i) bits.AppendBits(in[i], 8);
  return bits;
}

CBitArray CBitArray::FromBytes(const std::string& bytes) {
  return FromBytes(bytes.data(), static_cast<int>(bytes.size()));
}

void CBitArray::CheckRange(int start, int count) const {
  // The sum is widened to 64 bits so that start + count cannot overflow before the comparison.
  if (start < 0 || count < 0 || static_cast<int64_t>(start) + count > GetBitCount())
    Fail("Index out of bounds");
}

bool CBitArray::GetBit(int i) const {
  CheckRange(i, 1);
  return m_bits[static_cast<size_t>(i)] == '1';
}

uint8_t CBitArray::GetByte(int i) const {
  if (i < 0 || i >= GetByteCount()) Fail("Index out of bounds");
  uint8_t byte = 0;
  for (int bit = 0; bit < 8; ++bit) {
    const size_t at = static_cast<size_t>(8 * i + bit);
    // Missing bits are filled with 0 on the right, so "101" reads as byte 0xA0.
    byte = static_cast<uint8_t>((byte << 1) | (at < m_bits.size() && m_bits[at] == '1'));
  }
  return byte;
}

uint64_t CBitArray::ReadValue(int start, int count, int width) const {
  // The width check comes first, so a count that is too long throws even when start is out of
  // range; a count of 0 or less answers 0 with no range check.
  if (count > width) {
    static const char* const texts[] = {"Max num is 8", "Max num is 16", "Max num is 32",
                                        "Max num is 64"};
    Fail(texts[width == 8 ? 0 : width == 16 ? 1 : width == 32 ? 2 : 3]);
  }
  if (count <= 0) return 0;
  CheckRange(start, count);
  uint64_t value = 0;
  for (int i = 0; i < count; ++i)
    value = (value << 1) | (m_bits[static_cast<size_t>(start + i)] == '1');
  return value;
}

CBitArray CBitArray::Mid(int start, int count) const {
  CheckRange(start, count);
  return CBitArray(m_bits.substr(static_cast<size_t>(start), static_cast<size_t>(count)));
}

std::string CBitArray::ToHexString() const {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (int i = 0; i < GetByteCount(); ++i) {
    if (i > 0) text += ' ';
    const uint8_t byte = GetByte(i);
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
  }
  return text;
}

std::string CBitArray::ToBytes() const {
  std::string bytes;
  // A trailing partial byte is dropped, unlike in ToHexString, which shows it padded.
  for (int i = 0; i < GetBitCount() / 8; ++i) bytes += static_cast<char>(GetByte(i));
  return bytes;
}

uint8_t CBitArray::GetCrc() const {
  CCrc8 crc;
  const int whole = GetBitCount() / 8;
  for (int i = 0; i < whole; ++i) crc.Update(GetByte(i));
  // The partial last byte comes zero-padded from GetByte, and the masked update keeps only its top
  // GetBitCount() % 8 bits.
  if (GetBitCount() % 8 != 0) crc.Update(GetByte(whole), GetBitCount() % 8);
  return crc.GetCrc();
}

CBitArray& CBitArray::Append(const CBitArray& other) {
  m_bits += other.m_bits;
  return *this;
}

CBitArray CBitArray::operator+(const CBitArray& other) const {
  CBitArray joined(*this);
  return joined.Append(other);
}

void CBitArray::Truncate(int n) {
  // A negative n, or one not below the length, leaves the array unchanged.
  if (n >= 0 && static_cast<size_t>(n) < m_bits.size()) m_bits.resize(static_cast<size_t>(n));
}

}  // namespace vlCommonClasses
