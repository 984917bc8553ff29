/*
 * Builds, starts and tears down one program's framework objects. Init makes each object through
 * its virtual factory, which may return none, so every later step checks the pointer first; it
 * also wires the host-attendant link to the application and registers it with the socket
 * communication. Start adds service discovery when asked, starts the socket thread and the link,
 * and writes the web status. Stop shuts threads down before deleting the objects they use.
 */
#include "ccZyntraFramework/NorvaleApp.h"

#include <unistd.h>

#include "SysActLog/sysactlog.h"
#include "ccSocket/SocketCommunication.h"
#include "ccZyntraFramework/ApplicationWebStatus.h"
#include "common/PortsDef.h"
#include "loggfunc/loggfunc.h"
#include "nxHostAtt/SharedParam.h"
#include "service_discovery/SdMessage.h"

namespace vlCommonClasses {

// Defaults to this process's own id; Start hands only its low 16 bits to the link, so 0x12345
// becomes 0x2345.
NorvaleStartParams::NorvaleStartParams() : processId(static_cast<uint32_t>(getpid())) {}

CNorvaleApp::CNorvaleApp() { LogSetLineSink(LogConsolePrinter); }

CNorvaleApp::~CNorvaleApp() { Stop(); }

void CNorvaleApp::OnServiceOffer(LibSd::SdDiscover& discover) {
  if (!m_sdHandler) return;
  LibSd::SdOffer offer(discover);
  m_sdHandler->AnswerDiscover(offer);
}

CSocketCommunication* CNorvaleApp::CreateSocketCommunication() { return new CSocketCommunication; }
CSharedParam* CNorvaleApp::CreateSharedParam() { return new CSharedParam; }
CHAComm* CNorvaleApp::CreateHAComm() { return new CZKTHAComm; }
CApplicationWebStatus* CNorvaleApp::CreateWebStatus() { return new CZKTApplicationWebStatus; }

void CNorvaleApp::OnSharedParamsChanged() {
  if (!m_sharedParam) return;
  m_sharedParam->Reload();
  if (m_sdHandler) m_sdHandler->LoadDomain(m_sharedParam);
}

bool CNorvaleApp::WriteWebStatus() { return m_webStatus && m_webStatus->Write(); }

bool CNorvaleApp::Init(const NorvaleInitParams& params) {
  // Set before anything is created, so a second call returns false even when the first one created
  // nothing.
  if (m_initialised) return false;
  m_initialised = true;
  m_serviceName = params.serviceName;
  char appName[kPortsDefAppNameMax + 1] = {0};
  // Without an AppName the service name stands in, so the log-option and
  // web-status files still get a name of their own.
  if (GetPortsDefAppName(m_serviceName.c_str(), appName) && appName[0])
    m_appName = appName;
  else
    m_appName = m_serviceName;

  LogInit(params.logName.empty() ? m_appName.c_str() : params.logName.c_str(), kLogMaskGeneral);
  SetEventSource(m_serviceName.c_str());
  SysActLogInit(m_serviceName.c_str());

  m_comm = CreateSocketCommunication();
  if (m_comm) {
    m_comm->InitSockets();
    m_comm->SetThreaded(true);
  }

  m_haComm = CreateHAComm();
  // Only a CZKTHAComm is given the application; a factory returning another CHAComm leaves the
  // link unwired.
  auto* zktLink = dynamic_cast<CZKTHAComm*>(m_haComm);
  if (zktLink) zktLink->SetApp(this);

  m_sharedParam = CreateSharedParam();
  if (m_sharedParam) m_sharedParam->Reload();

  // Targets are set only when this application is also an IZKTHostAttendant; the post-thread
  // target is null when it is not an IZKTPostThreadMsg.
  if (auto* attendant = dynamic_cast<IZKTHostAttendant*>(this)) {
    if (zktLink) zktLink->SetTargets(dynamic_cast<IZKTPostThreadMsg*>(this), attendant);
  }

  if (m_comm && m_haComm) m_comm->AddHandler(m_haComm);

  m_webStatus = CreateWebStatus();
  if (m_webStatus) {
    const std::string& file =
        params.webStatusFileName.empty() ? m_appName : params.webStatusFileName;
    const std::string& display =
        params.webStatusDisplayName.empty() ? m_appName : params.webStatusDisplayName;
    m_webStatus->SetNames(file.c_str(), display.c_str());
  }
  return true;
}

bool CNorvaleApp::Start(const NorvaleStartParams& params) {
  if (!m_comm) return false;
  // Created once: a second Start adds no second handler. LoadDomain gets m_sharedParam even when
  // its factory returned none.
  if (params.serviceDiscovery && !m_sdHandler) {
    m_sdHandler = new CZKTServiceDiscoveryHandler(this);
    m_sdHandler->LoadDomain(m_sharedParam);
    m_comm->AddHandler(m_sdHandler);
    m_sdHandler->Start();
  }
  // A failed socket start is only logged; Start still returns true.
  if (!m_comm->Start())
    QVN_LOG(kLogError, kLogMaskGeneral, "Failed to start the socket thread");
  if (m_haComm) {
    const unsigned ownPort = GetPortsDefPortNo(m_serviceName.c_str());
    m_haComm->Start(static_cast<uint16_t>(ownPort),
                    static_cast<uint16_t>(params.processId & 0xFFFFu));
  }
  WriteWebStatus();
  return true;
}

void CNorvaleApp::Stop() {
  if (m_comm) m_comm->Shutdown();
  // The discovery thread sends through the socket communication, which goes
  // below: it has ended before that.
  if (m_sdHandler) m_sdHandler->Stop(true);
  // The link's destructor stops its thread, which may still write the web
  // status or call the application; both are still there.
  delete m_haComm;
  // Each pointer is nulled after its delete, so the destructor's Stop after an explicit one
  // deletes nothing twice.
  m_haComm = nullptr;
  delete m_webStatus;
  m_webStatus = nullptr;
  delete m_comm;
  m_comm = nullptr;
  delete m_sharedParam;
  m_sharedParam = nullptr;
  delete m_sdHandler;
  m_sdHandler = nullptr;
}

}  // namespace vlCommonClasses
