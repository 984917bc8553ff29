// The soak's invariants on records made by hand: each check fails on the
// fault it is there for and holds on the same record without it, including
// where the README allows what looks like a fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "sim/soak_check.h"

namespace {

using namespace qvn::sim::soak;
using qvn::sim::CarriedUnit;
using qvn::sim::LineDirection;
using qvn::sim::QvsRecord;

constexpr const char* kPager = "12345678";
constexpr const char* kProgramPort = "@127.0.0.1/:10178";
constexpr const char* kHandsetPort = "@127.0.0.1/:10173";

// A run record made step by step, in soak milliseconds.
class Made {
 public:
  Made() {
    m_run.settledMs = 100000;
    m_run.endMs = 110000;
    Present(kModuleA, -1000);
    Present(kModuleB, -1000);
  }

  // A message of a device at the service.
  Made& Message(int64_t ms, const std::string& user, const std::string& className,
               const std::string& body, bool handset = false) {
    QvsRecord r;
    r.seq = ++m_seq;
    r.ms = static_cast<uint64_t>(ms);
    r.kind = "request";
    r.refId = "m" + std::to_string(m_seq);
    r.orig = user + (handset ? kHandsetPort : kProgramPort);
    r.from = handset ? "127.0.0.1/:10173" : "127.0.0.1/:10178";
    r.className = className;
    r.zml = "<ZML type=\"message\" class=\"" + className + "\"" + body + "</ZML>";
    m_run.records.push_back(r);
    return *this;
  }
  Made& Login(int64_t ms, const std::string& user, const std::string& action = "Login",
             const std::string& spec = "") {
    const bool handset = !spec.empty();
    return Message(ms, user, "Login",
                   "><AppName brandId=\"B\">57x</AppName><UserID>" + user + "</UserID><Action>" +
                       action + "</Action><DeviceSpecID>" + (handset ? spec : "0") +
                       "</DeviceSpecID>",
                   handset);
  }
  Made& Result(int64_t ms, const std::string& user, uint32_t id, int status, bool handset = false) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", id);
    return Message(ms, user, "keyValueResponse",
                   std::string(" id=\"") + hex + "\"><Object name=\"parameter\"><OverallStatus>" +
                       std::to_string(status) + "</OverallStatus></Object>",
                   handset);
  }
  Made& Values(int64_t ms, const std::string& user,
              const std::vector<std::pair<std::string, std::string>>& values,
              bool handset = false) {
    std::string body = " id=\"77\"><Object name=\"parameter\">";
    for (const auto& [k, v] : values)
      body += "<Action type=\"set\"><Key>" + k + "</Key><Value>" + v + "</Value></Action>";
    return Message(ms, user, "keyValueRequest", body + "</Object>", handset);
  }
  // A request of the service with its one sending answered.
  Made& Request(ServiceRequest::Kind kind, const std::string& device, uint32_t id, int64_t sentMs,
               const std::string& type, int code, int64_t answeredMs,
               const std::map<std::string, std::string>& values = {},
               std::set<std::string> marked = {}) {
    ServiceRequest q;
    q.kind = kind;
    q.program = device.rfind("KWEL", 0) == 0 ? Program::kHandset : Program::kPager;
    q.device = device;
    q.id = id;
    q.values = values;
    q.marked = std::move(marked);
    m_run.requests.push_back(q);
    return Again(sentMs, type, code, answeredMs);
  }
  // The last request sent (again, with a new RefId), with this sending's answer.
  Made& Again(int64_t sentMs, const std::string& type, int code, int64_t answeredMs) {
    ServiceRequest& q = m_run.requests.back();
    ServiceRequest::Sending s;
    s.refId = "r" + std::to_string(q.id) +
              (q.sendings.empty() ? std::string() : "." + std::to_string(q.sendings.size()));
    s.sentMs = sentMs;
    s.answeredMs = answeredMs;
    s.code = code;
    s.type = type;
    q.sendings.push_back(s);
    q.doneMs = answeredMs;
    if (answeredMs >= 0) {
      QvsRecord r;
      r.seq = ++m_seq;
      r.ms = static_cast<uint64_t>(answeredMs);
      r.kind = "response";
      r.refId = s.refId;
      r.type = type;
      r.code = code;
      m_run.records.push_back(r);
    }
    return *this;
  }
  Made& Present(const std::string& device, int64_t ms, bool present = true) {
    m_run.presence.push_back({ms, device.rfind("KWEL", 0) == 0 ? Program::kHandset
                                                               : Program::kPager,
                              device, present, present ? "in" : "out"});
    return *this;
  }
  Made& Line(int64_t ms, LineDirection direction, const std::string& sent,
            const std::string& delivered) {
    UnitNote n;
    n.ms = ms;
    n.program = Program::kHandset;
    n.unit.ms = static_cast<uint64_t>(ms);
    n.unit.direction = direction;
    n.unit.sent = sent;
    n.unit.delivered = delivered;
    m_run.units.push_back(n);
    return *this;
  }
  Made& Error(int64_t ms, const std::string& text, Program program = Program::kPager) {
    m_run.errors.push_back({ms, program, "ERROR 2 File:x.cpp:1 '" + text + "'"});
    return *this;
  }
  Made& Fault(EventKind kind, int64_t from, int64_t to, const std::string& device = "",
             Program program = Program::kPager) {
    m_run.faults.push_back({from, to, kind, program, device, -1});
    return *this;
  }

