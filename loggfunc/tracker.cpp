#include "loggfunc/tracker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
  // Set while lines are being lost (neither the log file nor the fallback
  // took them), so the operator is told once per such run rather than per
  // line.
  std::atomic<bool> losing{false};
  // Set while the log file refuses lines that the fallback takes: told once
  // per such run, naming the file, so an administrator knows where to look.
  std::atomic<bool> diverting{false};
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

// A link is no log file: its target's size or age never decides a rotation.
bool StatFile(const std::string& path, struct stat& st) {
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// What stands at a log file's place, as the size check saw it: nothing,
// or an entry with its mode.
struct Seen {
  bool present = false;
  mode_t mode = 0;
};
Seen Look(const std::string& path, struct stat& st) {
  Seen seen;
  seen.present = lstat(path.c_str(), &st) == 0;
  seen.mode = seen.present ? st.st_mode : 0;
  return seen;
}

enum class WriteResult { kWritten, kOpenFailed, kWriteFailed, kNotAFile };

// One line into the file, opened and closed for this line so that other
// programs can read the log at any time. Only a regular file is written: a
// link is never followed (a link put in the log folder is refused, and a
// rotation never truncates what it points to), and a FIFO, a folder or a
// device the caller's look found in the file's place (`seen`) is not even
// opened. What the look did not see is opened without blocking, so a FIFO
// without a reader fails the open instead of holding every logging thread,
// and is refused after the open when it is no regular file, so no reader of
// a FIFO ever gets the lines. errno tells why the open or the write failed.
WriteResult AppendTo(const std::string& path, bool truncate, const char* text,
                     const Seen& seen = Seen()) {
  if (seen.present && !S_ISREG(seen.mode)) {
    if (S_ISLNK(seen.mode) || S_ISDIR(seen.mode)) {
      errno = S_ISLNK(seen.mode) ? ELOOP : EISDIR;
      return WriteResult::kOpenFailed;
    }
    return WriteResult::kNotAFile;
  }
  struct stat st {};
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY |
                    (truncate ? O_TRUNC : O_APPEND);
  int fd = open(path.c_str(), flags, 0644);
  if (fd < 0) return WriteResult::kOpenFailed;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return WriteResult::kNotAFile;
  }
  const size_t len = strlen(text);
  size_t done = 0;
  bool ok = true;
  while (done < len) {
    ssize_t n = write(fd, text + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  const int writeErrno = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
  } else {
    errno = writeErrno;
  }
  return ok ? WriteResult::kWritten : WriteResult::kWriteFailed;
}

// Why a file did not take a line, for the one stderr line that says so.
std::string FailureReason(WriteResult result, int error) {
  // Opened without following links, a link answers ELOOP, whose text would
  // send an administrator looking for a loop.
  return result == WriteResult::kNotAFile ? "it is not a regular file, which the log never writes into"
         : error == ELOOP                 ? "it is a link, which the log never writes through"
                                          : strerror(error);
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

// The line into the fallback file, for a log file that refused it (`refused`
// names that file and why; empty when the fallback is written by itself).
bool WriteFallback(const char* stampedLine, const std::string& refused);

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
  bool truncate = false;
  struct stat st {};
  Seen seen = Look(FileOf(base, index), st);
  if (seen.present && S_ISREG(seen.mode) &&
      static_cast<uint64_t>(st.st_size) > kTrackerMaxFileSize) {
    index = (index + 1) % 2;
    truncate = true;  // the other file's old content is replaced
    seen = Seen();    // not looked at: the open itself refuses what is no file
    std::lock_guard<std::mutex> lock(state.mutex);
    state.currentIndex = index;
  }
  const std::string file = FileOf(base, index);
  const WriteResult result = AppendTo(file, truncate, stampedLine, seen);
  if (result == WriteResult::kWritten) {
    state.losing = false;
    state.diverting = false;
    return true;
  }
  const int error = errno;
  const std::string refused = file + ": " + FailureReason(result, error);
  if (!WriteFallback(stampedLine, refused)) return false;
  if (!state.diverting.exchange(true))
    LogErrorToStderr("Error: cannot write log file " + refused + "; its lines go to " + base +
                     "_logdeath.log");
  return true;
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
    // A new start is told of its own lost lines, whatever the last run lost.
    state.losing = false;
    state.diverting = false;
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
  // The sink goes in also when the first line was lost (a full disk, a log
  // folder that cannot be written): it prints every line as the console
  // printer does, and it writes the file again as soon as it can, which the
  // console printer never would.
  const bool written = TrackerWriteLine("Tracker started");
  LogSetLineSink(&TrackerLogCallback);
  return written;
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

int TrackerLogCallback(int priority, uint32_t mask, const char* line) {
  TrackerWriteLine(line);
  return LogPrintLine(priority, mask, line);
}

bool TrackerWriteLine(const char* text) { return TrackerWrite(Stamp(text).c_str()); }

bool TrackerWrite(const char* stampedLine) {
  // A lock that cannot be had within a second does not stop the write.
  qvn::platform::TimedHold hold(WriteLock(), kLockWaitMs);
  return WriteWithLockTried(stampedLine);
}

bool WriteLogDeath(const char* stampedLine) { return WriteFallback(stampedLine, std::string()); }

namespace {

bool WriteFallback(const char* stampedLine, const std::string& refused) {
  std::string base;
  if (!Snapshot(base)) return false;
  const std::string path = base + "_logdeath.log";
  // The fallback is bounded like a log file: past the limit it starts over,
  // so a log folder that stays unwritable cannot fill the disk through it.
  struct stat st {};
  const Seen seen = Look(path, st);
  const bool truncate = seen.present && S_ISREG(seen.mode) &&
                        static_cast<uint64_t>(st.st_size) > kTrackerMaxFileSize;
  const WriteResult result = AppendTo(path, truncate, stampedLine, seen);
  if (result == WriteResult::kWritten) {
    State().losing = false;
    return true;
  }
  // Neither file takes the line (a full disk, a log folder made read-only, a
  // link, a FIFO or a folder in a log file's place): the line is lost and the
  // program goes on, so the device handling never stops for its log, and the
  // log is written again as soon as it can be. Told once per run of lost
  // lines, naming the log file that refused the line too: an administrator who
  // mended only the fallback would learn of the other after a restart.
  const int error = errno;
  const std::string why = path + ": " + FailureReason(result, error);
  if (!State().losing.exchange(true))
    LogErrorToStderr(refused.empty() ? "Error: cannot write log file " + why +
                                           "; log lines are lost until it can be written"
                                     : "Error: cannot write log file " + refused +
                                           "; nor its fallback " + why +
                                           "; log lines are lost until either can be written");
  return false;
}

}  // namespace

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
