// Distributions delivered by the whole messaging stack over real UDP on
// 127.0.0.1 to the management-service simulator: delivery supervision, the
// reply and time-to-live timers (moved on with the clock seam), resends,
// admission by priority and load, and one distribution at a time per
// destination.
#include <gtest/gtest.h>

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ccSocket/SocketCommunication.h"
#include "ccZlbkit/ZLNTransceiver.h"
#include "ccZlbkit/ZMLHandler.h"
#include "ccZyntraFramework/ZKTDistribution.h"
#include "ccZyntraFramework/ZKTDistributionList.h"
#include "platform/clock.h"
#include "sim/qvs.h"
#include "tests/support/log_capture.h"
#include "sim/temp_dir.h"
#include "tests/support/wait_until.h"
#include "tests/zln_blocks/zln_peer.h"

namespace {

using namespace vlCommonClasses;
using qvn::sim::QvsRecord;
using qvn::sim::QvsSim;
using qvn::sim::QvsSimOptions;
using qvn::test::LogCapture;
using qvn::test::WaitUntil;
using std::chrono::milliseconds;

constexpr milliseconds kBound{30000};

std::atomic<int> g_live{0};

// Sends and finished addresses of every distribution, in the order they happen.
std::mutex g_orderMutex;
std::vector<std::string> g_order;
void NoteOrder(const std::string& s) {
  std::lock_guard<std::mutex> lock(g_orderMutex);
  g_order.push_back(s);
}

// Activity events, as the event sink receives them.
std::mutex g_eventMutex;
std::vector<std::pair<int, std::string>> g_events;
int EventSink(const LogEventRecord* record) {
  std::lock_guard<std::mutex> lock(g_eventMutex);
  g_events.emplace_back(record->event, record->eventText);
  return 0;
}
std::vector<std::pair<int, std::string>> Events() {
  std::lock_guard<std::mutex> lock(g_eventMutex);
  return g_events;
}

// A distribution that records its events and counts how many are alive.
class TestDistribution : public CZKTDistribution {
 public:
  TestDistribution() { ++g_live; }

  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen;
  }
  bool Has(const std::string& event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const std::string& s : m_seen)
      if (s == event) return true;
    return false;
  }
  bool Removed() { return Has("removed"); }

  void OnTTLExpired() override { Note("ttl expired"); }
  void OnRemoved() override { Note("removed"); }
  void OnAcceptance(CDistributionAddress*, CZFWResponse& r, int count) override {
    Note("acceptance " + std::to_string(r.GetCode()) + " " + std::to_string(count));
  }
  void OnZLNFailure(CDistributionAddress* a, CDistribution* o) override {
    CZKTDistribution::OnZLNFailure(a, o);
    Note("zln failure");
  }
  void OnNoAccept(CDistributionAddress*, CDistribution*) override { Note("no accept"); }
  void OnZFWTimeout(CDistributionAddress* a, CDistribution* o) override {
    CZKTDistribution::OnZFWTimeout(a, o);
    Note("zfw timeout");
  }
  bool SendToAddress(CDistributionAddress* a) override {
    NoteOrder("send " + GetPayload().ToString());
    return CZKTDistribution::SendToAddress(a);
  }
  void OnAddressFinished(CDistributionAddress* a) override {
    NoteOrder("done " + GetPayload().ToString());
    Note("finished " + std::to_string(a->GetStatusCode()));
  }

 protected:
  ~TestDistribution() override { --g_live; }

 private:
  void Note(const std::string& s) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_seen.push_back(s);
  }
  std::mutex m_mutex;
  std::vector<std::string> m_seen;
};

// The list, with counts of what the handler thread brought it.
class TestList : public CZKTDistributionList {
 public:
  bool OnZFWResponse(CZFWResponse* response) override {
    const bool mine = CZKTDistributionList::OnZFWResponse(response);
    ++responses;
    return mine;
  }
  void OnServiceSendFailed(CDistributionService* service) override {
    lastZlnStatus = service->GetLastZlnStatus();
    CZKTDistributionList::OnServiceSendFailed(service);
    ++sendFailures;
  }
  std::atomic<int> responses{0};
  std::atomic<int> sendFailures{0};
  std::atomic<int> lastZlnStatus{0};
};

using DistPtr = std::unique_ptr<TestDistribution, void (*)(TestDistribution*)>;

