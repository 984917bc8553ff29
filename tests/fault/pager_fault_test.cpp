// The pager device side when the central unit misbehaves: the unit unplugged
// and plugged back (a new pseudo-terminal behind the same COM link), unplugged
// in the middle of a module read, a module write, a pager read and a pager
// write, every frame refused, garbage, half frames and slow answers. The
// device handler runs over its real engine and port against the simulated
// central unit; time passes through the clock seam.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Registry.h"
#include "pager_handler/DH.h"
#include "pager_handler/TRVSerialCommunication.h"
#include "pager_handler/TrvBlocks.h"
#include "pager_handler/TrvStream.h"
#include "platform/clock.h"
#include "sim/central_unit.h"
#include "sim/pty.h"
#include "tests/support/pager_defs_fixture.h"
#include "tests/support/pager_sender_lines.h"
#include "sim/proc.h"
#include "tests/support/wait_until.h"

namespace pager_fault_test {
namespace {

using qvn::platform::testing::AdvanceClock;
using qvn::sim::CentralUnitSim;

constexpr int kCom = 1;
constexpr uint32_t kRetryPauseMs = 5000;  // the port's pause between attempts to open
const std::string kModule = "C12-ABCD1234";
const std::string kPager = "12345678";
const std::string kRack = "555";
constexpr uint8_t kRackPos = 3;
const std::string kModuleLogin = "login " + kModule + " ABCD1234 " + kModule + " R410K 2.3 1.0";
const std::string kPagerLogin = "login " + kPager + " 00000000 " + kPager + " 57x N/A 1.1";
const std::string kModuleLogout = "logout " + kModule + " ABCD1234 " + kModule + " R410K";
const std::string kPagerLogout = "logout " + kPager + " 00000000 " + kPager + " 57x";

std::string Encoded(const CTrvBaseBlock& block) {
  CCircularBuffer out(64);
  block.Encode(out);
  return out.PeekString(out.GetLength());
}

// What the device handler sends the application, one line per call, kept in
// order for counting (nothing is taken away by waiting).
class EventSender : public qvn::test::PagerSenderLines {
 public:
  void SendProgressInfo(const std::string&, const std::string&) override {}

  // Events that begin with `prefix`.
  int Count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return CountLocked(prefix);
  }
  bool WaitCount(const std::string& prefix, int n = 1, int timeoutMs = 20000) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return CountLocked(prefix) >= n; });
  }
  // Logins, logouts, values and responses in order (statuses left out).
  std::vector<std::string> DeviceEvents() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    for (const std::string& e : m_events)
      if (e.rfind("status ", 0) != 0) out.push_back(e.substr(0, e.find(' ', e.find(' ') + 1)));
    return out;
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string all;
    for (const std::string& e : m_events) all += e + "\n";
    return all;
  }

 private:
  void Line(const std::string& line) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(line);
    m_changed.notify_all();
  }
  int CountLocked(const std::string& prefix) const {
    return static_cast<int>(std::count_if(m_events.begin(), m_events.end(), [&](const auto& e) {
      return e.rfind(prefix, 0) == 0;
    }));
  }
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_events;
};

class PagerFault : public qvn::test::DefFolderTest {
 protected:
  void SetUp() override {
    DefFolderTest::SetUp();
    CopySample("pager_57x.def");
    CopySample("module_r410k.def");
    CRegistry reg(HKEY_LOCAL_MACHINE, kTrvSettingsKey);
    reg.SetDword("ComPort", kCom);
    reg.SetString("PagerNumber", kPager.c_str());
    ASSERT_NO_FATAL_FAILURE(Plug(false));
    m_dh = std::make_unique<CDH>(&m_sender, [this](ICommunicationListener* listener) {
      auto engine = std::make_unique<CTRVSerialCommunication>(listener);
      m_engine = engine.get();
      return engine;
    });
    m_dh->Start();
  }
  void TearDown() override {
    m_dh.reset();
    m_sim.reset();
    m_ptys.clear();
    qvn::platform::testing::ResetClock();
    DefFolderTest::TearDown();
  }

