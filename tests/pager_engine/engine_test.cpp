// The pager serial engine on a pseudo-terminal against the simulated central
// unit: settings, synchronisation with and without password, keep-alive and
// loss, acknowledgements, settings changes and stopping under load.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Registry.h"
#include "loggfunc/loggfunc.h"
#include "pager_handler/TRVSerialCommunication.h"
#include "pager_handler/TrvBlocks.h"
#include "platform/clock.h"
#include "tests/support/temp_folder_test.h"
#include "tests/support/log_capture.h"
#include "sim/recording_listener.h"
#include "sim/central_unit.h"
#include "sim/pty.h"

namespace {

using qvn::sim::CentralUnitSim;
using Unit = CentralUnitSim::Unit;

constexpr int kWaitMs = 15000;  // hang bound for what should come promptly

std::string Encoded(const CTrvBaseBlock& block) {
  CCircularBuffer out(64);
  block.Encode(out);
  return out.PeekString(out.GetLength());
}

// A pager image whose number is 12345678 and whose identity is DEADBEEF.
std::string PagerImage();

using qvn::test::LogCapture;
int LogCount(const std::string& text) { return LogCapture::Count(text); }
bool WaitLog(const std::string& text, int n = 1) { return LogCapture::Wait(text, n, kWaitMs); }

// ---------------------------------------------------------------------------
// The device handler's side: every report as one text.

using Listener = qvn::sim::RecordingListener;

const std::string kInit = "STATUS_INFO_TRV_COM_PORT_INIT";
const std::string kSearch = "STATUS_INFO_TRV_CU_UNIT_SEARCH";
const std::string kConnected = "STATUS_INFO_TRV_CU_UNIT_CONNECTED";
const std::string kLost = "STATUS_INFO_TRV_CU_UNIT_LOST";
const std::string kNotFound = "STATUS_INFO_TRV_CU_UNIT_NOT_FOUND";

// Stops the process clock for as long as it lives (see FreezeClock).
struct StoppedClock {
  StoppedClock() { qvn::platform::testing::FreezeClock(); }
  ~StoppedClock() { qvn::platform::testing::ThawClock(); }
  StoppedClock(const StoppedClock&) = delete;
  StoppedClock& operator=(const StoppedClock&) = delete;
};

// Holds the engine thread where it has tested the operation state without
// the table lock and is about to take the lock (SetLockGapPauseForTest),
// until the test lets it go.
class LockGap {
 public:
  // The next pause at `where` holds the thread.
  void Arm(const std::string& where) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_where = where;
    m_reached = false;
    m_released = false;
  }
  void Pause(const char* where) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_where.empty() || m_where != where) return;
    m_where.clear();
    m_reached = true;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_released; });
  }
  bool WaitReached() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [this] { return m_reached; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_where.clear();
    m_released = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::string m_where;
  bool m_reached = false;
  bool m_released = true;
};

// ---------------------------------------------------------------------------

class EngineTest : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    LogCapture::Install("engine-test", kLogMaskGeneral | kLogMaskDetail);
    ASSERT_TRUE(m_pty.Ok());
    ASSERT_TRUE(m_pty.LinkAsComPort(1));
    m_sim = std::make_unique<CentralUnitSim>(m_pty.MasterFd());
    m_sim->AddModule("12345", 0x65, "1.0");
    m_sim->SetModuleKeyNumber("12345", "ABCD1234");
    ASSERT_TRUE(m_sim->Start());
  }
  void TearDown() override {
    m_gap.Release();
    m_engine.reset();
    m_sim.reset();
    qvn::platform::testing::ResetClock();
    LogCapture::Uninstall();
    TempFolderTest::TearDown();
  }

  static void SetDword(const char* name, int value) {
    CRegistry(HKEY_LOCAL_MACHINE, kTrvSettingsKey).SetDword(name, value);
  }
  static void SetString(const char* name, const std::string& value) {
    CRegistry(HKEY_LOCAL_MACHINE, kTrvSettingsKey).SetString(name, value.c_str());
  }

  void StartEngine() {
    m_engine = std::make_unique<CTRVSerialCommunication>(&m_listener);
    m_engine->SetLockGapPauseForTest([this](const char* where) { m_gap.Pause(where); });
    m_engine->Start();
  }
  bool WaitState(int state) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (m_engine->GetConnectionState() != state) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // COM1 without password (or with this one), synchronised and identified,
  // nothing awaiting an ACK.
  void Connect(const std::string& password = std::string()) {
    SetDword("ComPort", 1);
    if (!password.empty()) {
      SetString("Task", password);
      m_sim->SetPassword(password);
    }
    StartEngine();
    // The connected status is reported only on the path without a password.
    if (password.empty()) {
      ASSERT_TRUE(m_listener.Wait(kConnected));
    }
    ASSERT_TRUE(WaitState(CTRVSerialCommunication::kConnIdentified));
    ASSERT_TRUE(WaitLog("Connected to a R410K"));
    // Its sync answer (and password challenge) and its 0x31 block have been
    // acknowledged.
    ASSERT_TRUE(m_sim->WaitKind(Unit::kAck, password.empty() ? 2 : 3, kWaitMs));
    // The module list is in and the subscription acknowledged: the engine
    // is idle.
    ASSERT_TRUE(WaitLog("Sent CTrvSubscriptionBlock (availability)"));
    Settle();
  }
  // Moves the process clock and lets the engine's tick see it.
  static void Advance(uint64_t ms) { qvn::platform::testing::AdvanceClock(ms); }
  // Waits until every block the engine sent has been acknowledged and the
  // acknowledgement handled (so its receive time is in as well).
  void Settle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (m_engine->AwaitsAcknowledgement()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Mails the engine has sent so far.
  size_t Mails() const { return m_sim->CountFrames(CTrvMailBlock::kId); }
  // Advances the clock by `ms`, then waits for the engine's next mail to be
  // on the line and acknowledged.
  void AdvanceToNextMail(uint64_t ms) {
    const size_t before = Mails();
    Advance(ms);
    ASSERT_TRUE(m_sim->WaitFrames(CTrvMailBlock::kId, before + 1, kWaitMs));
    Settle();
  }
  // Moves the clock by `ms` in steps that the link survives: each step sends
  // something (keep-alive, question or scan) whose answer refreshes the
  // receive time before the next step.
  void AdvanceKeepingAlive(uint64_t ms) {
    while (ms > 0) {
      const uint64_t step = std::min<uint64_t>(ms, 10500);
      const size_t before = m_sim->CountKind(Unit::kFrame);
      Advance(step);
      ms -= step;
      if (step == 10500) {
        ASSERT_TRUE(m_sim->WaitKind(Unit::kFrame, before + 1, kWaitMs));
      }
      Settle();
    }
  }
  // Places the pager 12345678 with the unit's report and waits until its
  // parameters have been read.
  void PlaceAndRead(const std::string& rack, uint8_t position) {
    m_sim->PlacePager(rack, position, PagerImage());
    ASSERT_TRUE(m_listener.Wait("STATUS_INFO_TRV_PAGER_FOUND (12345678 : " + rack + " : " +
                                std::to_string(position) + ")"));
    Advance(1100);  // the supervision takes it from the read queue
    ASSERT_TRUE(m_listener.Wait("parameters 12345678"));
    Settle();
  }
  // Polls (real time, bounded) until the engine's operation state is `state`.
  bool WaitOperation(int state) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (m_engine->GetOperationState() != state) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  qvn::sim::Pty m_pty;
  std::unique_ptr<CentralUnitSim> m_sim;
  Listener m_listener;
  std::unique_ptr<CTRVSerialCommunication> m_engine;
  LockGap m_gap;
};

// ---------------------------------------------------------------------------
// Settings

TEST_F(EngineTest, FirstRunCreatesPortDefaultsAndOpensNoPort) {
  StartEngine();
  {
    // Made by the time Start returns, so a settings watch begun after it
    // sees no change from them.
    CRegistry reg(HKEY_LOCAL_MACHINE, kTrvSettingsKey);
    for (const char* name : {"ComPort", "BaudRate", "Parity"})
      EXPECT_EQ(reg.QueryValue(name), REG_DWORD) << name;
  }
  ASSERT_TRUE(WaitLog("Comm port not specified (0)"));
  CRegistry reg(HKEY_LOCAL_MACHINE, kTrvSettingsKey);
  EXPECT_EQ(reg.QueryValue("ComPort"), REG_DWORD);
  EXPECT_EQ(reg.GetDword("ComPort", -7), 0);
  EXPECT_EQ(reg.GetDword("BaudRate", -7), 19200);
  EXPECT_EQ(reg.GetDword("Parity", -7), 0);
  // Texts are not created by reading them.
  EXPECT_EQ(reg.QueryValue("Task"), REG_NONE);
  EXPECT_EQ(reg.QueryValue("PagerNumber"), REG_NONE);
  EXPECT_EQ(m_engine->GetConnectionState(), CTRVSerialCommunication::kConnNoPort);
  EXPECT_EQ(m_listener.Count(kInit), 0);
  // The tick keeps running without a port and does nothing else.
  Advance(25000);
  ASSERT_TRUE(WaitLog("Comm port not specified (0)"));
  EXPECT_EQ(m_listener.Count(kLost) + m_listener.Count(kSearch), 0);
}

TEST_F(EngineTest, RackPositionIsReadOnlyFromWhollyDecimalText) {
  const struct {
    const char* text;
    uint32_t position;
  } cases[] = {{"12", 12}, {"0", 0}, {"12a", 0}, {"-", 0}, {"", 0},
               {"-5", 0},  {" 12", 0}, {"255", 255}, {"99999999999", 0xFFFFFFFFu}};
  CTRVSerialCommunication engine(&m_listener);
  for (const auto& c : cases) {
    SetString("RackPosStr", c.text);
    engine.ReadPagerSettings();
    EXPECT_EQ(engine.GetRackPosition(), c.position) << '"' << c.text << '"';
  }
}

TEST_F(EngineTest, TextSettingsWithControlBytesAreRefusedAndReadAsEmpty) {
  CTRVSerialCommunication engine(&m_listener);
  SetString("PagerNumber", "4711");
  SetString("Rack", "12345");
  engine.ReadPagerSettings();
  EXPECT_EQ(engine.GetPagerNumber(), "4711");
  EXPECT_EQ(engine.GetRack(), "12345");
  EXPECT_EQ(LogCapture::Count("", kLogError), 0);

  SetString("PagerNumber", std::string("47\x1e") + "11");
  SetString("Rack", "12\x03" "45");
  engine.ReadPagerSettings();
  EXPECT_EQ(engine.GetPagerNumber(), "");
  EXPECT_EQ(engine.GetRack(), "");
  EXPECT_EQ(LogCapture::Count("", kLogError), 2);
  EXPECT_EQ(LogCount("Setting \"PagerNumber\" contains the control byte 0x1E; read as empty."), 1);
  EXPECT_EQ(LogCount("Setting \"Rack\" contains the control byte 0x03; read as empty."), 1);
}

TEST(EngineLogText, DataToTextNamesControlBytesAndKeepsLinesPrintable) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {std::string("\x04" "81FF\x01" "30\x02" "60\x1f" "1\x03\x22"),
       "[EOT]81FF[SOH]30[STX]60[US]1[ETX]\""},
      {std::string("\x00\x06\x15\x1e\x1b", 5), "[NULL][ACK][NAK][RS][ESC]"},
      {"plain text", "plain text"},
      {"\x7f\xff", "\\x7F\\xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CTRVSerialCommunication::DataToText(
                  reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()),
              c.text);
  }
  EXPECT_EQ(CTRVSerialCommunication::ControlCharName(0x13), "[XOFF]");
  EXPECT_EQ(CTRVSerialCommunication::ControlCharName(0x11), "[XON]");
}

