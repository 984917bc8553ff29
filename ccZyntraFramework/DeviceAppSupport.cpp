#include "ccZyntraFramework/DeviceAppSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>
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
#include "loggfunc/loggfunc.h"
#include "loggfunc/tracker.h"
#include "platform/clock.h"
#include "platform/serial_port.h"
#include "platform/udp_socket.h"
#include "zlb_util/ZlnAddress.h"
#include "zml_data/GenericZMLDataStr.h"
#include "queue_threads/ZKTThread.h"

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

namespace {

constexpr uint32_t kRedeliveryPriority = 300;

std::string ClassOf(const CZKTDistribution& distribution) {
  return distribution.GetPayload().GetClassName();
}

}  // namespace

// Which message of each topic waits to be delivered, and the thread that
// sends a failed one again. The distributions it watches hold it as well, so
// an outcome that comes after the sender has gone finds it still there.
class CQvsSender::CRedelivery {
 public:
  CRedelivery(CQvsSender* owner, uint32_t delayMs) : m_owner(owner), m_delayMs(delayMs) {}
  ~CRedelivery() { Close(); }

  // A message of the topic goes out: it ends the redelivery of the one
  // before; with redeliver, it is the one watched now. Its generation.
  uint64_t Note(const std::string& topic, const CZMLData& payload, const std::string& originUser,
                bool acceptanceWanted, bool redeliver) {
    std::lock_guard<std::mutex> lock(m_lock);
    const uint64_t generation = ++m_generation;
    if (redeliver) {
      Entry& entry = m_topics[topic];
      entry = Entry();
      entry.generation = generation;
      entry.payload = CGenericZMLDataStr(payload.ToString(), false);
      entry.originUser = originUser;
      entry.acceptance = acceptanceWanted;
    } else {
      m_topics.erase(topic);
    }
    return generation;
  }

  // The message was refused or dropped: no outcome will come for it.
  void Forget(const std::string& topic, uint64_t generation) {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto found = m_topics.find(topic);
    if (found != m_topics.end() && found->second.generation == generation) m_topics.erase(found);
  }

  // The outcome of a watched message (any thread, under the distribution
  // list's lock, so nothing is sent from here).
  void Finished(const std::string& topic, uint64_t generation, bool delivered) {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto found = m_topics.find(topic);
    if (found == m_topics.end() || found->second.generation != generation) return;
    Entry& entry = found->second;
    const std::string className = entry.payload.GetClassName();
    if (delivered || !m_thread) {
      m_topics.erase(found);
      return;
    }
    if (entry.attempts >= kRedeliveries) {
      QVN_LOG(kLogError, kLogMaskGeneral, "%s of '%s' not delivered after %d attempts",
              className.c_str(), PrintableText(topic).c_str(), kRedeliveries + 1);
      m_topics.erase(found);
      return;
    }
    ++entry.attempts;
    if (m_thread->StartTimer(new CRedeliveryMessage(this, topic, generation), m_delayMs,
                             kRedeliveryPriority) == 0) {
      QVN_LOG(kLogError, kLogMaskGeneral, "%s of '%s' not delivered and not sent again",
              className.c_str(), PrintableText(topic).c_str());
      m_topics.erase(found);
      return;
    }
    QVN_LOG(kLogDebug, kLogMaskGeneral, "%s of '%s' not delivered; sending it again in %u ms",
            className.c_str(), PrintableText(topic).c_str(), m_delayMs);
  }

  // While a sink is attached the thread runs.
  void Open() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_thread) return;
    m_thread = std::make_unique<CZKTTimerThread>();
    if (!m_thread->Start()) m_thread.reset();
  }
  void Close() {
    std::unique_ptr<CZKTTimerThread> thread;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      thread = std::move(m_thread);
      m_topics.clear();
    }
    if (thread) thread->Stop(true);
  }

 private:
  struct Entry {
    uint64_t generation = 0;
    CGenericZMLDataStr payload;
    std::string originUser;
    bool acceptance = false;
    int attempts = 0;  // redeliveries so far
  };

  class CRedeliveryMessage : public CZKTThreadMessage {
   public:
    CRedeliveryMessage(CRedelivery* redelivery, std::string topic, uint64_t generation)
        : m_redelivery(redelivery), m_topic(std::move(topic)), m_generation(generation) {}
    void Execute(CZKTThread*) override { m_redelivery->Due(m_topic, m_generation); }

   private:
    CRedelivery* m_redelivery;  // owns the thread this runs on
    std::string m_topic;
    uint64_t m_generation;
  };

  // The delay has passed (the thread): sent again unless a later message of
  // the topic came meanwhile.
  void Due(const std::string& topic, uint64_t generation) {
    std::lock_guard<std::mutex> order(m_owner->m_topicOrder);
    Entry entry;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      const auto found = m_topics.find(topic);
      if (found == m_topics.end() || found->second.generation != generation) return;
      entry = found->second;
    }
    QVN_LOG(kLogDebug, kLogMaskGeneral, "Sending %s of '%s' again",
            entry.payload.GetClassName().c_str(), PrintableText(topic).c_str());
    m_owner->Redeliver(entry.payload, entry.originUser, entry.acceptance, topic, generation);
  }

  CQvsSender* const m_owner;  // outlives the thread
  const uint32_t m_delayMs;
  std::mutex m_lock;
  std::map<std::string, Entry> m_topics;
  uint64_t m_generation = 0;
  std::unique_ptr<CZKTTimerThread> m_thread;
};

