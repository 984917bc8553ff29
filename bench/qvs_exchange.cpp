// Request exchange between the management service's side and a small
// application on the messaging stack over UDP on 127.0.0.1, with the
// requests (keyValueRequests asking for Acceptance and Completion) and their
// answers timed from a request's sending to its Completion's arrival: requests
// per second, median and 99th percentile, for one request at a time and for
// eight under way. And what a request costs the application's threads: CPU
// time, the times one went to sleep, and system calls (counted in a second
// run, where the kernel lets the process count them), which a busy host
// changes far less than the times.
//
// BM_ProgramExchange is the exchange as the programs have it: the handler
// runs on the ZFW handler thread (no post target) and answers with a
// Completion only; the requests come from a client of one thread that waits
// on its own socket, as the ping-pong's does.
//
// BM_WorkerExchangeWithAcceptanceViaSimulator is the earlier shape, kept for
// comparison: the handler posts each service to a worker thread, which
// answers with an Acceptance and then the Completion (which waits for the
// Acceptance's acknowledgement: one correlation key), and the requests go
// through the management-service simulator, whose thread the caller's hands
// each request to and takes each answer from.
//
// Beside them, the floor they are compared with: a plain UDP request and
// answer between two processes on 127.0.0.1, with the same counters for both
// of its processes.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim/echo_app.h"
#include "sim/qvs.h"
#include "sim/qvs_exchange.h"
#include "sim/temp_dir.h"
#include "sim/thread_cost.h"

namespace {

using qvn::sim::QvsExchangeFigures;
using qvn::sim::SyscallCounter;
using qvn::sim::ThreadCostFigures;
using qvn::sim::ThreadCostSoFar;

constexpr size_t kTimedRequests = 1000;
constexpr size_t kCountedRequests = 300;

std::string ReadAll(uint32_t n) { return qvn::sim::QvsReadAllZml(n); }

// One exchange of `total` requests with `window` under way.
using Exchange = std::function<bool(size_t total, size_t window, QvsExchangeFigures* out)>;

// Times the exchange with the threads' CPU and sleeps, then counts the
// threads' system calls in a second, shorter run; sets the counters.
void MeasureExchange(benchmark::State& state, const Exchange& exchange,
                     const std::vector<pid_t>& threads) {
  const size_t window = static_cast<size_t>(state.range(0));
  QvsExchangeFigures f;
  ThreadCostFigures before, after;
  for (auto _ : state) {
    before = ThreadCostSoFar(threads);
    if (!exchange(kTimedRequests, window, &f)) state.SkipWithError("time-out");
    after = ThreadCostSoFar(threads);
  }
  const double requests = f.completed > 0 ? static_cast<double>(f.completed) : 1.0;
  state.counters["cpu_us_per_request"] = (after.cpuUs - before.cpuUs) / requests;
  state.counters["sleeps_per_request"] = (after.sleeps - before.sleeps) / requests;
  state.counters["requests_per_s"] = f.perSecond;
  state.counters["median_ms"] = f.medianMs;
  state.counters["p99_ms"] = f.p99Ms;
  SyscallCounter syscalls(threads);
  QvsExchangeFigures counted;
  if (syscalls.Counting() && exchange(kCountedRequests, window, &counted) && counted.completed > 0)
    state.counters["syscalls_per_request"] =
        syscalls.Count() / static_cast<double>(counted.completed);
}

// The programs' way: handler on the ZFW handler thread, Completion only,
// requests from a client of one thread.
void BM_ProgramExchange(benchmark::State& state) {
  qvn::sim::TempDir env;
  const std::vector<pid_t> others = qvn::sim::OwnThreadIds();
  echo_app::EchoApp app(false);
  app.handler.recordEach = false;
  app.handler.action = [](echo_app::KvService& service) { service.SendCompletion(true); };
  qvn::sim::QvsClient client;
  if (!client.Open() || !app.Start()) {
    state.SkipWithError("client or application did not start");
    return;
  }
  const std::string to = app.Address();
  const Exchange exchange = [&](size_t total, size_t window, QvsExchangeFigures* out) {
    return client.Exchange(to, total, window, ReadAll, out);
  };
  QvsExchangeFigures warm;
  exchange(50, 1, &warm);
  MeasureExchange(state, exchange, qvn::sim::NewThreads(others, qvn::sim::OwnThreadIds()));
  app.Stop();
}
BENCHMARK(BM_ProgramExchange)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The earlier shape: a worker thread answering with Acceptance and
// Completion, requests handed to the simulator's thread.
void BM_WorkerExchangeWithAcceptanceViaSimulator(benchmark::State& state) {
  qvn::sim::TempDir env;
  qvn::sim::QvsSimOptions options;
  options.port = 0;
  qvn::sim::QvsSim sim(options);
  if (!sim.Start()) {
    state.SkipWithError("simulator did not start");
    return;
  }
  const std::vector<pid_t> others = qvn::sim::OwnThreadIds();
  echo_app::EchoApp app(true);
  app.handler.recordEach = false;
  if (!app.Start() || !app.StartWorker()) {
    state.SkipWithError("application did not start");
    return;
  }
  const std::string to = app.Address();
  const Exchange exchange = [&](size_t total, size_t window, QvsExchangeFigures* out) {
    return qvn::sim::QvsExchange(sim, to, total, window, ReadAll, out);
  };
  QvsExchangeFigures warm;
  exchange(50, 1, &warm);
  MeasureExchange(state, exchange, qvn::sim::NewThreads(others, qvn::sim::OwnThreadIds()));
  app.Stop();
  sim.Stop();
}
BENCHMARK(BM_WorkerExchangeWithAcceptanceViaSimulator)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int BoundUdpSocket(sockaddr_in* address) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  *address = sockaddr_in{};
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof *address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(address), sizeof *address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(address), &length) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Keeps `window` requests of 256 bytes under way to the echo, `total` in all,
// and times each from its sending to its answer. False on a time-out.
bool PingPong(int fd, const sockaddr_in& echo, size_t total, size_t window,
              std::vector<double>* latenciesMs, double* perSecond) {
  using Clock = std::chrono::steady_clock;
  latenciesMs->clear();
  std::vector<Clock::time_point> sentAt(total);
  char request[256];
  std::memset(request, 'x', sizeof request);
  size_t sent = 0, answered = 0;
  const Clock::time_point t0 = Clock::now();
  while (answered < total) {
    while (sent < total && sent - answered < window) {
      const uint32_t n = static_cast<uint32_t>(sent);
      std::memcpy(request, &n, sizeof n);
      sentAt[sent] = Clock::now();
      sendto(fd, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&echo), sizeof echo);
      ++sent;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return false;
    char answer[2048];
    const ssize_t got = recv(fd, answer, sizeof answer, 0);
    if (got < static_cast<ssize_t>(sizeof(uint32_t))) continue;
    uint32_t n = 0;
    std::memcpy(&n, answer, sizeof n);
    if (n >= sent) continue;
    latenciesMs->push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - sentAt[n]).count());
    ++answered;
  }
  *perSecond =
      static_cast<double>(answered) / std::chrono::duration<double>(Clock::now() - t0).count();
  return true;
}

