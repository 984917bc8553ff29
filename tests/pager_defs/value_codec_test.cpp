// Decoding and encoding of parameter values between image bytes and text.
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <vector>

#include "device_shared/ParameterDefinition.h"
#include "tests/support/pager_defs_fixture.h"

namespace {

// Builds a byte string from ints, casting each to char so bytes at or above 0x80 keep their value.
std::string Raw(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// Makes a parameter named "P", the name the expected log lines quote. Only its format and length
// are set, so every other field keeps its default: no mask, no limits, not reversed and no beep
// code.
CParameterInfo Param(DataFormat format, uint32_t length) {
  CParameterInfo p;
  p.symbolicName = "P";
  p.dataFormat = format;
  p.memoryLength = length;
  return p;
}

class ValueCodec : public qvn::test::DefFolderTest {};

// The bytes serve both as the parameter's value bytes and as the whole image passed to
// DecodeValue.
struct DecodeCase {
  const char* name;
  CParameterInfo param;
  std::string bytes;
  std::string text;
};

// Each case decodes its bytes with a parameter built from Param and the helper lambdas, then
// compares the resulting text.
TEST_F(ValueCodec, DecodesEveryFormat) {
  // The helpers take and return copies, so they compose, as in reversed(limited(...)).
  auto reversed = [](CParameterInfo p) {
    p.reversedByteOrder = true;
    return p;
  };
  // The mask is applied before the shift. 0xFF & 0x1C = 0x1C, and >> 2 gives 7. On a two-byte
  // parameter, the mask is not applied, so bytes 01 00 read as 1.
  auto masked = [](CParameterInfo p, uint32_t mask, uint32_t shift) {
    p.bitMask = mask;
    p.bitShift = shift;
    return p;
  };
  // Both flags are set together. With only one limit, the range check ignores the limits, as
  // ReadValuesAreRangeCheckedOnlyAgainstUsableLimits shows.
  auto limited = [](CParameterInfo p, int64_t min, int64_t max) {
    p.hasMinimum = p.hasMaximum = true;
    p.minimum = min;
    p.maximum = max;
    return p;
  };
  // std::set is ordered, so the first and last elements are the minimum and maximum. With {-1, 0,
  // 1}, the byte 0xFF reads as 255 - 256 = -1.
  auto enumerated = [&](CParameterInfo p, std::set<int64_t> values) {
    p = limited(p, *values.begin(), *values.rbegin());
    p.enumValues = values;
    return p;
  };
  // Signed reading with limits -5..5: 0xFD gives 253 - 256 = -3. With limits -5..200: 0xC8 is 200,
  // within them, so it stays 200. 0xFD is 253, outside, but -3 is within, so it reads -3. 0xD0 is
  // 208, and -48 is outside too, so the unsigned 208 is kept. For the bit field, 0xFB & 0x1C >> 2
  // gives 6. That stays 6 under limits -4..6 but reads 6 - 8 = -2 under -4..3. 0x8E reads as
  // Latin-1 0xC4, which is UTF-8 C3 84, while 0xB0 and 0xD8 both read as a blank.
  const std::vector<DecodeCase> cases = {
      {"two bytes little-endian", Param(DataFormat::kDecimal, 2), Raw({0x34, 0x12}), "4660"},
      {"two bytes reversed", reversed(Param(DataFormat::kDecimal, 2)), Raw({0x34, 0x12}), "13330"},
      {"four bytes", Param(DataFormat::kDecimal, 4), Raw({0xFF, 0xFF, 0xFF, 0xFF}), "4294967295"},
      {"bit range", masked(Param(DataFormat::kDecimal, 1), 0x1C, 2), Raw({0xFF}), "7"},
      {"single bit", masked(Param(DataFormat::kDecimal, 1), 0x80, 7), Raw({0x7F}), "0"},
      {"mask ignored on two bytes", masked(Param(DataFormat::kDecimal, 2), 0x1C, 2), Raw({1, 0}), "1"},
      // Limits that allow negative values make the bytes a two's complement number.
      {"signed byte", limited(Param(DataFormat::kDecimal, 1), -5, 5), Raw({0xFD}), "-3"},
      {"signed byte at its minimum", limited(Param(DataFormat::kDecimal, 1), -5, 5), Raw({0xFB}),
       "-5"},
      {"signed byte, positive", limited(Param(DataFormat::kDecimal, 1), -5, 5), Raw({0x05}), "5"},
      {"unsigned byte", limited(Param(DataFormat::kDecimal, 1), 0, 255), Raw({0xFD}), "253"},
      {"byte without limits", Param(DataFormat::kDecimal, 1), Raw({0xFD}), "253"},
      {"signed enumeration", enumerated(Param(DataFormat::kDecimal, 1), {-1, 0, 1}), Raw({0xFF}),
       "-1"},
      {"signed two bytes", limited(Param(DataFormat::kDecimal, 2), -1000, 1000), Raw({0x18, 0xFC}),
       "-1000"},
      {"signed two bytes reversed", reversed(limited(Param(DataFormat::kDecimal, 2), -1000, 1000)),
       Raw({0xFC, 0x18}), "-1000"},
      {"signed four bytes", limited(Param(DataFormat::kDecimal, 4), INT32_MIN, 0),
       Raw({0x00, 0x00, 0x00, 0x80}), "-2147483648"},
      {"signed bit range", limited(masked(Param(DataFormat::kDecimal, 1), 0x1C, 2), -4, 3),
       Raw({0xFB}), "-2"},
      {"signed single bit", limited(masked(Param(DataFormat::kDecimal, 1), 0x80, 7), -1, 0),
       Raw({0x80}), "-1"},
      // Limits of mixed sign: unsigned where that reading lies within them,
      // two's complement only where the signed reading alone does.
      {"mixed sign, unsigned reading within", limited(Param(DataFormat::kDecimal, 1), -5, 200),
       Raw({0xC8}), "200"},
      {"mixed sign, signed reading within", limited(Param(DataFormat::kDecimal, 1), -5, 200),
       Raw({0xFD}), "-3"},
      {"mixed sign, neither reading within", limited(Param(DataFormat::kDecimal, 1), -5, 200),
       Raw({0xD0}), "208"},
      {"mixed sign bit field", limited(masked(Param(DataFormat::kDecimal, 1), 0x1C, 2), -4, 6),
       Raw({0xFB}), "6"},
      {"mixed sign on four bytes", limited(Param(DataFormat::kDecimal, 4), -1, 4294967294),
       Raw({0xFF, 0xFF, 0xFF, 0xFF}), "-1"},
      // As wide as four bytes are, not cut to 32-bit signed limits.
      {"four bytes with unsigned limits", limited(Param(DataFormat::kDecimal, 4), 0, 4294967295),
       Raw({0xFF, 0xFF, 0xFF, 0xFF}), "4294967295"},
      {"five bytes", Param(DataFormat::kDecimal, 5), Raw({1, 2, 3, 4, 5}), ""},
      {"hex upper case", Param(DataFormat::kHex, 3), Raw({0xab, 0x01, 0xF0}), "AB01F0"},
      {"hex reversed", reversed(Param(DataFormat::kHex, 2)), Raw({0x01, 0x02}), "0201"},
      {"string cut at 0x00, device set", Param(DataFormat::kString, 4), Raw({0x8E, 0x41, 0x00, 0x42}),
       "\xC3\x84" "A"},
      {"string cut at 0xFF", Param(DataFormat::kString, 3), Raw({0x41, 0xFF, 0x42}), "A"},
      {"string cut at a control byte", Param(DataFormat::kString, 3), Raw({0x41, 0x07, 0x42}), "A"},
      {"string with two blanks from one table", Param(DataFormat::kString, 2), Raw({0xB0, 0xD8}), "  "},
  };
  // The log is not cleared between cases, so the counts below cover the whole table at once.
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.param.DecodeValue(c.bytes, c.bytes), c.text);
  }
  // Only the five-byte case logs this, and it decodes to an empty text.
  EXPECT_EQ(LoggedError("Decimal value for P has too many bytes (5)"), 1);
  // The shortened value in this line is shown in device bytes, before conversion to Latin-1.
  EXPECT_EQ(Logged("String parameter 'P' (before conversions) contains 'null' character (0x0), "
                   "value shortened to '\x8E" "A'"),
            1);
  EXPECT_EQ(Logged("contains non printable character (0x7), value shortened to 'A'"), 1);
  // A dump of the raw bytes is expected at least once, without fixing how many dump lines appear.
  EXPECT_GE(Logged("IBM-PC/VLKR 000000: 8e 41"), 1);
}

