/*
 * Tests CZMLDataCpp through a small payload class whose WriteBody and ReadBody map fields to one
 * attribute and five elements described by ElementDescriptor constants. ToString writes the
 * envelope and one nested element with type="class" for each name of the class path after the
 * first. It then calls WriteBody on the innermost element, which is ZML itself for a one-name
 * path. The constructor from text parses, reads the envelope, finds the same element and calls
 * ReadBody, turning every failure into a runtime_error with a fixed prefix. Element helpers throw
 * std::string; the writer logs these and returns an empty string. FixedClock gives every new
 * object a known time.
 */
#include "zml_data/ZMLDataCpp.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "loggfunc/loggfunc.h"
#include "tests/zml_core/zml_test_util.h"

namespace {

using namespace vlCommonClasses;

// Ends with nullptr. Index 2, the number of names, is what GetEnumIndex returns for a miss, and
// GetEnumName throws for it.
const char* const kModes[] = {"on", "off", nullptr};

// Mandatory text of 1 to 10 characters, counted in Latin-1.
const ElementDescriptor kName = {kXmlText, 1, 10, 0, true, "Name"};
// Maximum 0 means no length limit, as the 20000-character note shows.
const ElementDescriptor kNote = {kXmlUtf8Text, 0xFFFFFFFF, 0, 0, false, "Note"};
// The default 900 equals the field's initial value, so an unchanged Count is left out of the text
// and an absent one reads back as 900.
const ElementDescriptor kCount = {kXmlSigned, 0xFFFFFFFF, 0, 900, false, "Count"};
// Minimum 1: a received Size of 0, or an empty Size element, is a 'min' violation. The default 0
// keeps size 0 out of the output.
const ElementDescriptor kSize = {kXmlUnsigned, 1, 0xFFFFFFFF, 0, false, "Size"};
// Mandatory, so 0 is still written. On write 0x10000 is refused. On read "10000" is taken as hex
// 0x10000 and is also over 0xFFFF.
const ElementDescriptor kMask = {kXmlHex, 0xFFFFFFFF, 0xFFFF, 0, true, "Mask"};

// A small payload of the kind the status and key/value payloads are.
class TestInfo : public CZMLDataCpp {
 public:
  explicit TestInfo(const std::string& classPath = "appSpec+Generic_StatusInfo")
      : CZMLDataCpp(classPath) {}
  // Parsing happens in the constructor, so a refused text shows up as an exception from it.
  // keepText decides whether GetData returns the received text or "".
  TestInfo(const std::string& text, bool keepText, const std::string& classPath)
      : CZMLDataCpp(classPath) {
    FromReceivedText(text, keepText);
  }

  void WriteBody(CXmlNode node) const override {
    // Written first; GetEnumName throws for a mode outside the table, and ToString then returns
    // "".
    node.SetAttribute("mode", GetEnumName(kModes, mode));
    WriteTextElement(node, kName, name);
    if (!note.empty()) WriteTextElement(node, kNote, note);
    WriteNumberElement(node, kCount, count);
    WriteNumberElement(node, kSize, size);
    WriteNumberElement(node, kMask, mask);
  }
  void ReadBody(CXmlNode node) override {
    // An absent or unlisted mode reads as 2, which WriteBody would then refuse.
    mode = GetEnumIndex(kModes, node.GetAttribute("mode"));
    vlCommonClasses::ReadTextElement(node, kName, name);
    vlCommonClasses::ReadTextElement(node, kNote, note);
    vlCommonClasses::ReadNumberElement(node, kCount, count);
    vlCommonClasses::ReadNumberElement(node, kSize, size);
    vlCommonClasses::ReadNumberElement(node, kMask, mask);
  }

