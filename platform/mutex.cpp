#include "platform/mutex.h"

namespace qvn::platform {

// The three take and give back the lock through m_held, which the analysis
// does not see as the lock itself.

bool TimedMutex::TryLockFor(int ms) QVN_NO_THREAD_SAFETY_ANALYSIS {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_released.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms),
                           [this] { return !m_held; }))
    return false;
  m_held = true;
  return true;
}

void TimedMutex::Lock() QVN_NO_THREAD_SAFETY_ANALYSIS {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_released.wait(lock, [this] { return !m_held; });
  m_held = true;
}

void TimedMutex::Unlock() QVN_NO_THREAD_SAFETY_ANALYSIS {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held = false;
  }
  m_released.notify_one();
}

}  // namespace qvn::platform
