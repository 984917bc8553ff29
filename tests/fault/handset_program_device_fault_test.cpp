// The handset program as a process while a firmware load runs: told to stop
// (the shutdown event, SIGTERM), its settings changed, or the handset
// unplugged. The load is answered "failure" at the management service, a stop
// ends the program promptly and cleanly, and otherwise the handset comes back.
#include <memory>

#include "tests/handset_program/handset_program_fixture.h"

namespace {

using namespace handsetprog;

enum class Cut { kShutdownEvent, kSigterm, kSettings, kUnplug };

class HandsetProgramDeviceFault : public HandsetProgramTest,
                                  public ::testing::WithParamInterface<Cut> {
 protected:
  void TearDown() override {
    HandsetProgramTest::TearDown();
    if (m_back) m_back->Stop();
  }
  // A load of 200 records, slow enough to be cut in the middle.
  void StartLoad(uint32_t id) {
    std::string file;
    for (uint32_t i = 0; i < 200; ++i) {
      std::vector<uint8_t> bytes(16, static_cast<uint8_t>(i));
      file += qvn::sim::HandsetSim::DataRecord(i * 16, bytes.data(), bytes.size()) + "\r";
    }
    file += ":00000001FF\r";
    qvn::sim::WriteFile(m_sw + "/fw.hex", file);
    ASSERT_NO_FATAL_FAILURE(StartLoggedIn());
    m_handset.SetAnswerDelayMs(50);
    m_from = m_qvs.LastSeq();
    ASSERT_TRUE(SendCompleted(FileDownloadZml(id, "Firmware", "local://fw.hex")));
    ASSERT_TRUE(WaitForRequest("fileDownloadResponse", {HexId(id), "percentage=\"1\""}, m_from))
        << Output(0);
  }
  int Failures(uint32_t id) {
    int n = 0;
    for (const QvsRecord& r : WithoutResends(m_qvs.Records()))
      if (r.seq > m_from && r.className == "fileDownloadResponse" && Has(r, HexId(id)) &&
          Has(r, "type=\"failure\""))
        ++n;
    return n;
  }

  uint64_t m_from = 0;
  std::unique_ptr<qvn::sim::Pty> m_backPty;
  std::unique_ptr<qvn::sim::HandsetSim> m_back;
};

// A firmware load cut in the middle is answered "failure" exactly once and
// never "success": a stop ends the program within 5 s with status 0; a
// settings change logs the handset out and in again; a handset unplugged and
// plugged back serves the next request.
TEST_P(HandsetProgramDeviceFault, LoadCutIsAnsweredFailure) {
  constexpr uint32_t kId = 0x801;
  ASSERT_NO_FATAL_FAILURE(StartLoad(kId));
  switch (GetParam()) {
    case Cut::kShutdownEvent:
    case Cut::kSigterm: {
      const auto asked = std::chrono::steady_clock::now();
      if (GetParam() == Cut::kShutdownEvent) {
        ASSERT_EQ(RunToEnd(QVN_EVENT_TOOL, {"set", "QVNShutdownEvent"}), 0);
      } else {
        ASSERT_TRUE(m_running.Signal(SIGTERM));
      }
      ASSERT_NO_FATAL_FAILURE(ExpectCleanEnd(m_running));
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - asked);
      EXPECT_LT(took.count(), 5000);
      EXPECT_EQ(Failures(kId), 1) << Output(0);
      return;
    }
    case Cut::kSettings:
      ASSERT_EQ(reg::SetValue(reg::Root::kLocalMachine, kSettingsKey, "Other",
                              reg::Value::Dword(1)),
                reg::Result::kOk);
      break;
    case Cut::kUnplug: {
      // Plugged back at once: the returned handset's identification ends the
      // cut load (gone for good, the 60 s silence rule would end it).
      m_handset.Stop();
      m_pty.CloseMaster();
      ASSERT_TRUE(WaitForText(m_log, "Serious problems reading from comport", kStartBoundMs))
          << Output(0);
      m_backPty = std::make_unique<qvn::sim::Pty>();
      ASSERT_TRUE(m_backPty->Ok());
      ASSERT_TRUE(m_backPty->LinkAsComPort(kCom));
      m_back = std::make_unique<qvn::sim::HandsetSim>(*m_backPty);
      ASSERT_TRUE(m_back->Start());
      ASSERT_TRUE(qvn::test::WaitUntil([&] { return Failures(kId) > 0; }, kWait)) << Output(0);
      // The next request works.
      const uint64_t from = m_qvs.LastSeq();
      ASSERT_TRUE(qvn::test::WaitUntil(
          [&] { return SendCompleted(qvn::sim::QvsReadAllZml(0x802)); }, kWait));
      EXPECT_TRUE(WaitForRequest("keyValueRequest", {"completed"}, from)) << Output(0);
      break;
    }
  }
  if (GetParam() == Cut::kSettings) {
    // Each change logs the handset out and in again.
    const auto logout = WaitForRequest("Login", {"<Action>Logout</Action>"}, m_from);
    ASSERT_TRUE(logout) << Output(0);
    ASSERT_TRUE(qvn::test::WaitUntil([&] { return Failures(kId) > 0; }, kWait)) << Output(0);
    EXPECT_TRUE(WaitForLogin("1.4", logout->seq)) << Output(0);
  }
  EXPECT_EQ(Failures(kId), 1) << Output(0);
  for (const QvsRecord& r : m_qvs.Records())
    EXPECT_FALSE(r.className == "fileDownloadResponse" && Has(r, "type=\"success\"")) << r.zml;
}

INSTANTIATE_TEST_SUITE_P(Cuts, HandsetProgramDeviceFault,
                         ::testing::Values(Cut::kShutdownEvent, Cut::kSigterm, Cut::kSettings,
                                           Cut::kUnplug),
                         [](const ::testing::TestParamInfo<Cut>& info) {
                           switch (info.param) {
                             case Cut::kShutdownEvent: return std::string("ShutdownEvent");
                             case Cut::kSigterm: return std::string("Sigterm");
                             case Cut::kSettings: return std::string("Settings");
                             case Cut::kUnplug: return std::string("Unplug");
                           }
                           return std::string();
                         });

}  // namespace
