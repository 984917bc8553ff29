// Both programs' COM port handlers on pseudo-terminals (and on the fake port
// for receive errors and the parity a port is opened with).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "handset_handler/ComPortHandler.h"
#include "loggfunc/loggfunc.h"
#include "pager_handler/ComPortHandler.h"
#include "pager_handler/TrvBlocks.h"
#include "pager_handler/TrvStream.h"
#include "platform/clock.h"
#include "platform/fake_serial_port.h"
#include "sim/pty.h"
#include "tests/support/log_capture.h"
#include "sim/proc.h"
#include "tests/support/temp_folder_test.h"

namespace {

using qvn::platform::SerialParity;
using qvn::platform::testing::FakeSerialLine;
using qvn::platform::testing::FakeSerialPort;

constexpr int kWaitMs = 10000;  // hang bound for anything that should come promptly
constexpr int kRetryPauseMs = 5000;

// Listens for either program's handler; the handset listener has a subset of
// the pager listener's operations.
class Recorder : public IComPortHandlerListener, public handset::IComPortHandlerListener {
 public:
  void OnComPortClosed() override { Add("closed"); }
  void OnComPortFailed() override { Add("failed"); }
  void OnConnect() override { Add("connect"); }
  void OnConnectionLost() override { Add("lost"); }
  void OnReceivedData(const uint8_t* data, unsigned count) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_data.append(reinterpret_cast<const char*>(data), count);
    m_pieces.emplace_back(reinterpret_cast<const char*>(data), count);
    m_changed.notify_all();
  }
  void OnTransmitComplete() override { Add("tx"); }

  int Count(const std::string& what) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(std::count(m_events.begin(), m_events.end(), what));
  }
  bool WaitCount(const std::string& what, int n, int timeoutMs = kWaitMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      return std::count(m_events.begin(), m_events.end(), what) >= n;
    });
  }
  bool WaitData(size_t n, int timeoutMs = kWaitMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_data.size() >= n; });
  }
  std::string Data() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_data;
  }
  // What each report brought.
  std::vector<std::string> Pieces() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pieces;
  }
  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }

 private:
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(what);
    m_changed.notify_all();
  }

  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_events;
  std::string m_data;
  std::vector<std::string> m_pieces;
};

// Log lines, written from the port thread.
using qvn::test::LogCapture;
int LogCount(const std::string& text) { return LogCapture::Count(text); }
bool WaitLog(const std::string& text, int n = 1) { return LogCapture::Wait(text, n, kWaitMs); }

enum class Program { kPager, kHandset };

// Drives either program's handler through the same steps.
class Handler {
 public:
  Handler(Program program, std::unique_ptr<qvn::platform::SerialPort> port = nullptr)
      : m_program(program) {
    if (program == Program::kPager) {
      m_pager = std::make_unique<CComPortHandler>(std::move(port));
    } else {
      m_handset = std::make_unique<handset::CComPortHandler>(std::move(port));
    }
  }
  // The pager gets the default settings: 19200 baud, even parity (which a
  // pseudo-terminal cannot keep, and the port opens all the same).
  bool Start(int portNumber, Recorder* recorder, int baud = 19200, int parity = 0) {
    if (m_pager) return m_pager->Start(ComPortSettings{portNumber, baud, parity}, recorder);
    return m_handset->Start(portNumber, recorder);
  }
  void Stop() { m_pager ? m_pager->Stop() : m_handset->Stop(); }
  bool Write(const std::string& bytes) {
    return Base().Write(bytes.data(), static_cast<unsigned>(bytes.size()));
  }
  bool IsOpen() const { return Base().IsOpen(); }
  bool IsRunning() const { return Base().IsRunning(); }
  Program program() const { return m_program; }

 private:
  CComPortHandlerBase& Base() const {
    return m_pager ? static_cast<CComPortHandlerBase&>(*m_pager)
                   : static_cast<CComPortHandlerBase&>(*m_handset);
  }
  Program m_program;
  std::unique_ptr<CComPortHandler> m_pager;
  std::unique_ptr<handset::CComPortHandler> m_handset;
};

