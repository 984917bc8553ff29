/*
 * Draws a soak schedule from one 64-bit seed and prints it as text. Each part of the world is a
 * track: it starts near zero and alternates a weighted random episode with a random gap until the
 * fault time runs out. The pager tracks, the handset tracks, the link track and the periodic
 * refreshes each use their own generator, and all four generators are seeded through one seed_seq.
 * After the tracks have run, each long silence gets a Refresh per enabled program, periodic
 * Refreshes are added, and a stable sort by start time fixes the final order.
 */
#include "sim/soak_schedule.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>

namespace qvn::sim::soak {
namespace {

using Random = std::mt19937_64;

// Both ends are inclusive. A high below low collapses the range to low, so Between(r, 300, 200)
// always returns 300; this keeps derived bounds such as e.count - 1 or periodMs - 500 from
// producing an invalid distribution.
int Between(Random& r, int low, int high) {
  return std::uniform_int_distribution<int>(low, std::max(low, high))(r);
}

// The interval is half-open, [low, high), as std::uniform_real_distribution defines it.
double Chance(Random& r, double low, double high) {
  return std::uniform_real_distribution<double>(low, high)(r);
}

// One of the episodes a track may draw next, with its weight.
struct Choice {
  // A relative weight: the odds of this choice are weight divided by the sum of the list's
  // weights.
  int weight;
  // Builds the episode's kind, duration and details. Track sets atMs afterwards.
  std::function<Event(Random&)> draw;
};

// Draws `at` in [0, total-1], then subtracts each weight until one exceeds it. With weights 4, 2,
// 1 (total 7) and at = 5: 5 < 4 fails, at becomes 1, and 1 < 2 picks the second choice. The list
// must not be empty.
Event Pick(Random& r, const std::vector<Choice>& choices) {
  int total = 0;
  for (const Choice& c : choices) total += c.weight;
  int at = Between(r, 0, total - 1);
  for (const Choice& c : choices) {
    if (at < c.weight) return c.draw(r);
    at -= c.weight;
  }
  // Reached only when no weight exceeded `at`, for example when all weights are zero. In that case
  // Between(r, 0, -1) returns 0 and the last choice is used.
  return choices.back().draw(r);
}

// A track: from the start, a gap and an episode, again and again, until the
// fault time is over. An episode that would run past it ends with it; an
// idle one (kind kRefresh with forMs set and `device` "idle") adds nothing.
void Track(Random& r, const ScheduleOptions& options, int maxGapMs,
           const std::vector<Choice>& choices, std::vector<Event>* out) {
  // The first episode starts within min(maxGapMs, 3 s), so a track with long gaps still begins
  // early.
  int at = Between(r, 0, std::min(maxGapMs, 3000));
  while (at < options.faultMs) {
    Event e = Pick(r, choices);
    e.atMs = at;
    // Clips the episode to the fault time: at 50000 with forMs 30000 and faultMs 60000 gives
    // 10000. Instant episodes stay at 0, because faultMs - at is positive here.
    e.forMs = std::min(e.forMs, options.faultMs - at);
    const bool idle = e.device == "idle";
    if (!idle) out->push_back(e);
    // The next start lies at least 1 s after this one, even for instant episodes. Example: forMs 0
    // and a gap of 2500 put the next episode 3500 ms later. Because durations were clipped first,
    // episodes within one track never overlap.
    at += std::max(e.forMs, 1000) + Between(r, 0, maxGapMs);
  }
}

// Only the duration and the "idle" device are set. The kind stays the Event default, and Track
// drops the event while still advancing time by forMs.
Event Idle(Random& r, int lowMs, int highMs) {
  Event e;
  e.device = "idle";
  e.forMs = Between(r, lowMs, highMs);
  return e;
}

// atMs is left at 0 for Track to set.
Event Make(EventKind kind, Program program, int forMs, const std::string& device = "") {
  Event e;
  e.kind = kind;
  e.program = program;
  e.forMs = forMs;
  e.device = device;
  return e;
}

// `way` 2 means both directions (direction is then ignored), 1 means toward the program and 0
// means toward the device.
Event Line(Program program, int forMs, LineFaults faults, int way) {
  Event e = Make(EventKind::kLineFaults, program, forMs);
  e.faults = faults;
  e.bothWays = way == 2;
  e.direction = way == 1 ? LineDirection::kToProgram : LineDirection::kToDevice;
  return e;
}

// Draws three tracks, for the program's work, the rack and the central unit's line, in that order
// from one generator. Each track's draws therefore depend on how many values the tracks before it
// consumed.
void PagerTracks(Random& r, const ScheduleOptions& o, std::vector<Event>* out) {
  const Program p = Program::kPager;
  // The management service's work on the pager program's devices.
  Track(r, o, 8000,
        {{4,
          [&](Random& r) {
            Event e = Make(EventKind::kReads, p, Between(r, 15000, 60000), kNumberPager);
            // A window of 1 has twice the weight of 2 or 8: half the episodes keep one read under
            // way, a quarter two and a quarter eight.
            const int windows[] = {1, 1, 2, 8};
            e.count = windows[Between(r, 0, 3)];
            return e;
          }},
         {2,
          [&](Random& r) {
            Event e = Make(EventKind::kReads, p, Between(r, 15000, 45000), kPositionPager);
            // One or four reads under way, with even odds.
            e.count = Between(r, 0, 1) ? 1 : 4;
            return e;
          }},
         {1,
          [&](Random& r) {
            Event e = Make(EventKind::kReads, p, Between(r, 15000, 45000),
                           Between(r, 0, 1) ? kModuleA : kModuleB);
            e.count = Between(r, 1, 2);
            return e;
          }},
         {2,
          [&](Random& r) {
            Event e = Make(EventKind::kSpread, p, Between(r, 15000, 60000));
            const int windows[] = {4, 8, 16};
            // 4, 8 or 16 requests kept under way, with even odds.
            e.count = windows[Between(r, 0, 2)];
            return e;
          }},
         {3,
          [&](Random& r) {
            Event e = Make(EventKind::kBursts, p, Between(r, 20000, 60000));
            // 120 to 200 requests per burst, repeated every 8 to 20 s for the whole episode.
            e.count = Between(r, 120, 200);
            e.periodMs = Between(r, 8000, 20000);
            // Half of them at one pager, whose reads the program answers
            // from the image it holds, three messages each at once.
            if (Between(r, 0, 1)) e.device = Between(r, 0, 1) ? kNumberPager : kPositionPager;
            return e;
          }},
         {1,
          [&](Random& r) {
            const char* devices[] = {kModuleA, kModuleB, kNumberPager, kPositionPager};
            // A batch has forMs 0: the schedule gives only its start, and the batch lasts as long
            // as its parts take.
            Event e = Make(EventKind::kBatch, p, 0, devices[Between(r, 0, 3)]);
            e.count = Between(r, 2, 5);
            // There is a cut in 4 of 10 batches. It always falls strictly inside the batch, so a
            // batch of 2 can only be cut after 1 part.
            if (Between(r, 0, 9) < 4) e.cut = Between(r, 1, e.count - 1);
            return e;
          }},
         {1, [&](Random& r) { return Idle(r, 5000, 20000); }}},
        out);
  // The charging rack.
  Track(r, o, 10000,
        {{3,
          [&](Random& r) {
            Event e = Make(EventKind::kPagerCycle, p, Between(r, 15000, 45000), kNumberPager);
            // Half the cycles use exactly 3000 ms with 1000 ms out; the rest draw a period of 2–6
            // s.
            e.periodMs = Between(r, 0, 1) ? 3000 : Between(r, 2000, 6000);
            // Time out stays at least 500 ms below the period, so the pager is back in for a while
            // each cycle. Example: a period of 2000 allows 300 to 1500 ms out.
            e.outMs = e.periodMs == 3000 ? 1000 : Between(r, 300, e.periodMs - 500);
            return e;
          }},
         {1,
          [&](Random& r) {
            Event e = Make(EventKind::kPagerCycle, p, Between(r, 10000, 30000), kPositionPager);
            e.periodMs = Between(r, 2000, 6000);
            e.outMs = Between(r, 300, e.periodMs - 500);
            return e;
          }},
         {1, [&](Random&) { return Make(EventKind::kPagerMove, p, 0, kNumberPager); }},
         {1,
          [&](Random& r) {
            Event e = Make(EventKind::kPagerExchange, p, 0, kPositionPager);
            // Even odds for 0 (removal reported) or 1 (removal unreported).
            e.count = Between(r, 0, 1);
            return e;
          }},
         {2, [&](Random& r) { return Idle(r, 5000, 20000); }}},
        out);
  // The central unit's line: its frames carry a check, so little is enough.
  Track(r, o, 15000,
        {{1,
          [&](Random& r) {
            LineFaults f;
            f.garbleChar = Chance(r, 0.0005, 0.003);
            // Garbled characters always hit both directions; dropped units and noise below draw
            // the direction.
            return Line(p, Between(r, 10000, 40000), f, 2);
          }},
         {1,
          [&](Random& r) {
            LineFaults f;
            f.dropUnit = Chance(r, 0.005, 0.02);
            // Between(r, 0, 2) picks toward-device, toward-program or both-ways with equal odds.
            return Line(p, Between(r, 10000, 40000), f, Between(r, 0, 2));
          }},
         {1,
          [&](Random& r) {
            LineFaults f;
            f.noise = Chance(r, 0.01, 0.05);
            return Line(p, Between(r, 10000, 40000), f, Between(r, 0, 2));
          }},
         {3, [&](Random& r) { return Idle(r, 10000, 30000); }}},
        out);
}

// Draws three tracks from one generator: the program's work, the handset itself, and the handset's
// line.
void HandsetTracks(Random& r, const ScheduleOptions& o, std::vector<Event>* out) {
  const Program h = Program::kHandset;
  // Turns carry weight 5 of 9, so a write-then-read alternation is the most common work.
  Track(r, o, 6000,
        {{5, [&](Random& r) { return Make(EventKind::kTurns, h, Between(r, 20000, 90000), kHandset); }},
         {1,
          [&](Random& r) {
            Event e = Make(EventKind::kReads, h, Between(r, 10000, 30000), kHandset);
            // A single read under way at a time.
            e.count = 1;
            return e;
          }},
         {1, [&](Random&) { return Make(EventKind::kDownload, h, 0, kHandset); }},
         {1,
          [&](Random& r) {
            Event e = Make(EventKind::kBatch, h, 0, kHandset);
            e.count = Between(r, 2, 4);
            if (Between(r, 0, 9) < 4) e.cut = Between(r, 1, e.count - 1);
            return e;
          }},
         {1, [&](Random& r) { return Idle(r, 5000, 15000); }}},
        out);
  // The idle choice has weight 3 of 6, so half of this track's episodes leave the handset alone.
  Track(r, o, 15000,
        {{1, [&](Random& r) { return Make(EventKind::kHandsetUnplug, h, Between(r, 1000, 10000)); }},
         {1, [&](Random&) { return Make(EventKind::kHandsetSwap, h, 0); }},
         {1, [&](Random& r) { return Make(EventKind::kHandsetSilent, h, Between(r, 2000, 10000)); }},
         {3, [&](Random& r) { return Idle(r, 10000, 30000); }}},
        out);
  Track(r, o, 8000,
        {{5,
          [&](Random& r) {
            LineFaults f;
            // Unlike the other rates, this one is fixed at 0.03 per unit. It is still the heaviest
            // choice on this line, at weight 5 of 12.
            f.garbleUnit = 0.03;
            return Line(h, Between(r, 20000, 90000), f, Between(r, 0, 2));
          }},
         {1,
          [&](Random& r) {
            LineFaults f;
            f.garbleChar = Chance(r, 0.01, 0.03);
            return Line(h, Between(r, 15000, 60000), f, 2);
          }},
         {1,
          [&](Random& r) {
            LineFaults f;
            f.dropUnit = Chance(r, 0.01, 0.05);
            return Line(h, Between(r, 15000, 60000), f, Between(r, 0, 2));
          }},
         {1,
          [&](Random& r) {
            LineFaults f;
            f.noise = Chance(r, 0.02, 0.1);
            return Line(h, Between(r, 15000, 60000), f, Between(r, 0, 2));
          }},
         {2,
          [&](Random& r) {
            LineFaults f;
            f.delayMinMs = 150;
            f.delayMaxMs = 500;
            // Delay is applied only to traffic toward the program (way 1).
            return Line(h, Between(r, 15000, 60000), f, 1);
          }},
         {2, [&](Random& r) { return Idle(r, 10000, 30000); }}},
        out);
}

// Drawn once, whichever programs are enabled, because the service link serves both of them.
void LinkTrack(Random& r, const ScheduleOptions& o, std::vector<Event>* out) {
  // Episodes of the link hit both programs; the program named is the one a
  // device-specific episode is aimed at.
  const Program either = o.pager ? Program::kPager : Program::kHandset;
  std::vector<std::string> devices;
  // The position pager is not listed, because the device named here is resolved when the event
  // begins.
  if (o.pager) devices = {kNumberPager, kPositionPager, kModuleA};
  if (o.handset) devices.push_back(kHandset);
  Track(r, o, 10000,
        {{3,
          [&](Random& r) {
            Event e = Make(EventKind::kLateAnswers, either, Between(r, 15000, 60000));
            e.minMs = 300;
            e.maxMs = 1300;
            return e;
          }},
         {2,
          [&](Random& r) {
            Event e = Make(EventKind::kLoss, either, Between(r, 10000, 40000));
            e.chance = Chance(r, 0.01, 0.1);
            return e;
          }},
         {1,
          [&](Random& r) {
            Event e = Make(EventKind::kDuplicates, either, Between(r, 10000, 40000));
            e.chance = Chance(r, 0.05, 0.3);
            return e;
          }},
         {1,
          [&](Random& r) {
            Event e = Make(EventKind::kHoldAcks, either, Between(r, 10000, 40000));
            e.minMs = 100;
            // A held datagram waits from 100 ms up to a drawn maximum of 300 to 1000 ms.
            e.maxMs = Between(r, 300, 1000);
            e.chance = Chance(r, 0.2, 1.0);
            return e;
          }},
         {1, [&](Random& r) { return Make(EventKind::kSilence, either, Between(r, 1000, 60000)); }},
         {1,
          [&](Random& r) {
            const std::string device = devices[static_cast<size_t>(
                Between(r, 0, static_cast<int>(devices.size()) - 1))];
            // A kDeafTo episode is attributed to the program that owns the chosen device.
            return Make(EventKind::kDeafTo, device == kHandset ? Program::kHandset : Program::kPager,
                        Between(r, 5000, 40000), device);
          }},
         {2, [&](Random& r) { return Idle(r, 5000, 30000); }}},
        out);
}

}  // namespace

// Gives the kind's name in a schedule line and in progress output. Note that kHoldAcks prints as
// "late-acks".
const char* KindName(EventKind kind) {
  switch (kind) {
    case EventKind::kReads: return "reads";
    case EventKind::kSpread: return "spread";
    case EventKind::kBursts: return "bursts";
    case EventKind::kTurns: return "turns";
    case EventKind::kBatch: return "batch";
    case EventKind::kRefresh: return "refresh";
    case EventKind::kDownload: return "download";
    case EventKind::kPagerCycle: return "pager-cycle";
    case EventKind::kPagerMove: return "pager-move";
    case EventKind::kPagerExchange: return "pager-exchange";
    case EventKind::kHandsetUnplug: return "handset-unplug";
    case EventKind::kHandsetSwap: return "handset-swap";
    case EventKind::kHandsetSilent: return "handset-silent";
    case EventKind::kLoss: return "loss";
    case EventKind::kDuplicates: return "duplicates";
    case EventKind::kHoldAcks: return "late-acks";
    case EventKind::kLateAnswers: return "late-answers";
    case EventKind::kSilence: return "silence";
    case EventKind::kDeafTo: return "deaf-to";
    case EventKind::kLineFaults: return "line";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

const char* ProgramName(Program program) {
  // Any value other than kPager prints as "handset".
  return program == Program::kPager ? "pager" : "handset";
}

std::string Event::Text() const {
  char length[32] = "";
  // An instant event leaves the length column blank; forMs 30000 prints "30.0s".
  if (forMs > 0) std::snprintf(length, sizeof length, "%.1fs", forMs / 1000.0);
  char head[64];
  // The fixed widths (start 8 right-aligned, length 7, program 8 left-aligned) keep schedule lines
  // in columns.
  std::snprintf(head, sizeof head, "%8.1fs %7s  %-8s", atMs / 1000.0, length, ProgramName(program));
  std::string text = std::string(head) + KindName(kind);
  char detail[160] = "";
  switch (kind) {
    case EventKind::kReads:
      std::snprintf(detail, sizeof detail, " %s x%d", device.c_str(), count);
      break;
    case EventKind::kSpread:
      std::snprintf(detail, sizeof detail, " x%d", count);
      break;
    case EventKind::kBursts:
      std::snprintf(detail, sizeof detail, " of %d every %.1fs%s%s", count, periodMs / 1000.0,
                    device.empty() ? "" : " at ", device.c_str());
      break;
    case EventKind::kTurns:
    case EventKind::kDownload:
    case EventKind::kPagerMove:
    case EventKind::kDeafTo:
      std::snprintf(detail, sizeof detail, " %s", device.c_str());
      break;
    case EventKind::kBatch:
      std::snprintf(detail, sizeof detail, " %s of %d%s", device.c_str(), count,
                    cut > 0 ? (", refresh after " + std::to_string(cut)).c_str() : "");
      break;
    case EventKind::kPagerCycle:
      std::snprintf(detail, sizeof detail, " %s out %dms every %dms", device.c_str(), outMs,
                    periodMs);
      break;
    case EventKind::kPagerExchange:
      // An exchange always names the configured rack and position, not e.device.
      std::snprintf(detail, sizeof detail, " at %s:%d%s", kRack, kPositionOfPager,
                    count ? ", removal unreported" : "");
      break;
    case EventKind::kLoss:
    case EventKind::kDuplicates:
      std::snprintf(detail, sizeof detail, " %.3f", chance);
      break;
    case EventKind::kHoldAcks:
      std::snprintf(detail, sizeof detail, " %d-%dms chance %.2f", minMs, maxMs, chance);
      break;
    case EventKind::kLateAnswers:
      std::snprintf(detail, sizeof detail, " %d-%dms", minMs, maxMs);
      break;
    case EventKind::kLineFaults:
      std::snprintf(detail, sizeof detail, " %s %s",
                    bothWays ? "both-ways"
                    : direction == LineDirection::kToDevice ? "to-device"
                                                             : "to-program",
                    faults.Text().c_str());
      break;
    // Refresh, unplug, swap, silent and silence events print no detail.
    default:
      break;
  }
  // Any detail longer than 159 characters was truncated by snprintf.
  return text + detail;
}

std::string Schedule::Text() const {
  // Seconds are whole numbers from integer division: a faultMs of 61500 prints "61s". With neither
  // program enabled, the program part is empty.
  std::string text = "seed " + std::to_string(seed) + ": " +
                     std::string(options.pager ? "pager" : "") +
                     (options.pager && options.handset ? "+" : "") +
                     (options.handset ? "handset" : "") + ", faults for " +
                     std::to_string(options.faultMs / 1000) + "s, settle " +
                     std::to_string(options.settleMs / 1000) + "s, " +
                     std::to_string(events.size()) + " events\n";
  for (const Event& e : events) text += e.Text() + "\n";
  return text;
}

Schedule DrawSchedule(uint64_t seed, const ScheduleOptions& options) {
  Schedule s;
  s.seed = seed;
  s.options = options;
  // Each track draws from a generator of its own, so a track added later
  // leaves the others' episodes as they were.
  std::seed_seq base{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32)};
  std::vector<uint64_t> seeds(8);
  base.generate(seeds.begin(), seeds.end());
  // A separate generator for refreshes keeps their times independent of how many draws the tracks
  // consumed.
  Random pager(seeds[0]), handset(seeds[1]), link(seeds[2]), refresh(seeds[3]);
  if (options.pager) PagerTracks(pager, options, &s.events);
  if (options.handset) HandsetTracks(handset, options, &s.events);
  LinkTrack(link, options, &s.events);
  // A service that went quiet for longer than a device's Login is tried
  // again comes back as a restarted one does: it asks every device again.
  std::vector<Event> after;
  for (const Event& e : s.events) {
    // Only silences of 25 s or more get follow-up Refreshes, 500 ms after they end. A silence at
    // 10000 for 30000 gives Refreshes at 40500, which can be up to 500 ms past the fault time.
    if (e.kind != EventKind::kSilence || e.forMs < 25000) continue;
    for (Program p : {Program::kPager, Program::kHandset}) {
      if ((p == Program::kPager && !options.pager) || (p == Program::kHandset && !options.handset))
        continue;
      Event back = Make(EventKind::kRefresh, p, 0);
      back.atMs = e.EndMs() + 500;
      after.push_back(back);
    }
  }
  // The follow-ups are gathered in `after` and appended only after the loop, because pushing into
  // s.events while iterating it could invalidate the loop's iterators.
  s.events.insert(s.events.end(), after.begin(), after.end());
  // Now and then the service asks every device again on its own.
  for (int at = Between(refresh, 10000, 40000); at < options.faultMs;
       at += Between(refresh, 20000, 60000)) {
    // With both programs enabled, a coin flip picks the target; with only one enabled, that one is
    // used. With neither enabled, the target is the handset.
    const bool toPager = options.pager && (!options.handset || Between(refresh, 0, 1));
    Event e = Make(EventKind::kRefresh, toPager ? Program::kPager : Program::kHandset, 0);
    e.atMs = at;
    s.events.push_back(e);
  }
  // stable_sort keeps events with equal start times in the order they were appended, so the same
  // seed always gives the same order and the same text.
  std::stable_sort(s.events.begin(), s.events.end(),
                   [](const Event& a, const Event& b) { return a.atMs < b.atMs; });
  return s;
}

}  // namespace qvn::sim::soak
