/*
 * Tests the logging library through its sinks: LogMessage builds a text line and hands it to the
 * line sink, LogFromLibrary goes to a separate library sink, and LogEvent and LogEventEx fill a
 * record for the event sink. The capture sinks push into global vectors, and the fixture empties
 * these before each test. Each test first calls ResetForTest and then installs its sinks. It then
 * calls LogInit with a program name, which picks the "<name>.log.xml" option file and supplies the
 * mask used when no option is read. The parameterized suites trace one rule each: line format,
 * debug-mask filtering, line cutting and option-file parsing.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "loggfunc/loggfunc.h"
#include "tests/support/fifo_guard.h"
#include "tests/support/stdout_capture.h"
#include "sim/temp_dir.h"

namespace {

using qvn::sim::ReadFile;
using qvn::test::StdoutCapture;
using qvn::sim::TempDir;
using qvn::sim::WriteFile;

// One call to the line sink. Its priority is the one the sink receives, which for an unknown
// priority is 0 rather than the logged one.
struct Captured {
  int priority;
  uint32_t mask;
  std::string line;
};
// Global because a sink is a plain function pointer with no context to carry a vector; SetUp
// clears it so each test sees only its own lines.
std::vector<Captured> g_lines;
int CaptureSink(int priority, uint32_t mask, const char* line) {
  g_lines.push_back({priority, mask, line});
  return 0;
}

struct LibraryCall {
  std::string file;
  int line;
  int priority;
  uint32_t mask;
  std::string text;
};
std::vector<LibraryCall> g_library;
// A null file is stored as an empty string, since a std::string cannot be built from a null
// pointer.
void CaptureLibrary(const char* file, int line, int priority, uint32_t mask, const char* text) {
  g_library.push_back({file ? file : "", line, priority, mask, text});
}

std::vector<LogEventRecord> g_events;
// Returns 42 so the event tests can check that LogEvent and LogEventEx pass the sink's return
// value back to their caller.
int CaptureEvent(const LogEventRecord* record) {
  g_events.push_back(*record);
  return 42;
}

// Each test runs in its own folder, which is where the log-option file lives.
class LogCallTest : public ::testing::Test {
 protected:
  // The reset comes before LogSetLineSink; the other way round, the reset would put the console
  // printer back in place of the capture sink.
  void SetUp() override {
    qvn::log::ResetForTest();
    g_lines.clear();
    g_library.clear();
    g_events.clear();
    LogSetLineSink(&CaptureSink);
  }
  void TearDown() override { qvn::log::ResetForTest(); }

  TempDir dir_;
};

// Without LogInit no line is written, not even an emergency line with every mask bit set.
TEST_F(LogCallTest, NothingBeforeInit) {
  LogMessage("x", 1, kLogError, 0, "abc");
  LogMessage(nullptr, 0, kLogEmerg, 0xFFFFFFFFu, "abc");
  EXPECT_TRUE(g_lines.empty());
}

struct FormatCase {
  const char* file;
  int line;
  int priority;
  const char* expected;
  int sinkPriority;
};

class LineFormatTest : public LogCallTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(LineFormatTest, Line) {
  const FormatCase& c = GetParam();
  LogInit("none", 0xFFFFFFFFu);
  LogMessage(c.file, c.line, c.priority, 1, "abc");
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].line, c.expected);
  EXPECT_EQ(g_lines[0].priority, c.sinkPriority);
  EXPECT_EQ(g_lines[0].mask, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineFormatTest,
    ::testing::Values(
        FormatCase{"..\\src\\Pump", 7, 2, "ERROR 2 File:Pump:7 'abc'", 2},
        FormatCase{"Pump", 7, 0, "DEBUG 0 File:Pump:7 'abc'", 0},
        FormatCase{"Pump", 7, 1, "INFO  1 File:Pump:7 'abc'", 1},
        FormatCase{"Pump", 7, 3, "CRIT  3 File:Pump:7 'abc'", 3},
        FormatCase{"Pump", 7, 4, "EMERG 4 File:Pump:7 'abc'", 4},
        FormatCase{"Pump", 7, 5, "NOTIFY 5 File:Pump:7 'abc'", 5},
        FormatCase{"Pump", 7, 9, "INFO  9 File:Pump:7 'abc'", 9},
        FormatCase{"Pump", 7, 6, "LOGG? 6- WRONG PRIORITY File:Pump:7 'abc'", 0},
        FormatCase{"Pump", 7, 7, "LOGG? 7- WRONG PRIORITY File:Pump:7 'abc'", 0},
        FormatCase{"Pump", 7, -3, "LOGG? -3- WRONG PRIORITY File:Pump:7 'abc'", 0},
        FormatCase{nullptr, 12, 2, "ERROR 2 (12) 'abc'", 2},
        FormatCase{nullptr, 0, 2, "ERROR 2 'abc'", 2},
        FormatCase{"src/dir/Pump.cpp", 7, 2, "ERROR 2 File:src/dir/Pump.cpp:7 'abc'", 2},
        FormatCase{"C:\\a/b\\c.cpp", 3, 2, "ERROR 2 File:c.cpp:3 'abc'", 2}));

// When standard output is the journal's stream, each line printed there
// starts with the level the journal files it under; anywhere else (no
// stream named, or another file than the one named) the lines are plain.
TEST_F(LogCallTest, LinesOnTheJournalsStreamCarryTheirLevel) {
  // kMalformed appends "x" to a valid stream value so that it no longer matches standard output.
  enum class Stream { kUnset, kThisFile, kAnotherFile, kMalformed };
  const struct {
    const char* name;
    Stream stream;
    bool prefixed;
  } cases[] = {
      {"no journal", Stream::kUnset, false},
      {"stdout is the journal's stream", Stream::kThisFile, true},
      {"the journal's stream is another file", Stream::kAnotherFile, false},
      {"malformed stream", Stream::kMalformed, false},
  };
  // A debug line of the general category is written on every run and is
  // filed as info; the categories only the debug marker turns on as debug.
  const struct {
    // The level is the syslog-style prefix the journal reads, for example "<3>" for errors.
    // Emergency and critical lines share "<2>", and priority 10 is labelled ERROR with "<3>".
    int priority;
    uint32_t mask;
    const char* line;
    const char* level;
  } lines[] = {
      {kLogDebug, kLogMaskGeneral, "DEBUG 0 'p0'", "<6>"},
      {kLogDebug, kLogMaskGeneral | kLogMaskDetail, "DEBUG 0 'p0'", "<6>"},
      {kLogDebug, kLogMaskDetail, "DEBUG 0 'p0'", "<7>"},
      {kLogDebug, kLogMaskDefFiles, "DEBUG 0 'p0'", "<7>"},
      {kLogDebug, kLogMaskService, "DEBUG 0 'p0'", "<7>"},
      {kLogInfo, 0, "INFO  1 'p1'", "<6>"},
      {kLogError, 0, "ERROR 2 'p2'", "<3>"},
      {kLogCrit, 0, "CRIT  3 'p3'", "<2>"},
      {kLogEmerg, 0, "EMERG 4 'p4'", "<2>"},
      {kLogNotify, 0, "NOTIFY 5 'p5'", "<5>"},
      {6, kLogMaskDetail, "LOGG? 6- WRONG PRIORITY 'p6'", "<7>"},
      {10, 0, "ERROR 10 'p10'", "<3>"},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case its own capture file, so no output carries over from an earlier
    // case.
    StdoutCapture out(dir_ / ("stdout" + std::to_string(++run)));
    switch (c.stream) {
      case Stream::kUnset: unsetenv("JOURNAL_STREAM"); break;
      case Stream::kThisFile: setenv("JOURNAL_STREAM", out.JournalStream().c_str(), 1); break;
      case Stream::kAnotherFile:
        WriteFile(dir_ / "other", "");
        setenv("JOURNAL_STREAM", qvn::test::JournalStreamOf(dir_ / "other").c_str(), 1);
        break;
      case Stream::kMalformed:
        setenv("JOURNAL_STREAM", (out.JournalStream() + "x").c_str(), 1);
        break;
    }
    // The environment is set before this reset and LogInit, so the run starts under this case's
    // stream value.
    qvn::log::ResetForTest();  // the console printer as the sink
    LogInit("none", 0xFFFFFFFFu);
    for (const auto& l : lines) LogMessage(nullptr, 0, l.priority, l.mask, "p%d", l.priority);
    const std::string printed = out.Restore();
    // Cleared after each case so that later cases and other tests do not inherit the journal
    // stream.
    unsetenv("JOURNAL_STREAM");
    std::string expected;
    for (const auto& l : lines) expected += std::string(c.prefixed ? l.level : "") + l.line + "\n";
    EXPECT_EQ(printed, expected);
  }
}

TEST_F(LogCallTest, MacroPassesBaseNameAndLine) {
  LogInit("none", 1);
  // QVN_LOG stands on the next line. The expected text shows that the macro passes only the
  // source's base name, not its folder.
  const int line = __LINE__ + 1;
  QVN_LOG(kLogError, 0, "n=%d", 5);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].line, "ERROR 2 File:log_call_test.cpp:" + std::to_string(line) + " 'n=5'");
}

struct MaskCase {
  uint32_t debugMask;
  int priority;
  uint32_t callMask;
  bool written;
};

class DebugMaskTest : public LogCallTest, public ::testing::WithParamInterface<MaskCase> {};

// LogIsEnabled only tests whether the two masks overlap, whatever the priority. Debug lines
// (priorities 0 and 8) are written only when they overlap, so mask 1 against call mask 3 is
// written but against 2 is not. A debug call with mask 0 is never written, even under all bits,
// while error, info and priority 6 are written under mask 0.
TEST_P(DebugMaskTest, Filter) {
  const MaskCase& c = GetParam();
  LogInit("none", c.debugMask);
  LogMessage("f", 1, c.priority, c.callMask, "x");
  EXPECT_EQ(g_lines.size(), c.written ? 1u : 0u);
  EXPECT_EQ(LogIsEnabled(c.callMask), (c.debugMask & c.callMask) != 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, DebugMaskTest,
                         ::testing::Values(MaskCase{1, 0, 0, false},
                                           MaskCase{0xFFFFFFFFu, 0, 0, false},
                                           MaskCase{1, 0, 2, false},
                                           MaskCase{1, 0, 3, true},
                                           MaskCase{1, 0, kLogMaskService, false},
                                           MaskCase{0xFFFFFFFFu, 0, kLogMaskLibrary, true},
                                           MaskCase{1, 8, 2, false},  // 8 is DEBUG too
                                           MaskCase{0, kLogError, 0, true},
                                           MaskCase{0, kLogInfo, 0, true},
                                           MaskCase{0, 6, 0, true}));

struct CutCase {
  unsigned maxLength;
  size_t textLength;
  size_t lineLength;
  const char* ending;  // the line's last characters
};

class LineCutTest : public LogCallTest, public ::testing::WithParamInterface<CutCase> {};

// Null file and line 0: the line is "ERROR 2 '" (9 characters) and the text.
TEST_P(LineCutTest, Cut) {
  const CutCase& c = GetParam();
  LogInit("none", 1);
  LogSetMaxLength(c.maxLength);
  // The text goes through "%s" so that the x's are never read as a format string.
  LogMessage(nullptr, 0, kLogError, 0, "%s", std::string(c.textLength, 'x').c_str());
  ASSERT_EQ(g_lines.size(), 1u);
  const std::string& line = g_lines[0].line;
  EXPECT_EQ(line.size(), c.lineLength);
  EXPECT_EQ(line.compare(0, 9, "ERROR 2 '"), 0);
  const std::string ending(c.ending);
  ASSERT_GE(line.size(), ending.size());
  EXPECT_EQ(line.substr(line.size() - ending.size()), ending);
}

// Traced for a maximum of 50, where a line holds at most 49 characters. The 9-character prefix, 39
// x's and the closing quote fill exactly 49. With 40 x's, 49 characters leave no room for the
// quote. With 41 the text is cut to 37 x's and "-T", 48 in all. In the same way, 1000 gives 998.
INSTANTIATE_TEST_SUITE_P(Cases, LineCutTest,
                         ::testing::Values(CutCase{1000, 2000, 998, "xx-T"},
                                           CutCase{1000, 3, 13, "'xxx'"},
                                           CutCase{50, 39, 49, "xx'"},   // room for the quote
                                           CutCase{50, 40, 49, "xxx"},   // one left: no quote
                                           CutCase{50, 41, 48, "xx-T"},  // reached: cut
                                           CutCase{300, 5000, 298, "xx-T"}));

struct OptionFileCase {
  const char* content;  // nullptr: no file
  uint32_t expected;
};

class OptionFileTest : public LogCallTest, public ::testing::WithParamInterface<OptionFileCase> {};

// Only the first line is read, and the number is taken after its first '>'. So "<a>5" on the first
// line wins over a later tag, and a file whose first line is empty, like one with no '>', keeps
// the mask given to LogInit. The tag's name is not checked, and "<logOptions></logOptions>" gives
// 0.
TEST_P(OptionFileTest, Read) {
  const OptionFileCase& c = GetParam();
  if (c.content) WriteFile(dir_ / "prog.log.xml", c.content);
  LogInit("prog", 0xABCDu);
  EXPECT_EQ(LogGetOptions(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, OptionFileTest,
                         ::testing::Values(OptionFileCase{nullptr, 0xABCDu},
                                           OptionFileCase{"<logOptions>7</logOptions>", 7},
                                           OptionFileCase{"<logOptions></logOptions>", 0},
                                           OptionFileCase{"no bracket here", 0xABCDu},
                                           OptionFileCase{"", 0xABCDu},
                                           OptionFileCase{"<logOptions>  12</logOptions>", 12},
                                           OptionFileCase{"<a>5\n<logOptions>9</logOptions>", 5},
                                           OptionFileCase{"\n<logOptions>9</logOptions>", 0xABCDu},
                                           OptionFileCase{"<x>4294967295</x>", 0xFFFFFFFFu}));

// The FIFO has no writer, so a blocking open or read would hang LogInit. The option is passed over
// and the mask given to LogInit stays.
TEST_F(LogCallTest, FifoOptionFileIsPassedOverWithoutBlocking) {
  const std::string fifo = dir_ / "prog.log.xml";
  ASSERT_TRUE(qvn::test::MakeFifo(fifo));
  EXPECT_TRUE(qvn::test::EndsWithoutBlockingOn(fifo, [] { LogInit("prog", 0xABCDu); }));
  EXPECT_EQ(LogGetOptions(), 0xABCDu);
}

// Opening a FIFO for writing without blocking, with no reader on it, fails with ENXIO. The new
// mask still takes effect, and the failure is written as an error line.
TEST_F(LogCallTest, SetOptionsOnAFifoLogsWithoutBlockingAndKeepsTheMask) {
  const std::string fifo = dir_ / "prog.log.xml";
  ASSERT_TRUE(qvn::test::MakeFifo(fifo));
  LogInit("prog", 1);
  g_lines.clear();
  EXPECT_TRUE(qvn::test::EndsWithoutBlockingOn(fifo, [] { LogSetOptions(6); }));
  EXPECT_EQ(LogGetOptions(), 6u);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].line, "ERROR 2 'Failed to write log option file, (" +
                                 std::to_string(ENXIO) + ") " + strerror(ENXIO) + "'");
}

TEST_F(LogCallTest, SetOptionsWritesTheFileAndTakesEffect) {
  LogInit("prog", 1);
  // 2147483649 is above INT_MAX, so the test checks that the option is written and read back
  // unsigned.
  LogSetOptions(2147483649u);
  EXPECT_EQ(ReadFile(dir_ / "prog.log.xml"), "<logOptions>2147483649</logOptions>");
  EXPECT_EQ(LogGetOptions(), 2147483649u);
  // The next start reads it back.
  LogInit("prog", 1);
  EXPECT_EQ(LogGetOptions(), 2147483649u);
}

TEST_F(LogCallTest, SetOptionsThatCannotWriteLogsAndKeepsTheMask) {
  // A folder in the option file's place makes the write fail with EISDIR. The error line carries
  // mask 0, and the new mask is kept anyway.
  ASSERT_EQ(mkdir((dir_ / "prog.log.xml").c_str(), 0755), 0);
  LogInit("prog", 1);
  LogSetOptions(6);
  EXPECT_EQ(LogGetOptions(), 6u);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].line, "ERROR 2 'Failed to write log option file, (" +
                                 std::to_string(EISDIR) + ") " + strerror(EISDIR) + "'");
  EXPECT_EQ(g_lines[0].mask, 0u);
}

// The 15-character name loses its last character, so reading and writing both use
// "QVNTRVSerialGT.log.xml".
TEST_F(LogCallTest, LogNameIsCutToFourteenCharacters) {
  WriteFile(dir_ / "QVNTRVSerialGT.log.xml", "<logOptions>5</logOptions>");
  LogInit("QVNTRVSerialGTW", 1);
  EXPECT_EQ(LogGetOptions(), 5u);
  LogSetOptions(9);
  EXPECT_EQ(ReadFile(dir_ / "QVNTRVSerialGT.log.xml"), "<logOptions>9</logOptions>");
  EXPECT_FALSE(qvn::sim::PathExists(dir_ / "QVNTRVSerialGTW.log.xml"));
}

// With no library sink, library text is dropped rather than sent on to the line sink.
TEST_F(LogCallTest, LibraryTextWithoutSinkGoesNowhere) {
  LogInit("none", 0xFFFFFFFFu);
  LogFromLibrary("lib.c", 3, 0, kLogMaskLibrary, "abc");
  EXPECT_TRUE(g_library.empty());
  EXPECT_TRUE(g_lines.empty());
}

// There is no LogInit here, and the library sink still receives text. Text of 149 characters
// passes whole, while 150 or more become 146 characters and "-T", 148 in all.
TEST_F(LogCallTest, LibraryTextIsCutAt150) {
  struct {
    size_t length;
    std::string expected;
  } const cases[] = {
      {149, std::string(149, 'y')},
      {150, std::string(146, 'y') + "-T"},
      {400, std::string(146, 'y') + "-T"},
  };
  LogSetLibrarySink(&CaptureLibrary);
  for (const auto& c : cases) {
    g_library.clear();
    LogFromLibrary("lib.c", 3, 0, kLogMaskLibrary, "%s", std::string(c.length, 'y').c_str());
    ASSERT_EQ(g_library.size(), 1u) << c.length;
    EXPECT_EQ(g_library[0].text, c.expected) << c.length;
    EXPECT_EQ(g_library[0].file, "lib.c");
    EXPECT_EQ(g_library[0].line, 3);
    EXPECT_EQ(g_library[0].mask, kLogMaskLibrary);
  }
}

// The forwarder keeps the library's file and line. "%%" appears once in the output, so the
// forwarded text is not formatted a second time.
TEST_F(LogCallTest, LibrarySinkOfTheApplicationKeepsTheLibrarysFileAndLine) {
  LogInit("none", 0xFFFFFFFFu);
  LogSetLibrarySink(&LogLibraryToLogMessage);
  LogFromLibrary("zml.c", 88, 0, kLogMaskLibrary, "100%% %s", "done");
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].line, "DEBUG 0 File:zml.c:88 '100% done'");
}

// Without an event sink LogEvent returns 0 and writes no line.
TEST_F(LogCallTest, EventWithoutSinkReturnsZero) {
  EXPECT_EQ(LogEvent(5000, 1, "Started"), 0);
  EXPECT_TRUE(g_lines.empty());
}

// The source is cut to 20 characters. Event text of 300 characters becomes 251 and "-T". Fields
// that LogEvent does not fill stay empty or 0, and the kind is 2.
TEST_F(LogCallTest, EventRecord) {
  LogSetEventSink(&CaptureEvent);
  SetEventSource("a-service-name-longer-than-twenty");
  EXPECT_EQ(LogEvent(5003, 7, "CallID %s <-> %s", "a", "b"), 42);
  EXPECT_EQ(LogEvent(5004, 0, "%s", std::string(300, 'e').c_str()), 42);
  ASSERT_EQ(g_events.size(), 2u);
  const LogEventRecord& r = g_events[0];
  EXPECT_EQ(r.kind, 2);
  EXPECT_EQ(r.event, 5003);
  EXPECT_EQ(r.code, 7);
  EXPECT_STREQ(r.eventText, "CallID a <-> b");
  EXPECT_STREQ(r.source, "a-service-name-longe");
  EXPECT_STREQ(r.logId, "");
  EXPECT_STREQ(r.textA, "");
  EXPECT_EQ(r.numberA, 0);
  EXPECT_EQ(std::string(g_events[1].eventText), std::string(251, 'e') + "-T");
}

// The arguments land in the record as checked below: 4 and 7 in numberA and numberB, "c" in textC,
// 11 in code, "a" in textA, 9 in numberC and "f" in textF. The 30-character id is cut to 20, the
// null text leaves textB empty, and event is -1.
TEST_F(LogCallTest, EventExFillsNamedFields) {
  LogSetEventSink(&CaptureEvent);
  EXPECT_EQ(LogEventEx(4, 7, nullptr, "c", 11, std::string(30, 'i').c_str(), "a", 9, nullptr,
                       nullptr, "f", "t%d", 1),
            42);
  ASSERT_EQ(g_events.size(), 1u);
  const LogEventRecord& r = g_events[0];
  EXPECT_EQ(r.kind, 2);
  EXPECT_EQ(r.event, -1);
  EXPECT_EQ(r.numberA, 4);
  EXPECT_EQ(r.numberB, 7);
  EXPECT_EQ(r.numberC, 9);
  EXPECT_EQ(r.code, 11);
  EXPECT_STREQ(r.textB, "");
  EXPECT_STREQ(r.textC, "c");
  EXPECT_EQ(std::string(r.logId), std::string(20, 'i'));
  EXPECT_STREQ(r.textA, "a");
  EXPECT_STREQ(r.textF, "f");
  EXPECT_STREQ(r.eventText, "t1");
}

}  // namespace
