// The discovery thread against a real socket communication: what it queues
// for sending (read from the queue of a communication whose thread is not
// running), what it takes from the socket thread, and two handlers finding
// each other over UDP on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ccSocket/SocketCommunication.h"
#include "common/Clock.h"
#include "common/XmlWrapper.h"
#include "nxHostAtt/SharedParam.h"
#include "platform/clock.h"
#include "platform/udp_socket.h"
#include "service_discovery/ServiceDiscoveryHandler.h"
#include "tests/support/log_capture.h"
#include "sim/temp_dir.h"
#include "tests/support/wait_until.h"

namespace {

using LibSd::SdAddress;
using LibSd::SdAnnounce;
using LibSd::SdDiscover;
using LibSd::SdMessage;
using LibSd::SdOffer;
using LibSd::SdParameter;
using qvn::platform::Ipv4Endpoint;
using qvn::test::LogCapture;
using qvn::test::WaitUntil;
using vlCommonClasses::CSDBlock;
using vlCommonClasses::CSocketCommunication;
using vlCommonClasses::CTransportBaseBlock;
using vlCommonClasses::CZKTServiceDiscoveryHandler;
using vlCommonClasses::IServiceDiscoveryListener;

constexpr uint16_t kTestPort = 40217;  // where the handler under test sends

// The application's part: answers every Discover it is given. It can be held
// inside the call, to keep the discovery thread busy.
class AnsweringListener : public IServiceDiscoveryListener {
 public:
  void OnServiceOffer(SdDiscover& discover) override {
    ++calls;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_inside = true;
      m_changed.notify_all();
      m_changed.wait(lock, [&] { return !m_hold; });
    }
    SdOffer offer(discover);
    if (handler) handler->AnswerDiscover(offer);
  }
  void Hold() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hold = true;
    m_inside = false;
  }
  bool WaitInside() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, qvn::test::kHangBound, [&] { return m_inside; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hold = false;
    m_changed.notify_all();
  }

  CZKTServiceDiscoveryHandler* handler = nullptr;
  std::atomic<int> calls{0};

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_hold = false;
  bool m_inside = false;
};

SdAnnounce Service(const std::string& name, uint16_t port = 3300) {
  SdAnnounce service;
  service.Put(SdParameter(LibSd::kSdServiceName, name));
  service.Put(SdParameter(LibSd::kSdServiceAttrFirst, std::string("pager")));
  service.Put(SdParameter(LibSd::kSdServiceAddressKind, uint32_t{LibSd::kSdKindIpPort}));
  service.Put(SdParameter(LibSd::kSdServiceAddress, SdAddress{0x7F000001, port}));
  return service;
}

template <class M>
M Message(const std::string& name, const std::string& domain = "") {
  M message;
  message.Put(SdParameter(LibSd::kSdServiceName, name));
  message.Put(SdParameter(LibSd::kSdDomain, domain));
  return message;
}

std::string Wire(SdMessage& message) {
  const std::vector<uint8_t> bytes = message.Encode();
  return std::string(bytes.begin(), bytes.end());
}

// One datagram as the queue holds it for sending.
struct Sent {
  std::string ip;
  uint16_t port;
  bool broadcast;
  uint32_t dueTick;
  std::unique_ptr<SdMessage> message;
};

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitClock();
    LogCapture::Install("sd-test", kLogMaskGeneral | kLogMaskDetail);
    // A socket, but no socket thread: what the handler sends stays queued.
    ASSERT_NE(comm.OpenSocket(0), 0u);
    comm.AddHandler(&handler);
    handler.SetDiscoveryPort(kTestPort);
    handler.AddService(Service("alarm"));
    listener.handler = &handler;
  }
  void TearDown() override {
    listener.Release();
    handler.Stop(true);
    qvn::platform::testing::ResetClock();
    LogCapture::Uninstall();
  }

  std::vector<Sent> Queued() {
    std::vector<Sent> out;
    for (CTransportBaseBlock* block : comm.LockQueue()) {
      auto* sd = dynamic_cast<CSDBlock*>(block);
      if (!sd) continue;
      out.push_back(Sent{sd->GetDestinationIp(), sd->GetDestinationPort(), sd->IsBroadcast(),
                         sd->GetDueTick(),
                         LibSd::SdReadDatagram(sd->Data().GetData(),
                                               static_cast<size_t>(sd->Data().GetLength()))});
    }
    comm.UnlockQueue();
    return out;
  }
  bool WaitQueued(size_t n) {
    return WaitUntil([&] { return Queued().size() >= n; });
  }
  // A datagram as the socket thread hands it over.
  void Receive(const std::string& datagram, const char* from = "127.0.0.1") {
    handler.Handle(datagram.data(), static_cast<int>(datagram.size()),
                   Ipv4Endpoint{*qvn::platform::Ipv4FromText(from), 5555});
  }

  qvn::sim::TempDir env;
  CSocketCommunication comm;
  AnsweringListener listener;
  CZKTServiceDiscoveryHandler handler{&listener};
};

