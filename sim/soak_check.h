#pragma once
// The soak's invariants, judged from what the management service received
// and sent, what the simulated devices did and held, what the serial lines
// carried, and /proc; of the programs' logs only the ERROR lines and the
// byte counts are read.
//
//   1. Presence and order, per device at the service: its Login before its
//      values and results, its Logout last; Logins and Logouts alternate; a
//      Logout only where the device went (out of the rack, off the line,
//      unplugged, not answering as itself though asked); once the faults
//      stop and the world settles, the service's picture of which devices
//      are present is the simulators'; the values come in the order of the
//      reads.
//   2. Answers: every request gets exactly one final answer; one answered
//      Completion 200 gets its result (keyValueResponse, file download
//      result) once; a read answered 200 brings its values; a value answered
//      200 reads back as written, also at the next read; a request answered
//      320 or 400 changed nothing on the device (but for a batch cut by a
//      Refresh: its later requests are written, as the README says).
//   3. Bounds: questions on the handset line a second, log bytes a second,
//      memory, descriptors and threads; no ERROR line but where the README
//      allows one; the programs run until they are stopped and end cleanly.
//   4. No device at the service that no simulator ever was (a phantom),
//      but for the stuck id on a noisy line the README allows.
#include <cstdint>
#include <string>
#include <vector>

#include "sim/soak_world.h"

namespace qvn::sim::soak {

struct Violation {
  int invariant = 0;    // 1 to 4
  std::string device;   // the device it concerns, "" for none
  int64_t ms = 0;       // soak milliseconds of its first evidence
  std::string what;     // one line
  std::vector<std::string> evidence;  // the records, notes and events behind it
};

struct Verdict {
  std::vector<Violation> violations;
  std::vector<std::string> figures;  // what was measured, one line each
  bool Held() const { return violations.empty(); }
};

// Bounds of invariant 3. The defaults hold for the programs at rest and
// under the schedule's load on a busy machine; none is a deadline.
struct Bounds {
  int questionsPerSecond = 10;       // "$" questions on the handset line in any second
  long long logBytesPerSecond = 64 * 1024;  // over any ten seconds,
  long long logBytesPerRequest = 2048;      // and this much for each request then
  long long rssKb = 200 * 1024;
  long long rssGrowthKb = 64 * 1024;  // from the first minute's largest to the last's
  int fds = 128;
  int threads = 64;
};

Verdict Check(const RunRecord& run, const Bounds& bounds = {});

// A silence of the service, or its deafness to the device, overlapped
// [from, to]; with `anyLoss`, also datagrams lost or held back: then the
// service's own transport may have given a request up unbeknown to it (its
// acknowledgement late beyond the tries).
bool LinkQuiet(const RunRecord& run, const std::string& device, int64_t from, int64_t to,
               bool anyLoss);
// A request answered Completion 200 owes its result (keyValueResponse or
// download result), unless the service fell silent or deaf to its device
// soon after; an open batch's parts owe none. The run waits for these
// before it ends, and the verdict holds them to it.
bool ResultOwed(const RunRecord& run, const ServiceRequest& q);

// The report of a run: the verdict's violations grouped by invariant, each
// with its device, evidence and the schedule events in force around it; the
// figures; and, when asked for or when an invariant failed, the seed and the
// whole schedule to replay it.
std::string Report(const RunRecord& run, const Verdict& verdict, bool withSchedule);

}  // namespace qvn::sim::soak
