#include "common/ProgramEntry.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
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

// Said on stderr as well, since logging is not on yet when these happen; an
// error as the journal files it, so "journalctl -p err" shows why a unit
// keeps failing.
void EarlyError(const std::string& text) {
  LogErrorToStderr(platform::ExecutableName() + ": " + text);
}

// The README as installed beside the program (<prefix>/share/doc/...); a
// program run from its build folder has none there and names the checkout's.
std::string ReadmePath() {
  const std::string installed = std::filesystem::path(platform::ExecutableDir() +
                                                      "/" QVN_DOC_FROM_PROGRAM "/README.md")
                                    .lexically_normal()
                                    .string();
  return platform::PathExists(installed) ? installed : "README.md of the source tree";
}

// A settings store that exists but cannot be read would read as empty and the
// program would run on built-in defaults; refuse to start instead. A missing
// store is a first start.
bool SettingsStoresReadable() {
  for (platform::reg::Root root :
       {platform::reg::Root::kLocalMachine, platform::reg::Root::kCurrentUser}) {
    const std::string path = platform::reg::FilePath(root);
    const std::string problem = FileProblem(path, O_RDONLY);
    if (!problem.empty()) {
      ReportStartFailure("settings store " + path + " not readable: " + problem);
      return false;
    }
  }
  return true;
}

}  // namespace

void ReportStartFailure(const std::string& text) { EarlyError(text); }

bool BlockStopSignalsAtLoad() {
  platform::IgnoreBrokenPipe();
  return platform::BlockStopSignals();
}

std::string FolderProblem(const std::string& path, bool mustWrite) {
  if (path.empty()) return strerror(ENOENT);
  // mkdir says why a missing folder cannot be there (no parent, no right, a
  // file in the way); on an existing one it changes nothing.
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return strerror(errno);
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return strerror(errno);
  if (!S_ISDIR(st.st_mode)) return strerror(ENOTDIR);
  if (mustWrite && access(path.c_str(), W_OK | X_OK) != 0) return strerror(errno);
  return "";
}

std::string FileProblem(const std::string& path, int openFlags, bool followLinks) {
  struct stat st {};
  const int r = followLinks ? stat(path.c_str(), &st) : lstat(path.c_str(), &st);
  if (r != 0) return errno == ENOENT ? "" : strerror(errno);
  if (S_ISDIR(st.st_mode)) return strerror(EISDIR);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  const int fd = open(path.c_str(),
                      openFlags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));
  if (fd < 0) return strerror(errno);
  close(fd);
  return "";
}

int RunProgram(int argc, char** argv,
               const std::function<std::unique_ptr<IProgramApplication>()>& makeApplication) {
  // Before any thread exists, so every thread inherits the blocked mask and
  // the stop signals only ever arrive through the signalfd of the main wait.
  platform::BlockStopSignals();
  // A log line to a stdout whose reader has gone is lost, and nothing else.
  platform::IgnoreBrokenPipe();
  // Under a service manager stdout is a pipe to the journal; each log line
  // goes there when it is written, not when a buffer fills or at the stop.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  if (argc > 1) {
    // The usage asked for is an answer, not a failed start.
    const bool asked = argc == 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"));
    fprintf(asked ? stdout : stderr,
            "usage: %s (takes no arguments; settings, files and exit statuses: %s)\n",
            argv && argv[0] ? argv[0] : platform::ExecutableName().c_str(),
            ReadmePath().c_str());
    return asked ? 0 : kExitUsage;
  }

  platform::InstanceLock instance;
  switch (instance.Acquire(platform::ExecutableName())) {
    case platform::InstanceLock::Result::kAcquired:
      break;
    case platform::InstanceLock::Result::kHeldElsewhere:
      EarlyError("already running (" +
                 platform::InstanceLock::FilePath(platform::ExecutableName()) +
                 " is held by another process)");
      return kExitAlreadyRunning;
    case platform::InstanceLock::Result::kFailed: {
      int err = errno;
      EarlyError("cannot take the single-instance lock " +
                 platform::InstanceLock::FilePath(platform::ExecutableName()) + ": " +
                 strerror(err));
      return kExitStartFailed;
    }
  }

  if (!SettingsStoresReadable()) return kExitStartFailed;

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
  const bool ran = application->Run(sources);

  shutdownEvent.reset();
  QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Application terminated");
  xmlCleanupParser();
  StopTracker();
  application.reset();
  return ran ? kExitStopped : kExitStartFailed;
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
  errno = 0;
  const bool keyOpen =
      params.subkey &&
      platform::reg::CreateKey(platform::reg::Root::kLocalMachine, params.subkey) ==
          platform::reg::Result::kOk;
  if (!keyOpen) {
    // The store's file is named so an administrator knows where to look.
    const int err = errno;
    QVN_LOGTS(kLogError, 0, "Failed to open registry %s (key %s): %s",
              platform::reg::FilePath(platform::reg::Root::kLocalMachine).c_str(),
              params.subkey ? params.subkey : "", err != 0 ? strerror(err) : "cannot be written");
  }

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
  bool watching = false;
  for (;;) {
    // A watch that could not be set up is tried again on every pass.
    if (keyOpen && !(watch && watch->IsActive())) {
      watch.reset();
      watch.reset(new CRegistryWatch(HKEY_LOCAL_MACHINE, params.subkey, settingsEvent));
      if (!watch->IsActive())
        QVN_LOGTS(kLogError, 0, "Failed to register configuration parameter notification");
    }
    if (!watching) {
      watching = true;
      if (params.onWatching) params.onWatching();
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
      if (signo != SIGTERM && signo != SIGINT) {
        // A closed terminal, a stray hang-up or a user signal does not stop a
        // daemon, and there is nothing to reload: the settings are watched
        // already.
        QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Signal %s received, ignored",
                  platform::SignalName(signo));
        continue;
      }
      QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Signal %s received", platform::SignalName(signo));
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
