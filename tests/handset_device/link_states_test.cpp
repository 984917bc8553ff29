// The handset engine's two state values on their own, as tables of
// transitions: who the handset is (HandsetIdentity) and what is being asked
// (HandsetQuestion). No port and no clock: each row is a sequence of events
// with the time given, each step checked for what it reports and the state
// it leaves.
#include <gtest/gtest.h>

#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include "handset_handler/HandsetIdentity.h"
#include "handset_handler/HandsetQuestion.h"

namespace handset_test {
namespace {

using handset::HandsetIdentity;
using handset::HandsetLoss;
using handset::HandsetQuestion;

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// A word "@1500" as the time 1500; 0 when the step gives none.
uint32_t TimeOf(const std::vector<std::string>& words) {
  for (const std::string& w : words)
    if (!w.empty() && w[0] == '@') return static_cast<uint32_t>(std::stoul(w.substr(1)));
  return 0;
}

bool Has(const std::vector<std::string>& words, const std::string& word) {
  for (const std::string& w : words)
    if (w == word) return true;
  return false;
}

// One step of a row: the event, what it reports, and the state after it.
struct Step {
  Step(std::string e, std::string eff, std::string st = "")
      : event(std::move(e)), effects(std::move(eff)), state(std::move(st)) {}
  std::string event;
  std::string effects;  // "" for none
  std::string state;    // "" leaves the state unchecked
};

struct Row {
  const char* name;
  std::vector<Step> steps;
};

// --- who the handset is ---

const char* LossName(HandsetLoss why) {
  switch (why) {
    case HandsetLoss::kPortLost: return "port-lost";
    case HandsetLoss::kSilent: return "silent";
    case HandsetLoss::kNotAnswering: return "not-answering";
    case HandsetLoss::kReplaced: return "replaced";
    case HandsetLoss::kSettingsChanged: return "settings";
  }
  return "?";
}

std::string Describe(const HandsetIdentity::Effects& e) {
  std::string out;
  const auto add = [&](const std::string& part) { out += (out.empty() ? "" : ", ") + part; };
  if (e.gone) add(std::string("gone ") + LossName(*e.gone));
  if (e.added) add("added");
  if (e.askingAgain) add("asking again (before '" + e.before + "')");
  return out;
}

// "known 123", "doubt 123", "lost", "none", then " cand 456" (" asked").
std::string Describe(const HandsetIdentity& who) {
  std::string out;
  switch (who.GetState()) {
    case HandsetIdentity::State::kNone: out = "none"; break;
    case HandsetIdentity::State::kKnown: out = "known " + who.Id(); break;
    case HandsetIdentity::State::kInDoubt: out = "doubt " + who.Id(); break;
    case HandsetIdentity::State::kLost: out = "lost"; break;
  }
  if (!who.Candidate().empty()) out += " cand " + who.Candidate();
  if (who.CandidateAsked()) out += " asked";
  return out;
}

// Events: "id X @t", "unreadable @t", "asked", "unanswered", "transfer @t",
// "gone silent|port", "forget"; "fresh @t" and "stale @t" check Fresh.
HandsetIdentity::Effects Apply(HandsetIdentity& who, const std::string& event) {
  const std::vector<std::string> w = Words(event);
  const uint32_t t = TimeOf(w);
  if (w[0] == "id") return who.Identified(w[1], t);
  if (w[0] == "unreadable") return who.Unreadable(t);
  if (w[0] == "asked") who.IdAsked();
  if (w[0] == "unanswered") who.IdUnanswered();
  if (w[0] == "transfer") who.TransferStarted(t);
  if (w[0] == "gone") return who.Gone(w[1] == "silent" ? HandsetLoss::kSilent : HandsetLoss::kPortLost);
  if (w[0] == "forget") who.Forget();
  if (w[0] == "fresh" || w[0] == "stale") {
    EXPECT_EQ(who.Fresh(t), w[0] == "fresh") << event;
  }
  return {};
}

class IdentityTable : public ::testing::TestWithParam<Row> {};

TEST_P(IdentityTable, Transitions) {
  HandsetIdentity who;
  uint32_t generation = who.Generation();
  for (const Step& step : GetParam().steps) {
    const bool had = who.HasHandset();
    const HandsetIdentity::Effects effects = Apply(who, step.event);
    EXPECT_EQ(Describe(effects), step.effects) << step.event;
    if (!step.state.empty()) { EXPECT_EQ(Describe(who), step.state) << step.event; }
    // The generation moves exactly when a handset goes, reported or
    // forgotten.
    const bool forgotten = had && step.event == "forget";
    EXPECT_EQ(who.Generation(), generation + (effects.gone || forgotten ? 1u : 0u)) << step.event;
    generation = who.Generation();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Identity, IdentityTable,
    ::testing::Values(
        Row{"FirstIdTakenAtOnce",
            {{"id 123 @0", "added", "known 123"}, {"id 123 @1000", "added", "known 123"}}},
        // Another id: a candidate, taken only when the answer to a "$ID" asked
        // after it names it again; the swap is one step.
        Row{"SwapConfirmedByItsOwnQuestion",
            {{"id 123 @0", "added", "known 123"},
             {"id 456 @1000", "asking again (before '123')", "doubt 123 cand 456"},
             {"asked", "", "doubt 123 cand 456 asked"},
             {"id 456 @2000", "gone replaced, added", "known 456"}}},
        Row{"ABurstCannotConfirmItself",
            {{"id 123 @0", "added"},
             {"id 1Z3 @1000", "asking again (before '123')", "doubt 123 cand 1Z3"},
             {"id 1Z3 @1000", "", "doubt 123 cand 1Z3"},
             {"id 123 @2000", "added", "known 123"}}},
        // A "$ID" that got no answer cannot have its late answer confirm.
        Row{"UnansweredQuestionConfirmsNothing",
            {{"id 123 @0", "added"},
             {"id 456 @1000", "asking again (before '123')"},
             {"asked", "", "doubt 123 cand 456 asked"},
             {"unanswered", "", "doubt 123 cand 456"},
             {"id 456 @3000", "", "doubt 123 cand 456"}}},
        // Not answering as itself for 6 s while the line answers: gone, and
        // whoever answers next confirms its id, the handset itself too.
        Row{"NotAnsweringAsItself",
            {{"id 123 @0", "added"},
             {"unreadable @1000", "", "doubt 123"},
             {"unreadable @6999", "", "doubt 123"},
             {"unreadable @7000", "gone not-answering", "lost"},
             {"id 123 @8000", "asking again (before '')", "lost cand 123"},
             {"asked", "", "lost cand 123 asked"},
             {"id 123 @9000", "added", "known 123"}}},
        Row{"OwnAnswerEndsTheDoubt",
            {{"id 123 @0", "added"},
             {"unreadable @1000", "", "doubt 123"},
             {"id 123 @5000", "added", "known 123"},
             {"unreadable @7000", "", "doubt 123"},
             {"unreadable @12000", "", "doubt 123"},
             {"unreadable @13000", "gone not-answering", "lost"}}},
        // A transfer started restarts the count: the doubt begun before it
        // does not lose the handset on the next odd answer.
        Row{"TransferRestartsTheCount",
            {{"id 123 @0", "added"},
             {"unreadable @1000", "", "doubt 123"},
             {"transfer @5000", "", "known 123"},
             {"unreadable @7500", "", "doubt 123"},
             {"unreadable @13499", "", "doubt 123"},
             {"unreadable @13500", "gone not-answering", "lost"}}},
        Row{"WithoutATransferTheCountRuns",
            {{"id 123 @0", "added"},
             {"unreadable @1000", "", "doubt 123"},
             {"unreadable @7500", "gone not-answering", "lost"}}},
        // After a loss, the first id heard is confirmed like any other: a
        // garbled one is no phantom.
        Row{"FirstIdAfterASilenceIsConfirmed",
            {{"id 123 @0", "added"},
             {"gone silent", "gone silent", "lost"},
             {"id 1Z3 @7000", "asking again (before '')", "lost cand 1Z3"},
             {"asked", ""},
             {"id 123 @8000", "asking again (before '')", "lost cand 123"},
             {"asked", ""},
             {"id 123 @9000", "added", "known 123"}}},
        Row{"NobodyKnownIsNobodyGone",
            {{"gone silent", "", "none"},
             {"unreadable @1000", "", "none"},
             {"id 123 @2000", "added", "known 123"},
             {"gone port", "gone port-lost", "lost"},
             {"gone port", "", "lost"}}},
        Row{"SettingsChangeForgetsWithoutAReport",
            {{"id 123 @0", "added"},
             {"forget", "", "lost"},
             {"id 123 @1000", "asking again (before '')", "lost cand 123"}}},
        // Fresh for a keep-alive period after the handset named itself.
        Row{"Freshness",
            {{"stale @0", ""},
             {"id 123 @1000", "added"},
             {"fresh @1999", ""},
             {"stale @2000", ""},
             {"unreadable @2100", "", "doubt 123"},
             {"stale @2100", ""},
             {"id 123 @2500", "added"},
             {"fresh @2500", ""},
             {"transfer @3000", ""},
             {"stale @3500", ""}}},
        // Candidates logged at most kAskAgainLogLimit times, each once.
        Row{"AskingAgainLoggedOncePerCandidate",
            {{"id 123 @0", "added"},
             {"id 1 @100", "asking again (before '123')"},
             {"id 2 @200", "asking again (before '123')"},
             {"id 1 @300", ""},
             {"id 3 @400", "asking again (before '123')"},
             {"id 4 @500", "asking again (before '123')"},
             {"id 5 @600", "asking again (before '123')"},
             {"id 6 @700", "asking again (before '123')"},
             {"id 7 @800", "asking again (before '123')"},
             {"id 8 @900", "asking again (before '123')"},
             {"id 9 @1000", "", "doubt 123 cand 9"}}}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// --- what is being asked ---

const char* CommandText(int code) {
  static const char* const kTexts[] = {"-",        "$ID",     "$DataDump",   "$DataLoad", "$AppDump",
                                       "$AppLoad", "$AppVersion", "$IOK", "$INAK"};
  return code >= 0 && code <= 8 ? kTexts[code] : "?";
}

const char* WhyName(HandsetQuestion::Why why) {
  using Why = HandsetQuestion::Why;
  switch (why) {
    case Why::kNone: return "";
    case Why::kResentAfterOk: return "resent-after-ok";
    case Why::kResentAfterRecords: return "resent-after-records";
    case Why::kAskedAgain: return "asked-again";
    case Why::kRefused: return "refused";
    case Why::kOkUnknown: return "ok-unknown";
    case Why::kAnswered: return "answered";
    case Why::kAborted: return "aborted";
    case Why::kWrongAnswer: return "wrong-answer";
    case Why::kNoAnswer: return "no-answer";
    case Why::kRefusedTooOften: return "refused-too-often";
    case Why::kCut: return "cut";
  }
  return "?";
}

// "ack $IOK, write $ID, line next, ended $DataDump failed, why cut".
std::string Describe(const HandsetQuestion::Effects& e) {
  using Line = HandsetQuestion::Line;
  std::string out;
  const auto add = [&](const std::string& part) { out += (out.empty() ? "" : ", ") + part; };
  if (e.recordAnswer != handset::kMXKNone) add(std::string("ack ") + CommandText(e.recordAnswer));
  if (e.command != handset::kMXKNone) add(std::string("write ") + CommandText(e.command));
  if (e.line == Line::kAgain) add("line again");
  if (e.line == Line::kNext) add("line next");
  if (e.line == Line::kEndRecord) add("line end");
  if (e.ended != handset::kMXKNone)
    add(std::string("ended ") + CommandText(e.ended) + (e.answered ? " answered" : " failed"));
  if (e.why != HandsetQuestion::Why::kNone) add(std::string("why ") + WhyName(e.why));
  return out;
}

// "none", "$AppVersion 2", "$DataLoad command 2" or "$DataLoad record 2/10":
// the question, its stage for a transfer, its re-asks left, and for a
// transfer's record the refusals it may still meet.
std::string Describe(const HandsetQuestion& q) {
  if (q.Pending() == handset::kMXKNone) return "none";
  std::string out = CommandText(q.Pending());
  std::string refusals;
  if (q.TransferPending()) {
    switch (q.GetStage()) {
      case HandsetQuestion::Stage::kCommand: out += " command"; break;
      case HandsetQuestion::Stage::kRecord: out += " record"; break;
      case HandsetQuestion::Stage::kEndRecord: out += " end"; break;
    }
    if (q.GetStage() != HandsetQuestion::Stage::kCommand)
      refusals = "/" + std::to_string(q.RefusalsLeft());
  }
  return out + " " + std::to_string(q.ReasksLeft()) + refusals;
}

int CommandCode(const std::string& text) {
  for (int code = 1; code <= 8; ++code)
    if (text == CommandText(code)) return code;
  return handset::kMXKNone;
}

// The port opening an event names ("op2"); 1 when none is named.
uint32_t OpeningOf(const std::vector<std::string>& words) {
  for (const std::string& w : words)
    if (w.size() > 2 && w.compare(0, 2, "op") == 0) return static_cast<uint32_t>(std::stoul(w.substr(2)));
  return 1;
}

// Events: "ask $ID @t [opN]", "tick @t [opN]", "ident self|other [opN]",
// "version", "unreadable", "ok left=N [end] @t", "nak @t",
// "record ok|bad [eof] @t", "abort @t", "connected", "lost"; "may-ask @t" and
// "no-ask @t" check MayAskId.
HandsetQuestion::Effects Apply(HandsetQuestion& q, const std::string& event) {
  const std::vector<std::string> w = Words(event);
  const uint32_t t = TimeOf(w);
  const uint32_t opening = OpeningOf(w);
  if (w[0] == "ask") q.Asked(CommandCode(w[1]), t, opening);
  if (w[0] == "tick") return q.Tick(t, opening);
  if (w[0] == "ident") return q.Identification(w[1] == "self", opening);
  if (w[0] == "version") return q.Version();
  if (w[0] == "unreadable") return q.Unreadable();
  if (w[0] == "ok") return q.Ok(std::stoul(w[1].substr(5)), Has(w, "end"), t);
  if (w[0] == "nak") return q.Nak(t);
  if (w[0] == "record") return q.Record(w[1] == "ok", Has(w, "eof"), t);
  if (w[0] == "abort") return q.Abort(t);
  if (w[0] == "connected") return q.Connected();
  if (w[0] == "lost") return q.Lost();
  if (w[0] == "may-ask" || w[0] == "no-ask") {
    EXPECT_EQ(q.MayAskId(t), w[0] == "may-ask") << event;
  }
  return {};
}

class QuestionTable : public ::testing::TestWithParam<Row> {};

TEST_P(QuestionTable, Transitions) {
  HandsetQuestion q;
  for (const Step& step : GetParam().steps) {
    EXPECT_EQ(Describe(Apply(q, step.event)), step.effects) << step.event;
    if (!step.state.empty()) { EXPECT_EQ(Describe(q), step.state) << step.event; }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Question, QuestionTable,
    ::testing::Values(
        // "$ID" ends by its deadline, not before; the keep-alive asks anew.
        Row{"IdEndsByItsDeadline",
            {{"ask $ID @0", "", "$ID 1"},
             {"tick @999", "", "$ID 1"},
             {"tick @1000", "ended $ID failed, why no-answer", "none"}}},
        Row{"IdAnswered",
            {{"ask $ID @0", ""}, {"ident other", "ended $ID answered, why answered", "none"}}},
        Row{"IdUnreadable",
            {{"ask $ID @0", ""}, {"unreadable", "ended $ID failed, why wrong-answer", "none"}}},
        // A wrong answer to "$ID" is asked again at once once; then it ends,
        // and the keep-alive's next "$ID" is not asked again at once until
        // an identification renews it.
        Row{"IdentificationRenewsTheReaskOfId",
            {{"ask $ID @0", "", "$ID 1"},
             {"ok left=0 @10", "write $ID, why resent-after-ok", "$ID 0"},
             {"ok left=0 @20", "ended $ID failed, why wrong-answer", "none"},
             {"ask $ID @1000", "", "$ID 0"},
             {"record ok eof @1010", "ack $IOK, ended $ID failed, why wrong-answer", "none"},
             {"ask $ID @2000", "", "$ID 0"},
             {"ident self", "ended $ID answered, why answered", "none"},
             {"ask $ID @3000", "", "$ID 1"},
             {"record ok eof @3010", "ack $IOK, write $ID, why resent-after-records", "$ID 0"}}},
        // Each question has its own: a spent "$AppVersion" leaves "$ID"'s.
        Row{"EachQuestionItsOwnReask",
            {{"ask $AppVersion @0", "", "$AppVersion 2"},
             {"ok left=0 @10", "write $AppVersion, why resent-after-ok", "$AppVersion 1"},
             {"ok left=0 @20", "ended $AppVersion failed, why wrong-answer", "none"},
             {"ask $ID @1000", "", "$ID 1"},
             {"ok left=0 @1010", "write $ID, why resent-after-ok", "$ID 0"}}},
        Row{"VersionAskedAgainByItsDeadlineThenOver",
            {{"ask $AppVersion @0", ""},
             {"tick @1000", "write $AppVersion, why asked-again", "$AppVersion 1"},
             {"tick @1999", "", "$AppVersion 1"},
             {"tick @2000", "write $AppVersion, why asked-again", "$AppVersion 0"},
             {"tick @3000", "ended $AppVersion failed, why no-answer", "none"}}},
        Row{"VersionAnswered",
            {{"ask $AppVersion @0", ""}, {"version", "ended $AppVersion answered, why answered"}}},
        // A dump: its command asked again until the first record; each record
        // then has its own deadline and re-asks ("$INAK"), and may be refused
        // a number of times in a row.
        Row{"DumpRecordsAskedAgain",
            {{"ask $DataDump @0", "", "$DataDump command 2"},
             {"tick @1000", "write $DataDump, why asked-again", "$DataDump command 1"},
             {"record ok @1500", "ack $IOK", "$DataDump record 2/10"},
             {"tick @2499", "", "$DataDump record 2/10"},
             {"tick @2500", "write $INAK, why asked-again", "$DataDump record 1/10"},
             {"record bad @2600", "ack $INAK, why refused", "$DataDump record 1/9"},
             {"record ok @2700", "ack $IOK", "$DataDump record 2/10"},
             {"record ok eof @2800", "ack $IOK, ended $DataDump answered, why answered", "none"}}},
        Row{"DumpGivesUpARecordRefusedTooOften",
            {{"ask $DataDump @0", ""},
             {"record bad @1", "ack $INAK, why refused", "$DataDump record 2/9"},
             {"record bad @2", "ack $INAK, why refused"},
             {"record bad @3", "ack $INAK, why refused"},
             {"record bad @4", "ack $INAK, why refused"},
             {"record bad @5", "ack $INAK, why refused"},
             {"record bad @6", "ack $INAK, why refused"},
             {"record bad @7", "ack $INAK, why refused"},
             {"record bad @8", "ack $INAK, why refused"},
             {"record bad @9", "ack $INAK, why refused"},
             {"record bad @10", "ack $INAK, why refused", "$DataDump record 2/0"},
             {"record bad @11", "ended $DataDump failed, why refused-too-often", "none"}}},
        Row{"DumpRecordUnansweredEnds",
            {{"ask $DataDump @0", ""},
             {"record ok @10", "ack $IOK"},
             {"tick @1010", "write $INAK, why asked-again", "$DataDump record 1/10"},
             {"tick @2010", "write $INAK, why asked-again", "$DataDump record 0/10"},
             {"tick @3010", "ended $DataDump failed, why no-answer", "none"}}},
        Row{"DumpNeverAnsweredEnds",
            {{"ask $DataDump @0", ""},
             {"tick @1000", "write $DataDump, why asked-again"},
             {"tick @2000", "write $DataDump, why asked-again"},
             {"tick @3000", "ended $DataDump failed, why no-answer", "none"}}},
        // A load: line by line, each line asked again when refused or
        // unanswered, completed by the "@OK" to its end record.
        Row{"LoadLineByLine",
            {{"ask $DataLoad @0", "", "$DataLoad command 2"},
             {"nak @5", "", "$DataLoad command 2"},
             {"tick @1000", "write $DataLoad, why asked-again", "$DataLoad command 1"},
             {"ok left=2 @1100", "line next", "$DataLoad record 2/10"},
             {"nak @1200", "line again, why refused", "$DataLoad record 2/9"},
             {"tick @2200", "line again, why asked-again", "$DataLoad record 1/9"},
             {"ok left=1 end @2300", "line next", "$DataLoad end 2/10"},
             {"ok left=0 @2400", "ended $DataLoad answered, why answered", "none"}}},
        // The "@OK" to the end record lost (the handset, done, does not take
        // the end record again): the load ends failed before the line has
        // been silent for the port's limit.
        Row{"LoadEndRecordUnansweredEnds",
            {{"ask $DataLoad @0", ""},
             {"ok left=1 end @10", "line next", "$DataLoad end 2/10"},
             {"unreadable", "", "$DataLoad end 2/10"},
             {"tick @1010", "line again, why asked-again", "$DataLoad end 1/10"},
             {"tick @2010", "line again, why asked-again", "$DataLoad end 0/10"},
             {"tick @3010", "ended $DataLoad failed, why no-answer", "none"}}},
        // A load answered with end records ends after its re-ask, failed.
        Row{"LoadAnsweredWithEndRecordsEnds",
            {{"ask $DataLoad @0", ""},
             {"record ok eof @10",
              "ack $IOK, write $DataLoad, why resent-after-records", "$DataLoad command 1"},
             {"record ok eof @20", "ack $IOK, ended $DataLoad failed, why wrong-answer", "none"}}},
        Row{"LoadAnsweredWithEndRecordsMidway",
            {{"ask $AppLoad @0", ""},
             {"ok left=3 @10", "line next", "$AppLoad record 2/10"},
             {"record ok eof @20", "ack $IOK, line again, why resent-after-records",
              "$AppLoad record 1/10"},
             {"record ok eof @30", "ack $IOK, ended $AppLoad failed, why wrong-answer", "none"}}},
        Row{"LoadLineRefusedTooOften",
            {{"ask $DataLoad @0", ""},
             {"ok left=2 @1", "line next"},
             {"tick @1001", "line again, why asked-again", "$DataLoad record 1/10"},
             {"nak @1002", "line again, why refused", "$DataLoad record 1/9"},
             {"nak @1003", "line again, why refused"},
             {"nak @1004", "line again, why refused"},
             {"nak @1005", "line again, why refused"},
             {"nak @1006", "line again, why refused"},
             {"nak @1007", "line again, why refused"},
             {"nak @1008", "line again, why refused"},
             {"nak @1009", "line again, why refused"},
             {"nak @1010", "line again, why refused"},
             {"nak @1011", "line again, why refused", "$DataLoad record 1/0"},
             {"nak @1012", "ended $DataLoad failed, why refused-too-often", "none"}}},
        Row{"LoadAbortedByTheHandset",
            {{"ask $AppLoad @0", ""},
             {"ok left=5 @1", "line next"},
             {"abort @2", "line end", "$AppLoad end 2/10"},
             {"ok left=0 @3", "ended $AppLoad failed, why aborted", "none"}}},
        // The handset's own id during a transfer goes unasked on the same
        // port opening; once the port was reopened, it ends the transfer.
        Row{"OwnIdDuringATransferOnTheSameOpening",
            {{"ask $DataDump @0 op1", ""},
             {"record ok @1 op1", "ack $IOK"},
             {"ident self op1", "", "$DataDump record 2/10"},
             {"ident self op2", "ended $DataDump failed, why cut", "none"}}},
        Row{"AnotherIdDuringATransferEndsIt",
            {{"ask $DataLoad @0 op1", ""},
             {"ident other op1", "ended $DataLoad failed, why cut", "none"}}},
        Row{"OwnIdBeforeTheVersionLetsItGoOn",
            {{"ask $AppVersion @0 op1", ""},
             {"ident self op1", "", "$AppVersion 2"},
             {"version", "ended $AppVersion answered, why answered", "none"}}},
        // A question asked on a port opening that has gone is cut by the
        // next tick, whatever its deadline.
        Row{"ReopenedPortCutsByTheTick",
            {{"ask $DataLoad @0 op1", ""},
             {"connected", "", "$DataLoad command 2"},
             {"tick @10 op2", "ended $DataLoad failed, why cut", "none"}}},
        Row{"ReopenedPortCutsAVersionQuestion",
            {{"ask $AppVersion @0 op1", ""},
             {"connected", "ended $AppVersion failed, why cut", "none"}}},
        Row{"LostCutsWhateverIsAsked",
            {{"ask $DataDump @0", ""}, {"lost", "ended $DataDump failed, why cut", "none"},
             {"lost", "", "none"}}},
        Row{"OkWithNothingAsked", {{"ok left=0 @0", "why ok-unknown", "none"}}},
        Row{"RecordsWithNothingAsked",
            {{"record ok @0", "ack $IOK", "none"},
             {"record bad @0", "ack $INAK", "none"},
             {"record ok eof @0", "ack $IOK", "none"}}},
        // A request's own "$ID" waits a deadline after the last one.
        Row{"IdPacedForRequests",
            {{"may-ask @0", ""},
             {"ask $ID @5000", ""},
             {"ident self", "ended $ID answered, why answered"},
             {"no-ask @5999", ""},
             {"may-ask @6000", ""}}}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace handset_test
