// qvn-perf handset-faults: the handset device handler over its serial engine
// with the simulated handset behind a line with faults.
#include "tools/qvn-perf/perf.h"

#include <algorithm>
#include <condition_variable>

#include "common/Properties.h"
#include "handset_handler/ComPortHandler.h"
#include "handset_handler/DH.h"
#include "handset_handler/IZyntraSender.h"
#include "handset_handler/MXKSerialCommunication.h"
#include "loggfunc/loggfunc.h"
#include "sim/faulty_line.h"
#include "sim/handset.h"

namespace qvn::perf {
namespace {

// What the device handler would send to the management service, counted.
class CountingSender : public handset::IZyntraSender {
 public:
  // Each Login appends its id, repeats included, so the vector keeps the order of arrival:
  // GarbledLines and ChangedAnswers sort the ids into expected and phantom ones, and SlowSwaps
  // reads back() for the latest. notify_all wakes any Wait so it can check its condition again.
  void SendLogin(const std::string& id, const std::string&, const std::string&) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_logins.push_back(id);
    m_changed.notify_all();
  }
  void SendLogout(const std::string& id) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_logouts.push_back(id);
    m_changed.notify_all();
  }
  // Only the count and the latest map are kept, so a reader takes m_values before its request and
  // treats a higher count as its own upload arriving.
  void SendKeyValueRequest(const std::map<std::string, std::string>& values) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_values;
    m_lastValues = values;
    m_changed.notify_all();
  }
  // Answers are keyed by request id; a second answer to the same id overwrites the first.
  void SendKeyValueResponse(uint32_t requestId, bool ok) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_responses[requestId] = ok;
    m_changed.notify_all();
  }
  void RespondDownload(uint32_t, bool, bool, int) override {}

  // Waits (real time) until `done` holds.
  template <typename Fn>
  bool Wait(Fn done, int seconds) {
    // The predicate runs with m_mutex held, so it may read the members directly. The result is
    // false only if `done` still fails after `seconds`.
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return done(); });
  }

  // m_mutex guards every member below; code outside the class locks it before reading them, as the
  // scenarios do.
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_logins;
  std::vector<std::string> m_logouts;
  int m_values = 0;
  std::map<std::string, std::string> m_lastValues;
  std::map<uint32_t, bool> m_responses;
};

// Questions the program put on the line, per second: its commands but the
// acknowledgements of dumped records.
class QuestionRate {
 public:
  // Only units sent to the device that start with '$' are counted, and "$IOK" units are excluded.
  // Each one goes into the bucket for its whole second, so ms 2500 lands in second 2.
  void Note(const qvn::sim::CarriedUnit& unit) {
    if (unit.direction != qvn::sim::LineDirection::kToDevice || unit.sent.empty() ||
        unit.sent[0] != '$' || unit.sent.compare(0, 4, "$IOK") == 0)
      return;
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_perSecond[unit.ms / 1000];
    ++m_total;
  }
  // The fullest one-second bucket; 0 when nothing was counted.
  int Most() {
    std::lock_guard<std::mutex> lock(m_mutex);
    int most = 0;
    for (const auto& [second, n] : m_perSecond) most = std::max(most, n);
    return most;
  }
  int Total() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_total;
  }

 private:
  std::mutex m_mutex;
  std::map<uint64_t, int> m_perSecond;
  int m_total = 0;
};

// The line is linked as this COM number, and Bench::Start writes the same number to the registry's
// ComPort value.
constexpr int kCom = 6;

// The engine's and device handler's log lines that tell what happened (every
// INFO and ERROR line, the identifications asked again, the swaps and the
// questions asked again), on stderr.
int TellingLines(int priority, uint32_t, const char* line) {
  const std::string text = line;
  // Lines below kLogInfo still get through when they mention an identification, a swap or a
  // question with no answer. Every other line is dropped.
  if (priority >= kLogInfo || text.find("identified as") != std::string::npos ||
      text.find("replaced by") != std::string::npos || text.find("No answer") != std::string::npos)
    std::fprintf(stderr, "%s\n", line);
  return 0;
}