  // A central unit with one R410K module (key number ABCD1234, 4 KiB of
  // parameter memory) on a new terminal behind the COM link; with `retry`
  // the clock reaches the port's next attempt to open.
  void Plug(bool retry) {
    m_ptys.push_back(std::make_unique<qvn::sim::Pty>());
    qvn::sim::Pty& pty = *m_ptys.back();
    ASSERT_TRUE(pty.Ok());
    ASSERT_TRUE(pty.LinkAsComPort(kCom));
    m_sim = std::make_unique<CentralUnitSim>(pty.MasterFd());
    m_sim->AddModule("12345", 0x65, "2.3");
    m_sim->SetModuleKeyNumber("12345", "ABCD1234");
    m_sim->SetModuleMemory("12345", 0x100, qvn::sim::SampleModuleMemory());
    // A pager in the rack stays there while the unit is away.
    if (!m_pagerImage.empty()) m_sim->PlacePager(kRack, kRackPos, m_pagerImage, false);
    ASSERT_TRUE(m_sim->Start());
    if (retry) AdvanceClock(kRetryPauseMs);
  }
  // The cable is pulled: the unit's side of the terminal goes away.
  void Unplug() {
    m_sim->Stop();
    m_pagerImage = m_sim->PagerImage(kRack, kRackPos);
    m_ptys.back()->CloseMaster();
  }
  qvn::sim::Pty& CurrentPty() { return *m_ptys.back(); }

  // Advances the clock a second at a time until `what` has been sent `n`
  // times in all; false after `seconds`.
  bool TickUntil(const std::string& what, int n, int seconds) {
    for (int i = 0; i < seconds; ++i) {
      if (m_sender.WaitCount(what, n, 300)) return true;
      AdvanceClock(1000);
    }
    return m_sender.Count(what) >= n;
  }
  bool TickUntilIdle(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      if (qvn::test::WaitUntil([&] { return Engine().GetOperationState() ==
                                            CTRVSerialCommunication::kOpIdle; },
                               std::chrono::milliseconds(300)))
        return Idle();
      AdvanceClock(1000);
    }
    return false;
  }
  bool TickUntilLogged(const std::string& text, int n, int seconds) {
    for (int i = 0; i < seconds; ++i) {
      if (qvn::test::WaitUntil([&] { return Logged(text) >= n; }, std::chrono::milliseconds(300)))
        return true;
      AdvanceClock(1000);
    }
    return Logged(text) >= n;
  }

  // The pager placed in the rack is found by an absent question at a tick,
  // read, announced, logged in and kept with its image.
  void PlaceAndAnnouncePager(int logins) {
    m_sim->PlacePager(kRack, kRackPos, qvn::sim::SamplePagerMemory(0x12345678));
    ASSERT_TRUE(TickUntil(kPagerLogin, logins, 60)) << m_sender.All();
    const std::string kept = "device id: '" + kPager + "', data length: 256";
    ASSERT_TRUE(qvn::test::WaitUntil([&] { return Logged(kept) >= logins; }));
  }
  void StartWithBoth() {
    ASSERT_TRUE(m_sender.WaitCount(kModuleLogin)) << m_sender.All();
    ASSERT_NO_FATAL_FAILURE(PlaceAndAnnouncePager(1));
  }
  CTRVSerialCommunication& Engine() { return *m_engine; }
  // The module read through the handler, its values sent.
  void ReadModule(int reads) {
    ASSERT_TRUE(qvn::test::WaitUntil([&] { return m_dh->GetParameters(kModule); }));
    ASSERT_TRUE(TickUntil("values " + kModule, reads, 40)) << m_sender.All() << AllLog();
  }
  // A module write answered ok, its byte in the unit's memory.
  void WriteModule(uint32_t request, int channel) {
    ASSERT_TRUE(m_dh->SetParameters(kModule, request, {{"Channel", std::to_string(channel)}},
                                    false));
    ASSERT_TRUE(TickUntil("response " + kModule + " " + std::to_string(request) + " ok", 1, 40))
        << m_sender.All();
    EXPECT_EQ(m_sim->ModuleMemory("12345")[0x20], static_cast<char>(channel));
  }
  // Nothing of the engine is busy: no transfer runs and no read waits.
  bool Idle() {
    return qvn::test::WaitUntil([&] {
      return Engine().GetOperationState() == CTRVSerialCommunication::kOpIdle &&
             Engine().GetPendingReads().empty();
    });
  }

  // One second passes without anything from the unit but its answers: the
  // clock moves, and whatever the program sent for the new time is
  // acknowledged and taken in before the next second.
  void QuietSecond() {
    ASSERT_TRUE(qvn::platform::testing::AdvanceClockAndSettle(1000));
    ASSERT_TRUE(qvn::test::WaitUntil([&] { return !Engine().AwaitsAcknowledgement(); }));
    ASSERT_TRUE(qvn::platform::testing::SettleClock());
  }

  // Waits until nothing has crossed the line for 300 ms and no frame of the
  // program awaits its acknowledgement.
  bool LineQuiet() {
    size_t units = SIZE_MAX;
    return qvn::test::WaitUntil([&] {
      const size_t now = m_sim->Received().size();
      const bool quiet = now == units && !Engine().AwaitsAcknowledgement();
      units = now;
      if (!quiet) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return quiet;
    });
  }

  std::vector<std::unique_ptr<qvn::sim::Pty>> m_ptys;
  std::unique_ptr<CentralUnitSim> m_sim;
  std::string m_pagerImage;  // the rack's pager while the unit is unplugged
  EventSender m_sender;
  std::unique_ptr<CDH> m_dh;
  CTRVSerialCommunication* m_engine = nullptr;  // owned by m_dh
};

