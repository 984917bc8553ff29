// The messaging stack under faults, over real UDP on 127.0.0.1 against the
// management-service simulator: the service goes silent and comes back, a
// flood of requests, malformed datagrams of every layer, and datagrams from
// another host. Each case ends with the stack serving a normal request.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ccZyntraFramework/ZKTDistribution.h"
#include "ccZyntraFramework/ZKTDistributionList.h"
#include "nxHostAtt/ZKTHAComm.h"
#include "platform/clock.h"
#include "tests/fault/fault_support.h"
#include "tests/fault/zln_peer.h"
#include "sim/echo_app.h"
#include "sim/qvs.h"
#include "tests/support/netns.h"
#include "sim/temp_dir.h"
#include "tests/support/wait_until.h"
#include "zlb_util/xtea.h"
#include "zlb_util/zfw_msgdoc.h"
#include "zlb_util/zln_internal.h"


namespace {

using namespace vlCommonClasses;
using echo_app::EchoApp;
using qvn::sim::QvsRecord;
using qvn::sim::QvsRequest;
using qvn::sim::QvsSim;
using qvn::test::WaitUntil;
using qvn::test::ZlnPeer;
using qvn::test::ResidentKb;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kBound{30000};


// Whatever the process writes to stderr while it lives goes to a file.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    m_saved = ::dup(2);
    m_file = std::tmpfile();
    ::dup2(fileno(m_file), 2);
  }
  ~StderrCapture() { Restore(); }
  // Restores stderr and returns what was written.
  std::string Restore() {
    if (m_saved < 0) return m_text;
    std::fflush(stderr);
    ::dup2(m_saved, 2);
    ::close(m_saved);
    m_saved = -1;
    std::rewind(m_file);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0) m_text.append(buffer, n);
    std::fclose(m_file);
    return m_text;
  }

 private:
  int m_saved = -1;
  FILE* m_file = nullptr;
  std::string m_text;
};

// ---- log lines: the last few kept, watched texts counted ----

class LogWatch {
 public:
  static void Install() {
    qvn::log::ResetForTest();
    LogInit("fault", kLogMaskGeneral | kLogMaskService);
    LogSetLineSink(&Sink);
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().clear();
  }
  static void Uninstall() { qvn::log::ResetForTest(); }
  // Lines holding the text among the last ones kept.
  static int Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(Mutex());
    return static_cast<int>(std::count_if(Lines().begin(), Lines().end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }

 private:
  static constexpr size_t kKept = 2000;
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static std::deque<std::string>& Lines() {
    static std::deque<std::string> lines;
    return lines;
  }
  static int Sink(int, uint32_t, const char* line) {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().emplace_back(line);
    if (Lines().size() > kKept) Lines().pop_front();
    return 0;
  }
};

// ---- a distribution that notes how it ended ----

std::atomic<int> g_live{0};

class NotedDistribution : public CZKTDistribution {
 public:
  NotedDistribution() { ++g_live; }
  int Status() const { return m_status.load(); }
  bool Finished() const { return m_status.load() != 0; }
  void OnAddressFinished(CDistributionAddress* a) override { m_status = a->GetStatusCode(); }

 protected:
  ~NotedDistribution() override { --g_live; }

 private:
  std::atomic<int> m_status{0};
};
using DistPtr = std::unique_ptr<NotedDistribution, void (*)(NotedDistribution*)>;

// ---- the stack under test ----

class MessagingFault : public ::testing::Test {
 protected:
  void SetUp() override {
    LogWatch::Install();
    qvn::sim::QvsSimOptions options;
    options.port = 0;
    options.keepRecords = 1000;
    sim = std::make_unique<QvsSim>(options);
    std::string error;
    ASSERT_TRUE(sim->Start(&error)) << error;
  }
  void TearDown() override {
    if (app) {
      list.Stop();
      app->Stop();
    }
    sim->Stop();
    EXPECT_EQ(g_live.load(), 0) << "a distribution was leaked";
    LogWatch::Uninstall();
  }
  // The application: a key/value handler (on a worker thread that is not
  // started when `heldWorker`) and the distribution list.
  void StartApp(bool heldWorker = false, bool recordEach = true) {
    app = std::make_unique<EchoApp>(heldWorker);
    app->handler.recordEach = recordEach;
    list.SetZyntraHandler(&app->stack);
    ASSERT_TRUE(app->Start());
    ASSERT_TRUE(list.Start());
  }

