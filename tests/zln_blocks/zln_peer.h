#pragma once
// The other side of a ZLN conversation, built on the project's ZLN library: a
// UDP socket on 127.0.0.1 with a receive object that parses what arrives and
// answers requests, and send objects for the requests it sends.
#include <gtest/gtest.h>

#include <string>

#include "tests/zln/zln_test_support.h"
#include "zlb_util/zln_util.h"

namespace zln_peer {

inline ZlnAddressRecord Address(const char* ip, const char* app, uint16_t appPort) {
  ZlnAddressRecord r{};
  ZLNsetAddress(&r, ip, 0, app, appPort);
  return r;
}

class ZlnPeer {
 public:
  // `app` is the application name its frames carry in their From text.
  explicit ZlnPeer(const std::string& app = "Peer")
      : fd_(socket_.Fd()), port_(socket_.Port()), app_(app) {
    ZlnAddressRecord own = Address("127.0.0.1", app_.c_str(), port_);
    rx_ = ZLNcreateReceiveObj(&own);
    EXPECT_EQ(ZLNinitReceive(rx_, fd_), 1);
  }
  ~ZlnPeer() {
    if (tx_) ZLNdestroyObj(&tx_);
    ZLNdestroyObj(&rx_);
  }
  ZlnPeer(const ZlnPeer&) = delete;
  ZlnPeer& operator=(const ZlnPeer&) = delete;

  uint16_t Port() const { return port_; }
  // The address text the programs see as this peer.
  std::string From() const { return "127.0.0.1/" + app_ + ":" + std::to_string(port_); }

  // Sends a request (enciphered with the built-in key unless `plain`) straight
  // to the application port; it stays the current send object.
  void SendRequest(uint16_t toPort, const std::string& body,
                   const std::string& type = "text/zyntra-request", bool plain = false) {
    if (tx_) ZLNdestroyObj(&tx_);
    ZlnAddressRecord to = Address("127.0.0.1", "Me", toPort);
    ZlnAddressRecord own = Address("127.0.0.1", app_.c_str(), port_);
    tx_ = ZLNcreateSendObj(&to, &own, body.data(), static_cast<uint32_t>(body.size()),
                           type.empty() ? nullptr : type.c_str());
    ASSERT_NE(tx_, nullptr);
    if (plain) {
      ASSERT_EQ(ZLNsetCet(tx_, 0, nullptr), 1);
    }
    ASSERT_EQ(ZLNsetDirectly(tx_), 1);
    ASSERT_EQ(ZLNinitSend(tx_, fd_), 1);
    ASSERT_EQ(ZLNsend(tx_), 1);
  }
  // The current request once more, with the same TID and TSeq.
  void Repeat() { ASSERT_EQ(ZLNsend(tx_), 1); }

  // Reads one datagram into the receive object; false when none came in time.
  bool Next(int timeoutMs = 10000) {
    const std::string datagram = socket_.Receive(timeoutMs);
    if (datagram.empty()) return false;
    last_ = datagram;
    ZLNputReceived(rx_, datagram.data(), static_cast<uint32_t>(datagram.size()));
    return true;
  }
  // The status of the next response, -1 when none came in time.
  int NextResponseStatus(int timeoutMs = 10000) {
    while (Next(timeoutMs)) {
      if (ZLNisResponse(rx_)) return ZLNgetStatus(rx_);
    }
    return -1;
  }
  // The body of the next request, answered with `code` unless it is 0;
  // "<none>" when none came in time.
  std::string NextRequest(int code = 200, int timeoutMs = 10000) {
    while (Next(timeoutMs)) {
      if (!ZLNisRequest(rx_)) continue;
      if (code != 0) {
        EXPECT_EQ(ZLNrespond(rx_, code, nullptr), 1);
      }
      return Body();
    }
    return "<none>";
  }
  std::string Body() const { return std::string(ZLNgetBody(rx_), ZLNgetBodyLength(rx_)); }
  std::string ContentType() const {
    const char* t = ZLNgetContentType(rx_);
    return t ? t : "";
  }
  // The bytes as they are, to 127.0.0.1:toPort.
  void SendRaw(uint16_t toPort, const std::string& bytes) {
    socket_.SendTo(bytes, {qvn::platform::kIpv4Loopback, toPort});
  }
  // The raw text of the last datagram.
  const std::string& Last() const { return last_; }
  ZlnObj* Receiver() { return rx_; }

 private:
  zln_test::Peer socket_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string app_;
  ZlnObj* rx_ = nullptr;
  ZlnObj* tx_ = nullptr;
  std::string last_;
};

}  // namespace zln_peer
