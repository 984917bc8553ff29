// The handset program as a process: a copy of the real binary in a temporary
// folder with its own QVN_ROOT and HOME/XDG folders, the simulated handset on
// a pseudo-terminal as its COM port, and the simulated management service on
// its fixed port. Logins and logouts, reads, writes, firmware downloads, and
// the ways the program starts and stops.
#include <cstring>

#include "tests/handset_program/handset_program_fixture.h"

namespace {

using namespace handsetprog;

// One Login for identification and version; silence logs the handset out
// about 6 s after its last byte.
TEST_F(HandsetProgramTest, LoginOnceAndLogoutOnSilence) {
  StartLoggedIn();
  ASSERT_TRUE(m_handset.WaitReceived("$ID", 4));
  std::vector<QvsRecord> logins;
  for (const QvsRecord& r : WithoutResends(m_qvs.Records()))
    if (r.kind == "request" && r.className == "Login") logins.push_back(r);
  ASSERT_EQ(logins.size(), 1u);
  for (const char* part :
       {"<Action>Login</Action>", "brandId=\"Veltrane\"", "<DeviceSpecID>KWEL-123</DeviceSpecID>",
        "<UserID>KWEL</UserID>", "<AppVersion>1.4 (Boot 2.1)</AppVersion>",
        "<ParamVersion>1.4</ParamVersion>", ">Halvio Handset</AppName>"})
    EXPECT_TRUE(Has(logins[0], part)) << part << "\n" << logins[0].zml;
  EXPECT_EQ(logins[0].orig.rfind("KWEL@", 0), 0u) << logins[0].orig;

  // A batch the service leaves open ends with the handset's logout.
  ASSERT_TRUE(SendCompleted(qvn::sim::QvsSetZml(0x100, {{"Volume", "7"}}, true, false)));
  const uint64_t silentFrom = m_qvs.LastSeq();
  const auto silent = std::chrono::steady_clock::now();
  m_handset.SetSilent(true);
  auto logout = WaitForRequest("Login", {"<Action>Logout</Action>", "KWEL-123"}, silentFrom);
  ASSERT_TRUE(logout) << Output(0);
  EXPECT_TRUE(WaitForText(m_log, "Open parameter batch of device 'KWEL' dropped: the device logged out",
                          kStartBoundMs))
      << Output(0);
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - silent)
                         .count();
  // The last byte came at most one keep-alive (1 s) before the silence began.
  EXPECT_GE(after, 4500);
  EXPECT_TRUE(Has(*logout, ">Halvio Handset</AppName>"));
  EXPECT_FALSE(Has(*logout, "AppVersion"));
}

// "read all": Completion at once, then the values as a keyValueRequest of
// their own, and the keyValueResponse 200 once they were accepted.
TEST_F(HandsetProgramTest, ReadAllAnswersAtOnceAndItsResponseFollowsItsValues) {
  std::vector<uint8_t> image = qvn::test::HandsetSampleDefaultImage();
  image[0] = 12;  // Volume above its range 0..10
  image[4] = 2;   // Mode
  const char hi[] = "Hi\0\0\0\0";
  std::copy(hi, hi + 6, image.begin() + 0x10);
  m_handset.SetImage(image);
  StartLoggedIn();

  const uint64_t from = m_qvs.LastSeq();
  ASSERT_TRUE(SendCompleted(qvn::sim::QvsReadAllZml(0x101)));
  auto status = WaitForRequest("keyValueResponse", {HexId(0x101), "<OverallStatus>200<"}, from);
  ASSERT_TRUE(status) << Output(0);
  auto values = WaitForRequest("keyValueRequest", {"completed"}, from);
  ASSERT_TRUE(values) << Output(0);
  EXPECT_LT(values->seq, status->seq);
  EXPECT_TRUE(HasInOrder(values->zml, {"<Key>Mode</Key>", "<Value>2</Value>", "<Key>Name</Key>",
                                       "<Value>Hi</Value>", "<Key>UserID</Key>",
                                       "<Value>KWEL</Value>", "<Key>Volume</Key>",
                                       "<Value>5</Value>", "type=\"completed\""}))
      << values->zml;
  EXPECT_FALSE(Has(*values, "RingDelay")) << "defaults are left out";
  EXPECT_TRUE(WaitForText(m_log, "Parameter Volume: set to default", kStartBoundMs));
}

