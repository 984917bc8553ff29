#pragma once
// Bounded real-time waiting for a condition that another thread makes true.
// The bound is a hang guard only, far above what any build needs.
#include <chrono>
#include <functional>
#include <thread>

namespace qvn::test {

constexpr std::chrono::seconds kHangBound{30};

inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds bound = kHangBound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The same with the bound in milliseconds.
inline bool WaitUntil(const std::function<bool()>& done, int boundMs) {
  return WaitUntil(done, std::chrono::milliseconds(boundMs));
}

}  // namespace qvn::test
