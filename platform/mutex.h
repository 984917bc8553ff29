#pragma once
// A mutex whose lock can give up after a time, and the scope guard that
// releases it only when it was actually taken. Built on a condition variable
// rather than pthread_mutex_clocklock so thread checkers understand it.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qvn::platform {

class TimedMutex {
 public:
  TimedMutex() = default;
  TimedMutex(const TimedMutex&) = delete;
  TimedMutex& operator=(const TimedMutex&) = delete;

  // True when the lock was taken within ms (real time).
  bool TryLockFor(int ms);
  void Lock();
  void Unlock();

 private:
  std::mutex m_mutex;
  std::condition_variable m_released;
  bool m_held = false;
};

// Tries to take the lock for at most ms; a lock that could not be had is
// never released by this guard.
class TimedHold {
 public:
  TimedHold(TimedMutex& mutex, int ms) : m_mutex(mutex), m_owns(mutex.TryLockFor(ms)) {}
  ~TimedHold() {
    if (m_owns) m_mutex.Unlock();
  }
  TimedHold(const TimedHold&) = delete;
  TimedHold& operator=(const TimedHold&) = delete;
  bool Owns() const { return m_owns; }

 private:
  TimedMutex& m_mutex;
  bool m_owns;
};

}  // namespace qvn::platform
