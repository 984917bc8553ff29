// The messaging stack on a running socket thread: the ZLN transceiver with its
// incoming queue and timers, and the ZFW handler thread that unwraps message
// documents for the dispatcher and wraps outgoing ones. The other side is a
// peer built on the ZLN library over real UDP on 127.0.0.1.
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ccZlbkit/ZFWHandler.h"
#include "ccZlbkit/ZMLHandler.h"
#include "common/Clock.h"
#include "platform/clock.h"
#include "platform/udp_socket.h"
#include "tests/support/log_capture.h"
#include "sim/proc.h"
#include "sim/temp_dir.h"
#include "tests/support/wait_until.h"
#include "tests/zln_blocks/zln_peer.h"

namespace {

using namespace vlCommonClasses;
using qvn::test::LogCapture;
using qvn::test::WaitUntil;
using zln_peer::ZlnPeer;

const char kZml[] = "<ZML class=\"keyValueRequest\" version=\"1.0\"><Object>parameter</Object></ZML>";

struct Received {
  bool hasZfw;
  bool isRequest;
  std::string refId;
  std::string zml;
  std::string source;
};

struct Finished {
  bool delivered;
  int status;
  int level;
};

// The dispatcher's place: notes what the ZFW handler thread hands it.
class RecordingDispatcher : public CZMLHandler {
 public:
  void OnServiceReceived(CZlnBlock* block, CZFW* zfw, const std::string& zml) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_received.push_back({zfw != nullptr, zfw && zfw->IsRequest(), zfw ? zfw->GetRefId() : "",
                          zml, block->GetSource().ToString()});
  }
  void OnBlockFailed(CZlbkitZlnBlock* block) override { Note(false, block); }
  void OnBlockDelivered(CZlbkitZlnBlock* block) override { Note(true, block); }
  void OnAlive() override {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_alive;
    m_inAlive = true;
    m_gate.wait(lock, [&] { return !m_holdAlive; });
    m_inAlive = false;
  }
  // Keeps the thread inside its wake-up calls until ReleaseAlive.
  void HoldAlive() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holdAlive = true;
  }
  void ReleaseAlive() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_holdAlive = false;
    }
    m_gate.notify_all();
  }
  bool InAlive() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_inAlive;
  }

  std::vector<Received> ReceivedMessages() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
  }
  std::vector<Finished> FinishedBlocks() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_finished;
  }
  int Alive() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_alive;
  }

 private:
  void Note(bool delivered, CZlbkitZlnBlock* block) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_finished.push_back({delivered, block->GetStatus(), block->GetReplyLevel()});
  }
  mutable std::mutex m_mutex;
  std::vector<Received> m_received;
  std::vector<Finished> m_finished;
  int m_alive = 0;
  bool m_holdAlive = false;
  bool m_inAlive = false;
  std::condition_variable m_gate;
};

// Lets a test ask for the stop without waiting for the thread's end.
class StoppableHandler : public CZFWHandler {
 public:
  using CZFWHandler::RequestStop;
};

class RecordingTimers : public IZlbkitTimerHandler {
 public:
  void OnTimer(unsigned timerId, uint32_t value, uint32_t type) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fired.push_back(value);
    m_threads.push_back(std::this_thread::get_id());
  }
  std::vector<uint32_t> Fired() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fired;
  }
  std::thread::id LastThread() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_threads.back();
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<uint32_t> m_fired;
  std::vector<std::thread::id> m_threads;
};

// A message document carrying a ZFW request with the RefId and the ZML text.
std::string RequestDocument(const std::string& refId, uint16_t toPort,
                            const std::string& version = "2.3") {
  CZFWRequest request;
  EXPECT_TRUE(request.SetRefId(refId));
  EXPECT_TRUE(request.SetDestAddr(CZfwAddress("127.0.0.1/Me:" + std::to_string(toPort))));
  EXPECT_TRUE(request.SetOrigSender(CZfwAddress("127.0.0.1/Qvs:10138")));
  EXPECT_TRUE(request.SetAcceptance());
  std::string text = CZfwMessageDocument(request.ToXml(), kZml).GetText();
  const std::string from = "version=\"2.3\"";
  text.replace(text.find(from), from.size(), "version=\"" + version + "\"");
  return text;
}

