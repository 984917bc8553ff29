#pragma once
// The soak's schedule: what the management service asks, what the devices
// do, and what the service link and the serial lines do wrong, and when, all
// drawn from one seed. The same seed draws the same schedule; its text is
// what a failure prints, so a run can be read and replayed.
//
// The run has a fault time and a settle time after it. Each part of the
// world is a track that goes from one drawn episode to the next: the pager
// program's work, the handset program's work, the rack, the handset, the
// service link, and each serial line. Tracks overlap, so the schedule mixes a
// steady read load with a pager going in and out, a burst with a service
// answering late, a garbled handset line with a write and a read in turn.
#include <cstdint>
#include <string>
#include <vector>

#include "sim/faulty_line.h"

namespace qvn::sim::soak {

enum class Program { kPager, kHandset };

// The devices the world holds and the schedule names.
constexpr const char* kRack = "55501";
constexpr int kPositionOfPager = 1;  // the configured rack position
constexpr const char* kNumberPager = "12345678";  // the configured pager number
constexpr const char* kPositionPager = "position";  // whichever pager sits there
constexpr const char* kModuleA = "C12-ABCD1234";
constexpr const char* kModuleB = "C67-BCDE2345";
constexpr const char* kHandset = "handset";  // whichever handset is on the line

enum class EventKind {
  // The management service's work.
  kReads,     // back-to-back "read all" of `device`, `count` under way
  kSpread,    // reads and writes spread over the program's devices, `count` under way
  kBursts,    // every `periodMs`, `count` requests at once spread over the devices (or
              // all at `device`)
  kTurns,     // a write and a read of `device` in turn, one under way
  kBatch,     // a batch of `count` requests to `device`; a Refresh after `cut` of them (0: none)
  kRefresh,   // Login "Refresh" to the program
  kDownload,  // a firmware download to the handset
  // The devices.
  kPagerCycle,     // `device` out of the rack for `outMs` of every `periodMs`
  kPagerMove,      // the number pager taken out and put in at another position
  kPagerExchange,  // another pager put at the configured position (`count` 1: its
                   // predecessor's removal not reported)
  kHandsetUnplug,  // unplugged, back after the episode
  kHandsetSwap,    // another handset put on the line
  kHandsetSilent,  // answers nothing
  // The service link.
  kLoss,         // each datagram to the service lost with `chance`
  kDuplicates,   // each datagram handled twice with `chance`
  kHoldAcks,     // each datagram held `minMs`-`maxMs` with `chance`: late acknowledgements
  kLateAnswers,  // every answer `minMs`-`maxMs` late
  kSilence,      // the service hears nothing
  kDeafTo,       // the service hears nothing of `device`
  // A serial line: the program's (pager: the central unit's line; handset:
  // the handset's) in `direction`, or both ways.
  kLineFaults,
};

struct Event {
  int atMs = 0;
  int forMs = 0;  // 0: at once
  EventKind kind = EventKind::kRefresh;
  Program program = Program::kPager;
  std::string device;
  int count = 0;
  int periodMs = 0;
  int outMs = 0;
  int minMs = 0;
  int maxMs = 0;
  double chance = 0;
  int cut = 0;
  bool bothWays = false;
  LineDirection direction = LineDirection::kToDevice;
  LineFaults faults;

  int EndMs() const { return atMs + forMs; }
  // One line: "  12.3s  +30.0s  pager    reads 12345678 x1".
  std::string Text() const;
};

struct ScheduleOptions {
  bool pager = true;
  bool handset = true;
  int faultMs = 60000;
  int settleMs = 40000;
};

struct Schedule {
  uint64_t seed = 0;
  ScheduleOptions options;
  std::vector<Event> events;  // by start

  // The seed, the options and one line per event.
  std::string Text() const;
};

Schedule DrawSchedule(uint64_t seed, const ScheduleOptions& options);

const char* KindName(EventKind kind);
const char* ProgramName(Program program);

}  // namespace qvn::sim::soak
