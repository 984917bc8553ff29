#include "platform/thread.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace qvn::platform {

uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

Thread::~Thread() {
  CancelHeld();
  // A thread that still runs is left to finish on its own rather than
  // terminating the process.
  if (m_thread.joinable()) m_thread.detach();
}

void Thread::CancelHeld() {
  if (!m_gate) return;
  std::lock_guard<std::mutex> lock(m_gate->mutex);
  if (!m_gate->open) {
    m_gate->cancelled = true;
    m_gate->open = true;
    m_gate->cv.notify_all();
  }
}

bool Thread::Create(std::function<void()> body) {
  if (m_thread.joinable()) {
    // One object never has two runs at once: the previous run (ended, or
    // asked to stop) is joined first. A run cannot restart itself.
    if (IsCurrentThread()) return false;
    Join();
  }
  auto gate = std::make_shared<Gate>();
  try {
    m_thread = std::thread([gate, body = std::move(body)]() {
      {
        std::unique_lock<std::mutex> lock(gate->mutex);
        gate->cv.wait(lock, [&] { return gate->open; });
        if (gate->cancelled) {
          gate->finished = true;
          return;
        }
      }
      body();
      gate->finished = true;
    });
  } catch (...) {
    return false;
  }
  m_id.store(m_thread.get_id());
  m_gate = gate;
  return true;
}

void Thread::Resume() {
  if (!m_gate) return;
  std::lock_guard<std::mutex> lock(m_gate->mutex);
  m_gate->open = true;
  m_gate->cv.notify_all();
}

bool Thread::Finished() const { return !m_gate || m_gate->finished.load(); }

void Thread::Join() {
  if (!m_thread.joinable() || IsCurrentThread()) return;
  CancelHeld();  // a thread still at its gate would otherwise never end
  m_thread.join();
  m_id.store(std::thread::id());
}

void Thread::Detach() {
  if (!m_thread.joinable()) return;
  m_thread.detach();
  m_id.store(std::thread::id());
}

}  // namespace qvn::platform
