// The handset device side when the handset misbehaves: the device unplugged
// and plugged back (a new pseudo-terminal behind the same COM link), unplugged
// in the middle of a dump, a write and a firmware load, every record refused,
// garbage, half lines, slow answers, and floods. The device handler runs over
// its real engine and port; time passes through the clock seam.
#include <time.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "handset_handler/ComPortHandler.h"
#include "tests/handset_cdh/cdh_fixture.h"
#include "tests/handset_device/engine_fixture.h"
#include "sim/proc.h"
#include "tests/support/wait_until.h"

namespace handset_fault_test {
namespace {

using handset_cdh_test::CdhFixture;
using handset_cdh_test::LogCapture;
using qvn::platform::testing::AdvanceClock;

constexpr uint64_t kRetryPauseMs = 5000;  // the port's pause between attempts to open
constexpr uint64_t kPortSilenceMs = handset::CComPortHandler::kHandsetLostSilenceMs;
constexpr uint64_t kEngineSilenceMs = handset::CMXKSerialCommunication::kLinkResetSilenceMs;

std::string DataRecord(uint32_t address, uint8_t seed) {
  std::vector<uint8_t> bytes(16);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + i);
  return qvn::sim::HandsetSim::DataRecord(address, bytes.data(), bytes.size());
}

// A flood overruns the engine's queue of received chunks (100 waiting), and
// chunks beyond it are dropped: a marker sent behind a flood is repeated
// until it has come through.
bool SendUntilSeen(qvn::sim::Pty& pty, const std::string& marker,
                   const std::function<bool(int)>& seen) {
  for (int i = 0; i < 40; ++i) {
    if (!pty.Send(marker)) return false;
    if (seen(500)) return true;
  }
  return false;
}

class HandsetFault : public CdhFixture {
 protected:
  void TearDown() override {
    m_cdh.reset();
    if (m_sim2) m_sim2->Stop();
    m_sim2.reset();
    m_pty2.reset();
    CdhFixture::TearDown();
  }

  // The cable is pulled: the device side of the terminal goes away.
  void Unplug() {
    m_sim.Stop();
    m_pty.CloseMaster();
  }
  // Plugged in again: a new terminal behind the same COM link, and the time
  // of the port's next attempt to open.
  void Plug() {
    m_pty2 = std::make_unique<qvn::sim::Pty>();
    ASSERT_TRUE(m_pty2->Ok());
    ASSERT_TRUE(m_pty2->LinkAsComPort(kCom));
    m_sim2 = std::make_unique<qvn::sim::HandsetSim>(*m_pty2);
    ASSERT_TRUE(m_sim2->Start());
    AdvanceClock(kRetryPauseMs);
  }
  // Advances the clock a second at a time until `what` has been sent `n`
  // times in all; false after `seconds`.
  bool TickUntil(const std::string& what, int n, int seconds) {
    for (int i = 0; i < seconds; ++i) {
      if (m_sender.WaitCount(what, n, 300)) return true;
      AdvanceClock(1000);
    }
    return m_sender.Count(what) >= n;
  }
  bool TickUntilLogins(int n, int seconds) { return TickUntil(kLogin, n, seconds); }

  // A firmware file of `records` data records and the end record.
  std::string FirmwareFile(int records) {
    std::string text;
    for (int i = 0; i < records; ++i)
      text += DataRecord(static_cast<uint32_t>(i * 16), static_cast<uint8_t>(i)) + "\r\n";
    text += ":00000001FF\r\n";
    const std::string path = m_temp / ("fw" + std::to_string(records) + ".hex");
    qvn::sim::WriteFile(path, text);
    return path;
  }
  // Record lines the handset received after the last `command`.
  static int RecordLinesAfter(const qvn::sim::HandsetSim& sim, const std::string& command) {
    int n = 0;
    for (const std::string& line : sim.Received()) {
      if (line == command) n = 0;
      if (!line.empty() && line[0] == ':') ++n;
    }
    return n;
  }

