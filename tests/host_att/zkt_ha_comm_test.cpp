/*
 * Tests CZKTHAComm, which answers pings according to an INorvaleApp's IsAlive and passes
 * notifications to an IZKTHostAttendant, either calling it directly or wrapping each notification
 * in a thread message for an IZKTPostThreadMsg. The fakes record every call in a Journal. SetApp
 * and SetTargets are called before the fixture starts the link and checks its registration.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "nxHostAtt/ZKTHAComm.h"
#include "tests/host_att/host_att_fixture.h"

namespace host_att_test {
namespace {

using qvn::test::LogCapture;
using vlCommonClasses::CZKTHAComm;
using vlCommonClasses::CZKTThread;
using vlCommonClasses::CZKTThreadMessage;

class FakeApp : public vlCommonClasses::INorvaleApp {
 public:
  // Flipped by the test thread while the link's thread reads it.
  bool IsAlive() override { return alive.load(); }
  void OnSharedParamsChanged() override { calls.Add("sharedParams"); }
  bool WriteWebStatus() override {
    // Records the log mask at the time of the call, which shows that the new options were applied
    // before the web status was written.
    calls.Add("webStatus mask " + std::to_string(LogGetOptions()));
    return true;
  }
  std::atomic<bool> alive{true};
  Journal calls;
};

class FakeAttendant : public vlCommonClasses::IZKTHostAttendant {
 public:
  void OnFirstPing() override { events.Add("firstPing"); }
  void OnLoggedIn() override { events.Add("loggedIn"); }
  void OnLogOptions() override { events.Add("logOptions"); }
  void OnMessage3() override { events.Add("message3"); }
  void OnSharedParamsChanged() override { events.Add("sharedParams"); }
  void OnMessage22() override { events.Add("message22"); }
  void OnMessage9() override { events.Add("message9"); }
  void OnRegisterRequest() override { events.Add("register"); }
  void OnAppSpecificMessage(int number, const char* text, const char* address,
                            int port) override {
    events.Add("app " + std::to_string(number) + " [" + text + "] " + address + ":" +
               std::to_string(port));
  }
  void SetState(const HALinkState& state) override {
    // Each notification is preceded by one state entry holding the received text and its source
    // address.
    events.Add(std::string("state ") + state.lastText + " from " + state.lastSourceAddress);
  }
  Journal events;
};

// Runs every posted message at once and notes how it was posted.
class FakePostTarget : public vlCommonClasses::IZKTPostThreadMsg {
 public:
  // Executes each message at once on the calling thread and then deletes it; the urgent flag and
  // priority are recorded as text, for example "urgent 100".
  uint32_t PostThreadMsg(CZKTThreadMessage* message, bool urgent, uint32_t priority) override {
    posts.Add((urgent ? "urgent " : "normal ") + std::to_string(priority));
    message->Execute(nullptr);
    delete message;
    return 1;
  }
  Journal posts;
};

class ZKTHACommTest : public HostAttTest {
 protected:
  CZKTHAComm* StartLink(vlCommonClasses::IZKTPostThreadMsg* post = nullptr,
                        vlCommonClasses::IZKTHostAttendant* attendantObject = nullptr,
                        bool withApp = true) {
    auto made = std::make_unique<CZKTHAComm>();
    CZKTHAComm* raw = made.get();
    // Without this call the link has no application to ask, and pings are answered anyway.
    if (withApp) raw->SetApp(&app);
    raw->SetTargets(post, attendantObject);
    StartAndExpectRegistration(std::move(made));
    return raw;
  }
  FakeApp app;
};

TEST_F(ZKTHACommTest, PingsAreAnsweredFromTheApplicationsLiveness) {
  StartLink();
  Send("<HA> 1 42");
  EXPECT_EQ(attendant.Receive(), "<HA> 2 42");
  app.alive = false;
  Send("<HA> 1 43");
  // With the application not alive, the ping gets no answer; the register answer that arrives next
  // shows this.
  ExpectNothingAnsweredBefore();
  app.alive = true;
  Send("<HA> 1 44");
  // Once the application is alive again, answers resume.
  EXPECT_EQ(attendant.Receive(), "<HA> 2 44");
}

TEST_F(ZKTHACommTest, WithoutApplicationPingsAreAnswered) {
  StartLink(nullptr, nullptr, false);
  Send("<HA> 1 42");
  EXPECT_EQ(attendant.Receive(), "<HA> 2 42");
}

TEST_F(ZKTHACommTest, NewLogOptionsAreAppliedThenTheWebStatusIsWritten) {
  StartLink();
  Send("<HA> 11 5");
  ASSERT_TRUE(app.calls.WaitFor("webStatus"));
  EXPECT_EQ(app.calls.Items(), std::vector<std::string>{"webStatus mask 5"});
  EXPECT_EQ(qvn::sim::ReadFile(env / "hatest.log.xml"), "<logOptions>5</logOptions>");
}

TEST_F(ZKTHACommTest, SharedParameterChangesReachTheApplication) {
  StartLink();
  Send("<HA> 21 x");
  ASSERT_TRUE(app.calls.WaitFor("sharedParams"));
}

TEST_F(ZKTHACommTest, WithoutPostTargetTheAttendantIsCalledAtOnce) {
  FakeAttendant att;
  StartLink(nullptr, &att);
  Send("<HA> 1 42");
  EXPECT_EQ(attendant.Receive(), "<HA> 2 42");
  Send("<HA> 1 43");
  EXPECT_EQ(attendant.Receive(), "<HA> 2 43");
  Send("<HA> 7 1");
  Send("<HA> 250 word");  // needs a post target: not passed on
  Send("<HA> 22");
  ASSERT_TRUE(att.events.WaitFor("message22"));
  // The second ping reaches the attendant neither as a state nor as a notification, so only the
  // first one gives firstPing, and message 250 is left out.
  EXPECT_EQ(att.events.Items(),
            (std::vector<std::string>{"state <HA> 1 42 from 127.0.0.1", "firstPing",
                                      "state <HA> 7 1 from 127.0.0.1", "loggedIn",
                                      "state <HA> 22 from 127.0.0.1", "message22"}));
}

TEST_F(ZKTHACommTest, WithPostTargetEventsArePostedWithTheirPriorities) {
  FakeAttendant att;
  FakePostTarget post;
  StartLink(&post, &att);
  Send("<HA> 3 m");
  Send("<HA> 250 word");
  Send("<HA> 18");
  EXPECT_EQ(attendant.Receive(), "<HA> 18 4321 1");
  ASSERT_TRUE(att.events.WaitFor("register"));
  // Message 3 and the register request are posted urgent with priority 100; the
  // application-specific message is posted normal with priority 400.
  EXPECT_EQ(post.posts.Items(),
            (std::vector<std::string>{"urgent 100", "normal 400", "urgent 100"}));
  // Application-specific notifications also carry the sender's port, which is the attendant
  // socket's port.
  const std::string from = ":" + std::to_string(attendant.Port());
  EXPECT_EQ(att.events.Items(),
            (std::vector<std::string>{"state <HA> 3 m from 127.0.0.1", "message3",
                                      "app 250 [word] 127.0.0.1" + from,
                                      "state <HA> 18 from 127.0.0.1", "register"}));
}

}  // namespace
}  // namespace host_att_test
