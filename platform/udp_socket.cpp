/*
 * Implements the UDP socket layer on POSIX sockets, turning every failure into minus errno through
 * Fail(). Udp() hands out either the real PosixSockets singleton or a layer a test installed
 * through SetUdpSockets. RouteSocket keeps one socket under a mutex and reconnects it for each
 * query to learn the source address the routing table picks. FakeUdpSockets forwards every call to
 * the real sockets. For the operations it covers, it first takes a queued Fault, which can replace
 * the call's result or shorten its byte count.
 */
#include "platform/udp_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/event.h"

namespace qvn::platform {

namespace {

// Endpoints are kept in host order; htonl/htons give the network order that sockaddr_in needs, and
// FromSockaddr reverses it.
sockaddr_in ToSockaddr(const Ipv4Endpoint& e) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(e.ip);
  sa.sin_port = htons(e.port);
  return sa;
}

Ipv4Endpoint FromSockaddr(const sockaddr_in& sa) {
  return Ipv4Endpoint{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

// Falls back to EIO when errno is 0, so a failed call can never come back as 0, which callers read
// as success.
int Fail() { return -(errno != 0 ? errno : EIO); }

class PosixSockets final : public UdpSockets {
 public:
  int Open() override {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return fd >= 0 ? fd : Fail();
  }

  int Bind(int fd, uint16_t port) override {
    sockaddr_in sa = ToSockaddr(Ipv4Endpoint{INADDR_ANY, port});
    return ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : Fail();
  }

  int SetBroadcast(int fd, bool on) override {
    int v = on ? 1 : 0;
    return ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &v, sizeof v) == 0 ? 0 : Fail();
  }

  int Connect(int fd, const Ipv4Endpoint& peer) override {
    sockaddr_in sa = ToSockaddr(peer);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : Fail();
  }

  int LocalEndpoint(int fd, Ipv4Endpoint* local) override {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return Fail();
    // A non-IPv4 local address cannot be expressed as an Ipv4Endpoint, so it is reported as an
    // error and *local is left untouched.
    if (sa.sin_family != AF_INET) return -EAFNOSUPPORT;
    *local = FromSockaddr(sa);
    return 0;
  }

  ssize_t SendTo(int fd, const void* data, size_t length, const Ipv4Endpoint& to) override {
    sockaddr_in sa = ToSockaddr(to);
    // MSG_NOSIGNAL keeps a send from raising SIGPIPE; the failure comes back as -errno instead.
    ssize_t n = ::sendto(fd, data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa),
                         sizeof sa);
    return n >= 0 ? n : Fail();
  }

  ssize_t Send(int fd, const void* data, size_t length) override {
    ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    return n >= 0 ? n : Fail();
  }

  ssize_t ReceiveFrom(int fd, void* buffer, size_t capacity, Ipv4Endpoint* from) override {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n = ::recvfrom(fd, buffer, capacity, 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) return Fail();
    // When the sender is not IPv4, the caller gets a zeroed endpoint rather than stale contents.
    if (from) *from = sa.sin_family == AF_INET ? FromSockaddr(sa) : Ipv4Endpoint{};
    return n;
  }

  int WaitReadable(int fd, int timeoutMs) override {
    // The platform wait retries EINTR and measures the time-out on the process
    // clock, so a test that moves the clock ends the wait too.
    int r = WaitAny(std::vector<WaitItem>{WaitItem{nullptr, fd}},
                    timeoutMs < 0 ? kWaitInfinite : timeoutMs);
    // A result of 0 (the single item given) maps to 1, the time-out to 0; any other result goes
    // through Fail(), which reads errno.
    if (r == 0) return 1;
    if (r == kWaitTimeout) return 0;
    return Fail();
  }

  void Close(int fd) override {
    if (fd >= 0) ::close(fd);
  }

  int RouteSource(int fd, uint32_t destination, uint32_t* source) override {
    // Connecting a UDP socket sends nothing; it only picks the route.
    int r = Connect(fd, Ipv4Endpoint{destination, 9});
    Ipv4Endpoint local;
    if (r == 0) r = LocalEndpoint(fd, &local);
    if (r == 0) *source = local.ip;
    return r;
  }

  // Connecting to an AF_UNSPEC address dissolves the socket's current association, so the next
  // connect picks its route afresh.
  int Disconnect(int fd) override {
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    return ::connect(fd, &unspecified, sizeof unspecified) == 0 ? 0 : Fail();
  }

  std::optional<uint32_t> HostAddress() override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    // Starts at loopback, so a host with no usable interface still gets an answer; only a failed
    // getifaddrs gives empty.
    uint32_t found = kIpv4Loopback;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      if (i->ifa_flags & IFF_LOOPBACK) continue;
      uint32_t ip = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
      if ((ip >> 24) == 127 || ip == 0) continue;
      found = ip;
      break;
    }
    ::freeifaddrs(list);
    return found;
  }
};

