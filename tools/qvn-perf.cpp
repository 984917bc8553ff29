// qvn-perf: system-level measurements of the pager link and of both device
// handler programs, for tools/perf-report.
//
//   qvn-perf serial [--baud N] [--quick]
//     The pager serial engine against the simulated central unit on a
//     pseudo-terminal, the unit paced at the line rate in both directions. A
//     full pager read and write and module reads and writes of 4 KiB and
//     64 KiB (--quick: without 64 KiB). One line per transfer, tab-separated
//     key=value pairs; --blocks adds one line per block with its latency.
//   qvn-perf idle [--seconds N] [--baud N]
//     The engine in a child process, connected to the unit and idle: its CPU
//     time, context switches (all threads) and resident memory over N seconds,
//     and the bytes on the line meanwhile.
//   qvn-perf program --program PATH [--defs DIR] [--seconds N] [--baud N]
//                    [--keep-log FILE]
//     The pager program as a process in a private folder, with the simulated
//     central unit (one module, then a pager in its rack) on COM1 and the
//     simulated management service on its port: time from the start to its
//     first datagram (the host-attendant registration), its idle cost once
//     the module and the pager are announced, requests per second and
//     latency of reads of the announced pager (request datagram to
//     Completion; one and eight under way) with the value uploads it had to
//     refuse meanwhile, and, settled again, the time from SIGTERM to its exit.
//     --keep-log copies the program's log file to FILE before the private
//     folder is removed, to see what the refusals went with.
//   qvn-perf handset-serial
//     The handset serial engine against the simulated handset on a
//     pseudo-terminal, paced at 57600 baud in both directions: a parameter
//     read (dump), a full parameter write and a 64 KiB firmware download, each
//     with its time, the bytes on the line and the minimum (the record lines
//     that carry the data, with their line ends).
//   qvn-perf handset --program PATH [--defs DIR] [--seconds N]
//     The handset program the same way, with the simulated handset on COM5
//     at the program's line rate: start-up to its first datagram, idle cost
//     once the handset has logged in, SIGTERM to exit.
//
// The engine's own log goes to a log file in a private temporary folder, as in
// the program; nothing of it reaches stdout.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/Registry.h"
#include "handset_handler/ComPortHandler.h"
#include "handset_handler/MXKSerialCommunication.h"
#include "handset_handler/app/MXKSerialZyntraApp.h"
#include "loggfunc/loggfunc.h"
#include "pager_handler/IntelHex.h"
#include "pager_handler/TRVSerialCommunication.h"
#include "pager_handler/TrvBlocks.h"
#include "pager_handler/TrvStream.h"
#include "pager_handler/app/TRVSerialZyntraApp.h"
#include "tests/sim/central_unit.h"
#include "tests/sim/handset.h"
#include "tests/sim/line_rate.h"
#include "tests/sim/pty.h"
#include "tests/sim/qvs.h"
#include "tests/sim/qvs_exchange.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

FILE* g_out = stdout;  // the results; stdout itself gets the log echo
bool g_blocks = false;  // also each block's latency

long long NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

class Listener : public ICommunicationListener {
 public:
  void RemoveAllDevices() override {}
  void OnDeviceAdded(const std::string&, const std::string&, const std::string&,
                     const std::string&, const std::string&, const std::string&) override {}
  void OnDeviceRemoved(const std::string&) override {}
  void OnParameters(const std::string&, const CIntelHex& hex, bool) override {
    CCircularBuffer data(64);
    hex.GetData(data, true);
    Done(true, data.PeekString(data.GetLength()));
  }
  void OnParametersFailed(const std::string&) override { Done(false, ""); }
  void OnParametersSet(const std::string&, const std::string&) override { Done(true, ""); }
  void OnParametersSetFailed(const std::string&, const std::string&) override { Done(false, ""); }
  void OnStatusInfoFormat(const std::string&, const char*, ...) override {}
  void OnStatusInfoText(const std::string&, const std::string&) override {}
  void OnStatusInfo(const std::string&) override {}
  void OnProgressInfoFormat(const std::string&, const char*, ...) override {}
  void OnProgressInfo(const std::string&) override {}

  int Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
  }
  // Waits for the result after `count`; false on a failure or time-out.
  bool Wait(int count, int seconds, std::string* data = nullptr) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return m_count > count; }))
      return false;
    if (data) *data = m_data;
    return m_ok;
  }

 private:
  void Done(bool ok, std::string data) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_count;
    m_ok = ok;
    m_data = std::move(data);
    m_changed.notify_all();
  }
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_count = 0;
  bool m_ok = false;
  std::string m_data;
};

std::string Pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + 7 + seed * 13 + i / 251);
  return bytes;
}

// A pager image whose number (bytes 0x12-0x15 backwards) is 12345678.
std::string PagerImage(unsigned seed) {
  std::string image = Pattern(256, seed);
  const char number[] = {0x78, 0x56, 0x34, 0x12};
  image.replace(0x12, 4, number, 4);
  return image;
}

CIntelHex ImageOf(uint32_t start, const std::string& bytes) {
  CCircularBuffer data(bytes.data(), static_cast<int>(bytes.size()));
  CIntelHex hex;
  hex.AddBinary(start, data);
  return hex;
}

// Every byte string on the line, with when it was there: received ones
// (from the program) when the unit read them, sent ones when their last
// character was on the line.
class Trace {
 public:
  struct Entry {
    long long ns;
    bool fromDevice;
    std::string bytes;
  };
  void Add(bool fromDevice, const std::string& bytes) {
    const long long now = NowNs();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_on) m_entries.push_back({now, fromDevice, bytes});
  }
  void Begin() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.clear();
    m_on = true;
  }
  std::vector<Entry> End() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_on = false;
    return std::move(m_entries);
  }

 private:
  std::mutex m_mutex;
  bool m_on = false;
  std::vector<Entry> m_entries;
};

