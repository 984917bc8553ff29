// The handset program's messages to the management service, as the
// distributions handed to the messaging handler: payload, origin user and
// whether the Acceptance event is wanted; and the log line of each message
// when the handler refuses it.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "ccZyntraFramework/ZKTDistribution.h"
#include "handset_handler/app/MXKSender.h"
#include "tests/support/log_capture.h"

using qvn::test::LogCapture;
using vlCommonClasses::CZKTDistribution;

namespace {

// What the hook records of each distribution handed to the messaging; destination is filled only
// when the distribution has exactly one address, and stays empty otherwise.
struct Sent {
  std::string zml;
  std::string originUser;
  bool acceptance = false;
  std::string destination;
};

// The sender's messaging is attached to a hook in place of a real service, so every message can be
// inspected and later accepted by hand; m_refuse makes the hook refuse whatever is handed to it.
class MXKSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Install("handset-sender-test", kLogMaskGeneral);
    // Returning 0 is a refusal, which leaves the message in the sender's queue, as the refusal
    // test shows; any other return is the running count of recorded messages.
    m_sender.Qvs().Attach([this](CZKTDistribution* d) -> uint32_t {
      if (m_refuse) return 0;
      Sent s;
      s.zml = d->GetPayload().ToString();
      s.originUser = d->originUser;
      s.acceptance = d->acceptanceEvent;
      if (d->size() == 1) s.destination = d->front()->GetAddress().ToString();
      m_sent.push_back(s);
      // The extra reference keeps the distribution alive after the sender lets go of it, so
      // AcceptAll can still complete it; TearDown releases each one.
      d->AddRef();
      m_handed.push_back(d);
      return static_cast<uint32_t>(m_sent.size());
    });
  }
  void TearDown() override {
    m_sender.Qvs().Detach();
    for (CZKTDistribution* d : m_handed) d->Release();
    LogCapture::Uninstall();
  }
  // The service accepts each message handed over, and so the next of the
  // handset's queue goes.
  void AcceptAll() {
    // The bound is read again on each pass because accepting one message lets the sender hand over
    // the next, which grows m_handed inside the loop. With ten messages queued and one handed
    // over, the loop runs ten times.
    for (size_t n = m_accepted; n < m_handed.size(); n = m_accepted) {
      m_accepted = n + 1;
      // A 200 status and completion of the only address, then the notification, is what tells the
      // sender this message was accepted.
      m_handed[n]->front()->SetStatusCode(200);
      m_handed[n]->front()->SetComplete();
      m_handed[n]->NotifyAddressFinished(m_handed[n]->front());
    }
  }

  // The 500 is the first keyValueRequest id, so the first request is id 1f4 and the next is 1f5.
  handset::CMXKSender m_sender{vlCommonClasses::kManagementServiceAddress, 500};
  std::vector<Sent> m_sent;
  std::vector<CZKTDistribution*> m_handed;
  size_t m_accepted = 0;
  bool m_refuse = false;
};

