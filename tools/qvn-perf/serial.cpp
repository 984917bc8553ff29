// qvn-perf serial: pager and module transfers through the pager serial engine.
#include "tools/qvn-perf/perf.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/StringUtil.h"
#include "pager_handler/IntelHex.h"
#include "sim/line_rate.h"

namespace qvn::perf {
namespace {

// A pager image whose number (bytes 0x12-0x15 backwards) is 12345678.
std::string PagerImage(unsigned seed) {
  std::string image = Pattern(256, seed);
  const char number[] = {0x78, 0x56, 0x34, 0x12};
  // The four bytes are overwritten in place at offset 0x12, so the image keeps its 256 bytes; the
  // read uses seed 1 and the write seed 2, and each check compares against its own image.
  image.replace(0x12, 4, number, 4);
  return image;
}

CIntelHex ImageOf(uint32_t start, const std::string& bytes) {
  // The size is cast to int for the buffer; the largest image here is 0x10000 bytes.
  CCircularBuffer data(bytes.data(), static_cast<int>(bytes.size()));
  CIntelHex hex;
  hex.AddBinary(start, data);
  return hex;
}

// From each frame of the device to the program's next frame (only where the
// program sends one before the device's next frame), and to its first byte.
struct Latencies {
  std::vector<long long> atMs;  // when, from the start of the transfer
  std::vector<long long> toFrameUs;
  std::vector<long long> toFirstByteUs;
};

// An entry holding byte 0x04 counts as a frame. For each device frame the scan goes forward:
// device entries without 0x04 are skipped, and another device frame ends the scan, so a frame
// latency is only taken where the program answered first. Example: a device frame at 1,000,000 ns,
// program bytes at 1,300,000 ns and a program frame at 2,500,000 ns give 300 us to the first byte
// and 1500 us to the frame.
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
        // The first program entry is recorded even if no program frame follows, so toFirstByteUs
        // can hold more entries than toFrameUs.
        l.toFirstByteUs.push_back((n.ns - e.ns) / 1000);
        first = false;
      }
      if (n.bytes.find('\x04') != std::string::npos) {
        // atMs and toFrameUs are pushed together and stay the same length, which the block lines
        // in Run rely on.
        l.toFrameUs.push_back((n.ns - e.ns) / 1000);
        // Counted in whole milliseconds from the first entry of the trace.
        l.atMs.push_back((e.ns - trace.front().ns) / 1000000);
        break;
      }
    }
  }
  return l;
}

// Also used in Run to cut the prefix off a read's report, leaving the device id.
constexpr const char* kRead = "parameters ";

// The reports that end a transfer: an image read or written, or not.
Outcome PagerOutcome(const std::string& report) {
  // The failure prefixes are tested first because "parameters failed " also starts with
  // "parameters " and "set failed " with "set ".
  if (StartsWith(report, "parameters failed ") || StartsWith(report, "set failed "))
    return Outcome::kFailed;
  if (StartsWith(report, kRead) || StartsWith(report, "set ")) return Outcome::kDone;
  return Outcome::kNone;
}

// Takes a copy, so sorting leaves the caller's vector alone; returns -1 when there are no samples.
// Index is p*(n-1) rounded: with 5 samples p=0.5 gives 2.5 -> 2 and p=0.99 gives 4.46 -> 4, the
// largest; the min keeps the index in range.
long long Percentile(std::vector<long long> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const size_t index = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[index];
}
// One transfer's measurements, printed as one line by Print.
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
  // Bytes of both directions together; the minimum is the data bytes both sides had to send.
  const size_t total = r.program.bytes + r.device.bytes;
  const size_t minimum = r.program.dataMinimum + r.device.dataMinimum;
  // Wire times come from the byte counts at the given baud rate, for comparison with the measured
  // elapsed time.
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
  // Flushed so each transfer's line appears as soon as it is done.
  std::fflush(g_out);
}