// Unplugged while idle with the module and a pager logged in: the read error
// is logged, the port waits between attempts to open without spinning, the
// silence declares the unit lost and logs both devices out; plugged back, the
// module and (once found in the rack again) the pager log in and a write works.
TEST_F(PagerFault, UnplugLogsOutAndBackLogsIn) {
  ASSERT_NO_FATAL_FAILURE(StartWithBoth());
  Unplug();
  ASSERT_TRUE(qvn::test::WaitUntil([] { return Logged("Serious problems reading from comport"); }));
  ASSERT_TRUE(TickUntil("status STATUS_INFO_TRV_COM_PORT_FAILED", 1, 10));
  ASSERT_TRUE(TickUntil(kPagerLogout, 1, 25)) << m_sender.All();
  ASSERT_TRUE(m_sender.WaitCount(kModuleLogout));
  EXPECT_EQ(m_sender.Count("status STATUS_INFO_TRV_CU_UNIT_LOST"), 1);

  const double cpu = qvn::sim::OwnProcessCpuMs();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the measuring window
  EXPECT_LT(qvn::sim::OwnProcessCpuMs() - cpu, 50) << "busy while the unit is gone";

  ASSERT_NO_FATAL_FAILURE(Plug(true));
  ASSERT_TRUE(m_sender.WaitCount(kModuleLogin, 2)) << m_sender.All();
  ASSERT_NO_FATAL_FAILURE(PlaceAndAnnouncePager(2));
  ASSERT_NO_FATAL_FAILURE(WriteModule(31, 9));
  EXPECT_EQ(m_sender.DeviceEvents(),
            (std::vector<std::string>{"login " + kModule, "login " + kPager,
                                      "logout " + kPager, "logout " + kModule,
                                      "login " + kModule, "login " + kPager,
                                      "response " + kModule}));
}

enum class Running { kModuleRead, kModuleWrite, kPagerRead, kPagerWrite };

struct UnplugCase {
  const char* name;
  Running running;
  bool backAtOnce;  // plugged back before the silence declares the unit lost
  const char* ended;  // what ends the cut transfer
};

class PagerUnplugDuringTransfer : public PagerFault,
                                  public ::testing::WithParamInterface<UnplugCase> {};

