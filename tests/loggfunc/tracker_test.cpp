#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstring>

#include <regex>
#include <string>
#include <vector>

#include "loggfunc/tracker.h"
#include "platform/clock.h"
#include "sim/temp_dir.h"
#include "tests/support/stdout_capture.h"

namespace {

using qvn::sim::PathExists;
using qvn::sim::ReadFile;
using qvn::sim::TempDir;
using qvn::sim::WriteFile;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void SetMtime(const std::string& path, time_t when) {
  utimbuf t{when, when};
  ASSERT_EQ(utime(path.c_str(), &t), 0) << path;
}

void SetSize(const std::string& path, off_t size) {
  ASSERT_EQ(truncate(path.c_str(), size), 0) << path;
}

off_t SizeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The log call is enabled, the tracker writes below a private folder, and
// everything is undone afterwards.
class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvn::log::ResetForTest();
    qvn::platform::testing::ResetClock();
    LogInit("none", 0xFFFFFFFFu);
    LogSetMaxLength(1000);
  }
  void TearDown() override {
    StopTracker();
    qvn::log::ResetForTest();
    qvn::platform::testing::ResetClock();
  }

  std::string Base() const { return dir_ / "TRVSerialGtw"; }
  std::string File1() const { return Base() + "1.log"; }
  std::string File2() const { return Base() + "2.log"; }
  std::string Death() const { return Base() + "_logdeath.log"; }

  TempDir dir_;
};

const std::regex kStampedLine(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d\d\d : .*)");

TEST_F(TrackerTest, FirstLineGoesToTheFirstFile) {
  ASSERT_TRUE(StartTracker(Base().c_str()));
  EXPECT_EQ(TrackerFileName(0), File1());
  EXPECT_EQ(TrackerFileName(1), File2());
  EXPECT_EQ(TrackerCurrentIndex(), 0);
  auto lines = Lines(ReadFile(File1()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], kStampedLine)) << lines[0];
  EXPECT_EQ(lines[0].substr(24), "Tracker started");
  EXPECT_FALSE(PathExists(File2()));
  EXPECT_EQ(LogGetLineSink(), &TrackerLogCallback);
}

TEST_F(TrackerTest, StampFormat) {
  qvn::platform::testing::SetLocalTime({2024, 3, 7, 9, 5, 3, 7, 4});
  ASSERT_TRUE(StartTracker(Base().c_str()));
  EXPECT_EQ(ReadFile(File1()), "07/03/24 09:05:03.007 : Tracker started\n");
}

TEST_F(TrackerTest, LinesAreCutTo500CharactersAndCarryTheLogCallsLine) {
  qvn::platform::testing::SetLocalTime({2024, 3, 7, 9, 5, 3, 7, 4});
  ASSERT_TRUE(StartTracker(Base().c_str()));
  ASSERT_TRUE(TrackerWriteLine(std::string(800, 'z').c_str()));
  LogMessage("Pump", 7, kLogError, 0, "abc");
  auto lines = Lines(ReadFile(File1()));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "07/03/24 09:05:03.007 : " + std::string(500, 'z'));
  EXPECT_EQ(lines[2], "07/03/24 09:05:03.007 : ERROR 2 File:Pump:7 'abc'");
}

struct ChoiceCase {
  const char* name;
  time_t mtime1;  // 0: the file does not exist
  time_t mtime2;
  int expected;
};

class TrackerChoiceTest : public TrackerTest, public ::testing::WithParamInterface<ChoiceCase> {};

