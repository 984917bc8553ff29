#pragma once
// The rotating log file: two files that take turns once the current one passes
// 10 MiB, a fallback file when neither can be written, and the time-stamped
// front end that the device sides log through.
#include <cstdint>
#include <string>

#include "loggfunc/loggfunc.h"

constexpr uint64_t kTrackerMaxFileSize = 10485760;

bool StartTracker(const char* basePath);
bool StopTracker();
int TrackerLogCallback(int priority, uint32_t mask, const char* line);
bool TrackerWriteLine(const char* text);
bool TrackerWrite(const char* stampedLine);
std::string TrackerFileName(int index);
bool WriteLogDeath(const char* stampedLine);
// Index (0 or 1) of the file that receives the next line.
int TrackerCurrentIndex();

void LogTimeStamped(const char* file, int line, int priority, uint32_t mask, const char* format,
                    ...) __attribute__((format(printf, 5, 6)));
void LogTimeStamp(const char* file, int line, int priority, uint32_t mask);

#define QVN_LOGTS(priority, mask, ...) \
  LogTimeStamped(QVN_FILE_BASENAME, __LINE__, (priority), (mask), __VA_ARGS__)
