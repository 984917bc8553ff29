// The messaging handler's activity events: the readiness time, the event
// buffer, refused distributions and transfer failures, and what the
// application-status answer makes of them.
#include "ccZyntraFramework/ZKTDistribution.h"
#include "platform/clock.h"
#include "tests/app_base/app_base_fixture.h"
#include "tests/support/wait_until.h"
#include "zml_data/AppStatusData.h"

namespace app_base_test {
namespace {

using namespace vlCommonClasses;
using qvn::test::WaitUntil;

// Builds a new distribution that carries an application-status response of 200, goes to one
// destination and has the given priority. Each test calls Release on it after SendDistribution.
CZKTDistribution* Distribution(const std::string& destination, int priority = 3) {
  auto* d = new CZKTDistribution;
  CAppStatusResponseData payload;
  payload.SetAppStatus(200);
  d->SetZMLData(payload);
  d->AddDestination(CZfwAddress(destination));
  d->priority = priority;
  return d;
}

// Only an exact match counts; the transfer-failure test does its own prefix scan because the
// address in that text varies.
bool HasEvent(const std::string& text) {
  for (const std::string& e : Events::All())
    if (e == text) return true;
  return false;
}

// A messaging handler on its own socket thread, started with the ready timer.
class ReadinessTest : public ::testing::Test {
 protected:
  // The log and event captures are installed before the handler starts, so the "Started" event
  // from handler.Start is already recorded.
  void SetUp() override {
    qvn::test::LogCapture::Install("readiness", kLogMaskGeneral);
    Events::Install();
    ASSERT_TRUE(comm.InitSockets());
    comm.SetThreaded(true);
    ASSERT_TRUE(handler.OpenByPort(&comm, 0));
    ASSERT_TRUE(comm.Start());
  }
  // The handler is stopped before its communication shuts down, and the fake clock is reset so the
  // next test starts from real time.
  void TearDown() override {
    handler.Stop();
    comm.Shutdown();
    qvn::platform::testing::ResetClock();
    qvn::test::LogCapture::Uninstall();
  }
  // Moves past the readiness time and waits until the socket thread has
  // handled the timer.
  void RunOutReadyTime() {
    // One millisecond past kReadyTimeMs makes the timer due for certain. The wait is needed
    // because the socket thread, not this call, handles the timer.
    qvn::platform::testing::AdvanceClock(CZKTZYNTRAHandler::kReadyTimeMs + 1);
    ASSERT_TRUE(WaitUntil([&] { return !handler.IsReadyTimerRunning(); }));
  }

