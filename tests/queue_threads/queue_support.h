#pragma once
// Shared pieces of the queue-thread tests: a message class that counts its
// lives and records its runs, and a thread that opens its protected parts.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "queue_threads/ZKTThread.h"

namespace qt_test {

// Records the tags of the messages that ran, in order.
class Recorder {
 public:
  void Add(const std::string& tag) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tags.push_back(tag);
    m_cv.notify_all();
  }
  // Waits (bounded generously, sanitizer builds are slow) until n tags are in.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_tags.size() >= n; });
  }
  std::vector<std::string> Tags() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tags;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tags.size();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::string> m_tags;
};

// Every construction and destruction is counted, so a test can tell that each
// message was deleted exactly once.
struct Lives {
  std::atomic<int> created{0};
  std::atomic<int> deleted{0};
  int Alive() const { return created.load() - deleted.load(); }
};

template <class Base>
class Counted : public Base {
 public:
  Counted(Lives* lives, Recorder* recorder, std::string tag)
      : m_lives(lives), m_recorder(recorder), m_tag(std::move(tag)) {
    if (m_lives) ++m_lives->created;
  }
  ~Counted() override {
    if (m_lives) ++m_lives->deleted;
  }
  void Execute(vlCommonClasses::CZKTThread*) override {
    if (m_recorder) m_recorder->Add(m_tag);
  }

 private:
  Lives* m_lives;
  Recorder* m_recorder;
  std::string m_tag;
};

using CountedMessage = Counted<vlCommonClasses::CZKTThreadMessage>;
// A received-service message, counted like the others.
using CountedServiceMessage = Counted<vlCommonClasses::CZKTRecHandlerHelperBaseThreadMessage>;

// A message without its own Execute.
class PlainMessage : public vlCommonClasses::CZKTThreadMessage {};

class TestThread : public vlCommonClasses::CZKTTimerThread {
 public:
  using CZKTThread::RequestStop;
  using CZKTThread::SetIdCounter;
};

}  // namespace qt_test
