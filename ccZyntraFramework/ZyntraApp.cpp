/*
 * Builds the application on CNorvaleApp. Init creates the messaging handler and the status handler
 * and opens the port, Start starts the base and then the handler, and Shutdown stops and deletes
 * them. The liveness flag is set by the handler and swapped back to false by each IsAlive call.
 */
#include "ccZyntraFramework/ZyntraApp.h"

#include "ccZyntraFramework/ZKTAppStatusRequestHandler.h"
#include "ccZyntraFramework/ZKTZYNTRAHandler.h"
#include "loggfunc/loggfunc.h"
#include "nxHostAtt/SharedParam.h"

namespace vlCommonClasses {

CZyntraApp::CZyntraApp() { LogSetLibrarySink(LogLibraryToLogMessage); }

CZyntraApp::~CZyntraApp() { Shutdown(); }

CZKTZYNTRAHandler* CZyntraApp::CreateZyntraHandler() { return new CZKTZYNTRAHandler; }

CServiceHandler* CZyntraApp::CreateServiceHandler() { return new CZKTAppStatusRequestHandler; }

bool CZyntraApp::IsAlive() {
  // m_alive starts true, so the first call answers true before any pass; each call then clears it
  // and asks for a new pass.
  const bool alive = m_alive.exchange(false);
  if (m_zyntraHandler) m_zyntraHandler->RequestKeepAlive();
  return alive;
}

void CZyntraApp::OnSharedParamsChanged() {
  CNorvaleApp::OnSharedParamsChanged();
  ReadRealTimeLogging();
}

void CZyntraApp::ReadRealTimeLogging() {
  if (!m_zyntraHandler || !GetSharedParam()) return;
  // Only the exact text "true" turns it on; any other value turns it off.
  m_zyntraHandler->SetRealTimeLogging(GetSharedParam()->GetValue("RealTimeLogging") == "true");
}

bool CZyntraApp::Init(const NorvaleInitParams& params) {
  // A second Init after one that made a handler is refused.
  if (m_zyntraHandler) return false;
  if (!CNorvaleApp::Init(params)) return false;

  m_zyntraHandler = CreateZyntraHandler();
  if (!m_zyntraHandler) return false;
  m_zyntraHandler->SetApplication(this);
  // A non-zero port is opened by number; port 0 opens by the service name.
  const bool opened =
      params.port != 0
          ? m_zyntraHandler->OpenByPort(GetSocketCommunication(), params.port)
          : m_zyntraHandler->OpenByName(GetSocketCommunication(), params.serviceName.c_str());
  if (!opened) return false;

  m_appStatusHandler = CreateServiceHandler();
  if (m_appStatusHandler) m_zyntraHandler->AddServiceHandler(m_appStatusHandler);

  if (auto* target = dynamic_cast<IZKTPostThreadMsg*>(this))
    m_zyntraHandler->GetDistributionList().SetPostTarget(target);
  ReadRealTimeLogging();
  return true;
}

bool CZyntraApp::Start(bool readyTimer) {
  if (!m_zyntraHandler) return false;
  NorvaleStartParams params;
  params.readyTimer = readyTimer;
  if (!CNorvaleApp::Start(params)) return false;
  if (!m_zyntraHandler->Start(readyTimer, false))
    QVN_LOG(kLogError, kLogMaskGeneral, "Failed to start the messaging handler");
  return true;
}

void CZyntraApp::Shutdown() {
  // The handler stops before the base does and is deleted only after both have stopped. The
  // pointers are cleared, so a repeat call from the destructor deletes nothing twice.
  if (m_zyntraHandler) m_zyntraHandler->Stop();
  CNorvaleApp::Stop();
  delete m_zyntraHandler;
  m_zyntraHandler = nullptr;
  delete m_appStatusHandler;
  m_appStatusHandler = nullptr;
}

}  // namespace vlCommonClasses
