#include "platform/clock.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>
#include <mutex>
#include <set>

namespace qvn::platform {
namespace {

std::atomic<int64_t> g_offsetMs{0};
std::atomic<uint64_t> g_generation{0};
// A stopped clock (tests): the raw reading it stands at. The sequence count is
// odd while the clock is being stopped or started again, so no reader mixes
// a reading taken before the change with one taken after it.
std::atomic<bool> g_frozen{false};
std::atomic<uint64_t> g_frozenRawUs{0};
std::atomic<uint64_t> g_freezeSeq{0};
std::mutex g_freezeMutex;  // one change at a time
std::atomic<bool> g_fixedLocal{false};
std::mutex g_fixedMutex;
LocalTime g_fixed;

// One per thread that waits on the clock: its wake descriptor, and while it
// sits in a clock-aware poll() the descriptors it waits on, so a test can tell
// when every such thread has taken in a clock adjustment and waits again.
struct ThreadWait {
  int fd = -1;
  pid_t tid = gettid();
  std::mutex m;
  const pollfd* fds = nullptr;  // set while the thread is inside poll()
  size_t count = 0;
  uint64_t exits = 0;  // polls returned so far
  ThreadWait();
  ~ThreadWait();
};

std::mutex g_wakeMutex;
std::set<ThreadWait*>& Waits() {
  static std::set<ThreadWait*>* waits = new std::set<ThreadWait*>;  // lives for the whole process
  return *waits;
}

ThreadWait::ThreadWait() {
  fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd >= 0) {
    std::lock_guard<std::mutex> lock(g_wakeMutex);
    Waits().insert(this);
  }
}

ThreadWait::~ThreadWait() {
  if (fd >= 0) {
    {
      std::lock_guard<std::mutex> lock(g_wakeMutex);
      Waits().erase(this);
    }
    close(fd);
  }
}

ThreadWait& ThisThread() {
  thread_local ThreadWait wait;
  return wait;
}

void WakeAllWaiters() {
  g_generation.fetch_add(1);
  std::lock_guard<std::mutex> lock(g_wakeMutex);
  for (ThreadWait* w : Waits()) {
    uint64_t one = 1;
    ssize_t r = write(w->fd, &one, sizeof one);
    (void)r;
  }
}

uint64_t RawMonotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

uint64_t MonotonicUs() {
  for (;;) {
    const uint64_t seq = g_freezeSeq.load();
    if (seq % 2 != 0) {  // a change is under way: a few instructions
      std::this_thread::yield();
      continue;
    }
    const uint64_t raw = g_frozen.load() ? g_frozenRawUs.load() : RawMonotonicUs();
    const uint64_t offset = static_cast<uint64_t>(g_offsetMs.load());
    if (g_freezeSeq.load() == seq) return raw + offset * 1000u;
  }
}

uint64_t MonotonicMs() { return MonotonicUs() / 1000u; }

uint32_t TickCount() { return static_cast<uint32_t>(MonotonicMs()); }

LocalTime NowLocal() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (g_fixedLocal.load()) {
    std::lock_guard<std::mutex> lock(g_fixedMutex);
    return g_fixed;
  }
  tm parts{};
  time_t secs = ts.tv_sec;
  localtime_r(&secs, &parts);
  LocalTime t;
  t.year = parts.tm_year + 1900;
  t.month = parts.tm_mon + 1;
  t.day = parts.tm_mday;
  t.hour = parts.tm_hour;
  t.minute = parts.tm_min;
  t.second = parts.tm_sec;
  t.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
  t.weekday = parts.tm_wday;
  return t;
}

int64_t WallSeconds() {
  if (g_fixedLocal.load()) {
    LocalTime f;
    {
      std::lock_guard<std::mutex> lock(g_fixedMutex);
      f = g_fixed;
    }
    tm parts{};
    parts.tm_year = f.year - 1900;
    parts.tm_mon = f.month - 1;
    parts.tm_mday = f.day;
    parts.tm_hour = f.hour;
    parts.tm_min = f.minute;
    parts.tm_sec = f.second;
    parts.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&parts));
  }
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

uint64_t ClockGeneration() { return g_generation.load(); }

int ClockWakeFd() { return ThisThread().fd; }

int PollWithClock(pollfd* fds, size_t count, int timeoutMs) {
  ThreadWait& self = ThisThread();
  {
    std::lock_guard<std::mutex> lock(self.m);
    self.fds = fds;
    self.count = count;
  }
  const int n = poll(fds, count, timeoutMs);
  const int saved = errno;
  {
    std::lock_guard<std::mutex> lock(self.m);
    self.fds = nullptr;
    self.count = 0;
    ++self.exits;
  }
  errno = saved;
  return n;
}

void DrainClockWakeFd() {
  uint64_t v = 0;
  ssize_t r = read(ClockWakeFd(), &v, sizeof v);
  (void)r;
}