// The line, the handset behind it and the device handler, set up.
struct Bench {
  // The line splits units at "\r", and its seed fixes the fault pattern. The callback counts every
  // carried unit in `rate`.
  explicit Bench(uint64_t seed)
      : line("\r", seed, [this](const qvn::sim::CarriedUnit& u) { rate.Note(u); }) {}

  bool Start(const std::string& defs) {
    InitAppDirectories();
    const std::string defDir = GetDefDirectory();
    std::ifstream in(defs + "/handset_1_4.def", std::ios::binary);
    std::ofstream out(defDir + "/handset_1_4.def", std::ios::binary);
    out << in.rdbuf();
    // The stream checks come after the copy, so a missing or unwritable def file is only seen
    // here. A failure returns before the registry, the handset or the handler are touched.
    if (!in || !out || !line.Ok() || !line.LinkAsComPort(kCom) || !line.Start()) return false;
    CRegistry(HKEY_LOCAL_MACHINE, handset::CMXKSerialCommunication::kSettingsKey)
        .SetDword("ComPort", kCom);
    handset = std::make_unique<qvn::sim::HandsetSim>(line.DeviceSide());
    handset->SetLineRate(handset::CComPortHandler::kBaudRate);
    if (!handset->Start()) return false;
    cdh = std::make_unique<handset::CDH>(&sender);
    cdh->Start();
    // Start-up counts as done once any Login arrives within 30 s, whatever its id.
    return sender.Wait([&] { return !sender.m_logins.empty(); }, 30);
  }
  void Stop() {
    // The device handler goes first, then the handset, then the line both of them sit on.
    cdh.reset();
    if (handset) handset->Stop();
    line.Stop();
  }

  // `rate` is declared before `line`, so it is built before the line's callback can reach it and
  // is destroyed after it.
  QuestionRate rate;
  qvn::sim::FaultyLine line;
  CountingSender sender;
  std::unique_ptr<qvn::sim::HandsetSim> handset;
  std::unique_ptr<handset::CDH> cdh;
};