// The first argument of DecodeValue is the 4 table bytes, and the second is the whole image that
// the code's bytes are read from.
TEST_F(ValueCodec, BeepCodesReadTheirBytesFromTheArea) {
  // End offsets 1, 3, 3, 6 in a table at 0; area at 8.
  std::string image(16, '\0');
  // Last-byte offsets 1, 3, 3, 6 give codes spanning 0..1, 2..3, nothing, and 4..6 of the area.
  image.replace(0, 4, Raw({1, 3, 3, 6}));
  image.replace(8, 7, Raw({0xA0, 0xA1, 0xB0, 0xB1, 0xD0, 0xD1, 0xD2}));
  struct Case {
    uint32_t number, maxLength;
    std::string text;
  };
  // maxLength cuts a decoded code: code 3 has 3 bytes, but with a maximum of 2 it gives D0D1.
  const std::vector<Case> cases = {
      {0, 16, "A0A1"}, {1, 16, "B0B1"}, {2, 16, ""}, {3, 16, "D0D1D2"}, {3, 2, "D0D1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    CParameterInfo p = Param(DataFormat::kHex, 4);
    p.beepCode = true;
    p.beepCodeNumber = c.number;
    p.beepAreaAddress = 8;
    p.maxLength = c.maxLength;
    EXPECT_EQ(p.DecodeValue(image.substr(0, 4), image), c.text);
  }

  CParameterInfo p = Param(DataFormat::kHex, 4);
  p.beepCode = true;
  p.beepAreaAddress = 8;
  p.maxLength = 16;
  // Number 4 needs a fifth table byte, and the table here holds 4. The value decodes as empty, and
  // a misconfiguration error is logged.
  p.beepCodeNumber = 4;
  EXPECT_EQ(p.DecodeValue(image.substr(0, 4), image), "");
  EXPECT_EQ(LoggedError("Misconfiguration. Beep code nr (4) too large to fit in length area (4 bytes)"), 1);

  // An end offset running past the image, or backwards, is corrupt.
  for (const std::string& table : {Raw({7, 9, 9, 6}), Raw({1, 0, 3, 6})}) {
    // With 7, 9, 9, 6, code 1 would span area offsets 8..9, past the 16-byte image. With 1, 0, 3,
    // 6, its last offset 0 lies before code 0's last offset 1. Both logs are counted together
    // afterwards.
    p.beepCodeNumber = 1;
    EXPECT_EQ(p.DecodeValue(table, image), "12");
  }
  EXPECT_EQ(LoggedError("Corrupt beep end pointer in device mem. Beep area address: 0x8"), 2);
}

// The expected bytes are the whole memory of the parameter after encoding.
struct EncodeCase {
  const char* name;
  CParameterInfo param;
  std::string text;
  std::string bytes;
};

// Each case encodes its text with a parameter built from Param and the helpers, then compares the
// bytes produced.
TEST_F(ValueCodec, EncodesEveryFormat) {
  // Applies a mutating lambda to a copy of the parameter, so a case can set any field inline.
  auto with = [](CParameterInfo p, auto change) {
    change(p);
    return p;
  };
  auto masked = [](CParameterInfo p, uint32_t mask, uint32_t shift) {
    p.bitMask = mask;
    p.bitShift = shift;
    return p;
  };
  auto limited = [](CParameterInfo p, int64_t min, int64_t max) {
    p.hasMinimum = p.hasMaximum = true;
    p.minimum = min;
    p.maximum = max;
    return p;
  };
  // é is Latin-1 0xE9, which the device table maps to 0x82. Text after an encoded zero is dropped,
  // and the rest is zero-filled. Odd-length hex gets a leading zero nibble: ABC becomes 0A BC.
  // Empty hex zero-fills the memory, even though a short non-empty hex is refused. Blanks around "
  // 16 " are accepted. A minimum above the maximum disables the limits, so 200 is written. -128
  // becomes 0x80. In the mixed bit field, 6 << 2 = 0x18.
  const std::vector<EncodeCase> cases = {
      {"utf-8 e acute", Param(DataFormat::kString, 1), "\xC3\xA9", Raw({0x82})},
      {"string padded with zeros", Param(DataFormat::kString, 4), "Ab", Raw({'A', 'b', 0, 0})},
      {"string padded with 0xFF",
       with(Param(DataFormat::kString, 4), [](CParameterInfo& p) { p.fillStringsWithFF = true; }),
       "A", Raw({'A', 0xFF, 0xFF, 0xFF})},
      {"string stops at an encoded zero", Param(DataFormat::kString, 3), std::string("a\0b", 3),
       Raw({'a', 0, 0})},
      {"string filling its memory", Param(DataFormat::kString, 3), "abc", Raw({'a', 'b', 'c'})},
      {"hex odd length", Param(DataFormat::kHex, 2), "ABC", Raw({0x0A, 0xBC})},
      {"hex lower case filling its memory", Param(DataFormat::kHex, 2), "a1b2", Raw({0xA1, 0xB2})},
      {"hex empty is all zeros", Param(DataFormat::kHex, 2), "", Raw({0, 0})},
      {"hex reversed",
       with(Param(DataFormat::kHex, 3), [](CParameterInfo& p) { p.reversedByteOrder = true; }),
       "010203", Raw({3, 2, 1})},
      {"decimal little-endian", Param(DataFormat::kDecimal, 2), "4660", Raw({0x34, 0x12})},
      {"decimal reversed",
       with(Param(DataFormat::kDecimal, 2), [](CParameterInfo& p) { p.reversedByteOrder = true; }),
       "4660", Raw({0x12, 0x34})},
      {"decimal into a bit range",
       with(Param(DataFormat::kDecimal, 1),
            [](CParameterInfo& p) {
              p.bitMask = 0x1C;
              p.bitShift = 2;
            }),
       "5", Raw({0x14})},
      {"decimal within limits",
       with(Param(DataFormat::kDecimal, 1),
            [](CParameterInfo& p) {
              p.hasMinimum = p.hasMaximum = true;
              p.minimum = 1;
              p.maximum = 16;
            }),
       " 16 ", Raw({16})},
      {"negative where the limits allow it",
       with(Param(DataFormat::kDecimal, 1),
            [](CParameterInfo& p) {
              p.hasMinimum = p.hasMaximum = true;
              p.minimum = -128;
              p.maximum = 10;
            }),
       "-128", Raw({0x80})},
      {"enum element",
       with(Param(DataFormat::kDecimal, 1),
            [](CParameterInfo& p) {
              p.hasMinimum = p.hasMaximum = true;
              p.minimum = 2;
              p.maximum = 7;
              p.enumValues = {2, 4, 7};
            }),
       "4", Raw({4})},
      {"enum without elements has no limits",
       with(Param(DataFormat::kDecimal, 1),
            [](CParameterInfo& p) {
              p.hasMinimum = p.hasMaximum = true;
              p.minimum = 99999;
              p.maximum = 0;
            }),
       "200", Raw({200})},
      {"decimal four bytes", Param(DataFormat::kDecimal, 4), "4294967295", Raw({0xFF, 0xFF, 0xFF, 0xFF})},
      {"four bytes at their unsigned maximum", limited(Param(DataFormat::kDecimal, 4), 0, 4294967295),
       "4294967295", Raw({0xFF, 0xFF, 0xFF, 0xFF})},
      // Limits of mixed sign: a positive value is written as it is, a
      // negative one as two's complement, each reading back as itself.
      {"mixed sign, positive past the signed half", limited(Param(DataFormat::kDecimal, 1), -5, 200),
       "200", Raw({0xC8})},
      {"mixed sign, negative", limited(Param(DataFormat::kDecimal, 1), -5, 200), "-3", Raw({0xFD})},
      {"mixed sign, bit field", limited(masked(Param(DataFormat::kDecimal, 1), 0x1C, 2), -4, 6),
       "6", Raw({0x18})},
      {"mixed sign on four bytes", limited(Param(DataFormat::kDecimal, 4), -1, 4294967294),
       "-1", Raw({0xFF, 0xFF, 0xFF, 0xFF})},
  };
  // bytes starts empty, so any bits outside a mask come out as zero.
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes;
    EXPECT_TRUE(c.param.EncodeValue(c.text, bytes));
    EXPECT_EQ(bytes, c.bytes);
  }
}

