// Request exchange between the simulated management service and a small
// application over UDP on 127.0.0.1: the simulator sends keyValueRequests
// asking for Acceptance and Completion, the application answers both from
// its worker thread. Reports requests per second and the median and
// 99th-percentile time from a request's sending to its Completion's arrival,
// for one request at a time and for eight under way.
#include <benchmark/benchmark.h>

#include <string>

#include "tests/service_templates/echo_app.h"
#include "tests/sim/qvs.h"
#include "tests/sim/qvs_exchange.h"
#include "tests/support/temp_dir.h"

namespace {

using qvn::sim::QvsExchange;
using qvn::sim::QvsExchangeFigures;

std::string ReadAll(uint32_t n) { return qvn::sim::QvsReadAllZml(n); }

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
  QvsExchangeFigures warm;
  QvsExchange(sim, app.Address(), 50, 1, ReadAll, &warm);
  QvsExchangeFigures f;
  for (auto _ : state) {
    if (!QvsExchange(sim, app.Address(), 1000, window, ReadAll, &f)) state.SkipWithError("time-out");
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