std::string Zml(int id) {
  char text[160];
  std::snprintf(text, sizeof text,
                "<ZML class=\"keyValueRequest\" version=\"1.0\" id=\"%X\"><Object>n%d</Object></ZML>",
                static_cast<unsigned>(id), id);
  return text;
}

class DistributionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Install("distributions", kLogMaskGeneral | kLogMaskService);
    LogSetEventSink(&EventSink);
    {
      std::lock_guard<std::mutex> lock(g_orderMutex);
      g_order.clear();
    }
    {
      std::lock_guard<std::mutex> lock(g_eventMutex);
      g_events.clear();
    }
    QvsSimOptions options;
    options.port = 0;
    sim = std::make_unique<QvsSim>(options);
    std::string error;
    ASSERT_TRUE(sim->Start(&error)) << error;
    list.SetZyntraHandler(&stack);
    ASSERT_TRUE(stack.OpenByPort(&comm, 0));
    stack.SetDirectMode();
    comm.SetThreaded(true);
    ASSERT_TRUE(comm.Start());
    ASSERT_TRUE(stack.Start());
    ASSERT_TRUE(list.Start());
  }
  void TearDown() override {
    list.Stop();
    stack.Stop();
    comm.Shutdown();
    sim->Stop();
    EXPECT_EQ(g_live.load(), 0) << "a distribution was leaked";
    LogCapture::Uninstall();
    qvn::platform::testing::ResetClock();
  }

  static DistPtr New(int id = 1) {
    DistPtr d(new TestDistribution, [](TestDistribution* p) { p->Release(); });
    d->SetZMLData(CGenericZMLDataStr(Zml(id), false));
    return d;
  }
  DistPtr To(const std::string& destination, int id = 1) {
    DistPtr d = New(id);
    d->AddDestination(CZfwAddress(destination));
    return d;
  }
  std::vector<QvsRecord> Requests(QvsSim& s) {
    std::vector<QvsRecord> out;
    for (const QvsRecord& r : s.Records())
      if (r.kind == "request") out.push_back(r);
    return out;
  }
  // Waits until the handler thread has taken n responses and the simulator
  // has nothing under way, so the clock can be moved without resends.
  void Settle(int responses) {
    ASSERT_TRUE(WaitUntil([&] { return list.responses.load() >= responses; }, kBound));
    ASSERT_TRUE(sim->WaitIdle(kBound));
  }
  void Advance(uint64_t ms) { qvn::platform::testing::AdvanceClock(ms); }
  // Every block sent has been acknowledged: moving the clock resends nothing.
  bool SendQueueEmpty() {
    const bool empty = comm.LockQueue().empty();
    comm.UnlockQueue();
    return empty;
  }

  qvn::sim::TempDir env;
  std::unique_ptr<QvsSim> sim;
  CSocketCommunication comm;
  CZYNTRAHandler stack;
  TestList list;
};

TEST_F(DistributionTest, OneRequestPerDestinationAcceptanceCompletes) {
  QvsSimOptions options;
  options.port = 0;
  QvsSim second(options);
  ASSERT_TRUE(second.Start());
  DistPtr d = To(sim->Address());
  d->AddDestination(CZfwAddress(second.Address()));
  d->acceptanceEvent = true;
  EXPECT_EQ(list.PrepareAndSend(d.get()), 1u);

  ASSERT_TRUE(WaitUntil([&] { return d->Removed(); }, kBound));
  for (QvsSim* s : {sim.get(), &second}) {
    const std::vector<QvsRecord> requests = Requests(*s);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].asksAcceptance);
    EXPECT_FALSE(requests[0].asksTrying);
    EXPECT_FALSE(requests[0].asksCompletion);
    EXPECT_EQ(requests[0].ttl, 900);
    EXPECT_EQ(requests[0].zml, Zml(1));
  }
  EXPECT_NE(Requests(*sim)[0].refId, Requests(second)[0].refId);
  for (CDistributionAddress* a : *d) {
    EXPECT_EQ(a->GetStatusCode(), 200);
    EXPECT_TRUE(a->IsComplete());
  }
  const std::vector<std::string> seen = d->Seen();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "finished 200"), 2);
  EXPECT_TRUE(d->Has("acceptance 200 1"));
  EXPECT_TRUE(d->Has("acceptance 200 2"));
  EXPECT_EQ(list.GetActiveCount(), 0u);
  // No name service: the name step is skipped without an error line.
  EXPECT_EQ(LogCapture::Count("Failed to create object"), 0);
  EXPECT_EQ(LogCapture::Count("", kLogError), 0);
  second.Stop();
}