// Unplugged in the middle of a transfer (the unit has answered a few steps):
// the transfer ends as each case says (a write is answered exactly once), the
// engine is left idle, and the next request of the same kind works.
TEST_P(PagerUnplugDuringTransfer, RequestEndsAndTheNextWorks) {
  const UnplugCase& c = GetParam();
  ASSERT_TRUE(m_sender.WaitCount(kModuleLogin)) << m_sender.All();
  if (c.running != Running::kPagerRead) {
    ASSERT_NO_FATAL_FAILURE(PlaceAndAnnouncePager(1));
  }
  if (c.running == Running::kModuleWrite) {
    ASSERT_NO_FATAL_FAILURE(ReadModule(1));
  }

  // The unit answers `answered` mails, then the cable is pulled.
  std::atomic<int> mails{0};
  const int answered = c.running == Running::kModuleRead ? 4 : 3;
  m_sim->SetHandler(CTrvMailBlock::kId, [&mails, answered](CentralUnitSim& s,
                                                          const CTrvBaseBlock& b) {
    if (mails.fetch_add(1) < answered) s.HandleMail(b);
  });
  std::string response;
  switch (c.running) {
    case Running::kModuleRead:
      ASSERT_TRUE(m_dh->GetParameters(kModule));
      break;
    case Running::kModuleWrite:
      ASSERT_TRUE(m_dh->SetParameters(kModule, 41, {{"Channel", "7"}}, false));
      response = "response " + kModule + " 41 ";
      break;
    case Running::kPagerRead:
      m_sim->PlacePager(kRack, kRackPos, qvn::sim::SamplePagerMemory(0x12345678));
      break;
    case Running::kPagerWrite:
      ASSERT_TRUE(m_dh->SetParameters(kPager, 42, {{"Volume", "5"}}, false));
      response = "response " + kPager + " 42 ";
      break;
  }
  // A pager placed in the rack is read at a tick.
  bool stalled = false;
  for (int i = 0; i < 40 && !stalled; ++i) {
    stalled = qvn::test::WaitUntil([&] { return mails.load() > answered; },
                                   std::chrono::milliseconds(300));
    if (!stalled) AdvanceClock(1000);
  }
  ASSERT_TRUE(stalled);
  Unplug();
  ASSERT_TRUE(qvn::test::WaitUntil([] { return Logged("Serious problems reading from comport"); }));
  if (c.backAtOnce) {
    ASSERT_NO_FATAL_FAILURE(Plug(true));
    ASSERT_TRUE(qvn::test::WaitUntil([&] { return m_sim->CountSync(CTrvSyncBlock::kSyncRequest) > 0; }));
  }
  // Time passes until the cut transfer has ended.
  ASSERT_TRUE(TickUntil(c.ended, 1, 40)) << m_sender.All() << AllLog();
  ASSERT_TRUE(TickUntilIdle(40));

  if (!c.backAtOnce) {
    ASSERT_TRUE(TickUntil(kModuleLogout, 1, 25)) << m_sender.All();
    ASSERT_NO_FATAL_FAILURE(Plug(true));
  }
  ASSERT_TRUE(TickUntil(kModuleLogin, c.backAtOnce ? 1 : 2, 30)) << m_sender.All();
  switch (c.running) {
    case Running::kModuleRead:
      ASSERT_NO_FATAL_FAILURE(ReadModule(m_sender.Count("values " + kModule) + 1));
      break;
    case Running::kModuleWrite:
      ASSERT_NO_FATAL_FAILURE(ReadModule(m_sender.Count("values " + kModule) + 1));
      ASSERT_NO_FATAL_FAILURE(WriteModule(43, 9));
      break;
    case Running::kPagerRead:
    case Running::kPagerWrite:
      if (!c.backAtOnce || m_sender.Count(kPagerLogin) == 0 ||
          m_sender.Count(kPagerLogout) > 0) {
        ASSERT_NO_FATAL_FAILURE(
            PlaceAndAnnouncePager(m_sender.Count(kPagerLogin) + 1));
      }
      ASSERT_TRUE(m_dh->SetParameters(kPager, 44, {{"Volume", "6"}}, false));
      ASSERT_TRUE(TickUntil("response " + kPager + " 44 ok", 1, 40)) << m_sender.All();
      EXPECT_EQ(static_cast<uint8_t>(m_sim->PagerImage(kRack, kRackPos)[0x10]) & 0x1C, 6 << 2);
      break;
  }
  if (!response.empty()) {
    EXPECT_EQ(m_sender.Count(response), 1) << m_sender.All();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, PagerUnplugDuringTransfer,
    ::testing::Values(
        // Asked again and read from the unit that came back.
        UnplugCase{"ModuleReadBackAtOnce", Running::kModuleRead, true,
                   "status STATUS_INFO_TRV_CU_PARAMETER_READ_SUCCESS"},
        UnplugCase{"ModuleReadGone", Running::kModuleRead, false,
                   "status STATUS_INFO_TRV_CU_PARAMETER_READ_FAILURE"},
        // The steps of a module write build on each other: the cut one fails.
        UnplugCase{"ModuleWriteBackAtOnce", Running::kModuleWrite, true,
                   "response C12-ABCD1234 41 failed"},
        UnplugCase{"ModuleWriteGone", Running::kModuleWrite, false,
                   "response C12-ABCD1234 41 failed"},
        // The block asked again: the pager is read whole and announced.
        UnplugCase{"PagerReadBackAtOnce", Running::kPagerRead, true,
                   "login 12345678 00000000 12345678 57x N/A 1.1"},
        UnplugCase{"PagerReadGone", Running::kPagerRead, false,
                   "status STATUS_INFO_TRV_PAGER_PARAMETER_READ_FAILED"},
        // The write is prepared again and written whole.
        UnplugCase{"PagerWriteBackAtOnce", Running::kPagerWrite, true,
                   "response 12345678 42 ok"},
        UnplugCase{"PagerWriteGone", Running::kPagerWrite, false,
                   "response 12345678 42 failed"}),
    [](const ::testing::TestParamInfo<UnplugCase>& info) { return info.param.name; });

class PagerWriteFault : public PagerFault, public ::testing::WithParamInterface<Running> {};

// A line that damages every frame the program sends (the unit NAKs them
// all): the write is given up and answered as failed, the devices stay logged
// in, and once the line is sound again the next write works.
TEST_P(PagerWriteFault, NakStormFailsAndTheNextWorks) {
  ASSERT_NO_FATAL_FAILURE(StartWithBoth());
  const bool module = GetParam() == Running::kModuleWrite;
  const std::string id = module ? kModule : kPager;
  if (module) {
    ASSERT_NO_FATAL_FAILURE(ReadModule(1));
  }
  m_sim->SetNakEveryFrame(true);
  ASSERT_TRUE(m_dh->SetParameters(id, 51, {{module ? "Channel" : "Volume", "4"}}, false));
  ASSERT_TRUE(TickUntil("response " + id + " 51 failed", 1, 40)) << m_sender.All();
  EXPECT_TRUE(Idle());
  EXPECT_GE(Logged("NAK received again, giving up"), 1);

  m_sim->SetNakEveryFrame(false);
  // NAKs still on their way would refuse the next write's first frame.
  ASSERT_TRUE(LineQuiet());
  if (module) {
    ASSERT_NO_FATAL_FAILURE(WriteModule(52, 8));
  } else {
    ASSERT_TRUE(m_dh->SetParameters(id, 52, {{"Volume", "4"}}, false));
    ASSERT_TRUE(TickUntil("response " + id + " 52 ok", 1, 40)) << m_sender.All() << AllLog();
    EXPECT_EQ(static_cast<uint8_t>(m_sim->PagerImage(kRack, kRackPos)[0x10]) & 0x1C, 4 << 2);
  }
  EXPECT_EQ(m_sender.Count("response " + id + " 51"), 1);
  EXPECT_EQ(m_sender.Count("logout"), 0) << m_sender.All();
}

INSTANTIATE_TEST_SUITE_P(Writes, PagerWriteFault,
                         ::testing::Values(Running::kModuleWrite, Running::kPagerWrite),
                         [](const ::testing::TestParamInfo<Running>& info) {
                           return std::string(info.param == Running::kModuleWrite ? "Module"
                                                                                  : "Pager");
                         });

// Noise on the line: random bytes, runs of frame starts that never end, stray
// control bytes. Nothing is lost: the devices stay logged in, and a module
// read and write afterwards are whole.
TEST_F(PagerFault, GarbageLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartWithBoth());
  std::vector<std::string> noise = {
      std::string(700, '\x04'),
      "\x04" "81FF\x01" "07\x02" + std::string(2000, 'A'),  // a frame start without end
      std::string("\x01\x02\x03\x1E\x1F", 5),
      "\x04" "ZZZZ\x01" "30\x02\x03\x00",
      std::string(3, '\x03'),
      "\x7f\x80\xff\xfe",
  };
  uint32_t x = 4711;
  for (int i = 0; i < 200; ++i) {
    std::string bytes;
    const int length = 1 + static_cast<int>((x >> 8) % 600);
    for (int j = 0; j < length; ++j) {
      x = x * 1103515245u + 12345u;
      char c = static_cast<char>(x >> 16);
      // ACK and NAK bytes would answer the program's frames: not noise.
      if (c == '\x06' || c == '\x15') c = '#';
      bytes += c;
    }
    x = x * 1103515245u + 12345u;
    noise.push_back(bytes);
  }
  size_t sent = 0;
  for (const std::string& bytes : noise) {
    ASSERT_TRUE(CurrentPty().Send(bytes));
    sent += bytes.size();
  }
  // The engine has taken in every byte once a frame sent behind them is read.
  const int before = m_sender.Count(kPagerLogin);
  m_sim->RemovePager(kRack, kRackPos);
  ASSERT_TRUE(TickUntil(kPagerLogout, 1, 10)) << m_sender.All();
  ASSERT_NO_FATAL_FAILURE(PlaceAndAnnouncePager(before + 1));
  ASSERT_NO_FATAL_FAILURE(ReadModule(1));
  EXPECT_EQ(m_sender.Count("values " + kModule + " Channel=5"), 1) << m_sender.All();
  ASSERT_NO_FATAL_FAILURE(WriteModule(61, 6));
  EXPECT_EQ(m_sender.Count(kModuleLogout), 0);
  EXPECT_EQ(m_sender.Count("status STATUS_INFO_TRV_CU_UNIT_LOST"), 0);
  EXPECT_GT(sent, 50000u);
}