// Whatever bytes the handset holds in a string reach the management service
// as well-formed XML: its Latin-1 bytes as their UTF-8 characters.
TEST_F(HandsetProgramTest, Latin1StringBytesReachTheManagementServiceAsUtf8) {
  std::vector<uint8_t> image = qvn::test::HandsetSampleDefaultImage();
  const uint8_t name[] = {0xE9, 0xE9, 0xE9, 0xE9, 0};
  std::copy(name, name + sizeof name, image.begin() + 0x10);
  m_handset.SetImage(image);
  StartLoggedIn();

  const uint64_t from = m_qvs.LastSeq();
  ASSERT_TRUE(SendCompleted(qvn::sim::QvsReadAllZml(0x103)));
  auto values = WaitForRequest("keyValueRequest", {"completed"}, from);
  ASSERT_TRUE(values) << Output(0);
  EXPECT_TRUE(HasInOrder(values->zml, {"<Key>Name</Key>",
                                       "<Value>\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9</Value>",
                                       "<Key>UserID</Key>"}))
      << values->zml;
}

// Record lines the handset garbles are refused with "$INAK"; the program
// stays up and still reads the handset. A signed byte count once ended it.
TEST_F(HandsetProgramTest, MalformedRecordLinesAreRefusedAndReadsGoOn) {
  StartLoggedIn();
  ASSERT_TRUE(m_pty.Send(":-100000000\rxx:-F00000000\r"));
  ASSERT_TRUE(m_handset.WaitReceived("$INAK", 2)) << Output(0);
  const uint64_t from = m_qvs.LastSeq();
  ASSERT_TRUE(SendCompleted(qvn::sim::QvsReadAllZml(0x102))) << Output(0);
  EXPECT_TRUE(WaitForRequest("keyValueRequest", {"completed"}, from)) << Output(0);
  EXPECT_TRUE(m_running.Running());
}

// A sparse write and a batch with "reset all" (a full image) reach the
// handset's memory and are answered 200 when the load has ended.
TEST_F(HandsetProgramTest, WritesReachTheHandsetMemory) {
  std::vector<uint8_t> image(1024, 0xEE);
  m_handset.SetImage(image);
  StartLoggedIn();

  uint64_t from = m_qvs.LastSeq();
  ASSERT_TRUE(SendCompleted(qvn::sim::QvsSetZml(0x201, {{"Volume", "9"}})));
  ASSERT_TRUE(WaitForRequest("keyValueResponse", {HexId(0x201), "<OverallStatus>200<"}, from))
      << Output(0);
  image[0] = 9;
  EXPECT_EQ(m_handset.Image(), image) << "only the written parameter's byte changes";

  // "synchronized", "set", "reset all", "set", "completed" in one request.
  vlCommonClasses::CKeyValueRequestData batch;
  batch.SetId(0x202);
  batch.objectName = "parameter";
  auto add = [&](int32_t type, const std::string& key, const std::string& value) {
    vlCommonClasses::CKeyValueAction a;
    a.type = type;
    a.key = key;
    a.value = value;
    batch.actions.push_back(a);
  };
  add(vlCommonClasses::kKeyValueSynchronized, "", "");
  add(vlCommonClasses::kKeyValueSet, "Volume", "3");
  add(vlCommonClasses::kKeyValueResetAll, "", "");
  add(vlCommonClasses::kKeyValueSet, "Mode", "3");
  add(vlCommonClasses::kKeyValueCompleted, "", "");
  from = m_qvs.LastSeq();
  ASSERT_TRUE(SendCompleted(batch.ToString()));
  ASSERT_TRUE(WaitForRequest("keyValueResponse", {HexId(0x202), "<OverallStatus>200<"}, from))
      << Output(0);
  std::vector<uint8_t> full = qvn::test::HandsetSampleDefaultImage();
  full[0] = 3;
  full[4] = 3;
  EXPECT_EQ(m_handset.Image(), full) << "every other parameter at its default";
}