  static std::string KvZml(unsigned id) { return qvn::sim::QvsSetZml(id, {{"Volume", "3"}}); }
  QvsRequest Kv(unsigned id) const {
    QvsRequest r;
    r.to = app->Address();
    r.zml = KvZml(id);
    return r;
  }
  // A request served end to end: Acceptance and Completion with 200.
  bool Serves(unsigned id = 1, milliseconds wait = kBound) {
    const QvsRequest r = Kv(id);
    const std::vector<QvsRecord> answers = sim->SendAndWait(r, wait);
    return answers.size() == 2 && answers[0].type == "Acceptance" && answers[0].code == 200 &&
           answers[1].type == "Completion" && answers[1].code == 200;
  }
  // Waits until the simulator has served a request, asking again while the
  // stack still drains a backlog (a request refused with 301 is never
  // answered); the time it took.
  milliseconds TimeToService() {
    const auto start = Clock::now();
    for (unsigned id = 900000; Clock::now() - start < kBound; ++id)
      if (Serves(id, milliseconds(2000))) break;
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  }
  // A message document as the simulator would send it to the application.
  std::string Document(const std::string& zml, std::string* contentType = nullptr,
                       std::string* refId = nullptr) const {
    QvsRequest r;
    r.to = app->Address();
    r.zml = zml;
    std::string body, type;
    const std::string id = qvn::sim::QvsRequestDocument(r, sim->Address(), &body, &type);
    EXPECT_FALSE(id.empty());
    if (contentType) *contentType = type;
    if (refId) *refId = id;
    return body;
  }
  DistPtr NewDistribution(int id) {
    DistPtr d(new NotedDistribution, [](NotedDistribution* p) { p->Release(); });
    d->SetZMLData(CGenericZMLDataStr(KvZml(static_cast<unsigned>(id)), false));
    d->AddDestination(CZfwAddress(sim->Address()));
    return d;
  }
  int SendQueueLength() {
    const size_t n = app->comm.LockQueue().size();
    app->comm.UnlockQueue();
    return static_cast<int>(n);
  }
  size_t IncomingLength() { return app->stack.GetTransceiver()->GetIncomingCount(); }

