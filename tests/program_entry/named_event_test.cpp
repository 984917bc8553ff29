// The named event shared between processes, and the single-instance lock.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/named_event.h"
#include "platform/process.h"
#include "sim/process.h"
#include "sim/temp_dir.h"

using qvn::platform::Event;
using qvn::platform::InstanceLock;
using qvn::platform::kWaitTimeout;
using qvn::platform::NamedEvent;
using qvn::platform::WaitAny;
using qvn::platform::WaitItem;
using qvn::sim::TempDir;

namespace {

// Upper bound for waits that should end quickly; only a hang reaches it.
constexpr int kHangBoundMs = 30000;

// Each NamedEvent object is a holder of its own (the locks belong to the open
// file), so two objects in one process behave as two processes would.
TEST(NamedEventTest, LivesWhileHeldAndStartsUnsignalledForItsFirstHolder) {
  TempDir env;
  // Cleared so the check below sees only the errno that Open set.
  errno = 0;
  EXPECT_EQ(NamedEvent::Open("Ev"), nullptr) << "nobody holds it yet";
  EXPECT_EQ(errno, ENOENT);

  // Create makes the event when no holder exists, whereas Open only joins an existing one and
  // failed above with ENOENT.
  auto first = NamedEvent::Create("Ev");
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->IsSet());
  auto opened = NamedEvent::Open("Ev");
  ASSERT_NE(opened, nullptr);
  ASSERT_TRUE(opened->Set());
  EXPECT_TRUE(first->IsSet());

  // A second holder joins a set event and sees it set (manual reset).
  auto second = NamedEvent::Create("Ev");
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->IsSet());
  // A reset through one holder is seen through every other holder.
  ASSERT_TRUE(second->Reset());
  EXPECT_FALSE(first->IsSet());
  // Left set, so the unset fresh event below shows the state was dropped with the last holder
  // rather than merely reset.
  ASSERT_TRUE(first->Set());

  // Once every holder has gone, the set state is forgotten.
  first.reset();
  opened.reset();
  second.reset();
  EXPECT_EQ(NamedEvent::Open("Ev"), nullptr);
  auto fresh = NamedEvent::Create("Ev");
  ASSERT_NE(fresh, nullptr);
  EXPECT_FALSE(fresh->IsSet());
}

// Refused names fail with EINVAL: empty and dot names, slashes, control characters, and names over
// 200 characters. Exactly 200 characters, backslashes and blanks are accepted.
TEST(NamedEventTest, RefusesNamesThatCannotBeFileNames) {
  TempDir env;
  const std::vector<std::string> bad = {"", ".", "..", "a/b", "/abs", "new\nline", "tab\there",
                                        std::string(201, 'x')};
  for (const auto& name : bad) {
    errno = 0;
    EXPECT_EQ(NamedEvent::Create(name), nullptr) << name;
    EXPECT_EQ(errno, EINVAL) << name;
  }
  EXPECT_NE(NamedEvent::Create("Global\\Name with blanks"), nullptr);
  EXPECT_NE(NamedEvent::Create(std::string(200, 'x')), nullptr);
}

TEST(NamedEventTest, CreateFailsWhenTheRunFolderCannotBeMade) {
  TempDir env;
  // A regular file where the events' folder must be made blocks Create; only some nonzero errno is
  // required.
  qvn::sim::WriteFile(env / "root", "a file where the folder should be");
  errno = 0;
  EXPECT_EQ(NamedEvent::Create("Ev"), nullptr);
  EXPECT_NE(errno, 0);
}

TEST(NamedEventTest, WaitWakesWhenAnotherHolderSetsIt) {
  TempDir env;
  auto waiter = NamedEvent::Create("Ev");
  ASSERT_NE(waiter, nullptr);
  // The wait runs on another thread and returns the index of the signalled item, here 0, the only
  // item.
  auto result = std::async(std::launch::async, [&] {
    return WaitAny(std::vector<WaitItem>{{nullptr, -1, waiter.get()}}, kHangBoundMs);
  });
  auto setter = NamedEvent::Open("Ev");
  ASSERT_NE(setter, nullptr);
  // A reset changes the file too, but must not count as a signal.
  ASSERT_TRUE(setter->Reset());
  // No result within 100 ms shows that the reset did not wake the wait.
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  ASSERT_TRUE(setter->Set());
  EXPECT_EQ(result.get(), 0);
}

