#pragma once
// A serial port for tests, for what a pseudo-terminal cannot show: receive
// errors, the parity a port was opened with, a device that comes and goes.
// The port is one end of a socket pair, so it waits in poll() like the real
// one; the test holds the line, which is the other end.
#include <mutex>
#include <string>
#include <vector>

#include "platform/serial_port.h"

namespace qvn::platform::testing {

class FakeSerialLine {
 public:
  struct Opening {
    std::string name;
    SerialSettings settings;
  };

  FakeSerialLine();
  ~FakeSerialLine();
  FakeSerialLine(const FakeSerialLine&) = delete;
  FakeSerialLine& operator=(const FakeSerialLine&) = delete;

  // Whether the device exists; an absent one fails to open with ENOENT.
  void SetPresent(bool present);
  bool IsOpen() const;
  // Every attempt to open, also the failed ones.
  int OpenAttempts() const;
  // The successful openings, in order.
  std::vector<Opening> Openings() const;
  // Bytes for the port to read. `errors` are counted against them, as a
  // driver counts errors on the bytes it received.
  bool Send(const std::string& bytes, SerialLineErrors errors = {});
  // What the port has written since the last call.
  std::string TakeWritten();
  // The device goes away under the open port: its next read sees end of file.
  void HangUp();

 private:
  friend class FakeSerialPort;
  bool Attach(const std::string& name, const SerialSettings& settings, int* portFd, int* error);
  void Detach();
  SerialLineErrors TakeErrors();

  mutable std::mutex m_mutex;
  bool m_present = true;
  int m_attempts = 0;
  int m_peer = -1;
  SerialLineErrors m_errors;
  std::vector<Opening> m_openings;
};

class FakeSerialPort : public SerialPort {
 public:
  // `line` must outlive the port.
  explicit FakeSerialPort(FakeSerialLine* line) : m_line(line) {}
  ~FakeSerialPort() override;

  bool Open(const std::string& name, const SerialSettings& settings, int* error) override;
  void Close() override;
  bool IsOpen() const override { return m_fd >= 0; }
  int Fd() const override { return m_fd; }
  SerialResult Read(void* buffer, size_t size) override;
  SerialResult Write(const void* data, size_t size) override;
  SerialLineErrors TakeLineErrors() override;

 private:
  FakeSerialLine* m_line;
  int m_fd = -1;
};

}  // namespace qvn::platform::testing