  // The violations of one invariant, their texts joined.
  std::string Of(int invariant) const {
    std::string text;
    for (const Violation& v : Check(Record()).violations)
      if (v.invariant == invariant) text += v.device + ": " + v.what + "\n";
    return text;
  }
  // The record with the service's records in the order of their times, as
  // the service keeps them, however they were made.
  RunRecord Record() const {
    RunRecord run = m_run;
    std::stable_sort(run.records.begin(), run.records.end(),
                     [](const QvsRecord& a, const QvsRecord& b) { return a.ms < b.ms; });
    return run;
  }

 private:
  RunRecord m_run;
  uint64_t m_seq = 0;
};

// The modules and a pager logged in for the whole run.
Made Base() {
  Made r;
  r.Present(kPager, 0).Login(100, kModuleA).Login(110, kModuleB).Login(120, kPager);
  return r;
}

TEST(SoakCheck, AQuietRunHoldsEveryInvariant) {
  Made r = Base();
  r.Request(ServiceRequest::Kind::kRead, kPager, 1, 1000, "Completion", 200, 1002)
      .Result(1003, kPager, 1, 200)
      .Values(1004, kPager, {{"OwnerName", "x"}});
  const Verdict v = Check(r.Record());
  EXPECT_TRUE(v.Held()) << Report(r.Record(), v, true);
}

// ---- 1. presence and order

TEST(SoakCheck, ALogoutOfADeviceNeverLoggedInBreaksPresence) {
  Made r = Base();
  r.Login(5000, kHandsetUser, "Logout", "KWEL-12j");
  EXPECT_NE(r.Of(1).find("KWEL-12j: a Logout of a device that was not logged in"),
            std::string::npos)
      << r.Of(1);
}

// A Login the link lost, replaced by the device's next Logout: the service
// hears two Logouts in a row. Without a fault of the link in between, the
// second Logout is of a device not logged in.
TEST(SoakCheck, ALoginLostToTheLinkMayLeaveTwoLogoutsInARow) {
  auto run = [](bool linkFailed) {
    Made r = Base();
    r.Present(kPager, 3000, false).Login(3100, kPager, "Logout").Present(kPager, 4000)
        .Present(kPager, 6000, false);
    if (linkFailed) r.Fault(EventKind::kSilence, 4500, 8000);
    r.Login(9000, kPager, "Logout");
    return r.Of(1);
  };
  EXPECT_EQ(run(true), "");
  EXPECT_NE(run(false).find("12345678: a Logout of a device that was not logged in"),
            std::string::npos)
      << run(false);
}

TEST(SoakCheck, ALogoutWithoutTheDeviceGoingBreaksPresenceAndADepartureJustifiesIt) {
  Made stays = Base();
  stays.Login(5000, kPager, "Logout");
  EXPECT_NE(stays.Of(1).find("a Logout though the device never went"), std::string::npos);
  Made goes = Base();
  goes.Present(kPager, 4000, false).Login(5000, kPager, "Logout");
  EXPECT_EQ(goes.Of(1), "");
}

