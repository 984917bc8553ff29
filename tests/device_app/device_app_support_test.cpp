// The pieces both device handler programs share: the ZML sequence, sending a
// payload to the management service (against the simulator on a real UDP
// socket, also from several threads at once), and the key/value batch logic.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ccSocket/SocketCommunication.h"
#include "ccZlbkit/ZMLHandler.h"
#include "ccZyntraFramework/DeviceAppSupport.h"
#include "ccZyntraFramework/ZKTDistribution.h"
#include "ccZyntraFramework/ZKTDistributionList.h"
#include "common/XmlWrapper.h"
#include "sim/qvs.h"
#include "tests/support/log_capture.h"
#include "sim/temp_dir.h"
#include "tests/support/wait_until.h"
#include "zml_data/KeyValueData.h"
#include "zml_data/LoginData.h"

namespace {

using namespace vlCommonClasses;
using qvn::sim::QvsRecord;
using qvn::sim::QvsSim;
using qvn::sim::QvsSimOptions;
using qvn::test::WaitUntil;

// ---- ZML sequence

TEST(ZmlSequenceTest, SeedIsTheShiftedDrawPlusOneWithoutOverflow) {
  // Times whose draws use the upper bits of a 31-bit generator, and 0.
  for (int seconds : {0, 3, 1700000000, 2147483646}) {
    std::srand(static_cast<unsigned>(seconds / 3));
    const uint32_t expected = (static_cast<uint32_t>(std::rand()) << 16) + 1u;
    const uint32_t seed = CZmlSequence::MakeSeed(seconds);
    EXPECT_EQ(seed, expected) << seconds;
    EXPECT_EQ(seed & 0xFFFFu, 1u) << seconds;
  }
  // The same second gives the same seed, as a restart within it would.
  EXPECT_EQ(CZmlSequence::MakeSeed(1234567), CZmlSequence::MakeSeed(1234568));
}

TEST(ZmlSequenceTest, CountsUpAndSkipsZeroOnTheWrap) {
  CZmlSequence sequence(0xFFFFFFFEu);
  EXPECT_EQ(sequence.Next(), 0xFFFFFFFEu);
  EXPECT_EQ(sequence.Next(), 0xFFFFFFFFu);
  EXPECT_EQ(sequence.Next(), 1u);
  EXPECT_EQ(sequence.Next(), 2u);
  EXPECT_EQ(sequence.Peek(), 3u);
}

TEST(ZmlSequenceTest, ThreadsTakingIdsAtOnceNeverShareOne) {
  CZmlSequence sequence(100);
  constexpr int kThreads = 6;
  constexpr int kEach = 5000;
  std::vector<std::vector<uint32_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) taken[t].push_back(sequence.Next());
    });
  for (std::thread& t : threads) t.join();
  std::set<uint32_t> all;
  for (const auto& ids : taken) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 100u);
  EXPECT_EQ(*all.rbegin(), 100u + kThreads * kEach - 1);
}

// ---- Sending to the management service

class QvsSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the programs do at their start, before any thread uses libxml2.
    XmlInitialize();
    qvn::test::LogCapture::Install("device_app", kLogMaskGeneral);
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
    sender = std::make_unique<CQvsSender>(sim->Address());
    sender->Attach([this](CZKTDistribution* d) { return list.PrepareAndSend(d); });
  }
  void TearDown() override {
    sender->Detach();
    list.Stop();
    stack.Stop();
    comm.Shutdown();
    sim->Stop();
    qvn::test::LogCapture::Uninstall();
  }

  std::vector<QvsRecord> Requests() const {
    std::vector<QvsRecord> out;
    for (const QvsRecord& r : sim->Records())
      if (r.kind == "request") out.push_back(r);
    return out;
  }

  qvn::sim::TempDir env;
  std::unique_ptr<QvsSim> sim;
  CSocketCommunication comm;
  CZYNTRAHandler stack;
  CZKTDistributionList list;
  std::unique_ptr<CQvsSender> sender;
};

TEST_F(QvsSenderTest, PayloadGoesToTheServiceWithTheOriginUserWhenGiven) {
  CLoginData login;
  login.SetAction("Login");
  login.SetBrandId("Veltrane");
  login.SetUserID("C12-00000042");
  EXPECT_TRUE(sender->Send(login, "C12-00000042", false));

  CKeyValueResponseData response;
  response.SetId(0x1234);
  response.objectName = "parameter";
  response.overallStatus = 200;
  EXPECT_TRUE(sender->Send(response, "", true));

  ASSERT_TRUE(WaitUntil([&] { return Requests().size() == 2; }));
  std::vector<QvsRecord> requests = Requests();
  std::sort(requests.begin(), requests.end(),
            [](const QvsRecord& a, const QvsRecord& b) { return a.className < b.className; });
  EXPECT_EQ(requests[0].className, "Login");
  EXPECT_EQ(requests[0].orig.rfind("C12-00000042@", 0), 0u) << requests[0].orig;
  EXPECT_NE(requests[0].zml.find("C12-00000042"), std::string::npos);
  EXPECT_EQ(requests[1].className, "keyValueResponse");
  const size_t at = requests[1].orig.find('@');
  EXPECT_TRUE(at == std::string::npos || at == 0) << "no origin user: " << requests[1].orig;
  EXPECT_NE(requests[1].dest.find("ZivOrodoroDov"), std::string::npos) << requests[1].dest;
}

