// The pager program as a process: one instance, the ways it stops, the
// settings watch and an idle program's CPU use.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/ProgramEntry.h"
#include "platform/named_event.h"
#include "platform/registry_store.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace reg = qvn::platform::reg;
using qvn::platform::NamedEvent;
using qvn::test::ChildProcess;
using qvn::test::CountInFile;
using qvn::test::ReadFile;
using qvn::test::RunToEnd;
using qvn::test::TempDir;
using qvn::test::WaitForText;

namespace {

constexpr const char* kSettingsKey = "SOFTWARE\\KORL\\Quorvane\\TRVSerial";
constexpr const char* kStarted = "Application started (Thread Id: ";
constexpr const char* kTerminating = "Application terminating...";
constexpr const char* kTerminated = "Application terminated";
constexpr const char* kUpdate = "Settings changed: device handler configuration update";
// Generous: sanitizer builds start and stop slowly.
constexpr int kStartBoundMs = 30000;
constexpr int kStopBoundMs = 10000;

// The thread sanitizer's runtime keeps a thread of its own busy in every
// process; under it only the main thread, which runs the loop, is measured.
#if defined(__SANITIZE_THREAD__)
constexpr bool kMainThreadOnly = true;
#else
constexpr bool kMainThreadOnly = false;
#endif

class ProgramTest : public ::testing::Test {
 protected:
  std::string LogFile() const {
    return m_env / "home/.local/share/KORL/Quorvane/log/TRVSerialGtw1.log";
  }

  // Starts the program and waits until its start-up is through.
  void Start(ChildProcess& program, int run = 0) {
    const std::string tag = std::to_string(run);
    ASSERT_TRUE(program.Start(QVN_PAGER_PROGRAM, {}, m_env / ("out" + tag), m_env / ("err" + tag)));
    ASSERT_TRUE(WaitForText(LogFile(), kStarted, kStartBoundMs, run + 1))
        << "stdout:\n" << ReadFile(m_env / ("out" + tag)) << "stderr:\n"
        << ReadFile(m_env / ("err" + tag));
  }

  // Ends with the teardown lines in their order and exit status 0.
  void ExpectCleanEnd(ChildProcess& program, int run = 0) {
    int status = -1;
    ASSERT_TRUE(program.WaitExit(kStopBoundMs, &status)) << "still running";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(CountInFile(LogFile(), kTerminating), run + 1);
    EXPECT_EQ(CountInFile(LogFile(), kTerminated), run + 1);
    const std::string log = ReadFile(LogFile());
    EXPECT_LT(log.rfind(kTerminating), log.rfind(kTerminated));
  }

  static int SetSetting(const char* name, int value) {
    return RunToEnd(QVN_REG_TOOL, {"set", kSettingsKey, name, "dword", std::to_string(value)});
  }

