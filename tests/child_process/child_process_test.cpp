// The child handling every process test stands on: a start that cannot
// happen says so, output goes to the files asked for, and a child dies with
// the test process, so a test halted by a sanitizer leaves nothing behind
// holding the fixed UDP ports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "sim/process.h"
#include "sim/temp_dir.h"
#include "tests/support/wait_until.h"

namespace {

using qvn::sim::ChildProcess;
using qvn::sim::ReadFile;
using qvn::sim::TempDir;
using qvn::sim::WaitForText;
using qvn::test::WaitUntil;

TEST(ChildProcessTest, StartThatCannotHappenIsFalse) {
  TempDir env;
  struct Case {
    const char* name;
    std::string program;
    std::string outFile;
  };
  const Case cases[] = {
      {"missing program", env / "no-such-program", ""},
      {"not executable", env / "plain", ""},
      {"output folder missing", "/bin/true", env / "no-folder/out"},
  };
  std::ofstream(env / "plain") << "text\n";
  for (const Case& c : cases) {
    ChildProcess child;
    EXPECT_FALSE(child.Start(c.program, {}, c.outFile)) << c.name;
    EXPECT_FALSE(child.Running()) << c.name;
  }
}

TEST(ChildProcessTest, OutputGoesToTheFilesAndTheStatusComesBack) {
  TempDir env;
  ChildProcess child;
  ASSERT_TRUE(child.Start("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, env / "out",
                          env / "err"));
  int status = -1;
  ASSERT_TRUE(child.WaitExit(10000, &status));
  EXPECT_EQ(status, 3);
  EXPECT_EQ(ReadFile(env / "out"), "out\n");
  EXPECT_EQ(ReadFile(env / "err"), "err\n");
}

TEST(ChildProcessTest, TheTestsOwnDescriptorsStayWithTheTest) {
  TempDir env;
  // Opened the way a test's socket is: without close-on-exec.
  const int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 3);
  ChildProcess child;
  ASSERT_TRUE(child.Start("/bin/sh", {"-c", "[ ! -e /proc/self/fd/" + std::to_string(fd) + " ]"}));
  int status = -1;
  ASSERT_TRUE(child.WaitExit(10000, &status));
  close(fd);
  EXPECT_EQ(status, 0);
}

// Gone or a zombie waiting for its new parent to reap it.
bool Ended(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  const auto fields = qvn::sim::ProcStatFields("/proc/" + std::to_string(pid) + "/stat");
  return fields.empty() || fields[0] == "Z";
}

TEST(ChildProcessDeathTest, ChildDiesWithTheTestProcess) {
  // Forked without a re-run, so the dying process writes into this folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir env;
  const std::string pidFile = env / "pid";
  // The dying process starts a child that would sleep for a minute, waits
  // until it runs, and aborts the way a halted sanitizer run does.
  EXPECT_DEATH(
      {
        ChildProcess child;
        if (child.Start("/bin/sh", {"-c", "echo $$ > " + pidFile + ".part && mv " + pidFile +
                                              ".part " + pidFile + " && exec sleep 60"})) {
          WaitUntil([&] { return !ReadFile(pidFile).empty(); });
        }
        fprintf(stderr, "halted\n");
        abort();
      },
      "halted");
  const std::string text = ReadFile(pidFile);
  ASSERT_FALSE(text.empty());
  const pid_t pid = static_cast<pid_t>(std::stol(text));
  EXPECT_TRUE(WaitUntil([&] { return Ended(pid); }));
  if (!Ended(pid)) kill(pid, SIGKILL);
}

}  // namespace