  int mode = 0;
  std::string name = "unit";
  std::string note;
  // Starts at kCount's default.
  uint32_t count = 900;
  uint32_t size = 0;
  uint32_t mask = 0;
};

constexpr const char* kClass = "appSpec+Generic_StatusInfo";

class ZMLDataCppTest : public zmltest::FixedClock {
 protected:
  // The what() of the constructor from text, or "" when it did not throw.
  static std::string Refusal(const std::string& text, const std::string& classPath = kClass) {
    try {
      TestInfo received(text, false, classPath);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  }
};

// Wraps the inner elements in the envelope and the Generic_StatusInfo element that the default
// class path expects, with mode "off". rootAttributes goes straight after the class attribute.
std::string Body(const std::string& inner, const std::string& rootAttributes = "") {
  return "<ZML type=\"message\" class=\"appSpec+Generic_StatusInfo\"" + rootAttributes +
         "><Generic_StatusInfo type=\"class\" mode=\"off\">" + inner +
         "</Generic_StatusInfo></ZML>";
}

// Count is set from -7 cast to uint32_t and written as signed "-7". Mask goes out as lowercase
// hex, and so does the id here. With keepText true GetData returns the exact text, and a second
// ToString gives the same bytes.
TEST_F(ZMLDataCppTest, RoundTripThroughToString) {
  TestInfo sent;
  EXPECT_EQ(sent.GetTime(), "24:03:05:07:08:09");  // preset from the clock
  sent.SetId(0x1A2B);
  sent.SetSeqNo(0x10);
  sent.mode = 1;
  sent.name = "Gr\xFC\xDF" "e<&>";
  sent.note = "\xE2\x82\xAC 5";
  sent.count = static_cast<uint32_t>(-7);
  sent.size = 4096;
  sent.mask = 0xBEEF;
  const std::string text = sent.ToString();
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<ZML type=\"message\" class=\"appSpec+Generic_StatusInfo\" id=\"1a2b\" SeqNo=\"10\" "
            "time=\"24:03:05:07:08:09\">\n"
            "  <Generic_StatusInfo type=\"class\" mode=\"off\">\n"
            "    <Name>Gr\xC3\xBC\xC3\x9F" "e&lt;&amp;&gt;</Name>\n"
            "    <Note>\xE2\x82\xAC 5</Note>\n"
            "    <Count>-7</Count>\n"
            "    <Size>4096</Size>\n"
            "    <Mask>beef</Mask>\n"
            "  </Generic_StatusInfo>\n"
            "</ZML>\n");
  EXPECT_TRUE(zmltest::XmllintAccepts(text));

