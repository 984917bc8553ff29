/*
 * Checks that a Thread made by Create holds its body at a gate until Resume. A held thread that is
 * joined or destroyed ends without running its body. Calling Create again waits for the previous
 * run, and a run cannot call Create on its own Thread. Destroying the Thread lets a running body
 * finish. The TimedMutex cases check that a TimedHold whose timed wait failed leaves the owner's
 * lock in place, and that a timed waiter gets the lock once it is released.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/thread.h"
#include "tests/support/wait_until.h"

namespace {

using namespace qvn::platform;
using qvn::test::WaitUntil;

TEST(PlatformThread, BodyWaitsAtTheGate) {
  std::atomic<int> runs{0};
  Thread t;
  ASSERT_TRUE(t.Create([&] { ++runs; }));
  // The pause gives a body that slipped past the gate time to run, so a count still at 0 shows
  // that it waited.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(runs.load(), 0);
  EXPECT_FALSE(t.Finished());
  t.Resume();
  t.Join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(t.Finished());
}

TEST(PlatformThread, HeldThreadEndsWithoutRunning) {
  std::atomic<int> runs{0};
  {
    Thread t;
    ASSERT_TRUE(t.Create([&] { ++runs; }));
    t.Join();  // would never return if the gate stayed shut
    EXPECT_TRUE(t.Finished());
  }
  {
    Thread t;
    ASSERT_TRUE(t.Create([&] { ++runs; }));
  }  // destroyed while held
  // The pause gives either body time to run if it wrongly ran late; 0 after both blocks shows that
  // neither held thread ever ran.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(runs.load(), 0);
}

TEST(PlatformThread, CreateAgainJoinsThePreviousRun) {
  std::atomic<int> runs{0};
  Thread t;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(t.Create([&] { ++runs; }));
    t.Resume();
    // Each pass waits until its own run has counted (1, then 2, then 3), so the next Create finds
    // the previous run finished or finishing and must join it.
    ASSERT_TRUE(WaitUntil([&] { return runs.load() == i + 1; }));
  }
  t.Join();
  // After the last Join no run is left to join.
  EXPECT_FALSE(t.Joinable());
}

TEST(PlatformThread, ARunCannotRestartItself) {
  Thread t;
  std::atomic<int> result{-1};
  // The body calls Create on the Thread running it; result stays -1 until the body has run, then
  // becomes 1 or 0.
  ASSERT_TRUE(t.Create([&] { result = t.Create([] {}) ? 1 : 0; }));
  t.Resume();
  ASSERT_TRUE(WaitUntil([&] { return result.load() != -1; }));
  t.Join();
  EXPECT_EQ(result.load(), 0);
}

TEST(PlatformThread, DestroyingARunningThreadLetsItFinish) {
  Event release(true, false);
  std::atomic<bool> done{false};
  {
    Thread t;
    ASSERT_TRUE(t.Create([&] {
      // The body blocks here until release is set, which happens only after t has gone out of
      // scope.
      WaitAny({&release}, kWaitInfinite);
      done = true;
    }));
    t.Resume();
  }
  release.Set();
  // done turns true only if destroying t left the blocked body alive to finish.
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
}

// A lock whose timed wait failed must not be released by the one who failed.
TEST(PlatformTimedMutex, FailedHoldReleasesNothing) {
  TimedMutex m;
  std::atomic<int> stage{0};
  std::thread owner([&] {
    m.Lock();
    stage = 1;
    // The owner keeps the lock until the failed hold has been destroyed and main sets stage 2.
    WaitUntil([&] { return stage.load() == 2; });
    m.Unlock();
    stage = 3;
  });
  ASSERT_TRUE(WaitUntil([&] { return stage.load() == 1; }));
  {
    TimedHold hold(m, 20);
    EXPECT_FALSE(hold.Owns());
  }
  // If the failed hold's destructor had unlocked, TryLockFor(0) would succeed here.
  EXPECT_FALSE(m.TryLockFor(0)) << "the owner's lock was released by a failed hold";
  stage = 2;
  ASSERT_TRUE(WaitUntil([&] { return stage.load() == 3; }));
  owner.join();
  {
    TimedHold hold(m, 20);
    EXPECT_TRUE(hold.Owns());
    // While the hold owns the lock, a further TryLockFor(0) from the same thread fails.
    EXPECT_FALSE(m.TryLockFor(0));
  }
  EXPECT_TRUE(m.TryLockFor(0));
  m.Unlock();
}

TEST(PlatformTimedMutex, WaiterGetsTheLockWhenReleased) {
  TimedMutex m;
  m.Lock();
  std::atomic<int> got{-1};
  std::thread waiter([&] { got = m.TryLockFor(60000) ? 1 : 0; });
  // The pause lets the waiter be inside TryLockFor before Unlock, so the result shows a wake-up on
  // release rather than a free lock; 60000 only bounds a hang.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  m.Unlock();
  waiter.join();
  EXPECT_EQ(got.load(), 1);
  m.Unlock();
}

}  // namespace