// Written with release in SetUdpSockets and read with acquire in Udp(), so a thread that sees the
// fake also sees it fully built.
std::atomic<UdpSockets*> g_override{nullptr};

}  // namespace

std::string Ipv4ToText(uint32_t ip) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", (ip >> 24) & 0xFF, (ip >> 16) & 0xFF,
                (ip >> 8) & 0xFF, ip & 0xFF);
  return text;
}

std::optional<uint32_t> Ipv4FromText(const char* text) {
  if (!text) return std::nullopt;
  in_addr a{};
  // inet_pton takes exactly the dotted quad of four decimal groups up to 255.
  if (::inet_pton(AF_INET, text, &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

RouteSocket::RouteSocket(bool openNow) {
  // A failed Open leaves a negative -errno in m_fd, which Source treats as no socket and the
  // destructor's Close skips.
  if (openNow) m_fd = Udp().Open();
}

RouteSocket::~RouteSocket() { Udp().Close(m_fd); }

// Callers hold m_lock. Clearing m_connectedTo makes the next Source open a new socket with no
// connection behind it.
void RouteSocket::CloseLocked() {
  Udp().Close(m_fd);
  m_fd = -1;
  m_connectedTo.reset();
}

int RouteSocket::Source(uint32_t destination, uint32_t* source) {
  std::lock_guard<std::mutex> g(m_lock);
  // A connected UDP socket keeps the source address of its first connection
  // through later ones. Connected anew to the same destination, the kernel
  // checks that address against the routing table again and refuses the
  // connection when it is no longer this host's (the next query then starts
  // on a new socket); for another destination the connection is dissolved
  // first, so the route picks the source afresh.
  if (m_fd >= 0 && m_connectedTo && *m_connectedTo != destination) {
    if (Udp().Disconnect(m_fd) == 0)
      m_connectedTo.reset();
    else
      CloseLocked();
  }
  // A negative m_fd here is either -1 or the -errno kept from a failed open in the constructor;
  // either way a new socket is tried.
  if (m_fd < 0) m_fd = Udp().Open();
  if (m_fd < 0) {
    // Open's negative result is the -errno to report; m_fd goes back to -1 so the next query tries
    // again.
    const int error = m_fd;
    m_fd = -1;
    return error;
  }
  // A failed route query closes the socket, so whatever connection it left is not reused.
  const int r = Udp().RouteSource(m_fd, destination, source);
  if (r != 0) {
    CloseLocked();
    return r;
  }
  m_connectedTo = destination;
  return 0;
}

UdpSockets& PosixUdpSockets() {
  static PosixSockets sockets;
  return sockets;
}

UdpSockets& Udp() {
  UdpSockets* s = g_override.load(std::memory_order_acquire);
  return s ? *s : PosixUdpSockets();
}

namespace testing {
void SetUdpSockets(UdpSockets* sockets) { g_override.store(sockets, std::memory_order_release); }
}  // namespace testing

// ---- fake ----

void FakeUdpSockets::Push(const Fault& fault) {
  std::lock_guard<std::mutex> g(m_lock);
  m_faults.push_back(fault);
}

size_t FakeUdpSockets::Pending() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_faults.size();
}

int FakeUdpSockets::SendCount() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_sends;
}

// Takes the oldest queued fault for this op only; faults for other ops stay queued in their order.
std::optional<FakeUdpSockets::Fault> FakeUdpSockets::Take(Op op) {
  std::lock_guard<std::mutex> g(m_lock);
  for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
    if (it->op == op) {
      Fault f = *it;
      m_faults.erase(it);
      return f;
    }
  }
  return std::nullopt;
}

