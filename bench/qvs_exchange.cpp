// Request exchange between the simulated management service and a small
// application over UDP on 127.0.0.1: the simulator sends keyValueRequests
// asking for Acceptance and Completion, the application answers both from
// its worker thread. Reports requests per second and the median and
// 99th-percentile time from a request's sending to its Completion's arrival,
// for one request at a time and for eight under way, and what a request
// costs the whole process (simulator and application alike): CPU time, and
// how often a thread went to sleep, which a busy host changes far less than
// the times.
//
// Beside it, the floor it is compared with: a plain UDP request and answer
// between two processes on 127.0.0.1, with the same counters.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "sim/echo_app.h"
#include "sim/qvs.h"
#include "sim/qvs_exchange.h"
#include "sim/temp_dir.h"

namespace {

using qvn::sim::QvsExchange;
using qvn::sim::QvsExchangeFigures;

std::string ReadAll(uint32_t n) { return qvn::sim::QvsReadAllZml(n); }

// CPU time (user and system) and the times a thread went to sleep (voluntary
// context switches: a wait, a lock, a poll) of the whole process so far.
struct ProcessCost {
  double cpuUs = 0;
  double sleeps = 0;
};
ProcessCost CostSoFar() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto us = [](const timeval& t) { return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec); };
  return ProcessCost{us(u.ru_utime) + us(u.ru_stime), static_cast<double>(u.ru_nvcsw)};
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
  QvsExchangeFigures warm;
  QvsExchange(sim, app.Address(), 50, 1, ReadAll, &warm);
  QvsExchangeFigures f;
  ProcessCost before, after;
  for (auto _ : state) {
    before = CostSoFar();
    if (!QvsExchange(sim, app.Address(), 1000, window, ReadAll, &f)) state.SkipWithError("time-out");
    after = CostSoFar();
  }
  const double requests = f.completed > 0 ? static_cast<double>(f.completed) : 1.0;
  state.counters["cpu_us_per_request"] = (after.cpuUs - before.cpuUs) / requests;
  state.counters["sleeps_per_request"] = (after.sleeps - before.sleeps) / requests;
  state.counters["requests_per_s"] = f.perSecond;
  state.counters["median_ms"] = f.medianMs;
  state.counters["p99_ms"] = f.p99Ms;
  app.Stop();
  sim.Stop();
}
BENCHMARK(BM_Exchange)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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

// A child process answers every datagram with one of the same size; the
// parent keeps `window` requests under way, 20000 in all, and times each
// from its sending to its answer.
void BM_LoopbackPingPong(benchmark::State& state) {
  const size_t window = static_cast<size_t>(state.range(0));
  constexpr size_t kTotal = 20000;
  constexpr size_t kSize = 256;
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
  using Clock = std::chrono::steady_clock;
  std::vector<double> latenciesMs;
  double perSecond = 0;
  bool timedOut = false;
  for (auto _ : state) {
    latenciesMs.clear();
    std::vector<Clock::time_point> sentAt(kTotal);
    char request[kSize];
    std::memset(request, 'x', sizeof request);
    size_t sent = 0, answered = 0;
    const Clock::time_point t0 = Clock::now();
    while (answered < kTotal && !timedOut) {
      while (sent < kTotal && sent - answered < window) {
        const uint32_t n = static_cast<uint32_t>(sent);
        std::memcpy(request, &n, sizeof n);
        sentAt[sent] = Clock::now();
        sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&echoAddress),
               sizeof echoAddress);
        ++sent;
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) {
        timedOut = true;
        break;
      }
      char answer[2048];
      const ssize_t got = recv(fd, answer, sizeof answer, 0);
      if (got < static_cast<ssize_t>(sizeof(uint32_t))) continue;
      uint32_t n = 0;
      std::memcpy(&n, answer, sizeof n);
      if (n >= sent) continue;
      latenciesMs.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - sentAt[n]).count());
      ++answered;
    }
    perSecond = static_cast<double>(answered) /
                std::chrono::duration<double>(Clock::now() - t0).count();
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
  state.counters["requests_per_s"] = perSecond;
  state.counters["median_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
}
BENCHMARK(BM_LoopbackPingPong)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
