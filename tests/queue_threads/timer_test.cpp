#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "queue_support.h"

using vlCommonClasses::CZKTThread;

namespace qt_test {
namespace {

// A timer thread that notes its own CPU clock, so a test can measure how busy
// the worker is while it waits.
class CpuThread : public TestThread {
 public:
  clockid_t Clock() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_known; });
    return m_clock;
  }

 protected:
  void OnThreadStart() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    pthread_getcpuclockid(pthread_self(), &m_clock);
    m_known = true;
    m_cv.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  clockid_t m_clock{};
  bool m_known = false;
};

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override { InitClock(); }
  void TearDown() override {
    if (thread) {
      thread->Stop(true);
      thread.reset();
    }
    EXPECT_EQ(lives.Alive(), 0) << "every message is deleted exactly once";
    qvn::platform::testing::ResetClock();
  }
  uint32_t Timer(const std::string& tag, uint32_t delay, uint32_t priority = 400) {
    return thread->StartTimer(new CountedMessage(&lives, &recorder, tag), delay, priority);
  }
  // Returns once every timer due now has run. The worker moves due timers
  // into the queue and then picks its next message in two steps, so a
  // clock advance landing between them can let one sync message overtake
  // the timers it made due. The second sync is picked only after another
  // move, made after the advance, and due timers come first by priority.
  void Sync() {
    for (int i = 0; i < 2; ++i) {
      size_t before = recorder.Count();
      thread->PostThreadMsg(new CountedMessage(&lives, &recorder, "sync"), true, 1000);
      ASSERT_TRUE(recorder.WaitFor(before + 1));
    }
  }
  std::vector<std::string> Fired() {
    std::vector<std::string> out;
    for (const auto& t : recorder.Tags())
      if (t != "sync") out.push_back(t);
    return out;
  }

  Lives lives;
  Recorder recorder;
  std::unique_ptr<TestThread> thread = std::make_unique<TestThread>();
};

TEST_F(TimerTest, ShorterDelayFiresFirstAndEqualDueTimesKeepStartOrder) {
  ASSERT_TRUE(thread->Start());
  Sync();  // the worker now waits without a time-out; the first timer must wake it
  const size_t synced = recorder.Count();
  // Seconds apart, so that slow builds cannot reorder them by real time.
  EXPECT_NE(Timer("50", 50000), 0u);
  EXPECT_NE(Timer("10", 10000), 0u);
  EXPECT_NE(Timer("10-second", 10000), 0u);
  qvn::platform::testing::AdvanceClock(60000);
  ASSERT_TRUE(recorder.WaitFor(synced + 3));
  EXPECT_EQ(Fired(), (std::vector<std::string>{"10", "10-second", "50"}));
}

TEST_F(TimerTest, ATimerDueNowRunsAtOnce) {
  ASSERT_TRUE(thread->Start());
  EXPECT_NE(Timer("now", 0), 0u);
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_EQ(Fired(), (std::vector<std::string>{"now"}));
}

TEST_F(TimerTest, TimersAcrossThe32BitWrapFireInOrderAndNeverEarly) {
  // The elapsed clock 100 ms before its low 32 bits wrap.
  uint32_t low = static_cast<uint32_t>(GetElapsedMs());
  qvn::platform::testing::AdvanceClock(static_cast<uint32_t>(0xFFFFFF9Cu - low));
  ASSERT_TRUE(thread->Start());
  // Steps of 10 s, so the real time that passes meanwhile cannot make any
  // timer due ahead of its step.
  EXPECT_NE(Timer("30s", 30000), 0u);
  EXPECT_NE(Timer("10s", 10000), 0u);
  EXPECT_NE(Timer("20s", 20000), 0u);
  EXPECT_NE(Timer("50ms", 50), 0u);  // still before the wrap
  Sync();
  // Only the 50 ms timer may have come due on its own (slow builds).
  std::vector<std::string> early = Fired();
  EXPECT_TRUE(early.empty() || early == std::vector<std::string>{"50ms"});

  const struct {
    uint64_t advance;
    std::vector<std::string> fired;
  } steps[] = {
      {60, {"50ms"}},
      {9000, {"50ms"}},
      {1000, {"50ms", "10s"}},
      {9000, {"50ms", "10s"}},
      {1000, {"50ms", "10s", "20s"}},
      {9000, {"50ms", "10s", "20s"}},
      {1000, {"50ms", "10s", "20s", "30s"}},
  };
  for (const auto& step : steps) {
    qvn::platform::testing::AdvanceClock(step.advance);
    Sync();
    EXPECT_EQ(Fired(), step.fired) << "after step " << (&step - steps);
  }
}

struct LimitCase {
  const char* name;
  int pending;
  uint32_t delay;
  bool accepted;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class TimerLimitTest : public TimerTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(TimerLimitTest, RefusedTimersAreDeleted) {
  const LimitCase& c = GetParam();
  for (int i = 0; i < c.pending; ++i) ASSERT_NE(Timer("pending", 60000), 0u);
  int deleted = lives.deleted.load();
  uint32_t id = Timer("probe", c.delay);
  if (c.accepted) {
    EXPECT_NE(id, 0u);
    EXPECT_EQ(lives.deleted.load(), deleted);
  } else {
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(lives.deleted.load(), deleted + 1);
  }
  // The thread never started: the destructor deletes the pending timers.
  thread.reset();
  EXPECT_EQ(lives.Alive(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, TimerLimitTest,
                         ::testing::Values(LimitCase{"HundredthAccepted", 99, 10, true},
                                           LimitCase{"HundredFirstRefused", 100, 10, false},
                                           LimitCase{"LongestDelayAccepted", 0, 0x7FFFFFFFu, true},
                                           LimitCase{"DelayOf2To31Refused", 0, 0x80000000u, false},
                                           LimitCase{"HugeDelayRefused", 0, 0xFFFFFFFFu, false}),
                         [](const ::testing::TestParamInfo<LimitCase>& info) {
                           return info.param.name;
                         });

TEST_F(TimerTest, TimersAndPostsShareOneIdCounter) {
  thread->SetIdCounter(0xFFFFFFFFu);
  EXPECT_EQ(Timer("t", 1000), 1u);
  EXPECT_EQ(thread->PostThreadMsg(new CountedMessage(&lives, &recorder, "m"), false, 400), 2u);
  EXPECT_EQ(Timer("t2", 1000), 3u);
}

TEST_F(TimerTest, TimersStartedAfterStopNeverRunAndAreDeleted) {
  ASSERT_TRUE(thread->Start());
  thread->Stop(true);
  EXPECT_NE(Timer("late", 0), 0u);
  thread.reset();
  EXPECT_EQ(recorder.Count(), 0u);
}

TEST_F(TimerTest, AWaitingTimerDoesNotSpin) {
  auto cpuThread = std::make_unique<CpuThread>();
  ASSERT_TRUE(cpuThread->Start());
  clockid_t clock = cpuThread->Clock();
  EXPECT_NE(cpuThread->StartTimer(new CountedMessage(&lives, &recorder, "10s"), 10000, 400), 0u);
  timespec before{}, after{};
  ASSERT_EQ(clock_gettime(clock, &before), 0);
  qvn::platform::SleepMs(2000);
  ASSERT_EQ(clock_gettime(clock, &after), 0);
  double usedMs = (after.tv_sec - before.tv_sec) * 1000.0 + (after.tv_nsec - before.tv_nsec) / 1e6;
  EXPECT_LT(usedMs, 20.0);
  EXPECT_EQ(recorder.Count(), 0u);
  cpuThread->Stop(true);
  cpuThread.reset();
}

}  // namespace
}  // namespace qt_test
