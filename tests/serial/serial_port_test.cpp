// The terminal-device port on pseudo-terminals, and the termios form of the
// line settings where a pseudo-terminal cannot keep them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/serial_port.h"
#include "platform/serial_termios.h"
#include "tests/support/temp_folder_test.h"
#include "sim/pty.h"

namespace {

using qvn::platform::MakeSerialPort;
using qvn::platform::SerialIo;
using qvn::platform::SerialParity;
using qvn::platform::SerialSettings;

// The tests expect COM names to resolve under m_root's dev folder, so each test's links stay
// inside its own temporary folder.
class SerialPortTest : public TempFolderTest {};

// Both the "\\.\COMn" form and bare "COMn" use the link when one exists. Without a link, COMn maps
// to ttyS(n-1): COM1 gives ttyS0 and COM12 gives ttyS11. A zero, missing or negative number, a
// trailing path, or a non-COM name resolves to an empty string.
TEST_F(SerialPortTest, NameResolvesToLinkOrStandardPort) {
  qvn::sim::Pty pty;
  ASSERT_TRUE(pty.Ok());
  ASSERT_TRUE(pty.LinkAsComPort(3));
  // A link that leads nowhere still names the port: the open then fails,
  // rather than reaching for some other device.
  ASSERT_TRUE(qvn::platform::MakeDirs(m_root + "/dev"));
  ASSERT_EQ(symlink("/nonexistent/tty", (m_root + "/dev/COM7").c_str()), 0);
  const struct {
    const char* name;
    std::string expected;
  } cases[] = {
      {"\\\\.\\COM3", m_root + "/dev/COM3"},
      {"COM3", m_root + "/dev/COM3"},
      {"\\\\.\\COM7", m_root + "/dev/COM7"},
      {"\\\\.\\COM1", "/dev/ttyS0"},
      {"\\\\.\\COM12", "/dev/ttyS11"},
      {"\\\\.\\COM0", ""},
      {"\\\\.\\COM", ""},
      {"\\\\.\\COM3/../x", ""},
      {"\\\\.\\COM-1", ""},
      {"LPT1", ""},
  };
  // The streamed name tells which case failed.
  for (const auto& c : cases) EXPECT_EQ(qvn::platform::ResolveSerialDevice(c.name), c.expected) << c.name;
}

// Each case checks that the baud rate and parity come through. Every other input, output and local
// flag must be cleared, and the character size forced to 8 bits.
TEST(SerialTermiosTest, RawLineForEverySetting) {
  const struct {
    int baud;
    SerialParity parity;
    speed_t speed;
    bool parenb;
    bool parodd;
  } cases[] = {
      {9600, SerialParity::kNone, B9600, false, false},
      {19200, SerialParity::kOdd, B19200, true, true},
      {19200, SerialParity::kEven, B19200, true, false},
      {57600, SerialParity::kNone, B57600, false, false},
  };
  for (const auto& c : cases) {
    termios t{};
    // Start from a cooked, flow-controlled line so every flag has to be cleared.
    t.c_iflag = ICRNL | IXON | IXOFF | INPCK | ISTRIP | PARMRK;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
    // CS7, CSTOPB, CRTSCTS and both parity bits are set here so the test can show them replaced or
    // cleared. PARODD is set even for kEven, which proves that even parity actively clears it.
    t.c_cflag = CS7 | CSTOPB | CRTSCTS | PARENB | PARODD | HUPCL;
    // A nonzero interrupt character must come back as 0, so control characters are disabled too.
    t.c_cc[VINTR] = 3;
    ASSERT_TRUE(qvn::platform::MakeRawTermios(SerialSettings{c.baud, c.parity}, &t));
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ((t.c_cflag & PARENB) != 0, c.parenb) << c.baud;
    EXPECT_EQ((t.c_cflag & PARODD) != 0, c.parodd) << c.baud;
    EXPECT_EQ(t.c_cflag & (CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(t.c_iflag, 0u);
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_cc[VINTR], 0);
    // VMIN 1 with VTIME 0 lets a read return as soon as one byte is available, with no inter-byte
    // timer.
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
  }
  termios t{};
  // An unsupported rate such as 12345 makes MakeRawTermios fail rather than pick a nearby speed.
  EXPECT_FALSE(qvn::platform::MakeRawTermios(SerialSettings{12345, SerialParity::kNone}, &t));
}

TEST_F(SerialPortTest, OpensPtyRawAndPassesBytesBothWays) {
  qvn::sim::Pty pty;
  ASSERT_TRUE(pty.Ok());
  ASSERT_TRUE(pty.LinkAsComPort(2));
  auto port = MakeSerialPort();
  int error = 0;
  ASSERT_TRUE(port->Open("\\\\.\\COM2", SerialSettings{9600, SerialParity::kNone}, &error))
      << strerror(error);
  termios t{};
  ASSERT_TRUE(pty.SlaveSettings(&t));
  // The settings are read back from the slave side, so they show what Open actually applied to the
  // device.
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);

  char buffer[64];
  // With no data yet, Read reports kWouldBlock instead of waiting, so the port is open
  // non-blocking.
  EXPECT_EQ(port->Read(buffer, sizeof buffer).status, SerialIo::kWouldBlock);
  // CR, LF, ^C, XON (0x11), XOFF (0x13) and 0xff would be translated, used as signals or consumed
  // by a cooked line. All seven bytes must come back unchanged. The explicit length keeps every
  // byte in the string.
  ASSERT_TRUE(pty.Send(std::string("\x01\r\n\x03\x11\x13\xff", 7)));
  qvn::platform::SerialWait w = qvn::platform::WaitSerial(*port, false, {}, 5000, qvn::platform::ClockGeneration());
  ASSERT_TRUE(w.readable);
  const qvn::platform::SerialResult r = port->Read(buffer, sizeof buffer);
  ASSERT_EQ(r.status, SerialIo::kDone);
  EXPECT_EQ(std::string(buffer, r.count), std::string("\x01\r\n\x03\x11\x13\xff", 7));

  // The length 3 sends the embedded NUL, which a C-string write would cut off.
  const qvn::platform::SerialResult wr = port->Write("\n\x00z", 3);
  EXPECT_EQ(wr.status, SerialIo::kDone);
  EXPECT_EQ(wr.count, 3u);
  EXPECT_EQ(pty.Receive(3, 5000), std::string("\n\x00z", 3));
  // A pseudo-terminal keeps no error counts.
  EXPECT_FALSE(port->TakeLineErrors().Any());
}

// Cases: a link to a regular file gives ENOTTY; a dangling link gives ENOENT; an unresolvable name
// gives ENOENT; a real pty with an unsupported baud gives EINVAL. After each failure the port must
// be closed, with descriptor -1.
TEST_F(SerialPortTest, RefusesWhatCannotBeUsed) {
  ASSERT_TRUE(qvn::platform::MakeDirs(m_root + "/dev"));
  const std::string file = WriteFile("plain.txt", "not a terminal");
  ASSERT_EQ(symlink(file.c_str(), (m_root + "/dev/COM5").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent/tty", (m_root + "/dev/COM6").c_str()), 0);
  qvn::sim::Pty pty;
  ASSERT_TRUE(pty.Ok());
  ASSERT_TRUE(pty.LinkAsComPort(8));
  const struct {
    const char* name;
    int baud;
    int error;
  } cases[] = {
      {"\\\\.\\COM5", 19200, ENOTTY},
      {"\\\\.\\COM6", 19200, ENOENT},
      {"\\\\.\\COM0", 19200, ENOENT},
      {"\\\\.\\COM8", 12345, EINVAL},
  };
  for (const auto& c : cases) {
    auto port = MakeSerialPort();
    int error = 0;
    EXPECT_FALSE(port->Open(c.name, SerialSettings{c.baud, SerialParity::kNone}, &error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_FALSE(port->IsOpen());
    EXPECT_EQ(port->Fd(), -1);
  }
}

TEST_F(SerialPortTest, ExclusiveUseUntilClosed) {
  qvn::sim::Pty pty;
  ASSERT_TRUE(pty.Ok());
  ASSERT_TRUE(pty.LinkAsComPort(1));
  auto first = MakeSerialPort();
  auto second = MakeSerialPort();
  const SerialSettings line{19200, SerialParity::kEven};
  int error = 0;
  ASSERT_TRUE(first->Open("\\\\.\\COM1", line, &error));
  // While the first object holds the port, a second Open fails with EBUSY.
  EXPECT_FALSE(second->Open("\\\\.\\COM1", line, &error));
  EXPECT_EQ(error, EBUSY);
  first->Close();
  EXPECT_TRUE(second->Open("\\\\.\\COM1", line, &error)) << strerror(error);
  // Reopening the same port object releases its own hold first.
  EXPECT_TRUE(second->Open("\\\\.\\COM1", line, &error)) << strerror(error);
}

// Closing the master side must show as a hang-up, both to WaitSerial and to Read.
TEST_F(SerialPortTest, MasterClosedReadsAsHangUp) {
  qvn::sim::Pty pty;
  ASSERT_TRUE(pty.Ok());
  ASSERT_TRUE(pty.LinkAsComPort(1));
  auto port = MakeSerialPort();
  int error = 0;
  ASSERT_TRUE(port->Open("\\\\.\\COM1", SerialSettings{}, &error));
  pty.CloseMaster();
  const qvn::platform::SerialWait w = qvn::platform::WaitSerial(*port, false, {}, 5000, qvn::platform::ClockGeneration());
  EXPECT_TRUE(w.hangUp);
  char buffer[16];
  EXPECT_EQ(port->Read(buffer, sizeof buffer).status, SerialIo::kHangUp);
}

}  // namespace
