#pragma once
// The process's millisecond clock, the time base of every timer, and the
// calendar-time helpers for payload time stamps. All of it reads the platform
// clock, so tests can move it (near the 32-bit wrap, or to a fixed local time).
#include <cstddef>
#include <cstdint>

// Sets the clock up; every clock function does this on first use.
void InitClock();
// Milliseconds of the monotonic clock.
uint64_t GetTimeMs64();
// Milliseconds since InitClock. Its low 32 bits are the time base of the
// queue threads' timers and of every other 32-bit due time.
int64_t GetElapsedMs();
// GetElapsedMs truncated to 32 bits: the wrapping tick of the framework's
// timers and due times.
uint32_t GetElapsedTick();
// The platform's wrapping 32-bit millisecond tick of the monotonic clock (a
// base other than GetElapsedMs): the serial engines' time-outs use it.
uint32_t GetPlatformTick();
// Milliseconds since `then`, a reading of GetPlatformTick, across the wrap.
inline uint32_t SincePlatformTick(uint32_t then) { return GetPlatformTick() - then; }
// How far the wrapping 32-bit tick `a` lies after `b` (negative: before it),
// for due times of either tick.
inline int32_t TickDiff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }
// Microseconds of the monotonic clock.
int64_t GetTimeUs();
// Calendar time in seconds (through local time); 0 on failure.
int GetTimeSeconds();

// Room for "yy:mm:dd:hh:mm:ss" and its terminator.
constexpr size_t kZmlTimeTextSize = 18;
// The local time as "%02d:%02d:%02d:%02d:%02d:%02d" (year within the century,
// month, day, hour, minute, second). False when the text does not fit.
bool FormatZmlTime(char* destination, size_t size = kZmlTimeTextSize);
