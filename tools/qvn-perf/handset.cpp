// qvn-perf handset: the handset program as a process.
#include "tools/qvn-perf/perf.h"

#include "common/Registry.h"
#include "handset_handler/ComPortHandler.h"
#include "handset_handler/MXKSerialCommunication.h"
#include "handset_handler/app/MXKSerialZyntraApp.h"
#include "sim/handset.h"
#include "sim/qvs.h"

namespace qvn::perf {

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

}  // namespace qvn::perf
