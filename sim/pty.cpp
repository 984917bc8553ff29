#include "sim/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "platform/paths.h"
#include "sim/line_rate.h"

namespace qvn::sim {

Pty::Pty() {
  m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m_master < 0) return;
  char name[128];
  if (grantpt(m_master) != 0 || unlockpt(m_master) != 0 ||
      ptsname_r(m_master, name, sizeof name) != 0) {
    CloseMaster();
    return;
  }
  fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
  m_slavePath = name;
  m_slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (m_slave < 0) return;
  termios t{};
  if (tcgetattr(m_slave, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(m_slave, TCSANOW, &t);
  }
}

Pty::~Pty() {
  CloseMaster();
  if (m_slave >= 0) close(m_slave);
}

bool Pty::LinkAsComPort(int n) const {
  const std::string dev = qvn::platform::QvnRoot() + "/dev";
  if (!qvn::platform::MakeDirs(dev)) return false;
  const std::string link = ComPortLinkPath(n);
  const std::string temp = link + ".new";
  unlink(temp.c_str());
  if (symlink(m_slavePath.c_str(), temp.c_str()) != 0) return false;
  return rename(temp.c_str(), link.c_str()) == 0;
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

std::string Pty::ReceiveAvailable() { return Receive(SIZE_MAX, 0); }

void Pty::CloseMaster() {
  if (m_master >= 0) close(m_master);
  m_master = -1;
}

std::string ComPortLinkPath(int n) {
  return qvn::platform::QvnRoot() + "/dev/COM" + std::to_string(n);
}

}  // namespace qvn::sim
