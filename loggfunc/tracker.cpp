#include "loggfunc/tracker.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/mutex.h"

namespace {

constexpr size_t kStampedTextMax = 500;
constexpr int kLockWaitMs = 1000;
const char* const kDeathText =
    "Error while opening file for writing, may be due to insufficient permission";

// The write lock lives for the whole process, so a line logged during or after
// StopTracker never meets a destroyed lock.
qvn::platform::TimedMutex& WriteLock() {
  static qvn::platform::TimedMutex* m = new qvn::platform::TimedMutex;
  return *m;
}

// Base path and running state, read by every writer. Allocated once and never
// freed, so a thread that logs while the process exits finds them intact.
struct TrackerState {
  std::mutex mutex;
  std::string basePath;
  bool running = false;
  int currentIndex = 0;
};
TrackerState& State() {
  static TrackerState* s = new TrackerState;
  return *s;
}

bool Snapshot(std::string& base) {
  TrackerState& st = State();
  std::lock_guard<std::mutex> lock(st.mutex);
  if (!st.running) return false;
  base = st.basePath;
  return true;
}

std::string FileOf(const std::string& base, int index) {
  return base + std::to_string(index + 1) + ".log";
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
  if (!format) return std::string();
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

namespace {

// "dd/mm/yy hh:mm:ss.mmm : " before the first 500 characters of the text.
std::string Stamp(const char* text) {
  const qvn::platform::LocalTime t = qvn::platform::NowLocal();
  char stamp[64];
  snprintf(stamp, sizeof stamp, "%02d/%02d/%02d %02d:%02d:%02d.%03d : ", t.day, t.month,
           t.year % 100, t.hour, t.minute, t.second, t.millisecond);
  std::string line(stamp);
  line.append(text ? text : "", 0, kStampedTextMax);
  line += '\n';
  return line;
}

// The size check, the rotation and the write of one line; the caller has
// tried to take the write lock.
bool WriteWithLockTried(const char* stampedLine) {
  TrackerState& state = State();
  std::string base;
  int index = 0;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.running) return false;  // stopped: touch no file
    base = state.basePath;
    index = state.currentIndex;
  }
  const char* mode = "a";
  struct stat st {};
  if (StatFile(FileOf(base, index), st) &&
      static_cast<uint64_t>(st.st_size) > kTrackerMaxFileSize) {
    index = (index + 1) % 2;
    mode = "w";  // the other file's old content is replaced
    std::lock_guard<std::mutex> lock(state.mutex);
    state.currentIndex = index;
  }
  if (AppendTo(FileOf(base, index), mode, stampedLine)) return true;
  return WriteLogDeath(stampedLine);
}

}  // namespace

std::string TrackerFileName(int index) {
  TrackerState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return FileOf(state.basePath, index);
}

int TrackerCurrentIndex() {
  TrackerState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.currentIndex;
}

bool StartTracker(const char* basePath) {
  {
    qvn::platform::TimedHold hold(WriteLock(), kLockWaitMs);
    TrackerState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.basePath = basePath ? basePath : "";
    state.currentIndex = 0;
    // Continue in the file written last; on equal times the lower index wins.
    bool have = false;
    struct timespec best {};
    for (int i = 0; i < 2; ++i) {
      struct stat st {};
      if (!StatFile(FileOf(state.basePath, i), st)) continue;
      const timespec& t = st.st_mtim;
      if (!have || t.tv_sec > best.tv_sec || (t.tv_sec == best.tv_sec && t.tv_nsec > best.tv_nsec)) {
        best = t;
        state.currentIndex = i;
        have = true;
      }
    }
    state.running = true;
  }
  if (!TrackerWriteLine("Tracker started")) return false;
  LogSetLineSink(&TrackerLogCallback);
  return true;
}

bool StopTracker() {
  // The last line and the stop happen under one hold of the write lock, so no
  // other thread's line lands after "Tracker stopped".
  qvn::platform::TimedHold hold(WriteLock(), kLockWaitMs);
  bool ok = WriteWithLockTried(Stamp("Tracker stopped\n").c_str());
  TrackerState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.running = false;
  state.basePath.clear();
  return ok;
}

int TrackerLogCallback(int, uint32_t, const char* line) {
  TrackerWriteLine(line);
  return printf("%s\n", line);
}

bool TrackerWriteLine(const char* text) { return TrackerWrite(Stamp(text).c_str()); }

bool TrackerWrite(const char* stampedLine) {
  // A lock that cannot be had within a second does not stop the write.
  qvn::platform::TimedHold hold(WriteLock(), kLockWaitMs);
  return WriteWithLockTried(stampedLine);
}

bool WriteLogDeath(const char* stampedLine) {
  std::string base;
  if (!Snapshot(base)) return false;
  if (AppendTo(base + "_logdeath.log", "a", stampedLine)) return true;
  // Nowhere left to write: say so where an operator can see it, then end, as
  // a program that cannot keep its log must not run on silently.
  fflush(stdout);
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
