#include "ccZyntraFramework/DeviceAppSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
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
#include "loggfunc/loggfunc.h"
#include "loggfunc/tracker.h"
#include "platform/clock.h"
#include "platform/udp_socket.h"
#include "zlb_util/ZlnAddress.h"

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

// ---- CQvsSender

CQvsSender::CQvsSender(std::string address) : m_address(std::move(address)) {}

void CQvsSender::Attach(DistributionSink sink) {
  std::unique_lock<std::shared_mutex> lock(m_lock);
  m_sink = std::move(sink);
}

void CQvsSender::Detach() {
  std::unique_lock<std::shared_mutex> lock(m_lock);
  m_sink = nullptr;
}

bool CQvsSender::Send(const CZMLData& payload, const std::string& originUser,
                      bool acceptanceWanted) {
  std::shared_lock<std::shared_mutex> lock(m_lock);
  if (!m_sink) return false;
  auto* distribution = new CZKTDistribution;
  if (!originUser.empty()) distribution->originUser = originUser;
  distribution->acceptanceEvent = acceptanceWanted;
  distribution->SetZMLData(payload);
  distribution->AddDestination(CZfwAddress(m_address));
  const uint32_t id = m_sink(distribution);
  distribution->Release();
  return id != 0;
}

// ---- CKeyValueBatch

KeyValueAnswer CKeyValueBatch::Handle(const CKeyValueRequestData& request,
                                      const std::string& device, IParameterAccess& access) {
  if (m_open && device != m_device) return KeyValueAnswer::kFailure400;
  for (const CKeyValueAction& action : request.actions) {
    switch (action.type) {
      case kKeyValueSynchronized:
        // A new batch: nothing of an earlier one that was never completed
        // carries over, a reset it asked for included.
        m_pending.clear();
        m_resetRequested = false;
        m_open = true;
        m_device = device;
        break;
      case kKeyValueCompleted:
        m_open = false;
        m_completed = true;
        break;
      case kKeyValueResetAll:
      case kKeyValueResetAllV2:
        if (m_open) {
          m_resetRequested = true;
          break;
        }
        DropUnwritten();
        return access.ResetAll() ? KeyValueAnswer::kCompletion : KeyValueAnswer::kFailure400;
      case kKeyValueReadAll:
        if (!m_open) DropUnwritten();
        return access.ReadAll() ? KeyValueAnswer::kCompletionAndStatus200
                                : KeyValueAnswer::kFailure400;
      case kKeyValueSet:
        m_pending[action.key] = action.value;
        break;
      default:  // "remove", "get" and anything unknown
        break;
    }
  }

  if (m_open) return KeyValueAnswer::kCompletionAndStatus200;
  if (m_pending.empty()) return KeyValueAnswer::kCompletion;

  const bool written = access.Write(m_pending, m_resetRequested);
  m_resetRequested = false;
  m_pending.clear();
  if (m_completed) {
    access.InvalidateDefinitions();
    m_completed = false;
  }
  return written ? KeyValueAnswer::kCompletion : KeyValueAnswer::kFailure400;
}

void CKeyValueBatch::DropUnwritten() {
  m_pending.clear();
  m_resetRequested = false;
}

void AnswerKeyValueRequest(CZFWService& service, KeyValueAnswer answer,
                           const std::function<void()>& sendStatus200) {
  switch (answer) {
    case KeyValueAnswer::kCompletion:
      service.SendCompletion(true);
      break;
    case KeyValueAnswer::kCompletionAndStatus200:
      service.SendCompletion(true);
      if (sendStatus200) sendStatus200();
      break;
    case KeyValueAnswer::kFailure400:
      service.SendFailure(400, true);
      break;
  }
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

// The log must be writable before the first line goes to it: a log that
// cannot be written ends the process by its last resort, without saying
// which folder or why. Said on stderr with the path and the OS error instead.
bool LogFilesUsable(const std::string& logBase) {
  // Without a per-user folder there is none, and the log folder is relative
  // to the program's folder.
  const std::string appData = GetAppDataDirectory();
  std::string problem = appData.empty() ? "" : FolderProblem(appData);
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
    problem = FileProblem(file, O_WRONLY | O_APPEND);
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

void EndDeviceApp(CZyntraApp& app, CQvsSender& qvs) {
  qvs.Detach();
  if (!WaitForDeliveries(app.GetZyntraHandler(), kDeliveryDrainMs))
    QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Stopping with messages still in delivery");
  app.Shutdown();
}

}  // namespace vlCommonClasses
