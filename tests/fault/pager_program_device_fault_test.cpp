// The pager program as a process while a transfer runs: its settings change,
// it is told to stop (the shutdown event, SIGTERM), or the central unit goes
// away. The running request gets its answer at the management service, the
// program ends promptly and cleanly, and the devices come back.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pager_handler/TrvBlocks.h"
#include "tests/pager_program/pager_program_fixture.h"
#include "tests/support/wait_until.h"

namespace pagerprog {
namespace {

using vlCommonClasses::CKeyValueResponseData;

class PagerProgramDeviceFault : public PagerProgramWithUnitTest {
 protected:

  // keyValueResponses for the request id so far, with their status.
  std::vector<int> Responses(uint32_t id) const {
    std::vector<int> statuses;
    for (const QvsRecord& r : m_qvs->Records()) {
      if (r.kind != "request" || r.className != "keyValueResponse") continue;
      try {
        CKeyValueResponseData response(r.zml, false);
        if (response.GetId() == id) statuses.push_back(response.overallStatus);
      } catch (...) {
      }
    }
    return statuses;
  }
  bool WaitResponses(uint32_t id, size_t n = 1,
                     std::chrono::milliseconds bound = kDeviceBound) {
    return qvn::test::WaitUntil([&] { return Responses(id).size() >= n; }, bound);
  }
  // Reads the module so that a write has its image to start from.
  void ReadModule(uint32_t id) {
    const uint64_t mark = m_qvs->LastSeq();
    EXPECT_EQ(Outcome(Ask(kModule, qvn::sim::QvsReadAllZml(id))), "Completion");
    ASSERT_TRUE(WaitRequest(
        "keyValueRequest", [](const QvsRecord& r) { return r.orig.rfind(kModule + "@", 0) == 0; },
        kDeviceBound, mark))
        << Output();
  }
  // The unit takes the module write's first step, then holds every further
  // mail unanswered: the write is running when this returns.
  void StartHeldModuleWrite(uint32_t id) {
    m_cu->SetHandler(CTrvMailBlock::kId, [this](CentralUnitSim& unit, const CTrvBaseBlock& b) {
      if (m_mails.fetch_add(1) < 1) unit.HandleMail(b);
    });
    EXPECT_EQ(Outcome(Ask(kModule, qvn::sim::QvsSetZml(id, {{"Channel", "9"}}, false, true))),
              "Completion");
    ASSERT_TRUE(qvn::test::WaitUntil([&] { return m_mails.load() > 1; }, kDeviceBound))
        << Output();
    EXPECT_TRUE(Responses(id).empty());
  }
  void ReleaseUnit() {
    m_cu->SetHandler(CTrvMailBlock::kId, [](CentralUnitSim& unit, const CTrvBaseBlock& b) {
      unit.HandleMail(b);
    });
  }

