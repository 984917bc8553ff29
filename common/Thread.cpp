#include "common/Thread.h"

#include "platform/event.h"

namespace vlCommonClasses {

CThread::CThread() = default;

// The platform thread detaches a thread that still runs, so an owner that
// forgot to stop it does not bring the process down.
CThread::~CThread() = default;

bool CThread::Start(bool staySuspended) {
  if (m_running.load()) return false;
  if (!m_thread.Create([this] { ThreadMain(); })) {
    m_running = false;
    return false;
  }
  m_running = true;
  if (!staySuspended) m_thread.Resume();
  return true;
}

int CThread::Resume() {
  m_thread.Resume();
  return 1;
}

void CThread::Stop(bool wait) {
  if (!m_running.load()) return;
  RequestStop();
  if (wait && !m_thread.IsCurrentThread()) {
    m_thread.Resume();  // a thread held at its gate ends without running
    m_thread.Join();
  }
  m_running = false;
}

void CThread::ThreadMain() {
  Run();
  m_running = false;
  if (m_autoDelete) {
    m_thread.Detach();
    delete this;
  }
}

}  // namespace vlCommonClasses
