// A FIFO where the programs expect a file they read or write must be refused
// at once: opening it would wait for a writer, or a reader, that never comes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "common/MyFile.h"
#include "common/Properties.h"
#include "common/XmlWrapper.h"
#include "loggfunc/loggfunc.h"
#include "tests/support/fifo_guard.h"
#include "tests/support/temp_folder_test.h"

namespace {

using qvn::test::EndsWithoutBlockingOn;
using qvn::test::MakeFifo;

class FifoFileTest : public TempFolderTest {
 protected:
  // XML initialisation runs once for the suite, before any case builds a document.
  static void SetUpTestSuite() { vlCommonClasses::XmlInitialize(); }
  // Each test starts with an empty capture list and freshly initialised logging whose lines go to
  // that list. TearDown resets logging again afterwards.
  void SetUp() override {
    TempFolderTest::SetUp();
    Lines().clear();
    qvn::log::ResetForTest();
    LogInit("unit-test", 1);
    // The sink lambda captures nothing, so it reaches the list through the static Lines().
    LogSetLineSink([](int, uint32_t, const char* line) {
      Lines().push_back(line);
      return 0;
    });
  }
  void TearDown() override {
    qvn::log::ResetForTest();
    TempFolderTest::TearDown();
  }
  // A function-local static, so the captureless sink and the test code share one list.
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  // Counts captured lines that contain text anywhere, so a test can require that a message appears
  // exactly once.
  static int Logged(const std::string& text) {
    int n = 0;
    for (const std::string& line : Lines())
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }
};

TEST_F(FifoFileTest, ReadersRefuseAFifoWithoutBlocking) {
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> read;
    const char* logged;  // "" when the reader logs nothing of its own
  };
  const std::vector<Case> cases = {
      {"XML document",
       [](const std::string& path) {
         vlCommonClasses::CXmlDocument doc;
         return doc.Load(path);
       },
       "Failed to open file %s: not a regular file"},
      {"file opened to read",
       [](const std::string& path) {
         CMyFile file;
         return file.Open(path, "rb");
       },
       ""},
      {"file opened to read and write",
       [](const std::string& path) {
         CMyFile file;
         return file.Open("file://" + path, "r+b");
       },
       ""},
      {"byte range",
       [](const std::string& path) {
         char buffer[4];
         int length = sizeof buffer;
         // ReadRange takes length by reference; four bytes are asked for at offset 0.
         return CMyFile::ReadRange("file://" + path, buffer, 0, length);
       },
       "Failed to open file %s: not a regular file"},
      {"copy source",
       [this](const std::string& path) { return CopyFileContents(path, Path("copy")); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines().clear();
    // Each case makes a fresh FIFO and removes it at the end, so every reader meets the same kind
    // of path.
    const std::string fifo = Path("odd.xml");
    ASSERT_TRUE(MakeFifo(fifo));
    bool read = true;
    // read starts true, so a call that never ran would fail the EXPECT_FALSE below instead of
    // passing as a refusal.
    EXPECT_TRUE(EndsWithoutBlockingOn(fifo, [&] { read = c.read(fifo); }));
    EXPECT_FALSE(read);
    const std::string logged = c.logged;
    if (!logged.empty()) {
      // Takes the format's text before %s and adds the FIFO path and the reason. For example
      // "Failed to open file " + fifo + ": not a regular file" must be logged exactly once.
      EXPECT_EQ(Logged(logged.substr(0, logged.find("%s")) + fifo + ": not a regular file"), 1);
    }
    ASSERT_EQ(::remove(fifo.c_str()), 0);
  }
}

TEST_F(FifoFileTest, WritersRefuseAFifoWithoutBlocking) {
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> write;
  };
  const std::vector<Case> cases = {
      {"file opened to write",
       [](const std::string& path) {
         CMyFile file;
         return file.Open(path, "wb");
       }},
      {"file opened to append",
       [](const std::string& path) {
         CMyFile file;
         return file.Open("file://" + path, "ab");
       }},
      {"file opened to write and read",
       [](const std::string& path) {
         CMyFile file;
         return file.Open(path, "w+b");
       }},
      {"copy target",
       [this](const std::string& path) {
         return CopyFileContents(WriteFile("source", "bytes"), path);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fifo = Path("odd.bin");
    ASSERT_TRUE(MakeFifo(fifo));
    bool written = true;
    EXPECT_TRUE(EndsWithoutBlockingOn(fifo, [&] { written = c.write(fifo); }));
    EXPECT_FALSE(written);
    // Removing the FIFO leaves the path free for the same call to create a regular file there.
    ASSERT_EQ(::remove(fifo.c_str()), 0);
    // The same write to a file goes through.
    EXPECT_TRUE(c.write(fifo));
    ASSERT_EQ(::remove(fifo.c_str()), 0);
  }
}

TEST_F(FifoFileTest, AFifoExistsWithoutBeingOpened) {
  const std::string fifo = Path("odd");
  ASSERT_TRUE(MakeFifo(fifo));
  bool exists = false;
  // FileExists must report the FIFO present while returning without waiting on it.
  EXPECT_TRUE(EndsWithoutBlockingOn(fifo, [&] { exists = FileExists(fifo); }));
  EXPECT_TRUE(exists);
}

TEST_F(FifoFileTest, AFifoInPlaceOfAnApplicationDataFolderDoesNotHoldTheSetUp) {
  // App directory state is reset before and after, around a FIFO placed where the def data folder
  // would go.
  qvn::testing::ResetAppDirectoriesForTest();
  const std::string fifo = GetAppDataDirectory() + "/def";
  ASSERT_TRUE(MakeFifo(fifo));
  EXPECT_TRUE(EndsWithoutBlockingOn(fifo, [] { InitAppDirectories(); }));
  // The other folders are made all the same.
  struct stat info {};
  // The log folder must exist as a directory although def could not be made.
  EXPECT_EQ(::stat(GetLogDirectory().c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  qvn::testing::ResetAppDirectoriesForTest();
}

}  // namespace