// Runs one transfer started by `start`; `check` tells whether the outcome is right.
template <typename StartFn, typename CheckFn>
Result Run(Link& link, const std::string& name, size_t payload, StartFn start, CheckFn check) {
  Result r;
  r.name = name;
  r.payload = payload;
  // Events are counted first, so WaitOutcome only looks at events raised by this transfer.
  const size_t before = link.listener.Events().size();
  // Engine thread cost is sampled before and after; the differences are the transfer's cost.
  const ProcessCost costBefore = ReadCost(getpid(), &link.engineThreads);
  link.trace.Begin();
  const long long t0 = NowNs();
  std::string report;
  // If start() fails, no wait is made; only a kDone outcome counts as success, so both a failure
  // report and no report give false.
  bool ok = start() && WaitOutcome(link.listener, before, 600, PagerOutcome, &report) ==
                           Outcome::kDone;
  // Elapsed time is taken before the 50 ms sleep, so the sleep is not counted.
  r.elapsedUs = (NowNs() - t0) / 1000;
  // The last ACK of the program may still be on its way to the unit.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::vector<Trace::Entry> trace = link.trace.End();
  const ProcessCost costAfter = ReadCost(getpid(), &link.engineThreads);
  r.engineCpuMs = static_cast<double>(costAfter.runNs - costBefore.runNs) / 1e6;
  r.engineWaitMs = static_cast<double>(costAfter.waitNs - costBefore.waitNs) / 1e6;
  r.engineSwitches = costAfter.switches - costBefore.switches;
  // A thread that appears only after the start counts from zero; the text builds up as "thread:n"
  // items joined by commas.
  for (const auto& [thread, n] : costAfter.switchesByThread) {
    const auto it = costBefore.switchesByThread.find(thread);
    r.switchesByThread += (r.switchesByThread.empty() ? "" : ",") + thread + ":" +
                          std::to_string(n - (it == costBefore.switchesByThread.end() ? 0 : it->second));
  }
  // A read's report names the device its image is kept for.
  const std::string data = StartsWith(report, kRead)
                               ? link.listener.Image(report.substr(strlen(kRead))).second
                               : std::string();
  // Writes pass an empty string; their checks look at the simulated device instead.
  r.ok = ok && check(data);
  r.program = CountUnits(trace, false);
  r.device = CountUnits(trace, true);
  r.latencies = MeasureLatencies(trace);
  // With g_blocks set, one extra line per measured frame latency is printed before the summary
  // line.
  if (g_blocks)
    for (size_t i = 0; i < r.latencies.toFrameUs.size(); ++i)
      std::fprintf(g_out, "block\t%s\tat_ms=%lld\tlatency_us=%lld\n", name.c_str(),
                   r.latencies.atMs[i], r.latencies.toFrameUs[i]);
  return r;
}

}  // namespace

// Returns 1 when the link cannot be opened, else 0 after all transfers; the pager read must come
// before the write, which uses the id the read announced.
int Serial(unsigned baud, bool quick) {
  Link link(baud);
  if (!link.Open()) {
    std::fprintf(stderr, "qvn-perf: the link did not come up\n");
    return 1;
  }
  // An empty device id: the pager is not yet known by its number.
  const CTRVSerialCommunication::PagerRecord pager{Link::kRack, "", 3};
  const std::string pagerImage = PagerImage(1);
  // The simulated pager in slot 3 gets the image the read is checked against.
  link.sim->PlacePager(Link::kRack, 3, pagerImage, false);
  Print(Run(link, "pager read 256 B", 256,
            [&] { return link.engine->StartMobileDataRead(pager); },
            [&](const std::string& d) { return d == pagerImage; }),
        baud);
  // The read announced it; its number is now its device id.
  const CTRVSerialCommunication::PagerRecord announced{Link::kRack, "12345678", 3};
  // A second image, so a successful write is told apart from the image placed before.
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
  // The 4 KiB module always runs; the 64 KiB one is skipped when quick is set.
  std::vector<Module> modules = {{Link::kSmallId, Link::kSmall, 0x100, 0x1000, 1}};
  if (!quick) modules.push_back({Link::kLargeId, Link::kLarge, 0, 0x10000, 2});
  for (const Module& m : modules) {
    // Any size other than 0x1000 is labelled 64 KiB.
    const std::string label = m.size == 0x1000 ? "4 KiB" : "64 KiB";
    // The read passes only if the module's memory equals Pattern(m.size, m.seed).
    const std::string memory = Pattern(m.size, m.seed);
    Print(Run(link, "module read " + label, m.size,
              [&] { return link.engine->GetParameters(m.id); },
              [&](const std::string& d) { return d == memory; }),
          baud);
    // Seed + 10 keeps the written data's seed apart from the read seeds 1 and 2.
    const std::string written = Pattern(m.size, m.seed + 10);
    Print(Run(link, "module write " + label, m.size,
              [&] { return link.engine->SetParameters(m.id, ImageOf(m.start, written)); },
              [&](const std::string&) { return link.sim->ModuleMemory(m.address) == written; }),
          baud);
  }
  // Stops the engine once every transfer has been measured.
  link.engine->Stop(true);
  return 0;
}

}  // namespace qvn::perf
