#pragma once
// Child processes for process tests: start a program with its output in files,
// wait for it (always with a bound), look at its CPU time, and wait for a text
// to show up in a file. The child inherits the test's environment (so the
// QVN_ROOT/HOME/XDG folders of a TempDir) with an empty signal mask.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/proc.h"
#include "sim/temp_dir.h"

extern char** environ;

namespace qvn::sim {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { KillAndReap(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts program with args; stdout and stderr go to the files given ("" for
  // /dev/null). False when it could not be started. The child is killed when
  // the starting thread ends, which for the test's main thread is when the
  // process dies: a test halted by a sanitizer leaves no program behind
  // holding the fixed UDP ports for the tests after it.
  bool Start(const std::string& program, const std::vector<std::string>& args = {},
             const std::string& outFile = "", const std::string& errFile = "") {
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const char* out = outFile.empty() ? "/dev/null" : outFile.c_str();
    const char* err = errFile.empty() ? "/dev/null" : errFile.c_str();
    // The child reports a failed set-up or exec through this pipe; a
    // successful exec closes it empty.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return false;
    const pid_t parent = getpid();
    m_pid = fork();
    if (m_pid < 0) {
      close(report[0]);
      close(report[1]);
      m_pid = -1;
      return false;
    }
    if (m_pid == 0) ExecChild(parent, argv.data(), out, err, report[1]);
    close(report[1]);
    int childErrno = 0;
    ssize_t got;
    do {
      got = read(report[0], &childErrno, sizeof childErrno);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got > 0) {
      int status = 0;
      waitpid(m_pid, &status, 0);
      m_pid = -1;
      return false;
    }
    return true;
  }

  pid_t Pid() const { return m_pid; }
  bool Running() const { return m_pid > 0; }

  // Waits up to timeoutMs for the child to end; true with its exit status
  // (-1 when it was ended by a signal) once it has.
  bool WaitExit(int timeoutMs, int* exitStatus) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_pid > 0) {
      int status = 0;
      pid_t r = waitpid(m_pid, &status, WNOHANG);
      if (r == m_pid) {
        m_pid = -1;
        *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
      }
      if (r < 0) return false;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  bool Signal(int signo) const { return m_pid > 0 && kill(m_pid, signo) == 0; }

  // User plus system CPU time so far, in milliseconds (-1 when unknown): of
  // the whole process, or with mainThreadOnly of its first thread alone.
  long CpuMs(bool mainThreadOnly = false) const {
    const std::string pid = std::to_string(m_pid);
    // A thread's run time in nanoseconds where the kernel keeps it: stat
    // counts in clock ticks, which makes a bound of a few milliseconds a
    // matter of one tick more or less. (The process's own schedstat would be
    // its first thread's alone, so the whole process keeps stat's sum.)
    if (mainThreadOnly) {
      const long long runNs = ProcRunNs("/proc/" + pid + "/task/" + pid + "/schedstat");
      if (runNs >= 0) return static_cast<long>(runNs / 1000000);
    }
    const auto fields =
        ProcStatFields("/proc/" + pid + (mainThreadOnly ? "/task/" + pid : std::string()) + "/stat");
    // The first field is the state (field 3); utime and stime are fields 14 and 15.
    if (fields.size() < 13) return -1;
    const long utime = std::stol(fields[11]), stime = std::stol(fields[12]);
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
  }

  void KillAndReap() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
  }

 private:
  // In the forked child: only async-signal-safe calls until the exec.
  [[noreturn]] static void ExecChild(pid_t parent, char* const* argv, const char* out,
                                     const char* err, int report) {
    int e = 0;
    sigset_t none;
    sigemptyset(&none);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    // The test's own descriptors (its sockets on fixed ports, a death test's
    // pipe) are not the program's; they close at the exec.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (!Redirect(out, 1) || !Redirect(err, 2) || sigprocmask(SIG_SETMASK, &none, nullptr) != 0) {
      e = errno;
    } else {
      execve(argv[0], argv, environ);
      e = errno;
    }
    if (e == 0) e = EINVAL;
    ssize_t ignored = write(report, &e, sizeof e);
    (void)ignored;
    _exit(127);
  }
  static bool Redirect(const char* path, int target) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    if (fd == target) return true;
    const bool ok = dup2(fd, target) == target;
    close(fd);
    return ok;
  }

  pid_t m_pid = -1;
};

// Runs a program to its end (bounded) and returns its exit status, or -1.
inline int RunToEnd(const std::string& program, const std::vector<std::string>& args,
                    int timeoutMs = 60000, const std::string& errFile = "") {
  ChildProcess child;
  if (!child.Start(program, args, "", errFile)) return -1;
  int status = -1;
  if (!child.WaitExit(timeoutMs, &status)) return -1;
  return status;
}

// Counts the occurrences of text in the file.
inline int CountInFile(const std::string& path, const std::string& text) {
  const std::string content = ReadFile(path);
  int n = 0;
  for (size_t pos = content.find(text); pos != std::string::npos; pos = content.find(text, pos + 1))
    ++n;
  return n;
}

// Waits up to timeoutMs until the file holds text at least `count` times.
inline bool WaitForText(const std::string& path, const std::string& text, int timeoutMs,
                        int count = 1) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (CountInFile(path, text) >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace qvn::sim