// Answers route queries with an address of the test's choosing, and counts
// them; every other call goes to the real sockets.
class RouteAnswering : public qvn::platform::FakeUdpSockets {
 public:
  int RouteSource(int, uint32_t, uint32_t* source) override {
    ++queries;
    *source = answer.load();
    return 0;
  }
  std::atomic<uint32_t> answer{qvn::platform::kIpv4Loopback};
  std::atomic<int> queries{0};
};

class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Install("zfw-handler", kLogMaskGeneral);
    ASSERT_NE(comm.OpenSocket(0), 0u);
    port = comm.GetPort(0);
    ASSERT_TRUE(handler.SetTransceiver(&transceiver));
    ASSERT_TRUE(handler.SetZMLHandler(&dispatcher));
    ASSERT_TRUE(handler.SetOwnAddress("Me", port));
    comm.AddHandler(&transceiver);
    transceiver.SetDirect(true);
    comm.SetThreaded(true);
    ASSERT_TRUE(comm.Start());
  }
  void TearDown() override {
    handler.StopAndWait();
    comm.Shutdown();
    qvn::platform::testing::SetUdpSockets(nullptr);
    qvn::platform::testing::ResetClock();
    LogCapture::Uninstall();
  }
  void StartThread() {
    handler.SetThreaded(true);
    ASSERT_TRUE(handler.Start());
  }
  bool WaitReceived(size_t n) {
    return WaitUntil([&] { return dispatcher.ReceivedMessages().size() >= n; });
  }
  bool WaitFinished(size_t n = 1) {
    return WaitUntil([&] { return dispatcher.FinishedBlocks().size() >= n; });
  }
  // One pass of the handler loop's queue step, on the test thread, without waiting.
  bool PopNow() {
    transceiver.RaiseWake();
    transceiver.TakeWake();
    CZlnBlock* block = nullptr;
    std::string text;
    int kind = 0;
    const bool got = transceiver.PopIncoming(block, text, kind);
    delete block;
    return got;
  }

  RouteAnswering routes;  // outlives every thread that may call it
  qvn::platform::FakeUdpSockets sockets;  // the same
  qvn::sim::TempDir env;
  CSocketCommunication comm;
  CZLNTransceiver transceiver{"Me"};
  RecordingDispatcher dispatcher;
  StoppableHandler handler;
  RecordingTimers timers;
  ZlnPeer peer;
  uint16_t port = 0;
};

TEST_F(StackTest, RequestReachesTheDispatcherOnceAsZfwRequestAndZml) {
  StartThread();
  peer.SendRequest(port, RequestDocument("r1", port));
  EXPECT_EQ(peer.NextResponseStatus(), 200);
  peer.Repeat();  // the same TID and TSeq again, well within 7000 ms
  EXPECT_EQ(peer.NextResponseStatus(), 200);
  peer.SendRequest(port, RequestDocument("r2", port));
  EXPECT_EQ(peer.NextResponseStatus(), 200);
  ASSERT_TRUE(WaitReceived(2));
  const auto got = dispatcher.ReceivedMessages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].hasZfw);
  EXPECT_TRUE(got[0].isRequest);
  EXPECT_EQ(got[0].refId, "r1");
  EXPECT_EQ(got[0].zml, kZml);
  EXPECT_EQ(got[0].source, peer.From());
  EXPECT_EQ(got[1].refId, "r2");
}

TEST_F(StackTest, DocumentVersionDecidesWhetherItIsHandedOn) {
  struct Case {
    const char* version;
    bool handedOn;
  };
  const Case cases[] = {{"1.0", false}, {"2.10", true}, {"2.3", true}, {"3.0", false},
                        {"12.0", false}};
  for (const Case& c : cases) {
    const size_t before = dispatcher.ReceivedMessages().size();
    CZlnBlock block;
    handler.OnData(&block, RequestDocument("v", port, c.version));
    EXPECT_EQ(dispatcher.ReceivedMessages().size(), before + (c.handedOn ? 1 : 0)) << c.version;
  }
  const size_t before = dispatcher.ReceivedMessages().size();
  CZlnBlock block;
  handler.OnData(&block, "not a document");
  handler.OnData(&block, "");
  EXPECT_EQ(dispatcher.ReceivedMessages().size(), before);
}

