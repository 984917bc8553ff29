/*
 * Resolves where the program keeps its files and opens files without being held up by what sits at
 * a path. The root and XDG folders come from environment variables; an unset or empty one falls
 * back to a default, and trailing slashes are stripped. The executable's folder and name come from
 * the /proc/self/exe link. OpenRegularFile opens with O_NONBLOCK, checks that the opened
 * descriptor is a regular file and then clears the flag, while OpenRegularStream maps an fopen
 * mode onto those flags and wraps the result. MakeDirs creates a path one component at a time.
 */
#include "platform/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qvn::platform {
namespace {

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = getenv(name);
  // An empty variable counts as unset: QVN_ROOT="" gives "/var/lib/quorvane".
  return (v && *v) ? std::string(v) : fallback;
}

std::string Home() {
  const char* h = getenv("HOME");
  return (h && *h) ? std::string(h) : std::string("/root");
}

std::string StripSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string SelfExe() {
  char buf[PATH_MAX];
  // readlink does not terminate the buffer, so the returned length builds the string; an
  // unreadable link gives "", which ExecutableDir turns into "." and ExecutableName returns as "".
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

std::string QvnRoot() { return StripSlash(EnvOr("QVN_ROOT", "/var/lib/quorvane")); }
std::string XdgConfigHome() { return StripSlash(EnvOr("XDG_CONFIG_HOME", Home() + "/.config")); }
std::string XdgDataHome() { return StripSlash(EnvOr("XDG_DATA_HOME", Home() + "/.local/share")); }
std::string XdgStateHome() { return StripSlash(EnvOr("XDG_STATE_HOME", Home() + "/.local/state")); }

std::string ExecutableDir() {
  std::string exe = SelfExe();
  size_t slash = exe.rfind('/');
  return slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
}

std::string ExecutableName() {
  std::string exe = SelfExe();
  size_t slash = exe.rfind('/');
  return slash == std::string::npos ? exe : exe.substr(slash + 1);
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

int OpenRegularFile(const std::string& path, int access, std::string* reason) {
  // O_NONBLOCK keeps open() of a FIFO or device from waiting, and O_NOCTTY keeps a terminal from
  // becoming the controlling one.
  const int fd = open(path.c_str(), access | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    if (reason) *reason = strerror(errno);
    return -1;
  }
  struct stat st {};
  // fstat checks the file actually opened, not whatever the path names by the time of the check.
  const bool stated = fstat(fd, &st) == 0;
  if (!stated || !S_ISREG(st.st_mode)) {
    const int err = !stated ? errno : S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
    if (reason)
      *reason = !stated ? strerror(errno) : S_ISDIR(st.st_mode) ? "a folder" : "not a regular file";
    close(fd);
    errno = err;
    return -1;
  }
  // Reads and writes of a regular file never wait anyway; the stream on top
  // of it should not see the flag.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

FILE* OpenRegularStream(const std::string& path, const char* mode, std::string* reason) {
  const bool update = strchr(mode, '+') != nullptr;
  int access = 0;
  // Only the first character picks the flags; a '+' anywhere makes it read-write, so "rb+" gives
  // O_RDWR, and 'b' changes nothing.
  switch (mode[0]) {
    case 'r':
      access = update ? O_RDWR : O_RDONLY;
      break;
    case 'w':
      access = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
      break;
    case 'a':
      access = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      break;
    default:
      if (reason) *reason = strerror(EINVAL);
      errno = EINVAL;
      return nullptr;
  }
  const int fd = OpenRegularFile(path, access, reason);
  if (fd < 0) return nullptr;
  // On success the stream owns the descriptor; on failure it is closed here with the fdopen error
  // restored into errno.
  FILE* file = fdopen(fd, mode);
  if (!file) {
    const int err = errno;
    if (reason) *reason = strerror(err);
    close(fd);
    errno = err;
  }
  return file;
}

bool MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips the slash that ended the previous part: "/a/b" yields "/a",
    // then "/a/b", and a relative "a/b" yields "a", then "a/b".
    size_t next = path.find('/', pos + 1);
    partial = path.substr(0, next);
    if (!partial.empty() && partial != "/") {
      // EEXIST is accepted even for an existing non-folder; the final stat is what decides the
      // result.
      if (mkdir(partial.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return false;
    }
    pos = next;
  }
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace qvn::platform
