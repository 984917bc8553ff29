// qvn-soak: the real pager and handset programs under a hostile schedule drawn
// from a seed, against the simulated central unit, handset and management
// service, and the invariants a peer relies on checked from what the service
// and the simulators saw (sim/soak_check.h). It runs in a private temporary
// folder of its own and binds the programs' fixed UDP ports, so it belongs in
// a network namespace of its own (tools/soak.sh sees to that).
//
//   qvn-soak [--seed N] [--minutes M | --seconds S] [--settle S]
//            [--program pager|handset|both] [--schedule] [--quiet]
//            [--keep DIR] [--pager-program PATH] [--handset-program PATH]
//            [--rss-bound MIB]
//
// --seed draws the schedule (default 1); --minutes/--seconds is the fault
// time (default 60 s), --settle the quiet time after it (default 40 s), before
// every present device is read once more. --schedule prints the schedule
// and ends without running it. --keep copies the programs' logs, the
// service's record (JSON lines), the requests, the devices' comings and
// goings and what the lines changed (with the handset's questions and
// answers) to DIR.
// --pager-program and --handset-program soak other builds of the programs
// (a sanitizer build's, say) than the ones built beside this tool;
// --rss-bound raises the bound on their resident memory (default 200 MiB;
// a sanitizer build's programs hold far more).
// Exit status: 0 every invariant held, 1 one failed (the report names which,
// with its evidence, the seed and the schedule), 2 bad arguments, 3 the world
// did not come up.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/paths.h"
#include "sim/soak_check.h"
#include "sim/soak_schedule.h"
#include "sim/soak_world.h"
#include "sim/temp_dir.h"

namespace {

using namespace qvn::sim::soak;

void Usage(FILE* to) {
  std::fprintf(to,
               "usage: qvn-soak [--seed N] [--minutes M | --seconds S] [--settle S]\n"
               "                [--program pager|handset|both] [--schedule] [--quiet] [--keep DIR]\n"
               "                [--pager-program PATH] [--handset-program PATH] [--rss-bound MIB]\n");
}

bool Number(const char* text, long long low, long long high, long long* out) {
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(text, &end, 10);
  if (errno != 0 || !end || *end != '\0' || end == text || n < low || n > high) return false;
  *out = n;
  return true;
}

std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

void Keep(const std::string& dir, const RunRecord& run) {
  qvn::platform::MakeDirs(dir);
  const std::string data = qvn::platform::XdgDataHome() + "/KORL/Quorvane/log/";
  for (const char* log : {"TRVSerialGtw1.log", "MXKSerialGtw1.log"}) {
    const std::string content = qvn::sim::ReadFile(data + log);
    if (!content.empty()) qvn::sim::WriteFile(dir + "/" + log, content);
  }
  std::ofstream records(dir + "/service.jsonl");
  for (const qvn::sim::QvsRecord& r : run.records) {
    records << "{\"seq\":" << r.seq << ",\"ms\":" << static_cast<long long>(r.ms) << ",\"kind\":"
            << qvn::sim::JsonQuote(r.kind) << ",\"refId\":" << qvn::sim::JsonQuote(r.refId)
            << ",\"orig\":" << qvn::sim::JsonQuote(r.orig) << ",\"class\":"
            << qvn::sim::JsonQuote(r.className) << ",\"type\":" << qvn::sim::JsonQuote(r.type)
            << ",\"code\":" << r.code << ",\"zml\":" << qvn::sim::JsonQuote(r.zml) << "}\n";
  }
  std::ofstream requests(dir + "/requests.txt");
  for (const ServiceRequest& q : run.requests) {
    requests << q.KindText() << " id " << q.id << " to " << q.device;
    for (const auto& [k, v] : q.values) requests << " " << k << "=" << v;
    for (const ServiceRequest::Sending& s : q.sendings)
      requests << " | " << s.refId << " sent " << s.sentMs << " " << s.type << " " << s.code
               << " at " << s.answeredMs;
    requests << (q.abandoned ? " | given up" : "") << "\n";
  }
  std::ofstream lines(dir + "/lines.txt");
  for (const UnitNote& u : run.units) {
    lines << u.ms << " " << ProgramName(u.program)
          << (u.unit.direction == qvn::sim::LineDirection::kToDevice ? " >dev " : " >prog ")
          << Printable(u.unit.sent);
    if (u.unit.delivered != u.unit.sent) lines << "  AS  " << Printable(u.unit.delivered);
    lines << "\n";
  }
  std::ofstream devices(dir + "/devices.txt");
  for (const Presence& p : run.presence)
    devices << p.ms << " " << p.device << " " << (p.present ? "present" : "gone") << " " << p.why
            << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  long long seed = 1, faultSeconds = 60, settleSeconds = 40, rssMib = 200;
  bool scheduleOnly = false, quiet = false;
  std::string program = "both", keep;
  std::string pagerProgram = QVN_SOAK_PAGER_PROGRAM, handsetProgram = QVN_SOAK_HANDSET_PROGRAM;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    long long n = 0;
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else if (a == "--schedule") {
      scheduleOnly = true;
    } else if (a == "--quiet") {
      quiet = true;
    } else if (a == "--seed" && value && Number(value, 0, 1LL << 62, &seed)) {
      ++i;
    } else if (a == "--minutes" && value && Number(value, 1, 24 * 60, &n)) {
      faultSeconds = n * 60;
      ++i;
    } else if (a == "--seconds" && value && Number(value, 5, 24 * 3600, &n)) {
      faultSeconds = n;
      ++i;
    } else if (a == "--settle" && value && Number(value, 20, 3600, &n)) {
      settleSeconds = n;
      ++i;
    } else if (a == "--program" && value &&
               (!std::strcmp(value, "pager") || !std::strcmp(value, "handset") ||
                !std::strcmp(value, "both"))) {
      program = value;
      ++i;
    } else if (a == "--keep" && value) {
      keep = value;
      ++i;
    } else if (a == "--rss-bound" && value && Number(value, 16, 1 << 20, &rssMib)) {
      ++i;
    } else if (a == "--pager-program" && value) {
      pagerProgram = value;
      ++i;
    } else if (a == "--handset-program" && value) {
      handsetProgram = value;
      ++i;
    } else {
      std::fprintf(stderr, "qvn-soak: bad argument %s\n", a.c_str());
      Usage(stderr);
      return 2;
    }
  }
  ScheduleOptions options;
  options.pager = program != "handset";
  options.handset = program != "pager";
  options.faultMs = static_cast<int>(faultSeconds * 1000);
  options.settleMs = static_cast<int>(settleSeconds * 1000);
  const Schedule schedule = DrawSchedule(static_cast<uint64_t>(seed), options);
  if (scheduleOnly) {
    std::fputs(schedule.Text().c_str(), stdout);
    return 0;
  }
  WorldOptions world;
  world.pagerProgram = pagerProgram;
  world.handsetProgram = handsetProgram;
  world.definitions = QVN_SOAK_DEFINITIONS;
  world.progress = quiet ? nullptr : stderr;
  RunRecord run;
  const bool ran = RunWorld(schedule, world, &run);
  Bounds bounds;
  bounds.rssKb = rssMib * 1024;
  const Verdict verdict = ran ? Check(run, bounds) : Verdict{};
  if (!keep.empty()) Keep(keep, run);
  std::fputs(Report(run, verdict, false).c_str(), stdout);
  if (!ran) return 3;
  return verdict.Held() ? 0 : 1;
}
