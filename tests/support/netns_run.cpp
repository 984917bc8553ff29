// qvn-netns-run COMMAND [ARGS...]
// Runs a test command in a network namespace of its own with only the loopback
// interface up, so tests that bind the programs' fixed UDP ports can run at the
// same time as each other and as anything else on the machine. The command
// keeps the caller's user id (a user namespace maps it to itself), so it sees
// files and permissions as it would without the launcher.
// Where the machine refuses a user namespace, the command runs in the shared
// network instead and says so; the build then keeps such tests apart with the
// "udp_ports" resource lock.
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool WriteText(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

bool LoopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &req) == 0;
  if (ok) {
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    ok = ::ioctl(s, SIOCSIFFLAGS, &req) == 0;
  }
  ::close(s);
  return ok;
}

// A fresh user namespace owning a fresh network namespace, the caller's ids
// mapped onto themselves. False (with the reason) when the machine refuses the
// namespaces; a failure after they were made ends the launcher, since the
// command would run with unmapped ids or without a loopback.
bool EnterPrivateNetwork(std::string& why) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    why = std::string("unshare: ") + std::strerror(errno);
    return false;
  }
  auto fail = [](const char* what) {
    std::fprintf(stderr, "qvn-netns-run: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
  };
  // "deny" may be missing on old kernels; the gid map then still works for root.
  WriteText("/proc/self/setgroups", "deny");
  if (!WriteText("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
      !WriteText("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n")) {
    fail("cannot map the user and group ids");
  }
  if (!LoopbackUp()) fail("cannot bring the loopback interface up");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qvn-netns-run COMMAND [ARGS...]\n");
    return 2;
  }
  std::string why;
  if (!EnterPrivateNetwork(why)) {
    std::fprintf(stderr,
                 "qvn-netns-run: no private network namespace on this machine (%s); the test "
                 "runs in the shared network, kept apart from the other fixed-port tests by the "
                 "udp_ports lock\n",
                 why.c_str());
  }
  ::execvp(argv[1], argv + 1);
  std::fprintf(stderr, "qvn-netns-run: cannot run %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
