#include "handset_handler/app/MXKSerialZyntraApp.h"

#include <utility>

#include "ccZyntraFramework/ZKTZYNTRAHandler.h"
#include "common/Properties.h"
#include "common/Registry.h"
#include "handset_handler/MXKSerialCommunication.h"
#include "handset_handler/app/FirmwareDownload.h"
#include "loggfunc/tracker.h"
#include "platform/thread.h"

namespace handset {
namespace {

using vlCommonClasses::CFileDownloadRequestData;
using vlCommonClasses::CKeyValueRequestData;
using vlCommonClasses::CKeyValueResponseData;
using vlCommonClasses::CLoginData;
using vlCommonClasses::CZFWServiceTemplate;
using vlCommonClasses::CZKTPayloadHandler;
using vlCommonClasses::RegisterAppServiceHandler;

// The handset device handler as the key/value batch logic sees it, for the
// request with the given id.
class CHandsetParameters : public vlCommonClasses::IParameterAccess {
 public:
  CHandsetParameters(CDH& dh, uint32_t requestId)
      : m_dh(dh), m_requestId(requestId) {}

  bool ReadAll() override { return m_dh.GetParameters(); }
  // Every request is for the program's one handset, whatever user part it
  // names: its batch has its one place of its own.
  bool KnowsDevice() override { return true; }
  bool ResetAll() override { return m_dh.ResetParameters(m_requestId); }
  bool Write(const std::map<std::string, std::string>& values, bool reset) override {
    return m_dh.SetParameters(m_requestId, values, reset);
  }
  void InvalidateDefinitions() override { m_dh.InvalidateDefinitions(); }

 private:
  CDH& m_dh;
  const uint32_t m_requestId;
};

}  // namespace

CMXKSerialZyntraApp::CMXKSerialZyntraApp(MXKSerialAppOptions options)
    : m_options(std::move(options)) {}

bool CMXKSerialZyntraApp::Run(vlCommonClasses::CShutdownSources& shutdown) {
  vlCommonClasses::DeviceAppIdentity identity;
  identity.serviceName = kServiceName;
  identity.programName = kProgramName;
  identity.port = kPort;
  identity.settingsKey = CMXKSerialCommunication::kSettingsKey;
  if (!vlCommonClasses::InitDeviceApp(*this, identity)) return false;
  // The handset side starts first: what it sends waits until the messaging
  // runs as configured, so that it goes out the way it should.
  vlCommonClasses::CQvsHold startUp(Qvs());

  QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Initializing Device Handler");
  m_dh = m_options.makeEngine ? std::make_unique<CDH>(this, m_options.makeEngine)
                              : std::make_unique<CDH>(this);
  vlCommonClasses::CZKTZYNTRAHandler* messaging = GetZyntraHandler();
  RegisterAppServiceHandler(*messaging,
                            static_cast<CZKTPayloadHandler<CKeyValueRequestData>&>(*this));
  RegisterAppServiceHandler(*messaging,
                            static_cast<CZKTPayloadHandler<CKeyValueResponseData>&>(*this));
  RegisterAppServiceHandler(*messaging,
                            static_cast<CZKTPayloadHandler<CFileDownloadRequestData>&>(*this));
  RegisterAppServiceHandler(*messaging, static_cast<CZKTPayloadHandler<CLoginData>&>(*this));

  // The engine reads "ComPort" on its own thread and creates it when missing;
  // made here first, so that creating it cannot reach the settings watch as a
  // change that would log the handset out again right after start.
  CRegistry(HKEY_LOCAL_MACHINE, CMXKSerialCommunication::kSettingsKey).GetDword("ComPort", 0);

  // The handset side runs before the messaging and keeps running when the
  // messaging cannot start.
  QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Starting Device Handler");
  m_dh->Start();
  if (!Start(false)) {
    vlCommonClasses::ReportMessagingStartFailure(kPort);
    return false;
  }
  vlCommonClasses::AttachMessaging(Qvs(), *this);
  startUp.Release();
  vlCommonClasses::SettingsWatchParams watch;
  watch.subkey = CMXKSerialCommunication::kSettingsKey;
  watch.apply = vlCommonClasses::SettingsApply::kAtOnce;
  // Said once the settings are watched: a change made after it is applied.
  watch.onWatching = [] {
    QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Application started (Thread Id: %lu)",
              static_cast<unsigned long>(qvn::platform::CurrentThreadId()));
  };
  vlCommonClasses::RunSettingsWatch(shutdown, m_settingsEvent, watch,
                                    [this] { m_dh->OnConfigUpdate(); });

  QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Application terminating...");
  m_dh->Stop();
  // A request the device handler answered at its stop reaches the management
  // service before the messaging ends.
  vlCommonClasses::EndDeviceApp(*this, Qvs(), Requests());
  return true;
}

CMXKSerialZyntraApp::~CMXKSerialZyntraApp() {
  // The device handler's engine may still report; it goes first, then the
  // messaging, while the handlers it calls are still whole.
  m_dh.reset();
  Qvs().Detach();
  Shutdown();
}

void CMXKSerialZyntraApp::ProcessReceived(CZFWServiceTemplate<CLoginData>* service) {
  vlCommonClasses::SetDirectUnlessCommMode(*service);
  service->SendCompletion(true);
  if (service->GetAction() != "Refresh") return;
  m_batch.DropAll();
  if (m_dh) m_dh->RefreshLogins();
}

void CMXKSerialZyntraApp::ProcessReceived(CZFWServiceTemplate<CKeyValueResponseData>* service) {
  vlCommonClasses::SetDirectUnlessCommMode(*service);
  service->SendCompletion(true);
}

void CMXKSerialZyntraApp::ProcessReceived(CZFWServiceTemplate<CKeyValueRequestData>* service) {
  vlCommonClasses::SetDirectUnlessCommMode(*service);
  const CKeyValueRequestData& request = *service;
  const uint32_t requestId = request.GetId();
  if (!m_dh) {
    service->SendFailure(kZfwUnknownError, true);
    return;
  }
  CHandsetParameters parameters(*m_dh, requestId);
  // The program serves its one handset, whatever user part the request is
  // addressed to, so every batch is that handset's.
  Requests().Handle(*service, request, kHandsetUser, m_batch, parameters);
}

void CMXKSerialZyntraApp::SendLogout(const std::string& deviceId) {
  CMXKSender::SendLogout(deviceId);
  m_batch.DropDevice(kHandsetUser);
}

void CMXKSerialZyntraApp::ProcessReceived(CZFWServiceTemplate<CFileDownloadRequestData>* service) {
  vlCommonClasses::SetDirectUnlessCommMode(*service);
  service->SendCompletion(true);
  const CFileDownloadRequestData& request = *service;
  // A request that cannot start is answered by a message of its own: the
  // service was already told the request arrived.
  if (!m_dh || !StartFirmwareDownload(*m_dh, request, GetSwDirectory()))
    SendFileDownloadResponse(request.GetId(), vlCommonClasses::kDownloadFailure, -1);
}

}  // namespace handset
