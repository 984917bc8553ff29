#include "platform/clock.h"

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>

namespace qvn::platform {
namespace {

std::atomic<int64_t> g_offsetMs{0};
std::atomic<uint64_t> g_generation{0};
std::atomic<bool> g_fixedLocal{false};
std::mutex g_fixedMutex;
LocalTime g_fixed;

std::mutex g_wakeMutex;
std::set<int>& WakeFds() {
  static std::set<int>* fds = new std::set<int>;  // lives for the whole process
  return *fds;
}

struct ThreadWakeFd {
  int fd = -1;
  ThreadWakeFd() {
    fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd >= 0) {
      std::lock_guard<std::mutex> lock(g_wakeMutex);
      WakeFds().insert(fd);
    }
  }
  ~ThreadWakeFd() {
    if (fd >= 0) {
      {
        std::lock_guard<std::mutex> lock(g_wakeMutex);
        WakeFds().erase(fd);
      }
      close(fd);
    }
  }
};

void WakeAllWaiters() {
  g_generation.fetch_add(1);
  std::lock_guard<std::mutex> lock(g_wakeMutex);
  for (int fd : WakeFds()) {
    uint64_t one = 1;
    ssize_t r = write(fd, &one, sizeof one);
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
  return RawMonotonicUs() + static_cast<uint64_t>(g_offsetMs.load()) * 1000u;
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

int ClockWakeFd() {
  thread_local ThreadWakeFd wake;
  return wake.fd;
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

void SetTickCount(uint32_t tick) {
  uint64_t raw = RawMonotonicUs() / 1000u;
  // Choose an offset that is never negative overall: move forward to the next
  // time the low 32 bits read `tick`.
  uint64_t now = raw + static_cast<uint64_t>(g_offsetMs.load());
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

void ResetClock() {
  g_offsetMs.store(0);
  g_fixedLocal.store(false);
  WakeAllWaiters();
}

}  // namespace testing
}  // namespace qvn::platform
