// The first command a new user runs on a bare machine: tools/test.sh and the
// two demonstrations each install the Debian packages they need through the
// one shared step before they configure anything, and the README lists the
// packages that step installs. Run against fakes of dpkg-query (nothing is
// installed), apt-get (which records and fails), sudo and cmake, so nothing
// on this machine is installed or built.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/paths.h"
#include "sim/process.h"
#include "sim/temp_dir.h"
#include "tests/install/readme_block.h"

namespace {

using qvn::sim::ReadFile;
using qvn::sim::RunToEnd;
using qvn::sim::TempDir;

std::vector<std::string> SortedWords(const std::string& text) {
  std::stringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  std::sort(words.begin(), words.end());
  return words;
}

// Shell scripts that stand in for commands of the machine, by name.
void WriteFakeCommands(const std::string& folder,
                       const std::vector<std::pair<std::string, std::string>>& fakes) {
  for (const auto& [name, body] : fakes) {
    const std::string path = folder + "/" + name;
    qvn::sim::WriteFile(path, "#!/bin/sh\n" + body + "\n");
    ASSERT_EQ(chmod(path.c_str(), 0755), 0) << path;
  }
}

// The packages the shared step names for the set `args` selects.
std::vector<std::string> StepPackages(const std::vector<std::string>& args, const TempDir& dir) {
  std::vector<std::string> all = {"--list"};
  all.insert(all.end(), args.begin(), args.end());
  qvn::sim::ChildProcess step;
  const std::string out = dir / "list.out";
  if (!step.Start(QVN_SOURCE_DIR "/tools/install-deps.sh", all, out, dir / "list.err")) return {};
  int status = -1;
  if (!step.WaitExit(30000, &status) || status != 0) return {};
  return SortedWords(ReadFile(out));
}

// The README's table of packages: the row of the build's set and the row of
// what the whole test run adds.
TEST(SetupStepTest, ReadmeListsThePackagesTheStepInstalls) {
  TempDir dir;
  const std::vector<std::string> rows = qvn::test::ReadmeBlock("packages");
  std::vector<std::vector<std::string>> listed;
  for (const std::string& row : rows) {
    if (row.rfind("| ", 0) != 0 || row.find("`") == std::string::npos) continue;
    // The packages are in the last column.
    std::string words;
    for (const std::string& w : qvn::test::BacktickedWords(row.substr(row.rfind(" | "))))
      words += w + " ";
    listed.push_back(SortedWords(words));
  }
  ASSERT_EQ(listed.size(), 2u) << "README.md's packages block";
  const std::vector<std::string> build = StepPackages({}, dir);
  ASSERT_FALSE(build.empty());
  EXPECT_EQ(listed[0], build);
  std::vector<std::string> both = listed[0];
  both.insert(both.end(), listed[1].begin(), listed[1].end());
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, StepPackages({"--all"}, dir));
}

// On a machine that has every package of the set, the step installs nothing
// and says so in one line, so a user knows the step ran and found nothing
// missing.
TEST(SetupStepTest, SaysSoWhenEveryPackageIsThere) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               std::vector<std::string>{"--all"}}) {
    SCOPED_TRACE(args.empty() ? "base set" : "--all");
    TempDir dir;
    const std::string fakes = dir / "fakes";
    ASSERT_TRUE(qvn::platform::MakeDirs(fakes));
    ASSERT_NO_FATAL_FAILURE(WriteFakeCommands(
        fakes, {{"dpkg-query", "printf 'install ok installed'"},
                {"apt-get", "echo \"apt-get $*\" >>\"$QVN_TEST_CALLS\"; exit 1"}}));
    const std::string savedPath = getenv("PATH");
    setenv("PATH", (fakes + ":" + savedPath).c_str(), 1);
    setenv("QVN_TEST_CALLS", (dir / "calls").c_str(), 1);
    qvn::sim::ChildProcess step;
    const bool started = step.Start(QVN_SOURCE_DIR "/tools/install-deps.sh", args, dir / "out",
                                    dir / "err");
    setenv("PATH", savedPath.c_str(), 1);
    unsetenv("QVN_TEST_CALLS");
    ASSERT_TRUE(started);
    int status = -1;
    ASSERT_TRUE(step.WaitExit(30000, &status));
    EXPECT_EQ(status, 0) << ReadFile(dir / "err");
    EXPECT_EQ(ReadFile(dir / "calls"), "");
    const std::string said = ReadFile(dir / "out") + ReadFile(dir / "err");
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("installed already"), std::string::npos) << said;
  }
}

// On a machine without the packages each command asks apt-get for the whole
// set it needs before anything is configured or built, and stops when that
// fails.
TEST(SetupStepTest, EachCommandInstallsWhatItNeedsFirst) {
  struct Case {
    const char* script;
    std::vector<std::string> args;
    std::vector<std::string> set;  // install-deps.sh's arguments for its set
  } cases[] = {
      {"tools/test.sh", {"--quick"}, {"--all"}},
      {"tools/demo.sh", {}, {}},
      {"tools/demo-handset.sh", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    TempDir dir;
    const std::string fakes = dir / "fakes";
    const std::string calls = dir / "calls";
    ASSERT_TRUE(qvn::platform::MakeDirs(fakes));
    ASSERT_NO_FATAL_FAILURE(WriteFakeCommands(
        fakes, {{"dpkg-query", "exit 1"},  // nothing is installed
                {"apt-get", "echo \"apt-get $*\" >>\"$QVN_TEST_CALLS\"; [ \"$1\" = update ]"},
                {"sudo", "exec \"$@\""},
                {"cmake", "echo \"cmake $*\" >>\"$QVN_TEST_CALLS\"; exit 1"}}));
    const std::string savedPath = getenv("PATH");
    setenv("PATH", (fakes + ":" + savedPath).c_str(), 1);
    setenv("QVN_TEST_CALLS", calls.c_str(), 1);
    setenv("QVN_DEMO_BUILD", (dir / "demo-build").c_str(), 1);
    const int status =
        RunToEnd(std::string(QVN_SOURCE_DIR "/") + c.script, c.args, 120000, dir / "err");
    setenv("PATH", savedPath.c_str(), 1);
    unsetenv("QVN_TEST_CALLS");
    unsetenv("QVN_DEMO_BUILD");

    EXPECT_NE(status, 0) << ReadFile(dir / "err");
    const std::string recorded = ReadFile(calls);
    const size_t install = recorded.find("apt-get install ");
    ASSERT_NE(install, std::string::npos) << recorded << ReadFile(dir / "err");
    EXPECT_EQ(("\n" + recorded).find("\ncmake "), std::string::npos)
        << "configured or built first:\n" << recorded;
    // The packages asked for: the words of that call that are no option.
    std::string line = recorded.substr(install, recorded.find('\n', install) - install);
    std::string packages;
    for (const std::string& w : SortedWords(line.substr(strlen("apt-get install "))))
      if (w[0] != '-') packages += w + " ";
    EXPECT_EQ(SortedWords(packages), StepPackages(c.set, dir)) << line;
  }
}

}  // namespace