// Outcomes of one destination that does not accept in the normal way.
TEST_F(DistributionTest, FailedAndRefusedDeliveries) {
  struct Case {
    const char* name;
    int answerCode;
    bool answering;
    bool completion;     // Completion requested (the simulator answers Acceptance only)
    uint64_t advanceMs;  // clock moved on after the answer (0: not moved)
    int status;
    std::vector<std::string> events;
    std::vector<std::string> errorLines;
  };
  const Case cases[] = {
      {"4xx completes with its code", 404, true, false, 0, 404, {"finished 404"}, {}},
      {"no ZFW reply", 200, false, false, 15000, 1003, {"zfw timeout", "finished 1003"},
       {"ZFW timeout, Failed to transfer zyntra message",
        "Failed to transfer Zyntra message, ZFW reply timeout, address: 127.0.0.1/ZivOrodoroDov:"}},
      {"time to live runs out", 200, true, true, 900000, 1002,
       {"ttl expired", "no accept", "finished 1002"}, {}},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim->SetAnswerCode(c.answerCode);
    sim->SetAnswering(c.answering);
    const int before = list.responses;
    DistPtr d = To(sim->Address(), ++id);
    d->completionRequested = c.completion;
    ASSERT_NE(list.PrepareAndSend(d.get()), 0u);
    ASSERT_TRUE(sim->WaitFor([&](const QvsRecord& r) { return r.kind == "request" && r.zml == Zml(id); },
                             kBound)
                    .has_value());
    if (c.answering) Settle(before + 1);
    ASSERT_TRUE(sim->WaitIdle(kBound));
    if (c.advanceMs) {
      EXPECT_FALSE(d->Removed());
      Advance(c.advanceMs);
    }
    ASSERT_TRUE(WaitUntil([&] { return d->Removed(); }, kBound));
    EXPECT_EQ(d->front()->GetStatusCode(), c.status);
    EXPECT_TRUE(d->front()->IsComplete());
    for (const std::string& e : c.events) EXPECT_TRUE(d->Has(e)) << e;
    for (const std::string& line : c.errorLines) EXPECT_EQ(LogCapture::Count(line, kLogError), 1) << line;
    if (c.status == 1002) {
      EXPECT_EQ(d->GetRemainingTTL(), 0);
    }
    EXPECT_EQ(list.GetActiveCount(), 0u);
  }
}

TEST_F(DistributionTest, NoTransportAcknowledgementFailsWith1001) {
  // A socket that takes datagrams and never answers them.
  const int silent = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // Its application name holds control bytes, as a peer's address may: the
  // log line shows them escaped.
  const std::string port = std::to_string(ntohs(addr.sin_port));
  const std::string destination = "127.0.0.1/No\x1b[2Jbody:" + port;

  DistPtr d = To(destination);
  ASSERT_NE(list.PrepareAndSend(d.get()), 0u);
  ASSERT_TRUE(WaitUntil([&] { return d->Removed(); }, kBound));
  close(silent);
  EXPECT_EQ(list.lastZlnStatus.load(), 1208);
  EXPECT_EQ(d->front()->GetStatusCode(), 1001);
  EXPECT_TRUE(d->Has("zln failure"));
  EXPECT_TRUE(d->Has("finished 1001"));
  EXPECT_EQ(LogCapture::Count("ZLN timeout, Failed to transfer zyntra message", kLogError), 1);
  EXPECT_EQ(LogCapture::Count("Failed to transfer Zyntra message, ZLN timeout, address: "
                              "127.0.0.1/No\\x1B[2Jbody:" + port,
                              kLogError),
            1);
  EXPECT_EQ(LogCapture::Count("\x1b"), 0);
}

TEST_F(DistributionTest, RedirectionCodeResendsWithNewRefIdAndSmallerTtl) {
  sim->SetAnswerCode(302);
  DistPtr d = To(sim->Address());
  ASSERT_NE(list.PrepareAndSend(d.get()), 0u);
  Settle(1);
  EXPECT_FALSE(d->Removed());
  EXPECT_EQ(d->front()->GetStatusCode(), 0);
  sim->SetAnswerCode(200);
  Advance(15000);  // the default retry delay
  ASSERT_TRUE(WaitUntil([&] { return d->Removed(); }, kBound));
  const std::vector<QvsRecord> requests = Requests(*sim);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].refId, requests[1].refId);
  EXPECT_EQ(requests[0].ttl, 900);
  EXPECT_EQ(requests[1].ttl, 885);
  EXPECT_EQ(d->front()->GetStatusCode(), 200);
}

