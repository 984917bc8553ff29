// The handset program as a process under messaging faults, with the simulated
// handset on a pseudo-terminal and the simulated management service on its
// fixed port: junk of every layer, a flood of requests and the service silent
// and back; with QVN_SOAK_SECONDS, a soak of those rounds in which its
// resident memory and descriptors must stay flat.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/Properties.h"
#include "platform/registry_store.h"
#include "tests/fault/fault_support.h"
#include "tests/fault/zln_peer.h"
#include "tests/sim/handset.h"
#include "tests/sim/pty.h"
#include "tests/sim/qvs.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace reg = qvn::platform::reg;
using qvn::sim::QvsRequest;
using qvn::test::ChildProcess;
using qvn::test::ReadFile;
using qvn::test::ZlnPeer;
using std::chrono::milliseconds;

constexpr const char* kSettingsKey = "SOFTWARE\\KORL\\Quorvane\\MXKSerial";
constexpr uint16_t kProgramPort = 10173;
constexpr int kCom = 5;
// Hang bounds, generous for sanitizer builds on a busy machine.
constexpr int kStartBoundMs = 30000;
constexpr int kStopBoundMs = 15000;
constexpr milliseconds kBound{30000};

class HandsetProgramFault : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QVN_WEBSTATUS_DIR", m_env.Path().c_str(), 1);
    std::filesystem::create_directories(m_env / "bin");
    m_program = m_env / "bin/MXKSerialGtw";
    std::filesystem::copy_file(QVN_HANDSET_PROGRAM, m_program);
    qvn::testing::ResetAppDirectoriesForTest();
    InitAppDirectories();
    m_log = GetLogDirectory() + "/MXKSerialGtw1.log";
    qvn::test::WriteFile(GetDefDirectory() + "/handset_1_4.def",
                         ReadFile(std::string(QVN_TEST_DATA_DIR) + "/handset_1_4.def"));
    ASSERT_TRUE(m_pty.Ok());
    ASSERT_TRUE(m_pty.LinkAsComPort(kCom));
    ASSERT_EQ(reg::SetValue(reg::Root::kLocalMachine, kSettingsKey, "ComPort",
                            reg::Value::Dword(kCom)),
              reg::Result::kOk);
    ASSERT_TRUE(m_handset.Start());
    std::string error;
    ASSERT_TRUE(m_qvs.Start(&error)) << error;
  }
  void TearDown() override {
    if (m_child.Running()) {
      m_child.Signal(SIGTERM);
      int status = -1;
      m_child.WaitExit(kStopBoundMs, &status);
    }
    m_qvs.Stop();
    m_handset.Stop();
    qvn::testing::ResetAppDirectoriesForTest();
    unsetenv("QVN_WEBSTATUS_DIR");
  }
  std::string Output() const {
    return "stdout:\n" + ReadFile(m_env / "out") + "stderr:\n" + ReadFile(m_env / "err") +
           "log:\n" + ReadFile(m_log);
  }
  void StartProgram() {
    ASSERT_TRUE(m_child.Start(m_program, {}, m_env / "out", m_env / "err"));
    ASSERT_TRUE(qvn::test::WaitForText(m_log, "Application started (Thread Id: ", kStartBoundMs))
        << Output();
  }
  // Ends with exit status 0 (also: no sanitizer report) and nothing on stderr.
  void ExpectCleanEnd() {
    ASSERT_TRUE(m_child.Signal(SIGTERM));
    int status = -1;
    ASSERT_TRUE(m_child.WaitExit(kStopBoundMs, &status)) << Output();
    EXPECT_EQ(status, 0) << Output();
    EXPECT_EQ(ReadFile(m_env / "err"), "");
  }
  static QvsRequest Refresh() {
    QvsRequest r;
    r.to = "127.0.0.1/:" + std::to_string(kProgramPort);
    r.zml = qvn::sim::QvsLoginZml("Refresh");
    return r;
  }
  std::string Pid() const { return std::to_string(m_child.Pid()); }
  void Round(ZlnPeer& peer, double floodSeconds, uint32_t seed, qvn::test::RoundFigures* out) {
    qvn::test::FaultRound(peer, m_qvs, Refresh(), kProgramPort, floodSeconds, seed, kBound, out);
    if (HasFatalFailure()) ADD_FAILURE() << Output();
  }

  qvn::test::TempDir m_env;
  std::string m_program;
  std::string m_log;
  qvn::sim::Pty m_pty;
  qvn::sim::HandsetSim m_handset{m_pty};
  qvn::sim::QvsSim m_qvs;
  ChildProcess m_child;
};

TEST_F(HandsetProgramFault, JunkFloodAndASilentServiceLeaveItServing) {
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  ASSERT_LT(qvn::test::TimeToService(m_qvs, Refresh(), kBound), kBound) << Output();
  const long rssBefore = qvn::test::ResidentKb(Pid());
  const int fdsBefore = qvn::test::OpenFds(Pid());
  ZlnPeer peer;
  qvn::test::RoundFigures round;
  ASSERT_NO_FATAL_FAILURE(
      Round(peer, static_cast<double>(qvn::test::EnvSeconds("QVN_FLOOD_SECONDS", 2)), 28, &round));
  for (const auto& a : round.acks) EXPECT_TRUE(a.first == 200 || a.first == 301) << a.first;
  EXPECT_GT(round.acks[200], 0u);
  const long rssAfter = qvn::test::ResidentKb(Pid());
  const int fdsAfter = qvn::test::OpenFds(Pid());
  EXPECT_EQ(fdsAfter, fdsBefore);
  if (!qvn::test::kFaultSanitized) {
    EXPECT_LT(rssAfter - rssBefore, 32 * 1024) << "resident memory grew (kB)";
  }
  std::printf("[figures] handset program: flood of %llu requests in %.1f s; acknowledged 200: "
              "%llu, 301: %llu; served %lld ms after the flood, %lld ms after the service came "
              "back; resident %ld -> %ld kB, descriptors %d -> %d\n",
              static_cast<unsigned long long>(round.flood.sent), round.flood.seconds,
              static_cast<unsigned long long>(round.acks[200]),
              static_cast<unsigned long long>(round.acks[301]),
              static_cast<long long>(round.recovery.count()),
              static_cast<long long>(round.silentRecovery.count()), rssBefore, rssAfter,
              fdsBefore, fdsAfter);
  ExpectCleanEnd();
}

TEST_F(HandsetProgramFault, DISABLED_SoakKeepsMemoryAndDescriptorsFlat) {
  const long seconds = qvn::test::EnvSeconds("QVN_SOAK_SECONDS", 0);
  if (seconds <= 0) GTEST_SKIP() << "set QVN_SOAK_SECONDS to run the soak";
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  ASSERT_LT(qvn::test::TimeToService(m_qvs, Refresh(), kBound), kBound) << Output();
  ZlnPeer peer;
  qvn::test::Flatness flatness(Pid());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
    qvn::test::RoundFigures figures;
    ASSERT_NO_FATAL_FAILURE(Round(peer, 0.5, static_cast<uint32_t>(round), &figures));
    flatness.Note(round);
  }
  flatness.Check("handset program", seconds, 8 * 1024);
  ExpectCleanEnd();
}

}  // namespace
