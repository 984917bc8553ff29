#include "sim/qvs_exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "platform/clock.h"
#include "zlb_util/ZlnAddress.h"
#include "zlb_util/zfw_msgdoc.h"
#include "zlb_util/zfw_util.h"
#include "zlb_util/zln_internal.h"
#include "zlb_util/zln_util.h"

namespace qvn::sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kDatagramMax = 65536;
constexpr int kAnswerWaitMs = 30000;

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

void Summarise(const std::vector<double>& latencies, Clock::time_point start,
               QvsExchangeFigures* out) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out->completed = latencies.size();
  out->perSecond = static_cast<double>(latencies.size()) / seconds;
  out->medianMs = Percentile(latencies, 0.5);
  out->p99Ms = Percentile(latencies, 0.99);
}

// The RefId of a message document that carries a Completion, else "".
std::string CompletionRefId(const std::string& body, const char* contentType) {
  ZfwMessageDoc* doc = ZFWcreateMessageDoc(nullptr, nullptr);
  if (!doc) return "";
  ZFWsetMessageDocReceived(doc, body.data(), static_cast<int32_t>(body.size()), contentType);
  char* zfw = ZFWcheckMessageDoc(doc->text, doc->length) ? ZFWextractZfwPart(doc) : nullptr;
  ZFWdestroyMessageDoc(&doc);
  std::string refId;
  if (zfw && ZFWisResponseText(zfw)) {
    if (ZFWResponseObj* resp = ZFWcreateResponseOnRecObj(zfw)) {
      const char* id = nullptr;
      int32_t type = kZfwTypeNone;
      if (ZFWgetResponseStatType(resp, &type) && type == kZfwTypeCompletion &&
          ZFWgetResponseRefId(resp, &id) && id)
        refId = id;
      ZFWdestroyResponseObj(&resp);
    }
  }
  std::free(zfw);
  return refId;
}

}  // namespace

bool QvsExchange(QvsSim& sim, const std::string& to, size_t total, size_t window,
                 const std::function<std::string(uint32_t)>& zml, QvsExchangeFigures* out) {
  std::map<std::string, Clock::time_point> sentAt;
  std::vector<double> latencies;
  uint64_t seen = sim.LastSeq();
  size_t sent = 0;
  const Clock::time_point start = Clock::now();
  while (latencies.size() < total) {
    while (sent < total && sent - latencies.size() < window) {
      QvsRequest request;
      request.to = to;
      request.zml = zml(static_cast<uint32_t>(sent + 1));
      request.acceptance = true;
      request.completion = true;
      const std::string refId = sim.Send(request);
      if (refId.empty()) return false;
      sentAt[refId] = Clock::now();
      ++sent;
    }
    const auto record = sim.WaitFor([](const QvsRecord&) { return true; },
                                    std::chrono::milliseconds(kAnswerWaitMs), seen);
    if (!record) return false;
    seen = record->seq;
    if (record->kind != "response" || record->type != "Completion") continue;
    const auto it = sentAt.find(record->refId);
    if (it == sentAt.end()) continue;
    latencies.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - it->second).count());
    sentAt.erase(it);
  }
  Summarise(latencies, start, out);
  return true;
}

// ---- The client of one thread ----

QvsClient::QvsClient() = default;

QvsClient::~QvsClient() { Close(); }

