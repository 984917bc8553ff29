#pragma once
// The pager program as a process: the real binary copied into a private
// folder with its own QVN_ROOT and XDG folders, its settings made beforehand
// (so its own defaults add no settings change), the sample definition files,
// the simulated management service on its fixed port and, where a test wants
// one, the simulated central unit on a pseudo-terminal linked as COM1.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry_store.h"
#include "sim/central_unit.h"
#include "sim/pty.h"
#include "sim/qvs.h"
#include "sim/process.h"
#include "tests/support/program_test.h"
#include "zml_data/KeyValueData.h"
#include "zml_data/LoginData.h"

namespace pagerprog {

namespace reg = qvn::platform::reg;
using namespace qvn::test::program;
using qvn::sim::CentralUnitSim;

constexpr const char* kSettingsKey = kPagerSettingsKey;
constexpr const char* kConfigUpdate = "Config update!";
constexpr std::chrono::milliseconds kAnswerBound{20000};
constexpr std::chrono::milliseconds kDeviceBound{60000};

const std::string kModule = "C12-ABCD1234";
const std::string kPager = "12345678";

inline std::string ModuleMemory() { return qvn::sim::SampleModuleMemory(); }
// A pager whose number is 12345678.
inline std::string PagerMemory() { return qvn::sim::SamplePagerMemory(0x12345678); }

class PagerProgramTest : public ProgramTest<> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CopyProgram(QVN_PAGER_PROGRAM));
    ASSERT_NO_FATAL_FAILURE(
        CopyDefinitionFiles(QVN_TEST_DATA_DIR, {"pager_57x.def", "module_r410k.def"}));
    SetPortSettings(0);
    m_qvs = std::make_unique<QvsSim>();
    std::string error;
    ASSERT_TRUE(m_qvs->Start(&error)) << error;
  }
  void TearDown() override {
    EndProgram(m_child);
    if (m_cu) m_cu->Stop();
    m_qvs->Stop();
    ProgramTest::TearDown();
  }

  // The settings the device side would create at its first start.
  void SetPortSettings(uint32_t comPort) {
    SetDword(kSettingsKey, "ComPort", comPort);
    SetDword(kSettingsKey, "BaudRate", 19200);
    SetDword(kSettingsKey, "Parity", 0);
  }

  // The simulated central unit on COM1 with one R410K module (key number
  // ABCD1234) and the pager number configured; the pager is not placed yet.
  void StartCentralUnit() {
    ASSERT_TRUE(m_pty.Ok());
    ASSERT_TRUE(m_pty.LinkAsComPort(1));
    SetPortSettings(1);
    ASSERT_EQ(reg::SetValue(reg::Root::kLocalMachine, kSettingsKey, "PagerNumber",
                            reg::Value::String(kPager)),
              reg::Result::kOk);
    m_cu = std::make_unique<CentralUnitSim>(m_pty.MasterFd());
    m_cu->AddModule("12345", 0x65, "2.3");
    m_cu->SetModuleKeyNumber("12345", "ABCD1234");
    m_cu->SetModuleMemory("12345", 0x100, ModuleMemory());
    ASSERT_TRUE(m_cu->Start());
  }

  using ProgramTest::StartProgram;
  void StartProgram() { StartProgram(m_child); }

  // Also: the teardown lines in their order.
  void ExpectCleanEnd(ChildProcess& program, int run = 0) {
    ASSERT_NO_FATAL_FAILURE(ProgramTest::ExpectCleanEnd(program, run));
    const std::string log = ReadFile(LogFile());
    EXPECT_LT(log.rfind(kTerminating), log.rfind(kTerminated));
  }

  // The program's address with a device id as user part.
  static std::string To(const std::string& user) {
    return (user.empty() ? "" : user + "@") + "127.0.0.1/TRVSerialGtw:10178";
  }
  std::vector<QvsRecord> Ask(const std::string& user, const std::string& zml) {
    QvsRequest request;
    request.to = To(user);
    request.zml = zml;
    return m_qvs->SendAndWait(request, kAnswerBound);
  }
  // The code of the answer at the highest level, "Completion" when that is it.
  static std::string Outcome(const std::vector<QvsRecord>& answers) {
    std::string out = "none";
    for (const QvsRecord& a : answers) {
      if (a.code != 200) return std::to_string(a.code);
      if (a.type == "Completion") out = "Completion";
    }
    return out;
  }

  // The first request of the class after `after` that matches.
  std::optional<QvsRecord> WaitRequest(const std::string& className,
                                       const std::function<bool(const QvsRecord&)>& match,
                                       std::chrono::milliseconds bound = kDeviceBound,
                                       uint64_t after = 0) {
    return m_qvs->WaitFor(
        [&](const QvsRecord& r) {
          return r.kind == "request" && r.className == className && match(r);
        },
        bound, after);
  }
  std::optional<QvsRecord> WaitLogin(const std::string& deviceId, const std::string& action,
                                     uint64_t after = 0) {
    return WaitRequest(
        "Login",
        [&](const QvsRecord& r) {
          return r.orig.rfind(deviceId + "@", 0) == 0 &&
                 r.zml.find("<Action>" + action + "</Action>") != std::string::npos;
        },
        kDeviceBound, after);
  }
  std::optional<QvsRecord> WaitStatus(const std::string& status, uint64_t after = 0) {
    return m_qvs->WaitFor(
        [&](const QvsRecord& r) {
          return r.kind == "request" && r.className.find("Generic_StatusInfo") != std::string::npos &&
                 r.zml.find(status) != std::string::npos;
        },
        kDeviceBound, after);
  }
  int CountRequests(const std::function<bool(const QvsRecord&)>& match) const {
    int n = 0;
    for (const QvsRecord& r : m_qvs->Records())
      if (r.kind == "request" && match(r)) ++n;
    return n;
  }

  std::unique_ptr<QvsSim> m_qvs;
  qvn::sim::Pty m_pty;
  std::unique_ptr<CentralUnitSim> m_cu;
  ChildProcess m_child;
};

// The program running against the central unit on COM1, connected and with
// its module logged in; a program still running at the end is stopped with
// SIGTERM and must end cleanly.
class PagerProgramWithUnitTest : public PagerProgramTest {
 protected:
  void SetUp() override {
    PagerProgramTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartCentralUnit());
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    ASSERT_TRUE(WaitStatus("STATUS_INFO_TRV_CU_UNIT_CONNECTED")) << Output();
    ASSERT_TRUE(WaitLogin(kModule, "Login")) << Output();
  }
  void TearDown() override {
    if (m_child.Running()) {
      EXPECT_TRUE(m_child.Signal(SIGTERM));
      ExpectCleanEnd(m_child);
    }
    PagerProgramTest::TearDown();
  }
};

}  // namespace pagerprog
