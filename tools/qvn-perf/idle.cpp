// qvn-perf idle: the idle cost of the pager serial engine in a child process.
#include "tools/qvn-perf/perf.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qvn::perf {

// Forks a child that runs the pager engine until it is killed. The parent reads the child's cost
// across a sleep of `seconds` and prints one result line.
int Idle(unsigned baud, int seconds) {
  Link link(baud);
  if (!link.Prepare()) return 1;
  // The child runs the engine; the fork comes before any thread starts.
  const pid_t child = fork();
  // The child builds its listener and engine only after the fork, then blocks in pause() until the
  // parent's SIGKILL.
  if (child == 0) {
    qvn::sim::RecordingListener listener;
    CTRVSerialCommunication engine(&listener);
    engine.Start();
    pause();
    _exit(0);
  }
  if (child < 0 || !link.StartUnit()) {
    std::fprintf(stderr, "qvn-perf: cannot start\n");
    if (child > 0) kill(child, SIGKILL);
    return 1;
  }
  // The predicate always holds, so the wait ends as soon as the line is quiet, or it fails after
  // its limit.
  if (!link.WaitQuiet(120, [] { return true; })) {
    std::fprintf(stderr, "qvn-perf: the engine did not come up\n");
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return 1;
  }
  link.trace.Begin();
  const ProcessCost a = ReadCost(child);
  const long long t0 = NowNs();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const ProcessCost b = ReadCost(child);
  const double wall = static_cast<double>(NowNs() - t0) / 1e9;
  const std::vector<Trace::Entry> trace = link.trace.End();
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  const DirectionCount program = CountUnits(trace, false);
  const DirectionCount device = CountUnits(trace, true);
  const std::string perThread = PerThread(a, b, wall);
  // A positive runNs is used when available; otherwise the plain CPU seconds are used.
  const double cpuSeconds = b.runNs > 0 ? static_cast<double>(b.runNs - a.runNs) / 1e9
                                        : b.cpuSeconds - a.cpuSeconds;
  // The CPU percentage is CPU time over wall time: 0.3 s over 60 s gives 0.5.
  std::fprintf(g_out,
               "idle=pager engine\tseconds=%.1f\tcpu_percent=%.4f\tcpu_ms=%.2f\t"
               "wakeups_per_s=%.2f\trss_kib=%lld\tthreads=%d\tline_bytes_per_s=%.1f\t"
               "program_frames=%zu\tper_thread=%s\n",
               wall, 100.0 * cpuSeconds / wall, cpuSeconds * 1e3,
               static_cast<double>(b.switches - a.switches) / wall, b.rssKiB, b.threads,
               static_cast<double>(program.bytes + device.bytes) / wall, program.frames,
               perThread.c_str());
  std::fflush(g_out);
  return 0;
}

}  // namespace qvn::perf
