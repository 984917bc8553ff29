// Log lines per second through the rotating log file: the full road of a
// line (format, stamp, lock, size check, open-append-close, echo on stdout)
// from one thread and from eight at once.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "loggfunc/tracker.h"

namespace {

void LogLines(benchmark::State& state) {
  const int thread = state.thread_index();
  int n = 0;
  for (auto _ : state) {
    LogMessage("Bench.cpp", 42, kLogInfo, 0, "thread %d line %d: a typical device-side text", thread,
               ++n);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LogLines)->Threads(1)->Threads(8)->UseRealTime();

void TimeStampedDebugLines(benchmark::State& state) {
  for (auto _ : state) {
    QVN_LOGTS(kLogDebug, kLogMaskDetail, "ACK received, seq %d", 7);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(TimeStampedDebugLines)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  char folder[] = "/tmp/qvn-bench-log-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  LogInit("bench", 0xFFFFFFFFu);
  LogSetMaxLength(1000);
  if (!StartTracker((std::string(folder) + "/bench").c_str())) return 1;

  // The tracker echoes every line on stdout; that goes to /dev/null and the
  // results to the original stdout.
  fflush(stdout);
  const int results = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  close(null);
  std::ofstream out("/proc/self/fd/" + std::to_string(results));
  benchmark::ConsoleReporter reporter(isatty(results) ? benchmark::ConsoleReporter::OO_Defaults
                                                     : benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&out);
  reporter.SetErrorStream(&out);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  out.flush();

  StopTracker();
  const std::string base = std::string(folder) + "/bench";
  for (const char* suffix : {"1.log", "2.log", "_logdeath.log"}) unlink((base + suffix).c_str());
  rmdir(folder);
  return 0;
}