// A batch the management service left open when it restarted ends when it
// asks for every device again: a later write is written, not gathered.
TEST_F(HandsetProgramTest, TheServiceAskingForEveryDeviceDropsTheBatchItLeftOpen) {
  std::vector<uint8_t> image(1024, 0xEE);
  m_handset.SetImage(image);
  StartLoggedIn();
  uint64_t from = m_qvs.LastSeq();
  ASSERT_TRUE(SendCompleted(qvn::sim::QvsSetZml(0x230, {{"Volume", "3"}}, true, false)));
  ASSERT_TRUE(WaitForRequest("keyValueResponse", {HexId(0x230), "<OverallStatus>200<"}, from))
      << Output(0);

  from = m_qvs.LastSeq();
  ASSERT_TRUE(SendCompleted(qvn::sim::QvsLoginZml("Refresh")));
  ASSERT_TRUE(WaitForRequest("Login", {"<Action>Login</Action>"}, from)) << Output(0);
  EXPECT_TRUE(WaitForText(m_log,
                          "Open parameter batch of device 'KWEL' dropped: the management service "
                          "asked for every device again",
                          kStartBoundMs))
      << Output(0);

  from = m_qvs.LastSeq();
  ASSERT_TRUE(SendCompleted(qvn::sim::QvsSetZml(0x231, {{"Volume", "9"}})));
  ASSERT_TRUE(WaitForRequest("keyValueResponse", {HexId(0x231), "<OverallStatus>200<"}, from))
      << Output(0);
  image[0] = 9;
  EXPECT_EQ(m_handset.Image(), image) << "written, not gathered";
  EXPECT_EQ(m_handset.CountReceived("$DataLoad"), 1);
}

// A batch cut in the middle, by the service asking for every device again or
// by the handset leaving and coming back: the request that would close it is
// refused with a line naming the dropped batch, and nothing of the batch is
// loaded; a plain write after the cut is written, and the batch sent again
// from its "synchronized" lands whole.
class HandsetBatchCutTest : public HandsetProgramTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The codes a request is answered with.
  std::vector<int> Codes(const std::string& zml) {
    QvsRequest request;
    request.to = kProgramAddress;
    request.zml = zml;
    std::vector<int> codes;
    for (const QvsRecord& answer : m_qvs.SendAndWait(request, kWait)) codes.push_back(answer.code);
    return codes;
  }
  bool SendPart(uint32_t id, const std::pair<std::string, std::string>& value, bool opens,
                bool closes) {
    const uint64_t from = m_qvs.LastSeq();
    return SendCompleted(qvn::sim::QvsSetZml(id, {value}, opens, closes)) &&
           WaitForRequest("keyValueResponse", {HexId(id), "<OverallStatus>200<"}, from);
  }
};

TEST_P(HandsetBatchCutTest, ItsClosingRequestIsRefusedAndPlainWritesAreWritten) {
  const bool leaves = GetParam();
  std::vector<uint8_t> image(1024, 0xEE);
  m_handset.SetImage(image);
  StartLoggedIn();
  const std::pair<std::string, std::string> a{"Volume", "3"}, b{"Mode", "2"}, c{"Counter", "7"};
  ASSERT_TRUE(SendPart(0x241, a, true, false)) << Output(0);
  ASSERT_TRUE(SendPart(0x242, b, false, false)) << Output(0);

  uint64_t from = m_qvs.LastSeq();
  std::string why;
  if (!leaves) {
    why = "the management service asked for every device again";
    ASSERT_TRUE(SendCompleted(qvn::sim::QvsLoginZml("Refresh")));
  } else {
    why = "the device logged out";
    m_handset.SetSilent(true);
    ASSERT_TRUE(WaitForRequest("Login", {"<Action>Logout</Action>"}, from)) << Output(0);
    from = m_qvs.LastSeq();
    m_handset.SetSilent(false);
  }
  ASSERT_TRUE(WaitForLogin("1.4", from)) << Output(0);
  ASSERT_TRUE(WaitForText(m_log, "Open parameter batch of device 'KWEL' dropped: " + why,
                          kStartBoundMs))
      << Output(0);

  // The closing request, as the service sends it when it does not know of
  // the cut.
  const std::vector<int> codes = Codes(qvn::sim::QvsSetZml(0x243, {c}, false, true));
  EXPECT_NE(std::find(codes.begin(), codes.end(), 400), codes.end()) << Output(0);
  EXPECT_EQ(std::find(codes.begin(), codes.end(), 200), codes.end()) << Output(0);
  const std::string refused =
      "Parameter batch for device 'KWEL' refused: \"completed\" for the batch request " +
      std::to_string(0x241) + " opened, which was dropped with 2 values (" + why + ")";
  EXPECT_TRUE(WaitForText(m_log, refused, kStartBoundMs)) << Output(0);
  EXPECT_EQ(m_handset.CountReceived("$DataLoad"), 0);
  EXPECT_EQ(m_handset.Image(), image) << "nothing of the batch written";

  // A plain write after the cut is written, and only its own value.
  ASSERT_TRUE(SendPart(0x244, c, false, false)) << Output(0);
  image[5] = 7;
  EXPECT_EQ(m_handset.Image(), image);

  // Sent again from its "synchronized", the batch lands whole.
  ASSERT_TRUE(SendPart(0x245, a, true, false)) << Output(0);
  ASSERT_TRUE(SendPart(0x246, b, false, false)) << Output(0);
  ASSERT_TRUE(SendPart(0x247, c, false, true)) << Output(0);
  image[0] = 3;
  image[4] = 2;
  EXPECT_EQ(m_handset.Image(), image);
  EXPECT_EQ(m_handset.CountReceived("$DataLoad"), 2);
  EXPECT_EQ(CountInFile(m_log, refused), 1);
}

