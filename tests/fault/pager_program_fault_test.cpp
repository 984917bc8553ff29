// The pager program as a process under messaging faults, against the
// simulated management service: malformed datagrams of every layer, a flood
// of requests, the service silent and back; and, with QVN_SOAK_SECONDS, a
// soak of all three in which the program's resident memory and open
// descriptors must stay flat. Each case ends with the program serving a
// request and stopping cleanly.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/fault/fault_support.h"
#include "tests/fault/zln_peer.h"
#include "tests/pager_program/pager_program_fixture.h"


namespace {

using pagerprog::PagerProgramTest;
using qvn::sim::QvsRecord;
using qvn::sim::QvsRequest;
using qvn::test::ZlnPeer;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kBound{30000};
constexpr uint16_t kProgramPort = 10178;


class PagerProgramFault : public PagerProgramTest {
 protected:
  std::string Pid() const { return std::to_string(m_child.Pid()); }
  QvsRequest Refresh() const {
    QvsRequest r;
    r.to = To("");
    r.zml = qvn::sim::QvsLoginZml("Refresh");
    return r;
  }
  milliseconds TimeToService() { return qvn::test::TimeToService(*m_qvs, Refresh(), kBound); }
  void Round(ZlnPeer& peer, double floodSeconds, uint32_t seed, qvn::test::RoundFigures* out) {
    qvn::test::FaultRound(peer, *m_qvs, Refresh(), kProgramPort, floodSeconds, seed, kBound, out);
    if (HasFatalFailure()) ADD_FAILURE() << Output();
  }
};

TEST_F(PagerProgramFault, JunkFloodAndASilentServiceLeaveItServing) {
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  ASSERT_LT(TimeToService(), kBound);
  const qvn::test::Holdings before = qvn::test::HoldingsOf(Pid());
  ZlnPeer peer;
  qvn::test::RoundFigures round;
  ASSERT_NO_FATAL_FAILURE(
      Round(peer, static_cast<double>(qvn::test::EnvSeconds("QVN_FLOOD_SECONDS", 2)), 28, &round));
  qvn::test::ExpectFloodSurvived("pager program", Pid(), before, round);
  // Nothing of the peers' text reached stderr.
  EXPECT_EQ(qvn::sim::ReadFile(m_env / "err0"), "");
  ASSERT_TRUE(m_child.Signal(SIGTERM));
  ExpectCleanEnd(m_child);
}

// With a central unit, the module's login goes to the service as a
// distribution: while the service is silent it fails in the transport and is
// reported; once the service is back, a refresh brings the login through.
TEST_F(PagerProgramFault, MessagesToASilentServiceFailAndTrafficResumes) {
  m_qvs->SetDeaf(true);
  ASSERT_NO_FATAL_FAILURE(StartCentralUnit());
  const auto start = Clock::now();
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  ASSERT_TRUE(qvn::sim::WaitForText(LogFile(), "ZLN timeout, Failed to transfer zyntra message",
                                     60000))
      << Output();
  const auto failedAfter = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  EXPECT_GE(qvn::sim::CountInFile(LogFile(), "Failed to transfer Zyntra message, ZLN timeout"), 1)
      << Output();
  m_qvs->SetDeaf(false);
  const auto back = Clock::now();
  const uint64_t mark = m_qvs->LastSeq();
  ASSERT_LT(TimeToService(), kBound) << Output();
  EXPECT_TRUE(WaitLogin(pagerprog::kModule, "Login", mark)) << Output();
  const auto resumedAfter = std::chrono::duration_cast<milliseconds>(Clock::now() - back);
  std::printf("[figures] pager program: the module's login to the silent service failed %lld ms "
              "after the start; logged in %lld ms after the service came back\n",
              static_cast<long long>(failedAfter.count()),
              static_cast<long long>(resumedAfter.count()));
  ASSERT_TRUE(m_child.Signal(SIGTERM));
  ExpectCleanEnd(m_child);
}

// Rounds of the above for QVN_SOAK_SECONDS (skipped without it); resident
// memory and descriptors must stay flat once the first rounds have warmed up.
TEST_F(PagerProgramFault, DISABLED_SoakKeepsMemoryAndDescriptorsFlat) {
  const long seconds = qvn::test::EnvSeconds("QVN_SOAK_SECONDS", 0);
  if (seconds <= 0) GTEST_SKIP() << "set QVN_SOAK_SECONDS to run the soak";
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  ASSERT_LT(TimeToService(), kBound);
  ZlnPeer peer;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  qvn::test::Flatness flatness(Pid());
  int round = 0;
  for (; Clock::now() < until; ++round) {
    qvn::test::RoundFigures figures;
    ASSERT_NO_FATAL_FAILURE(Round(peer, 0.5, static_cast<uint32_t>(round), &figures));
    flatness.Note(round);
  }
  flatness.Check("pager program", seconds, 8 * 1024);
  EXPECT_EQ(qvn::sim::ReadFile(m_env / "err0"), "");
  ASSERT_TRUE(m_child.Signal(SIGTERM));
  ExpectCleanEnd(m_child);
}

}  // namespace
