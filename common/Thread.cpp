#include "common/Thread.h"

namespace vlCommonClasses {

CThread::CThread() = default;

// An owner should stop its thread first. One that did not must not bring the
// process down: the thread is let go (detached by the platform thread) and
// told that the object is gone, so it touches nothing of it after Run().
CThread::~CThread() {
  std::lock_guard<std::mutex> lock(m_life->mutex);
  m_life->alive = false;
}

bool CThread::Start(bool staySuspended) {
  if (m_running.load()) return false;
  std::shared_ptr<Life> life = m_life;
  if (!m_thread.Create([this, life] { ThreadMain(this, life); })) {
    m_running = false;
    return false;
  }
  m_running = true;
  m_held = staySuspended;
  if (!staySuspended) m_thread.Resume();
  return true;
}

int CThread::Resume() {
  const bool wasHeld = m_held.exchange(false);
  m_thread.Resume();
  return wasHeld ? 1 : 0;
}

void CThread::Stop(bool wait) {
  if (!m_running.load()) return;
  RequestStop();
  // Joining returns as soon as the thread has ended; a thread still held at
  // its gate is let go without running.
  if (wait && !m_thread.IsCurrentThread()) m_thread.Join();
  m_held = false;
  m_running = false;
}

void CThread::ThreadMain(CThread* self, std::shared_ptr<Life> life) {
  self->Run();
  bool autoDelete = false;
  {
    std::lock_guard<std::mutex> lock(life->mutex);
    if (!life->alive) return;  // destroyed while running: leave it alone
    self->m_running = false;
    autoDelete = self->m_autoDelete;
  }
  if (autoDelete) {
    self->m_thread.Detach();
    delete self;
  }
}

}  // namespace vlCommonClasses
