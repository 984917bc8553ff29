#pragma once
// A serial port as the port handlers need it: opened by its Windows-style name,
// configured raw (8 data bits, 1 stop bit, no flow control), read and written
// without blocking, and waited on in one poll() together with events and the
// process clock. The POSIX form drives a terminal device; the fake in
// fake_serial_port.h stands in for what a pseudo-terminal cannot show.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/event.h"

namespace qvn::platform {

enum class SerialParity { kNone, kOdd, kEven };

struct SerialSettings {
  int baudRate = 19200;
  SerialParity parity = SerialParity::kNone;
};

// "\\.\COM<n>" or "COM<n>" (n >= 1) -> $QVN_ROOT/dev/COM<n> when that entry
// exists (usually a link to the real device), else /dev/ttyS<n-1>. Empty when
// the name is not of that form.
std::string ResolveSerialDevice(const std::string& name);
// What COM<number> stands for, as the programs log it at start:
// "COM1 is /var/lib/quorvane/dev/COM1, a link to /dev/ttyUSB0",
// "COM1 is /dev/ttyS0, the machine's own port (there is no
// /var/lib/quorvane/dev/COM1)", or "no serial port" below 1.
std::string DescribeComPort(int number);

// What one non-blocking read or write did. kHangUp: the device has gone (end of
// file, EIO, a closed peer); the port is of no further use until reopened.
enum class SerialIo { kDone, kWouldBlock, kHangUp, kFailed };

struct SerialResult {
  SerialIo status = SerialIo::kFailed;
  size_t count = 0;
  int error = 0;
};

// The result of a read() or write() call (`n` its return, `error` errno):
// end of file on reading, EIO and the like are a hang-up.
SerialResult SerialResultOf(long n, int error, bool reading);

// Receive errors the driver counted since the previous look.
struct SerialLineErrors {
  uint32_t frame = 0;
  uint32_t parity = 0;
  bool Any() const { return frame != 0 || parity != 0; }
};

class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // Opens the named port for exclusive use and configures it; closes a port
  // that is still open first. False with an errno value in *error (ENOENT
  // absent, EBUSY in use, ENOTTY not a terminal, EINVAL speed not supported).
  virtual bool Open(const std::string& name, const SerialSettings& settings, int* error) = 0;
  // Gives up exclusive use and closes; a no-op when closed.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // The descriptor poll() watches; -1 while closed.
  virtual int Fd() const = 0;
  virtual SerialResult Read(void* buffer, size_t size) = 0;
  virtual SerialResult Write(const void* data, size_t size) = 0;
  // Frame and parity errors since the previous call or the open; always none
  // where the driver keeps no counts.
  virtual SerialLineErrors TakeLineErrors() = 0;
};

// The terminal-device port.
std::unique_ptr<SerialPort> MakeSerialPort();

struct SerialWait {
  int event = -1;         // index of the event that was signalled (and taken)
  bool readable = false;  // the port has data, or end of file
  bool writable = false;  // the port takes more bytes (only asked with wantWrite)
  bool hangUp = false;    // the port reports a hang-up or an error
  bool timedOut = false;
  bool clockMoved = false;  // the process clock was adjusted (tests)
  bool failed = false;      // the wait itself could not be made
};

// One poll() over the events, the port (readable; writable too with
// wantWrite; not at all while closed) and the clock seam, for up to timeoutMs
// (kWaitInfinite for no limit). EINTR is retried with the time left. Returns
// early with clockMoved once the process clock has been adjusted since the
// caller read `clockGeneration` (ClockGeneration()) to work out its time-out,
// so the caller works it out again and no adjustment is lost.
SerialWait WaitSerial(const SerialPort& port, bool wantWrite, const std::vector<Event*>& events,
                      int timeoutMs, uint64_t clockGeneration);

}  // namespace qvn::platform
