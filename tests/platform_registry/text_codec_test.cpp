// The store's text layout on its own, without files: value lines, key paths
// and whole texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry_store.h"

namespace reg = qvn::platform::reg;

namespace {

// Builds a value from any type code and bytes without the typed constructors, so cases can hold
// data those constructors would not produce: a string without its terminating zero, a dword of two
// bytes, or an unknown type code.
reg::Value Raw(uint32_t type, std::vector<uint8_t> data) {
  reg::Value v;
  v.type = type;
  v.data = std::move(data);
  return v;
}

// Each case is checked both ways. Formatting the name and value must give exactly the line, and
// parsing that line under a section must give back the same name and value. A string with a tab is
// written as hex(1) bytes ending in 00, while quotes and backslashes are escaped inside a quoted
// line.
TEST(TextCodec, ValueLinesAreWrittenAndReadBack) {
  const struct {
    const char* name;
    reg::Value value;
    const char* line;
  } cases[] = {
      {"N", reg::Value::Dword(3), "\"N\"=dword:00000003"},
      {"", reg::Value::String("x"), "@=\"x\""},
      {"q\"b\\", reg::Value::String("a\"b\\c"), "\"q\\\"b\\\\\"=\"a\\\"b\\\\c\""},
      {"T", reg::Value::String("a\tb"), "\"T\"=hex(1):61,09,62,00"},
      {"S", Raw(reg::kTypeSz, {0x61}), "\"S\"=hex(1):61"},  // no terminating zero
      {"M", reg::Value::MultiString({"a", "b"}), "\"M\"=hex(7):61,00,62,00,00"},
      {"B", Raw(reg::kTypeBinary, {}), "\"B\"=hex:"},
      {"D", Raw(reg::kTypeDword, {1, 2}), "\"D\"=hex(4):01,02"},  // not four bytes
      {"O", Raw(0x20, {0xff}), "\"O\"=hex(20):ff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(reg::FormatValueLine({c.name, c.value}), c.line);
    reg::Tree tree;
    ASSERT_TRUE(reg::Parse(std::string("[K]\n") + c.line + "\n", &tree));
    // The section was written as [K] but is looked up as "k", because the tree's key map is
    // indexed by the lower-cased path.
    const auto& values = tree.keys.at("k").values;
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values.begin()->second.name, c.name);
    EXPECT_EQ(values.begin()->second.value, c.value);
  }
}

// An empty result means the path was refused. Leading, trailing and doubled backslashes are
// dropped, and blanks are kept. Brackets, control characters such as 0x01 and 0x7f, and paths made
// only of separators are refused.
TEST(TextCodec, KeyPathsAreNormalisedOrRefused) {
  const struct {
    const char* path;
    const char* normalised;
  } cases[] = {
      {"A\\B", "A\\B"},         {"\\A\\\\B\\", "A\\B"}, {"a b\\C", "a b\\C"},
      {"", ""},                 {"\\\\", ""},           {"A[1]", ""},
      {"A\\x]", ""},            {"A\x01", ""},          {"A\x7f", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(reg::NormaliseKey(c.path), c.normalised) << c.path;
}

// Parse returns false on a bad text and reports the first bad line's number through its third
// argument, or 0 on success. Reading goes on after a bad section: in the last case [C] is still
// kept.
TEST(TextCodec, TextsGiveTheirKeysAndTheFirstBadLine) {
  const struct {
    const char* text;
    int badLine;  // 0 when the text reads cleanly
    std::vector<std::string> keys;
  } cases[] = {
      {"", 0, {}},
      {"REGEDIT4\n", 0, {}},
      {"[A\\B]\n", 0, {"A", "A\\B"}},  // parents come with the key
      {"\n; note\n[A]\r\n\"N\"=dword:1\r\n", 0, {"A"}},
      {"[A]\nREGEDIT4\n", 2, {"A"}},  // the header only on the first line
      {"[A]\n\"N\"=hex:01,\\\n  zz\n\"M\"=dword:1\n", 2, {"A"}},  // a continued line counts from its start
      {"[A]\n[B\x01]\n\"N\"=dword:1\n[C]\n", 2, {"A", "C"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    reg::Tree tree;
    int line = -1;
    EXPECT_EQ(reg::Parse(c.text, &tree, &line), c.badLine == 0);
    EXPECT_EQ(line, c.badLine);
    std::vector<std::string> keys;
    for (const auto& [lower, key] : tree.keys) {
      keys.push_back(key.path);
      // Values of a section that could not be read go into no other key.
      EXPECT_TRUE(key.values.empty() || key.path == "A") << key.path;
    }
    EXPECT_EQ(keys, c.keys);
  }
}

// Parsing the formatted text and formatting it again must give identical text. The parent key Soft
// is counted as the third key, and Korl holds both Port and the default value.
TEST(TextCodec, FormattedTreeReadsBackAsTheSameTree) {
  reg::Tree tree;
  ASSERT_TRUE(reg::Parse("[Soft\\Korl]\n\"Port\"=dword:00000003\n@=\"d\"\n[Soft\\Other]\n", &tree));
  const std::string text = reg::Format(tree);
  // An rfind starting at position 0 acts as a starts-with test.
  EXPECT_EQ(text.rfind("REGEDIT4\n\n", 0), 0u);
  reg::Tree again;
  ASSERT_TRUE(reg::Parse(text, &again));
  EXPECT_EQ(reg::Format(again), text);
  ASSERT_EQ(again.keys.size(), 3u);
  EXPECT_EQ(again.keys.at("soft\\korl").values.size(), 2u);
}

}  // namespace