struct Variant {
  const char* name;
  Program program;
  uint32_t silenceMs;  // the silence limit
  uint32_t quietMs;    // a quiet spell to check the repeated reports on
};
void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }
const Variant kVariants[] = {
    {"Pager", Program::kPager, 20000, 65000},
    {"Handset", Program::kHandset, 6000, 13000},
};

class ComPortHandlerTest : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    LogCapture::Install("serial-test", kLogMaskGeneral);
  }
  void TearDown() override {
    qvn::platform::testing::ResetClock();
    qvn::log::ResetForTest();
    TempFolderTest::TearDown();
  }
};

class EachProgram : public ComPortHandlerTest, public ::testing::WithParamInterface<Variant> {
 protected:
  // A handler on a pseudo-terminal linked as COM1, connected.
  void StartOnPty() {
    ASSERT_TRUE(m_pty.Ok());
    ASSERT_TRUE(m_pty.LinkAsComPort(1));
    m_handler = std::make_unique<Handler>(GetParam().program);
    ASSERT_TRUE(m_handler->Start(1, &m_recorder));
    ASSERT_TRUE(m_recorder.WaitCount("connect", 1));
  }
  void StartOnFake() {
    m_handler = std::make_unique<Handler>(GetParam().program,
                                          std::make_unique<FakeSerialPort>(&m_line));
    ASSERT_TRUE(m_handler->Start(1, &m_recorder));
  }
  void TearDown() override {
    if (m_handler) m_handler->Stop();
    ComPortHandlerTest::TearDown();
  }

  FakeSerialLine m_line;  // outlives the handler that holds a port on it
  qvn::sim::Pty m_pty;
  Recorder m_recorder;
  std::unique_ptr<Handler> m_handler;
};

TEST_P(EachProgram, ReceivedBytesReachTheListener) {
  StartOnPty();
  const std::string bytes("\x01\x02\x00\r\n\x11\x13\xff", 8);
  ASSERT_TRUE(m_pty.Send(bytes));
  ASSERT_TRUE(m_recorder.WaitData(bytes.size()));
  EXPECT_EQ(m_recorder.Data(), bytes);
}

TEST_P(EachProgram, WritesGoOutAndCompleteOneByOne) {
  StartOnPty();
  // An acknowledgement followed at once by the caller's own block: the first
  // write is already finished, so the second is not refused.
  const std::string ack("\x06", 1);
  const std::string block("\x01\x02" "block\x03\x04", 9);
  ASSERT_TRUE(m_handler->Write(ack));
  ASSERT_TRUE(m_handler->Write(block));
  EXPECT_EQ(m_pty.Receive(ack.size() + block.size(), kWaitMs), ack + block);
  ASSERT_TRUE(m_recorder.WaitCount("tx", 2));
  EXPECT_TRUE(m_handler->Write(std::string()));  // nothing to send still completes
  EXPECT_TRUE(m_recorder.WaitCount("tx", 3));
}

TEST_P(EachProgram, SecondWriteWhilePendingIsRefused) {
  StartOnPty();
  // More than a pseudo-terminal buffers, so the first write stays pending
  // until the test reads it off the master.
  std::string first(256 * 1024, '\0');
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>(i * 7 + i / 251);
  ASSERT_TRUE(m_handler->Write(first));
  EXPECT_FALSE(m_handler->Write("intruder"));
  EXPECT_EQ(m_recorder.Count("tx"), 0);
  EXPECT_EQ(m_pty.Receive(first.size(), kWaitMs), first);
  ASSERT_TRUE(m_recorder.WaitCount("tx", 1));
  EXPECT_TRUE(m_handler->Write("next"));
  EXPECT_EQ(m_pty.Receive(4, kWaitMs), "next");
  EXPECT_TRUE(m_recorder.WaitCount("tx", 2));
}

