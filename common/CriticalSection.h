#pragma once
// A re-entrant lock embedded in every class that locks, and its scope guard.
// Both are known to the clang build's thread-safety analysis: members a
// section guards say so with QVN_GUARDED_BY, functions that need it held with
// QVN_REQUIRES (platform/thread_annotations.h). The analysis follows one
// function at a time, so a function holding the section may call one that
// takes it again, as the lock allows; taking it twice within one function is
// reported.
#include <atomic>
#include <cassert>
#include <mutex>
#include <thread>

#include "platform/thread_annotations.h"

class QVN_CAPABILITY("mutex") CCriticalSection {
 public:
  CCriticalSection() = default;
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;
  // The bodies take the mutex underneath, which the analysis does not follow.
  void Enter() QVN_ACQUIRE() QVN_NO_THREAD_SAFETY_ANALYSIS {
    m_mutex.lock();
    Entered();
  }
  void Leave() QVN_RELEASE() QVN_NO_THREAD_SAFETY_ANALYSIS {
    if (--m_depth == 0) m_owner.store(std::thread::id(), std::memory_order_relaxed);
    m_mutex.unlock();
  }
  bool TryEnter() QVN_TRY_ACQUIRE(true) QVN_NO_THREAD_SAFETY_ANALYSIS {
    if (!m_mutex.try_lock()) return false;
    Entered();
    return true;
  }
  // Whether the calling thread holds the section. Only the holder writes its
  // own id, so the answer is exact for the caller.
  bool HeldByCurrentThread() const {
    return m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }
  // For a function that needs the section held and cannot say so to the
  // analysis otherwise; checked where assertions are on.
  void AssertHeld() const QVN_ASSERT_CAPABILITY(this) { assert(HeldByCurrentThread()); }

 private:
  void Entered() {
    if (m_depth++ == 0) m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }

  std::recursive_mutex m_mutex;
  int m_depth = 0;  // under m_mutex
  std::atomic<std::thread::id> m_owner{};
};

namespace vlCommonClasses {

class QVN_SCOPED_CAPABILITY CCriticalSectionLock {
 public:
  // A null section is no lock at all; the analysis counts it as taken.
  explicit CCriticalSectionLock(CCriticalSection* section) QVN_ACQUIRE(section)
      QVN_NO_THREAD_SAFETY_ANALYSIS : m_section(section) {
    if (m_section) m_section->Enter();
  }
  explicit CCriticalSectionLock(CCriticalSection& section) QVN_ACQUIRE(section)
      : CCriticalSectionLock(&section) {}
  virtual ~CCriticalSectionLock() QVN_RELEASE() QVN_NO_THREAD_SAFETY_ANALYSIS {
    if (m_section) m_section->Leave();
  }
  CCriticalSectionLock(const CCriticalSectionLock&) = delete;
  CCriticalSectionLock& operator=(const CCriticalSectionLock&) = delete;

 private:
  CCriticalSection* m_section;
};

}  // namespace vlCommonClasses
