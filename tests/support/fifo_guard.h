#pragma once
// Runs a call that meets a FIFO on a thread of its own and tells whether it
// ended without blocking. A call stuck opening the FIFO is freed by opening
// the FIFO's other end, so a failing test still ends.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/wait_until.h"

namespace qvn::test {

inline bool MakeFifo(const std::string& path) { return mkfifo(path.c_str(), 0644) == 0; }

inline bool EndsWithoutBlockingOn(const std::string& fifo, const std::function<void()>& call) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([call, done] {
    call();
    *done = true;
  });
  const bool ended = WaitUntil([&] { return done->load(); }, std::chrono::seconds(10));
  if (!ended) {
    // A call stuck opening one side finds the other side open until it is
    // through: a reader finds a writer, a writer a reader.
    while (!done->load()) {
      const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (writer >= 0) close(writer);
      if (reader >= 0) close(reader);
    }
  }
  thread.join();
  return ended;
}

}  // namespace qvn::test