// A message under redelivery: its outcome goes to the redelivery.
class CQvsSender::CWatchedDistribution : public CZKTDistribution {
 public:
  CWatchedDistribution(std::shared_ptr<CRedelivery> redelivery, std::string topic,
                       uint64_t generation)
      : m_redelivery(std::move(redelivery)), m_topic(std::move(topic)), m_generation(generation) {}

  void Forget() { m_redelivery->Forget(m_topic, m_generation); }

  // The result codes from kResultZlnFailure on say the transport or the
  // delivery supervision gave up; any status the service gave means it got it.
  void OnAddressFinished(CDistributionAddress* address) override {
    CZKTDistribution::OnAddressFinished(address);
    m_redelivery->Finished(m_topic, m_generation,
                           address && address->GetStatusCode() < kResultZlnFailure);
  }

 protected:
  ~CWatchedDistribution() override = default;

 private:
  std::shared_ptr<CRedelivery> m_redelivery;
  std::string m_topic;
  uint64_t m_generation;
};

CQvsSender::CQvsSender(std::string address, uint32_t redeliveryDelayMs)
    : m_address(std::move(address)),
      m_redelivery(std::make_shared<CRedelivery>(this, redeliveryDelayMs)) {}

CQvsSender::~CQvsSender() { Detach(); }

void CQvsSender::Hold() {
  std::unique_lock<std::shared_mutex> lock(m_lock);
  ++m_holds;
}

void CQvsSender::Release() {
  std::unique_lock<std::shared_mutex> lock(m_lock);
  if (m_holds > 0) --m_holds;
  if (m_holds == 0 && m_sink) HandOverHeldLocked();
}

void CQvsSender::Attach(DistributionSink sink) {
  // Before the first hand-over: an outcome may come at once.
  m_redelivery->Open();
  std::unique_lock<std::shared_mutex> lock(m_lock);
  m_sink = std::move(sink);
  if (m_holds == 0 && m_sink) HandOverHeldLocked();
}

void CQvsSender::Detach() {
  // First, without the lock: a redelivery under way may still be sending.
  m_redelivery->Close();
  std::unique_lock<std::shared_mutex> lock(m_lock);
  m_sink = nullptr;
  m_holds = 0;
  for (CZKTDistribution* distribution : m_held) distribution->Release();
  m_held.clear();
}

size_t CQvsSender::HeldCount() const {
  std::shared_lock<std::shared_mutex> lock(m_lock);
  return m_held.size();
}

bool CQvsSender::Send(const CZMLData& payload, const std::string& originUser,
                      bool acceptanceWanted, const QvsSendOptions& options) {
  std::unique_lock<std::mutex> order(m_topicOrder, std::defer_lock);
  if (!options.topic.empty()) order.lock();
  uint64_t generation = 0;
  if (!options.topic.empty())
    generation = m_redelivery->Note(options.topic, payload, originUser, acceptanceWanted,
                                    options.redeliver);
  CZKTDistribution* distribution =
      Make(payload, originUser, acceptanceWanted, options.redeliver ? options.topic : "",
           generation);
  if (Deliver(distribution, options.ahead)) return true;
  if (options.redeliver) m_redelivery->Forget(options.topic, generation);
  return false;
}

void CQvsSender::Redeliver(const CZMLData& payload, const std::string& originUser,
                           bool acceptanceWanted, const std::string& topic,
                           uint64_t generation) {
  // Refused now, it is tried again as if it had failed.
  if (!Deliver(Make(payload, originUser, acceptanceWanted, topic, generation), false))
    m_redelivery->Finished(topic, generation, false);
}

