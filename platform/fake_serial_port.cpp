/*
 * Simulates a serial device for tests over a socket pair. Attach hands the port one end as its
 * descriptor and keeps the other as m_peer. The test feeds bytes through m_peer with Send,
 * collects the port's writes with TakeWritten and cuts the line with HangUp. At most one port
 * holds the line at a time: FakeSerialPort::Close closes its own end and then calls Detach, which
 * closes m_peer so the next Open can attach. Every line method apart from construction and
 * destruction takes m_mutex.
 */
#include "platform/fake_serial_port.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qvn::platform::testing {

FakeSerialLine::FakeSerialLine() = default;

FakeSerialLine::~FakeSerialLine() {
  if (m_peer >= 0) close(m_peer);
}

void FakeSerialLine::SetPresent(bool present) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_present = present;
}

bool FakeSerialLine::IsOpen() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_peer >= 0;
}

int FakeSerialLine::OpenAttempts() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_attempts;
}

std::vector<FakeSerialLine::Opening> FakeSerialLine::Openings() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_openings;
}

bool FakeSerialLine::Send(const std::string& bytes, SerialLineErrors errors) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_peer < 0) return false;
  // Counted before the bytes can be read, as a driver does.
  m_errors.frame += errors.frame;
  m_errors.parity += errors.parity;
  // send may queue fewer bytes than offered, so the loop goes on from the count sent. EINTR is
  // retried; any other error returns false, possibly with part of the bytes already queued.
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(m_peer, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string FakeSerialLine::TakeWritten() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string out;
  if (m_peer < 0) return out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(m_peer, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

void FakeSerialLine::HangUp() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // shutdown rather than close keeps m_peer set, so IsOpen stays true and a new Attach fails with
  // EBUSY until the port closes.
  if (m_peer >= 0) shutdown(m_peer, SHUT_RDWR);
}

bool FakeSerialLine::Attach(const std::string& name, const SerialSettings& settings, int* portFd,
                            int* error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_attempts;
  // Absence is checked before busy, and every call counts as an attempt, whether it fails or not.
  if (!m_present) {
    *error = ENOENT;
    return false;
  }
  if (m_peer >= 0) {
    *error = EBUSY;
    return false;
  }
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    *error = errno;
    return false;
  }
  m_peer = fds[1];
  *portFd = fds[0];
  // Error counts restart at zero for each opening.
  m_errors = {};
  m_openings.push_back(Opening{name, settings});
  return true;
}

void FakeSerialLine::Detach() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_peer >= 0) close(m_peer);
  m_peer = -1;
}

SerialLineErrors FakeSerialLine::TakeErrors() {
  std::lock_guard<std::mutex> lock(m_mutex);
  SerialLineErrors e = m_errors;
  m_errors = {};
  return e;
}

FakeSerialPort::~FakeSerialPort() { Close(); }

bool FakeSerialPort::Open(const std::string& name, const SerialSettings& settings, int* error) {
  // Closing first lets a reopen replace the current attachment instead of failing with EBUSY.
  Close();
  int err = 0;
  if (!m_line->Attach(name, settings, &m_fd, &err)) {
    m_fd = -1;
    if (error) *error = err;
    return false;
  }
  return true;
}

void FakeSerialPort::Close() {
  if (m_fd < 0) return;
  close(m_fd);
  m_fd = -1;
  m_line->Detach();
}

SerialResult FakeSerialPort::Read(void* buffer, size_t size) {
  const ssize_t n = recv(m_fd, buffer, size, MSG_DONTWAIT);
  return SerialResultOf(n, errno, true);
}

SerialResult FakeSerialPort::Write(const void* data, size_t size) {
  const ssize_t n = send(m_fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  return SerialResultOf(n, errno, false);
}

SerialLineErrors FakeSerialPort::TakeLineErrors() { return m_line->TakeErrors(); }

}  // namespace qvn::platform::testing
