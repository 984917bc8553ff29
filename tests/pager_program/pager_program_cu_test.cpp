// The pager program as a process with the simulated central unit on a
// pseudo-terminal: modules and pagers logged in, read and written on the
// management service's requests, and a central unit that falls silent.
#include <signal.h>

#include <string>
#include <vector>

#include "tests/pager_program/pager_program_fixture.h"

namespace pagerprog {
namespace {

using vlCommonClasses::CKeyValueRequestData;
using vlCommonClasses::CKeyValueResponseData;

class PagerProgramCuTest : public PagerProgramWithUnitTest {
 protected:

  // The id of a keyValueResponse with the status, for the request id.
  std::optional<QvsRecord> WaitResponse(uint32_t id, int status, uint64_t after = 0) {
    return WaitRequest(
        "keyValueResponse",
        [&](const QvsRecord& r) {
          try {
            CKeyValueResponseData response(r.zml, false);
            return response.GetId() == id && response.overallStatus == status;
          } catch (...) {
            return false;
          }
        },
        kDeviceBound, after);
  }
  void PlacePager() {
    m_cu->PlacePager("555", 3, PagerMemory());
    ASSERT_TRUE(WaitLogin(kPager, "Login")) << Output();
  }
  // The values of the first keyValueRequest from the device after `after`.
  std::optional<std::map<std::string, std::string>> WaitValues(const std::string& deviceId,
                                                               uint64_t after) {
    const std::optional<QvsRecord> values = WaitRequest(
        "keyValueRequest", [&](const QvsRecord& r) { return r.orig.rfind(deviceId + "@", 0) == 0; },
        kDeviceBound, after);
    if (!values) return std::nullopt;
    CKeyValueRequestData request(values->zml, false);
    std::map<std::string, std::string> sets;
    for (const auto& action : request.actions)
      if (action.type == vlCommonClasses::kKeyValueSet) sets[action.key] = action.value;
    return sets;
  }
};

TEST_F(PagerProgramCuTest, ModuleLogsInAndPagerInTheRackIsFoundReadAndLoggedIn) {
  const std::optional<QvsRecord> login = WaitLogin(kModule, "Login");
  ASSERT_TRUE(login);
  vlCommonClasses::CLoginData payload(login->zml, false);
  EXPECT_EQ(payload.appName, "R410K");
  EXPECT_EQ(payload.brandId, "Veltrane");
  EXPECT_EQ(payload.userId.rfind("C12-", 0), 0u) << payload.userId;
  // The status goes out without an origin user.
  const std::optional<QvsRecord> connected = WaitStatus("STATUS_INFO_TRV_CU_UNIT_CONNECTED");
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->orig.find(kModule), std::string::npos);
  EXPECT_LT(connected->seq, login->seq);

  ASSERT_NO_FATAL_FAILURE(PlacePager());
  const std::optional<QvsRecord> pagerLogin = WaitLogin(kPager, "Login");
  vlCommonClasses::CLoginData pager(pagerLogin->zml, false);
  EXPECT_EQ(pager.appName, "57x");
  EXPECT_TRUE(WaitStatus("STATUS_INFO_TRV_PAGER_PARAMETER_READ_SUCCESS"));