CZKTDistribution* CQvsSender::Make(const CZMLData& payload, const std::string& originUser,
                                   bool acceptanceWanted, const std::string& topic,
                                   uint64_t generation) {
  CZKTDistribution* distribution =
      topic.empty() ? new CZKTDistribution
                    : new CWatchedDistribution(m_redelivery, topic, generation);
  if (!originUser.empty()) distribution->originUser = originUser;
  distribution->acceptanceEvent = acceptanceWanted;
  distribution->SetZMLData(payload);
  distribution->AddDestination(CZfwAddress(m_address));
  return distribution;
}

bool CQvsSender::Deliver(CZKTDistribution* distribution, bool ahead) {
  {
    std::shared_lock<std::shared_mutex> lock(m_lock);
    if (m_sink && (ahead || (m_holds == 0 && m_held.empty())))
      return HandOverLocked(distribution);
  }
  std::unique_lock<std::shared_mutex> lock(m_lock);
  if (m_sink && (ahead || (m_holds == 0 && m_held.empty()))) return HandOverLocked(distribution);
  if ((m_holds > 0 || !m_held.empty()) && m_held.size() < kMaxHeld) {
    m_held.push_back(distribution);
    return true;
  }
  distribution->Release();
  return false;
}

bool CQvsSender::HandOverLocked(CZKTDistribution* distribution) {
  const uint32_t id = m_sink(distribution);
  distribution->Release();
  return id != 0;
}

void CQvsSender::HandOverHeldLocked() {
  while (!m_held.empty()) {
    CZKTDistribution* distribution = m_held.front();
    m_held.pop_front();
    distribution->AddRef();
    if (!HandOverLocked(distribution)) {
      // Its sender took it as sent; said here instead.
      QVN_LOG(kLogError, kLogMaskGeneral, "Failed to send held-back %s message to QVS",
              ClassOf(*distribution).c_str());
      if (auto* watched = dynamic_cast<CWatchedDistribution*>(distribution)) watched->Forget();
    }
    distribution->Release();
  }
}

// ---- CKeyValueBatch

CKeyValueBatch::CKeyValueBatch(size_t maxNames, size_t maxDevices)
    : m_maxNames(maxNames), m_maxDevices(maxDevices) {}

KeyValueAnswer CKeyValueBatch::Walk(const CKeyValueRequestData& request, bool known,
                                    State& state, DeviceCall& call, Refusal& refusal) const {
  for (const CKeyValueAction& action : request.actions) {
    switch (action.type) {
      case kKeyValueSynchronized:
        // A batch for a device that is not there would wait for a
        // "completed" that can write nothing, holding its place meanwhile.
        if (!known) {
          refusal = Refusal::kUnknownDevice;
          return KeyValueAnswer::kFailure400;
        }
        // A new batch: nothing of an earlier one that was never completed
        // carries over, a reset it asked for included.
        state.pending.clear();
        state.resetRequested = false;
        state.open = true;
        break;
      case kKeyValueCompleted:
        state.open = false;
        state.completed = true;
        break;
      case kKeyValueResetAll:
      case kKeyValueResetAllV2:
        if (state.open) {
          state.resetRequested = true;
          break;
        }
        // What the request gathered for a write is never written, so it must
        // not wait for a later one.
        state.pending.clear();
        state.resetRequested = false;
        call.kind = DeviceCall::kReset;
        return KeyValueAnswer::kCompletion;
      case kKeyValueReadAll:
        if (!state.open) {
          state.pending.clear();
          state.resetRequested = false;
        }
        call.kind = DeviceCall::kRead;
        return KeyValueAnswer::kCompletionAndStatus200;
      case kKeyValueSet:
        // An open batch is kept between requests: more names than any
        // definition has name nothing a write could take.
        if (state.open && state.pending.size() >= m_maxNames &&
            state.pending.find(action.key) == state.pending.end()) {
          refusal = Refusal::kTooManyNames;
          return KeyValueAnswer::kFailure400;
        }
        state.pending[action.key] = action.value;
        break;
      default:  // "remove", "get" and anything unknown
        break;
    }
  }

  if (state.open) return KeyValueAnswer::kCompletionAndStatus200;
  if (state.pending.empty()) return KeyValueAnswer::kCompletion;
  call.kind = DeviceCall::kWrite;
  call.values = std::move(state.pending);
  call.reset = state.resetRequested;
  state.pending.clear();
  state.resetRequested = false;
  call.invalidate = state.completed;
  state.completed = false;
  return KeyValueAnswer::kCompletion;
}