// ---------------------------------------------------------------------------
// Synchronisation and identification

TEST_F(EngineTest, SynchronisesWithoutPasswordAndIdentifiesAtOnce) {
  Connect();
  const auto events = m_listener.Events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], kInit);
  EXPECT_EQ(events[1], kSearch);
  EXPECT_EQ(events[2], kConnected);
  EXPECT_EQ(m_sim->CountSync(CTrvSyncBlock::kSyncRequest), 1u);
  EXPECT_EQ(m_sim->CountSync(CTrvSyncBlock::kPasswordAnswer), 0u);
  CTrvBaseBlock req;
  ASSERT_TRUE(m_sim->WaitFrames(CTrvReqBlock::kId, 1, kWaitMs, &req));
  EXPECT_EQ(CTrvReqBlock(req).GetKey66(), 1u);
  // The unit's sync answer was acknowledged, and so was its 0x31 block.
  EXPECT_TRUE(m_sim->WaitKind(Unit::kAck, 2, kWaitMs));
}

TEST_F(EngineTest, AnswersPasswordChallengeAndIdentifiesHalfASecondLater) {
  SetDword("ComPort", 1);
  SetString("Task", "Secret7");
  m_sim->SetPassword("Secret7");
  std::mutex timesMutex;
  std::chrono::steady_clock::time_point answered, requested;
  m_sim->SetHandler(CTrvSyncBlock::kId, [&](CentralUnitSim& s, const CTrvBaseBlock& b) {
    if (CTrvSyncBlock(b).GetFunction() == CTrvSyncBlock::kPasswordAnswer) {
      std::lock_guard<std::mutex> lock(timesMutex);
      answered = std::chrono::steady_clock::now();
    }
    s.HandleSync(b);
  });
  m_sim->SetHandler(CTrvReqBlock::kId, [&](CentralUnitSim& s, const CTrvBaseBlock& b) {
    {
      std::lock_guard<std::mutex> lock(timesMutex);
      requested = std::chrono::steady_clock::now();
    }
    s.HandleReq(b);
  });
  StartEngine();
  ASSERT_TRUE(m_sim->WaitSync(CTrvSyncBlock::kPasswordAnswer, 1, kWaitMs));
  EXPECT_TRUE(m_sim->PasswordAccepted());
  ASSERT_TRUE(m_sim->WaitFrames(CTrvReqBlock::kId, 1, kWaitMs));
  ASSERT_TRUE(WaitState(CTRVSerialCommunication::kConnIdentified));
  {
    std::lock_guard<std::mutex> lock(timesMutex);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(requested - answered).count(),
              450);
  }
  EXPECT_EQ(m_listener.Count(kConnected), 0);
  EXPECT_EQ(m_listener.Count(kSearch), 1);
  // Neither the challenge nor the answer reaches the log.
  EXPECT_GE(LogCount("<redacted"), 2);
  EXPECT_EQ(LogCount("Secret7"), 0);
}

TEST_F(EngineTest, WrongPasswordDropsTheConnectionAndANewSearchFollows) {
  SetDword("ComPort", 1);
  SetString("Task", "Secret7");
  m_sim->SetPassword("Other");
  StartEngine();
  ASSERT_TRUE(WaitLog("Incorrect password!"));
  ASSERT_TRUE(WaitLog("OnConnectionLost()"));
  EXPECT_FALSE(m_sim->PasswordAccepted());
  EXPECT_EQ(m_listener.Count(kLost), 1);
  EXPECT_TRUE(m_listener.Wait("RemoveAllDevices"));
  ASSERT_TRUE(WaitState(CTRVSerialCommunication::kConnPortOpen));
  // The engine's ACK of the refusal is on the line before the clock moves.
  ASSERT_TRUE(m_sim->WaitKind(Unit::kAck, 3, kWaitMs));
  Advance(10500);
  ASSERT_TRUE(WaitLog("Keep alive timeout. Reconnecting to central unit."));
  ASSERT_TRUE(m_listener.Wait(kSearch, 2));
  EXPECT_TRUE(m_sim->WaitSync(CTrvSyncBlock::kSyncRequest, 2, kWaitMs));
  EXPECT_EQ(m_listener.Count(kConnected), 0);
}

TEST_F(EngineTest, SyncRequestIsAnsweredWhenIdentifiedAndLateSyncAnswerOnlyLogged) {
  Connect();
  m_sim->Send(CTrvSyncBlock(CTrvSyncBlock::kSyncRequest));
  ASSERT_TRUE(m_sim->WaitSync(CTrvSyncBlock::kSyncAnswer, 1, kWaitMs));
  m_sim->Send(CTrvSyncBlock(CTrvSyncBlock::kSyncAnswer));
  ASSERT_TRUE(WaitLog("Sync answer received (9)."));
  EXPECT_EQ(m_engine->GetConnectionState(), CTRVSerialCommunication::kConnIdentified);
  EXPECT_EQ(m_listener.Count(kConnected), 1);
}

// ---------------------------------------------------------------------------
// Keep-alive and loss

TEST_F(EngineTest, KeepAliveAfterTenSecondsAndLossAfterTwentyThenNewSearch) {
  Connect();
  Advance(10500);
  ASSERT_TRUE(WaitLog("Sending sync request."));
  ASSERT_TRUE(m_sim->WaitSync(CTrvSyncBlock::kSyncRequest, 2, kWaitMs));
  ASSERT_TRUE(WaitLog("Sync answer received (9)."));
  EXPECT_EQ(m_listener.Count(kLost), 0);

  m_sim->SetSilent(true);
  Advance(10500);
  ASSERT_TRUE(m_sim->WaitSync(CTrvSyncBlock::kSyncRequest, 3, kWaitMs));
  Advance(10500);
  ASSERT_TRUE(m_listener.Wait(kLost));
  ASSERT_TRUE(m_listener.Wait("RemoveAllDevices"));
  ASSERT_TRUE(WaitState(CTRVSerialCommunication::kConnPortOpen));
  EXPECT_EQ(m_listener.Count(kSearch), 1);

  Advance(10500);
  ASSERT_TRUE(m_listener.Wait(kSearch, 2));
  ASSERT_TRUE(m_sim->WaitSync(CTrvSyncBlock::kSyncRequest, 4, kWaitMs));
  EXPECT_EQ(m_listener.Count(kLost), 1);
}

TEST_F(EngineTest, LossDuringSearchIsNotFoundAndLossWithoutSearchReportsNothing) {
  m_sim->SetSilent(true);
  SetDword("ComPort", 1);
  StartEngine();
  ASSERT_TRUE(m_listener.Wait(kSearch));
  ASSERT_TRUE(m_sim->WaitSync(CTrvSyncBlock::kSyncRequest, 1, kWaitMs));
  ASSERT_TRUE(WaitState(CTRVSerialCommunication::kConnSyncSent));
  Advance(20500);
  ASSERT_TRUE(m_listener.Wait(kNotFound));
  ASSERT_TRUE(WaitState(CTRVSerialCommunication::kConnPortOpen));
  const int removals = m_listener.Count("RemoveAllDevices");
  // Lost again in state 1 with no search under way: devices go, no status.
  Advance(20500);
  ASSERT_TRUE(m_listener.Wait("RemoveAllDevices", removals + 1));
  EXPECT_EQ(m_listener.Count(kNotFound), 1);
  EXPECT_EQ(m_listener.Count(kLost), 0);
}

// ---------------------------------------------------------------------------
// Acknowledgements

TEST_F(EngineTest, FrameWithBadChecksumIsNakedOnlyAndTheResendIsHandled) {
  Connect();
  const size_t acks = m_sim->CountKind(Unit::kAck);
  m_sim->InjectFault(CentralUnitSim::Fault::kBadChecksum);
  CTrvBaseBlock unknown(0x55);
  m_sim->Send(unknown);
  // The simulator resends the clean frame on the NAK.
  ASSERT_TRUE(m_sim->WaitKind(Unit::kNak, 1, kWaitMs));
  ASSERT_TRUE(WaitLog("Unknown message received (message id: 0x55)"));
  ASSERT_TRUE(m_sim->WaitKind(Unit::kAck, acks + 1, kWaitMs));
  EXPECT_EQ(LogCount("Unknown message received (message id: 0x55)"), 1);
  const auto units = m_sim->Received();
  const auto ack = std::find_if(units.rbegin(), units.rend(),
                                [](const Unit& u) { return u.kind == Unit::kAck; });
  EXPECT_EQ(ack->block.GetSequenceNumber(), unknown.GetSequenceNumber());
}

TEST_F(EngineTest, NakResendsOnceWithTheSameSequenceAndASecondGivesUp) {
  Connect();
  m_sim->SetAutoAck(false);
  m_sim->Send(CTrvSyncBlock(CTrvSyncBlock::kSyncRequest));
  CTrvBaseBlock first, again;
  ASSERT_TRUE(m_sim->WaitFrames(CTrvSyncBlock::kId, 2, kWaitMs, &first));  // request, answer
  ASSERT_EQ(CTrvSyncBlock(first).GetFunction(), CTrvSyncBlock::kSyncAnswer);
  m_sim->SendNak();
  ASSERT_TRUE(m_sim->WaitFrames(CTrvSyncBlock::kId, 3, kWaitMs, &again));
  EXPECT_EQ(Encoded(again), Encoded(first));
  m_sim->SendNak();
  ASSERT_TRUE(WaitLog("NAK received again, giving up"));
  // A NAK with nothing outstanding is ignored.
  m_sim->SendNak();
  ASSERT_TRUE(WaitLog("NAK received, no block awaits an acknowledgement"));
  EXPECT_EQ(m_sim->CountSync(CTrvSyncBlock::kSyncAnswer), 2u);
  // Nothing awaits an ACK any more: the keep-alive goes out.
  Advance(10500);
  ASSERT_TRUE(WaitLog("Sending sync request."));
  EXPECT_EQ(m_sim->CountSync(CTrvSyncBlock::kSyncAnswer), 2u);
}

// The give-up after a second NAK tested the operation without the lock: a
// transfer that ended in that gap (the port thread's loss report) and a read
// begun since must not be ended by it.
TEST_F(EngineTest, SecondNakEndsNoTransferBegunAfterItsOwnEnded) {
  SetString("PagerNumber", "12345678");
  Connect();
  m_sim->PlacePager("555", 3, PagerImage());
  Advance(1100);
  ASSERT_TRUE(m_listener.Wait("parameters 12345678"));
  Settle();
  CCircularBuffer bytes(256);
  bytes.Append(reinterpret_cast<const uint8_t*>(PagerImage().data()), 256);
  CIntelHex image;
  image.AddBinary(0, bytes);
  const CTRVSerialCommunication::PagerRecord pager{"555", "12345678", 3};
  m_gap.Arm("give-up");
  m_sim->InjectFault(CentralUnitSim::Fault::kNakReceived, 2);  // the write's block and its resend
  ASSERT_TRUE(m_engine->StartMobileDataWrite(pager, image));
  ASSERT_TRUE(m_gap.WaitReached());
  m_engine->OnConnectionLost();
  ASSERT_TRUE(m_engine->StartMobileDataRead(pager));
  m_gap.Release();
  ASSERT_TRUE(m_listener.Wait("parameters 12345678", 2));
  EXPECT_EQ(LogCount("Mobile write aborted."), 0);
  EXPECT_EQ(LogCount("Mobile transfer ended before the NAK's give-up; nothing aborted."), 1);
  EXPECT_EQ(m_listener.Count("set failed 12345678 STATUS_INFO_TRV_PAGER_PARAMETER_WRITE_FAILED"),
            0);
}

