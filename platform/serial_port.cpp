/*
 * Opens and drives serial ports named COM<n>. A name maps to a link under QvnRoot()/dev or to
 * /dev/ttyS<n-1>, and the device is opened non-blocking with exclusive use through both flock and
 * TIOCEXCL. The line is set to raw 8-bit mode at a supported speed and parity. Reads and writes
 * are turned into SerialResult statuses, and line-error counters are reported as differences since
 * the last take. WaitSerial polls the port together with events and the clock-wake descriptor
 * until one is ready, the deadline passes or the clock generation moves.
 */
#include "platform/serial_port.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/serial_termios.h"

namespace qvn::platform {

// Accepts an optional "\\.\" prefix and "COM" in any case, followed by digits. The length limit of
// 4 to 8 allows at most 5 digits, so number cannot overflow. For "com3", QvnRoot()/dev/COM3 is
// used when it exists (lstat, so a dangling link also counts); otherwise /dev/ttyS2 is used. COM0
// and non-digits give "".
std::string ResolveSerialDevice(const std::string& name) {
  std::string rest = name;
  const std::string prefix = "\\\\.\\";
  if (rest.compare(0, prefix.size(), prefix) == 0) rest.erase(0, prefix.size());
  if (rest.size() < 4 || rest.size() > 8 || strncasecmp(rest.c_str(), "COM", 3) != 0) return {};
  int number = 0;
  for (size_t i = 3; i < rest.size(); ++i) {
    if (rest[i] < '0' || rest[i] > '9') return {};
    number = number * 10 + (rest[i] - '0');
  }
  if (number < 1) return {};
  const std::string link = QvnRoot() + "/dev/COM" + std::to_string(number);
  struct stat st {};
  if (lstat(link.c_str(), &st) == 0) return link;
  return "/dev/ttyS" + std::to_string(number - 1);
}

std::string DescribeComPort(int number) {
  if (number < 1) return "no serial port";
  const std::string name = "COM" + std::to_string(number);
  const std::string link = QvnRoot() + "/dev/" + name;
  const std::string device = ResolveSerialDevice(name);
  if (device != link)
    return name + " is " + device + ", the machine's own port (there is no " + link + ")";
  char target[PATH_MAX];
  // readlink does not add a terminating zero, so n is used as the length. A link entry that is not
  // a symlink gives n <= 0.
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return name + " is " + link;
  return name + " is " + link + ", a link to " + std::string(target, static_cast<size_t>(n));
}

// Only the listed rates are accepted. Any other rate makes MakeRawTermios fail, and TryOpen
// reports EINVAL.
bool SerialSpeed(int baudRate, speed_t* speed) {
  static const struct {
    int rate;
    speed_t speed;
  } kSpeeds[] = {{1200, B1200},     {2400, B2400},     {4800, B4800},   {9600, B9600},
                 {19200, B19200},   {38400, B38400},   {57600, B57600}, {115200, B115200},
                 {230400, B230400}, {460800, B460800}};
  for (const auto& s : kSpeeds) {
    if (s.rate == baudRate) {
      *speed = s.speed;
      return true;
    }
  }
  return false;
}

bool MakeRawTermios(const SerialSettings& settings, termios* t) {
  speed_t speed = 0;
  if (!SerialSpeed(settings.baudRate, &speed)) return false;
  t->c_iflag = 0;  // no parity marking or checking, no translation, no XON/XOFF
  t->c_oflag = 0;
  t->c_lflag = 0;
  // The other c_cflag bits from tcgetattr are kept. Clearing CSTOPB gives one stop bit, and
  // clearing CMSPAR rules out mark and space parity. There are always 8 data bits, even with
  // parity, and even parity is PARENB alone.
  t->c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  t->c_cflag |= CS8 | CREAD | CLOCAL;
  if (settings.parity != SerialParity::kNone) t->c_cflag |= PARENB;
  if (settings.parity == SerialParity::kOdd) t->c_cflag |= PARODD;
  std::memset(t->c_cc, 0, sizeof t->c_cc);
  // With O_NONBLOCK this makes an empty read EAGAIN; VMIN 0 would return 0,
  // which reads like a hang-up.
  t->c_cc[VMIN] = 1;
  t->c_cc[VTIME] = 0;
  cfsetispeed(t, speed);
  cfsetospeed(t, speed);
  return true;
}

// A write of 0 bytes is done with a count of 0, but a read of 0 means hang-up. Errors showing the
// device is gone also count as hang-up, while the error is ignored whenever n > 0.
SerialResult SerialResultOf(long n, int error, bool reading) {
  SerialResult r;
  if (n > 0 || (n == 0 && !reading)) {
    r.status = SerialIo::kDone;
    r.count = static_cast<size_t>(n);
  } else if (n == 0) {
    r.status = SerialIo::kHangUp;
  } else if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
    r.error = error;
    r.status = SerialIo::kWouldBlock;
  } else {
    r.error = error;
    const bool gone = error == EIO || error == ENXIO || error == ENODEV || error == EPIPE ||
                      error == ECONNRESET;
    r.status = gone ? SerialIo::kHangUp : SerialIo::kFailed;
  }
  return r;
}