TEST_F(QvsSenderTest, SendersOnSeveralThreadsAtOnceLoseNothing) {
  CZmlSequence sequence(1);
  constexpr int kThreads = 4;
  constexpr int kEach = 20;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        CKeyValueRequestData request;
        request.SetId(sequence.Next());
        request.objectName = "parameter";
        if (!sender->Send(request, "4711", true)) ++refused;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(refused.load(), 0);
  ASSERT_TRUE(WaitUntil([&] { return Requests().size() == kThreads * kEach; }));
  std::set<std::string> ids;
  for (const QvsRecord& r : Requests()) {
    const size_t at = r.zml.find("id=\"");
    ASSERT_NE(at, std::string::npos) << r.zml;
    ids.insert(r.zml.substr(at, r.zml.find('"', at + 4) - at));
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
}

// A message the list has no place for waits in its queue rather than being
// refused; what still waits when the sender lets go is dropped, each with an
// ERROR line, and later sends are refused.
TEST_F(QvsSenderTest, AMessageTheListRefusesWaitsAndADetachedSendIsFalse) {
  CKeyValueRequestData request;
  request.SetId(7);
  sender->Attach([](CZKTDistribution*) { return 0u; });
  EXPECT_TRUE(sender->Send(request, "", true));
  EXPECT_EQ(sender->QueuedCount(), 1u);
  sender->Detach();
  EXPECT_EQ(sender->QueuedCount(), 0u);
  EXPECT_EQ(qvn::test::LogCapture::Count(
                "keyValueRequest (ZMLid: 7) of the program not sent to QVS: the messaging stopped",
                kLogError),
            1);
  EXPECT_FALSE(sender->Send(request, "", true));
  EXPECT_TRUE(Requests().empty());
}

TEST_F(QvsSenderTest, LoginLeftWithoutAnAnswerIsSentAgainAndArrives) {
  sim->SetAnswering(false);
  CLoginData login;
  login.SetAction("Login");
  login.SetDeviceSpecID("R410K-C12-00000042");
  QvsSendOptions loginState;
  loginState.loginOf = "C12-00000042";
  EXPECT_TRUE(sender->Send(login, "C12-00000042", false, loginState));
  const auto first = sim->WaitFor([](const QvsRecord& r) { return r.className == "Login"; },
                                  std::chrono::seconds(30));
  ASSERT_TRUE(first);
  // Only later requests are answered: the first one's answer never comes.
  sim->SetAnswering(true);
  const auto again = sim->WaitFor([](const QvsRecord& r) { return r.className == "Login"; },
                                  std::chrono::seconds(60), first->seq);
  ASSERT_TRUE(again);
  EXPECT_NE(again->refId, first->refId);
  EXPECT_EQ(again->zml, first->zml);
  EXPECT_EQ(again->orig.rfind("C12-00000042@", 0), 0u) << again->orig;
  EXPECT_TRUE(qvn::test::LogCapture::Wait("Login of 'C12-00000042' not delivered; sending it again"));
}

// ---- The order of each device's messages at the service

// A values upload of `values` settings, with `id` to find it again: a few
// hundred values take several ZLN fragments.
CKeyValueRequestData UploadNumbered(uint32_t id, size_t values) {
  CKeyValueRequestData request;
  request.SetId(id);
  request.objectName = "parameter";
  for (size_t i = 0; i < values; ++i) {
    CKeyValueAction action;
    action.type = kKeyValueSet;
    action.key = "Param" + std::to_string(i);
    action.value = std::string(24, static_cast<char>('A' + i % 26));
    request.actions.push_back(std::move(action));
  }
  return request;
}

// The ids of one origin user's requests, in the order the service got them.
std::vector<uint32_t> IdsArrivedFrom(const std::vector<QvsRecord>& requests,
                                     const std::string& user) {
  std::vector<uint32_t> ids;
  for (const QvsRecord& r : requests) {
    if (r.orig.rfind(user + "@", 0) != 0) continue;
    const size_t at = r.zml.find("id=\"");
    if (at == std::string::npos) continue;
    ids.push_back(static_cast<uint32_t>(std::stoul(r.zml.substr(at + 4), nullptr, 16)));
  }
  return ids;
}

// One device's messages arrive in the order they were made, also when one
// of them takes several fragments and whichever datagram is lost and sent
// again; another device's messages go alongside. (Several of one device under
// way at once, a one-datagram message made after an upload arrived before
// the upload's fragments, and a resent datagram after later messages.)
TEST_F(QvsSenderTest, EachDevicesMessagesArriveInTheirOrderWhicheverDatagramIsLost) {
  // Answered messages of each device first: a destination that has answered
  // must not take more of one device at once for that.
  for (uint32_t id = 1; id <= 4; ++id) {
    ASSERT_TRUE(sender->Send(UploadNumbered(id, 1), "C12-A", true));
    ASSERT_TRUE(sender->Send(UploadNumbered(0x100 + id, 1), "C12-B", true));
  }
  ASSERT_TRUE(WaitUntil([&] { return Requests().size() == 8; }));
  ASSERT_TRUE(sim->WaitIdle(std::chrono::seconds(30)));
  // Lost: none, then each one datagram of the first twelve that arrive.
  uint32_t next = 0x10;
  for (uint64_t lost = 0; lost <= 12; ++lost) {
    SCOPED_TRACE("datagram lost: " + std::to_string(lost));
    const size_t before = Requests().size();
    sim->SetLoss([lost](uint64_t n) { return n == lost; });
    std::vector<uint32_t> madeA, madeB;
    // An upload of several fragments, then one-datagram messages behind it.
    for (size_t values : {size_t{120}, size_t{1}, size_t{1}, size_t{60}, size_t{1}}) {
      madeA.push_back(next);
      ASSERT_TRUE(sender->Send(UploadNumbered(next++, values), "C12-A", true));
      madeB.push_back(next);
      ASSERT_TRUE(sender->Send(UploadNumbered(next++, 1), "C12-B", true));
    }
    ASSERT_TRUE(WaitUntil([&] { return Requests().size() == before + 10; },
                          std::chrono::seconds(60)));
    ASSERT_TRUE(sim->WaitIdle(std::chrono::seconds(30)));
    const std::vector<QvsRecord> all = Requests();
    const std::vector<QvsRecord> now(all.begin() + static_cast<long>(before), all.end());
    EXPECT_EQ(IdsArrivedFrom(now, "C12-A"), madeA);
    EXPECT_EQ(IdsArrivedFrom(now, "C12-B"), madeB);
  }
  sim->SetLoss(nullptr);
}

// While the service has not answered a device, one message of it is under
// way, and another device's messages go on: those of the device the service
// answers all arrive (well within the reply time that would let a message of
// the unanswered one go), and of the other only its first.
TEST_F(QvsSenderTest, OneMessageOfEachDeviceIsUnderWayUntilItIsAnswered) {
  sim->SetUnanswered([](const QvsRecord& r) { return r.orig.rfind("C12-B@", 0) == 0; });
  for (uint32_t id = 1; id <= 3; ++id) {
    ASSERT_TRUE(sender->Send(UploadNumbered(0x100 + id, 1), "C12-B", true));
    ASSERT_TRUE(sender->Send(UploadNumbered(id, 1), "C12-A", true));
  }
  ASSERT_TRUE(WaitUntil([&] { return IdsArrivedFrom(Requests(), "C12-A").size() == 3; },
                        std::chrono::seconds(10)))
      << "the unanswered device held up the other";
  ASSERT_TRUE(sim->WaitIdle(std::chrono::seconds(30)));
  // Every datagram sent has been acknowledged: nothing else is on its way.
  EXPECT_EQ(IdsArrivedFrom(Requests(), "C12-A"), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(IdsArrivedFrom(Requests(), "C12-B"), std::vector<uint32_t>{0x101});
  sim->SetUnanswered(nullptr);
}

// A service that goes silent for a while fails what was under way to it, one
// message of each device, and what waited goes out in order once it is back.
// (With more than one of a device under way, every one of them failed.)
TEST_F(QvsSenderTest, ASilentServiceFailsOnlyWhatWasUnderWayAndTheRestFollowInOrder) {
  for (uint32_t id = 1; id <= 4; ++id) {
    ASSERT_TRUE(sender->Send(UploadNumbered(id, 1), "C12-A", true));
    ASSERT_TRUE(sender->Send(UploadNumbered(0x100 + id, 1), "C12-B", true));
  }
  ASSERT_TRUE(WaitUntil([&] { return Requests().size() == 8; }));
  ASSERT_TRUE(sim->WaitIdle(std::chrono::seconds(30)));
  sim->SetDeaf(true);
  for (uint32_t id = 0x11; id <= 0x13; ++id) {
    ASSERT_TRUE(sender->Send(UploadNumbered(id, 1), "C12-A", true));
    ASSERT_TRUE(sender->Send(UploadNumbered(0x100 + id, 1), "C12-B", true));
  }
  // The first of each device fails; each failure names the message and why.
  for (const char* first : {"keyValueRequest (ZMLid: 11) of 'C12-A' not delivered to QVS: "
                            "the transport gave up",
                            "keyValueRequest (ZMLid: 111) of 'C12-B' not delivered to QVS: "
                            "the transport gave up"})
    ASSERT_TRUE(qvn::test::LogCapture::Wait(first, 1, 60000)) << first;
  sim->SetDeaf(false);
  // The last of each device waited and arrives, after whatever of the second
  // got through, in order.
  ASSERT_TRUE(WaitUntil([&] { return IdsArrivedFrom(Requests(), "C12-A").back() == 0x13; },
                        std::chrono::seconds(60)));
  ASSERT_TRUE(WaitUntil([&] { return IdsArrivedFrom(Requests(), "C12-B").back() == 0x113; },
                        std::chrono::seconds(60)));
  for (const char* user : {"C12-A", "C12-B"}) {
    const std::vector<uint32_t> ids = IdsArrivedFrom(Requests(), user);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << user;
  }
  EXPECT_EQ(qvn::test::LogCapture::Count("of 'C12-A' not delivered to QVS", kLogError) +
                qvn::test::LogCapture::Count("of 'C12-B' not delivered to QVS", kLogError),
            static_cast<int>(6 - (Requests().size() - 8)));
}

// ---- Holding back and sending again, with a sink that records what it is
// handed and reports the delivery outcome the test gives.

class RecordingSink {
 public:
  ~RecordingSink() {
    for (CZKTDistribution* d : m_got) d->Release();
  }
  DistributionSink Sink() {
    return [this](CZKTDistribution* d) -> uint32_t {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_refuse) return 0;
      d->AddRef();
      m_got.push_back(d);
      return static_cast<uint32_t>(m_got.size());
    };
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_got.size();
  }
  // The call id of the nth hand-over, which makes its correlation key.
  int CallIdOf(size_t n) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_got.at(n)->callId;
  }
  // The DeviceSpecID or the id of what was handed over, in order.
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> names;
    for (CZKTDistribution* d : m_got) names.push_back(NameOf(d->GetPayload().ToString()));
    return names;
  }
  // The delivery of the nth hand-over ends with the status.
  void Finish(size_t n, int status) {
    CZKTDistribution* d = nullptr;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      d = m_got.at(n);
    }
    d->front()->SetStatusCode(status);
    d->front()->SetComplete();
    d->NotifyAddressFinished(d->front());
  }
  void Refuse(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refuse = on;
  }
  std::string Payload(size_t n) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_got.at(n)->GetPayload().ToString();
  }

 private:
  static std::string NameOf(const std::string& zml) {
    const size_t at = zml.find("<DeviceSpecID>");
    if (at != std::string::npos) return zml.substr(at + 14, zml.find('<', at + 14) - at - 14);
    const size_t id = zml.find("id=\"");
    return id == std::string::npos ? "?" : zml.substr(id + 4, zml.find('"', id + 4) - id - 4);
  }
  std::mutex m_mutex;
  std::vector<CZKTDistribution*> m_got;
  bool m_refuse = false;
};

CLoginData LoginNamed(const std::string& name) {
  CLoginData login;
  login.SetAction("Login");
  login.SetDeviceSpecID(name);
  return login;
}

CKeyValueResponseData ResponseWithId(uint32_t id) {
  CKeyValueResponseData response;
  response.SetId(id);
  response.objectName = "parameter";
  response.overallStatus = 200;
  return response;
}