void QvsClient::Close() {
  for (Transfer& t : m_transfers) ZLNdestroyObj(&t.tx);
  m_transfers.clear();
  ZLNdestroyObj(&m_rx);
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

std::string QvsClient::Address() const {
  return std::string("127.0.0.1/") + kQvsAppName + ":" + std::to_string(m_port);
}

bool QvsClient::Open(std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    Close();
    return false;
  };
  if (m_fd >= 0) return fail("already open");
  m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (m_fd < 0) return fail(std::string("socket: ") + strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fail(std::string("cannot bind 127.0.0.1: ") + strerror(errno));
  m_port = ntohs(addr.sin_port);
  ZlnAddressRecord own{};
  ZLNsetAddress(&own, "127.0.0.1", 0, kQvsAppName, m_port);
  m_rx = ZLNcreateReceiveObj(&own);
  if (!m_rx || !ZLNinitReceive(m_rx, m_fd)) return fail("cannot make the ZLN receive object");
  m_buffer.resize(kDatagramMax + 1);
  return true;
}

bool QvsClient::StartTransfer(const std::string& ip, uint16_t appPort, const std::string& body,
                              const std::string& contentType) {
  ZlnAddressRecord dest{};
  ZlnAddressRecord own{};
  ZLNsetAddress(&dest, ip.c_str(), 0, nullptr, appPort);
  ZLNsetAddress(&own, "127.0.0.1", 0, kQvsAppName, m_port);
  ZlnObj* tx = ZLNcreateSendObj(&dest, &own, body.data(), static_cast<uint32_t>(body.size()),
                                contentType.c_str());
  const int64_t now = static_cast<int64_t>(platform::MonotonicMs());
  if (!tx || !ZLNsetDirectly(tx) || !ZLNinitSend(tx, m_fd) || !ZLNsetTime(tx, now) ||
      !ZLNsend(tx)) {
    ZLNdestroyObj(&tx);
    return false;
  }
  m_transfers.push_back({tx});
  return true;
}

std::string QvsClient::Handle(const char* data, size_t length) {
  if (!ZLNisZlnData(data, static_cast<uint32_t>(length))) return "";
  ZLNsetTime(m_rx, static_cast<int64_t>(platform::MonotonicMs()));
  const int parsed = ZLNputReceived(m_rx, data, static_cast<uint32_t>(length));
  ZlnContext* c = m_rx->context;
  if (ZLNisResponse(m_rx)) {
    for (size_t i = 0; i < m_transfers.size(); ++i) {
      ZlnObj* tx = m_transfers[i].tx;
      if (!ZLNsameTransaction(tx, m_rx)) continue;
      const uint32_t fragment = tx->context->fragment.number;
      if (ZLNhandleAck(tx, m_rx) ||
          (tx->context->fragment.number != fragment && !ZLNsend(tx))) {
        ZLNdestroyObj(&tx);
        m_transfers.erase(m_transfers.begin() + static_cast<std::ptrdiff_t>(i));
      }
      break;
    }
    return "";
  }
  if (!ZLNisRequest(m_rx)) return "";
  // Answered where the frame came from, as the service does.
  c->directly = 1;
  if (c->fnbr == 0 ? c->ackRequested != 0 : c->ackNumber != 0)
    ZLNrespond(m_rx, parsed ? 0 : 400, nullptr);
  if (!parsed || !ZLNisDeliverable(m_rx) || ZLNgetBodyLength(m_rx) == 0) return "";
  return CompletionRefId(std::string(ZLNgetBody(m_rx), ZLNgetBodyLength(m_rx)),
                         ZLNgetContentType(m_rx));
}

void QvsClient::CheckResends() {
  const int64_t now = static_cast<int64_t>(platform::MonotonicMs());
  for (size_t i = 0; i < m_transfers.size();) {
    ZlnObj* tx = m_transfers[i].tx;
    if (ZLNcheckResend(tx, now) && (ZLNhandleAck(tx, nullptr) || !ZLNsend(tx))) {
      ZLNdestroyObj(&tx);
      m_transfers.erase(m_transfers.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    ++i;
  }
}

int QvsClient::ResendWaitMs() const {
  const int64_t now = static_cast<int64_t>(platform::MonotonicMs());
  int64_t wait = kAnswerWaitMs;
  for (const Transfer& t : m_transfers)
    wait = std::min(wait, std::max<int64_t>(0, ZLNgetTimeToResend(t.tx, now)));
  return static_cast<int>(wait);
}

bool QvsClient::Exchange(const std::string& to, size_t total, size_t window,
                         const std::function<std::string(uint32_t)>& zml,
                         QvsExchangeFigures* out) {
  CZfwAddress address;
  if (m_fd < 0 || !address.Parse(to) || address.GetIp().empty() || address.GetAppPort() == 0)
    return false;
  const std::string ip = address.GetIp();
  const uint16_t appPort = address.GetAppPort();
  const std::string from = Address();
  std::map<std::string, Clock::time_point> sentAt;
  std::vector<double> latencies;
  size_t sent = 0;
  const Clock::time_point start = Clock::now();
  Clock::time_point lastAnswer = start;
  while (latencies.size() < total) {
    while (sent < total && sent - latencies.size() < window) {
      QvsRequest request;
      request.to = to;
      request.zml = zml(static_cast<uint32_t>(sent + 1));
      std::string body, contentType;
      const std::string refId = QvsRequestDocument(request, from, &body, &contentType);
      if (refId.empty()) return false;
      sentAt[refId] = Clock::now();
      if (!StartTransfer(ip, appPort, body, contentType)) return false;
      ++sent;
    }
    pollfd p{m_fd, POLLIN, 0};
    const int r = poll(&p, 1, ResendWaitMs());
    if (r < 0 && errno != EINTR) return false;
    for (;;) {
      const ssize_t n = recv(m_fd, m_buffer.data(), kDatagramMax, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == ECONNREFUSED) continue;
        break;
      }
      // Timed at its arrival, as the ping-pong times its answer.
      const Clock::time_point arrived = Clock::now();
      const std::string refId = Handle(m_buffer.data(), static_cast<size_t>(n));
      const auto it = refId.empty() ? sentAt.end() : sentAt.find(refId);
      if (it == sentAt.end()) continue;
      lastAnswer = arrived;
      latencies.push_back(std::chrono::duration<double, std::milli>(arrived - it->second).count());
      sentAt.erase(it);
    }
    CheckResends();
    if (Clock::now() - lastAnswer > std::chrono::milliseconds(kAnswerWaitMs)) return false;
  }
  Summarise(latencies, start, out);
  return true;
}

}  // namespace qvn::sim