  qvn::sim::TempDir env;
  CSocketCommunication comm;
  CZKTZYNTRAHandler handler;
};

TEST_F(ReadinessTest, WithoutAnyEventTheHandlerIsNotReadyAfterTheTime) {
  ASSERT_TRUE(handler.Start(true, false));
  // With the ready timer the start event is 5002; without it, as in the last test, it is 5000.
  EXPECT_EQ(Events::All(), (std::vector<std::string>{"5002 0 Started"}));
  EXPECT_TRUE(handler.IsReadyTimerRunning());
  EXPECT_TRUE(handler.IsReportingTrouble());
  // Once the time runs out with no other event, the handler is marked not ready and adds a
  // not-ready event.
  RunOutReadyTime();
  EXPECT_TRUE(handler.IsNotReady());
  EXPECT_TRUE(handler.IsReportingTrouble());
  EXPECT_EQ(Events::All(), (std::vector<std::string>{"5002 0 Started",
                                                     "ex 4 7 Application not ready to start"}));
}

TEST_F(ReadinessTest, AnEventWithoutWaitingEndsTheReadinessTime) {
  ASSERT_TRUE(handler.Start(true, false));
  // An event reported while not waiting stops the timer at once. Its code is 0, so the handler
  // stops reporting trouble.
  handler.ReportEvent(5001, 0, "ZLN timeout, address: x");
  EXPECT_FALSE(handler.IsReadyTimerRunning());
  EXPECT_FALSE(handler.IsReportingTrouble());
  // The timer has already stopped, so moving past the readiness time adds no not-ready event.
  qvn::platform::testing::AdvanceClock(CZKTZYNTRAHandler::kReadyTimeMs + 1);
  // Nothing is due any more; a later event still goes out at once.
  handler.ReportEvent(5004, 0, "CallID 12");
  EXPECT_FALSE(handler.IsNotReady());
  EXPECT_EQ(Events::All(), (std::vector<std::string>{"5002 0 Started",
                                                     "5001 0 ZLN timeout, address: x",
                                                     "5004 0 CallID 12"}));
}

TEST_F(ReadinessTest, WhileWaitingEventsWithACodeAreHeldBackUpToTwenty) {
  // The second flag holds back events with a nonzero code while the timer runs. Here
  // kEventBufferSize + 1 of them are reported.
  ASSERT_TRUE(handler.Start(true, true));
  for (int i = 1; i <= CZKTZYNTRAHandler::kEventBufferSize + 1; ++i)
    handler.ReportEvent(6000 + i, 4, ("held " + std::to_string(i)).c_str());
  // Code 0 is never held back, so this event goes straight into Events.
  handler.ReportEvent(5003, 0, "no code");  // passes at once
  EXPECT_TRUE(handler.IsReadyTimerRunning());
  EXPECT_TRUE(handler.HasSeenEventWithCode());
  EXPECT_EQ(Events::All(), (std::vector<std::string>{"5002 0 Started", "5003 0 no code"}));
  // Slot 19 holds 6020, the twentieth event, so the twenty-first, 6021, found no room and never
  // appears.
  EXPECT_EQ(handler.GetBufferedEvent(19).event, 6020);

  // When the time runs out, the held events go out in the order they were reported, after the ones
  // already sent.
  RunOutReadyTime();
  std::vector<std::string> expected = {"5002 0 Started", "5003 0 no code"};
  for (int i = 1; i <= CZKTZYNTRAHandler::kEventBufferSize; ++i)
    expected.push_back(std::to_string(6000 + i) + " 4 held " + std::to_string(i));
  EXPECT_EQ(Events::All(), expected);
  // Events arrived, so the handler is not marked not ready; it still reports trouble because an
  // event with a code was seen.
  EXPECT_FALSE(handler.IsNotReady());
  EXPECT_TRUE(handler.IsReportingTrouble());  // an event with a code was seen
}

TEST_F(ReadinessTest, WithoutReadyTimerTheHandlerIsReadyAtOnce) {
  ASSERT_TRUE(handler.Start(false, false));
  // With no ready timer, an event with a code goes out at once instead of being held.
  handler.ReportEvent(5001, 3, "with code");
  EXPECT_EQ(Events::All(), (std::vector<std::string>{"5000 0 Started", "5001 3 with code"}));
  EXPECT_TRUE(handler.HasSeenEventWithCode());
}

class AppEventsTest : public AppWithSimTest {
 protected:
  // The answer to one application-status request: "<type> <code>".
  std::string AskStatus(std::string* responseZml) {
    // Each request takes a fresh id, so its response record can be matched by the id attribute
    // written in hex.
    const std::string refId = StatusRequest(++m_id);
    // "none" means no answer came within the WaitUntil time.
    if (!WaitUntil([&] { return !sim->AnswersFor(refId).empty(); })) return "none";
    const auto answer = sim->AnswersFor(refId)[0];
    if (responseZml) {
      const std::string id = "id=\"" + Hex(m_id) + "\"";
      auto response = sim->WaitFor(
          [&](const qvn::sim::QvsRecord& rec) {
            return rec.className == "applicationStatusResponse" &&
                   rec.zml.find(id) != std::string::npos;
          },
          std::chrono::seconds(30));
      *responseZml = response ? response->zml : "";
    }
    return answer.type + " " + std::to_string(answer.code);
  }
  uint32_t m_id = 0;
};

TEST_F(AppEventsTest, StatusIs400DuringTheReadinessTimeAnd200AfterAnEvent) {
  Make();
  ASSERT_TRUE(app->Init(Params(appPort)));
  app->GetZyntraHandler()->SetDirectMode();
  ASSERT_TRUE(app->Start(true));
  std::string zml;
  // The request itself completes with 200, but the status inside the response ZML is 400 during
  // the readiness time.
  EXPECT_EQ(AskStatus(&zml), "Completion 200");
  EXPECT_NE(zml.find(">400<"), std::string::npos) << zml;
  app->GetZyntraHandler()->ReportEvent(5004, 0, "CallID 1");
  EXPECT_EQ(AskStatus(&zml), "Completion 200");
  // After an event is reported, the status inside the response becomes 200.
  EXPECT_NE(zml.find(">200<"), std::string::npos) << zml;
}

TEST_F(AppEventsTest, StatusAnswerRefusedByAFullListIsAFailure320WithEvent5008) {
  ASSERT_TRUE(InitAndStart());
  // Distributions to a peer that never acknowledges stay active, one after
  // the other; priority 0 is admitted beyond every limit.
  Peer silent;
  const std::string silentAddress = "127.0.0.1/Silent:" + std::to_string(silent.Port());
  CZKTZYNTRAHandler* handler = app->GetZyntraHandler();
  // The first 100 distributions have priority 3 and fill the list; the last 50 have priority 0,
  // which is admitted beyond every limit, so all 150 are accepted.
  for (int i = 0; i < 150; ++i) {
    CZKTDistribution* d = Distribution(silentAddress, i < 100 ? 3 : 0);
    ASSERT_NE(handler->SendDistribution(d, true), 0u) << i;
    d->Release();
  }
  CZKTDistribution* refused = Distribution(silentAddress);
  // A priority-3 distribution is now refused and returns 0; with false as the second argument, no
  // event is reported.
  EXPECT_EQ(handler->SendDistribution(refused, false), 0u);
  EXPECT_FALSE(HasEvent("5008 0 Zyntra send queue full, block to " + silentAddress + " not sent"));
  // With true, the same refusal reports event 5008 naming the destination.
  EXPECT_EQ(handler->SendDistribution(refused, true), 0u);
  EXPECT_TRUE(HasEvent("5008 0 Zyntra send queue full, block to " + silentAddress + " not sent"));
  refused->Release();

  // The status answer to the sim is refused by the full list too, so the request completes with
  // 320 and event 5008 names the sim's address.
  EXPECT_EQ(AskStatus(nullptr), "Completion 320");
  EXPECT_TRUE(HasEvent("5008 0 Zyntra send queue full, block to " + sim->Address() + " not sent"));
}

TEST_F(AppEventsTest, TransferFailureReachesTheHandlerAsEvent5001) {
  ASSERT_TRUE(InitAndStart());
  Peer silent;
  const std::string silentAddress = "127.0.0.1/Silent:" + std::to_string(silent.Port());
  CZKTDistribution* d = Distribution(silentAddress);
  ASSERT_NE(app->GetZyntraHandler()->SendDistribution(d, true), 0u);
  d->Release();
  // The address part of the 5001 text varies, so rfind at position 0 tests only the prefix.
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& e : Events::All())
      if (e.rfind("5001 0 ZLN timeout, address: ", 0) == 0) return true;
    return false;
  }));
  // Nothing with a code was reported, so the application counts as healthy.
  EXPECT_FALSE(app->GetZyntraHandler()->IsReportingTrouble());
}

TEST_F(AppEventsTest, SharedParameterChangesKeepRealTimeLoggingOff) {
  StartRegistered();
  // A shared-parameter change draws no answer, and real-time logging stays off.
  Send("<HA> 21 x");
  ExpectNothingAnsweredBefore();
  EXPECT_FALSE(app->GetZyntraHandler()->IsRealTimeLogging());
}

}  // namespace
}  // namespace app_base_test
