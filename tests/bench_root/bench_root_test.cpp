// Each benchmark program makes a private folder for everything it keeps in
// the caller's TMPDIR as it starts and removes it as it ends; run as a user
// would run it on a machine without QVN_ROOT or XDG variables, in a private
// mount namespace whose /var/lib and /tmp are empty memory file systems (so
// that whatever it leaves there is seen and nothing reaches the machine),
// both afterwards hold only the folders the run was given (HOME, TMPDIR and
// the current folder), and those are empty. The build may lie below either
// folder: its benchmark programs stay reachable there.
#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/process.h"
#include "sim/temp_dir.h"
#include "tests/support/hidden_folders.h"

namespace {

using qvn::sim::ReadFile;
using qvn::sim::RunToEnd;
using qvn::sim::TempDir;

constexpr const char* kUnshare = "/usr/bin/unshare";

// Runs the command with an empty /var/lib and /tmp, with HOME, TMPDIR and the
// current folder empty folders below /tmp and no QVN_ROOT or XDG variables,
// then lists every path left below /var/lib and /tmp. The benchmark programs'
// folder stays reachable where it is, also when the build lies below either.
std::string RunAndList() {
  return "set -e\n"
         "exec 3>\"$QVN_TEST_ERR\"\n"  // opened before the mounts hide it
         + qvn::test::HideFoldersScript({"/var/lib", "/tmp"}, {QVN_BENCH_DIR}) +
         "mkdir /tmp/home /tmp/tmp /tmp/cwd\n"
         "cd /tmp/cwd\n"
         "env -u QVN_ROOT -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_STATE_HOME -u "
         "QVN_WEBSTATUS_DIR HOME=/tmp/home TMPDIR=/tmp/tmp \"$@\" >/dev/null 2>&3 || echo \"exit "
         "status $?\"\n"
         "find /var/lib /tmp -xdev -mindepth 1 | sort\n";
}

class BenchRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kUnshare, X_OK) != 0 ||
        RunToEnd(kUnshare, {"-rm", "sh", "-c", "mount -t tmpfs tmpfs /tmp"}, 30000) != 0)
      GTEST_SKIP() << "this machine refuses a tmpfs in a private mount namespace";
  }
  // What the command left below /var/lib and /tmp, one path a line.
  std::string LeftBehind(const std::vector<std::string>& command) {
    std::vector<std::string> args = {"-rm", "sh", "-c", RunAndList(), "sh"};
    args.insert(args.end(), command.begin(), command.end());
    const std::string out = m_env / "left";
    qvn::sim::ChildProcess run;
    setenv("QVN_TEST_ERR", (m_env / "err").c_str(), 1);
    EXPECT_TRUE(run.Start(kUnshare, args, out, m_env / "sh.err"));
    unsetenv("QVN_TEST_ERR");
    int status = -1;
    EXPECT_TRUE(run.WaitExit(240000, &status));
    EXPECT_EQ(status, 0) << ReadFile(m_env / "sh.err");
    return qvn::test::WithoutKept(ReadFile(out), {QVN_BENCH_DIR});
  }

  TempDir m_env;
};

// The given folders, empty; nothing else.
constexpr const char* kNothingLeft = "/tmp/cwd\n/tmp/home\n/tmp/tmp\n";

std::vector<std::string> BenchmarkPrograms() {
  std::vector<std::string> programs;
  if (DIR* dir = opendir(QVN_BENCH_DIR)) {
    while (dirent* e = readdir(dir)) {
      const std::string path = std::string(QVN_BENCH_DIR) + "/" + e->d_name;
      if (std::string(e->d_name).rfind("bench_", 0) == 0 && access(path.c_str(), X_OK) == 0)
        programs.push_back(path);
    }
    closedir(dir);
  }
  std::sort(programs.begin(), programs.end());
  return programs;
}

// The folders made and removed directly in `dir` while `program` ran with
// `args` and `dir` as its TMPDIR: name -> 1 made, 2 made and removed.
std::map<std::string, int> FoldersMadeIn(const std::string& dir, const std::string& program,
                                         const std::vector<std::string>& args) {
  std::map<std::string, int> seen;
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0 || inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_DELETE) < 0) {
    ADD_FAILURE() << "inotify: " << strerror(errno);
    if (fd >= 0) close(fd);
    return seen;
  }
  const std::string savedTmp = getenv("TMPDIR");
  setenv("TMPDIR", dir.c_str(), 1);
  EXPECT_EQ(RunToEnd(program, args, 60000), 0);
  setenv("TMPDIR", savedTmp.c_str(), 1);
  // Every event happened before the program ended, so all are queued now.
  alignas(inotify_event) char buffer[16384];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if ((event->mask & IN_ISDIR) && event->len > 0)
        seen[event->name] += (event->mask & IN_CREATE) ? 1 : 0;
      if ((event->mask & IN_ISDIR) && (event->mask & IN_DELETE) && event->len > 0)
        seen[event->name] += 1;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  close(fd);
  return seen;
}

TEST_F(BenchRootTest, EachProgramMakesItsPrivateFolderAndRemovesIt) {
  const std::vector<std::string> programs = BenchmarkPrograms();
  ASSERT_FALSE(programs.empty()) << "no benchmark programs in " << QVN_BENCH_DIR;
  int index = 0;
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    const std::string dir = m_env / ("tmp" + std::to_string(++index));
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const auto seen = FoldersMadeIn(dir, program, {"--benchmark_list_tests"});
    ASSERT_EQ(seen.size(), 1u) << "one private folder, made as the program started";
    EXPECT_EQ(seen.begin()->second, 2) << seen.begin()->first << " was not removed";
    EXPECT_EQ(rmdir(dir.c_str()), 0) << "something was left in " << dir;
  }
}

// Each program runs its first benchmark briefly.
TEST_F(BenchRootTest, BenchmarkProgramsLeaveNothingBehind) {
  const std::vector<std::string> programs = BenchmarkPrograms();
  ASSERT_FALSE(programs.empty()) << "no benchmark programs in " << QVN_BENCH_DIR;
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    qvn::sim::ChildProcess list;
    ASSERT_TRUE(list.Start(program, {"--benchmark_list_tests"}, m_env / "list"));
    int status = -1;
    ASSERT_TRUE(list.WaitExit(60000, &status));
    ASSERT_EQ(status, 0);
    std::stringstream names(ReadFile(m_env / "list"));
    std::string first;
    ASSERT_TRUE(std::getline(names, first)) << "no benchmark listed";
    // Its name as a whole, its special characters escaped.
    std::string pattern = "^";
    for (char c : first) {
      if (std::string("[](){}.*+?^$|\\").find(c) != std::string::npos) pattern += '\\';
      pattern += c;
    }
    pattern += "$";
    EXPECT_EQ(LeftBehind({program, "--benchmark_filter=" + pattern, "--benchmark_min_time=0.01"}),
              kNothingLeft)
        << ReadFile(m_env / "err");
  }
}

}  // namespace
