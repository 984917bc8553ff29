#pragma once
// The one clock of the process. Everything that measures time (tick counts,
// timers, time-outs, log stamps) reads it here, so tests can move it: jump the
// monotonic clock forward, start it just below the 32-bit tick wrap, or fix the
// local time of day.
#include <cstddef>
#include <cstdint>

struct pollfd;

namespace qvn::platform {

struct LocalTime {
  int year = 0;    // e.g. 2024
  int month = 0;   // 1..12
  int day = 0;     // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  int weekday = 0;  // 0 = Sunday
};

// Monotonic milliseconds (CLOCK_MONOTONIC plus the test offset).
uint64_t MonotonicMs();
// Monotonic microseconds (same base as MonotonicMs).
uint64_t MonotonicUs();
// The 32-bit millisecond tick: MonotonicMs() truncated, so it wraps.
uint32_t TickCount();
// Local wall-clock time with milliseconds (or the fixed test time).
LocalTime NowLocal();
// Seconds since the epoch (wall clock, or the fixed test time).
int64_t WallSeconds();

namespace testing {
// Moves the monotonic clock forward by ms and wakes every timed wait so it
// re-evaluates its deadline against the new time.
void AdvanceClock(uint64_t ms);
// AdvanceClock, then returns once every thread that waited on the clock has
// woken and waits again (its work for the new time done), and no thread's
// wait has something ready that would wake it. Threads blocked outside the
// clock's waits (a plain socket read) are not waited for. False after a hang
// guard of 30 s real time.
bool AdvanceClockAndSettle(uint64_t ms);
// The same without moving the clock: waits until the clock's waiters are quiet.
bool SettleClock();
// How many threads wait on the clock right now (inside a clock-aware poll).
int ClockWaiters();
// Stops the monotonic clock where it stands: from now on it moves only by
// AdvanceClock and SetTickCount, so however long a test's steps take in real
// time, the process sees only the time the test moves it by.
void FreezeClock();
// Lets a stopped clock run again from where it stands, without a step.
void ThawClock();
// Shifts the monotonic clock so that TickCount() now reads `tick`.
void SetTickCount(uint32_t tick);
// Fixes the local time returned by NowLocal(); the milliseconds still come from it.
void SetLocalTime(const LocalTime& t);
void ClearLocalTime();
// Undoes every test adjustment (a stopped clock runs again).
void ResetClock();
}  // namespace testing

// Internal to the platform layer: a counter bumped by every clock adjustment and
// a file descriptor that becomes readable when the clock is adjusted, so a
// poll()-based wait can recompute its time-out. Each thread gets its own.
uint64_t ClockGeneration();
int ClockWakeFd();
void DrainClockWakeFd();
// poll() for the platform's waits that include ClockWakeFd(): it lets the test
// seam see the thread waiting (AdvanceClockAndSettle). Keeps poll()'s errno.
int PollWithClock(struct pollfd* fds, size_t count, int timeoutMs);

}  // namespace qvn::platform