namespace {

int RemainingMs(uint64_t deadline) {
  const uint64_t now = MonotonicMs();
  if (now >= deadline) return 0;
  const uint64_t left = deadline - now;
  // Clamps the result to INT_MAX so it fits the int timeout of poll. A deadline that has passed
  // gives 0.
  return left > 0x7fffffffu ? 0x7fffffff : static_cast<int>(left);
}

class PosixSerialPort : public SerialPort {
 public:
  ~PosixSerialPort() override { Close(); }

  bool Open(const std::string& name, const SerialSettings& settings, int* error) override {
    Close();
    int err = 0;
    if (!TryOpen(name, settings, &err)) {
      // TryOpen can fail with the descriptor open and locked, and Close releases both.
      Close();
      if (error) *error = err;
      return false;
    }
    return true;
  }

  void Close() override {
    if (m_fd < 0) return;
    // Release exclusive use first: the terminal may stay open elsewhere, and a
    // non-root user could not reopen it while the flag stands. A port that
    // never got exclusive use leaves the holder's flag alone.
    if (m_exclusive) {
      ioctl(m_fd, TIOCNXCL);
      flock(m_fd, LOCK_UN);
    }
    close(m_fd);
    m_fd = -1;
    m_exclusive = false;
  }

  bool IsOpen() const override { return m_fd >= 0; }
  int Fd() const override { return m_fd; }

  SerialResult Read(void* buffer, size_t size) override {
    const ssize_t n = read(m_fd, buffer, size);
    return SerialResultOf(n, errno, true);
  }

  SerialResult Write(const void* data, size_t size) override {
    const ssize_t n = write(m_fd, data, size);
    return SerialResultOf(n, errno, false);
  }

  SerialLineErrors TakeLineErrors() override {
    SerialLineErrors e;
    if (!m_counted || m_fd < 0) return e;
    serial_icounter_struct now {};
    if (ioctl(m_fd, TIOCGICOUNT, &now) != 0) return e;
    // Unsigned subtraction gives the right difference across a counter wrap. When counters are
    // unsupported, zeros are returned.
    e.frame = static_cast<uint32_t>(now.frame) - static_cast<uint32_t>(m_counts.frame);
    e.parity = static_cast<uint32_t>(now.parity) - static_cast<uint32_t>(m_counts.parity);
    m_counts = now;
    return e;
  }

 private:
  // The C library reports EINVAL when the driver dropped the parity bit, as a
  // pseudo-terminal (which has no parity) does; everything else is in place
  // then, and such a line carries no parity anyway.
  bool AppliedButParity(const termios& wanted) const {
    // Compares the speed, the size, stop, read, local and flow bits, c_iflag and c_lflag, but not
    // the parity bits or c_oflag. errno is restored so that a failing caller still reports the
    // EINVAL.
    if (errno != EINVAL) return false;
    const int saved = errno;
    termios now{};
    const bool applied = tcgetattr(m_fd, &now) == 0 &&
                         cfgetospeed(&now) == cfgetospeed(&wanted) &&
                         (now.c_cflag & (CSIZE | CSTOPB | CREAD | CLOCAL | CRTSCTS)) ==
                             (wanted.c_cflag & (CSIZE | CSTOPB | CREAD | CLOCAL | CRTSCTS)) &&
                         now.c_iflag == wanted.c_iflag && now.c_lflag == wanted.c_lflag;
    errno = saved;
    return applied;
  }

