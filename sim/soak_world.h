#pragma once
// The soak's world: the real pager and handset programs as processes in the
// private folder the caller runs in (QVN_ROOT, HOME and the XDG folders set,
// as sim/private_root.cpp does), the simulated central unit and handset on
// faulty serial lines, and the simulated management service on its fixed
// port, which sends the requests of the schedule's work: several under way
// per device and spread over devices, a request answered 3xx sent again after
// a retry delay, batches, a Login "Refresh", firmware downloads. The
// schedule's events are carried out at their times; then the faults stop,
// the world settles, every device present is read once more, and the
// programs are stopped.
//
// Everything the checks judge is kept in a RunRecord: what the service
// received and sent, what the devices did, what each line carried as sent
// and as delivered, the faults in force, /proc of each program, and the ERROR
// lines and byte count of its log. Times are soak milliseconds: from the
// start of the fault time (negative while the world comes up).
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim/faulty_line.h"
#include "sim/qvs.h"
#include "sim/soak_schedule.h"

namespace qvn::sim::soak {

// The addresses of the programs at the service, and their device ids.
std::string ProgramAddress(Program program, const std::string& device = "");
// The handset program logs every handset in as this one user; which handset
// it is goes in the Login's DeviceSpecID, HandsetDeviceId of its id.
constexpr const char* kHandsetUser = "KWEL";
std::string HandsetDeviceId(const std::string& handsetId);  // "123" -> "KWEL-123"

struct WorldOptions {
  std::string pagerProgram;    // the binaries
  std::string handsetProgram;
  std::string definitions;     // pager_57x.def, module_r410k.def, handset_1_4.def
  FILE* progress = nullptr;    // a progress line every few seconds; nullptr: none
};

// A request of the management service over all its sendings.
struct ServiceRequest {
  enum class Kind { kRead, kWrite, kBatchPart, kRefresh, kDownload };
  Kind kind = Kind::kRead;
  Program program = Program::kPager;
  std::string device;  // the device id it is addressed to; "" for a Refresh
  uint32_t id = 0;     // its ZML id
  std::map<std::string, std::string> values;  // what it writes
  int batch = 0;       // batch parts: the batch's number, from 1
  bool opens = false;  // "synchronized" first
  bool closes = false; // "completed" last
  bool cutBefore = false;  // a batch part sent after its batch was cut by a Refresh
  bool final = false;  // sent in the settle time to read back what the device holds
  int event = -1;      // the schedule event whose work it is (-1: the settle time's)
  struct Sending {
    std::string refId;
    int64_t sentMs = 0;
    int64_t answeredMs = -1;  // when its final answer came
    int code = -1;            // its final answer's code
    std::string type;         // and type
    bool undelivered = false; // the service's transport gave it up
  };
  std::vector<Sending> sendings;
  int64_t doneMs = -1;      // when it needed no more sending
  int64_t resultMs = -1;    // when its keyValueResponse or download result came
  std::set<std::string> marked;  // the keys of `values` whose value no other write had
  bool abandoned = false;   // no final answer within the service's patience

  int FinalCode() const { return sendings.empty() ? -1 : sendings.back().code; }
  const char* KindText() const;
};

// A unit a serial line carried.
struct UnitNote {
  int64_t ms = 0;
  Program program = Program::kPager;
  CarriedUnit unit;
};

// A device coming or going at the simulators.
struct Presence {
  int64_t ms = 0;
  Program program = Program::kPager;
  std::string device;
  bool present = false;
  std::string why;
};

// A fault of the service link, the lines or a device, and how long it held.
struct FaultSpan {
  int64_t fromMs = 0;
  int64_t toMs = 0;
  EventKind kind = EventKind::kSilence;
  Program program = Program::kPager;
  std::string device;
  int event = -1;
};

struct ProcSample {
  int64_t ms = 0;
  Program program = Program::kPager;
  long long rssKb = 0;
  int fds = 0;
  int threads = 0;
  long long logBytes = 0;
};

struct ErrorLine {
  int64_t ms = 0;
  Program program = Program::kPager;
  std::string text;  // the log line from its level on
};

struct RunRecord {
  Schedule schedule;
  std::vector<QvsRecord> records;  // `ms` in soak milliseconds
  std::vector<ServiceRequest> requests;
  std::vector<UnitNote> units;  // every unit a line changed; the handset's questions and answers
  std::vector<Presence> presence;
  std::vector<FaultSpan> faults;
  std::vector<ProcSample> proc;
  std::vector<ErrorLine> errors;
  std::map<Program, int> exitStatus;  // -1: ended by a signal or killed
  std::map<Program, int64_t> diedMs;  // a program that ended by itself: when it was seen
  std::map<Program, std::string> logTail;  // the last lines of each log
  int64_t faultsEndMs = 0;
  int64_t settledMs = 0;  // the settle time's end, before the final reads
  int64_t endMs = 0;
  std::string setupError;  // the world did not come up: why
};

// Runs the schedule; false when the world could not be set up (the reason in
// out->setupError).
bool RunWorld(const Schedule& schedule, const WorldOptions& options, RunRecord* out);

}  // namespace qvn::sim::soak