TEST_P(EachProgram, HangUpReopensThePort) {
  StartOnPty();
  qvn::sim::Pty replacement;
  ASSERT_TRUE(replacement.Ok());
  ASSERT_TRUE(replacement.LinkAsComPort(1));
  m_pty.CloseMaster();  // the device is unplugged
  ASSERT_TRUE(WaitLog("Serious problems reading from comport"));
  ASSERT_TRUE(m_recorder.WaitCount("connect", 2));
  // The port works again, with the new device behind the same name.
  ASSERT_TRUE(replacement.Send("again"));
  ASSERT_TRUE(m_recorder.WaitData(5));
  EXPECT_EQ(m_recorder.Data(), "again");
  ASSERT_TRUE(m_handler->Write("out"));
  EXPECT_EQ(replacement.Receive(3, kWaitMs), "out");
  // One hang-up, one reopening: the dead port is not read again in a loop.
  EXPECT_EQ(LogCount("Serious problems reading from comport"), 1);
  EXPECT_EQ(m_recorder.Count("connect"), 2);
  EXPECT_EQ(m_recorder.Count("failed"), 0);
}

TEST_P(EachProgram, FrameAndParityErrorsDropTheBytesButCountAsActivity) {
  StartOnFake();
  ASSERT_TRUE(m_recorder.WaitCount("connect", 1));
  const uint32_t limit = GetParam().silenceMs;
  const qvn::platform::SerialLineErrors errors[] = {{1, 0}, {0, 2}};
  for (size_t i = 0; i < 2; ++i) {
    // Just before the silence limit, a damaged chunk arrives ...
    qvn::platform::testing::AdvanceClock(limit - 1000);
    ASSERT_TRUE(m_line.Send("abc", errors[i]));
    ASSERT_TRUE(WaitLog("Discarding 3 bytes due to frame / parity error", static_cast<int>(i) + 1));
  }
  // ... so the limit is counted from it.
  qvn::platform::testing::AdvanceClock(limit - 1000);
  ASSERT_TRUE(m_line.Send("ok"));
  ASSERT_TRUE(m_recorder.WaitData(2));
  EXPECT_EQ(m_recorder.Data(), "ok");
  EXPECT_EQ(m_recorder.Count("lost"), 0);
  qvn::platform::testing::AdvanceClock(limit + 1);
  EXPECT_TRUE(m_recorder.WaitCount("lost", 1));
}

TEST_P(EachProgram, SilenceIsReportedAgainAndAgain) {
  StartOnPty();
  const Variant v = GetParam();
  const uint32_t reports = v.quietMs / v.silenceMs;
  uint32_t advanced = 0;
  for (uint32_t i = 1; i <= reports; ++i) {
    const uint32_t step = i == 1 ? v.silenceMs + 1 : v.silenceMs;
    qvn::platform::testing::AdvanceClock(step);
    advanced += step;
    ASSERT_TRUE(m_recorder.WaitCount("lost", static_cast<int>(i))) << "report " << i;
  }
  qvn::platform::testing::AdvanceClock(v.quietMs - advanced);
  EXPECT_FALSE(m_recorder.WaitCount("lost", static_cast<int>(reports) + 1, 300));
  EXPECT_EQ(m_recorder.Count("lost"), static_cast<int>(reports));
  EXPECT_TRUE(m_handler->IsOpen());  // silence leaves the port open
}

TEST_P(EachProgram, MissingDeviceIsRetriedUntilStopped) {
  m_line.SetPresent(false);
  StartOnFake();
  const bool pager = GetParam().program == Program::kPager;
  auto attempts = [&](int n) {
    for (int i = 0; i < kWaitMs / 5 && m_line.OpenAttempts() < n; ++i) qvn::platform::SleepMs(5);
    return m_line.OpenAttempts() >= n;
  };
  ASSERT_TRUE(attempts(1));
  if (pager) {
    EXPECT_TRUE(m_recorder.WaitCount("failed", 1));
  }
  EXPECT_FALSE(m_handler->Write("x"));
  qvn::platform::testing::AdvanceClock(kRetryPauseMs - 1000);
  EXPECT_FALSE(m_recorder.WaitCount("failed", 2, 200));
  EXPECT_EQ(m_line.OpenAttempts(), 1);
  qvn::platform::testing::AdvanceClock(1000);
  ASSERT_TRUE(attempts(2));
  if (pager) {
    EXPECT_TRUE(m_recorder.WaitCount("failed", 2));
  }

  const auto before = std::chrono::steady_clock::now();
  m_handler->Stop();
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, std::chrono::milliseconds(200));
  EXPECT_FALSE(m_handler->IsRunning());
  const std::vector<std::string> expected =
      pager ? std::vector<std::string>{"failed", "failed", "closed"} : std::vector<std::string>{};
  EXPECT_EQ(m_recorder.Events(), expected);
}

