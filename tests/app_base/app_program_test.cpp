// The small program on CZyntraApp as a process: it reads its port
// definitions from its own folder, registers with the host attendant, stops
// cleanly on SIGTERM, and a second copy on the same port fails its Init.
#include <sys/stat.h>

#include <filesystem>

#include "tests/app_base/app_base_fixture.h"
#include "sim/process.h"

namespace app_base_test {
namespace {

using qvn::sim::ChildProcess;
using qvn::sim::ReadFile;
using qvn::sim::WaitForText;

class AppProgramTest : public AppBaseTest {
 protected:
  void SetUp() override {
    AppBaseTest::SetUp();
    bin = env / "bin";
    ASSERT_TRUE(std::filesystem::create_directory(bin));
    // A copy, since the program finds its folder through /proc/self/exe.
    std::filesystem::copy_file(QVN_ZYNTRA_TEST_APP, bin + "/zyntra_test_app");
    WritePortsDef(bin + "/ip_ports_def.xml", appPort, attendant.Port());
  }
  bool Run(ChildProcess& child, const std::string& name) {
    return child.Start(bin + "/zyntra_test_app", {}, env / (name + ".out"), env / (name + ".err"));
  }
  std::string Out(const std::string& name) { return ReadFile(env / (name + ".out")); }

  std::string bin;
};

TEST_F(AppProgramTest, RegistersAnswersAndStopsCleanly) {
  ChildProcess first;
  ASSERT_TRUE(Run(first, "first"));
  EXPECT_EQ(attendant.Receive(),
            "<HA> 4 " + std::to_string(first.Pid() & 0xFFFF) + " " + std::to_string(appPort));
  Send("<HA> 18");
  EXPECT_EQ(attendant.Receive(), "<HA> 18 " + std::to_string(first.Pid() & 0xFFFF) + " 1");
  ASSERT_TRUE(WaitForText(env / "first.out", "Test application running", 30000));
  EXPECT_EQ(ReadFile(WebStatusPath()), WebStatusText(1));

  ASSERT_TRUE(first.Signal(SIGTERM));
  int status = -1;
  ASSERT_TRUE(first.WaitExit(60000, &status));
  // Under the address sanitizer a leak would end the program with an error.
  EXPECT_EQ(status, 0) << ReadFile(env / "first.err");
  EXPECT_NE(Out("first").find("Test application stopped"), std::string::npos);
}

TEST_F(AppProgramTest, SecondProgramOnTheSamePortFailsInit) {
  ChildProcess first;
  ASSERT_TRUE(Run(first, "first"));
  ASSERT_TRUE(WaitForText(env / "first.out", "Test application running", 30000));

  ChildProcess second;
  ASSERT_TRUE(Run(second, "second"));
  int status = -1;
  ASSERT_TRUE(second.WaitExit(60000, &status));
  EXPECT_EQ(status, 0) << ReadFile(env / "second.err");
  const std::string out = Out("second");
  const size_t occupied = out.find("Invalid socket id, port occupied?");
  const size_t failed = out.find("Failed to init ZKT");
  ASSERT_NE(occupied, std::string::npos) << out;
  ASSERT_NE(failed, std::string::npos) << out;
  EXPECT_LT(occupied, failed);
  EXPECT_EQ(out.find("Test application running"), std::string::npos);

  ASSERT_TRUE(first.Signal(SIGTERM));
  ASSERT_TRUE(first.WaitExit(60000, &status));
  EXPECT_EQ(status, 0) << ReadFile(env / "first.err");
}

}  // namespace
}  // namespace app_base_test
