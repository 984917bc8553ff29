#include "pager_handler/app/TRVSerialZyntraApp.h"

#include <utility>

#include "ccZyntraFramework/ZKTZYNTRAHandler.h"
#include "loggfunc/loggfunc.h"
#include "loggfunc/tracker.h"
#include "pager_handler/app/GenericStatusInfoData.h"
#include "platform/thread.h"

using namespace vlCommonClasses;

namespace {

constexpr const char* kSettingsKey = "SOFTWARE\\KORL\\Quorvane\\TRVSerial";
constexpr const char* kBrandId = "Veltrane";
constexpr const char* kObjectName = "parameter";
// The limit of "infoText" and "infoData" in the status payload.
constexpr size_t kStatusTextMax = 50;

// The device side of one key/value request: its device and its id.
class CDeviceParameters : public IParameterAccess {
 public:
  CDeviceParameters(CDH* dh, std::string deviceId, uint32_t requestId)
      : m_dh(dh), m_deviceId(std::move(deviceId)), m_requestId(requestId) {}

  bool ReadAll() override { return m_dh && m_dh->GetParameters(m_deviceId); }
  bool KnowsDevice() override { return m_dh && m_dh->KnowsDevice(m_deviceId); }
  bool ResetAll() override { return m_dh && m_dh->ResetParameters(m_deviceId, m_requestId); }
  bool Write(const std::map<std::string, std::string>& values, bool reset) override {
    m_busy = false;
    return m_dh && m_dh->SetParameters(m_deviceId, m_requestId, values, reset, &m_busy);
  }
  void InvalidateDefinitions() override {
    if (m_dh) m_dh->InvalidateDefinitions();
  }
  bool RefusedForNow() const override { return m_busy; }

 private:
  CDH* m_dh;
  std::string m_deviceId;
  uint32_t m_requestId;
  bool m_busy = false;
};

CGenericStatusInfoData MakeStatusInfo(const std::string& statusName, const std::string& text,
                                      uint32_t infoType, uint32_t id) {
  CGenericStatusInfoData payload;
  payload.SetId(id);
  payload.infoType = infoType;
  // The device side formats texts of up to 300 bytes; a payload over the
  // limit could not be written at all, so the text is cut to it instead.
  payload.infoText = statusName.substr(0, kStatusTextMax);
  payload.infoData = text.substr(0, kStatusTextMax);
  return payload;
}

}  // namespace

CTRVSerialZyntraApp::CTRVSerialZyntraApp(TRVSerialAppOptions options)
    : m_options(std::move(options)), m_qvs(m_options.managementAddress) {}

CTRVSerialZyntraApp::~CTRVSerialZyntraApp() {
  m_dh.reset();
  m_qvs.Detach();
  // The messaging threads must be gone before the handler bases are.
  Shutdown();
}

bool CTRVSerialZyntraApp::Run(CShutdownSources& shutdown) {
  DeviceAppIdentity identity;
  identity.serviceName = kTRVServiceName;
  identity.programName = kTRVProgramName;
  identity.port = m_options.port;
  identity.settingsKey = kSettingsKey;
  if (!InitDeviceApp(*this, identity)) return false;
  // Until the messaging runs as configured, what the device side sends waits.
  CQvsHold startUp(m_qvs);

  QVN_LOG(kLogDebug, kLogMaskGeneral, "Initializing Device Handler");
  m_dh = m_options.makeEngine ? std::make_unique<CDH>(this, m_options.makeEngine)
                              : std::make_unique<CDH>(this);

  CZKTZYNTRAHandler* messaging = GetZyntraHandler();
  RegisterAppServiceHandler(*messaging,
                            static_cast<CZKTPayloadHandler<CKeyValueRequestData>&>(*this));
  RegisterAppServiceHandler(*messaging,
                            static_cast<CZKTPayloadHandler<CKeyValueResponseData>&>(*this));
  RegisterAppServiceHandler(*messaging,
                            static_cast<CZKTPayloadHandler<CFileDownloadRequestData>&>(*this));
  RegisterAppServiceHandler(*messaging, static_cast<CZKTPayloadHandler<CLoginData>&>(*this));

  if (!Start(false)) {
    ReportMessagingStartFailure(m_options.port);
    return false;
  }
  AttachMessaging(m_qvs, *this);
  startUp.Release();

  QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Starting Device Handler");
  m_dh->Start();
  SettingsWatchParams params;
  params.subkey = kSettingsKey;
  params.apply = SettingsApply::kAfterQuietPeriod;
  // Said once the settings are watched: a change made after it is applied.
  params.onWatching = [] {
    QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Application started (Thread Id: %lu)",
              static_cast<unsigned long>(qvn::platform::CurrentThreadId()));
  };
  RunSettingsWatch(shutdown, m_settingsEvent, params, [this] { m_dh->OnConfigUpdate(); });

  QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Application terminating...");
  m_dh->Stop();
  // Writes the device handler answered at its stop reach the management
  // service before the messaging ends.
  EndDeviceApp(*this, m_qvs, m_requests);
  return true;
}

// ---- Received services

void CTRVSerialZyntraApp::ProcessReceived(CZFWServiceTemplate<CLoginData>* service) {
  SetDirectUnlessCommMode(*service);
  service->SendCompletion(true);
  if (service->GetAction() != "Refresh") return;
  m_batch.DropAll();
  if (m_dh) m_dh->RefreshLogins();
}

