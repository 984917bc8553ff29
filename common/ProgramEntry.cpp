#include "common/ProgramEntry.h"

#include <libxml/parser.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/Registry.h"
#include "common/XmlWrapper.h"
#include "loggfunc/tracker.h"
#include "platform/named_event.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry_store.h"

namespace vlCommonClasses {

namespace {

namespace platform = qvn::platform;

// Said on stderr as well, since logging is not on yet when these happen.
void EarlyError(const std::string& text) {
  fprintf(stderr, "%s: %s\n", platform::ExecutableName().c_str(), text.c_str());
  fflush(stderr);
}

}  // namespace

int RunProgram(const std::function<std::unique_ptr<IProgramApplication>()>& makeApplication) {
  // Before any thread exists, so every thread inherits the blocked mask and
  // the stop signals only ever arrive through the signalfd of the main wait.
  platform::BlockStopSignals();

  platform::InstanceLock instance;
  switch (instance.Acquire(platform::ExecutableName())) {
    case platform::InstanceLock::Result::kAcquired:
      break;
    case platform::InstanceLock::Result::kHeldElsewhere:
      return 1;  // another instance runs: say nothing
    case platform::InstanceLock::Result::kFailed: {
      int err = errno;
      EarlyError("cannot take the single-instance lock " +
                 platform::InstanceLock::FilePath(platform::ExecutableName()) + ": " +
                 strerror(err));
      return 1;
    }
  }

  XmlInitialize();

  platform::StopSignals signals;
  if (!signals.Valid()) {
    // Without the signalfd the signals could never be read; let them end the
    // process the plain way rather than be ignored.
    platform::UnblockStopSignals();
    EarlyError(std::string("cannot read stop signals: ") + strerror(errno));
  }

  std::unique_ptr<platform::NamedEvent> shutdownEvent =
      platform::NamedEvent::Create(kShutdownEventName);
  if (!shutdownEvent) {
    int err = errno;
    QVN_LOGTS(kLogError, 0, "Error creating shutdown event");
    EarlyError(std::string("Error creating shutdown event (") + strerror(err) +
               "); stop it with SIGTERM");
  }

  CShutdownSources sources;
  sources.event = shutdownEvent.get();
  sources.signals = signals.Valid() ? &signals : nullptr;

  std::unique_ptr<IProgramApplication> application = makeApplication();
  application->Run(sources);

  shutdownEvent.reset();
  QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Application terminated");
  xmlCleanupParser();
  StopTracker();
  application.reset();
  return 0;
}

bool SetCurrentDirectoryToExecutable() {
  const std::string dir = platform::ExecutableDir();
  if (dir.empty()) return false;  // nothing known to change to
  if (chdir(dir.c_str()) == 0) return true;
  QVN_LOGTS(kLogError, 0, "Failed to set the current directory!");
  return false;
}

void RunSettingsWatch(CShutdownSources& shutdown, CEvent& settingsEvent,
                      const SettingsWatchParams& params,
                      const std::function<void()>& onConfigUpdate) {
  const bool keyOpen =
      params.subkey &&
      platform::reg::CreateKey(platform::reg::Root::kLocalMachine, params.subkey) ==
          platform::reg::Result::kOk;
  if (!keyOpen) QVN_LOGTS(kLogError, 0, "Failed to open registry");

  // Only what exists is waited for: a missing shutdown event leaves the stop
  // signals, and the wait never degenerates into a loop that spins.
  std::vector<platform::WaitItem> items;
  int eventIndex = -1;
  int signalIndex = -1;
  if (shutdown.event) {
    eventIndex = static_cast<int>(items.size());
    items.push_back(platform::WaitItem{nullptr, -1, shutdown.event});
  }
  if (shutdown.signals) {
    signalIndex = static_cast<int>(items.size());
    items.push_back(platform::WaitItem{nullptr, shutdown.signals->Fd(), nullptr});
  }
  const int settingsIndex = static_cast<int>(items.size());
  items.push_back(platform::WaitItem{settingsEvent.Platform(), -1, nullptr});

  const bool quiet = params.apply == SettingsApply::kAfterQuietPeriod;
  std::unique_ptr<CRegistryWatch> watch;
  bool changePending = false;
  for (;;) {
    // A watch that could not be set up is tried again on every pass.
    if (keyOpen && !(watch && watch->IsActive())) {
      watch.reset();
      watch.reset(new CRegistryWatch(HKEY_LOCAL_MACHINE, params.subkey, settingsEvent));
      if (!watch->IsActive())
        QVN_LOGTS(kLogError, 0, "Failed to register configuration parameter notification");
    }

    // The quiet period is timed only while a change waits for it, and a
    // watch that could not be set up is retried at the same pace; otherwise
    // an idle program's main thread sleeps until something happens.
    const bool retryWatch = keyOpen && !(watch && watch->IsActive());
    const int timeoutMs =
        quiet && (changePending || retryWatch) ? params.quietMs : platform::kWaitInfinite;
    const int result = platform::WaitAny(items, timeoutMs);
    // An absent source has index -1, which is also a time-out's result.
    if (result >= 0 && result == eventIndex) break;
    if (result >= 0 && result == signalIndex) {
      const int signo = shutdown.signals->Take();
      if (signo == 0) continue;  // woken without a signal to read: wait again
      QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Signal %s received",
                signo == SIGTERM ? "SIGTERM" : signo == SIGINT ? "SIGINT" : "?");
      break;
    }
    if (result == settingsIndex) {
      if (quiet) {
        changePending = true;
      } else {
        onConfigUpdate();
      }
      continue;
    }
    if (result == platform::kWaitFailed) {
      // Nothing can be waited for any more; going round again would spin.
      QVN_LOGTS(kLogError, 0, "Wait for shutdown or settings change failed (%s); terminating",
                strerror(errno));
      break;
    }
    // The quiet period passed without a further change.
    if (changePending) {
      settingsEvent.Reset();
      onConfigUpdate();
      changePending = false;
    }
  }
}

}  // namespace vlCommonClasses