// Half a frame on the line just before the unit's answers (a frame cut by a
// glitch): the write that follows completes, and the link stays up through
// a long quiet spell afterwards, kept alive by its sync requests.
TEST_F(PagerFault, HalfFrameThenQuiet) {
  ASSERT_NO_FATAL_FAILURE(StartWithBoth());
  ASSERT_NO_FATAL_FAILURE(ReadModule(1));
  CTrvAbsentAnswerBlock report;
  report.SetFieldString(0x0F, "87654321");
  report.SetFieldString(0x67, "777");
  report.SetFieldNumber(0x70, 9);
  const std::string frame = Encoded(report);
  ASSERT_TRUE(CurrentPty().Send(frame.substr(0, frame.size() / 2)));
  ASSERT_NO_FATAL_FAILURE(WriteModule(71, 3));
  const size_t syncs = m_sim->CountSync(CTrvSyncBlock::kSyncRequest);

  // 45 s without anything from the unit but its answers to keep-alives.
  for (int i = 0; i < 45; ++i) ASSERT_NO_FATAL_FAILURE(QuietSecond());
  EXPECT_GE(m_sim->CountSync(CTrvSyncBlock::kSyncRequest), syncs + 2);
  EXPECT_EQ(m_sender.Count("status STATUS_INFO_TRV_CU_UNIT_LOST"), 0) << AllLog();
  EXPECT_EQ(m_sender.Count("logout"), 0) << m_sender.All();
  ASSERT_NO_FATAL_FAILURE(WriteModule(72, 4));
}

