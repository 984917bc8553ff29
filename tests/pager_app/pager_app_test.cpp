// The pager application object on its own: the status and progress payload
// (a text longer than the payload allows is cut, not lost) and the log line
// of each sender when its message cannot be handed to the messaging.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/XmlWrapper.h"
#include "pager_handler/app/GenericStatusInfoData.h"
#include "pager_handler/app/TRVSerialZyntraApp.h"
#include "tests/support/log_capture.h"
#include "sim/temp_dir.h"

namespace {

using qvn::test::LogCapture;
using vlCommonClasses::CGenericStatusInfoData;

TEST(PagerAppStatusTest, PayloadCarriesNameAndTextCutToTheirLimits) {
  const std::string fifty(50, 'x');
  struct Case {
    const char* name;
    std::string statusName;
    std::string text;
    uint32_t type;
    std::string expectName;
    std::string expectData;
  };
  const Case cases[] = {
      {"status without text", "STATUS_INFO_TRV_CU_UNIT_CONNECTED", "", 0,
       "STATUS_INFO_TRV_CU_UNIT_CONNECTED", ""},
      {"progress with text", "STATUS_INFO_TRV_CU_PARAMETER_READ", " (70%)", 1,
       "STATUS_INFO_TRV_CU_PARAMETER_READ", " (70%)"},
      {"text at the limit", "S", fifty, 0, "S", fifty},
      {"text of 300 bytes", "S", std::string(300, 'y'), 1, "S", std::string(50, 'y')},
      {"name over the limit", fifty + "ZZ", "t", 0, fifty, "t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string zml = CTRVSerialZyntraApp::StatusInfoZml(c.statusName, c.text, c.type, 0x2A);
    ASSERT_FALSE(zml.empty()) << "the payload could not be written";
    CGenericStatusInfoData back(zml, false);
    EXPECT_EQ(back.GetId(), 0x2Au);
    EXPECT_EQ(back.infoType, c.type);
    EXPECT_EQ(back.infoText, c.expectName);
    EXPECT_EQ(back.infoData, c.expectData);
    EXPECT_EQ(zml.find("<infoData>") != std::string::npos, !c.expectData.empty());
  }
}

class PagerAppSenderTest : public ::testing::Test {
 protected:
  // The program sets libxml2 up on its main thread before any other starts;
  // the senders called from several threads at once need the same.
  static void SetUpTestSuite() { vlCommonClasses::XmlInitialize(); }
  // After the application exists: its construction installs the console
  // printer as the line sink.
  void SetUp() override { LogCapture::Install("pager-app", kLogMaskGeneral); }
  void TearDown() override { LogCapture::Uninstall(); }
  qvn::sim::TempDir m_env;
  // Without a started framework nothing can be handed over.
  CTRVSerialZyntraApp app;
};

TEST_F(PagerAppSenderTest, RefusedMessagesAreLoggedBySender) {
  app.SendLogin("C12-ABCD1234", "ABCD1234", "C12-ABCD1234", "R410K", "2.3", "1.0");
  app.SendLogout("C12-ABCD1234", "ABCD1234", "C12-ABCD1234", "R410K");
  app.SendKeyValueRequest("C12-ABCD1234", {{"Channel", "5"}});
  app.SendKeyValueResponse("C12-ABCD1234", 4711, true);
  app.SendStatusInfo("STATUS_INFO_TRV_CU_UNIT_LOST", "");
  app.SendProgressInfo("STATUS_INFO_TRV_CU_PARAMETER_READ", " (5%)");
  // One ERROR line for each message, the sender's, naming it; the senders'
  // own lines beside it are DEBUG.
  EXPECT_EQ(LogCapture::Count("Failed to send Login (action = Login) message to QVS", kLogDebug), 1);
  EXPECT_EQ(LogCapture::Count("Failed to send Login (action = Logout) message to QVS", kLogDebug),
            1);
  EXPECT_EQ(LogCapture::Count("Failed to send keyValueRequest to QVS", kLogDebug), 1);
  EXPECT_EQ(LogCapture::Count("Failed to send keyValueResponse (ZMLid: 4711) to QVS", kLogDebug),
            1);
  EXPECT_EQ(LogCapture::Count("Failed to send AppSpecific GenericStatusInfo to QVS", kLogDebug), 1);
  for (const char* name : {"Login (action = Login, ZMLid: 0) of 'C12-ABCD1234'",
                           "Login (action = Logout, ZMLid: 0) of 'C12-ABCD1234'",
                           "keyValueResponse (ZMLid: 1267) of 'C12-ABCD1234'"})
    EXPECT_EQ(LogCapture::Count(std::string(name) + " not sent to QVS: the messaging is not running",
                                kLogError),
              1)
        << name;
  EXPECT_EQ(LogCapture::Count("not sent to QVS", kLogError), 5);
  // A progress report is passed over: the next one tells as much.
  EXPECT_EQ(LogCapture::Count("passed over", kLogDebug), 1);
}

TEST_F(PagerAppSenderTest, SendersMayBeCalledFromSeveralThreadsAtOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) {
        app.SendStatusInfo("S", std::to_string(i));
        app.SendKeyValueRequest(std::to_string(t), {{"k", "v"}});
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(LogCapture::Count("Failed to send AppSpecific GenericStatusInfo to QVS"), 200);
  EXPECT_EQ(LogCapture::Count("Failed to send keyValueRequest to QVS"), 200);
}

}  // namespace