TEST_F(MXKSenderTest, EveryMessageAsItGoesOut) {
  // Ten messages are queued, but only the Login is handed over until it is accepted.
  m_sender.SendLogin("123", "1.4 (Boot 2.1)", "1.4");
  m_sender.SendLogout("123");
  m_sender.SendKeyValueRequest({{"Volume", "7"}, {"Mode", "2"}, {"UserID", "KWEL"}});
  m_sender.SendKeyValueResponse(41, true);
  m_sender.SendKeyValueResponse(42, false);
  m_sender.RespondDownload(43, false, false, 0);
  // Progress reports for id 43 take a percentage in 0..100. The success report (third argument
  // true) is expected to carry no percentage, even though it is given 100.
  m_sender.RespondDownload(43, false, false, 57);
  m_sender.RespondDownload(43, false, true, 100);
  // With the failure flag set, -1 is accepted and the report is "failure"; the same -1 without it
  // is refused (see the next test).
  m_sender.RespondDownload(44, true, false, -1);
  // An empty set of values still sends a keyValueRequest that carries only the "completed" action.
  m_sender.SendKeyValueRequest({});
  EXPECT_EQ(m_sent.size(), 1u) << "one message of the handset under way at a time";
  AcceptAll();

  struct Expect {
    std::vector<std::string> parts;  // each somewhere in the payload text
    bool acceptance;
  };
  // Ids are written in hexadecimal.
  const std::vector<Expect> expected = {
      {{"class=\"Login\"", "<Action>Login</Action>", "brandId=\"Veltrane\"",
        "<DeviceSpecID>KWEL-123</DeviceSpecID>", "<UserID>KWEL</UserID>",
        "<AppVersion>1.4 (Boot 2.1)</AppVersion>", "<ParamVersion>1.4</ParamVersion>",
        ">Halvio Handset</AppName>"},
       false},
      {{"class=\"Login\"", "<Action>Logout</Action>", "brandId=\"Veltrane\"",
        "<DeviceSpecID>KWEL-123</DeviceSpecID>", "<UserID>KWEL</UserID>",
        ">Halvio Handset</AppName>"},
       false},
      {{"class=\"keyValueRequest\" id=\"1f4\"", "<Object name=\"parameter\">"}, true},
      {{"class=\"keyValueResponse\" id=\"29\"", "<Object name=\"parameter\">",
        "<OverallStatus>200</OverallStatus>"},
       true},
      {{"class=\"keyValueResponse\" id=\"2a\"", "<OverallStatus>400</OverallStatus>"}, true},
      {{"class=\"fileDownloadResponse\" id=\"2b\"",
        "<Action type=\"in progress\" percentage=\"0\"/>"},
       true},
      {{"class=\"fileDownloadResponse\" id=\"2b\"",
        "<Action type=\"in progress\" percentage=\"57\"/>"},
       true},
      {{"class=\"fileDownloadResponse\" id=\"2b\"", "<Action type=\"success\"/>"}, true},
      {{"class=\"fileDownloadResponse\" id=\"2c\"", "<Action type=\"failure\"/>"}, true},
      {{"class=\"keyValueRequest\" id=\"1f5\"", "<Action type=\"completed\""}, true},
  };
  ASSERT_EQ(m_sent.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const Sent& s = m_sent[i];
    for (const std::string& part : expected[i].parts)
      EXPECT_NE(s.zml.find(part), std::string::npos) << "message " << i << " lacks '" << part
                                                     << "':\n" << s.zml;
    EXPECT_EQ(s.originUser, "KWEL") << i;
    EXPECT_EQ(s.acceptance, expected[i].acceptance) << i;
    EXPECT_NE(s.destination.find("ZivOrodoroDov:10138"), std::string::npos) << s.destination;
  }
  EXPECT_EQ(m_sent[1].zml.find("AppVersion"), std::string::npos) << "a logout has no version";
  // The values in name order, then "completed".
  size_t at = 0;
  // The search resumes where the last part was found, so each part must come after the previous
  // one. The input order Volume, Mode, UserID must come out as Mode, UserID, Volume.
  for (const char* part : {"type=\"set\"", "<Key>Mode</Key>", "<Value>2</Value>", "type=\"set\"",
                           "<Key>UserID</Key>", "<Value>KWEL</Value>", "type=\"set\"",
                           "<Key>Volume</Key>", "<Value>7</Value>", "type=\"completed\""}) {
    at = m_sent[2].zml.find(part, at);
    ASSERT_NE(at, std::string::npos) << part << " missing or out of order:\n" << m_sent[2].zml;
  }
  EXPECT_EQ(m_sent[7].zml.find("percentage"), std::string::npos);
}

TEST_F(MXKSenderTest, ArgumentsThatAreNoReportSendNothing) {
  // Each of these percentages is outside 0..100 with neither flag set, so each is dropped and
  // logged once, which makes three lines.
  for (int percent : {-1, 101, -100}) m_sender.RespondDownload(9, false, false, percent);
  EXPECT_TRUE(m_sent.empty());
  EXPECT_EQ(LogCapture::Count("Bad RespondDownload arguments received"), 3);
}

// A message the messaging has no place for waits in the handset's queue and
// goes once there is one; once the sender has let go of the messaging, each
// message is refused, with the sender's ERROR line naming it and the line of
// the program's own sender beside it.
TEST_F(MXKSenderTest, RefusedMessageIsLoggedByItsSender) {
  m_refuse = true;
  m_sender.SendLogin("123", "1.4 (Boot 2.1)", "1.4");
  // A refused message is kept in the queue and is not logged as failed.
  EXPECT_TRUE(m_sent.empty());
  EXPECT_EQ(m_sender.Qvs().QueuedCount(), 1u);
  EXPECT_EQ(LogCapture::Count("Failed to send"), 0);
  m_refuse = false;
  // The next send, once the hook accepts again, first hands over the queued Login. The new
  // response waits because the Login has not yet been accepted.
  m_sender.SendKeyValueResponse(40, true);
  ASSERT_EQ(m_sent.size(), 1u);
  EXPECT_NE(m_sent[0].zml.find("<Action>Login</Action>"), std::string::npos);
  // Accepting the Login lets the queued keyValueResponse go, which makes two messages.
  AcceptAll();
  ASSERT_EQ(m_sent.size(), 2u);

  // Once detached, every send fails at once: each logs its own line plus the shared ERROR line,
  // six of each, and nothing new is recorded.
  m_sender.Qvs().Detach();
  m_sender.SendLogin("123", "1.4 (Boot 2.1)", "1.4");
  m_sender.SendLogout("123");
  m_sender.SendKeyValueRequest({{"Volume", "7"}});
  m_sender.SendKeyValueResponse(41, true);
  m_sender.RespondDownload(43, false, false, 5);
  m_sender.SendFileDownloadResponse(44, vlCommonClasses::kDownloadFailure, -1);
  for (const char* line :
       {"Failed to send Login (action = Login) message to QVS",
        "Failed to send Login (action = Logout) message to QVS",
        "Failed to send keyValueRequest to QVS", "Failed to send keyValueResponse (ZMLid: 41) to QVS",
        "Failed to send FileDownloadResponse (ZMLid: 43) to QVS",
        "Failed to send FileDownloadResponse (ZMLid: 44) to QVS"})
    EXPECT_EQ(LogCapture::Count(line), 1) << line;
  EXPECT_EQ(LogCapture::Count("not sent to QVS: the messaging is not running", kLogError), 6);
  EXPECT_EQ(m_sent.size(), 2u);
}

}  // namespace