// What one direction carried, unit by unit.
struct DirectionCount {
  size_t bytes = 0;
  size_t frames = 0;
  size_t acks = 0;
  size_t naks = 0;
  size_t bad = 0;
  size_t dataFrames = 0;     // frames with a data field (key 18)
  size_t dataMinimum = 0;    // their framing, the key and the record text, and an ACK each
  size_t otherFrames = 0;    // frames that are not mails (supervision, keep-alive)
  size_t repeatedFrames = 0; // the same frame sent again
};

constexpr uint8_t kDataKey = 0x18;
// EOT, sequence (2), second byte (2), SOH, id (2), STX, ETX, checksum.
constexpr size_t kFrameFraming = 11;
constexpr size_t kAckLength = 3;

DirectionCount CountUnits(const std::vector<Trace::Entry>& trace, bool fromDevice) {
  DirectionCount c;
  CCircularBuffer rx(256);
  TrvStreamState state;
  std::string lastFrame;
  for (const Trace::Entry& e : trace) {
    if (e.fromDevice != fromDevice) continue;
    c.bytes += e.bytes.size();
    rx.Append(reinterpret_cast<const uint8_t*>(e.bytes.data()), static_cast<int>(e.bytes.size()));
    for (;;) {
      const std::string before = rx.PeekString(rx.GetLength());
      CTrvBaseBlock block;
      const TrvUnit unit = TrvNextUnit(rx, block, state);
      if (unit == TrvUnit::kNone) break;
      const std::string taken = before.substr(0, before.size() - static_cast<size_t>(rx.GetLength()));
      switch (unit) {
        case TrvUnit::kAck: ++c.acks; break;
        case TrvUnit::kNak: ++c.naks; break;
        case TrvUnit::kBadFrame: ++c.bad; break;
        case TrvUnit::kFrame: {
          ++c.frames;
          // The sequence number makes a new frame differ from the last one.
          if (taken == lastFrame) ++c.repeatedFrames;
          lastFrame = taken;
          if (block.GetMessageId() != CTrvMailBlock::kId) ++c.otherFrames;
          const std::string data = block.GetFieldString(kDataKey);
          if (!data.empty()) {
            ++c.dataFrames;
            c.dataMinimum += kFrameFraming + 3 /* "18" US */ + data.size() + kAckLength;
          }
          break;
        }
        case TrvUnit::kNone: break;
      }
    }
  }
  return c;
}

// From each frame of the device to the program's next frame (only where the
// program sends one before the device's next frame), and to its first byte.
struct Latencies {
  std::vector<long long> atMs;  // when, from the start of the transfer
  std::vector<long long> toFrameUs;
  std::vector<long long> toFirstByteUs;
};

Latencies MeasureLatencies(const std::vector<Trace::Entry>& trace) {
  Latencies l;
  for (size_t i = 0; i < trace.size(); ++i) {
    const Trace::Entry& e = trace[i];
    if (!e.fromDevice || e.bytes.find('\x04') == std::string::npos) continue;
    bool first = true;
    for (size_t j = i + 1; j < trace.size(); ++j) {
      const Trace::Entry& n = trace[j];
      if (n.fromDevice) {
        if (n.bytes.find('\x04') != std::string::npos) break;
        continue;
      }
      if (first) {
        l.toFirstByteUs.push_back((n.ns - e.ns) / 1000);
        first = false;
      }
      if (n.bytes.find('\x04') != std::string::npos) {
        l.toFrameUs.push_back((n.ns - e.ns) / 1000);
        l.atMs.push_back((e.ns - trace.front().ns) / 1000000);
        break;
      }
    }
  }
  return l;
}

long long Percentile(std::vector<long long> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const size_t index = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[index];
}

// --- idle cost of the engine in a child process

struct ProcessCost {
  double cpuSeconds = 0;
  long long switches = 0;
  long long rssKiB = 0;
  int threads = 0;
  std::map<std::string, long long> switchesByThread;  // "name/tid"
  long long runNs = 0;   // from schedstat, finer than the clock ticks of stat
  long long waitNs = 0;  // runnable but waiting for a core (schedstat)
};

ProcessCost ReadCost(pid_t pid, const std::set<std::string>* only = nullptr) {
  ProcessCost c;
  const std::string base = "/proc/" + std::to_string(pid);
  {
    std::ifstream stat(base + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close != std::string::npos) {
      std::istringstream fields(text.substr(close + 2));
      std::string f;
      // Fields from the state on: utime is the 12th, stime the 13th after it.
      std::vector<std::string> v;
      while (fields >> f) v.push_back(f);
      if (v.size() > 12)
        c.cpuSeconds = static_cast<double>(std::stoll(v[11]) + std::stoll(v[12])) /
                       static_cast<double>(sysconf(_SC_CLK_TCK));
    }
  }
  if (DIR* dir = opendir((base + "/task").c_str())) {
    while (dirent* d = readdir(dir)) {
      if (d->d_name[0] == '.') continue;
      if (only && !only->count(d->d_name)) continue;
      ++c.threads;
      const std::string task = base + "/task/" + d->d_name;
      std::ifstream status(task + "/status");
      std::string line, name;
      long long switches = 0;
      while (std::getline(status, line)) {
        if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
            line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
          switches += std::atoll(line.substr(line.find(':') + 1).c_str());
      }
      c.switches += switches;
      c.switchesByThread[name + "/" + d->d_name] = switches;
      std::ifstream schedstat(task + "/schedstat");
      long long run = 0, wait = 0;
      if (schedstat >> run >> wait) {
        c.runNs += run;
        c.waitNs += wait;
      }
    }
    closedir(dir);
  }
  std::ifstream status(base + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) c.rssKiB = std::atoll(line.substr(6).c_str());
  return c;
}

