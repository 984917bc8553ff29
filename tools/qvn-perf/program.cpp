// qvn-perf program: the pager program as a process.
#include "tools/qvn-perf/perf.h"

#include <algorithm>

#include "common/Registry.h"
#include "pager_handler/app/TRVSerialZyntraApp.h"
#include "sim/qvs.h"
#include "sim/qvs_exchange.h"

namespace qvn::perf {

int Program(const std::string& env, const std::string& binary, const std::string& defs,
            unsigned baud, int seconds, const std::string& keepLog) {
  ProgramRun run(env, "TRVSerialGtw", kTRVServiceName, 10178);
  if (!run.Prepare(binary, defs, {"pager_57x.def", "module_r410k.def"})) return 1;

  Link link(baud);
  if (!link.Prepare()) {
    std::fprintf(stderr, "qvn-perf: no pseudo-terminal\n");
    return 1;
  }
  CRegistry settings(HKEY_LOCAL_MACHINE, kTrvSettingsKey);
  settings.SetDword("BaudRate", 19200);
  settings.SetDword("Parity", 0);
  settings.SetDword("RackPos", 0);
  settings.SetString("PagerNumber", "12345678");
  // The second pager the program serves: the one at this rack position.
  settings.SetString("Rack", Link::kRack);
  settings.SetString("RackPosStr", "1");
  qvn::sim::QvsSim qvs;
  std::string error;
  if (!link.StartUnit() || !qvs.Start(&error)) {
    std::fprintf(stderr, "qvn-perf: cannot start the simulators: %s\n", error.c_str());
    return 1;
  }
  if (!run.StartTimed()) return 1;

  const auto login = [&](const std::string& id) {
    return qvs.WaitFor(
        [&](const qvn::sim::QvsRecord& r) {
          return r.kind == "request" && r.className == "Login" && r.orig.rfind(id + "@", 0) == 0;
        },
        std::chrono::seconds(120));
  };
  if (!login(Link::kSmallId)) {
    std::fprintf(stderr, "qvn-perf: the module was not announced\n");
    return 1;
  }
  // A memory the pager definition reads cleanly, so that every read takes
  // the program's normal path (no error lines for its beep codes). The pager
  // of the configured number is the one read alone; the program serves one
  // more pager, the one at the configured rack position, and the reads spread
  // over as many devices as are under way take it and the two modules too.
  link.sim->PlacePager(Link::kRack, 3, qvn::sim::SamplePagerMemory(0x12345678));
  link.sim->PlacePager(Link::kRack, 1, qvn::sim::SamplePagerMemory(0x12345600));
  const std::vector<std::string> devices = {"12345678", Link::kSmallId, "12345600",
                                            Link::kLargeId};
  for (const std::string& device : devices) {
    if (!login(device)) {
      std::fprintf(stderr, "qvn-perf: %s was not announced\n", device.c_str());
      return 1;
    }
  }
  // Whatever followed the announcements has settled.
  qvs.WaitIdle(std::chrono::seconds(10));
  run.MeasureIdle(seconds);

  const auto address = [](const std::string& device) {
    return device + "@127.0.0.1/TRVSerialGtw:10178";
  };
  const std::string to = address(devices.front());
  const auto readAll = [](uint32_t id) { return qvn::sim::QvsReadAllZml(id); };
  qvn::sim::QvsExchangeFigures warm;
  qvn::sim::QvsExchange(qvs, to, 20, 1, readAll, &warm);
  const std::string logFile = run.LogFile();
  const auto refusedUploads = [&] {
    return qvn::sim::CountInFile(logFile, "Failed to send keyValueRequest to QVS");
  };
  // The keyValueResponse that answers each read is a message of its own, and
  // it can be refused for the same reason as an upload.
  const auto refusedResponses = [&] {
    return qvn::sim::CountInFile(logFile, "Failed to send keyValueResponse");
  };
  const auto zlnTimeouts = [&] { return qvn::sim::CountInFile(logFile, "ZLN timeout"); };
  // Every message of the program's own refused or given up is one such line.
  const auto ownLost = [&] {
    return qvn::sim::CountInFile(logFile, "not sent to QVS") +
           qvn::sim::CountInFile(logFile, "not delivered to QVS") +
           qvn::sim::CountInFile(logFile, "Failed to send held-back");
  };
  // What a pager memory its definition cannot read would log on every read.
  const auto beepErrors = [&] {
    return qvn::sim::CountInFile(logFile, "Corrupt beep end pointer");
  };
  const auto uploadsSent = [&] {
    const std::vector<qvn::sim::QvsRecord> records = qvs.Records();
    return static_cast<size_t>(
        std::count_if(records.begin(), records.end(), [](const qvn::sim::QvsRecord& r) {
          return r.kind == "request" && r.className == "keyValueRequest";
        }));
  };
  // The uploads that a burst started arrive until a second passes without one.
  const auto uploadsSettled = [&] {
    size_t last = uploadsSent();
    for (int i = 0; i < 60; ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const size_t now = uploadsSent();
      if (now == last) return now;
      last = now;
    }
    return last;
  };
  // First a service that answers as a management service does (an
  // Acceptance, and a Completion where one is asked for), then one that
  // answers with an Acceptance only.
  struct Service {
    const char* label;
    bool completion;
  };
  for (const Service& service : {Service{"acceptance+completion", true},
                                 Service{"acceptance-only", false}}) {
    qvs.SetAnswerCompletion(service.completion);
    for (const bool spread : {false, true}) {
      for (size_t window : {size_t{1}, size_t{8}, size_t{32}}) {
        const int refusedBefore = refusedUploads();
        const int responsesBefore = refusedResponses();
        const int timeoutsBefore = zlnTimeouts();
        const int beepErrorsBefore = beepErrors();
        const int lostBefore = ownLost();
        const size_t uploadsBefore = uploadsSettled();
        // Spread: request n goes to device (n - 1) modulo the number under way.
        const auto toOf = [&](uint32_t n) {
          return spread ? address(devices[(n - 1) % std::min(window, devices.size())]) : to;
        };
        qvn::sim::QvsExchangeFigures f;
        if (!qvn::sim::QvsExchange(qvs, toOf, 500, window, readAll, &f)) {
          std::fprintf(stderr, "qvn-perf: requests to the program timed out\n");
          if (!keepLog.empty()) CopyFile(logFile, keepLog, 0644);
          return 1;
        }
        const size_t delivered = uploadsSettled() - uploadsBefore;
        std::fprintf(g_out,
                     "qvs=TRVSerialGtw\tservice=%s\tdevices=%s\tbaud=%u\twindow=%zu\t"
                     "requests=%zu\trequests_refused=%zu\trequests_per_s=%.1f\tmedian_ms=%.3f\t"
                     "p99_ms=%.3f\tuploads_refused=%d\tzln_timeouts=%d\tuploads_delivered=%zu\t"
                     "beep_errors=%d\tresponses_refused=%d\town_messages_lost=%d\n",
                     service.label, spread ? "spread" : "one", baud, window, f.completed,
                     f.refused, f.perSecond, f.medianMs, f.p99Ms, refusedUploads() - refusedBefore,
                     zlnTimeouts() - timeoutsBefore, delivered, beepErrors() - beepErrorsBefore,
                     refusedResponses() - responsesBefore, ownLost() - lostBefore);
        std::fflush(g_out);
      }
    }
  }

  // The deliveries and resends that the burst started have run out.
  qvs.WaitIdle(std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::seconds(20));
  const bool ended = run.TimeShutdown();
  qvs.Stop();
  if (!keepLog.empty() && !CopyFile(logFile, keepLog, 0644)) {
    std::fprintf(stderr, "qvn-perf: cannot copy the log to %s\n", keepLog.c_str());
    return 1;
  }
  return ended ? 0 : 1;
}

}  // namespace qvn::perf