namespace testing {

void AdvanceClock(uint64_t ms) {
  g_offsetMs.fetch_add(static_cast<int64_t>(ms));
  WakeAllWaiters();
}

namespace {

// What one look saw of one thread.
struct WaitState {
  bool inPoll = false;
  uint64_t exits = 0;
  char state = '?';   // the kernel's: 'S' asleep, 'R' running, ...
  uint64_t switches = 0;  // context switches so far
  bool operator==(const WaitState& o) const {
    return inPoll == o.inPoll && exits == o.exits && state == o.state && switches == o.switches;
  }
};

void ReadTaskStatus(pid_t tid, WaitState& into) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("State:", 0) == 0 && line.size() > 7) {
      into.state = line[line.find_first_not_of(" \t", 6)];
    } else if (line.find("ctxt_switches:") != std::string::npos) {
      into.switches += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
  }
}

// One look: every thread in a clock-aware poll has nothing ready to wake it,
// and every other thread that waits on the clock is asleep elsewhere rather
// than at work. Fills `seen` with what it saw.
bool LooksSettled(std::map<const ThreadWait*, WaitState>& seen) {
  seen.clear();
  std::vector<std::vector<pollfd>> waiting;
  std::vector<std::pair<const ThreadWait*, pid_t>> others;
  {
    std::lock_guard<std::mutex> lock(g_wakeMutex);
    for (ThreadWait* w : Waits()) {
      if (w->tid == gettid()) continue;  // the caller: it is at work by definition
      std::lock_guard<std::mutex> own(w->m);
      WaitState& state = seen[w];
      state.inPoll = w->fds != nullptr;
      state.exits = w->exits;
      others.emplace_back(w, w->tid);
      if (w->fds) {
        std::vector<pollfd> copy;
        for (size_t i = 0; i < w->count; ++i) copy.push_back(pollfd{w->fds[i].fd, w->fds[i].events, 0});
        waiting.push_back(std::move(copy));
      }
    }
  }
  bool settled = true;
  for (auto& fds : waiting) {
    if (poll(fds.data(), fds.size(), 0) != 0) settled = false;  // about to wake
  }
  for (const auto& [w, tid] : others) {
    WaitState& state = seen[w];
    ReadTaskStatus(tid, state);
    if (!state.inPoll && state.state != 'S' && state.state != '?') settled = false;  // at work
  }
  return settled;
}

}  // namespace

bool SettleClock() { return AdvanceClockAndSettle(0); }

bool AdvanceClockAndSettle(uint64_t ms) {
  AdvanceClock(ms);
  DrainClockWakeFd();  // the caller's own wake-up is no one's work
  // Real time, not the process clock: a hang guard far above any build's need.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::map<const ThreadWait*, WaitState> seen, again;
  while (std::chrono::steady_clock::now() < end) {
    // Settled twice in a row with no thread woken in between: nothing was on
    // its way from one thread to another, and no thread merely paused on a lock.
    if (LooksSettled(seen)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (LooksSettled(again) && again == seen) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

int ClockWaiters() {
  int n = 0;
  std::lock_guard<std::mutex> lock(g_wakeMutex);
  for (ThreadWait* w : Waits()) {
    std::lock_guard<std::mutex> own(w->m);
    n += w->fds != nullptr ? 1 : 0;
  }
  return n;
}

void SetTickCount(uint32_t tick) {
  // Move forward to the next time the low 32 bits read `tick`.
  uint64_t now = MonotonicMs();
  uint32_t low = static_cast<uint32_t>(now);
  uint64_t forward = static_cast<uint32_t>(tick - low);
  g_offsetMs.fetch_add(static_cast<int64_t>(forward));
  WakeAllWaiters();
}

void SetLocalTime(const LocalTime& t) {
  {
    std::lock_guard<std::mutex> lock(g_fixedMutex);
    g_fixed = t;
  }
  g_fixedLocal.store(true);
}

void ClearLocalTime() { g_fixedLocal.store(false); }

void FreezeClock() {
  std::lock_guard<std::mutex> lock(g_freezeMutex);
  if (g_frozen.load()) return;
  g_freezeSeq.fetch_add(1);
  g_frozenRawUs.store(RawMonotonicUs());
  g_frozen.store(true);
  g_freezeSeq.fetch_add(1);
}

void ThawClock() {
  std::lock_guard<std::mutex> lock(g_freezeMutex);
  if (!g_frozen.load()) return;
  g_freezeSeq.fetch_add(1);
  // The offset takes up the real time that passed while the clock stood,
  // rounded so that the first reading after is never below the last before.
  const uint64_t stood = RawMonotonicUs() - g_frozenRawUs.load();
  g_offsetMs.fetch_sub(static_cast<int64_t>(stood / 1000u));
  g_frozen.store(false);
  g_freezeSeq.fetch_add(1);
  WakeAllWaiters();
}

void ResetClock() {
  {
    std::lock_guard<std::mutex> lock(g_freezeMutex);
    g_freezeSeq.fetch_add(1);
    g_frozen.store(false);
    g_freezeSeq.fetch_add(1);
  }
  g_offsetMs.store(0);
  g_fixedLocal.store(false);
  WakeAllWaiters();
}

}  // namespace testing
}  // namespace qvn::platform