// The RefId of the ZFW request inside a message document.
std::string RefIdOf(const std::string& document) {
  const size_t start = document.find("<RefId>");
  const size_t end = document.find("</RefId>");
  if (start == std::string::npos || end == std::string::npos) return "";
  return document.substr(start + 7, end - start - 7);
}

// A receiver whose queue is full answers the frame itself with 301: the
// distribution takes its retry path instead of failing.
TEST_F(DistributionTest, ZlnQueueFullAnswerIsRetriedWithNewRefIdNotFailed) {
  zln_peer::ZlnPeer full;
  DistPtr d = To("127.0.0.1/Peer:" + std::to_string(full.Port()));
  ASSERT_NE(list.PrepareAndSend(d.get()), 0u);
  const std::string first = RefIdOf(full.NextRequest(301));
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(WaitUntil([&] { return list.sendFailures.load() == 1; }, kBound));
  EXPECT_EQ(list.lastZlnStatus.load(), 301);
  EXPECT_FALSE(d->Removed());
  EXPECT_FALSE(d->Has("zln failure"));
  EXPECT_EQ(d->front()->GetStatusCode(), 0);

  Advance(15000);  // the default retry delay
  const std::string second = RefIdOf(full.NextRequest(200));
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);
  EXPECT_FALSE(d->Has("zln failure"));
  EXPECT_EQ(LogCapture::Count("ZLN timeout", kLogError), 0);
}

TEST_F(DistributionTest, RunOutTimeToLiveIsNotSent) {
  DistPtr expired = To(sim->Address(), 1);
  expired->timeToLive = 0;
  ASSERT_NE(list.PrepareAndSend(expired.get()), 0u);
  EXPECT_EQ(expired->GetRemainingTTL(), 0);
  EXPECT_TRUE(expired->Removed());
  EXPECT_EQ(expired->front()->GetStatusCode(), 1002);
  EXPECT_TRUE(expired->Has("no accept"));
  // A later distribution arrives; the expired one never did.
  DistPtr next = To(sim->Address(), 2);
  ASSERT_NE(list.PrepareAndSend(next.get()), 0u);
  ASSERT_TRUE(WaitUntil([&] { return next->Removed(); }, kBound));
  const std::vector<QvsRecord> requests = Requests(*sim);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].zml, Zml(2));
}

TEST_F(DistributionTest, AdmissionByPriorityAndLoad) {
  sim->SetAnswering(false);
  std::vector<DistPtr> held;
  auto send = [&](int priority) {
    held.push_back(To(sim->Address(), static_cast<int>(held.size()) + 1));
    held.back()->priority = priority;
    const uint32_t id = list.PrepareAndSend(held.back().get());
    if (id == 0) ReportRefusedDistribution(*held.back());
    return id;
  };
  for (int i = 0; i < 100; ++i) ASSERT_EQ(send(3), static_cast<uint32_t>(i + 1));
  struct Step {
    int priority;
    bool admitted;
    size_t activeAfter;
  };
  const Step steps[] = {
      {3, false, 100}, {-1, false, 100}, {2, true, 101}, {2, true, 102}, {2, true, 103},
      {2, true, 104},  {2, true, 105},   {2, true, 106}, {2, true, 107}, {2, true, 108},
      {2, true, 109},  {2, true, 110},   {2, false, 110}, {1, true, 111}, {1, true, 112},
      {1, false, 112}, {0, true, 113},   {0, true, 114},
  };
  int refusals = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.priority);
    EXPECT_EQ(send(s.priority) != 0, s.admitted);
    refusals += s.admitted ? 0 : 1;
    EXPECT_EQ(list.GetActiveCount(), s.activeAfter);
  }
  int reported = 0;
  for (const auto& e : Events())
    if (e.first == 5008) {
      ++reported;
      EXPECT_EQ(e.second, "Zyntra send queue full, block to " + sim->Address() + " not sent");
    }
  EXPECT_EQ(reported, refusals);
  list.Stop();
  EXPECT_EQ(list.GetActiveCount(), 0u);
}

