#pragma once
// A measured request exchange through the simulated management service: read
// requests asking for Acceptance and Completion go to a program with a number
// of them under way at once, and the time from each request's sending to its
// Completion's arrival is taken. For benchmarks and tools/perf-report.
#include <cstddef>
#include <functional>
#include <string>

#include "sim/qvs.h"

namespace qvn::sim {

struct QvsExchangeFigures {
  double perSecond = 0;
  double medianMs = 0;
  double p99Ms = 0;
  size_t completed = 0;
};

// Sends `total` requests to `to`, at most `window` without their Completion;
// request n (from 1) carries `zml(n)`. False when a Completion does not come
// within 30 s.
bool QvsExchange(QvsSim& sim, const std::string& to, size_t total, size_t window,
                 const std::function<std::string(uint32_t)>& zml, QvsExchangeFigures* out);

}  // namespace qvn::sim