int FakeUdpSockets::OpenCount() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_opens;
}

int FakeUdpSockets::RouteQueryCount() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_routeQueries;
}

int FakeUdpSockets::Open() {
  if (auto f = Take(Op::kOpen)) return -f->error;
  const int fd = PosixUdpSockets().Open();
  if (fd >= 0) {
    std::lock_guard<std::mutex> g(m_lock);
    ++m_opens;
  }
  return fd;
}

int FakeUdpSockets::Bind(int fd, uint16_t port) {
  if (auto f = Take(Op::kBind)) return -f->error;
  return PosixUdpSockets().Bind(fd, port);
}

int FakeUdpSockets::SetBroadcast(int fd, bool on) { return PosixUdpSockets().SetBroadcast(fd, on); }

int FakeUdpSockets::Connect(int fd, const Ipv4Endpoint& peer) {
  if (auto f = Take(Op::kConnect)) return -f->error;
  return PosixUdpSockets().Connect(fd, peer);
}

int FakeUdpSockets::LocalEndpoint(int fd, Ipv4Endpoint* local) {
  return PosixUdpSockets().LocalEndpoint(fd, local);
}

ssize_t FakeUdpSockets::SendTo(int fd, const void* data, size_t length, const Ipv4Endpoint& to) {
  if (auto f = Take(Op::kSend)) {
    if (f->error) return -f->error;
    // A short datagram: only the head goes out, and the count says so.
    size_t n = f->shortBy < length ? length - f->shortBy : 0;
    ssize_t r = PosixUdpSockets().SendTo(fd, data, n, to);
    return r;
  }
  ssize_t r = PosixUdpSockets().SendTo(fd, data, length, to);
  if (r >= 0) {
    std::lock_guard<std::mutex> g(m_lock);
    ++m_sends;
  }
  return r;
}

ssize_t FakeUdpSockets::Send(int fd, const void* data, size_t length) {
  if (auto f = Take(Op::kSend)) {
    if (f->error) return -f->error;
    // Same cut as SendTo, and likewise left out of m_sends.
    size_t n = f->shortBy < length ? length - f->shortBy : 0;
    return PosixUdpSockets().Send(fd, data, n);
  }
  ssize_t r = PosixUdpSockets().Send(fd, data, length);
  if (r >= 0) {
    std::lock_guard<std::mutex> g(m_lock);
    ++m_sends;
  }
  return r;
}

ssize_t FakeUdpSockets::ReceiveFrom(int fd, void* buffer, size_t capacity, Ipv4Endpoint* from) {
  if (auto f = Take(Op::kReceive)) {
    if (f->error) return -f->error;
    // The real datagram is still read and consumed; only the count reported changes, e.g. 20 bytes
    // with shortBy 5 reports 15, and the buffer keeps all 20.
    ssize_t r = PosixUdpSockets().ReceiveFrom(fd, buffer, capacity, from);
    if (r < 0) return r;
    // The substituted sender is written only when the caller asked for one.
    if (from && f->from) *from = *f->from;
    return static_cast<size_t>(r) > f->shortBy ? r - static_cast<ssize_t>(f->shortBy) : 0;
  }
  return PosixUdpSockets().ReceiveFrom(fd, buffer, capacity, from);
}

int FakeUdpSockets::WaitReadable(int fd, int timeoutMs) {
  if (auto f = Take(Op::kWait)) return -f->error;
  return PosixUdpSockets().WaitReadable(fd, timeoutMs);
}

void FakeUdpSockets::Close(int fd) { PosixUdpSockets().Close(fd); }

int FakeUdpSockets::Disconnect(int fd) { return PosixUdpSockets().Disconnect(fd); }

int FakeUdpSockets::RouteSource(int fd, uint32_t destination, uint32_t* source) {
  {
    std::lock_guard<std::mutex> g(m_lock);
    // Counted before any fault is taken, so RouteQueryCount includes queries a fault made fail.
    ++m_routeQueries;
  }
  if (auto f = Take(Op::kRoute)) return -f->error;
  return PosixUdpSockets().RouteSource(fd, destination, source);
}

std::optional<uint32_t> FakeUdpSockets::HostAddress() { return PosixUdpSockets().HostAddress(); }

}  // namespace qvn::platform
