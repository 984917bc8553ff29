// The settings watch loop in this process: immediate updates, the key made on
// a fresh machine, a loop without the shared event, and an unusable store.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Event.h"
#include "common/ProgramEntry.h"
#include "loggfunc/loggfunc.h"
#include "platform/named_event.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry_store.h"
#include "sim/proc.h"
#include "sim/temp_dir.h"
#include "tests/support/wait_until.h"

namespace reg = qvn::platform::reg;
using qvn::platform::NamedEvent;
using qvn::sim::TempDir;
using vlCommonClasses::CEvent;
using vlCommonClasses::CShutdownSources;
using vlCommonClasses::RunSettingsWatch;
using vlCommonClasses::SettingsApply;
using vlCommonClasses::SettingsWatchParams;

namespace {

constexpr const char* kKey = "SOFTWARE\\KORL\\Quorvane\\MXKSerial";
using qvn::test::WaitUntil;

std::mutex g_linesMutex;
std::vector<std::string> g_lines;
int CaptureLine(int, uint32_t, const char* line) {
  std::lock_guard<std::mutex> lock(g_linesMutex);
  g_lines.emplace_back(line);
  return 0;
}
bool Logged(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_linesMutex);
  for (const auto& l : g_lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// A loop on its own thread, as the main thread of a program runs it.
class WatchLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogInit("watch-test", 1);
    LogSetLineSink(&CaptureLine);
    std::lock_guard<std::mutex> lock(g_linesMutex);
    g_lines.clear();
  }
  void TearDown() override {
    if (m_loop.joinable()) {
      if (m_stopper) m_stopper->Set();
      if (!m_stopper && m_sources.signals) kill(getpid(), SIGTERM);
      m_loop.join();
    }
    qvn::log::ResetForTest();
  }

  void StartLoop(SettingsApply apply, bool withEvent = true) {
    if (withEvent) {
      m_event = NamedEvent::Create(vlCommonClasses::kShutdownEventName);
      ASSERT_NE(m_event, nullptr);
      m_stopper = NamedEvent::Open(vlCommonClasses::kShutdownEventName);
      ASSERT_NE(m_stopper, nullptr);
      m_sources.event = m_event.get();
    }
    m_params.subkey = kKey;
    m_params.apply = apply;
    m_loop = std::thread([this] {
      m_loopTid = static_cast<pid_t>(syscall(SYS_gettid));
      RunSettingsWatch(m_sources, m_settings, m_params, [this] { ++m_updates; });
      m_ended = true;
    });
  }

  // Returns once later writes are known to be watched: the loop makes its
  // watch before it first waits, so an update it applied for its event means
  // the watch is in place. The event is set here, not by a write of the
  // store, so no report of a write can still be on its way.
  void SyncWithWatch() {
    m_settings.Set();
    ASSERT_TRUE(WaitUntil([&] { return m_updates > 0; }));
  }

  // The loop thread sleeps, which after an update means it waits again: it
  // blocks nowhere else.
  bool LoopSleeps() const {
    const auto fields =
        qvn::sim::ProcStatFields("/proc/self/task/" + std::to_string(m_loopTid) + "/stat");
    return !fields.empty() && fields[0] == "S";
  }

  TempDir m_env;
  std::unique_ptr<NamedEvent> m_event;
  std::unique_ptr<NamedEvent> m_stopper;
  CShutdownSources m_sources;
  CEvent m_settings{false, false};
  SettingsWatchParams m_params;
  std::atomic<int> m_updates{0};
  std::atomic<bool> m_ended{false};
  std::atomic<pid_t> m_loopTid{0};
  std::thread m_loop;
};

// A program says it has started once its settings are watched, so a change
// made the moment it says so is applied. (It said so before the watch was
// made, and a change made right after was missed for good.)
TEST_F(WatchLoopTest, AChangeMadeOnceItSaysItIsWatchingIsApplied) {
  std::atomic<int> said{0};
  m_params.onWatching = [&] {
    ++said;
    ASSERT_EQ(reg::SetValue(reg::Root::kLocalMachine, kKey, "ComPort", reg::Value::Dword(7)),
              reg::Result::kOk);
  };
  StartLoop(SettingsApply::kAtOnce);
  EXPECT_TRUE(WaitUntil([&] { return m_updates > 0; })) << "the change was missed";
  EXPECT_EQ(said.load(), 1);
}

