#pragma once
// Locks the clang build's thread-safety analysis knows (see
// platform/thread_annotations.h), each with its scope guard: a plain mutex,
// and a mutex whose lock can give up after a time. The timed one is built on
// a condition variable rather than pthread_mutex_clocklock so thread checkers
// understand it.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.h"

namespace qvn::platform {

// std::mutex, named for the analysis; members it guards say so with
// QVN_GUARDED_BY.
class QVN_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() QVN_ACQUIRE() QVN_NO_THREAD_SAFETY_ANALYSIS { m_mutex.lock(); }
  void Unlock() QVN_RELEASE() QVN_NO_THREAD_SAFETY_ANALYSIS { m_mutex.unlock(); }

 private:
  std::mutex m_mutex;
};

// Holds the mutex from its construction to the end of its scope.
class QVN_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) QVN_ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.Lock(); }
  ~MutexLock() QVN_RELEASE() { m_mutex.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_mutex;
};

class QVN_CAPABILITY("mutex") TimedMutex {
 public:
  TimedMutex() = default;
  TimedMutex(const TimedMutex&) = delete;
  TimedMutex& operator=(const TimedMutex&) = delete;

  // True when the lock was taken within ms (real time).
  bool TryLockFor(int ms) QVN_TRY_ACQUIRE(true);
  void Lock() QVN_ACQUIRE();
  void Unlock() QVN_RELEASE();

 private:
  std::mutex m_mutex;
  std::condition_variable m_released;
  bool m_held = false;
};

// Tries to take the lock for at most ms; a lock that could not be had is
// never released by this guard. Whether it holds the lock is known only when
// it runs, which the analysis cannot follow: its two ends are left out of it.
class TimedHold {
 public:
  TimedHold(TimedMutex& mutex, int ms) QVN_NO_THREAD_SAFETY_ANALYSIS
      : m_mutex(mutex), m_owns(mutex.TryLockFor(ms)) {}
  ~TimedHold() QVN_NO_THREAD_SAFETY_ANALYSIS {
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
