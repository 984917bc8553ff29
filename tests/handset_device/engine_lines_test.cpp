// Line handling of the handset engine: the real engine on a pseudo-terminal,
// the simulator answering "$ID" and "$AppVersion" (passive) or nothing
// (silent), and the test sending the other answers itself.
#include <future>
#include <list>
#include <string>
#include <vector>

#include "sim/handset_id_answers.h"
#include "tests/handset_device/engine_fixture.h"

namespace handset_test {
namespace {

using handset::CIntelHex;
using handset::CMXKSerialCommunication;
using qvn::sim::IdsThatNeverRepeat;
using qvn::sim::OneCharacterGarbled;
using qvn::sim::RepeatedAnswers;
using qvn::test::WaitUntil;

class EngineLines : public EngineFixture {
 protected:
  // The lines a load of `records` writes, in order.
  static std::vector<std::string> LinesOf(const CIntelHex& records) {
    std::list<std::string> lines;
    records.GetLines(lines);
    std::vector<std::string> out;
    for (const std::string& line : lines) out.push_back(line.substr(0, line.size() - 1));
    return out;
  }
  // The image the record ":02001000424369" dumps: 0x42 0x43 at 0x10.
  void ExpectDumpOf4243() {
    bool ok = false;
    std::vector<uint8_t> want(0x12, 0);
    want[0x10] = 0x42;
    want[0x11] = 0x43;
    EXPECT_EQ(m_recorder.Image(&ok), want);
    EXPECT_TRUE(ok);
  }
  bool WaitPending(int code) {
    return WaitUntil([&] { return m_engine->GetPendingCommand() == code; });
  }
  // From here the clock moves only by the test's steps, with the link idle.
  void FreezeIdle() {
    qvn::platform::testing::FreezeClock();
    ASSERT_TRUE(WaitUntil([&] {
      return m_engine->GetPendingCommand() == handset::kMXKNone &&
             m_engine->GetLinkState() == handset::kMXKLinkIdle;
    }));
    ASSERT_TRUE(qvn::platform::testing::SettleClock());
  }
};

TEST_F(EngineLines, CommandNames) {
  const std::vector<std::pair<int, std::string>> table = {
      {0, "-"},          {1, "$ID"},     {2, "$DataDump"}, {3, "$DataLoad"}, {4, "$AppDump"},
      {5, "$AppLoad"},   {6, "$AppVersion"}, {7, "$IOK"},   {8, "$INAK"},     {9, "$SerNo"},
      {10, "$UnitId"},   {11, "$PrDate"}, {12, "$PCBA"},    {13, "??"},       {-1, "??"}};
  for (const auto& [code, name] : table) EXPECT_EQ(CMXKSerialCommunication::CommandName(code), name);
}

TEST_F(EngineLines, IdentificationAndVersionReachTheListener) {
  auto& engine = StartWithHandset();
  EXPECT_TRUE(engine.RequestAppVersion());
  ASSERT_TRUE(m_recorder.WaitCount("version 1.4"));
  EXPECT_TRUE(LogCapture::Wait("App Version: 1.4"));
  EXPECT_TRUE(WaitUntil([&] { return engine.GetPendingCommand() == handset::kMXKNone ||
                                     engine.GetPendingCommand() == handset::kMXKId; }));
}

// Each line is followed by a marker identification; only lines that carry an
// id and a boot version are reported, made printable. Each is sent once
// unasked and once in answer to the next keep-alive's question, as another
// handset's id is taken only from the answer to a question of its own.
TEST_F(EngineLines, IdentificationLines) {
  m_sim.SetSilent(true);
  auto& engine = StartEngine();
  Send("@KWEL:m0 W 1\r");
  ASSERT_TRUE(m_recorder.WaitCount("added m0 1"));
  namespace seam = qvn::platform::testing;
  seam::FreezeClock();
  ASSERT_TRUE(seam::SettleClock());
  if (engine.GetPendingCommand() == handset::kMXKId) Send("@KWEL:m0 W 1\r");
  ASSERT_TRUE(WaitUntil([&] { return engine.GetPendingCommand() == handset::kMXKNone; }));
  // `line` unasked, then as the answer to the next tick's "$ID". A line that
  // names another id holds the link until it is confirmed.
  const auto sayTwice = [&](const std::string& line, bool readable) {
    Send(line + "\r");
    if (readable) {
      ASSERT_TRUE(WaitUntil([&] { return engine.GetLinkState() == handset::kMXKLinkIdRequested; }))
          << line;
    }
    ASSERT_TRUE(seam::SettleClock());
    const int asked = m_sim.CountReceived("$ID");
    ASSERT_TRUE(seam::AdvanceClockAndSettle(CMXKSerialCommunication::kKeepAliveMs));
    ASSERT_TRUE(WaitWritten("$ID", asked + 1)) << line;
    Send(line + "\r");
  };
  const std::vector<std::pair<std::string, std::string>> table = {
      {"@KWEL:77 MXK", ""},                   // two pieces
      {"@KWEL: MXK 2.1", ""},                 // first piece too short for an id
      {"@KWEL", ""},
      {"@KWEL:7\x01 W 3", "added 7\\x01 3"},  // control byte in the id
      {"~~@KWEL:88 W 3.0", "added 88 3.0"},   // noise before the '@'
      {"@KWEL:99  W   4.0 ", "added 99 4.0"},  // empty pieces skipped
  };
  int marker = 0;
  for (const auto& [line, expected] : table) {
    m_recorder.Clear();
    sayTwice(line, !expected.empty());
    const std::string mark = "m" + std::to_string(++marker);
    sayTwice("@KWEL:" + mark + " W 1", true);
    ASSERT_TRUE(m_recorder.WaitCount("added " + mark + " 1")) << line;
    std::vector<std::string> want;
    if (!expected.empty()) want.push_back(expected);
    want.push_back("added " + mark + " 1");
    EXPECT_EQ(m_recorder.Reports(), want) << line;
  }
}

struct IdentityCase {
  const char* name;
  bool reopen;  // the port is opened again (another terminal) before the answers
  // The line's answers to `command`, one a question: an id stands for its
  // identification line, a text starting with '@' or ':' for itself, "" for the
  // handset's own answer. On a reopened port the first answers the question
  // of the opening. Then `ownAfter` ticks answered by the handset.
  std::vector<std::string> answers;
  int ownAfter;
  std::vector<std::string> reports;  // the listener's, a report repeated in a row counted once
  int askAgainLines;                 // "... identified as ...: asking again" lines written
  // Questions asked again at once ("Resending command ..."), beyond one a tick.
  int resent = 0;
  // "$ID": asked by the keep-alive, one answer a tick. "$AppVersion",
  // "$DataDump", "$DataLoad" or "$AppLoad": asked once by a request before
  // the ticks, which the handset then answers as itself.
  int command = handset::kMXKId;
  // Why the handset was reported gone, each time (unchecked when empty).
  std::vector<handset::HandsetLoss> losses = {};
};

// A long id of blank-free bytes with control bytes among them.
std::string LongId(char first) {
  std::string id(1, first);
  for (int i = 0; i < 300; ++i) id += "A\x01\x1b\x7f"[i % 4];
  return id;
}

class EngineIdentity : public EngineLines, public ::testing::WithParamInterface<IdentityCase> {};

// The handset "123" is known. Another device id is a swap only when the
// answer to a later "$ID" of its own says it again: the one before is
// reported gone and the new one added. An odd identification (a garbled
// line) reports nothing. However the line answers, the engine asks once a
// keep-alive tick, never at once; the known handset that has not answered as
// itself for the port's silence limit is reported gone while the line
// answers other ids or unreadable lines, and whoever answers then is added
// only once confirmed. "Asking again" is written once per candidate, for a
// few candidates at most. The first identifications on a reopened port are
// compared the same way.
TEST_P(EngineIdentity, AnotherIdTakesTwoIdentificationsInARow) {
  const IdentityCase& c = GetParam();
  auto& engine = StartWithHandset();
  // From here the clock moves only by the test's ticks.
  qvn::platform::testing::FreezeClock();
  ASSERT_TRUE(WaitUntil([&] {
    return engine.GetPendingCommand() == handset::kMXKNone &&
           engine.GetLinkState() == handset::kMXKLinkIdle;
  }));
  ASSERT_TRUE(qvn::platform::testing::SettleClock());
  std::vector<std::string> lines;
  for (const std::string& answer : c.answers)
    lines.push_back(answer.empty() || answer[0] == '@' || answer[0] == ':'
                        ? answer
                        : "@KWEL:" + answer + " MXK 2.1");
  m_recorder.Clear();
  qvn::sim::HandsetSim* handset = &m_sim;
  qvn::sim::Pty second;
  qvn::sim::HandsetSim other(second);
  const bool id = c.command == handset::kMXKId;
  const std::string question = CMXKSerialCommunication::CommandName(c.command);
  int ticks = (id ? static_cast<int>(lines.size()) : 0) + c.ownAfter;
  if (c.reopen) {
    ASSERT_TRUE(second.Ok());
    other.SetIdAnswers(lines, false);
    ASSERT_TRUE(other.Start());
    ASSERT_TRUE(second.LinkAsComPort(kCom));
    m_sim.Stop();
    m_pty.CloseMaster();
    ASSERT_TRUE(other.WaitReceived("$ID"));  // asked on the port opened again
    // Its answer, another id, handled.
    ASSERT_TRUE(WaitUntil([&] {
      return engine.GetPendingCommand() == handset::kMXKNone &&
             engine.GetLinkState() == handset::kMXKLinkIdRequested;
    }));
    ASSERT_TRUE(qvn::platform::testing::SettleClock());
    handset = &other;
    --ticks;
  } else {
    m_sim.SetAnswers(question, lines, false);
  }
  const int asked = handset->CountReceived("$ID");
  const int idResent = id ? c.resent : 0;
  if (!id) {
    // Its answers handled before the ticks: the question ends, whatever the
    // line answers, without a tick.
    switch (c.command) {
      case handset::kMXKAppVersion: ASSERT_TRUE(engine.RequestAppVersion()); break;
      case handset::kMXKDataDump: ASSERT_TRUE(engine.RequestDataDump()); break;
      case handset::kMXKDataLoad: ASSERT_TRUE(engine.StartDataLoad(Records(0, 32))); break;
      default: ASSERT_TRUE(engine.StartAppLoad(Records(0, 32))); break;
    }
    ASSERT_TRUE(WaitUntil([&] { return engine.GetPendingCommand() == handset::kMXKNone; }));
    ASSERT_TRUE(qvn::platform::testing::SettleClock());
  }
  for (int tick = 1; tick <= ticks; ++tick) {
    ASSERT_TRUE(qvn::sim::StepKeepAlive(engine)) << "tick " << tick;
    ASSERT_LE(handset->CountReceived("$ID"), asked + tick + idResent) << "tick " << tick;
    if (!id) {
      ASSERT_EQ(handset->CountReceived(question), 1 + c.resent) << "tick " << tick;
    }
  }
  EXPECT_EQ(handset->CountReceived("$ID"), asked + ticks + idResent) << "one question a tick";
  if (!id) {
    EXPECT_EQ(handset->CountReceived(question), 1 + c.resent);
  }
  EXPECT_EQ(LogCapture::Count("Resending command (" + std::to_string(c.command) + ")"), c.resent);
  EXPECT_EQ(LogCapture::Count("Received @OK for unknown command"), 0);
  std::vector<std::string> reports;
  for (const std::string& report : m_recorder.Events())
    if (reports.empty() || reports.back() != report) reports.push_back(report);
  EXPECT_EQ(reports, c.reports);
  // Requests are held from the link while another id waits to be confirmed.
  const bool added = c.reports.back().compare(0, 5, "added") == 0;
  EXPECT_EQ(engine.GetLinkState(),
            added ? handset::kMXKLinkIdle : handset::kMXKLinkIdRequested);
  // A line past the log's length limit is cut before its end. With nobody
  // known (the handset before lost), no empty name stands in the line.
  const std::vector<std::string> askedAgain = LogCapture::Matching(" identified as ");
  EXPECT_EQ(static_cast<int>(askedAgain.size()), c.askAgainLines);
  for (const std::string& line : askedAgain) {
    EXPECT_EQ(line.find_first_of("\x01\x1b\x7f"), std::string::npos) << line;
    EXPECT_EQ(line.find("Handset  "), std::string::npos) << line;
  }
  if (!c.losses.empty()) { EXPECT_EQ(m_recorder.Losses(), c.losses); }
  other.Stop();
}

const std::vector<std::string> kOneAdded = {"added 123 2.1"};
const std::vector<std::string> kGone = {"remove (engine)"};
const std::vector<std::string> kGoneAndBack = {"remove (engine)", "added 123 2.1"};

// Where the known handset is reported gone, a line that keeps answering
// otherwise for the port's silence limit (six ticks) did it; the handset's
// own answers after that are added on the second, which confirms the first.
INSTANTIATE_TEST_SUITE_P(
    Sequences, EngineIdentity,
    ::testing::Values(
        IdentityCase{"OneOddLine", false, {"456", ""}, 0, kOneAdded, 1},
        IdentityCase{"TwoInARow", false, {"456", "456"}, 0, {"remove (engine)", "added 456 2.1"},
                     1, 0, handset::kMXKId, {handset::HandsetLoss::kReplaced}},
        IdentityCase{"TwoDifferentOddLines", false, {"456", "789", ""}, 0, kOneAdded, 2},
        IdentityCase{"SecondOddLineConfirmed", false, {"456", "789", "789"}, 0,
                     {"remove (engine)", "added 789 2.1"}, 2},
        IdentityCase{"OneOddLineOnAReopenedPort", true, {"456", ""}, 0, kOneAdded, 1},
        IdentityCase{"TwoInARowOnAReopenedPort", true, {"456", "456"}, 0,
                     {"remove (engine)", "added 456 2.1"}, 1},
        IdentityCase{"SwappedAndBack", false, {"456", "456", "", ""}, 0,
                     {"remove (engine)", "added 456 2.1", "remove (engine)", "added 123 2.1"}, 2},
        IdentityCase{"IdsThatAlternate", false, RepeatedAnswers({"777", "888"}, 6), 0, kGone, 2, 0,
                     handset::kMXKId, {handset::HandsetLoss::kNotAnswering}},
        IdentityCase{"IdsThatNeverRepeat", false, IdsThatNeverRepeat(12), 2, kGoneAndBack,
                     static_cast<int>(CMXKSerialCommunication::kAskAgainLogLimit)},
        IdentityCase{"OneCharacterGarbledInThreeAnswersOfTen", false, OneCharacterGarbled(), 0,
                     kOneAdded, static_cast<int>(CMXKSerialCommunication::kAskAgainLogLimit)},
        IdentityCase{"TheSameGarbleTwiceInOneBurst", false,
                     {"@KWEL:1Z3 MXK 2.1\r@KWEL:1Z3 MXK 2.1", ""}, 0, kOneAdded, 1},
        IdentityCase{"LongIdsWithControlBytes", false,
                     RepeatedAnswers({LongId('a'), LongId('b')}, 4), 0, kGone, 2},
        IdentityCase{"UnreadableAnswerEveryOther", false, RepeatedAnswers({"@KWEL_123", ""}, 6),
                     0, kOneAdded, 0},
        IdentityCase{"NoiseAnswerEveryOther", false,
                     RepeatedAnswers({"@KW#L_123 HS 2.1", ""}, 6), 0, kOneAdded, 0},
        IdentityCase{"UnreadableEveryAnswer", false, RepeatedAnswers({"@KWEL_123"}, 10), 2,
                     kGoneAndBack, 1},
        // The first is asked again at once, and takes the second answer.
        IdentityCase{"OkToEveryQuestion", false, RepeatedAnswers({"@OK"}, 9), 2, kGoneAndBack, 1,
                     1},
        IdentityCase{"EndRecordToEveryQuestion", false, RepeatedAnswers({":00000001FF"}, 9), 2,
                     kGoneAndBack, 1, 1},
        // Other questions the same, asked again at once only once each time
        // they are asked: then over (a read or version failed), and the
        // keep-alive asks.
        IdentityCase{"VersionOkToEveryQuestion", false, RepeatedAnswers({"@OK"}, 9), 3,
                     {"version failed", "added 123 2.1"}, 0, 1, handset::kMXKAppVersion},
        IdentityCase{"VersionEndRecordToEveryQuestion", false,
                     RepeatedAnswers({":00000001FF"}, 9), 3, {"version failed", "added 123 2.1"},
                     0, 1, handset::kMXKAppVersion},
        IdentityCase{"VersionAfterOneOk", false, {"@OK", ""}, 3, {"version 1.4", "added 123 2.1"},
                     0, 1, handset::kMXKAppVersion},
        IdentityCase{"DumpOkToEveryQuestion", false, RepeatedAnswers({"@OK"}, 9), 3,
                     {"params failed", "added 123 2.1"}, 0, 1, handset::kMXKDataDump},
        IdentityCase{"DumpAfterOneOk", false, {"@OK", ""}, 3, {"params", "added 123 2.1"}, 0, 1,
                     handset::kMXKDataDump},
        // The end record ends the dump at once, empty (the device handler
        // fails the read: no parameter is in it); nothing is asked again.
        IdentityCase{"DumpEndRecordToEveryQuestion", false, RepeatedAnswers({":00000001FF"}, 9),
                     3, {"params", "added 123 2.1"}, 0, 0, handset::kMXKDataDump},
        // A load answered with end records: asked again at once the first
        // time, then over as a failed write, and the keep-alive asks.
        IdentityCase{"DataLoadEndRecordToEveryQuestion", false,
                     RepeatedAnswers({":00000001FF"}, 9), 3, {"set failed", "added 123 2.1"}, 0,
                     1, handset::kMXKDataLoad},
        IdentityCase{"FirmwareLoadEndRecordToEveryQuestion", false,
                     RepeatedAnswers({":00000001FF"}, 9), 3,
                     {"firmware failed", "added 123 2.1"}, 0, 1, handset::kMXKAppLoad}),
    [](const ::testing::TestParamInfo<IdentityCase>& info) { return std::string(info.param.name); });

// After the handset was lost to the port's silence, the first id heard is
// confirmed like any other: a garbled one logs no phantom in, and the
// handset's own, named twice in a row, is added again.
TEST_F(EngineLines, FirstIdAfterASilenceIsConfirmed) {
  auto& engine = StartWithHandset();
  namespace seam = qvn::platform::testing;
  ASSERT_NO_FATAL_FAILURE(FreezeIdle());
  m_recorder.Clear();
  m_sim.SetSilent(true);
  ASSERT_TRUE(seam::AdvanceClockAndSettle(handset::CComPortHandler::kHandsetLostSilenceMs + 500));
  ASSERT_TRUE(m_recorder.WaitCount("remove"));
  // The "$ID" asked into the silence is dropped there, not answered once the
  // handset talks again: each tick below gets exactly one answer.
  ASSERT_TRUE(m_sim.WaitAllHeard());
  m_sim.SetIdAnswers({"@KWEL:1Z3 MXK 2.1"}, false);
  m_sim.SetSilent(false);
  for (int tick = 1; tick <= 3; ++tick) ASSERT_TRUE(qvn::sim::StepKeepAlive(engine)) << tick;
  EXPECT_EQ(m_recorder.Events(), (std::vector<std::string>{"remove", "added 123 2.1"}));
  EXPECT_EQ(m_recorder.Losses(), std::vector<handset::HandsetLoss>{handset::HandsetLoss::kSilent});
}

// A load of N lines is released line by line by N "@OK" and completes on the
// (N+1)-th. Noise before "@OK" is dropped, "@OK " is no "@OK", CR LF works and
// a lone CR is logged as unknown data of length 0.
TEST_F(EngineLines, DataLoadNeedsOneOkMoreThanLinesAndLineEndsWork) {
  m_sim.SetPassive(true);
  auto& engine = StartWithHandset();
  const CIntelHex records = Records(0x40, 64);  // two records and the end record
  const std::vector<std::string> lines = LinesOf(records);
  ASSERT_EQ(lines.size(), 3u);
  ASSERT_TRUE(engine.StartDataLoad(records));
  ASSERT_TRUE(WaitWritten("$DataLoad"));
  EXPECT_EQ(engine.GetLinkState(), handset::kMXKLinkDataLoad);

  Send("\r");
  ASSERT_TRUE(LogCapture::Wait("Unkown data received: 0 '"));
  Send("@OK \r");
  Send("xy@OK\r");
  ASSERT_TRUE(WaitWritten(lines[0]));
  Send("@OK\r\n");
  ASSERT_TRUE(WaitWritten(lines[1]));
  Send("@OK\r\n");
  ASSERT_TRUE(WaitWritten(lines[2]));
  EXPECT_TRUE(WaitUntil([&] { return engine.GetLinkState() == handset::kMXKLinkEndSent; }));
  EXPECT_EQ(m_recorder.Count("set"), 0);
  Send("@OK\r\n");
  ASSERT_TRUE(m_recorder.WaitCount("set"));
  EXPECT_EQ(WrittenAfter("$DataLoad"), lines) << "each line once, \"@OK \" released nothing";
  EXPECT_TRUE(WaitUntil([&] { return engine.GetLinkState() == handset::kMXKLinkIdle; }));
  EXPECT_EQ(LogCapture::Count("Unkown data received"), 1);
}

TEST_F(EngineLines, FirmwareLoadReportsProgressPerRecordThenAsksForTheVersion) {
  m_sim.SetPassive(true);
  auto& engine = StartWithHandset();
  const CIntelHex records = Records(0, 96);  // N = 4 lines
  const std::vector<std::string> lines = LinesOf(records);
  ASSERT_TRUE(engine.StartAppLoad(records));
  ASSERT_TRUE(WaitWritten("$AppLoad"));
  for (const std::string& line : lines) {
    Send("@OK\r");
    ASSERT_TRUE(WaitWritten(line));
  }
  EXPECT_EQ(m_recorder.Count("firmware"), 0);
  Send("@OK\r");
  ASSERT_TRUE(m_recorder.WaitCount("version 1.4"));
  const std::vector<std::string> want = {"added 123 2.1", "progress 0", "progress 25",
                                         "progress 50", "progress 75", "firmware", "version 1.4"};
  std::vector<std::string> got;
  for (const std::string& e : m_recorder.Reports())
    if (e != "added 123 2.1" || got.empty()) got.push_back(e);
  EXPECT_EQ(got, want);
}

// "@Error" during a data load: "e" is answered with "$IOK"; " e" and a line
// without a code are only logged; "F" and "E" end the load with the end record,
// and the load is then reported failed.
TEST_F(EngineLines, ErrorLines) {
  m_sim.SetPassive(true);
  auto& engine = StartWithHandset();
  const CIntelHex records = Records(0, 64);
  const std::vector<std::string> lines = LinesOf(records);
  ASSERT_TRUE(engine.StartDataLoad(records));
  ASSERT_TRUE(WaitWritten("$DataLoad"));
  Send("@OK\r");
  ASSERT_TRUE(WaitWritten(lines[0]));

  Send("@Error:e\r");
  ASSERT_TRUE(WaitWritten("$IOK"));
  Send("@Error: e\r");
  ASSERT_TRUE(LogCapture::Wait("Error received:  e'"));
  Send("@Error\r");
  ASSERT_TRUE(LogCapture::Wait("Error received: '"));
  Send("@Error:F\r");
  ASSERT_TRUE(WaitWritten(":00000001FF"));
  EXPECT_TRUE(WaitUntil([&] { return engine.GetLinkState() == handset::kMXKLinkEndSent; }));
  EXPECT_EQ(WrittenAfter("$DataLoad"), (std::vector<std::string>{lines[0], "$IOK", ":00000001FF"}));
  Send("@OK\r");
  ASSERT_TRUE(m_recorder.WaitCount("set failed"));
  EXPECT_EQ(m_recorder.Count("set"), 0);
  EXPECT_TRUE(WaitUntil([&] { return engine.GetLinkState() == handset::kMXKLinkIdle; }));

  // The same for a firmware load ended with "E".
  ASSERT_TRUE(WaitUntil([&] { return engine.GetPendingCommand() == handset::kMXKNone; }));
  ASSERT_TRUE(engine.StartAppLoad(records));
  ASSERT_TRUE(WaitWritten("$AppLoad"));
  Send("@Error:E\r");
  ASSERT_TRUE(WaitWritten(":00000001FF", 2));
  Send("@OK\r");
  ASSERT_TRUE(m_recorder.WaitCount("firmware failed"));
  EXPECT_EQ(m_recorder.Count("firmware"), 0);
  EXPECT_EQ(m_recorder.Count("progress 0"), 0) << "the dropped records report no progress";
}

// "$IOK" and "$INAK" never replace "$DataDump" as the pending command; the end
// record completes the dump.
TEST_F(EngineLines, DumpAnswersRecordsAndKeepsItsPendingCommand) {
  m_sim.SetPassive(true);
  auto& engine = StartWithHandset();
  ASSERT_TRUE(engine.RequestDataDump());
  ASSERT_TRUE(WaitWritten("$DataDump"));
  EXPECT_EQ(engine.GetPendingCommand(), handset::kMXKDataDump);
  Send(":0200100042437\r");  // one digit short
  ASSERT_TRUE(WaitWritten("$INAK"));
  Send(":02001000424369\r");
  ASSERT_TRUE(WaitWritten("$IOK"));
  EXPECT_EQ(engine.GetPendingCommand(), handset::kMXKDataDump);
  Send(":00000001FF\r");
  ASSERT_TRUE(m_recorder.WaitCount("params"));
  ASSERT_TRUE(WaitWritten("$IOK", 2));
  EXPECT_EQ(WrittenAfter("$DataDump"), (std::vector<std::string>{"$INAK", "$IOK", "$IOK"}));
  ExpectDumpOf4243();
  EXPECT_NE(engine.GetPendingCommand(), handset::kMXKDataDump);
}

// A record line with a field that is not two hex digits is refused with
// "$INAK", before a dump and during one, and the dump still completes. A
// signed byte count once ended the engine thread, and the program with it.
TEST_F(EngineLines, MalformedRecordLinesAreRefusedAndTheDumpGoesOn) {
  m_sim.SetPassive(true);
  auto& engine = StartWithHandset();
  const std::vector<std::string> malformed = {":-100000000", "xx:-F00000000", ":+1000000041BE",
                                              ":0100000041G0"};
  int naks = 0;
  for (const std::string& line : malformed) {
    Send(line + "\r");
    ASSERT_TRUE(WaitWritten("$INAK", ++naks)) << line;
  }
  ASSERT_TRUE(engine.RequestDataDump());
  ASSERT_TRUE(WaitWritten("$DataDump"));
  for (const std::string& line : malformed) {
    Send(line + "\r");
    ASSERT_TRUE(WaitWritten("$INAK", ++naks)) << line;
  }
  Send(":02001000424369\r:00000001FF\r");
  ASSERT_TRUE(m_recorder.WaitCount("params"));
  ASSERT_TRUE(WaitWritten("$IOK", 2));
  EXPECT_EQ(WrittenAfter("$DataDump"),
            (std::vector<std::string>{"$INAK", "$INAK", "$INAK", "$INAK", "$IOK", "$IOK"}));
  ExpectDumpOf4243();
}

// A dump goes on through refused records while good ones come between them;
// kNakLimit "$INAK"s in a row are the most it waits through. A handset that
// sends one more bad record would keep the dump running for good (its bytes
// keep the silence rule quiet): the dump is given up, unanswered, and
// reported failed.
TEST_F(EngineLines, DumpEndsAfterTooManyRefusedRecordsInARow) {
  m_sim.SetPassive(true);
  auto& engine = StartWithHandset();
  const std::string bad = ":0200100042437\r";  // one digit short
  ASSERT_TRUE(engine.RequestDataDump());
  ASSERT_TRUE(WaitWritten("$DataDump"));
  int naks = 0;
  for (int i = 0; i < CMXKSerialCommunication::kNakLimit; ++i) {
    Send(bad);
    ASSERT_TRUE(WaitWritten("$INAK", ++naks));
  }
  Send(":02001000424369\r");
  ASSERT_TRUE(WaitWritten("$IOK"));
  for (int i = 0; i < CMXKSerialCommunication::kNakLimit; ++i) {
    Send(bad);
    ASSERT_TRUE(WaitWritten("$INAK", ++naks));
  }
  Send(":00000001FF\r");
  ASSERT_TRUE(m_recorder.WaitCount("params"));
  ExpectDumpOf4243();

  ASSERT_TRUE(engine.RequestDataDump());
  ASSERT_TRUE(WaitWritten("$DataDump", 2));
  for (int i = 0; i < CMXKSerialCommunication::kNakLimit; ++i) {
    Send(bad);
    ASSERT_TRUE(WaitWritten("$INAK", ++naks));
  }
  Send(bad);
  ASSERT_TRUE(m_recorder.WaitCount("params failed"));
  EXPECT_TRUE(LogCapture::Wait("Giving up the dump after 10 refused records in a row"));
  EXPECT_EQ(WrittenAfter("$DataDump"),
            std::vector<std::string>(CMXKSerialCommunication::kNakLimit, "$INAK"));
  EXPECT_NE(engine.GetPendingCommand(), handset::kMXKDataDump);
  EXPECT_EQ(m_recorder.Count("params"), 1);
}

// An end record with "$ID" pending is not a dump: discarded, and "$ID" goes out
// again.
TEST_F(EngineLines, DumpEndWithoutDumpPendingResendsThePendingCommand) {
  m_sim.SetSilent(true);
  auto& engine = StartEngine();
  ASSERT_TRUE(WaitWritten("$ID"));
  ASSERT_TRUE(WaitPending(handset::kMXKId));
  Send(":0100000041BE\r:00000001FF\r");
  ASSERT_TRUE(WaitWritten("$ID", 2));
  EXPECT_TRUE(LogCapture::Wait("Resending command (1) after reading all incoming MXK records."));
  EXPECT_EQ(m_sim.CountReceived("$IOK"), 2);
  EXPECT_EQ(m_recorder.Count("params"), 0);
  EXPECT_EQ(engine.GetPendingCommand(), handset::kMXKId);
}

// "@OK" with nothing queued and "$ID" pending sends "$ID" again; the lines
// behind it in the same chunk wait for the next received bytes.
TEST_F(EngineLines, OkWithIdPendingResendsAndTheRestWaits) {
  m_sim.SetSilent(true);
  StartEngine();
  ASSERT_TRUE(WaitWritten("$ID"));
  ASSERT_TRUE(WaitPending(handset::kMXKId));
  Send("@OK\r@KWEL:5 W 1\r");
  ASSERT_TRUE(WaitWritten("$ID", 2));
  EXPECT_TRUE(LogCapture::Wait("Resending command (1) after finishing MXK download."));
  EXPECT_EQ(m_recorder.Count("added 5 1"), 0);
  Send("z");
  EXPECT_TRUE(m_recorder.WaitCount("added 5 1"));
}

TEST_F(EngineLines, OkWithNothingPendingIsLogged) {
  m_sim.SetSilent(true);
  auto& engine = StartEngine();
  ASSERT_TRUE(WaitPending(handset::kMXKId));
  Send("@KWEL:1 W 1\r");
  ASSERT_TRUE(m_recorder.WaitCount("added 1 1"));
  ASSERT_TRUE(WaitUntil([&] { return engine.GetPendingCommand() == handset::kMXKNone; }));
  Send("@OK\r");
  EXPECT_TRUE(LogCapture::Wait("Received @OK for unknown command (0)"));
}

// 60000 ms without received bytes: the handset known is reported gone once
// (by the engine's rule, or by the port's own 6000 ms silence report from the
// port thread, which the same jump of the clock brings: whichever comes
// first), for the line's silence; what was asked is dropped, and the same
// tick sends "$ID". With nobody known, nobody is reported gone.
TEST_F(EngineLines, SixtySecondsOfSilence) {
  m_sim.SetSilent(true);
  auto& engine = StartEngine();
  ASSERT_TRUE(WaitPending(handset::kMXKId));
  Send("@KWEL:1 W 1\r");
  ASSERT_TRUE(m_recorder.WaitCount("added 1 1"));
  const int asked = m_sim.CountReceived("$ID");
  qvn::platform::testing::AdvanceClock(CMXKSerialCommunication::kLinkResetSilenceMs);
  ASSERT_TRUE(WaitWritten("$ID", asked + 1));
  ASSERT_TRUE(WaitUntil([&] { return !m_recorder.Losses().empty(); }));
  qvn::platform::testing::AdvanceClock(CMXKSerialCommunication::kLinkResetSilenceMs);
  ASSERT_TRUE(WaitWritten("$ID", asked + 2));
  EXPECT_EQ(m_recorder.Losses(), std::vector<handset::HandsetLoss>{handset::HandsetLoss::kSilent});
  const int pending = engine.GetPendingCommand();
  EXPECT_TRUE(pending == handset::kMXKId || pending == handset::kMXKNone) << pending;
}

TEST_F(EngineLines, BytesWithoutCarriageReturnAreDroppedPastTheBound) {
  m_sim.SetSilent(true);
  StartEngine();
  ASSERT_TRUE(WaitWritten("$ID"));
  Send(std::string(5000, 'x'));
  ASSERT_TRUE(LogCapture::Wait("Unkown data received: "));
  Send("@KWEL:42 W 1\r");
  ASSERT_TRUE(m_recorder.WaitCount("added 42 1"));
  EXPECT_EQ(LogCapture::Count("Unkown data received"), 1);
}

TEST_F(EngineLines, OnlyCommandsThatAwaitAnAnswerBecomePending) {
  m_sim.SetSilent(true);
  auto& engine = StartEngine();
  ASSERT_TRUE(WaitPending(handset::kMXKId));
  Send("@KWEL:1 W 1\r");
  ASSERT_TRUE(WaitUntil([&] { return engine.GetPendingCommand() == handset::kMXKNone; }));
  // Before the next keep-alive can send "$ID".
  for (int code : {7, 8, 9, 10, 11, 12}) {
    EXPECT_TRUE(engine.SendCommand(code));
    EXPECT_NE(engine.GetPendingCommand(), code);
  }
  EXPECT_FALSE(engine.SendCommand(13));
  EXPECT_FALSE(engine.SendCommand(0));
  EXPECT_TRUE(engine.SendCommand(4));
  EXPECT_TRUE(WaitUntil([&] {
    const int p = engine.GetPendingCommand();
    return p == handset::kMXKAppDump || p == handset::kMXKId;
  }));
}

// --- loads refused, and the bounded wait for an idle link ---

TEST_F(EngineLines, DataLoadWithoutAHandsetFailsAtOnce) {
  m_sim.SetSilent(true);
  auto& engine = StartEngine();
  ASSERT_TRUE(WaitWritten("$ID"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(engine.StartDataLoad(Records(0, 32)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(m_sim.CountReceived("$DataLoad"), 0);
}

TEST_F(EngineLines, LoadsAndDumpsAreRefusedWhileALoadRuns) {
  m_sim.SetPassive(true);
  auto& engine = StartWithHandset();
  ASSERT_TRUE(engine.StartDataLoad(Records(0, 32)));
  ASSERT_TRUE(WaitWritten("$DataLoad"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(engine.StartDataLoad(Records(0, 32)));
  EXPECT_FALSE(engine.StartAppLoad(Records(0, 32)));
  EXPECT_FALSE(engine.RequestDataDump());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(m_sim.CountReceived("$DataLoad"), 1);
  EXPECT_EQ(m_sim.CountReceived("$AppLoad"), 0);
  EXPECT_EQ(m_sim.CountReceived("$DataDump"), 0);
  EXPECT_EQ(engine.GetPendingCommand(), handset::kMXKDataLoad);
}

class EngineIdleWait : public EngineLines {
 protected:
  // A known handset that stopped answering, with the keep-alive's "$ID"
  // pending.
  CMXKSerialCommunication& BusyLink() {
    auto& engine = StartWithHandset();
    m_sim.SetSilent(true);
    EXPECT_TRUE(WaitUntil([&] {
      return engine.GetPendingCommand() == handset::kMXKId &&
             engine.GetLinkState() == handset::kMXKLinkIdRequested;
    }));
    EXPECT_TRUE(qvn::platform::testing::SettleClock());
    m_idleWaiters = qvn::platform::testing::ClockWaiters();
    return engine;
  }
  // True once a call made after BusyLink waits on the clock for the link.
  bool CallWaits() {
    return WaitUntil([&] { return qvn::platform::testing::ClockWaiters() > m_idleWaiters; });
  }
  int m_idleWaiters = 0;
};

// One step of the clock seam past the bound, taken once the call waits (so
// its bound counts from before the step). Ten silent seconds also pass the
// port's silence limit, which declares the handset lost and frees the link
// from its "$ID": whichever the call sees first, it gives up and writes
// nothing.
TEST_F(EngineIdleWait, DataLoadGivesUpAfterTenSecondsWithoutWriting) {
  static_assert(handset::CComPortHandler::kHandsetLostSilenceMs < CMXKSerialCommunication::kIdleWaitMs);
  auto& engine = BusyLink();
  auto result = std::async(std::launch::async, [&] { return engine.StartDataLoad(Records(0, 32)); });
  ASSERT_TRUE(CallWaits());
  qvn::platform::testing::AdvanceClock(CMXKSerialCommunication::kIdleWaitMs + 1);
  EXPECT_FALSE(result.get());
  EXPECT_EQ(m_sim.CountReceived("$DataLoad"), 0);
}

// The port's silence marks the handset lost and frees the link in one locked
// step. The seam holds the port thread right after that step, before the
// loss is reported: a data load waiting for the link then finds it free, and
// must find the handset gone with it, so that nothing is written to it. The
// clock stands still but for the test's steps, so the keep-alive cannot take
// the freed link first.
TEST_F(EngineIdleWait, DataLoadWaitingWhenThePortFallsSilentWritesNothing) {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool released = false;
  auto& engine = StartEngine([&] {
    std::unique_lock<std::mutex> lock(mutex);
    held = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return released; });
  });
  m_sim.SetSilent(true);
  ASSERT_TRUE(WaitPending(handset::kMXKId));
  namespace seam = qvn::platform::testing;
  seam::FreezeClock();
  // Now at F. A keep-alive at F + 1000 finds its "$ID" still pending; the
  // handset answers at F + 1500, half-way between two keep-alives, so the
  // port's silence ends at F + 7500, while the keep-alives come at F + 7000
  // and F + 8000. (The wait of the call below polls the link every 10 ms of
  // this clock.)
  ASSERT_TRUE(seam::AdvanceClockAndSettle(1000));
  ASSERT_TRUE(seam::AdvanceClockAndSettle(500));
  Send("@KWEL:123 MXK 2.1\r");
  ASSERT_TRUE(m_recorder.WaitCount("added 123 2.1"));
  ASSERT_TRUE(seam::AdvanceClockAndSettle(5500));  // its "$ID" pending, unanswered
  ASSERT_TRUE(WaitPending(handset::kMXKId));
  ASSERT_TRUE(seam::SettleClock());
  m_idleWaiters = seam::ClockWaiters();
  auto result = std::async(std::launch::async, [&] { return engine.StartDataLoad(Records(0, 32)); });
  ASSERT_TRUE(CallWaits());
  seam::AdvanceClock(600);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return held; }));
  }
  // The call's poll waits on the clock too: a step wakes it, and it looks at
  // the link while the port thread is held. The link is free then, so the
  // call ends either way.
  seam::AdvanceClock(20);
  const bool started = result.get();
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  changed.notify_all();
  EXPECT_FALSE(started);
  EXPECT_TRUE(m_recorder.WaitCount("remove"));
  EXPECT_EQ(m_sim.CountReceived("$DataLoad"), 0);
  m_engine.reset();  // before the seam's state goes
}

// A request that follows a transfer long enough to have kept the keep-alive
// off the line asks "$ID" first: a handset swapped meanwhile answers it, and
// the request, meant for the one before, is refused rather than read from
// the new one. The swap is reported with the next keep-alive's answer.
TEST_F(EngineIdleWait, RequestOnAnIdentityOlderThanAKeepAliveAsksFirst) {
  auto& engine = StartWithHandset();
  namespace seam = qvn::platform::testing;
  ASSERT_NO_FATAL_FAILURE(FreezeIdle());
  // A dump whose records come slowly, across two keep-alive ticks: each
  // finds the dump under way, so no "$ID" goes out.
  m_sim.SetPassive(true);
  ASSERT_TRUE(engine.RequestDataDump());
  ASSERT_TRUE(WaitWritten("$DataDump"));
  const int asked = m_sim.CountReceived("$ID");
  for (int record = 0; record < 2; ++record) {
    ASSERT_TRUE(seam::AdvanceClockAndSettle(600));
    Send(":0100000041BE\r");
    ASSERT_TRUE(WaitWritten("$IOK", record + 1));
    ASSERT_TRUE(seam::SettleClock());
  }
  Send(":00000001FF\r");
  ASSERT_TRUE(m_recorder.WaitCount("params"));
  ASSERT_TRUE(seam::SettleClock());
  EXPECT_EQ(m_sim.CountReceived("$ID"), asked);
  // The handset swapped at once, before the next request.
  qvn::sim::HandsetSimOptions options;
  options.deviceId = "456";
  qvn::sim::HandsetSim other(m_pty, options);
  m_sim.Stop();
  ASSERT_TRUE(other.Start());
  m_idleWaiters = seam::ClockWaiters();
  auto result = std::async(std::launch::async, [&] { return engine.RequestDataDump(); });
  ASSERT_TRUE(other.WaitReceived("$ID"));
  ASSERT_TRUE(WaitUntil([&] { return engine.GetLinkState() == handset::kMXKLinkIdRequested &&
                                     engine.GetPendingCommand() == handset::kMXKNone; }));
  ASSERT_TRUE(seam::SettleClock());
  ASSERT_TRUE(qvn::sim::StepKeepAlive(engine));  // its answer confirms the swap
  // The call's poll waits on the clock too: a step wakes it.
  ASSERT_TRUE(m_recorder.WaitCount("added 456 2.1"));
  seam::AdvanceClock(20);
  EXPECT_FALSE(result.get());
  EXPECT_EQ(other.CountReceived("$DataDump"), 0);
  EXPECT_EQ(m_recorder.Count("params"), 1);
  EXPECT_TRUE(m_recorder.WaitCount("added 456 2.1"));
  EXPECT_EQ(m_recorder.Losses(), std::vector<handset::HandsetLoss>{handset::HandsetLoss::kReplaced});
  other.Stop();
}

TEST_F(EngineIdleWait, StoppingTheEngineEndsTheWait) {
  auto& engine = BusyLink();
  auto result = std::async(std::launch::async, [&] { return engine.StartDataLoad(Records(0, 32)); });
  ASSERT_TRUE(CallWaits());
  const auto start = std::chrono::steady_clock::now();
  engine.Stop();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_FALSE(result.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// A dump request or firmware load made while "$ID" is pending goes out once
// the handset has answered it.
TEST_F(EngineIdleWait, DumpAndFirmwareLoadWaitForThePendingId) {
  auto& engine = BusyLink();
  auto dump = std::async(std::launch::async, [&] { return engine.RequestDataDump(); });
  ASSERT_TRUE(CallWaits());
  Send("@KWEL:123 MXK 2.1\r");
  ASSERT_TRUE(dump.get());
  ASSERT_TRUE(WaitWritten("$DataDump"));
  EXPECT_EQ(engine.GetPendingCommand(), handset::kMXKDataDump);
  Send(":00000001FF\r");
  ASSERT_TRUE(m_recorder.WaitCount("params"));

  ASSERT_TRUE(WaitUntil([&] { return engine.GetPendingCommand() == handset::kMXKId; }));
  ASSERT_TRUE(qvn::platform::testing::SettleClock());
  m_idleWaiters = qvn::platform::testing::ClockWaiters();
  auto load = std::async(std::launch::async, [&] { return engine.StartAppLoad(Records(0, 32)); });
  ASSERT_TRUE(CallWaits());
  Send("@KWEL:123 MXK 2.1\r");
  ASSERT_TRUE(load.get());
  ASSERT_TRUE(WaitWritten("$AppLoad"));
  EXPECT_EQ(engine.GetPendingCommand(), handset::kMXKAppLoad);
}

}  // namespace
}  // namespace handset_test