  std::unique_ptr<QvsSim> sim;
  std::unique_ptr<EchoApp> app;
  CZKTDistributionList list;
  std::unique_ptr<CZKTHAComm> attendantLink;
};

// ---- the management service goes silent and comes back ----

TEST_F(MessagingFault, SilentServiceFailsDistributionsBoundedAndTrafficResumes) {
  StartApp();
  ASSERT_TRUE(Serves());
  // The simulator records an answer before the stack has taken in its
  // acknowledgement: the answers' transfers end first, so that the queue
  // holds only what the distributions send.
  ASSERT_TRUE(WaitUntil([&] { return SendQueueLength() == 0; }, kBound));
  sim->SetDeaf(true);
  // More distributions than the list admits: 100 are taken, the rest refused
  // at once. All go to the one service, so they are sent one at a time.
  std::vector<DistPtr> taken;
  int refused = 0;
  for (int i = 0; i < 130; ++i) {
    DistPtr d = NewDistribution(i + 1);
    if (list.PrepareAndSend(d.get()) != 0)
      taken.push_back(std::move(d));
    else
      ++refused;
  }
  EXPECT_EQ(taken.size(), 100u);
  EXPECT_EQ(refused, 30);
  EXPECT_LE(SendQueueLength(), 1);
  // The transport gives up after three transmissions: the first ones fail
  // with 1001 in turn while the rest wait.
  const auto lost = Clock::now();
  ASSERT_TRUE(WaitUntil([&] { return taken[2]->Finished(); }, kBound));
  const auto threeFailed = std::chrono::duration_cast<milliseconds>(Clock::now() - lost);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(taken[i]->Status(), 1001) << i;
  EXPECT_EQ(LogWatch::Count("ZLN timeout, Failed to transfer zyntra message"), 3);
  EXPECT_LE(list.GetActiveCount(), 97u);
  EXPECT_LE(SendQueueLength(), 1);

  // Back: the distributions still waiting are delivered, and requests are
  // served again.
  sim->SetDeaf(false);
  const auto back = Clock::now();
  ASSERT_TRUE(WaitUntil([&] { return list.GetActiveCount() == 0; }, kBound));
  const auto drained = std::chrono::duration_cast<milliseconds>(Clock::now() - back);
  int delivered = 0;
  for (const DistPtr& d : taken) {
    EXPECT_TRUE(d->Status() == 200 || d->Status() == 1001) << d->Status();
    delivered += d->Status() == 200;
  }
  EXPECT_GE(delivered, 90);
  EXPECT_TRUE(WaitUntil([&] { return SendQueueLength() == 0; }, kBound));
  // Once the sender lets go of them, nothing of the distributions is left:
  // no object, no timer.
  taken.clear();
  EXPECT_EQ(g_live.load(), 0);
  EXPECT_EQ(app->stack.GetTransceiver()->GetTimerCount(), 0u) << "timers left behind";
  EXPECT_TRUE(Serves(2));
  std::printf("[figures] silent service: 3 distributions failed with 1001 after %lld ms; "
              "the %d waiting ones delivered within %lld ms after the service came back\n",
              static_cast<long long>(threeFailed.count()), delivered,
              static_cast<long long>(drained.count()));
}

// ---- a flood of requests ----

struct FloodResult : qvn::test::FloodResult {
  int maxSendQueue = 0;
  size_t maxIncoming = 0;
};

class FloodTest : public MessagingFault {
 protected:
  // Sends requests at `rate` per second for `seconds`, watching the queues.
  FloodResult Flood(ZlnPeer& peer, int rate, double seconds) {
    FloodResult out;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
      while (!done) {
        out.maxSendQueue = std::max(out.maxSendQueue, SendQueueLength());
        out.maxIncoming = std::max(out.maxIncoming, IncomingLength());
        std::this_thread::sleep_for(milliseconds(2));
      }
    });
    // A pool of documents, each sent as a new ZLN transaction.
    std::vector<std::string> docs;
    std::string type;
    for (unsigned i = 0; i < 500; ++i) docs.push_back(Document(KvZml(i + 1), &type));
    static_cast<qvn::test::FloodResult&>(out) =
        qvn::test::SendFlood(peer, docs, type, app->port, rate, seconds);
    done = true;
    watcher.join();
    return out;
  }
};

