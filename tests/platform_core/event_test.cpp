#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <string>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/event.h"
#include "tests/support/wait_until.h"

namespace {

using namespace qvn::platform;
using qvn::test::WaitUntil;
namespace seam = qvn::platform::testing;

constexpr int kPending = -100;

// Waiter threads enrol as they start. A waiter fixes its deadline before it
// blocks in poll(), so the test moves the clock only once every one of them
// is seen blocked there by the kernel.
class Started {
 public:
  void operator++() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_threads.push_back(static_cast<pid_t>(syscall(SYS_gettid)));
  }
  bool AllBlocked(int count) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (static_cast<int>(m_threads.size()) < count) return false;
    return std::all_of(m_threads.begin(), m_threads.end(), InPoll);
  }

 private:
  static bool InPoll(pid_t thread) {
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
    if (!in) return true;  // already ended, so past its wait
    std::string first;
    in >> first;  // the system call number, or "running"
    if (first.empty() || !std::isdigit(static_cast<unsigned char>(first[0]))) return false;
    const long number = std::stol(first);
#ifdef SYS_poll
    if (number == SYS_poll) return true;
#endif
    return number == SYS_ppoll;
  }
  mutable std::mutex m_mutex;
  std::vector<pid_t> m_threads;
};

void AwaitWaiters(const Started& started, int count) {
  ASSERT_TRUE(WaitUntil([&] { return started.AllBlocked(count); }));
}

class EventTest : public ::testing::Test {
 protected:
  void SetUp() override { seam::ResetClock(); }
  void TearDown() override { seam::ResetClock(); }
};

struct KindCase {
  bool manual;
  bool initially;
  bool firstWait;   // a zero wait right after construction succeeds
  bool secondWait;  // ... and a second one too
};

class EventKindTest : public EventTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(EventKindTest, SignalIsKeptOrTaken) {
  const KindCase& c = GetParam();
  Event e(c.manual, c.initially);
  ASSERT_TRUE(e.Valid());
  EXPECT_EQ(WaitAny({&e}, 0) == 0, c.firstWait);
  EXPECT_EQ(WaitAny({&e}, 0) == 0, c.secondWait);
  // Set twice is still one signal for an auto-reset event.
  ASSERT_TRUE(e.Set());
  ASSERT_TRUE(e.Set());
  EXPECT_EQ(WaitAny({&e}, 0), 0);
  EXPECT_EQ(WaitAny({&e}, 0), c.manual ? 0 : kWaitTimeout);
  ASSERT_TRUE(e.Reset());
  EXPECT_EQ(WaitAny({&e}, 0), kWaitTimeout);
}

INSTANTIATE_TEST_SUITE_P(Cases, EventKindTest,
                         ::testing::Values(KindCase{true, false, false, false},
                                           KindCase{true, true, true, true},
                                           KindCase{false, false, false, false},
                                           KindCase{false, true, true, false}));

TEST_F(EventTest, WaitAnyReportsTheFirstSignalledInArrayOrder) {
  Event a(false, false), b(false, true), c(false, true);
  EXPECT_EQ(WaitAny({&a, &b, &c}, 0), 1);
  EXPECT_EQ(WaitAny({&a, &b, &c}, 0), 2);
  EXPECT_EQ(WaitAny({&a, &b, &c}, 0), kWaitTimeout);
}

TEST_F(EventTest, WaitAnyOverABareDescriptor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Event e(true, false);
  std::vector<WaitItem> items{{&e, -1}, {nullptr, fds[0]}};
  EXPECT_EQ(WaitAny(items, 0), kWaitTimeout);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_EQ(WaitAny(items, 0), 1);
  EXPECT_EQ(WaitAny(items, 0), 1);  // still readable: nothing is consumed
  close(fds[0]);
  close(fds[1]);
}

TEST_F(EventTest, AutoResetWakesExactlyOneWaiter) {
  Event e(false, false);
  std::atomic<int> woken{0}, ended{0};
  Started started;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      ++started;
      if (WaitAny({&e}, 60000) == 0) ++woken;
      ++ended;
    });
  AwaitWaiters(started, 4);
  e.Set();
  ASSERT_TRUE(WaitUntil([&] { return woken.load() == 1; }));
  // The others time out once the clock passes their deadline.
  seam::AdvanceClock(60001);
  ASSERT_TRUE(WaitUntil([&] { return ended.load() == 4; }));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 1);
}

