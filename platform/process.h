#pragma once
// What a daemon process needs of the system beyond threads and events: one
// instance per executable, and the stop signals read in the main wait.
#include <string>

namespace qvn::platform {

// flock(LOCK_EX|LOCK_NB) on "$QVN_ROOT/run/<name>.lock", held until the object
// goes (normally for the life of the process; the kernel drops it on exit).
class InstanceLock {
 public:
  enum class Result { kAcquired, kHeldElsewhere, kFailed };

  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // kFailed leaves errno set (a bad name, or a run folder that cannot be made).
  Result Acquire(const std::string& name);
  static std::string FilePath(const std::string& name);

 private:
  int m_fd = -1;
};

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread; every thread
// created afterwards inherits the mask. Call first thing in main().
bool BlockStopSignals();
// Unblocks them again, so SIGTERM and SIGINT end the process the default way;
// SIGHUP is ignored from then on.
void UnblockStopSignals();

// SIGTERM, SIGINT and SIGHUP as a readable file descriptor (signalfd), for the
// main wait, which decides what each means. The signals must be blocked in
// every thread (BlockStopSignals).
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  bool Valid() const { return m_fd >= 0; }
  int Fd() const { return m_fd; }
  // The number of a pending signal, taking it; 0 when none is pending.
  int Take();

 private:
  int m_fd = -1;
};

}  // namespace qvn::platform
