// Installs this build tree with `cmake --install` into a staging folder
// (DESTDIR), never into the machine's own folders, and checks what lands
// there: each built program and the operator tools, each program's systemd
// unit (also through `systemd-analyze verify` where that tool exists) and the
// folder of the device links. Then runs the README's install and set-up lines
// in the same way and the installed program as its unit would.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/ProgramEntry.h"
#include "platform/paths.h"
#include "platform/registry_store.h"
#include "sim/process.h"
#include "sim/temp_dir.h"
#include "tests/install/readme_block.h"
#include "tests/support/hidden_folders.h"
#include "tests/support/wait_until.h"

namespace {

namespace reg = qvn::platform::reg;
using qvn::sim::ReadFile;
using qvn::sim::RunToEnd;
using qvn::sim::TempDir;
using qvn::sim::WriteFile;

const char* const kPrograms[] = {"TRVSerialGtw", "MXKSerialGtw"};
const char* const kTools[] = {"qvn-reg", "qvn-event"};

// Every install rule's component. Installed as it, the build folder's
// install_manifest.txt, which an administrator uninstalls through, stays that
// of the administrator's own install: these installs write
// install_manifest_Unspecified.txt instead (one at a time: the tests of this
// executable share a resource lock).
const std::string kComponent = "Unspecified";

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

std::string LinkTargetOf(const std::string& path) {
  char buffer[4096];
  const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// An environment variable set for the life of the object, as it was after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : m_name(name) {
    const char* old = getenv(name);
    m_had = old != nullptr;
    if (old) m_old = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (m_had)
      setenv(m_name, m_old.c_str(), 1);
    else
      unsetenv(m_name);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* m_name;
  bool m_had = false;
  std::string m_old;
};

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override { m_hadSystemRoot = qvn::sim::PathExists(QVN_INSTALL_ROOT_VALUE); }
  void TearDown() override {
    // Everything went below the staging folder.
    if (!m_hadSystemRoot) {
      EXPECT_FALSE(qvn::sim::PathExists(QVN_INSTALL_ROOT_VALUE));
    }
  }

  // Installs into the staging folder with the prefix Prefix(); that path is
  // then made a link into the staging folder, so the units' ExecStart leads
  // to the installed programs.
  void Install() {
    {
      ScopedEnv destdir("DESTDIR", Stage());
      const int status =
          RunToEnd(QVN_CMAKE_COMMAND,
                   {"--install", QVN_BUILD_DIR, "--prefix", Prefix(), "--component", kComponent},
                   120000, m_dir / "install.err");
      ASSERT_EQ(status, 0) << ReadFile(m_dir / "install.err");
    }
    ASSERT_EQ(symlink((Stage() + Prefix()).c_str(), Prefix().c_str()), 0);
  }
  std::string Stage() const { return m_dir / "stage"; }
  std::string Prefix() const { return m_dir / "prefix"; }
  // The installed system's QVN_ROOT below the staging folder.
  std::string StagedRoot() const { return Stage() + QVN_INSTALL_ROOT_VALUE; }
  std::string Binary(const std::string& program) const {
    return Prefix() + "/" + QVN_SBINDIR + "/" + program;
  }
  std::string Unit(const std::string& program) const {
    return Prefix() + "/" + QVN_UNIT_DIR + "/" + program + ".service";
  }

  TempDir m_dir;
  bool m_hadSystemRoot = false;
};

TEST_F(InstallTest, ProgramsToolsAndUnitsLandBelowThePrefix) {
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
    // Not systemd's 100 ms, which reaches its start limit in two seconds.
    EXPECT_EQ(settings["RestartSec"], List{"5s"});
    // Arguments and "already running" are the failed starts that a restart
    // cannot mend.
    EXPECT_EQ(settings["RestartPreventExitStatus"],
              List{std::to_string(vlCommonClasses::kExitUsage) + " " +
                   std::to_string(vlCommonClasses::kExitAlreadyRunning)});
    // The web-status file goes to the program's own folder below /run.
    EXPECT_EQ(settings["RuntimeDirectory"], List{program});
    EXPECT_EQ(settings["Environment"],
              (List{std::string("QVN_ROOT=") + QVN_INSTALL_ROOT_VALUE,
                    "QVN_WEBSTATUS_DIR=%t/" + program}));
    EXPECT_EQ(settings["ExecStart"], List{Binary(program)});
    EXPECT_EQ(settings["WantedBy"], List{"multi-user.target"});
    EXPECT_NE(unit.find("[Service]"), std::string::npos);
  }
  // The tools that the set-up and the stop call, beside the programs.
  for (const std::string tool : kTools) EXPECT_TRUE(IsExecutableFile(Binary(tool))) << tool;
  // The folder the device links go into.
  struct stat info {};
  ASSERT_EQ(stat((StagedRoot() + "/dev").c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0755u);
}