  std::unique_ptr<qvn::sim::Pty> m_pty2;
  std::unique_ptr<qvn::sim::HandsetSim> m_sim2;
};

class HandsetUnplug : public HandsetFault, public ::testing::WithParamInterface<bool> {};

// Unplugged while idle, or while the keep-alive's "$ID" waits for its answer:
// the loss is logged and the handset logged out within a keep-alive, the port
// waits without spinning, and once plugged back the handset is logged in
// again and serves requests.
TEST_P(HandsetUnplug, LossReportedAndBackAgain) {
  handset::CDH& cdh = StartLoggedIn();
  if (GetParam()) {
    m_sim.SetSilent(true);
    const int ids = m_sim.CountReceived("$ID");
    AdvanceClock(1000);
    ASSERT_TRUE(m_sim.WaitReceived("$ID", ids + 1));
  }
  Unplug();
  ASSERT_TRUE(LogCapture::Wait("Serious problems reading from comport"));
  AdvanceClock(1000);  // the keep-alive's "$ID" finds the port closed
  ASSERT_TRUE(m_sender.WaitCount("logout 123"));
  EXPECT_EQ(cdh.GetDeviceId(), "");

  const double cpu = qvn::sim::OwnProcessCpuMs();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the measuring window
  EXPECT_LT(qvn::sim::OwnProcessCpuMs() - cpu, 50) << "busy while the device is gone";

  Plug();
  ASSERT_TRUE(m_sender.WaitCount(kLogin, 2));
  EXPECT_EQ(m_sender.Events(), (std::vector<std::string>{kLogin, "logout 123", kLogin}));
  ASSERT_TRUE(cdh.SetParameters(7, {{"Volume", "2"}}, false));
  EXPECT_TRUE(m_sender.WaitCount("response 7 ok"));
}

INSTANTIATE_TEST_SUITE_P(States, HandsetUnplug, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "IdUnanswered" : "Idle");
                         });

enum class Running { kRead, kWrite, kFirmware };

// How the handset goes and comes back.
enum class Return {
  kAtOnce,   // the cable pulled and plugged back (a reopened port), at once
  kPutBack,  // taken out of the cradle, whose cable stays in, and put back
             // once the port's silence has declared it lost
  kGone,     // the cable pulled until the keep-alive's 60 s silence rule
};

struct UnplugCase {
  const char* name;
  Running running;
  Return back;
};

class HandsetUnplugDuringTransfer : public HandsetFault,
                                    public ::testing::WithParamInterface<UnplugCase> {};