// A child process answers every datagram with one of the same size; the
// parent keeps `window` requests under way, 20000 in all. The cost counters
// are those of both processes.
void BM_LoopbackPingPong(benchmark::State& state) {
  const size_t window = static_cast<size_t>(state.range(0));
  constexpr size_t kTotal = 20000;
  sockaddr_in echoAddress{}, ownAddress{};
  const int echoFd = BoundUdpSocket(&echoAddress);
  const int fd = BoundUdpSocket(&ownAddress);
  if (echoFd < 0 || fd < 0) {
    state.SkipWithError("no socket");
    return;
  }
  const pid_t child = fork();
  if (child == 0) {
    char buffer[2048];
    for (;;) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = recvfrom(echoFd, buffer, sizeof buffer, 0,
                                 reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) _exit(0);
      sendto(echoFd, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
             length);
    }
  }
  close(echoFd);
  const std::vector<pid_t> both{static_cast<pid_t>(syscall(SYS_gettid)), child};
  std::vector<double> latenciesMs;
  double perSecond = 0;
  bool timedOut = false;
  ThreadCostFigures before, after;
  for (auto _ : state) {
    before = ThreadCostSoFar(both);
    timedOut = !PingPong(fd, echoAddress, kTotal, window, &latenciesMs, &perSecond);
    after = ThreadCostSoFar(both);
  }
  double syscallsPerRequest = -1;
  if (!timedOut) {
    SyscallCounter syscalls(both);
    std::vector<double> ignored;
    double ignoredRate = 0;
    constexpr size_t kCounted = 2000;
    if (syscalls.Counting() && PingPong(fd, echoAddress, kCounted, window, &ignored, &ignoredRate))
      syscallsPerRequest = syscalls.Count() / static_cast<double>(kCounted);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(fd);
  if (timedOut || latenciesMs.empty()) {
    state.SkipWithError("time-out");
    return;
  }
  std::sort(latenciesMs.begin(), latenciesMs.end());
  const auto at = [&](double p) {
    return latenciesMs[std::min(latenciesMs.size() - 1,
                                static_cast<size_t>(p * static_cast<double>(latenciesMs.size())))];
  };
  const double requests = static_cast<double>(latenciesMs.size());
  state.counters["cpu_us_per_request"] = (after.cpuUs - before.cpuUs) / requests;
  state.counters["sleeps_per_request"] = (after.sleeps - before.sleeps) / requests;
  if (syscallsPerRequest >= 0) state.counters["syscalls_per_request"] = syscallsPerRequest;
  state.counters["requests_per_s"] = perSecond;
  state.counters["median_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
}
BENCHMARK(BM_LoopbackPingPong)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