TEST_F(HandlerTest, NothingIsTakenOrSentUntilStartedNorAfterStop) {
  handler.AddRequest(Message<SdDiscover>("paging"), nullptr);
  SdDiscover discover = Message<SdDiscover>("alarm");
  const std::string wire = Wire(discover);

  auto offerBlock = [&] {
    auto* block = new CSDBlock;
    block->Data().SetData(wire.data(), static_cast<int>(wire.size()));
    bool deleteBlock = true;
    handler.OnBlock(block, deleteBlock);
    if (deleteBlock) delete block;
    return !deleteBlock;
  };
  EXPECT_FALSE(offerBlock()) << "not started: the datagram stays with the socket thread";
  EXPECT_TRUE(Queued().empty());

  ASSERT_TRUE(handler.Start());
  ASSERT_TRUE(WaitQueued(1)) << "the request goes out once the thread runs";
  EXPECT_TRUE(offerBlock());
  ASSERT_TRUE(WaitQueued(2));

  handler.Stop(true);
  EXPECT_FALSE(offerBlock());
  EXPECT_EQ(Queued().size(), 2u);
}

// Whatever the Discover names as its client address, the Offer goes to the
// datagram's sender, at the discovery port.
TEST_F(HandlerTest, OfferGoesOnlyToTheDiscoversSender) {
  struct Case {
    const char* what;
    uint32_t kind;  // 0: no client address given
    SdAddress client;
  };
  const Case cases[] = {
      {"no client address", 0, {}},
      {"kind 1 naming another host", LibSd::kSdKindIp, {0x0A010203, 0}},
      {"kind 2 naming another host", LibSd::kSdKindIpPort, {0x0A010203, 99}},
      {"kind 1 all zero", LibSd::kSdKindIp, {0, 0}},
      {"kind 1 naming the broadcast address", LibSd::kSdKindIp, {0xFFFFFFFF, 0}},
  };
  ASSERT_TRUE(handler.Start());
  const char* senders[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Apart in time, so that no answer is a repeat of the one before.
    qvn::platform::testing::AdvanceClock(1001);
    SdDiscover discover = Message<SdDiscover>("alarm");
    if (c.kind != 0) {
      discover.Put(SdParameter(LibSd::kSdClientAddressKind, c.kind));
      discover.Put(SdParameter(LibSd::kSdClientAddress, c.client));
    }
    Receive(Wire(discover), senders[n]);
    ASSERT_TRUE(WaitQueued(++n));
    const std::vector<Sent> all = Queued();
    const Sent& sent = all.back();
    EXPECT_EQ(sent.ip, senders[n - 1]);
    EXPECT_EQ(sent.port, kTestPort);
    EXPECT_FALSE(sent.broadcast);
    ASSERT_NE(sent.message, nullptr);
    EXPECT_EQ(sent.message->Type(), LibSd::kSdOffer);
    // Completed from the own service.
    EXPECT_EQ(sent.message->Text(LibSd::kSdServiceAttrFirst), "pager");
    EXPECT_EQ(sent.message->Get(LibSd::kSdServiceAddress).AsAddress().port, 3300);
  }
}

