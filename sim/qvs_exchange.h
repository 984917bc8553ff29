#pragma once
// A measured request exchange with a program: read requests go to it with a
// number of them under way at once, and the time from each request's sending
// to its Completion's arrival is taken. For benchmarks and tools/perf-report.
//
// Two senders: the simulated management service (its worker thread sends and
// receives, the caller's thread hands each request over to it and waits for
// the recorded answer), and a client of one thread that waits on its own
// socket, as a plain UDP client does, so that no hand-off between threads of
// the harness is counted against the program.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/qvs.h"
#include "sim/zln_endpoint.h"

namespace qvn::sim {

struct QvsExchangeFigures {
  double perSecond = 0;
  double medianMs = 0;
  double p99Ms = 0;
  size_t completed = 0;
  // Requests answered with a code other than 200 (QvsExchange only): ended,
  // but not counted in completed nor in the latencies.
  size_t refused = 0;
  // How each request ended (QvsExchange only), in the order the answers came.
  struct Answer {
    uint32_t n = 0;       // the request's number, from 1
    int code = 0;         // 200: a Completion
    uint64_t seq = 0;     // the answer's record
    double ms = 0;        // from its sending
    std::chrono::steady_clock::time_point at;  // when it came
  };
  std::vector<Answer> answers;
};

// Sends `total` requests to `to`, at most `window` without their Completion
// (or an answer with a code other than 200, which ends a request as
// refused); request n (from 1) carries `zml(n)`. False when no answer comes
// within 30 s, with the figures of what was answered until then.
bool QvsExchange(QvsSim& sim, const std::string& to, size_t total, size_t window,
                 const std::function<std::string(uint32_t)>& zml, QvsExchangeFigures* out);
// The same, request n going to `to(n)`.
bool QvsExchange(QvsSim& sim, const std::function<std::string(uint32_t)>& to, size_t total,
                 size_t window, const std::function<std::string(uint32_t)>& zml,
                 QvsExchangeFigures* out);

// The management service's side of the exchange on the caller's thread: one
// UDP socket on 127.0.0.1 with the service's application name, ZLN spoken
// directly (each request sent and resent until acknowledged, each answer
// acknowledged), requests asking for Acceptance and Completion as the
// simulator's do. Only one thread may use a client.
class QvsClient {
 public:
  QvsClient();
  ~QvsClient();
  QvsClient(const QvsClient&) = delete;
  QvsClient& operator=(const QvsClient&) = delete;

  // Binds 127.0.0.1 on a free port. False (with a reason) when it cannot.
  bool Open(std::string* error = nullptr);
  uint16_t Port() const { return m_zln.Port(); }
  // "127.0.0.1/ZivOrodoroDov:<port>", the originator of its requests.
  std::string Address() const;

  // As QvsExchange, from this client.
  bool Exchange(const std::string& to, size_t total, size_t window,
                const std::function<std::string(uint32_t)>& zml, QvsExchangeFigures* out);

 private:
  // One datagram: an acknowledgement ends or moves on its transfer, a request
  // is acknowledged; the RefId of a Completion it carries, else "".
  std::string Handle(const char* data, size_t length);

  ZlnEndpoint m_zln;
};

}  // namespace qvn::sim