INSTANTIATE_TEST_SUITE_P(Handset, HandsetBatchCutTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HandsetLeaves" : "Refresh"; });

// A write with a value the handset cannot hold as written is answered with the
// failure status; nothing goes to the handset, whose memory stays as it was.
TEST_F(HandsetProgramTest, WritesThatCannotBeEncodedAnswerFailure) {
  std::vector<uint8_t> image(1024, 0xEE);
  m_handset.SetImage(image);
  StartLoggedIn();
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"Volume", "11"}, {"Volume", "-1"}, {"Mode", "4"}, {"Key", "ZZZZ"}, {"Key", "123456789A"},
      {"UserID", "NEWNAME"},  // a name no write can give the handset
  };
  uint32_t id = 0x210;
  for (const auto& [key, value] : refused) {
    QvsRequest request;
    request.to = kProgramAddress;
    request.zml = qvn::sim::QvsSetZml(++id, {{key, value}});
    std::vector<int> codes;
    for (const QvsRecord& answer : m_qvs.SendAndWait(request, kWait)) codes.push_back(answer.code);
    EXPECT_NE(std::find(codes.begin(), codes.end(), 400), codes.end()) << key << "=" << value;
    EXPECT_EQ(std::find(codes.begin(), codes.end(), 200), codes.end()) << key << "=" << value;
  }

  const uint64_t from = m_qvs.LastSeq();
  ASSERT_TRUE(SendCompleted(qvn::sim::QvsSetZml(0x220, {{"Volume", "10"}})));
  ASSERT_TRUE(WaitForRequest("keyValueResponse", {HexId(0x220), "<OverallStatus>200<"}, from))
      << Output(0);
  EXPECT_EQ(m_handset.CountReceived("$DataLoad"), 1) << "the good write is the only load";
  image[0] = 10;
  EXPECT_EQ(m_handset.Image(), image);
  int responses = 0;
  for (const QvsRecord& r : m_qvs.Records())
    if (r.kind == "request" && r.className == "keyValueResponse") ++responses;
  EXPECT_EQ(responses, 1) << "refused writes get no keyValueResponse";
}

// Data records of 16 bytes each (record i holds the byte i), without line ends.
std::vector<std::string> FirmwareRecords(uint32_t count) {
  std::vector<std::string> lines;
  for (uint32_t i = 0; i < count; ++i) {
    std::vector<uint8_t> bytes(16, static_cast<uint8_t>(i));
    lines.push_back(qvn::sim::HandsetSim::DataRecord(i * 16, bytes.data(), bytes.size()));
  }
  return lines;
}

// The records and the end record, each ended by `end`.
std::string FirmwareFile(const std::vector<std::string>& records, const std::string& end) {
  std::string file;
  for (const std::string& line : records) file += line + end;
  return file + ":00000001FF" + end;
}

