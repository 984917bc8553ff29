#pragma once
// The reports a test double receives from other threads, each as a short
// text, in order, with bounded (real-time) waits for them.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qvn::sim {

class EventLog {
 public:
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(what);
    m_changed.notify_all();
  }
  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }
  int Count(const std::string& what) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(std::count(m_events.begin(), m_events.end(), what));
  }
  // True once `what` was added `n` times.
  bool WaitCount(const std::string& what, int n, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      return std::count(m_events.begin(), m_events.end(), what) >= n;
    });
  }
  // True once `done` holds for the reports so far, within `timeoutMs`. It is
  // asked under the log's lock, at each new report: it must not call back.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& done,
               int timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return done(m_events); });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
  }

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::vector<std::string> m_events;
};

}  // namespace qvn::sim
