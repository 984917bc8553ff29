#pragma once
// Child processes for process tests: start a program with its output in files,
// wait for it (always with a bound), look at its CPU time, and wait for a text
// to show up in a file. The child inherits the test's environment (so the
// QVN_ROOT/HOME/XDG folders of a TempDir) with an empty signal mask.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

#include "tests/support/temp_dir.h"

extern char** environ;

namespace qvn::test {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { KillAndReap(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts program with args; stdout and stderr go to the files given ("" for
  // /dev/null). False when it could not be started.
  bool Start(const std::string& program, const std::vector<std::string>& args = {},
             const std::string& outFile = "", const std::string& errFile = "") {
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.empty() ? "/dev/null" : outFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.empty() ? "/dev/null" : errFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    int rc = posix_spawn(&m_pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) m_pid = -1;
    return rc == 0;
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
    std::ifstream in("/proc/" + pid + (mainThreadOnly ? "/task/" + pid : std::string()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    long utime = -1, stime = -1;
    // Fields after the command name start with the state (field 3).
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14) utime = std::stol(f);
      if (i == 15) stime = std::stol(f);
    }
    if (utime < 0 || stime < 0) return -1;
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

}  // namespace qvn::test