// The README and the architecture page go into the documentation folder, and
// each installed program's usage names the README there, wherever the
// install put the prefix.
TEST_F(InstallTest, ProgramsHelpPointsToTheInstalledDocumentation) {
  ASSERT_NO_FATAL_FAILURE(Install());
  for (const std::string program : kPrograms) {
    if (!Built(program)) continue;
    SCOPED_TRACE(program);
    const std::string out = m_dir / (program + ".help");
    qvn::sim::ChildProcess help;
    ASSERT_TRUE(help.Start(Binary(program), {"--help"}, out, m_dir / "help.err"));
    int status = -1;
    ASSERT_TRUE(help.WaitExit(30000, &status));
    EXPECT_EQ(status, 0);
    const std::string usage = ReadFile(out);
    const std::string lead = "exit statuses: ";
    const size_t at = usage.find(lead);
    ASSERT_NE(at, std::string::npos) << usage;
    const std::string named = usage.substr(at + lead.size(), usage.find(')', at) - at - lead.size());
    EXPECT_NE(named.find("/stage/"), std::string::npos) << named;  // not the checkout's
    EXPECT_TRUE(ReadFile(named) == ReadFile(QVN_SOURCE_DIR "/README.md")) << named;
    const std::string docs = named.substr(0, named.rfind('/'));
    EXPECT_TRUE(ReadFile(docs + "/architecture.md") ==
                ReadFile(QVN_SOURCE_DIR "/doc/architecture.md"))
        << docs;
  }
}