TEST_P(EachProgram, StopClosesAndAStartOpensAgain) {
  StartOnPty();
  m_handler->Stop();
  EXPECT_FALSE(m_handler->IsOpen());
  const bool pager = GetParam().program == Program::kPager;
  const std::vector<std::string> expected =
      pager ? std::vector<std::string>{"connect", "closed"} : std::vector<std::string>{"connect"};
  EXPECT_EQ(m_recorder.Events(), expected);
  // The port was given up: someone else may take it now, and so may the
  // handler itself when started again (as after a change of settings).
  {
    auto other = qvn::platform::MakeSerialPort();
    int error = 0;
    EXPECT_TRUE(other->Open("\\\\.\\COM1", qvn::platform::SerialSettings{}, &error));
  }
  ASSERT_TRUE(m_handler->Start(1, &m_recorder));
  ASSERT_TRUE(m_recorder.WaitCount("connect", 2));
  ASSERT_TRUE(m_pty.Send("z"));
  EXPECT_TRUE(m_recorder.WaitData(1));
}

TEST_P(EachProgram, IdlePortCostsNoCpu) {
  StartOnPty();
  const double start = qvn::sim::OwnProcessCpuMs();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_LT(qvn::sim::OwnProcessCpuMs() - start, 20.0);
  EXPECT_TRUE(m_handler->IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Serial, EachProgram, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant>& info) {
                           return std::string(info.param.name);
                         });

// The pager's handler holds the bytes of an unfinished unit: whatever the
// reads bring, the reader gets every unit, the noise between them and the
// bytes of a unit that never ends (after a short silence), in order.
TEST_F(ComPortHandlerTest, PagerHandsOverEveryUnitHoweverTheBytesArrive) {
  qvn::trv::testing::SetSequenceCounter(0x90);
  CTrvSyncBlock sync;
  sync.SetFieldString(0x60, "1");
  CCircularBuffer frame;
  sync.Encode(frame);
  const std::string f(reinterpret_cast<const char*>(frame.GetData()), frame.GetLength());
  const std::string partial("\x04" "81FF\x01" "3", 7);
  const std::string stream = "zz\x02" "81\x06" + f + "\x15" "q3" + f + "\x04" "12" "A5\x06" +
                             std::string("\x04" "81FF", 5) + "x" + f + "123\x06" + partial;
  const std::vector<std::string> units = {"A81", "F90", "N", "F90", "AA5", "F90", "A23"};

  qvn::sim::Pty pty;
  ASSERT_TRUE(pty.Ok());
  ASSERT_TRUE(pty.LinkAsComPort(6));
  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    Recorder recorder;
    CComPortHandler handler;
    ASSERT_TRUE(handler.Start(ComPortSettings{6, 19200, 2}, &recorder));
    ASSERT_TRUE(recorder.WaitCount("connect", 1));
    for (size_t pos = 0; pos < stream.size();) {
      const size_t n = std::uniform_int_distribution<size_t>(1, 9)(rng);
      ASSERT_TRUE(pty.Send(stream.substr(pos, n)));
      pos += n;
      if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    }
    ASSERT_TRUE(recorder.WaitData(stream.size())) << "round " << round;
    handler.Stop();
    EXPECT_EQ(recorder.Data(), stream) << "round " << round;

    CCircularBuffer rx;
    TrvStreamState state;
    std::vector<std::string> got;
    for (const std::string& piece : recorder.Pieces()) {
      rx.Append(piece);
      CTrvBaseBlock block;
      for (TrvUnit unit; (unit = TrvNextUnit(rx, block, state)) != TrvUnit::kNone;) {
        char text[8];
        std::snprintf(text, sizeof text, "%c%02X",
                      unit == TrvUnit::kAck ? 'A' : unit == TrvUnit::kNak ? 'N' : 'F',
                      block.GetSequenceNumber());
        got.emplace_back(unit == TrvUnit::kNak ? "N" : text);
      }
    }
    EXPECT_EQ(got, units) << "round " << round;
    EXPECT_EQ(rx.GetLength(), static_cast<int>(partial.size())) << "round " << round;
  }
}

