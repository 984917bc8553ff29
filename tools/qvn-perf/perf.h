#pragma once
// What the sub-commands of qvn-perf share: where the results go, the clock
// they are measured with, test patterns, the pager link with its simulated
// central unit and the trace of its line, the cost of a process read from
// /proc, and a device handler program run as a process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/CircularBuffer.h"
#include "common/Registry.h"
#include "pager_handler/TRVSerialCommunication.h"
#include "pager_handler/TrvBlocks.h"
#include "sim/central_unit.h"
#include "sim/pty.h"
#include "sim/process.h"
#include "sim/recording_listener.h"
#include "sim/thread_cost.h"

namespace qvn::perf {

using Clock = std::chrono::steady_clock;

extern FILE* g_out;    // the results; stdout itself gets the log echo
extern bool g_blocks;  // also each block's latency

long long NowNs();

// How a transfer ended, told by the engine listener's reports.
enum class Outcome { kNone, kDone, kFailed };

// The first report after the first `mark` that ends a transfer (`classify`
// tells which do and how), waited for up to `seconds`; kNone on a time-out.
// `report` gets that report.
template <typename ListenerT, typename ClassifyFn>
Outcome WaitOutcome(const ListenerT& listener, size_t mark, int seconds, ClassifyFn classify,
                    std::string* report = nullptr) {
  Outcome outcome = Outcome::kNone;
  size_t next = mark;  // the reports before it were looked at already
  listener.WaitFor(
      [&](const std::vector<std::string>& events) {
        for (; next < events.size(); ++next) {
          outcome = classify(events[next]);
          if (outcome == Outcome::kNone) continue;
          if (report) *report = events[next];
          return true;
        }
        return false;
      },
      seconds * 1000);
  return outcome;
}

std::string Pattern(size_t size, unsigned seed);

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

DirectionCount CountUnits(const std::vector<Trace::Entry>& trace, bool fromDevice);

struct ProcessCost {
  double cpuSeconds = 0;
  long long switches = 0;
  long long rssKiB = 0;
  int threads = 0;
  std::map<std::string, long long> switchesByThread;  // "name/tid"
  long long runNs = 0;   // from schedstat, finer than the clock ticks of stat
  long long waitNs = 0;  // runnable but waiting for a core (schedstat)
};

ProcessCost ReadCost(pid_t pid, const std::set<std::string>* only = nullptr);

// Wake-ups a second of each thread that lived through the interval.
std::string PerThread(const ProcessCost& a, const ProcessCost& b, double wall);

struct Link {
  unsigned baud;
  qvn::sim::Pty pty;
  std::unique_ptr<qvn::sim::CentralUnitSim> sim;
  qvn::sim::RecordingListener listener;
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

  // The threads of this process started since `before` (OwnThreadIds()),
  // as ReadCost selects them: those the engine starts are its own.
  static std::set<std::string> ThreadsSince(const std::vector<pid_t>& before) {
    std::set<std::string> tids;
    for (pid_t id : qvn::sim::NewThreads(before, qvn::sim::OwnThreadIds()))
      tids.insert(std::to_string(id));
    return tids;
  }
  std::set<std::string> engineThreads;

  bool Open() {
    if (!Prepare() || !StartUnit()) return false;
    const std::vector<pid_t> before = qvn::sim::OwnThreadIds();
    engine = std::make_unique<CTRVSerialCommunication>(&listener);
    engine->Start();
    const bool up = WaitQuiet(120, [this] {
      return engine->IsModuleListComplete() &&
             engine->GetOperationState() == CTRVSerialCommunication::kOpIdle;
    });
    engineThreads = ThreadsSince(before);
    return up;
  }
};

bool CopyFile(const std::string& from, const std::string& to, mode_t mode);
void WriteText(const std::string& path, const std::string& text);
void PrintCost(const char* what, const ProcessCost& a, const ProcessCost& b, double wall);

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
  pid_t Pid() const { return m_child.Pid(); }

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
  qvn::sim::ChildProcess m_child;
};

// The sub-commands; each returns the tool's exit status.
int Serial(unsigned baud, bool quick);
int Idle(unsigned baud, int seconds);
int HandsetSerial(bool quick);
int Program(const std::string& env, const std::string& binary, const std::string& defs,
            unsigned baud, int seconds, const std::string& keepLog);
int Handset(const std::string& env, const std::string& binary, const std::string& defs,
            int seconds);
int HandsetFaults(const std::string& defs, int seconds, bool quick, const std::string& only);

}  // namespace qvn::perf
