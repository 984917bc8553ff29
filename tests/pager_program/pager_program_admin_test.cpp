// The pager program as an administrator meets it: exit statuses and their
// stderr line, arguments, the hang-up signal, a stop signal that arrives while
// the program is still starting, and standard output that reaches a pipe as
// each line is logged.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "common/ProgramEntry.h"
#include "tests/pager_program/pager_program_fixture.h"
#include "tests/support/stdout_capture.h"
#include "sim/process.h"

namespace pagerprog {
namespace {

using qvn::sim::PathExists;
using qvn::sim::WriteFile;

// The lines of a text, without empty ones.
int LineCount(const std::string& text) {
  int n = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) ++n;
    start = end + 1;
  }
  return n;
}

// True when the process blocks SIGTERM (its signal mask in /proc).
bool BlocksSigterm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigBlk:", 0) != 0) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (SIGTERM - 1)) & 1;
  }
  return false;
}

class PagerProgramAdminTest : public PagerProgramTest {
 protected:
  std::string Data() const { return m_env / "home/.local/share"; }
  std::string StoreFile() const { return m_env / "root/registry/HKEY_LOCAL_MACHINE.reg"; }
};

// Every start that cannot go on: its own status, exactly one stderr line that
// names what failed, and for arguments nothing written or bound at all.
TEST_F(PagerProgramAdminTest, FailedStartsExitWithTheirStatusAndOneStderrLine) {
  struct Case {
    const char* name;
    std::function<void()> arrange;  // run before the start
    std::vector<std::string> args;
    int status;
    std::vector<std::string> stderrHas;
    // Standard error is the journal's stream: the line is filed as an error.
    bool journal = false;
  };
  int udp = -1;
  ChildProcess first;
  const Case cases[] = {
      {"arguments", [] {}, {"--no-such-option"}, vlCommonClasses::kExitUsage, {"usage:", "README"}},
      {"already running",
       [&] { ASSERT_NO_FATAL_FAILURE(StartProgram(first)); },
       {},
       vlCommonClasses::kExitAlreadyRunning,
       {"already running", "run/TRVSerialGtw.lock"}},
      {"already running, stderr the journal's stream",
       [&] { ASSERT_NO_FATAL_FAILURE(StartProgram(first)); },
       {},
       vlCommonClasses::kExitAlreadyRunning,
       {"<3>TRVSerialGtw: already running", "run/TRVSerialGtw.lock"},
       true},
      {"UDP port taken",
       [&] {
         udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
         sockaddr_in address{};
         address.sin_family = AF_INET;
         address.sin_port = htons(10178);
         ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
       },
       {},
       vlCommonClasses::kExitStartFailed,
       {"Failed to init ZKT", "10178", strerror(EADDRINUSE)}},
      {"application-data folder below a file",
       [&] {
         WriteFile(m_env / "blocked", "a file, not a folder");
         setenv("XDG_DATA_HOME", (m_env / "blocked/share").c_str(), 1);
       },
       {},
       vlCommonClasses::kExitStartFailed,
       {"application-data folder", "/blocked/share/KORL/Quorvane", strerror(ENOTDIR)}},
      {"log folder is a file",
       [&] {
         std::filesystem::remove_all(LogDir());
         WriteFile(LogDir(), "");
       },
       {},
       vlCommonClasses::kExitStartFailed,
       {"log folder", "/KORL/Quorvane/log", strerror(ENOTDIR)}},
      {"settings store is a folder",
       [&] {
         ASSERT_EQ(unlink(StoreFile().c_str()), 0);
         ASSERT_EQ(mkdir(StoreFile().c_str(), 0700), 0);
       },
       {},
       vlCommonClasses::kExitStartFailed,
       {"settings store", "HKEY_LOCAL_MACHINE.reg", strerror(EISDIR)}},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(c.arrange());
    const std::string out = m_env / ("case-out" + std::to_string(run));
    const std::string err = m_env / ("case-err" + std::to_string(run));
    ++run;
    const bool runRootBefore = PathExists(m_env / "root/run");
    if (c.journal) {
      WriteFile(err, "");
      setenv("JOURNAL_STREAM", qvn::test::JournalStreamOf(err).c_str(), 1);
    }
    ChildProcess program;
    const bool started = program.Start(m_program, c.args, out, err);
    unsetenv("JOURNAL_STREAM");
    ASSERT_TRUE(started);
    int status = -1;
    ASSERT_TRUE(program.WaitExit(kStartBoundMs, &status)) << Output();
    EXPECT_EQ(status, c.status);
    const std::string said = ReadFile(err);
    EXPECT_EQ(LineCount(said), 1) << said;
    for (const std::string& part : c.stderrHas) EXPECT_NE(said.find(part), std::string::npos) << said;
    EXPECT_EQ(said.rfind("<3>", 0) == 0, c.journal) << said;
    if (c.status == vlCommonClasses::kExitUsage) {
      EXPECT_EQ(PathExists(m_env / "root/run"), runRootBefore) << "nothing written";
      EXPECT_FALSE(PathExists(LogFile()));
      EXPECT_EQ(ReadFile(out), "");
    }
    // Undo what the case did, so the next case meets only its own fault.
    if (first.Running()) {
      ASSERT_TRUE(first.Signal(SIGTERM));
      ExpectCleanEnd(first);
    }
    if (udp >= 0) close(udp);
    udp = -1;
    setenv("XDG_DATA_HOME", Data().c_str(), 1);
    if (rmdir(StoreFile().c_str()) == 0) SetPortSettings(0);
    std::filesystem::remove_all(LogDir());
  }
}

