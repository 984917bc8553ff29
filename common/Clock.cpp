#include "common/Clock.h"

#include <cstdio>
#include <mutex>

#include "platform/clock.h"

namespace {

// The platform's monotonic microsecond count stands in for a performance
// counter, so it is always available and counts 1000 ticks per millisecond.
constexpr uint64_t kTicksPerMs = 1000;

struct ClockState {
  std::once_flag once;
  uint64_t startMs = 0;  // written once under `once`, read-only afterwards
};

ClockState& State() {
  static ClockState* state = new ClockState;  // used by threads until exit
  return *state;
}

}  // namespace

void InitClock() {
  ClockState& s = State();
  // Set up exactly once even when several threads read the clock first at
  // the same moment.
  std::call_once(s.once, [&s] {
    s.startMs = qvn::platform::MonotonicUs() / kTicksPerMs;
    if (s.startMs == 0) s.startMs = qvn::platform::TickCount();
  });
}

uint64_t GetTimeMs64() {
  InitClock();
  // The monotonic count is 64 bits wide, so unlike a 32-bit tick count it
  // needs no wrap bookkeeping.
  return qvn::platform::MonotonicUs() / kTicksPerMs;
}

int64_t GetElapsedMs() {
  InitClock();
  return static_cast<int64_t>(GetTimeMs64() - State().startMs);
}

uint32_t GetElapsedTick() { return static_cast<uint32_t>(GetElapsedMs()); }

uint32_t GetPlatformTick() { return qvn::platform::TickCount(); }

int64_t GetTimeUs() {
  InitClock();
  return static_cast<int64_t>(qvn::platform::MonotonicUs());
}

int GetTimeSeconds() {
  int64_t seconds = qvn::platform::WallSeconds();
  return seconds < 0 ? 0 : static_cast<int>(seconds);
}

bool FormatZmlTime(char* destination, size_t size) {
  if (!destination || size == 0) return false;
  qvn::platform::LocalTime t = qvn::platform::NowLocal();
  int yearsSince1900 = t.year - 1900;
  int year = yearsSince1900 >= 100 ? yearsSince1900 - 100 : yearsSince1900;
  int n = std::snprintf(destination, size, "%02d:%02d:%02d:%02d:%02d:%02d", year, t.month, t.day,
                        t.hour, t.minute, t.second);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    destination[0] = '\0';
    return false;
  }
  return true;
}
