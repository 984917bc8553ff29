#include "platform/mutex.h"

namespace qvn::platform {

bool TimedMutex::TryLockFor(int ms) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_released.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms),
                           [this] { return !m_held; }))
    return false;
  m_held = true;
  return true;
}

void TimedMutex::Lock() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_released.wait(lock, [this] { return !m_held; });
  m_held = true;
}

void TimedMutex::Unlock() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held = false;
  }
  m_released.notify_one();
}

}  // namespace qvn::platform
