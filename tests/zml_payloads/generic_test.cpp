/*
 * Checks CGenericZMLDataStr, which keeps a received text whole and reads only id, time and class
 * from its start tag. The tables pin how those three values are found in partial or odd texts.
 * They also show that refilling a payload drops the values of the earlier text, and that a
 * default-built payload has no envelope for its setters to change.
 */
#include "zml_data/GenericZMLDataStr.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/zml_payloads/payload_test_util.h"

namespace {

using vlCommonClasses::CGenericZMLDataStr;

// ToString gives back exactly the stored text in every case. An id too long for 32 bits reads as
// 0xffffffff, a 256-character class reads as empty, and a start tag without its closing '>' yields
// neither time nor class.
TEST(GenericZMLDataStr, StartTagSearch) {
  struct Case {
    std::string text;
    uint32_t id;
    const char* time;
    const char* className;
  };
  const Case cases[] = {
      {"<ZML type=\"message\" class=\"Login\" id=\"1A2b\" time=\"24:03:05:07:08:09\"/>", 0x1a2b,
       "24:03:05:07:08:09", "Login"},
      {"<ZML type=\"message\" class=\"keyValueRequest\"><Id id=\"5\"/></ZML>", 0, "",
       "keyValueRequest"},
      {"<?xml version=\"1.0\"?>\n<ZML class=\"a+b\" time=\"24:03:05:07:08:09\">", 0,
       "24:03:05:07:08:09", "a+b"},
      {"<ZML class=\"a+b\" time=\"24:03\"", 0, "", ""},  // no end of the start tag
      {"<ZML id=\"ffffffffff\">", 0xffffffff, "", ""},
      // "<ZML" without a blank counts for id and time; 17 characters or what is left.
      {"<ZMLX id=\"7\" time=\"t\">", 7, "t\">", ""},
      {"no payload id=\"7\"", 0, "", ""},
      {"<ZML type=\"message\" class=\"" + std::string(255, 'c') + "\"/>", 0, "",
       nullptr},  // the longest class name
      {"<ZML type=\"message\" class=\"" + std::string(256, 'c') + "\"/>", 0, "", ""},
      {"", 0, "", ""},
  };
  for (const Case& c : cases) {
    const CGenericZMLDataStr payload(c.text, false);
    EXPECT_EQ(payload.GetId(), c.id) << c.text;
    EXPECT_EQ(payload.GetTime(), c.time) << c.text;
    // A null className means the 255-character name of the longest-class case.
    EXPECT_EQ(payload.GetClassName(), c.className ? c.className : std::string(255, 'c'));
    EXPECT_EQ(payload.ToString(), c.text);
  }
}

TEST(GenericZMLDataStr, RefillForgetsTheCachedValues) {
  CGenericZMLDataStr payload("<ZML id=\"10\" time=\"24:03:05:07:08:09\"/>", true);
  EXPECT_EQ(payload.GetId(), 0x10u);
  EXPECT_EQ(payload.GetTime(), "24:03:05:07:08:09");
  EXPECT_EQ(payload.GetData(), "<ZML id=\"10\" time=\"24:03:05:07:08:09\"/>");
  // With false the new text is not kept, so GetData is empty; the id and time of the earlier text
  // are cleared rather than left behind.
  EXPECT_TRUE(payload.convertFromZML("<ZML type=\"message\"/>", false));
  EXPECT_EQ(payload.GetId(), 0u);
  EXPECT_EQ(payload.GetTime(), "");
  EXPECT_EQ(payload.GetData(), "");  // nothing was kept of this payload
  EXPECT_TRUE(payload.convertFromZML("<ZML id=\"20\"/>", true));
  EXPECT_EQ(payload.GetId(), 0x20u);
  EXPECT_EQ(payload.GetData(), "<ZML id=\"20\"/>");
}

// With no text read there is no envelope: SetId and SetTime return false and a sequence number is
// not kept, but only SetTime writes a log line.
TEST(GenericZMLDataStr, EnvelopeSettersHaveNoObject) {
  payloadtest::ServiceLog log;
  CGenericZMLDataStr payload;
  EXPECT_EQ(payload.ToString(), "");
  EXPECT_FALSE(payload.SetId(5));
  payload.SetSeqNo(5);
  EXPECT_EQ(payload.GetSeqNo(), 0u);
  EXPECT_FALSE(payload.SetTime("24:03:05:07:08:09"));
  EXPECT_FALSE(payload.ReadBodyNode(nullptr));
  EXPECT_FALSE(payload.WriteBodyNode(nullptr));
  EXPECT_EQ(log.Joined(), "2/0 Error setting ZML time. No object!\n");
}

}  // namespace
