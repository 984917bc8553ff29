/*
 * Tests how CGenericStatusInfoData turns its three members into ZML text, how it reads such text
 * back, and how it refuses values outside their limits. Written text carries the id and time on
 * the root element and the members inside a Generic_StatusInfo class element, and reading it back
 * restores the same members, id, time and class path. A member over its limit makes ToString
 * return an empty string and log one service line. Received text that breaks a rule makes the
 * constructor throw a runtime_error whose message ends with the broken rule. The FixedClock
 * fixture keeps the written time the same, so whole texts can be compared.
 */
#include "pager_handler/app/GenericStatusInfoData.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tests/zml_core/zml_test_util.h"
#include "tests/zml_payloads/payload_test_util.h"

namespace {

using namespace vlCommonClasses;
using payloadtest::Compact;
using payloadtest::ServiceLog;
using zmltest::XmllintAccepts;

// Written as the class attribute of every text, and named inside every refusal message checked
// below.
const char kClassPath[] = "appSpec+Generic_StatusInfo";

// Gives a root with no id or time attributes, so reading such text shows the defaults that
// AbsentInfoDataReadsEmpty expects.
std::string WithBody(const std::string& body) {
  return std::string("<ZML type=\"message\" class=\"") + kClassPath +
         "\"><Generic_StatusInfo type=\"class\">" + body + "</Generic_StatusInfo></ZML>";
}

// Returns the runtime_error message, or an empty string when the text is accepted. Any other
// exception type escapes and fails the test.
std::string Refusal(const std::string& text) {
  try {
    CGenericStatusInfoData received(text, false);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

class StatusInfoTest : public zmltest::FixedClock {};

TEST_F(StatusInfoTest, WrittenTextNestsTheBodyUnderItsClassElement) {
  CGenericStatusInfoData info;
  // Written as the hex attribute value "2a", without a prefix or leading zeros.
  info.SetId(0x2a);
  // kStatusInfo is written as 0 and kProgressInfo as 1, as the expected texts show.
  info.infoType = kStatusInfo;
  info.infoText = "CU_UNIT_CONNECTED";
  const std::string text = info.ToString();
  EXPECT_TRUE(XmllintAccepts(text)) << text;
  // The mandatory type is written even at 0; an empty info data is left out.
  EXPECT_EQ(Compact(text, "ZML"),
            "<ZML type=\"message\" class=\"appSpec+Generic_StatusInfo\" id=\"2a\" "
            "time=\"24:03:05:07:08:09\"><Generic_StatusInfo type=\"class\">"
            "<infoType>0</infoType><infoText>CU_UNIT_CONNECTED</infoText>"
            "</Generic_StatusInfo></ZML>");

  // The second write reuses the object: a set infoData adds its element after infoText. Compact
  // with "Generic_StatusInfo" compares only that element.
  info.infoType = kProgressInfo;
  info.infoData = "42%";
  EXPECT_EQ(Compact(info.ToString(), "Generic_StatusInfo"),
            "<Generic_StatusInfo type=\"class\"><infoType>1</infoType>"
            "<infoText>CU_UNIT_CONNECTED</infoText><infoData>42%</infoData>"
            "</Generic_StatusInfo>");
}

TEST_F(StatusInfoTest, WrittenAndReadBackAlike) {
  struct Case {
    uint32_t type;
    std::string text, data;
  };
  const Case cases[] = {
      {kStatusInfo, "PAGER_FOUND", ""},
      {kProgressInfo, "READING", "12 of 40"},
      {kStatusInfo, "", ""},  // no minimum: an empty name is still a status
      {kStatusInfo, std::string(50, 't'), std::string(50, 'd')},  // both at their maximum
      // Latin-1 in the members, counted in Latin-1 bytes though UTF-8 doubles them.
      {kProgressInfo, std::string(50, '\xE9'), "Gr\xFC\xDF <&> \"x\""},
  };
  for (const Case& c : cases) {
    CGenericStatusInfoData info;
    // An id with its top bit set must still read back as the same unsigned value.
    info.SetId(0x80000001u);
    info.infoType = c.type;
    info.infoText = c.text;
    info.infoData = c.data;
    const std::string text = info.ToString();
    ASSERT_FALSE(text.empty()) << c.text;
    EXPECT_TRUE(XmllintAccepts(text)) << text;
    const CGenericStatusInfoData read(text, true);
    EXPECT_EQ(read.infoType, c.type) << text;
    EXPECT_EQ(read.infoText, c.text) << text;
    EXPECT_EQ(read.infoData, c.data) << text;
    EXPECT_EQ(read.GetId(), 0x80000001u);
    EXPECT_EQ(read.GetTime(), "24:03:05:07:08:09");
    // GetData returns the whole received text unchanged, not only the body.
    EXPECT_EQ(read.GetData(), text);
    EXPECT_EQ(read.GetClassName(), kClassPath);
  }
}

// Each case is one step past a limit: type 2 or the largest uint32, or 51 characters where 50 are
// allowed. The 51 Latin-1 characters fail just as 51 ASCII ones do.
TEST_F(StatusInfoTest, ValueOutsideItsLimitsGivesNoTextAndOneLogLine) {
  struct Case {
    uint32_t type;
    std::string text, data;
    const char* reason;
  };
  const Case cases[] = {
      {2, "S", "", "Violation of 'max' constraints infoType"},
      {0xFFFFFFFFu, "S", "", "Violation of 'max' constraints infoType"},
      {kStatusInfo, std::string(51, 't'), "", "Violation of 'max' constraints infoText"},
      {kStatusInfo, "S", std::string(51, 'd'), "Violation of 'max' constraints infoData"},
      {kProgressInfo, "S", std::string(51, '\xE9'), "Violation of 'max' constraints infoData"},
  };
  for (const Case& c : cases) {
    CGenericStatusInfoData info;
    info.infoType = c.type;
    info.infoText = c.text;
    info.infoData = c.data;
    ServiceLog log;
    EXPECT_EQ(info.ToString(), "") << c.reason;
    ASSERT_EQ(log.lines().size(), 1u) << log.Joined();
    // Exactly one line, made of a fixed prefix and the reason that names the member.
    EXPECT_EQ(log.lines()[0], std::string("0/2147483648 ") + c.reason);
  }
}

// Each text is read as received. An empty reason means the text is accepted; otherwise the message
// is the class path prefix followed by the reason. Element names are case-sensitive, an empty
// infoText is allowed, and text cut off mid-element fails to parse.
TEST_F(StatusInfoTest, InvalidReceivedTextIsRefused) {
  struct Case {
    std::string text;
    const char* reason;  // "" = accepted
  };
  const std::string type0 = "<infoType>0</infoType>";
  const std::string name = "<infoText>S</infoText>";
  const Case cases[] = {
      {WithBody(type0 + name), ""},
      {WithBody("<infoType>1</infoType>" + name), ""},
      {WithBody("<infoType>2</infoType>" + name), "Violation of 'max' constraints infoType"},
      {WithBody(name), "Mandatory element missing infoType"},
      {WithBody(type0), "Mandatory element missing infoText"},
      {WithBody("<InfoText>S</InfoText>" + type0), "Mandatory element missing infoText"},
      {WithBody(type0 + "<infoText/>"), ""},
      {WithBody(type0 + "<infoText>" + std::string(51, 't') + "</infoText>"),
       "Violation of 'max' constraints infoText"},
      {WithBody(type0 + name + "<infoData>" + std::string(50, 'd') + "</infoData>"), ""},
      {WithBody(type0 + name + "<infoData>" + std::string(51, 'd') + "</infoData>"),
       "Violation of 'max' constraints infoData"},
      // The body straight under the root, without its class element.
      {"<ZML type=\"message\" class=\"appSpec+Generic_StatusInfo\">" + type0 + name + "</ZML>",
       "Failed to find derived part"},
      {WithBody(type0 + name).substr(0, 60), "Failed to parse xml message"},
  };
  for (const Case& c : cases) {
    // A reason whose first character is the terminator marks a case that must be accepted, so an
    // empty message is expected.
    const std::string expected =
        *c.reason ? std::string("Error in received block (appSpec+Generic_StatusInfo) - ") +
                        c.reason
                  : "";
    EXPECT_EQ(Refusal(c.text), expected) << c.text;
  }
}

// infoData is optional when reading. A root without id or time reads as 0 and an empty time.
TEST_F(StatusInfoTest, AbsentInfoDataReadsEmpty) {
  CGenericStatusInfoData read(WithBody("<infoType>1</infoType><infoText>S</infoText>"), false);
  EXPECT_EQ(read.infoType, kProgressInfo);
  EXPECT_EQ(read.infoData, "");
  EXPECT_EQ(read.GetTime(), "");
  EXPECT_EQ(read.GetId(), 0u);
}

}  // namespace
