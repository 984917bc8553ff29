#pragma once
// UDP sockets over BSD sockets, behind a small interface so tests can force the
// errors a live network produces only rarely (EINTR, ENOBUFS, a refused port,
// a short datagram). Every call returns its result or minus errno; nothing here
// retries on its own, so the callers decide what a transient error means.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace qvn::platform {

// An IPv4 endpoint in host byte order.
struct Ipv4Endpoint {
  uint32_t ip = 0;
  uint16_t port = 0;
};

constexpr uint32_t kIpv4Loopback = 0x7F000001u;
constexpr uint32_t kIpv4Broadcast = 0xFFFFFFFFu;

// Dotted text of an address in host byte order.
std::string Ipv4ToText(uint32_t ip);
// Strict dotted quad (four groups of 0..255); nothing else converts.
std::optional<uint32_t> Ipv4FromText(const char* text);

class UdpSockets {
 public:
  virtual ~UdpSockets() = default;
  // A new UDP socket (close-on-exec), or -errno.
  virtual int Open() = 0;
  // Binds to the port on all interfaces (0: an ephemeral port); no address reuse.
  virtual int Bind(int fd, uint16_t port) = 0;
  virtual int SetBroadcast(int fd, bool on) = 0;
  virtual int Connect(int fd, const Ipv4Endpoint& peer) = 0;
  // The local address the socket is bound to.
  virtual int LocalEndpoint(int fd, Ipv4Endpoint* local) = 0;
  // Bytes sent or -errno.
  virtual ssize_t SendTo(int fd, const void* data, size_t length, const Ipv4Endpoint& to) = 0;
  virtual ssize_t Send(int fd, const void* data, size_t length) = 0;
  // One datagram, cut to capacity; the sender when `from` is given. Bytes or -errno.
  virtual ssize_t ReceiveFrom(int fd, void* buffer, size_t capacity, Ipv4Endpoint* from) = 0;
  // 1 when readable within timeoutMs (negative: no limit), 0 on time-out, -errno.
  virtual int WaitReadable(int fd, int timeoutMs) = 0;
  virtual void Close(int fd) = 0;
  // The local address that traffic to `destination` leaves from, learnt by
  // connecting `fd`, a socket kept for these queries alone (never one that
  // carries traffic). 0 or -errno; a failed query is not repeated here.
  virtual int RouteSource(int fd, uint32_t destination, uint32_t* source) = 0;
  // Dissolves a connection made by Connect or RouteSource.
  virtual int Disconnect(int fd) = 0;
  // This host's own address: the first non-loopback IPv4 interface address,
  // else 127.0.0.1. Empty when the interfaces cannot be listed at all.
  virtual std::optional<uint32_t> HostAddress() = 0;
};

// A UDP socket kept only to ask the routing table which local address traffic
// to a destination leaves from: made with its owner, closed with it, and
// connected anew for every query, so a changed route shows at the next one.
// Queries from several threads take turns.
class RouteSocket {
 public:
  // `openNow` false: the socket is made at the first query.
  explicit RouteSocket(bool openNow = true);
  ~RouteSocket();
  RouteSocket(const RouteSocket&) = delete;
  RouteSocket& operator=(const RouteSocket&) = delete;

  // 0 and the source address, or -errno. After a failure the socket is made
  // again at the next query, so a connection a failed query left cannot
  // colour a later answer.
  int Source(uint32_t destination, uint32_t* source);

 private:
  void CloseLocked();

  std::mutex m_lock;
  int m_fd = -1;
  // The destination the socket is connected to, if any.
  std::optional<uint32_t> m_connectedTo;
};

// The real sockets.
UdpSockets& PosixUdpSockets();
// What the code above the platform uses: the real sockets unless a test put a
// fake in their place.
UdpSockets& Udp();

// Wraps the real sockets; queued faults replace the next matching calls.
class FakeUdpSockets : public UdpSockets {
 public:
  // kRoute: a route query fails with the error.
  enum class Op { kSend, kReceive, kWait, kOpen, kBind, kConnect, kRoute };
  struct Fault {
    Op op;
    int error = 0;         // errno to report (0: none)
    size_t shortBy = 0;    // for a send or receive without error: bytes withheld
    // For a receive without error: the sender reported in place of the real one.
    std::optional<Ipv4Endpoint> from = std::nullopt;
  };

  void Push(const Fault& fault);
  size_t Pending() const;
  // Counts of sends that reached the real socket.
  int SendCount() const;

  int Open() override;
  int Bind(int fd, uint16_t port) override;
  int SetBroadcast(int fd, bool on) override;
  int Connect(int fd, const Ipv4Endpoint& peer) override;
  int LocalEndpoint(int fd, Ipv4Endpoint* local) override;
  ssize_t SendTo(int fd, const void* data, size_t length, const Ipv4Endpoint& to) override;
  ssize_t Send(int fd, const void* data, size_t length) override;
  ssize_t ReceiveFrom(int fd, void* buffer, size_t capacity, Ipv4Endpoint* from) override;
  int WaitReadable(int fd, int timeoutMs) override;
  void Close(int fd) override;
  int RouteSource(int fd, uint32_t destination, uint32_t* source) override;
  int Disconnect(int fd) override;
  std::optional<uint32_t> HostAddress() override;
  // Sockets this layer opened, and route queries it was asked.
  int OpenCount() const;
  int RouteQueryCount() const;

 private:
  std::optional<Fault> Take(Op op);

  mutable std::mutex m_lock;
  std::deque<Fault> m_faults;
  int m_sends = 0;
  int m_opens = 0;
  int m_routeQueries = 0;
};

namespace testing {
// Puts a socket layer in place of the real one (nullptr restores it).
void SetUdpSockets(UdpSockets* sockets);
}  // namespace testing

}  // namespace qvn::platform
