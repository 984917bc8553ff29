// Every value the encoder accepts reads back as the text that was written,
// for every format, width and bit field of the sample definitions, through
// each program's own conversion: the pager's definitions through the pager's,
// the handset's through the handset's. Decimal shapes are also tried with
// limits that allow negative values, which no sample has, with limits of
// mixed sign that reach past the signed half, and with the whole unsigned
// width; there every value the rule lets read back must also be accepted.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/CircularBuffer.h"
#include "device_shared/ParameterDefinition.h"
#include "handset_handler/MXKParameterDefinition.h"
#include "sim/temp_dir.h"

namespace value_round_trip {

struct Conversion {
  const char* program;
  const char* sample;  // in the test data folder
  std::function<std::unique_ptr<::CDeviceDefinition>(const std::string& text)> parse;
  // False when the value is refused; else the text its bytes read back as.
  std::function<bool(const CParameterInfo& p, const std::string& text, std::string& read)> write;
};

bool PagerWrite(const CParameterInfo& p, const std::string& text, std::string& read) {
  std::string bytes;
  if (!p.EncodeValue(text, bytes)) return false;
  read = p.DecodeValue(bytes, bytes);
  return true;
}

bool HandsetWrite(const CParameterInfo& p, const std::string& text, std::string& read) {
  CCircularBuffer bytes;
  if (!CMXKParameterDefinition::EncodeValue(p, text, bytes)) return false;
  read = CMXKParameterDefinition::DecodeValue(p, bytes);
  return true;
}

// The bits a decimal occupies: its bit field on one byte, else its bytes.
unsigned ValueBits(const CParameterInfo& p) {
  if (p.memoryLength == 1 && p.bitMask != 0) {
    const uint32_t field = p.bitMask >> p.bitShift;
    return 32 - static_cast<unsigned>(__builtin_clz(field));
  }
  return 8 * p.memoryLength;
}

CParameterInfo WithLimits(CParameterInfo p, int64_t min, int64_t max,
                          const std::set<int64_t>& elements = {}) {
  p.hasMinimum = p.hasMaximum = true;
  p.minimum = min;
  p.maximum = max;
  p.enumValues = elements;
  return p;
}

// The shape as defined, and the same bytes or bit field with other limits:
// its whole signed range, -5..5, an enumeration, limits of mixed sign whose
// top lies in the upper half (-5..200, and the signed minimum up to the
// unsigned maximum, where every negative value's bits read as a positive one
// within the limits) and the whole unsigned width.
std::vector<std::pair<std::string, CParameterInfo>> DecimalShapes(const CParameterInfo& p) {
  std::vector<std::pair<std::string, CParameterInfo>> shapes = {{"as defined", p}};
  const unsigned bits = ValueBits(p);
  if (bits == 0) return shapes;
  const int64_t half = int64_t{1} << (bits - 1);
  shapes.push_back({"signed range", WithLimits(p, -half, half - 1)});
  shapes.push_back({"-5..5", WithLimits(p, -5, 5)});
  // One bit reads 1 within -3..2, so there -1 has no bits of its own.
  if (bits >= 2)
    shapes.push_back({"enumeration {-3, -1, 0, 2}", WithLimits(p, -3, 2, {-3, -1, 0, 2})});
  shapes.push_back({"-5..200", WithLimits(p, -5, 200)});
  shapes.push_back({"signed minimum to unsigned maximum", WithLimits(p, -half, 2 * half - 1)});
  shapes.push_back({"unsigned width", WithLimits(p, 0, 2 * half - 1)});
  return shapes;
}

// Whether a value must be accepted: within the limits (and an element of the
// enumeration) and held by the bits so that it reads back, by the decoding
// rule alone: a value in 0..2^bits-1 reads as itself unsigned; a negative one
// in the signed half reads as itself where its unsigned reading lies outside
// the limits.
bool MustBeAccepted(const CParameterInfo& p, int64_t value) {
  if (!p.HasLimits() || value < p.minimum || value > p.maximum) return false;
  if (p.HasEnumValues() && p.enumValues.count(value) == 0) return false;
  const int64_t span = int64_t{1} << ValueBits(p);
  if (value >= 0) return value < span;
  const int64_t asUnsigned = value + span;
  return value >= -span / 2 && (asUnsigned < p.minimum || asUnsigned > p.maximum);
}

std::vector<std::string> DecimalTexts(const CParameterInfo& p) {
  std::set<int64_t> numbers = {0, 1, -1, -2, -3, -5, 5, 6, -6, 100, -100, 1000, -1000};
  for (int bits = 1; bits <= 33; ++bits) {
    const int64_t power = int64_t{1} << bits;
    for (int64_t n : {power - 1, power, -power / 2, -power / 2 - 1, power / 2 - 1})
      numbers.insert(n);
  }
  if (p.hasMinimum) numbers.insert({int64_t{p.minimum} - 1, p.minimum, int64_t{p.minimum} + 1});
  if (p.hasMaximum) numbers.insert({int64_t{p.maximum} - 1, p.maximum, int64_t{p.maximum} + 1});
  for (int32_t element : p.enumValues) numbers.insert(element);
  std::vector<std::string> texts;
  for (int64_t n : numbers) texts.push_back(std::to_string(n));
  return texts;
}

// Hex values are read as the whole memory length in upper-case digits.
std::vector<std::string> HexTexts(const CParameterInfo& p) {
  const size_t digits = 2 * p.memoryLength;
  std::string counting;
  while (counting.size() < digits) counting += "0123456789ABCDEF";
  return {std::string(digits, '0'), std::string(digits, 'F'), counting.substr(0, digits),
          counting.substr(0, digits + 2)};
}

// Texts of printable characters the device can show, up to its length, and
// every Latin-1 character but NUL alone and between two letters: whichever
// of them the encoder accepts must read back.
std::vector<std::string> StringTexts(const CParameterInfo& p) {
  std::vector<std::string> texts = {"", "A", "Hello", "\xC3\xA9", "\xC3\x84pfel \xC3\xB8",
                                    "a\r\nb"};
  texts.push_back(std::string(p.memoryLength, 'x'));
  for (unsigned c = 1; c <= 0xFF; ++c) {
    const std::string utf8 =
        c < 0x80 ? std::string(1, static_cast<char>(c))
                 : std::string{static_cast<char>(0xC0 | c >> 6), static_cast<char>(0x80 | (c & 0x3F))};
    texts.push_back(utf8);
    texts.push_back("a" + utf8 + "b");
  }
  std::vector<std::string> fitting;
  for (const std::string& text : texts) {
    size_t characters = 0;
    for (unsigned char c : text) characters += (c & 0xC0) != 0x80;
    if (characters <= p.memoryLength) fitting.push_back(text);
  }
  return fitting;
}

TEST(ValueRoundTrip, AcceptedValuesReadBackAsWritten) {
  const std::vector<Conversion> conversions = {
      {"pager", "pager_57x.def",
       [](const std::string& text) { return CTRVParameterDefinition().ParseDefinition(text); },
       PagerWrite},
      {"pager", "module_r410k.def",
       [](const std::string& text) { return CTRVParameterDefinition().ParseDefinition(text); },
       PagerWrite},
      {"handset", "handset_1_4.def",
       [](const std::string& text) -> std::unique_ptr<::CDeviceDefinition> {
         return CMXKParameterDefinition().ParseDefinition(text);
       },
       HandsetWrite},
  };
  for (const Conversion& conversion : conversions) {
    const std::unique_ptr<::CDeviceDefinition> definition = conversion.parse(
        qvn::sim::ReadFile(std::string(QVN_TEST_DATA_DIR) + "/" + conversion.sample));
    ASSERT_TRUE(definition) << conversion.sample;
    ASSERT_FALSE(definition->parameters.empty()) << conversion.sample;
    for (const auto& [name, parameter] : definition->parameters) {
      if (parameter.beepCode) continue;  // written through the beep area
      std::vector<std::pair<std::string, CParameterInfo>> shapes = {{"as defined", parameter}};
      std::vector<std::string> texts;
      if (parameter.dataFormat == DataFormat::kDecimal) shapes = DecimalShapes(parameter);
      for (const auto& [shape, p] : shapes) {
        SCOPED_TRACE(std::string(conversion.program) + " " + conversion.sample + " " + name +
                     " (" + shape + ")");
        if (p.dataFormat == DataFormat::kDecimal) texts = DecimalTexts(p);
        else if (p.dataFormat == DataFormat::kHex) texts = HexTexts(p);
        else texts = StringTexts(p);
        int accepted = 0;
        for (const std::string& text : texts) {
          std::string read;
          if (!conversion.write(p, text, read)) {
            if (p.dataFormat == DataFormat::kDecimal) {
              EXPECT_FALSE(MustBeAccepted(p, std::stoll(text))) << text << " refused";
            }
            continue;
          }
          ++accepted;
          EXPECT_EQ(read, text);
          // A read value outside the limits would be reported as the default.
          if (p.dataFormat == DataFormat::kDecimal) {
            EXPECT_FALSE(p.IsOutOfRange(read)) << read;
          }
        }
        EXPECT_GE(accepted, 2) << "too few accepted values to tell anything";
      }
    }
  }
}

}  // namespace value_round_trip