TEST_F(DistributionTest, IdsAreReturnedAndSkipZero) {
  sim->SetAnswering(false);
  list.SetLastIdForTest(0xFFFFFFFEu);
  DistPtr a = To(sim->Address(), 1), b = To(sim->Address(), 2), c = To(sim->Address(), 3);
  EXPECT_EQ(list.PrepareAndSend(a.get()), 0xFFFFFFFFu);
  EXPECT_EQ(list.PrepareAndSend(b.get()), 1u);
  c->SetId(77);  // an id of the sender's own is kept
  EXPECT_EQ(list.PrepareAndSend(c.get()), 77u);
  EXPECT_EQ(b->GetId(), 1u);
}

// The number in a payload made by Zml.
int NumberOf(const std::string& step) {
  const size_t at = step.find("<Object>n");
  return at == std::string::npos ? -1 : std::atoi(step.c_str() + at + 9);
}

// For each send of a distribution whose number passes `mine`, how many of
// those were sent but not done at that moment (itself included).
std::vector<size_t> AwaitingAtEachSend(const std::function<bool(int)>& mine) {
  std::lock_guard<std::mutex> lock(g_orderMutex);
  std::vector<size_t> out;
  size_t sent = 0, done = 0;
  for (const std::string& step : g_order) {
    if (!mine(NumberOf(step))) continue;
    if (step.rfind("send ", 0) == 0)
      out.push_back(++sent - done);
    else
      ++done;
  }
  return out;
}

// A key takes one distribution at a time until its first reply, so its
// messages arrive in the order they were sent; a distribution of another key
// (another device's call id) goes alongside. (With more of one key under way
// at once, a short message overtook the fragments of a longer one before it.)
TEST_F(DistributionTest, AKeyTakesOneDistributionAtATimeAndOtherKeysGoAlongside) {
  constexpr int kCount = 15;
  std::vector<DistPtr> held;
  for (int i = 1; i <= kCount; ++i) {
    for (int key : {1, 2}) {
      held.push_back(To(sim->Address(), key * 100 + i));
      held.back()->callId = key;
      ASSERT_NE(list.PrepareAndSend(held.back().get()), 0u);
    }
  }
  for (DistPtr& d : held) ASSERT_TRUE(WaitUntil([&] { return d->Removed(); }, kBound));
  for (int key : {1, 2}) {
    SCOPED_TRACE(key);
    const auto ofKey = [key](int n) { return n / 100 == key; };
    const std::vector<size_t> awaiting = AwaitingAtEachSend(ofKey);
    EXPECT_EQ(awaiting.size(), static_cast<size_t>(kCount));
    for (size_t a : awaiting) EXPECT_EQ(a, 1u);
    std::vector<int> order;
    for (const QvsRecord& r : Requests(*sim))
      if (ofKey(NumberOf(r.zml))) order.push_back(NumberOf(r.zml));
    std::vector<int> made;
    for (int i = 1; i <= kCount; ++i) made.push_back(key * 100 + i);
    EXPECT_EQ(order, made);
  }
  for (DistPtr& d : held) EXPECT_EQ(d->Seen(), std::vector<std::string>({"finished 200", "removed"}));

  // Unanswered, each key has its first one under way and nothing behind it.
  sim->SetAnswering(false);
  const size_t before = Requests(*sim).size();
  std::vector<DistPtr> waiting;
  for (int i = 1; i <= 3; ++i) {
    for (int key : {3, 4}) {
      waiting.push_back(To(sim->Address(), key * 100 + i));
      waiting.back()->callId = key;
      ASSERT_NE(list.PrepareAndSend(waiting.back().get()), 0u);
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return Requests(*sim).size() >= before + 2; }, kBound));
  ASSERT_TRUE(WaitUntil([&] { return SendQueueEmpty(); }, kBound));
  std::vector<int> sent;
  for (const QvsRecord& r : Requests(*sim)) sent.push_back(NumberOf(r.zml));
  EXPECT_EQ(std::vector<int>(sent.begin() + static_cast<long>(before), sent.end()),
            std::vector<int>({301, 401}));
}