void CTRVSerialZyntraApp::ProcessReceived(CZFWServiceTemplate<CKeyValueRequestData>* service) {
  SetDirectUnlessCommMode(*service);
  const std::string deviceId = service->GetDestAddr().GetUser();
  const uint32_t requestId = service->GetId();
  CDeviceParameters device(m_dh.get(), deviceId, requestId);
  m_requests.Handle(*service, *service, deviceId, m_batch, device);
}

void CTRVSerialZyntraApp::ProcessReceived(CZFWServiceTemplate<CKeyValueResponseData>* service) {
  SetDirectUnlessCommMode(*service);
  service->SendCompletion(true);
}

void CTRVSerialZyntraApp::ProcessReceived(CZFWServiceTemplate<CFileDownloadRequestData>* service) {
  SetDirectUnlessCommMode(*service);
  // This program downloads no files.
  service->SendFailure(kZfwServiceNotSupported, true);
}

// ---- Messages to the management service

void CTRVSerialZyntraApp::SendLogin(const std::string& deviceId, const std::string& deviceSpecId,
                                    const std::string& userId, const std::string& appName,
                                    const std::string& appVersion,
                                    const std::string& paramVersion) {
  CLoginData login;
  login.SetAction("Login");
  login.SetBrandId(kBrandId);
  login.SetDeviceSpecID(deviceSpecId);
  login.SetUserID(userId);
  login.SetAppName(appName);
  login.SetAppVersion(appVersion);
  login.SetParamVersion(paramVersion);
  // A login that does not arrive is sent again, until the device's logout.
  QvsSendOptions options;
  options.loginOf = deviceId;
  // The sender's own ERROR line names the message and why.
  if (!m_qvs.Send(login, deviceId, false, options))
    QVN_LOG(kLogDebug, kLogMaskGeneral, "Failed to send Login (action = Login) message to QVS");
}

void CTRVSerialZyntraApp::SendLogout(const std::string& deviceId, const std::string& deviceSpecId,
                                     const std::string& userId, const std::string& appName) {
  CLoginData login;
  login.SetAction("Logout");
  login.SetBrandId(kBrandId);
  login.SetDeviceSpecID(deviceSpecId);
  login.SetUserID(userId);
  login.SetAppName(appName);
  // What still waits for the device ends before its Logout.
  m_requests.DeviceGone(deviceId);
  QvsSendOptions options;
  options.loginOf = deviceId;
  options.logout = true;
  if (!m_qvs.Send(login, deviceId, false, options))
    QVN_LOG(kLogDebug, kLogMaskGeneral, "Failed to send Login (action = Logout) message to QVS");
  // A batch the management service left open for the device ends with it:
  // a device announced again later starts afresh.
  m_batch.DropDevice(deviceId);
}

void CTRVSerialZyntraApp::SendKeyValueRequest(const std::string& deviceId,
                                              const std::map<std::string, std::string>& values) {
  CKeyValueRequestData request;
  request.SetId(m_sequence.Next());
  request.objectName = kObjectName;
  for (const auto& [key, value] : values) {
    CKeyValueAction action;
    action.type = kKeyValueSet;
    action.key = key;
    action.value = value;
    request.actions.push_back(std::move(action));
  }
  CKeyValueAction completed;
  completed.type = kKeyValueCompleted;
  request.actions.push_back(std::move(completed));
  if (!m_requests.SendValues(request, deviceId))
    QVN_LOG(kLogDebug, kLogMaskGeneral, "Failed to send keyValueRequest to QVS");
}

void CTRVSerialZyntraApp::SendKeyValueResponse(const std::string& deviceId, uint32_t requestId,
                                               bool success) {
  SendKeyValueResponseStatus(deviceId, requestId, success ? kZfwOk : kZfwUnknownError);
}

void CTRVSerialZyntraApp::SendKeyValueResponseStatus(const std::string& deviceId,
                                                     uint32_t requestId, ZfwCode status) {
  if (!m_requests.SendResult(deviceId, requestId, status))
    QVN_LOG(kLogDebug, kLogMaskGeneral, "Failed to send keyValueResponse (ZMLid: %u) to QVS",
            requestId);
}

void CTRVSerialZyntraApp::SendStatusInfo(const std::string& statusName, const std::string& text) {
  SendGenericStatusInfo(statusName, text, kStatusInfo);
}

void CTRVSerialZyntraApp::SendProgressInfo(const std::string& statusName,
                                           const std::string& text) {
  SendGenericStatusInfo(statusName, text, kProgressInfo);
}

void CTRVSerialZyntraApp::SendGenericStatusInfo(const std::string& statusName,
                                                const std::string& text, uint32_t infoType) {
  const CGenericStatusInfoData payload =
      MakeStatusInfo(statusName, text, infoType, m_sequence.Next());
  // A status keeps its order among the program's statuses (one still
  // waiting is outdated by an equal later one); a progress percentage is
  // outdated by the next and waits for none of them.
  QvsSendOptions options;
  options.unordered = infoType == kProgressInfo;
  if (!options.unordered) options.sameAs = payload.infoText + '\n' + payload.infoData;
  if (!m_qvs.Send(payload, "", false, options))
    QVN_LOG(kLogDebug, kLogMaskGeneral, "Failed to send AppSpecific GenericStatusInfo to QVS");
}

void CTRVSerialZyntraApp::SendReadFailed(const std::string& deviceId) {
  m_requests.ReadFailed(deviceId);
}

std::string CTRVSerialZyntraApp::StatusInfoZml(const std::string& statusName,
                                               const std::string& text, uint32_t infoType,
                                               uint32_t id) {
  return MakeStatusInfo(statusName, text, infoType, id).ToString();
}