// Wake-ups a second of each thread that lived through the interval.
std::string PerThread(const ProcessCost& a, const ProcessCost& b, double wall) {
  std::string out;
  for (const auto& [name, n] : b.switchesByThread) {
    auto it = a.switchesByThread.find(name);
    if (it == a.switchesByThread.end()) continue;
    char one[96];
    std::snprintf(one, sizeof one, "%s%s:%.2f", out.empty() ? "" : ",", name.c_str(),
                  static_cast<double>(n - it->second) / wall);
    out += one;
  }
  return out;
}

struct Link {
  unsigned baud;
  qvn::sim::Pty pty;
  std::unique_ptr<qvn::sim::CentralUnitSim> sim;
  Listener listener;
  std::unique_ptr<CTRVSerialCommunication> engine;
  Trace trace;

  static constexpr const char* kSmall = "12345";
  static constexpr const char* kLarge = "67890";
  static constexpr const char* kSmallId = "C12-ABCD1234";
  static constexpr const char* kLargeId = "C67-BCDE2345";
  static constexpr const char* kRack = "55501";

  explicit Link(unsigned b) : baud(b) {}

  // The port link and the settings, before any thread starts.
  bool Prepare() {
    if (!pty.Ok() || !pty.LinkAsComPort(1)) return false;
    CRegistry(HKEY_LOCAL_MACHINE, kTrvSettingsKey).SetDword("ComPort", 1);
    return true;
  }

  bool StartUnit() {
    sim = std::make_unique<qvn::sim::CentralUnitSim>(pty.MasterFd());
    sim->SetLineRate(baud);
    sim->AddModule(kSmall, 0x65, "2.3");
    sim->SetModuleKeyNumber(kSmall, "ABCD1234");
    sim->SetModuleMemory(kSmall, 0x100, Pattern(0x1000, 1));
    sim->AddModule(kLarge, 0x65, "2.3");
    sim->SetModuleKeyNumber(kLarge, "BCDE2345");
    sim->SetModuleMemory(kLarge, 0, Pattern(0x10000, 2));
    sim->SetObserver([this](bool sent, const std::string& bytes) { trace.Add(sent, bytes); });
    return sim->Start();
  }

  // Connected, modules listed and their key numbers read: the unit has seen
  // no new mail for two seconds. `idle` tells whether the engine is idle.
  template <typename IdleFn>
  bool WaitQuiet(int seconds, IdleFn idle) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    size_t mails = 0;
    while (Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const size_t now = sim->CountFrames(CTrvMailBlock::kId);
      if (now > 0 && now == mails && idle()) return true;
      mails = now;
    }
    return false;
  }

  // The threads of this process; those the engine starts are its own.
  static std::set<std::string> Threads() {
    std::set<std::string> tids;
    if (DIR* dir = opendir("/proc/self/task")) {
      while (dirent* d = readdir(dir))
        if (d->d_name[0] != '.') tids.insert(d->d_name);
      closedir(dir);
    }
    return tids;
  }
  std::set<std::string> engineThreads;

  bool Open() {
    if (!Prepare() || !StartUnit()) return false;
    const std::set<std::string> before = Threads();
    engine = std::make_unique<CTRVSerialCommunication>(&listener);
    engine->Start();
    const bool up = WaitQuiet(120, [this] {
      return engine->IsModuleListComplete() &&
             engine->GetOperationState() == CTRVSerialCommunication::kOpIdle;
    });
    for (const std::string& tid : Threads())
      if (!before.count(tid)) engineThreads.insert(tid);
    return up;
  }
};

struct Result {
  std::string name;
  size_t payload = 0;
  bool ok = false;
  long long elapsedUs = 0;
  DirectionCount program, device;
  Latencies latencies;
  double engineCpuMs = 0;
  double engineWaitMs = 0;
  long long engineSwitches = 0;
  std::string switchesByThread;  // "name/tid:n,..."
};

void Print(const Result& r, unsigned baud) {
  const size_t total = r.program.bytes + r.device.bytes;
  const size_t minimum = r.program.dataMinimum + r.device.dataMinimum;
  const long long wireUs = qvn::sim::WireTimeUs(total, baud);
  const long long minimumUs = qvn::sim::WireTimeUs(minimum, baud);
  std::fprintf(g_out,
               "transfer=%s\tok=%d\tpayload=%zu\tprogram_bytes=%zu\tdevice_bytes=%zu\t"
               "line_bytes=%zu\tminimum_bytes=%zu\tdata_frames=%zu\tprogram_frames=%zu\t"
               "device_frames=%zu\tother_frames=%zu\trepeated=%zu\tnaks=%zu\t"
               "elapsed_us=%lld\twire_us=%lld\tminimum_wire_us=%lld\tblocks=%zu\t"
               "latency_frame_p50_us=%lld\tlatency_frame_p99_us=%lld\t"
               "latency_frame_max_us=%lld\tlatency_first_p50_us=%lld\tlatency_first_max_us=%lld\t"
               "engine_cpu_ms=%.2f\tengine_runqueue_wait_ms=%.2f\tengine_switches=%lld\t"
               "switches_by_thread=%s\n",
               r.name.c_str(), r.ok ? 1 : 0, r.payload, r.program.bytes, r.device.bytes, total,
               minimum, r.program.dataFrames + r.device.dataFrames, r.program.frames,
               r.device.frames, r.program.otherFrames + r.device.otherFrames,
               r.program.repeatedFrames + r.device.repeatedFrames, r.program.naks + r.device.naks,
               r.elapsedUs, wireUs, minimumUs, r.latencies.toFrameUs.size(),
               Percentile(r.latencies.toFrameUs, 0.5), Percentile(r.latencies.toFrameUs, 0.99),
               Percentile(r.latencies.toFrameUs, 1.0), Percentile(r.latencies.toFirstByteUs, 0.5),
               Percentile(r.latencies.toFirstByteUs, 1.0), r.engineCpuMs, r.engineWaitMs, r.engineSwitches,
               r.switchesByThread.c_str());
  std::fflush(g_out);
}

