/*
 * Measures request round trips to a program in two ways: through the QvsSim simulator, whose
 * records are scanned for answers, and through QvsClient, which builds request documents itself,
 * sends them over its ZlnEndpoint and polls that socket on the calling thread. Both keep at most
 * `window` requests without an answer, map each RefId to its send time, and turn the collected
 * latencies into throughput and percentiles through Summarise. Handle reads each datagram and,
 * through CompletionRefId, yields the RefId of a Completion it carries. Both give up once no
 * answer has come for kAnswerWaitMs.
 */
#include "sim/qvs_exchange.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <vector>

#include "zlb_util/ZlnAddress.h"
#include "zlb_util/zfw_msgdoc.h"
#include "zlb_util/zfw_util.h"
#include "zlb_util/zln_internal.h"
#include "zlb_util/zln_util.h"

namespace qvn::sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kAnswerWaitMs = 30000;

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Nearest rank with rounding: the index is p*(n-1)+0.5, truncated. With 5 values, p=0.5 gives
  // 2.5, so index 2 (the middle one), and p=0.99 gives 4.46, so index 4 (the largest). `values` is
  // taken by value, so sorting leaves the caller's order alone.
  const size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

void Summarise(const std::vector<double>& latencies, Clock::time_point start,
               QvsExchangeFigures* out) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out->completed = latencies.size();
  // Only completed requests count, over the whole wall time since start, waiting included.
  out->perSecond = static_cast<double>(latencies.size()) / seconds;
  out->medianMs = Percentile(latencies, 0.5);
  out->p99Ms = Percentile(latencies, 0.99);
}

