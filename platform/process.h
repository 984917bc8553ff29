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

// Blocks the signals a daemon reads in its main wait in the calling thread:
// SIGTERM and SIGINT, which stop it, and SIGHUP, SIGUSR1, SIGUSR2 and SIGALRM,
// which would end it by their default action although they ask nothing of it.
// Every thread created afterwards inherits the mask. Call first thing in main().
bool BlockStopSignals();
// Unblocks them again, so SIGTERM and SIGINT end the process the default way;
// the others are ignored from then on.
void UnblockStopSignals();
// SIGPIPE is ignored: a write to a pipe whose reader has gone (stdout into a
// closed pager or journal) fails with EPIPE instead of ending the process.
void IgnoreBrokenPipe();
// The name of a signal the main wait reads ("SIGTERM"), "?" for any other.
const char* SignalName(int signo);

// The blocked signals above as a readable file descriptor (signalfd), for the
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