bool CKeyValueBatch::StoreLocked(const std::string& device, State&& state) {
  const auto found = m_devices.find(device);
  if (state.IsIdle()) {
    if (found != m_devices.end()) m_devices.erase(found);
    return true;
  }
  if (found != m_devices.end()) {
    found->second = std::move(state);
    return true;
  }
  if (m_devices.size() >= m_maxDevices) {
    // Past the bound, room is made from the states that only wait for a
    // later write to carry out a "completed" or a reset; an open batch is
    // never pushed out.
    const auto waiting = std::find_if(m_devices.begin(), m_devices.end(),
                                      [](const auto& entry) { return !entry.second.open; });
    if (waiting != m_devices.end()) {
      m_devices.erase(waiting);
    } else {
      return !state.open;  // a state that is not a batch is simply not kept
    }
  }
  m_devices.emplace(device, std::move(state));
  return true;
}

KeyValueAnswer CKeyValueBatch::Handle(const CKeyValueRequestData& request,
                                      const std::string& device, IParameterAccess& access) {
  // Asked before the state is locked: the device side takes locks of its own.
  const bool opens = std::any_of(
      request.actions.begin(), request.actions.end(),
      [](const CKeyValueAction& action) { return action.type == kKeyValueSynchronized; });
  const bool known = !opens || access.KnowsDevice();
  DeviceCall call;
  KeyValueAnswer answer;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto found = m_devices.find(device);
    // Walked on a copy: a refused request leaves the state as it was.
    State state = found != m_devices.end() ? found->second : State();
    Refusal refusal = Refusal::kNone;
    answer = Walk(request, known, state, call, refusal);
    if (refusal == Refusal::kUnknownDevice) {
      QVN_LOGTS(kLogError, kLogMaskGeneral,
                "Parameter batch for device '%s' refused: the device is not known",
                PrintableText(device).c_str());
      return KeyValueAnswer::kFailure400;
    }
    if (refusal == Refusal::kTooManyNames) {
      QVN_LOGTS(kLogError, kLogMaskGeneral,
                "Parameter batch for device '%s' refused: more than %zu names",
                PrintableText(device).c_str(), m_maxNames);
      return KeyValueAnswer::kFailure400;
    }
    if (!StoreLocked(device, std::move(state))) {
      QVN_LOGTS(kLogError, kLogMaskGeneral,
                "Parameter batch for device '%s' refused: %zu devices have a batch open",
                PrintableText(device).c_str(), m_maxDevices);
      return KeyValueAnswer::kFailure400;
    }
  }

  switch (call.kind) {
    case DeviceCall::kRead:
      return access.ReadAll() ? KeyValueAnswer::kCompletionAndStatus200
                              : KeyValueAnswer::kFailure400;
    case DeviceCall::kReset:
      return access.ResetAll() ? KeyValueAnswer::kCompletion : KeyValueAnswer::kFailure400;
    case DeviceCall::kWrite: {
      const bool written = access.Write(call.values, call.reset);
      if (call.invalidate) access.InvalidateDefinitions();
      return written ? KeyValueAnswer::kCompletion : KeyValueAnswer::kFailure400;
    }
    case DeviceCall::kNone:
      break;
  }
  return answer;
}

void CKeyValueBatch::DropDevice(const std::string& device) {
  bool wasOpen = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto found = m_devices.find(device);
    if (found == m_devices.end()) return;
    wasOpen = found->second.open;
    m_devices.erase(found);
  }
  if (wasOpen)
    QVN_LOGTS(kLogInfo, kLogMaskGeneral,
              "Open parameter batch of device '%s' dropped: the device logged out",
              PrintableText(device).c_str());
}

void CKeyValueBatch::DropAll() {
  std::vector<std::string> open;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& [device, state] : m_devices)
      if (state.open) open.push_back(device);
    m_devices.clear();
  }
  for (const std::string& device : open)
    QVN_LOGTS(kLogInfo, kLogMaskGeneral,
              "Open parameter batch of device '%s' dropped: the management service asked for "
              "every device again",
              PrintableText(device).c_str());
}

size_t CKeyValueBatch::OpenBatches() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return static_cast<size_t>(std::count_if(m_devices.begin(), m_devices.end(),
                                           [](const auto& entry) { return entry.second.open; }));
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
    // The log never writes through a link, so a link there is no log file.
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
  QVN_LOGTS(kLogDebug, kLogMaskGeneral, "ComPort %d: %s", number,
            qvn::platform::DescribeComPort(number).c_str());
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

void EndDeviceApp(CZyntraApp& app, CQvsSender& qvs) {
  qvs.Detach();
  if (!WaitForDeliveries(app.GetZyntraHandler(), kDeliveryDrainMs))
    QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Stopping with messages still in delivery");
  app.Shutdown();
}

}  // namespace vlCommonClasses
