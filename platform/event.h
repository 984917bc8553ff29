#pragma once
// Events on eventfd, and the one wait primitive of the platform layer: a poll()
// over any set of file descriptors with a time-out measured on the process clock
// (so a test that moves the clock also moves every pending time-out).
#include <cstdint>
#include <vector>

namespace qvn::platform {

class NamedEvent;

constexpr int kWaitInfinite = -1;
constexpr int kWaitTimeout = -1;   // result of a wait that timed out
constexpr int kWaitFailed = -2;    // result of a wait that could not be made

class Event {
 public:
  Event(bool manualReset, bool initiallySignalled);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool Valid() const { return m_fd >= 0; }
  bool Set();
  bool Reset();
  bool IsManualReset() const { return m_manual; }
  // Consumes the signal of an auto-reset event; true when this caller got it.
  // A manual-reset event only reports whether it is signalled.
  bool TryTake();
  int Fd() const { return m_fd; }

 private:
  int m_fd = -1;
  bool m_manual;
};

// One thing to wait for: an event (taken on wake when auto-reset), a bare fd
// that counts as signalled while it is readable, or a named event shared
// between processes (signalled while its state is set).
struct WaitItem {
  Event* event = nullptr;
  int fd = -1;
  NamedEvent* named = nullptr;
};

// Waits until one item is signalled or the time-out (ms, kWaitInfinite for none)
// passes. Returns the index of the first signalled item in array order, or
// kWaitTimeout / kWaitFailed. EINTR is retried with the time left.
int WaitAny(const std::vector<WaitItem>& items, int timeoutMs);
int WaitAny(const std::vector<Event*>& events, int timeoutMs);
// Waits until every event is signalled (auto-reset ones are taken together only
// when all are signalled at one moment). Returns 0, kWaitTimeout or kWaitFailed.
int WaitAll(const std::vector<Event*>& events, int timeoutMs);

// Sleeps for ms on the process clock.
void SleepMs(int ms);

}  // namespace qvn::platform