// Unplugged in the middle of a transfer: the running request is answered as
// failed, once (at once when the handset comes back, by the port's silence
// with a logout when the line stays open, else by the 60 s rule with a
// logout), nothing stays busy, and the next request of the same kind works.
// A handset put back on the open line is asked who it is within seconds: the
// silence that declared it lost ended the transfer too.
TEST_P(HandsetUnplugDuringTransfer, RequestFailsAndTheNextWorks) {
  const UnplugCase& c = GetParam();
  handset::CDH& cdh = StartLoggedIn();
  m_sim.SetAnswerDelayMs(10);
  std::string failed;
  switch (c.running) {
    case Running::kRead:
      ASSERT_TRUE(cdh.GetParameters());
      ASSERT_TRUE(m_sim.WaitUntil([&] { return m_sim.RecordsDumped() >= 3; }));
      break;
    case Running::kWrite:
      ASSERT_TRUE(cdh.SetParameters(41, {{"Volume", "2"}}, true));
      ASSERT_TRUE(m_sim.WaitUntil([&] { return RecordLinesAfter(m_sim, "$DataLoad") >= 3; }));
      failed = "response 41 failed";
      break;
    case Running::kFirmware:
      ASSERT_TRUE(cdh.UpdateFirmware(42, FirmwareFile(200)));
      ASSERT_TRUE(m_sender.WaitCount("download 42 progress 1"));
      failed = "download 42 failure";
      break;
  }
  switch (c.back) {
    case Return::kAtOnce:
      Unplug();
      ASSERT_TRUE(LogCapture::Wait("Serious problems reading from comport"));
      Plug();  // its identification ends the cut transfer
      break;
    case Return::kPutBack:
      m_sim.Stop();
      // Its last answers read first, so the silence counts from before the step.
      ASSERT_TRUE(qvn::platform::testing::SettleClock());
      AdvanceClock(kPortSilenceMs + 1000);
      ASSERT_TRUE(m_sender.WaitCount("logout 123"));
      break;
    case Return::kGone:
      Unplug();
      ASSERT_TRUE(LogCapture::Wait("Serious problems reading from comport"));
      AdvanceClock(kEngineSilenceMs);
      ASSERT_TRUE(m_sender.WaitCount("logout 123"));
      break;
  }
  if (failed.empty()) {
    EXPECT_TRUE(LogCapture::Wait("Failed to read parameters from device!"));
  } else {
    EXPECT_TRUE(m_sender.WaitCount(failed));
  }
  EXPECT_EQ(cdh.GetRequestId(), 0);
  if (c.back == Return::kPutBack) {
    m_sim2 = std::make_unique<qvn::sim::HandsetSim>(m_pty);
    ASSERT_TRUE(m_sim2->Start());
    // Well before the keep-alive's 60 s rule.
    ASSERT_TRUE(TickUntilLogins(2, 5));
  } else if (c.back == Return::kGone) {
    Plug();
    ASSERT_TRUE(m_sender.WaitCount(kLogin, 2));
  }

  switch (c.running) {
    case Running::kRead:
      EXPECT_TRUE(qvn::test::WaitUntil([&] { return cdh.GetParameters(); }));
      EXPECT_TRUE(m_sender.WaitCount("values"));
      break;
    case Running::kWrite:
      ASSERT_TRUE(cdh.SetParameters(43, {{"Volume", "3"}}, false));
      EXPECT_TRUE(m_sender.WaitCount("response 43 ok"));
      break;
    case Running::kFirmware:
      ASSERT_TRUE(cdh.UpdateFirmware(44, FirmwareFile(3)));
      EXPECT_TRUE(m_sender.WaitCount("download 44 success"));
      break;
  }
  EXPECT_EQ(LogCapture::Count("Failed to read parameters from device!"),
            c.running == Running::kRead ? 1 : 0);
  if (!failed.empty()) {
    EXPECT_EQ(m_sender.Count(failed), 1);
  }
  EXPECT_EQ(m_sender.Count("logout 123"), c.back == Return::kAtOnce ? 0 : 1);
  if (c.back == Return::kPutBack) {
    EXPECT_EQ(LogCapture::Count("callback but have no ID!"), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, HandsetUnplugDuringTransfer,
    ::testing::Values(UnplugCase{"ReadBackAtOnce", Running::kRead, Return::kAtOnce},
                      UnplugCase{"ReadPutBack", Running::kRead, Return::kPutBack},
                      UnplugCase{"ReadGone", Running::kRead, Return::kGone},
                      UnplugCase{"WriteBackAtOnce", Running::kWrite, Return::kAtOnce},
                      UnplugCase{"WritePutBack", Running::kWrite, Return::kPutBack},
                      UnplugCase{"WriteGone", Running::kWrite, Return::kGone},
                      UnplugCase{"FirmwareBackAtOnce", Running::kFirmware, Return::kAtOnce},
                      UnplugCase{"FirmwarePutBack", Running::kFirmware, Return::kPutBack},
                      UnplugCase{"FirmwareGone", Running::kFirmware, Return::kGone}),
    [](const ::testing::TestParamInfo<UnplugCase>& info) { return info.param.name; });

class HandsetNakStorm : public HandsetFault, public ::testing::WithParamInterface<Running> {};

// A handset that answers every record line with "@NAK": the load is given up
// after ten resends of one line and answered as failed; the handset stays
// logged in and the next load works.
TEST_P(HandsetNakStorm, LoadIsGivenUpAndTheNextWorks) {
  handset::CDH& cdh = StartLoggedIn();
  m_sim.SetNakEveryRecord(true);
  const bool firmware = GetParam() == Running::kFirmware;
  const std::string command = firmware ? "$AppLoad" : "$DataLoad";
  if (firmware) {
    ASSERT_TRUE(cdh.UpdateFirmware(61, FirmwareFile(5)));
    ASSERT_TRUE(m_sender.WaitCount("download 61 failure"));
  } else {
    ASSERT_TRUE(cdh.SetParameters(61, {{"Volume", "2"}}, false));
    ASSERT_TRUE(m_sender.WaitCount("response 61 failed"));
  }
  EXPECT_EQ(LogCapture::Count("Giving up the load after 10 NAKs for one record"), 1);
  EXPECT_EQ(RecordLinesAfter(m_sim, command), 1 + handset::CMXKSerialCommunication::kNakLimit);
  EXPECT_EQ(cdh.GetRequestId(), 0);

  m_sim.SetNakEveryRecord(false);
  if (firmware) {
    ASSERT_TRUE(qvn::test::WaitUntil([&] { return cdh.UpdateFirmware(62, FirmwareFile(5)); }));
    EXPECT_TRUE(m_sender.WaitCount("download 62 success"));
  } else {
    ASSERT_TRUE(qvn::test::WaitUntil([&] { return cdh.SetParameters(62, {{"Volume", "4"}}, false); }));
    EXPECT_TRUE(m_sender.WaitCount("response 62 ok"));
  }
  EXPECT_EQ(m_sender.Count("logout 123"), 0);
}

INSTANTIATE_TEST_SUITE_P(Loads, HandsetNakStorm, ::testing::Values(Running::kWrite, Running::kFirmware));

// Garbage lines between the handset's answers: logged or ignored, the handset
// stays logged in with its identity and a read still works.
TEST_F(HandsetFault, GarbageLinesLoseNothing) {
  handset::CDH& cdh = StartLoggedIn();
  std::vector<std::string> lines = {
      "",          "@",         ":",        "@KWEL",   "@KWEL:",  "@KWEL:99 X",
      "@Error",    "@Error:",   "@Error:x", ":00",     ":FF",     std::string("\0\x01\x7f", 3),
      "@App Version", "@OKAY",  ":zzzzzzzzzzzzzz", "\xff\xfe@", "\n\n\n"};
  uint32_t x = 12345;
  for (int i = 0; i < 300; ++i) {
    std::string line;
    const int length = static_cast<int>((x >> 8) % 200);
    for (int j = 0; j < length; ++j) {
      x = x * 1103515245u + 12345u;
      char c = static_cast<char>(x >> 16);
      if (c == '\r' || c == '@' || c == ':') c = '#';  // answers are not forged
      line += c;
    }
    x = x * 1103515245u + 12345u;
    lines.push_back(line);
  }
  // Whole lines in single writes, so they never split one of the handset's;
  // in bursts that the engine's queue takes whole.
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_TRUE(m_pty.Send(lines[i] + "\r"));
    if (i % 40 == 39 || i + 1 == lines.size()) {
      const std::string mark = "MARK-" + std::to_string(i);
      ASSERT_TRUE(SendUntilSeen(m_pty, "\r" + mark + "\r",
                                [&](int ms) { return LogCapture::Wait(mark, 1, ms); }));
    }
  }

  EXPECT_TRUE(qvn::test::WaitUntil([&] { return cdh.GetParameters(); }));
  EXPECT_TRUE(m_sender.WaitCount("values"));
  EXPECT_EQ(m_sender.Events(), (std::vector<std::string>{kLogin, "values"}));
  EXPECT_EQ(cdh.GetDeviceId(), "123");
}

// Half an identification, then silence: the port declares the handset lost,
// the keep-alive asks again, and the stale half line does not spoil the next
// answer: the handset logs in again with its own id.
TEST_F(HandsetFault, HalfAnswerThenSilence) {
  StartLoggedIn();
  m_sim.SetSilent(true);
  const int ids = m_sim.CountReceived("$ID");
  AdvanceClock(1000);
  ASSERT_TRUE(m_sim.WaitReceived("$ID", ids + 1));
  ASSERT_TRUE(m_pty.Send("@KWEL:12"));
  // Counted from when the port has read the half line.
  ASSERT_TRUE(TickUntil("logout 123", 1, 20));

  m_sim.SetSilent(false);
  // Well before the engine's 60 s rule.
  ASSERT_TRUE(TickUntilLogins(2, 10));
  EXPECT_EQ(m_sender.Events(), (std::vector<std::string>{kLogin, "logout 123", kLogin}));
  EXPECT_TRUE(LogCapture::Wait("Unkown data received: 8 @KWEL:12"));
}

// An identification sent into a silence that is no loss of the port stays
// unanswered: once the port reports the silence, the next keep-alive asks
// again, so a handset back on the line logs in within seconds.
TEST_F(HandsetFault, HandsetBackAfterSilenceIsAskedAgain) {
  StartLoggedIn();
  m_sim.SetSilent(true);
  const int ids = m_sim.CountReceived("$ID");
  AdvanceClock(1000);
  ASSERT_TRUE(m_sim.WaitReceived("$ID", ids + 1));  // unanswered
  AdvanceClock(kPortSilenceMs + 1000);
  ASSERT_TRUE(m_sender.WaitCount("logout 123"));
  m_sim.SetSilent(false);
  ASSERT_TRUE(TickUntilLogins(2, 10));
  EXPECT_EQ(m_sender.Events(), (std::vector<std::string>{kLogin, "logout 123", kLogin}));
}

// Answers that take 5 s each (below the port's 6 s silence limit): the load
// completes and the handset stays logged in.
TEST_F(HandsetFault, SlowAnswersBelowTheSilenceLimit) {
  handset::CDH& cdh = StartLoggedIn();
  m_sim.SetPassive(true);
  ASSERT_TRUE(cdh.SetParameters(71, {{"Volume", "2"}}, false));
  ASSERT_TRUE(m_sim.WaitReceived("$DataLoad"));
  for (int i = 0; i < 3; ++i) {  // the command, the record, the end record
    AdvanceClock(kPortSilenceMs - 1000);
    ASSERT_TRUE(m_pty.Send("@OK\r"));
    if (i < 2) {
      ASSERT_TRUE(m_sim.WaitUntil([&] { return RecordLinesAfter(m_sim, "$DataLoad") > i; }));
    }
  }
  ASSERT_TRUE(m_sender.WaitCount("response 71 ok"));
  EXPECT_EQ(m_sender.Events(), (std::vector<std::string>{kLogin, "response 71 ok"}));
}

// Bytes without CR flooding in (2 MB, a CR every 40 KB) while an
// identification waits for its answer: the line buffer is cut at its bound
// each time (never more than the bound and one read chunk); after the flood
// the handset answers the next "$ID" and was never logged out.
TEST_F(HandsetFault, FloodWithoutCarriageReturnStaysBounded) {
  handset::CDH& cdh = StartLoggedIn();
  m_sim.SetSilent(true);
  const int ids = m_sim.CountReceived("$ID");
  AdvanceClock(1000);
  ASSERT_TRUE(m_sim.WaitReceived("$ID", ids + 1));
  const std::string chunk(1000, 'A');
  for (int burst = 0; burst < 50; ++burst) {
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(m_pty.Send(chunk));
    const std::string mark = "MARK-" + std::to_string(burst);
    ASSERT_TRUE(SendUntilSeen(m_pty, "\r" + mark + "\r",
                              [&](int ms) { return LogCapture::Wait(mark, 1, ms); }));
  }
  const std::regex dropped("Unkown data received: ([0-9]+) ");
  int most = 0;
  for (const std::string& line : LogCapture::Matching("Unkown data received")) {
    std::smatch m;
    if (std::regex_search(line, m, dropped)) most = std::max(most, std::stoi(m[1]));
  }
  EXPECT_GT(most, handset::CMXKSerialCommunication::kLineBufferLimit);
  EXPECT_LE(most, handset::CMXKSerialCommunication::kLineBufferLimit + 4096);

  // The handset answers again: the question asked into the flood is asked
  // again by the next keep-alive, and the handset was never logged out.
  m_sim.SetSilent(false);
  const int asked = m_sim.CountReceived("$ID");
  AdvanceClock(1000);
  ASSERT_TRUE(m_sim.WaitReceived("$ID", asked + 1));
  EXPECT_TRUE(qvn::test::WaitUntil([&] { return cdh.GetParameters(); }));
  EXPECT_TRUE(m_sender.WaitCount("values"));
  EXPECT_EQ(m_sender.Events(), (std::vector<std::string>{kLogin, "values"}));
}

}  // namespace
}  // namespace handset_fault_test