// A destination that went silent fails only the one distribution of the key
// under way at each reply timeout; the others wait for it and follow in
// their order once it answers again.
TEST_F(DistributionTest, ASilentDestinationFailsOnlyWhatIsUnderWay) {
  // Answered ones first: a key that has been answered still takes one.
  constexpr int kAnswered = 5;
  for (int i = 1; i <= kAnswered; ++i) {
    DistPtr d = To(sim->Address(), i);
    ASSERT_NE(list.PrepareAndSend(d.get()), 0u);
    ASSERT_TRUE(WaitUntil([&] { return d->Removed(); }, kBound));
  }
  ASSERT_TRUE(WaitUntil([&] { return SendQueueEmpty(); }, kBound));
  sim->SetAnswering(false);
  const int first = kAnswered + 1, count = 6;
  std::vector<DistPtr> held;
  for (int i = first; i < first + count; ++i) {
    held.push_back(To(sim->Address(), i));
    ASSERT_NE(list.PrepareAndSend(held.back().get()), 0u);
  }
  ASSERT_TRUE(WaitUntil([&] { return Requests(*sim).size() >= kAnswered + 1; }, kBound));
  ASSERT_TRUE(WaitUntil([&] { return SendQueueEmpty(); }, kBound));
  EXPECT_EQ(Requests(*sim).size(), static_cast<size_t>(kAnswered + 1));

  Advance(15000);  // no reply within the reply time
  ASSERT_TRUE(WaitUntil([&] { return held[0]->Removed(); }, kBound));
  EXPECT_TRUE(held[0]->Has("finished 1003"));
  ASSERT_TRUE(WaitUntil([&] { return Requests(*sim).size() >= kAnswered + 2; }, kBound));
  ASSERT_TRUE(WaitUntil([&] { return SendQueueEmpty(); }, kBound));
  EXPECT_EQ(Requests(*sim).size(), static_cast<size_t>(kAnswered + 2)) << "one at a time";

  sim->SetAnswering(true);
  Advance(15000);  // the one under way fails as well; the next ones are answered
  for (DistPtr& d : held) ASSERT_TRUE(WaitUntil([&] { return d->Removed(); }, kBound));
  EXPECT_TRUE(held[1]->Has("finished 1003"));
  for (size_t i = 2; i < held.size(); ++i) EXPECT_TRUE(held[i]->Has("finished 200")) << i;
  std::vector<int> order;
  for (const QvsRecord& r : Requests(*sim)) order.push_back(NumberOf(r.zml));
  std::vector<int> made;
  for (int i = 1; i < first + count; ++i) made.push_back(i);
  EXPECT_EQ(order, made);
}

TEST_F(DistributionTest, SmallerPriorityNumberTakesTheDestinationOver) {
  sim->SetAnswering(false);
  DistPtr first = To(sim->Address(), 1), waiting = To(sim->Address(), 2),
          urgent = To(sim->Address(), 3);
  urgent->priority = 1;
  ASSERT_NE(list.PrepareAndSend(first.get()), 0u);
  ASSERT_NE(list.PrepareAndSend(waiting.get()), 0u);
  ASSERT_NE(list.PrepareAndSend(urgent.get()), 0u);
  ASSERT_TRUE(sim->WaitFor([](const QvsRecord& r) { return r.zml == Zml(3); }, kBound).has_value());
  ASSERT_TRUE(sim->WaitIdle(kBound));
  std::vector<std::string> sent;
  for (const QvsRecord& r : Requests(*sim)) sent.push_back(r.zml);
  EXPECT_EQ(sent, std::vector<std::string>({Zml(1), Zml(3)}));
}

TEST_F(DistributionTest, MissingDestinationIsReportedOncePerClass) {
  for (int i = 1; i <= 2; ++i) {
    DistPtr d = New(i);
    EXPECT_EQ(list.PrepareAndSend(d.get()), static_cast<uint32_t>(i));
    EXPECT_TRUE(d->Removed());
  }
  int reported = 0;
  for (const auto& e : Events())
    if (e.first == 5007) {
      ++reported;
      EXPECT_EQ(e.second, "Missing destination for keyValueRequest distribution");
    }
  EXPECT_EQ(reported, 1);
  EXPECT_EQ(LogCapture::Count("Missing destination for keyValueRequest distribution but no Status "
                              "log is generated"),
            1);
}

TEST_F(DistributionTest, EmptyPayloadIsRefused) {
  DistPtr d(new TestDistribution, [](TestDistribution* p) { p->Release(); });
  d->AddDestination(CZfwAddress(sim->Address()));
  EXPECT_EQ(list.PrepareAndSend(d.get()), 0u);
  EXPECT_EQ(LogCapture::Count("Trying to send empty ZML block", kLogError), 1);
}

