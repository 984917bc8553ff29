#pragma once
// What chosen threads cost while they work: their run time (schedstat), the
// times they went to sleep (voluntary context switches) and their system
// calls. System calls are counted by the kernel's system-call entry
// tracepoint through perf_event_open, which needs the right to count it
// (root or CAP_PERFMON, and tracefs mounted); where that is refused they are
// not counted. Counting slows every system call of the machine a little, so
// a benchmark counts them in a run of its own, apart from the timed one.
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "sim/proc.h"

namespace qvn::sim {

// The ids of this process's threads now.
inline std::vector<pid_t> OwnThreadIds() {
  std::vector<pid_t> ids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    closedir(d);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The threads in `now` that are not in `before`.
inline std::vector<pid_t> NewThreads(const std::vector<pid_t>& before,
                                     const std::vector<pid_t>& now) {
  std::vector<pid_t> added;
  for (pid_t id : now)
    if (std::find(before.begin(), before.end(), id) == before.end()) added.push_back(id);
  return added;
}

struct ThreadCostFigures {
  double cpuUs = 0;
  double sleeps = 0;
};

// Run time and sleeps of the threads (any process's; /proc/<tid> names a
// thread as well as a process) so far.
inline ThreadCostFigures ThreadCostSoFar(const std::vector<pid_t>& threads) {
  ThreadCostFigures f;
  for (pid_t id : threads) {
    const std::string base = "/proc/" + std::to_string(id);
    const long long ns = qvn::sim::ProcRunNs(base + "/schedstat");
    if (ns > 0) f.cpuUs += static_cast<double>(ns) / 1e3;
    const long long sleeps =
        qvn::sim::ProcStatusNumber(base + "/status", "voluntary_ctxt_switches");
    if (sleeps > 0) f.sleeps += static_cast<double>(sleeps);
  }
  return f;
}

// Counts the system calls of the given threads from its making on.
class SyscallCounter {
 public:
  explicit SyscallCounter(const std::vector<pid_t>& threads) {
    const long id = TracepointId();
    if (id < 0) return;
    for (pid_t t : threads) {
      perf_event_attr attr{};
      attr.type = PERF_TYPE_TRACEPOINT;
      attr.size = sizeof attr;
      attr.config = static_cast<uint64_t>(id);
      const long fd = syscall(SYS_perf_event_open, &attr, t, -1, -1, PERF_FLAG_FD_CLOEXEC);
      if (fd < 0) {
        CloseAll();
        return;
      }
      m_fds.push_back(static_cast<int>(fd));
    }
  }
  ~SyscallCounter() { CloseAll(); }
  SyscallCounter(const SyscallCounter&) = delete;
  SyscallCounter& operator=(const SyscallCounter&) = delete;

  bool Counting() const { return !m_fds.empty(); }
  // System calls so far; -1 when they are not counted.
  double Count() const {
    if (m_fds.empty()) return -1;
    double total = 0;
    for (int fd : m_fds) {
      uint64_t n = 0;
      if (read(fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) return -1;
      total += static_cast<double>(n);
    }
    return total;
  }

 private:
  static long TracepointId() {
    for (const char* path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                             "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
      std::ifstream in(path);
      long id = -1;
      if (in >> id) return id;
    }
    return -1;
  }
  void CloseAll() {
    for (int fd : m_fds) close(fd);
    m_fds.clear();
  }
  std::vector<int> m_fds;
};

}  // namespace qvn::sim
