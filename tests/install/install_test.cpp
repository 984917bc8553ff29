// Installs this build tree into a temporary prefix with `cmake --install` and
// checks what lands there: each built program, and each program's systemd unit
// (also through `systemd-analyze verify` where that tool exists).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/ProgramEntry.h"
#include "sim/process.h"
#include "sim/temp_dir.h"

namespace {

using qvn::test::ReadFile;
using qvn::test::RunToEnd;
using qvn::test::TempDir;

const char* const kPrograms[] = {"TRVSerialGtw", "MXKSerialGtw"};

bool Built(const std::string& program) {
  std::stringstream built(QVN_BUILT_PROGRAMS);
  for (std::string name; std::getline(built, name, ',');)
    if (name == program) return true;
  return false;
}

bool IsExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The tool's full path from PATH, "" when it is not there.
std::string FindInPath(const std::string& tool) {
  const char* path = getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && IsExecutableFile(dir + "/" + tool)) return dir + "/" + tool;
  return "";
}

// Every "key=value" line of a unit file, by key.
std::map<std::string, std::vector<std::string>> UnitSettings(const std::string& text) {
  std::map<std::string, std::vector<std::string>> settings;
  std::stringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) settings[line.substr(0, eq)].push_back(line.substr(eq + 1));
  }
  return settings;
}

class InstallTest : public ::testing::Test {
 protected:
  // Installs into a fresh prefix; false (with cmake's errors shown) on failure.
  void Install() {
    const int status = RunToEnd(QVN_CMAKE_COMMAND, {"--install", QVN_BUILD_DIR, "--prefix", Prefix()},
                                120000, m_dir / "install.err");
    ASSERT_EQ(status, 0) << ReadFile(m_dir / "install.err");
  }
  std::string Prefix() const { return m_dir / "prefix"; }
  std::string Binary(const std::string& program) const {
    return Prefix() + "/" + QVN_SBINDIR + "/" + program;
  }
  std::string Unit(const std::string& program) const {
    return Prefix() + "/" + QVN_UNIT_DIR + "/" + program + ".service";
  }

  TempDir m_dir;
};

TEST_F(InstallTest, ProgramsAndUnitsLandBelowThePrefix) {
  ASSERT_NO_FATAL_FAILURE(Install());
  for (const std::string program : kPrograms) {
    SCOPED_TRACE(program);
    // A program that is not built yet has only its unit.
    EXPECT_EQ(IsExecutableFile(Binary(program)), Built(program));
    const std::string unit = ReadFile(Unit(program));
    ASSERT_FALSE(unit.empty());
    auto settings = UnitSettings(unit);
    using List = std::vector<std::string>;
    EXPECT_EQ(settings["Type"], List{"simple"});
    EXPECT_EQ(settings["Restart"], List{"on-failure"});
    // "Already running" is the one failed start that a restart cannot mend.
    EXPECT_EQ(settings["RestartPreventExitStatus"],
              List{std::to_string(vlCommonClasses::kExitAlreadyRunning)});
    // The web-status file goes to the program's own folder below /run.
    EXPECT_EQ(settings["RuntimeDirectory"], List{program});
    EXPECT_EQ(settings["Environment"],
              (List{std::string("QVN_ROOT=") + QVN_INSTALL_ROOT_VALUE,
                    "QVN_WEBSTATUS_DIR=%t/" + program}));
    EXPECT_EQ(settings["ExecStart"], List{Binary(program)});
    EXPECT_EQ(settings["WantedBy"], List{"multi-user.target"});
    EXPECT_NE(unit.find("[Service]"), std::string::npos);
  }
}

TEST_F(InstallTest, UnitsPassSystemdVerification) {
  const std::string analyze = FindInPath("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  ASSERT_NO_FATAL_FAILURE(Install());
  for (const std::string program : kPrograms) {
    SCOPED_TRACE(program);
    if (!Built(program)) {
      // The unit is checked as it will be once its program is installed.
      qvn::test::WriteFile(Binary(program), "#!/bin/sh\nexit 0\n");
      ASSERT_EQ(::chmod(Binary(program).c_str(), 0755), 0);
    }
    const std::string out = m_dir / (program + ".verify");
    const int status = RunToEnd(analyze, {"verify", Unit(program)}, 60000, out);
    const std::string report = ReadFile(out);
    EXPECT_EQ(status, 0) << report;
    // It exits with 0 on some faults (an unknown Type or Restart value is only
    // "ignoring"), so every line about the unit counts as a fault.
    EXPECT_EQ(report.find(program + ".service"), std::string::npos) << report;
  }
}

}  // namespace