  const TestInfo received(text, true, kClass);
  EXPECT_EQ(received.GetId(), 0x1A2Bu);
  EXPECT_EQ(received.GetSeqNo(), 0x10u);
  EXPECT_EQ(received.GetTime(), "24:03:05:07:08:09");
  EXPECT_EQ(received.GetClassName(), kClass);
  EXPECT_EQ(received.GetData(), text);
  EXPECT_EQ(received.mode, 1);
  EXPECT_EQ(received.name, sent.name);
  EXPECT_EQ(received.note, sent.note);
  EXPECT_EQ(received.count, sent.count);
  EXPECT_EQ(received.size, 4096u);
  EXPECT_EQ(received.mask, 0xBEEFu);
  EXPECT_EQ(received.ToString(), text);
}

TEST_F(ZMLDataCppTest, EnvelopeDefaults) {
  TestInfo sent;
  // Clears the clock's preset, so no time attribute is written.
  sent.SetTime("");
  const std::string text = sent.ToString();
  // Id and SeqNo of 0 and an empty time are not written; Count at its default
  // and Size at its default are left out.
  EXPECT_NE(text.find("<ZML type=\"message\" class=\"appSpec+Generic_StatusInfo\">"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Count"), std::string::npos);
  EXPECT_EQ(text.find("Size"), std::string::npos);
  EXPECT_TRUE(zmltest::XmllintAccepts(text));

  const TestInfo received(text, false, kClass);
  EXPECT_EQ(received.GetId(), 0u);
  EXPECT_EQ(received.GetSeqNo(), 0u);
  EXPECT_EQ(received.GetTime(), "");  // replaces the constructor's preset
  EXPECT_EQ(received.GetData(), "");  // not kept
  EXPECT_EQ(received.count, 900u);
  EXPECT_EQ(received.size, 0u);

  // Received id and SeqNo are read as hex in either letter case.
  const TestInfo upper(Body("<Name>x</Name><Mask>0</Mask>", " id=\"ABCDEF\" SeqNo=\"FF\""),
                       false, kClass);
  const TestInfo lower(Body("<Name>x</Name><Mask>0</Mask>", " id=\"abcdef\" SeqNo=\"ff\""),
                       false, kClass);
  EXPECT_EQ(upper.GetId(), 0xABCDEFu);
  EXPECT_EQ(lower.GetId(), 0xABCDEFu);
  EXPECT_EQ(upper.GetSeqNo(), 0xFFu);
}

TEST_F(ZMLDataCppTest, ClassPathNesting) {
  // With a one-name path, the mode attribute and the elements go straight onto ZML.
  TestInfo single("keyValueRequest");
  single.SetTime("");
  EXPECT_EQ(single.ToString(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<ZML type=\"message\" class=\"keyValueRequest\" mode=\"on\">\n"
            "  <Name>unit</Name>\n"
            "  <Mask>0</Mask>\n"
            "</ZML>\n");

  // Empty names are skipped as a tokenizer does.
  TestInfo deep("a++b+c+");
  const std::string text = deep.ToString();
  EXPECT_NE(text.find("class=\"a++b+c+\""), std::string::npos) << text;
  EXPECT_NE(text.find("<b type=\"class\">\n    <c type=\"class\" mode=\"on\">"), std::string::npos)
      << text;
  // Reading back with the same path finds the default name, so the reader follows the same
  // nesting.
  EXPECT_EQ(TestInfo(text, false, "a++b+c+").name, "unit");

  // Only the first 255 characters take part in the nesting.
  const std::string longPath = std::string(250, 'p') + "+abcd+efgh";
  // 250 characters plus "+abcd" make 255, so abcd is the last nested element and efgh is dropped.
  // The class attribute still keeps the whole path.
  TestInfo cut(longPath);
  const std::string cutText = cut.ToString();
  EXPECT_NE(cutText.find("class=\"" + longPath + "\""), std::string::npos);
  EXPECT_NE(cutText.find("<abcd type=\"class\" mode=\"on\">"), std::string::npos) << cutText;
  EXPECT_EQ(cutText.find("efgh type"), std::string::npos);
  EXPECT_EQ(TestInfo(cutText, false, longPath).name, "unit");
}

TEST_F(ZMLDataCppTest, ReceivedTextRefusals) {
  // Every reason follows this prefix, which names the expected class path.
  const std::string prefix = std::string("Error in received block (") + kClass + ") - ";
  struct Case {
    std::string text;
    std::string reason;
  };
  // A body placed directly under ZML fails to find the derived part. An empty Name breaks its
  // minimum of 1. Both "<Size>0</Size>" and "<Size/>" break Size's minimum.
  const std::vector<Case> cases = {
      {"<ZML", "Failed to parse xml message"},
      {"", "Failed to parse xml message"},
      {"<ZML type=\"message\" class=\"appSpec+Generic_StatusInfo\"><Name>x</Name></ZML>",
       "Failed to find derived part"},
      {"<ZML><generic_statusinfo type=\"class\"><Name>x</Name><Mask>1</Mask></generic_statusinfo>"
       "</ZML>",
       "Failed to find derived part"},
      {Body("<Mask>1</Mask>"), "Mandatory element missing Name"},
      {Body("<Name>x</Name>"), "Mandatory element missing Mask"},
      {Body("<Name/><Mask>1</Mask>"), "Violation of 'min' constraints Name"},
      {Body("<Name>abcdefghijk</Name><Mask>1</Mask>"), "Violation of 'max' constraints Name"},
      {Body("<Name>a\xE2\x82\xAC</Name><Mask>1</Mask>"), "Character outside Latin-1 in element Name"},
      {Body("<Name>x</Name><Mask>10000</Mask>"), "Violation of 'max' constraints Mask"},
      {Body("<Name>x</Name><Mask>1</Mask><Size>0</Size>"), "Violation of 'min' constraints Size"},
      {Body("<Name>x</Name><Mask>1</Mask><Size/>"), "Violation of 'min' constraints Size"},
  };
  for (const Case& c : cases) EXPECT_EQ(Refusal(c.text), prefix + c.reason) << c.text;
}

// The limit counts Latin-1 bytes in both directions: ten high bytes pass and eleven fail.
TEST_F(ZMLDataCppTest, TextLengthLimits) {
  struct Case {
    std::string name;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"abcdefghij", true},                                                 // exactly 10
      {"abcdefghijk", false},                                               // one more
      {"\xC4\xD6\xDC\xE4\xF6\xFC\xDF\xE9\xE8\xEA", true},                   // 10 Latin-1 bytes
      {"\xC4\xD6\xDC\xE4\xF6\xFC\xDF\xE9\xE8\xEA\xEB", false},
  };
  for (const Case& c : cases) {
    TestInfo sent;
    sent.name = c.name;
    const std::string text = sent.ToString();
    EXPECT_EQ(!text.empty(), c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_TRUE(zmltest::XmllintAccepts(text));
      EXPECT_EQ(TestInfo(text, false, kClass).name, c.name);
    }
    // The reader applies the same limit to the received text.
    const std::string received =
        Body("<Name>" + Latin1ToUtf8(c.name) + "</Name><Mask>1</Mask>");
    EXPECT_EQ(Refusal(received).empty(), c.accepted) << c.name;
  }
  // A maximum of 0 takes any length.
  TestInfo big;
  big.note = std::string(20000, 'n');
  const std::string text = big.ToString();
  EXPECT_EQ(TestInfo(text, false, kClass).note.size(), 20000u);
}

std::vector<std::string> g_priorityLines;
// Records each line with its priority and mask, so the test can check the level the writer logs
// at.
int CaptureWithPriority(int priority, uint32_t mask, const char* line) {
  g_priorityLines.push_back(std::to_string(priority) + "/" + std::to_string(mask) + " " + line);
  return 0;
}

// Each bad field makes ToString return "" and log one line. Each line starts with priority 0, mask
// 2147483648 and "DEBUG", and quotes the reason thrown by the element helpers, in call order.
TEST_F(ZMLDataCppTest, UnwritableBodyLogsAndGivesNoText) {
  qvn::log::ResetForTest();
  LogInit("zml-cpp-test-none", kLogMaskService);
  g_priorityLines.clear();
  LogSetLineSink(&CaptureWithPriority);
  TestInfo badName;
  badName.name = "";
  TestInfo badEnum;
  badEnum.mode = 2;  // the table's end: none
  TestInfo badRange;
  badRange.mask = 0x10000;
  EXPECT_EQ(badName.ToString(), "");
  EXPECT_EQ(badEnum.ToString(), "");
  EXPECT_EQ(badRange.ToString(), "");
  qvn::log::ResetForTest();
  ASSERT_EQ(g_priorityLines.size(), 3u);
  const char* reasons[] = {"Violation of 'min' constraints Name", "Unknown enum value",
                           "Violation of 'max' constraints Mask"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(g_priorityLines[i].rfind("0/2147483648 DEBUG", 0), 0u) << g_priorityLines[i];
    EXPECT_NE(g_priorityLines[i].find(std::string("'") + reasons[i] + "'"), std::string::npos)
        << g_priorityLines[i];
  }
}

// Matching is case-sensitive, and any miss, even "", gives 2. GetEnumName throws the string
// "Unknown enum value" for 2, for larger indexes and for negative ones.
TEST(ElementHelpers, EnumTables) {
  EXPECT_EQ(GetEnumIndex(kModes, "on"), 0);
  EXPECT_EQ(GetEnumIndex(kModes, "off"), 1);
  EXPECT_EQ(GetEnumIndex(kModes, "On"), 2);  // case-sensitive: none
  EXPECT_EQ(GetEnumIndex(kModes, ""), 2);
  EXPECT_EQ(GetEnumName(kModes, 1), "off");
  for (int index : {2, 3, 1000, -1}) {
    try {
      GetEnumName(kModes, index);
      ADD_FAILURE() << index;
    } catch (const std::string& reason) {
      EXPECT_EQ(reason, "Unknown enum value");
    }
  }
}

// The helpers throw a std::string when the descriptor's type does not fit the call; of these, only
// the number reader adds the element name. An absent optional element gives a null CXmlNode: text
// becomes empty and a number takes its default. A non-mandatory number equal to its default writes
// nothing.
TEST(ElementHelpers, IllegalValueTypes) {
  CXmlDocument doc;
  doc.Create("R");
  CXmlNode root = doc.GetRootElement();
  const ElementDescriptor asText = {kXmlSigned, 0xFFFFFFFF, 0, 0, false, "N"};
  const ElementDescriptor asNumber = {kXmlText, 0xFFFFFFFF, 0, 7, false, "T"};
  const ElementDescriptor asEnum = {kXmlEnumAttribute, 0xFFFFFFFF, 0, 0, false, "E"};
  std::string text;
  uint32_t number = 0;
  root.NewChild("N").SetContent("1");
  root.NewChild("T").SetContent("x");
  auto reason = [](auto&& call) -> std::string {
    try {
      call();
    } catch (const std::string& r) {
      return r;
    }
    return "";
  };
  EXPECT_EQ(reason([&] { vlCommonClasses::ReadTextElement(root, asText, text); }),
            "API error, illegal value type of element");
  EXPECT_EQ(reason([&] { vlCommonClasses::ReadNumberElement(root, asNumber, number); }),
            "API error, illegal value type of element T");
  EXPECT_EQ(reason([&] { WriteTextElement(root, asEnum, "x"); }),
            "API error, illegal value type of element");
  EXPECT_EQ(reason([&] { WriteNumberElement(root, asEnum, 1); }),
            "API error, illegal value type of element");
  // Absent optional elements: empty text, the default number, null nodes.
  const ElementDescriptor absentText = {kXmlText, 1, 5, 0, false, "Missing"};
  const ElementDescriptor absentNumber = {kXmlUnsigned, 1, 5, 4, false, "Missing"};
  text = "old";
  EXPECT_EQ(vlCommonClasses::ReadTextElement(root, absentText, text).GetNode(), nullptr);
  EXPECT_EQ(text, "");
  EXPECT_EQ(vlCommonClasses::ReadNumberElement(root, absentNumber, number).GetNode(), nullptr);
  EXPECT_EQ(number, 4u);
  EXPECT_EQ(WriteNumberElement(root, absentNumber, 4).GetNode(), nullptr);
  // A mandatory number equal to its default is written all the same.
  const ElementDescriptor mandatory = {kXmlUnsigned, 0xFFFFFFFF, 0, 4, true, "M"};
  EXPECT_NE(WriteNumberElement(root, mandatory, 4).GetNode(), nullptr);
}

}  // namespace
