#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "loggfunc/tracker.h"
#include "sim/temp_dir.h"

namespace {

using qvn::sim::PathExists;
using qvn::sim::ReadFile;
using qvn::sim::TempDir;
using qvn::sim::WriteFile;

// The tracker also prints every line; this keeps the test's own output readable.
class StdoutToNull {
 public:
  StdoutToNull() {
    fflush(stdout);
    m_saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~StdoutToNull() { Restore(); }
  void Restore() {
    if (m_saved < 0) return;
    fflush(stdout);
    dup2(m_saved, 1);
    close(m_saved);
    m_saved = -1;
  }

 private:
  int m_saved = -1;
};

// Many threads log into one live tracker; every line must arrive exactly
// once, whole, and on a line of its own.
class TrackerStressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvn::log::ResetForTest();
    LogInit("none", 1);
    LogSetMaxLength(1000);
  }
  void TearDown() override {
    StopTracker();
    qvn::log::ResetForTest();
  }

  std::string Base() const { return dir_ / "stress"; }

  // Logs `perThread` lines from each of `threads` threads.
  static void LogFromThreads(int threads, int perThread) {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([t, perThread] {
        for (int n = 0; n < perThread; ++n)
          LogMessage("Stress.cpp", t, kLogInfo, 0, "thread %d line %05d %s", t, n,
                     "padding-to-make-the-line-longer");
      });
    }
    for (auto& th : pool) th.join();
  }

  // Counts every well-formed stress line in `text` into seen[thread][line];
  // returns the number of lines that are neither stress lines nor tracker lines.
  static int Tally(const std::string& text, std::vector<std::vector<int>>& seen) {
    static const std::regex line(
        R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d\d\d : INFO  1 File:Stress\.cpp:(\d+) 'thread (\d+) line (\d+) padding-to-make-the-line-longer')");
    static const std::regex tracker(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d\d\d : Tracker started)");
    int bad = 0;
    size_t start = 0;
    std::smatch m;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string one = text.substr(start, end - start);
      start = end + 1;
      if (std::regex_match(one, m, line) && m[1] == m[2]) {
        size_t t = std::stoul(m[2]);
        size_t n = std::stoul(m[3]);
        if (t < seen.size() && n < seen[t].size()) {
          ++seen[t][n];
          continue;
        }
      }
      if (!std::regex_match(one, tracker)) ++bad;
    }
    return bad;
  }

  static void ExpectEachExactlyOnce(const std::vector<std::vector<int>>& seen) {
    int missing = 0, doubled = 0;
    for (const auto& perThread : seen)
      for (int count : perThread) {
        missing += count == 0;
        doubled += count > 1;
      }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(doubled, 0);
  }

  TempDir dir_;
};

TEST_F(TrackerStressTest, EightThreadsTenThousandLinesEach) {
  constexpr int kThreads = 8;
  constexpr int kLines = 10000;
  StdoutToNull quiet;
  ASSERT_TRUE(StartTracker(Base().c_str()));
  LogFromThreads(kThreads, kLines);
  quiet.Restore();

  std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kLines, 0));
  EXPECT_EQ(Tally(ReadFile(Base() + "1.log"), seen), 0);
  EXPECT_FALSE(PathExists(Base() + "2.log"));
  EXPECT_FALSE(PathExists(Base() + "_logdeath.log"));
  ExpectEachExactlyOnce(seen);
}

// The limit is passed while eight threads write: the files rotate exactly
// once (a second rotation would empty the file the first one began), so no
// line is lost.
TEST_F(TrackerStressTest, RotationUnderLoadLosesNothing) {
  constexpr int kThreads = 8;
  constexpr int kLines = 1500;
  WriteFile(Base() + "1.log", "");
  ASSERT_EQ(truncate((Base() + "1.log").c_str(), static_cast<off_t>(kTrackerMaxFileSize) - 20000), 0);
  StdoutToNull quiet;
  ASSERT_TRUE(StartTracker(Base().c_str()));
  LogFromThreads(kThreads, kLines);
  quiet.Restore();

  EXPECT_EQ(TrackerCurrentIndex(), 1);
  std::string first = ReadFile(Base() + "1.log");
  // Skip the zero padding that stood in for older lines.
  first.erase(0, first.find_first_not_of('\0'));
  std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kLines, 0));
  EXPECT_EQ(Tally(first, seen), 0);
  EXPECT_EQ(Tally(ReadFile(Base() + "2.log"), seen), 0);
  ExpectEachExactlyOnce(seen);
}

}  // namespace