namespace handset_test {
namespace {

using qvn::platform::testing::AdvanceClock;

class EngineFault : public EngineFixture {};

// Records without an end record flooding in: what is kept of them stays
// below the bound, and a real dump afterwards is read whole.
TEST_F(EngineFault, RecordFloodWithoutEndRecordStaysBounded) {
  auto& engine = StartWithHandset();
  // 30 bursts of 200 records (about 270 KB of record text in all); each
  // burst is handled before the next, so none is lost at the engine's queue.
  for (int burst = 0; burst < 30; ++burst) {
    for (int i = 0; i < 200; ++i) {
      const uint32_t address = static_cast<uint32_t>((burst * 200 + i) * 16) & 0xFFFF;
      ASSERT_TRUE(m_pty.Send(handset_fault_test::DataRecord(address, 7) + "\r"));
    }
    const std::string version = "9." + std::to_string(burst);
    ASSERT_TRUE(handset_fault_test::SendUntilSeen(
        m_pty, "\r@App Version: " + version + "\r",
        [&](int ms) { return m_recorder.WaitCount("version " + version, 1, ms); }));
  }
  EXPECT_LE(engine.GetIncomingRecordBytes(),
            handset::CMXKSerialCommunication::kIncomingRecordsLimit);
  EXPECT_GE(LogCapture::Count("Discarding"), 1);

  std::vector<uint8_t> image(qvn::sim::HandsetSim::kImageSize);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
  m_sim.SetImage(image);
  ASSERT_TRUE(qvn::test::WaitUntil([&] { return engine.RequestDataDump(); }));
  ASSERT_TRUE(m_recorder.WaitCount("params"));
  EXPECT_EQ(m_recorder.Image(), image);
}

// A keep-alive "$ID" refused only because an earlier write is still draining
// (the handset is slow to read) is no loss of the handset: nothing is removed,
// and the identification is asked again once the line has drained.
TEST_F(EngineFault, IdRefusedBehindAnUnfinishedWriteIsNoLoss) {
  auto& engine = StartWithHandset();
  m_sim.Stop();  // nobody reads the line any more
  ASSERT_TRUE(qvn::test::WaitUntil([&] {
    return engine.GetPendingCommand() == handset::kMXKNone &&
           engine.GetLinkState() == handset::kMXKLinkIdle;
  }));
  // From here the clock moves only by the test's steps: however long the
  // drain takes in real time, the port's silence limit is not reached.
  qvn::platform::testing::FreezeClock();
  const std::string big(1 << 20, 'x');
  ASSERT_TRUE(engine.SendLine(big));  // far more than the line holds
  m_recorder.Clear();
  // One keep-alive, its work done when this returns.
  ASSERT_TRUE(qvn::platform::testing::AdvanceClockAndSettle(1000));
  EXPECT_EQ(m_recorder.Count("remove (engine)"), 0);

  std::string drained;
  ASSERT_TRUE(qvn::test::WaitUntil([&] {
    drained += m_pty.Receive(1 << 21, 200);
    return drained.size() >= big.size();
  }));
  // The line has drained; once the port has finished the write, the next
  // keep-alive asks again.
  ASSERT_TRUE(qvn::platform::testing::SettleClock());
  ASSERT_TRUE(qvn::platform::testing::AdvanceClockAndSettle(1000));
  ASSERT_TRUE(qvn::test::WaitUntil([&] {
    drained += m_pty.Receive(1 << 21, 200);
    return drained.find("$ID\r") != std::string::npos;
  })) << "no \"$ID\" after the drain";
  EXPECT_EQ(drained.find("$ID\r"), big.size());
  EXPECT_LT(drained.size(), big.size() + 4096);
  EXPECT_EQ(m_recorder.Count("remove (engine)"), 0);
  EXPECT_EQ(m_recorder.Count("remove"), 0);
}

}  // namespace
}  // namespace handset_test