TEST_F(EventTest, ManualResetWakesEveryWaiter) {
  Event e(true, false);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      if (WaitAny({&e}, kWaitInfinite) == 0) ++woken;
    });
  e.Set();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 4);
}

TEST_F(EventTest, WaitAllNeedsEveryEvent) {
  Event a(false, false), b(true, false);
  EXPECT_EQ(WaitAll({&a, &b}, 0), kWaitTimeout);
  a.Set();
  EXPECT_EQ(WaitAll({&a, &b}, 0), kWaitTimeout);
  EXPECT_EQ(WaitAny({&a}, 0), 0) << "a partial wait-all must not take the signal";
  a.Set();
  std::atomic<int> result{kPending};
  std::thread waiter([&] { result = WaitAll({&a, &b}, kWaitInfinite); });
  b.Set();
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(WaitAny({&a}, 0), kWaitTimeout);  // the auto-reset one was taken
  EXPECT_EQ(WaitAny({&b}, 0), 0);             // the manual one stays set
  // The same auto-reset event listed twice needs one signal.
  a.Set();
  EXPECT_EQ(WaitAll({&a, &a}, 0), 0);
}

// The clock seam: a long timed wait ends as soon as the clock is moved past
// its deadline, and not before.
TEST_F(EventTest, AdvanceClockEndsTimedWaits) {
  Event e(true, false);
  std::atomic<int> result{kPending};
  Started started;
  std::atomic<bool> slept{false};
  std::thread waiter([&] {
    ++started;
    result = WaitAny({&e}, 3600 * 1000);
  });
  std::thread sleeper([&] {
    ++started;
    SleepMs(1000 * 1000);
    slept = true;
  });
  AwaitWaiters(started, 2);
  ASSERT_TRUE(seam::AdvanceClockAndSettle(1800 * 1000));  // both woke and wait again
  EXPECT_EQ(result.load(), kPending);
  ASSERT_TRUE(WaitUntil([&] { return slept.load(); }));
  seam::AdvanceClock(1800 * 1000 + 1);
  ASSERT_TRUE(WaitUntil([&] { return result.load() != kPending; }));
  waiter.join();
  sleeper.join();
  EXPECT_EQ(result.load(), kWaitTimeout);
}

std::atomic<int> g_signals{0};  // lock-free, so safe in a handler
void CountSignal(int) { g_signals.fetch_add(1); }

// Sends the signals one at a time, each after the previous one arrived, so
// none merges with another that is still pending.
bool Interrupt(pthread_t thread, int times) {
  for (int i = 0; i < times; ++i) {
    const int before = g_signals.load();
    if (pthread_kill(thread, SIGUSR1) != 0) return false;
    if (!WaitUntil([&] { return g_signals.load() > before; })) return false;
  }
  return true;
}

// A waiter thread on one auto-reset event, and SIGUSR1 with a counting
// handler installed without SA_RESTART, so its poll() sees EINTR.
class InterruptTest : public EventTest {
 protected:
  void SetUp() override {
    EventTest::SetUp();
    struct sigaction sa {};
    sa.sa_handler = &CountSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old_), 0);
    g_signals = 0;
  }
  void TearDown() override {
    if (waiter_.joinable()) {
      event_.Set();
      seam::AdvanceClock(24u * 3600 * 1000);
      waiter_.join();
    }
    sigaction(SIGUSR1, &old_, nullptr);
    EventTest::TearDown();
  }
  void StartWaiter(int timeoutMs) {
    Started started;
    waiter_ = std::thread([this, &started, timeoutMs] {
      waiterId_ = pthread_self();
      ++started;
      result_ = WaitAny({&event_}, timeoutMs);
    });
    AwaitWaiters(started, 1);
  }
  void Join() { waiter_.join(); }

  struct sigaction old_ {};
  Event event_{false, false};
  std::atomic<int> result_{kPending};
  pthread_t waiterId_{};
  std::thread waiter_;
};