// A Discover that no own service matches reaches neither the application nor
// the wire; the Discover after it shows that it was handled.
TEST_F(HandlerTest, DiscoverWithoutMatchingServiceIsNotAnswered) {
  handler.SetDomain("ward-3");
  struct Case {
    const char* what;
    SdDiscover discover;
  };
  std::vector<Case> cases;
  cases.push_back({"other service", Message<SdDiscover>("nurse-call", "ward-3")});
  cases.push_back({"other domain", Message<SdDiscover>("alarm", "ward-4")});
  cases.push_back({"no domain", Message<SdDiscover>("alarm")});
  SdDiscover otherAttribute = Message<SdDiscover>("alarm", "ward-3");
  otherAttribute.Put(SdParameter(LibSd::kSdServiceAttrFirst, std::string("handset")));
  cases.push_back({"other service attribute", otherAttribute});

  ASSERT_TRUE(handler.Start());
  for (Case& c : cases) Receive(Wire(c.discover));
  SdDiscover matching = Message<SdDiscover>("alarm", "ward-3");
  matching.Put(SdParameter(LibSd::kSdServiceAttrFirst, std::string("pager")));
  Receive(Wire(matching));
  ASSERT_TRUE(WaitQueued(1));
  EXPECT_EQ(listener.calls.load(), 1);
  const std::vector<Sent> sent = Queued();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].message->Text(LibSd::kSdDomain), "ward-3");
}

// Datagrams the socket thread passes on (they begin with "VMRK" and have 7
// bytes) but that do not read: each is dropped with a line, and the handler
// answers the next good one.
TEST_F(HandlerTest, MalformedDatagramsAreDroppedAndTheNextIsAnswered) {
  struct Case {
    const char* what;
    std::string datagram;
    const char* reason;
  };
  const std::string vmrk = "VMRK";
  const Case cases[] = {
      {"type 0", vmrk + std::string("\x01\x07\x00", 3), "unknown message type"},
      {"type 4", vmrk + "\x01\x07\x04", "unknown message type"},
      {"type 255", vmrk + "\x01\x07\xFF", "unknown message type"},
      {"header length 6", vmrk + "\x01\x06\x02", LibSd::kSdTypeMismatch},
      {"header length 0", vmrk + std::string("\x01\x00\x02", 3), LibSd::kSdTypeMismatch},
  };
  ASSERT_TRUE(handler.Start());
  for (const Case& c : cases) {
    ASSERT_TRUE(handler.CanHandle(c.datagram.data(), static_cast<int>(c.datagram.size())))
        << c.what;
    Receive(c.datagram);
  }
  // Read: an entry cut in its length number, and one whose value runs past the
  // end (completed with zero bytes). Neither answers anything.
  Receive(vmrk + "\x01\x07\x02" + "\x21\x85");
  Receive(vmrk + "\x01\x07\x02" + "\x21\x09" + "ala");
  SdDiscover good = Message<SdDiscover>("alarm");
  Receive(Wire(good));
  ASSERT_TRUE(WaitQueued(1));
  EXPECT_EQ(Queued().size(), 1u);
  EXPECT_EQ(listener.calls.load(), 1);
  EXPECT_EQ(LogCapture::Count("dropped: unknown message type"), 3);
  EXPECT_EQ(LogCapture::Count(std::string("dropped: ") + LibSd::kSdTypeMismatch), 2);
  EXPECT_EQ(LogCapture::Count("Discovery datagram from 127.0.0.1 dropped"),
            static_cast<int>(std::size(cases)));
}

