#pragma once
// Captures the process's log lines for tests whose lines come from several
// threads, and lets a test wait (bounded, real time) for a line to appear.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "loggfunc/loggfunc.h"

namespace qvn::test {

class LogCapture {
 public:
  struct Line {
    int priority;
    std::string text;
  };

  // Starts the log with the debug mask and sends every line here.
  static void Install(const char* name, uint32_t mask) {
    qvn::log::ResetForTest();
    LogInit(name, mask);
    LogSetLineSink(&Sink);
    Instance().Clear();
  }
  static void Uninstall() { qvn::log::ResetForTest(); }

  static int Count(const std::string& text, int priority = -1) {
    LogCapture& c = Instance();
    std::lock_guard<std::mutex> lock(c.m_mutex);
    return c.CountLocked(text, priority);
  }
  // True once `n` lines hold the text.
  static bool Wait(const std::string& text, int n = 1, int boundMs = 15000) {
    LogCapture& c = Instance();
    std::unique_lock<std::mutex> lock(c.m_mutex);
    return c.m_changed.wait_for(lock, std::chrono::milliseconds(boundMs),
                                [&] { return c.CountLocked(text, -1) >= n; });
  }
  // The lines holding the text, in order.
  static std::vector<std::string> Matching(const std::string& text) {
    LogCapture& c = Instance();
    std::lock_guard<std::mutex> lock(c.m_mutex);
    std::vector<std::string> out;
    for (const Line& l : c.m_lines)
      if (l.text.find(text) != std::string::npos) out.push_back(l.text);
    return out;
  }

 private:
  static LogCapture& Instance() {
    static LogCapture capture;
    return capture;
  }
  static int Sink(int priority, uint32_t, const char* line) {
    LogCapture& c = Instance();
    std::lock_guard<std::mutex> lock(c.m_mutex);
    c.m_lines.push_back(Line{priority, line});
    c.m_changed.notify_all();
    return 0;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
  }
  int CountLocked(const std::string& text, int priority) const {
    return static_cast<int>(std::count_if(m_lines.begin(), m_lines.end(), [&](const Line& l) {
      return (priority < 0 || l.priority == priority) && l.text.find(text) != std::string::npos;
    }));
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Line> m_lines;
};

}  // namespace qvn::test
