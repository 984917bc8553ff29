// The device handler over the real serial engine, against the simulated
// central unit on a pseudo-terminal, with the sample definition files: a
// module and a pager are read and written through the handler.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "common/Registry.h"
#include "pager_handler/DH.h"
#include "pager_handler/TRVSerialCommunication.h"
#include "platform/clock.h"
#include "tests/pager_cdh/cdh_fakes.h"
#include "sim/central_unit.h"
#include "sim/pty.h"
#include "tests/support/pager_defs_fixture.h"

namespace {

using cdhtest::RecordingSender;
using qvn::sim::CentralUnitSim;

const std::string kModule = "C12-ABCD1234";
const std::string kPager = "12345678";

inline std::string ModuleMemory() { return qvn::sim::SampleModuleMemory(); }
// A pager whose number is 12345678.
inline std::string PagerMemory() { return qvn::sim::SamplePagerMemory(0x12345678); }

class CdhEngineTest : public qvn::test::DefFolderTest {
 protected:
  void SetUp() override {
    DefFolderTest::SetUp();
    CopySample("pager_57x.def");
    CopySample("module_r410k.def");
    ASSERT_TRUE(m_pty.Ok());
    ASSERT_TRUE(m_pty.LinkAsComPort(1));
    CRegistry reg(HKEY_LOCAL_MACHINE, kTrvSettingsKey);
    reg.SetDword("ComPort", 1);
    reg.SetString("PagerNumber", kPager.c_str());
    m_sim = std::make_unique<CentralUnitSim>(m_pty.MasterFd());
    m_sim->AddModule("12345", 0x65, "2.3");
    m_sim->SetModuleKeyNumber("12345", "ABCD1234");
    m_sim->SetModuleMemory("12345", 0x100, ModuleMemory());
    ASSERT_TRUE(m_sim->Start());
    m_dh = std::make_unique<CDH>(&m_sender);
    m_dh->Start();
  }
  // A pager placed in the rack is found by the supervision at a tick, read,
  // announced and kept with its image.
  void PlaceAndAnnouncePager() {
    m_sim->PlacePager("555", 3, PagerMemory());
    // The supervision takes it from the read queue at a tick.
    bool announced = false;
    for (int i = 0; i < 50 && !announced; ++i) {
      qvn::platform::testing::AdvanceClock(1100);
      announced = m_sender.WaitFor("login " + kPager + " 00000000 " + kPager + " 57x N/A 1.1", 300);
    }
    ASSERT_TRUE(announced);
    // The login goes out just before the handler keeps the pager's image.
    for (int i = 0; i < 2000 && Logged("device id: '" + kPager + "', data length: 256") == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(Logged("device id: '" + kPager + "', data length: 256"), 1);
  }
  void TearDown() override {
    m_dh.reset();
    m_sim.reset();
    qvn::platform::testing::ResetClock();
    DefFolderTest::TearDown();
  }

  qvn::sim::Pty m_pty;
  std::unique_ptr<CentralUnitSim> m_sim;
  RecordingSender m_sender;
  std::unique_ptr<CDH> m_dh;
};

TEST_F(CdhEngineTest, ModuleAndPagerAreReadAndWrittenThroughTheHandler) {
  ASSERT_TRUE(m_sender.WaitFor("login " + kModule + " ABCD1234 " + kModule + " R410K 2.3 1.0"));

  // The module: read, then one value written and read back from its memory.
  ASSERT_TRUE(m_dh->GetParameters(kModule));
  ASSERT_TRUE(m_sender.WaitFor("status STATUS_INFO_TRV_CU_PARAMETER_READ_SUCCESS"));
  auto values = m_sender.LastValues(kModule);
  for (int i = 0; i < 200 && values.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    values = m_sender.LastValues(kModule);
  }
  EXPECT_EQ(values["SystemName"], "Central");
  EXPECT_EQ(values["Channel"], "5");
  EXPECT_EQ(values["UserID"], kModule);
  ASSERT_TRUE(m_dh->SetParameters(kModule, 7, {{"Channel", "9"}}, false));
  ASSERT_TRUE(m_sender.WaitFor("response " + kModule + " 7 ok"));
  std::string expected = ModuleMemory();
  expected[0x20] = 9;
  EXPECT_EQ(m_sim->ModuleMemory("12345"), expected);

  // The pager: found in the rack, read and announced, then written.
  ASSERT_NO_FATAL_FAILURE(PlaceAndAnnouncePager());
  ASSERT_TRUE(m_dh->SetParameters(kPager, 8, {{"Volume", "5"}}, false));
  ASSERT_TRUE(m_sender.WaitFor("response " + kPager + " 8 ok")) << [&] {
    std::string all;
    for (const std::string& e : m_sender.Take()) all += e + "\n";
    return all + AllLog();
  }();
  const std::string pager = m_sim->PagerImage("555", 3);
  ASSERT_EQ(pager.size(), 256u);
  EXPECT_EQ(static_cast<uint8_t>(pager[0x10]) & 0x1C, 5 << 2);
  EXPECT_EQ(pager.substr(0x12, 4), PagerMemory().substr(0x12, 4));
}

// Two devices read and written in turn each keep their own image: a write
// reaches only its own device's memory, a read reports only its own values.
TEST_F(CdhEngineTest, ModuleAndPagerReadAndWrittenInTurnKeepTheirOwnImages) {
  ASSERT_TRUE(m_sender.WaitFor("login " + kModule + " ABCD1234 " + kModule + " R410K 2.3 1.0"));
  ASSERT_NO_FATAL_FAILURE(PlaceAndAnnouncePager());

  std::string module = ModuleMemory();
  std::string pager = PagerMemory();
  int moduleReads = 0;
  int pagerReads = 0;
  const auto read = [&](const std::string& id, int& reads) {
    ASSERT_TRUE(m_dh->GetParameters(id));
    ASSERT_TRUE(m_sender.WaitValuesSent(id, ++reads)) << AllLog();
  };
  const auto write = [&](const std::string& id, uint32_t request,
                         const std::map<std::string, std::string>& values) {
    ASSERT_TRUE(m_dh->SetParameters(id, request, values, false));
    ASSERT_TRUE(m_sender.WaitFor("response " + id + " " + std::to_string(request) + " ok"))
        << AllLog();
  };
  const auto memoriesAre = [&](const std::string& moduleBytes, const std::string& pagerBytes) {
    EXPECT_EQ(m_sim->ModuleMemory("12345"), moduleBytes);
    EXPECT_EQ(m_sim->PagerImage("555", 3), pagerBytes);
  };

  read(kModule, moduleReads);
  auto values = m_sender.LastValues(kModule);
  EXPECT_EQ(values["Channel"], "5");
  EXPECT_EQ(values["UserID"], kModule);
  EXPECT_EQ(values.count("RepeatTime"), 0u);
  read(kPager, pagerReads);
  values = m_sender.LastValues(kPager);
  EXPECT_EQ(values["UserID"], kPager);
  EXPECT_EQ(values.count("Channel"), 0u);
  // Volume still holds its default and is left out.
  EXPECT_EQ(values.count("Volume"), 0u);
  auto pagerValues = values;
  memoriesAre(module, pager);

  write(kModule, 21, {{"Channel", "9"}});
  module[0x20] = 9;
  memoriesAre(module, pager);
  write(kPager, 22, {{"Volume", "5"}});
  pager[0x10] = static_cast<char>((pager[0x10] & ~0x1C) | (5 << 2));
  memoriesAre(module, pager);

  read(kModule, moduleReads);
  values = m_sender.LastValues(kModule);
  EXPECT_EQ(values["Channel"], "9");
  EXPECT_EQ(values["SystemName"], "Central");
  EXPECT_EQ(values.count("RepeatTime"), 0u);
  read(kPager, pagerReads);
  pagerValues["Volume"] = "5";
  EXPECT_EQ(m_sender.LastValues(kPager), pagerValues);
  memoriesAre(module, pager);

  // Every write was answered once, for its own request, and nothing failed.
  for (const std::string& event : m_sender.Take()) {
    EXPECT_EQ(event.find("response "), std::string::npos) << event;
    EXPECT_EQ(event.find("FAIL"), std::string::npos) << event;
  }
}

// A module write the unit refuses or leaves unanswered ends as a failed
// key/value response, and the module's memory keeps its old bytes.
struct FailedWriteCase {
  const char* name;
  CentralUnitSim::ModuleFault fault;
};

class CdhEngineFailedWriteTest : public CdhEngineTest,
                                 public ::testing::WithParamInterface<FailedWriteCase> {};

TEST_P(CdhEngineFailedWriteTest, ModuleWriteIsAnsweredFalse) {
  ASSERT_TRUE(m_sender.WaitFor("login " + kModule + " ABCD1234 " + kModule + " R410K 2.3 1.0"));
  ASSERT_TRUE(m_dh->GetParameters(kModule));
  ASSERT_TRUE(m_sender.WaitFor("status STATUS_INFO_TRV_CU_PARAMETER_READ_SUCCESS"));
  // The read's values are sent after its status: wait until the handler keeps the image.
  ASSERT_TRUE(m_sender.WaitValues(kModule));

  m_sim->InjectModuleFault(GetParam().fault);
  ASSERT_TRUE(m_dh->SetParameters(kModule, 11, {{"Channel", "9"}}, false));
  const std::string failed = "response " + kModule + " 11 failed";
  bool answered = false;
  if (GetParam().fault == CentralUnitSim::ModuleFault::kNoAnswer) {
    // The engine gives up on a step at a tick once the unit's time-out has passed.
    for (int i = 0; i < 50 && !answered; ++i) {
      qvn::platform::testing::AdvanceClock(3000);
      answered = m_sender.WaitFor(failed, 300);
    }
  } else {
    answered = m_sender.WaitFor(failed);
  }
  ASSERT_TRUE(answered) << AllLog();
  for (const std::string& event : m_sender.Take())
    EXPECT_NE(event, "response " + kModule + " 11 ok");
  EXPECT_EQ(m_sim->ModuleMemory("12345"), ModuleMemory());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CdhEngineFailedWriteTest,
    ::testing::Values(FailedWriteCase{"Refused", CentralUnitSim::ModuleFault::kReject},
                      FailedWriteCase{"TimedOut", CentralUnitSim::ModuleFault::kNoAnswer}),
    [](const ::testing::TestParamInfo<FailedWriteCase>& info) { return info.param.name; });

}  // namespace