// Writes and reads in turn for `seconds` on a line that garbles one
// character in `garbled` of the lines, both ways.
int GarbledLines(const std::string& defs, int seconds, double garbled) {
  Bench bench(65);
  if (!bench.Start(defs)) return 1;
  qvn::sim::LineFaults faults;
  faults.garbleUnit = garbled;
  // The same garbling rate applies both ways.
  bench.line.SetFaults(qvn::sim::LineDirection::kToDevice, faults);
  bench.line.SetFaults(qvn::sim::LineDirection::kToProgram, faults);
  int writes = 0, writesOk = 0, writesFailed = 0, writesRefused = 0;
  int reads = 0, readsWithValues = 0, readsRefused = 0, readsWrong = 0;
  // The value written last, and one whose write was answered failed since
  // (the handset may have taken it all the same).
  std::string written, tried;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  for (uint32_t id = 1; Clock::now() < end; ++id) {
    // The id doubles as the request id, and the volume cycles through its last digit: id 1 gives
    // "1" and id 10 gives "0".
    const std::string volume = std::to_string(id % 10);
    if (bench.cdh->SetParameters(id, {{"Volume", volume}}, false)) {
      ++writes;
      // No answer within 30 s counts the same as an answer of failure.
      bench.sender.Wait([&] { return bench.sender.m_responses.count(id) > 0; }, 30);
      std::lock_guard<std::mutex> lock(bench.sender.m_mutex);
      const auto it = bench.sender.m_responses.find(id);
      if (it != bench.sender.m_responses.end() && it->second) {
        ++writesOk;
        written = volume;
        tried.clear();
      } else {
        ++writesFailed;
        tried = volume;
      }
    } else {
      // A refused write is counted and the loop pauses 100 ms. The read below is still tried in
      // the same round.
      ++writesRefused;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    int before = 0;
    {
      std::lock_guard<std::mutex> lock(bench.sender.m_mutex);
      // The upload count before the read, so that only a later upload counts as this read's
      // answer.
      before = bench.sender.m_values;
    }
    if (bench.cdh->GetParameters()) {
      ++reads;
      if (bench.sender.Wait([&] { return bench.sender.m_values > before; }, 30)) {
        ++readsWithValues;
        std::lock_guard<std::mutex> lock(bench.sender.m_mutex);
        const auto it = bench.sender.m_lastValues.find("Volume");
        // Volume 5 is its default, which a read does not report.
        const std::string read = it == bench.sender.m_lastValues.end() ? "5" : it->second;
        // A read is counted wrong only once a write has succeeded, and only if it matches neither
        // that value nor a value whose write failed since. With written "3" and tried "4", a read
        // of "4" is not wrong.
        if (!written.empty() && read != written && read != tried) ++readsWrong;
      }
    } else {
      ++readsRefused;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  int logins = 0, phantoms = 0, logouts = 0;
  {
    std::lock_guard<std::mutex> lock(bench.sender.m_mutex);
    // Logins with id "123" are counted as expected; any other id counts as a phantom.
    for (const std::string& id : bench.sender.m_logins) (id == "123" ? logins : phantoms) += 1;
    logouts = static_cast<int>(bench.sender.m_logouts.size());
  }
  std::fprintf(g_out,
               "handset_faults=garbled lines %g\tseconds=%d\twrites=%d\twrites_ok=%d\t"
               "writes_failed=%d\twrites_refused=%d\treads=%d\treads_with_values=%d\t"
               "reads_refused=%d\treads_not_as_written=%d\tlogins=%d\tphantom_logins=%d\t"
               "logouts=%d\tquestions=%d\tmost_questions_a_second=%d\n",
               garbled, seconds, writes, writesOk, writesFailed, writesRefused, reads,
               readsWithValues, readsRefused, readsWrong, logins, phantoms, logouts,
               bench.rate.Total(), bench.rate.Most());
  std::fflush(g_out);
  bench.Stop();
  return 0;
}

// The handset idle for `seconds` on a line that changes one character in
// `changed` of its answers.
int ChangedAnswers(const std::string& defs, int seconds, double changed) {
  Bench bench(66);
  if (!bench.Start(defs)) return 1;
  qvn::sim::LineFaults faults;
  faults.garbleUnit = changed;
  // Only the handset's answers are changed; the program's questions reach it intact.
  bench.line.SetFaults(qvn::sim::LineDirection::kToProgram, faults);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  int logins = 0, phantoms = 0, logouts = 0;
  {
    std::lock_guard<std::mutex> lock(bench.sender.m_mutex);
    for (const std::string& id : bench.sender.m_logins) (id == "123" ? logins : phantoms) += 1;
    logouts = static_cast<int>(bench.sender.m_logouts.size());
  }
  std::fprintf(g_out,
               "handset_faults=changed answers %g\tseconds=%d\tlogins=%d\tphantom_logins=%d\t"
               "logouts=%d\tquestions=%d\tmost_questions_a_second=%d\n",
               changed, seconds, logins, phantoms, logouts, bench.rate.Total(),
               bench.rate.Most());
  std::fflush(g_out);
  bench.Stop();
  return 0;
}

// Handsets swapped on the open line every 10 s, the line answering 0.15-0.5 s
// late: from each swap to the Login of the one plugged in.
int SlowSwaps(const std::string& defs, int seconds) {
  Bench bench(67);
  if (!bench.Start(defs)) return 1;
  qvn::sim::LineFaults faults;
  faults.delayMinMs = 150;
  faults.delayMaxMs = 500;
  // Only the answers are delayed, each by 150 to 500 ms.
  bench.line.SetFaults(qvn::sim::LineDirection::kToProgram, faults);
  std::vector<long long> seenMs;
  int missed = 0;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  for (int swap = 0; Clock::now() < end; ++swap) {
    // The pause cycles through 7000, 7613, 8226, 8839 and 9452 ms, plus up to 20 s of waiting for
    // the Login below.
    std::this_thread::sleep_for(std::chrono::milliseconds(7000 + 613 * (swap % 5)));
    qvn::sim::HandsetSimOptions options;
    // The ids alternate between 456 and 123, so each swap brings a device that differs from the
    // one before.
    options.deviceId = swap % 2 == 0 ? "456" : "123";
    size_t logins = 0;
    {
      std::lock_guard<std::mutex> lock(bench.sender.m_mutex);
      // The Login count before the swap, so that a Login already received is not taken for the new
      // handset.
      logins = bench.sender.m_logins.size();
    }
    bench.handset->Stop();
    bench.handset = std::make_unique<qvn::sim::HandsetSim>(bench.line.DeviceSide(), options);
    bench.handset->SetLineRate(handset::CComPortHandler::kBaudRate);
    // Timing starts just before the new handset is started.
    const auto swapped = Clock::now();
    bench.handset->Start();
    const bool seen = bench.sender.Wait(
        [&] {
          // A swap counts as seen only if a Login arrived after the swap and the latest one
          // carries the new id.
          return bench.sender.m_logins.size() > logins &&
                 bench.sender.m_logins.back() == options.deviceId;
        },
        20);
    if (seen)
      seenMs.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - swapped)
                           .count());
    else
      ++missed;
  }
  // After sorting, index size/2 is the median: it is index 2 for both 5 and 4 values, the upper
  // middle when the count is even. When nothing was seen, both figures print -1.
  std::sort(seenMs.begin(), seenMs.end());
  std::fprintf(g_out,
               "handset_faults=swaps on a line 150-500 ms late\tseconds=%d\tswaps=%zu\t"
               "not_seen=%d\tseen_median_ms=%lld\tseen_most_ms=%lld\tlogouts=%zu\n",
               seconds, seenMs.size() + static_cast<size_t>(missed), missed,
               seenMs.empty() ? -1 : seenMs[seenMs.size() / 2],
               seenMs.empty() ? -1 : seenMs.back(), bench.sender.m_logouts.size());
  std::fflush(g_out);
  bench.Stop();
  return 0;
}

// A handset that answers every question with `answer`, for `seconds`.
int WrongAnswers(const std::string& defs, int seconds, const std::string& answer) {
  Bench bench(68);
  if (!bench.Start(defs)) return 1;
  for (const char* question : {"$ID", "$AppVersion", "$DataDump"})
    bench.handset->SetAnswers(question, {answer}, true);
  // One read is asked for, and its result is not checked. The questions that follow during the
  // sleep are counted by `rate`.
  bench.cdh->GetParameters();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  std::fprintf(g_out,
               "handset_faults=every answer %s\tseconds=%d\tquestions=%d\t"
               "most_questions_a_second=%d\tlogouts=%zu\n",
               answer.c_str(), seconds, bench.rate.Total(), bench.rate.Most(),
               bench.sender.m_logouts.size());
  std::fflush(g_out);
  bench.Stop();
  return 0;
}

}  // namespace

int HandsetFaults(const std::string& defs, int seconds, bool quick, const std::string& only) {
  // The sink is installed before any bench starts, so every scenario's log lines are filtered.
  LogSetLineSink(&TellingLines);
  // An empty `only` runs every scenario. A name that matches none runs nothing and returns 0.
  const auto runs = [&](const char* name) { return only.empty() || only == name; };
  if (runs("garbled") && GarbledLines(defs, seconds, 0.03) != 0) return 1;
  if (runs("changed") && ChangedAnswers(defs, seconds, 0.30) != 0) return 1;
  if (quick) return 0;
  if (runs("swaps") && SlowSwaps(defs, seconds) != 0) return 1;
  // Each wrong answer gets its own bench, capped at 30 seconds.
  for (const char* answer : {"@OK", ":00000001FF", "@KWEL_123"})
    if (runs("wrong") && WrongAnswers(defs, std::min(seconds, 30), answer) != 0) return 1;
  return 0;
}

}  // namespace qvn::perf