// A hang-up, the user signals and the alarm signal are logged and change
// nothing: the program keeps answering and still stops cleanly afterwards.
TEST_F(PagerProgramAdminTest, SignalsThatAskNothingAreLoggedAndIgnored) {
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  const struct {
    int signo;
    const char* line;
  } cases[] = {
      {SIGHUP, "Signal SIGHUP received, ignored"},
      {SIGUSR1, "Signal SIGUSR1 received, ignored"},
      {SIGUSR2, "Signal SIGUSR2 received, ignored"},
      {SIGALRM, "Signal SIGALRM received, ignored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(m_child.Signal(c.signo));
    ASSERT_TRUE(WaitForText(LogFile(), c.line, kStartBoundMs)) << Output();
  }
  EXPECT_EQ(Outcome(Ask("", qvn::sim::QvsLoginZml("Refresh"))), "Completion");
  EXPECT_TRUE(m_child.Running());
  ASSERT_TRUE(m_child.Signal(SIGTERM));
  ExpectCleanEnd(m_child);
}

// A SIGTERM that arrives while the program is still starting (its signals
// are blocked, nothing is logged yet) waits for the main wait: the start-up
// and the teardown both run and the status is 0.
TEST_F(PagerProgramAdminTest, StopSignalDuringTheStartGetsTheTeardown) {
  ASSERT_TRUE(m_child.Start(m_program, {}, m_env / "out0", m_env / "err0"));
  const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartBoundMs);
  while (!BlocksSigterm(m_child.Pid()) && std::chrono::steady_clock::now() < bound)
    std::this_thread::yield();
  ASSERT_TRUE(BlocksSigterm(m_child.Pid()));
  ASSERT_TRUE(m_child.Signal(SIGTERM));
  ExpectCleanEnd(m_child);
  EXPECT_EQ(CountInFile(LogFile(), "Signal SIGTERM received"), 1) << Output();
  EXPECT_EQ(CountInFile(LogFile(), "Tracker stopped"), 1);
}

// A port that cannot be opened is named in the general log with its device
// and the OS error, next to the engine's own line; once, while the reason
// stays the same.
TEST_F(PagerProgramAdminTest, PortThatCannotBeOpenedIsNamedWithItsDeviceOnce) {
  const std::string link = m_env / "root/dev/COM7";
  ASSERT_EQ(mkdir((m_env / "root/dev").c_str(), 0755), 0);
  ASSERT_EQ(symlink((m_env / "unplugged-adapter").c_str(), link.c_str()), 0);
  SetPortSettings(7);
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  ASSERT_TRUE(WaitForText(LogFile(), "Failed to open com port", kStartBoundMs, 2)) << Output();
  EXPECT_EQ(CountInFile(LogFile(), "Cannot open comport COM7 (" + link + "): " + strerror(ENOENT)), 1)
      << Output();
  ASSERT_TRUE(m_child.Signal(SIGTERM));
  ExpectCleanEnd(m_child);
}

// Standard output through a pipe (as under a service manager) gets each log
// line when it is written, not at the stop.
TEST_F(PagerProgramAdminTest, StandardOutputReachesAPipeWhileItRuns) {
  const std::string fifo = m_env / "stdout.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opened for reading first, so the program's open for writing finds a reader.
  const int pipeFd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(pipeFd, 0);
  ASSERT_TRUE(m_child.Start(m_program, {}, fifo, m_env / "err0"));
  std::string got;
  const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartBoundMs);
  while (got.find(kStarted) == std::string::npos && std::chrono::steady_clock::now() < bound) {
    pollfd p{pipeFd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(pipeFd, buffer, sizeof buffer);
    if (n > 0) got.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_NE(got.find(kStarted), std::string::npos) << got;
  EXPECT_TRUE(m_child.Running()) << "seen before the stop";
  ASSERT_TRUE(m_child.Signal(SIGTERM));
  // The pipe is drained while the program stops, so its last lines never wait
  // for room.
  std::thread drain([pipeFd] {
    char buffer[4096];
    for (;;) {
      pollfd p{pipeFd, POLLIN, 0};
      if (poll(&p, 1, 100) < 0) return;
      const ssize_t n = read(pipeFd, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
  });
  ExpectCleanEnd(m_child);
  drain.join();
  close(pipeFd);
}

}  // namespace
}  // namespace pagerprog