// A firmware download from the "sw" folder: "in progress" with rising
// percentages, one record sent twice after "@NAK", "success", and a new Login
// with the new version.
TEST_F(HandsetProgramTest, FirmwareDownloadFromTheSwFolder) {
  std::vector<std::string> lines = FirmwareRecords(100);
  qvn::sim::WriteFile(m_sw + "/fw.hex", FirmwareFile(lines, "\r\n"));
  StartLoggedIn();

  m_handset.NakRecord(5);
  m_handset.SetAppVersion("1.5");
  const uint64_t from = m_qvs.LastSeq();
  ASSERT_TRUE(SendCompleted(FileDownloadZml(0x301, "Firmware", "local://fw.hex")));
  auto success =
      WaitForRequest("fileDownloadResponse", {HexId(0x301), "type=\"success\""}, from);
  ASSERT_TRUE(success) << Output(0);
  ASSERT_TRUE(WaitForLogin("1.5", success->seq)) << Output(0);

  std::vector<int> percentages;
  for (const QvsRecord& r : WithoutResends(m_qvs.Records())) {
    if (r.seq <= from || r.className != "fileDownloadResponse" || r.kind != "request") continue;
    ASSERT_TRUE(Has(r, HexId(0x301))) << r.zml;
    if (r.seq == success->seq) continue;
    ASSERT_TRUE(Has(r, "type=\"in progress\"")) << r.zml;
    const size_t at = r.zml.find("percentage=\"");
    ASSERT_NE(at, std::string::npos) << r.zml;
    percentages.push_back(std::stoi(r.zml.substr(at + 12)));
  }
  ASSERT_FALSE(percentages.empty());
  EXPECT_EQ(percentages.front(), 0);
  for (size_t i = 1; i < percentages.size(); ++i) EXPECT_LT(percentages[i - 1], percentages[i]);
  EXPECT_EQ(m_handset.CountReceived(lines[4]), 2) << "the record after \"@NAK\" goes twice";
  lines.push_back(":00000001FF");
  EXPECT_EQ(m_handset.FirmwareLines(), lines);
}

// The handset falls silent during a download: the download is answered
// "failure" before the handset is logged out.
TEST_F(HandsetProgramTest, HandsetLostDuringADownloadAnswersFailureFirst) {
  qvn::sim::WriteFile(m_sw + "/fw.hex", FirmwareFile(FirmwareRecords(200), "\r"));
  StartLoggedIn();

  m_handset.SetAnswerDelayMs(50);  // long enough to fall silent in the middle
  const uint64_t from = m_qvs.LastSeq();
  ASSERT_TRUE(SendCompleted(FileDownloadZml(0x501, "Firmware", "local://fw.hex")));
  ASSERT_TRUE(WaitForRequest("fileDownloadResponse", {HexId(0x501), "percentage=\"1\""}, from))
      << Output(0);
  m_handset.SetSilent(true);
  auto failure = WaitForRequest("fileDownloadResponse", {HexId(0x501), "type=\"failure\""}, from);
  ASSERT_TRUE(failure) << Output(0);
  auto logout = WaitForRequest("Login", {"<Action>Logout</Action>"}, from);
  ASSERT_TRUE(logout) << Output(0);
  EXPECT_LT(failure->seq, logout->seq);
  for (const QvsRecord& r : m_qvs.Records())
    EXPECT_FALSE(r.className == "fileDownloadResponse" && Has(r, "success")) << r.zml;
}

// Stopped during a download: the download is answered "failure", and that
// answer reaches the management service before the program ends.
TEST_F(HandsetProgramTest, StopDuringADownloadAnswersFailure) {
  qvn::sim::WriteFile(m_sw + "/fw.hex", FirmwareFile(FirmwareRecords(200), "\r"));
  StartLoggedIn();

  m_handset.SetAnswerDelayMs(50);
  const uint64_t from = m_qvs.LastSeq();
  ASSERT_TRUE(SendCompleted(FileDownloadZml(0x701, "Firmware", "local://fw.hex")));
  ASSERT_TRUE(WaitForRequest("fileDownloadResponse", {HexId(0x701), "percentage=\"1\""}, from))
      << Output(0);
  ASSERT_TRUE(m_running.Signal(SIGTERM));
  ExpectCleanEnd(m_running);
  bool failed = false;
  for (const QvsRecord& r : m_qvs.Records())
    if (r.seq > from && r.className == "fileDownloadResponse" && Has(r, "type=\"failure\""))
      failed = true;
  EXPECT_TRUE(failed) << Output(0);
  EXPECT_EQ(CountInFile(m_log, "Stopping: request 1793 answered as failed"), 1);
}