TEST_F(EngineTest, NakForTheSecondOfTwoOutstandingBlocksResendsTheSecond) {
  Connect();
  m_sim->SetAutoAck(false);
  m_sim->Send(CTrvSyncBlock(CTrvSyncBlock::kSyncRequest));
  ASSERT_TRUE(m_sim->WaitSync(CTrvSyncBlock::kSyncAnswer, 1, kWaitMs));
  CTrvBaseBlock syncAnswer;
  ASSERT_TRUE(m_sim->WaitFrames(CTrvSyncBlock::kId, 2, kWaitMs, &syncAnswer));
  m_sim->Send(CTrvReqBlock());
  CTrvBaseBlock trv, resent;
  ASSERT_TRUE(m_sim->WaitFrames(CTrvBlock::kId, 1, kWaitMs, &trv));
  EXPECT_EQ(CTrvBlock(trv).GetModuleType(), kTrvModuleVox315);
  EXPECT_EQ(CTrvBlock(trv).GetVersion(), "2.0");
  m_sim->SendAck(syncAnswer.GetSequenceNumber());
  m_sim->SendNak();
  ASSERT_TRUE(m_sim->WaitFrames(CTrvBlock::kId, 2, kWaitMs, &resent));
  EXPECT_EQ(Encoded(resent), Encoded(trv));
  EXPECT_EQ(m_sim->CountSync(CTrvSyncBlock::kSyncAnswer), 1u);
}