TEST_F(FloodTest, RequestsBeyondTheQueuesAreRefusedWith301AndServiceResumes) {
  StartApp();
  ASSERT_TRUE(Serves());
  const double seconds = static_cast<double>(qvn::test::EnvSeconds("QVN_FLOOD_SECONDS", 2));
  const long rssBefore = ResidentKb();
  ZlnPeer peer;
  const FloodResult r = Flood(peer, 10000, seconds);
  const auto end = Clock::now();
  // Every request that reached the stack is acknowledged, with 200 or with
  // 301 "Receive queue is full"; nothing else.
  ASSERT_TRUE(WaitUntil([&] { return IncomingLength() == 0; }, kBound));
  // Every acknowledgement the stack sent has reached the peer and is counted.
  ASSERT_TRUE(qvn::platform::testing::SettleClock());
  ASSERT_TRUE(WaitUntil([&] { return peer.TookEverything(); }, kBound));
  const std::map<int, uint64_t> acks = peer.Acks();
  for (const auto& a : acks) EXPECT_TRUE(a.first == 200 || a.first == 301) << a.first;
  EXPECT_GT(peer.AckCount(), 0u);
  EXPECT_LE(peer.AckCount(), r.sent);
  // The queues stay bounded: the send queue holds at most 100 blocks and 10
  // timers; the incoming queue takes requests up to 100 entries, and beyond
  // that only the delivery outcomes of answers already sent.
  EXPECT_LE(r.maxSendQueue, CSocketCommunication::kSendQueueLimit + CSocketCommunication::kTimerLimit);
  EXPECT_LE(r.maxIncoming, 3 * CZLNTransceiver::kQueueLimit);
  // Every answer the service got is a positive one.
  for (const QvsRecord& rec : sim->Records())
    if (rec.kind == "response") {
      EXPECT_EQ(rec.code, 200) << rec.json;
    }
  // Normal service afterwards.
  const milliseconds recovery = TimeToService();
  EXPECT_LT(recovery, kBound);
  const long rssAfter = ResidentKb();
  if (!qvn::test::kFaultSanitized) {
    EXPECT_LT(rssAfter - rssBefore, 64 * 1024) << "resident memory grew by kB";
  }
  const auto acked = [&](int code) { return acks.count(code) ? acks.at(code) : 0; };
  std::printf("[figures] flood: %llu requests in %.1f s (%.0f/s); acknowledged 200: %llu, "
              "301: %llu; processed %d; max send queue %d, max incoming %zu; service %lld ms "
              "after the flood (%lld ms after its end); resident %ld -> %ld kB\n",
              static_cast<unsigned long long>(r.sent), r.seconds, r.sent / r.seconds,
              static_cast<unsigned long long>(acked(200)),
              static_cast<unsigned long long>(acked(301)), app->handler.Processed(),
              r.maxSendQueue, r.maxIncoming, static_cast<long long>(recovery.count()),
              static_cast<long long>(
                  std::chrono::duration_cast<milliseconds>(Clock::now() - end).count()),
              rssBefore, rssAfter);
}

TEST_F(FloodTest, ABusyWorkerAnswers320AndServesAfterwards) {
  StartApp(/*heldWorker=*/true);
  ZlnPeer peer;
  const FloodResult r = Flood(peer, 10000, 0.2);
  // The worker's queue takes its quota; every other request is answered
  // "Congestion, try again" at the lowest level it asked for.
  ASSERT_TRUE(WaitUntil(
      [&] {
        int n = 0;
        for (const QvsRecord& rec : sim->Records())
          if (rec.kind == "response" && rec.code == 320) ++n;
        return n > 0;
      },
      kBound));
  for (const QvsRecord& rec : sim->Records())
    if (rec.kind == "response") {
      EXPECT_TRUE(rec.code == 320 || rec.code == 200) << rec.json;
    }
  for (const auto& a : peer.Acks()) EXPECT_TRUE(a.first == 200 || a.first == 301) << a.first;
  EXPECT_GT(r.sent, 0u);
  ASSERT_TRUE(app->StartWorker());
  EXPECT_LT(TimeToService(), kBound);
}

