// Both programs as processes, each in its own folders, against files that
// are not what they should be: the log folder on a full filesystem or made
// read-only, a read-only application-data folder, a standard output whose
// reader has gone, the debug marker and the branding file as FIFOs, a
// settings file cut short. Neither program may end, hang or keep quiet about
// it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/paths.h"
#include "platform/registry_store.h"
#include "sim/qvs.h"
#include "tests/support/fifo_guard.h"
#include "sim/process.h"
#include "tests/support/program_test.h"
#include "tests/support/stdout_capture.h"

namespace {

namespace reg = qvn::platform::reg;
using namespace std::chrono_literals;
using namespace qvn::test::program;
// Logged at start as a detail line, so only with every debug category on.
constexpr const char* kDetailLine = "Initializing Communication";
constexpr const char* kLostLines = "Error: cannot write log file ";
constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr const char* kSetpriv = "/usr/bin/setpriv";

struct Program {
  const char* name;
  const char* binary;
  const char* settingsKey;
  const char* address;  // the program's ZFW address for a request
};

const Program kPrograms[] = {
    {"Pager", QVN_PAGER_PROGRAM, kPagerSettingsKey,
     "127.0.0.1/TRVSerialGtw:10178"},
    {"Handset", QVN_HANDSET_PROGRAM, kHandsetSettingsKey,
     "KWEL-123@127.0.0.1/:10173"},
};

void PrintTo(const Program& program, std::ostream* os) { *os << program.name; }

// A file or folder with another mode while the object lives.
class ModeForAWhile {
 public:
  ModeForAWhile(std::string path, mode_t mode, mode_t after)
      : m_path(std::move(path)), m_after(after) {
    EXPECT_EQ(chmod(m_path.c_str(), mode), 0) << m_path;
  }
  ~ModeForAWhile() { chmod(m_path.c_str(), m_after); }
  ModeForAWhile(const ModeForAWhile&) = delete;
  ModeForAWhile& operator=(const ModeForAWhile&) = delete;

 private:
  std::string m_path;
  mode_t m_after;
};

class ProgramFilesTest : public ProgramTest<::testing::TestWithParam<Program>> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CopyProgram(GetParam().binary));
    ASSERT_TRUE(qvn::platform::MakeDirs(LogDir()));
    ASSERT_TRUE(qvn::platform::MakeDirs(m_env / "root"));
    ASSERT_NO_FATAL_FAILURE(SetDword(GetParam().settingsKey, "ComPort", 0));
    m_qvs = std::make_unique<QvsSim>();
    std::string error;
    ASSERT_TRUE(m_qvs->Start(&error)) << error;
  }
  void TearDown() override {
    EndProgram(m_child);
    if (m_qvs) m_qvs->Stop();
    ProgramTest::TearDown();
  }

  bool Start(const std::string& program, const std::vector<std::string>& args = {}) {
    return m_child.Start(program, args, m_env / "out0", m_env / "err0");
  }
  // Starts the program and waits for its start-up line in the log.
  void StartAndWaitForTheLog() { StartProgram(m_child); }

  // Starts the program bound by the folders' and files' modes. Root writes
  // where the modes say no, so as root it runs without the capabilities that
  // override them; false when that cannot be arranged.
  bool StartBoundByModes() {
    if (geteuid() != 0) return Start(m_program);
    if (access(kSetpriv, X_OK) != 0) return false;
    return Start(kSetpriv, {"--inh-caps=-all", "--bounding-set=-dac_override,-dac_read_search",
                            "--", m_program});
  }

  // A login refresh, sent again until the program answers it (it may not
  // have bound its port yet); true once it was completed.
  bool AnswersARequest() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      QvsRequest request;
      request.to = GetParam().address;
      request.zml = qvn::sim::QvsLoginZml("Refresh");
      bool completed = false;
      for (const QvsRecord& a : m_qvs->SendAndWait(request, 3000ms))
        completed = completed || (a.code == 200 && a.type == "Completion");
      if (completed) return true;
      int status = 0;
      if (!m_child.Running() || m_child.WaitExit(0, &status)) return false;  // it ended
    }
    return false;
  }

  // SIGTERM; the program ends with status 0.
  void StopCleanly() {
    ASSERT_TRUE(m_child.Signal(SIGTERM));
    int status = -1;
    ASSERT_TRUE(m_child.WaitExit(kStopBoundMs, &status)) << "still running\n" << Output();
    EXPECT_EQ(status, 0) << Output();
  }

  std::unique_ptr<QvsSim> m_qvs;
  ChildProcess m_child;
};

