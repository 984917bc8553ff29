/*
 * Tests CHAComm's handling of "<HA> N ..." texts over real UDP on loopback, through a
 * RecordingLink that writes every notification into a Journal so that tests can compare their
 * order. Most tests start the link through the fixture, which expects the registration "<HA> 4
 * 4321 <port>", then send texts from the attendant peer and check both the answers and the
 * recorded notifications. Some tests call Handle directly on a link that was never started, to
 * show the loopback filter, the queue limit and how queued messages are replayed once the link
 * starts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/host_att/host_att_fixture.h"

namespace host_att_test {
namespace {

using qvn::test::LogCapture;

// Notes every notification in order.
class RecordingLink : public CHAComm {
 public:
  // The derived members are destroyed only after this body runs, so stopping the link here keeps
  // events and alive in place for any callback still running.
  ~RecordingLink() override { Shutdown(); }
  Journal events;
  // Written by the test thread and read in onPingMessageReceived on the link's thread, hence
  // atomic.
  std::atomic<bool> alive{true};

 protected:
  bool onPingMessageReceived() override {
    events.Add("ping");
    // The value returned decides the answer: true sends "<HA> 2" with the ping's text, false sends
    // nothing and logs a line.
    return alive;
  }
  void OnLoggedIn() override { events.Add("loggedIn"); }
  void OnLogOptions() override { events.Add("logOptions"); }
  void OnMessage3() override { events.Add("message3"); }
  void OnSharedParamsChanged() override { events.Add("sharedParams"); }
  void OnMessage22() override { events.Add("message22"); }
  void OnMessage9() override { events.Add("message9"); }
  void OnTimeSubscribed() override { events.Add("timeSubscribed"); }
  void OnRegisterRequest() override { events.Add("register"); }
  void OnAppSpecificMessage(int number, const char* text, const char* address,
                            int port) override {
    // The port is left out, so the expected strings hold only the number, the text and the source
    // address.
    events.Add("app " + std::to_string(number) + " [" + text + "] " + address);
  }
};

class HACommTest : public HostAttTest {
 protected:
  // The fixture's link owns the object; the raw pointer stays valid until TearDown resets link.
  RecordingLink* StartRecording() {
    auto made = std::make_unique<RecordingLink>();
    RecordingLink* raw = made.get();
    StartAndExpectRegistration(std::move(made));
    return raw;
  }
};

TEST_F(HACommTest, PingIsAnsweredWithMessageNumberTwo) {
  RecordingLink* l = StartRecording();
  Send("<HA> 1 42");
  // The answer repeats the ping's text: "1 42" becomes "2 42".
  EXPECT_EQ(attendant.Receive(), "<HA> 2 42");
  EXPECT_EQ(l->events.Items(), std::vector<std::string>{"ping"});
}

TEST_F(HACommTest, PingRefusedByTheApplicationIsNotAnswered) {
  RecordingLink* l = StartRecording();
  l->alive = false;
  Send("<HA> 1 42");
  ExpectNothingAnsweredBefore();
  EXPECT_EQ(LogCapture::Count("Cannot answer on ping, onPingMessageReceived returned false."), 1);
}

TEST_F(HACommTest, RegisterRequestAnsweredWithProcessId) {
  RecordingLink* l = StartRecording();
  Send("<HA> 18");
  // The answer carries the fixture's kPid 4321.
  EXPECT_EQ(attendant.Receive(), "<HA> 18 4321 1");
  // The prefix also takes the message numbers 180 to 189.
  Send("<HA> 185 x");
  EXPECT_EQ(attendant.Receive(), "<HA> 18 4321 1");
  // The notification runs after the answer goes out, so the test waits for both register entries
  // before comparing.
  ASSERT_TRUE(l->events.WaitFor("register", 2));
  EXPECT_EQ(l->events.Items(), (std::vector<std::string>{"register", "register"}));
}

TEST_F(HACommTest, LogOptionsSetTheMaskAndWriteTheOptionFile) {
  RecordingLink* l = StartRecording();
  Send("<HA> 11 5");
  ASSERT_TRUE(l->events.WaitFor("logOptions"));
  EXPECT_EQ(LogGetOptions(), 5u);
  // The option file's name comes from the "hatest" name that the log capture was installed with.
  EXPECT_EQ(qvn::sim::ReadFile(env / "hatest.log.xml"), "<logOptions>5</logOptions>");
  EXPECT_EQ(LogCapture::Count("Logging option bits received: 5"), 1);
}

struct ParseCase {
  const char* name;
  const char* text;
  const char* event;  // null: no notification
};

class HACommParse : public HACommTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(HACommParse, DispatchesByPrefix) {
  RecordingLink* l = StartRecording();
  Send(GetParam().text);
  // This sends "<HA> 18", so "register" is always the last entry; the expected list is built to
  // end with it.
  ExpectNothingAnsweredBefore();
  // The answer goes out before the notification runs.
  ASSERT_TRUE(l->events.WaitFor("register"));
  std::vector<std::string> expected;
  if (GetParam().event) expected.push_back(GetParam().event);
  expected.push_back("register");
  EXPECT_EQ(l->events.Items(), expected);
}

// Worked cases: "7 0" gives no notification while "7 1" does; 22 notifies only with no text after
// it; numbers above 199 are application-specific and 150 is dropped; "1" with no blank is no ping;
// 99999999999999999999 is held at 2147483647, which is still above 199 and so
// application-specific.
INSTANTIATE_TEST_SUITE_P(
    Cases, HACommParse,
    ::testing::Values(ParseCase{"Message3", "<HA> 3 data", "message3"},
                      ParseCase{"Message9", "<HA> 9 data", "message9"},
                      ParseCase{"LoggedIn", "<HA> 7 1", "loggedIn"},
                      ParseCase{"LoggedOut", "<HA> 7 0", nullptr},
                      ParseCase{"TimeSubscribed", "<HA> 17 1", "timeSubscribed"},
                      ParseCase{"SharedParams", "<HA> 21 changed", "sharedParams"},
                      ParseCase{"Message22Alone", "<HA> 22", "message22"},
                      ParseCase{"Message22WithTextIsIgnored", "<HA> 22 more", nullptr},
                      ParseCase{"AppSpecificAbove199", "<HA> 250 word",
                                "app 250 [word] 127.0.0.1"},
                      ParseCase{"NumberBelow200Ignored", "<HA> 150 word", nullptr},
                      ParseCase{"PingWithoutBlankIsNoPing", "<HA> 1", nullptr},
                      ParseCase{"PrefixOnly", "<HA>", nullptr},
                      ParseCase{"HugeNumberHeldInRange", "<HA> 99999999999999999999 x",
                                "app 2147483647 [x] 127.0.0.1"}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST_F(HACommTest, TimeSubscriptionDeniedIsLogged) {
  StartRecording();
  Send("<HA> 17 2");
  ExpectNothingAnsweredBefore();
  // The message must be logged exactly once, at error level, and no answer is sent for it.
  EXPECT_EQ(LogCapture::Count("Time subsscription denied by HA", kLogError), 1);
}

TEST_F(HACommTest, WithoutOwnPortNothingIsHandled) {
  auto made = std::make_unique<RecordingLink>();
  RecordingLink* l = made.get();
  // With own port 0 the registration still goes out, carrying 0, but each later text is refused
  // with one log line, so the two sends give two lines.
  Start(std::move(made), 0);
  EXPECT_EQ(attendant.Receive(), "<HA> 4 4321 0");
  Send("<HA> 1 42");
  Send("<HA> 18");
  ASSERT_TRUE(LogCapture::Wait("m_zyntraPort is zero! Cannot handle HA protocol!", 2));
  EXPECT_TRUE(l->events.Items().empty());
  EXPECT_EQ(attendant.Receive(200), "");  // bounded check that nothing came back
}

TEST_F(HACommTest, OnTheAttendantsOwnPortEveryMessageIsApplicationSpecific) {
  // Naming the link's own port as HostAtt makes the link register with itself.
  WritePortsDef(ownPort);
  auto made = std::make_unique<RecordingLink>();
  RecordingLink* l = made.get();
  Start(std::move(made), ownPort);
  // The registration goes to the link's own port and comes back to it.
  ASSERT_TRUE(l->events.WaitFor("app 4 [4321 " + std::to_string(ownPort) + "]"));
  Send("<HA> 1 42");
  ASSERT_TRUE(l->events.WaitFor("app 1 [42]"));
  // A ping on this port is passed on as number 1 rather than answered as a ping.
  EXPECT_EQ(l->events.Count("ping"), 0u);
}

// The socket thread's side, driven directly so that sources other than the
// machine's own can be shown.
TEST_F(HACommTest, OnlyLoopbackSourcesAreQueued) {
  RecordingLink l;  // not started: the queue only fills
  const std::string text = "<HA> 1 42";
  const int n = static_cast<int>(text.size());
  l.Handle(text.c_str(), n, {0x0A000001u, 5000});
  l.Handle(text.c_str(), n, {0x0A000001u, 5000});
  l.Handle(text.c_str(), n, {0xC0A80001u, 5000});
  EXPECT_EQ(l.GetQueueLength(), 0u);
  EXPECT_EQ(LogCapture::Count("dropped: not a loopback address"), 2);
  EXPECT_EQ(LogCapture::Count("10.0.0.1"), 1);
  l.Handle(text.c_str(), n, {0x7F000001u, 5000});
  l.Handle(text.c_str(), n, {0x7F000102u, 5000});
  EXPECT_EQ(l.GetQueueLength(), 2u);
}

TEST_F(HACommTest, QueueHoldsAHundredAndReportsTheOverflowOnce) {
  RecordingLink l;
  const std::string text = "<HA> 3 x";
  for (int i = 0; i < 150; ++i)
    l.Handle(text.c_str(), static_cast<int>(text.size()), {0x7F000001u, 5000});
  // 150 sends keep 100 messages, and the 50 dropped give a single log line.
  EXPECT_EQ(l.GetQueueLength(), 100u);
  EXPECT_EQ(LogCapture::Count("Host attendant queue full"), 1);
}

TEST_F(HACommTest, QueuedMessagesAreHandledInOrderOnceStarted) {
  auto made = std::make_unique<RecordingLink>();
  RecordingLink* l = made.get();
  const std::vector<std::string> texts = {"<HA> 3 a", "<HA> 9 b", "<HA> 7 1"};
  for (const std::string& t : texts)
    l->Handle(t.c_str(), static_cast<int>(t.size()), {0x7F000001u, 5000});
  // The three texts queued before Start are handled after the registration goes out, in the order
  // they arrived.
  Start(std::move(made), ownPort);
  EXPECT_EQ(attendant.Receive(), "<HA> 4 4321 " + std::to_string(ownPort));
  ASSERT_TRUE(l->events.WaitFor("loggedIn"));
  EXPECT_EQ(l->events.Items(), (std::vector<std::string>{"message3", "message9", "loggedIn"}));
}

TEST_F(HACommTest, StopsWhileWaitingAndWhenNeverStarted) {
  { RecordingLink never; }
  StartRecording();
  link.reset();  // stops the waiting thread and waits for it
  SUCCEED();
}

}  // namespace
}  // namespace host_att_test
