// Only this host talks to the programs: datagrams from any other source are
// dropped before a handler sees them, and nothing is sent to another host.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "socket_test_support.h"
#include "tests/support/netns.h"

namespace socket_test {
namespace {

using vlCommonClasses::CUdpBlock;
using FakeOp = qvn::platform::FakeUdpSockets::Op;

uint32_t Ip(const char* text) { return *qvn::platform::Ipv4FromText(text); }

class LocalRuleTest : public SocketTest {};

TEST_F(LocalRuleTest, LoopbackAndOwnAddressesAreLocal) {
  qvn::platform::testing::SetIpv4Addresses({Ip("127.0.0.1"), Ip("10.1.2.3")});
  struct Case {
    const char* ip;
    bool local;
  };
  const Case cases[] = {
      {"127.0.0.1", true},  {"127.1.2.3", true},       {"10.1.2.3", true},
      {"10.1.2.4", false},  {"192.0.2.1", false},      {"0.0.0.0", false},
      {"255.255.255.255", false}, {"128.0.0.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(qvn::platform::IsLocalIpv4(Ip(c.ip)), c.local) << c.ip;
  // The real table: whatever the host reports as its own counts.
  qvn::platform::testing::ClearIpv4Addresses();
  std::vector<uint32_t> own;
  ASSERT_TRUE(qvn::platform::ListIpv4Addresses(&own));
  for (uint32_t ip : own) EXPECT_TRUE(qvn::platform::IsLocalIpv4(ip)) << ip;
}

class RunningComm : public SocketTest {
 protected:
  void SetUp() override {
    SocketTest::SetUp();
    comm = std::make_unique<CSocketCommunication>();
    comm->SetThreaded(true);
    ASSERT_NE(comm->OpenSocket(0), 0u);
    port = comm->GetPort(0);
    comm->AddHandler(&handler);
  }
  void TearDown() override {
    if (comm) comm->Shutdown();  // the owner stops the thread before it goes
    comm.reset();
    SocketTest::TearDown();
  }
  RecordingHandler handler;  // outlives the thread that calls it
  std::unique_ptr<CSocketCommunication> comm;
  uint16_t port = 0;
  Peer peer;
};

TEST_F(RunningComm, ADatagramFromAForeignSourceReachesNoHandler) {
  ASSERT_TRUE(comm->Start());
  // Let the thread take its start-up wake datagram first, so the forged
  // senders below apply to the peer's datagrams and to nothing else.
  peer.SendTo("<HA> 1 ready", port);
  ASSERT_TRUE(handler.received.WaitFor("<HA> 1 ready"));
  // The fake socket layer reports other senders for the next datagrams.
  const Ipv4Endpoint foreign{Ip("203.0.113.9"), 4000};
  const Ipv4Endpoint other{Ip("192.0.2.1"), 4001};
  fake.Push({FakeOp::kReceive, 0, 0, foreign});
  fake.Push({FakeOp::kReceive, 0, 0, foreign});
  fake.Push({FakeOp::kReceive, 0, 0, other});
  for (int i = 0; i < 3; ++i) peer.SendTo("<HA> 1 forged " + std::to_string(i), port);
  peer.SendTo("<HA> 1 local", port);
  ASSERT_TRUE(handler.received.WaitFor("<HA> 1 local"));
  EXPECT_EQ(handler.received.Items(),
            std::vector<std::string>({"<HA> 1 ready", "<HA> 1 local"}));
  EXPECT_EQ(handler.senders.Items(), std::vector<std::string>({"127.0.0.1", "127.0.0.1"}));
  // One line per source, however often it sends.
  EXPECT_EQ(LogLines().Count("'Datagram from 203.0.113.9 dropped: not an address of this host'"),
            1u);
  EXPECT_EQ(LogLines().Count("'Datagram from 192.0.2.1 dropped: not an address of this host'"),
            1u);
}

TEST_F(RunningComm, NothingIsSentToAnotherHost) {
  struct Case {
    const char* destination;
    bool sent;
  };
  const Case cases[] = {
      {"192.0.2.1", false},
      {"255.255.255.255", false},
      {"not an address", false},
      {"", false},
      {"127.0.0.1", true},
  };
  // Driven by hand: each block runs in ProcessDueBlock, so the fake's count of
  // real sends shows exactly what its run sent.
  for (const Case& c : cases) {
    for (int twice = 0; twice < 2; ++twice) {
      auto* block = new CUdpBlock;
      block->Data().SetString(std::string("to ") + c.destination);
      block->SetDestinationIp(std::string(c.destination));
      block->SetDestinationPort(peer.Port());
      ASSERT_NE(comm->SendVia(block), 0u);
      const int before = fake.SendCount();
      comm->ProcessDueBlock();
      EXPECT_EQ(fake.SendCount() - before, c.sent ? 1 : 0) << c.destination;
      EXPECT_EQ(comm->TimeToNextDue(), INT_MAX) << "the block is finished either way";
    }
    EXPECT_EQ(LogLines().Count(std::string("'Not sending to ") + c.destination +
                               ": not an address of this host'"),
              c.sent ? 0u : 1u)
        << c.destination;
  }
  EXPECT_EQ(peer.Receive(), "to 127.0.0.1");
  EXPECT_EQ(peer.Receive(), "to 127.0.0.1");
  // An address text from outside reaches the log printable.
  auto* block = new CUdpBlock;
  block->SetDestinationIp(std::string("127.0.0.1\nforged line"));
  ASSERT_NE(comm->SendVia(block), 0u);
  comm->ProcessDueBlock();
  EXPECT_EQ(LogLines().Count("'Not sending to 127.0.0.1\\x0Aforged line: not an address"), 1u);
}

// ---- a real foreign sender, from a network namespace of its own ----

using qvn::test::Namespaces;

// Sends from a socket made on a thread inside the namespace.
void SendFrom(const std::string& ns, const std::string& data, const Ipv4Endpoint& to) {
  std::thread sender([&] {
    ASSERT_TRUE(Namespaces::Enter(ns));
    auto& udp = qvn::platform::PosixUdpSockets();
    int fd = udp.Open();
    ASSERT_GE(fd, 0);
    udp.SendTo(fd, data.data(), data.size(), to);
    udp.Close(fd);
  });
  sender.join();
}

TEST_F(LocalRuleTest, ADatagramFromAnotherHostIsDropped) {
  Namespaces ns("qvn-sc");
  if (!ns.Ready()) GTEST_SKIP() << "network namespaces are not allowed here";
  qvn::platform::testing::SetUdpSockets(nullptr);  // real sockets only

  RecordingHandler handler;
  auto comm = std::make_unique<CSocketCommunication>();
  comm->SetThreaded(true);
  comm->AddHandler(&handler);
  uint16_t port = 0;
  // The socket and the socket thread are made inside "near".
  std::thread starter([&] {
    ASSERT_TRUE(Namespaces::Enter(ns.Near()));
    ASSERT_NE(comm->OpenSocket(0), 0u);
    port = comm->GetPort(0);
    ASSERT_TRUE(comm->Start());
  });
  starter.join();
  ASSERT_NE(port, 0);

  const Ipv4Endpoint nearAddress{Ip("10.218.0.1"), port};
  // The first datagrams may wait for address resolution on the new link, so
  // the foreign sender repeats until its datagram has arrived and been refused.
  const std::string line = "'Datagram from 10.218.0.2 dropped: not an address of this host'";
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    SendFrom(ns.Far(), "<HA> 1 from far", nearAddress);
    refused = qvn::test::WaitUntil([&] { return LogLines().Count(line) > 0; },
                                   std::chrono::milliseconds(300));
  }
  ASSERT_TRUE(refused) << "the foreign datagram never arrived";
  ASSERT_EQ(LogLines().Count(line), 1u);
  // The own address of "near" is local: a datagram sent to it from inside
  // "near" is handled.
  SendFrom(ns.Near(), "<HA> 1 from near", nearAddress);
  ASSERT_TRUE(handler.received.WaitFor("<HA> 1 from near"));
  SendFrom(ns.Far(), "<HA> 1 from far again", nearAddress);
  SendFrom(ns.Near(), "<HA> 1 last", nearAddress);
  ASSERT_TRUE(handler.received.WaitFor("<HA> 1 last"));
  EXPECT_EQ(handler.received.Count("from far"), 0u);
  EXPECT_EQ(handler.senders.Items(), std::vector<std::string>({"10.218.0.1", "10.218.0.1"}));
  EXPECT_EQ(LogLines().Count(line), 1u);
  if (comm) comm->Shutdown();  // the owner stops the thread before it goes
  comm.reset();
}

}  // namespace
}  // namespace socket_test
