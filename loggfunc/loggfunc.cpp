#include "loggfunc/loggfunc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/paths.h"

namespace {

constexpr unsigned kDefaultMaxLength = 300;
constexpr size_t kLogNameMax = 14;
constexpr size_t kEventSourceMax = 20;
constexpr size_t kLibraryBuffer = 150;
constexpr size_t kEventBuffer = 255;

std::atomic<bool> g_enabled{false};
std::atomic<uint32_t> g_debugMask{1};
std::atomic<unsigned> g_maxLength{kDefaultMaxLength};
std::atomic<LogLineSink> g_lineSink{&LogConsolePrinter};
std::atomic<LogLibrarySink> g_librarySink{nullptr};
std::atomic<LogEventSink> g_eventSink{nullptr};
// Whether standard output is the journal's stream, so that each line printed
// there carries its level.
std::atomic<bool> g_stdoutIsJournal{false};

std::mutex& NameMutex() {
  static std::mutex* m = new std::mutex;  // outlives every static destructor
  return *m;
}
std::string& LogName() {
  static std::string* s = new std::string;
  return *s;
}
std::string& EventSource() {
  static std::string* s = new std::string;
  return *s;
}

std::string OptionFileName() {
  std::lock_guard<std::mutex> lock(NameMutex());
  return LogName() + ".log.xml";
}

// Formats into a std::string of any length.
std::string FormatV(const char* format, va_list args) {
  if (!format) return std::string();
  va_list copy;
  va_copy(copy, args);
  char small[512];
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(&out[0], out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

// A text that does not fit a buffer of `size` characters keeps its first
// size - 4 characters and is marked "-T" as cut.
std::string CutToBuffer(std::string text, size_t size) {
  if (text.size() >= size) {
    text.resize(size - 4);
    text += "-T";
  }
  return text;
}

void CopyBounded(char* dest, size_t capacity, const char* src) {
  if (!src) return;
  strncpy(dest, src, capacity - 1);
  dest[capacity - 1] = '\0';
}

// The journal hands a service the device and inode of the stream it reads as
// "JOURNAL_STREAM=<dev>:<inode>"; a descriptor is that stream only when it is
// the same file. A child that inherited the variable but writes elsewhere
// (a pipe of its own, a file) gets plain lines.
bool IsJournalStream(int fd) {
  const char* stream = getenv("JOURNAL_STREAM");
  if (!stream) return false;
  uintmax_t device = 0, inode = 0;
  char rest = 0;
  if (sscanf(stream, "%" SCNuMAX ":%" SCNuMAX "%c", &device, &inode, &rest) != 2) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return static_cast<uintmax_t>(st.st_dev) == device && static_cast<uintmax_t>(st.st_ino) == inode;
}

// The level the journal files a line under, from the priority and the option
// mask a line sink receives. A debug line of the general category is one the
// program writes on every run, so an administrator's "journalctl -p info"
// keeps it; only the categories the debug marker adds are filed as debug.
int JournalLevel(int priority, uint32_t mask) {
  switch (priority < 0 ? 6 : priority % 8) {
    case kLogInfo: return 6;
    case kLogError: return 3;
    // Not 0 for EMERG: the journal sends emergency lines to every terminal.
    case kLogCrit:
    case kLogEmerg: return 2;
    case kLogNotify: return 5;
    // DEBUG, and a wrong priority, which the sink receives as 0.
    default: return (mask & kLogMaskGeneral) != 0 ? 6 : 7;
  }
}

}  // namespace

int LogPrintLine(int priority, uint32_t mask, const char* line) {
  // A failed write (a reader that has gone) loses the line and nothing else.
  if (g_stdoutIsJournal.load(std::memory_order_relaxed))
    return printf("<%d>%s\n", JournalLevel(priority, mask), line);
  return printf("%s\n", line);
}

int LogConsolePrinter(int priority, uint32_t mask, const char* line) {
  return LogPrintLine(priority, mask, line);
}

void LogErrorToStderr(const std::string& line) {
  // Looked at each time: these lines are rare, and some come before LogInit.
  const char* level = IsJournalStream(STDERR_FILENO) ? "<3>" : "";
  fflush(stdout);
  fprintf(stderr, "%s%s\n", level, line.c_str());
  fflush(stderr);
}

void LogSetLineSink(LogLineSink sink) { g_lineSink.store(sink); }
LogLineSink LogGetLineSink() { return g_lineSink.load(); }
void LogSetLibrarySink(LogLibrarySink sink) { g_librarySink.store(sink); }
void LogSetEventSink(LogEventSink sink) { g_eventSink.store(sink); }

void LogMessageV(const char* file, int line, int priority, uint32_t mask, const char* format,
                 va_list args) {
  if (!g_enabled.load(std::memory_order_acquire)) return;
  static const char* const kNames[8] = {"DEBUG", "INFO ", "ERROR", "CRIT ",
                                        "EMERG", "NOTIFY", "LOGG?", "LOGG?"};
  // A negative priority has no name of its own: it is reported like 6 and 7.
  const int slot = priority < 0 ? 6 : priority % 8;
  if (slot == 0 && (mask & g_debugMask.load(std::memory_order_relaxed)) == 0) return;
  int sinkPriority = priority;

  const size_t maxLength = g_maxLength.load(std::memory_order_relaxed);
  std::string out;
  out.reserve(maxLength + 1);
  out += kNames[slot];
  out += ' ';
  out += std::to_string(priority);
  if (slot >= 6) {
    out += "- WRONG PRIORITY";
    sinkPriority = 0;
  }
  if (file) {
    const char* base = strrchr(file, '\\');
    base = base ? base + 1 : file;
    out += " File:";
    out += base;
    out += ':';
    out += std::to_string(line);
  } else if (line != 0) {
    out += " (" + std::to_string(line) + ")";
  }
  out += " '";
  out += FormatV(format, args);

  if (out.size() >= maxLength) {
    out.resize(maxLength >= 4 ? maxLength - 4 : 0);
    out += "-T";
  } else if (maxLength - out.size() >= 2) {
    out += '\'';
  }
  LogLineSink sink = g_lineSink.load();
  if (sink) sink(sinkPriority, mask, out.c_str());
}

void LogMessage(const char* file, int line, int priority, uint32_t mask, const char* format, ...) {
  if (!g_enabled.load(std::memory_order_acquire)) return;
  va_list args;
  va_start(args, format);
  LogMessageV(file, line, priority, mask, format, args);
  va_end(args);
}

bool LogIsEnabled(uint32_t bits) { return (g_debugMask.load() & bits) != 0; }

void LogInit(const char* name, uint32_t mask) {
  g_debugMask.store(mask);
  {
    std::lock_guard<std::mutex> lock(NameMutex());
    LogName() = std::string(name ? name : "").substr(0, kLogNameMax);
  }
  g_stdoutIsJournal.store(IsJournalStream(STDOUT_FILENO), std::memory_order_relaxed);
  g_enabled.store(true, std::memory_order_release);

  // Only a regular file is read: a FIFO under the option file's name would
  // otherwise hold the start-up in open().
  FILE* f = qvn::platform::OpenRegularStream(OptionFileName(), "r");
  if (!f) return;
  char first[100] = {0};
  bool got = fgets(first, sizeof first, f) != nullptr;
  fclose(f);
  if (!got) return;
  const char* gt = strchr(first, '>');
  if (!gt) return;
  const char* p = gt + 1;
  while (*p == ' ') ++p;
  uint32_t value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10u + static_cast<uint32_t>(*p - '0');
    ++p;
  }
  g_debugMask.store(value);
}

void LogSetMaxLength(unsigned n) { g_maxLength.store(n); }

uint32_t LogGetOptions() { return g_debugMask.load(); }

void LogSetOptions(uint32_t mask) {
  g_debugMask.store(mask);
  const std::string path = OptionFileName();
  // Only a regular file is written: a FIFO there would hold the caller until
  // something reads it.
  FILE* f = qvn::platform::OpenRegularStream(path, "w");
  if (!f) {
    int err = errno;
    LogMessage(nullptr, 0, kLogError, 0, "Failed to write log option file, (%d) %s", err,
               strerror(err));
    return;
  }
  fprintf(f, "<logOptions>%u</logOptions>", mask);
  fclose(f);
}

void LogFromLibrary(const char* file, int line, int priority, uint32_t mask, const char* format,
                    ...) {
  LogLibrarySink sink = g_librarySink.load();
  if (!sink) return;
  va_list args;
  va_start(args, format);
  std::string text = CutToBuffer(FormatV(format, args), kLibraryBuffer);
  va_end(args);
  sink(file, line, priority, mask, text.c_str());
}

void LogLibraryToLogMessage(const char* file, int line, int priority, uint32_t mask,
                            const char* text) {
  LogMessage(file, line, priority, mask, "%s", text);
}

namespace {

int HandOverEvent(LogEventRecord& record, const char* format, va_list args) {
  std::string text = CutToBuffer(FormatV(format, args), kEventBuffer);
  CopyBounded(record.eventText, sizeof record.eventText, text.c_str());
  {
    std::lock_guard<std::mutex> lock(NameMutex());
    CopyBounded(record.source, sizeof record.source, EventSource().c_str());
  }
  LogEventSink sink = g_eventSink.load();
  return sink ? sink(&record) : 0;
}

}  // namespace

int LogEvent(int event, int code, const char* format, ...) {
  LogEventRecord record;
  memset(&record, 0, sizeof record);
  record.kind = 2;
  record.event = event;
  record.code = code;
  va_list args;
  va_start(args, format);
  int result = HandOverEvent(record, format, args);
  va_end(args);
  return result;
}

int LogEventEx(int numberA, int numberB, const char* textB, const char* textC, int code,
               const char* logId, const char* textA, int numberC, const char* textE,
               const char* textD, const char* textF, const char* format, ...) {
  LogEventRecord record;
  memset(&record, 0, sizeof record);
  record.kind = 2;
  record.event = -1;
  record.code = code;
  record.numberA = numberA;
  record.numberB = numberB;
  record.numberC = numberC;
  CopyBounded(record.textA, sizeof record.textA, textA);
  CopyBounded(record.textB, sizeof record.textB, textB);
  CopyBounded(record.textC, sizeof record.textC, textC);
  CopyBounded(record.textD, sizeof record.textD, textD);
  CopyBounded(record.textE, sizeof record.textE, textE);
  CopyBounded(record.textF, sizeof record.textF, textF);
  CopyBounded(record.logId, sizeof record.logId, logId);
  va_list args;
  va_start(args, format);
  int result = HandOverEvent(record, format, args);
  va_end(args);
  return result;
}

void SetEventSource(const char* name) {
  std::lock_guard<std::mutex> lock(NameMutex());
  EventSource() = std::string(name ? name : "").substr(0, kEventSourceMax);
}

namespace qvn::log {
void ResetForTest() {
  g_enabled.store(false);
  g_debugMask.store(1);
  g_maxLength.store(kDefaultMaxLength);
  g_lineSink.store(&LogConsolePrinter);
  g_librarySink.store(nullptr);
  g_eventSink.store(nullptr);
  g_stdoutIsJournal.store(false);
  std::lock_guard<std::mutex> lock(NameMutex());
  LogName().clear();
  EventSource().clear();
}
}  // namespace qvn::log
