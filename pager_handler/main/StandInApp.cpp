#include "pager_handler/main/StandInApp.h"

#include <string>

#include "common/Properties.h"
#include "common/Registry.h"
#include "common/MyFile.h"
#include "loggfunc/tracker.h"
#include "platform/thread.h"

namespace {
constexpr const char* kProgramName = "TRVSerialGtw";
constexpr const char* kSettingsKey = "SOFTWARE\\KORL\\Quorvane\\TRVSerial";
}  // namespace

void CTRVSerialStandInApp::Run(vlCommonClasses::CShutdownSources& shutdown) {
  vlCommonClasses::SetCurrentDirectoryToExecutable();
  InitAppDirectories();
  StartTracker(JoinPath(GetLogDirectory(), kProgramName).c_str());
  // In debug mode every mask bit is enabled; otherwise only kLogMaskGeneral logs.
  LogInit(kProgramName, IsDebugMode() ? 0xFFFFFFFFu : kLogMaskGeneral);
  LogSetMaxLength(1000);

  QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Application started (Thread Id: %lu)",
            static_cast<unsigned long>(qvn::platform::CurrentThreadId()));

  vlCommonClasses::SettingsWatchParams params;
  params.subkey = kSettingsKey;
  params.apply = vlCommonClasses::SettingsApply::kAfterQuietPeriod;
  // Blocks here; the terminating line is logged only after the watch returns.
  vlCommonClasses::RunSettingsWatch(shutdown, m_settingsEvent, params,
                                    [this] { OnConfigUpdate(); });

  QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Application terminating...");
}

void CTRVSerialStandInApp::OnConfigUpdate() {
  // The device handler re-reads its settings here once it exists.
  QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Settings changed: device handler configuration update");
}
