#pragma once
// The base of every program's application object: it creates, starts and
// tears down the framework objects of one program (the socket communication,
// the host-attendant link, the shared parameters, the web-status writer and,
// when asked for, service discovery). Each object is made by a virtual
// factory operation, so an application can substitute its own class.
#include <cstdint>
#include <string>

#include "nxHostAtt/ZKTHAComm.h"
#include "service_discovery/ServiceDiscoveryHandler.h"

class CApplicationWebStatus;
class CHAComm;
class CSharedParam;

namespace vlCommonClasses {

class CSocketCommunication;

// What CNorvaleApp::Init and CZyntraApp::Init take. An empty optional text
// means none.
struct NorvaleInitParams {
  std::string serviceName;
  // None: the service's AppName from the port definition file.
  std::string webStatusDisplayName;
  // Name of the log-option file; none: the AppName.
  std::string logName;
  // None: the AppName.
  std::string webStatusFileName;
  // Own UDP port; 0: the port of the service name in the port definition file.
  uint16_t port = 0;
};

// What CNorvaleApp::Start takes.
struct NorvaleStartParams {
  NorvaleStartParams();
  bool serviceDiscovery = false;
  uint32_t processId = 0;
  bool readyTimer = false;
};

class CNorvaleApp : public IServiceDiscoveryListener, public INorvaleApp {
 public:
  // Installs the console printer as the log's line sink (a test that
  // captures log lines installs its sink after constructing the application).
  CNorvaleApp();
  ~CNorvaleApp() override;
  CNorvaleApp(const CNorvaleApp&) = delete;
  CNorvaleApp& operator=(const CNorvaleApp&) = delete;

  // A Discover that an own service matches, answered through the
  // service-discovery handler.
  void OnServiceOffer(LibSd::SdDiscover& discover) override;

  // The factory operations; each may answer none.
  virtual CSocketCommunication* CreateSocketCommunication();
  virtual CSharedParam* CreateSharedParam();
  virtual CHAComm* CreateHAComm();
  virtual CApplicationWebStatus* CreateWebStatus();

  // Called on the host-attendant link's thread.
  bool IsAlive() override { return true; }
  void OnSharedParamsChanged() override;
  bool WriteWebStatus() override;

  // Creates the framework objects; false when called a second time.
  bool Init(const NorvaleInitParams& params);
  // Starts the socket thread and the host-attendant link and writes the
  // web-status file; false without a successful Init.
  bool Start(const NorvaleStartParams& params);
  // Stops every thread and deletes the framework objects; it may run more
  // than once and before Start.
  void Stop();

  CSocketCommunication* GetSocketCommunication() const { return m_comm; }
  CApplicationWebStatus* GetWebStatus() const { return m_webStatus; }
  CHAComm* GetHAComm() const { return m_haComm; }
  CSharedParam* GetSharedParam() const { return m_sharedParam; }
  CZKTServiceDiscoveryHandler* GetServiceDiscoveryHandler() const { return m_sdHandler; }
  const std::string& GetServiceName() const { return m_serviceName; }
  // The AppName looked up by Init (the service name when the port definition
  // file has none).
  const std::string& GetAppName() const { return m_appName; }

 private:
  CSocketCommunication* m_comm = nullptr;
  CApplicationWebStatus* m_webStatus = nullptr;
  CHAComm* m_haComm = nullptr;
  CSharedParam* m_sharedParam = nullptr;
  CZKTServiceDiscoveryHandler* m_sdHandler = nullptr;
  std::string m_serviceName;
  std::string m_appName;
  bool m_initialised = false;
};

}  // namespace vlCommonClasses
