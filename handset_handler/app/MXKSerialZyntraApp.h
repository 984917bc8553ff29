#pragma once
// The handset program's application object: it starts the handset device
// handler and the messaging, answers the four kinds of service the management
// service sends (login, key/value request and response, file download), is
// the device handler's sender, and runs the settings watch on the main thread
// until the program is told to stop.
#include <memory>
#include <string>

#include "ccZyntraFramework/DeviceAppSupport.h"
#include "ccZyntraFramework/ZFWServiceHandlerTemplate.h"
#include "ccZyntraFramework/ZyntraApp.h"
#include "common/Event.h"
#include "common/ProgramEntry.h"
#include "device_shared/ParameterDefinition.h"
#include "handset_handler/DH.h"
#include "handset_handler/app/MXKSender.h"
#include "zml_data/FileDownloadRequestData.h"
#include "zml_data/KeyValueData.h"
#include "zml_data/LoginData.h"

namespace handset {

// What a test may change; the program uses the defaults.
struct MXKSerialAppOptions {
  CDH::EngineFactory makeEngine;  // none: the program's serial engine
};

class CMXKSerialZyntraApp
    : public vlCommonClasses::CZyntraApp,
      public CMXKSender,
      public vlCommonClasses::CZKTPayloadHandler<vlCommonClasses::CKeyValueRequestData>,
      public vlCommonClasses::CZKTPayloadHandler<vlCommonClasses::CKeyValueResponseData>,
      public vlCommonClasses::CZKTPayloadHandler<vlCommonClasses::CFileDownloadRequestData>,
      public vlCommonClasses::CZKTPayloadHandler<vlCommonClasses::CLoginData>,
      public vlCommonClasses::IProgramApplication {
 public:
  static constexpr const char* kServiceName = "QVNMXKSerialGTW";
  static constexpr const char* kProgramName = "MXKSerialGtw";
  static constexpr uint16_t kPort = 10173;

  explicit CMXKSerialZyntraApp(MXKSerialAppOptions options = {});
  ~CMXKSerialZyntraApp() override;

  // Start-up, the settings watch until shutdown, teardown (main thread).
  bool Run(vlCommonClasses::CShutdownSources& shutdown) override;

  // The received services (ZFW handler thread).
  void ProcessReceived(vlCommonClasses::CZFWServiceTemplate<vlCommonClasses::CKeyValueRequestData>*
                           service) override;
  void ProcessReceived(vlCommonClasses::CZFWServiceTemplate<vlCommonClasses::CKeyValueResponseData>*
                           service) override;
  void ProcessReceived(
      vlCommonClasses::CZFWServiceTemplate<vlCommonClasses::CFileDownloadRequestData>* service)
      override;
  void ProcessReceived(
      vlCommonClasses::CZFWServiceTemplate<vlCommonClasses::CLoginData>* service) override;

  // The handset's logout also ends a batch the management service left open
  // for it (any thread the device handler logs it out from).
  void SendLogout(const std::string& deviceId) override;

 private:
  MXKSerialAppOptions m_options;
  std::unique_ptr<CDH> m_dh;
  // The handset's batch state: the program serves one handset, and a batch
  // names at most what a definition can.
  vlCommonClasses::CKeyValueBatch m_batch{kMaxDefinitionParameters, 1};
  vlCommonClasses::CEvent m_settingsEvent{false, false};
};

}  // namespace handset