// Logouts that come late and together each take a departure of their own.
TEST(SoakCheck, EachLogoutTakesADepartureOfItsOwn) {
  Made r = Base();
  r.Present(kPager, 3000, false).Present(kPager, 4000).Present(kPager, 6000, false)
      .Present(kPager, 6500)
      .Login(7000, kPager, "Logout").Login(7001, kPager).Login(7002, kPager, "Logout")
      .Login(7003, kPager);
  EXPECT_EQ(r.Of(1).find("never went"), std::string::npos) << r.Of(1);
  r.Login(7004, kPager, "Logout");
  EXPECT_NE(r.Of(1).find("a Logout though the device never went"), std::string::npos);
}

// A handset whose "$IOK" the line garbled is logged out though it sits in
// the cradle; one asked "$ID" intact for 5 s without an intact answer may be.
TEST(SoakCheck, AHandsetLoggedOutForAGarbledQuestionBreaksPresence) {
  auto handset = [](bool answersLost) {
    Made r;
    r.Present("KWEL-123", 0).Login(100, kHandsetUser, "Login", "KWEL-123");
    r.Line(1000, LineDirection::kToDevice, "$ID\r", "$ID\r")
        .Line(1001, LineDirection::kToProgram, "@KWEL:123 MXK 2.1\r", "@KWEL:123 MXK 2.1\r");
    if (answersLost) {
      for (int64_t t = 2000; t <= 8000; t += 1000)
        r.Line(t, LineDirection::kToDevice, "$ID\r", "$ID\r")
            .Line(t + 1, LineDirection::kToProgram, "@KWEL:123 MXK 2.1\r", "@KW#L:123 MXK 2.1\r");
    } else {
      r.Line(2000, LineDirection::kToDevice, "$DataDump\r", "$DataDump\r")
          .Line(2010, LineDirection::kToDevice, "$IOK\r", "$|OK\r");
    }
    r.Login(8500, kHandsetUser, "Logout", "KWEL-123");
    return r.Of(1);
  };
  EXPECT_NE(handset(false).find("KWEL-123: a Logout though the device never went"),
            std::string::npos);
  EXPECT_EQ(handset(true).find("never went"), std::string::npos) << handset(true);
}

TEST(SoakCheck, ADeviceThatLeftAndCameBackWithoutALogoutBreaksPresence) {
  Made r = Base();
  r.Present(kPager, 3000, false).Present(kPager, 4000).Login(5000, kPager);
  EXPECT_NE(r.Of(1).find("left at 3.000s and came back"), std::string::npos) << r.Of(1);
  // While the service heard nothing, the two may fold into nothing.
  r.Fault(EventKind::kSilence, 2000, 6000);
  EXPECT_EQ(r.Of(1), "");
}

// A Logout still waiting behind the device's earlier messages when the
// device comes back is replaced by its Login: the service hears the device's
// messages after its return, then the Login. Where those messages had all
// come before the return, the Logout was owed.
TEST(SoakCheck, ADepartureFoldsIntoTheReturnOnlyWhileTheLogoutWaitedBehindEarlierMessages) {
  auto run = [](int64_t resultMs) {
    Made r = Base();
    r.Request(ServiceRequest::Kind::kRead, kPager, 1, 2000, "Completion", 200, 2001)
        .Values(2002, kPager, {})
        .Present(kPager, 3000, false)
        .Present(kPager, 4000)
        .Result(resultMs, kPager, 1, 200)
        .Login(5000, kPager);
    return r.Of(1);
  };
  EXPECT_EQ(run(4500), "");
  EXPECT_NE(run(3500).find("left at 3.000s and came back"), std::string::npos) << run(3500);
}

TEST(SoakCheck, TheServicesPictureOnceSettledIsTheSimulators) {
  Made r = Base();
  r.Present(kPager, 50000, false);
  EXPECT_NE(r.Of(1).find("gone from the simulators once settled, but still logged in"),
            std::string::npos);
  r.Login(51000, kPager, "Logout");
  EXPECT_EQ(r.Of(1), "");
}

TEST(SoakCheck, ValuesAfterTheDevicesLogoutBreakOrder) {
  Made r = Base();
  r.Present(kPager, 3000, false).Login(3500, kPager, "Logout").Result(3600, kPager, 9, 200);
  EXPECT_NE(r.Of(1).find("1 values or results while the device was not logged in (after its "
                         "Logout, and no Login came)"),
            std::string::npos)
      << r.Of(1);
}

// ---- 2. answers, results and values