TEST(NamedEventTest, WaitReportsItemsInOrderAndTimesOut) {
  TempDir env;
  auto named = NamedEvent::Create("Ev");
  ASSERT_NE(named, nullptr);
  Event local(false, false);
  // Each item fills one of its three fields; the middle one stays -1 here.
  std::vector<WaitItem> items = {{&local, -1, nullptr}, {nullptr, -1, named.get()}};
  // With nothing set, the 20 ms time-out ends the wait with kWaitTimeout.
  EXPECT_EQ(WaitAny(items, 20), kWaitTimeout);

  ASSERT_TRUE(named->Set());
  EXPECT_EQ(WaitAny(items, kHangBoundMs), 1) << "an event set before the wait counts";
  ASSERT_TRUE(local.Set());
  // Both items are set now, so the lower index is reported.
  EXPECT_EQ(WaitAny(items, kHangBoundMs), 0) << "the first signalled item wins";
  EXPECT_EQ(WaitAny(items, kHangBoundMs), 1) << "manual reset: still set";
}

// Locks are per name, and a refused object can retry. Once the first holder is destroyed, the same
// second object acquires the lock.
TEST(InstanceLockTest, OneHolderPerNameUntilItGoes) {
  TempDir env;
  auto first = std::make_unique<InstanceLock>();
  ASSERT_EQ(first->Acquire("TRVSerialGtw"), InstanceLock::Result::kAcquired);
  InstanceLock second;
  EXPECT_EQ(second.Acquire("TRVSerialGtw"), InstanceLock::Result::kHeldElsewhere);
  InstanceLock other;
  EXPECT_EQ(other.Acquire("MXKSerialGtw"), InstanceLock::Result::kAcquired);
  first.reset();
  EXPECT_EQ(second.Acquire("TRVSerialGtw"), InstanceLock::Result::kAcquired);
}

TEST(InstanceLockTest, FailsOnBadNameOrUnwritableRoot) {
  TempDir env;
  InstanceLock badName;
  // A bad name is reported as kFailed, distinct from kHeldElsewhere.
  EXPECT_EQ(badName.Acquire("a/b"), InstanceLock::Result::kFailed);
  qvn::sim::WriteFile(env / "root", "not a folder");
  InstanceLock noRoot;
  EXPECT_EQ(noRoot.Acquire("TRVSerialGtw"), InstanceLock::Result::kFailed);
}

// The tool against events held by this process, and its usage errors.
TEST(EventToolTest, SetResetAndWaitByName) {
  TempDir env;
  using qvn::sim::RunToEnd;
  // The tool exits 0 on success, 1 when nobody holds the event or a wait times out, and 2 on a
  // usage error.
  EXPECT_EQ(RunToEnd(QVN_EVENT_TOOL, {"set", "Ev"}), 1) << "nobody holds it";
  EXPECT_EQ(RunToEnd(QVN_EVENT_TOOL, {"reset", "Ev"}), 1);

  auto held = NamedEvent::Create("Ev");
  ASSERT_NE(held, nullptr);
  // With a third argument the wait is bounded; nobody sets the event, so the tool exits 1.
  EXPECT_EQ(RunToEnd(QVN_EVENT_TOOL, {"wait", "Ev", "50"}), 1) << "time-out";
  EXPECT_EQ(RunToEnd(QVN_EVENT_TOOL, {"set", "Ev"}), 0);
  EXPECT_TRUE(held->IsSet());
  // Without a time-out the wait returns at once because the event is already set.
  EXPECT_EQ(RunToEnd(QVN_EVENT_TOOL, {"wait", "Ev"}), 0) << "already set";
  EXPECT_EQ(RunToEnd(QVN_EVENT_TOOL, {"reset", "Ev"}), 0);
  EXPECT_FALSE(held->IsSet());

  // A waiting tool is woken by a set from here.
  qvn::sim::ChildProcess waiter;
  // Started after the reset above, so it must block until the Set here wakes it.
  ASSERT_TRUE(waiter.Start(QVN_EVENT_TOOL, {"wait", "Ev"}));
  ASSERT_TRUE(held->Set());
  int status = -1;
  ASSERT_TRUE(waiter.WaitExit(kHangBoundMs, &status));
  EXPECT_EQ(status, 0);

  // Missing arguments, an unknown command, an extra argument, a negative or non-numeric time-out,
  // and a bad name all give 2 rather than 1.
  const std::vector<std::vector<std::string>> usage = {
      {}, {"set"}, {"toggle", "Ev"}, {"set", "Ev", "extra"}, {"wait", "Ev", "-1"},
      {"wait", "Ev", "soon"}, {"set", "a/b"}};
  for (const auto& args : usage) EXPECT_EQ(RunToEnd(QVN_EVENT_TOOL, args), 2) << args.size();
}

}  // namespace