  TempDir m_env;
};

TEST_F(ProgramTest, SecondInstanceExitsAtOnceWritingNothing) {
  ChildProcess first;
  Start(first);
  const std::string logBefore = ReadFile(LogFile());

  ChildProcess second;
  ASSERT_TRUE(second.Start(QVN_PAGER_PROGRAM, {}, m_env / "out-second", m_env / "err-second"));
  int status = -1;
  ASSERT_TRUE(second.WaitExit(kStopBoundMs, &status));
  EXPECT_EQ(status, 1);
  EXPECT_EQ(ReadFile(m_env / "out-second"), "");
  EXPECT_EQ(ReadFile(m_env / "err-second"), "");
  EXPECT_EQ(ReadFile(LogFile()), logBefore) << "not even a log line";

  ASSERT_TRUE(first.Signal(SIGTERM));
  ExpectCleanEnd(first);
}

enum class StopBy { kSharedEvent, kSigterm, kSigint };

class StopTest : public ProgramTest, public ::testing::WithParamInterface<StopBy> {};

TEST_P(StopTest, StopsWithItsTeardown) {
  ChildProcess program;
  Start(program);
  // Held here as well, to see what the stop did to the shared event.
  auto shared = NamedEvent::Open(vlCommonClasses::kShutdownEventName);
  ASSERT_NE(shared, nullptr) << "the program holds the shutdown event while it runs";

  switch (GetParam()) {
    case StopBy::kSharedEvent:
      ASSERT_EQ(RunToEnd(QVN_EVENT_TOOL, {"set", vlCommonClasses::kShutdownEventName}), 0);
      break;
    case StopBy::kSigterm:
      ASSERT_TRUE(program.Signal(SIGTERM));
      break;
    case StopBy::kSigint:
      ASSERT_TRUE(program.Signal(SIGINT));
      break;
  }
  ExpectCleanEnd(program);
  EXPECT_EQ(shared->IsSet(), GetParam() == StopBy::kSharedEvent)
      << "a signal stops this process only and leaves the shared event alone";
}

INSTANTIATE_TEST_SUITE_P(Ways, StopTest,
                         ::testing::Values(StopBy::kSharedEvent, StopBy::kSigterm, StopBy::kSigint),
                         [](const auto& info) {
                           switch (info.param) {
                             case StopBy::kSharedEvent: return std::string("SharedEvent");
                             case StopBy::kSigterm: return std::string("Sigterm");
                             default: return std::string("Sigint");
                           }
                         });

TEST_F(ProgramTest, AnEventSetForAnEndedProgramDoesNotStopTheNextStart) {
  ChildProcess first;
  Start(first);
  ASSERT_EQ(RunToEnd(QVN_EVENT_TOOL, {"set", vlCommonClasses::kShutdownEventName}), 0);
  ExpectCleanEnd(first);

  ChildProcess next;
  Start(next, 1);
  // The loop is known to run on when it applies a settings change.
  ASSERT_EQ(SetSetting("ComPort", 4), 0);
  EXPECT_TRUE(WaitForText(LogFile(), kUpdate, kStartBoundMs));
  EXPECT_EQ(CountInFile(LogFile(), kTerminating), 1);
  ASSERT_EQ(RunToEnd(QVN_EVENT_TOOL, {"set", vlCommonClasses::kShutdownEventName}), 0);
  ExpectCleanEnd(next, 1);
}

TEST_F(ProgramTest, BurstOfChangesIsAppliedOnceAfterItEnds) {
  // The settings the program's device side would create at start, made here
  // so they add no change of their own.
  for (const char* name : {"ComPort", "BaudRate", "Parity", "RackPos"})
    ASSERT_EQ(reg::SetValue(reg::Root::kLocalMachine, kSettingsKey, name,
                            reg::Value::Dword(std::string(name) == "BaudRate" ? 19200 : 0)),
              reg::Result::kOk);
  ChildProcess program;
  Start(program);

  // Written here rather than by the settings tool: a tool process slowed by a
  // busy machine would stretch the gaps past the quiet period and split the
  // burst. Timed from just before the last write.
  using Clock = std::chrono::steady_clock;
  Clock::time_point lastWrite;
  for (int i = 1; i <= 3; ++i) {
    if (i > 1) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    lastWrite = Clock::now();
    ASSERT_EQ(reg::SetValue(reg::Root::kLocalMachine, kSettingsKey, "ComPort",
                            reg::Value::Dword(static_cast<uint32_t>(i))),
              reg::Result::kOk);
  }
  ASSERT_TRUE(WaitForText(LogFile(), kUpdate, kStartBoundMs));
  const auto after =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastWrite).count();
  EXPECT_GE(after, 1950) << "applied before the burst was over";
  // A hang bound only: a loaded machine may see and log the change late.
  EXPECT_LE(after, 2000 + kStartBoundMs);

  // Nothing more follows once the quiet period after the update has passed too.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_TRUE(program.Signal(SIGTERM));
  ExpectCleanEnd(program);
  EXPECT_EQ(CountInFile(LogFile(), kUpdate), 1);
}

TEST_F(ProgramTest, IdleProgramUsesAlmostNoCpu) {
  ChildProcess program;
  Start(program);
  // Measured once the loop is known to run: start-up is over by then.
  ASSERT_EQ(SetSetting("ComPort", 1), 0);
  ASSERT_TRUE(WaitForText(LogFile(), kUpdate, kStartBoundMs));
  // The update may still be finishing after its log line (slow under
  // sanitizers on a loaded machine): start measuring once the main thread has
  // used no CPU for a moment.
  long before = program.CpuMs(kMainThreadOnly);
  ASSERT_GE(before, 0);
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long now = program.CpuMs(kMainThreadOnly);
    if (now == before) break;
    before = now;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long used = program.CpuMs(kMainThreadOnly) - before;
  EXPECT_LT(used, 20) << "ms of CPU in 2 s";
  ASSERT_TRUE(program.Signal(SIGTERM));
  ExpectCleanEnd(program);
}

}  // namespace
