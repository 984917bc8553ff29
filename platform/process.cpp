/*
 * Keeps a daemon to one instance per name through a non-blocking exclusive flock on a run-folder
 * file, and turns its stop signals into a descriptor the main wait can poll. StopSet is the one
 * list used for blocking, unblocking and the signalfd, so the three always cover the same six
 * signals.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/paths.h"

namespace qvn::platform {

namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  sigaddset(&set, SIGALRM);
  return set;
}

}  // namespace

std::string InstanceLock::FilePath(const std::string& name) {
  // Only '/' and the dot names are refused; any other name goes into the path as given.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return "";
  return QvnRoot() + "/run/" + name + ".lock";
}

InstanceLock::~InstanceLock() {
  if (m_fd >= 0) close(m_fd);
}

InstanceLock::Result InstanceLock::Acquire(const std::string& name) {
  // Calling again while the lock is held reports kAcquired without reopening the file.
  if (m_fd >= 0) return Result::kAcquired;
  const std::string path = FilePath(name);
  if (path.empty()) {
    errno = EINVAL;
    return Result::kFailed;
  }
  if (!MakeDirs(QvnRoot() + "/run", 0755)) return Result::kFailed;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Result::kFailed;
  for (;;) {
    // The lock belongs to this open file, so even a second InstanceLock on the same name in the
    // same process gets kHeldElsewhere.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      m_fd = fd;
      return Result::kAcquired;
    }
    if (errno == EINTR) continue;
    int err = errno;
    close(fd);
    errno = err;
    return err == EWOULDBLOCK ? Result::kHeldElsewhere : Result::kFailed;
  }
}

bool BlockStopSignals() {
  sigset_t set = StopSet();
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

void UnblockStopSignals() {
  // Only the stop signals may end a daemon, also when none can be read.
  for (int signo : {SIGHUP, SIGUSR1, SIGUSR2, SIGALRM}) signal(signo, SIG_IGN);
  sigset_t set = StopSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void IgnoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

const char* SignalName(int signo) {
  switch (signo) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    case SIGUSR1: return "SIGUSR1";
    case SIGUSR2: return "SIGUSR2";
    case SIGALRM: return "SIGALRM";
    default: return "?";
  }
}

StopSignals::StopSignals() {
  sigset_t set = StopSet();
  m_fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

StopSignals::~StopSignals() {
  if (m_fd >= 0) close(m_fd);
}

int StopSignals::Take() {
  if (m_fd < 0) return 0;
  signalfd_siginfo info{};
  for (;;) {
    ssize_t n = read(m_fd, &info, sizeof info);
    // One siginfo record per read; EAGAIN on the non-blocking descriptor, any other error or a
    // short read all give 0.
    if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

}  // namespace qvn::platform
