/*
 * Checks the CRC-8 of CCrc8, CBitArray and Crc8OfBits against a reference that works one bit at a
 * time with no table, and checks how CBitArray is built, read and changed, including the exact
 * runtime_error text for each bad argument. The single-byte table results are anchored to the
 * reference first. The partial-byte, bit-array and strided cases are then each compared with plain
 * CCrc8 updates.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "common/BitArray.h"

namespace {

using vlCommonClasses::CBitArray;
using vlCommonClasses::CCrc8;

// Throws with exactly that text.
void ExpectThrowText(const std::function<void()>& call, const std::string& text) {
  // A call that returns without throwing is a failure. An exception other than runtime_error is
  // not caught here, so it leaves the test and gtest reports it as a failure.
  try {
    call();
    ADD_FAILURE() << "no exception, expected " << text;
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), text);
  }
}

// One bit at a time, the polynomial written out: no table involved.
uint8_t BitSerialCrc(const std::string& bits) {
  uint8_t crc = 0;
  for (const char bit : bits) {
    // The feedback is the register's top bit XORed with the incoming bit. For crc 0 and the bits
    // 00000001, the seven zeros keep the register at 0 and the final one sets it to 0x4D, the
    // value asserted below for Update(0x01).
    const bool feedback = ((crc >> 7) & 1) != (bit == '1');
    crc = static_cast<uint8_t>(crc << 1);
    if (feedback) crc ^= 0x4D;  // x^8 + x^6 + x^3 + x^2 + 1
  }
  return crc;
}

TEST(Crc8, TableMatchesBitSerialReference) {
  for (int i = 0; i < 256; ++i) {
    CCrc8 crc;
    crc.Update(static_cast<uint8_t>(i));
    // CBitArray(i, 8) writes the byte most significant bit first, so the reference sees the bits
    // in the same order the table update takes them.
    EXPECT_EQ(crc.GetCrc(), BitSerialCrc(CBitArray(static_cast<uint64_t>(i), 8).ToString()))
        << "entry " << i;
  }
  CCrc8 crc;
  crc.Update(0x01);
  EXPECT_EQ(crc.GetCrc(), 0x4D);
  crc.Reset();
  EXPECT_EQ(crc.GetCrc(), 0);
}

TEST(Crc8, CheckValueAndBitArrays) {
  const std::string check = "123456789";
  // The check string is 72 bits, and all three paths must agree on 0xC3; with 72 bits and a stride
  // of 1, Crc8OfBits reads the nine bytes back to back.
  EXPECT_EQ(CBitArray::FromBytes(check).GetCrc(), 0xC3);
  EXPECT_EQ(vlCommonClasses::Crc8OfBits(reinterpret_cast<const uint8_t*>(check.data()), 72, 1),
            0xC3);
  EXPECT_EQ(BitSerialCrc(CBitArray::FromBytes(check).ToString()), 0xC3);
  // An empty array leaves the register at its starting value, 0.
  EXPECT_EQ(CBitArray().GetCrc(), 0);
}

TEST(Crc8, PartialBytes) {
  // A partial byte keeps only its top bits, then goes through the table.
  CCrc8 partial, masked;
  // Only the top three bits of 0xFF count, and those are the bits of 0xE0, so both registers must
  // match.
  partial.Update(0xFF, 3);
  masked.Update(0xE0);
  EXPECT_EQ(partial.GetCrc(), masked.GetCrc());
  CCrc8 none;
  none.Update(0xFF, 0);
  EXPECT_EQ(none.GetCrc(), 0);
  // A count above 8 bits is refused with an "Argument error" text.
  ExpectThrowText([] { CCrc8().Update(0xFF, 9); }, "Argument error");

  // The first eight bits 10100101 make 0xA5, and the last two bits "11" are the top two bits of
  // 0xC0 taken with a count of 2.
  const CBitArray bits("1010010111");  // A5 then the two bits 11
  CCrc8 expected;
  expected.Update(0xA5);
  expected.Update(0xC0, 2);
  EXPECT_EQ(bits.GetCrc(), expected.GetCrc());

  // Every second byte, then the top two bits of the next one taken.
  const uint8_t interleaved[] = {0xA5, 0x00, 0xC0, 0x00};
  // With a stride of 2, ten bits come from bytes 0 and 2: all of 0xA5, then the top two bits of
  // 0xC0. The zero bytes at offsets 1 and 3 are skipped.
  EXPECT_EQ(vlCommonClasses::Crc8OfBits(interleaved, 10, 2), expected.GetCrc());
  // Whole bytes only: the byte after them is not read.
  const uint8_t one = 0xA5;
  CCrc8 single;
  single.Update(0xA5);
  EXPECT_EQ(vlCommonClasses::Crc8OfBits(&one, 8, 1), single.GetCrc());
}

TEST(BitArray, Construction) {
  const struct {
    CBitArray bits;
    const char* expected;
  } cases[] = {
      {CBitArray::FromUInt32(255), "11111111"},
      {CBitArray::FromUInt32(256), "0000000100000000"},
      {CBitArray::FromUInt32(0), "00000000"},
      {CBitArray::FromDecimalText("256"), "0000000100000000"},
      {CBitArray::FromDecimalText("-1"), "11111111111111111111111111111111"},
      {CBitArray::FromHexText("A5"), "10100101"},
      {CBitArray::FromHexText("a5"), "10100101"},
      {CBitArray::FromHexText("G"), "0111"},  // 'G' is 0x47
      {CBitArray::FromDigits("19"), "00011001"},
      {CBitArray::FromBytes(std::string("\x81\x02", 2)), "1000000100000010"},
      {CBitArray(uint64_t{5}, 3), "101"},
      {CBitArray(uint64_t{5}, 0), ""},
      {CBitArray("0110"), "0110"},
      {CBitArray::One() + CBitArray::Zero(), "10"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.bits.ToString(), c.expected) << c.expected;
  // 1 << 40 needs 41 bits, which rounds up to six whole bytes, or 48 bits; UINT64_MAX fills all
  // 64.
  EXPECT_EQ(CBitArray::FromUInt64(uint64_t{1} << 40).GetBitCount(), 48);
  EXPECT_EQ(CBitArray::FromUInt64(UINT64_MAX).GetBitCount(), 64);
  // A count above 64 pads with zeros on the left, so UINT64_MAX in 70 bits starts with six zeros
  // and then a one.
  EXPECT_EQ(CBitArray(uint64_t{1}, 70).GetBitCount(), 70);
  EXPECT_EQ(CBitArray(UINT64_MAX, 70).ToString().substr(0, 7), "0000001");
  // 256 bits is above the accepted count, and the text "012" holds a character other than 0 or 1;
  // both are refused.
  ExpectThrowText([] { CBitArray(uint64_t{1}, 256); }, "Argument error");
  ExpectThrowText([] { CBitArray("012"); }, "Argument error");
}

TEST(BitArray, Reading) {
  const CBitArray bits = CBitArray::FromHexText("A5");
  // Bits are counted from the most significant end. Bits 4 to 7 of 10100101 are 0101, which is 5.
  EXPECT_EQ(bits.GetValue<uint8_t>(4, 4), 5);
  EXPECT_EQ(bits.GetValue<uint16_t>(0, 8), 0xA5);
  EXPECT_EQ(bits.GetValue(0, 0), 0u);
  EXPECT_TRUE(bits.GetBit(0));
  EXPECT_FALSE(bits.GetBit(1));
  EXPECT_EQ(bits.GetByte(0), 0xA5);
  // Bits 2 to 4 of 10100101 are 100.
  EXPECT_EQ(bits.Mid(2, 3).ToString(), "100");
  // A short last byte is padded with zeros at the bottom: "101" gives 0xA0, and nine bits take two
  // bytes.
  EXPECT_EQ(CBitArray("101").GetByte(0), 0xA0);
  EXPECT_EQ(CBitArray("101000001").GetByteCount(), 2);

  const CBitArray wide = CBitArray::FromUInt64(0x0123456789ABCDEFull);
  EXPECT_EQ(wide.GetValue<uint64_t>(0, 64), 0x0123456789ABCDEFull);
  EXPECT_EQ(wide.GetValue<uint32_t>(32, 32), 0x89ABCDEFu);
  EXPECT_EQ(wide.ToHexString(), "01 23 45 67 89 AB CD EF");
  // ToHexString pads the trailing "11" out to C0, while ToBytes keeps only the whole byte F0.
  EXPECT_EQ(CBitArray("1111000011").ToHexString(), "F0 C0");
  EXPECT_EQ(CBitArray("1111000011").ToBytes(), "\xF0");

  const struct {
    std::function<void()> call;
    const char* text;
  } errors[] = {
      {[&] { bits.GetValue<uint8_t>(0, 9); }, "Max num is 8"},
      {[&] { wide.GetValue<uint16_t>(0, 17); }, "Max num is 16"},
      {[&] { wide.GetValue<uint32_t>(0, 33); }, "Max num is 32"},
      {[&] { wide.GetValue<uint64_t>(0, 65); }, "Max num is 64"},
      {[&] { bits.GetByte(1); }, "Index out of bounds"},
      {[&] { bits.GetByte(-1); }, "Index out of bounds"},
      {[&] { bits.GetBit(8); }, "Index out of bounds"},
      {[&] { bits.GetBit(-1); }, "Index out of bounds"},
      {[&] { bits.GetValue<uint8_t>(4, 5); }, "Index out of bounds"},
      {[&] { bits.GetValue<uint8_t>(-1, 2); }, "Index out of bounds"},
      {[&] { bits.Mid(6, 3); }, "Index out of bounds"},
  };
  // Counts wider than the result type give "Max num is" followed by that width. Negative indexes
  // and ranges that run past the eight bits give "Index out of bounds": 4 + 5 and 6 + 3 both
  // exceed 8.
  for (const auto& e : errors) ExpectThrowText(e.call, e.text);
}

TEST(BitArray, Changing) {
  CBitArray bits("101");
  bits.Append(CBitArray("01"));
  EXPECT_EQ(bits.ToString(), "10101");
  // Truncating to more bits than the array holds leaves all 5 bits; Truncate(2) then keeps the
  // first two.
  bits.Truncate(10);
  EXPECT_EQ(bits.GetBitCount(), 5);
  bits.Truncate(2);
  EXPECT_EQ(bits.ToString(), "10");
  EXPECT_EQ((bits + CBitArray::One()).ToString(), "101");
}

}  // namespace
