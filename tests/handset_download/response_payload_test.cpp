/*
 * Checks CFileDownloadResponseData both ways. ToString writes a fileDownloadResponse ZML message
 * with an Action element, and the constructor from text reads actionType and percentage back. The
 * FixedClock fixture pins the clock so the written time attribute can be compared exactly. Types
 * with no name give empty text and a single log line, and text that fails to parse throws
 * std::runtime_error.
 */
#include "handset_handler/app/FileDownloadResponseData.h"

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

std::string WithBody(const std::string& body) {
  return "<ZML type=\"message\" class=\"fileDownloadResponse\">" + body + "</ZML>";
}

class DownloadResponseTest : public zmltest::FixedClock {};

TEST_F(DownloadResponseTest, WrittenText) {
  CFileDownloadResponseData response;
  // The id is written as lowercase hex without leading zeros, so 0x1f appears as id="1f".
  response.SetId(0x1f);
  response.actionType = kDownloadInProgress;
  response.percentage = "0";
  const std::string text = response.ToString();
  EXPECT_TRUE(XmllintAccepts(text)) << text;
  EXPECT_EQ(Compact(text, "ZML"),
            "<ZML type=\"message\" class=\"fileDownloadResponse\" id=\"1f\" "
            "time=\"24:03:05:07:08:09\"><Action type=\"in progress\" percentage=\"0\"/></ZML>");

  response.actionType = kDownloadSuccess;
  // An empty percentage leaves the attribute out altogether, as the success line shows.
  response.percentage.clear();
  EXPECT_EQ(Compact(response.ToString(), "Action"), "<Action type=\"success\"/>");
}

TEST_F(DownloadResponseTest, EveryTypeWrittenAndReadBack) {
  const char* const names[] = {"accept",  "reject", "begin", "in progress", "success",
                               "failure", "abort",  "busy",  "stopped"};
  // names is indexed by the type value, so the loop relies on kDownloadAccept being 0 and the nine
  // types running consecutively up to kDownloadStopped.
  for (int type = kDownloadAccept; type <= kDownloadStopped; ++type) {
    for (const std::string percentage : {"", "100"}) {
      CFileDownloadResponseData response;
      // An id near the top of the 32-bit range checks that it comes through the write and the read
      // unchanged.
      response.SetId(0xfffffffeu);
      response.actionType = type;
      response.percentage = percentage;
      const std::string text = response.ToString();
      ASSERT_FALSE(text.empty()) << names[type];
      EXPECT_NE(text.find(std::string("type=\"") + names[type] + "\""), std::string::npos) << text;
      const CFileDownloadResponseData read(text, false);
      EXPECT_EQ(read.actionType, type) << text;
      EXPECT_EQ(read.percentage, percentage) << text;
      EXPECT_EQ(read.GetId(), 0xfffffffeu);
    }
  }
}

TEST_F(DownloadResponseTest, TypeWithoutANameGivesNoTextAndOneLogLine) {
  for (int type : {int{kDownloadResponseNone}, 10, -1}) {
    CFileDownloadResponseData response;
    response.actionType = type;
    response.percentage = "5";
    // Made inside the loop so each count covers only that type's own ToString call.
    ServiceLog log;
    EXPECT_EQ(response.ToString(), "") << type;
    ASSERT_EQ(log.lines().size(), 1u) << log.Joined();
    EXPECT_EQ(log.lines()[0], "0/2147483648 Unknown enum value");
  }
}

TEST_F(DownloadResponseTest, ReceivedText) {
  struct Case {
    std::string body;
    int type;
    const char* percentage;
  };
  // "Success" stays unknown because names match case-sensitively. Without a type the percentage is
  // still read. With several Action elements the first one, busy, is taken and the other element
  // is skipped.
  const Case cases[] = {
      {"<Action type=\"failure\"/>", kDownloadFailure, ""},
      {"<Action type=\"in progress\" percentage=\"37\"/>", kDownloadInProgress, "37"},
      {"<Action type=\"Success\"/>", kDownloadResponseNone, ""},  // names match exactly
      {"<Action percentage=\"5\"/>", kDownloadResponseNone, "5"},
      {"", kDownloadResponseNone, ""},
      {"<Other/><Action type=\"busy\"/><Action type=\"abort\"/>", kDownloadBusy, ""},
  };
  for (const Case& c : cases) {
    const CFileDownloadResponseData read(WithBody(c.body), true);
    EXPECT_EQ(read.actionType, c.type) << c.body;
    EXPECT_EQ(read.percentage, c.percentage) << c.body;
    // The received text is kept exactly as it was given.
    EXPECT_EQ(read.GetData(), WithBody(c.body));
  }
  // A truncated tag must throw; reaching ADD_FAILURE means the text was read anyway.
  try {
    CFileDownloadResponseData broken("<ZML class=\"fileDownloadResponse\"><Action", false);
    ADD_FAILURE() << "a broken text was read";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Error in received block (fileDownloadResponse) - Failed to parse xml message");
  }
}

}  // namespace
