#pragma once
// What the tests of a device handler program as a process share: a copy of
// the real binary in the test's private folder (where QVN_ROOT, HOME and the
// XDG folders point, see TempDir), the web-status file kept there too, the
// definition files and settings made beforehand, the program's output and
// log, its start up to the start-up line and its clean end.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/ProgramEntry.h"
#include "platform/paths.h"
#include "platform/registry_store.h"
#include "sim/qvs.h"
#include "sim/process.h"
#include "sim/temp_dir.h"

namespace qvn::test::program {

// The names that every program test uses.
using qvn::sim::QvsRecord;
using qvn::sim::QvsRequest;
using qvn::sim::QvsSim;
using qvn::sim::ChildProcess;
using qvn::sim::CountInFile;
using qvn::sim::ReadFile;
using qvn::sim::RunToEnd;
using qvn::sim::TempDir;
using qvn::sim::WaitForText;
using qvn::sim::WriteFile;

constexpr const char* kPagerSettingsKey = "SOFTWARE\\KORL\\Quorvane\\TRVSerial";
constexpr const char* kHandsetSettingsKey = "SOFTWARE\\KORL\\Quorvane\\MXKSerial";
constexpr const char* kStarted = "Application started (Thread Id: ";
constexpr const char* kTerminating = "Application terminating...";
constexpr const char* kTerminated = "Application terminated";
// Hang bounds only; sanitizer builds on a loaded machine are slow.
constexpr int kStartBoundMs = 30000;
constexpr int kStopBoundMs = 15000;

// `TestBase`: ::testing::Test, or TestWithParam for a table of programs.
template <typename TestBase = ::testing::Test>
class ProgramTest : public TestBase {
 protected:
  // The copy of `binary` in <folder>/bin under its own name: the program
  // works from its own folder.
  void CopyProgram(const std::string& binary) {
    setenv("QVN_WEBSTATUS_DIR", m_env.Path().c_str(), 1);
    m_name = binary.substr(binary.rfind('/') + 1);
    m_program = m_env / ("bin/" + m_name);
    ASSERT_TRUE(platform::MakeDirs(m_env / "bin"));
    // A hard link where the folders share a file system: the sanitizer
    // builds' programs are tens of megabytes, and copying one cost more CPU
    // than many a test's own work. The link is the program's own name in
    // that folder all the same.
    if (link(binary.c_str(), m_program.c_str()) != 0) {
      std::error_code error;
      ASSERT_TRUE(std::filesystem::copy_file(binary, m_program, error)) << binary << ": " << error.message();
      ASSERT_EQ(chmod(m_program.c_str(), 0755), 0);
    }
  }
  // The named files of the test data folder in the program's definition folder.
  void CopyDefinitionFiles(const std::string& from, const std::vector<std::string>& files) {
    ASSERT_TRUE(platform::MakeDirs(DefDir()));
    for (const std::string& file : files) {
      const std::string content = ReadFile(from + "/" + file);
      ASSERT_FALSE(content.empty()) << from << "/" << file;
      WriteFile(DefDir() + "/" + file, content);
    }
  }
  static void SetDword(const char* key, const char* name, uint32_t value) {
    namespace reg = platform::reg;
    ASSERT_EQ(reg::SetValue(reg::Root::kLocalMachine, key, name, reg::Value::Dword(value)),
              reg::Result::kOk);
  }
  void TearDown() override {
    unsetenv("QVN_WEBSTATUS_DIR");
    TestBase::TearDown();
  }

  std::string DataDir() const { return m_env / "home/.local/share/KORL/Quorvane"; }
  std::string DefDir() const { return DataDir() + "/def"; }
  std::string LogDir() const { return DataDir() + "/log"; }
  std::string LogFile() const { return LogDir() + "/" + m_name + "1.log"; }
  // The standard output and error of the run'th start, and the log.
  std::string Output(int run = 0) const {
    const std::string tag = std::to_string(run);
    return "stdout:\n" + ReadFile(m_env / ("out" + tag)) + "stderr:\n" +
           ReadFile(m_env / ("err" + tag)) + "log:\n" + ReadFile(LogFile());
  }

  // Starts the program (the copy) as the run'th start and waits until its
  // start-up is through.
  void StartProgram(ChildProcess& program, int run = 0) {
    const std::string tag = std::to_string(run);
    ASSERT_TRUE(program.Start(m_program, {}, m_env / ("out" + tag), m_env / ("err" + tag)));
    ASSERT_TRUE(WaitForText(LogFile(), kStarted, kStartBoundMs, run + 1)) << Output(run);
  }
  // Ends with exit status 0 and the teardown lines once for each start.
  void ExpectCleanEnd(ChildProcess& program, int run = 0) {
    int status = -1;
    ASSERT_TRUE(program.WaitExit(kStopBoundMs, &status)) << "still running\n" << Output(run);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(CountInFile(LogFile(), kTerminating), run + 1);
    EXPECT_EQ(CountInFile(LogFile(), kTerminated), run + 1);
  }
  // A second start while the program runs: it exits at once with the
  // already-running status, nothing on stdout and one stderr line naming the
  // lock that is held.
  void ExpectSecondStartRefused() {
    ChildProcess second;
    ASSERT_TRUE(second.Start(m_program, {}, m_env / "out-second", m_env / "err-second"));
    int status = -1;
    ASSERT_TRUE(second.WaitExit(kStopBoundMs, &status));
    EXPECT_EQ(status, vlCommonClasses::kExitAlreadyRunning);
    EXPECT_EQ(ReadFile(m_env / "out-second"), "");
    EXPECT_EQ(ReadFile(m_env / "err-second"),
              m_name + ": already running (" + m_env.Path() + "/root/run/" + m_name +
                  ".lock is held by another process)\n");
  }
  // A program still running gets SIGTERM; one that does not end then is killed.
  void EndProgram(ChildProcess& program) {
    if (!program.Running()) return;
    program.Signal(SIGTERM);
    int status = 0;
    if (!program.WaitExit(kStopBoundMs, &status)) program.KillAndReap();
  }

  TempDir m_env;
  std::string m_name;     // the binary's
  std::string m_program;  // the copy
};

}  // namespace qvn::test::program