// A text longer than its memory would be stored cut, another text than the
// one answered as written: it fails as a decimal out of its limits does.
TEST_F(ValueCodec, StringsLongerThanTheirMemoryAreRefused) {
  struct Case {
    const char* name;
    std::string text;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"plain letters", "abcdef", "Value for P is 6 bytes long, longer than its memory length (3 bytes)"},
      {"one letter too many", "abcd", "Value for P is 4 bytes long, longer than its memory length (3 bytes)"},
      {"two-byte characters, one a device byte", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       "Value for P is 4 bytes long, longer than its memory length (3 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvn::test::LogLines::Instance().Clear();
    // Starting with "x" shows that a failed encode empties the output rather than leaving it as it
    // was.
    std::string bytes = "x";
    EXPECT_FALSE(Param(DataFormat::kString, 3).EncodeValue(c.text, bytes));
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(LoggedError(c.log), 1) << AllLog();
  }
}

// A character the device's character set cannot hold fails the write, as a
// decimal out of range does: dropping it would store another text.
TEST_F(ValueCodec, StringsWithACharacterTheDeviceCannotHoldAreRefused) {
  struct Case {
    const char* name;
    std::string text;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"euro sign", "\xE2\x82\xAC" "x", "Non supported character (0xe2)"},
      {"character past Latin-1", "a\xC4\x80", "Non supported character (0xc4)"},
      {"text ending inside a character", "ab\xC3", "Prematurely ending utf-8 character (0xc3)"},
      {"lead byte without its continuation", "\xC3" "A", "Non supported character (0xc3)"},
      // Characters whose device byte reads back as another text.
      {"line feed, stored as a carriage return", "a\nb",
       "Character 0xa does not read back from the device"},
      {"CR LF, stored as a carriage return", "a\r\nb",
       "Character 0xd does not read back from the device"},
      {"no-break space, stored as 0xFF", "a\xC2\xA0" "b",
       "Character 0xa0 does not read back from the device"},
      {"y diaeresis, read as 0xFF", "\xC3\xBF",
       "Character 0xff does not read back from the device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvn::test::LogLines::Instance().Clear();
    std::string bytes = "x";
    EXPECT_FALSE(Param(DataFormat::kString, 8).EncodeValue(c.text, bytes));
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(Logged(c.log), 1) << AllLog();
    EXPECT_EQ(LoggedError("Value for P holds a character its device cannot store"), 1) << AllLog();
  }
}