// An install over an existing system (a reinstall, an upgrade) makes no
// change to the device-link folder an administrator has set up: its mode and
// the links in it stay as they are.
TEST_F(InstallTest, ExistingDeviceLinkFolderKeepsItsModeAndLinks) {
  const std::string dev = StagedRoot() + "/dev";
  ASSERT_TRUE(qvn::platform::MakeDirs(dev));
  ASSERT_EQ(chmod(dev.c_str(), 0750), 0);
  const std::string link = dev + "/COM1";
  ASSERT_EQ(symlink("/dev/ttyUSB0", link.c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(Install());
  struct stat info {};
  ASSERT_EQ(stat(dev.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0750u);
  EXPECT_EQ(LinkTargetOf(link), "/dev/ttyUSB0");
}

// A prefix install by someone who may not write the system's folders (no
// DESTDIR, the installed system's QVN_ROOT out of reach) installs everything
// else and names the device-link folder it could not make.
TEST_F(InstallTest, PrefixInstallWithoutRightsToTheSystemFoldersStillInstalls) {
  const char* unshare = "/usr/bin/unshare";
  if (access(unshare, X_OK) != 0 ||
      RunToEnd(unshare, {"-rm", "sh", "-c", "mount -t tmpfs -o ro tmpfs /mnt"}, 30000) != 0)
    GTEST_SKIP() << "this machine refuses a tmpfs in a private mount namespace";
  std::string parent = QVN_INSTALL_ROOT_VALUE;
  parent.erase(parent.find_last_of('/'));
  ASSERT_FALSE(parent.empty());
  // Read-only in a mount namespace of its own: nothing reaches the real one.
  // The checkout, the build and this test's folder stay where they are, also
  // when they lie below that folder.
  const std::string script =
      "set -e\n" +
      qvn::test::HideFoldersScript({parent}, {QVN_SOURCE_DIR, QVN_BUILD_DIR, m_dir.Path()}, true) +
      "exec env -u DESTDIR \"$1\" --install \"$2\" --prefix \"$3\" --component " +
      kComponent + "\n";
  const int status = RunToEnd(
      unshare, {"-rm", "sh", "-c", script, "sh", QVN_CMAKE_COMMAND, QVN_BUILD_DIR, Prefix()},
      120000, m_dir / "install.err");
  const std::string err = ReadFile(m_dir / "install.err");
  ASSERT_EQ(status, 0) << err;
  for (const std::string tool : kTools) EXPECT_TRUE(IsExecutableFile(Binary(tool))) << tool;
  for (const std::string program : kPrograms) EXPECT_FALSE(ReadFile(Unit(program)).empty());
  EXPECT_NE(err.find(std::string("Could not make ") + QVN_INSTALL_ROOT_VALUE + "/dev"),
            std::string::npos)
      << err;
}

TEST_F(InstallTest, UnitsPassSystemdVerification) {
  const std::string analyze = FindInPath("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  ASSERT_NO_FATAL_FAILURE(Install());
  for (const std::string program : kPrograms) {
    SCOPED_TRACE(program);
    if (!Built(program)) {
      // The unit is checked as it will be once its program is installed.
      WriteFile(Binary(program), "#!/bin/sh\nexit 0\n");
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

// The README's install and set-up lines, as they stand, from a clone of this
// tree whose build/ is this build: `sudo` runs its command, the build and
// `systemctl` are only recorded, and the install goes below DESTDIR with the
// installed system's folder mapped there. The device link and the port
// number are in place, and the installed program, started as its unit
// starts it, uses the link.
TEST_F(InstallTest, ReadmeSetUpRunsInAStagingFolder) {
  const std::vector<std::string> steps = qvn::test::ReadmeBlock("install-steps");
  ASSERT_FALSE(steps.empty()) << "README.md has no install-steps block";
  const std::string root = QVN_INSTALL_ROOT_VALUE;
  std::string script = "set -eu\ncd '" + m_dir.Path() + "/clone'\n";
  for (std::string line : steps) {
    for (size_t at = 0; (at = line.find(root, at)) != std::string::npos; at += StagedRoot().size())
      line.replace(at, root.size(), StagedRoot());
    script += line + "\n";
  }

  // The clone: the scripts of this tree, and this build as its build/.
  ASSERT_TRUE(qvn::platform::MakeDirs(m_dir / "clone"));
  ASSERT_EQ(symlink(QVN_SOURCE_DIR "/tools", (m_dir / "clone/tools").c_str()), 0);
  ASSERT_EQ(symlink(QVN_BUILD_DIR, (m_dir / "clone/build").c_str()), 0);
  // What the lines call that must not act on this machine.
  const std::string calls = m_dir / "calls";
  const std::string fakes = m_dir / "fakes";
  ASSERT_TRUE(qvn::platform::MakeDirs(fakes));
  const struct {
    const char* name;
    std::string body;
  } fakeCommands[] = {
      {"sudo", "exec \"$@\""},
      {"systemctl", "echo \"systemctl $*\" >>\"$QVN_TEST_CALLS\""},
      {"apt-get", "echo \"apt-get $*\" >>\"$QVN_TEST_CALLS\"; exit 1"},
      {"cmake", std::string("[ \"$1\" = --install ] && exec '") + QVN_CMAKE_COMMAND +
                    "' \"$@\" --component " + kComponent + "\necho \"cmake $*\" >>\"$QVN_TEST_CALLS\""},
  };
  for (const auto& fake : fakeCommands) {
    const std::string path = fakes + "/" + fake.name;
    WriteFile(path, "#!/bin/sh\n" + fake.body + "\n");
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }
  const std::string sbin = Stage() + QVN_INSTALL_PREFIX + "/" + QVN_SBINDIR;
  {
    ScopedEnv destdir("DESTDIR", Stage());
    ScopedEnv qvnRoot("QVN_ROOT", StagedRoot());
    ScopedEnv path("PATH", fakes + ":" + sbin + ":" + getenv("PATH"));
    ScopedEnv record("QVN_TEST_CALLS", calls);
    const int status = RunToEnd("/bin/bash", {"-c", script}, 300000, m_dir / "steps.err");
    ASSERT_EQ(status, 0) << script << ReadFile(m_dir / "steps.err") << ReadFile(calls);
  }

  const std::string recorded = ReadFile(calls);
  EXPECT_EQ(recorded.find("apt-get"), std::string::npos) << "a package is missing:\n" << recorded;
  EXPECT_NE(recorded.find("systemctl daemon-reload\n"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("systemctl enable --now TRVSerialGtw.service\n"), std::string::npos)
      << recorded;
  for (const std::string tool : kTools) EXPECT_TRUE(IsExecutableFile(sbin + "/" + tool)) << tool;
  // The manifest names every file the install put below the prefix, as the
  // installed system sees it (without DESTDIR), and nothing else: an
  // uninstall through it removes the install whole.
  std::vector<std::string> listed, installed;
  std::stringstream manifest(
      ReadFile(std::string(QVN_BUILD_DIR) + "/install_manifest_" + kComponent + ".txt"));
  for (std::string line; std::getline(manifest, line);)
    if (!line.empty()) listed.push_back(line);
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(Stage() + QVN_INSTALL_PREFIX))
    if (entry.is_regular_file()) installed.push_back(entry.path().string().substr(Stage().size()));
  std::sort(listed.begin(), listed.end());
  std::sort(installed.begin(), installed.end());
  EXPECT_EQ(listed, installed);
  EXPECT_FALSE(installed.empty());
  // The README's build makes what the install installs, and may make no more:
  // every program and tool installed is one of the targets it names.
  const size_t build = recorded.find("cmake --build build");
  ASSERT_NE(build, std::string::npos) << recorded;
  std::stringstream buildLine(recorded.substr(build, recorded.find('\n', build) - build));
  std::vector<std::string> targets;
  for (std::string word; buildLine >> word;) targets.push_back(word);
  ASSERT_NE(std::find(targets.begin(), targets.end(), "--target"), targets.end()) << recorded;
  for (const auto& entry : std::filesystem::directory_iterator(sbin)) {
    const std::string name = entry.path().filename().string();
    EXPECT_NE(std::find(targets.begin(), targets.end(), name), targets.end())
        << name << " is installed but not built by: " << recorded;
  }
  const std::string link = StagedRoot() + "/dev/COM1";
  const std::string device = LinkTargetOf(link);
  EXPECT_EQ(device.rfind("/dev/serial/by-id/", 0), 0u) << link << " -> " << device;
  {
    ScopedEnv qvnRoot("QVN_ROOT", StagedRoot());
    reg::Value comPort;
    ASSERT_EQ(reg::QueryValue(reg::Root::kLocalMachine, "SOFTWARE\\KORL\\Quorvane\\TRVSerial",
                              "ComPort", &comPort),
              reg::Result::kOk);
    EXPECT_EQ(comPort, reg::Value::Dword(1));
  }

  if (!Built("TRVSerialGtw")) return;
  // As its unit starts it: its ExecStart, its QVN_ROOT (the staged one).
  auto unit = UnitSettings(ReadFile(Stage() + QVN_INSTALL_PREFIX + "/" + QVN_UNIT_DIR +
                                    "/TRVSerialGtw.service"));
  ASSERT_EQ(unit["ExecStart"].size(), 1u);
  ASSERT_EQ(unit["Environment"].front(), "QVN_ROOT=" + root);
  ScopedEnv qvnRoot("QVN_ROOT", StagedRoot());
  ScopedEnv web("QVN_WEBSTATUS_DIR", m_dir.Path());
  qvn::sim::ChildProcess program;
  ASSERT_TRUE(program.Start(QVN_NETNS_RUN, {Stage() + unit["ExecStart"].front()}, m_dir / "out",
                            m_dir / "err"));
  const std::string log = m_dir / "home/.local/share/KORL/Quorvane/log/TRVSerialGtw1.log";
  EXPECT_TRUE(qvn::sim::WaitForText(log, "ComPort 1: COM1 is " + link + ", a link to " + device,
                                     30000))
      << ReadFile(log) << ReadFile(m_dir / "err");
  ASSERT_TRUE(program.Signal(SIGTERM));
  int status = -1;
  ASSERT_TRUE(program.WaitExit(15000, &status)) << ReadFile(m_dir / "err");
  EXPECT_EQ(status, 0) << ReadFile(m_dir / "err");
}

// The README's install lines up to the install, on a machine prepared as
// they prepare it: the packages of tools/install-deps.sh and none of the
// optional ones. The optional package this build found (the benchmark
// library) is hidden in a private mount namespace (where the machine refuses
// one, CMake is told not to look for it), the configure runs for real in a
// fresh build folder of a clone of this tree, and the build is only recorded.
TEST(ReadmeInstallTest, ConfiguresWithTheBasePackagesAlone) {
  TempDir dir;
  std::vector<std::string> steps = qvn::test::ReadmeBlock("install-steps");
  const auto install = std::find_if(steps.begin(), steps.end(), [](const std::string& line) {
    return line.find("cmake --install") != std::string::npos;
  });
  ASSERT_NE(install, steps.end()) << "README.md's install-steps block installs nothing";
  steps.erase(install, steps.end());
  std::string script = "set -eu\nexec 1>&2\ncd '" + dir.Path() + "/clone'\n";
  for (const std::string& line : steps) script += line + "\n";

  // The clone: every entry of this tree but its build folders and history.
  ASSERT_TRUE(qvn::platform::MakeDirs(dir / "clone"));
  for (const auto& entry : std::filesystem::directory_iterator(QVN_SOURCE_DIR)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("build", 0) == 0 || name == ".git") continue;
    ASSERT_EQ(symlink(entry.path().c_str(), (dir / ("clone/" + name)).c_str()), 0) << name;
  }
  const std::string calls = dir / "calls";
  const std::string fakes = dir / "fakes";
  ASSERT_TRUE(qvn::platform::MakeDirs(fakes));
  const struct {
    const char* name;
    std::string body;
  } fakeCommands[] = {
      {"sudo", "exec \"$@\""},
      {"apt-get", "echo \"apt-get $*\" >>\"$QVN_TEST_CALLS\"; exit 1"},
      {"cmake", std::string("if [ \"$1\" = --build ]; then echo \"cmake $*\" >>\"$QVN_TEST_CALLS\"; "
                            "exit 0; fi\nexec '") +
                    QVN_CMAKE_COMMAND + "' \"$@\" $QVN_TEST_CMAKE_HIDE"},
  };
  for (const auto& fake : fakeCommands) {
    const std::string path = fakes + "/" + fake.name;
    WriteFile(path, "#!/bin/sh\n" + fake.body + "\n");
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }

  std::string hide;  // mount lines, or the CMake option where there are none
  std::string cmakeHide;
  const std::string benchmarkConfig = QVN_BENCHMARK_CONFIG_DIR;
  if (!benchmarkConfig.empty()) {
    const char* unshare = "/usr/bin/unshare";
    hide = qvn::test::HideFoldersScript({benchmarkConfig}, {});
    if (access(unshare, X_OK) != 0 || RunToEnd(unshare, {"-rm", "sh", "-c", hide}, 30000) != 0) {
      hide.clear();
      cmakeHide = "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON";
    }
  }
  const std::string err = dir / "steps.err";
  int status = -1;
  {
    ScopedEnv path("PATH", fakes + ":" + getenv("PATH"));
    ScopedEnv record("QVN_TEST_CALLS", calls);
    ScopedEnv cmakeOption("QVN_TEST_CMAKE_HIDE", cmakeHide);
    if (hide.empty())
      status = RunToEnd("/bin/bash", {"-c", script}, 300000, err);
    else
      status = RunToEnd("/usr/bin/unshare",
                        {"-rm", "sh", "-c", "set -e\n" + hide + "exec /bin/bash -c \"$1\"", "sh",
                         script},
                        300000, err);
  }
  const std::string output = ReadFile(err);
  ASSERT_EQ(status, 0) << script << output;
  EXPECT_TRUE(qvn::sim::PathExists(dir / "clone/build/CMakeCache.txt"));
  // One line says what is left out and which package brings it.
  EXPECT_EQ(qvn::sim::CountInFile(err, "-- Benchmarks left out"), 1) << output;
  EXPECT_NE(output.find("libbenchmark-dev"), std::string::npos) << output;
  const std::string recorded = ReadFile(calls);
  EXPECT_EQ(recorded.find("apt-get"), std::string::npos) << "a package is missing:\n" << recorded;
  EXPECT_NE(recorded.find("cmake --build build"), std::string::npos) << recorded;
}

// The README's recipe for running the pager program by hand, as it stands,
// in a temporary folder from a clone whose build/ is this build (`cmake` only
// recorded) and in a private network: the simulated central unit is COM1
// before the program starts, so the program opens the simulator's terminal
// and never the machine's own serial port. The one thing added is the wait a
// reader does by reading: the next line runs once the simulator has made its
// link. The program is stopped as the README says, from another shell.
TEST(ReadmeByHandTest, ProgramRunsOnTheSimulatorsTerminal) {
  TempDir dir;
  const std::vector<std::string> steps = qvn::test::ReadmeBlock("by-hand");
  ASSERT_FALSE(steps.empty()) << "README.md has no by-hand block";
  std::string script = "set -eu\ncd '" + dir.Path() + "/clone'\n";
  for (const std::string& line : steps) {
    script += line + "\n";
    if (line.rfind("build/tools/trv-cu-sim", 0) == 0)
      script += "for i in $(seq 3000); do [ -L \"$QVN_ROOT/dev/COM1\" ] && break; sleep 0.01; done\n";
  }
  ASSERT_TRUE(qvn::platform::MakeDirs(dir / "clone"));
  ASSERT_EQ(symlink(QVN_BUILD_DIR, (dir / "clone/build").c_str()), 0);
  const std::string fakes = dir / "fakes";
  ASSERT_TRUE(qvn::platform::MakeDirs(fakes));
  WriteFile(fakes + "/cmake", "#!/bin/sh\necho \"cmake $*\" >>\"$QVN_TEST_CALLS\"\n");
  ASSERT_EQ(chmod((fakes + "/cmake").c_str(), 0755), 0);

  qvn::sim::ChildProcess run;
  {
    ScopedEnv path("PATH", fakes + ":" + getenv("PATH"));
    ScopedEnv record("QVN_TEST_CALLS", dir / "calls");
    // setsid: the script leads a process group of its own, so whatever it
    // started goes with it however the test ends.
    ASSERT_TRUE(run.Start(QVN_NETNS_RUN, {"/usr/bin/setsid", "/bin/bash", "-c", script},
                          dir / "out", dir / "err"));
  }
  struct GroupGuard {
    pid_t pid;
    ~GroupGuard() { kill(-pid, SIGKILL); }
  } guard{run.Pid()};

  // The folder `mktemp -d` made below this test's TMPDIR.
  std::string demo;
  ASSERT_TRUE(qvn::test::WaitUntil(
      [&] {
        if (DIR* d = opendir(dir.Path().c_str())) {
          while (dirent* e = readdir(d))
            if (std::string(e->d_name).rfind("tmp.", 0) == 0) demo = dir / e->d_name;
          closedir(d);
        }
        return !demo.empty();
      },
      30000))
      << ReadFile(dir / "err");
  const std::string link = demo + "/root/dev/COM1";
  const std::string log = demo + "/home/.local/share/KORL/Quorvane/log/TRVSerialGtw1.log";
  EXPECT_TRUE(qvn::sim::WaitForText(log, "ComPort 1: COM1 is " + link + ", a link to /dev/pts/",
                                     30000))
      << ReadFile(log) << ReadFile(dir / "err");
  EXPECT_EQ(ReadFile(log).find("/dev/ttyS"), std::string::npos) << ReadFile(log);
  // The simulated management service hears the module's Login.
  EXPECT_TRUE(qvn::sim::WaitForText(demo + "/qvs.jsonl", "\"userId\":\"C12-ABCD1234\"", 30000))
      << ReadFile(demo + "/qvs.jsonl") << ReadFile(log);
  EXPECT_EQ(LinkTargetOf(link).rfind("/dev/pts/", 0), 0u) << LinkTargetOf(link);
  {
    ScopedEnv root("QVN_ROOT", demo + "/root");
    EXPECT_EQ(RunToEnd(QVN_EVENT_TOOL, {"set", "QVNShutdownEvent"}, 30000), 0);
  }
  int status = -1;
  ASSERT_TRUE(run.WaitExit(30000, &status)) << ReadFile(dir / "err");
  EXPECT_EQ(status, 0) << script << ReadFile(dir / "err");
  EXPECT_EQ(ReadFile(dir / "calls"),
            "cmake -S . -B build -G Ninja\n"
            "cmake --build build -j4 --target TRVSerialGtw trv-cu-sim qvs-sim qvn-reg qvn-event\n");
  // The simulator's end takes its link with it.
  EXPECT_TRUE(qvn::test::WaitUntil([&] { return !qvn::sim::PathExists(link); }, 30000))
      << LinkTargetOf(link);
}

}  // namespace