// Runs one transfer started by `start`; `check` tells whether the outcome is right.
template <typename StartFn, typename CheckFn>
Result Run(Link& link, const std::string& name, size_t payload, StartFn start, CheckFn check) {
  Result r;
  r.name = name;
  r.payload = payload;
  const int before = link.listener.Count();
  const ProcessCost costBefore = ReadCost(getpid(), &link.engineThreads);
  link.trace.Begin();
  const long long t0 = NowNs();
  std::string data;
  bool ok = start() && link.listener.Wait(before, 600, &data);
  r.elapsedUs = (NowNs() - t0) / 1000;
  // The last ACK of the program may still be on its way to the unit.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::vector<Trace::Entry> trace = link.trace.End();
  const ProcessCost costAfter = ReadCost(getpid(), &link.engineThreads);
  r.engineCpuMs = static_cast<double>(costAfter.runNs - costBefore.runNs) / 1e6;
  r.engineWaitMs = static_cast<double>(costAfter.waitNs - costBefore.waitNs) / 1e6;
  r.engineSwitches = costAfter.switches - costBefore.switches;
  for (const auto& [thread, n] : costAfter.switchesByThread) {
    const auto it = costBefore.switchesByThread.find(thread);
    r.switchesByThread += (r.switchesByThread.empty() ? "" : ",") + thread + ":" +
                          std::to_string(n - (it == costBefore.switchesByThread.end() ? 0 : it->second));
  }
  r.ok = ok && check(data);
  r.program = CountUnits(trace, false);
  r.device = CountUnits(trace, true);
  r.latencies = MeasureLatencies(trace);
  if (g_blocks)
    for (size_t i = 0; i < r.latencies.toFrameUs.size(); ++i)
      std::fprintf(g_out, "block\t%s\tat_ms=%lld\tlatency_us=%lld\n", name.c_str(),
                   r.latencies.atMs[i], r.latencies.toFrameUs[i]);
  return r;
}

int Serial(unsigned baud, bool quick) {
  Link link(baud);
  if (!link.Open()) {
    std::fprintf(stderr, "qvn-perf: the link did not come up\n");
    return 1;
  }
  const CTRVSerialCommunication::PagerRecord pager{Link::kRack, "", 3};
  const std::string pagerImage = PagerImage(1);
  link.sim->PlacePager(Link::kRack, 3, pagerImage, false);
  Print(Run(link, "pager read 256 B", 256,
            [&] { return link.engine->StartMobileDataRead(pager); },
            [&](const std::string& d) { return d == pagerImage; }),
        baud);
  // The read announced it; its number is now its device id.
  const CTRVSerialCommunication::PagerRecord announced{Link::kRack, "12345678", 3};
  const std::string pagerWrite = PagerImage(2);
  Print(Run(link, "pager write 256 B", 256,
            [&] { return link.engine->StartMobileDataWrite(announced, ImageOf(0, pagerWrite)); },
            [&](const std::string&) { return link.sim->PagerImage(Link::kRack, 3) == pagerWrite; }),
        baud);

  struct Module {
    const char* id;
    const char* address;
    uint32_t start;
    size_t size;
    unsigned seed;
  };
  std::vector<Module> modules = {{Link::kSmallId, Link::kSmall, 0x100, 0x1000, 1}};
  if (!quick) modules.push_back({Link::kLargeId, Link::kLarge, 0, 0x10000, 2});
  for (const Module& m : modules) {
    const std::string label = m.size == 0x1000 ? "4 KiB" : "64 KiB";
    const std::string memory = Pattern(m.size, m.seed);
    Print(Run(link, "module read " + label, m.size,
              [&] { return link.engine->GetParameters(m.id); },
              [&](const std::string& d) { return d == memory; }),
          baud);
    const std::string written = Pattern(m.size, m.seed + 10);
    Print(Run(link, "module write " + label, m.size,
              [&] { return link.engine->SetParameters(m.id, ImageOf(m.start, written)); },
              [&](const std::string&) { return link.sim->ModuleMemory(m.address) == written; }),
          baud);
  }
  link.engine->Stop(true);
  return 0;
}