TEST_F(HandlerTest, ThirdEqualOfferWithinASecondGoesToAll) {
  ASSERT_TRUE(handler.Start());
  const char* senders[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
  for (const char* sender : senders) {
    SdDiscover discover = Message<SdDiscover>("alarm");
    Receive(Wire(discover), sender);
  }
  ASSERT_TRUE(WaitQueued(3));
  qvn::platform::testing::AdvanceClock(1001);
  SdDiscover later = Message<SdDiscover>("alarm");
  Receive(Wire(later), "127.0.0.5");
  ASSERT_TRUE(WaitQueued(4));

  const std::vector<Sent> sent = Queued();
  ASSERT_EQ(sent.size(), 4u);
  const std::pair<const char*, bool> expected[] = {
      {"127.0.0.2", false}, {"127.0.0.3", false}, {"255.255.255.255", true}, {"127.0.0.5", false}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(sent[i].ip, expected[i].first) << i;
    EXPECT_EQ(sent[i].broadcast, expected[i].second) << i;
  }
}

TEST_F(HandlerTest, AnAnswerAddressedToAllByTheApplicationIsNoBroadcast) {
  ASSERT_TRUE(handler.Start());
  SdOffer offer = Message<SdOffer>("alarm");
  offer.SetAddress(LibSd::kSdBroadcast);
  handler.AnswerDiscover(offer);
  ASSERT_TRUE(WaitQueued(1));
  EXPECT_FALSE(Queued()[0].broadcast) << "the socket communication refuses it";
}

TEST_F(HandlerTest, OverloadLeavesTheDatagramToTheSocketThread) {
  ASSERT_TRUE(handler.Start());
  listener.Hold();
  SdDiscover discover = Message<SdDiscover>("alarm");
  Receive(Wire(discover));
  ASSERT_TRUE(listener.WaitInside()) << "the discovery thread is busy with the first datagram";

  SdAnnounce filler = Message<SdAnnounce>("other");
  const std::string wire = Wire(filler);
  int taken = 0;
  for (int i = 0; i < 101; ++i) {
    auto* block = new CSDBlock;
    block->Data().SetData(wire.data(), static_cast<int>(wire.size()));
    bool deleteBlock = true;
    handler.OnBlock(block, deleteBlock);
    if (deleteBlock) {
      delete block;
    } else {
      ++taken;
    }
  }
  EXPECT_EQ(taken, 100);
  EXPECT_EQ(LogCapture::Count("Discovery overload", kLogNotify), 1);
  EXPECT_EQ(LogCapture::Matching("Discovery overload")[0], "NOTIFY 5 'Discovery overload'");

  listener.Release();
  ASSERT_TRUE(WaitQueued(1));
}

// A request goes out at once, then 8000 ms later, then 16000 ms later, and so
// on until the interval reaches 3600000 ms.
TEST_F(HandlerTest, RequestIsResentWithAGrowingInterval) {
  handler.AddRequest(Message<SdDiscover>("paging"), nullptr);
  ASSERT_TRUE(handler.Start());
  ASSERT_TRUE(WaitQueued(1));
  const uint32_t intervals[] = {8000,   16000,   32000,   64000,   128000,  256000,
                                512000, 1024000, 2048000, 3600000, 3600000, 3600000};
  size_t n = 1;
  for (uint32_t interval : intervals) {
    SCOPED_TRACE(interval);
    qvn::platform::testing::AdvanceClock(interval);
    ASSERT_TRUE(WaitQueued(++n));
    const std::vector<Sent> sent = Queued();
    const uint32_t gap = sent[n - 1].dueTick - sent[n - 2].dueTick;
    EXPECT_GE(gap, interval) << "never early";
    EXPECT_LT(gap, interval + 5000) << "and not one interval late";
  }
  EXPECT_EQ(handler.GetRequestCount(), 1u) << "unanswered requests stay";
}

TEST_F(HandlerTest, AnnounceOfTheServiceBringsTheRequestForward) {
  handler.AddRequest(Message<SdDiscover>("paging", "ward-3"), nullptr);
  ASSERT_TRUE(handler.Start());
  ASSERT_TRUE(WaitQueued(1));
  SdAnnounce other = Message<SdAnnounce>("paging", "ward-4");
  Receive(Wire(other));
  SdAnnounce announce = Message<SdAnnounce>("paging", "ward-3");
  Receive(Wire(announce));
  // Within half a second instead of eight.
  ASSERT_TRUE(WaitQueued(2));
  const std::vector<Sent> sent = Queued();
  EXPECT_LT(sent[1].dueTick - sent[0].dueTick, 5000u);
}

// An Offer answers the outstanding requests it matches (each once) and leaves
// the others; a Discover after the offers shows that they were handled.
TEST_F(HandlerTest, OfferAnswersTheRequestsItMatches) {
  std::vector<std::string> answered;
  std::mutex mutex;
  auto note = [&](const char* name) {
    return [&, name](const SdOffer& offer) {
      std::lock_guard<std::mutex> lock(mutex);
      answered.push_back(std::string(name) + "@" +
                         std::to_string(offer.Get(LibSd::kSdServiceAddress).AsAddress().port));
    };
  };
  SdDiscover withAttribute = Message<SdDiscover>("paging", "ward-3");
  withAttribute.Put(SdParameter(LibSd::kSdServiceAttrFirst, std::string("handset")));
  handler.AddRequest(Message<SdDiscover>("paging", "ward-3"), note("paging"));
  handler.AddRequest(withAttribute, note("paging-handset"));
  handler.AddRequest(Message<SdDiscover>("paging", "ward-4"), note("paging-ward-4"));
  handler.AddRequest(Message<SdDiscover>("alarm", "ward-3"), note("alarm"));
  ASSERT_TRUE(handler.Start());
  ASSERT_TRUE(WaitQueued(4));

  SdOffer offer = Message<SdOffer>("paging", "ward-3");
  offer.Put(SdParameter(LibSd::kSdServiceAttrFirst, std::string("pager")));
  offer.Put(SdParameter(LibSd::kSdServiceAddressKind, uint32_t{LibSd::kSdKindIpPort}));
  offer.Put(SdParameter(LibSd::kSdServiceAddress, SdAddress{0x7F000001, 4000}));
  Receive(Wire(offer));
  Receive(Wire(offer));  // a second copy finds nothing left to answer
  SdDiscover sentinel = Message<SdDiscover>("alarm");
  Receive(Wire(sentinel));
  ASSERT_TRUE(WaitQueued(5));

  EXPECT_EQ(handler.GetRequestCount(), 3u);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(answered, std::vector<std::string>{"paging@4000"});
}

TEST_F(HandlerTest, DomainBecomesTheOwnServicesDomain) {
  CSharedParam shared;
  handler.LoadDomain(&shared);
  EXPECT_EQ(handler.GetDomain(), "") << "no domain is no domain";
  vlCommonClasses::CXmlDocument doc;
  ASSERT_TRUE(doc.Parse(std::string(
      "<shared><ServiceDiscoveryDomain>ward-3</ServiceDiscoveryDomain></shared>")));
  ASSERT_TRUE(shared.ParseNode(doc.GetRootElement()));
  handler.LoadDomain(&shared);
  EXPECT_EQ(handler.GetDomain(), "ward-3");
  ASSERT_TRUE(handler.Start());
  SdDiscover discover = Message<SdDiscover>("alarm", "ward-3");
  Receive(Wire(discover));
  ASSERT_TRUE(WaitQueued(1));
  EXPECT_EQ(Queued()[0].message->Text(LibSd::kSdDomain), "ward-3");

  handler.SetDomain("");
  qvn::platform::testing::AdvanceClock(1001);
  SdDiscover plain = Message<SdDiscover>("alarm");
  Receive(Wire(plain));
  ASSERT_TRUE(WaitQueued(2));
  EXPECT_EQ(Queued()[1].message->Text(LibSd::kSdDomain), "");
}

// Only the answer the handler marks as meant for all leaves this host; every
// other discovery datagram is held to this host's addresses like any other.
TEST(DiscoveryBlock, OnlyAMarkedBlockToTheBroadcastAddressLeavesThisHost) {
  struct Case {
    const char* ip;
    bool marked;
    bool refused;
  };
  const Case cases[] = {
      {"255.255.255.255", true, false},
      {"255.255.255.255", false, true},
      {"10.1.2.3", true, true},
      {"127.0.0.1", true, false},
  };
  // The real sockets, except that a broadcast is noted instead of sent.
  class NotingSockets : public qvn::platform::FakeUdpSockets {
   public:
    ssize_t SendTo(int fd, const void* data, size_t length, const Ipv4Endpoint& to) override {
      if (to.ip != qvn::platform::kIpv4Broadcast) return FakeUdpSockets::SendTo(fd, data, length, to);
      ++broadcasts;
      return static_cast<ssize_t>(length);
    }
    std::atomic<int> broadcasts{0};
  };
  qvn::sim::TempDir env;
  InitClock();
  LogCapture::Install("sd-block", kLogMaskGeneral);
  NotingSockets sockets;
  qvn::platform::testing::SetUdpSockets(&sockets);
  struct Restore {
    ~Restore() { qvn::platform::testing::SetUdpSockets(nullptr); }
  } restore;
  auto& udp = qvn::platform::PosixUdpSockets();
  const int peer = udp.Open();
  ASSERT_GE(peer, 0);
  ASSERT_EQ(udp.Bind(peer, 0), 0);
  Ipv4Endpoint peerAddress;
  ASSERT_EQ(udp.LocalEndpoint(peer, &peerAddress), 0);

  CSocketCommunication comm;
  comm.SetThreaded(true);
  ASSERT_NE(comm.OpenSocket(0), 0u);
  ASSERT_TRUE(comm.Start());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + (c.marked ? " marked" : ""));
    auto* block = new CSDBlock;
    block->Data().SetString("VMRK\x01\x07\x03");
    block->SetDestinationIp(c.ip);
    block->SetDestinationPort(kTestPort);
    block->SetBroadcast(c.marked);
    ASSERT_NE(comm.SendVia(block), 0u);
    // A datagram to the peer after it shows that it has been executed.
    auto* marker = new vlCommonClasses::CUdpBlock;
    marker->Data().SetString("marker");
    marker->SetDestinationIp("127.0.0.1");
    marker->SetDestinationPort(peerAddress.port);
    ASSERT_NE(comm.SendVia(marker), 0u);
    ASSERT_EQ(udp.WaitReadable(peer, 30000), 1);
    char buffer[64];
    ASSERT_GT(udp.ReceiveFrom(peer, buffer, sizeof buffer, nullptr), 0);
    EXPECT_EQ(LogCapture::Count(std::string("Not sending to ") + c.ip), c.refused ? 1 : 0);
  }
  EXPECT_EQ(sockets.broadcasts.load(), 1);
  comm.Shutdown();
  udp.Close(peer);
  LogCapture::Uninstall();
}

