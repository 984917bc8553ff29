#pragma once
// The base of every worker thread: created held, then resumed; stopped by
// request and awaited by its owner.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/thread.h"

namespace vlCommonClasses {

class CThread {
 public:
  CThread();
  virtual ~CThread();
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  // False when already running or when the thread cannot be created. A
  // previous run that has ended (or was asked to end) is joined first.
  bool Start(bool staySuspended = false);
  // Lets a thread started with staySuspended run; 1 when it was held, else 0.
  int Resume();
  // Requests the end; with wait, returns once the thread has ended. A thread
  // still held at its start gate ends without running Run().
  void Stop(bool wait);
  bool IsRunning() const { return m_running.load(); }
  void SetAutoDelete(bool autoDelete) { m_autoDelete = autoDelete; }
  bool IsCurrentThread() const { return m_thread.IsCurrentThread(); }

 protected:
  virtual void Run() = 0;
  virtual void RequestStop() = 0;

 private:
  // Outlives the object: a thread that still runs when its object is
  // destroyed finds here that it must no longer touch the object.
  struct Life {
    std::mutex mutex;
    bool alive = true;
  };
  static void ThreadMain(CThread* self, std::shared_ptr<Life> life);

  std::atomic<bool> m_autoDelete{false};
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_held{false};
  std::shared_ptr<Life> m_life = std::make_shared<Life>();
  qvn::platform::Thread m_thread;
};

}  // namespace vlCommonClasses