// ---- malformed datagrams ----

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST_F(MessagingFault, MalformedDatagramsOfEveryLayerAreDroppedOrRefused) {
  StartApp();
  // Nothing a peer sends reaches stderr (and so the journal) unfiltered.
  StderrCapture stderrText;
  ZlnPeer peer;
  std::string type;
  const std::string good = Document(KvZml(7), &type);
  const std::string frame = ZlnPeer::Frame(good, type);
  ASSERT_FALSE(frame.empty());

  // Transport layer: random bytes, "ZLN" with garbage, header lengths out of
  // range, and datagrams of the largest size UDP carries.
  for (const std::string& junk : qvn::test::TransportJunk(frame, 28)) peer.SendRaw(junk, app->port);
  // The socket's buffer may have overflowed (UDP drops then); once a request
  // is served again, everything before it has been read.
  ASSERT_LT(TimeToService(), kBound);

  // Document layer: wrong version, no ZFW part, a ZFW part that does not
  // read; entity declarations in both parts.
  const std::string bomb =
      "<?xml version=\"1.0\"?><!DOCTYPE z [<!ENTITY a \"aaaaaaaaaaaaaaaa\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
      "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
      "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
      "<!ENTITY f SYSTEM \"file:///etc/passwd\">]>";
  const size_t version = good.find("version=\"2.3\"");
  ASSERT_NE(version, std::string::npos);
  std::string docs[] = {
      Replace(good, "version=\"2.3\"", "version=\"1.0\""),
      Replace(good, "version=\"2.3\"", "version=\"3.0\""),
      good.substr(0, good.size() / 2),
      Replace(good, "<ZFW", "<ZFX"),
      bomb + "<zyntra version=\"2.3\">&e;&f;</zyntra>",
  };
  for (const std::string& d : docs) ASSERT_TRUE(peer.SendRequest(d, type, app->port));
  {
    ZfwMessageDoc* only = ZFWcreateMessageDoc(nullptr, KvZml(8).c_str());
    ASSERT_TRUE(only && only->text);
    ASSERT_TRUE(peer.SendRequest(std::string(only->text, static_cast<size_t>(only->length)),
                                 only->contentType ? only->contentType : type, app->port));
    ZFWdestroyMessageDoc(&only);
  }

  ASSERT_LT(TimeToService(), kBound);

  // Payload layer: an unknown class (414), a payload that does not read, no
  // class at all, entities in the payload and no payload (410 each). A
  // request without payload is typed as an answer by the document builder.
  struct Case {
    std::string zml;
    int code;
    const char* type = nullptr;  // the content type; the request type when null
  };
  const Case payloads[] = {
      {"<ZML class=\"noSuchClass\" version=\"1.0\" id=\"1\"/>", 414},
      {"<ZML class=\"keyValueRequest\" version=\"1.0\" id=\"1\"><Object>", 410},
      {"<ZML version=\"1.0\" id=\"1\"/>", 410},
      {"not xml at all", 410},
      {bomb + "<ZML class=\"keyValueRequest\" version=\"1.0\" id=\"1\">&e;&f;</ZML>", 410},
      {"", 410, kZfwDocResponseType},
  };
  for (const Case& c : payloads) {
    // Sent by the peer in a document whose answers go to the service.
    std::string refId;
    std::string doc = Document(KvZml(9), &type, &refId);
    const size_t from = doc.find("<ZML");
    const size_t to = doc.find("</ZML>");
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos);
    doc.replace(from, to + 6 - from, c.zml);
    ASSERT_TRUE(peer.SendRequest(doc, c.type ? c.type : type, app->port));
    const auto answer = sim->WaitFor(
        [&](const QvsRecord& rec) { return rec.kind == "response" && rec.refId == refId; },
        kBound);
    ASSERT_TRUE(answer) << c.zml;
    EXPECT_EQ(answer->code, c.code) << c.zml;
  }

  // The stack still serves, and no broken request reached the application:
  // the handler saw only the requests that were served.
  ASSERT_TRUE(qvn::platform::testing::SettleClock());  // the handler counts after answering
  const int served = app->handler.Processed();
  EXPECT_TRUE(Serves(10));
  EXPECT_TRUE(WaitUntil([&] { return app->handler.Processed() >= served + 1; }, kBound));
  EXPECT_EQ(app->handler.Processed(), served + 1);
  EXPECT_EQ(stderrText.Restore(), "");
}

// ---- a local sender without the key ----

// A request frame in a transaction of the caller's choosing, its body
// enciphered with a key the stack does not hold: what a process on another
// local port can send. As a fragment it is the first of a longer message.
std::string KeylessFrame(const std::string& from, uint16_t toPort, const std::string& tid,
                         uint32_t tseq, const std::string& plain, bool fragment) {
  static const uint32_t kWrongKey[4] = {0x01234567u, 0x89ABCDEFu, 0xFEDCBA98u, 0x76543210u};
  std::string body = plain;
  body.resize(plain.size() + kXteaSpareBytes);
  body.resize(xtea_encrypt(reinterpret_cast<unsigned char*>(&body[0]),
                           static_cast<uint32_t>(plain.size()), kWrongKey));
  std::string f = "ZLN/1.1 DATA\r\nFrom:" + from + "\r\nTo:127.0.0.1/:" + std::to_string(toPort) +
                  "\r\nTID:" + tid + "\r\nTSeq:" + std::to_string(tseq) + "\r\nDirectly:Yes\r\n";
  if (fragment) f += "FNbr:1\r\nTLen:" + std::to_string(4 * body.size()) + "\r\n";
  f += "Content-Type:text/zyntra-request\r\nContent-Length:" + std::to_string(body.size()) +
       "\r\n\r\n";
  return f + body;
}

