/*
 * Implements the shared helpers of qvn-perf: a nanosecond clock reading, deterministic test byte
 * patterns, a tally of the units one direction of a recorded line trace carried, a process cost
 * snapshot read from /proc, and the printing of the change between two such snapshots. CountUnits
 * replays the trace entries into its own ring buffer and lets TrvNextUnit split them, so a frame
 * spread over several entries is counted once, whole. ReadCost is taken before and after an
 * interval, and PrintCost and PerThread turn the two snapshots and the wall seconds into rates
 * written to g_out.
 */
#include "tools/qvn-perf/perf.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "pager_handler/TrvBlocks.h"
#include "pager_handler/TrvStream.h"

namespace qvn::perf {

FILE* g_out = stdout;
bool g_blocks = false;

long long NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

std::string Pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  // The i/251 term shifts the byte sequence by one every 251 bytes, so it does not repeat every
  // 256; e.g. seed 1 gives 20, 51, 82 for the first three bytes.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + 7 + seed * 13 + i / 251);
  return bytes;
}

constexpr uint8_t kDataKey = 0x18;
// EOT, sequence (2), second byte (2), SOH, id (2), STX, ETX, checksum.
constexpr size_t kFrameFraming = 11;
constexpr size_t kAckLength = 3;

DirectionCount CountUnits(const std::vector<Trace::Entry>& trace, bool fromDevice) {
  DirectionCount c;
  // A fresh buffer per call, so bytes of the other direction or an earlier trace never join a
  // unit.
  CCircularBuffer rx(256);
  TrvStreamState state;
  std::string lastFrame;
  for (const Trace::Entry& e : trace) {
    if (e.fromDevice != fromDevice) continue;
    c.bytes += e.bytes.size();
    rx.Append(reinterpret_cast<const uint8_t*>(e.bytes.data()), static_cast<int>(e.bytes.size()));
    for (;;) {
      // The text of the unit just taken is the front of this snapshot, as long as the buffer
      // shrank: with 20 bytes before and 6 left, the first 14.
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
          // Counts every frame whose message id is not the mail block's.
          if (block.GetMessageId() != CTrvMailBlock::kId) ++c.otherFrames;
          const std::string data = block.GetFieldString(kDataKey);
          if (!data.empty()) {
            ++c.dataFrames;
            // A 40-byte data field adds 11 + 3 + 40 + 3 = 57 bytes.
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

ProcessCost ReadCost(pid_t pid, const std::set<std::string>* only) {
  ProcessCost c;
  const std::string base = "/proc/" + std::to_string(pid);
  {
    std::ifstream stat(base + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold spaces or parentheses, so the fields are parsed after the last
    // ')'; +2 skips ") ".
    const size_t close = text.rfind(')');
    if (close != std::string::npos) {
      std::istringstream fields(text.substr(close + 2));
      std::string f;
      // Fields from the state on: utime is the 12th, stime the 13th after it.
      std::vector<std::string> v;
      while (fields >> f) v.push_back(f);
      // utime and stime are in clock ticks and are divided by the ticks per second.
      if (v.size() > 12)
        c.cpuSeconds = static_cast<double>(std::stoll(v[11]) + std::stoll(v[12])) /
                       static_cast<double>(sysconf(_SC_CLK_TCK));
    }
  }
  if (DIR* dir = opendir((base + "/task").c_str())) {
    while (dirent* d = readdir(dir)) {
      // Skips the "." and ".." entries.
      if (d->d_name[0] == '.') continue;
      // With a set given, only the thread ids in it are counted.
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
      // The key joins the name with the tid, since thread names can repeat and PerThread matches
      // threads across snapshots by it.
      c.switchesByThread[name + "/" + d->d_name] = switches;
      std::ifstream schedstat(task + "/schedstat");
      long long run = 0, wait = 0;
      // schedstat's first two fields are the time on a core and the time waiting, both in
      // nanoseconds.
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
    // Threads started after the first snapshot are left out; those that ended are absent from b.
    if (it == a.switchesByThread.end()) continue;
    char one[96];
    std::snprintf(one, sizeof one, "%s%s:%.2f", out.empty() ? "" : ",", name.c_str(),
                  static_cast<double>(n - it->second) / wall);
    out += one;
  }
  return out;
}

bool CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return false;
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  out.close();
  // out is checked after close so a failed final flush also fails the copy.
  return out && chmod(to.c_str(), mode) == 0;
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

void PrintCost(const char* what, const ProcessCost& a, const ProcessCost& b, double wall) {
  // CPU comes from the schedstat run time: 50 ms of run time over 10 s prints cpu_percent=0.5000;
  // rss and threads are b's.
  std::fprintf(g_out,
               "idle=%s\tseconds=%.1f\tcpu_percent=%.4f\tcpu_ms=%.2f\twakeups_per_s=%.2f\t"
               "rss_kib=%lld\tthreads=%d\tper_thread=%s\n",
               what, wall, 100.0 * static_cast<double>(b.runNs - a.runNs) / 1e9 / wall,
               static_cast<double>(b.runNs - a.runNs) / 1e6,
               static_cast<double>(b.switches - a.switches) / wall, b.rssKiB, b.threads,
               PerThread(a, b, wall).c_str());
}

}  // namespace qvn::perf