// The tracker continues at the end of the file written last.
TEST_P(TrackerChoiceTest, ContinuesInTheNewestFile) {
  const ChoiceCase& c = GetParam();
  if (c.mtime1) {
    WriteFile(File1(), "old one\n");
    SetMtime(File1(), c.mtime1);
  }
  if (c.mtime2) {
    WriteFile(File2(), "old two\n");
    SetMtime(File2(), c.mtime2);
  }
  ASSERT_TRUE(StartTracker(Base().c_str()));
  EXPECT_EQ(TrackerCurrentIndex(), c.expected);
  const std::string chosen = c.expected == 0 ? File1() : File2();
  const std::string other = c.expected == 0 ? File2() : File1();
  auto lines = Lines(ReadFile(chosen));
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines.back().substr(24), "Tracker started");
  if ((c.expected == 0 ? c.mtime1 : c.mtime2) != 0) {
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], c.expected == 0 ? "old one" : "old two");
  }
  if ((c.expected == 0 ? c.mtime2 : c.mtime1) != 0) {
    EXPECT_EQ(Lines(ReadFile(other)).size(), 1u);  // untouched
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TrackerChoiceTest,
                         ::testing::Values(ChoiceCase{"none", 0, 0, 0},
                                           ChoiceCase{"onlySecond", 0, 1000000, 1},
                                           ChoiceCase{"onlyFirst", 1000000, 0, 0},
                                           ChoiceCase{"firstOlder", 1000000, 2000000, 1},
                                           ChoiceCase{"secondOlder", 2000000, 1000000, 0},
                                           ChoiceCase{"equal", 1000000, 1000000, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The file passes 10485760 bytes with a real write; the next line goes to the
// other file and replaces its content, later lines are appended to it.
TEST_F(TrackerTest, RotatesOnceTheCurrentFilePassesTheLimit) {
  WriteFile(File1(), "first file\n");
  SetMtime(File1(), 1000000);
  WriteFile(File2(), "x");
  SetSize(File2(), static_cast<off_t>(kTrackerMaxFileSize) - 60);
  SetMtime(File2(), 2000000);
  ASSERT_TRUE(StartTracker(Base().c_str()));  // continues in the second file
  ASSERT_EQ(TrackerCurrentIndex(), 1);
  ASSERT_LT(SizeOf(File2()), static_cast<off_t>(kTrackerMaxFileSize));

  // This line crosses the limit and still goes to the second file.
  ASSERT_TRUE(TrackerWriteLine("crossing the limit"));
  EXPECT_GT(SizeOf(File2()), static_cast<off_t>(kTrackerMaxFileSize));
  EXPECT_EQ(TrackerCurrentIndex(), 1);
  EXPECT_EQ(Lines(ReadFile(File2())).back().substr(24), "crossing the limit");

  ASSERT_TRUE(TrackerWriteLine("after rotation"));
  EXPECT_EQ(TrackerCurrentIndex(), 0);
  auto first = Lines(ReadFile(File1()));
  ASSERT_EQ(first.size(), 1u);  // old content replaced
  EXPECT_EQ(first[0].substr(24), "after rotation");

  ASSERT_TRUE(TrackerWriteLine("appended"));
  first = Lines(ReadFile(File1()));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1].substr(24), "appended");
  EXPECT_EQ(Lines(ReadFile(File2())).back().substr(24), "crossing the limit");
}

TEST_F(TrackerTest, ExactlyAtTheLimitDoesNotRotate) {
  ASSERT_TRUE(StartTracker(Base().c_str()));
  SetSize(File1(), static_cast<off_t>(kTrackerMaxFileSize));
  ASSERT_TRUE(TrackerWriteLine("still here"));
  EXPECT_EQ(TrackerCurrentIndex(), 0);
  EXPECT_FALSE(PathExists(File2()));
}

// The log folder cannot be made read-only for root, so the log file's name is
// taken by a folder: the open fails the same way.
TEST_F(TrackerTest, UnwritableLogFileGoesToTheFallback) {
  ASSERT_EQ(mkdir(File1().c_str(), 0755), 0);
  ASSERT_TRUE(StartTracker(Base().c_str()));
  LogMessage("Pump", 7, kLogError, 0, "abc");
  auto lines = Lines(ReadFile(Death()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(24), "Tracker started");
  EXPECT_EQ(lines[1].substr(24), "ERROR 2 File:Pump:7 'abc'");
  // A log file that can be written again is used again.
  ASSERT_EQ(rmdir(File1().c_str()), 0);
  LogMessage("Pump", 8, kLogError, 0, "back");
  EXPECT_EQ(Lines(ReadFile(File1())).at(0).substr(24), "ERROR 2 File:Pump:8 'back'");
  EXPECT_EQ(Lines(ReadFile(Death())).size(), 2u);
}

TEST_F(TrackerTest, DeletedLogFileIsCreatedAgain) {
  ASSERT_TRUE(StartTracker(Base().c_str()));
  ASSERT_EQ(unlink(File1().c_str()), 0);
  LogMessage("Pump", 7, kLogInfo, 0, "again");
  EXPECT_EQ(Lines(ReadFile(File1())).at(0).substr(24), "INFO  1 File:Pump:7 'again'");
}

// Standard error into a file for the life of the object.
class StderrToFile {
 public:
  explicit StderrToFile(const std::string& path) : m_path(path) {
    fflush(stderr);
    m_saved = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      dup2(fd, 2);
      close(fd);
    }
  }
  ~StderrToFile() {
    fflush(stderr);
    if (m_saved >= 0) {
      dup2(m_saved, 2);
      close(m_saved);
    }
  }
  std::string Text() const {
    fflush(stderr);
    return ReadFile(m_path);
  }

 private:
  std::string m_path;
  int m_saved = -1;
};

// Holds every file of this process at the size it has reached for the life
// of the object (the file-size limit, with SIGXFSZ ignored): a write past it
// fails with EFBIG, as one to a full disk fails with ENOSPC.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &m_saved);
    m_savedHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = m_saved;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &m_saved);
    signal(SIGXFSZ, m_savedHandler);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit m_saved{};
  sighandler_t m_savedHandler = SIG_DFL;
};

