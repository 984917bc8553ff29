#pragma once
// The application base of the programs on the messaging stack: the framework
// objects of CNorvaleApp plus the messaging handler (with its distribution
// list) and the framework's own answer to application-status requests.
//
// Init, Start and Shutdown run on the main thread. Shutdown (also run by the
// destructor) may come before Start or after a failed Init.
#include <atomic>

#include "ccZyntraFramework/NorvaleApp.h"

namespace vlCommonClasses {

class CServiceHandler;
class CZKTZYNTRAHandler;

class CZyntraApp : public CNorvaleApp {
 public:
  CZyntraApp();
  ~CZyntraApp() override;

  // IsAlive answers whether the ZFW handler thread completed a pass since
  // the previous call, and asks it for the next pass.
  bool IsAlive() override;
  void OnSharedParamsChanged() override;

  virtual CZKTZYNTRAHandler* CreateZyntraHandler();
  // The framework's application-status handler.
  virtual CServiceHandler* CreateServiceHandler();

  // False when the port cannot be opened; the objects made so far stay until
  // Shutdown.
  bool Init(const NorvaleInitParams& params);
  // True once started (a messaging handler that cannot start is logged and
  // still answers true); false only without a successful Init.
  bool Start(bool readyTimer);
  void Shutdown();

  // From Init until Shutdown; none before.
  CZKTZYNTRAHandler* GetZyntraHandler() const { return m_zyntraHandler; }
  CServiceHandler* GetAppStatusHandler() const { return m_appStatusHandler; }

  // The messaging handler's pass (ZFW handler thread).
  void SetAlive() { m_alive.store(true); }

 private:
  void ReadRealTimeLogging();

  CZKTZYNTRAHandler* m_zyntraHandler = nullptr;
  CServiceHandler* m_appStatusHandler = nullptr;
  // Set by the ZFW handler thread, read and cleared by the link's thread.
  std::atomic<bool> m_alive{true};
};

}  // namespace vlCommonClasses
