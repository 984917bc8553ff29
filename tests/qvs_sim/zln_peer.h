#pragma once
// A program's side of the conversation with the simulated management service,
// built on the project's ZLN library over a real UDP socket on 127.0.0.1. The
// test drives it from its own thread: Post() starts a message, Pump() reads
// what arrives, acknowledges requests, ends acknowledged transfers and resends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <libxml/tree.h>
#include <string>
#include <vector>

#include "zml_data/libxml_util.h"
#include "platform/clock.h"
#include "zlb_util/zfw_msgdoc.h"
#include "zlb_util/zfw_util.h"
#include "zlb_util/zln_internal.h"
#include "zlb_util/zln_util.h"

namespace qvs_test {

struct Received {
  std::string frame;  // the datagram as it came
  std::string body;   // the deciphered body
};

class ZlnPeer {
 public:
  ZlnPeer() {
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    ZLNsetAddress(&m_own, "127.0.0.1", 0, nullptr, m_port);
    m_rx = ZLNcreateReceiveObj(&m_own);
    ZLNinitReceive(m_rx, m_fd);
  }
  ~ZlnPeer() {
    for (Tx& t : m_tx) ZLNdestroyObj(&t.obj);
    ZLNdestroyObj(&m_rx);
    close(m_fd);
  }
  ZlnPeer(const ZlnPeer&) = delete;
  ZlnPeer& operator=(const ZlnPeer&) = delete;

  uint16_t Port() const { return m_port; }
  // The ZFW address of this program, with a device id as its user part.
  std::string Address(const std::string& user = "") const {
    return (user.empty() ? "" : user + "@") + "127.0.0.1/:" + std::to_string(m_port);
  }

  // Starts a message to the simulator's port; returns an index for Ended()/Error().
  size_t Post(uint16_t to, const std::string& body, const char* contentType) {
    ZlnAddressRecord dest{};
    ZLNsetAddress(&dest, "127.0.0.1", 0, "ZivOrodoroDov", to);
    ZlnObj* tx = ZLNcreateSendObj(&dest, &m_own, body.data(), static_cast<uint32_t>(body.size()),
                                  contentType);
    ZLNsetDirectly(tx);
    ZLNinitSend(tx, m_fd);
    ZLNsetTime(tx, Now());
    ZLNsend(tx);
    m_tx.push_back({tx, false, 0});
    return m_tx.size() - 1;
  }
  // A request document (ZFW request asking for the given levels + ZML).
  size_t PostRequest(uint16_t to, const std::string& zml, bool a, bool t, bool c,
                     std::string* refId = nullptr, const std::string& user = "4711") {
    ZFWRequestObj* req = ZFWcreateRequestObj(
        ("127.0.0.1/ZivOrodoroDov:" + std::to_string(to)).c_str(), Address(user).c_str());
    ZFWsetRequestAcceptance(req, a ? 1 : 0);
    ZFWsetRequestTrying(req, t ? 1 : 0);
    ZFWsetRequestCompletion(req, c ? 1 : 0);
    const char* id = nullptr;
    ZFWgetRequestRefId(req, &id);
    if (refId) *refId = id;
    const std::string zfw = Dump(ZFWcreateRequestProt(req));
    ZFWdestroyRequestObj(&req);
    return PostDoc(to, zfw, zml);
  }
  // A response document answering `refId` with a type and code.
  size_t PostResponse(uint16_t to, const std::string& refId, int32_t type, int code) {
    ZFWResponseObj* resp = ZFWcreateResponseObj(
        ("127.0.0.1/ZivOrodoroDov:" + std::to_string(to)).c_str(), Address("4711").c_str());
    ZFWsetResponseRefId(resp, refId.c_str());
    ZFWsetResponseStatType(resp, type);
    ZFWsetResponseCode(resp, code);
    const std::string zfw = Dump(ZFWcreateResponseProt(resp));
    ZFWdestroyResponseObj(&resp);
    return PostDoc(to, zfw, "");
  }

