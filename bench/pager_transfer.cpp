// Parameter reads over the serial line at 19200 baud: a full pager read (256
// bytes) and a 4 KiB central-unit module read, by the real engine against the
// simulated central unit on a pseudo-terminal whose output is paced at the
// line rate. Besides the time, the counters give the bytes on the line in
// both directions and the payload they carried.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/Registry.h"
#include "pager_handler/TRVSerialCommunication.h"
#include "sim/central_unit.h"
#include "sim/pty.h"
#include "sim/recording_listener.h"
#include "sim/temp_dir.h"

namespace {

constexpr unsigned kBaud = 19200;

using Listener = qvn::sim::RecordingListener;

// The device reports so far: a device added or removed, its parameters read
// or not.
int DeviceReports(const std::vector<std::string>& events) {
  return static_cast<int>(std::count_if(events.begin(), events.end(), [](const std::string& e) {
    return e.rfind("added ", 0) == 0 || e.rfind("removed ", 0) == 0 ||
           e.rfind("parameters ", 0) == 0;
  }));
}
bool WaitDeviceReports(const Listener& listener, int n) {
  return listener.WaitFor([n](const std::vector<std::string>& e) { return DeviceReports(e) >= n; },
                          60000);
}

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + 7);
  return bytes;
}

struct Link {
  qvn::sim::TempDir temp;
  qvn::sim::Pty pty;
  std::unique_ptr<qvn::sim::CentralUnitSim> sim;
  Listener listener;
  std::unique_ptr<CTRVSerialCommunication> engine;
  std::atomic<size_t> received{0};

  bool Open() {
    if (!pty.Ok() || !pty.LinkAsComPort(1)) return false;
    CRegistry(HKEY_LOCAL_MACHINE, kTrvSettingsKey).SetDword("ComPort", 1);
    sim = std::make_unique<qvn::sim::CentralUnitSim>(pty.MasterFd());
    sim->SetLineRate(kBaud);
    sim->AddModule("12345", 0x65, "1.0");
    sim->SetModuleKeyNumber("12345", "ABCD1234");
    sim->SetModuleMemory("12345", 0x100, Pattern(0x1000));
    sim->SetObserver([this](bool sent, const std::string& bytes) {
      if (!sent) received += bytes.size();
    });
    if (!sim->Start()) return false;
    engine = std::make_unique<CTRVSerialCommunication>(&listener);
    engine->Start();
    // The module's key number has been read and the readout has ended.
    if (!WaitDeviceReports(listener, 1)) return false;
    for (int i = 0; i < 6000; ++i) {
      if (engine->GetOperationState() == CTRVSerialCommunication::kOpIdle) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

// Times one read; the counters are per read.
void RunReads(benchmark::State& state, bool module) {
  Link link;
  if (!link.Open()) {
    state.SkipWithError("link did not come up");
    return;
  }
  size_t lineBytes = 0;
  size_t payload = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!module) link.sim->PlacePager("555", 3, Pattern(256), false);
    const size_t sentBefore = link.sim->BytesSent();
    const size_t receivedBefore = link.received.load();
    const int events = DeviceReports(link.listener.Events());
    state.ResumeTiming();
    const bool started =
        module ? link.engine->GetParameters("C12-ABCD1234")
               : link.engine->StartMobileDataRead(CTRVSerialCommunication::PagerRecord{"555", "", 3});
    // A pager read ends with OnDeviceAdded and OnParameters.
    if (!started || !WaitDeviceReports(link.listener, events + (module ? 1 : 2))) {
      state.SkipWithError("read did not complete");
      return;
    }
    state.PauseTiming();
    lineBytes += link.sim->BytesSent() - sentBefore + link.received.load() - receivedBefore;
    payload += module ? 0x1000 : 256;
    if (!module) {
      // Taken out again, so that the next read is not answered from the store.
      const int before = DeviceReports(link.listener.Events());
      link.sim->RemovePager("555", 3);
      WaitDeviceReports(link.listener, before + 1);
    }
    state.ResumeTiming();
  }
  state.counters["line_bytes_per_read"] =
      benchmark::Counter(static_cast<double>(lineBytes), benchmark::Counter::kAvgIterations);
  state.counters["payload_bytes_per_read"] =
      benchmark::Counter(static_cast<double>(payload), benchmark::Counter::kAvgIterations);
}

void BM_PagerRead19200(benchmark::State& state) { RunReads(state, false); }
void BM_ModuleRead4KiB19200(benchmark::State& state) { RunReads(state, true); }

BENCHMARK(BM_PagerRead19200)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ModuleRead4KiB19200)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
