// Each program and tool with a usage, started as a process in a private
// QVN_ROOT: asked for with --help or -h, the usage goes to stdout and the
// status is 0, so `tool --help | less` and a script's `tool --help` work; a
// wrong argument still gets it on stderr with status 2, for the programs the
// status their units do not restart on. Neither call writes anything below
// QVN_ROOT.
#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/process.h"
#include "sim/temp_dir.h"

namespace {

using qvn::sim::ChildProcess;
using qvn::sim::PathExists;
using qvn::sim::ReadFile;
using qvn::sim::TempDir;

// A hang bound only.
constexpr int kBoundMs = 30000;

struct Binary {
  const char* name;
  const char* path;
};

const Binary kBinaries[] = {
    {"TRVSerialGtw", QVN_USAGE_TRVSERIALGTW},
    {"MXKSerialGtw", QVN_USAGE_MXKSERIALGTW},
    {"qvn_reg", QVN_USAGE_QVN_REG},
    {"qvn_event", QVN_USAGE_QVN_EVENT},
    {"trv_cu_sim", QVN_USAGE_TRV_CU_SIM},
    {"mxk_handset_sim", QVN_USAGE_MXK_HANDSET_SIM},
    {"qvs_sim", QVN_USAGE_QVS_SIM},
    {"qvn_perf", QVN_USAGE_QVN_PERF},
    {"qvn_soak", QVN_USAGE_QVN_SOAK},
};

void PrintTo(const Binary& binary, std::ostream* os) { *os << binary.name; }

class UsageTest : public ::testing::TestWithParam<Binary> {
 protected:
  // Runs the binary with `args` to its end; its status, or -1.
  int Run(const std::vector<std::string>& args) {
    ChildProcess child;
    if (!child.Start(GetParam().path, args, m_env / "out", m_env / "err")) return -1;
    int status = -1;
    if (!child.WaitExit(kBoundMs, &status)) return -1;
    return status;
  }
  std::string Out() const { return ReadFile(m_env / "out"); }
  std::string Err() const { return ReadFile(m_env / "err"); }

  TempDir m_env;
};

TEST_P(UsageTest, HelpPrintsTheUsageOnStdoutWithStatusZero) {
  for (const char* help : {"--help", "-h"}) {
    SCOPED_TRACE(help);
    EXPECT_EQ(Run({help}), 0) << Err();
    EXPECT_EQ(Out().rfind("usage: ", 0), 0u) << Out();
    EXPECT_EQ(Err(), "");
    EXPECT_FALSE(PathExists(m_env / "root"));
  }
}

TEST_P(UsageTest, WrongArgumentPrintsTheUsageOnStderrWithStatusTwo) {
  EXPECT_EQ(Run({"--no-such-option"}), 2) << Err();
  EXPECT_NE(Err().find("usage: "), std::string::npos) << Err();
  EXPECT_EQ(Out(), "");
  EXPECT_FALSE(PathExists(m_env / "root"));
}

// A newcomer learns a simulator's options from its --help: each option it
// takes has a line of its own there that starts with the option and says
// what it does.
TEST(SimulatorHelpTest, ExplainsEveryOptionOnALineOfItsOwn) {
  const struct {
    const char* path;
    std::vector<std::string> options;  // every option the simulator takes
  } simulators[] = {
      {QVN_USAGE_TRV_CU_SIM,
       {"--com", "--replace", "--device", "--password-file", "--module-type", "--version", "--baud",
        "--quiet", "--module", "--pager", "--pager-after", "--help"}},
      {QVN_USAGE_MXK_HANDSET_SIM,
       {"--com", "--replace", "--id", "--boot", "--version", "--image", "--crlf", "--noise",
        "--split", "--delay", "--silent", "--nak-at", "--error-at", "--corrupt-dump",
        "--damage-dump", "--end-dump-after", "--baud", "--help"}},
      {QVN_USAGE_QVS_SIM,
       {"--port", "--code", "--completion", "--record", "--quiet", "--to", "--login", "--read-all",
        "--set", "--batch", "--download", "--script", "--wait", "--exit", "--help"}},
  };
  for (const auto& simulator : simulators) {
    SCOPED_TRACE(simulator.path);
    TempDir env;
    ChildProcess child;
    ASSERT_TRUE(child.Start(simulator.path, {"--help"}, env / "out", env / "err"));
    int status = -1;
    ASSERT_TRUE(child.WaitExit(kBoundMs, &status));
    EXPECT_EQ(status, 0);
    const std::string help = ReadFile(env / "out");
    for (const std::string& option : simulator.options) {
      bool explained = false;
      std::istringstream lines(help);
      for (std::string line; std::getline(lines, line) && !explained;) {
        const size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos || start == 0 || line.compare(start, option.size(), option) != 0)
          continue;
        const size_t after = start + option.size();
        // The option itself (not a longer one it begins), then its value's
        // name, then words that say what it does.
        if (after < line.size() && line[after] != ' ' && line[after] != ',') continue;
        std::istringstream words(line.substr(after));
        int count = 0;
        for (std::string word; words >> word;) ++count;
        explained = count >= 2;
      }
      EXPECT_TRUE(explained) << option << " is not explained in:\n" << help;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Binaries, UsageTest, ::testing::ValuesIn(kBinaries),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