TEST_F(WatchLoopTest, AppliesEachChangeAtOnceAnywhereBelowTheKey) {
  StartLoop(SettingsApply::kAtOnce);
  ASSERT_TRUE(WaitUntil([] { return reg::KeyExists(reg::Root::kLocalMachine, kKey); }))
      << "the key is made before it is watched";
  SyncWithWatch();
  struct Case {
    const char* key;
    const char* name;
  };
  const Case cases[] = {{"", "ComPort"},
                        {"", "ComPort"},  // the same value again with another content
                        {"\\Sub", "Deep"},
                        {"\\Sub\\Deeper", "Deepest"}};
  uint32_t value = 100;
  for (const Case& c : cases) {
    const int before = m_updates;
    ASSERT_EQ(reg::SetValue(reg::Root::kLocalMachine, std::string(kKey) + c.key, c.name,
                            reg::Value::Dword(++value)),
              reg::Result::kOk);
    EXPECT_TRUE(WaitUntil([&] { return m_updates == before + 1; })) << c.key << " " << c.name;
  }
  const int before = m_updates;
  m_stopper->Set();
  m_loop.join();
  EXPECT_TRUE(m_ended);
  EXPECT_EQ(m_updates, before) << "stopping applies nothing";
}

// The store linked to a file elsewhere: a change written through the link
// is applied, and so is one made after the link target's folder was moved
// away and copied back from a backup.
TEST_F(WatchLoopTest, ChangesThroughALinkAndAfterARestoreAreApplied) {
  const std::string shared = m_env / "shared";
  ASSERT_TRUE(qvn::platform::MakeDirs(m_env / "root/registry", 0700));
  ASSERT_TRUE(qvn::platform::MakeDirs(shared, 0700));
  ASSERT_EQ(symlink((shared + "/hklm.reg").c_str(),
                    reg::FilePath(reg::Root::kLocalMachine).c_str()),
            0);
  StartLoop(SettingsApply::kAtOnce);
  ASSERT_TRUE(WaitUntil([] { return reg::KeyExists(reg::Root::kLocalMachine, kKey); }));
  SyncWithWatch();

  int before = m_updates;
  ASSERT_EQ(reg::SetValue(reg::Root::kLocalMachine, kKey, "ComPort", reg::Value::Dword(3)),
            reg::Result::kOk);
  EXPECT_TRUE(WaitUntil([&] { return m_updates == before + 1; })) << "through the link";

  const std::string text = qvn::sim::ReadFile(shared + "/hklm.reg");
  ASSERT_EQ(rename(shared.c_str(), (shared + ".bak").c_str()), 0);
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  qvn::sim::WriteFile(shared + "/hklm.reg", text);
  before = m_updates;
  ASSERT_EQ(reg::SetValue(reg::Root::kLocalMachine, kKey, "ComPort", reg::Value::Dword(4)),
            reg::Result::kOk);
  EXPECT_TRUE(WaitUntil([&] { return m_updates == before + 1; })) << "after the restore";
}

TEST_F(WatchLoopTest, UnusableStoreIsLoggedAndTheLoopStillStops) {
  // A file where the store's folder belongs: the key can be neither made nor watched.
  ASSERT_EQ(mkdir((m_env / "root").c_str(), 0755), 0);
  qvn::sim::WriteFile(m_env / "root/registry", "");
  StartLoop(SettingsApply::kAfterQuietPeriod);
  ASSERT_TRUE(WaitUntil([] { return Logged("Failed to open registry"); }));
  // The line names the store's file and the OS error, for an administrator.
  EXPECT_TRUE(Logged("Failed to open registry " + m_env / "root/registry/HKEY_LOCAL_MACHINE.reg" +
                     " (key " + kKey + "): " + strerror(ENOTDIR)));
  m_stopper->Set();
  m_loop.join();
  EXPECT_TRUE(m_ended);
  EXPECT_EQ(m_updates, 0);
}

