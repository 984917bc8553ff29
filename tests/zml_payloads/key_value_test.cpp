/*
 * Checks CKeyValueRequestData and CKeyValueResponseData. Both hold an Object with a name and an
 * ordered list of CKeyValueAction entries, and the response adds an OverallStatus. ToString writes
 * them; when an action or status breaks a limit it gives an empty text plus one service log line.
 * The constructor reads them and throws std::runtime_error naming the class and the reason. Keys
 * are held as Latin-1 and written as UTF-8, while values stay the UTF-8 received; the equality
 * operator and Action helper let whole action lists be compared after a round trip.
 */
#include "zml_data/KeyValueData.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/zml_payloads/payload_test_util.h"
#include "tests/zml_core/zml_test_util.h"

namespace vlCommonClasses {
// Declared in the payload's namespace so EXPECT_EQ finds it by argument-dependent lookup; it
// compares all five fields, valueOmitted included.
bool operator==(const CKeyValueAction& a, const CKeyValueAction& b) {
  return a.key == b.key && a.value == b.value && a.status == b.status && a.type == b.type &&
         a.valueOmitted == b.valueOmitted;
}
}  // namespace vlCommonClasses

namespace {

using namespace vlCommonClasses;
using payloadtest::Compact;
using payloadtest::ServiceLog;
using zmltest::XmllintAccepts;

// Status 0 and valueOmitted false are the defaults, matching what a read action holds when its
// status attribute is absent.
CKeyValueAction Action(int type, const std::string& key, const std::string& value,
                       int status = 0, bool omitted = false) {
  CKeyValueAction a;
  a.type = type;
  a.key = key;
  a.value = value;
  a.status = status;
  a.valueOmitted = omitted;
  return a;
}

// Request and Response differ only in the class attribute, so one Object text can be read by
// either class.
std::string Request(const std::string& object) {
  return "<ZML type=\"message\" class=\"keyValueRequest\">" + object + "</ZML>";
}

std::string Response(const std::string& object) {
  return "<ZML type=\"message\" class=\"keyValueResponse\">" + object + "</ZML>";
}

// The what() of reading the text as a request, or "" when it was accepted.
template <class Payload>
std::string Refusal(const std::string& text) {
  try {
    Payload received(text, false);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

class KeyValueTest : public zmltest::FixedClock {};

// The status attribute is written only when non-zero, negative values included. A set writes an
// empty value as <Value/> unless valueOmitted; a get writes no Value in the cases shown, and empty
// keys and values are left out for the other types.
TEST_F(KeyValueTest, ActionsAreWrittenExactly) {
  struct Case {
    CKeyValueAction action;
    const char* written;
  };
  const Case cases[] = {
      {Action(kKeyValueSet, "a", ""), "<Action type=\"set\"><Key>a</Key><Value/></Action>"},
      {Action(kKeyValueGet, "a", ""), "<Action type=\"get\"><Key>a</Key></Action>"},
      {Action(kKeyValueSet, "a", "x", 0, true), "<Action type=\"set\"><Key>a</Key></Action>"},
      {Action(kKeyValueGet, "a", "x", 0, true), "<Action type=\"get\"><Key>a</Key></Action>"},
      {Action(kKeyValueRemove, "a", "v", 410),
       "<Action type=\"remove\" status=\"410\"><Key>a</Key><Value>v</Value></Action>"},
      {Action(kKeyValueResetAll, "", "", -5), "<Action type=\"reset all\" status=\"-5\"/>"},
      {Action(kKeyValueCompleted, "", ""), "<Action type=\"completed\"/>"},
      {Action(kKeyValueSynchronized, "", "v"),
       "<Action type=\"synchronized\"><Value>v</Value></Action>"},
      // The key is Latin-1 in memory, the value UTF-8 as received; both escaped.
      {Action(kKeyValueSet, "K\xE9y<", "v\xC3\xA9&"),
       "<Action type=\"set\"><Key>K\xC3\xA9y&lt;</Key><Value>v\xC3\xA9&amp;</Value></Action>"},
  };
  for (const Case& c : cases) {
    CKeyValueRequestData request;
    request.objectName = "parameter";
    request.actions.push_back(c.action);
    const std::string text = request.ToString();
    EXPECT_EQ(Compact(text, "Action"), c.written);
    EXPECT_TRUE(XmllintAccepts(text)) << text;
  }
}

// The expected layout has an XML declaration and two-space indentation, and the id appears in
// lowercase hex without padding, so 0x2a becomes "2a". An empty object name is still written as
// name="".
TEST_F(KeyValueTest, WrittenRequestHasEnvelopeAndObject) {
  CKeyValueRequestData request;
  request.SetId(0x2a);
  request.actions.push_back(Action(kKeyValueCompleted, "", ""));
  EXPECT_EQ(request.ToString(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<ZML type=\"message\" class=\"keyValueRequest\" id=\"2a\" time=\"24:03:05:07:08:09\">\n"
            "  <Object name=\"\">\n"
            "    <Action type=\"completed\"/>\n"
            "  </Object>\n"
            "</ZML>\n");
}

TEST_F(KeyValueTest, OverallStatusIsTheFirstChildOfObject) {
  CKeyValueResponseData response;
  response.objectName = "parameter";
  response.actions.push_back(Action(kKeyValueSet, "a", "1", 200));
  response.overallStatus = 200;
  const std::string text = response.ToString();
  // OverallStatus has to come before the actions.
  EXPECT_EQ(Compact(text, "Object"),
            "<Object name=\"parameter\"><OverallStatus>200</OverallStatus>"
            "<Action type=\"set\" status=\"200\"><Key>a</Key><Value>1</Value></Action></Object>");
  response.overallStatus = 0;  // none: not written
  EXPECT_EQ(Compact(response.ToString(), "OverallStatus"), "");
}

// Limits on writing: a non-zero OverallStatus must be 100 to 999 (0 means none), a key holds at
// most 255 characters, a value at most 8192, and a None type cannot be named.
TEST_F(KeyValueTest, UnwritableBodyLogsItsReasonAndGivesNoText) {
  struct Case {
    int type;
    int overallStatus;
    std::string key;
    std::string value;
    const char* reason;
  };
  const Case cases[] = {
      {kKeyValueNone, 0, "a", "", "Unknown enum value"},
      {kKeyValueSet, 99, "a", "", "Violation of 'min' constraints OverallStatus"},
      {kKeyValueSet, 1000, "a", "", "Violation of 'max' constraints OverallStatus"},
      {kKeyValueSet, 0, std::string(256, 'k'), "", "Violation of 'max' constraints Key"},
      {kKeyValueSet, 0, "a", std::string(8193, 'v'), "Violation of 'max' constraints Value"},
  };
  for (const Case& c : cases) {
    ServiceLog log;
    CKeyValueResponseData response;
    response.overallStatus = c.overallStatus;
    response.actions.push_back(Action(c.type, c.key, c.value));
    EXPECT_EQ(response.ToString(), "") << c.reason;
    ASSERT_EQ(log.lines().size(), 1u) << log.Joined();
    EXPECT_EQ(log.lines()[0], std::string("0/2147483648 ") + c.reason);
  }
}

// A missing or unknown type reads as None, but the key and value are still taken. The status is
// read as a signed integer: empty or non-numeric text gives 0, 99999999999 clamps to 2147483647,
// and -7 stays -7.
TEST_F(KeyValueTest, ReceivedActionsAreRead) {
  struct Case {
    std::string action;
    CKeyValueAction expected;
  };
  const Case cases[] = {
      {"<Action type=\"set\"><Key>a</Key><Value/></Action>", Action(kKeyValueSet, "a", "")},
      {"<Action type=\"get\"><Key>a</Key></Action>", Action(kKeyValueGet, "a", "")},
      // Another letter case is no name of the table.
      {"<Action type=\"Set\"><Key>a</Key><Value>1</Value></Action>",
       Action(kKeyValueNone, "a", "1")},
      {"<Action><Key>a</Key></Action>", Action(kKeyValueNone, "a", "")},
      {"<Action type=\"read all\" status=\"42\"/>", Action(kKeyValueReadAll, "", "", 42)},
      {"<Action type=\"reset all v2\" status=\"\"/>", Action(kKeyValueResetAllV2, "", "", 0)},
      {"<Action type=\"remove\" status=\"x1\"/>", Action(kKeyValueRemove, "", "", 0)},
      {"<Action type=\"remove\" status=\"-7\"/>", Action(kKeyValueRemove, "", "", -7)},
      {"<Action type=\"completed\" status=\"99999999999\"/>",
       Action(kKeyValueCompleted, "", "", 2147483647)},
      // Key Latin-1 in memory, value kept as UTF-8.
      {"<Action type=\"set\"><Key>K\xC3\xA9y</Key><Value>\xE2\x82\xAC</Value></Action>",
       Action(kKeyValueSet, "K\xE9y", "\xE2\x82\xAC")},
      {("<Action type=\"set\"><Key>" + std::string(255, 'k') + "</Key><Value>" +
        std::string(8192, 'v') + "</Value></Action>"),
       Action(kKeyValueSet, std::string(255, 'k'), std::string(8192, 'v'))},
  };
  for (const Case& c : cases) {
    const CKeyValueRequestData request(Request("<Object name=\"p\">" + c.action + "</Object>"),
                                       false);
    EXPECT_EQ(request.objectName, "p");
    ASSERT_EQ(request.actions.size(), 1u) << c.action;
    EXPECT_EQ(request.actions[0], c.expected) << c.action;
  }
}

// The None type read from "Set" is kept, so the same request cannot be written: ToString gives ""
// and logs the unknown enum.
TEST_F(KeyValueTest, ActionOfAnotherCaseCannotBeWrittenBack) {
  CKeyValueRequestData request(
      Request("<Object name=\"p\"><Action type=\"Set\"><Key>a</Key></Action></Object>"), false);
  ServiceLog log;
  EXPECT_EQ(request.ToString(), "");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "0/2147483648 Unknown enum value");
}

// Each refusal is checked for both classes because both apply the same Key and Value limits; the
// message names the class that was read. A key needs at least one character and must fit in
// Latin-1.
TEST_F(KeyValueTest, InvalidReceivedContentIsRefused) {
  struct Case {
    std::string object;
    const char* reason;
  };
  const Case cases[] = {
      {"<Object><Action type=\"set\"><Key/></Action></Object>",
       "Violation of 'min' constraints Key"},
      {"<Object><Action type=\"set\"><Key>" + std::string(256, 'k') + "</Key></Action></Object>",
       "Violation of 'max' constraints Key"},
      {"<Object><Action type=\"set\"><Key>a</Key><Value>" + std::string(8193, 'v') +
           "</Value></Action></Object>",
       "Violation of 'max' constraints Value"},
      {"<Object><Action type=\"set\"><Key>\xE2\x82\xAC</Key></Action></Object>",
       "Character outside Latin-1 in element Key"},
  };
  for (const Case& c : cases) {
    for (const std::string& cls : {std::string("keyValueRequest"), std::string("keyValueResponse")}) {
      const std::string text =
          "<ZML type=\"message\" class=\"" + cls + "\">" + c.object + "</ZML>";
      const std::string refusal = cls == "keyValueRequest"
                                      ? Refusal<CKeyValueRequestData>(text)
                                      : Refusal<CKeyValueResponseData>(text);
      EXPECT_EQ(refusal, "Error in received block (" + cls + ") - " + c.reason);
    }
  }
  // A text that is not XML at all is refused before any element is looked at.
  EXPECT_EQ(Refusal<CKeyValueRequestData>("<ZML"),
            "Error in received block (keyValueRequest) - Failed to parse xml message");
}

// An absent OverallStatus reads as 0; a present one must lie between 100 and 999, and -200 is
// reported as a 'max' violation.
TEST_F(KeyValueTest, OverallStatusLimits) {
  struct Case {
    const char* element;
    int expected;
    const char* reason;
  };
  const Case cases[] = {
      {"", 0, ""},
      {"<OverallStatus>100</OverallStatus>", 100, ""},
      {"<OverallStatus>999</OverallStatus>", 999, ""},
      {"<OverallStatus>99</OverallStatus>", 0, "Violation of 'min' constraints OverallStatus"},
      {"<OverallStatus>1000</OverallStatus>", 0, "Violation of 'max' constraints OverallStatus"},
      {"<OverallStatus>-200</OverallStatus>", 0, "Violation of 'max' constraints OverallStatus"},
  };
  for (const Case& c : cases) {
    const std::string text = Response(std::string("<Object name=\"p\">") + c.element + "</Object>");
    if (*c.reason) {
      EXPECT_EQ(Refusal<CKeyValueResponseData>(text),
                std::string("Error in received block (keyValueResponse) - ") + c.reason);
    } else {
      EXPECT_EQ(CKeyValueResponseData(text, false).overallStatus, c.expected) << c.element;
    }
  }
}

// Only elements named exactly Action are collected; other elements, comments, text and a lowercase
// action are skipped, and the kept actions stay in document order.
TEST_F(KeyValueTest, OtherElementsBetweenActionsAreSkippedAndOrderKept) {
  const CKeyValueRequestData request(
      Request("<Object name=\"parameter\"><Action type=\"set\"><Key>1</Key><Value>a</Value></Action>"
              "<Note>x</Note><!-- c --><Action type=\"get\"><Key>2</Key></Action>text"
              "<action type=\"set\"><Key>lower</Key></action>"
              "<Action type=\"completed\"/></Object>"),
      false);
  ASSERT_EQ(request.actions.size(), 3u);
  EXPECT_EQ(request.actions[0], Action(kKeyValueSet, "1", "a"));
  EXPECT_EQ(request.actions[1], Action(kKeyValueGet, "2", ""));
  EXPECT_EQ(request.actions[2], Action(kKeyValueCompleted, "", ""));
}

TEST_F(KeyValueTest, MissingObjectIsAnEmptyPayload) {
  // No Object, a lowercase object, or an Object without a name attribute are all read without
  // error and leave objectName empty; with true the whole text is kept for GetData.
  for (const std::string& text :
       {Request(""), Request("<object name=\"p\"><Action type=\"set\"/></object>"),
        Request("<Object><Action type=\"set\"/></Object>")}) {
    const CKeyValueRequestData request(text, true);
    EXPECT_EQ(request.objectName, "");
    EXPECT_EQ(request.GetData(), text);
  }
  EXPECT_TRUE(CKeyValueRequestData(Request(""), false).actions.empty());
  const CKeyValueResponseData response(Response(""), false);
  EXPECT_EQ(response.overallStatus, 0);
  EXPECT_TRUE(response.actions.empty());
}

// Every action type is written and read back, along with the id, the sequence number and a Latin-1
// key with a value that needs escaping. The response adds per-action statuses and an
// OverallStatus.
TEST_F(KeyValueTest, RoundTrips) {
  CKeyValueRequestData request;
  request.SetId(0x1234);
  request.SetSeqNo(7);
  request.actions = {Action(kKeyValueSet, "UserID", "4711"),
                     Action(kKeyValueSet, "Empty", ""),
                     Action(kKeyValueGet, "Volume", "", 200),
                     Action(kKeyValueRemove, "K\xE9y", "\xC3\xA9t\xC3\xA9 & <b>"),
                     Action(kKeyValueResetAll, "", ""),
                     Action(kKeyValueReadAll, "", ""),
                     Action(kKeyValueResetAllV2, "", ""),
                     Action(kKeyValueSynchronized, "", "", -1),
                     Action(kKeyValueCompleted, "", "")};
  request.objectName = "parameter";
  const std::string text = request.ToString();
  ASSERT_FALSE(text.empty());
  EXPECT_TRUE(XmllintAccepts(text)) << text;
  const CKeyValueRequestData read(text, false);
  EXPECT_EQ(read.objectName, request.objectName);
  EXPECT_EQ(read.actions, request.actions);
  EXPECT_EQ(read.GetId(), 0x1234u);
  EXPECT_EQ(read.GetSeqNo(), 7u);
  EXPECT_EQ(read.GetTime(), "24:03:05:07:08:09");

  CKeyValueResponseData response;
  response.objectName = "parameter";
  response.overallStatus = 410;
  response.actions = {Action(kKeyValueSet, "A", "1", 200), Action(kKeyValueGet, "B", "", 404)};
  const std::string responseText = response.ToString();
  EXPECT_TRUE(XmllintAccepts(responseText)) << responseText;
  const CKeyValueResponseData readResponse(responseText, false);
  EXPECT_EQ(readResponse.objectName, "parameter");
  EXPECT_EQ(readResponse.overallStatus, 410);
  EXPECT_EQ(readResponse.actions, response.actions);
}

// Each class accepts only its own exact name; blanks, another letter case or a prefix match
// neither.
TEST(KeyValueClass, IsClassComparesTheWholeTextExactly) {
  struct Case {
    const char* text;
    bool request;
    bool response;
  };
  const Case cases[] = {
      {"keyValueRequest", true, false},  {"keyValueResponse", false, true},
      {"keyValueRequest ", false, false}, {" keyValueRequest", false, false},
      {"KeyValueRequest", false, false}, {"keyvalueresponse", false, false},
      {"keyValue", false, false},        {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CKeyValueRequestData::IsClass(c.text), c.request) << c.text;
    EXPECT_EQ(CKeyValueResponseData::IsClass(c.text), c.response) << c.text;
  }
}

}  // namespace
