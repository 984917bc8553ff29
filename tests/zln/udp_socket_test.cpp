/*
 * Checks the IPv4 helpers of qvn::platform against real POSIX sockets and against a FakeUdpSockets
 * that injects queued faults. Text conversion is tried on accepted and refused strings, and real
 * sockets are bound, sent through and asked for their route source. RouteSocket is compared with a
 * freshly connected kernel socket, then run on the fake to count opens and descriptors. A ZLN
 * receive object is driven through injected wait and receive errors. Tests that install the fake
 * with SetUdpSockets put nullptr back at the end, so later tests use the real sockets again.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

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
  // A null pointer yields an empty optional.
  EXPECT_FALSE(qvn::platform::Ipv4FromText(nullptr));
  EXPECT_EQ(qvn::platform::Ipv4ToText(0x0A010203u), "10.1.2.3");
}

TEST(UdpSockets, BoundPortIsExclusiveAndDatagramsArrive) {
  Peer a, b;
  auto& udp = PosixUdpSockets();
  int fd = udp.Open();
  ASSERT_GE(fd, 0);
  // Errors come back as negated errno values. a's socket already holds this port, so a second bind
  // to it is refused.
  EXPECT_EQ(udp.Bind(fd, a.Port()), -EADDRINUSE);  // no address reuse
  EXPECT_EQ(udp.SetBroadcast(fd, true), 0);
  udp.Close(fd);

  // With a zero timeout and nothing queued, WaitReadable answers 0 at once; the datagram is sent
  // only after this check.
  EXPECT_EQ(udp.WaitReadable(b.Fd(), 0), 0);
  a.SendTo("ping", Ipv4Endpoint{qvn::platform::kIpv4Loopback, b.Port()});
  Ipv4Endpoint from;
  // Waits up to 5000 ms; the reported sender is the loopback address with a's bound port.
  EXPECT_EQ(b.Receive(5000, &from), "ping");
  EXPECT_EQ(from.ip, qvn::platform::kIpv4Loopback);
  EXPECT_EQ(from.port, a.Port());
}

TEST(UdpSockets, RouteAndHostAddress) {
  auto& udp = PosixUdpSockets();
  uint32_t source = 0;
  qvn::platform::RouteSocket routes;
  ASSERT_EQ(routes.Source(qvn::platform::kIpv4Loopback, &source), 0);
  // A loopback destination gets a source whose top octet is 127.
  EXPECT_EQ(source >> 24, 127u);
  auto host = udp.HostAddress();
  ASSERT_TRUE(host.has_value());
  // Either a real interface address or, in a bare namespace, loopback itself.
  EXPECT_TRUE(*host == qvn::platform::kIpv4Loopback || (*host >> 24) != 127u);
  // The ZLN text form of the local address must agree with HostAddress rendered by Ipv4ToText.
  EXPECT_EQ(std::string(ZLNgetLocalIpText()), qvn::platform::Ipv4ToText(*host));
}

// The answer a socket made for the one question gives.
uint32_t FreshRouteSource(uint32_t destination) {
  // Connecting a UDP socket sends nothing; it only makes the kernel pick a route, and getsockname
  // then reports the source address it chose.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(destination);
  to.sin_port = htons(9);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0;
  ::close(fd);
  EXPECT_TRUE(ok) << qvn::platform::Ipv4ToText(destination);
  return ntohl(local.sin_addr.s_addr);
}

// The iterator's own directory descriptor is counted too, but it is open in every call, so two
// counts still compare fairly.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// One socket answers every query as a socket made for it would, whatever the
// destination before it: a connected socket keeps its first source address.
TEST(RouteSocket, AnswersEachDestinationAsAFreshSocketDoes) {
  // The repeats and alternations are deliberate. A source kept from the previous destination would
  // show up as a mismatch when the next destination needs a different one.
  std::vector<uint32_t> destinations = {qvn::platform::kIpv4Loopback,
                                        qvn::platform::kIpv4Loopback, 0x7F000002u};
  const auto host = PosixUdpSockets().HostAddress();
  if (host && *host != qvn::platform::kIpv4Loopback) {
    destinations.push_back(*host);
    destinations.push_back(*host);
    destinations.push_back(qvn::platform::kIpv4Loopback);
    destinations.push_back(*host);
  } else {
    std::fprintf(stderr, "no address beside loopback: the change of source is not tried\n");
  }
  qvn::platform::RouteSocket routes;
  for (uint32_t destination : destinations) {
    uint32_t source = 0;
    ASSERT_EQ(routes.Source(destination, &source), 0) << qvn::platform::Ipv4ToText(destination);
    EXPECT_EQ(qvn::platform::Ipv4ToText(source),
              qvn::platform::Ipv4ToText(FreshRouteSource(destination)))
        << "to " << qvn::platform::Ipv4ToText(destination);
  }
}

// The socket is made once and kept; a failed query is reported, and the next
// one answers right again on a socket made anew.
TEST(RouteSocket, KeepsOneSocketAndReportsAFailedQuery) {
  FakeUdpSockets fake;
  qvn::platform::testing::SetUdpSockets(&fake);
  {
    qvn::platform::RouteSocket routes;
    // The constructor opens the one socket before any query.
    EXPECT_EQ(fake.OpenCount(), 1);
    const size_t descriptors = OpenDescriptors();
    uint32_t source = 0;
    for (int i = 0; i < 500; ++i) {
      source = 0;
      ASSERT_EQ(routes.Source(qvn::platform::kIpv4Loopback, &source), 0);
      ASSERT_EQ(source, qvn::platform::kIpv4Loopback);
    }
    EXPECT_EQ(fake.OpenCount(), 1);
    EXPECT_EQ(fake.RouteQueryCount(), 500);
    // 500 queries leave the descriptor count unchanged, so no query leaks a socket of its own.
    EXPECT_EQ(OpenDescriptors(), descriptors);

    struct Case {
      const char* name;
      uint32_t destination;
      std::optional<FakeUdpSockets::Fault> fault;
      std::vector<int> results;  // what the query may answer
    };
    const Case cases[] = {
        {"interrupted", qvn::platform::kIpv4Loopback,
         FakeUdpSockets::Fault{FakeUdpSockets::Op::kRoute, EINTR}, {-EINTR}},
        {"no route", qvn::platform::kIpv4Loopback,
         FakeUdpSockets::Fault{FakeUdpSockets::Op::kRoute, ENETUNREACH}, {-ENETUNREACH}},
        // A real refusal: broadcast needs a permission this socket never
        // has, and a host with no route beyond loopback (a network namespace
        // of its own) has no route to it at all.
        {"broadcast", qvn::platform::kIpv4Broadcast, std::nullopt, {-EACCES, -ENETUNREACH}},
    };
    for (const Case& c : cases) {
      if (c.fault) fake.Push(*c.fault);
      // 12345 is a marker: a failed query must not write to source.
      source = 12345;
      const int result = routes.Source(c.destination, &source);
      EXPECT_NE(std::find(c.results.begin(), c.results.end(), result), c.results.end())
          << c.name << ": " << result;
      EXPECT_EQ(source, 12345u) << c.name << ": a failed query leaves the answer alone";
      // Each failure is followed by a loopback query that must succeed, so the object recovers
      // every time.
      ASSERT_EQ(routes.Source(qvn::platform::kIpv4Loopback, &source), 0) << c.name;
      EXPECT_EQ(source, qvn::platform::kIpv4Loopback) << c.name;
    }
    // One open from construction plus one for each of the three failed queries.
    EXPECT_EQ(fake.OpenCount(), 1 + 3) << "a failed query's socket is made anew";
    EXPECT_EQ(OpenDescriptors(), descriptors);

    // A socket that cannot be made fails the query, and the next one makes it.
    qvn::platform::RouteSocket later(false);
    // later was built with false, so it had not opened a socket yet. Its first Source call hits
    // this open fault, and the second call opens the socket.
    fake.Push({FakeUdpSockets::Op::kOpen, EMFILE});
    EXPECT_EQ(later.Source(qvn::platform::kIpv4Loopback, &source), -EMFILE);
    EXPECT_EQ(later.Source(qvn::platform::kIpv4Loopback, &source), 0);
  }
  qvn::platform::testing::SetUdpSockets(nullptr);
}

TEST(UdpSockets, FakeReportsQueuedFaults) {
  FakeUdpSockets fake;
  Peer peer;
  int fd = fake.Open();
  ASSERT_GE(fd, 0);
  const Ipv4Endpoint to{qvn::platform::kIpv4Loopback, peer.Port()};
  fake.Push({FakeUdpSockets::Op::kSend, ENOBUFS});
  // Faults are consumed in push order, one per matching call.
  EXPECT_EQ(fake.SendTo(fd, "abcdef", 6, to), -ENOBUFS);
  // An errno of 0 with a third value of 2 shortens the send: 6 bytes asked, 4 sent, and the peer
  // gets "abcd".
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
  // The fake's descriptor is bound to a real port, so the peer's datagram below reaches it.
  ASSERT_EQ(fake.Bind(fd, 0), 0);
  Ipv4Endpoint local;
  ASSERT_EQ(fake.LocalEndpoint(fd, &local), 0);
  ZlnObj* r = ZLNcreateReceiveObj(&own);
  ASSERT_EQ(ZLNinitReceive(r, fd), 1);
  ASSERT_EQ(ZLNsetResendInterval(r, 50), 1);
  // With a 50 ms interval and nothing sent, receive still returns 1 and flags the time-out.
  EXPECT_EQ(ZLNreceive(r), 1);
  EXPECT_TRUE(ZLNisTimedOut(r));

  peer.SendTo("hello", Ipv4Endpoint{qvn::platform::kIpv4Loopback, local.port});
  // Three transient faults wait ahead of the datagram: an interrupted wait, a refused receive and
  // an interrupted receive. Pending() of 0 afterwards shows every one was consumed.
  fake.Push({FakeUdpSockets::Op::kWait, EINTR});
  fake.Push({FakeUdpSockets::Op::kReceive, ECONNREFUSED});
  fake.Push({FakeUdpSockets::Op::kReceive, EINTR});
  ASSERT_EQ(ZLNsetResendInterval(r, 5000), 1);
  EXPECT_EQ(ZLNreceive(r), 1);
  EXPECT_FALSE(ZLNisTimedOut(r));
  EXPECT_TRUE(ZLNisRaw(r));
  EXPECT_EQ(std::string(ZLNgetBody(r), ZLNgetBodyLength(r)), "hello");
  EXPECT_EQ(fake.Pending(), 0u);

  // A bad descriptor during the wait is not ridden out: receive returns 0 and records 1205.
  fake.Push({FakeUdpSockets::Op::kWait, EBADF});
  EXPECT_EQ(ZLNreceive(r), 0);
  EXPECT_EQ(ZLNgetError(r), 1205);
  // Initializing again on the same descriptor is refused with 1213.
  EXPECT_EQ(ZLNinitReceive(r, fd), 0);
  EXPECT_EQ(ZLNgetError(r), 1213);
  ZLNdestroyObj(&r);
  qvn::platform::testing::SetUdpSockets(nullptr);
  fake.Close(fd);

  ZlnObj* noPort = ZLNcreateReceiveObj(&own);
  // A descriptor of -1 is refused at initialization with 1103.
  EXPECT_EQ(ZLNinitReceive(noPort, -1), 0);
  EXPECT_EQ(ZLNgetError(noPort), 1103);
  ZLNdestroyObj(&noPort);
}

}  // namespace
