#include "ccZyntraFramework/DeviceAppSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <chrono>
#include <thread>

#include "ccZyntraFramework/ZKTDistribution.h"
#include "ccZyntraFramework/ZKTZYNTRAHandler.h"
#include "common/Clock.h"
#include "common/MyFile.h"
#include "common/PortsDef.h"
#include "common/ProgramEntry.h"
#include "common/Properties.h"
#include "common/Registry.h"
#include "common/StringUtil.h"
#include "common/ComPortLog.h"
#include "loggfunc/loggfunc.h"
#include "loggfunc/tracker.h"
#include "platform/clock.h"
#include "platform/udp_socket.h"

namespace vlCommonClasses {

// ---- CZmlSequence

CZmlSequence::CZmlSequence() : m_next(MakeSeed(GetTimeSeconds())) {}

uint32_t CZmlSequence::MakeSeed(int timeSeconds) {
  std::srand(static_cast<unsigned>(timeSeconds / 3));
  const uint32_t draw = static_cast<uint32_t>(std::rand());
  return (draw << 16) + 1u;
}

uint32_t CZmlSequence::Next() {
  uint32_t id = m_next.fetch_add(1);
  while (id == 0) id = m_next.fetch_add(1);
  return id;
}

void SetDirectUnlessCommMode(CService& service) {
  if (!IsCommMode()) service.SetDirect(true);
}

bool RegisterAppServiceHandler(CZMLHandler& zmlHandler, CZFWServiceHandler& handler) {
  if (!zmlHandler.AddServiceHandler(&handler)) return false;
  handler.SetUserRule(CZFWServiceHandler::kEither);
  handler.SetQueryRule(CZFWServiceHandler::kEither);
  return true;
}

// ---- Start-up

namespace {

constexpr const char* kHostRouterKey = "SOFTWARE\\Veltrane Lundmere\\Zyntra Host Router";
// The bound on the last deliveries at the stop: three transmissions (resends
// at 500 and 1000 ms) take 1.5 s, well inside the time a stop may take.
constexpr uint32_t kDeliveryDrainMs = 2000;

// Waits until the messaging handler has no distribution in delivery any
// more, or `boundMs` has passed; false when some were left.
bool WaitForDeliveries(CZKTZYNTRAHandler* handler, uint32_t boundMs) {
  if (!handler) return true;
  // Polled: a delivery ends on the messaging threads with no event to wait
  // on, and this runs once, for at most the bound, at the stop.
  const uint64_t end = qvn::platform::MonotonicMs() + boundMs;
  for (;;) {
    if (handler->GetDistributionList().GetActiveCount() == 0) return true;
    if (qvn::platform::MonotonicMs() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The log is checked before the first line goes to it, so that a log that
// cannot be written is named on stderr with its path and the OS error rather
// than losing every line of the run. Only what the program writes must be
// writable, each by its own path: the application-data folder must exist,
// but it may be read-only (an administrator may keep the definitions where
// the service user cannot write) as long as its log folder can be written.
bool LogFilesUsable(const std::string& logBase) {
  // Without a per-user folder there is none, and the log folder is relative
  // to the program's folder.
  const std::string appData = GetAppDataDirectory();
  std::string problem = appData.empty() ? "" : FolderProblem(appData, false);
  if (!problem.empty()) {
    ReportStartFailure("application-data folder " + appData + " not usable: " + problem);
    return false;
  }
  const std::string logDir = GetLogDirectory();
  problem = FolderProblem(logDir);
  if (!problem.empty()) {
    ReportStartFailure("log folder " + logDir + " not usable: " + problem);
    return false;
  }
  for (const char* index : {"1", "2"}) {
    const std::string file = logBase + index + ".log";
    // The log writes only into a regular file: a link, a FIFO or a folder in
    // a log file's place sends that file's lines to the fallback file, at the
    // start as while running, and never stops the program.
    struct stat st {};
    if (lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) continue;
    problem = FileProblem(file, O_WRONLY | O_APPEND, false);
    if (!problem.empty()) {
      ReportStartFailure("log file " + file + " not writable: " + problem);
      return false;
    }
  }
  return true;
}

// Why the messaging could not open its port: the OS error of binding it now
// (the messaging's own attempt has logged but not kept it).
std::string UdpPortProblem(uint16_t port) {
  qvn::platform::UdpSockets& udp = qvn::platform::Udp();
  const int fd = udp.Open();
  if (fd < 0) return strerror(-fd);
  const int r = udp.Bind(fd, port);
  udp.Close(fd);
  return r == 0 ? "the messaging could not be set up" : strerror(-r);
}

// Which device file the configured port number became, so a missing link
// that leaves the number on the machine's own port shows in the log.
void LogComPortDevice(const char* settingsKey) {
  CRegistry settings(HKEY_LOCAL_MACHINE, settingsKey);
  const int number = settings.QueryValue("ComPort") == REG_DWORD ? settings.GetDword("ComPort") : 0;
  qvn::platform::NameComPortDevice(number);
}

}  // namespace

bool InitDeviceApp(CZyntraApp& app, const DeviceAppIdentity& identity) {
  NorvaleInitParams params;
  params.serviceName = identity.serviceName;
  params.logName = identity.serviceName;
  params.webStatusFileName = identity.serviceName;
  params.port = identity.port;

  const bool commMode = IsCommMode();
  if (commMode) {
    CRegistry hostRouter(HKEY_LOCAL_MACHINE, kHostRouterKey);
    const char* value = hostRouter.GetString("HostInfoPath");
    const std::string hostInfo = value ? value : "";
    value = hostRouter.GetString("ServiceConfigPath");
    const std::string serviceConfig = value ? value : "";
    QVN_LOG(kLogDebug, kLogMaskDetail, "IPConfigFilePath is %s", serviceConfig.c_str());
    QVN_LOG(kLogDebug, kLogMaskDetail, "HostInfoFilePath is %s", hostInfo.c_str());
    SetPortsDefFile(serviceConfig.c_str());
    SetHostInfoFile(hostInfo.c_str());
  }

  SetCurrentDirectoryToExecutable();
  InitAppDirectories();
  const std::string logBase = JoinPath(GetLogDirectory(), identity.programName);
  if (!LogFilesUsable(logBase)) return false;
  StartTracker(logBase.c_str());

  if (!app.Init(params)) {
    QVN_LOGTS(kLogError, 0, "Failed to init ZKT");
    ReportStartFailure("Failed to init ZKT: UDP port " + std::to_string(identity.port) + ": " +
                       UdpPortProblem(identity.port));
    return false;
  }
  LogInit(identity.programName.c_str(), IsDebugMode() ? 0xFFFFFFFFu : kLogMaskGeneral);
  LogSetMaxLength(1000);
  ReportDamagedSettingsFiles();
  if (identity.settingsKey) LogComPortDevice(identity.settingsKey);
  if (!commMode) app.GetZyntraHandler()->SetDirectMode();
  return true;
}

void ReportMessagingStartFailure(uint16_t port) {
  static const char kText[] = "Failed to start ZYNTRA commmunication, port occupied?";
  QVN_LOG(kLogError, 0, "%s", kText);
  LogEvent(1, 0, "%s", kText);
  ReportStartFailure(std::string(kText) + " (UDP port " + std::to_string(port) + ")");
}

DistributionSink MessagingSink(CZyntraApp& app) {
  return [&app](CZKTDistribution* distribution) -> uint32_t {
    CZKTZYNTRAHandler* handler = app.GetZyntraHandler();
    return handler ? handler->SendDistribution(distribution, true, nullptr) : 0;
  };
}

void AttachMessaging(CQvsSender& qvs, CZyntraApp& app) {
  qvs.SetRoom([&app]() -> size_t {
    CZKTZYNTRAHandler* handler = app.GetZyntraHandler();
    if (!handler) return 0;
    const size_t active = handler->GetDistributionList().GetActiveCount();
    return active < CDistributionList::kAdmissionLimit ? CDistributionList::kAdmissionLimit - active
                                                       : 0;
  });
  qvs.Attach(MessagingSink(app));
}

void EndDeviceApp(CZyntraApp& app, CQvsSender& qvs, CKeyValueRequests& requests) {
  requests.EndAll();
  const uint64_t start = qvn::platform::MonotonicMs();
  const bool drained = qvs.Drain(kDeliveryDrainMs);
  qvs.Detach();
  const uint64_t spent = qvn::platform::MonotonicMs() - start;
  const uint32_t left = spent < kDeliveryDrainMs ? static_cast<uint32_t>(kDeliveryDrainMs - spent) : 0;
  if (!WaitForDeliveries(app.GetZyntraHandler(), left) || !drained)
    QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Stopping with messages still in delivery");
  app.Shutdown();
}

}  // namespace vlCommonClasses