TEST_F(ComPortHandlerTest, PagerLineSpeedFollowsTheBaudSetting) {
  const struct {
    int baud;
    speed_t speed;
  } cases[] = {{9600, B9600}, {19200, B19200}, {0, B19200}, {4800, B19200}, {57600, B19200}};
  qvn::sim::Pty pty;
  ASSERT_TRUE(pty.Ok());
  ASSERT_TRUE(pty.LinkAsComPort(2));
  for (const auto& c : cases) {
    Recorder recorder;
    CComPortHandler handler;
    ASSERT_TRUE(handler.Start(ComPortSettings{2, c.baud, 2}, &recorder));
    ASSERT_TRUE(recorder.WaitCount("connect", 1)) << c.baud;
    termios t{};
    ASSERT_TRUE(pty.SlaveSettings(&t));
    EXPECT_EQ(cfgetospeed(&t), c.speed) << c.baud;
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    handler.Stop();
  }
}

// The handset port's hand-over rule, driven as the port thread drives it: the
// read buffer holds what was kept from earlier reads, then the new bytes.
class HandsetCut : public handset::CComPortHandler {
 public:
  using handset::CComPortHandler::GatherMicros;
  using handset::CComPortHandler::HandOverCount;
};

// How long the handset's port thread lets the line fill after a read that
// left the start of a line held: not at all after a short answer's first
// characters, a whole pause for a line whose length it cannot know, and for
// a record (no record is shorter than a pause) no longer than the characters
// before its CR need on the line (57600 baud, 10 bits a character: 173.6
// µs), since a record states its length in its first characters. The CR
// itself comes through the wait on the line, which takes it at once, so a
// late end of the pause cannot run past the line's end.
TEST_F(ComPortHandlerTest, HandsetGathersARecordUpToItsEndAndNoFurther) {
  const std::string record = ":20000000" + std::string(64, 'A') + "CC";  // 75 characters and a CR
  const struct {
    const char* name;
    std::string held;
    uint32_t micros;
  } cases[] = {
      {"short answer", "@OK", 0},
      {"longest short answer", "@NAK", 0},
      {"identification", "@KWEL:12", 800},
      {"record's colon alone", ":", 800},
      {"record's colon and half its count", ":2", 800},
      {"colon without a count, short", ":G", 0},
      {"record just begun", record.substr(0, 5), 800},
      {"record with six characters to come, more than a pause", record.substr(0, 70), 800},
      {"record with five characters to come", record.substr(0, 71), 694},
      {"record with two characters to come", record.substr(0, 74), 173},
      {"lower-case count", ":2a" + std::string(91, '0'), 173},
      {"end record with two characters to come", std::string(":00000001FF").substr(0, 10), 173},
      {"end record with three characters to come", ":00000001", 347},
      {"record with only its CR to come", record, 0},
      {"line longer than its count", record + "00", 0},
      {"no count after the colon", ":G0000000", 800},
  };
  HandsetCut port;
  for (const auto& c : cases) {
    EXPECT_EQ(port.GatherMicros(reinterpret_cast<const uint8_t*>(c.held.data()),
                                static_cast<unsigned>(c.held.size()), 800),
              c.micros)
        << c.name;
  }
}