constexpr rlim_t kFullAt = 4096;

// A file that takes no more data once the limit is in force.
void MakeFull(const std::string& path) {
  WriteFile(path, "x");
  SetSize(path, static_cast<off_t>(kFullAt));
}

// Log files that take no line, or cannot be opened (a full disk, a folder,
// a FIFO or a link where a file belongs, a log folder made read-only): the
// program goes on. The fallback takes what the log file does not; when it
// takes nothing either the line is lost, and stderr hears of it once per run
// of lost lines, with both files and their errors; while only the log file
// refuses them, stderr hears once per run that its lines go to the fallback. Nothing
// is written through a link, nor into a FIFO that someone reads.
TEST_F(TrackerTest, LogThatCannotBeWrittenLosesLinesButNeverEndsTheProgram) {
  enum class Put { kNothing, kFull, kFolder, kLinkToFull, kLinkToFile, kFifo, kReadFifo };
  constexpr int kNotAFile = -1;  // the fallback is no regular file
  struct Case {
    const char* name;
    Put file1, death;
    int error;  // 0: the fallback takes the lines; kNotAFile, or the error number
  };
  const Case cases[] = {
      {"log file full", Put::kFull, Put::kNothing, 0},
      {"log file a link to a file elsewhere", Put::kLinkToFile, Put::kNothing, 0},
      {"log file and fallback full", Put::kFull, Put::kFull, EFBIG},
      {"log file and fallback folders", Put::kFolder, Put::kFolder, EISDIR},
      {"log file and fallback links to the full device", Put::kLinkToFull, Put::kLinkToFull,
       ELOOP},
      {"log file and fallback links to files elsewhere", Put::kLinkToFile, Put::kLinkToFile,
       ELOOP},
      {"log file a FIFO", Put::kFifo, Put::kNothing, 0},
      {"log file a FIFO a reader holds open", Put::kReadFifo, Put::kNothing, 0},
      {"log file and fallback FIFOs", Put::kFifo, Put::kFifo, kNotAFile},
      {"log file and fallback FIFOs readers hold open", Put::kReadFifo, Put::kReadFifo,
       kNotAFile},
      {"log file a FIFO, fallback a folder", Put::kFifo, Put::kFolder, EISDIR},
      {"log file a folder, fallback full", Put::kFolder, Put::kFull, EFBIG},
  };
  // Why a file refused lines, as the stderr line says it; a link refused is
  // named as one, not as the loop its error number means.
  const auto whyOf = [](Put what) -> std::string {
    switch (what) {
      case Put::kFull: return strerror(EFBIG);
      case Put::kFolder: return strerror(EISDIR);
      case Put::kLinkToFull:
      case Put::kLinkToFile: return "it is a link, which the log never writes through";
      default: return "it is not a regular file, which the log never writes into";
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string base = dir / "TRVSerialGtw";
    const std::string file1 = base + "1.log", death = base + "_logdeath.log";
    const std::string elsewhere = dir / "elsewhere.log";
    WriteFile(elsewhere, "kept\n");
    std::vector<int> readers;  // of the FIFOs put in place
    const auto put = [&](Put what, const std::string& path) {
      switch (what) {
        case Put::kNothing: break;
        case Put::kFull: MakeFull(path); break;
        case Put::kFolder: ASSERT_EQ(mkdir(path.c_str(), 0755), 0); break;
        case Put::kLinkToFull: ASSERT_EQ(symlink("/dev/full", path.c_str()), 0); break;
        case Put::kLinkToFile: ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0); break;
        case Put::kFifo:
        case Put::kReadFifo:
          ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
          if (what == Put::kReadFifo) {
            readers.push_back(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            ASSERT_GE(readers.back(), 0);
          }
          break;
      }
    };
    // Nothing came through a FIFO, and no writer holds it open: end of file.
    const auto readersGotNothing = [&] {
      for (int reader : readers) {
        char byte = 0;
        EXPECT_EQ(read(reader, &byte, 1), 0) << "written into a FIFO";
        close(reader);
      }
      readers.clear();
    };
    const auto clear = [&](const std::string& path) {
      ASSERT_EQ(remove(path.c_str()), 0);  // a file, a link or an empty folder
    };
    ASSERT_NO_FATAL_FAILURE(put(c.file1, file1));
    ASSERT_NO_FATAL_FAILURE(put(c.death, death));
    FileSizeLimit limit(kFullAt);
    StderrToFile err(dir / "stderr");
    EXPECT_EQ(StartTracker(base.c_str()), c.error == 0);
    EXPECT_EQ(LogGetLineSink(), &TrackerLogCallback);
    for (int i = 0; i < 3; ++i) LogMessage("Pump", i, kLogError, 0, "line %d", i);
    EXPECT_EQ(ReadFile(elsewhere), "kept\n") << "never written through a link";
    if (c.error == 0) {
      EXPECT_EQ(Lines(ReadFile(death)).size(), 4u);
      // Told once, naming the file and where its lines go.
      const std::string told = "Error: cannot write log file " + file1 + ": " + whyOf(c.file1) +
                               "; its lines go to " + death + "\n";
      EXPECT_EQ(err.Text(), told);
      // The run ends when the log file takes a line again; the next run of
      // refused lines is told again, once.
      ASSERT_NO_FATAL_FAILURE(clear(file1));
      LogMessage("Pump", 8, kLogError, 0, "back");
      EXPECT_EQ(Lines(ReadFile(file1)).at(0).substr(24), "ERROR 2 File:Pump:8 'back'");
      ASSERT_NO_FATAL_FAILURE(clear(file1));
      ASSERT_NO_FATAL_FAILURE(put(c.file1, file1));
      LogMessage("Pump", 9, kLogError, 0, "refused again");
      LogMessage("Pump", 10, kLogError, 0, "and again");
      EXPECT_EQ(err.Text(), told + told);
      EXPECT_EQ(Lines(ReadFile(death)).size(), 6u);
      ASSERT_TRUE(StopTracker());
      readersGotNothing();
      continue;
    }
    // One line names both files, so that mending the fallback alone is not
    // the administrator's only lead.
    const std::string told = "Error: cannot write log file " + file1 + ": " + whyOf(c.file1) +
                             "; nor its fallback " + death + ": " + whyOf(c.death) +
                             "; log lines are lost until either can be written\n";
    EXPECT_EQ(err.Text(), told);
    // The log file usable again: it takes the lines, and a new run of losses
    // is told again.
    ASSERT_NO_FATAL_FAILURE(clear(file1));
    LogMessage("Pump", 8, kLogError, 0, "back");
    EXPECT_EQ(Lines(ReadFile(file1)).at(0).substr(24), "ERROR 2 File:Pump:8 'back'");
    ASSERT_NO_FATAL_FAILURE(clear(file1));
    ASSERT_NO_FATAL_FAILURE(put(c.file1, file1));
    LogMessage("Pump", 9, kLogError, 0, "lost again");
    LogMessage("Pump", 10, kLogError, 0, "and again");
    EXPECT_EQ(err.Text(), told + told);
    EXPECT_EQ(ReadFile(elsewhere), "kept\n");
    EXPECT_FALSE(StopTracker());
    readersGotNothing();
  }
}

// A rotation replaces the other file's content, but never through a link:
// a link in its place is refused and what it points to keeps its content.
TEST_F(TrackerTest, RotationNeverTruncatesThroughALink) {
  const std::string elsewhere = dir_ / "elsewhere.log";
  WriteFile(elsewhere, "kept\n");
  ASSERT_EQ(symlink(elsewhere.c_str(), File2().c_str()), 0);
  ASSERT_TRUE(StartTracker(Base().c_str()));
  ASSERT_EQ(TrackerCurrentIndex(), 0) << "a link is no log file to continue in";
  SetSize(File1(), static_cast<off_t>(kTrackerMaxFileSize) + 1);
  TrackerWriteLine("after rotation");
  EXPECT_EQ(ReadFile(elsewhere), "kept\n");
  EXPECT_EQ(Lines(ReadFile(Death())).at(0).substr(24), "after rotation");
}

// Nor into a FIFO that someone reads: found in the other file's place only
// when the rotation opens it, it is refused there.
TEST_F(TrackerTest, RotationNeverWritesIntoAFifo) {
  ASSERT_EQ(mkfifo(File2().c_str(), 0644), 0);
  const int reader = open(File2().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(StartTracker(Base().c_str()));
  ASSERT_EQ(TrackerCurrentIndex(), 0);
  SetSize(File1(), static_cast<off_t>(kTrackerMaxFileSize) + 1);
  TrackerWriteLine("after rotation");
  char byte = 0;
  EXPECT_EQ(read(reader, &byte, 1), 0) << "written into a FIFO";
  close(reader);
  EXPECT_EQ(Lines(ReadFile(Death())).at(0).substr(24), "after rotation");
}

// A log folder that stays unwritable cannot fill the disk through the
// fallback: past the size limit it starts over.
TEST_F(TrackerTest, FallbackStartsOverPastTheLimit) {
  ASSERT_EQ(mkdir(File1().c_str(), 0755), 0);
  WriteFile(Death(), "old\n");
  SetSize(Death(), static_cast<off_t>(kTrackerMaxFileSize));
  ASSERT_TRUE(StartTracker(Base().c_str()));
  EXPECT_GT(SizeOf(Death()), static_cast<off_t>(kTrackerMaxFileSize)) << "at the limit it grows";
  LogMessage("Pump", 7, kLogError, 0, "abc");
  auto lines = Lines(ReadFile(Death()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(24), "ERROR 2 File:Pump:7 'abc'");
}

TEST_F(TrackerTest, NothingReachesAFileAfterStop) {
  ASSERT_TRUE(StartTracker(Base().c_str()));
  LogMessage("Pump", 7, kLogInfo, 0, "before");
  ASSERT_TRUE(StopTracker());
  const std::string content = ReadFile(File1());
  auto lines = Lines(content);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2].substr(24), "Tracker stopped");
  EXPECT_EQ(lines[3], "");  // an empty line after it
  EXPECT_EQ(content.substr(content.size() - 2), "\n\n");

  // The sink stays installed; the line touches no file, not even the fallback.
  EXPECT_EQ(LogGetLineSink(), &TrackerLogCallback);
  LogMessage("Pump", 8, kLogError, 0, "after");
  EXPECT_FALSE(TrackerWriteLine("direct"));
  EXPECT_EQ(ReadFile(File1()), content);
  ASSERT_EQ(unlink(File1().c_str()), 0);
  LogMessage("Pump", 9, kLogError, 0, "after delete");
  EXPECT_FALSE(PathExists(File1()));
  EXPECT_FALSE(PathExists(File2()));
  EXPECT_FALSE(PathExists(Death()));
  EXPECT_FALSE(StopTracker());  // a second stop writes nothing
  EXPECT_FALSE(PathExists(File1()));
}

TEST_F(TrackerTest, StartCanFollowStop) {
  ASSERT_TRUE(StartTracker(Base().c_str()));
  ASSERT_TRUE(StopTracker());
  ASSERT_TRUE(StartTracker(Base().c_str()));
  auto lines = Lines(ReadFile(File1()));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3].substr(24), "Tracker started");
}