TEST_F(StackTest, ResponseAndPayloadOnlyDocumentsAreHandedOn) {
  CZFWResponse response;
  ASSERT_TRUE(response.FromReceived(
      "<ZFW type=\"response\"><RefId>x9</RefId><DestAddr>127.0.0.1/Me:1</DestAddr>"
      "<OrigSender>127.0.0.1/Qvs:10138</OrigSender><DelivStat><Type>Acceptance</Type><Code>200</Code></DelivStat></ZFW>"));
  CZlnBlock block;
  CZfwMessageDocument answer(response.ToXml(), "");
  EXPECT_EQ(answer.GetContentType(), "text/zyntra-response");
  handler.OnData(&block, answer.GetText());
  handler.OnData(&block, CZfwMessageDocument("", kZml).GetText());
  // A ZFW part that does not read is dropped.
  handler.OnData(&block, CZfwMessageDocument("<ZFW type=\"request\"><Bad</ZFW>", kZml).GetText());
  const auto got = dispatcher.ReceivedMessages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].hasZfw);
  EXPECT_FALSE(got[0].isRequest);
  EXPECT_EQ(got[0].refId, "x9");
  EXPECT_FALSE(got[1].hasZfw);
  EXPECT_EQ(got[1].zml, kZml);
}

TEST_F(StackTest, FullIncomingQueueRefusesRequestsUntilAPopLeaves99) {
  for (int i = 0; i < 100; ++i) {
    peer.SendRequest(port, RequestDocument("q" + std::to_string(i), port));
    ASSERT_EQ(peer.NextResponseStatus(), 200) << i;
  }
  ASSERT_TRUE(WaitUntil([&] { return transceiver.GetIncomingCount() == 100; }));
  EXPECT_TRUE(transceiver.IsRefusing());
  EXPECT_EQ(LogCapture::Count("Incoming ZLN queue full! (Max 100)"), 1);

  peer.SendRequest(port, RequestDocument("late", port));
  EXPECT_EQ(peer.NextResponseStatus(), 301);
  EXPECT_EQ(peer.Last().rfind("ZLN/1.1 301 Receive queue is full", 0), 0u);
  // Frames typed as answers to our own messages are still taken, but only up
  // to the allowance: the label is the sender's word. A flood of them leaves
  // the queue at its cap and is refused like requests.
  const std::string answer = CZfwMessageDocument("<ZFW type=\"response\"></ZFW>", "").GetText();
  constexpr unsigned kCap = CZLNTransceiver::kReceivedCap;
  for (unsigned i = 100; i < kCap + 50; ++i) {
    peer.SendRequest(port, answer, "text/zyntra-response");
    ASSERT_EQ(peer.NextResponseStatus(), i < kCap ? 200 : 301) << i;
  }
  EXPECT_EQ(transceiver.GetIncomingCount(), kCap);
  EXPECT_TRUE(transceiver.IsRefusingAll());
  // Delivery outcomes are still taken: our own sends bound them.
  bool keep = true;
  transceiver.OnBlockDelivered(new CZlbkitZlnBlock, keep);
  EXPECT_FALSE(keep);
  EXPECT_EQ(transceiver.GetIncomingCount(), kCap + 1);
  EXPECT_EQ(LogCapture::Count("Incoming ZLN queue full!"), 1);

  ASSERT_TRUE(PopNow());
  EXPECT_FALSE(transceiver.IsRefusingAll());  // an answer finds room again
  peer.SendRequest(port, answer, "text/zyntra-response");
  EXPECT_EQ(peer.NextResponseStatus(), 200);
  ASSERT_TRUE(WaitUntil([&] { return transceiver.GetIncomingCount() == kCap + 1; }));
  while (transceiver.GetIncomingCount() > 100) ASSERT_TRUE(PopNow());
  EXPECT_TRUE(transceiver.IsRefusing());  // 100 left
  ASSERT_TRUE(PopNow());
  EXPECT_FALSE(transceiver.IsRefusing());  // 99 left
  peer.SendRequest(port, RequestDocument("again", port));
  EXPECT_EQ(peer.NextResponseStatus(), 200);
  ASSERT_TRUE(WaitUntil([&] { return transceiver.GetIncomingCount() == 100; }));
  EXPECT_EQ(LogCapture::Count("Incoming ZLN queue full!"), 2);
}