TEST_F(ComPortHandlerTest, HandsetHandsOverWholeLinesHoweverTheBytesArrive) {
  const std::vector<std::string> lines = {"@OK\r", ":10000000000102030405060708090A0B0C0D0E0F78\r",
                                          "\n@KWEL:1234:V1.0\r", "@NAK\r", "garbage\r", "\r"};
  std::string stream;
  for (const std::string& line : lines) stream += line;
  const std::string partial = "@App Ver";
  stream += partial;

  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    HandsetCut cut;
    std::string buffer;  // the held bytes, then what a read brought
    std::vector<std::string> pieces;
    for (size_t pos = 0; pos < stream.size();) {
      const size_t n = std::min(stream.size() - pos,
                                std::uniform_int_distribution<size_t>(1, 9)(rng));
      const unsigned held = static_cast<unsigned>(buffer.size());
      buffer += stream.substr(pos, n);
      pos += n;
      const unsigned count = cut.HandOverCount(
          reinterpret_cast<const uint8_t*>(buffer.data()), held, static_cast<unsigned>(n));
      ASSERT_LE(count, buffer.size());
      if (count > 0) pieces.push_back(buffer.substr(0, count));
      buffer.erase(0, count);
    }
    // Every piece ends a line, so no line is cut; only the unfinished one waits.
    std::string joined;
    for (const std::string& piece : pieces) {
      EXPECT_EQ(piece.back(), '\r') << "round " << round;
      joined += piece;
    }
    EXPECT_EQ(joined + buffer, stream) << "round " << round;
    EXPECT_EQ(buffer, partial) << "round " << round;
  }
}

// The handset's port thread on a pseudo-terminal: a line reaches the listener
// whole whether its end is the last byte of a read (nothing is held and the
// thread goes straight back to the line) or comes inside one (the next line's
// start is held, and once it is longer than a short answer the thread lets
// the line fill before it looks again), and also when it comes a character at
// a time, as the handset sends it. Only an unfinished line goes over without
// its end, after the short silence.
TEST_F(ComPortHandlerTest, HandsetPortHandsOverWholeLinesWhereverAReadEnds) {
  const std::string record = ":10000000000102030405060708090A0B0C0D0E0F78\r";
  std::vector<std::string> characters;
  for (char c : "@OK\r" + record + "@KWEL:1234:V1.0\r") characters.emplace_back(1, c);
  const struct {
    const char* name;
    std::vector<std::string> writes;
    // Each write has reached the listener before the next goes out, so a
    // read ends where the write ends; otherwise they follow each other.
    bool oneByOne;
    int gapMicros;  // between writes that follow each other
  } cases[] = {
      {"each line ends a read", {"@OK\r", record, "@NAK\r", "\r"}, true, 0},
      {"lines end inside reads", {"@O", "K\r:1000", record.substr(5) + "@N", "AK\r"}, false, 0},
      {"a character at a time at the handset's rate", characters, false, 191},
      {"an unfinished line after a whole one", {"@OK\r@App Ver"}, true, 0},
  };
  // The port hands a held start over after this long without a byte: a sender
  // that stalled that long (a busy machine) has cut its own line.
  constexpr auto kStall = std::chrono::milliseconds(4);

  qvn::sim::Pty pty;
  ASSERT_TRUE(pty.Ok());
  ASSERT_TRUE(pty.LinkAsComPort(7));
  for (const auto& c : cases) {
    std::string stream;
    for (const std::string& w : c.writes) stream += w;
    const size_t lastEnd = stream.rfind('\r');
    const std::string unfinished = stream.substr(lastEnd + 1);
    bool stalled = true;
    for (int attempt = 0; attempt < 5 && stalled; ++attempt) {
      Recorder recorder;
      handset::CComPortHandler handler;
      ASSERT_TRUE(handler.Start(7, &recorder));
      ASSERT_TRUE(recorder.WaitCount("connect", 1));
      stalled = false;
      size_t sent = 0;
      auto lastWrite = std::chrono::steady_clock::now();
      for (const std::string& w : c.writes) {
        if (!c.oneByOne && sent > 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(c.gapMicros));
          stalled = stalled || std::chrono::steady_clock::now() - lastWrite >= kStall;
        }
        // Stamped before the write, so a pause between the write and the
        // stamp counts as silence too.
        const auto writing = std::chrono::steady_clock::now();
        ASSERT_TRUE(pty.Send(w)) << c.name;
        lastWrite = writing;
        sent += w.size();
        if (c.oneByOne) {
          ASSERT_TRUE(recorder.WaitData(sent - unfinished.size())) << c.name;
        }
      }
      ASSERT_TRUE(recorder.WaitData(stream.size())) << c.name;
      handler.Stop();

      EXPECT_EQ(recorder.Data(), stream) << c.name;
      const std::vector<std::string> pieces = recorder.Pieces();
      if (c.oneByOne && unfinished.empty()) {
        EXPECT_EQ(pieces, c.writes) << c.name;
      }
      if (stalled) continue;
      for (size_t i = 0; i < pieces.size(); ++i) {
        if (i + 1 == pieces.size() && !unfinished.empty()) {
          EXPECT_EQ(pieces[i], unfinished) << c.name;
        } else {
          EXPECT_EQ(pieces[i].back(), '\r') << c.name << ", piece " << i;
        }
      }
    }
  }
}

