#include <gtest/gtest.h>

#include <errno.h>

#include <string>

#include "tests/zln/zln_test_support.h"

namespace {

using qvn::platform::FakeUdpSockets;
using qvn::platform::Ipv4Endpoint;
using qvn::platform::PosixUdpSockets;
using zln_test::Address;
using zln_test::Peer;

TEST(Ipv4Text, OnlyDottedQuadsConvert) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t ip;
  };
  const Case cases[] = {{"127.0.0.1", true, 0x7F000001u},   {"10.1.2.3", true, 0x0A010203u},
                        {"255.255.255.255", true, 0xFFFFFFFFu}, {"999.1.1.1", false, 0},
                        {"DIRECTED_BC", false, 0},            {"LIMITED_BC", false, 0},
                        {"10.0.0", false, 0},                 {"", false, 0}};
  for (const Case& c : cases) {
    auto ip = qvn::platform::Ipv4FromText(c.text);
    EXPECT_EQ(ip.has_value(), c.ok) << c.text;
    if (ip) {
      EXPECT_EQ(*ip, c.ip) << c.text;
    }
  }
  EXPECT_FALSE(qvn::platform::Ipv4FromText(nullptr));
  EXPECT_EQ(qvn::platform::Ipv4ToText(0x0A010203u), "10.1.2.3");
}

TEST(UdpSockets, BoundPortIsExclusiveAndDatagramsArrive) {
  Peer a, b;
  auto& udp = PosixUdpSockets();
  int fd = udp.Open();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(udp.Bind(fd, a.Port()), -EADDRINUSE);  // no address reuse
  EXPECT_EQ(udp.SetBroadcast(fd, true), 0);
  udp.Close(fd);

  EXPECT_EQ(udp.WaitReadable(b.Fd(), 0), 0);
  a.SendTo("ping", Ipv4Endpoint{qvn::platform::kIpv4Loopback, b.Port()});
  Ipv4Endpoint from;
  EXPECT_EQ(b.Receive(5000, &from), "ping");
  EXPECT_EQ(from.ip, qvn::platform::kIpv4Loopback);
  EXPECT_EQ(from.port, a.Port());
}

TEST(UdpSockets, RouteAndHostAddress) {
  auto& udp = PosixUdpSockets();
  uint32_t source = 0;
  ASSERT_EQ(udp.RouteSource(qvn::platform::kIpv4Loopback, &source), 0);
  EXPECT_EQ(source >> 24, 127u);
  auto host = udp.HostAddress();
  ASSERT_TRUE(host.has_value());
  // Either a real interface address or, in a bare namespace, loopback itself.
  EXPECT_TRUE(*host == qvn::platform::kIpv4Loopback || (*host >> 24) != 127u);
  EXPECT_EQ(std::string(ZLNgetLocalIpText()), qvn::platform::Ipv4ToText(*host));
}

TEST(UdpSockets, FakeReportsQueuedFaults) {
  FakeUdpSockets fake;
  Peer peer;
  int fd = fake.Open();
  ASSERT_GE(fd, 0);
  const Ipv4Endpoint to{qvn::platform::kIpv4Loopback, peer.Port()};
  fake.Push({FakeUdpSockets::Op::kSend, ENOBUFS});
  EXPECT_EQ(fake.SendTo(fd, "abcdef", 6, to), -ENOBUFS);
  fake.Push({FakeUdpSockets::Op::kSend, 0, 2});
  EXPECT_EQ(fake.SendTo(fd, "abcdef", 6, to), 4);
  EXPECT_EQ(peer.Receive(), "abcd");
  fake.Push({FakeUdpSockets::Op::kWait, EINTR});
  EXPECT_EQ(fake.WaitReadable(fd, 0), -EINTR);
  fake.Push({FakeUdpSockets::Op::kBind, EACCES});
  EXPECT_EQ(fake.Bind(fd, 0), -EACCES);
  fake.Close(fd);
}

// A receive object waits on through interruptions and refusals and times out
// when nothing comes.
TEST(UdpSockets, ReceiveObjectRidesOutTransientErrors) {
  FakeUdpSockets fake;
  qvn::platform::testing::SetUdpSockets(&fake);
  Peer peer;
  ZlnAddressRecord own = Address("127.0.0.1", 0, nullptr, 0);
  int fd = fake.Open();
  ASSERT_EQ(fake.Bind(fd, 0), 0);
  Ipv4Endpoint local;
  ASSERT_EQ(fake.LocalEndpoint(fd, &local), 0);
  ZlnObj* r = ZLNcreateReceiveObj(&own);
  ASSERT_EQ(ZLNinitReceive(r, fd), 1);
  ASSERT_EQ(ZLNsetResendInterval(r, 50), 1);
  EXPECT_EQ(ZLNreceive(r), 1);
  EXPECT_TRUE(ZLNisTimedOut(r));

  peer.SendTo("hello", Ipv4Endpoint{qvn::platform::kIpv4Loopback, local.port});
  fake.Push({FakeUdpSockets::Op::kWait, EINTR});
  fake.Push({FakeUdpSockets::Op::kReceive, ECONNREFUSED});
  fake.Push({FakeUdpSockets::Op::kReceive, EINTR});
  ASSERT_EQ(ZLNsetResendInterval(r, 5000), 1);
  EXPECT_EQ(ZLNreceive(r), 1);
  EXPECT_FALSE(ZLNisTimedOut(r));
  EXPECT_TRUE(ZLNisRaw(r));
  EXPECT_EQ(std::string(ZLNgetBody(r), ZLNgetBodyLength(r)), "hello");
  EXPECT_EQ(fake.Pending(), 0u);

  fake.Push({FakeUdpSockets::Op::kWait, EBADF});
  EXPECT_EQ(ZLNreceive(r), 0);
  EXPECT_EQ(ZLNgetError(r), 1205);
  EXPECT_EQ(ZLNinitReceive(r, fd), 0);
  EXPECT_EQ(ZLNgetError(r), 1213);
  ZLNdestroyObj(&r);
  qvn::platform::testing::SetUdpSockets(nullptr);
  fake.Close(fd);

  ZlnObj* noPort = ZLNcreateReceiveObj(&own);
  EXPECT_EQ(ZLNinitReceive(noPort, -1), 0);
  EXPECT_EQ(ZLNgetError(noPort), 1103);
  ZLNdestroyObj(&noPort);
}

}  // namespace