// Answers to our own messages and delivery outcomes are taken before requests
// that came earlier, each class in its order: a first reply that a
// distribution waits for never waits behind the requests the thread serves.
TEST_F(StackTest, AnswersAndOutcomesAreTakenBeforeRequests) {
  const auto request = [&](const std::string& refId) {
    peer.SendRequest(port, RequestDocument(refId, port));
    EXPECT_EQ(peer.NextResponseStatus(), 200) << refId;
  };
  const std::string answer = CZfwMessageDocument("<ZFW type=\"response\"></ZFW>", "").GetText();
  request("q1");
  request("q2");
  peer.SendRequest(port, answer, "text/zyntra-response");
  ASSERT_EQ(peer.NextResponseStatus(), 200);
  ASSERT_TRUE(WaitUntil([&] { return transceiver.GetIncomingCount() == 3; }));
  bool keep = true;
  transceiver.OnBlockDelivered(new CZlbkitZlnBlock, keep);
  request("q3");
  ASSERT_TRUE(WaitUntil([&] { return transceiver.GetIncomingCount() == 5; }));

  std::vector<std::string> taken;
  for (int i = 0; i < 5; ++i) {
    transceiver.RaiseWake();
    transceiver.TakeWake();
    CZlnBlock* block = nullptr;
    std::string text;
    int kind = -1;
    ASSERT_TRUE(transceiver.PopIncoming(block, text, kind));
    delete block;
    if (kind != CZLNTransceiver::kReceived)
      taken.push_back("outcome " + std::to_string(kind));
    else if (text == answer)
      taken.push_back("answer");
    else
      for (const char* id : {"q1", "q2", "q3"})
        if (text.find(std::string("RefId>") + id + "<") != std::string::npos) taken.push_back(id);
  }
  EXPECT_EQ(taken, std::vector<std::string>({"answer", "outcome 1", "q1", "q2", "q3"}));
  EXPECT_EQ(transceiver.GetIncomingCount(), 0u);

  // Nor do they fill the queue for requests: only requests count against it.
  for (unsigned i = 0; i < CZLNTransceiver::kQueueLimit + 20; ++i) {
    transceiver.OnBlockDelivered(new CZlbkitZlnBlock, keep);
    peer.SendRequest(port, answer, "text/zyntra-response");
    ASSERT_EQ(peer.NextResponseStatus(), 200) << i;
  }
  request("q4");
  EXPECT_FALSE(transceiver.IsRefusing());
  EXPECT_EQ(LogCapture::Count("Incoming ZLN queue full!"), 0);
}

// A request document that arrives labelled as an answer while the queue
// refuses requests is taken at the ZLN level but never dispatched.
TEST_F(StackTest, RequestTypedAsAnAnswerIsNotDispatched) {
  for (int i = 0; i < 100; ++i) {
    peer.SendRequest(port, RequestDocument("q" + std::to_string(i), port));
    ASSERT_EQ(peer.NextResponseStatus(), 200) << i;
  }
  ASSERT_TRUE(WaitUntil([&] { return transceiver.IsRefusing(); }));
  // Its sender names itself with control bytes; the log line shows them escaped.
  ZlnPeer sly("Sly\x1b[2J\x07");
  sly.SendRequest(port, RequestDocument("sneak", port), "text/zyntra-response");
  EXPECT_EQ(sly.NextResponseStatus(), 200);
  ASSERT_TRUE(WaitUntil([&] { return transceiver.GetIncomingCount() == 101; }));
  StartThread();
  ASSERT_TRUE(WaitUntil([&] { return transceiver.GetIncomingCount() == 0; }));
  ASSERT_TRUE(WaitUntil([&] { return LogCapture::Count("Request received as text/zyntra-response") == 1; }));
  // Answers are taken before requests, so the sneak's line comes first; an
  // empty queue means the last request was taken, not yet dispatched.
  ASSERT_TRUE(WaitUntil([&] { return dispatcher.ReceivedMessages().size() >= 100; }));
  const auto got = dispatcher.ReceivedMessages();
  EXPECT_EQ(got.size(), 100u);
  for (const Received& r : got) EXPECT_NE(r.refId, "sneak");
  const auto lines = LogCapture::Matching("Request received as");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("/Sly\\x1B[2J\\x07:"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find_first_of("\x1b\x07"), std::string::npos);
}

