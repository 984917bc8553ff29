#pragma once
// The program entry and the settings watch loop that the main thread of each
// device handler program runs: one instance per executable, the shutdown
// event, the application's run on the main thread, and the release of the
// process-wide state at the end.
#include <functional>
#include <memory>
#include <string>

#include "common/Event.h"

namespace qvn::platform {
class NamedEvent;
class StopSignals;
}  // namespace qvn::platform

namespace vlCommonClasses {

// The named event that any process may set to stop every program.
constexpr const char* kShutdownEventName = "QVNShutdownEvent";

// Exit statuses of the programs, as the README's table lists them; a service
// manager tells a failed start from a stop and from a second instance by them.
enum ProgramExit : int {
  kExitStopped = 0,         // ran and stopped (shutdown event or signal)
  kExitStartFailed = 1,     // a start that failed; one stderr line says why
  kExitUsage = 2,           // called with arguments; the programs take none
  kExitAlreadyRunning = 3,  // another instance of the executable runs
};

// What ends a program's run: the shared shutdown event, and SIGTERM/SIGINT,
// which stop only this process and leave the shared event alone (SIGHUP,
// SIGUSR1, SIGUSR2 and SIGALRM arrive the same way and are only logged).
// Either may be missing when it could not be created.
struct CShutdownSources {
  qvn::platform::NamedEvent* event = nullptr;
  qvn::platform::StopSignals* signals = nullptr;
};

// The application object of a program as the entry sees it.
class IProgramApplication {
 public:
  virtual ~IProgramApplication() = default;
  // Start-up, the settings watch until shutdown, teardown. Called once, on the
  // main thread. False when the start failed (said on stderr through
  // ReportStartFailure); the run then ended before the settings watch.
  virtual bool Run(CShutdownSources& shutdown) = 0;
};

// The whole life of a program; main() returns its result (ProgramExit).
// Arguments get a usage line and kExitUsage before anything is written or
// bound; a second instance gets one stderr line and kExitAlreadyRunning; a
// start that fails (instance lock, settings store, application's start)
// kExitStartFailed. The application is made after the instance check and
// destroyed last.
int RunProgram(int argc, char** argv,
               const std::function<std::unique_ptr<IProgramApplication>()>& makeApplication);

// Blocks the stop signals as the program is loaded, before the static objects
// of any library are made: a SIGTERM sent right after the start then waits
// for the main wait instead of ending the process by its default action.
// SIGPIPE is ignored from then on.
// Placed once in a program's main source; only programs may block them so.
bool BlockStopSignalsAtLoad();
#define QVN_BLOCK_STOP_SIGNALS_AT_LOAD()                                      \
  __attribute__((constructor(101))) static void QvnBlockStopSignalsAtLoad() { \
    vlCommonClasses::BlockStopSignalsAtLoad();                                \
  }

// One line on stderr, "<program>: <text>", for a start that cannot go on; said
// there because the log may not exist (yet) and a service manager's journal
// keeps stderr.
void ReportStartFailure(const std::string& text);

// "" when the folder exists (it is made when missing) and, when asked, can
// be written; else the OS error's text.
std::string FolderProblem(const std::string& path, bool mustWrite = true);
// "" when the file is missing or a regular file that can be opened as asked
// (O_RDONLY or O_WRONLY), else the OS error's text. Never waits on a FIFO.
// Without followLinks a link in the file's place is no regular file.
std::string FileProblem(const std::string& path, int openFlags, bool followLinks = true);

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
  // Called once the settings are watched (or their watch could not be set
  // up), before the first wait: a program that says from here that it has
  // started misses no change made once it has said so.
  std::function<void()> onWatching;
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