TEST_F(EngineTest, ReceivePathAcknowledgesInOrderAndGetsPastDamage) {
  Connect();
  const size_t acks = m_sim->CountKind(Unit::kAck);
  // Two frames in one chunk, noise, a frame with a broken field area, a mail.
  CTrvBaseBlock a(0x55), b(0x56);
  CTrvBaseBlock broken(0x57);
  std::string brokenBytes = Encoded(broken);
  CTrvMailBlock mail;
  mail.SetDestinationAddress("1");
  mail.SetNestedBlock(CTrvDbBlock("x"));
  std::string bytes = Encoded(a) + Encoded(b) + "zz~";
  // A field area without US: taken off and dropped without an answer.
  {
    std::string body = "57FF\x01" "57\x02" "noseparator\x03";
    uint8_t x = 0;
    for (char c : body) x ^= static_cast<uint8_t>(c);
    bytes += "\x04" + body + std::string(1, static_cast<char>(x));
  }
  bytes += Encoded(mail);
  const int mails = LogCount("CTrvMailBlock received!");
  ASSERT_TRUE(m_sim->SendRaw(bytes));
  ASSERT_TRUE(WaitLog("Db Block received!"));
  ASSERT_TRUE(m_sim->WaitKind(Unit::kAck, acks + 3, kWaitMs));
  const auto units = m_sim->Received();
  std::vector<uint8_t> acked;
  for (const auto& u : units)
    if (u.kind == Unit::kAck) acked.push_back(u.block.GetSequenceNumber());
  ASSERT_EQ(acked.size(), acks + 3);
  EXPECT_EQ(acked[acks], a.GetSequenceNumber());
  EXPECT_EQ(acked[acks + 1], b.GetSequenceNumber());
  EXPECT_EQ(acked[acks + 2], mail.GetSequenceNumber());
  EXPECT_EQ(LogCount("CTrvMailBlock received!"), mails + 1);
  EXPECT_EQ(m_sim->CountKind(Unit::kNak), 0u);
  // In order, each once.
  const std::vector<std::string> order = LogCapture::Matching("Unknown message received");
  ASSERT_EQ(order.size(), 2u);
  EXPECT_NE(order[0].find("0x55"), std::string::npos);
  EXPECT_NE(order[1].find("0x56"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Settings changes and stopping

TEST_F(EngineTest, BaudRateChangeRestartsThePortAndTaskChangeDoesNot) {
  Connect();
  SetString("Task", "Fresh1");
  m_engine->OnConfigUpdate();
  EXPECT_EQ(m_listener.Count(kInit), 1);
  EXPECT_EQ(LogCount("Changed comm settings."), 0);

  // The new password is used at the next synchronisation.
  m_sim->SetPassword("Fresh1");
  m_sim->Send(CTrvSyncBlock(CTrvSyncBlock::kPasswordTimeout));
  ASSERT_TRUE(WaitLog("Timeout on password request!"));
  ASSERT_TRUE(WaitState(CTRVSerialCommunication::kConnPortOpen));
  ASSERT_TRUE(m_sim->WaitKind(Unit::kAck, 3, kWaitMs));
  Advance(10500);
  ASSERT_TRUE(m_sim->WaitSync(CTrvSyncBlock::kPasswordAnswer, 1, kWaitMs));
  EXPECT_TRUE(m_sim->PasswordAccepted());
  ASSERT_TRUE(WaitState(CTRVSerialCommunication::kConnIdentified));

  const int removals = m_listener.Count("RemoveAllDevices");
  SetDword("BaudRate", 9600);
  m_engine->OnConfigUpdate();
  ASSERT_TRUE(WaitLog("Changed comm settings."));
  ASSERT_TRUE(m_listener.Wait(kInit, 2));
  EXPECT_GT(m_listener.Count("RemoveAllDevices"), removals);
  EXPECT_TRUE(m_listener.Wait("STATUS_INFO_TRV_COM_PORT_CLOSED"));
  ASSERT_TRUE(m_listener.Wait(kSearch, 3));
  ASSERT_TRUE(WaitState(CTRVSerialCommunication::kConnIdentified));
}

TEST_F(EngineTest, StopsPromptlyWhileTheUnitStreamsDataAndSettingsChange) {
  Connect();
  m_sim->StartStream(0x55, 1);
  ASSERT_TRUE(WaitLog("Unknown message received (message id: 0x55)", 20));
  // Settings changes restart the port while data pours in.
  for (int i = 0; i < 3; ++i) {
    SetDword("BaudRate", i % 2 == 0 ? 9600 : 19200);
    auto update = std::async(std::launch::async, [this] { m_engine->OnConfigUpdate(); });
    if (update.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "settings change did not finish";
      std::abort();
    }
    ASSERT_TRUE(m_listener.Wait(kInit, i + 2));
  }
  const int before = LogCount("Unknown message received (message id: 0x55)");
  ASSERT_TRUE(WaitLog("Unknown message received (message id: 0x55)", before + 20));
  auto stop = std::async(std::launch::async, [this] { m_engine.reset(); });
  if (stop.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "engine did not stop";
    std::abort();
  }
  EXPECT_GE(LogCount("Shutdown communication"), 4);
}

}  // namespace

// ---------------------------------------------------------------------------
// Module list, rack supervision and pager transfers

namespace {
std::string PagerImage() {
  std::string image(256, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
  const char number[] = {0x78, 0x56, 0x34, 0x12};
  image.replace(0x12, 4, number, 4);
  const char identity[] = {char(0xDE), char(0xAD), char(0xBE), char(0xEF)};
  image.replace(252, 4, identity, 4);
  return image;
}
}  // namespace

TEST_F(EngineTest, ModuleListOfThreeModulesTakesThreeRequests) {
  m_sim->AddModule("12346", 0x40, "2.1");
  m_sim->AddModule("12347", 0x65, "3.0");
  m_sim->SetModuleKeyNumber("12347", "00FF00FF");
  Connect();
  std::vector<std::string> flows;
  for (const Unit& u : m_sim->Received())
    if (u.kind == Unit::kFrame && u.block.GetMessageId() == CTrvModuleReqBlock::kId)
      flows.push_back(CTrvModuleReqBlock(u.block).GetFlow());
  EXPECT_EQ(flows, (std::vector<std::string>{"1", "3", "3"}));
  const auto modules = m_engine->GetModules();
  ASSERT_EQ(modules.size(), 3u);
  EXPECT_EQ(modules.at("12346").type, 0x27u);
  EXPECT_EQ(modules.at("12346").typeName, "Vox315");
  EXPECT_EQ(modules.at("C12-00FF00FF").version, "3.0");
  EXPECT_TRUE(m_engine->IsModuleListComplete());
}

TEST_F(EngineTest, PagerPlacedInRackIsFoundReadAndAnnouncedThenRemoved) {
  SetString("PagerNumber", "12345678");
  Connect();
  m_sim->PlacePager("555", 3, PagerImage());
  ASSERT_TRUE(m_listener.Wait("STATUS_INFO_TRV_PAGER_FOUND (12345678 : 555 : 3)"));
  Advance(1100);  // the supervision takes it from the read queue
  ASSERT_TRUE(m_listener.Wait("added 12345678 57x N/A 1.1 12345678 DEADBEEF"));
  ASSERT_TRUE(m_listener.Wait("parameters 12345678"));
  EXPECT_EQ(m_listener.Count("STATUS_INFO_TRV_PAGER_PARAMETER_READ_SUCCESS"), 1);
  EXPECT_EQ(m_listener.Count("STATUS_INFO_TRV_PAGER_PARAMETER_READ (100%)"), 1);
  EXPECT_EQ(m_engine->GetOperationState(), CTRVSerialCommunication::kOpIdle);
  ASSERT_EQ(m_engine->GetAnnouncedPagers().size(), 1u);

  m_sim->RemovePager("555", 3);
  ASSERT_TRUE(m_listener.Wait("removed 12345678"));
  EXPECT_EQ(m_listener.Count("STATUS_INFO_TRV_PAGER_REMOVED (12345678 : 555 : 3)"), 1);
  EXPECT_TRUE(m_engine->GetAnnouncedPagers().empty());
}

TEST_F(EngineTest, RackScanReadsPagerNumberFromFourBytes) {
  SetString("Rack", "555");
  SetString("RackPosStr", "4");
  Connect();
  m_sim->PlacePager("555", 4, PagerImage(), false);
  Advance(15500);
  ASSERT_TRUE(WaitLog("Scan of selected rack pos completed. Mobile unit found."));
  ASSERT_TRUE(m_listener.Wait("STATUS_INFO_TRV_PAGER_FOUND (12345678 : 555 : 4)"));
}

TEST_F(EngineTest, PagerWriteRestartsAfterRejectionAndSucceeds) {
  SetString("PagerNumber", "12345678");
  Connect();
  m_sim->PlacePager("555", 3, PagerImage());
  Advance(1100);
  ASSERT_TRUE(m_listener.Wait("parameters 12345678"));
  std::string written = PagerImage();
  written.replace(0x40, 3, "abc");
  CCircularBuffer bytes(256);
  bytes.Append(reinterpret_cast<const uint8_t*>(written.data()), 256);
  CIntelHex image;
  image.AddBinary(0, bytes);
  m_sim->InjectPagerFault(CentralUnitSim::PagerFault::kWrongStatus);
  const CTRVSerialCommunication::PagerRecord pager{"555", "12345678", 3};
  ASSERT_TRUE(m_engine->StartMobileDataWrite(pager, image));
  ASSERT_TRUE(m_listener.Wait("set 12345678 STATUS_INFO_TRV_PAGER_PARAMETER_WRITE_SUCCESS"));
  EXPECT_EQ(m_listener.Count("STATUS_INFO_TRV_PAGER_PARAMETER_WRITE_RETRYING (2)"), 1);
  EXPECT_EQ(m_sim->PagerImage("555", 3), written);
}

TEST_F(EngineTest, ModuleListTimeoutAsksOnceMoreThenGivesUp) {
  // The unit acknowledges module requests but never answers them.
  m_sim->SetHandler(CTrvModuleReqBlock::kId, nullptr);
  SetDword("ComPort", 1);
  StartEngine();
  ASSERT_TRUE(m_listener.Wait(kConnected));
  ASSERT_TRUE(m_sim->WaitFrames(CTrvModuleReqBlock::kId, 1, kWaitMs));
  Settle();
  Advance(12000);
  Settle();
  EXPECT_EQ(LogCount("Module list timeout"), 0);
  Advance(1000);
  ASSERT_TRUE(WaitLog("Module list timeout. Asking again."));
  ASSERT_TRUE(m_sim->WaitFrames(CTrvModuleReqBlock::kId, 2, kWaitMs));
  Settle();
  Advance(13000);
  ASSERT_TRUE(WaitLog("Module list timeout. Giving up."));
  EXPECT_FALSE(m_engine->IsModuleListComplete());
  Settle();
  // The engine is not stuck: a fresh list is begun by the next tick.
  Advance(1000);
  ASSERT_TRUE(m_sim->WaitFrames(CTrvModuleReqBlock::kId, 3, kWaitMs));
  EXPECT_EQ(LogCount("Module list timeout. Giving up."), 1);
  EXPECT_EQ(LogCount("Sent CTrvSubscriptionBlock (availability)"), 0);
}

TEST_F(EngineTest, PagerRemovedDuringReadAbortsTheRead) {
  SetString("PagerNumber", "12345678");
  Connect();
  m_sim->InjectPagerFault(CentralUnitSim::PagerFault::kNoAnswer);
  m_sim->PlacePager("555", 3, PagerImage());
  ASSERT_TRUE(m_listener.Wait("STATUS_INFO_TRV_PAGER_FOUND (12345678 : 555 : 3)"));
  AdvanceToNextMail(1100);
  ASSERT_EQ(m_engine->GetOperationState(), CTRVSerialCommunication::kOpPagerRead);
  m_sim->RemovePager("555", 3);
  ASSERT_TRUE(m_listener.Wait("STATUS_INFO_TRV_PAGER_PARAMETER_ABORT"));
  EXPECT_TRUE(m_listener.Wait("STATUS_INFO_TRV_PAGER_REMOVED (12345678 : 555 : 3)"));
  EXPECT_TRUE(WaitOperation(CTRVSerialCommunication::kOpIdle));
  // Never announced, so nothing is removed and no read result follows.
  Settle();
  const size_t frames = m_sim->CountKind(Unit::kFrame);
  Advance(14000);
  ASSERT_TRUE(m_sim->WaitKind(Unit::kFrame, frames + 1, kWaitMs));
  Settle();
  EXPECT_EQ(m_listener.Count("removed 12345678"), 0);
  EXPECT_EQ(m_listener.Count("parameters 12345678"), 0);
  EXPECT_EQ(LogCount("Timeout waiting for mobile data"), 0);
  EXPECT_TRUE(m_engine->GetAnnouncedPagers().empty());
}

TEST_F(EngineTest, SevenReadTimeoutsGiveUpAndReportReadFailed) {
  SetString("PagerNumber", "12345678");
  Connect();
  m_sim->InjectPagerFault(CentralUnitSim::PagerFault::kNoAnswer, 7);
  m_sim->PlacePager("555", 3, PagerImage());
  ASSERT_TRUE(m_listener.Wait("STATUS_INFO_TRV_PAGER_FOUND (12345678 : 555 : 3)"));
  AdvanceToNextMail(1100);
  for (unsigned retry = 1; retry <= 6; ++retry) {
    // Just short of the time-out nothing happens.
    Advance(12900);
    Settle();
    AdvanceToNextMail(100);
    const std::string progress =
        "STATUS_INFO_TRV_PAGER_PARAMETER_READ_RETRYING (" + std::to_string(retry) + "/6)";
    ASSERT_TRUE(m_listener.Wait(progress)) << retry;
    ASSERT_TRUE(WaitLog("Retrying block (attempt " + std::to_string(retry + 1) + " of 7)."));
  }
  EXPECT_EQ(LogCount("Timeout waiting for mobile data"), 6);
  Advance(13000);
  ASSERT_TRUE(m_listener.Wait("parameters failed 12345678"));
  EXPECT_EQ(m_listener.Count("STATUS_INFO_TRV_PAGER_PARAMETER_READ_FAILED"), 1);
  EXPECT_TRUE(WaitLog("All attempts to read mobile data failed. Giving up!"));
  EXPECT_TRUE(WaitOperation(CTRVSerialCommunication::kOpIdle));
  EXPECT_EQ(m_listener.Count("added 12345678 57x N/A 1.1 12345678 DEADBEEF"), 0);
  EXPECT_EQ(m_listener.Count(kLost), 0);
}

TEST_F(EngineTest, PagerReadRetriesTheSameBlockAfterATimeoutAndCompletes) {
  SetString("PagerNumber", "12345678");
  Connect();
  m_sim->PlacePager("555", 3, PagerImage());
  ASSERT_TRUE(m_listener.Wait("STATUS_INFO_TRV_PAGER_FOUND (12345678 : 555 : 3)"));
  // The second block's first request goes unanswered.
  m_sim->SetHandler(CTrvMailBlock::kId, [](CentralUnitSim& s, const CTrvBaseBlock& b) {
    const CTrvMobileMemoryBlock request(CTrvMailBlock(b).GetNestedBlock());
    if (request.HasField(0x70) && request.GetStartAddress() == 64) {
      s.InjectPagerFault(CentralUnitSim::PagerFault::kNoAnswer);
      s.SetHandler(CTrvMailBlock::kId, [](CentralUnitSim& s2, const CTrvBaseBlock& b2) {
        s2.HandleMail(b2);
      });
    }
    s.HandleMail(b);
  });
  Advance(1100);
  ASSERT_TRUE(m_listener.Wait("STATUS_INFO_TRV_PAGER_PARAMETER_READ (25%)"));
  ASSERT_TRUE(WaitLog("Length read so far: 64 bytes"));
  Settle();
  Advance(13000);
  ASSERT_TRUE(m_listener.Wait("STATUS_INFO_TRV_PAGER_PARAMETER_READ_RETRYING (1/6)"));
  ASSERT_TRUE(m_listener.Wait("added 12345678 57x N/A 1.1 12345678 DEADBEEF"));
  ASSERT_TRUE(m_listener.Wait("parameters 12345678"));
  std::vector<uint32_t> starts;
  for (const Unit& u : m_sim->Received()) {
    if (u.kind != Unit::kFrame || u.block.GetMessageId() != CTrvMailBlock::kId) continue;
    const CTrvMobileMemoryBlock r(CTrvMailBlock(u.block).GetNestedBlock());
    if (r.HasField(0x70) && r.GetControl() == CTrvMobileMemoryBlock::kControlRead)
      starts.push_back(r.GetStartAddress());
  }
  EXPECT_EQ(starts, (std::vector<uint32_t>{0, 64, 64, 128, 192}));
}

struct PagerReadFaultCase {
  const char* name;
  CentralUnitSim::PagerFault fault;
  int times;  // read requests answered so
  bool succeeds;
  const char* log;
};

class PagerReadFaults : public EngineTest,
                        public ::testing::WithParamInterface<PagerReadFaultCase> {};

// A read request answered badly is asked again, up to six times for one
// block; then the read fails and the device handler hears of it. An end of
// transfer that brought no byte (no data, or a record of none) counts as
// such an answer: asked for again without end, the read would never end.
TEST_P(PagerReadFaults, AreAskedAgainThenFailTheRead) {
  const PagerReadFaultCase& c = GetParam();
  SetString("PagerNumber", "12345678");
  Connect();
  m_sim->InjectPagerFault(c.fault, c.times);
  m_sim->PlacePager("555", 3, PagerImage());
  ASSERT_TRUE(m_listener.Wait("STATUS_INFO_TRV_PAGER_FOUND (12345678 : 555 : 3)"));
  Advance(1100);  // the supervision takes it from the read queue
  if (c.succeeds) {
    ASSERT_TRUE(m_listener.Wait("parameters 12345678"));
    EXPECT_EQ(m_listener.Count("STATUS_INFO_TRV_PAGER_PARAMETER_READ_SUCCESS"), 1);
  } else {
    ASSERT_TRUE(m_listener.Wait("parameters failed 12345678"));
    EXPECT_EQ(m_listener.Count("STATUS_INFO_TRV_PAGER_PARAMETER_READ_FAILED"), 1);
    EXPECT_EQ(m_listener.Count("STATUS_INFO_TRV_PAGER_PARAMETER_READ_RETRYING (6/6)"), 1);
    EXPECT_EQ(m_listener.Count("parameters 12345678"), 0);
  }
  EXPECT_TRUE(WaitLog(c.log));
  EXPECT_TRUE(WaitOperation(CTRVSerialCommunication::kOpIdle));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PagerReadFaults,
    ::testing::Values(
        PagerReadFaultCase{"BadStatusOnce", CentralUnitSim::PagerFault::kWrongStatus, 1, true,
                           "Retrying (attempt 2 of 7)."},
        PagerReadFaultCase{"BadStatusSevenTimes", CentralUnitSim::PagerFault::kWrongStatus, 7,
                           false, "All attempts to read mobile data failed. Giving up!"},
        PagerReadFaultCase{"OneEmptyBlock", CentralUnitSim::PagerFault::kEmptyBlock, 1, true,
                           "End of transfer without data (received: 0 bytes).\nRetrying "
                           "(attempt 2 of 7)."},
        PagerReadFaultCase{"SevenEmptyBlocks", CentralUnitSim::PagerFault::kEmptyBlock, 7, false,
                           "End of transfer without data (received: 0 bytes).\nAll attempts to "
                           "read mobile data failed. Giving up!"},
        PagerReadFaultCase{"OneBareEnd", CentralUnitSim::PagerFault::kBareEnd, 1, true,
                           "End of transfer without data (received: 0 bytes).\nRetrying "
                           "(attempt 2 of 7)."},
        PagerReadFaultCase{"SevenBareEnds", CentralUnitSim::PagerFault::kBareEnd, 7, false,
                           "End of transfer without data (received: 0 bytes).\nAll attempts to "
                           "read mobile data failed. Giving up!"}),
    [](const ::testing::TestParamInfo<PagerReadFaultCase>& info) {
      return std::string(info.param.name);
    });

class RackScanFaults : public EngineTest,
                       public ::testing::WithParamInterface<PagerReadFaultCase> {};

// The rack position scan asks for the same bytes again after an end of
// transfer that brought none, up to six times; then it ends, as a scan that
// times out does, and the engine is free for other work.
TEST_P(RackScanFaults, EndsWithoutDataEndTheScan) {
  const PagerReadFaultCase& c = GetParam();
  SetString("Rack", "555");
  SetString("RackPosStr", "4");
  Connect();
  m_sim->PlacePager("555", 4, PagerImage(), false);
  m_sim->InjectPagerFault(c.fault, c.times);
  Advance(15500);
  ASSERT_TRUE(WaitLog(c.log));
  if (c.succeeds) {
    ASSERT_TRUE(m_listener.Wait("STATUS_INFO_TRV_PAGER_FOUND (12345678 : 555 : 4)"));
    EXPECT_EQ(LogCount("ends of transfer without data"), 0);
  } else {
    EXPECT_TRUE(WaitOperation(CTRVSerialCommunication::kOpIdle));
    EXPECT_EQ(LogCount("Scan of selected rack pos completed"), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RackScanFaults,
    ::testing::Values(
        PagerReadFaultCase{"SixBareEnds", CentralUnitSim::PagerFault::kBareEnd, 6, true,
                           "Scan of selected rack pos completed. Mobile unit found."},
        PagerReadFaultCase{"SevenBareEnds", CentralUnitSim::PagerFault::kBareEnd, 7, false,
                           "Rack pos scan: 7 ends of transfer without data. Giving up."},
        PagerReadFaultCase{"SevenEmptyBlocks", CentralUnitSim::PagerFault::kEmptyBlock, 7, false,
                           "Rack pos scan: 7 ends of transfer without data. Giving up."}),
    [](const ::testing::TestParamInfo<PagerReadFaultCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(EngineTest, FifthWriteTimeoutFailsTheWrite) {
  SetString("PagerNumber", "12345678");
  Connect();
  m_sim->PlacePager("555", 3, PagerImage());
  Advance(1100);
  ASSERT_TRUE(m_listener.Wait("parameters 12345678"));
  Settle();
  CCircularBuffer bytes(256);
  const std::string written = PagerImage();
  bytes.Append(reinterpret_cast<const uint8_t*>(written.data()), 256);
  CIntelHex image;
  image.AddBinary(0, bytes);
  m_sim->InjectPagerFault(CentralUnitSim::PagerFault::kNoAnswer, 5);
  const size_t before = Mails();
  const CTRVSerialCommunication::PagerRecord pager{"555", "12345678", 3};
  ASSERT_TRUE(m_engine->StartMobileDataWrite(pager, image));
  ASSERT_TRUE(m_sim->WaitFrames(CTrvMailBlock::kId, before + 1, kWaitMs));
  Settle();
  for (unsigned timeout = 1; timeout <= 4; ++timeout) {
    AdvanceToNextMail(13000);
    ASSERT_TRUE(m_listener.Wait("STATUS_INFO_TRV_PAGER_PARAMETER_WRITE_RETRYING (" +
                                std::to_string(timeout + 1) + ")"));
  }
  EXPECT_EQ(m_listener.Count("set failed 12345678 STATUS_INFO_TRV_PAGER_PARAMETER_WRITE_FAILED"),
            0);
  Advance(13000);
  ASSERT_TRUE(
      m_listener.Wait("set failed 12345678 STATUS_INFO_TRV_PAGER_PARAMETER_WRITE_FAILED"));
  EXPECT_TRUE(WaitLog("Timeout waiting for write ack. All attempts failed.Giving up!"));
  EXPECT_TRUE(WaitOperation(CTRVSerialCommunication::kOpIdle));
  EXPECT_EQ(m_listener.Count("set 12345678 STATUS_INFO_TRV_PAGER_PARAMETER_WRITE_SUCCESS"), 0);
}

// The rack supervision once connected, without and with a password.
class EngineSupervisionTest : public EngineTest,
                              public ::testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(Password, EngineSupervisionTest, ::testing::Values("", "Secret7"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(*info.param ? "With" : "Without");
                         });

TEST_P(EngineSupervisionTest, NotMatchingPagerIsReportedOnlyThirtySecondsAfterConnecting) {
  SetString("PagerNumber", "11111111");
  Connect(GetParam());
  m_sim->PlacePager("555", 1, PagerImage());
  ASSERT_TRUE(WaitLog("New device in rack not matching preferences"));
  Settle();
  AdvanceKeepingAlive(30000);
  std::string other = PagerImage();
  other[0x12] = 0x79;  // number 12345679
  m_sim->PlacePager("555", 2, other);
  ASSERT_TRUE(m_listener.Wait(
      "STATUS_INFO_TRV_PAGER_FOUND_NOT_MATCHING_SETTINGS (12345679 : 555 : 2)"));
  EXPECT_EQ(m_listener.Count(
                "STATUS_INFO_TRV_PAGER_FOUND_NOT_MATCHING_SETTINGS (12345678 : 555 : 1)"),
            0);
  EXPECT_EQ(m_listener.Count(kLost), 0);
  // Neither is read.
  EXPECT_TRUE(m_engine->GetAnnouncedPagers().empty());
}

TEST_F(EngineTest, EmptyRackPositionBringsTheNextScanFiveSecondsLater) {
  SetString("Rack", "555");
  SetString("RackPosStr", "4");
  Connect();
  AdvanceToNextMail(15500);
  ASSERT_TRUE(WaitLog("No pager found reply for configured module address & rack position."));
  ASSERT_TRUE(WaitOperation(CTRVSerialCommunication::kOpIdle));
  const size_t after = Mails();
  Advance(4000);
  Settle();
  EXPECT_EQ(Mails(), after);
  AdvanceToNextMail(1100);
  EXPECT_TRUE(WaitLog("No pager found reply for configured module address & rack position.", 2));
}

TEST_F(EngineTest, NewPagerAtConfiguredPositionReplacesTheAnnouncedOne) {
  SetString("Rack", "555");
  SetString("RackPosStr", "3");
  Connect();
  PlaceAndRead("555", 3);
  // A different pager in the same place, its predecessor's removal unheard.
  std::string other = PagerImage();
  other[0x12] = 0x79;
  m_sim->RemovePager("555", 3, false);
  m_sim->PlacePager("555", 3, other);
  ASSERT_TRUE(WaitLog("Discovered new device at configured rack position."));
  ASSERT_TRUE(m_listener.Wait("removed 12345678"));
  Settle();
  Advance(1100);
  ASSERT_TRUE(m_listener.Wait("added 12345679 57x N/A 1.1 12345679 DEADBEEF"));
  const auto pagers = m_engine->GetAnnouncedPagers();
  ASSERT_EQ(pagers.size(), 1u);
  EXPECT_EQ(pagers.begin()->second.number, "12345679");
}

TEST_F(EngineTest, OnlyAChangedPagerSettingLogsTheRackPagerOut) {
  // As an installer may leave it: the position as text only, no "RackPos".
  SetString("Rack", "555");
  SetString("RackPosStr", "3");
  Connect();
  PlaceAndRead("555", 3);
  const struct {
    const char* name;
    std::function<void()> change;
    bool logsOut;
  } cases[] = {
      {"password only", [] { SetString("Task", "Fresh1"); }, false},
      {"the same position written otherwise", [] { SetString("RackPosStr", "03"); }, false},
      {"the number setting of the position", [] { SetDword("RackPos", 7); }, false},
      {"another position", [] { SetString("RackPosStr", "4"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int changed = LogCount("Changed pager settings.");
    c.change();
    m_engine->OnConfigUpdate();
    EXPECT_EQ(LogCount("Changed pager settings."), changed + (c.logsOut ? 1 : 0));
    EXPECT_EQ(m_listener.Count("removed 12345678"), c.logsOut ? 1 : 0);
    EXPECT_EQ(m_listener.Count("STATUS_INFO_TRV_PAGER_REMOVED (12345678 : 555 : 3)"),
              c.logsOut ? 1 : 0);
    EXPECT_EQ(m_engine->GetAnnouncedPagers().size(), c.logsOut ? 0u : 1u);
  }
  EXPECT_EQ(m_engine->GetRackPosition(), 4u);
}

TEST_F(EngineTest, AbsentQuestionsAndRackScansAlternate) {
  SetString("PagerNumber", "12345678");
  SetString("Rack", "555");
  SetString("RackPosStr", "4");
  Connect();
  // Announced first, so that questions and scans only find it again. The
  // read runs on the moving clock: on a slow build it may take the engine's
  // next tick to pick the pager up.
  PlaceAndRead("555", 4);
  // From here on the clock moves only by the steps: however long a step takes
  // on a busy machine, no question or scan falls due by itself.
  const StoppedClock stopped;
  const std::string question = "Periodic send of absent question block for configured number";
  const std::string scan = "Periodic scan of configured module address (555) & rack pos (4).";
  ASSERT_EQ(LogCount(question) + LogCount(scan), 0);
  // Each step moves the clock on; the counts are the totals after it. The
  // first question comes 15 s after connecting; from then on each kind
  // every 15 s, never within 5 s of the other.
  const struct {
    uint64_t advanceMs;
    int questions;
    int scans;
  } steps[] = {
      {15500, 1, 0},  // question Q1
      {2500, 1, 0},   // Q1 + 2.5 s: too close for a scan
      {3000, 1, 1},   // Q1 + 5.5 s: scan S1
      {6000, 1, 1},   // S1 + 6 s, Q1 + 11.5 s
      {4000, 2, 1},   // Q1 + 15.5 s: question Q2
      {2500, 2, 1},   // Q2 + 2.5 s, S1 + 12.5 s
      {3000, 2, 2},   // S1 + 15.5 s: scan S2
  };
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    SCOPED_TRACE(i);
    // Settled: the engine has acted on the new time, so a step that must
    // bring nothing shows it.
    ASSERT_TRUE(qvn::platform::testing::AdvanceClockAndSettle(steps[i].advanceMs));
    if (LogCount(question) < steps[i].questions) {
      ASSERT_TRUE(WaitLog(question, steps[i].questions));
      // The unit's answer for the announced pager is only a re-discovery.
      ASSERT_TRUE(WaitLog("CTrvAbsentAnswerBlock received.", steps[i].questions + 1));
    }
    if (LogCount(scan) < steps[i].scans) {
      ASSERT_TRUE(WaitLog(scan, steps[i].scans));
      ASSERT_TRUE(WaitLog("Scan of selected rack pos completed. Mobile unit found.",
                          steps[i].scans));
    }
    ASSERT_TRUE(WaitOperation(CTRVSerialCommunication::kOpIdle));
    Settle();
    EXPECT_EQ(LogCount(question), steps[i].questions);
    EXPECT_EQ(LogCount(scan), steps[i].scans);
  }
  EXPECT_EQ(m_sim->CountFrames(CTrvAbsentQuestionBlock::kId), 2u);
  EXPECT_EQ(LogCount("Re-discovery of device (already in rack) matching preferences."), 4);
  EXPECT_EQ(m_listener.Count("STATUS_INFO_TRV_PAGER_FOUND (12345678 : 555 : 4)"), 1);
  EXPECT_EQ(m_listener.Count("removed 12345678"), 0);
  EXPECT_EQ(m_listener.Count(kLost), 0);
}

TEST_F(EngineTest, AbsentAnswerFindsThePagerAndThenItsMoveToAnotherPlace) {
  SetString("PagerNumber", "12345678");
  Connect();
  // The unit reports neither the placing nor the move; only its answers to
  // the absent questions tell where the pager is.
  m_sim->PlacePager("555", 3, PagerImage(), false);
  Advance(15500);
  ASSERT_TRUE(m_listener.Wait("STATUS_INFO_TRV_PAGER_FOUND (12345678 : 555 : 3)"));
  Advance(1100);
  ASSERT_TRUE(m_listener.Wait("added 12345678 57x N/A 1.1 12345678 DEADBEEF"));
  ASSERT_TRUE(WaitOperation(CTRVSerialCommunication::kOpIdle));
  Settle();

  m_sim->RemovePager("555", 3, false);
  m_sim->PlacePager("556", 5, PagerImage(), false);
  Advance(15500);
  ASSERT_TRUE(WaitLog("Discovered device with configured number at new position (moved)."));
  ASSERT_TRUE(m_listener.Wait("removed 12345678"));
  ASSERT_TRUE(m_listener.Wait("STATUS_INFO_TRV_PAGER_FOUND (12345678 : 556 : 5)", 2));
  Settle();
  Advance(1100);
  ASSERT_TRUE(m_listener.Wait("added 12345678 57x N/A 1.1 12345678 DEADBEEF", 2));
  // Found at the new place, removed from the old one, then read there again.
  std::vector<std::string> rack;
  for (const std::string& e : m_listener.Events())
    if ((e.rfind("STATUS_INFO_TRV_PAGER_FOUND", 0) == 0 ||
         e.rfind("STATUS_INFO_TRV_PAGER_REMOVED", 0) == 0 || e.rfind("removed ", 0) == 0 ||
         e.rfind("added ", 0) == 0) &&
        e.find("12345678") != std::string::npos)
      rack.push_back(e);
  EXPECT_EQ(rack, (std::vector<std::string>{
                      "STATUS_INFO_TRV_PAGER_FOUND (12345678 : 555 : 3)",
                      "added 12345678 57x N/A 1.1 12345678 DEADBEEF",
                      "STATUS_INFO_TRV_PAGER_FOUND (12345678 : 556 : 5)",
                      "STATUS_INFO_TRV_PAGER_REMOVED (12345678 : 555 : 3)",
                      "removed 12345678",
                      "STATUS_INFO_TRV_PAGER_FOUND (12345678 : 556 : 5)",
                      "added 12345678 57x N/A 1.1 12345678 DEADBEEF",
                  }));
  const auto pagers = m_engine->GetAnnouncedPagers();
  ASSERT_EQ(pagers.size(), 1u);
  EXPECT_EQ(pagers.begin()->first.address, "556");
  EXPECT_EQ(pagers.begin()->first.position, 5u);
}

// ---------------------------------------------------------------------------
// Parameter requests, central-unit memory transfers and the key-number readout

namespace {

const std::string kModuleId = "C12-ABCD1234";

std::string Pattern(size_t size, int seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 13 + seed);
  return bytes;
}

CIntelHex ImageOf(uint32_t start, const std::string& bytes) {
  CCircularBuffer data(64);
  data.Append(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  CIntelHex image;
  image.AddBinary(start, data);
  return image;
}

// The nested blocks of the mails the engine sent, of one message id.
std::vector<CTrvBaseBlock> Mailed(const std::vector<Unit>& units, uint32_t id,
                                  const std::string& to = std::string()) {
  std::vector<CTrvBaseBlock> out;
  for (const Unit& u : units) {
    if (u.kind != Unit::kFrame || u.block.GetMessageId() != CTrvMailBlock::kId) continue;
    const CTrvMailBlock mail(u.block);
    if (!to.empty() && mail.GetDestinationAddress() != to) continue;
    const CTrvBaseBlock nested = mail.GetNestedBlock();
    if (nested.GetMessageId() == id) out.push_back(nested);
  }
  return out;
}

// A memory request as "op" or "op(block)" for the write's result requests.
std::string Describe(const CTrvMemoryBlock& r) {
  const uint32_t op = r.GetOperation();
  if (op == CTrvMemoryBlock::kOpRequestResult)
    return "2(" + std::to_string(r.GetBlockNumber()) + ")";
  return std::to_string(op);
}

}  // namespace

TEST_F(EngineTest, KeyNumberReadoutAnnouncesR410KModulesUnderTheirNewIds) {
  m_sim->AddModule("12399", 0x29, "2.0");
  m_sim->AddModule("1234", 0x65, "1.5");
  m_sim->SetModuleKeyNumber("1234", "00FF00FF");
  Connect();
  const auto events = m_listener.Events();
  std::vector<std::string> added;
  for (const std::string& e : events)
    if (e.rfind("added ", 0) == 0) added.push_back(e);
  // Module-address order: "1234" before "12345".
  EXPECT_EQ(added, (std::vector<std::string>{"added *00FF00FF R410K 1.5 1.0 *00FF00FF 00FF00FF",
                                             "added C12-ABCD1234 R410K 1.0 1.0 C12-ABCD1234 "
                                             "ABCD1234"}));
  // Each module: open, item 6, close.
  for (const char* address : {"1234", "12345"}) {
    std::vector<std::string> steps;
    for (const CTrvBaseBlock& b : Mailed(m_sim->Received(), CTrvTestMenuBlock::kId, address))
      steps.push_back(b.HasField(CTrvTestMenuBlock::kOpenCloseKey)
                          ? "1F=" + b.GetFieldString(CTrvTestMenuBlock::kOpenCloseKey)
                          : "13=" + b.GetFieldString(CTrvTestMenuBlock::kScreenKey));
    EXPECT_EQ(steps, (std::vector<std::string>{"1F=1", "13=6", "1F=0"})) << address;
  }
  EXPECT_TRUE(Mailed(m_sim->Received(), CTrvTestMenuBlock::kId, "12399").empty());
  const auto modules = m_engine->GetModules();
  EXPECT_EQ(modules.count("12345"), 0u);
  ASSERT_EQ(modules.count(kModuleId), 1u);
  EXPECT_EQ(modules.at(kModuleId).address, "12345");
  EXPECT_EQ(modules.count("*00FF00FF"), 1u);

  // The new id finds the module, the old address does not; the other type
  // is not read.
  EXPECT_FALSE(m_engine->GetParameters("12345"));
  EXPECT_EQ(LogCount("CTRVSerialCommunication::GetParameters - Did not find device '12345'."), 1);
  EXPECT_FALSE(m_engine->GetParameters("12399"));
  EXPECT_EQ(LogCount("Type (41) of module 12399 not supported"), 1);
  EXPECT_TRUE(m_engine->GetParameters(kModuleId));
  EXPECT_EQ(LogCount("CTRVSerialCommunication::GetParameters - Found module 'C12-ABCD1234'."), 1);
}

TEST_F(EngineTest, SilentModuleIsLeftOutOfTheReadoutAndABareScreenIgnored) {
  m_sim->AddModule("12346", 0x65, "1.0");  // no key number: its menu never answers
  m_sim->InjectModuleFault(CentralUnitSim::ModuleFault::kReject);
  SetDword("ComPort", 1);
  StartEngine();
  // The first screen of 12345 lacks its label: ignored, the step waits.
  ASSERT_TRUE(WaitLog("Ignoring received CTrvTestMenuBlock with data Test menu!"));
  EXPECT_EQ(m_engine->GetOperationState(), CTRVSerialCommunication::kOpTestMenuOpen);
  Settle();
  Advance(13000);
  ASSERT_TRUE(WaitLog("No answer to test menu request from module 12345"));
  ASSERT_TRUE(m_sim->WaitFrames(CTrvMailBlock::kId, 2, kWaitMs));
  Settle();
  Advance(13000);
  ASSERT_TRUE(WaitLog("No answer to test menu request from module 12346"));
  ASSERT_TRUE(WaitOperation(CTRVSerialCommunication::kOpIdle));
  Advance(1000);
  ASSERT_TRUE(WaitLog("Sent CTrvSubscriptionBlock (availability)"));
  EXPECT_EQ(m_listener.Count("added " + kModuleId + " R410K 1.0 1.0 " + kModuleId + " ABCD1234"),
            0);
}

// The tick chose the test menu's time-out by the state it read without the
// lock: a readout that a lost connection ended in that gap is not taken up
// again.
TEST_F(EngineTest, TestMenuTimeOutAfterALossInTheGapStartsNothing) {
  m_sim->InjectModuleFault(CentralUnitSim::ModuleFault::kReject);
  SetDword("ComPort", 1);
  StartEngine();
  ASSERT_TRUE(WaitLog("Ignoring received CTrvTestMenuBlock with data Test menu!"));
  Settle();
  m_gap.Arm("test-menu time-out");
  ASSERT_TRUE(m_gap.WaitReached());
  Advance(13000);
  m_engine->OnConnectionLost();
  m_gap.Release();
  // The unit's next block is handled once the tick is done.
  m_sim->Send(CTrvBaseBlock(0x55));
  ASSERT_TRUE(WaitLog("Unknown message received (message id: 0x55)"));
  EXPECT_EQ(LogCount("No answer to test menu request"), 0);
}

TEST_F(EngineTest, ModuleReadRequestsTheAreaInBlocksWithProgress) {
  const std::string memory = Pattern(0xA4, 1);
  m_sim->SetModuleMemory("12345", 0x100, memory);
  Connect();
  ASSERT_TRUE(m_engine->GetParameters(kModuleId));
  ASSERT_TRUE(m_listener.Wait("parameters " + kModuleId));
  // The unit records a request once it has answered it.
  for (int i = 0; i < 1000 && Mailed(m_sim->Received(), CTrvMemoryBlock::kId, "12345").size() < 4;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto image = m_listener.Image(kModuleId);
  EXPECT_EQ(image.first, 0x100u);
  EXPECT_EQ(image.second, memory);
  std::vector<std::string> progress;
  for (const std::string& e : m_listener.Events())
    if (e.rfind("STATUS_INFO_TRV_CU_PARAMETER_READ", 0) == 0) progress.push_back(e);
  EXPECT_EQ(progress, (std::vector<std::string>{
                          "STATUS_INFO_TRV_CU_PARAMETER_READ",
                          "STATUS_INFO_TRV_CU_PARAMETER_READ (0%)",
                          "STATUS_INFO_TRV_CU_PARAMETER_READ (39%)",
                          "STATUS_INFO_TRV_CU_PARAMETER_READ (78%)",
                          "STATUS_INFO_TRV_CU_PARAMETER_READ_SUCCESS"}));
  std::vector<std::string> requests;
  for (const CTrvBaseBlock& b : Mailed(m_sim->Received(), CTrvMemoryBlock::kId, "12345")) {
    const CTrvMemoryBlock r(b);
    EXPECT_EQ(r.GetModuleAddress(), "12345");
    char text[48];
    if (r.GetOperation() == CTrvMemoryBlock::kOpRequestArea) {
      std::snprintf(text, sizeof text, "area");
    } else {
      std::snprintf(text, sizeof text, "%u:%X-%X", r.GetBlockNumber(), r.GetStartAddress(),
                    r.GetEndAddress());
    }
    requests.push_back(text);
  }
  EXPECT_EQ(requests,
            (std::vector<std::string>{"area", "1:100-13F", "2:140-17F", "3:180-1A3"}));
  EXPECT_EQ(m_engine->GetOperationState(), CTRVSerialCommunication::kOpIdle);
}

TEST_F(EngineTest, ModuleReadFaults) {
  struct Case {
    const char* name;
    CentralUnitSim::ModuleFault fault;
    int times;
    int timeouts;  // clock steps of 13 s the read waits through
    bool succeeds;
    const char* log;
  };
  const Case cases[] = {
      {"one lost answer", CentralUnitSim::ModuleFault::kNoAnswer, 1, 1, true,
       "No answer from module 12345 (block 0). Asking again (1 of 2)."},
      {"three lost answers", CentralUnitSim::ModuleFault::kNoAnswer, 3, 3, false,
       "No answer from module 12345 (block 0). Read failed."},
      {"rejected", CentralUnitSim::ModuleFault::kReject, 1, 0, false,
       "Request for parameter memory area failed, bad answer status 0xe"},
      // A block that adds no byte is asked again like one that did not come;
      // a unit that only ever sends empty blocks ends the read.
      {"one empty block", CentralUnitSim::ModuleFault::kEmptyBlock, 1, 0, true,
       "Empty block from module 12345 (block 1). Asking again (1 of 2)."},
      {"three empty blocks", CentralUnitSim::ModuleFault::kEmptyBlock, 3, 0, false,
       "Empty block from module 12345 (block 1). Read failed."},
      // The frame's own check passed: a record's loose checksum fails nothing.
      {"a record with a wrong checksum", CentralUnitSim::ModuleFault::kLooseChecksum, 1, 0, true,
       "expected; taken as received"},
  };
  m_sim->SetModuleMemory("12345", 0x100, Pattern(0x80, 3));
  Connect();
  int failures = 0;
  int successes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_sim->InjectModuleFault(c.fault, c.times);
    const int noAnswers = LogCount("No answer from module 12345");
    ASSERT_TRUE(m_engine->GetParameters(kModuleId));
    for (int i = 0; i < c.timeouts; ++i) {
      Settle();
      const size_t mails = Mails();
      Advance(13000);
      ASSERT_TRUE(WaitLog("No answer from module 12345", noAnswers + i + 1));
      // The request asked again is on the line before the clock moves on.
      if (c.succeeds || i + 1 < c.timeouts) {
        ASSERT_TRUE(m_sim->WaitFrames(CTrvMailBlock::kId, mails + 1, kWaitMs));
      }
    }
    if (c.succeeds) {
      ASSERT_TRUE(m_listener.Wait("parameters " + kModuleId, ++successes));
    } else {
      ASSERT_TRUE(m_listener.Wait("parameters failed " + kModuleId, ++failures));
      EXPECT_TRUE(m_listener.Wait("STATUS_INFO_TRV_CU_PARAMETER_READ_FAILURE", failures));
    }
    EXPECT_TRUE(WaitLog(c.log));
    ASSERT_TRUE(WaitOperation(CTRVSerialCommunication::kOpIdle));
    Settle();
  }
}

TEST_F(EngineTest, CorruptBlockFailsTheRead) {
  m_sim->SetModuleMemory("12345", 0x100, Pattern(0x80, 5));
  Connect();
  // A corrupt second block.
  m_sim->SetHandler(CTrvMailBlock::kId, [](CentralUnitSim& s, const CTrvBaseBlock& b) {
    const CTrvBaseBlock nested = CTrvMailBlock(b).GetNestedBlock();
    if (nested.GetMessageId() == CTrvMemoryBlock::kId && CTrvMemoryBlock(nested).GetBlockNumber() == 2)
      s.InjectModuleFault(CentralUnitSim::ModuleFault::kCorrupt);
    s.HandleMail(b);
  });
  ASSERT_TRUE(m_engine->GetParameters(kModuleId));
  ASSERT_TRUE(m_listener.Wait("parameters failed " + kModuleId));
  EXPECT_EQ(LogCount("Bad hex data."), 1);
  EXPECT_EQ(m_listener.Count("parameters " + kModuleId), 0);
}

TEST_F(EngineTest, ModuleWriteOfSevenLinesRunsTheRequestSequence) {
  m_sim->SetModuleMemory("12345", 0x100, Pattern(0x300, 7));
  Connect();
  const std::string data = Pattern(7 * 80, 9);
  ASSERT_TRUE(m_engine->SetParameters(kModuleId, ImageOf(0x100, data)));
  ASSERT_TRUE(m_listener.Wait("set " + kModuleId + " STATUS_INFO_TRV_CU_PARAMETER_WRITE_SUCCESS"));
  // The unit records a request once it has answered it.
  for (int i = 0; i < 1000 && Mailed(m_sim->Received(), CTrvMemoryBlock::kId, "12345").size() < 14;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<std::string> codes;
  std::vector<CTrvMemoryBlock> blocks;
  for (const CTrvBaseBlock& b : Mailed(m_sim->Received(), CTrvMemoryBlock::kId, "12345")) {
    codes.push_back(Describe(CTrvMemoryBlock(b)));
    if (CTrvMemoryBlock(b).GetOperation() == CTrvMemoryBlock::kOpDataTransfer)
      blocks.emplace_back(b);
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"5", "1", "9", "2(0)", "0", "0", "0", "0", "0",
                                             "2(5)", "0", "0", "2(7)", "3"}));
  ASSERT_EQ(blocks.size(), 7u);
  std::list<std::string> lines;
  ImageOf(0x100, data).GetLines(lines);
  EXPECT_EQ(blocks[0].GetData(), lines.front() + ":00000001FF");
  EXPECT_EQ(blocks[6].GetBlockNumber(), 7u);
  std::vector<std::string> progress;
  for (const std::string& e : m_listener.Events())
    if (e.rfind("STATUS_INFO_TRV_CU_PARAMETER_WRITE", 0) == 0) progress.push_back(e);
  EXPECT_EQ(progress, (std::vector<std::string>{
                          "STATUS_INFO_TRV_CU_PARAMETER_WRITE",
                          "STATUS_INFO_TRV_CU_PARAMETER_WRITE (12%)",
                          "STATUS_INFO_TRV_CU_PARAMETER_WRITE (25%)",
                          "STATUS_INFO_TRV_CU_PARAMETER_WRITE (37%)",
                          "STATUS_INFO_TRV_CU_PARAMETER_WRITE (50%)",
                          "STATUS_INFO_TRV_CU_PARAMETER_WRITE (75%)"}));
  std::string expected = Pattern(0x300, 7);
  expected.replace(0, data.size(), data);
  EXPECT_EQ(m_sim->ModuleMemory("12345"), expected);
  // Read back over the wire.
  Settle();
  ASSERT_TRUE(m_engine->GetParameters(kModuleId));
  ASSERT_TRUE(m_listener.Wait("parameters " + kModuleId));
  EXPECT_EQ(m_listener.Image(kModuleId).second, expected);
}

TEST_F(EngineTest, ModuleWriteFailures) {
  struct Case {
    const char* name;
    CentralUnitSim::ModuleFault fault;
    bool timeout;
    const char* log;
  };
  const Case cases[] = {
      {"permission refused", CentralUnitSim::ModuleFault::kReject, false,
       "Permission not granted (transfer status = 0xe)."},
      {"no answer", CentralUnitSim::ModuleFault::kNoAnswer, true,
       "No answer from module 12345 (write state 2, block 0). Write failed."},
  };
  const std::string before = Pattern(0x100, 2);
  m_sim->SetModuleMemory("12345", 0x100, before);
  Connect();
  int failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_sim->InjectModuleFault(c.fault);
    ASSERT_TRUE(m_engine->SetParameters(kModuleId, ImageOf(0x100, Pattern(0x40, 4))));
    if (c.timeout) {
      Settle();
      Advance(12900);
      Settle();
      EXPECT_EQ(LogCount(c.log), 0);
      Advance(100);
    }
    ASSERT_TRUE(m_listener.Wait(
        "set failed " + kModuleId + " STATUS_INFO_TRV_CU_PARAMETER_WRITE_FAILED", ++failures));
    EXPECT_TRUE(WaitLog(c.log));
    ASSERT_TRUE(WaitOperation(CTRVSerialCommunication::kOpIdle));
    Settle();
  }
  EXPECT_EQ(m_sim->ModuleMemory("12345"), before);
}

TEST_F(EngineTest, ModuleWriteRefusedAtEachStepEndsWithThatStepsLine) {
  // A seven-line write asks 14 requests: 5, 1, 9, 2(0), five blocks, 2(5),
  // two blocks, 2(7), 3. The request at the given place is refused.
  struct Case {
    size_t request;
    const char* log;
  };
  const Case cases[] = {
      {1, "Preparation request rejected (transfer status = 0xe)."},
      {2, "Preparation failed (transfer status = 0xe)."},
      {3, "Transfer error (transfer status = 0xe)."},
      {4, "Data transfer failed (transfer status = 0xe)."},
      {12, "Transfer error (transfer status = 0xe)."},
      {13, "Error in downloaded data / download failed (transfer status = 0xe)."},
  };
  const std::string before = Pattern(0x300, 7);
  m_sim->SetModuleMemory("12345", 0x100, before);
  Connect();
  int failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto seen = std::make_shared<size_t>(0);
    const size_t refused = c.request;
    m_sim->SetHandler(CTrvMailBlock::kId, [seen, refused](CentralUnitSim& s,
                                                          const CTrvBaseBlock& b) {
      const CTrvBaseBlock nested = CTrvMailBlock(b).GetNestedBlock();
      if (nested.GetMessageId() == CTrvMemoryBlock::kId && (*seen)++ == refused)
        s.InjectModuleFault(CentralUnitSim::ModuleFault::kReject);
      s.HandleMail(b);
    });
    const int logged = LogCount(c.log);
    ASSERT_TRUE(m_engine->SetParameters(kModuleId, ImageOf(0x100, Pattern(7 * 80, 9))));
    ASSERT_TRUE(m_listener.Wait(
        "set failed " + kModuleId + " STATUS_INFO_TRV_CU_PARAMETER_WRITE_FAILED", ++failures));
    EXPECT_TRUE(WaitLog(c.log, logged + 1));
    ASSERT_TRUE(WaitOperation(CTRVSerialCommunication::kOpIdle));
    Settle();
  }
  EXPECT_EQ(m_listener.Count("set " + kModuleId + " STATUS_INFO_TRV_CU_PARAMETER_WRITE_SUCCESS"),
            0);
  EXPECT_EQ(m_sim->ModuleMemory("12345"), before);
}

TEST_F(EngineTest, ReadsWhileBusyQueueAndRunInOrderAndWritesAreRefused) {
  SetString("PagerNumber", "12345678");
  m_sim->SetModuleMemory("12345", 0x100, Pattern(0x50, 6));
  Connect();
  m_sim->PlacePager("555", 3, PagerImage());
  Advance(1100);
  ASSERT_TRUE(m_listener.Wait("parameters 12345678"));
  Settle();
  // A module write that waits for its permission keeps the engine busy.
  m_sim->InjectModuleFault(CentralUnitSim::ModuleFault::kNoAnswer);
  ASSERT_TRUE(m_engine->SetParameters(kModuleId, ImageOf(0x100, Pattern(0x10, 1))));
  // The announced pager needs no line: its image answers at once.
  const int pagerReads = m_listener.Count("parameters 12345678");
  ASSERT_TRUE(m_engine->GetParameters("12345678"));
  EXPECT_EQ(m_listener.Count("parameters 12345678"), pagerReads + 1);
  ASSERT_TRUE(m_engine->GetParameters(kModuleId));
  ASSERT_TRUE(m_engine->GetParameters(kModuleId));  // already waiting: once
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(m_engine->GetParameters("gone" + std::to_string(i)));
  EXPECT_FALSE(m_engine->GetParameters("one too many"));
  EXPECT_EQ(m_engine->GetPendingReads().size(), 16u);
  EXPECT_EQ(m_engine->GetPendingReads().front(), kModuleId);
  // A second write is refused at once and told so.
  EXPECT_FALSE(m_engine->SetParameters("12345678", ImageOf(0, PagerImage())));
  EXPECT_EQ(m_listener.Count("set failed 12345678 STATUS_INFO_TRV_CU_PARAMETER_WRITE_FAILED"), 1);
  EXPECT_EQ(LogCount("CTRVSerialCommunication::SetParameters - Busy, can't write."), 1);

  Settle();
  Advance(13000);
  ASSERT_TRUE(m_listener.Wait("set failed " + kModuleId + " STATUS_INFO_TRV_CU_PARAMETER_WRITE_FAILED"));
  // One pending read a tick: the module is read, then every device that has
  // gone is failed.
  ASSERT_TRUE(WaitOperation(CTRVSerialCommunication::kOpIdle));
  Advance(1000);
  ASSERT_TRUE(m_listener.Wait("parameters " + kModuleId));
  for (int i = 0; i < 15; ++i) {
    Settle();
    Advance(1000);
    ASSERT_TRUE(m_listener.Wait("parameters failed gone" + std::to_string(i)));
  }
  EXPECT_TRUE(m_engine->GetPendingReads().empty());
  EXPECT_EQ(m_listener.Count("parameters failed one too many"), 0);
  std::vector<std::string> order;
  for (const std::string& e : m_listener.Events())
    if (e == "parameters 12345678" || e == "parameters " + kModuleId || e == "parameters failed gone0")
      order.push_back(e);
  EXPECT_EQ(order, (std::vector<std::string>{"parameters 12345678", "parameters 12345678",
                                             "parameters " + kModuleId,
                                             "parameters failed gone0"}));
}

// A pager that comes into the rack while a module is read is read between
// the module's blocks: the module's read is set aside, the pager is read and
// announced, and the module's read goes on from its next block with what it
// had, its image whole. While it is set aside the engine is busy for
// requests: a write is refused, a read waits.
TEST_F(EngineTest, APagerArrivingDuringAModuleReadIsReadBetweenItsBlocks) {
  SetString("PagerNumber", "12345678");
  const std::string memory = Pattern(0x200, 4);
  m_sim->SetModuleMemory("12345", 0x100, memory);
  Connect();
  // The pager comes in while the unit answers the module's third block.
  auto requests = std::make_shared<int>(0);
  m_sim->SetHandler(CTrvMailBlock::kId, [requests](CentralUnitSim& s, const CTrvBaseBlock& b) {
    const CTrvBaseBlock nested = CTrvMailBlock(b).GetNestedBlock();
    if (nested.GetMessageId() == CTrvMemoryBlock::kId && ++*requests == 3)
      s.PlacePager("555", 3, PagerImage());
    s.HandleMail(b);
  });
  ASSERT_TRUE(m_engine->GetParameters(kModuleId));
  ASSERT_TRUE(WaitLog("Read of module 12345 set aside before block 3: a pager in the rack is read first."));
  EXPECT_FALSE(m_engine->SetParameters(kModuleId, ImageOf(0x100, Pattern(0x10, 1))));
  EXPECT_EQ(m_listener.Count("set failed " + kModuleId + " STATUS_INFO_TRV_CU_PARAMETER_WRITE_FAILED"), 1);
  ASSERT_TRUE(m_engine->GetParameters(kModuleId));
  EXPECT_EQ(m_engine->GetPendingReads(), std::deque<std::string>{kModuleId});
  Advance(1100);  // the supervision reads the pager
  ASSERT_TRUE(m_listener.Wait("added 12345678 57x N/A 1.1 12345678 DEADBEEF"));
  Settle();
  Advance(1100);  // and then the module's read goes on
  ASSERT_TRUE(WaitLog("Read of module 12345 goes on with block 3."));
  ASSERT_TRUE(m_listener.Wait("parameters " + kModuleId));
  std::vector<std::string> order;
  for (const std::string& e : m_listener.Events())
    if (e.rfind("added 12345678 ", 0) == 0 || e == "parameters " + kModuleId) order.push_back(e);
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], "added 12345678 57x N/A 1.1 12345678 DEADBEEF");
  const auto image = m_listener.Image(kModuleId);
  EXPECT_EQ(image.first, 0x100u);
  EXPECT_EQ(image.second, memory);
  std::vector<std::string> blocks;
  for (const CTrvBaseBlock& b : Mailed(m_sim->Received(), CTrvMemoryBlock::kId, "12345")) {
    const CTrvMemoryBlock r(b);
    if (r.GetOperation() == CTrvMemoryBlock::kOpReadBlock)
      blocks.push_back(std::to_string(r.GetBlockNumber()));
  }
  // Each block once; the read that waited comes after.
  ASSERT_GE(blocks.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(blocks.begin(), blocks.begin() + 8),
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));
}

TEST_F(EngineTest, WriteAskedForDuringARackScanStartsWhenTheScanEnds) {
  SetString("Rack", "555");
  SetString("RackPosStr", "4");
  m_sim->SetModuleMemory("12345", 0x100, Pattern(0x40, 8));
  Connect();
  m_sim->InjectPagerFault(CentralUnitSim::PagerFault::kNoAnswer);
  AdvanceToNextMail(15500);
  ASSERT_EQ(m_engine->GetOperationState(), CTRVSerialCommunication::kOpRackScan);
  const std::string data = Pattern(0x20, 11);
  ASSERT_TRUE(m_engine->SetParameters(kModuleId, ImageOf(0x100, data)));
  EXPECT_EQ(LogCount("Ongoing rack pos scan. Parameters will be written in a little while..."), 1);
  // Only one write waits.
  EXPECT_FALSE(m_engine->SetParameters(kModuleId, ImageOf(0x100, data)));
  EXPECT_EQ(m_listener.Count("set failed " + kModuleId + " STATUS_INFO_TRV_CU_PARAMETER_WRITE_FAILED"), 1);
  Advance(10000);  // the scan times out
  ASSERT_TRUE(WaitLog("Rack pos scan timeout."));
  Settle();
  Advance(1000);
  ASSERT_TRUE(WaitLog("Starting defered parameter write..."));
  ASSERT_TRUE(m_listener.Wait("set " + kModuleId + " STATUS_INFO_TRV_CU_PARAMETER_WRITE_SUCCESS"));
  std::string expected = Pattern(0x40, 8);
  expected.replace(0, data.size(), data);
  EXPECT_EQ(m_sim->ModuleMemory("12345"), expected);
}

// A pager that leaves the rack while it is written ends its write at once,
// failed, told before its removal: its remaining blocks are never sent, and
// back in the rack it holds what it held. (The write went on: on the pager's
// return it was written, after the device handler had answered it as failed
// at the device's Logout.) Another pager leaving ends nothing: the write runs
// on and completes.
struct DepartureDuringWrite {
  const char* name;
  uint8_t leaves;  // the rack position of the pager that leaves
  bool writeEnds;
};
void PrintTo(const DepartureDuringWrite& c, std::ostream* out) { *out << c.name; }

class PagerDepartureDuringWrite : public EngineTest,
                                  public ::testing::WithParamInterface<DepartureDuringWrite> {
 protected:
  // The pager write blocks (preparation, data, end) mailed so far; the
  // acknowledgements of read data carry a status, read requests their
  // control.
  size_t WriteBlocks() const {
    size_t count = 0;
    for (const CTrvBaseBlock& nested :
         Mailed(m_sim->Received(), CTrvMobileMemoryBlock::kId, "555")) {
      const CTrvMobileMemoryBlock block(nested);
      if (!block.HasField(0x71) && block.GetControl() != CTrvMobileMemoryBlock::kControlRead)
        ++count;
    }
    return count;
  }
};

INSTANTIATE_TEST_SUITE_P(
    Rack, PagerDepartureDuringWrite,
    ::testing::Values(DepartureDuringWrite{"TheWrittenPagerLeaves", 3, true},
                      DepartureDuringWrite{"AnotherPagerLeaves", 4, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(PagerDepartureDuringWrite, EndsTheWriteOnlyOfThePagerThatLeft) {
  const DepartureDuringWrite& c = GetParam();
  // 12345678 by its number at 555:3, 12345679 by its place at 555:4.
  SetString("PagerNumber", "12345678");
  SetString("Rack", "555");
  SetString("RackPosStr", "4");
  Connect();
  PlaceAndRead("555", 3);
  std::string other = PagerImage();
  other[0x12] = 0x79;
  m_sim->PlacePager("555", 4, other);
  ASSERT_TRUE(m_listener.Wait("STATUS_INFO_TRV_PAGER_FOUND (12345679 : 555 : 4)"));
  Advance(1100);
  ASSERT_TRUE(m_listener.Wait("parameters 12345679"));
  Settle();
  ASSERT_TRUE(WaitOperation(CTRVSerialCommunication::kOpIdle));
  ASSERT_EQ(m_engine->GetAnnouncedPagers().size(), 2u);

  const std::string held = PagerImage();
  std::string written = held;
  written.replace(0x40, 3, "abc");
  // The preparation goes unanswered: the write waits for its time-out.
  m_sim->InjectPagerFault(CentralUnitSim::PagerFault::kNoAnswer);
  const size_t mails = Mails();
  ASSERT_TRUE(m_engine->SetParameters("12345678", ImageOf(0, written)));
  ASSERT_TRUE(m_sim->WaitFrames(CTrvMailBlock::kId, mails + 1, kWaitMs));
  Settle();
  ASSERT_EQ(m_engine->GetOperationState(), CTRVSerialCommunication::kOpPagerWrite);

  const std::string leaving = c.leaves == 3 ? "12345678" : "12345679";
  const std::string place = " : 555 : " + std::to_string(c.leaves) + ")";
  const std::string failed = "set failed 12345678 STATUS_INFO_TRV_PAGER_PARAMETER_WRITE_FAILED";
  const std::string succeeded = "set 12345678 STATUS_INFO_TRV_PAGER_PARAMETER_WRITE_SUCCESS";
  const std::string image = m_sim->PagerImage("555", c.leaves);
  m_sim->RemovePager("555", c.leaves);
  ASSERT_TRUE(m_listener.Wait("removed " + leaving));
  const size_t blocks = WriteBlocks();
  if (c.writeEnds) {
    const std::vector<std::string> events = m_listener.Events();
    EXPECT_LT(std::find(events.begin(), events.end(), failed) - events.begin(),
              std::find(events.begin(), events.end(), "removed " + leaving) - events.begin())
        << "the write's end is told before the removal";
    EXPECT_EQ(m_engine->GetOperationState(), CTRVSerialCommunication::kOpIdle);
  }

  // The pager comes back, and the write's time-out passes.
  m_sim->PlacePager("555", c.leaves, image);
  ASSERT_TRUE(m_listener.Wait("STATUS_INFO_TRV_PAGER_FOUND (" + leaving + place, 2));
  Settle();
  Advance(13000);
  if (!c.writeEnds) {
    ASSERT_TRUE(m_listener.Wait(succeeded));
  }
  Settle();
  Advance(1100);  // the returned pager is read again
  EXPECT_TRUE(m_listener.Wait("parameters " + leaving, 2));
  Settle();
  EXPECT_EQ(m_listener.Count(failed), c.writeEnds ? 1 : 0);
  EXPECT_EQ(m_listener.Count(succeeded), c.writeEnds ? 0 : 1);
  EXPECT_EQ(m_sim->PagerImage("555", 3) == written, !c.writeEnds);
  EXPECT_EQ(m_sim->PagerImage("555", 3) == held, c.writeEnds);
  if (c.writeEnds) {
    EXPECT_EQ(WriteBlocks(), blocks) << "no write block after the pager left";
    EXPECT_EQ(LogCount("Aborting parameter write due to device removal from rack"), 1);
  } else {
    EXPECT_EQ(LogCount("Aborting parameter write"), 0);
  }
  EXPECT_EQ(m_engine->GetAnnouncedPagers().size(), 2u);
}