// While nothing is refused the label means nothing: a request without
// payload is typed as an answer by its sender's own document builder, and
// goes to the dispatcher (which answers it as not understood).
TEST_F(StackTest, RequestTypedAsAnAnswerIsDispatchedWhileNothingIsRefused) {
  StartThread();
  CZFWRequest request;
  ASSERT_TRUE(request.SetRefId("bare"));
  ASSERT_TRUE(request.SetDestAddr(CZfwAddress("127.0.0.1/Me:" + std::to_string(port))));
  ASSERT_TRUE(request.SetOrigSender(CZfwAddress("127.0.0.1/Qvs:10138")));
  const CZfwMessageDocument bare(request.ToXml(), "");
  ASSERT_EQ(bare.GetContentType(), "text/zyntra-response");
  peer.SendRequest(port, bare.GetText(), bare.GetContentType());
  EXPECT_EQ(peer.NextResponseStatus(), 200);
  ASSERT_TRUE(WaitReceived(1));
  const auto got = dispatcher.ReceivedMessages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].isRequest);
  EXPECT_EQ(got[0].refId, "bare");
  EXPECT_EQ(got[0].zml, "");
  EXPECT_EQ(LogCapture::Count("Request received as"), 0);
}

TEST_F(StackTest, TimersFireInDueOrderOnePerPass) {
  const unsigned a = transceiver.AddTimer(&timers, 0, 1, 0);
  const unsigned b = transceiver.AddTimer(&timers, 0, 2, 0);
  const unsigned later = transceiver.AddTimer(&timers, 1000, 3, 0);
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  EXPECT_FALSE(PopNow());
  EXPECT_EQ(timers.Fired(), std::vector<uint32_t>{1});
  EXPECT_FALSE(PopNow());
  EXPECT_EQ(timers.Fired(), (std::vector<uint32_t>{1, 2}));
  EXPECT_FALSE(PopNow());
  EXPECT_EQ(timers.Fired().size(), 2u);  // the third is not due yet
  qvn::platform::testing::AdvanceClock(1000);
  EXPECT_FALSE(PopNow());
  EXPECT_EQ(timers.Fired(), (std::vector<uint32_t>{1, 2, 3}));

  // Cancelling: a fired id, id 0 and an id never given are false.
  EXPECT_FALSE(transceiver.CancelTimer(a));
  EXPECT_FALSE(transceiver.CancelTimer(later));
  EXPECT_FALSE(transceiver.CancelTimer(0));
  EXPECT_FALSE(transceiver.CancelTimer(later + 100));
  const unsigned pending = transceiver.AddTimer(&timers, 5000, 4, 0);
  EXPECT_TRUE(transceiver.CancelTimer(pending));
  EXPECT_FALSE(transceiver.CancelTimer(pending));
  EXPECT_EQ(transceiver.GetTimerCount(), 0u);
}

TEST_F(StackTest, TimerAddedWhileTheThreadWaitsFiresOnIt) {
  StartThread();
  ASSERT_TRUE(WaitUntil([&] { return handler.IsRunning(); }));
  transceiver.AddTimer(&timers, 0, 7, 0);
  ASSERT_TRUE(WaitUntil([&] { return timers.Fired().size() == 1; }));
  EXPECT_NE(timers.LastThread(), std::this_thread::get_id());
}

