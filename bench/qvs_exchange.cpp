// Request exchange between the simulated management service and a small
// application over UDP on 127.0.0.1: the simulator sends keyValueRequests
// asking for Acceptance and Completion, the application answers both from
// its worker thread. Reports requests per second and the median and
// 99th-percentile time from a request's sending to its Completion's arrival,
// for one request at a time and for eight under way.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/service_templates/echo_app.h"
#include "tests/sim/qvs.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double perSecond = 0;
  double medianMs = 0;
  double p99Ms = 0;
  size_t completed = 0;
};

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

bool Exchange(qvn::sim::QvsSim& sim, const std::string& to, size_t total, size_t window,
              Figures* out) {
  std::map<std::string, Clock::time_point> sentAt;
  std::vector<double> latencies;
  uint64_t seen = sim.LastSeq();
  size_t sent = 0;
  const Clock::time_point start = Clock::now();
  while (latencies.size() < total) {
    while (sent < total && sent - latencies.size() < window) {
      qvn::sim::QvsRequest request;
      request.to = to;
      request.zml = qvn::sim::QvsReadAllZml(static_cast<uint32_t>(sent + 1));
      request.acceptance = true;
      request.completion = true;
      const std::string refId = sim.Send(request);
      if (refId.empty()) return false;
      sentAt[refId] = Clock::now();
      ++sent;
    }
    const auto record =
        sim.WaitFor([](const qvn::sim::QvsRecord&) { return true; }, std::chrono::seconds(30), seen);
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

// One run of 1000 requests per window; the figures are counters.
void BM_Exchange(benchmark::State& state) {
  const size_t window = static_cast<size_t>(state.range(0));
  qvn::test::TempDir env;
  qvn::sim::QvsSimOptions options;
  options.port = 0;
  qvn::sim::QvsSim sim(options);
  echo_app::EchoApp app(true);
  if (!sim.Start() || !app.Start() || !app.StartWorker()) {
    state.SkipWithError("simulator or application did not start");
    return;
  }
  Figures warm;
  Exchange(sim, app.Address(), 50, 1, &warm);
  Figures f;
  for (auto _ : state) {
    if (!Exchange(sim, app.Address(), 1000, window, &f)) state.SkipWithError("time-out");
  }
  state.counters["requests_per_s"] = f.perSecond;
  state.counters["median_ms"] = f.medianMs;
  state.counters["p99_ms"] = f.p99Ms;
  app.Stop();
  sim.Stop();
}
BENCHMARK(BM_Exchange)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