TEST_F(DistributionTest, StopFreesTheDestinationsAndLateTimersFindNothing) {
  sim->SetAnswering(false);
  DistPtr first = To(sim->Address(), 1);
  ASSERT_NE(list.PrepareAndSend(first.get()), 0u);
  ASSERT_TRUE(sim->WaitFor([](const QvsRecord& r) { return r.zml == Zml(1); }, kBound).has_value());
  ASSERT_TRUE(sim->WaitIdle(kBound));
  list.Stop();
  EXPECT_EQ(stack.GetTransceiver()->GetTimerCount(), 0u);
  Advance(900000);  // nothing is left to fire
  // The destination is free again at once.
  DistPtr second = To(sim->Address(), 2);
  ASSERT_NE(list.PrepareAndSend(second.get()), 0u);
  ASSERT_TRUE(sim->WaitFor([](const QvsRecord& r) { return r.zml == Zml(2); }, kBound).has_value());
  EXPECT_FALSE(first->Removed());  // Stop raises no events
  EXPECT_FALSE(first->Has("zfw timeout"));
}

}  // namespace

namespace {

// The creator lets go at once: the list holds the only reference, and the
// distribution is removed from inside its own reply handling.
TEST_F(DistributionTest, DistributionHeldOnlyByTheListIsFreedWhenDone) {
  for (int i = 1; i <= 3; ++i) {
    auto* d = new TestDistribution;
    d->SetZMLData(CGenericZMLDataStr(Zml(i), false));
    d->AddDestination(CZfwAddress(sim->Address()));
    ASSERT_NE(list.PrepareAndSend(d), 0u);
    d->Release();
  }
  ASSERT_TRUE(WaitUntil([] { return g_live.load() == 0; }, kBound));
  EXPECT_EQ(Requests(*sim).size(), 3u);
  EXPECT_EQ(list.GetActiveCount(), 0u);
}

}  // namespace

namespace {

// A post target that keeps or refuses what it is given.
class Target : public IZKTPostThreadMsg {
 public:
  explicit Target(bool accept) : m_accept(accept) {}
  ~Target() override {
    for (CZKTThreadMessage* m : kept) delete m;
  }
  uint32_t PostThreadMsg(CZKTThreadMessage* message, bool urgent, uint32_t priority) override {
    posts.push_back({urgent, priority});
    if (!m_accept) {
      delete message;
      return 0;
    }
    kept.push_back(message);
    return static_cast<uint32_t>(kept.size());
  }
  std::vector<std::pair<bool, uint32_t>> posts;
  std::vector<CZKTThreadMessage*> kept;

 private:
  bool m_accept;
};

// The removed event of a distribution without destination, by target.
TEST_F(DistributionTest, EventsGoToThePostTarget) {
  struct Case {
    const char* name;
    bool distributionTarget;  // else the list's
    bool accept;
    uint32_t eventMask;
    uint32_t urgentMask;
    size_t posts;
    bool urgent;
    int refusedLines;
  };
  const Case cases[] = {
      {"distribution's target", true, true, 8191, 8191, 1, true, 0},
      {"list's target, not urgent", false, true, 8191, 0, 1, false, 0},
      {"event masked", true, true, 8191 & ~2u, 8191, 0, false, 0},
      {"refused", true, false, 8191, 8191, 1, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int refusedBefore = LogCapture::Count("Failed to deliver send status to thread, discarding", kLogError);
    Target target(c.accept);
    DistPtr d = New();
    d->eventMask = c.eventMask;
    d->urgentMask = c.urgentMask;
    if (c.distributionTarget)
      d->postTarget = &target;
    else
      list.SetPostTarget(&target);
    ASSERT_NE(list.PrepareAndSend(d.get()), 0u);
    list.SetPostTarget(nullptr);
    EXPECT_FALSE(d->Removed());  // handled on the target's thread, not here
    ASSERT_EQ(target.posts.size(), c.posts);
    if (c.posts) {
      EXPECT_EQ(target.posts[0].first, c.urgent);
      EXPECT_EQ(target.posts[0].second, 400u);
    }
    for (CZKTThreadMessage* m : target.kept) m->Execute(nullptr);
    EXPECT_EQ(d->Removed(), c.accept && c.posts == 1);
    EXPECT_EQ(LogCapture::Count("Failed to deliver send status to thread, discarding", kLogError) -
                  refusedBefore,
              c.refusedLines);
  }
}

}  // namespace
