#pragma once
// The pager program's application object: the messaging framework, the
// device handler it drives, the four kinds of service the management service
// sends, and the messages the device handler sends back through it.
//
// Threads: Run (start-up, settings watch, teardown) on the main thread; the
// service handlers on the ZFW handler thread, one at a time; the senders on
// whichever thread the device handler calls them from, several at once. A
// logout also drops the device's batch state, which guards itself.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "ccZyntraFramework/DeviceAppSupport.h"
#include "ccZyntraFramework/ZFWServiceHandlerTemplate.h"
#include "ccZyntraFramework/ZyntraApp.h"
#include "common/Event.h"
#include "common/ProgramEntry.h"
#include "device_shared/ParameterDefinition.h"
#include "pager_handler/DH.h"
#include "pager_handler/IZyntraSender.h"
#include "zml_data/FileDownloadRequestData.h"
#include "zml_data/KeyValueData.h"
#include "zml_data/LoginData.h"

// The program's identity.
constexpr const char* kTRVServiceName = "QVNTRVSerialGTW";
constexpr const char* kTRVProgramName = "TRVSerialGtw";
constexpr uint16_t kTRVOwnPort = 10178;

// What a test may change; the program uses the defaults.
struct TRVSerialAppOptions {
  CDH::EngineFactory makeEngine;  // none: the program's serial engine
  uint16_t port = kTRVOwnPort;
  std::string managementAddress = vlCommonClasses::kManagementServiceAddress;
};

class CTRVSerialZyntraApp
    : public vlCommonClasses::CZyntraApp,
      public IZyntraSender,
      public vlCommonClasses::CZKTPayloadHandler<vlCommonClasses::CKeyValueRequestData>,
      public vlCommonClasses::CZKTPayloadHandler<vlCommonClasses::CKeyValueResponseData>,
      public vlCommonClasses::CZKTPayloadHandler<vlCommonClasses::CFileDownloadRequestData>,
      public vlCommonClasses::CZKTPayloadHandler<vlCommonClasses::CLoginData>,
      public vlCommonClasses::IProgramApplication {
 public:
  explicit CTRVSerialZyntraApp(TRVSerialAppOptions options = {});
  ~CTRVSerialZyntraApp() override;

  // Start-up, the settings watch until shutdown, teardown.
  bool Run(vlCommonClasses::CShutdownSources& shutdown) override;

  // Received services (ZFW handler thread).
  void ProcessReceived(vlCommonClasses::CZFWServiceTemplate<vlCommonClasses::CKeyValueRequestData>*
                           service) override;
  void ProcessReceived(vlCommonClasses::CZFWServiceTemplate<vlCommonClasses::CKeyValueResponseData>*
                           service) override;
  void ProcessReceived(
      vlCommonClasses::CZFWServiceTemplate<vlCommonClasses::CFileDownloadRequestData>* service)
      override;
  void ProcessReceived(
      vlCommonClasses::CZFWServiceTemplate<vlCommonClasses::CLoginData>* service) override;

  // IZyntraSender (any thread).
  void SendLogin(const std::string& deviceId, const std::string& deviceSpecId,
                 const std::string& userId, const std::string& appName,
                 const std::string& appVersion, const std::string& paramVersion) override;
  void SendLogout(const std::string& deviceId, const std::string& deviceSpecId,
                  const std::string& userId, const std::string& appName) override;
  void SendKeyValueRequest(const std::string& deviceId,
                           const std::map<std::string, std::string>& values) override;
  void SendKeyValueResponse(const std::string& deviceId, uint32_t requestId,
                            bool success) override;
  void SendStatusInfo(const std::string& statusName, const std::string& text) override;
  void SendProgressInfo(const std::string& statusName, const std::string& text) override;
  void SendReadFailed(const std::string& deviceId) override;

  void SendKeyValueResponseStatus(const std::string& deviceId, uint32_t requestId,
                                  ZfwCode status);
  void SendGenericStatusInfo(const std::string& statusName, const std::string& text,
                             uint32_t infoType);

  // The payloads as sent; a status text longer than the payload allows is
  // cut to its limit rather than losing the message.
  static std::string StatusInfoZml(const std::string& statusName, const std::string& text,
                                   uint32_t infoType, uint32_t id);

 private:
  TRVSerialAppOptions m_options;
  // Batch states and pending write maps of the key/value requests, one per device.
  // A batch names at most what a definition can.
  vlCommonClasses::CKeyValueBatch m_batch{kMaxDefinitionParameters};
  vlCommonClasses::CZmlSequence m_sequence;
  std::unique_ptr<CDH> m_dh;
  vlCommonClasses::CEvent m_settingsEvent{false, false};
  vlCommonClasses::CQvsSender m_qvs;
  vlCommonClasses::CKeyValueRequests m_requests{m_qvs};
};