std::vector<std::string> g_captured;
int Capture(int, uint32_t, const char* line) {
  g_captured.push_back(line);
  return 0;
}

// On the journal's stream the printed line carries its level; the log file
// gets the line as it is.
TEST_F(TrackerTest, JournalLevelsReachStandardOutputButNeverTheFile) {
  qvn::test::StdoutCapture out(dir_ / "stdout");
  setenv("JOURNAL_STREAM", out.JournalStream().c_str(), 1);
  LogInit("none", 0xFFFFFFFFu);
  ASSERT_TRUE(StartTracker(Base().c_str()));
  LogMessage("Pump", 7, kLogError, 0, "abc");
  LogMessage("Pump", 8, kLogDebug, kLogMaskGeneral, "def");
  LogMessage("Pump", 9, kLogDebug, kLogMaskDetail, "ghi");
  const std::string printed = out.Restore();
  unsetenv("JOURNAL_STREAM");
  EXPECT_EQ(printed,
            "<3>ERROR 2 File:Pump:7 'abc'\n<6>DEBUG 0 File:Pump:8 'def'\n"
            "<7>DEBUG 0 File:Pump:9 'ghi'\n");
  const auto lines = Lines(ReadFile(File1()));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].substr(24), "ERROR 2 File:Pump:7 'abc'");
  EXPECT_EQ(lines[2].substr(24), "DEBUG 0 File:Pump:8 'def'");
  EXPECT_EQ(lines[3].substr(24), "DEBUG 0 File:Pump:9 'ghi'");
}