TEST(SoakCheck, AReadAnsweredCompletion200WithoutItsResultBreaksAnswers) {
  Made r = Base();
  r.Request(ServiceRequest::Kind::kRead, kPager, 7, 1000, "Completion", 200, 1001);
  EXPECT_NE(r.Of(2).find("a read answered Completion 200 never brought its keyValueResponse"),
            std::string::npos);
  // A service that went deaf to the device cannot get it.
  r.Fault(EventKind::kDeafTo, 1500, 20000, kPager);
  EXPECT_EQ(r.Of(2).find("never brought"), std::string::npos);
}

// What the run waits for before it stops the programs, and the verdict
// holds to: the result of each request answered Completion 200, but for an
// open batch's parts and where the service fell deaf to the device.
TEST(SoakCheck, AResultIsOwedAfterACompletion200Only) {
  struct Case {
    const char* name;
    ServiceRequest::Kind kind;
    const char* type;
    int code;
    bool closes;
    bool deaf;
    bool owed;
  } cases[] = {
      {"read answered Completion 200", ServiceRequest::Kind::kRead, "Completion", 200, false, false, true},
      {"write answered Completion 200", ServiceRequest::Kind::kWrite, "Completion", 200, false, false, true},
      {"download answered Completion 200", ServiceRequest::Kind::kDownload, "Completion", 200, false, false, true},
      {"batch close", ServiceRequest::Kind::kBatchPart, "Completion", 200, true, false, true},
      {"open batch part", ServiceRequest::Kind::kBatchPart, "Completion", 200, false, false, false},
      {"read answered 320", ServiceRequest::Kind::kRead, "Acceptance", 320, false, false, false},
      {"read answered Acceptance 200 only", ServiceRequest::Kind::kRead, "", -1, false, false, false},
      {"read, then the service deaf to it", ServiceRequest::Kind::kRead, "Completion", 200, false, true, false},
  };
  for (const Case& c : cases) {
    Made r = Base();
    r.Request(c.kind, kPager, 1, 1000, c.type, c.code, c.code < 0 ? -1 : 1001);
    if (c.deaf) r.Fault(EventKind::kDeafTo, 2000, 9000, kPager);
    RunRecord run = r.Record();
    run.requests.back().closes = c.closes;
    run.requests.back().batch = c.kind == ServiceRequest::Kind::kBatchPart ? 1 : 0;
    EXPECT_EQ(ResultOwed(run, run.requests.back()), c.owed) << c.name;
  }
}

TEST(SoakCheck, ARequestWithoutAnAnswerOrWithTwoBreaksAnswers) {
  Made r = Base();
  r.Request(ServiceRequest::Kind::kRead, kPager, 8, 1000, "", -1, -1);
  EXPECT_NE(r.Of(2).find("a request never answered"), std::string::npos);
  Made twice = Base();
  twice.Request(ServiceRequest::Kind::kRead, kPager, 8, 1000, "Acceptance", 400, 1001)
      .Request(ServiceRequest::Kind::kRead, kPager, 8, 1000, "Completion", 200, 1500);
  EXPECT_NE(twice.Of(2).find("two final answers to one request: Acceptance 400 Completion 200"),
            std::string::npos)
      << twice.Of(2);
}

// A value answered 200 reads back; one of a write answered 320 never does.
TEST(SoakCheck, ValuesReadBackAsAnsweredAndNotAsRefused) {
  auto run = [](const std::string& readBack) {
    Made r = Base();
    r.Request(ServiceRequest::Kind::kWrite, kPager, 1, 1000, "Completion", 200, 1001,
              {{"OwnerName", "O1"}}, {"OwnerName"})
        .Result(1100, kPager, 1, 200)
        .Request(ServiceRequest::Kind::kWrite, kPager, 2, 2000, "Acceptance", 320, 2001,
                 {{"OwnerName", "O2"}}, {"OwnerName"})
        .Request(ServiceRequest::Kind::kRead, kPager, 3, 3000, "Completion", 200, 3001)
        .Result(3002, kPager, 3, 200)
        .Values(3003, kPager, {{"OwnerName", readBack}});
    return r.Of(1) + r.Of(2);
  };
  EXPECT_EQ(run("O1"), "");
  EXPECT_NE(run("O2").find("OwnerName=O2 read back, written by a request answered 320"),
            std::string::npos)
      << run("O2");
  EXPECT_NE(run("Z").find("OwnerName=Z read back, but O1 was answered 200"), std::string::npos);
}

