/*
 * Tests the web-status writer and the ZML id seed reader against a private temporary folder. Each
 * WebStatusTest points QVN_WEBSTATUS_DIR at a fresh "web" folder and captures log lines. The
 * writer's XML is then compared byte for byte, along with its file mode and the folder's
 * leftovers, across log masks, a symlink at the target name, rewrites, a missing folder and two
 * threads writing at once. The seed tests check where the id file lives and how its content
 * becomes the returned seed.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <thread>
#include <vector>

#include "ccZyntraFramework/ApplicationWebStatus.h"
#include "ccZyntraFramework/ZmlIdSeed.h"
#include "platform/paths.h"
#include "tests/support/fifo_guard.h"
#include "tests/support/log_capture.h"
#include "sim/temp_dir.h"

namespace {

using qvn::test::LogCapture;
using qvn::sim::ReadFile;
using qvn::sim::WriteFile;
using vlCommonClasses::CZKTApplicationWebStatus;

// Returns the folder's names without "." and ".."; a folder that cannot be opened gives an empty
// list. The order is readdir's, so a check with more than one entry should compare only the count.
std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

class WebStatusTest : public ::testing::Test {
 protected:
  // The folder is made before the variable names it; mkdir's result is ignored. Each test gets a
  // new TempDir, so no file carries over between tests.
  void SetUp() override {
    folder = env / "web";
    mkdir(folder.c_str(), 0755);
    setenv("QVN_WEBSTATUS_DIR", folder.c_str(), 1);
    LogCapture::Install("webtest", kLogMaskGeneral);
  }
  void TearDown() override {
    unsetenv("QVN_WEBSTATUS_DIR");
    LogCapture::Uninstall();
  }
  qvn::sim::TempDir env;
  std::string folder;
};

// `mask` goes to LogSetOptions before the write, `displayName` may be null, and `expected` is the
// whole file text.
struct ContentCase {
  const char* name;
  uint32_t mask;
  const char* displayName;
  const char* expected;
};

class WebStatusContent : public WebStatusTest, public ::testing::WithParamInterface<ContentCase> {};

// Bit 0 of the mask picks the check box state: mask 5 (binary 101) and mask 1 give current="1",
// while mask 4 (binary 100) gives current="0".
TEST_P(WebStatusContent, WritesTheApplicationAndItsCheckBox) {
  LogSetOptions(GetParam().mask);
  CZKTApplicationWebStatus status;
  status.SetNames("TRVSerialGtw", GetParam().displayName);
  ASSERT_TRUE(status.Write());
  EXPECT_EQ(status.GetPath(), folder + "/TRVSerialGtw.xml");
  EXPECT_EQ(ReadFile(folder + "/TRVSerialGtw.xml"), GetParam().expected);
  // Only the permission bits are compared, so the file-type bits in st_mode do not matter.
  struct stat st {};
  ASSERT_EQ(stat(status.GetPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"TRVSerialGtw.xml"});
}

// The third case shows that a display name replaces the name attribute and is written as given,
// with its quotes and "&" unescaped.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebStatusContent,
    ::testing::Values(
        ContentCase{"DebugBitSet", 1, nullptr,
                    "<application name=\"TRVSerialGtw\">\n<logoptions>\n"
                    "<log_cbox current=\"1\" bit=\"0\">Standard debug</log_cbox>\n"
                    "</logoptions>\n</application>\n"},
        ContentCase{"DebugBitClear", 4, nullptr,
                    "<application name=\"TRVSerialGtw\">\n<logoptions>\n"
                    "<log_cbox current=\"0\" bit=\"0\">Standard debug</log_cbox>\n"
                    "</logoptions>\n</application>\n"},
        ContentCase{"DisplayNameAsGivenUnescaped", 5, "Pager & \"Co\"",
                    "<application name=\"Pager & \"Co\"\">\n<logoptions>\n"
                    "<log_cbox current=\"1\" bit=\"0\">Standard debug</log_cbox>\n"
                    "</logoptions>\n</application>\n"}),
    [](const ::testing::TestParamInfo<ContentCase>& info) { return std::string(info.param.name); });

// A link at the file's name must be replaced by a regular file, not written through. lstat
// examines the link itself, and the victim must keep its text.
TEST_F(WebStatusTest, ALinkAtTheNameIsReplacedNotFollowed) {
  const std::string victim = env / "victim.txt";
  WriteFile(victim, "keep me");
  const std::string path = folder + "/MXKSerialGtw.xml";
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  CZKTApplicationWebStatus status;
  status.SetNames("MXKSerialGtw", nullptr);
  ASSERT_TRUE(status.Write());
  EXPECT_EQ(ReadFile(victim), "keep me");
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_NE(ReadFile(path).find("<application name=\"MXKSerialGtw\">"), std::string::npos);
}

// The second write runs under mask 0 and must overwrite the first, leaving a single file with
// current="0".
TEST_F(WebStatusTest, RewriteReplacesTheEarlierFile) {
  CZKTApplicationWebStatus status;
  status.SetNames("App", "Shown");
  LogSetOptions(1);
  ASSERT_TRUE(status.Write());
  LogSetOptions(0);
  ASSERT_TRUE(status.Write());
  EXPECT_NE(ReadFile(folder + "/App.xml").find("current=\"0\""), std::string::npos);
  EXPECT_EQ(FolderEntries(folder).size(), 1u);
}

// An empty substring matches every captured line, so a count of zero means the failed write logged
// nothing at all.
TEST_F(WebStatusTest, MissingFolderFailsSilently) {
  setenv("QVN_WEBSTATUS_DIR", (env / "absent").c_str(), 1);
  CZKTApplicationWebStatus status;
  status.SetNames("App", nullptr);
  EXPECT_FALSE(status.Write());
  EXPECT_EQ(LogCapture::Count(""), 0);
}

// Only the computed path is checked, so nothing is written to /tmp.
TEST_F(WebStatusTest, FolderDefaultsToTmp) {
  unsetenv("QVN_WEBSTATUS_DIR");
  CZKTApplicationWebStatus status;
  status.SetNames("TRVSerialGtw", nullptr);
  EXPECT_EQ(status.GetPath(), "/tmp/TRVSerialGtw.xml");
}

// The start-up write and the host-attendant thread's write may meet.
TEST_F(WebStatusTest, WritesFromTwoThreadsLeaveOneWholeFile) {
  // Each thread makes 25 writes that must all succeed. Because the full expected text is compared,
  // an interleaved or truncated file fails the test.
  CZKTApplicationWebStatus status;
  status.SetNames("App", nullptr);
  auto writer = [&] {
    for (int i = 0; i < 25; ++i) EXPECT_TRUE(status.Write());
  };
  std::thread a(writer), b(writer);
  a.join();
  b.join();
  EXPECT_EQ(ReadFile(folder + "/App.xml"),
            "<application name=\"App\">\n<logoptions>\n"
            "<log_cbox current=\"1\" bit=\"0\">Standard debug</log_cbox>\n"
            "</logoptions>\n</application>\n");
  EXPECT_EQ(FolderEntries(folder).size(), 1u);
}

class ZmlIdSeedTest : public ::testing::Test {
 protected:
  qvn::sim::TempDir env;
};

// The base folder must exist after the call, so GetZMLIdPath also creates it. An empty name still
// gets the "_ZmlId" suffix.
TEST_F(ZmlIdSeedTest, PathLiesInTheLocalApplicationDataFolder) {
  const std::string base = env / "home/.local/state/Veltrane_Field_Systems/ZyntraFramework";
  EXPECT_EQ(vlCommonClasses::GetZMLIdPath("TRVSerialGtw"), base + "/TRVSerialGtw_ZmlId");
  EXPECT_TRUE(qvn::sim::PathExists(base));
  EXPECT_EQ(vlCommonClasses::GetZMLIdPath(""), base + "/_ZmlId");
}

// A null `content` means no file is written, so the reader sees a missing file.
struct SeedCase {
  const char* name;
  const char* content;  // null: no file
  int expected;
};

class ZmlIdSeedRead : public ZmlIdSeedTest, public ::testing::WithParamInterface<SeedCase> {};

// The seed is the number read plus 1000. For example, "41" gives 1041, "-5" gives 995, and no file
// gives 0.
TEST_P(ZmlIdSeedRead, ReadsTheNumberPlusAThousand) {
  const std::string path = vlCommonClasses::GetZMLIdPath("");
  if (GetParam().content) WriteFile(path, GetParam().content);
  EXPECT_EQ(vlCommonClasses::ReadZMLIdSeed(path), GetParam().expected);
}

// 2147483647 + 1000 wraps past INT_MAX: adding 1 gives INT_MIN, and the remaining 999 gives
// INT_MIN + 999. A value beyond int range gives the same result, so it is held at INT_MAX before
// the 1000 is added.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZmlIdSeedRead,
    ::testing::Values(SeedCase{"NoFile", nullptr, 0}, SeedCase{"Number", "41", 1041},
                      SeedCase{"LeadingWhiteSpace", " \n\t41 trailing", 1041},
                      SeedCase{"Negative", "-5", 995},
                      SeedCase{"LargestWrapsLikeTheIdCounter", "2147483647", INT_MIN + 999},
                      SeedCase{"BeyondRangeHeld", "99999999999999999999", INT_MIN + 999}),
    [](const ::testing::TestParamInfo<SeedCase>& info) { return std::string(info.param.name); });

// Opening a FIFO for reading with no writer would block. The read must return promptly and give 0,
// as for a missing file.
TEST_F(ZmlIdSeedTest, AFifoReadsAsNoFileWithoutBlocking) {
  const std::string path = vlCommonClasses::GetZMLIdPath("");
  ASSERT_TRUE(qvn::test::MakeFifo(path));
  int seed = -1;
  EXPECT_TRUE(qvn::test::EndsWithoutBlockingOn(
      path, [&] { seed = vlCommonClasses::ReadZMLIdSeed(path); }));
  EXPECT_EQ(seed, 0);
}

// Text that is not a number yields a seed equal to the first std::rand() after srand(7). The test
// reseeds before the call, so it passes only if the reader draws from rand once without reseeding.
TEST_F(ZmlIdSeedTest, TextGivesAPseudoRandomSeed) {
  const std::string path = vlCommonClasses::GetZMLIdPath("");
  WriteFile(path, "abc");
  std::srand(7);
  const int expected = std::rand();
  std::srand(7);
  EXPECT_EQ(vlCommonClasses::ReadZMLIdSeed(path), expected);
}

}  // namespace
