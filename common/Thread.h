#pragma once
// The base of every worker thread: created held, then resumed; stopped by
// request and awaited by its owner.
#include <atomic>
#include <cstdint>

#include "platform/thread.h"

namespace vlCommonClasses {

class CThread {
 public:
  CThread();
  virtual ~CThread();
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  // False when already running or when the thread cannot be created.
  bool Start(bool staySuspended = false);
  int Resume();
  // Requests the end; with wait, returns once the thread has ended.
  void Stop(bool wait);
  bool IsRunning() const { return m_running.load(); }
  void SetAutoDelete(bool autoDelete) { m_autoDelete = autoDelete; }
  bool IsCurrentThread() const { return m_thread.IsCurrentThread(); }

 protected:
  virtual void Run() = 0;
  virtual void RequestStop() = 0;

 private:
  void ThreadMain();

  bool m_autoDelete = false;
  std::atomic<bool> m_running{false};
  qvn::platform::Thread m_thread;
};

}  // namespace vlCommonClasses