  // Runs in order: resolve, open, isatty, flock, TIOCEXCL, termios, then modem lines and counters.
  // m_exclusive is set only after flock succeeds, so Close undoes only a lock this port took.
  // EWOULDBLOCK from flock becomes EBUSY, because another holder has the port.
  bool TryOpen(const std::string& name, const SerialSettings& settings, int* err) {
    const std::string path = ResolveSerialDevice(name);
    if (path.empty()) {
      *err = ENOENT;
      return false;
    }
    m_fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) {
      *err = errno;
      return false;
    }
    if (!isatty(m_fd)) {
      *err = ENOTTY;
      return false;
    }
    if (flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
      *err = errno == EWOULDBLOCK ? EBUSY : errno;
      return false;
    }
    m_exclusive = true;
    ioctl(m_fd, TIOCEXCL);
    termios t{};
    if (tcgetattr(m_fd, &t) != 0) {
      *err = errno;
      return false;
    }
    if (!MakeRawTermios(settings, &t)) {
      *err = EINVAL;
      return false;
    }
    if (tcsetattr(m_fd, TCSANOW, &t) != 0 && !AppliedButParity(t)) {
      *err = errno;
      return false;
    }
    // A pseudo-terminal has no modem lines; that refusal is expected.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ioctl(m_fd, TIOCMBIS, &lines);
    // Takes the baseline for TakeLineErrors. A driver without counters leaves m_counted false.
    m_counted = ioctl(m_fd, TIOCGICOUNT, &m_counts) == 0;
    return true;
  }

  int m_fd = -1;
  bool m_exclusive = false;
  bool m_counted = false;
  serial_icounter_struct m_counts{};
};

}  // namespace

std::unique_ptr<SerialPort> MakeSerialPort() { return std::make_unique<PosixSerialPort>(); }

SerialWait WaitSerial(const SerialPort& port, bool wantWrite, const std::vector<Event*>& events,
                      int timeoutMs, uint64_t clockGeneration) {
  SerialWait result;
  const bool infinite = timeoutMs < 0;
  // The deadline is fixed once, so loop restarts after EINTR or a clock wake do not extend it. The
  // fds hold the events first, then the port, then the clock-wake descriptor.
  const uint64_t deadline = infinite ? 0 : MonotonicMs() + static_cast<uint64_t>(timeoutMs);
  const size_t portIndex = events.size();
  std::vector<pollfd> fds(events.size() + 2);
  // The wake descriptor exists from here on, so an adjustment after this
  // check wakes the poll below.
  const int clockWake = ClockWakeFd();
  for (;;) {
    // A changed generation is reported before anything else, even when data is ready.
    if (ClockGeneration() != clockGeneration) {
      DrainClockWakeFd();
      result.clockMoved = true;
      return result;
    }
    for (size_t i = 0; i < events.size(); ++i) fds[i] = pollfd{events[i]->Fd(), POLLIN, 0};
    const short want = static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0));
    fds[portIndex] = pollfd{port.Fd(), want, 0};
    fds[portIndex + 1] = pollfd{clockWake, POLLIN, 0};
    const int n = PollWithClock(fds.data(), fds.size(), infinite ? -1 : RemainingMs(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      result.failed = true;
      return result;
    }
    for (size_t i = 0; i < events.size(); ++i) {
      // The lowest-indexed event that TryTake succeeds on wins. An event that someone else took
      // leaves the loop waiting.
      if ((fds[i].revents & POLLIN) && events[i]->TryTake()) {
        result.event = static_cast<int>(i);
        break;
      }
    }
    const short got = fds[portIndex].revents;
    result.readable = (got & POLLIN) != 0;
    result.writable = (got & POLLOUT) != 0;
    result.hangUp = (got & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    if (result.event >= 0 || result.readable || result.writable || result.hangUp) return result;
    if (fds[portIndex + 1].revents & POLLIN) DrainClockWakeFd();  // seen at the loop's top
    // The deadline is checked only after poll, so a timeout of 0 still polls once. A generation
    // change is left for the loop's top to report as clockMoved.
    if (!infinite && RemainingMs(deadline) == 0 && ClockGeneration() == clockGeneration) {
      result.timedOut = true;
      return result;
    }
  }
}

}  // namespace qvn::platform
