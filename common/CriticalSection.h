#pragma once
// A re-entrant lock embedded in every class that locks, and its scope guard.
#include <mutex>

class CCriticalSection {
 public:
  CCriticalSection() = default;
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;
  void Enter() { m_mutex.lock(); }
  void Leave() { m_mutex.unlock(); }
  bool TryEnter() { return m_mutex.try_lock(); }

 private:
  std::recursive_mutex m_mutex;
};

namespace vlCommonClasses {

class CCriticalSectionLock {
 public:
  explicit CCriticalSectionLock(CCriticalSection* section) : m_section(section) {
    if (m_section) m_section->Enter();
  }
  explicit CCriticalSectionLock(CCriticalSection& section) : CCriticalSectionLock(&section) {}
  virtual ~CCriticalSectionLock() {
    if (m_section) m_section->Leave();
  }
  CCriticalSectionLock(const CCriticalSectionLock&) = delete;
  CCriticalSectionLock& operator=(const CCriticalSectionLock&) = delete;

 private:
  CCriticalSection* m_section;
};

}  // namespace vlCommonClasses