int Idle(unsigned baud, int seconds) {
  Link link(baud);
  if (!link.Prepare()) return 1;
  // The child runs the engine; the fork comes before any thread starts.
  const pid_t child = fork();
  if (child == 0) {
    Listener listener;
    CTRVSerialCommunication engine(&listener);
    engine.Start();
    pause();
    _exit(0);
  }
  if (child < 0 || !link.StartUnit()) {
    std::fprintf(stderr, "qvn-perf: cannot start\n");
    if (child > 0) kill(child, SIGKILL);
    return 1;
  }
  if (!link.WaitQuiet(120, [] { return true; })) {
    std::fprintf(stderr, "qvn-perf: the engine did not come up\n");
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return 1;
  }
  link.trace.Begin();
  const ProcessCost a = ReadCost(child);
  const long long t0 = NowNs();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const ProcessCost b = ReadCost(child);
  const double wall = static_cast<double>(NowNs() - t0) / 1e9;
  const std::vector<Trace::Entry> trace = link.trace.End();
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  const DirectionCount program = CountUnits(trace, false);
  const DirectionCount device = CountUnits(trace, true);
  const std::string perThread = PerThread(a, b, wall);
  const double cpuSeconds = b.runNs > 0 ? static_cast<double>(b.runNs - a.runNs) / 1e9
                                        : b.cpuSeconds - a.cpuSeconds;
  std::fprintf(g_out,
               "idle=pager engine\tseconds=%.1f\tcpu_percent=%.4f\tcpu_ms=%.2f\t"
               "wakeups_per_s=%.2f\trss_kib=%lld\tthreads=%d\tline_bytes_per_s=%.1f\t"
               "program_frames=%zu\tper_thread=%s\n",
               wall, 100.0 * cpuSeconds / wall, cpuSeconds * 1e3,
               static_cast<double>(b.switches - a.switches) / wall, b.rssKiB, b.threads,
               static_cast<double>(program.bytes + device.bytes) / wall, program.frames,
               perThread.c_str());
  std::fflush(g_out);
  return 0;
}

// --- the handset serial engine's transfers

class HandsetListener : public handset::ICommunicationListener {
 public:
  void RemoveAllDevices() override {}
  // Every answer to the keep-alive's "$ID" reports the handset again: counted
  // apart, so that it never passes for the end of a transfer.
  void OnDeviceAdded(const std::string&, const std::string&) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_added;
    m_changed.notify_all();
  }
  void OnDeviceRemoved() override {}
  void OnAppVersion(const std::string&) override {}
  void OnAppVersionFailed() override {}
  void OnParameters(const handset::CIntelHex& records) override {
    CCircularBuffer data;
    const bool ok = records.GetData(data);
    Done(ok, data.PeekString(data.GetLength()));
  }
  void OnParametersFailed() override { Done(false, ""); }
  void OnParametersSet() override { Done(true, ""); }
  void OnParametersSetFailed() override { Done(false, ""); }
  void OnFirmwareUpdate() override { Done(true, ""); }
  void OnFirmwareUpdateFailed() override { Done(false, ""); }
  void OnFirmwareProgress(int) override {}

  int Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
  }
  bool WaitAdded(int seconds) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return m_added > 0; });
  }
  // Waits for the report after `count`; false on a failure or time-out.
  bool Wait(int count, int seconds, std::string* data = nullptr) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return m_count > count; }))
      return false;
    if (data) *data = m_data;
    return m_ok;
  }

 private:
  void Done(bool ok, std::string data) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_count;
    m_ok = ok;
    m_data = std::move(data);
    m_changed.notify_all();
  }
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_count = 0;
  int m_added = 0;
  bool m_ok = false;
  std::string m_data;
};

// Record lines for `bytes` from address 0, `perRecord` bytes a record, end
// record included, each with its CR: what the handset's line must carry.
std::vector<std::string> HandsetRecordLines(const std::string& bytes, size_t perRecord) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < bytes.size(); at += perRecord) {
    const size_t n = std::min(perRecord, bytes.size() - at);
    lines.push_back(qvn::sim::HandsetSim::DataRecord(
        static_cast<uint32_t>(at), reinterpret_cast<const uint8_t*>(bytes.data() + at), n));
  }
  lines.push_back(":00000001FF");
  return lines;
}

size_t LineBytes(const std::vector<std::string>& lines) {
  size_t n = 0;
  for (const std::string& line : lines) n += line.size() + 1;
  return n;
}

