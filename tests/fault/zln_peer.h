#pragma once
// A raw ZLN peer on 127.0.0.1 for the messaging fault tests: it frames message
// documents as ZLN requests and fires them at a program without waiting for
// their acknowledgements (which it counts by status), sends any bytes as they
// are, and hands out the bytes of a frame so a test can break them. Unlike the
// management-service simulator it keeps no transfer state, so it can send at
// flood rates.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "zlb_util/zln_util.h"

namespace qvn::test {

class ZlnPeer {
 public:
  ZlnPeer() {
    m_fd = Bind(&m_port);
    ZlnAddressRecord own{};
    ZLNsetAddress(&own, "127.0.0.1", 0, kAppName, m_port);
    m_rx = ZLNcreateReceiveObj(&own);
    ZLNinitReceive(m_rx, ::dup(m_fd));  // the object closes its own copy
    m_thread = std::thread([this] { Run(); });
  }
  ~ZlnPeer() {
    m_stop = true;
    m_thread.join();
    ZLNdestroyObj(&m_rx);
    ::close(m_fd);
  }
  ZlnPeer(const ZlnPeer&) = delete;
  ZlnPeer& operator=(const ZlnPeer&) = delete;

  uint16_t Port() const { return m_port; }

  // The datagram as it is, to 127.0.0.1:port.
  void SendRaw(const std::string& bytes, uint16_t port) const {
    sockaddr_in to = Loopback(port);
    ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  // One ZLN request frame (or the frames of a fragmented one) with the body,
  // sent straight to 127.0.0.1:port; enciphered unless `plain`. False when the
  // library refused to build or send it.
  bool SendRequest(const std::string& body, const std::string& contentType, uint16_t port,
                   bool plain = false) const {
    ZlnObj* tx = Build(body, contentType, port, m_port, plain);
    const bool ok = tx && ZLNinitSend(tx, m_fd) && ZLNsend(tx);
    ZLNdestroyObj(&tx);
    return ok;
  }

  // The bytes of the first frame SendRequest would send (captured on a socket
  // of its own); "" when it could not be built.
  static std::string Frame(const std::string& body, const std::string& contentType,
                           bool plain = true) {
    uint16_t port = 0;
    const int fd = Bind(&port);
    ZlnObj* tx = Build(body, contentType, port, port, plain);
    std::string frame;
    if (tx && ZLNinitSend(tx, fd) && ZLNsend(tx)) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) == 1) {
        frame.resize(65536);
        const ssize_t n = ::recv(fd, &frame[0], frame.size(), 0);
        frame.resize(n > 0 ? static_cast<size_t>(n) : 0);
      }
    }
    ZLNdestroyObj(&tx);
    ::close(fd);
    return frame;
  }

  // Acknowledgements received so far, by status code.
  std::map<int, uint64_t> Acks() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_acks;
  }
  uint64_t AckCount() const {
    uint64_t n = 0;
    for (const auto& a : Acks()) n += a.second;
    return n;
  }
  // True once every datagram that reached the socket has been taken in: none
  // is queued, and none is between its receipt and its count.
  bool TookEverything() const {
    int queued = 0;
    if (::ioctl(m_fd, FIONREAD, &queued) != 0 || queued != 0) return false;
    return !m_busy.load();
  }

 private:
  static constexpr const char* kAppName = "Peer";

  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }
  static int Bind(uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
  }
  static ZlnObj* Build(const std::string& body, const std::string& contentType, uint16_t port,
                       uint16_t ownPort, bool plain) {
    ZlnAddressRecord dest{};
    ZlnAddressRecord own{};
    ZLNsetAddress(&dest, "127.0.0.1", 0, nullptr, port);
    ZLNsetAddress(&own, "127.0.0.1", 0, kAppName, ownPort);
    ZlnObj* tx = ZLNcreateSendObj(&dest, &own, body.data(), static_cast<uint32_t>(body.size()),
                                  contentType.c_str());
    if (!tx) return nullptr;
    if (!ZLNsetDirectly(tx) || (plain && !ZLNsetCet(tx, 0, nullptr))) ZLNdestroyObj(&tx);
    return tx;
  }

  void Run() {
    std::string buffer(65536, '\0');
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      m_busy = true;
      const ssize_t n = ::recv(m_fd, &buffer[0], buffer.size(), MSG_DONTWAIT);
      if (n > 0) {
        ZLNputReceived(m_rx, buffer.data(), static_cast<uint32_t>(n));
        if (ZLNisResponse(m_rx)) {
          std::lock_guard<std::mutex> lock(m_mutex);
          ++m_acks[ZLNgetStatus(m_rx)];
        }
      }
      m_busy = false;
    }
  }

  int m_fd = -1;
  uint16_t m_port = 0;
  ZlnObj* m_rx = nullptr;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_busy{false};
  std::thread m_thread;
  mutable std::mutex m_mutex;
  std::map<int, uint64_t> m_acks;
};

}  // namespace qvn::test