struct KeylessCase {
  const char* name;
  bool fragmented;  // the requests are long enough to travel in fragments
};

class KeylessSender : public MessagingFault, public ::testing::WithParamInterface<KeylessCase> {};

// A process without the key predicts the service's next transactions (one
// TID per process, TSeq counting up) and sends a frame in each before the
// service does. The service's own requests are still served.
TEST_P(KeylessSender, CannotMakeTheServicesNextRequestsVanish) {
  const KeylessCase& c = GetParam();
  StartApp();
  ASSERT_TRUE(Serves(1));
  // The service shares this process's TID and counter with the stack's
  // answers, so its next requests take TSeqs a little ahead of this one.
  const std::string tid = ZlnTransactionId();
  const uint32_t next = ZlnNextSequence() + 1;
  constexpr uint32_t kAhead = 40;
  ZlnPeer keyless;
  const std::string own = "127.0.0.1/Peer:" + std::to_string(keyless.Port());
  const std::string doc = Document(KvZml(2));
  for (uint32_t tseq = next; tseq < next + kAhead; ++tseq)
    keyless.SendRaw(KeylessFrame(own, app->port, tid, tseq, doc, c.fragmented), app->port);
  // Each frame asks for acknowledgement: once all are answered, the stack has
  // read every one of them before the service sends.
  ASSERT_TRUE(WaitUntil([&] { return keyless.AckCount() == kAhead; }, kBound));
  // A body that does not decipher into a document is never taken for one.
  if (!c.fragmented) {
    EXPECT_EQ(keyless.Acks().count(200), 0u);
  }

  const int before = app->handler.Processed();
  for (unsigned id = 3; id < 6; ++id) {
    QvsRequest r = Kv(id);
    if (c.fragmented) r.zml = qvn::sim::QvsSetZml(id, {{"Volume", std::string(3000, '3')}});
    const std::vector<QvsRecord> answers = sim->SendAndWait(r, kBound);
    ASSERT_EQ(answers.size(), 2u) << id;
    EXPECT_EQ(answers[0].type, "Acceptance");
    EXPECT_EQ(answers[0].code, 200);
    EXPECT_EQ(answers[1].type, "Completion");
    EXPECT_EQ(answers[1].code, 200);
  }
  EXPECT_TRUE(WaitUntil([&] { return app->handler.Processed() == before + 3; }, kBound));
}