TEST_F(TrackerTest, TimeStampedText) {
  g_captured.clear();
  LogSetLineSink(&Capture);
  LogSetMaxLength(10000);
  qvn::platform::testing::SetLocalTime({2024, 3, 7, 14, 3, 7, 45, 4});
  LogTimeStamped("Engine.cpp", 5, kLogDebug, kLogMaskDetail, "abc");
  LogTimeStamp("Engine.cpp", 6, kLogInfo, 0);
  const std::string big(5000, 'q');
  LogTimeStamped("Engine.cpp", 7, kLogInfo, 0, "%s", big.c_str());
  ASSERT_EQ(g_captured.size(), 3u);
  EXPECT_EQ(g_captured[0], "DEBUG 0 File:Engine.cpp:5 '14:03:07.045 abc'");
  EXPECT_EQ(g_captured[1], "INFO  1 File:Engine.cpp:6 '14:03:07.045'");
  EXPECT_EQ(g_captured[2], "INFO  1 File:Engine.cpp:7 '14:03:07.045 " + big + "'");
  // At the programs' maximum the log call cuts it.
  LogSetMaxLength(1000);
  LogTimeStamped("Engine.cpp", 7, kLogInfo, 0, "%s", big.c_str());
  EXPECT_EQ(g_captured[3].size(), 998u);
  // A debug line whose category is off is not written at all.
  LogInit("none", 1);
  QVN_LOGTS(kLogDebug, kLogMaskDetail, "hidden");
  EXPECT_EQ(g_captured.size(), 4u);
}

}  // namespace