// Signals interrupt poll() with EINTR: the wait goes on with the time that was
// left (not a fresh time-out) and never reports the event as signalled.
TEST_F(InterruptTest, InterruptedWaitIsRetriedWithTheTimeLeft) {
  StartWaiter(600 * 1000);
  seam::AdvanceClock(300 * 1000);
  ASSERT_TRUE(Interrupt(waiterId_, 20));
  EXPECT_EQ(result_.load(), kPending);
  // Half the time was used before the signals; the other half ends the wait.
  seam::AdvanceClock(300 * 1000 + 1);
  ASSERT_TRUE(WaitUntil([&] { return result_.load() != kPending; }));
  Join();
  EXPECT_EQ(result_.load(), kWaitTimeout);
  EXPECT_EQ(WaitAny({&event_}, 0), kWaitTimeout);  // and nothing was taken
}

TEST_F(InterruptTest, InterruptedWaitStillSeesALaterSignal) {
  StartWaiter(kWaitInfinite);
  ASSERT_TRUE(Interrupt(waiterId_, 10));
  EXPECT_EQ(result_.load(), kPending);
  event_.Set();
  Join();
  EXPECT_EQ(result_.load(), 0);
}

// Advance and settle returns only after the work the new time starts is done,
// also where it passes from thread to thread: a timed wait that runs out wakes
// a second thread, which counts and waits again.
TEST_F(EventTest, AdvanceAndSettleReturnsAfterTheWorkItStarted) {
  Event stop(true, false), relay(false, false);
  std::atomic<int> timeouts{0}, relayed{0};
  std::thread timer([&] {
    while (WaitAny({&stop}, 600000) == kWaitTimeout) {
      ++timeouts;
      relay.Set();
    }
  });
  std::thread worker([&] {
    while (WaitAny(std::vector<Event*>{&stop, &relay}, -1) == 1) ++relayed;
  });
  ASSERT_TRUE(WaitUntil([] { return seam::ClockWaiters() >= 2; }));
  for (int round = 1; round <= 20; ++round) {
    ASSERT_TRUE(seam::AdvanceClockAndSettle(600000));
    ASSERT_EQ(timeouts.load(), round);
    ASSERT_EQ(relayed.load(), round);
  }
  // Moving the clock short of a deadline starts nothing.
  ASSERT_TRUE(seam::AdvanceClockAndSettle(10));
  EXPECT_EQ(relayed.load(), 20);
  stop.Set();
  timer.join();
  worker.join();
  EXPECT_EQ(seam::ClockWaiters(), 0);
}

TEST_F(EventTest, TickWrapsWithoutBreakingTimeOuts) {
  seam::SetTickCount(0xFFFFFF00u);
  const uint32_t before = TickCount();
  EXPECT_GE(before, 0xFFFFFF00u);
  const uint64_t monoBefore = MonotonicMs();
  Event e(true, false);
  std::atomic<int> result{kPending};
  Started started;
  std::thread waiter([&] {
    ++started;
    result = WaitAny({&e}, 100000);
  });
  AwaitWaiters(started, 1);
  seam::AdvanceClock(0x200);
  const uint32_t after = TickCount();
  EXPECT_LT(after, 0x10000u) << "the 32-bit tick wrapped";
  EXPECT_GE(static_cast<uint32_t>(after - before), 0x200u);  // elapsed across the wrap
  EXPECT_GT(MonotonicMs(), monoBefore);                      // the 64-bit clock did not wrap
  ASSERT_TRUE(seam::SettleClock());
  EXPECT_EQ(result.load(), kPending);
  seam::AdvanceClock(100000);
  waiter.join();
  EXPECT_EQ(result.load(), kWaitTimeout);
}

TEST_F(EventTest, FixedLocalTime) {
  seam::SetLocalTime({2024, 3, 7, 9, 5, 3, 7, 4});
  LocalTime t = NowLocal();
  EXPECT_EQ(t.year, 2024);
  EXPECT_EQ(t.day, 7);
  EXPECT_EQ(t.millisecond, 7);
  seam::ClearLocalTime();
  EXPECT_GE(NowLocal().year, 2024);
}

}  // namespace