TEST_F(ComPortHandlerTest, HandsetLineIsFixed) {
  qvn::sim::Pty pty;
  ASSERT_TRUE(pty.Ok());
  ASSERT_TRUE(pty.LinkAsComPort(4));
  Recorder recorder;
  handset::CComPortHandler handler;
  ASSERT_TRUE(handler.Start(4, &recorder));
  ASSERT_TRUE(recorder.WaitCount("connect", 1));
  termios t{};
  ASSERT_TRUE(pty.SlaveSettings(&t));
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B57600));
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  handler.Stop();

  // A pseudo-terminal keeps no parity; the port is asked for none.
  FakeSerialLine line;
  handset::CComPortHandler onFake(std::make_unique<FakeSerialPort>(&line));
  ASSERT_TRUE(onFake.Start(9, &recorder));
  ASSERT_TRUE(recorder.WaitCount("connect", 2));
  onFake.Stop();
  ASSERT_EQ(line.Openings().size(), 1u);
  EXPECT_EQ(line.Openings()[0].name, "\\\\.\\COM9");
  EXPECT_EQ(line.Openings()[0].settings.baudRate, 57600);
  EXPECT_EQ(line.Openings()[0].settings.parity, SerialParity::kNone);
}

TEST_F(ComPortHandlerTest, PagerParityFollowsTheParitySetting) {
  const struct {
    int setting;
    SerialParity parity;
  } cases[] = {{2, SerialParity::kNone},
               {1, SerialParity::kOdd},
               {0, SerialParity::kEven},
               {5, SerialParity::kEven},
               {-1, SerialParity::kEven}};
  for (const auto& c : cases) {
    FakeSerialLine line;
    Recorder recorder;
    CComPortHandler handler(std::make_unique<FakeSerialPort>(&line));
    ASSERT_TRUE(handler.Start(ComPortSettings{3, 9600, c.setting}, &recorder));
    ASSERT_TRUE(recorder.WaitCount("connect", 1));
    handler.Stop();
    ASSERT_EQ(line.Openings().size(), 1u);
    EXPECT_EQ(line.Openings()[0].name, "\\\\.\\COM3");
    EXPECT_EQ(line.Openings()[0].settings.parity, c.parity) << c.setting;
    EXPECT_EQ(line.Openings()[0].settings.baudRate, 9600);
  }
}

TEST_F(ComPortHandlerTest, PagerSettingsTakeEffectAtTheNextOpening) {
  FakeSerialLine line;
  Recorder recorder;
  CComPortHandler handler(std::make_unique<FakeSerialPort>(&line));
  ASSERT_TRUE(handler.Start(ComPortSettings{3, 9600, 2}, &recorder));
  ASSERT_TRUE(recorder.WaitCount("connect", 1));
  handler.SetSettings(ComPortSettings{4, 19200, 1});
  line.HangUp();  // the next opening follows at once
  ASSERT_TRUE(recorder.WaitCount("connect", 2));
  handler.Stop();
  const auto openings = line.Openings();
  ASSERT_EQ(openings.size(), 2u);
  EXPECT_EQ(openings[1].name, "\\\\.\\COM4");
  EXPECT_EQ(openings[1].settings.baudRate, 19200);
  EXPECT_EQ(openings[1].settings.parity, SerialParity::kOdd);
}

}  // namespace
