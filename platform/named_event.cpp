/*
 * Implements the process-shared event with two files per name. The ".guard" file's exclusive flock
 * lets one opener through at a time. The ".event" file's first byte is the state, and its shared
 * flocks mark the live holders. Acquire takes the guard and probes the event file with a
 * non-blocking exclusive lock to learn whether anyone holds it; a first holder resets the state,
 * and every holder keeps a shared lock for the object's life. Set, Reset and IsSet use pwrite and
 * pread at offset zero, and an inotify watch on the file lets a waiter poll for changes and drain
 * them before checking IsSet again.
 */
#include "platform/named_event.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "platform/paths.h"

namespace qvn::platform {

namespace {

constexpr size_t kMaxNameLength = 200;

std::string RunDir() { return QvnRoot() + "/run"; }

// Retries only when a signal interrupted the wait; any other error returns false with errno left
// as flock set it.
bool FlockRetry(int fd, int op) {
  for (;;) {
    if (flock(fd, op) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Closes fds on every early return, keeping errno of the failure.
struct FdCloser {
  int* fd;
  ~FdCloser() {
    if (*fd >= 0) {
      int saved = errno;
      close(*fd);
      errno = saved;
    }
  }
};

}  // namespace

std::string NamedEvent::FilePath(const std::string& name) {
  // Refuses anything that is not a single plain path component, so "a/b", "..", a name with a
  // control character or one over 200 bytes all yield "".
  if (name.empty() || name.size() > kMaxNameLength || name == "." || name == "..") return "";
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '/') return "";
  return RunDir() + "/" + name + ".event";
}

std::unique_ptr<NamedEvent> NamedEvent::Create(const std::string& name) {
  return Acquire(name, true);
}

std::unique_ptr<NamedEvent> NamedEvent::Open(const std::string& name) {
  return Acquire(name, false);
}

std::unique_ptr<NamedEvent> NamedEvent::Acquire(const std::string& name, bool create) {
  const std::string path = FilePath(name);
  if (path.empty()) {
    errno = EINVAL;
    return nullptr;
  }
  if (create && !MakeDirs(RunDir(), 0755)) return nullptr;
  const int createFlag = create ? O_CREAT : 0;

  // Every opener takes the guard first, so "nobody holds the event" cannot
  // change between the test and the first holder's reset of the state.
  int guard = open((path + ".guard").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | createFlag, 0600);
  // Closing the guard on any return also drops its lock, so the next opener goes ahead only after
  // this one has settled its own lock on the event file.
  FdCloser closeGuard{&guard};
  if (guard < 0) return nullptr;
  if (!FlockRetry(guard, LOCK_EX)) return nullptr;

  std::unique_ptr<NamedEvent> ev(new NamedEvent);
  ev->m_name = name;
  ev->m_fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | createFlag, 0600);
  if (ev->m_fd < 0) return nullptr;
  if (flock(ev->m_fd, LOCK_EX | LOCK_NB) == 0) {
    // No holder: whatever state the file keeps is from holders long gone.
    if (!create) {
      errno = ENOENT;
      return nullptr;
    }
    // The guard is still held, so the conversion from exclusive to shared, which flock does not
    // make atomically, lets no other opener see the event as unheld in between.
    if (!ev->WriteState('0') || ftruncate(ev->m_fd, 1) != 0) return nullptr;
    if (!FlockRetry(ev->m_fd, LOCK_SH)) return nullptr;
  } else if (errno == EWOULDBLOCK) {
    // Another process holds a shared lock; joining with a shared lock does not wait on it, since
    // the only exclusive attempt happens under the guard.
    if (!FlockRetry(ev->m_fd, LOCK_SH)) return nullptr;
  } else {
    return nullptr;
  }

  // Failing to watch the file does not fail the event: m_notifyFd stays -1 and only polling
  // through Fd() is lost, while Set, Reset and IsSet still work.
  ev->m_notifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ev->m_notifyFd >= 0 &&
      inotify_add_watch(ev->m_notifyFd, path.c_str(), IN_MODIFY | IN_CLOSE_WRITE) < 0) {
    close(ev->m_notifyFd);
    ev->m_notifyFd = -1;
  }
  return ev;
}

NamedEvent::~NamedEvent() {
  if (m_notifyFd >= 0) close(m_notifyFd);
  if (m_fd >= 0) close(m_fd);  // gives up this holder's lock
}

bool NamedEvent::WriteState(char state) {
  for (;;) {
    ssize_t n = pwrite(m_fd, &state, 1, 0);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

bool NamedEvent::Set() { return WriteState('1'); }

bool NamedEvent::Reset() { return WriteState('0'); }

bool NamedEvent::IsSet() const {
  char c = 0;
  for (;;) {
    ssize_t n = pread(m_fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    // An empty file, or any byte other than '1', reads as unset.
    return n == 1 && c == '1';
  }
}

void NamedEvent::DrainChanges() {
  if (m_notifyFd < 0) return;
  alignas(struct inotify_event) char buf[1024];
  for (;;) {
    ssize_t n = read(m_notifyFd, buf, sizeof buf);
    // Reads until the non-blocking descriptor has nothing left (EAGAIN) or fails, so a following
    // poll() is not woken by changes already seen.
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace qvn::platform
