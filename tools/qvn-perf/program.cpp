// qvn-perf program: the pager program as a process.
#include "tools/qvn-perf/perf.h"

#include <dirent.h>

#include <fstream>
#include <mutex>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "common/Registry.h"
#include "pager_handler/app/TRVSerialZyntraApp.h"
#include "sim/qvs.h"
#include "sim/qvs_exchange.h"
#include "sim/thread_cost.h"
#include "zml_data/KeyValueData.h"

namespace qvn::perf {

namespace {

// Counts the lines of the program's two log files that hold each text, as
// they are written: the files take turns, each emptied when it is taken up
// again, so counting a file once at the end would miss what was written
// before it was emptied.
class LogWatch {
 public:
  LogWatch(std::string base, std::vector<std::string> texts)
      : m_base(std::move(base)), m_texts(std::move(texts)), m_counts(m_texts.size()) {
    m_thread = std::thread([this] {
      while (!m_stop) {
        Poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      Poll();
    });
  }
  ~LogWatch() {
    m_stop = true;
    m_thread.join();
  }
  // Lines with text n seen so far.
  int Count(size_t n) {
    Poll();
    std::lock_guard<std::mutex> lock(m_lock);
    return m_counts[n];
  }

 private:
  void Poll() {
    std::lock_guard<std::mutex> lock(m_lock);
    for (int file = 0; file < 2; ++file) {
      std::ifstream in(m_base + std::to_string(file + 1) + ".log", std::ios::binary);
      if (!in) continue;
      in.seekg(0, std::ios::end);
      const std::streamoff size = in.tellg();
      if (size < m_offsets[file]) m_offsets[file] = 0;  // emptied and begun again
      in.seekg(m_offsets[file]);
      std::string line;
      while (std::getline(in, line)) {
        if (in.eof()) break;  // a line still being written: read it whole next time
        m_offsets[file] = in.tellg();
        for (size_t n = 0; n < m_texts.size(); ++n)
          if (line.find(m_texts[n]) != std::string::npos) ++m_counts[n];
      }
    }
  }

  const std::string m_base;
  const std::vector<std::string> m_texts;
  std::mutex m_lock;
  std::vector<int> m_counts;
  std::streamoff m_offsets[2] = {0, 0};
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace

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
  const std::string pager = devices.front();
  qvs.SetAnswerCompletion(true);
  qvn::sim::QvsExchangeFigures warm;
  qvn::sim::QvsExchange(qvs, address(pager), 20, 1,
                        [](uint32_t n) { return qvn::sim::QvsReadAllZml(n); }, &warm);
  const std::string logFile = run.LogFile();
  // Lines of the program's log: what the trees before this one refused at
  // DEBUG, a Login or Logout its sender refused (every tree logs it so), and
  // every message of the program's own refused or given up.
  enum { kUploads, kResponses, kLogins, kNotSent, kNotDelivered, kHeldBack, kReplaced };
  LogWatch log(logFile.substr(0, logFile.size() - std::string("1.log").size()),
               {"Failed to send keyValueRequest to QVS", "Failed to send keyValueResponse",
                "Failed to send Login (action = ", "not sent to QVS", "not delivered to QVS",
                "Failed to send held-back", "replaced by a later login state"});
  const auto refusedUploads = [&] { return log.Count(kUploads); };
  const auto refusedResponses = [&] { return log.Count(kResponses); };
  const auto loginsRefused = [&] { return log.Count(kLogins); };
  const auto ownLost = [&] {
    return log.Count(kNotSent) + log.Count(kNotDelivered) + log.Count(kHeldBack);
  };
  const auto fromDevice = [](const qvn::sim::QvsRecord& r, const std::string& device) {
    return r.orig.rfind(device + "@", 0) == 0;
  };
  const auto zmlId = [](const std::string& zml) {
    const size_t at = zml.find(" id=\"");
    return at == std::string::npos
               ? 0u
               : static_cast<uint32_t>(std::strtoul(zml.c_str() + at + 5, nullptr, 16));
  };
  // The pager's Login and Logout states at the service after `after`, in order.
  const auto pagerStates = [&](uint64_t after) {
    std::vector<bool> in;
    for (const qvn::sim::QvsRecord& r : qvs.Records())
      if (r.seq > after && r.kind == "request" && r.className == "Login" && fromDevice(r, pager))
        in.push_back(r.zml.find("<Action>Logout</Action>") == std::string::npos);
    return in;
  };

  // Waits until the pager's last state at the service is in its rack and
  // `missing` (what is still to come) is 0, or until neither has moved for
  // 20 s; at most five minutes.
  const auto settle = [&](const std::function<size_t()>& missing) {
    const auto start = Clock::now();
    auto moved = start;
    size_t lastMissing = ~size_t{0};
    size_t lastStates = 0;
    while (Clock::now() - start < std::chrono::minutes(5) &&
           Clock::now() - moved < std::chrono::seconds(20)) {
      const std::vector<bool> states = pagerStates(0);
      const size_t now = missing();
      if (!states.empty() && states.back() && now == 0) break;
      if (now != lastMissing || states.size() != lastStates) moved = Clock::now();
      lastMissing = now;
      lastStates = states.size();
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    qvs.WaitIdle(std::chrono::seconds(10));
  };

  // Rows of reads, one pager's or spread over the devices, with 1, 8 and 32
  // under way, each for `kRowSeconds` while the pager leaves its rack for a
  // second every three; then what the service got once all has settled.
  constexpr int kRowSeconds = 12;
  constexpr int kCycleMs = 3000;
  constexpr int kOutMs = 1000;
  uint32_t nextId = 0x1000;
  for (const bool spread : {false, true}) {
    for (size_t window : {size_t{1}, size_t{8}, size_t{32}}) {
      const int uploadsBefore = refusedUploads();
      const int responsesBefore = refusedResponses();
      const int lostBefore = ownLost();
      const int loginsRefusedBefore = loginsRefused();
      // Login states the sender replaced before they went (this tree only).
      const int replacedBefore = log.Count(kReplaced);
      const uint64_t mark = qvs.LastSeq();
      const auto deviceOf = [&](uint32_t n) {
        return spread ? devices[(n - 1) % std::min(window, devices.size())] : pager;
      };
      // The pager in and out of its rack meanwhile.
      std::atomic<bool> stop{false};
      int moves = 0;
      std::thread cycler([&] {
        const auto pause = [&](int ms) {
          for (int slept = 0; slept < ms && !stop; slept += 50)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        };
        while (!stop) {
          pause(kCycleMs - kOutMs);
          if (stop) break;
          link.sim->RemovePager(Link::kRack, 3);
          ++moves;
          pause(kOutMs);
          link.sim->PlacePager(Link::kRack, 3, qvn::sim::SamplePagerMemory(0x12345678));
          ++moves;
        }
      });
      std::vector<qvn::sim::QvsExchangeFigures::Answer> answers;
      std::map<uint32_t, std::string> deviceOfId;
      std::vector<double> latencies;
      const auto rowStart = Clock::now();
      // A row whose answers stopped coming is cut short and told so.
      bool cut = false;
      while (Clock::now() - rowStart < std::chrono::seconds(kRowSeconds)) {
        const uint32_t base = nextId;
        const size_t chunk = std::max<size_t>(50, window * 4);
        nextId += static_cast<uint32_t>(chunk);
        qvn::sim::QvsExchangeFigures f;
        cut = !qvn::sim::QvsExchange(
            qvs, [&](uint32_t n) { return address(deviceOf(n)); }, chunk, window,
            [&](uint32_t n) { return qvn::sim::QvsReadAllZml(base + n - 1); }, &f);
        for (qvn::sim::QvsExchangeFigures::Answer a : f.answers) {
          deviceOfId[base + a.n - 1] = deviceOf(a.n);
          a.n = base + a.n - 1;
          answers.push_back(a);
          if (a.code == 200) latencies.push_back(a.ms);
        }
        if (cut) break;
      }
      stop = true;
      cycler.join();
      if (cut) std::fprintf(stderr, "qvn-perf: answers stopped coming; the row is cut short\n");
      const double rowSeconds = std::chrono::duration<double>(Clock::now() - rowStart).count();
      // Settled: the pager is back in its rack at the service and every read
      // answered Completion has its keyValueResponse (over the line it comes
      // once the device has given its values); or nothing of that has moved
      // for 20 s; at most five minutes.
      settle([&] {
        std::set<uint32_t> responded;
        for (const qvn::sim::QvsRecord& r : qvs.Records())
          if (r.seq > mark && r.kind == "request" && r.className == "keyValueResponse")
            responded.insert(zmlId(r.zml));
        size_t missing = 0;
        for (const auto& a : answers)
          if (a.code == 200 && !responded.count(a.n)) ++missing;
        return missing;
      });
      // Logins and Logouts unseen: the pager's moves that no change of its
      // state at the service tells (it was in before the row). A move the
      // program did not notice (its engine busy through a short absence) has
      // no message; one the program refused is counted from its log.
      const std::vector<bool> states = pagerStates(mark);
      int changes = 0;
      // States out of turn: a Login after a Login or a Logout after a Logout
      // (the other between them never came), and a pager left out of its
      // rack at the end. An absence the program did not notice leaves the
      // turns as they were; a Login or Logout lost does not.
      int outOfTurn = 0;
      bool was = true;
      for (const bool in : states) {
        if (in != was) {
          ++changes;
        } else {
          ++outOfTurn;
        }
        was = in;
      }
      if (!was) ++outOfTurn;
      const int loginsUnseen = std::max(0, moves - changes);
      // Results lost after a 200: reads answered Completion whose
      // keyValueResponse never came.
      std::map<uint32_t, uint64_t> responded;  // read id -> its keyValueResponse's record
      std::vector<uint64_t> pagerUploads;
      for (const qvn::sim::QvsRecord& r : qvs.Records()) {
        if (r.seq <= mark || r.kind != "request") continue;
        if (r.className == "keyValueResponse") responded.emplace(zmlId(r.zml), r.seq);
        if (r.className == "keyValueRequest" && fromDevice(r, pager)) pagerUploads.push_back(r.seq);
      }
      // Reads of the pager from the image the program holds whose values
      // came after their Completion: the pager's last upload before a read's
      // keyValueResponse (which follows its values) came after the read's
      // Completion, with no Login of the pager between them. (With one, the
      // program did not hold the pager when it answered, and the read waited
      // for the pager's own read in the rack, as a read over the line does,
      // Completion first.)
      std::vector<uint64_t> pagerLogins;
      for (const qvn::sim::QvsRecord& r : qvs.Records())
        if (r.seq > mark && r.kind == "request" && r.className == "Login" &&
            fromDevice(r, pager) && r.zml.find("<Action>Login</Action>") != std::string::npos)
          pagerLogins.push_back(r.seq);
      size_t answered200 = 0, refused320 = 0, failed = 0, resultsLost = 0, valuesLate = 0;
      for (const auto& a : answers) {
        if (a.code == 320) {
          ++refused320;
        } else if (a.code != 200) {
          ++failed;
        }
        if (a.code != 200) continue;
        ++answered200;
        const auto response = responded.find(a.n);
        if (response == responded.end()) {
          ++resultsLost;
          continue;
        }
        if (deviceOfId[a.n] != pager) continue;
        const auto upload =
            std::lower_bound(pagerUploads.begin(), pagerUploads.end(), response->second);
        if (upload != pagerUploads.begin() && *std::prev(upload) < a.seq) continue;
        const uint64_t values = upload == pagerUploads.begin() ? response->second : *std::prev(upload);
        const auto login = std::upper_bound(pagerLogins.begin(), pagerLogins.end(), a.seq);
        if (login != pagerLogins.end() && *login < values) continue;
        ++valuesLate;
      }
      std::sort(latencies.begin(), latencies.end());
      const auto percentile = [&](double p) {
        return latencies.empty() ? 0.0
                                 : latencies[std::min(latencies.size() - 1,
                                                      static_cast<size_t>(p * static_cast<double>(
                                                                                   latencies.size() - 1) +
                                                                          0.5))];
      };
      std::fprintf(g_out,
                   "qvs=TRVSerialGtw\tservice=acceptance+completion\tdevices=%s\tbaud=%u\t"
                   "window=%zu\trequests=%zu\tanswered_200=%zu\trequests_refused=%zu\t"
                   "failed=%zu\trequests_per_s=%.1f\tmedian_ms=%.3f\tp99_ms=%.3f\tmoves=%d\t"
                   "logins_unseen=%d\tstates_out_of_turn=%d\tlogins_replaced=%d\tlogins_refused=%d\tresults_lost=%zu\t"
                   "values_after_completion=%zu\tcut=%d\t"
                   "uploads_refused=%d\tresponses_refused=%d\town_messages_lost=%d\n",
                   spread ? "spread" : "one", baud, window, answers.size(), answered200,
                   refused320, failed, static_cast<double>(answered200) / rowSeconds,
                   percentile(0.5), percentile(0.99), moves, loginsUnseen, outOfTurn,
                   log.Count(kReplaced) - replacedBefore,
                   loginsRefused() - loginsRefusedBefore, resultsLost, valuesLate, cut ? 1 : 0,
                   refusedUploads() - uploadsBefore, refusedResponses() - responsesBefore,
                   ownLost() - lostBefore);
      std::fflush(g_out);
    }
  }

  // System calls and CPU of the program's threads a request, one under way,
  // the pager in its rack and nothing else going on, counted apart from the
  // timed rows: reads of the pager, and keyValueResponses, which the program
  // answers with a Completion only.
  const auto threads = [&] {
    std::vector<pid_t> ids;
    const std::string task = "/proc/" + std::to_string(run.Pid()) + "/task";
    if (DIR* d = opendir(task.c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
      closedir(d);
    }
    return ids;
  };
  struct Counted {
    const char* what;
    std::function<std::string(uint32_t)> zml;
  };
  const Counted counted[] = {
      {"read", [](uint32_t n) { return qvn::sim::QvsReadAllZml(0x90000 + n); }},
      {"answer",
       [](uint32_t n) {
         vlCommonClasses::CKeyValueResponseData response;
         response.SetId(0x90000 + n);
         response.objectName = "parameter";
         response.overallStatus = 200;
         return response.ToString();
       }},
  };
  for (const Counted& c : counted) {
    settle([] { return size_t{0}; });
    const std::vector<pid_t> ids = threads();
    const qvn::sim::ThreadCostFigures cpu0 = qvn::sim::ThreadCostSoFar(ids);
    qvn::sim::SyscallCounter syscalls(ids);
    qvn::sim::QvsExchangeFigures f;
    const bool complete = qvn::sim::QvsExchange(qvs, address(pager), 300, 1, c.zml, &f);
    const double n = static_cast<double>(std::max<size_t>(f.completed, 1));
    const qvn::sim::ThreadCostFigures cpu1 = qvn::sim::ThreadCostSoFar(ids);
    std::fprintf(g_out,
                 "counted=TRVSerialGtw\trequest=%s\tbaud=%u\twindow=1\trequests=%zu\tcut=%d\t"
                 "median_ms=%.3f\tsyscalls_per_request=%.2f\tcpu_us_per_request=%.1f\n",
                 c.what, baud, f.completed, complete ? 0 : 1, f.medianMs,
                 syscalls.Counting() ? syscalls.Count() / n : -1.0,
                 (cpu1.cpuUs - cpu0.cpuUs) / n);
    std::fflush(g_out);
  }

  // The deliveries and resends that the burst started have run out.
  qvs.WaitIdle(std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::seconds(20));
  const bool ended = run.TimeShutdown();
  qvs.Stop();
  // The log's other file goes beside it, when there is one.
  if (!keepLog.empty()) {
    const std::string other = logFile.substr(0, logFile.size() - 5) + "2.log";
    if (access(other.c_str(), R_OK) == 0) CopyFile(other, keepLog + ".2", 0644);
  }
  if (!keepLog.empty() && !CopyFile(logFile, keepLog, 0644)) {
    std::fprintf(stderr, "qvn-perf: cannot copy the log to %s\n", keepLog.c_str());
    return 1;
  }
  return ended ? 0 : 1;
}

}  // namespace qvn::perf