// Held messages wait in their queues and go once the hold ends with a sink
// attached: the head of each queue at once, the next of a queue once the one
// before is answered. However many are held, none is refused.
TEST(QvsSenderHoldTest, HeldMessagesGoOutInOrderOnceReleasedWithASink) {
  CQvsSender sender;
  RecordingSink sink;
  EXPECT_FALSE(sender.Send(ResponseWithId(1), "", true)) << "nothing attached, nothing held";

  CQvsHold startUp(sender);
  EXPECT_TRUE(sender.Send(ResponseWithId(2), "", true));
  EXPECT_TRUE(sender.Send(ResponseWithId(3), "", true));
  EXPECT_TRUE(sender.Send(ResponseWithId(4), "C12-1", true));
  sender.Attach(sink.Sink());
  EXPECT_EQ(sink.Count(), 0u) << "still held";
  startUp.Release();
  startUp.Release();  // once only
  EXPECT_TRUE(sender.Send(ResponseWithId(5), "", true));
  EXPECT_EQ(sink.Names(), (std::vector<std::string>{"2", "4"}));
  sink.Finish(0, 200);
  sink.Finish(1, 200);
  EXPECT_EQ(sink.Names(), (std::vector<std::string>{"2", "4", "3"}));
  sink.Finish(2, 200);
  EXPECT_EQ(sink.Names(), (std::vector<std::string>{"2", "4", "3", "5"}));
  sink.Finish(3, 200);

  // Held while a sink is there: none refused, however many.
  {
    const CQvsHold request(sender);
    for (uint32_t i = 0; i < 300; ++i)
      EXPECT_TRUE(
          sender.Send(ResponseWithId(0x100 + i), "C12-" + std::to_string(i % 3), true));
    EXPECT_EQ(sender.QueuedCount(), 300u);
    EXPECT_EQ(sink.Count(), 4u);
  }
  EXPECT_EQ(sink.Count(), 7u) << "the head of each device's queue";
  EXPECT_EQ(sink.Names().back(), "102");

  // Detached, what waits is dropped; what is under way stays with the list;
  // the hold ends with it.
  CQvsHold dropped(sender);
  sender.Detach();
  EXPECT_EQ(sender.QueuedCount(), 3u);
  EXPECT_FALSE(sender.Send(ResponseWithId(7), "", true));
  EXPECT_EQ(sink.Count(), 7u);
}

class QvsRedeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvn::test::LogCapture::Install("device_app", kLogMaskGeneral);
    m_sender.Attach(m_sink.Sink());
  }
  void TearDown() override {
    m_sender.Detach();
    qvn::test::LogCapture::Uninstall();
  }
  bool SendLogin(const std::string& device, const std::string& name) {
    QvsSendOptions options;
    options.loginOf = device;
    return m_sender.Send(LoginNamed(name), device, false, options);
  }
  bool SendLogout(const std::string& device, const std::string& name) {
    CLoginData logout = LoginNamed(name);
    logout.SetAction("Logout");
    QvsSendOptions options;
    options.loginOf = device;
    options.logout = true;
    return m_sender.Send(logout, device, false, options);
  }
  // Ends with what was handed over since `from`, once a message of a device
  // of its own has failed and been sent again: a redelivery due before it
  // has been made by then.
  std::vector<std::string> SentBeforeAProbe(size_t from) {
    EXPECT_TRUE(SendLogin("probe", "probe"));
    const size_t probe = m_sink.Count() - 1;
    m_sink.Finish(probe, kResultZlnFailure);
    EXPECT_TRUE(qvn::test::WaitUntil([&] { return m_sink.Count() > probe + 1; }));
    std::vector<std::string> names = m_sink.Names();
    EXPECT_EQ(names.back(), "probe");
    m_sink.Finish(names.size() - 1, 200);
    return std::vector<std::string>(names.begin() + from, names.end() - 2);
  }

  // A place left unfilled at the head of its queue is given up after 100 ms.
  CQvsSender m_sender{kManagementServiceAddress, 20, 100};
  RecordingSink m_sink;
};