// The RefId of a message document that carries a Completion, else "".
std::string CompletionRefId(const std::string& body, const char* contentType) {
  ZfwMessageDoc* doc = ZFWcreateMessageDoc(nullptr, nullptr);
  if (!doc) return "";
  ZFWsetMessageDocReceived(doc, body.data(), static_cast<int32_t>(body.size()), contentType);
  // The extracted part outlives the message document and is released with std::free at the end.
  char* zfw = ZFWcheckMessageDoc(doc->text, doc->length) ? ZFWextractZfwPart(doc) : nullptr;
  ZFWdestroyMessageDoc(&doc);
  std::string refId;
  if (zfw && ZFWisResponseText(zfw)) {
    if (ZFWResponseObj* resp = ZFWcreateResponseOnRecObj(zfw)) {
      const char* id = nullptr;
      int32_t type = kZfwTypeNone;
      // Only a Completion with a RefId gives a result; any other response status yields "".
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
  // Every request number maps to the same address; capturing `to` by reference holds because the
  // call ends before this function returns.
  return QvsExchange(
      sim, [&to](uint32_t) { return to; }, total, window, zml, out);
}

bool QvsExchange(QvsSim& sim, const std::function<std::string(uint32_t)>& to, size_t total,
                 size_t window, const std::function<std::string(uint32_t)>& zml,
                 QvsExchangeFigures* out) {
  // RefId to (request number, send time); entries are erased when answered, so a second answer for
  // the same RefId is ignored.
  std::map<std::string, std::pair<uint32_t, Clock::time_point>> sentAt;
  std::vector<QvsExchangeFigures::Answer> answers;
  size_t refused = 0;
  std::vector<double> latencies;
  // Starting from the last sequence number skips records made before this exchange.
  uint64_t seen = sim.LastSeq();
  size_t sent = 0;
  const Clock::time_point start = Clock::now();
  // Ends with what was answered so far; false when some answer never came.
  const auto finish = [&](bool complete) {
    Summarise(latencies, start, out);
    out->refused = refused;
    out->answers = std::move(answers);
    return complete;
  };
  // Other records (the program's own messages) may keep coming while an
  // answer never does: the wait is for answers.
  Clock::time_point lastAnswer = start;
  while (latencies.size() + refused < total) {
    if (Clock::now() - lastAnswer > std::chrono::milliseconds(kAnswerWaitMs)) return finish(false);
    // The unanswered count is sent minus answered. With window 4, sent 6, one completed and one
    // refused, 4 are out, so nothing more is sent this round.
    while (sent < total && sent - latencies.size() - refused < window) {
      QvsRequest request;
      request.to = to(static_cast<uint32_t>(sent + 1));
      request.zml = zml(static_cast<uint32_t>(sent + 1));
      request.acceptance = true;
      request.completion = true;
      const std::string refId = sim.Send(request);
      // An empty RefId means the request could not be sent, so the exchange ends there.
      if (refId.empty()) return finish(false);
      sentAt[refId] = {static_cast<uint32_t>(sent + 1), Clock::now()};
      ++sent;
    }
    const auto record = sim.WaitFor([](const QvsRecord&) { return true; },
                                    std::chrono::milliseconds(kAnswerWaitMs), seen);
    if (!record) return finish(false);
    seen = record->seq;
    if (record->kind != "response") continue;
    // Code -1 is taken as no code at all. Any code other than -1 or 200 ends the request as
    // refused, even without a Completion type, while an unfailed non-Completion response such as
    // an Acceptance is skipped.
    const bool failed = record->code != -1 && record->code != 200;
    if (!failed && record->type != "Completion") continue;
    const auto it = sentAt.find(record->refId);
    // Records whose RefId is not awaiting an answer belong to other traffic.
    if (it == sentAt.end()) continue;
    const double ms =
        std::chrono::duration<double, std::milli>(Clock::now() - it->second.second).count();
    if (failed) {
      ++refused;
    } else {
      latencies.push_back(ms);
    }
    answers.push_back({it->second.first, failed ? record->code : 200, record->seq, ms, Clock::now()});
    sentAt.erase(it);
    lastAnswer = Clock::now();
  }
  return finish(true);
}

// ---- The client of one thread ----

QvsClient::QvsClient() = default;

QvsClient::~QvsClient() = default;

std::string QvsClient::Address() const {
  return std::string("127.0.0.1/") + kQvsAppName + ":" + std::to_string(m_zln.Port());
}

bool QvsClient::Open(std::string* error) {
  // A second Open fails and also closes the endpoint, so the client must be opened again before
  // use.
  if (m_zln.IsOpen()) {
    if (error) *error = "already open";
    m_zln.Close();
    return false;
  }
  return m_zln.Open(std::nullopt, error);
}

std::string QvsClient::Handle(const char* data, size_t length) {
  if (!ZLNisZlnData(data, static_cast<uint32_t>(length))) return "";
  const int parsed = m_zln.Put(data, length);
  // Its transfer moves on or ends; how it ended is no matter here.
  if (m_zln.TakeAcknowledgement()) return "";
  ZlnObj* rx = m_zln.Received();
  ZlnContext* c = rx->context;
  if (!ZLNisRequest(rx)) return "";
  // Answered where the frame came from, as the service does.
  c->directly = 1;
  // An acknowledgement is sent only when asked for: when c->fnbr is 0 the ackRequested flag
  // decides, otherwise a nonzero ackNumber does. A frame that failed to parse is answered with
  // 400.
  if (c->fnbr == 0 ? c->ackRequested != 0 : c->ackNumber != 0)
    ZLNrespond(rx, parsed ? 0 : 400, nullptr);
  if (!parsed || !ZLNisDeliverable(rx) || ZLNgetBodyLength(rx) == 0) return "";
  return CompletionRefId(std::string(ZLNgetBody(rx), ZLNgetBodyLength(rx)),
                         ZLNgetContentType(rx));
}

bool QvsClient::Exchange(const std::string& to, size_t total, size_t window,
                         const std::function<std::string(uint32_t)>& zml,
                         QvsExchangeFigures* out) {
  CZfwAddress address;
  if (!m_zln.IsOpen() || !address.Parse(to) || address.GetIp().empty() || address.GetAppPort() == 0)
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
    // Unlike QvsExchange, nothing here counts refusals: only a Completion frees a place in the
    // window.
    while (sent < total && sent - latencies.size() < window) {
      QvsRequest request;
      request.to = to;
      request.zml = zml(static_cast<uint32_t>(sent + 1));
      std::string body, contentType;
      const std::string refId = QvsRequestDocument(request, from, &body, &contentType);
      if (refId.empty()) return false;
      sentAt[refId] = Clock::now();
      if (!m_zln.StartTransfer(ip, appPort, body, contentType)) return false;
      ++sent;
    }
    pollfd p{m_zln.Fd(), POLLIN, 0};
    const int r = poll(&p, 1, m_zln.ResendWaitMs(kAnswerWaitMs));
    // EINTR is treated like a timeout; the socket is still drained and resends are still checked.
    if (r < 0 && errno != EINTR) return false;
    m_zln.ReceiveAll([&](const char* data, size_t length) {
      // Timed at its arrival, as the ping-pong times its answer.
      const Clock::time_point arrived = Clock::now();
      const std::string refId = Handle(data, length);
      const auto it = refId.empty() ? sentAt.end() : sentAt.find(refId);
      if (it == sentAt.end()) return;
      lastAnswer = arrived;
      latencies.push_back(std::chrono::duration<double, std::milli>(arrived - it->second).count());
      sentAt.erase(it);
    });
    // Resends are checked after the acknowledgements just received have been applied by Handle.
    m_zln.CheckResends();
    if (Clock::now() - lastAnswer > std::chrono::milliseconds(kAnswerWaitMs)) return false;
  }
  // Only the summary figures are filled here; refused and answers keep what `out` already held.
  Summarise(latencies, start, out);
  return true;
}

}  // namespace qvn::sim