  // A hand-made datagram to the simulator's port.
  void SendRaw(uint16_t to, const std::string& frame) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    sendto(m_fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

  bool Ended(size_t i) const { return m_tx[i].ended; }
  int Error(size_t i) const { return m_tx[i].error; }

  // Reads datagrams for up to ms (until `done` holds, when given).
  bool Pump(int ms, const std::function<bool()>& done = nullptr) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (done && done()) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return !done;
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::min<long long>(left, 20))) == 1) ReadOne();
      Resend();
    }
  }
  bool PumpUntil(const std::function<bool()>& done, int ms = 30000) { return Pump(ms, done); }

  // Requests arrived (deciphered), in order.
  std::vector<Received> requests;
  // Statuses of ZLN responses that belong to none of our transfers.
  std::vector<int> otherAcks;
  // Acknowledgements sent.
  int acknowledged = 0;
  // Request frames to leave unacknowledged before acknowledging again.
  int ignoreNext = 0;
  // The status of its acknowledgements (0: taken; 301: its receive queue is full).
  int ackStatus = 0;

  static std::string Dump(xmlDocPtr doc) { return XMLtakeDocumentText(doc); }
  // The ZFW part of a message document.
  static std::string ZfwPart(const std::string& body) {
    size_t a = body.find("<ZFW"), b = body.find("</ZFW>");
    return a == std::string::npos || b == std::string::npos ? "" : body.substr(a, b + 6 - a);
  }
  static std::string ZmlPart(const std::string& body) {
    size_t a = body.find("<ZML"), b = body.find("</ZML>");
    return a == std::string::npos || b == std::string::npos ? "" : body.substr(a, b + 6 - a);
  }

 private:
  struct Tx {
    ZlnObj* obj;
    bool ended;
    int error;
  };
  static int64_t Now() { return static_cast<int64_t>(qvn::platform::MonotonicMs()); }

  size_t PostDoc(uint16_t to, const std::string& zfw, const std::string& zml) {
    ZfwMessageDoc* doc = ZFWcreateMessageDoc(zfw.c_str(), zml.empty() ? nullptr : zml.c_str());
    std::string body(doc->text, static_cast<size_t>(doc->length));
    std::string type = doc->contentType;
    ZFWdestroyMessageDoc(&doc);
    return Post(to, body, type.c_str());
  }

  void ReadOne() {
    std::string buf(70000, '\0');
    ssize_t n = recv(m_fd, &buf[0], buf.size(), MSG_DONTWAIT);
    if (n <= 0) return;
    buf.resize(static_cast<size_t>(n));
    ZLNsetTime(m_rx, Now());
    if (!ZLNputReceived(m_rx, buf.data(), static_cast<uint32_t>(buf.size()))) return;
    if (ZLNisResponse(m_rx)) {
      bool ours = false;
      for (Tx& t : m_tx) {
        if (t.ended || !ZLNsameTransaction(t.obj, m_rx)) continue;
        ours = true;
        const uint32_t fragment = t.obj->context->fragment.number;
        if (ZLNhandleAck(t.obj, m_rx)) {
          t.ended = true;
          t.error = ZLNgetError(t.obj);
        } else if (t.obj->context->fragment.number != fragment && !ZLNsend(t.obj)) {
          t.ended = true;  // the next window could not go out
          t.error = ZLNgetError(t.obj);
        }
      }
      if (!ours) otherAcks.push_back(ZLNgetStatus(m_rx));
      return;
    }
    if (!ZLNisRequest(m_rx)) return;
    if (ignoreNext > 0) {
      --ignoreNext;
      return;
    }
    if (ZLNrespond(m_rx, ackStatus, nullptr)) ++acknowledged;
    if (ZLNisDeliverable(m_rx))
      requests.push_back({buf, std::string(ZLNgetBody(m_rx), ZLNgetBodyLength(m_rx))});
  }

  void Resend() {
    for (Tx& t : m_tx) {
      if (t.ended || !ZLNcheckResend(t.obj, Now())) continue;
      if (ZLNhandleAck(t.obj, nullptr) || !ZLNsend(t.obj)) {
        t.ended = true;
        t.error = ZLNgetError(t.obj);
      }
    }
  }

  int m_fd = -1;
  uint16_t m_port = 0;
  ZlnAddressRecord m_own{};
  ZlnObj* m_rx = nullptr;
  std::vector<Tx> m_tx;
};

}  // namespace qvs_test