TEST_F(QvsRedeliveryTest, FailedDeliveryIsSentAgainAndAnyAnswerEndsIt) {
  struct Case {
    int status;
    bool again;
  };
  const Case cases[] = {{kResultZlnFailure, true},  {kResultNoAccept, true},
                        {kResultZfwTimeout, true},  {kResultSendFailed, true},
                        {200, false},               {400, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const size_t from = m_sink.Count();
    ASSERT_TRUE(SendLogin("C12-1", "L"));
    m_sink.Finish(from, c.status);
    if (c.again) {
      ASSERT_TRUE(qvn::test::WaitUntil([&] { return m_sink.Count() == from + 2; }));
      EXPECT_EQ(m_sink.Names()[from + 1], "L");
      m_sink.Finish(from + 1, 200);
      EXPECT_EQ(SentBeforeAProbe(from + 2), std::vector<std::string>{});
    } else {
      EXPECT_EQ(SentBeforeAProbe(from + 1), std::vector<std::string>{});
    }
  }
}

// A login state whose delivery failed keeps its place at the head of its
// device's queue: what the device made after it waits, and goes after it.
// One with a later login state of its device right behind it is not sent
// again: the later one goes instead.
TEST_F(QvsRedeliveryTest, AFailedLoginStateKeepsItsPlaceUnlessALaterOneFollowsIt) {
  ASSERT_TRUE(SendLogin("C12-1", "first"));
  ASSERT_TRUE(m_sender.Send(ResponseWithId(0x11), "C12-1", true));
  m_sink.Finish(0, kResultZlnFailure);
  ASSERT_TRUE(qvn::test::WaitUntil([&] { return m_sink.Count() == 2; }));
  EXPECT_EQ(m_sink.Names(), (std::vector<std::string>{"first", "first"}));
  m_sink.Finish(1, 200);
  EXPECT_EQ(m_sink.Names(), (std::vector<std::string>{"first", "first", "11"}));
  m_sink.Finish(2, 200);

  // A Logout made before the Login's failure is known.
  size_t from = m_sink.Count();
  ASSERT_TRUE(SendLogin("C12-1", "login"));
  ASSERT_TRUE(SendLogout("C12-1", "logout"));
  m_sink.Finish(from, kResultZlnFailure);
  EXPECT_EQ(m_sink.Names().back(), "logout");
  m_sink.Finish(from + 1, 200);
  EXPECT_EQ(SentBeforeAProbe(from + 2), std::vector<std::string>{});

  // A newer Login behind an older one; another device's is its own.
  from = m_sink.Count();
  ASSERT_TRUE(SendLogin("C12-1", "old"));
  ASSERT_TRUE(SendLogin("C12-2", "other"));
  ASSERT_TRUE(SendLogin("C12-1", "new"));
  EXPECT_EQ(m_sink.Count(), from + 2);
  m_sink.Finish(from, kResultZlnFailure);
  m_sink.Finish(from + 1, kResultZlnFailure);
  ASSERT_TRUE(qvn::test::WaitUntil([&] { return m_sink.Count() == from + 4; }));
  const std::vector<std::string> names = m_sink.Names();
  EXPECT_EQ(std::set<std::string>(names.begin() + from + 2, names.end()),
            (std::set<std::string>{"other", "new"}));
  m_sink.Finish(from + 2, 200);
  m_sink.Finish(from + 3, 200);
  EXPECT_EQ(SentBeforeAProbe(from + 4), std::vector<std::string>{});
  EXPECT_EQ(qvn::test::LogCapture::Count("not delivered to QVS", kLogError), 0);
}

// A login state is sent again until it arrives: after its attempts, one
// ERROR line says it has not; a message the list has no place for waits and
// goes once a place frees.
TEST_F(QvsRedeliveryTest, ALoginStateIsSentAgainUntilItArrivesWithOneErrorLine) {
  ASSERT_TRUE(SendLogin("C12-1", "L"));
  for (int attempt = 0; attempt < CQvsSender::kRedeliveries + 3; ++attempt) {
    const size_t n = m_sink.Count();
    m_sink.Finish(n - 1, kResultZfwTimeout);
    ASSERT_TRUE(qvn::test::WaitUntil([&] { return m_sink.Count() == n + 1; }));
  }
  EXPECT_EQ(qvn::test::LogCapture::Count("Login of 'C12-1' not delivered after 6 attempts",
                                         kLogError),
            1);
  EXPECT_EQ(qvn::test::LogCapture::Count("", kLogError), 1);
  m_sink.Finish(m_sink.Count() - 1, 200);
  EXPECT_EQ(SentBeforeAProbe(m_sink.Count()), std::vector<std::string>{});

  const size_t before = m_sink.Count();
  m_sink.Refuse(true);
  EXPECT_TRUE(SendLogin("C12-3", "waits"));
  EXPECT_EQ(m_sink.Count(), before);
  m_sink.Refuse(false);
  EXPECT_TRUE(SendLogin("C12-4", "other"));
  const std::vector<std::string> names = m_sink.Names();
  EXPECT_EQ(std::set<std::string>(names.begin() + static_cast<long>(before), names.end()),
            (std::set<std::string>{"waits", "other"}));
}

// While a device's message is under way, its later login states keep at
// most one waiting: a newer one replaces one still unsent, and a Logout
// cancels a Login the service never heard of. A status outdates an equal
// one still waiting. So a long silence with a device going in and out holds
// a bounded number of messages, and the last state of each device goes.
TEST_F(QvsRedeliveryTest, LaterStatesReplaceWhatWaitsUnsent) {
  ASSERT_TRUE(SendLogin("C12-1", "L1"));
  for (int cycle = 2; cycle < 12; ++cycle) {
    ASSERT_TRUE(SendLogout("C12-1", "O" + std::to_string(cycle)));
    ASSERT_TRUE(SendLogin("C12-1", "L" + std::to_string(cycle)));
  }
  ASSERT_TRUE(SendLogout("C12-1", "O12"));
  EXPECT_EQ(m_sender.QueuedCount(), 2u);
  m_sink.Finish(0, 200);
  EXPECT_EQ(m_sink.Names(), (std::vector<std::string>{"L1", "O12"}));
  m_sink.Finish(1, 200);

  // Held at the start: a Login and its Logout that never went out.
  {
    const CQvsHold startUp(m_sender);
    ASSERT_TRUE(SendLogin("C12-2", "in"));
    ASSERT_TRUE(SendLogout("C12-2", "out"));
    EXPECT_EQ(m_sender.QueuedCount(), 0u);
  }
  EXPECT_EQ(m_sink.Count(), 2u);

  QvsSendOptions status;
  status.sameAs = "CONNECTED";
  for (uint32_t id = 0x21; id <= 0x25; ++id)
    ASSERT_TRUE(m_sender.Send(ResponseWithId(id), "", true, status));
  EXPECT_EQ(m_sender.QueuedCount(), 2u);
  m_sink.Finish(2, 200);
  EXPECT_EQ(m_sink.Names().back(), "25");
  m_sink.Finish(3, 200);
  EXPECT_EQ(m_sender.QueuedCount(), 0u);
}

// ---- The budget

// A reserved place waits for its message behind what its queue holds, but
// one left unfilled at the head is given up after its bound, with one ERROR
// line, and what waits behind it goes; its message, made late, goes last.
TEST_F(QvsRedeliveryTest, APlaceNothingFillsIsGivenUpAndItsMessageMadeLateGoesLast) {
  ASSERT_TRUE(m_sender.Send(ResponseWithId(0x10), "C12-1", true));
  const uint64_t place = m_sender.Reserve("C12-1");
  ASSERT_NE(place, 0u);
  ASSERT_TRUE(m_sender.Send(ResponseWithId(0x11), "C12-1", true));
  m_sink.Finish(0, 200);
  ASSERT_TRUE(qvn::test::WaitUntil([&] { return m_sink.Count() == 2; }, 10000));
  EXPECT_EQ(m_sink.Names(), (std::vector<std::string>{"10", "11"}));
  EXPECT_EQ(qvn::test::LogCapture::Count(
                "A place in the send queue of 'C12-1' given up: nothing filled it within 100 ms",
                kLogError),
            1);
  m_sender.Fill("C12-1", place, ResponseWithId(0x12), true);
  EXPECT_EQ(m_sink.Count(), 2u) << "behind what is under way";
  m_sink.Finish(1, 200);
  EXPECT_EQ(m_sink.Names(), (std::vector<std::string>{"10", "11", "12"}));
  m_sink.Finish(2, 200);
  EXPECT_EQ(m_sender.QueuedCount(), 0u);

  // A place filled in time keeps its turn.
  ASSERT_TRUE(m_sender.Send(ResponseWithId(0x13), "C12-1", true));
  const uint64_t kept = m_sender.Reserve("C12-1");
  ASSERT_TRUE(m_sender.Send(ResponseWithId(0x15), "C12-1", true));
  m_sender.Fill("C12-1", kept, ResponseWithId(0x14), true);
  m_sink.Finish(3, 200);
  m_sink.Finish(4, 200);
  EXPECT_EQ(m_sink.Names(), (std::vector<std::string>{"10", "11", "12", "13", "14", "15"}));
  m_sink.Finish(5, 200);
  EXPECT_EQ(m_sender.QueuedCount(), 0u);
}

TEST(QvsBudgetTest, DecidesEachAskFromTheLoad) {
  using B = CQvsBudget;
  struct Case {
    const char* name;
    QvsAsk ask;
    QvsLoad load;
    QvsVerdict verdict;
  };
  QvsLoad running;
  running.attached = true;
  running.listFree = B::kListPlaces;
  const auto with = [&](const std::function<void(QvsLoad&)>& change) {
    QvsLoad load = running;
    change(load);
    return load;
  };
  const Case cases[] = {
      {"a head, room", QvsAsk::kMessage, running, QvsVerdict::kHandOver},
      {"behind its device's messages", QvsAsk::kMessage, with([](QvsLoad& l) { l.ahead = 1; }),
       QvsVerdict::kWait},
      {"held", QvsAsk::kMessage, with([](QvsLoad& l) { l.held = true; }), QvsVerdict::kWait},
      {"held before any sink", QvsAsk::kMessage,
       with([](QvsLoad& l) { l.held = true, l.attached = false; }), QvsVerdict::kWait},
      {"the list full", QvsAsk::kMessage, with([](QvsLoad& l) { l.listFree = 0; }),
       QvsVerdict::kWait},
      {"a full device queue still takes its messages", QvsAsk::kMessage,
       with([](QvsLoad& l) { l.queued = B::kAllQueued, l.ahead = B::kDeviceQueued; }),
       QvsVerdict::kWait},
      {"a queue at its limit", QvsAsk::kMessage,
       with([](QvsLoad& l) { l.ahead = B::kQueueLimit; }), QvsVerdict::kRefuse},
      {"not running", QvsAsk::kMessage, with([](QvsLoad& l) { l.attached = false; }),
       QvsVerdict::kRefuse},
      {"a report, room", QvsAsk::kReport,
       with([](QvsLoad& l) { l.listFree = B::kKeptFromReports; }), QvsVerdict::kHandOver},
      {"a report, the list busy", QvsAsk::kReport,
       with([](QvsLoad& l) { l.listFree = B::kKeptFromReports - 1; }), QvsVerdict::kPassOver},
      {"a report, held", QvsAsk::kReport, with([](QvsLoad& l) { l.held = true; }),
       QvsVerdict::kPassOver},
      {"a request, room", QvsAsk::kRequest,
       with([](QvsLoad& l) { l.queued = B::kDeviceQueued - 1, l.allQueued = B::kAllQueued - 1; }),
       QvsVerdict::kHandOver},
      {"a request, its device's queue full", QvsAsk::kRequest,
       with([](QvsLoad& l) { l.queued = B::kDeviceQueued; }), QvsVerdict::kRefuse},
      {"a request, every queue full", QvsAsk::kRequest,
       with([](QvsLoad& l) { l.allQueued = B::kAllQueued; }), QvsVerdict::kRefuse},
      {"a request, the list full", QvsAsk::kRequest, with([](QvsLoad& l) { l.listFree = 0; }),
       QvsVerdict::kHandOver},
  };
  for (const Case& c : cases) {
    const QvsDecision decision = CQvsBudget::Decide(c.ask, c.load);
    EXPECT_EQ(decision.verdict, c.verdict) << c.name;
    EXPECT_EQ(decision.why == nullptr, c.verdict == QvsVerdict::kHandOver) << c.name;
  }
}

// ---- Received key/value requests

// A received service whose answers are recorded, with the number of
// messages handed over when each was given.
class AnswerRecorder : public CZFWService {
 public:
  explicit AnswerRecorder(RecordingSink& sink) : m_sink(sink) {}
  bool SendCompletion(bool) override {
    answers.push_back("Completion@" + std::to_string(m_sink.Count()));
    return true;
  }
  bool SendFailure(ZfwCode code, bool) override {
    answers.push_back(std::to_string(static_cast<int>(code)) + "@" +
                      std::to_string(m_sink.Count()));
    return true;
  }
  std::vector<std::string> answers;

 private:
  RecordingSink& m_sink;
};

// The device side of a request, scripted.
struct ScriptedAccess : IParameterAccess {
  bool KnowsDevice() override { return true; }
  bool ReadAll() override { return read ? read() : false; }
  bool ResetAll() override { return false; }
  bool Write(const std::map<std::string, std::string>&, bool) override {
    return write ? write() : false;
  }
  void InvalidateDefinitions() override {}
  bool RefusedForNow() const override { return busy; }
  std::function<bool()> read;
  std::function<bool()> write;
  bool busy = false;
};

class KeyValueRequestsTest : public QvsRedeliveryTest {
 protected:
  // Handles a request with the actions for C12-1; its answers.
  std::vector<std::string> Handle(std::vector<CKeyValueAction> actions) {
    CKeyValueRequestData request;
    request.SetId(0x42);
    request.objectName = "parameter";
    request.actions = std::move(actions);
    auto* service = new AnswerRecorder(m_sink);  // reference counted
    if (m_service) m_service->Release();
    m_service = service;
    requests.Handle(*service, request, "C12-1", batch, access);
    return service->answers;
  }
  void TearDown() override {
    if (m_service) m_service->Release();
    QvsRedeliveryTest::TearDown();
  }
  std::vector<std::string> Answers() const { return m_service->answers; }
  // The OverallStatus of the nth hand-over, a keyValueResponse.
  int StatusOf(size_t n) {
    return static_cast<int>(CKeyValueResponseData(m_sink.Payload(n), false).overallStatus);
  }
  bool SendValues() {
    CKeyValueRequestData values;
    values.SetId(0x77);
    values.objectName = "parameter";
    return requests.SendValues(values, "C12-1");
  }

  CKeyValueRequests requests{m_sender};
  CKeyValueBatch batch{100};
  ScriptedAccess access;
  AnswerRecorder* m_service = nullptr;
};

CKeyValueAction ReadAllAction() {
  CKeyValueAction a;
  a.type = kKeyValueReadAll;
  return a;
}
CKeyValueAction SetAction(const std::string& key, const std::string& value) {
  CKeyValueAction a;
  a.type = kKeyValueSet;
  a.key = key;
  a.value = value;
  return a;
}

// A read over the line: Completion at once; its values when they come, and
// its keyValueResponse 200 only once they were accepted.
TEST_F(KeyValueRequestsTest, AReadOverTheLineHasItsResponseAfterItsValues) {
  access.read = [] { return true; };
  EXPECT_EQ(Handle({ReadAllAction()}), std::vector<std::string>{"Completion@0"});
  EXPECT_EQ(m_sink.Count(), 0u);
  ASSERT_TRUE(SendValues());
  EXPECT_EQ(m_sink.Names(), std::vector<std::string>{"77"});
  m_sink.Finish(0, 200);
  EXPECT_EQ(m_sink.Names(), (std::vector<std::string>{"77", "42"}));
  EXPECT_EQ(StatusOf(1), 200);
  m_sink.Finish(1, 200);

  // Its values given up: 400. Its read failed: 400, without values.
  EXPECT_EQ(Handle({ReadAllAction()}), std::vector<std::string>{"Completion@2"});
  ASSERT_TRUE(SendValues());
  m_sink.Finish(2, kResultZlnFailure);
  EXPECT_EQ(StatusOf(3), 400);
  m_sink.Finish(3, 200);
  EXPECT_EQ(Handle({ReadAllAction()}), std::vector<std::string>{"Completion@4"});
  requests.ReadFailed("C12-1");
  EXPECT_EQ(StatusOf(4), 400);
  m_sink.Finish(4, 200);
  EXPECT_EQ(m_sender.QueuedCount(), 0u);
}

// A read answered from what the program holds sends its values while it is
// handled: its Completion waits until they were accepted, and its
// keyValueResponse follows; values given up make it 320, with nothing after.
TEST_F(KeyValueRequestsTest, AReadFromWhatIsHeldIsAnsweredAfterItsValues) {
  access.read = [this] { return SendValues(); };
  EXPECT_EQ(Handle({ReadAllAction()}), std::vector<std::string>{});
  EXPECT_EQ(m_sink.Names(), std::vector<std::string>{"77"});
  m_sink.Finish(0, 200);
  EXPECT_EQ(Answers(), std::vector<std::string>{"Completion@1"});
  EXPECT_EQ(m_sink.Names(), (std::vector<std::string>{"77", "42"}));
  EXPECT_EQ(StatusOf(1), 200);
  m_sink.Finish(1, 200);

  EXPECT_EQ(Handle({ReadAllAction()}), std::vector<std::string>{});
  m_sink.Finish(2, kResultZfwTimeout);
  EXPECT_EQ(Answers(), std::vector<std::string>{"320@3"});
  EXPECT_EQ(m_sink.Count(), 3u);
  EXPECT_EQ(m_sender.QueuedCount(), 0u);
}

// A read the busy device refuses can still be taken by values of the read
// under way, which come from the line meanwhile. It has its values then: it
// is answered as a read that started, Completion once they are accepted and
// its keyValueResponse in the place kept behind them, and what the device
// makes after it goes. (It was answered 400 and its place was never
// filled: the device's queue waited for ever.)
TEST_F(KeyValueRequestsTest, AReadRefusedAfterValuesTookItLeavesItsDeviceQueueGoing) {
  access.read = [this] {
    EXPECT_TRUE(SendValues());
    return false;
  };
  EXPECT_EQ(Handle({ReadAllAction()}), std::vector<std::string>{});
  m_sink.Finish(0, 200);
  EXPECT_EQ(Answers(), std::vector<std::string>{"Completion@1"});
  EXPECT_EQ(StatusOf(1), 200);
  ASSERT_TRUE(m_sender.Send(ResponseWithId(0x11), "C12-1", true));
  m_sink.Finish(1, 200);
  ASSERT_TRUE(qvn::test::WaitUntil([&] { return m_sink.Count() == 3; }, 5000))
      << "the device's queue waits for ever";
  EXPECT_EQ(m_sink.Names(), (std::vector<std::string>{"77", "42", "11"}));
  m_sink.Finish(2, 200);
  EXPECT_EQ(m_sender.QueuedCount(), 0u);
}

// A request is refused (320, ERROR line, the device side not asked) while
// its device's queue is full, counted with the requests still open; a write
// refused only for now is 320 too; a result made while the request is
// handled goes after its answer.
TEST_F(KeyValueRequestsTest, RefusalsAndResultsFollowTheAnswer) {
  int writes = 0;
  access.write = [&] {
    ++writes;
    return requests.SendResult("C12-1", 0x42, kZfwOk);
  };
  EXPECT_EQ(Handle({SetAction("a", "1")}), std::vector<std::string>{"Completion@0"});
  EXPECT_EQ(m_sink.Names(), std::vector<std::string>{"42"}) << "after its answer";
  m_sink.Finish(0, 200);

  access.write = [&] { return false; };
  access.busy = true;
  EXPECT_EQ(Handle({SetAction("a", "1")}), std::vector<std::string>{"320@1"});
  access.busy = false;

  // Lines held open: reads over the line, each holding its room.
  access.read = [] { return true; };
  for (size_t n = 1; n < CQvsBudget::kDeviceQueued; ++n) {
      Handle({ReadAllAction()});
  }
  EXPECT_EQ(Handle({ReadAllAction()}), std::vector<std::string>{"Completion@1"});
  access.write = [&] {
    ++writes;
    return true;
  };
  EXPECT_EQ(Handle({SetAction("b", "2")}), std::vector<std::string>{"320@1"});
  EXPECT_EQ(writes, 1) << "not asked";
  EXPECT_EQ(qvn::test::LogCapture::Count(
                "keyValueRequest (ZMLid: 42) for 'C12-1' refused with 320: its device's send "
                "queue is full",
                kLogError),
            1);
  // Their values answer them all, one keyValueResponse after another.
  ASSERT_TRUE(SendValues());
  for (size_t n = 1; n < 2 + CQvsBudget::kDeviceQueued; ++n) {
    ASSERT_EQ(m_sink.Count(), n + 1);
    m_sink.Finish(n, 200);
  }
  EXPECT_EQ(m_sender.QueuedCount(), 0u);
}

// One device's messages share a call id, another device's differ, and each
// unordered report (a progress percentage) has one of its own; while the
// list is busy, such a report is passed over, with one line for a run of
// them, and the messages that matter keep their places.
TEST_F(QvsRedeliveryTest, ProgressReportsGoOnKeysOfTheirOwnAndGiveWayWhenTheQueueIsBusy) {
  size_t room = 80;
  m_sender.SetRoom([&room] { return room; });
  QvsSendOptions report;
  report.unordered = true;
  ASSERT_TRUE(m_sender.Send(ResponseWithId(1), "C12-1", true));
  ASSERT_TRUE(m_sender.Send(ResponseWithId(2), "C12-1", true));
  ASSERT_TRUE(m_sender.Send(ResponseWithId(3), "C12-2", true));
  ASSERT_TRUE(m_sender.Send(ResponseWithId(4), "", true, report));
  ASSERT_TRUE(m_sender.Send(ResponseWithId(5), "", true, report));
  ASSERT_TRUE(m_sender.Send(ResponseWithId(6), "", true));
  EXPECT_EQ(m_sink.Names(), (std::vector<std::string>{"1", "3", "4", "5", "6"}));
  m_sink.Finish(0, 200);
  EXPECT_EQ(m_sink.Names().back(), "2");
  EXPECT_EQ(m_sink.CallIdOf(0), m_sink.CallIdOf(5));
  EXPECT_NE(m_sink.CallIdOf(0), m_sink.CallIdOf(1));
  EXPECT_NE(m_sink.CallIdOf(2), m_sink.CallIdOf(3));
  EXPECT_EQ(m_sink.CallIdOf(4), 0) << "the program's own statuses keep their order";
  m_sink.Finish(5, 200);

  room = CQvsBudget::kKeptFromReports - 1;
  const int before = qvn::test::LogCapture::Count("passed over");
  for (uint32_t id = 7; id <= 9; ++id) EXPECT_TRUE(m_sender.Send(ResponseWithId(id), "", true, report));
  EXPECT_EQ(m_sink.Count(), 6u);
  EXPECT_EQ(qvn::test::LogCapture::Count("passed over") - before, 1);
  ASSERT_TRUE(m_sender.Send(ResponseWithId(10), "C12-1", true));
  EXPECT_EQ(m_sink.Count(), 7u) << "a device's message is not a report";

  room = CQvsBudget::kKeptFromReports;
  ASSERT_TRUE(m_sender.Send(ResponseWithId(11), "", true, report));
  EXPECT_EQ(m_sink.Count(), 8u);
  m_sender.SetRoom(nullptr);
}

// ---- Key/value batches

struct FakeAccess : IParameterAccess {
  bool KnowsDevice() override { return known; }
  bool ReadAll() override {
    calls.push_back("read");
    return answer;
  }
  bool ResetAll() override {
    calls.push_back("reset");
    return answer;
  }
  bool Write(const std::map<std::string, std::string>& values, bool reset) override {
    std::string text = reset ? "write+reset" : "write";
    for (const auto& [k, v] : values) text += " " + k + "=" + v;
    calls.push_back(text);
    return answer;
  }
  void InvalidateDefinitions() override { calls.push_back("invalidate"); }

  bool answer = true;
  bool known = true;
  std::vector<std::string> calls;
};

CKeyValueAction Act(int type, const std::string& key = "", const std::string& value = "") {
  CKeyValueAction a;
  a.type = type;
  a.key = key;
  a.value = value;
  return a;
}

CKeyValueRequestData Request(std::vector<CKeyValueAction> actions) {
  CKeyValueRequestData r;
  r.SetId(1);
  r.objectName = "parameter";
  r.actions = std::move(actions);
  return r;
}

TEST(KeyValueBatchTest, RequestsAnsweredAndDeviceCallsInTurn) {
  using A = KeyValueAnswer;
  struct Step {
    std::vector<CKeyValueAction> actions;
    bool deviceAnswer;
    A answer;
    std::vector<std::string> calls;  // the device calls of this request
    std::string device = "X";         // the device the request is addressed to
    std::string loggedOut = "";       // a device logged out before the request
    bool known = true;                // the device side knows the device
    bool refreshed = false;           // the service asked for every device before
    uint32_t id = 0;                  // the request's id; 0: its step's number
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    size_t maxDevices = CKeyValueBatch::kDefaultMaxDevices;
    size_t maxNames = 4096;
  };
  const Case cases[] = {
      {"read all",
       {{{Act(kKeyValueReadAll)}, true, A::kCompletionAndStatus200, {"read"}}}},
      {"read all refused", {{{Act(kKeyValueReadAll)}, false, A::kFailure400, {"read"}}}},
      {"read all ends the walk",
       {{{Act(kKeyValueReadAll), Act(kKeyValueSet, "a", "1")}, true, A::kCompletionAndStatus200,
         {"read"}},
        {{}, true, A::kCompletion, {}}}},
      {"reset outside a batch", {{{Act(kKeyValueResetAll)}, true, A::kCompletion, {"reset"}}}},
      {"reset v2 refused outside a batch",
       {{{Act(kKeyValueResetAllV2)}, false, A::kFailure400, {"reset"}}}},
      {"set outside a batch writes at once, last value wins",
       {{{Act(kKeyValueSet, "a", "1"), Act(kKeyValueSet, "a", "2"), Act(kKeyValueGet, "x"),
          Act(kKeyValueRemove, "y")},
         true, A::kCompletion, {"write a=2"}}}},
      {"write refused",
       {{{Act(kKeyValueSet, "a", "1")}, false, A::kFailure400, {"write a=1"}},
        {{Act(kKeyValueSet, "b", "2")}, true, A::kCompletion, {"write b=2"}}}},
      {"batch over two requests",
       {{{Act(kKeyValueSynchronized), Act(kKeyValueSet, "a", "1")}, true,
         A::kCompletionAndStatus200, {}},
        {{Act(kKeyValueSet, "b", "2"), Act(kKeyValueCompleted)}, true, A::kCompletion,
         {"write a=1 b=2", "invalidate"}}}},
      {"batch with a reset in it",
       {{{Act(kKeyValueSynchronized), Act(kKeyValueSet, "a", "1"), Act(kKeyValueResetAll),
          Act(kKeyValueSet, "b", "2"), Act(kKeyValueCompleted)},
         true, A::kCompletion, {"write+reset a=1 b=2", "invalidate"}},
        {{Act(kKeyValueSet, "c", "3")}, true, A::kCompletion, {"write c=3"}}}},
      {"empty open batch answers 200",
       {{{Act(kKeyValueSynchronized)}, true, A::kCompletionAndStatus200, {}}}},
      {"synchronized again drops what was gathered",
       {{{Act(kKeyValueSynchronized), Act(kKeyValueSet, "a", "1")}, true,
         A::kCompletionAndStatus200, {}},
        {{Act(kKeyValueSynchronized), Act(kKeyValueSet, "b", "2"), Act(kKeyValueCompleted)},
         true, A::kCompletion, {"write b=2", "invalidate"}}}},
      {"read inside a batch keeps the batch",
       {{{Act(kKeyValueSynchronized), Act(kKeyValueSet, "a", "1")}, true,
         A::kCompletionAndStatus200, {}},
        {{Act(kKeyValueReadAll)}, true, A::kCompletionAndStatus200, {"read"}},
        {{Act(kKeyValueCompleted)}, true, A::kCompletion, {"write a=1", "invalidate"}}}},
      {"empty request", {{{}, true, A::kCompletion, {}}}},
      {"values before a read or reset outside a batch are not written later",
       {{{Act(kKeyValueSet, "Channel", "9"), Act(kKeyValueReadAll)}, true,
         A::kCompletionAndStatus200, {"read"}},
        {{Act(kKeyValueSet, "Volume", "3")}, true, A::kCompletion, {"write Volume=3"}, "Y"},
        {{Act(kKeyValueSet, "Channel", "9"), Act(kKeyValueResetAll)}, true, A::kCompletion,
         {"reset"}},
        {{Act(kKeyValueSet, "Volume", "4")}, true, A::kCompletion, {"write Volume=4"}, "Y"}}},
      {"a new batch does not inherit the reset of one never completed",
       {{{Act(kKeyValueSynchronized), Act(kKeyValueResetAll)}, true, A::kCompletionAndStatus200,
         {}},
        {{Act(kKeyValueSynchronized), Act(kKeyValueSet, "Volume", "3"), Act(kKeyValueCompleted)},
         true, A::kCompletion, {"write Volume=3", "invalidate"}}}},
      {"another device's write during an open batch is its own",
       {{{Act(kKeyValueSynchronized), Act(kKeyValueSet, "a", "1")}, true,
         A::kCompletionAndStatus200, {}},
        {{Act(kKeyValueSet, "b", "2")}, true, A::kCompletion, {"write b=2"}, "Y"},
        {{Act(kKeyValueSet, "c", "3"), Act(kKeyValueCompleted)}, true, A::kCompletion,
         {"write a=1 c=3", "invalidate"}},
        {{Act(kKeyValueSet, "b", "2")}, true, A::kCompletion, {"write b=2"}, "Y"}}},
      {"another device's read during an open batch is served and the batch goes on",
       {{{Act(kKeyValueSynchronized), Act(kKeyValueSet, "a", "1")}, true,
         A::kCompletionAndStatus200, {}},
        {{Act(kKeyValueReadAll)}, true, A::kCompletionAndStatus200, {"read"}, "Y"},
        {{Act(kKeyValueReadAll)}, false, A::kFailure400, {"read"}, "Y"},
        {{Act(kKeyValueSet, "c", "3"), Act(kKeyValueCompleted)}, true, A::kCompletion,
         {"write a=1 c=3", "invalidate"}}}},
      {"another device's batch during an open batch is its own",
       {{{Act(kKeyValueSynchronized), Act(kKeyValueResetAll), Act(kKeyValueSet, "a", "1")}, true,
         A::kCompletionAndStatus200, {}},
        {{Act(kKeyValueSynchronized), Act(kKeyValueSet, "b", "2")}, true,
         A::kCompletionAndStatus200, {}, "Y"},
        {{Act(kKeyValueSet, "c", "3")}, true, A::kCompletionAndStatus200, {}, "Y"},
        {{Act(kKeyValueCompleted)}, true, A::kCompletion, {"write b=2 c=3", "invalidate"}, "Y"},
        {{Act(kKeyValueCompleted)}, true, A::kCompletion, {"write+reset a=1", "invalidate"}}}},
      {"a batch never completed leaves other devices served",
       {{{Act(kKeyValueSynchronized), Act(kKeyValueSet, "a", "1")}, true,
         A::kCompletionAndStatus200, {}},
        {{Act(kKeyValueReadAll)}, true, A::kCompletionAndStatus200, {"read"}, "Y"},
        {{Act(kKeyValueSynchronized), Act(kKeyValueSet, "b", "2"), Act(kKeyValueCompleted)}, true,
         A::kCompletion, {"write b=2", "invalidate"}, "Y"},
        {{Act(kKeyValueResetAll)}, true, A::kCompletion, {"reset"}, "Z"}}},
      {"a logout drops the device's open batch, whose completion is refused",
       {{{Act(kKeyValueSynchronized), Act(kKeyValueSet, "a", "1"), Act(kKeyValueResetAll)}, true,
         A::kCompletionAndStatus200, {}},
        {{Act(kKeyValueSet, "b", "2"), Act(kKeyValueCompleted)}, true, A::kFailure400, {}, "X",
         "X"},
        {{Act(kKeyValueSet, "b", "2")}, true, A::kCompletion, {"write b=2"}},
        {{Act(kKeyValueSet, "b", "2"), Act(kKeyValueCompleted)}, true, A::kCompletion,
         {"write b=2", "invalidate"}},
        {{Act(kKeyValueSynchronized), Act(kKeyValueSet, "a", "1"), Act(kKeyValueResetAll)}, true,
         A::kCompletionAndStatus200, {}},
        {{Act(kKeyValueSet, "b", "2"), Act(kKeyValueCompleted)}, true, A::kCompletion,
         {"write+reset a=1 b=2", "invalidate"}}}},
      {"a batch cut by a refresh: its close is refused, and later requests ending in completed "
       "are not",
       {{{Act(kKeyValueSynchronized), Act(kKeyValueSet, "a", "1")}, true,
         A::kCompletionAndStatus200, {}},
        {{Act(kKeyValueSet, "b", "2")}, true, A::kCompletionAndStatus200, {}},
        {{Act(kKeyValueSet, "c", "3"), Act(kKeyValueCompleted)}, true, A::kFailure400, {}, "X",
         "", true, true},
        {{Act(kKeyValueSet, "d", "4")}, true, A::kCompletion, {"write d=4"}},
        {{Act(kKeyValueCompleted)}, true, A::kCompletion, {}},
        {{Act(kKeyValueResetAll)}, true, A::kCompletion, {"reset"}},
        {{Act(kKeyValueCompleted)}, true, A::kCompletion, {}},
        {{Act(kKeyValueSynchronized), Act(kKeyValueSet, "a", "1")}, true,
         A::kCompletionAndStatus200, {}},
        {{Act(kKeyValueSet, "b", "2")}, true, A::kCompletionAndStatus200, {}, "X", "", true,
         false},
        {{Act(kKeyValueSet, "c", "3"), Act(kKeyValueCompleted)}, true, A::kCompletion,
         {"write a=1 b=2 c=3", "invalidate"}},
        {{Act(kKeyValueCompleted)}, true, A::kCompletion, {}}}},
      {"a batch cut by a logout and one cut by a refresh: each completion refused, others served",
       {{{Act(kKeyValueSynchronized), Act(kKeyValueSet, "a", "1")}, true,
         A::kCompletionAndStatus200, {}},
        {{Act(kKeyValueSynchronized), Act(kKeyValueSet, "b", "2")}, true,
         A::kCompletionAndStatus200, {}, "Y", "X"},
        {{Act(kKeyValueSet, "c", "3"), Act(kKeyValueCompleted)}, true, A::kFailure400, {}, "Y",
         "", true, true},
        {{Act(kKeyValueSet, "c", "3"), Act(kKeyValueCompleted)}, true, A::kFailure400, {}},
        {{Act(kKeyValueSynchronized), Act(kKeyValueSet, "e", "5"), Act(kKeyValueCompleted)}, true,
         A::kCompletion, {"write e=5", "invalidate"}, "Z"}}},
      // The device's own upload is "set" actions, "UserID" among them, and a
      // final "completed": the shape of a write-back.
      {"after a cut batch's close is refused a write-back is written, and the close sent again "
       "is refused, also inside the batch sent again",
       {{{Act(kKeyValueSynchronized), Act(kKeyValueSet, "a", "1")}, true,
         A::kCompletionAndStatus200, {}},
        {{Act(kKeyValueSet, "b", "2"), Act(kKeyValueCompleted)}, true, A::kFailure400, {}, "X",
         "", true, true},
        {{Act(kKeyValueSet, "a", "0"), Act(kKeyValueSet, "UserID", "X"), Act(kKeyValueCompleted)},
         true, A::kCompletion, {"write UserID=X a=0", "invalidate"}},
        {{Act(kKeyValueSet, "b", "2"), Act(kKeyValueCompleted)}, true, A::kFailure400, {}, "X",
         "", true, false, 2},
        {{Act(kKeyValueSynchronized), Act(kKeyValueSet, "a", "1")}, true,
         A::kCompletionAndStatus200, {}},
        {{Act(kKeyValueSet, "b", "2"), Act(kKeyValueCompleted)}, true, A::kFailure400, {}, "X",
         "", true, false, 2},
        {{Act(kKeyValueSet, "b", "2"), Act(kKeyValueCompleted)}, true, A::kCompletion,
         {"write a=1 b=2", "invalidate"}}}},
      {"a refresh in the middle of the batch sent again: each close refused once, the first "
       "sent again not taken for the second",
       {{{Act(kKeyValueSynchronized), Act(kKeyValueSet, "a", "1")}, true,
         A::kCompletionAndStatus200, {}},
        {{Act(kKeyValueSet, "b", "2"), Act(kKeyValueCompleted)}, true, A::kFailure400, {}, "X",
         "", true, true},
        {{Act(kKeyValueSynchronized), Act(kKeyValueSet, "a", "1")}, true,
         A::kCompletionAndStatus200, {}},
        {{Act(kKeyValueSet, "b", "2")}, true, A::kCompletion, {"write b=2"}, "X", "", true, true},
        {{Act(kKeyValueSet, "b", "2"), Act(kKeyValueCompleted)}, true, A::kFailure400, {}, "X",
         "", true, false, 2},
        {{Act(kKeyValueSet, "c", "3"), Act(kKeyValueCompleted)}, true, A::kFailure400, {}},
        {{Act(kKeyValueSet, "c", "3"), Act(kKeyValueSet, "UserID", "X"), Act(kKeyValueCompleted)},
         true, A::kCompletion, {"write UserID=X c=3", "invalidate"}}}},
      {"past the bound a waiting state makes room before the memory of a dropped batch",
       {{{Act(kKeyValueSynchronized), Act(kKeyValueSet, "a", "1")}, true,
         A::kCompletionAndStatus200, {}},
        {{Act(kKeyValueCompleted)}, true, A::kCompletion, {}, "Y", "", true, true},
        {{Act(kKeyValueSynchronized), Act(kKeyValueSet, "c", "3")}, true,
         A::kCompletionAndStatus200, {}, "Z"},
        {{Act(kKeyValueSet, "a", "1"), Act(kKeyValueCompleted)}, true, A::kFailure400, {}},
        {{Act(kKeyValueSet, "b", "2")}, true, A::kCompletion, {"write b=2"}, "Y"}},
       2},
      {"what a completed batch left for the next write outlasts a refresh and a logout",
       {{{Act(kKeyValueSynchronized), Act(kKeyValueResetAll), Act(kKeyValueCompleted)}, true,
         A::kCompletion, {}},
        {{Act(kKeyValueSet, "a", "1")}, true, A::kCompletion, {"write+reset a=1", "invalidate"},
         "X", "", true, true},
        {{Act(kKeyValueCompleted)}, true, A::kCompletion, {}, "Y"},
        {{Act(kKeyValueSet, "b", "2")}, true, A::kCompletion, {"write b=2", "invalidate"}, "Y",
         "Y"},
        {{Act(kKeyValueCompleted)}, true, A::kCompletion, {}},
        {{Act(kKeyValueSynchronized), Act(kKeyValueSet, "c", "3")}, true,
         A::kCompletionAndStatus200, {}, "X", "", true, true},
        {{Act(kKeyValueSet, "d", "4")}, true, A::kCompletion, {"write d=4", "invalidate"}, "X",
         "", true, true}}},
      {"another device's logout leaves the batch",
       {{{Act(kKeyValueSynchronized), Act(kKeyValueSet, "a", "1")}, true,
         A::kCompletionAndStatus200, {}},
        {{Act(kKeyValueSet, "b", "2")}, true, A::kCompletion, {"write b=2"}, "Y", "Y"},
        {{Act(kKeyValueCompleted)}, true, A::kCompletion, {"write a=1", "invalidate"}}}},
      {"a new batch past the bound is refused and changes nothing",
       {{{Act(kKeyValueSynchronized), Act(kKeyValueSet, "a", "1")}, true,
         A::kCompletionAndStatus200, {}},
        {{Act(kKeyValueSynchronized)}, true, A::kCompletionAndStatus200, {}, "Y"},
        {{Act(kKeyValueSynchronized), Act(kKeyValueSet, "c", "3"), Act(kKeyValueReadAll)}, true,
         A::kFailure400, {}, "Z"},
        {{Act(kKeyValueReadAll)}, true, A::kCompletionAndStatus200, {"read"}, "Z"},
        {{Act(kKeyValueSet, "c", "4")}, true, A::kCompletion, {"write c=4"}, "Z"},
        {{Act(kKeyValueCompleted)}, true, A::kCompletion, {"write a=1", "invalidate"}},
        {{Act(kKeyValueSynchronized), Act(kKeyValueSet, "c", "5")}, true,
         A::kCompletionAndStatus200, {}, "Z"},
        {{Act(kKeyValueCompleted)}, true, A::kCompletion, {"write c=5", "invalidate"}, "Z"}},
       2},
      {"a logout makes room past the bound",
       {{{Act(kKeyValueSynchronized)}, true, A::kCompletionAndStatus200, {}},
        {{Act(kKeyValueSynchronized), Act(kKeyValueSet, "c", "3")}, true, A::kFailure400, {}, "Z"},
        {{Act(kKeyValueSynchronized), Act(kKeyValueSet, "c", "3")}, true,
         A::kCompletionAndStatus200, {}, "Z", "X"}},
       1},
      {"a batch for a device not known is refused and takes no place",
       {{{Act(kKeyValueSynchronized), Act(kKeyValueSet, "a", "1")}, true, A::kFailure400, {},
         "Q", "", false},
        {{Act(kKeyValueSet, "a", "2"), Act(kKeyValueCompleted)}, true, A::kCompletion,
         {"write a=2", "invalidate"}, "Q"},
        {{Act(kKeyValueSynchronized), Act(kKeyValueSet, "b", "2")}, true,
         A::kCompletionAndStatus200, {}},
        {{Act(kKeyValueSet, "c", "3"), Act(kKeyValueCompleted)}, true, A::kCompletion,
         {"write b=2 c=3", "invalidate"}}},
       1},
      {"a set past the name bound refuses its request and keeps the batch",
       {{{Act(kKeyValueSynchronized), Act(kKeyValueSet, "a", "1"), Act(kKeyValueSet, "b", "2")},
         true, A::kCompletionAndStatus200, {}},
        {{Act(kKeyValueSet, "a", "9"), Act(kKeyValueSet, "c", "3")}, true, A::kFailure400, {}},
        {{Act(kKeyValueSynchronized), Act(kKeyValueSet, "c", "3"), Act(kKeyValueSet, "d", "4"),
          Act(kKeyValueSet, "e", "5")},
         true, A::kFailure400, {}},
        {{Act(kKeyValueSet, "a", "7")}, true, A::kCompletionAndStatus200, {}},
        {{Act(kKeyValueSet, "b", "5"), Act(kKeyValueCompleted)}, true, A::kCompletion,
         {"write a=7 b=5", "invalidate"}},
        {{Act(kKeyValueSet, "a", "1"), Act(kKeyValueSet, "b", "2"), Act(kKeyValueSet, "c", "3")},
         true, A::kCompletion, {"write a=1 b=2 c=3"}}},
       CKeyValueBatch::kDefaultMaxDevices, 2},
      {"the service asking for every device drops every batch, and writes are written",
       {{{Act(kKeyValueSynchronized), Act(kKeyValueSet, "a", "1")}, true,
         A::kCompletionAndStatus200, {}},
        {{Act(kKeyValueSynchronized), Act(kKeyValueResetAll)}, true, A::kCompletionAndStatus200,
         {}, "Y"},
        {{Act(kKeyValueSet, "b", "2")}, true, A::kCompletion, {"write b=2"}, "X", "", true, true},
        {{Act(kKeyValueSet, "c", "3")}, true, A::kCompletion, {"write c=3"}, "Y"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CKeyValueBatch batch(c.maxNames, c.maxDevices);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = c.steps[i];
      if (!step.loggedOut.empty()) batch.DropDevice(step.loggedOut);
      if (step.refreshed) batch.DropAll();
      FakeAccess access;
      access.answer = step.deviceAnswer;
      access.known = step.known;
      CKeyValueRequestData request = Request(step.actions);
      request.SetId(step.id != 0 ? step.id : static_cast<uint32_t>(i + 1));
      EXPECT_EQ(batch.Handle(request, step.device, access), step.answer);
      EXPECT_EQ(access.calls, step.calls);
    }
  }
}

TEST(KeyValueBatchTest, RefusalPastTheBoundAndADroppedBatchAreLogged) {
  qvn::test::LogCapture::Install("device_app", kLogMaskGeneral);
  CKeyValueBatch batch(1, 1);
  FakeAccess access;
  const CKeyValueRequestData open = Request({Act(kKeyValueSynchronized)});
  EXPECT_EQ(batch.Handle(open, "X", access), KeyValueAnswer::kCompletionAndStatus200);
  EXPECT_EQ(batch.Handle(open, "Y\x01", access), KeyValueAnswer::kFailure400);
  EXPECT_EQ(batch.OpenBatches(), 1u);
  batch.DropDevice("Y\x01");  // nothing open: nothing to say
  batch.DropDevice("X");
  batch.DropDevice("X");
  EXPECT_EQ(batch.OpenBatches(), 0u);
  EXPECT_TRUE(access.calls.empty());

  // Refused for a device not known, past the name bound; dropped when the
  // service asks for every device again, each open batch named.
  access.known = false;
  EXPECT_EQ(batch.Handle(open, "Q\x02", access), KeyValueAnswer::kFailure400);
  access.known = true;
  EXPECT_EQ(batch.Handle(Request({Act(kKeyValueSynchronized), Act(kKeyValueSet, "a", "1")}),
                         "Z\x03", access),
            KeyValueAnswer::kCompletionAndStatus200);
  EXPECT_EQ(batch.Handle(Request({Act(kKeyValueSet, "b", "2")}), "Z\x03", access),
            KeyValueAnswer::kFailure400);
  EXPECT_EQ(batch.OpenBatches(), 1u);
  batch.DropAll();
  batch.DropAll();
  EXPECT_EQ(batch.OpenBatches(), 0u);
  EXPECT_TRUE(access.calls.empty());
  EXPECT_EQ(qvn::test::LogCapture::Count(
                "Parameter batch for device 'Q\\x02' refused: the device is not known", kLogError),
            1);
  EXPECT_EQ(qvn::test::LogCapture::Count(
                "Parameter batch for device 'Z\\x03' refused: more than 1 names", kLogError),
            1);
  EXPECT_EQ(qvn::test::LogCapture::Count("Open parameter batch of device 'Z\\x03' dropped: the "
                                         "management service asked for every device again"),
            1);
  EXPECT_EQ(qvn::test::LogCapture::Count(
                "Parameter batch for device 'Y\\x01' refused: 1 devices have a batch open",
                kLogError),
            1);
  EXPECT_EQ(qvn::test::LogCapture::Count("dropped: the device logged out"), 1);
  EXPECT_EQ(qvn::test::LogCapture::Count(
                "Open parameter batch of device 'X' dropped: the device logged out"),
            1);

  // The close of a batch that was dropped is refused, and so is that request
  // sent again (its id, here with fewer actions), each time with a line
  // naming the batch: the request that opened it, what it had gathered and
  // why it went.
  EXPECT_EQ(qvn::test::LogCapture::Count("Open parameter batch of device 'Z\\x03' dropped: the "
                                         "management service asked for every device again "
                                         "(opened by request 1, 1 values)"),
            1);
  const CKeyValueRequestData close = Request({Act(kKeyValueSet, "c", "3"), Act(kKeyValueCompleted)});
  EXPECT_EQ(batch.Handle(close, "Z\x03", access), KeyValueAnswer::kFailure400);
  EXPECT_EQ(batch.Handle(Request({Act(kKeyValueCompleted)}), "Z\x03", access),
            KeyValueAnswer::kFailure400);
  CKeyValueRequestData reopen = Request({Act(kKeyValueSynchronized)});
  reopen.SetId(77);
  CKeyValueBatch other(4, 2);
  EXPECT_EQ(other.Handle(reopen, "X", access), KeyValueAnswer::kCompletionAndStatus200);
  other.DropDevice("X");
  EXPECT_EQ(other.Handle(close, "X", access), KeyValueAnswer::kFailure400);
  EXPECT_TRUE(access.calls.empty());
  EXPECT_EQ(qvn::test::LogCapture::Count(
                "Parameter batch for device 'Z\\x03' refused: \"completed\" for the batch "
                "request 1 opened, which was dropped with 1 values (the management service "
                "asked for every device again); nothing is written until the batch is sent "
                "again from its \"synchronized\"",
                kLogError),
            2);
  EXPECT_EQ(qvn::test::LogCapture::Count(
                "Parameter batch for device 'X' refused: \"completed\" for the batch request 77 "
                "opened, which was dropped with 0 values (the device logged out)",
                kLogError),
            1);
  qvn::test::LogCapture::Uninstall();
}

}  // namespace
