#pragma once
// A thread that is created held at a start gate and runs its body once the gate
// opens, so a caller can finish setting up before the body sees the object.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace qvn::platform {

class Thread {
 public:
  Thread() = default;
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Creates the thread, held at the gate. A previous run is joined first (so
  // it must have ended or been asked to end); false when called from that
  // previous run itself or when creation failed.
  bool Create(std::function<void()> body);
  // Opens the gate: the body starts.
  void Resume();
  // True once the body has returned (or never will run).
  bool Finished() const;
  // Joins the thread; a no-op without one, or when called from the thread
  // itself. A thread still held at its gate ends without running its body.
  void Join();
  // Lets the thread run on unowned.
  void Detach();
  bool Joinable() const { return m_thread.joinable(); }
  // Safe from any thread, also while another creates or joins this one: a
  // sender asks it to learn whether it runs on the thread it queues for.
  bool IsCurrentThread() const { return m_id.load() == std::this_thread::get_id(); }

 private:
  void CancelHeld();

  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    bool cancelled = false;
    std::atomic<bool> finished{false};
  };
  std::shared_ptr<Gate> m_gate;
  std::thread m_thread;
  // The running thread's id, kept apart from m_thread, whose assignment no
  // other thread may read while it happens.
  std::atomic<std::thread::id> m_id{};
};

// A small process-unique number for the calling thread (for logs).
uint32_t CurrentThreadId();

}  // namespace qvn::platform