// A hang-up and the user and alarm signals are read like the stop signals,
// logged and ignored: the loop goes on and still stops on its event.
TEST_F(WatchLoopTest, SignalsThatAskNothingAreLoggedAndIgnored) {
  ASSERT_TRUE(qvn::platform::BlockStopSignals());
  qvn::platform::StopSignals signals;
  ASSERT_TRUE(signals.Valid());
  m_sources.signals = &signals;
  StartLoop(SettingsApply::kAtOnce);
  const struct {
    int signo;
    const char* name;
  } cases[] = {{SIGHUP, "SIGHUP"}, {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"}};
  for (const auto& c : cases) {
    const std::string line = std::string("Signal ") + c.name + " received, ignored";
    SCOPED_TRACE(line);
    ASSERT_EQ(kill(getpid(), c.signo), 0);
    EXPECT_TRUE(WaitUntil([&] { return Logged(line); }));
    EXPECT_FALSE(m_ended);
  }
  m_stopper->Set();
  m_loop.join();
  EXPECT_TRUE(m_ended);
  EXPECT_EQ(m_updates, 0);
  qvn::platform::UnblockStopSignals();
}

// Times the loop thread went to sleep of its own accord (blocking waits).
long long VoluntarySwitches(pid_t tid) {
  return qvn::sim::ProcStatusNumber("/proc/self/task/" + std::to_string(tid) + "/status",
                                     "voluntary_ctxt_switches");
}

// Waiting for a quiet period costs wake-ups only while a change is pending:
// an idle loop sleeps, and a change is still applied once after its burst.
TEST_F(WatchLoopTest, IdleLoopDoesNotWakeAndAChangeIsAppliedAfterTheQuietPeriod) {
  m_params.quietMs = 500;
  StartLoop(SettingsApply::kAfterQuietPeriod);
  ASSERT_TRUE(WaitUntil([this] { return m_loopTid.load() != 0; }));
  SyncWithWatch();
  ASSERT_TRUE(WaitUntil([this] { return LoopSleeps(); }));
  const int updates = m_updates;

  const long long before = VoluntarySwitches(m_loopTid);
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(VoluntarySwitches(m_loopTid), before) << "an idle loop must not wake";

  for (int i = 0; i < 3; ++i)
    reg::SetValue(reg::Root::kLocalMachine, kKey, "Burst", reg::Value::Dword(i));
  ASSERT_TRUE(WaitUntil([&] { return m_updates > updates; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(m_updates, updates + 1) << "one update for the burst";
}

// Without the shared event the loop idles, and only a stop signal ends it; in
// both modes, also when a quiet period runs out (its time-out is neither the
// missing event nor a signal).
class WatchWithoutEventTest : public WatchLoopTest,
                              public ::testing::WithParamInterface<SettingsApply> {};

TEST_P(WatchWithoutEventTest, ItIdlesAndStopsOnSigterm) {
  // The stop signals reach the loop only while every thread blocks them; the
  // threads made from here on inherit the mask.
  ASSERT_TRUE(qvn::platform::BlockStopSignals());
  qvn::platform::StopSignals signals;
  ASSERT_TRUE(signals.Valid());
  m_sources.signals = &signals;
  // Shorter than the writes' spacing while syncing, so each write is applied.
  m_params.quietMs = 50;
  StartLoop(GetParam(), false);
  SyncWithWatch();
  const int updates = m_updates;

  // The loop thread's own time: a sanitizer's runtime threads do not count.
  clockid_t loopClock{};
  ASSERT_EQ(pthread_getcpuclockid(m_loop.native_handle(), &loopClock), 0);
  timespec start{}, end{};
  clock_gettime(loopClock, &start);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  clock_gettime(loopClock, &end);
  const double cpuMs = (end.tv_sec - start.tv_sec) * 1e3 + (end.tv_nsec - start.tv_nsec) / 1e6;
  EXPECT_LT(cpuMs, 20.0) << "a loop without the shared event must not spin";
  EXPECT_FALSE(m_ended);

  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  ASSERT_TRUE(WaitUntil([this] { return m_ended.load(); }));
  m_loop.join();
  EXPECT_TRUE(Logged("Signal SIGTERM received"));
  EXPECT_EQ(m_updates, updates);
  qvn::platform::UnblockStopSignals();
}

INSTANTIATE_TEST_SUITE_P(Modes, WatchWithoutEventTest,
                         ::testing::Values(SettingsApply::kAtOnce,
                                           SettingsApply::kAfterQuietPeriod),
                         [](const auto& info) {
                           return info.param == SettingsApply::kAtOnce ? std::string("AtOnce")
                                                                       : std::string("AfterQuietPeriod");
                         });

}  // namespace
