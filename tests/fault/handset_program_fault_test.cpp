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

#include "tests/fault/fault_support.h"
#include "tests/fault/zln_peer.h"
#include "tests/handset_program/handset_program_fixture.h"

namespace {

using qvn::sim::QvsRequest;
using qvn::sim::ReadFile;
using qvn::test::ZlnPeer;
using std::chrono::milliseconds;

constexpr uint16_t kProgramPort = 10173;
constexpr milliseconds kBound{30000};

class HandsetProgramFault : public handsetprog::HandsetProgramTest {
 protected:
  void StartProgram() { Start(m_running); }
  // Ends with exit status 0 (also: no sanitizer report) and nothing on stderr.
  void ExpectCleanEnd() {
    ASSERT_TRUE(m_running.Signal(SIGTERM));
    int status = -1;
    ASSERT_TRUE(m_running.WaitExit(handsetprog::kStopBoundMs, &status)) << Output(0);
    EXPECT_EQ(status, 0) << Output(0);
    EXPECT_EQ(ReadFile(m_env / "err0"), "");
  }
  static QvsRequest Refresh() {
    QvsRequest r;
    r.to = "127.0.0.1/:" + std::to_string(kProgramPort);
    r.zml = qvn::sim::QvsLoginZml("Refresh");
    return r;
  }
  std::string Pid() const { return std::to_string(m_running.Pid()); }
  void Round(ZlnPeer& peer, double floodSeconds, uint32_t seed, qvn::test::RoundFigures* out) {
    qvn::test::FaultRound(peer, m_qvs, Refresh(), kProgramPort, floodSeconds, seed, kBound, out);
    if (HasFatalFailure()) ADD_FAILURE() << Output(0);
  }
};

TEST_F(HandsetProgramFault, JunkFloodAndASilentServiceLeaveItServing) {
  // What the program holds is taken once its start-up is through: the handset
  // identified and logged in. Before that it still opens descriptors of its
  // own, which would read as a leak of the round.
  ASSERT_NO_FATAL_FAILURE(StartLoggedIn());
  ASSERT_LT(qvn::test::TimeToService(m_qvs, Refresh(), kBound), kBound) << Output(0);
  const qvn::test::Holdings before = qvn::test::HoldingsOf(Pid());
  ZlnPeer peer;
  qvn::test::RoundFigures round;
  ASSERT_NO_FATAL_FAILURE(
      Round(peer, static_cast<double>(qvn::test::EnvSeconds("QVN_FLOOD_SECONDS", 2)), 28, &round));
  qvn::test::ExpectFloodSurvived("handset program", Pid(), before, round);
  ExpectCleanEnd();
}

TEST_F(HandsetProgramFault, DISABLED_SoakKeepsMemoryAndDescriptorsFlat) {
  const long seconds = qvn::test::EnvSeconds("QVN_SOAK_SECONDS", 0);
  if (seconds <= 0) GTEST_SKIP() << "set QVN_SOAK_SECONDS to run the soak";
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  ASSERT_LT(qvn::test::TimeToService(m_qvs, Refresh(), kBound), kBound) << Output(0);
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