// One acknowledgement lost on the line (the unit handled the frame and
// answered): the write still completes, and the link stays up through a long
// quiet spell afterwards, kept alive by its sync requests.
TEST_F(PagerFault, LostAcknowledgementThenQuiet) {
  ASSERT_NO_FATAL_FAILURE(StartWithBoth());
  ASSERT_NO_FATAL_FAILURE(ReadModule(1));
  m_sim->InjectFault(CentralUnitSim::Fault::kNoAckReceived);
  ASSERT_NO_FATAL_FAILURE(WriteModule(73, 3));
  const size_t syncs = m_sim->CountSync(CTrvSyncBlock::kSyncRequest);
  for (int i = 0; i < 45; ++i) ASSERT_NO_FATAL_FAILURE(QuietSecond());
  EXPECT_GE(m_sim->CountSync(CTrvSyncBlock::kSyncRequest), syncs + 2);
  EXPECT_EQ(m_sender.Count("status STATUS_INFO_TRV_CU_UNIT_LOST"), 0) << m_sender.All();
  EXPECT_EQ(m_sender.Count("logout"), 0) << m_sender.All();
  ASSERT_NO_FATAL_FAILURE(WriteModule(74, 4));
}

// The unit answers every step of a write 12 s late, just inside the
// engine's 13 s wait: the write completes without a retry and the devices
// stay logged in.
TEST_P(PagerWriteFault, SlowAnswersStillComplete) {
  ASSERT_NO_FATAL_FAILURE(StartWithBoth());
  const bool module = GetParam() == Running::kModuleWrite;
  const std::string id = module ? kModule : kPager;
  if (module) {
    ASSERT_NO_FATAL_FAILURE(ReadModule(1));
  }
  // The pager read's last exchange ends before the unit turns slow.
  ASSERT_TRUE(Idle());
  ASSERT_TRUE(LineQuiet());
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<CTrvBaseBlock> held;
  m_sim->SetHandler(CTrvMailBlock::kId, [&](CentralUnitSim&, const CTrvBaseBlock& b) {
    std::lock_guard<std::mutex> lock(mutex);
    held.push_back(b);
    arrived.notify_all();
  });
  ASSERT_TRUE(m_dh->SetParameters(id, 81, {{module ? "Channel" : "Volume", "2"}}, false));
  const std::string done = "response " + id + " 81 ";
  int steps = 0;
  for (;;) {
    CTrvBaseBlock next;
    {
      // The last answer ends the write without a further request.
      std::unique_lock<std::mutex> lock(mutex);
      const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (held.empty() && m_sender.Count(done) == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), bound) << m_sender.All() << AllLog();
        arrived.wait_for(lock, std::chrono::milliseconds(20));
      }
      if (held.empty()) break;
      next = held.front();
      held.pop_front();
    }
    ASSERT_TRUE(qvn::platform::testing::AdvanceClockAndSettle(12000));
    m_sim->HandleMail(next);
    ASSERT_LT(++steps, 200);
  }
  EXPECT_EQ(m_sender.Count(done + "ok"), 1) << m_sender.All();
  EXPECT_EQ(Logged("Retrying"), 0) << AllLog();
  EXPECT_EQ(m_sender.Count("logout"), 0);
}

// The receive buffer stays bounded whatever arrives: frame starts that never
// end, and noise, never hold more than one frame's length.
TEST(TrvReceiveBuffer, FloodStaysBounded) {
  CCircularBuffer rx(16);
  TrvStreamState state;
  const std::string start = "\x04" "81FF\x01" "3B\x02" "18\x1F";
  uint32_t x = 99;
  int most = 0;
  for (int chunk = 0; chunk < 2000; ++chunk) {
    std::string bytes = chunk % 3 == 0 ? start : std::string();
    while (bytes.size() < 512) {
      x = x * 1103515245u + 12345u;
      const char c = static_cast<char>(x >> 16);
      bytes += c == '\x03' ? 'A' : c;  // no ETX: nothing ever ends a frame
    }
    rx.Append(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
    CTrvBaseBlock block;
    while (TrvNextUnit(rx, block, state) != TrvUnit::kNone) block = CTrvBaseBlock();
    most = std::max(most, rx.GetLength());
  }
  EXPECT_LE(most, kTrvMaxFrameLength);
}

}  // namespace
}  // namespace pager_fault_test
