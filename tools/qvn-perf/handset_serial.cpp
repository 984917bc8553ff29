// qvn-perf handset-serial: transfers through the handset serial engine.
#include "tools/qvn-perf/perf.h"

#include <unistd.h>

#include <algorithm>

#include "common/Registry.h"
#include "handset_handler/ComPortHandler.h"
#include "handset_handler/MXKSerialCommunication.h"
#include "sim/handset_recording_listener.h"
#include "sim/handset.h"
#include "sim/line_rate.h"

namespace qvn::perf {
namespace {

// The reports that end a transfer. Every answer to the keep-alive's "$ID"
// reports the handset again ("added ..."): never the end of one.
Outcome HandsetOutcome(const std::string& report) {
  if (report == "params" || report == "set" || report == "firmware") return Outcome::kDone;
  if (report == "params failed" || report == "set failed" || report == "firmware failed")
    return Outcome::kFailed;
  return Outcome::kNone;
}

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

}  // namespace

// The handset serial engine against the simulated handset on a
// pseudo-terminal, paced at the handset's 57600 baud both ways: a parameter
// dump, a full parameter write and (unless `quick`) a 64 KiB firmware
// download.
int HandsetSerial(bool quick) {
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
  qvn::sim::HandsetRecordingListener listener;
  const std::vector<pid_t> before = qvn::sim::OwnThreadIds();
  handset::CMXKSerialCommunication engine(&listener);
  const auto added = [](const std::vector<std::string>& events) {
    return std::any_of(events.begin(), events.end(),
                       [](const std::string& e) { return e.compare(0, 6, "added ") == 0; });
  };
  if (!engine.Start() || !listener.WaitFor(added, 60000)) {
    std::fprintf(stderr, "qvn-perf: the handset was not identified\n");
    return 1;
  }
  const std::set<std::string> engineThreads = Link::ThreadsSince(before);
  // Let the identification's exchanges run out.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  const auto run = [&](const char* name, size_t payload, size_t minimum, auto start,
                       auto check) {
    const size_t mark = listener.Events().size();
    const size_t received0 = sim.BytesReceived(), sent0 = sim.BytesSent();
    const ProcessCost a = ReadCost(getpid(), &engineThreads);
    const long long t0 = NowNs();
    bool ok = false;
    // The engine takes a command only when idle; the keep-alive may be under way.
    for (int i = 0; i < 200 && !(ok = start()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string report;
    ok = ok && WaitOutcome(listener, mark, 600, HandsetOutcome, &report) == Outcome::kDone;
    const long long elapsedUs = (NowNs() - t0) / 1000;
    // A dump counts only when it came whole.
    bool whole = true;
    const std::vector<uint8_t> image = listener.Image(&whole);
    const std::string data = report == "params" ? std::string(image.begin(), image.end()) : "";
    ok = ok && (report != "params" || whole);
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
  if (!quick) {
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

}  // namespace qvn::perf
