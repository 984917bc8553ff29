// A small program on CZyntraApp, for the process tests: it reads its port
// definition file from its own folder, opens its service's port, runs until
// SIGTERM or SIGINT and then shuts down.
#include <signal.h>
#include <unistd.h>

#include "ccZyntraFramework/ZKTZYNTRAHandler.h"
#include "ccZyntraFramework/ZyntraApp.h"
#include "common/PortsDef.h"
#include "loggfunc/loggfunc.h"
#include "platform/paths.h"

int main() {
  // Every thread the application starts inherits the blocked signals, so
  // only the wait below takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (chdir(qvn::platform::ExecutableDir().c_str()) != 0) return 2;

  const char* service = "TestApp";
  vlCommonClasses::CZyntraApp app;
  vlCommonClasses::NorvaleInitParams params;
  params.serviceName = service;
  params.logName = service;
  params.webStatusFileName = service;
  params.port = static_cast<uint16_t>(GetPortsDefPortNo(service));
  if (!app.Init(params)) {
    QVN_LOG(kLogError, kLogMaskGeneral, "Failed to init ZKT");
    return 0;
  }
  app.GetZyntraHandler()->SetDirectMode();
  app.Start(false);
  QVN_LOG(kLogInfo, kLogMaskGeneral, "Test application running");
  int signal = 0;
  sigwait(&stopSignals, &signal);
  app.Shutdown();
  QVN_LOG(kLogInfo, kLogMaskGeneral, "Test application stopped");
  return 0;
}