// A healthy start (the management service there, no port definition file as
// without the host router, the settings as a first start makes them) and a
// request answered write no ERROR line: an administrator filtering on errors
// sees only what asks for action.
TEST_P(ProgramFilesTest, HealthyStartWritesNoErrorLine) {
  ASSERT_NO_FATAL_FAILURE(StartAndWaitForTheLog());
  EXPECT_TRUE(AnswersARequest()) << Output();
  ASSERT_NO_FATAL_FAILURE(StopCleanly());
  EXPECT_EQ(CountInFile(m_env / "out0", kTerminated), 1) << Output();
  EXPECT_EQ(CountInFile(m_env / "out0", "ERROR "), 0) << Output();
  EXPECT_EQ(ReadFile(m_env / "err0"), "");
}

// The log folder on a filesystem with no room left: the program starts,
// answers and stops as usual. Its log lines are lost, which stderr is told
// once, naming both files and the error; its output still has every line.
TEST_P(ProgramFilesTest, FullLogDiskNeitherStopsNorHangsTheProgram) {
  const std::string probe = m_env / "probe";
  ASSERT_TRUE(qvn::platform::MakeDirs(probe));
  if (access(kUnshare, X_OK) != 0 ||
      RunToEnd(kUnshare, {"-rm", "sh", "-c", "mount -t tmpfs -o size=64k tmpfs \"$1\"", "sh", probe},
               kStopBoundMs) != 0)
    GTEST_SKIP() << "this machine refuses a tmpfs in a private mount namespace";

  // The tmpfs is mounted on the log folder, filled, and the program run in
  // its place, all in a mount namespace of the program's own.
  ASSERT_TRUE(Start(kUnshare, {"-rm", "sh", "-c",
                               "mount -t tmpfs -o size=64k tmpfs \"$1\" && "
                               "{ cat /dev/zero > \"$1/filler\" 2>/dev/null; exec \"$2\"; }",
                               "sh", LogDir(), m_program}));
  ASSERT_TRUE(AnswersARequest()) << Output();
  ASSERT_NO_FATAL_FAILURE(StopCleanly());
  EXPECT_EQ(CountInFile(m_env / "err0", kLostLines), 1) << Output();
  // One line, naming the log file and its fallback, each with the error.
  EXPECT_EQ(CountInFile(m_env / "err0", "No space left on device"), 2) << Output();
  EXPECT_EQ(CountInFile(m_env / "err0", "; nor its fallback "), 1) << Output();
  EXPECT_EQ(CountInFile(m_env / "out0", kTerminated), 1) << Output();
}

// An application-data folder the program may not write, with a log folder
// it may: it starts, logs and answers as usual, and stderr stays quiet. The
// subfolders it cannot make are not needed to run.
TEST_P(ProgramFilesTest, ReadOnlyApplicationDataFolderWithAWritableLogFolder) {
  ModeForAWhile readOnly(DataDir(), 0555, 0755);
  if (!StartBoundByModes()) GTEST_SKIP() << "the file modes cannot bind the program here";
  ASSERT_TRUE(WaitForText(LogFile(), kStarted, kStartBoundMs)) << Output();
  EXPECT_TRUE(AnswersARequest()) << Output();
  ASSERT_NO_FATAL_FAILURE(StopCleanly());
  EXPECT_EQ(ReadFile(m_env / "err0"), "");
}