// Two applications on this host, each with its own socket thread and
// discovery handler: each offers one service and asks for the other's.
TEST(TwoHandlers, DiscoverEachOtherOverUdp) {
  qvn::sim::TempDir env;
  InitClock();
  LogCapture::Install("sd-pair", kLogMaskGeneral);

  struct Side {
    Side() : handler(&listener) { listener.handler = &handler; }
    CSocketCommunication comm;
    AnsweringListener listener;
    CZKTServiceDiscoveryHandler handler;
    std::mutex mutex;
    std::vector<std::string> offers;
  };
  Side a, b;
  Side* sides[] = {&a, &b};
  for (Side* side : sides) {
    side->comm.SetThreaded(true);
    ASSERT_NE(side->comm.OpenSocket(0), 0u);
    side->comm.AddHandler(&side->handler);
    side->handler.SetDomain("ward-3");
  }
  const uint16_t portA = a.comm.GetPort(0);
  const uint16_t portB = b.comm.GetPort(0);
  a.handler.SetDiscoveryPort(portB);
  b.handler.SetDiscoveryPort(portA);
  a.handler.AddService(Service("alarm", portA));
  b.handler.AddService(Service("paging", portB));

  auto noting = [](Side* side) {
    return [side](const SdOffer& offer) {
      std::lock_guard<std::mutex> lock(side->mutex);
      side->offers.push_back(offer.Text(LibSd::kSdServiceName) + ":" +
                             offer.Text(LibSd::kSdServiceAttrFirst) + ":" +
                             std::to_string(offer.Get(LibSd::kSdServiceAddress).AsAddress().port));
    };
  };
  SdDiscover wantsPaging = Message<SdDiscover>("paging", "ward-3");
  wantsPaging.SetAddress("127.0.0.1");
  SdDiscover wantsAlarm = Message<SdDiscover>("alarm", "ward-3");
  wantsAlarm.SetAddress("127.0.0.1");
  SdDiscover wantsNobody = Message<SdDiscover>("intercom", "ward-3");
  wantsNobody.SetAddress("127.0.0.1");
  a.handler.AddRequest(wantsPaging, noting(&a));
  a.handler.AddRequest(wantsNobody, noting(&a));
  b.handler.AddRequest(wantsAlarm, noting(&b));

  // Both handlers run before either socket thread sends: a request that
  // found the other handler not yet started would wait 8 s for its resend.
  for (Side* side : sides) ASSERT_TRUE(side->handler.Start());
  for (Side* side : sides) ASSERT_TRUE(side->comm.Start());
  EXPECT_TRUE(WaitUntil([&] { return a.handler.GetRequestCount() == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return b.handler.GetRequestCount() == 0; }));

  // Teardown in the application's order: socket threads stopped and joined,
  // then the discovery threads, before anything is deleted.
  for (Side* side : sides) side->comm.Shutdown();
  for (Side* side : sides) side->handler.Stop(true);
  {
    std::lock_guard<std::mutex> lock(a.mutex);
    EXPECT_EQ(a.offers, std::vector<std::string>{"paging:pager:" + std::to_string(portB)});
  }
  {
    std::lock_guard<std::mutex> lock(b.mutex);
    EXPECT_EQ(b.offers, std::vector<std::string>{"alarm:pager:" + std::to_string(portA)});
  }
  EXPECT_EQ(a.listener.calls.load(), 1);
  EXPECT_EQ(b.listener.calls.load(), 1) << "intercom, which b does not offer, is not passed on";
  LogCapture::Uninstall();
}

}  // namespace