// Each of these requests is answered with Completion and then a
// fileDownloadResponse "failure"; no load starts.
TEST_F(HandsetProgramTest, DownloadsThatCannotStartAnswerFailure) {
  const std::string good = ":0400000001020304F2\r\n:00000001FF\r\n";
  qvn::sim::WriteFile(m_sw + "/fw.hex", good);
  qvn::sim::WriteFile(m_sw + "/bad.hex", ":0400000001020304F3\r\n:00000001FF\r\n");
  qvn::sim::WriteFile(m_env / "outside.hex", good);
  StartLoggedIn();

  struct Case {
    const char* what;
    std::string zml;
  };
  uint32_t id = 0x400;
  const std::vector<Case> cases = {
      {"missing file", FileDownloadZml(++id, "Firmware", "local://none.hex")},
      {"ftp", FileDownloadZml(++id, "Firmware", "ftp://127.0.0.1/fw.hex")},
      {"content in lower case", FileDownloadZml(++id, "firmware", "local://fw.hex")},
      {"bad record checksum", FileDownloadZml(++id, "Firmware", "local://bad.hex")},
      {"file checksum differs", FileDownloadZml(++id, "Firmware", "local://fw.hex",
                                                "00000000000000000000000000000000")},
      {"path leaving sw", FileDownloadZml(++id, "Firmware", "local://../../../../outside.hex")},
      {"action stop", FileDownloadZml(++id, "Firmware", "local://fw.hex", "",
                                      vlCommonClasses::kFileDownloadStop)},
  };
  id = 0x400;
  for (const Case& c : cases) {
    const uint64_t from = m_qvs.LastSeq();
    ASSERT_TRUE(SendCompleted(c.zml)) << c.what;
    EXPECT_TRUE(WaitForRequest("fileDownloadResponse", {HexId(++id), "type=\"failure\""}, from))
        << c.what;
  }
  EXPECT_EQ(m_handset.CountReceived("$AppLoad"), 0);
  EXPECT_EQ(CountInFile(m_log, "Unsupported file download content: firmware"), 1);
}

// A Login "Refresh" sends the handset's Login again; another action and a
// keyValueResponse only get their Completion.
TEST_F(HandsetProgramTest, RefreshSendsTheLoginAgain) {
  StartLoggedIn();
  uint64_t from = m_qvs.LastSeq();
  ASSERT_TRUE(SendCompleted(qvn::sim::QvsLoginZml("refresh")));
  vlCommonClasses::CKeyValueResponseData response;
  response.SetId(0x601);
  response.objectName = "parameter";
  response.overallStatus = 200;
  ASSERT_TRUE(SendCompleted(response.ToString()));
  ASSERT_TRUE(SendCompleted(qvn::sim::QvsLoginZml("Refresh")));
  auto login = WaitForLogin("1.4", from);
  ASSERT_TRUE(login);
  // The Refresh's own Login is the first since the three requests.
  for (const QvsRecord& r : WithoutResends(m_qvs.Records()))
    if (r.seq > from && r.seq < login->seq) { EXPECT_NE(r.className, "Login") << r.zml; }
}

enum class StopBy { kSharedEvent, kSigterm };

class HandsetStopTest : public HandsetProgramTest, public ::testing::WithParamInterface<StopBy> {};