// The handset serial engine against the simulated handset on a
// pseudo-terminal, paced at the handset's 57600 baud both ways: a parameter
// dump, a full parameter write and a 64 KiB firmware download.
int HandsetSerial() {
  constexpr int kCom = 5;
  const unsigned baud = handset::CComPortHandler::kBaudRate;
  qvn::sim::Pty pty;
  if (!pty.Ok() || !pty.LinkAsComPort(kCom)) {
    std::fprintf(stderr, "qvn-perf: no pseudo-terminal\n");
    return 1;
  }
  CRegistry(HKEY_LOCAL_MACHINE, handset::CMXKSerialCommunication::kSettingsKey)
      .SetDword("ComPort", kCom);
  qvn::sim::HandsetSim sim(pty);
  sim.SetLineRate(baud);
  const std::string image = Pattern(qvn::sim::HandsetSim::kImageSize, 3);
  sim.SetImage(std::vector<uint8_t>(image.begin(), image.end()));
  if (!sim.Start()) {
    std::fprintf(stderr, "qvn-perf: the simulated handset did not start\n");
    return 1;
  }
  HandsetListener listener;
  const std::set<std::string> before = Link::Threads();
  handset::CMXKSerialCommunication engine(&listener);
  std::set<std::string> engineThreads;
  if (!engine.Start() || !listener.WaitAdded(60)) {
    std::fprintf(stderr, "qvn-perf: the handset was not identified\n");
    return 1;
  }
  for (const std::string& tid : Link::Threads())
    if (!before.count(tid)) engineThreads.insert(tid);
  // Let the identification's exchanges run out.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  const auto run = [&](const char* name, size_t payload, size_t minimum, auto start,
                       auto check) {
    const int count = listener.Count();
    const size_t received0 = sim.BytesReceived(), sent0 = sim.BytesSent();
    const ProcessCost a = ReadCost(getpid(), &engineThreads);
    const long long t0 = NowNs();
    std::string data;
    bool ok = false;
    // The engine takes a command only when idle; the keep-alive may be under way.
    for (int i = 0; i < 200 && !(ok = start()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ok = ok && listener.Wait(count, 600, &data);
    const long long elapsedUs = (NowNs() - t0) / 1000;
    const ProcessCost b = ReadCost(getpid(), &engineThreads);
    ok = ok && check(data);
    const size_t programBytes = sim.BytesReceived() - received0;
    const size_t deviceBytes = sim.BytesSent() - sent0;
    const size_t total = programBytes + deviceBytes;
    std::fprintf(g_out,
                 "handset_transfer=%s\tok=%d\tpayload=%zu\tprogram_bytes=%zu\t"
                 "device_bytes=%zu\tline_bytes=%zu\tminimum_bytes=%zu\telapsed_us=%lld\t"
                 "wire_us=%lld\tminimum_wire_us=%lld\tengine_cpu_ms=%.2f\t"
                 "engine_switches=%lld\n",
                 name, ok ? 1 : 0, payload, programBytes, deviceBytes, total, minimum,
                 elapsedUs, qvn::sim::WireTimeUs(total, baud),
                 qvn::sim::WireTimeUs(minimum, baud),
                 static_cast<double>(b.runNs - a.runNs) / 1e6, b.switches - a.switches);
    std::fflush(g_out);
  };

  run("handset parameter read 1 KiB", image.size(),
      LineBytes(HandsetRecordLines(image, qvn::sim::HandsetSim::kRecordBytes)),
      [&] { return engine.RequestDataDump(); },
      [&](const std::string& d) { return d == image; });

  const std::string written = Pattern(qvn::sim::HandsetSim::kImageSize, 4);
  {
    handset::CIntelHex records;
    CCircularBuffer bytes(written.data(), static_cast<int>(written.size()));
    records.AddBinary(0, bytes);
    run("handset parameter write 1 KiB", written.size(),
        LineBytes(HandsetRecordLines(written, handset::CIntelHex::kMaxRecordBytes)),
        [&] { return engine.StartDataLoad(records); },
        [&](const std::string&) {
          const std::vector<uint8_t> now = sim.Image();
          return std::string(now.begin(), now.end()) == written;
        });
  }

  const std::string firmware = Pattern(0x10000, 5);
  {
    const std::vector<std::string> lines =
        HandsetRecordLines(firmware, handset::CIntelHex::kMaxRecordBytes);
    handset::CIntelHex records;
    for (const std::string& line : lines) records.Parse(line);
    run("handset firmware download 64 KiB", firmware.size(), LineBytes(lines),
        [&] { return engine.StartAppLoad(records); },
        [&](const std::string&) { return sim.FirmwareLines() == lines; });
  }
  engine.Stop();
  sim.Stop();
  return 0;
}

// --- the pager program as a process

bool CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return false;
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  out.close();
  return out && chmod(to.c_str(), mode) == 0;
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

void PrintCost(const char* what, const ProcessCost& a, const ProcessCost& b, double wall) {
  std::fprintf(g_out,
               "idle=%s\tseconds=%.1f\tcpu_percent=%.4f\tcpu_ms=%.2f\twakeups_per_s=%.2f\t"
               "rss_kib=%lld\tthreads=%d\tper_thread=%s\n",
               what, wall, 100.0 * static_cast<double>(b.runNs - a.runNs) / 1e9 / wall,
               static_cast<double>(b.runNs - a.runNs) / 1e6,
               static_cast<double>(b.switches - a.switches) / wall, b.rssKiB, b.threads,
               PerThread(a, b, wall).c_str());
}

// The host attendant: a plain socket that only notes the first datagram.
struct Attendant {
  int fd = -1;
  uint16_t port = 0;
  bool Open() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return false;
    port = ntohs(address.sin_port);
    return true;
  }
  ~Attendant() {
    if (fd >= 0) close(fd);
  }
};

// A device handler program as a process in the private folder `env` (where
// QVN_ROOT, HOME and the XDG folders are): a copy of the binary in env/bin
// with a ports file naming it and the host attendant, its definition files in
// place. Start-up is timed to its first datagram, idle cost is read from
// /proc, and shutdown is timed from SIGTERM to exit.
class ProgramRun {
 public:
  // `service`: the name the program looks its own port up by.
  ProgramRun(const std::string& env, const std::string& name, const std::string& service,
             uint16_t port)
      : m_env(env), m_name(name), m_service(service), m_port(port) {
    setenv("QVN_WEBSTATUS_DIR", env.c_str(), 1);
  }

  bool Prepare(const std::string& binary, const std::string& defs,
               const std::vector<std::string>& defFiles) {
    if (!m_attendant.Open()) {
      std::fprintf(stderr, "qvn-perf: no socket for the host attendant\n");
      return false;
    }
    const std::string bin = m_env + "/bin";
    const std::string defFolder = m_env + "/home/.local/share/KORL/Quorvane/def";
    for (const char* dir : {"/bin", "/home", "/home/.local", "/home/.local/share",
                            "/home/.local/share/KORL", "/home/.local/share/KORL/Quorvane",
                            "/home/.local/share/KORL/Quorvane/def"})
      mkdir((m_env + dir).c_str(), 0755);
    bool copied = CopyFile(binary, bin + "/" + m_name, 0755);
    for (const std::string& file : defFiles)
      copied = copied && CopyFile(defs + "/" + file, defFolder + "/" + file, 0644);
    if (!copied) {
      std::fprintf(stderr, "qvn-perf: cannot copy the program or the definition files\n");
      return false;
    }
    WriteText(bin + "/ip_ports_def.xml",
              "<?xml version=\"1.0\"?>\n<Ports>\n  <Entry AppId=\"" + m_service + "\"><AppName>" +
                  m_name + "</AppName><PortNo>" + std::to_string(m_port) +
                  "</PortNo></Entry>\n"
                  "  <Entry AppId=\"HostAtt\"><AppName>HostAtt</AppName><PortNo>" +
                  std::to_string(m_attendant.port) + "</PortNo></Entry>\n</Ports>\n");
    return true;
  }

