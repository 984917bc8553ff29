/*
 * Tests CThread's lifecycle: start, suspended start and Resume, stop with and without waiting,
 * restart, auto delete, and destruction while running. A subclass supplies Run, the thread body,
 * and RequestStop, which Stop calls to make Run end. Worker pairs the two through an auto-reset
 * stop event. WaitUntil polls the workers' atomic flags, so most checks need no fixed sleeps.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "common/Event.h"
#include "common/Thread.h"
#include "tests/support/wait_until.h"

namespace {

using vlCommonClasses::CEvent;
using vlCommonClasses::CThread;
using qvn::test::WaitUntil;

// A worker like the system's: Run waits for its stop event.
class Worker : public CThread {
 public:
  std::atomic<int> runs{0};
  // Counts RequestStop calls, which shows whether Stop asked the run to end.
  std::atomic<int> stopRequests{0};
  std::atomic<bool> inRun{false};
  CEvent stop{false, false};

 protected:
  void Run() override {
    ++runs;
    inRun = true;
    stop.Wait();
    inRun = false;
  }
  void RequestStop() override {
    ++stopRequests;
    stop.Set();
  }
};

TEST(CThreadTest, StartTwiceCreatesNoSecondThread) {
  Worker w;
  ASSERT_TRUE(w.Start());
  ASSERT_TRUE(WaitUntil([&] { return w.inRun.load(); }));
  // A second Start while running fails and starts no thread.
  EXPECT_FALSE(w.Start());
  EXPECT_TRUE(w.IsRunning());
  w.Stop(true);
  EXPECT_EQ(w.runs.load(), 1);
  EXPECT_FALSE(w.IsRunning());
}

TEST(CThreadTest, StopOfANeverStartedThreadDoesNothing) {
  Worker w;
  w.Stop(true);
  w.Stop(false);
  // Stop on a thread that never started does not call RequestStop.
  EXPECT_EQ(w.stopRequests.load(), 0);
  EXPECT_EQ(w.runs.load(), 0);
}

TEST(CThreadTest, StopWithWaitReturnsAfterTheEnd) {
  Worker w;
  ASSERT_TRUE(w.Start());
  ASSERT_TRUE(WaitUntil([&] { return w.inRun.load(); }));
  w.Stop(true);
  // Stop(true) returns only after Run has returned.
  EXPECT_FALSE(w.inRun.load()) << "Run() had not ended when Stop(true) returned";
  EXPECT_EQ(w.stopRequests.load(), 1);
}

TEST(CThreadTest, StopWithoutWaitOnlyRequests) {
  Worker w;
  ASSERT_TRUE(w.Start());
  ASSERT_TRUE(WaitUntil([&] { return w.inRun.load(); }));
  w.Stop(false);
  // IsRunning is false right away, while Run ends later.
  EXPECT_FALSE(w.IsRunning());
  EXPECT_EQ(w.stopRequests.load(), 1);
  ASSERT_TRUE(WaitUntil([&] { return !w.inRun.load(); }));
}

// A run that has ended is joined before the next one starts, also right after
// the run cleared its running flag.
TEST(CThreadTest, RestartAfterTheRunEnded) {
  class Once : public CThread {
   public:
    std::atomic<int> runs{0};

   protected:
    void Run() override { ++runs; }
    void RequestStop() override {}
  } once;
  // Fifty rounds give Start many chances to arrive just as a run has ended.
  for (int i = 1; i <= 50; ++i) {
    ASSERT_TRUE(once.Start()) << "run " << i;
    ASSERT_TRUE(WaitUntil([&] { return !once.IsRunning(); }));
  }
  EXPECT_EQ(once.runs.load(), 50);
}

TEST(CThreadTest, RestartAfterStopWithoutWait) {
  Worker w;
  ASSERT_TRUE(w.Start());
  w.Stop(false);
  ASSERT_TRUE(w.Start());  // the previous run is joined, never two at once
  ASSERT_TRUE(WaitUntil([&] { return w.runs.load() == 2 && w.inRun.load(); }));
  w.Stop(true);
}

TEST(CThreadTest, SuspendedStartAndResume) {
  Worker w;
  // A suspended start counts as running, but Run is not called yet.
  ASSERT_TRUE(w.Start(true));
  EXPECT_TRUE(w.IsRunning());
  // Gives a wrongly started Run time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(w.runs.load(), 0);
  // The first Resume returns 1 and the second returns 0.
  EXPECT_EQ(w.Resume(), 1);
  ASSERT_TRUE(WaitUntil([&] { return w.inRun.load(); }));
  EXPECT_EQ(w.Resume(), 0);
  w.Stop(true);
  EXPECT_EQ(w.runs.load(), 1);
}

TEST(CThreadTest, StopWithWaitOfASuspendedThreadNeitherRunsNorHangs) {
  Worker w;
  ASSERT_TRUE(w.Start(true));
  // Stop(true) on a suspended thread calls RequestStop once, never enters Run, and returns.
  w.Stop(true);
  EXPECT_EQ(w.runs.load(), 0);
  EXPECT_EQ(w.stopRequests.load(), 1);
  EXPECT_FALSE(w.IsRunning());
}

std::atomic<int> g_deletedOnOwnThread{0};
std::atomic<int> g_deleted{0};

class SelfDeleting : public CThread {
 public:
  // Counts the deletion, and separately counts it if it happens on the thread that ran Run.
  ~SelfDeleting() override {
    if (ranOn == std::this_thread::get_id()) ++g_deletedOnOwnThread;
    ++g_deleted;
  }
  std::thread::id ranOn;

 protected:
  void Run() override { ranOn = std::this_thread::get_id(); }
  void RequestStop() override {}
};

TEST(CThreadTest, AutoDeleteDeletesOnItsOwnThread) {
  g_deleted = 0;
  g_deletedOnOwnThread = 0;
  auto* t = new SelfDeleting;
  // Set before Start.
  t->SetAutoDelete(true);
  ASSERT_TRUE(t->Start());
  ASSERT_TRUE(WaitUntil([&] { return g_deleted.load() == 1; }));
  EXPECT_EQ(g_deletedOnOwnThread.load(), 1);
}

// An owner that forgets to stop its thread must not bring the process down;
// the thread touches nothing of the destroyed object after Run().
TEST(CThreadTest, DestroyingARunningThreadDoesNotAbort) {
  // Static, because the object is deleted while Run is still running and Run must touch nothing of
  // it.
  static CEvent release(true, false);
  static std::atomic<bool> runStarted{false}, runEnded{false};
  class Forgotten : public CThread {
   protected:
    void Run() override {
      runStarted = true;
      release.Wait();
      runEnded = true;
    }
    void RequestStop() override {}
  };
  auto* t = new Forgotten;
  ASSERT_TRUE(t->Start());
  ASSERT_TRUE(WaitUntil([&] { return runStarted.load(); }));
  // Deleted while Run is still waiting.
  delete t;
  release.Set();
  ASSERT_TRUE(WaitUntil([&] { return runEnded.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it leave ThreadMain
}

TEST(CThreadTest, StopFromInsideRun) {
  class SelfStopping : public CThread {
   public:
    std::atomic<bool> done{false};

   protected:
    void Run() override {
      Stop(true);  // must not try to join itself
      done = true;
    }
    void RequestStop() override {}
  } t;
  ASSERT_TRUE(t.Start());
  ASSERT_TRUE(WaitUntil([&] { return t.done.load(); }));
  // A later Stop(true) from outside still joins the thread.
  t.Stop(true);
  EXPECT_FALSE(t.IsRunning());
}

}  // namespace