TEST_P(HandsetStopTest, StopsWithItsTeardown) {
  StartLoggedIn();
  auto shared = NamedEvent::Open(vlCommonClasses::kShutdownEventName);
  ASSERT_NE(shared, nullptr);
  if (GetParam() == StopBy::kSharedEvent)
    ASSERT_EQ(RunToEnd(QVN_EVENT_TOOL, {"set", vlCommonClasses::kShutdownEventName}), 0);
  else
    ASSERT_TRUE(m_running.Signal(SIGTERM));
  ExpectCleanEnd(m_running);
  EXPECT_EQ(shared->IsSet(), GetParam() == StopBy::kSharedEvent);
  const std::string log = ReadFile(m_log);
  EXPECT_LT(log.rfind("Application terminating..."), log.rfind("Application terminated"));
}

INSTANTIATE_TEST_SUITE_P(Ways, HandsetStopTest,
                         ::testing::Values(StopBy::kSharedEvent, StopBy::kSigterm),
                         [](const auto& info) {
                           return info.param == StopBy::kSharedEvent ? std::string("SharedEvent")
                                                                     : std::string("Sigterm");
                         });

TEST_F(HandsetProgramTest, SecondInstanceExitsAtOnceWritingOnlyItsStderrLine) {
  Start(m_running);
  ASSERT_NO_FATAL_FAILURE(ExpectSecondStartRefused());
  // The first instance logs on; the second wrote not a line of its own.
  EXPECT_EQ(CountInFile(m_log, "Tracker started"), 1);
  EXPECT_EQ(CountInFile(m_log, "Initializing Device Handler"), 1);
}

// With its UDP port taken the program cannot initialise its messaging: it
// says so in its log and on stderr and ends as a failed start, without having
// opened the handset's port.
TEST_F(HandsetProgramTest, PortTakenEndsTheProgram) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(10173);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  ChildProcess program;
  ASSERT_TRUE(program.Start(m_program, {}, m_env / "out0", m_env / "err0"));
  int status = -1;
  ASSERT_TRUE(program.WaitExit(kStartBoundMs, &status)) << Output(0);
  ::close(fd);
  EXPECT_EQ(status, vlCommonClasses::kExitStartFailed);
  EXPECT_EQ(ReadFile(m_env / "err0"), std::string("MXKSerialGtw: Failed to init ZKT: UDP port 10173: ") +
                                          strerror(EADDRINUSE) + "\n");
  EXPECT_EQ(CountInFile(m_log, "Invalid socket id, port occupied?"), 1) << Output(0);
  EXPECT_EQ(CountInFile(m_log, "Failed to init ZKT"), 1) << Output(0);
  EXPECT_EQ(CountInFile(m_log, kStarted), 0);
  EXPECT_EQ(m_handset.CountReceived("$ID"), 0) << "the handset's port was never opened";
}

// Every change under the settings key is applied at once: the handset is
// logged out and in again for each.
TEST_F(HandsetProgramTest, SettingsChangeIsAppliedAtOnce) {
  StartLoggedIn();
  const uint64_t from = m_qvs.LastSeq();
  ASSERT_EQ(reg::SetValue(reg::Root::kLocalMachine, kSettingsKey, "Other", reg::Value::Dword(1)),
            reg::Result::kOk);
  auto logout = WaitForRequest("Login", {"<Action>Logout</Action>"}, from);
  ASSERT_TRUE(logout) << Output(0);
  EXPECT_TRUE(WaitForLogin("1.4", logout->seq)) << Output(0);
}

// A first start without settings: "ComPort" is created (0, no port) before
// the settings are watched, so creating it is no change; setting it then
// opens the port at once and the handset logs in.
TEST_F(HandsetProgramTest, FirstStartWatchesTheSettingsItCreated) {
  ASSERT_EQ(reg::DeleteValue(reg::Root::kLocalMachine, kSettingsKey, "ComPort"), reg::Result::kOk);
  Start(m_running);
  reg::Value value;
  ASSERT_EQ(reg::QueryValue(reg::Root::kLocalMachine, kSettingsKey, "ComPort", &value),
            reg::Result::kOk)
      << "created before the start-up was through";
  EXPECT_EQ(value.data, (std::vector<uint8_t>{0, 0, 0, 0}));
  ASSERT_EQ(reg::SetValue(reg::Root::kLocalMachine, kSettingsKey, "ComPort",
                          reg::Value::Dword(kCom)),
            reg::Result::kOk);
  EXPECT_TRUE(WaitForLogin("1.4")) << Output(0);
}

}  // namespace