  bool StartTimed() {
    const std::string program = m_env + "/bin/" + m_name;
    const long long t0 = NowNs();
    if (!m_child.Start(program, {}, m_env + "/program.out", m_env + "/program.err")) {
      std::fprintf(stderr, "qvn-perf: cannot start %s\n", program.c_str());
      return false;
    }
    pollfd p{m_attendant.fd, POLLIN, 0};
    char datagram[512];
    if (poll(&p, 1, 60000) != 1) {
      std::fprintf(stderr, "qvn-perf: no datagram from the program\n");
      return false;
    }
    const long long startupNs = NowNs() - t0;
    const ssize_t n = recv(m_attendant.fd, datagram, sizeof datagram - 1, 0);
    datagram[n > 0 ? n : 0] = '\0';
    std::fprintf(g_out, "startup=%s\tstartup_ms=%.2f\tfirst_datagram=%s\n", m_name.c_str(),
                 static_cast<double>(startupNs) / 1e6, datagram);
    std::fflush(g_out);
    return true;
  }

  void MeasureIdle(int seconds) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const ProcessCost a = ReadCost(m_child.Pid());
    const long long i0 = NowNs();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const ProcessCost b = ReadCost(m_child.Pid());
    PrintCost(m_name.c_str(), a, b, static_cast<double>(NowNs() - i0) / 1e9);
  }

  std::string LogFile() const {
    return m_env + "/home/.local/share/KORL/Quorvane/log/" + m_name + "1.log";
  }

  bool TimeShutdown() {
    const long long s0 = NowNs();
    m_child.Signal(SIGTERM);
    int status = -1;
    const bool ended = m_child.WaitExit(60000, &status);
    if (getenv("QVN_PERF_SHOW_LOG")) {
      std::ifstream log(LogFile());
      std::string line;
      std::vector<std::string> lines;
      while (std::getline(log, line)) lines.push_back(line);
      for (size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i)
        std::fprintf(stderr, "%s\n", lines[i].c_str());
    }
    std::fprintf(g_out, "shutdown=%s\tshutdown_ms=%.2f\texit_status=%d\n", m_name.c_str(),
                 ended ? static_cast<double>(NowNs() - s0) / 1e6 : -1.0, ended ? status : -1);
    std::fflush(g_out);
    return ended;
  }

 private:
  std::string m_env;
  std::string m_name;
  std::string m_service;
  uint16_t m_port;
  Attendant m_attendant;
  qvn::test::ChildProcess m_child;
};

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
  // the program's normal path (no error lines for its beep codes).
  link.sim->PlacePager(Link::kRack, 3, qvn::sim::SamplePagerMemory(0x12345678));
  if (!login("12345678")) {
    std::fprintf(stderr, "qvn-perf: the pager was not announced\n");
    return 1;
  }
  // Whatever followed the announcements has settled.
  qvs.WaitIdle(std::chrono::seconds(10));
  run.MeasureIdle(seconds);

  const std::string to = "12345678@127.0.0.1/TRVSerialGtw:10178";
  const auto readAll = [](uint32_t id) { return qvn::sim::QvsReadAllZml(id); };
  qvn::sim::QvsExchangeFigures warm;
  qvn::sim::QvsExchange(qvs, to, 20, 1, readAll, &warm);
  const std::string logFile = run.LogFile();
  const auto refusedUploads = [&] {
    return qvn::test::CountInFile(logFile, "Failed to send keyValueRequest to QVS");
  };
  // The keyValueResponse that answers each read is a message of its own, and
  // it can be refused for the same reason as an upload.
  const auto refusedResponses = [&] {
    return qvn::test::CountInFile(logFile, "Failed to send keyValueResponse");
  };
  const auto zlnTimeouts = [&] { return qvn::test::CountInFile(logFile, "ZLN timeout"); };
  // What a pager memory its definition cannot read would log on every read.
  const auto beepErrors = [&] {
    return qvn::test::CountInFile(logFile, "Corrupt beep end pointer");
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
  for (size_t window : {size_t{1}, size_t{8}}) {
    const int refusedBefore = refusedUploads();
    const int responsesBefore = refusedResponses();
    const int timeoutsBefore = zlnTimeouts();
    const int beepErrorsBefore = beepErrors();
    const size_t uploadsBefore = uploadsSettled();
    qvn::sim::QvsExchangeFigures f;
    if (!qvn::sim::QvsExchange(qvs, to, 500, window, readAll, &f)) {
      std::fprintf(stderr, "qvn-perf: requests to the program timed out\n");
      return 1;
    }
    const size_t delivered = uploadsSettled() - uploadsBefore;
    std::fprintf(g_out,
                 "qvs=TRVSerialGtw\twindow=%zu\trequests=%zu\trequests_per_s=%.1f\t"
                 "median_ms=%.3f\tp99_ms=%.3f\tuploads_refused=%d\tzln_timeouts=%d\t"
                 "uploads_delivered=%zu\tbeep_errors=%d\tresponses_refused=%d\n",
                 window, f.completed, f.perSecond, f.medianMs, f.p99Ms,
                 refusedUploads() - refusedBefore, zlnTimeouts() - timeoutsBefore,
                 delivered, beepErrors() - beepErrorsBefore,
                 refusedResponses() - responsesBefore);
    std::fflush(g_out);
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

// The handset program with the simulated handset on its COM port, paced at
// the program's line rate, and the management-service simulator: start-up,
// idle cost once the handset has logged in, shutdown.
int Handset(const std::string& env, const std::string& binary, const std::string& defs,
            int seconds) {
  ProgramRun run(env, "MXKSerialGtw", handset::CMXKSerialZyntraApp::kServiceName,
                 handset::CMXKSerialZyntraApp::kPort);
  if (!run.Prepare(binary, defs, {"handset_1_4.def"})) return 1;

  constexpr int kCom = 5;
  qvn::sim::Pty pty;
  if (!pty.Ok() || !pty.LinkAsComPort(kCom)) {
    std::fprintf(stderr, "qvn-perf: no pseudo-terminal\n");
    return 1;
  }
  CRegistry(HKEY_LOCAL_MACHINE, handset::CMXKSerialCommunication::kSettingsKey).SetDword("ComPort", kCom);
  qvn::sim::HandsetSim handset(pty);
  handset.SetLineRate(handset::CComPortHandler::kBaudRate);
  qvn::sim::QvsSim qvs;
  std::string error;
  if (!handset.Start() || !qvs.Start(&error)) {
    std::fprintf(stderr, "qvn-perf: cannot start the simulators: %s\n", error.c_str());
    return 1;
  }
  if (!run.StartTimed()) return 1;

  // A Login lost to a busy machine is asked for again, as the service does.
  bool loggedIn = false;
  for (int attempt = 0; attempt < 3 && !loggedIn; ++attempt) {
    const uint64_t from = qvs.LastSeq();
    if (attempt > 0) {
      qvn::sim::QvsRequest refresh;
      refresh.to = "KWEL-123@127.0.0.1/:" + std::to_string(handset::CMXKSerialZyntraApp::kPort);
      refresh.zml = qvn::sim::QvsLoginZml("Refresh");
      qvs.SendAndWait(refresh, std::chrono::seconds(30));
    }
    loggedIn = qvs.WaitFor(
                      [](const qvn::sim::QvsRecord& r) {
                        return r.kind == "request" && r.className == "Login" &&
                               r.zml.find("<Action>Login</Action>") != std::string::npos;
                      },
                      std::chrono::seconds(attempt > 0 ? 30 : 60), attempt > 0 ? from : 0)
                   .has_value();
  }
  if (!loggedIn) {
    std::fprintf(stderr, "qvn-perf: the handset was not announced\n");
    return 1;
  }
  qvs.WaitIdle(std::chrono::seconds(10));
  run.MeasureIdle(seconds);
  const bool ended = run.TimeShutdown();
  qvs.Stop();
  handset.Stop();
  return ended ? 0 : 1;
}

int Usage() {
  std::fprintf(stderr,
               "usage: qvn-perf serial [--baud N] [--quick] [--blocks]\n"
               "       qvn-perf idle [--seconds N] [--baud N]\n"
               "       qvn-perf program --program PATH [--defs DIR] [--seconds N] [--baud N]\n"
               "                        [--keep-log FILE]\n"
               "       qvn-perf handset --program PATH [--defs DIR] [--seconds N]\n"
               "       qvn-perf handset-serial\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string mode = argv[1];
  unsigned baud = 19200;
  int seconds = 60;
  bool quick = false;
  std::string program;
  std::string defs = QVN_TEST_DATA_DIR;
  std::string keepLog;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--baud" && i + 1 < argc) {
      baud = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else if (a == "--program" && i + 1 < argc) {
      program = argv[++i];
    } else if (a == "--defs" && i + 1 < argc) {
      defs = argv[++i];
    } else if (a == "--keep-log" && i + 1 < argc) {
      keepLog = argv[++i];
    } else if (a == "--blocks") {
      g_blocks = true;
    } else if (a == "--quick") {
      quick = true;
    } else {
      return Usage();
    }
  }
  // Results on the original stdout; the log's echo goes nowhere.
  const int out = dup(STDOUT_FILENO);
  g_out = fdopen(out, "w");
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (!g_out || null < 0 || dup2(null, STDOUT_FILENO) < 0) return 1;
  signal(SIGPIPE, SIG_IGN);
  // Paths given relative to where the tool was started, before the private
  // folder becomes the current one.
  for (std::string* path : {&program, &defs}) {
    char resolved[PATH_MAX];
    if (!path->empty() && realpath(path->c_str(), resolved)) *path = resolved;
  }
  // The copy need not exist yet: its folder is resolved.
  if (!keepLog.empty() && keepLog[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) keepLog = std::string(cwd) + "/" + keepLog;
  }
  qvn::test::TempDir temp;
  if (mode == "serial") {
    LogInit("qvn-perf", kLogMaskGeneral);
    return Serial(baud, quick);
  }
  if (mode == "program" && !program.empty()) {
    LogInit("qvn-perf", kLogMaskGeneral);
    return Program(temp.Path(), program, defs, baud, seconds > 0 ? seconds : 60, keepLog);
  }
  if (mode == "handset" && !program.empty()) {
    LogInit("qvn-perf", kLogMaskGeneral);
    return Handset(temp.Path(), program, defs, seconds > 0 ? seconds : 60);
  }
  if (mode == "handset-serial") {
    LogInit("qvn-perf", kLogMaskGeneral);
    return HandsetSerial();
  }
  if (mode == "idle") {
    LogInit("qvn-perf", kLogMaskGeneral);
    return Idle(baud, seconds > 0 ? seconds : 60);
  }
  return Usage();
}