// A request sent again after earlier sendings went unanswered while the
// link failed may have been carried out by each of them: a keyValueResponse
// for each, a 200 before a final 400, and its value read back. Where each
// earlier sending was answered, the checks stay as strict as ever.
TEST(SoakCheck, ARequestSentAgainAfterItsAnswerWasLostMayHaveBeenCarriedOut) {
  auto run = [](bool linkFailed, bool earlierAnswered) {
    Made r = Base();
    if (linkFailed) r.Fault(EventKind::kSilence, 500, 6000);
    // How each earlier sending ended: unanswered, or answered 320.
    const std::string type = earlierAnswered ? "Acceptance" : "";
    const int code = earlierAnswered ? 320 : -1;
    const auto at = [&](int64_t sentMs) { return earlierAnswered ? sentMs + 1 : int64_t{-1}; };
    // A write answered 400 at its last sending; its first was written.
    r.Request(ServiceRequest::Kind::kWrite, kPager, 5, 1000, type, code, at(1000),
              {{"OwnerName", "O5"}}, {"OwnerName"})
        .Again(4000, type, code, at(4000))
        .Again(8000, "Acceptance", 400, 8001)
        .Result(3000, kPager, 5, 200);
    // A read answered at its third sending, with a response for each.
    r.Request(ServiceRequest::Kind::kRead, kPager, 6, 1500, type, code, at(1500))
        .Again(4500, type, code, at(4500))
        .Again(9000, "Completion", 200, 9001)
        .Result(3500, kPager, 6, 200)
        .Result(5000, kPager, 6, 200)
        .Result(9002, kPager, 6, 200)
        .Values(9003, kPager, {{"OwnerName", "O5"}});
    return r.Of(1) + r.Of(2);
  };
  EXPECT_EQ(run(true, false), "");
  // Without the link's fault the unanswered sendings are owed their answers.
  const std::string healthy = run(false, false);
  EXPECT_NE(healthy.find("12345678: a request never answered"), std::string::npos) << healthy;
  EXPECT_NE(healthy.find("12345678: a request answered 400 brought a keyValueResponse 200"),
            std::string::npos)
      << healthy;
  // Every earlier sending answered (320), the link's fault notwithstanding.
  const std::string answered = run(true, true);
  EXPECT_NE(answered.find("12345678: a request answered 400 brought a keyValueResponse 200"),
            std::string::npos)
      << answered;
  EXPECT_NE(answered.find("12345678: 3 keyValueResponses to one request"), std::string::npos)
      << answered;
  EXPECT_NE(answered.find("OwnerName=O5 read back, written by a request answered 400"),
            std::string::npos)
      << answered;
}

TEST(SoakCheck, AReadAloneWithoutItsValuesBreaksAnswers) {
  Made r = Base();
  r.Request(ServiceRequest::Kind::kRead, kPager, 1, 1000, "Completion", 200, 1001)
      .Result(1002, kPager, 1, 200)
      .Values(1003, kPager, {})
      .Request(ServiceRequest::Kind::kRead, kPager, 2, 9000, "Completion", 200, 9001)
      .Result(9002, kPager, 2, 200);
  EXPECT_NE(r.Of(2).find("2 reads answered 200 (2 apart from each other) but 1 uploads"),
            std::string::npos)
      << r.Of(2);
}

// ---- 3. bounds

TEST(SoakCheck, OnlyTheErrorLinesTheReadmeAllowsPass) {
  Made r = Base();
  r.Error(1000, "12:00:00.500 keyValueRequest (ZMLid: 1F) for '12345678' refused with 320: its "
                "device's send queue is full")
      .Error(1100, "12:00:00.600 keyValueRequest (ZMLid: 2A) for 'C12-ABCD1234' refused with "
                   "320: the send queues are full")
      .Error(1200, "12:00:00.700 Parameterwrite already in progress. (device 'C12-ABCD1234')")
      .Fault(EventKind::kSilence, 2000, 5000)
      .Error(6000, "Login (ZMLid: 0) of '12345678' not delivered to QVS: ZLN timeout")
      .Error(7000, "12:00:01.000 Parameter batch for device '12345678' refused: the device is "
                   "not known");
  EXPECT_EQ(r.Of(3), "");
  // Only those texts: another refusal, or the same words about something
  // else, is no allowance.
  r.Error(40000, "Login (ZMLid: 0) of '12345678' not sent to QVS: the send queue is full")
      .Error(41000, "12:00:41.000 keyValueRequest (ZMLid: 1F) for '12345678' refused with 320: "
                    "no room to send its result to QVS");
  const std::string flagged = r.Of(3);
  EXPECT_NE(flagged.find("1 ERROR line the README does not allow: pager: ERROR # File:x.cpp:# "
                         "'Login (ZMLid: #) of '#' not sent to QVS: the send queue is full'"),
            std::string::npos)
      << flagged;
  EXPECT_NE(flagged.find("refused with #: no room to send its result to QVS'"), std::string::npos)
      << flagged;
}

