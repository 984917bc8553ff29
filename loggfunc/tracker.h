#pragma once
// The rotating log file: two files that take turns once the current one passes
// 10 MiB, a fallback file when neither can be written, and the time-stamped
// front end that the device sides log through.
#include <cstdint>
#include <string>

#include "loggfunc/loggfunc.h"

constexpr uint64_t kTrackerMaxFileSize = 10485760;

// Continues in the file written last and writes "Tracker started"; false when
// that line could not be written (it was lost, see WriteLogDeath). The
// tracker's sink is installed either way.
bool StartTracker(const char* basePath);
bool StopTracker();
int TrackerLogCallback(int priority, uint32_t mask, const char* line);
bool TrackerWriteLine(const char* text);
bool TrackerWrite(const char* stampedLine);
std::string TrackerFileName(int index);
// The fallback file "<base>_logdeath.log", started over once it passes the
// size limit. When it takes no line either (a full disk, a folder that cannot
// be written, a link in its place) the line is lost, false is returned and
// stderr is told once per run of lost lines, with the path and the OS error
// (for a line the log file refused, that file's too); the process always goes
// on. Log files are never opened through a link.
bool WriteLogDeath(const char* stampedLine);
// Index (0 or 1) of the file that receives the next line.
int TrackerCurrentIndex();

void LogTimeStamped(const char* file, int line, int priority, uint32_t mask, const char* format,
                    ...) __attribute__((format(printf, 5, 6)));
void LogTimeStamp(const char* file, int line, int priority, uint32_t mask);

#define QVN_LOGTS(priority, mask, ...) \
  LogTimeStamped(QVN_FILE_BASENAME, __LINE__, (priority), (mask), __VA_ARGS__)