  std::atomic<int> m_mails{0};
};

// "BaudRate" changed while a module write runs: the port is reopened, every
// device logged out, the running write answered failed (once), the module
// logged in again, and the next write reaches the module's memory.
TEST_F(PagerProgramDeviceFault, SettingsChangedDuringAWrite) {
  ASSERT_NO_FATAL_FAILURE(ReadModule(0x900));
  ASSERT_NO_FATAL_FAILURE(StartHeldModuleWrite(0x901));
  const uint64_t mark = m_qvs->LastSeq();
  ASSERT_EQ(reg::SetValue(reg::Root::kLocalMachine, kSettingsKey, "BaudRate",
                          reg::Value::Dword(9600)),
            reg::Result::kOk);
  ASSERT_TRUE(WaitLogin(kModule, "Logout", mark)) << Output();
  ASSERT_TRUE(WaitResponses(0x901)) << Output();
  EXPECT_EQ(Responses(0x901), std::vector<int>{400});
  ReleaseUnit();
  ASSERT_TRUE(WaitLogin(kModule, "Login", mark)) << Output();

  ASSERT_NO_FATAL_FAILURE(ReadModule(0x902));
  EXPECT_EQ(Outcome(Ask(kModule, qvn::sim::QvsSetZml(0x903, {{"Channel", "7"}}, false, true))),
            "Completion");
  ASSERT_TRUE(WaitResponses(0x903)) << Output();
  EXPECT_EQ(Responses(0x903), std::vector<int>{200});
  EXPECT_EQ(m_cu->ModuleMemory("12345")[0x20], 7);
  EXPECT_EQ(Responses(0x901).size(), 1u);
}

enum class StopBy { kShutdownEvent, kSigterm };

class PagerProgramStop : public PagerProgramDeviceFault,
                         public ::testing::WithParamInterface<StopBy> {};

// Told to stop while a module write runs: the program ends within 5 s with
// exit status 0 and its teardown lines, and the running write is answered
// failed before it goes.
TEST_P(PagerProgramStop, DuringAWriteEndsPromptlyAndAnswers) {
  ASSERT_NO_FATAL_FAILURE(ReadModule(0xA00));
  ASSERT_NO_FATAL_FAILURE(StartHeldModuleWrite(0xA01));
  const auto asked = std::chrono::steady_clock::now();
  if (GetParam() == StopBy::kShutdownEvent) {
    ASSERT_EQ(qvn::sim::RunToEnd(QVN_EVENT_TOOL, {"set", "QVNShutdownEvent"}), 0);
  } else {
    ASSERT_TRUE(m_child.Signal(SIGTERM));
  }
  int status = -1;
  ASSERT_TRUE(m_child.WaitExit(kStopBoundMs, &status)) << Output();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - asked);
  EXPECT_LT(took.count(), 5000);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(CountInFile(LogFile(), kTerminating), 1);
  EXPECT_EQ(CountInFile(LogFile(), kTerminated), 1);
  EXPECT_TRUE(WaitResponses(0xA01, 1, kAnswerBound)) << Output();
  EXPECT_EQ(Responses(0xA01), std::vector<int>{400});
}

INSTANTIATE_TEST_SUITE_P(Stops, PagerProgramStop,
                         ::testing::Values(StopBy::kShutdownEvent, StopBy::kSigterm),
                         [](const ::testing::TestParamInfo<StopBy>& info) {
                           return std::string(info.param == StopBy::kShutdownEvent
                                                  ? "ShutdownEvent"
                                                  : "Sigterm");
                         });

// The central unit unplugged while a module write runs: the write is
// answered failed, the devices are logged out once the silence declares the
// unit lost, the program waits for the unit without spinning, and a unit
// plugged back on the same COM link logs them in again.
TEST_F(PagerProgramDeviceFault, UnitUnpluggedDuringAWrite) {
  ASSERT_NO_FATAL_FAILURE(ReadModule(0xB00));
  ASSERT_NO_FATAL_FAILURE(StartHeldModuleWrite(0xB01));
  const uint64_t mark = m_qvs->LastSeq();
  m_cu->Stop();
  m_pty.CloseMaster();
  ASSERT_TRUE(WaitResponses(0xB01)) << Output();
  EXPECT_EQ(Responses(0xB01), std::vector<int>{400});
  ASSERT_TRUE(WaitLogin(kModule, "Logout", mark)) << Output();
  EXPECT_TRUE(WaitStatus("STATUS_INFO_TRV_CU_UNIT_LOST", mark));
  // The port is tried every 5 s meanwhile, without spinning.
  const long cpu = m_child.CpuMs();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the measuring window
  EXPECT_LT(m_child.CpuMs() - cpu, 50) << "ms of CPU in 2 s while the unit is gone";

  qvn::sim::Pty back;
  ASSERT_TRUE(back.Ok());
  ASSERT_TRUE(back.LinkAsComPort(1));
  CentralUnitSim unit(back.MasterFd());
  unit.AddModule("12345", 0x65, "2.3");
  unit.SetModuleKeyNumber("12345", "ABCD1234");
  unit.SetModuleMemory("12345", 0x100, ModuleMemory());
  ASSERT_TRUE(unit.Start());
  const uint64_t lost = m_qvs->LastSeq();
  ASSERT_TRUE(WaitLogin(kModule, "Login", lost)) << Output();
  EXPECT_EQ(Responses(0xB01).size(), 1u);
  m_child.Signal(SIGTERM);
  ExpectCleanEnd(m_child);
  unit.Stop();
}

}  // namespace
}  // namespace pagerprog
