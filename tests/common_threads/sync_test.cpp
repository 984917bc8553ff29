/*
 * Tests the synchronisation primitives. It covers CEvent in manual-reset and auto-reset form, with
 * single waits, WaitMultiple and timed waits driven by a simulated clock. It covers the reentrant
 * CCriticalSection with its scoped lock and its owner check, and the thread-safe reference count
 * of CRefCountObject. Tests that start threads join them before checking the shared results.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/CriticalSection.h"
#include "common/Event.h"
#include "common/RefCountObject.h"
#include "platform/clock.h"
#include "tests/support/wait_until.h"

namespace {

using vlCommonClasses::CCriticalSectionLock;
using vlCommonClasses::CEvent;
using vlCommonClasses::CRefCountObject;
using vlCommonClasses::kInfinite;
using vlCommonClasses::kWaitObject0;
using vlCommonClasses::kWaitTimeout;
using qvn::test::WaitUntil;

TEST(CEventTest, SetResetAndTimedWait) {
  struct {
    bool manual;
    bool initially;
    bool firstWait;
    bool secondWait;
  } const cases[] = {
      {true, false, false, false},
      {true, true, true, true},
      {false, false, false, false},
      {false, true, true, false},
  };
  for (const auto& c : cases) {
    CEvent e(c.manual, c.initially);
    EXPECT_EQ(e.Wait(0), c.firstWait) << c.manual << c.initially;
    EXPECT_EQ(e.Wait(0), c.secondWait) << c.manual << c.initially;
    EXPECT_TRUE(e.Set());
    EXPECT_EQ(e.Wait(), kWaitObject0);
    EXPECT_TRUE(e.Reset());
    // After Reset, neither kind is signalled.
    EXPECT_FALSE(e.Wait(0));
  }
}

TEST(CEventTest, WaitMultipleReturnsTheFirstSignalledIndex) {
  // a is auto-reset and clear, b is manual-reset and set, c is auto-reset and set.
  CEvent a(false, false), b(true, true), c(false, true);
  CEvent* list[] = {&a, &b, &c};
  // Returns the lowest signalled index; b is manual-reset, so it stays set.
  EXPECT_EQ(CEvent::WaitMultiple(3, list, false, 0), kWaitObject0 + 1);
  b.Reset();
  // c is taken by this wait, so the next poll times out.
  EXPECT_EQ(CEvent::WaitMultiple(3, list, false, 0), kWaitObject0 + 2);
  EXPECT_EQ(CEvent::WaitMultiple(3, list, false, 0), kWaitTimeout);
  // A count of zero fails rather than timing out.
  EXPECT_EQ(CEvent::WaitMultiple(0, list, false, 0), vlCommonClasses::kWaitFailed);
  a.Set();
  b.Set();
  c.Set();
  // Waiting for all succeeds only with all three set, and it takes the auto-reset a and c.
  EXPECT_EQ(CEvent::WaitMultiple(3, list, true, 0), kWaitObject0);
  EXPECT_EQ(CEvent::WaitMultiple(3, list, true, 0), kWaitTimeout);  // a and c were taken
}

TEST(CEventTest, LongTimedWaitEndsByTheClockSeam) {
  CEvent e(false, false);
  std::atomic<int> result{-1}, started{0};
  std::thread waiter([&] {
    ++started;
    // A ten-minute timeout that only the simulated clock can reach within the test.
    result = e.Wait(10 * 60 * 1000) ? 1 : 0;
  });
  // Moved only once the waiter waits, so its deadline was fixed before.
  ASSERT_TRUE(WaitUntil([&] { return started.load() == 1 && qvn::platform::testing::ClockWaiters() == 1; }));
  // One millisecond past the deadline.
  qvn::platform::testing::AdvanceClock(10 * 60 * 1000 + 1);
  waiter.join();
  // The clock is reset before the check, so a failing check does not leave it advanced.
  qvn::platform::testing::ResetClock();
  // 0 means the wait timed out instead of being signalled.
  EXPECT_EQ(result.load(), 0);
}

TEST(CEventTest, InfiniteWaitIsWokenBySet) {
  CEvent e(false, false);
  std::atomic<uint32_t> result{12345};
  std::thread waiter([&] {
    CEvent* list[] = {&e};
    result = CEvent::WaitMultiple(1, list, false, kInfinite);
  });
  // Set may run before the waiter waits; the auto-reset event stays set until taken, so either
  // order returns kWaitObject0.
  e.Set();
  waiter.join();
  EXPECT_EQ(result.load(), kWaitObject0);
}

TEST(CCriticalSectionTest, ReentrantAndLeftOnEveryExit) {
  CCriticalSection section;
  {
    CCriticalSectionLock outer(&section);
    CCriticalSectionLock inner(&section);  // the owner may enter again
  }
  try {
    // The scoped lock must be left when the exception unwinds it.
    CCriticalSectionLock lock(&section);
    throw std::runtime_error("leave by exception");
  } catch (const std::runtime_error&) {
  }
  { CCriticalSectionLock none(static_cast<CCriticalSection*>(nullptr)); }
  // Another thread can take it now.
  std::atomic<bool> got{false};
  std::thread other([&] {
    // TryEnter succeeds only if every earlier entry was left.
    got = section.TryEnter();
    if (got) section.Leave();
  });
  other.join();
  EXPECT_TRUE(got.load());
}

// What a function that needs the section held asserts: the holder, through
// every nesting, and no other thread.
TEST(CCriticalSectionTest, KnowsWhetherTheCallingThreadHoldsIt) {
  CCriticalSection section;
  const auto heldElsewhere = [&] {
    // Starts true, so a thread that never writes a result fails the check.
    bool held = true;
    std::thread other([&] { held = section.HeldByCurrentThread(); });
    other.join();
    return held;
  };
  EXPECT_FALSE(section.HeldByCurrentThread());
  {
    CCriticalSectionLock outer(&section);
    EXPECT_TRUE(section.HeldByCurrentThread());
    EXPECT_FALSE(heldElsewhere());
    {
      CCriticalSectionLock inner(&section);
      EXPECT_TRUE(section.HeldByCurrentThread());
    }
    EXPECT_TRUE(section.HeldByCurrentThread()) << "still held after the inner leave";
  }
  EXPECT_FALSE(section.HeldByCurrentThread());
  ASSERT_TRUE(section.TryEnter());
  EXPECT_TRUE(section.HeldByCurrentThread());
  section.Leave();
  EXPECT_FALSE(section.HeldByCurrentThread());
  // Taken and left by another thread: still not this one's.
  std::thread other([&] { CCriticalSectionLock lock(&section); });
  other.join();
  EXPECT_FALSE(section.HeldByCurrentThread());
}

TEST(CCriticalSectionTest, SerialisesThreads) {
  CCriticalSection section;
  // 8 threads × 10000 increments = 80000; an increment made outside the lock could be lost and
  // show a lower total.
  long counter = 0;
  std::vector<std::thread> pool;
  for (int t = 0; t < 8; ++t)
    pool.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        CCriticalSectionLock lock(&section);
        ++counter;
      }
    });
  for (auto& th : pool) th.join();
  EXPECT_EQ(counter, 80000);
}

std::atomic<int> g_destroyed{0};
class Counted : public CRefCountObject {
 public:
  ~Counted() override { ++g_destroyed; }
};

TEST(CRefCountObjectTest, LastReleaseDeletes) {
  g_destroyed = 0;
  auto* o = new Counted;  // count 1
  o->AddRef();            // count 2
  // Release returns the count that remains.
  EXPECT_EQ(o->Release(), 1);
  EXPECT_EQ(g_destroyed.load(), 0);
  EXPECT_EQ(o->Release(), 0);
  EXPECT_EQ(g_destroyed.load(), 1);
}

TEST(CRefCountObjectTest, ReferencesFromManyThreads) {
  g_destroyed = 0;
  auto* o = new Counted;
  std::vector<std::thread> pool;
  for (int t = 0; t < 8; ++t) {
    // Each thread's reference is taken before it starts, so the count cannot reach 0 while threads
    // run. Each loop is balanced, and each thread finally drops its own reference, leaving 1.
    o->AddRef();
    pool.emplace_back([o] {
      for (int i = 0; i < 10000; ++i) {
        o->AddRef();
        o->Release();
      }
      o->Release();
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(g_destroyed.load(), 0);
  EXPECT_EQ(o->RefCount(), 1);
  o->Release();
  EXPECT_EQ(g_destroyed.load(), 1);
}

}  // namespace