// A garbled handset line, or a handset that answers nothing, ends the
// program's questions with the ERROR lines the README names; on a healthy
// line they are flagged.
TEST(SoakCheck, TheHandsetLinesErrorLinesAreAllowedOnlyWhileItFails) {
  Made r;
  r.Present("KWEL-123", 0).Login(100, kHandsetUser, "Login", "KWEL-123");
  r.Fault(EventKind::kHandsetSilent, 1000, 4000, "", Program::kHandset);
  r.Error(5000, "12:00:05.000 No answer to $DataLoad after its re-asks: given up",
          Program::kHandset)
      .Error(6000, "12:00:06.000 Unkown data received: 1 mOK", Program::kHandset)
      .Error(6100, "12:00:06.100 Failed to read parameters from device!", Program::kHandset);
  EXPECT_EQ(r.Of(3), "");
  r.Error(30000, "12:00:30.000 No answer to $DataDump after its re-asks: given up",
          Program::kHandset);
  EXPECT_NE(r.Of(3).find("1 ERROR line the README does not allow: handset: ERROR # File:x.cpp:# "
                         "'#:#:# No answer to $DataDump after its re-asks: given up'"),
            std::string::npos)
      << r.Of(3);
}

TEST(SoakCheck, QuestionsOfTheProgramsOwnAreBounded) {
  Made r;
  r.Present("KWEL-123", 0).Login(100, kHandsetUser, "Login", "KWEL-123");
  for (int i = 0; i < 40; ++i)
    r.Line(1000 + i * 20, LineDirection::kToDevice, "$DataLoad\r", "$DataLoad\r");
  EXPECT_NE(r.Of(3).find("40 questions of the program's own on the handset line"),
            std::string::npos)
      << r.Of(3);
}

// ---- 4. phantoms

TEST(SoakCheck, ALoginOfADeviceNoSimulatorWasIsAPhantomButForAStuckId) {
  Made r;
  r.Present("KWEL-123", 0)
      .Line(1000, LineDirection::kToProgram, "@KWEL:123 MXK 2.1\r", "@KWEL:1Z3 MXK 2.1\r")
      .Login(2000, kHandsetUser, "Login", "KWEL-1Z3");
  EXPECT_NE(r.Of(4).find("KWEL-1Z3: a Login of a device no simulator ever was"),
            std::string::npos);
  r.Line(1500, LineDirection::kToProgram, "@KWEL:123 MXK 2.1\r", "@KWEL:1Z3 MXK 2.1\r");
  EXPECT_EQ(r.Of(4), "");
}

// A failure's report names the invariant, the device, the seed and the
// schedule that replays it.
TEST(SoakCheck, AFailureReportsItsSeedAndSchedule) {
  ScheduleOptions options;
  options.faultMs = 30000;
  Made bad = Base();
  bad.Login(5000, kPager, "Logout");
  RunRecord failed = bad.Record();
  failed.schedule = DrawSchedule(9, options);
  const std::string report = Report(failed, Check(failed), false);
  EXPECT_NE(report.find("VIOLATION 1 at 5.000s device 12345678: a Logout though the device never went"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("== schedule (replay: tools/soak.sh --seed 9 --seconds 30 --settle 40)"),
            std::string::npos);
  EXPECT_NE(report.find(failed.schedule.Text()), std::string::npos);
  // The Logout also leaves the pager present but logged out once settled.
  EXPECT_NE(report.find("soak seed 9: 2 violations"), std::string::npos) << report;
}

}  // namespace