INSTANTIATE_TEST_SUITE_P(Cases, KeylessSender,
                         ::testing::Values(KeylessCase{"WholeRequests", false},
                                           KeylessCase{"Fragments", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- datagrams from another host ----

TEST_F(MessagingFault, RequestsFromAnotherHostAreNeitherAcknowledgedNorHandled) {
  qvn::test::Namespaces ns("qvn-mf");
  if (!ns.Ready()) GTEST_SKIP() << "network namespaces are not allowed here";
  // The application and its socket live in "near"; so does the service.
  std::thread starter([&] {
    ASSERT_TRUE(qvn::test::Namespaces::Enter(ns.Near()));
    sim->Stop();
    qvn::sim::QvsSimOptions options;
    options.port = 0;
    sim = std::make_unique<QvsSim>(options);
    ASSERT_TRUE(sim->Start());
    StartApp();
  });
  starter.join();
  ASSERT_TRUE(app);
  ASSERT_TRUE(Serves());
  attendantLink = std::make_unique<CZKTHAComm>();  // not started: what it queued stays visible
  app->comm.AddHandler(attendantLink.get());
  // A well-formed request from "far" to the application's own address.
  std::string type;
  const std::string doc = Document(KvZml(5), &type);
  const std::string line = "dropped: not an address of this host";
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    // From "far" the application is at 10.218.0.1.
    std::thread([&] {
      ASSERT_TRUE(qvn::test::Namespaces::Enter(ns.Far()));
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      inet_pton(AF_INET, qvn::test::Namespaces::kNearIp, &to.sin_addr);
      to.sin_port = htons(app->port);
      const std::string f = ZlnPeer::Frame(doc, type, false);
      ::sendto(fd, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      const std::string logOptions = "<HA> 11 4294967295";
      ::sendto(fd, logOptions.data(), logOptions.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to);
      ::close(fd);
    }).join();
    refused = WaitUntil([&] { return LogWatch::Count(line) > 0; }, milliseconds(300));
  }
  ASSERT_TRUE(refused) << "the foreign datagram never arrived";
  EXPECT_TRUE(Serves(6));
  EXPECT_EQ(LogWatch::Count(line), 1) << "one line per source";
  EXPECT_TRUE(WaitUntil([&] { return app->handler.Processed() >= 2; }, kBound));
  EXPECT_EQ(app->handler.Processed(), 2);
  EXPECT_EQ(attendantLink->GetQueueLength(), 0u);
  std::thread([&] {
    ASSERT_TRUE(qvn::test::Namespaces::Enter(ns.Near()));
    list.Stop();
    app->Stop();
    sim->Stop();
  }).join();
}

// ---- soak: a steady mix of the above for a set time ----

// Runs for QVN_SOAK_SECONDS (skipped without it): requests served, a burst of
// garbage, a flood second, and the service silent now and then; resident
// memory and open descriptors must stay flat once the first round has
// warmed up the allocator.
TEST_F(FloodTest, DISABLED_SoakKeepsMemoryAndDescriptorsFlat) {
  const long seconds = qvn::test::EnvSeconds("QVN_SOAK_SECONDS", 0);
  if (seconds <= 0) GTEST_SKIP() << "set QVN_SOAK_SECONDS to run the soak";
  StartApp(false, /*recordEach=*/false);
  ZlnPeer peer;
  std::mt19937 random(7);
  const auto start = Clock::now();
  const auto until = start + std::chrono::seconds(seconds);
  // The duplicate cache remembers every request of a peer for its resend
  // window (7 s), up to 16384 of them, some 200 bytes each at these ids:
  // the floods of fresh requests fill it over the first rounds, and on a
  // loaded machine, which delivers fewer a round, it may fill further after
  // the level is taken. Beyond that bounded fill the heap stays flat.
  qvn::test::Flatness flatness("self", 6, 16384 * 256 / 1024);
  unsigned id = 1;
  int round = 0;
  for (; Clock::now() < until; ++round) {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(Serves(id++)) << "round " << round;
    for (int i = 0; i < 50; ++i) {
      std::string junk(1 + random() % 1400, '\0');
      for (char& c : junk) c = static_cast<char>(random());
      peer.SendRaw(i % 2 ? "ZLN" + junk : junk, app->port);
    }
    Flood(peer, 10000, 0.5);
    ASSERT_TRUE(WaitUntil([&] { return IncomingLength() == 0; }, kBound));
    if (round % 5 == 4) {
      sim->SetDeaf(true);
      DistPtr d = NewDistribution(static_cast<int>(id++));
      ASSERT_NE(list.PrepareAndSend(d.get()), 0u);
      ASSERT_TRUE(WaitUntil([&] { return d->Finished(); }, kBound));
      sim->SetDeaf(false);
    }
    ASSERT_LT(TimeToService(), kBound);
    flatness.Note(round);
  }
  // The simulator and the peer share this process with the stack, so besides
  // resident memory the live heap (one allocator arena, set for the soak's
  // test) must stay flat.
  flatness.Check("messaging stack", seconds, 8 * 1024);
}

}  // namespace