// The log folder and its file made read-only while the program runs: its
// lines are lost, which stderr is told once with both files and their error, and
// it goes on answering. Once the log can be written again it is written.
TEST_P(ProgramFilesTest, LogMadeReadOnlyWhileRunningLosesLinesAndNothingElse) {
  if (!StartBoundByModes()) GTEST_SKIP() << "the file modes cannot bind the program here";
  ASSERT_TRUE(WaitForText(LogFile(), kStarted, kStartBoundMs)) << Output();
  {
    ModeForAWhile readOnlyFile(LogFile(), 0444, 0644);
    ModeForAWhile readOnlyFolder(LogDir(), 0555, 0755);
    ASSERT_TRUE(m_child.Signal(SIGHUP));
    ASSERT_TRUE(WaitForText(m_env / "err0", kLostLines, kStartBoundMs)) << Output();
    EXPECT_TRUE(AnswersARequest()) << Output();
  }
  EXPECT_EQ(CountInFile(m_env / "err0", kLostLines), 1) << Output();
  EXPECT_EQ(CountInFile(m_env / "err0", strerror(EACCES)), 2) << Output();  // both files
  EXPECT_EQ(CountInFile(m_env / "err0", "; nor its fallback "), 1) << Output();
  EXPECT_EQ(CountInFile(LogFile(), "Signal SIGHUP received, ignored"), 0) << "that line was lost";
  ASSERT_NO_FATAL_FAILURE(StopCleanly());
  EXPECT_EQ(CountInFile(LogFile(), kTerminated), 1) << Output();
}

// Standard output into a pipe whose reader has gone (a pager or a journal
// that ended): the lines printed there are lost, and nothing else. The
// program goes on logging and answering and stops cleanly.
TEST_P(ProgramFilesTest, StandardOutputWhoseReaderHasGoneLosesLinesAndNothingElse) {
  const std::string fifo = m_env / "stdout.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opened for reading first, so the program's open for writing finds a reader.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(m_child.Start(m_program, {}, fifo, m_env / "err0"));
  ASSERT_TRUE(WaitForText(LogFile(), kStarted, kStartBoundMs)) << Output();
  close(reader);
  ASSERT_TRUE(m_child.Signal(SIGHUP));
  ASSERT_TRUE(WaitForText(LogFile(), "Signal SIGHUP received, ignored", kStartBoundMs)) << Output();
  EXPECT_TRUE(AnswersARequest()) << Output();
  ASSERT_NO_FATAL_FAILURE(StopCleanly());
  EXPECT_EQ(CountInFile(LogFile(), kTerminated), 1) << Output();
}

