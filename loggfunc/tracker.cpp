#include "loggfunc/tracker.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/clock.h"

namespace {

constexpr size_t kStampedTextMax = 500;
constexpr int kLockWaitMs = 1000;
const char* const kDeathText =
    "Error while opening file for writing, may be due to insufficient permission";

// The write lock lives for the whole process, so a line logged during or after
// StopTracker never meets a destroyed lock.
std::timed_mutex& WriteLock() {
  static std::timed_mutex* m = new std::timed_mutex;
  return *m;
}

// Base path and running state, read by every writer.
std::mutex& StateMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::string g_basePath;
bool g_running = false;
int g_currentIndex = 0;

bool Snapshot(std::string& base) {
  std::lock_guard<std::mutex> lock(StateMutex());
  if (!g_running) return false;
  base = g_basePath;
  return true;
}

bool StatFile(const std::string& path, struct stat& st) {
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool AppendTo(const std::string& path, const char* mode, const char* text) {
  FILE* f = fopen(path.c_str(), mode);
  if (!f) return false;
  size_t len = strlen(text);
  bool ok = fwrite(text, 1, len, f) == len;
  if (fclose(f) != 0) ok = false;
  return ok;
}

std::string FormatV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  // Start at 300 bytes and grow until the text fits with its terminator.
  std::string buf(300, '\0');
  int n = vsnprintf(&buf[0], buf.size(), format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) >= buf.size()) {
    size_t size = buf.size();
    while (size <= static_cast<size_t>(n)) size *= 2;
    buf.assign(size, '\0');
    vsnprintf(&buf[0], buf.size(), format, args);
  }
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace

std::string TrackerFileName(int index) {
  std::lock_guard<std::mutex> lock(StateMutex());
  return g_basePath + std::to_string(index + 1) + ".log";
}

int TrackerCurrentIndex() {
  std::lock_guard<std::mutex> lock(StateMutex());
  return g_currentIndex;
}

bool StartTracker(const char* basePath) {
  {
    std::lock_guard<std::mutex> lock(StateMutex());
    g_basePath = basePath ? basePath : "";
    g_currentIndex = 0;
    bool have = false;
    struct timespec best {};
    for (int i = 0; i < 2; ++i) {
      struct stat st {};
      if (!StatFile(g_basePath + std::to_string(i + 1) + ".log", st)) continue;
      const timespec& t = st.st_mtim;
      if (!have || t.tv_sec > best.tv_sec || (t.tv_sec == best.tv_sec && t.tv_nsec > best.tv_nsec)) {
        best = t;
        g_currentIndex = i;
        have = true;
      }
    }
    g_running = true;
  }
  if (!TrackerWriteLine("Tracker started")) return false;
  LogSetLineSink(&TrackerLogCallback);
  return true;
}

bool StopTracker() {
  bool ok = TrackerWriteLine("Tracker stopped\n");
  std::lock_guard<std::mutex> lock(StateMutex());
  g_running = false;
  g_basePath.clear();
  return ok;
}

int TrackerLogCallback(int, uint32_t, const char* line) {
  TrackerWriteLine(line);
  return printf("%s\n", line);
}

bool TrackerWriteLine(const char* text) {
  const qvn::platform::LocalTime t = qvn::platform::NowLocal();
  char stamp[64];
  snprintf(stamp, sizeof stamp, "%02d/%02d/%02d %02d:%02d:%02d.%03d : ", t.day, t.month,
           t.year % 100, t.hour, t.minute, t.second, t.millisecond);
  std::string line(stamp);
  line.append(text ? text : "", 0, kStampedTextMax);
  line += '\n';
  return TrackerWrite(line.c_str());
}

bool TrackerWrite(const char* stampedLine) {
  std::unique_lock<std::timed_mutex> hold(WriteLock(), std::defer_lock);
  // A lock that cannot be had within a second does not stop the write; only a
  // lock that was actually taken is released.
  (void)hold.try_lock_for(std::chrono::milliseconds(kLockWaitMs));

  std::string base;
  int index = 0;
  {
    std::lock_guard<std::mutex> lock(StateMutex());
    if (!g_running) return false;  // stopped: touch no file
    base = g_basePath;
    index = g_currentIndex;
  }
  const char* mode = "a";
  struct stat st {};
  if (StatFile(base + std::to_string(index + 1) + ".log", st) &&
      static_cast<uint64_t>(st.st_size) > kTrackerMaxFileSize) {
    index = (index + 1) % 2;
    mode = "w";
    std::lock_guard<std::mutex> lock(StateMutex());
    g_currentIndex = index;
  }
  if (AppendTo(base + std::to_string(index + 1) + ".log", mode, stampedLine)) return true;
  return WriteLogDeath(stampedLine);
}

bool WriteLogDeath(const char* stampedLine) {
  std::string base;
  if (!Snapshot(base)) return false;
  if (AppendTo(base + "_logdeath.log", "a", stampedLine)) return true;
  // Nowhere left to write: say so where an operator can see it, then end, as
  // a program that cannot keep its log must not run on silently.
  fprintf(stderr, "Error: %s\n", kDeathText);
  fflush(stderr);
  openlog(nullptr, LOG_PID, LOG_DAEMON);
  syslog(LOG_ERR, "%s", kDeathText);
  closelog();
  _exit(-1);
}

void LogTimeStamped(const char* file, int line, int priority, uint32_t mask, const char* format,
                    ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  const qvn::platform::LocalTime t = qvn::platform::NowLocal();
  LogMessage(file, line, priority, mask, "%02d:%02d:%02d.%03d %s", t.hour, t.minute, t.second,
             t.millisecond, text.c_str());
}

void LogTimeStamp(const char* file, int line, int priority, uint32_t mask) {
  const qvn::platform::LocalTime t = qvn::platform::NowLocal();
  LogMessage(file, line, priority, mask, "%02d:%02d:%02d.%03d", t.hour, t.minute, t.second,
             t.millisecond);
}