// The one-byte é must pass without any log line mentioning a character.
TEST_F(ValueCodec, EAcuteEncodesWithoutALogLine) {
  std::string bytes;
  ASSERT_TRUE(Param(DataFormat::kString, 1).EncodeValue("\xC3\xA9", bytes));
  EXPECT_EQ(bytes, Raw({0x82}));
  EXPECT_EQ(Logged("character"), 0);
}

// Each case must fail, empty the output and log its error exactly once.
TEST_F(ValueCodec, DecimalValuesThatCannotBeWrittenFailWithAnError) {
  auto limited = [](int64_t min, int64_t max, uint32_t length) {
    CParameterInfo p = Param(DataFormat::kDecimal, length);
    p.hasMinimum = p.hasMaximum = true;
    p.minimum = min;
    p.maximum = max;
    return p;
  };
  CParameterInfo masked = Param(DataFormat::kDecimal, 1);
  masked.bitMask = 0x1C;
  masked.bitShift = 2;
  struct Case {
    const char* name;
    CParameterInfo param;
    std::string text;
    std::string error;
  };
  // -100 under limits -200..200 would be stored as 0x9C. That byte reads as 156, which is within
  // the limits, so it would read back as 156 and not -100. The same holds for -4 in the 3-bit
  // field: its bits read as 4, within -4..7. 4294967303 is 2^32 + 7, too large for four bytes.
  // Twenty nines exceed 64 bits and fail to parse as a number at all.
  const std::vector<Case> cases = {
      {"not a number", Param(DataFormat::kDecimal, 1), "abc", "Value 'abc' for P is not a decimal number"},
      {"trailing text", Param(DataFormat::kDecimal, 1), "12x", "is not a decimal number"},
      {"empty", Param(DataFormat::kDecimal, 1), "", "is not a decimal number"},
      {"below the minimum", limited(1, 16, 1), "0", "Value 0 for P is outside its limits (1..16)"},
      {"above the maximum", limited(1, 16, 1), "17", "outside its limits"},
      {"too large for one byte", Param(DataFormat::kDecimal, 1), "256",
       "Value 256 for P does not fit its memory length (1 bytes)"},
      {"too large for the bit range", masked, "8", "does not fit its memory length"},
      {"negative without limits", Param(DataFormat::kDecimal, 2), "-1", "does not fit"},
      {"negative past a signed byte", limited(-200, 10, 1), "-129",
       "Value -129 for P does not fit its memory length (1 bytes)"},
      // A negative value whose bits read as a positive value within the
      // limits would read back as that value (-100 as 156).
      {"negative whose byte reads as a positive within the limits", limited(-200, 200, 1), "-100",
       "Value -100 for P does not fit its memory length (1 bytes)"},
      {"negative whose bit field reads as a positive within the limits",
       [&] {
         CParameterInfo p = limited(-4, 7, 1);
         p.bitMask = 0x1C;
         p.bitShift = 2;
         return p;
       }(),
       "-4", "Value -4 for P does not fit its memory length (1 bytes)"},
      {"negative past the signed half of four bytes", limited(INT64_C(-4294967295), 0, 4),
       "-2147483649", "Value -2147483649 for P does not fit its memory length (4 bytes)"},
      {"too large for four bytes", Param(DataFormat::kDecimal, 4), "4294967303", "does not fit"},
      {"beyond 64 bits", Param(DataFormat::kDecimal, 4), "99999999999999999999",
       "is not a decimal number"},
      {"not an element of the enumeration",
       [&] {
         CParameterInfo p = limited(2, 7, 1);
         p.enumValues = {2, 4, 7};
         return p;
       }(),
       "3", "Value 3 for P is not one of its enumerated values"},
      {"five bytes", Param(DataFormat::kDecimal, 5), "1", "Decimal value for P has too many bytes (5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvn::test::LogLines::Instance().Clear();
    std::string bytes = "x";
    EXPECT_FALSE(c.param.EncodeValue(c.text, bytes));
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(LoggedError(c.error), 1) << AllLog();
  }
}

// Only bare hex digits are accepted: signs, a 0x prefix, separators and blanks are refused. The
// byte count must match the memory length exactly, so both longer and shorter values fail.
TEST_F(ValueCodec, HexValuesThatCannotBeWrittenFailWithAnError) {
  struct Case {
    std::string text;
    uint32_t length;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"GGGGGGGGGGGG", 6, "Value 'GGGGGGGGGGGG' for P is not a hexadecimal number"},
      {"12-34-56-78-9A-BC", 6, "is not a hexadecimal number"},
      {"-1", 4, "is not a hexadecimal number"},
      {"0x12", 2, "is not a hexadecimal number"},
      {"12 34", 2, "is not a hexadecimal number"},
      {"01020304", 2, "Value '01020304' for P is 4 bytes long, more than its memory length (2 bytes)"},
      {"ABCDE", 2, "is 3 bytes long, more than its memory length"},
      // Filled up behind, these would read back as other numbers.
      {"ABC", 3, "Value 'ABC' for P is 2 bytes long, less than its memory length (3 bytes)"},
      {"1", 2, "Value '1' for P is 1 bytes long, less than its memory length (2 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    qvn::test::LogLines::Instance().Clear();
    std::string bytes = "x";
    EXPECT_FALSE(Param(DataFormat::kHex, c.length).EncodeValue(c.text, bytes));
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(LoggedError(c.error), 1) << AllLog();
  }
}

TEST_F(ValueCodec, ReadValuesAreRangeCheckedOnlyAgainstUsableLimits) {
  CParameterInfo p = Param(DataFormat::kDecimal, 1);
  EXPECT_FALSE(p.IsOutOfRange("255"));  // no limits
  p.hasMinimum = true;
  p.minimum = 1;
  EXPECT_FALSE(p.IsOutOfRange("0"));  // one limit only
  p.hasMaximum = true;
  p.maximum = 16;
  EXPECT_TRUE(p.IsOutOfRange("0"));
  EXPECT_FALSE(p.IsOutOfRange("16"));
  EXPECT_TRUE(p.IsOutOfRange("17"));
  p.minimum = 99999;
  p.maximum = 0;
  EXPECT_FALSE(p.IsOutOfRange("5"));
}

TEST_F(ValueCodec, ValueBytesMustLieInsideTheImage) {
  CParameterInfo p = Param(DataFormat::kHex, 4);
  // 0xFFFFFFFE + 4 passes 2^32, so the end of the range cannot be computed in 32 bits. It must be
  // refused, not wrapped round to a small address.
  p.memoryAddress = 0xFFFFFFFE;
  std::string value;
  EXPECT_FALSE(p.GetValueBytes(std::string(16, '\0'), value));
  p.memoryAddress = 12;
  // Address 12 plus 4 bytes ends exactly at the 16-byte image end.
  EXPECT_TRUE(p.GetValueBytes(std::string(16, '\x01'), value));
  EXPECT_EQ(value, std::string(4, '\x01'));
  p.memoryAddress = 13;
  EXPECT_FALSE(p.GetValueBytes(std::string(16, '\0'), value));
  // Only the message for address 13 is counted here, since 13 + 4 = 17 runs one byte past the
  // image.
  EXPECT_EQ(LoggedError("Parameter 'P' at 0xd (4 bytes) lies outside the memory image (16 bytes)"), 1);
}

// A length of 0 adds no padding. A text longer than the length is kept whole. Odd-length text gets
// a leading zero nibble, as in ABC giving 0A BC.
TEST(HexTextToBytesTest, PadsButNeverCuts) {
  struct Case {
    std::string hex;
    size_t length;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"ABC", 3, Raw({0x0A, 0xBC, 0x00})}, {"ABC", 0, Raw({0x0A, 0xBC})},
      {"", 2, Raw({0, 0})},               {"010203", 1, Raw({1, 2, 3})},
      {"ff", 0, Raw({0xFF})},             {"G1", 0, Raw({0x00})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(HexTextToBytes(c.hex, c.length), c.bytes);
  }
}

// The pairs checked here are the ones the decode and encode cases above rely on, for example 0x8E
// to 0xC4 and 0xE9 to 0x82.
TEST(CharacterTablesTest, TablesAsListed) {
  EXPECT_EQ(DeviceToLatin1(0x8E), 0xC4);
  EXPECT_EQ(DeviceToLatin1(0xB0), 0x20);
  EXPECT_EQ(DeviceToLatin1(0xD8), 0x20);
  EXPECT_EQ(DeviceToLatin1(0x41), 0x41);
  EXPECT_EQ(Latin1ToDevice(0x0A), 0x0D);
  EXPECT_EQ(Latin1ToDevice(0xE9), 0x82);
  EXPECT_EQ(Latin1ToDevice(0xFF), 0x98);
  // Every Latin-1 letter that the device can show comes back unchanged.
  for (int c = 0xC0; c <= 0xFF; ++c) {
    // Only letters the table moves are checked, each of which must map back to itself. A letter
    // left unchanged is not checked.
    const uint8_t device = Latin1ToDevice(static_cast<uint8_t>(c));
    if (device != c) {
      EXPECT_EQ(DeviceToLatin1(device), c) << std::hex << c;
    }
  }
}

TEST(ReverseByteOrderTest, ReversesTheLowBytes) {
  // Only the low n bytes swap places, and higher bytes stay as they are: 0xAA123456 over 3 bytes
  // gives 0xAA563412.
  EXPECT_EQ(CParameterInfo::ReverseByteOrder(0x1234, 2), 0x3412u);
  EXPECT_EQ(CParameterInfo::ReverseByteOrder(0x11223344, 4), 0x44332211u);
  EXPECT_EQ(CParameterInfo::ReverseByteOrder(0xAA123456, 3), 0xAA563412u);
  EXPECT_EQ(CParameterInfo::ReverseByteOrder(0x12, 1), 0x12u);
}

}  // namespace

namespace {

// 0xFFFFFFFD bytes is refused for both hex and string, logging one error each, two in all. A 64
// KiB string is still encoded, padded to its full length.
TEST_F(ValueCodec, LengthsBeyondAnyDeviceMemoryAreNotEncoded) {
  for (DataFormat format : {DataFormat::kHex, DataFormat::kString}) {
    std::string bytes;
    EXPECT_FALSE(Param(format, 0xFFFFFFFD).EncodeValue("00", bytes));
    EXPECT_TRUE(bytes.empty());
  }
  EXPECT_EQ(LoggedError("Memory length of P (4294967293 bytes) is larger than any device memory"), 2);
  std::string bytes;
  EXPECT_TRUE(Param(DataFormat::kString, 0x10000).EncodeValue("a", bytes));
  EXPECT_EQ(bytes.size(), 0x10000u);
}

}  // namespace
