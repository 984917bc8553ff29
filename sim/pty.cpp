/*
 * Implements the pseudo-terminal pair and the COM-port links. Pty opens and unlocks the master,
 * opens the slave by its name and makes it raw; Send hands the master to WriteToLine at the set
 * rate, and Receive polls the non-blocking master until enough bytes or the time ran out. The
 * COM<n> links live under $QVN_ROOT/dev, made on demand. ComPortLink::Make records the link, its
 * target and any replaced link's target, and Remove restores or deletes the link only while it
 * still points at that target.
 */
#include "sim/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/paths.h"
#include "sim/line_rate.h"

namespace qvn::sim {

// Any failure leaves Ok() false: the master stays -1 when opening or unlocking fails, the slave
// stays -1 when it cannot be opened.
Pty::Pty() {
  m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m_master < 0) return;
  char name[128];
  if (grantpt(m_master) != 0 || unlockpt(m_master) != 0 ||
      ptsname_r(m_master, name, sizeof name) != 0) {
    CloseMaster();
    return;
  }
  // A non-blocking master makes read return EAGAIN instead of blocking, so Receive's poll can keep
  // the deadline.
  fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
  m_slavePath = name;
  m_slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (m_slave < 0) return;
  termios t{};
  if (tcgetattr(m_slave, &t) == 0) {
    // Raw mode passes every byte unchanged, with no echo, line editing or character translation.
    cfmakeraw(&t);
    tcsetattr(m_slave, TCSANOW, &t);
  }
}

Pty::~Pty() {
  CloseMaster();
  if (m_slave >= 0) close(m_slave);
}

namespace {

// $QVN_ROOT/dev, made when missing; false with the reason in *error.
bool MakeDevFolder(std::string* error) {
  const std::string dev = qvn::platform::QvnRoot() + "/dev";
  if (qvn::platform::MakeDirs(dev)) return true;
  *error = "cannot make " + dev + ": " + std::strerror(errno);
  return false;
}

// Points the link at `target`, replacing what is there in one step, so a
// program reopening the port never finds it missing.
bool PointLinkAt(const std::string& link, const std::string& target, std::string* error) {
  const std::string temp = link + ".new";
  // A stale ".new" left by an earlier failed call would make symlink fail with EEXIST; rename then
  // swaps the link in one step.
  unlink(temp.c_str());
  if (symlink(target.c_str(), temp.c_str()) != 0 || rename(temp.c_str(), link.c_str()) != 0) {
    *error = "cannot link " + link + ": " + std::strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

bool PointComPortAt(int n, const std::string& target, std::string* error) {
  return MakeDevFolder(error) && PointLinkAt(ComPortLinkPath(n), target, error);
}

}  // namespace

bool Pty::LinkAsComPort(int n) const {
  // The reason is dropped here; callers see only false.
  std::string error;
  return PointComPortAt(n, m_slavePath, &error);
}

bool Pty::SlaveSettings(termios* t) const { return m_slave >= 0 && tcgetattr(m_slave, t) == 0; }

bool Pty::Send(const std::string& bytes, long long startNs) {
  return WriteToLine(m_master, bytes, m_baud, startNs);
}

std::string Pty::Receive(size_t count, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string out;
  char buffer[4096];
  // Reads take up to 4096 bytes at a time, so more than `count` can come back. Example:
  // Receive(10, 100) with 4 bytes waiting appends them, gets EAGAIN, polls for the remaining
  // milliseconds and returns those 4 if nothing more comes.
  while (out.size() < count) {
    const ssize_t n = read(m_master, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{m_master, POLLIN, 0};
    poll(&p, 1, static_cast<int>(left));
  }
  return out;
}

// With no time left the first EAGAIN ends the loop, and SIZE_MAX is never reached, so this returns
// exactly what is buffered.
std::string Pty::ReceiveAvailable() { return Receive(SIZE_MAX, 0); }

void Pty::CloseMaster() {
  if (m_master >= 0) close(m_master);
  m_master = -1;
}

std::string ComPortLinkPath(int n) {
  return qvn::platform::QvnRoot() + "/dev/COM" + std::to_string(n);
}

namespace {

// The target of a link, "" when the path is no link.
std::string LinkTarget(const std::string& path) {
  char buffer[PATH_MAX];
  // One byte is kept spare; readlink does not terminate the text, and a result of 0 or -1 gives
  // "".
  const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// What an existing entry is, as an operator reads it.
std::string DescribeEntry(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return "a link to " + LinkTarget(path);
  if (S_ISDIR(st.st_mode)) return "a folder";
  return "a file";
}

}  // namespace

bool ComPortLink::Make(int n, const std::string& target, bool replace, std::string* error) {
  // A link this object made before is put back first, so each object owns at most one link.
  Remove();
  const std::string link = ComPortLinkPath(n);
  std::string replaced;
  if (replace) {
    // Only a link can be put back as it was; a file or folder in its place
    // is not the simulator's to overwrite.
    struct stat st {};
    if (lstat(link.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode)) {
        *error = link + " exists (" + DescribeEntry(link) +
                 ") and is no link; left alone (--replace replaces only a link)";
        return false;
      }
      replaced = LinkTarget(link);
    }
    if (!PointComPortAt(n, target, error)) return false;
  } else if (!MakeDevFolder(error)) {
    return false;
  } else if (symlink(target.c_str(), link.c_str()) != 0) {
    // symlink() never replaces: a name taken meanwhile is refused as well.
    if (errno == EEXIST)
      *error = link + " exists (" + DescribeEntry(link) +
               ") and was not made by this run; left alone (--replace replaces it)";
    else
      *error = "cannot link " + link + ": " + std::strerror(errno);
    return false;
  }
  m_path = link;
  m_target = target;
  m_replaced = replaced;
  return true;
}

void ComPortLink::Remove() {
  if (m_path.empty()) return;
  // A link repointed elsewhere meanwhile is left as it is; the fields are cleared either way, so a
  // second call does nothing.
  if (LinkTarget(m_path) == m_target) {
    std::string error;
    if (m_replaced.empty())
      unlink(m_path.c_str());
    else if (!PointLinkAt(m_path, m_replaced, &error))
      std::fprintf(stderr, "%s; it pointed at %s before\n", error.c_str(), m_replaced.c_str());
  }
  m_path.clear();
  m_target.clear();
  m_replaced.clear();
}

}  // namespace qvn::sim