// The debug marker turns every debug category on, whether it is a file or a
// FIFO, which is never opened; a FIFO branding file is refused unread.
TEST_P(ProgramFilesTest, MarkerAndBrandingFilesAreNeverWaitedFor) {
  struct Case {
    const char* name;
    bool marker, markerFifo, brandingFifo;
    bool detail;
  };
  const Case cases[] = {
      {"no marker", false, false, false, false},
      {"debug marker", true, false, false, true},
      {"debug marker as a FIFO", true, true, false, true},
      {"branding file as a FIFO", false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker = m_env / "root/qvndebug.dev";
    const std::string branding = m_env / "bin/qvn.bx";
    unlink(marker.c_str());
    unlink(branding.c_str());
    unlink(LogFile().c_str());
    if (c.markerFifo) {
      ASSERT_TRUE(qvn::test::MakeFifo(marker));
    } else if (c.marker) {
      qvn::sim::WriteFile(marker, "");
    }
    if (c.brandingFifo) {
      ASSERT_TRUE(qvn::test::MakeFifo(branding));
    }
    ASSERT_NO_FATAL_FAILURE(StartAndWaitForTheLog());
    EXPECT_EQ(CountInFile(LogFile(), kDetailLine), c.detail ? 1 : 0) << Output();
    ASSERT_NO_FATAL_FAILURE(StopCleanly());
  }
}

// A settings file cut short in the middle of a value name is named in the
// log with its first bad line; the program runs on without it.
TEST_P(ProgramFilesTest, DamagedSettingsFileIsNamedAtStart) {
  const std::string store = reg::FilePath(reg::Root::kLocalMachine);
  std::string text = ReadFile(store);
  text += "\"Baud";
  qvn::sim::WriteFile(store, text);
  const int cutLine = 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  ASSERT_NO_FATAL_FAILURE(StartAndWaitForTheLog());
  EXPECT_EQ(CountInFile(LogFile(), "Settings file " + store + ": line " + std::to_string(cutLine) +
                                       " cannot be read"),
            1)
      << Output();
  EXPECT_TRUE(AnswersARequest()) << Output();
  ASSERT_NO_FATAL_FAILURE(StopCleanly());
  EXPECT_EQ(ReadFile(store), text) << "a store with a bad line is never rewritten";
}

// The log says at start which device file the "ComPort" number became: the
// link in the root's dev folder and where it leads, or else the machine's own
// port that the number falls back to.
TEST_P(ProgramFilesTest, ComPortDeviceIsNamedAtStart) {
  const std::string dev = m_env / "root/dev";
  ASSERT_TRUE(qvn::platform::MakeDirs(dev));
  ASSERT_EQ(symlink("/dev/serial/by-id/usb-Adapter-if00-port0", (dev + "/COM3").c_str()), 0);
  struct Case {
    uint32_t comPort;
    std::string line;
  };
  const Case cases[] = {
      {0, "ComPort 0: no serial port"},
      // A number whose own port the machine does not have: the fallback is
      // never opened for real.
      {200, "ComPort 200: COM200 is /dev/ttyS199, the machine's own port (there is no " + dev +
                "/COM200)"},
      {3, "ComPort 3: COM3 is " + dev + "/COM3, a link to /dev/serial/by-id/usb-Adapter-if00-port0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    unlink(LogFile().c_str());
    ASSERT_NO_FATAL_FAILURE(SetDword(GetParam().settingsKey, "ComPort", c.comPort));
    ASSERT_NO_FATAL_FAILURE(StartAndWaitForTheLog());
    EXPECT_EQ(CountInFile(LogFile(), c.line), 1) << Output();
    ASSERT_NO_FATAL_FAILURE(StopCleanly());
  }
}

// A link, a FIFO or a folder in a log file's place, there at the start or put
// there while the program runs, is never written and stops nothing: the
// program starts, answers and stops as usual, that file's lines go to the
// fallback file, and what the link points to stays as it was, as does what a
// reader of the FIFO gets (nothing); stderr is told once, naming the file
// and the fallback. With the fallback such an entry as well, the lines are
// lost, which stderr is told once, naming the log file and the fallback.
TEST_P(ProgramFilesTest, LogFileThatIsNoRegularFileIsNeverWrittenAndStopsNothing) {
  enum class Entry { kLink, kFifo, kFolder };
  struct Case {
    const char* name;
    Entry entry;
    int index;          // the log file in question: 1, or 2 (the rotation's)
    bool whileRunning;  // put in place after the start
    bool fallbackToo;   // the fallback file is such an entry as well
    bool reader = false;  // a reader holds the FIFO open
  };
  const Case cases[] = {
      {"first log file a link at the start", Entry::kLink, 1, false, false},
      {"rotation's log file a link at the start", Entry::kLink, 2, false, false},
      {"log file replaced by a link while running", Entry::kLink, 1, true, false},
      {"log file and fallback links at the start", Entry::kLink, 1, false, true},
      {"first log file a FIFO at the start", Entry::kFifo, 1, false, false},
      {"first log file a FIFO a reader holds open", Entry::kFifo, 1, false, false, true},
      {"log file replaced by a FIFO while running", Entry::kFifo, 1, true, false},
      {"log file and fallback FIFOs at the start", Entry::kFifo, 1, false, true},
      {"first log file a folder at the start", Entry::kFolder, 1, false, false},
      {"rotation's log file a folder at the start", Entry::kFolder, 2, false, false},
      {"log file and fallback folders at the start", Entry::kFolder, 1, false, true},
  };
  const std::string target = m_env / "elsewhere.log";
  const std::string fallback = LogDir() + "/" + m_name + "_logdeath.log";
  constexpr const char* kTargetText = "the administrator's own file\n";
  // Puts the entry at `path`, in one step as a rename does.
  const auto place = [&](Entry entry, const std::string& path) {
    const std::string next = path + ".new";
    switch (entry) {
      case Entry::kLink:
        ASSERT_EQ(symlink(target.c_str(), next.c_str()), 0);
        break;
      case Entry::kFifo:
        ASSERT_EQ(mkfifo(next.c_str(), 0644), 0);
        break;
      case Entry::kFolder:
        ASSERT_EQ(mkdir(next.c_str(), 0755), 0);
        break;
    }
    ASSERT_EQ(rename(next.c_str(), path.c_str()), 0);
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(++run);
    const std::string out = m_env / ("out" + tag);
    const std::string err = m_env / ("err" + tag);
    const std::string placed = LogDir() + "/" + m_name + std::to_string(c.index) + ".log";
    ASSERT_TRUE(std::filesystem::remove_all(LogDir()) > 0);
    ASSERT_TRUE(qvn::platform::MakeDirs(LogDir()));
    qvn::sim::WriteFile(target, kTargetText);
    if (c.fallbackToo) {
      ASSERT_NO_FATAL_FAILURE(place(c.entry, fallback));
    }
    if (!c.whileRunning) {
      ASSERT_NO_FATAL_FAILURE(place(c.entry, placed));
    }
    int reader = -1;
    if (c.reader) {
      reader = open(placed.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0) << strerror(errno);
    }

    ASSERT_TRUE(m_child.Start(m_program, {}, out, err));
    // Where the start-up line lands tells the start is through.
    if (c.fallbackToo) {
      ASSERT_TRUE(WaitForText(err, kLostLines, kStartBoundMs)) << Output();
    } else {
      const std::string first = c.index == 1 && !c.whileRunning ? fallback : LogFile();
      ASSERT_TRUE(WaitForText(first, kStarted, kStartBoundMs)) << ReadFile(err) << ReadFile(out);
    }
    if (c.whileRunning) {
      ASSERT_NO_FATAL_FAILURE(place(c.entry, placed));
      ASSERT_TRUE(m_child.Signal(SIGHUP));
      ASSERT_TRUE(WaitForText(fallback, "Signal SIGHUP received, ignored", kStartBoundMs))
          << ReadFile(err);
    }
    EXPECT_TRUE(AnswersARequest()) << ReadFile(err) << ReadFile(out);
    ASSERT_TRUE(m_child.Signal(SIGTERM));
    int status = -1;
    ASSERT_TRUE(m_child.WaitExit(kStopBoundMs, &status)) << "still running";
    EXPECT_EQ(status, 0) << ReadFile(err);

    EXPECT_EQ(ReadFile(target), kTargetText) << "never written through";
    if (reader >= 0) {
      char byte = 0;
      EXPECT_EQ(read(reader, &byte, 1), 0) << "nothing written into the FIFO, and no writer left";
      close(reader);
    }
    EXPECT_EQ(CountInFile(out, kTerminated), 1) << "every line still on stdout";
    if (c.fallbackToo) {
      const char* reason = c.entry == Entry::kLink
                               ? "it is a link, which the log never writes through"
                           : c.entry == Entry::kFifo
                               ? "it is not a regular file, which the log never writes into"
                               : strerror(EISDIR);
      // One line names both files.
      EXPECT_EQ(ReadFile(err), "Error: cannot write log file " + placed + ": " + reason +
                                   "; nor its fallback " + fallback + ": " + reason +
                                   "; log lines are lost until either can be written\n");
    } else {
      // Once, naming the file and where its lines go.
      const std::string why = c.entry == Entry::kLink
                                  ? "it is a link, which the log never writes through"
                              : c.entry == Entry::kFifo
                                  ? "it is not a regular file, which the log never writes into"
                                  : strerror(EISDIR);
      // (The second file is written only at a rotation.)
      EXPECT_EQ(ReadFile(err), c.index == 1 ? "Error: cannot write log file " + placed + ": " +
                                                  why + "; its lines go to " + fallback + "\n"
                                            : "");
      EXPECT_EQ(CountInFile(c.index == 1 ? fallback : LogFile(), kTerminated), 1);
    }
  }
}

// The log names the device the "ComPort" number stands for whenever the
// program tries another one than it named last (another number, a link
// pointed elsewhere), and each open failure whose device or reason is new;
// on the journal's stream these lines are filed as info and as errors.
TEST_P(ProgramFilesTest, ComPortDeviceIsNamedWheneverItChanges) {
  const std::string dev = m_env / "root/dev";
  ASSERT_TRUE(qvn::platform::MakeDirs(dev));
  const std::string com7 = dev + "/COM7";
  const std::string com8 = dev + "/COM8";
  const std::string missing = m_env / "unplugged-adapter";
  ASSERT_EQ(symlink(missing.c_str(), com7.c_str()), 0);
  ASSERT_EQ(symlink(missing.c_str(), com8.c_str()), 0);
  // A terminal to open at last: the far end of a pseudo-terminal.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  ASSERT_NO_FATAL_FAILURE(SetDword(GetParam().settingsKey, "ComPort", 7));

  const std::string out = m_env / "out0";
  qvn::sim::WriteFile(out, "");
  setenv("JOURNAL_STREAM", qvn::test::JournalStreamOf(out).c_str(), 1);
  const bool started = Start(m_program);
  unsetenv("JOURNAL_STREAM");
  ASSERT_TRUE(started);
  const std::string named7 = "ComPort 7: COM7 is " + com7 + ", a link to " + missing;
  const std::string failed7 = "Cannot open comport COM7 (" + com7 + "): " + strerror(ENOENT);
  ASSERT_TRUE(WaitForText(LogFile(), failed7, kStartBoundMs)) << Output();
  // The settings are watched from the end of the start-up on.
  ASSERT_TRUE(WaitForText(LogFile(), kStarted, kStartBoundMs)) << Output();

  // Another number whose device fails for the same reason: named, and its
  // failure is news.
  ASSERT_NO_FATAL_FAILURE(SetDword(GetParam().settingsKey, "ComPort", 8));
  const std::string named8 = "ComPort 8: COM8 is " + com8 + ", a link to " + missing;
  const std::string failed8 = "Cannot open comport COM8 (" + com8 + "): " + strerror(ENOENT);
  ASSERT_TRUE(WaitForText(LogFile(), failed8, kStartBoundMs)) << Output();

  // The link pointed at a device that opens: named once it is tried.
  const std::string next = com8 + ".new";
  ASSERT_EQ(symlink(terminal.c_str(), next.c_str()), 0);
  ASSERT_EQ(rename(next.c_str(), com8.c_str()), 0);
  const std::string namedTerminal = "ComPort 8: COM8 is " + com8 + ", a link to " + terminal;
  ASSERT_TRUE(WaitForText(LogFile(), namedTerminal, kStartBoundMs)) << Output();
  ASSERT_NO_FATAL_FAILURE(StopCleanly());
  close(master);

  for (const std::string& line : {named7, failed7, named8, failed8, namedTerminal})
    EXPECT_EQ(CountInFile(LogFile(), line), 1) << line << "\n" << Output();
  // Levels as an administrator filters on them: the device at info, the
  // failure as an error; the general progress lines at info, never debug.
  const std::string printed = ReadFile(out);
  // The printed lines that start with `level` and hold `text`.
  const auto linesWith = [&printed](const std::string& level, const std::string& text) {
    int n = 0;
    for (size_t start = 0, end; start < printed.size(); start = end + 1) {
      end = printed.find('\n', start);
      if (end == std::string::npos) end = printed.size();
      const std::string line = printed.substr(start, end - start);
      if (line.rfind(level, 0) == 0 && line.find(text) != std::string::npos) ++n;
    }
    return n;
  };
  for (const std::string& line : {named7, named8, namedTerminal})
    EXPECT_EQ(linesWith("<6>INFO  1 ", line), 1) << line << "\n" << printed;
  for (const std::string& line : {failed7, failed8})
    EXPECT_EQ(linesWith("<3>ERROR 2 ", line), 1) << line << "\n" << printed;
  EXPECT_GT(linesWith("<6>DEBUG 0 ", kStarted), 0) << printed;
  EXPECT_EQ(linesWith("<7>", ""), 0) << "no detail line without the debug marker\n" << printed;
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramFilesTest, ::testing::ValuesIn(kPrograms),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
