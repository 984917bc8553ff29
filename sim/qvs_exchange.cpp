#include "sim/qvs_exchange.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

namespace qvn::sim {
namespace {

using Clock = std::chrono::steady_clock;

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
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
    const auto record =
        sim.WaitFor([](const QvsRecord&) { return true; }, std::chrono::seconds(30), seen);
    if (!record) return false;
    seen = record->seq;
    if (record->kind != "response" || record->type != "Completion") continue;
    const auto it = sentAt.find(record->refId);
    if (it == sentAt.end()) continue;
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - it->second).count());
    sentAt.erase(it);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out->completed = latencies.size();
  out->perSecond = static_cast<double>(latencies.size()) / seconds;
  out->medianMs = Percentile(latencies, 0.5);
  out->p99Ms = Percentile(latencies, 0.99);
  return true;
}

}  // namespace qvn::sim
