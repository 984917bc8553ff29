#pragma once
// The program entry and the settings watch loop that the main thread of each
// device handler program runs: one instance per executable, the shutdown
// event, the application's run on the main thread, and the release of the
// process-wide state at the end.
#include <functional>
#include <memory>

#include "common/Event.h"

namespace qvn::platform {
class NamedEvent;
class StopSignals;
}  // namespace qvn::platform

namespace vlCommonClasses {

// The named event that any process may set to stop every program.
constexpr const char* kShutdownEventName = "QVNShutdownEvent";

// What ends a program's run: the shared shutdown event, and SIGTERM/SIGINT,
// which stop only this process and leave the shared event alone. Either may
// be missing when it could not be created.
struct CShutdownSources {
  qvn::platform::NamedEvent* event = nullptr;
  qvn::platform::StopSignals* signals = nullptr;
};

// The application object of a program as the entry sees it.
class IProgramApplication {
 public:
  virtual ~IProgramApplication() = default;
  // Start-up, the settings watch until shutdown, teardown. Called once, on the
  // main thread.
  virtual void Run(CShutdownSources& shutdown) = 0;
};

// The whole life of a program; main() returns its result. 1 when another
// instance of the same executable runs (nothing at all is written then) or the
// instance lock cannot be taken, else 0. The application is made after the
// instance check and destroyed last.
int RunProgram(const std::function<std::unique_ptr<IProgramApplication>()>& makeApplication);

// Sets the current folder to the executable's folder; logs "Failed to set the
// current directory!" when that fails.
bool SetCurrentDirectoryToExecutable();

// How a settings change reaches the program.
enum class SettingsApply {
  // At the first quiet period without a further change, so a burst of writes
  // is applied once, at most one quiet period after its last write.
  kAfterQuietPeriod,
  // At once, for every signalled change.
  kAtOnce,
};

struct SettingsWatchParams {
  const char* subkey = nullptr;  // below HKEY_LOCAL_MACHINE; must outlive the loop
  SettingsApply apply = SettingsApply::kAfterQuietPeriod;
  int quietMs = 2000;
};

// The main thread's loop from start-up to teardown: watches the settings key
// (created when missing, so a first start watches from the beginning) and
// calls onConfigUpdate on this thread for each applied change, until the
// shutdown event is set or a stop signal arrives. settingsEvent is the
// application's auto-reset settings event.
void RunSettingsWatch(CShutdownSources& shutdown, CEvent& settingsEvent,
                      const SettingsWatchParams& params,
                      const std::function<void()>& onConfigUpdate);

}  // namespace vlCommonClasses
