// Both simulators' front ends as processes, in a private QVN_ROOT standing in
// for an installed system's: an existing COM<n> entry (there, the link to the
// real device) is left as it is and the simulator does not start, unless it is
// told to replace it; the link a simulator made goes when it ends, by each of
// the signals that end it, and is left alone when someone has pointed it
// elsewhere meanwhile; a link it replaced is pointed back at its old target
// when it ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <ostream>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "sim/process.h"
#include "sim/temp_dir.h"

namespace {

using qvn::sim::ChildProcess;
using qvn::sim::ReadFile;
using qvn::sim::TempDir;

// A hang bound only.
constexpr int kBoundMs = 30000;
// Where an installed system's link leads.
constexpr const char* kDeviceLink = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A12345-if00-port0";

struct Simulator {
  const char* name;
  const char* binary;
  std::vector<std::string> args;  // on COM3
  const char* ready;              // on stdout once the link is made
};

const Simulator kSimulators[] = {
    {"CentralUnit", TRV_CU_SIM_TOOL, {"--com", "3", "--quiet"}, "ready "},
    {"Handset", MXK_HANDSET_SIM_TOOL, {"--com", "3"}, "handset on COM3"},
};

void PrintTo(const Simulator& sim, std::ostream* os) { *os << sim.name; }

std::string LinkTargetOf(const std::string& path) {
  char buffer[PATH_MAX];
  const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

class SimLinkTest : public ::testing::TestWithParam<Simulator> {
 protected:
  void SetUp() override { ASSERT_TRUE(qvn::platform::MakeDirs(m_env / "root/dev")); }

  std::string Link() const { return m_env / "root/dev/COM3"; }
  std::string Output() const {
    return "stdout:\n" + ReadFile(m_env / "out") + "stderr:\n" + ReadFile(m_env / "err");
  }
  // Starts the simulator with its arguments and `extra`.
  bool Start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = GetParam().args;
    args.insert(args.end(), extra.begin(), extra.end());
    return m_sim.Start(GetParam().binary, args, m_env / "out", m_env / "err");
  }
  void WaitReady() {
    ASSERT_TRUE(qvn::sim::WaitForText(m_env / "out", GetParam().ready, kBoundMs)) << Output();
  }
  // The simulator ends by the signal with status 0.
  void StopWith(int signo) {
    ASSERT_TRUE(m_sim.Signal(signo));
    int status = -1;
    ASSERT_TRUE(m_sim.WaitExit(kBoundMs, &status)) << Output();
    EXPECT_EQ(status, 0) << Output();
  }

  TempDir m_env;
  ChildProcess m_sim;
};

// Its own link points at its pseudo-terminal while it runs and is gone after
// each of the signals that end it.
TEST_P(SimLinkTest, OwnLinkGoesWhenTheSimulatorEnds) {
  for (const int signo : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signo));
    ASSERT_TRUE(Start());
    ASSERT_NO_FATAL_FAILURE(WaitReady());
    EXPECT_EQ(LinkTargetOf(Link()).rfind("/dev/pts/", 0), 0u) << LinkTargetOf(Link());
    ASSERT_NO_FATAL_FAILURE(StopWith(signo));
    EXPECT_FALSE(Exists(Link())) << "left behind: " << LinkTargetOf(Link());
  }
}