// A clock jump that lands while the thread works out its next wait, just
// after a new timer woke it, still fires the timer: the wait does not measure
// the timer's time-out again from the time after the jump.
TEST_F(StackTest, ClockJumpWhileTheThreadTurnsToItsWaitFiresTheTimer) {
  StartThread();
  // A first timer shows the thread at work; it then waits on the clock.
  transceiver.AddTimer(&timers, 0, 0, 0);
  ASSERT_TRUE(WaitUntil([&] { return timers.Fired().size() == 1; }));
  ASSERT_TRUE(qvn::platform::testing::SettleClock());
  for (uint32_t round = 1; round <= 200; ++round) {
    transceiver.AddTimer(&timers, 600000, round, 0);
    ASSERT_TRUE(qvn::platform::testing::AdvanceClockAndSettle(600000));
    ASSERT_EQ(timers.Fired().size(), round + 1);
  }
}

TEST_F(StackTest, RequestWakeLeadsToOneWakeUp) {
  StartThread();
  handler.RequestWake();
  ASSERT_TRUE(WaitUntil([&] { return dispatcher.Alive() == 1; }));
  // A later pass (a received message) brings no second call.
  peer.SendRequest(port, RequestDocument("w", port));
  EXPECT_EQ(peer.NextResponseStatus(), 200);
  ASSERT_TRUE(WaitReceived(1));
  EXPECT_EQ(dispatcher.Alive(), 1);
  handler.StopAndWait();
  EXPECT_EQ(dispatcher.Alive(), 2);  // once more on the way out
}

TEST_F(StackTest, StopDuringAWakeUpCallStillBringsTheOneOnTheWayOut) {
  StartThread();
  dispatcher.HoldAlive();
  handler.RequestWake();
  ASSERT_TRUE(WaitUntil([&] { return dispatcher.InAlive(); }));
  // The stop arrives after the thread took the first wake-up request.
  handler.RequestStop();
  dispatcher.ReleaseAlive();
  EXPECT_TRUE(WaitUntil([&] { return dispatcher.Alive() == 2; }));
  handler.StopAndWait();
}

struct OriginCase {
  const char* name;
  const char* origin;  // "" for none
  const char* expectUserAndApp;
  int expectAppPort;  // 0: the own application port
};

class SendZfwTest : public StackTest, public ::testing::WithParamInterface<OriginCase> {};

