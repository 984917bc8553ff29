#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "common/Clock.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "tests/support/wait_until.h"

namespace {

class ClockTest : public ::testing::Test {
 protected:
  void TearDown() override { qvn::platform::testing::ResetClock(); }
};

TEST_F(ClockTest, ElapsedStartsNearZeroAndFollowsTheClock) {
  InitClock();
  int64_t first = GetElapsedMs();
  EXPECT_GE(first, 0);
  EXPECT_LT(first, 1000);  // generous: sanitizer builds are slow
  int64_t last = first;
  for (int i = 0; i < 1000; ++i) {
    int64_t now = GetElapsedMs();
    ASSERT_GE(now, last);
    last = now;
  }
  uint64_t before = GetTimeMs64();
  qvn::platform::testing::AdvanceClock(5000);
  EXPECT_GE(GetElapsedMs(), last + 5000);
  EXPECT_GE(GetTimeMs64(), before + 5000);
}

TEST_F(ClockTest, MicrosecondsAgreeWithMilliseconds) {
  uint64_t ms = GetTimeMs64();
  int64_t us = GetTimeUs();
  EXPECT_GE(static_cast<uint64_t>(us) / 1000, ms);
  EXPECT_LT(static_cast<uint64_t>(us) / 1000, ms + 1000);
}

TEST_F(ClockTest, ElapsedCrossesThe32BitWrapWithoutStepping) {
  // Put the low 32 bits of the elapsed time 100 ms before they wrap.
  uint32_t low = static_cast<uint32_t>(GetElapsedMs());
  qvn::platform::testing::AdvanceClock(static_cast<uint32_t>(0xFFFFFF9Cu - low));
  int64_t before = GetElapsedMs();
  EXPECT_GE(static_cast<uint32_t>(before), 0xFFFFFF9Cu);
  qvn::platform::testing::AdvanceClock(200);
  int64_t after = GetElapsedMs();
  EXPECT_GE(after, before + 200);
  EXPECT_LT(after, before + 1200);
}

struct ZmlTimeCase {
  qvn::platform::LocalTime time;
  const char* text;
};

TEST_F(ClockTest, FormatZmlTimeTable) {
  const ZmlTimeCase cases[] = {
      {{2024, 3, 5, 7, 8, 9, 0, 0}, "24:03:05:07:08:09"},
      {{1999, 12, 31, 23, 59, 58, 0, 0}, "99:12:31:23:59:58"},
      {{2000, 1, 1, 0, 0, 0, 0, 0}, "00:01:01:00:00:00"},
      {{2009, 10, 11, 12, 13, 14, 999, 0}, "09:10:11:12:13:14"},
  };
  for (const auto& c : cases) {
    qvn::platform::testing::SetLocalTime(c.time);
    char text[kZmlTimeTextSize] = {};
    EXPECT_TRUE(FormatZmlTime(text));
    EXPECT_EQ(std::string(text), c.text);
  }
}

TEST_F(ClockTest, FormatZmlTimeRefusesASmallDestination) {
  qvn::platform::testing::SetLocalTime({2024, 3, 5, 7, 8, 9, 0, 0});
  char text[10] = "unchanged";
  EXPECT_FALSE(FormatZmlTime(text, sizeof text));
  EXPECT_EQ(text[0], '\0');
  EXPECT_FALSE(FormatZmlTime(nullptr));
}

TEST_F(ClockTest, SecondsComeFromTheLocalTime) {
  qvn::platform::testing::SetLocalTime({2024, 3, 5, 7, 8, 9, 0, 0});
  tm parts{};
  parts.tm_year = 124;
  parts.tm_mon = 2;
  parts.tm_mday = 5;
  parts.tm_hour = 7;
  parts.tm_min = 8;
  parts.tm_sec = 9;
  parts.tm_isdst = -1;
  EXPECT_EQ(GetTimeSeconds(), static_cast<int>(mktime(&parts)));
  qvn::platform::testing::ClearLocalTime();
  int now = GetTimeSeconds();
  EXPECT_NEAR(now, static_cast<int>(time(nullptr)), 5);
}


// A stopped clock stands still over real time and moves only by the test;
// started again it goes on from where it stood, without a step either way.
TEST_F(ClockTest, StoppedClockMovesOnlyByTheTest) {
  namespace seam = qvn::platform::testing;
  seam::FreezeClock();
  const uint64_t stood = qvn::platform::MonotonicUs();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(qvn::platform::MonotonicUs(), stood);
  seam::AdvanceClock(5000);
  EXPECT_EQ(qvn::platform::MonotonicUs(), stood + 5000 * 1000);
  seam::FreezeClock();  // once stopped, stopping again changes nothing
  EXPECT_EQ(qvn::platform::MonotonicUs(), stood + 5000 * 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto thawing = std::chrono::steady_clock::now();
  seam::ThawClock();
  const uint64_t after = qvn::platform::MonotonicUs();
  const auto since = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - thawing);
  EXPECT_GE(after, stood + 5000 * 1000);
  // The 20 ms it stood are not made up: it moved on by no more than the real
  // time since it was started (and the rounding to whole milliseconds).
  EXPECT_LE(after, stood + 5000 * 1000 + static_cast<uint64_t>(since.count()) + 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(qvn::platform::MonotonicUs(), after + 5000);  // it runs again
}

// A timed wait on a stopped clock ends when the clock is moved past its
// deadline, however long it waits in real time.
TEST_F(ClockTest, TimedWaitOnAStoppedClockEndsByTheTest) {
  namespace seam = qvn::platform::testing;
  qvn::platform::Event event(true, false);
  seam::FreezeClock();
  std::atomic<int> result{-100};
  std::thread waiter([&] { result = qvn::platform::WaitAny({&event}, 50); });
  ASSERT_TRUE(qvn::test::WaitUntil([] { return seam::ClockWaiters() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // four times the time-out
  ASSERT_TRUE(seam::AdvanceClockAndSettle(25));  // it woke, saw 25 ms left and waits again
  EXPECT_EQ(result.load(), -100);
  seam::AdvanceClock(25);
  waiter.join();
  EXPECT_EQ(result.load(), qvn::platform::kWaitTimeout);
}

// Threads that read the clock while it is stopped and started again never
// see it go back.
TEST_F(ClockTest, StoppingAndStartingNeverStepsBack) {
  namespace seam = qvn::platform::testing;
  std::atomic<bool> done{false};
  std::atomic<int> backwards{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      uint64_t last = qvn::platform::MonotonicUs();
      while (!done.load()) {
        const uint64_t now = qvn::platform::MonotonicUs();
        if (now < last) ++backwards;
        last = now;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    seam::FreezeClock();
    if (i % 3 == 0) seam::AdvanceClock(1);
    seam::ThawClock();
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(backwards.load(), 0);
}

}  // namespace
