#pragma once
// The process-wide log call. Every subsystem reports through LogMessage (via the
// QVN_LOG macros); the finished line goes to the one installed line sink.
#include <cstdarg>
#include <cstdint>
#include <string>

// Priorities (taken modulo 8 for the name in the line).
enum : int {
  kLogDebug = 0,
  kLogInfo = 1,
  kLogError = 2,
  kLogCrit = 3,
  kLogEmerg = 4,
  kLogNotify = 5,
};

// Debug categories carried in the option mask of a priority-0 line.
enum : uint32_t {
  kLogMaskGeneral = 0x00000001u,   // general progress
  kLogMaskDetail = 0x00000002u,    // serial engines, device handlers, applications
  kLogMaskDefFiles = 0x00000020u,  // parameter definition files
  kLogMaskLibrary = 0x20000000u,   // procedural message libraries
  kLogMaskService = 0x80000000u,   // services, handlers, dispatch, distributions
};

using LogLineSink = int (*)(int priority, uint32_t mask, const char* line);
using LogLibrarySink = void (*)(const char* file, int line, int priority, uint32_t mask,
                                const char* text);

struct LogEventRecord {
  int kind;
  char logId[21];
  char timeText[18];
  char source[21];
  char textA[256];
  char textB[51];
  char textC[101];
  int event;
  int code;
  int numberA;
  int numberB;
  int numberC;
  char textD[256];
  char textE[33];
  char textF[256];
  char eventText[256];
  char textG[51];
};
using LogEventSink = int (*)(const LogEventRecord* record);

void LogMessage(const char* file, int line, int priority, uint32_t mask, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void LogMessageV(const char* file, int line, int priority, uint32_t mask, const char* format,
                 va_list args);
bool LogIsEnabled(uint32_t bits);
// Also finds out whether standard output is the journal (see LogPrintLine).
void LogInit(const char* name, uint32_t mask);
void LogSetMaxLength(unsigned n);
void LogSetOptions(uint32_t mask);
uint32_t LogGetOptions();
void LogFromLibrary(const char* file, int line, int priority, uint32_t mask, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
int LogEvent(int event, int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
int LogEventEx(int numberA, int numberB, const char* textB, const char* textC, int code,
               const char* logId, const char* textA, int numberC, const char* textE,
               const char* textD, const char* textF, const char* format, ...)
    __attribute__((format(printf, 12, 13)));
void SetEventSource(const char* name);

void LogSetLineSink(LogLineSink sink);
LogLineSink LogGetLineSink();
void LogSetLibrarySink(LogLibrarySink sink);
void LogSetEventSink(LogEventSink sink);
// The default line sink: the line and a line feed on standard output.
int LogConsolePrinter(int priority, uint32_t mask, const char* line);
// The line and a line feed on standard output, as every sink prints it. When
// standard output is the journal's stream (JOURNAL_STREAM names it, as found
// by LogInit), the line starts with the level the journal files it under:
// <6> INFO and the DEBUG lines of the general category (kLogMaskGeneral, the
// ones written without the debug marker), <7> the other DEBUG lines, <5>
// NOTIFY, <3> ERROR, <2> CRIT and EMERG. Priority and mask are the ones a
// line sink receives.
int LogPrintLine(int priority, uint32_t mask, const char* line);
// One line and a line feed on standard error, for what an administrator must
// see even without a log (a start that fails, log lines being lost); with
// "<3>" first when standard error is the journal's stream, so the journal
// files it as an error. Standard output is flushed first, so the line comes
// after the log lines printed before it.
void LogErrorToStderr(const std::string& line);

// The library's sink that CZyntraApp installs: passes the text on to LogMessage.
void LogLibraryToLogMessage(const char* file, int line, int priority, uint32_t mask,
                            const char* text);

namespace qvn::log {
// The part of a source path after its last '/' or '\', at compile time, so log
// lines name the file and not the build machine's folders.
constexpr const char* BaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  return base;
}
// Restores the library's state as at process start (tests only).
void ResetForTest();
}  // namespace qvn::log

#define QVN_FILE_BASENAME (::qvn::log::BaseName(__FILE__))
#define QVN_LOG(priority, mask, ...) LogMessage(QVN_FILE_BASENAME, __LINE__, (priority), (mask), __VA_ARGS__)
#define QVN_LIBLOG(priority, mask, ...) \
  LogFromLibrary(QVN_FILE_BASENAME, __LINE__, (priority), (mask), __VA_ARGS__)