  // "Refresh" sends every Login again.
  const uint64_t mark = m_qvs->LastSeq();
  QvsRequest refresh;
  refresh.to = To("");
  refresh.zml = qvn::sim::QvsLoginZml("Refresh");
  EXPECT_EQ(Outcome(m_qvs->SendAndWait(refresh, kAnswerBound)), "Completion");
  EXPECT_TRUE(WaitLogin(kModule, "Login", mark));
  EXPECT_TRUE(WaitLogin(kPager, "Login", mark));
}

TEST_F(PagerProgramCuTest, ReadAllOnTheModuleSendsItsValues) {
  const uint64_t mark = m_qvs->LastSeq();
  EXPECT_EQ(Outcome(Ask(kModule, qvn::sim::QvsReadAllZml(0x700))), "Completion");
  ASSERT_TRUE(WaitResponse(0x700, 200, mark)) << Output();
  EXPECT_TRUE(WaitStatus("STATUS_INFO_TRV_CU_PARAMETER_READ", mark));
  const std::optional<QvsRecord> values = WaitRequest(
      "keyValueRequest", [](const QvsRecord& r) { return r.orig.rfind(kModule + "@", 0) == 0; },
      kDeviceBound, mark);
  ASSERT_TRUE(values) << Output();
  CKeyValueRequestData request(values->zml, false);
  EXPECT_EQ(request.objectName, "parameter");
  ASSERT_FALSE(request.actions.empty());
  std::map<std::string, std::string> sets;
  for (size_t i = 0; i + 1 < request.actions.size(); ++i) {
    EXPECT_EQ(request.actions[i].type, vlCommonClasses::kKeyValueSet);
    sets[request.actions[i].key] = request.actions[i].value;
  }
  EXPECT_EQ(request.actions.back().type, vlCommonClasses::kKeyValueCompleted);
  EXPECT_EQ(sets["UserID"], kModule);
  EXPECT_EQ(sets["SystemName"], "Central");
  EXPECT_EQ(sets["Channel"], "5");
  // The progress statuses came before the values.
  const std::optional<QvsRecord> progress = WaitStatus("STATUS_INFO_TRV_CU_PARAMETER_READ", mark);
  EXPECT_LT(progress->seq, values->seq);

  // Another module's "UserID" alone names nothing that a write could change.
  EXPECT_EQ(Outcome(Ask(kModule, qvn::sim::QvsSetZml(0x701, {{"UserID", "C12-0000BEEF"}}))), "400");
  EXPECT_TRUE(WaitForText(LogFile(),
                          "Parameter write: UserID 'C12-0000BEEF' is not the device's ('" +
                              kModule + "'); it is no value to write",
                          kStartBoundMs))
      << Output();
}

TEST_F(PagerProgramCuTest, BatchOverTwoRequestsWritesBothValuesAtItsEnd) {
  ASSERT_NO_FATAL_FAILURE(PlacePager());
  // Read first, so the write has an image to start from.
  uint64_t mark = m_qvs->LastSeq();
  EXPECT_EQ(Outcome(Ask(kModule, qvn::sim::QvsReadAllZml(0x800))), "Completion");
  ASSERT_TRUE(WaitRequest(
      "keyValueRequest", [](const QvsRecord& r) { return r.orig.rfind(kModule + "@", 0) == 0; },
      kDeviceBound, mark));

  mark = m_qvs->LastSeq();
  EXPECT_EQ(Outcome(Ask(kModule, qvn::sim::QvsSetZml(0x801, {{"Channel", "9"}}, true, false))),
            "Completion");
  ASSERT_TRUE(WaitResponse(0x801, 200, mark));
  EXPECT_EQ(m_cu->ModuleMemory("12345"), ModuleMemory()) << "nothing written yet";

  // The open batch is the module's: the pager's read, write and batch
  // meanwhile are served as if it were not there, and neither take nor add
  // values.
  mark = m_qvs->LastSeq();
  EXPECT_EQ(Outcome(Ask(kPager, qvn::sim::QvsReadAllZml(0x803))), "Completion");
  ASSERT_TRUE(WaitResponse(0x803, 200, mark)) << Output();
  EXPECT_EQ(Outcome(Ask(kPager, qvn::sim::QvsSetZml(0x804, {{"Volume", "3"}}, true, true))),
            "Completion");
  ASSERT_TRUE(WaitResponse(0x804, 200, mark)) << Output();
  EXPECT_EQ(static_cast<uint8_t>(m_cu->PagerImage("555", 3)[0x10]) & 0x1C, 3 << 2);

  mark = m_qvs->LastSeq();
  EXPECT_EQ(Outcome(Ask(kModule, qvn::sim::QvsSetZml(0x802, {{"SystemName", "Demo"}}, false, true))),
            "Completion");
  ASSERT_TRUE(WaitResponse(0x802, 200, mark)) << Output();
  std::string expected = ModuleMemory();
  expected.replace(0, 7, std::string("Demo\0\0\0", 7));
  expected[0x20] = 9;
  EXPECT_EQ(m_cu->ModuleMemory("12345").substr(0, 0x40), expected.substr(0, 0x40));
}

// What the management service leaves open is bounded and ends with its
// restart: no batch for a device the program does not know, no batch past
// the names a definition can have, and its Login "Refresh" drops the batches
// it opened before, so that its later writes are written.
TEST_F(PagerProgramCuTest, BatchesAreBoundedAndEndWhenTheServiceAsksForEveryDevice) {
  EXPECT_EQ(Outcome(Ask("C12-99", qvn::sim::QvsSetZml(0xB00, {{"Channel", "9"}}, true, false))),
            "400");
  EXPECT_TRUE(WaitForText(LogFile(),
                          "Parameter batch for device 'C12-99' refused: the device is not known",
                          kStartBoundMs))
      << Output();

  // The module's batch takes as many names as a definition can have (4096,
  // as the README states), and not one more.
  constexpr size_t kMaxDefinitionParameters = 4096;
  uint32_t id = 0xB01;
  std::vector<std::pair<std::string, std::string>> values = {{"Channel", "9"}};
  for (size_t name = 1; name < kMaxDefinitionParameters; ++name) {
    values.emplace_back("N" + std::to_string(name), "1");
    if (values.size() < 256 && name + 1 < kMaxDefinitionParameters) continue;
    EXPECT_EQ(Outcome(Ask(kModule, qvn::sim::QvsSetZml(id, values, id == 0xB01, false))),
              "Completion");
    ++id;
    values.clear();
  }
  EXPECT_EQ(Outcome(Ask(kModule, qvn::sim::QvsSetZml(id++, {{"Channel", "7"}, {"More", "1"}}))),
            "400");
  EXPECT_TRUE(WaitForText(LogFile(),
                          "Parameter batch for device '" + kModule + "' refused: more than " +
                              std::to_string(kMaxDefinitionParameters) + " names",
                          kStartBoundMs))
      << Output();

  // The service restarted: it asks for every device again, and the batch
  // it left open is gone.
  QvsRequest refresh;
  refresh.to = To("");
  refresh.zml = qvn::sim::QvsLoginZml("Refresh");
  EXPECT_EQ(Outcome(m_qvs->SendAndWait(refresh, kAnswerBound)), "Completion");
  EXPECT_TRUE(WaitForText(LogFile(),
                          "Open parameter batch of device '" + kModule +
                              "' dropped: the management service asked for every device again",
                          kStartBoundMs))
      << Output();
  const uint64_t mark = m_qvs->LastSeq();
  EXPECT_EQ(Outcome(Ask(kModule, qvn::sim::QvsSetZml(0xB10, {{"Channel", "8"}}))), "Completion");
  ASSERT_TRUE(WaitResponse(0xB10, 200, mark)) << Output();
  EXPECT_EQ(m_cu->ModuleMemory("12345")[0x20], 8) << "written, not gathered";
}

// A batch cut in the middle, by the service asking for every device again or
// by its device leaving and coming back: the request that would close it is
// refused with a line naming the dropped batch, also when it is sent again,
// and nothing of the batch is written; a plain write and a write-back after
// the cut are written, and the batch sent again from its "synchronized"
// lands whole. On a module and on a pager.
struct BatchCut {
  const char* name;
  bool pager;   // the pager in the rack, else the module
  bool leaves;  // the device logs out and in again, else a Login "Refresh"
};
void PrintTo(const BatchCut& cut, std::ostream* out) { *out << cut.name; }

class PagerBatchCutTest : public PagerProgramCuTest,
                          public ::testing::WithParamInterface<BatchCut> {
 protected:
  using Values = std::vector<std::pair<std::string, std::string>>;
  std::string Memory() const {
    return GetParam().pager ? m_cu->PagerImage("555", 3) : m_cu->ModuleMemory("12345");
  }
  // The three values of the batch, and whether the device holds each.
  Values Value(int i) const {
    static const Values kPagerValues = {{"Volume", "5"}, {"Vibrate", "1"}, {"RepeatTime", "100"}};
    static const Values kModuleValues = {{"Channel", "9"}, {"Language", "2"}, {"SystemName", "Demo"}};
    return {(GetParam().pager ? kPagerValues : kModuleValues).at(static_cast<size_t>(i))};
  }
  bool Holds(int i) const {
    const std::string m = Memory();
    if (m.size() < 0x30) return false;
    const auto byte = [&](size_t at) { return static_cast<uint8_t>(m[at]); };
    if (GetParam().pager) {
      switch (i) {
        case 0: return (byte(0x10) & 0x1C) == 5 << 2;
        case 1: return (byte(0x10) & 0x80) != 0;
        default: return byte(0x12) == 100 && byte(0x13) == 0;
      }
    }
    switch (i) {
      case 0: return byte(0x20) == 9;
      case 1: return byte(0x2A) == 2;
      default: return m.compare(0, 5, std::string("Demo\0", 5)) == 0;
    }
  }
  // Sends one request of a batch; true when answered Completion and 200.
  bool SendPart(const std::string& device, uint32_t id, int value, bool opens, bool closes) {
    const uint64_t mark = m_qvs->LastSeq();
    if (Outcome(Ask(device, qvn::sim::QvsSetZml(id, Value(value), opens, closes))) != "Completion")
      return false;
    return WaitResponse(id, 200, mark).has_value();
  }
};

TEST_P(PagerBatchCutTest, ItsClosingRequestIsRefusedAndPlainWritesAreWritten) {
  const BatchCut& cut = GetParam();
  if (cut.pager) {
    ASSERT_NO_FATAL_FAILURE(PlacePager());
  }
  const std::string device = cut.pager ? kPager : kModule;
  const uint32_t opened = 0xD01;
  ASSERT_TRUE(SendPart(device, opened, 0, true, false)) << Output();
  ASSERT_TRUE(SendPart(device, 0xD02, 1, false, false)) << Output();
  const std::string before = Memory();
  ASSERT_FALSE(Holds(0) || Holds(1) || Holds(2)) << "nothing written yet";

  uint64_t mark = m_qvs->LastSeq();
  std::string why;
  if (!cut.leaves) {
    why = "the management service asked for every device again";
    QvsRequest refresh;
    refresh.to = To("");
    refresh.zml = qvn::sim::QvsLoginZml("Refresh");
    EXPECT_EQ(Outcome(m_qvs->SendAndWait(refresh, kAnswerBound)), "Completion");
    ASSERT_TRUE(WaitLogin(device, "Login", mark)) << Output();
  } else {
    why = "the device logged out";
    if (cut.pager) {
      m_cu->RemovePager("555", 3);
      ASSERT_TRUE(WaitLogin(kPager, "Logout", mark)) << Output();
      mark = m_qvs->LastSeq();
      m_cu->PlacePager("555", 3, PagerMemory());
    } else {
      m_cu->SetSilent(true);
      ASSERT_TRUE(WaitLogin(kModule, "Logout", mark)) << Output();
      mark = m_qvs->LastSeq();
      m_cu->SetSilent(false);
    }
    ASSERT_TRUE(WaitLogin(device, "Login", mark)) << Output();
  }
  ASSERT_TRUE(WaitForText(LogFile(),
                          "Open parameter batch of device '" + device + "' dropped: " + why,
                          kStartBoundMs))
      << Output();

  // The closing request, as the service sends it when it does not know of
  // the cut.
  EXPECT_EQ(Outcome(Ask(device, qvn::sim::QvsSetZml(0xD03, Value(2), false, true))), "400");
  const std::string refused = "Parameter batch for device '" + device +
                              "' refused: \"completed\" for the batch request " +
                              std::to_string(opened) + " opened, which was dropped with 2 values (" +
                              why + ")";
  EXPECT_TRUE(WaitForText(LogFile(), refused, kStartBoundMs)) << Output();
  EXPECT_EQ(Outcome(Ask(device, qvn::sim::QvsSetZml(0xD03, Value(2), false, true))), "400")
      << "the close sent again";
  EXPECT_EQ(Memory(), before) << "nothing of the batch written";

  // A plain write after the cut is written, and only its own value.
  mark = m_qvs->LastSeq();
  EXPECT_EQ(Outcome(Ask(device, qvn::sim::QvsSetZml(0xD04, Value(2)))), "Completion");
  ASSERT_TRUE(WaitResponse(0xD04, 200, mark)) << Output();
  EXPECT_TRUE(Holds(2));
  EXPECT_FALSE(Holds(0) || Holds(1));
  // So is a write-back: the values the device holds, in the shape of its own
  // upload, with its "UserID" and a final "completed".
  mark = m_qvs->LastSeq();
  Values writeBack = Value(2);
  writeBack.emplace_back("UserID", device);
  EXPECT_EQ(Outcome(Ask(device, qvn::sim::QvsSetZml(0xD05, writeBack, false, true))),
            "Completion");
  ASSERT_TRUE(WaitResponse(0xD05, 200, mark)) << Output();
  EXPECT_TRUE(Holds(2));
  EXPECT_FALSE(Holds(0) || Holds(1));

  // Sent again from its "synchronized", the batch lands whole.
  ASSERT_TRUE(SendPart(device, 0xD06, 0, true, false)) << Output();
  ASSERT_TRUE(SendPart(device, 0xD07, 1, false, false)) << Output();
  ASSERT_TRUE(SendPart(device, 0xD08, 2, false, true)) << Output();
  EXPECT_TRUE(Holds(0) && Holds(1) && Holds(2)) << Output();
  EXPECT_EQ(CountInFile(LogFile(), refused), 2);
}

INSTANTIATE_TEST_SUITE_P(Pager, PagerBatchCutTest,
                         ::testing::Values(BatchCut{"ModuleRefresh", false, false},
                                           BatchCut{"ModuleLeaves", false, true},
                                           BatchCut{"PagerRefresh", true, false},
                                           BatchCut{"PagerLeaves", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A write to a pager just gone from the rack is refused at once, answered
// 400, and writes no ERROR line. (It wrote three, as for a missing
// definition file: "Could not find mathing param def-file", the folder
// searched and "Failed to read parameters from device".)
TEST_F(PagerProgramCuTest, AWriteToAPagerGoneFromTheRackIsRefusedWithoutAnErrorLine) {
  ASSERT_NO_FATAL_FAILURE(PlacePager());
  const uint64_t mark = m_qvs->LastSeq();
  m_cu->RemovePager("555", 3);
  ASSERT_TRUE(WaitLogin(kPager, "Logout", mark)) << Output();
  const size_t offset = ReadFile(LogFile()).size();
  EXPECT_EQ(Outcome(Ask(kPager, qvn::sim::QvsSetZml(0xE01, {{"Volume", "2"}}))), "400");
  const std::string log = ReadFile(LogFile());
  std::string errors;
  for (size_t at = offset, end; at < log.size(); at = end + 1) {
    end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    if (line.find("ERROR") != std::string::npos) errors += line + "\n";
  }
  EXPECT_EQ(errors, "");
}

TEST_F(PagerProgramCuTest, PagerReadFromTheRackAnswersFromItsImageAndIsWritten) {
  ASSERT_NO_FATAL_FAILURE(PlacePager());
  // The values come from the stored image inside the handler's call; its
  // Completion and the keyValueResponse follow them.
  uint64_t mark = m_qvs->LastSeq();
  EXPECT_EQ(Outcome(Ask(kPager, qvn::sim::QvsReadAllZml(0x900))), "Completion");
  const std::optional<QvsRecord> response = WaitResponse(0x900, 200, mark);
  ASSERT_TRUE(response) << Output();
  const std::optional<QvsRecord> values = WaitRequest(
      "keyValueRequest", [](const QvsRecord& r) { return r.orig.rfind(kPager + "@", 0) == 0; },
      kDeviceBound, mark);
  ASSERT_TRUE(values);
  EXPECT_LT(values->seq, response->seq);
  EXPECT_NE(values->zml.find(kPager), std::string::npos) << "UserID";

  mark = m_qvs->LastSeq();
  EXPECT_EQ(Outcome(Ask(kPager, qvn::sim::QvsSetZml(0x901, {{"Volume", "5"}}))), "Completion");
  ASSERT_TRUE(WaitResponse(0x901, 200, mark)) << Output();
  const std::string image = m_cu->PagerImage("555", 3);
  ASSERT_EQ(image.size(), 256u);
  EXPECT_EQ(static_cast<uint8_t>(image[0x10]) & 0x1C, 5 << 2);
}

// A service that stops answering the program's messages: a read of a rack
// pager, answered from the image the program holds, waits for its values to
// be accepted; once they are given up it is answered 320 with one line, never
// Completion with its values or keyValueResponse refused after it. (Reads
// were answered Completion at once, and once the send queue was full their
// values and responses were refused.) With the service back, a read is
// answered after its values, and its keyValueResponse follows.
TEST_F(PagerProgramCuTest, AReadWhoseValuesAreNotAcceptedIsRefusedNotDropped) {
  ASSERT_NO_FATAL_FAILURE(PlacePager());
  m_qvs->SetAnswering(false);
  EXPECT_EQ(Outcome(Ask(kPager, qvn::sim::QvsReadAllZml(0xC00))), "320") << Output();
  EXPECT_EQ(CountInFile(LogFile(), "keyValueRequest (ZMLid: C00) for '12345678' answered 320: "
                                   "its values could not be sent to QVS"),
            1);
  EXPECT_EQ(CountInFile(LogFile(), "not sent to QVS"), 0) << "a result dropped after a Completion";
  EXPECT_EQ(CountInFile(LogFile(), "Failed to send keyValue"), 0);

  m_qvs->SetAnswering(true);
  const uint64_t mark = m_qvs->LastSeq();
  const std::vector<QvsRecord> answers = Ask(kPager, qvn::sim::QvsReadAllZml(0xC01));
  ASSERT_EQ(Outcome(answers), "Completion") << Output();
  const std::optional<QvsRecord> response = WaitResponse(0xC01, 200, mark);
  ASSERT_TRUE(response) << Output();
  const std::optional<QvsRecord> values = WaitRequest(
      "keyValueRequest", [](const QvsRecord& r) { return r.orig.rfind(kPager + "@", 0) == 0; },
      kDeviceBound, mark);
  ASSERT_TRUE(values);
  EXPECT_LT(values->seq, answers.back().seq);
  EXPECT_LT(answers.back().seq, response->seq);
}

// A "read all" sent right behind the first write to a module not read since
// its Login, while the engine is busy (reading a pager that was just placed,
// over a slow line): the write's read-before-write waits, and the read finds
// it waiting. Both are answered 200, the write lands and the read's values
// come, as the module holds them after the write.
TEST_F(PagerProgramCuTest, ReadAllRightBehindAWriteThatReadsFirstBringsItsValues) {
  m_cu->SetLineRate(1200);
  uint64_t mark = m_qvs->LastSeq();
  m_cu->PlacePager("555", 3, PagerMemory());
  ASSERT_TRUE(WaitStatus("STATUS_INFO_TRV_PAGER_PARAMETER_READ", mark)) << Output();
  mark = m_qvs->LastSeq();
  EXPECT_EQ(Outcome(Ask(kModule, qvn::sim::QvsSetZml(0xB00, {{"Channel", "9"}}))), "Completion");
  EXPECT_EQ(Outcome(Ask(kModule, qvn::sim::QvsReadAllZml(0xB01))), "Completion");
  m_cu->SetLineRate(0);
  ASSERT_TRUE(WaitResponse(0xB00, 200, mark)) << Output();
  ASSERT_TRUE(WaitResponse(0xB01, 200, mark)) << Output();
  const auto values = WaitValues(kModule, mark);
  ASSERT_TRUE(values) << Output();
  EXPECT_EQ(values->at("Channel"), "9");
  EXPECT_EQ(values->at("SystemName"), "Central");
  EXPECT_EQ(values->at("UserID"), kModule);
  EXPECT_EQ(m_cu->ModuleMemory("12345")[0x20], 9);
}

// Writes one after another to a pager, no read between, each build on the
// one before: the beep codes written stay, on the pager and in what a read
// reports, whether the pager was read after its Login or not.
class PagerBeepCodesTest : public PagerProgramCuTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PagerBeepCodesTest, WrittenOneAfterAnotherStayWritten) {
  ASSERT_NO_FATAL_FAILURE(PlacePager());
  uint32_t id = 0xC00;
  if (GetParam()) {
    const uint64_t mark = m_qvs->LastSeq();
    EXPECT_EQ(Outcome(Ask(kPager, qvn::sim::QvsReadAllZml(++id))), "Completion");
    ASSERT_TRUE(WaitValues(kPager, mark)) << Output();
  }
  for (const auto& value : std::vector<std::pair<std::string, std::string>>{
           {"BeepCode0", "AABBCC"}, {"BeepCode2", "DDEE"}, {"Volume", "3"}}) {
    SCOPED_TRACE(value.first);
    const uint64_t mark = m_qvs->LastSeq();
    ASSERT_EQ(Outcome(Ask(kPager, qvn::sim::QvsSetZml(++id, {value}))), "Completion") << Output();
    ASSERT_TRUE(WaitResponse(id, 200, mark)) << Output();
  }
  // The sample pager held one code of one zero byte; its area now holds
  // AABBCC, an empty code, DDEE and an empty one.
  const std::string image = m_cu->PagerImage("555", 3);
  ASSERT_EQ(image.size(), 256u);
  EXPECT_EQ(image.substr(0x80, 4), std::string("\x02\x02\x04\x04", 4));
  EXPECT_EQ(image.substr(0x90, 6), std::string("\xAA\xBB\xCC\xDD\xEE\x00", 6));
  EXPECT_EQ(static_cast<uint8_t>(image[0x10]) & 0x1C, 3 << 2);

  const uint64_t mark = m_qvs->LastSeq();
  EXPECT_EQ(Outcome(Ask(kPager, qvn::sim::QvsReadAllZml(++id))), "Completion");
  const auto values = WaitValues(kPager, mark);
  ASSERT_TRUE(values) << Output();
  EXPECT_EQ(values->at("BeepCode0"), "AABBCC");
  EXPECT_EQ(values->at("BeepCode2"), "DDEE");
}

// A pager holding a beep code longer than a read reports (cut to its maximum
// length): a write that names no beep code leaves its area as it is, and one
// that changes another code moves the long one whole.
TEST_P(PagerBeepCodesTest, CodesAWriteDoesNotNameStayAsThePagerHoldsThem) {
  std::string memory = PagerMemory();
  const std::string longCode(18, '\xA5');
  memory.replace(0x80, 4, std::string("\x00\x12\x15\x16", 4));
  memory.replace(0x90, 23, "\x11" + longCode + "\x33\x33\x33\x44");
  const std::string held = memory.substr(0x80, 0x30);
  m_cu->PlacePager("555", 3, memory);
  ASSERT_TRUE(WaitLogin(kPager, "Login")) << Output();
  uint32_t id = 0xD00;
  if (GetParam()) {
    const uint64_t mark = m_qvs->LastSeq();
    EXPECT_EQ(Outcome(Ask(kPager, qvn::sim::QvsReadAllZml(++id))), "Completion");
    const auto values = WaitValues(kPager, mark);
    ASSERT_TRUE(values) << Output();
    EXPECT_EQ(values->at("BeepCode1"), "A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5");
  }
  uint64_t mark = m_qvs->LastSeq();
  ASSERT_EQ(Outcome(Ask(kPager, qvn::sim::QvsSetZml(++id, {{"Volume", "4"}}))), "Completion");
  ASSERT_TRUE(WaitResponse(id, 200, mark)) << Output();
  std::string image = m_cu->PagerImage("555", 3);
  ASSERT_EQ(image.size(), 256u);
  EXPECT_EQ(static_cast<uint8_t>(image[0x10]) & 0x1C, 4 << 2);
  EXPECT_EQ(image.substr(0x80, 0x30), held);

  mark = m_qvs->LastSeq();
  ASSERT_EQ(Outcome(Ask(kPager, qvn::sim::QvsSetZml(++id, {{"BeepCode2", "DDEE"}}))),
            "Completion");
  ASSERT_TRUE(WaitResponse(id, 200, mark)) << Output();
  image = m_cu->PagerImage("555", 3);
  EXPECT_EQ(image.substr(0x80, 4), std::string("\x00\x12\x14\x15", 4));
  EXPECT_EQ(image.substr(0x90, 22), "\x11" + longCode + "\xDD\xEE\x44");
}

INSTANTIATE_TEST_SUITE_P(Pager, PagerBeepCodesTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ReadFirst" : "RightAfterLogin"; });

TEST_F(PagerProgramCuTest, SilentCentralUnitLogsEveryDeviceOutAndReconnects) {
  ASSERT_NO_FATAL_FAILURE(PlacePager());
  // A batch the service leaves open ends with its device's logout.
  EXPECT_EQ(Outcome(Ask(kModule, qvn::sim::QvsSetZml(0xA00, {{"Channel", "9"}}, true, false))),
            "Completion");
  const uint64_t mark = m_qvs->LastSeq();
  m_cu->SetSilent(true);
  ASSERT_TRUE(WaitStatus("STATUS_INFO_TRV_CU_UNIT_LOST", mark)) << Output();
  EXPECT_TRUE(WaitLogin(kModule, "Logout", mark));
  EXPECT_TRUE(WaitLogin(kPager, "Logout", mark));
  EXPECT_TRUE(WaitForText(LogFile(),
                          "Open parameter batch of device '" + kModule +
                              "' dropped: the device logged out",
                          kStartBoundMs))
      << Output();

  const uint64_t lost = m_qvs->LastSeq();
  m_cu->SetSilent(false);
  EXPECT_TRUE(WaitStatus("STATUS_INFO_TRV_CU_UNIT_CONNECTED", lost)) << Output();
  EXPECT_TRUE(WaitLogin(kModule, "Login", lost));
}

TEST_F(PagerProgramTest, RackPagerStaysLoggedInThroughTheFirstStartAndAPasswordChange) {
  ASSERT_NO_FATAL_FAILURE(StartCentralUnit());
  // As an installer may leave the settings: the port, the rack and the
  // position as text; no other port setting, no pager number.
  for (const char* name : {"BaudRate", "Parity", "PagerNumber"})
    ASSERT_EQ(reg::DeleteValue(reg::Root::kLocalMachine, kSettingsKey, name), reg::Result::kOk);
  for (const auto& [name, value] : {std::pair<const char*, const char*>{"Rack", "555"},
                                    std::pair<const char*, const char*>{"RackPosStr", "3"}})
    ASSERT_EQ(reg::SetValue(reg::Root::kLocalMachine, kSettingsKey, name,
                            reg::Value::String(value)),
              reg::Result::kOk);
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  // The missing port settings are there before the settings watch begins.
  for (const char* name : {"BaudRate", "Parity"}) {
    reg::Value value;
    EXPECT_EQ(reg::QueryValue(reg::Root::kLocalMachine, kSettingsKey, name, &value),
              reg::Result::kOk)
        << name;
  }
  ASSERT_TRUE(WaitStatus("STATUS_INFO_TRV_CU_UNIT_CONNECTED")) << Output();
  ASSERT_TRUE(WaitLogin(kModule, "Login")) << Output();
  m_cu->PlacePager("555", 3, PagerMemory());
  ASSERT_TRUE(WaitLogin(kPager, "Login")) << Output();

  // Two password changes, each applied on its own; the second update begins
  // only once the first has ended.
  const int updates = CountInFile(LogFile(), kConfigUpdate);
  for (int i = 1; i <= 2; ++i) {
    ASSERT_EQ(reg::SetValue(reg::Root::kLocalMachine, kSettingsKey, "Task",
                            reg::Value::String("Fresh" + std::to_string(i))),
              reg::Result::kOk);
    ASSERT_TRUE(WaitForText(LogFile(), kConfigUpdate, kStartBoundMs, updates + i)) << Output();
  }
  // A request answered after them: what the first update sent is out by now.
  EXPECT_EQ(Outcome(Ask(kModule, qvn::sim::QvsReadAllZml(0xA00))), "Completion");
  auto pagerLogins = [](const char* action) {
    return [action](const QvsRecord& r) {
      return r.className == "Login" && r.orig.rfind(kPager + "@", 0) == 0 &&
             r.zml.find(std::string("<Action>") + action + "</Action>") != std::string::npos;
    };
  };
  EXPECT_EQ(CountRequests(pagerLogins("Logout")), 0) << Output();
  EXPECT_EQ(CountRequests(pagerLogins("Login")), 1);
  EXPECT_EQ(CountInFile(LogFile(), "Changed pager settings."), 0);
}

}  // namespace
}  // namespace pagerprog