// A link it did not make stays as it is; the simulator says what is there
// and how to replace it, and ends with status 1 without starting.
TEST_P(SimLinkTest, ForeignEntryIsLeftAloneWithoutReplace) {
  struct Case {
    const char* what;
    bool folder;
    std::string shown;
  } cases[] = {
      {"link to a device", false, std::string("a link to ") + kDeviceLink},
      {"folder", true, "a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.folder)
      ASSERT_EQ(mkdir(Link().c_str(), 0755), 0);
    else
      ASSERT_EQ(symlink(kDeviceLink, Link().c_str()), 0);
    ASSERT_TRUE(Start());
    int status = -1;
    ASSERT_TRUE(m_sim.WaitExit(kBoundMs, &status)) << Output();
    EXPECT_EQ(status, 1);
    EXPECT_NE(ReadFile(m_env / "err").find(Link() + " exists (" + c.shown + ")"),
              std::string::npos)
        << Output();
    EXPECT_NE(ReadFile(m_env / "err").find("--replace"), std::string::npos) << Output();
    EXPECT_EQ(ReadFile(m_env / "out").find(GetParam().ready), std::string::npos) << Output();
    if (c.folder) {
      struct stat st {};
      ASSERT_EQ(lstat(Link().c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      ASSERT_EQ(rmdir(Link().c_str()), 0);
    } else {
      EXPECT_EQ(LinkTargetOf(Link()), kDeviceLink);
      ASSERT_EQ(unlink(Link().c_str()), 0);
    }
  }
}

// Told to, it takes a link over while it runs and points it back at the
// device it led to when it ends, by each of the signals that end it; a name
// that was free is free again.
TEST_P(SimLinkTest, ReplacedLinkIsPutBackWhenTheSimulatorEnds) {
  for (const int signo : {SIGTERM, SIGINT, SIGHUP}) {
    for (const bool linked : {true, false}) {
      SCOPED_TRACE(std::string(strsignal(signo)) + (linked ? ", linked" : ", free"));
      if (linked) {
        ASSERT_EQ(symlink(kDeviceLink, Link().c_str()), 0);
      }
      ASSERT_TRUE(Start({"--replace"}));
      ASSERT_NO_FATAL_FAILURE(WaitReady());
      EXPECT_EQ(LinkTargetOf(Link()).rfind("/dev/pts/", 0), 0u) << LinkTargetOf(Link());
      ASSERT_NO_FATAL_FAILURE(StopWith(signo));
      if (linked) {
        EXPECT_EQ(LinkTargetOf(Link()), kDeviceLink);
        ASSERT_EQ(unlink(Link().c_str()), 0);
      } else {
        EXPECT_FALSE(Exists(Link())) << "left behind: " << LinkTargetOf(Link());
      }
      EXPECT_FALSE(Exists(Link() + ".new"));
    }
  }
}

// Something other than a link could not be put back: --replace leaves it as
// it is and the simulator does not start.
TEST_P(SimLinkTest, ReplaceLeavesAnEntryThatIsNoLinkAlone) {
  qvn::sim::WriteFile(Link(), "kept\n");
  ASSERT_TRUE(Start({"--replace"}));
  int status = -1;
  ASSERT_TRUE(m_sim.WaitExit(kBoundMs, &status)) << Output();
  EXPECT_EQ(status, 1);
  EXPECT_NE(ReadFile(m_env / "err").find(Link() + " exists (a file)"), std::string::npos)
      << Output();
  EXPECT_EQ(ReadFile(Link()), "kept\n");
}

// A link pointed elsewhere while the simulator ran is not its own any more:
// it stays as pointed, also where the simulator had replaced another.
TEST_P(SimLinkTest, LinkPointedElsewhereMeanwhileStays) {
  constexpr const char* kOther = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_B67890-if00-port0";
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "--replace" : "own link");
    if (replace) {
      ASSERT_EQ(symlink(kDeviceLink, Link().c_str()), 0);
    }
    ASSERT_TRUE(Start(replace ? std::vector<std::string>{"--replace"} : std::vector<std::string>{}));
    ASSERT_NO_FATAL_FAILURE(WaitReady());
    const std::string temp = Link() + ".admin";
    ASSERT_EQ(symlink(kOther, temp.c_str()), 0);
    ASSERT_EQ(rename(temp.c_str(), Link().c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(StopWith(SIGTERM));
    EXPECT_EQ(LinkTargetOf(Link()), kOther);
    ASSERT_EQ(unlink(Link().c_str()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Simulators, SimLinkTest, ::testing::ValuesIn(kSimulators),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
