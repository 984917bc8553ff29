// The soak's schedule: one seed draws one schedule, printable to replay it,
// within the fault time, and over seeds every kind of episode comes up.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "sim/soak_schedule.h"

namespace {

using namespace qvn::sim::soak;

ScheduleOptions Options(int faultSeconds, bool pager = true, bool handset = true) {
  ScheduleOptions o;
  o.faultMs = faultSeconds * 1000;
  o.settleMs = 30000;
  o.pager = pager;
  o.handset = handset;
  return o;
}

TEST(SoakSchedule, OneSeedDrawsOneScheduleAndItsTextNamesTheSeed) {
  const Schedule a = DrawSchedule(42, Options(300));
  const Schedule b = DrawSchedule(42, Options(300));
  EXPECT_EQ(a.Text(), b.Text());
  EXPECT_NE(a.Text(), DrawSchedule(43, Options(300)).Text());
  EXPECT_EQ(a.Text().rfind("seed 42: pager+handset, faults for 300s, settle 30s, ", 0), 0u)
      << a.Text();
  // One line a event, after the head line.
  size_t lines = 0;
  for (char c : a.Text()) lines += c == '\n';
  EXPECT_EQ(lines, a.events.size() + 1);
}

TEST(SoakSchedule, EventsStartInOrderAndEndWithTheFaultTime) {
  for (uint64_t seed = 1; seed <= 50; ++seed) {
    const Schedule s = DrawSchedule(seed, Options(120));
    int last = 0;
    for (const Event& e : s.events) {
      EXPECT_GE(e.atMs, last) << s.Text();
      last = e.atMs;
      // A Refresh after a long silence may come just after it ends.
      EXPECT_LE(e.EndMs(), s.options.faultMs + (e.kind == EventKind::kRefresh ? 61000 : 0))
          << e.Text();
      EXPECT_GE(e.forMs, 0);
    }
  }
}

TEST(SoakSchedule, OverSeedsEveryKindOfEpisodeComesUp) {
  std::set<EventKind> seen;
  for (uint64_t seed = 1; seed <= 60; ++seed)
    for (const Event& e : DrawSchedule(seed, Options(300)).events) seen.insert(e.kind);
  for (EventKind kind :
       {EventKind::kReads, EventKind::kSpread, EventKind::kBursts, EventKind::kTurns,
        EventKind::kBatch, EventKind::kRefresh, EventKind::kDownload, EventKind::kPagerCycle,
        EventKind::kPagerMove, EventKind::kPagerExchange, EventKind::kHandsetUnplug,
        EventKind::kHandsetSwap, EventKind::kHandsetSilent, EventKind::kLoss,
        EventKind::kDuplicates, EventKind::kHoldAcks, EventKind::kLateAnswers, EventKind::kSilence,
        EventKind::kDeafTo, EventKind::kLineFaults})
    EXPECT_TRUE(seen.count(kind)) << KindName(kind);
}

// A schedule for one program names only that program's devices and lines.
TEST(SoakSchedule, OneProgramAloneGetsOnlyItsOwnEpisodes) {
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    for (const Event& e : DrawSchedule(seed, Options(120, false, true)).events) {
      EXPECT_NE(e.kind, EventKind::kPagerCycle);
      EXPECT_NE(e.kind, EventKind::kBursts);
      if (e.kind == EventKind::kLineFaults || e.kind == EventKind::kRefresh ||
          e.kind == EventKind::kDeafTo) {
        EXPECT_EQ(e.program, Program::kHandset) << e.Text();
      }
    }
    for (const Event& e : DrawSchedule(seed, Options(120, true, false)).events) {
      EXPECT_NE(e.kind, EventKind::kTurns);
      EXPECT_NE(e.kind, EventKind::kHandsetSwap);
      if (e.kind == EventKind::kLineFaults) {
        EXPECT_EQ(e.program, Program::kPager) << e.Text();
      }
    }
  }
}

}  // namespace