TEST_P(SendZfwTest, OriginatorIsCompletedAndPointsBackHere) {
  const OriginCase& c = GetParam();
  StartThread();
  const std::string destination = "127.0.0.1/Peer:" + std::to_string(peer.Port());
  CZFWRequest request;
  if (*c.origin) {
    // Read from text, as the codec takes any originator text there.
    ASSERT_TRUE(request.FromReceived("<ZFW type=\"request\"><RefId>out1</RefId><DestAddr>" +
                                     destination + "</DestAddr><OrigSender>" + c.origin +
                                     "</OrigSender><DelivSupp><Acceptance/></DelivSupp></ZFW>"));
  } else {
    ASSERT_TRUE(request.SetRefId("out1"));
    ASSERT_TRUE(request.SetDestAddr(CZfwAddress(destination)));
  }
  auto* block = new CZlbkitZlnBlock;
  CZlnAddress to;
  ZLNsetAddress(to.GetRecord(), "127.0.0.1", 0, "Peer", peer.Port());
  block->SetDestination(to);
  block->SetReplyLevel(2);
  ASSERT_NE(handler.SendZFW(block, &request, kZml), 0u);

  const std::string body = peer.NextRequest(200);
  EXPECT_EQ(peer.ContentType(), "text/zyntra-request");
  CZfwMessageDocument document(body);
  EXPECT_EQ(document.GetZmlPart(), kZml);
  CZFWRequest got;
  ASSERT_TRUE(got.FromReceived(document.GetZfwPart())) << body;
  CZfwAddress origin;
  ASSERT_TRUE(got.GetOrigSender(origin));
  EXPECT_EQ(origin.GetIp(), "127.0.0.1");  // the way back from the destination
  EXPECT_EQ(origin.GetRawUser() + "/" + origin.GetApp() + ":" + std::to_string(origin.GetAppPort()),
            std::string(c.expectUserAndApp) + std::to_string(c.expectAppPort ? c.expectAppPort : port));

  ASSERT_TRUE(WaitFinished());
  EXPECT_TRUE(dispatcher.FinishedBlocks()[0].delivered);
  EXPECT_EQ(dispatcher.FinishedBlocks()[0].status, 200);
  EXPECT_EQ(dispatcher.FinishedBlocks()[0].level, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendZfwTest,
    ::testing::Values(OriginCase{"None", "", "/Me:", 0},
                      OriginCase{"FourCharacters", "1.2.", "/Me:", 0},
                      OriginCase{"Full", "dev@127.0.0.9/Other:7000", "dev/Other:", 7000}),
    [](const auto& info) { return std::string(info.param.name); });

// The originator and the frame's sender address come from one answer of the
// routing table per message, and the next message asks again, so a changed
// route is seen.
TEST_F(StackTest, EachMessageAsksTheRoutingTableOnceForBothItsAddresses) {
  qvn::platform::testing::SetUdpSockets(&routes);
  StartThread();
  const std::string destination = "127.0.0.1/Peer:" + std::to_string(peer.Port());
  for (const char* route : {"127.0.0.5", "127.0.0.6"}) {
    routes.answer = *qvn::platform::Ipv4FromText(route);
    const int before = routes.queries;
    CZFWRequest request;
    ASSERT_TRUE(request.SetRefId(std::string("route ") + route));
    ASSERT_TRUE(request.SetDestAddr(CZfwAddress(destination)));
    auto* block = new CZlbkitZlnBlock;
    CZlnAddress to;
    ZLNsetAddress(to.GetRecord(), "127.0.0.1", 0, "Peer", peer.Port());
    block->SetDestination(to);
    ASSERT_NE(handler.SendZFW(block, &request, kZml), 0u);

    const std::string body = peer.NextRequest(200);
    EXPECT_EQ(routes.queries - before, 1) << route;
    EXPECT_NE(peer.Last().find(std::string("From:") + route + "/"), std::string::npos)
        << peer.Last();
    CZFWRequest got;
    ASSERT_TRUE(got.FromReceived(CZfwMessageDocument(body).GetZfwPart())) << body;
    CZfwAddress origin;
    ASSERT_TRUE(got.GetOrigSender(origin));
    EXPECT_EQ(origin.GetIp(), route);
  }
  ASSERT_TRUE(WaitFinished(2));
  for (const Finished& f : dispatcher.FinishedBlocks()) EXPECT_TRUE(f.delivered);
}

// The routing table is asked on the handler's own socket, made with it: a
// message makes no socket of its own. A failed query gives the host address,
// and the next message is asked right again.
TEST_F(StackTest, MessagesAskTheRouteOnTheHandlersOwnSocket) {
  qvn::platform::testing::SetUdpSockets(&sockets);
  StartThread();
  const std::string destination = "127.0.0.1/Peer:" + std::to_string(peer.Port());
  const auto send = [&](int n) {
    CZFWRequest request;
    EXPECT_TRUE(request.SetRefId("route " + std::to_string(n)));
    EXPECT_TRUE(request.SetDestAddr(CZfwAddress(destination)));
    auto* block = new CZlbkitZlnBlock;
    CZlnAddress to;
    ZLNsetAddress(to.GetRecord(), "127.0.0.1", 0, "Peer", peer.Port());
    block->SetDestination(to);
    EXPECT_NE(handler.SendZFW(block, &request, kZml), 0u);
    const std::string body = peer.NextRequest(200);
    CZFWRequest got;
    EXPECT_TRUE(got.FromReceived(CZfwMessageDocument(body).GetZfwPart())) << body;
    CZfwAddress origin;
    EXPECT_TRUE(got.GetOrigSender(origin));
    return origin.GetIp();
  };
  constexpr int kMessages = 20;
  for (int n = 0; n < kMessages; ++n) ASSERT_EQ(send(n), "127.0.0.1") << n;
  EXPECT_EQ(sockets.OpenCount(), 0);
  EXPECT_EQ(sockets.RouteQueryCount(), kMessages);

  sockets.Push({qvn::platform::FakeUdpSockets::Op::kRoute, EINTR});
  EXPECT_EQ(send(kMessages), CSocketCommunication::GetHostAddress());
  EXPECT_EQ(send(kMessages + 1), "127.0.0.1");
  EXPECT_EQ(sockets.OpenCount(), 1);
  ASSERT_TRUE(WaitFinished(kMessages + 2));
}

TEST_F(StackTest, FailedBlockReachesTheDispatcherWithItsStatus) {
  StartThread();
  auto* block = new CZlbkitZlnBlock;
  CZlnAddress to;
  ZLNsetAddress(to.GetRecord(), "127.0.0.1", 0, "Peer", peer.Port());
  block->SetDestination(to);
  ASSERT_NE(handler.SendZFW(block, nullptr, kZml), 0u);
  EXPECT_EQ(peer.NextRequest(404), CZfwMessageDocument("", kZml).GetText());
  ASSERT_TRUE(WaitFinished());
  EXPECT_FALSE(dispatcher.FinishedBlocks()[0].delivered);
  EXPECT_EQ(dispatcher.FinishedBlocks()[0].status, 404);
}

TEST_F(StackTest, UnwritableZfwObjectSendsNothing) {
  CZFWResponse response;  // no type and no code: the codec cannot write it
  CZlbkitZlnBlock block;
  EXPECT_EQ(handler.SendZFW(&block, &response, ""), 0u);
}

TEST_F(StackTest, IdleThreadUsesAlmostNoCpu) {
  StartThread();
  // The window opens once the socket thread and the handler thread both sit
  // in their idle wait with nothing on its way to them: what their start-up
  // costs (much more in a sanitizer build) is not the idle cost.
  ASSERT_TRUE(WaitUntil([&] { return qvn::platform::testing::ClockWaiters() == 2; }));
  ASSERT_TRUE(qvn::platform::testing::SettleClock());
  const double start = qvn::sim::OwnProcessCpuMs();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_LT(qvn::sim::OwnProcessCpuMs() - start, 20.0);
}

TEST(ZfwResponseBlock, PrepareBlockAddressesTheResponsesDestination) {
  CZFWResponse response;
  CZlbkitZlnBlock block;
  EXPECT_FALSE(response.PrepareBlock(block));
  ASSERT_TRUE(response.SetDestAddr(CZfwAddress("dev@127.0.0.1/Qvs:10138?x=1")));
  ASSERT_TRUE(response.PrepareBlock(block));
  EXPECT_EQ(block.GetDestination().ToString(), "127.0.0.1/Qvs:10138");
  EXPECT_EQ(block.GetContentType(), "zyntra/zfw");
}

TEST(ZfwHandlerLinks, EachSideLinksOnce) {
  CZFWHandler handler;
  CZLNTransceiver transceiver;
  RecordingDispatcher dispatcher, other;
  EXPECT_FALSE(handler.SetTransceiver(nullptr));
  EXPECT_TRUE(handler.SetTransceiver(&transceiver));
  EXPECT_FALSE(handler.SetTransceiver(&transceiver));
  EXPECT_FALSE(handler.SetZMLHandler(nullptr));
  EXPECT_TRUE(handler.SetZMLHandler(&dispatcher));
  EXPECT_FALSE(handler.SetZMLHandler(&other));
  EXPECT_EQ(dispatcher.GetZFWHandler(), &handler);
  EXPECT_FALSE(dispatcher.SetZFWHandler(&handler));
  EXPECT_TRUE(handler.SetOwnAddress(4711));
  EXPECT_EQ(dispatcher.GetOwnAddress().GetAppPort(), 4711);
  EXPECT_EQ(dispatcher.GetOwnAddress().GetIp(), CSocketCommunication::GetHostAddress());
  EXPECT_EQ(other.GetOwnAddress().ToString(), "");
}

}  // namespace
