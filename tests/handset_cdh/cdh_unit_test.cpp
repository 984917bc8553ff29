// The handset device handler's own rules, driven through its listener side
// over a scripted engine: login texts, the "no ID" endings, refused loads and
// endings that come while a load is being started, firmware files and their
// line checks, the default image.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <list>

#include "tests/handset_cdh/cdh_fixture.h"

namespace handset_cdh_test {
namespace {

// Every call as a short text; loads and dumps are refused unless `accept`
// says otherwise, and `during` runs inside a load's start.
class FakeEngine : public handset::IMXKSerialEngine {
 public:
  bool Start() override { return Add("start"); }
  void Stop() override { Add("stop"); }
  void OnConfigUpdate() override { Add("config"); }
  bool RequestAppVersion() override { return Add("version"); }
  bool RequestDataDump() override { return Add("dump") && accept; }
  bool StartDataLoad(const handset::CIntelHex& records) override { return Load("data load", records); }
  bool StartAppLoad(const handset::CIntelHex& records) override { return Load("app load", records); }

  bool accept = false;
  std::function<void()> during;
  std::vector<std::string> calls;

 private:
  bool Add(const std::string& call) {
    calls.push_back(call);
    return true;
  }
  bool Load(const std::string& call, const handset::CIntelHex& records) {
    std::list<std::string> lines;
    records.GetLines(lines);
    Add(call + " " + std::to_string(lines.size()));
    if (during) during();
    return accept;
  }
};

class CdhUnit : public CdhBase {
 protected:
  handset::CDH& MakeCdh() {
    m_cdh = std::make_unique<handset::CDH>(&m_sender, [this](handset::ICommunicationListener* l) {
      m_listener = l;
      auto engine = std::make_unique<FakeEngine>();
      m_engine = engine.get();
      return engine;
    });
    return *m_cdh;
  }
  // Known as handset 123 with version 1.4, whose definition is there.
  handset::CDH& MakeLoggedIn() {
    handset::CDH& cdh = MakeCdh();
    cdh.OnDeviceAdded("123", "2.1");
    cdh.OnAppVersion("1.4");
    return cdh;
  }

  handset::ICommunicationListener* m_listener = nullptr;
  FakeEngine* m_engine = nullptr;
};

TEST_F(CdhUnit, EngineIsMadeWithTheHandlerAsListenerAndFollowsItsLife) {
  handset::CDH& cdh = MakeCdh();
  EXPECT_EQ(m_listener, &cdh);
  cdh.Start();
  cdh.OnConfigUpdate();
  cdh.Stop();
  EXPECT_EQ(m_engine->calls, (std::vector<std::string>{"start", "config", "stop"}));
  EXPECT_EQ(LogCapture::Count("Initializing Communication"), 1);
}

struct LoginCase {
  const char* what;
  std::vector<std::string> steps;  // "added <id> <boot>", "version <v>", "refresh", "lost"
  std::vector<std::string> sent;
};

TEST_F(CdhUnit, LoginAndLogoutTexts) {
  const std::vector<LoginCase> table = {
      {"identification, then version",
       {"added 123 2.1", "version 1.4"},
       {"login 123|1.4 (Boot 2.1)|1.4"}},
      {"no version answer: no login", {"added 123 2.1"}, {}},
      {"the same identification again sends nothing",
       {"added 123 2.1", "version 1.4", "added 123 2.1", "added 777 9.9", "version 1.4"},
       {"login 123|1.4 (Boot 2.1)|1.4"}},
      {"a new version logs in again",
       {"added 123 2.1", "version 1.4", "version 1.5"},
       {"login 123|1.4 (Boot 2.1)|1.4", "login 123|1.5 (Boot 2.1)|1.5"}},
      {"refresh before the version", {"added 5 3.0", "refresh"}, {"login 5|N/A (Boot 3.0)|0.0"}},
      {"refresh resends the login",
       {"added 123 2.1", "version 1.4", "refresh"},
       {"login 123|1.4 (Boot 2.1)|1.4", "login 123|1.4 (Boot 2.1)|1.4"}},
      {"a version before the identification logs in with it",
       {"version 1.4", "added 123 2.1"},
       {"login 123|1.4 (Boot 2.1)|1.4"}},
      {"lost, then a new handset",
       {"added 123 2.1", "version 1.4", "lost", "refresh", "added 9 1.0", "version 2.0"},
       {"login 123|1.4 (Boot 2.1)|1.4", "logout 123", "login 9|2.0 (Boot 1.0)|2.0"}},
      {"lost with no handset sends nothing", {"lost"}, {}},
      // A handset the management service never heard of (its version never
      // came, so no Login went out) gets no Logout either.
      {"identified, never logged in: no logout", {"added 123 2.1", "lost"}, {}},
      {"logged out once, identified again without a version",
       {"added 123 2.1", "version 1.4", "lost", "added 123 2.1", "lost"},
       {"login 123|1.4 (Boot 2.1)|1.4", "logout 123"}},
  };
  for (const LoginCase& c : table) {
    m_sender.Clear();
    handset::CDH& cdh = MakeCdh();
    for (const std::string& step : c.steps) {
      const size_t blank = step.find(' ');
      const std::string verb = step.substr(0, blank);
      const std::string rest = blank == std::string::npos ? "" : step.substr(blank + 1);
      if (verb == "added") {
        const size_t second = rest.find(' ');
        cdh.OnDeviceAdded(rest.substr(0, second), rest.substr(second + 1));
      } else if (verb == "version") {
        cdh.OnAppVersion(rest);
      } else if (verb == "refresh") {
        cdh.RefreshLogins();
      } else if (verb == "lost") {
        cdh.RemoveAllDevices(handset::HandsetLoss::kSilent);
      }
    }
    EXPECT_EQ(m_sender.Events(), c.sent) << c.what;
  }
}

// A version that never came (its question ended unanswered) is asked again
// with the next identification of the same handset, until it comes; the
// Login follows it.
TEST_F(CdhUnit, VersionIsAskedAgainUntilItComes) {
  handset::CDH& cdh = MakeCdh();
  cdh.OnDeviceAdded("123", "2.1");
  cdh.OnAppVersionFailed();
  cdh.OnDeviceAdded("123", "2.1");
  cdh.OnDeviceAdded("123", "2.1");
  EXPECT_EQ(m_engine->calls, (std::vector<std::string>{"version", "version", "version"}));
  EXPECT_TRUE(m_sender.Events().empty());
  cdh.OnAppVersion("1.4");
  cdh.OnDeviceAdded("123", "2.1");
  EXPECT_EQ(m_engine->calls.size(), 3u);
  EXPECT_EQ(m_sender.Events(), std::vector<std::string>{kLogin});
}

// Each Logout is one INFO line naming the handset and why; a handset never
// logged in is only forgotten.
TEST_F(CdhUnit, EachLogoutSaysWhy) {
  using handset::HandsetLoss;
  const std::vector<std::pair<HandsetLoss, std::string>> table = {
      {HandsetLoss::kPortLost, "Handset 123 logged out: the port was lost"},
      {HandsetLoss::kSilent, "Handset 123 logged out: the line was silent for 6 s"},
      {HandsetLoss::kNotAnswering, "Handset 123 logged out: not answering as itself for 6 s"},
      {HandsetLoss::kReplaced, "Handset 123 logged out: replaced by another handset"},
  };
  for (const auto& [why, line] : table) {
    handset::CDH& cdh = MakeLoggedIn();
    cdh.RemoveAllDevices(why);
    EXPECT_EQ(LogCapture::Count(line, kLogInfo), 1) << line;
  }
  handset::CDH& cdh = MakeLoggedIn();
  cdh.OnConfigUpdate();
  EXPECT_EQ(LogCapture::Count("Handset 123 logged out: the settings changed", kLogInfo), 1);
  EXPECT_EQ(m_sender.Count("logout 123"), 5);
  EXPECT_EQ(LogCapture::Count(" logged out: "), 5);
  handset::CDH& never = MakeCdh();
  never.OnDeviceAdded("9", "1.0");
  never.RemoveAllDevices(HandsetLoss::kSilent);
  EXPECT_EQ(LogCapture::Count(" logged out: "), 5);
  EXPECT_EQ(LogCapture::Count("Handset 9 forgotten before its login: the line was silent for 6 s"), 1);
}

// A load ending or progress without a request is logged and sends nothing.
TEST_F(CdhUnit, EndingsWithoutRequestId) {
  handset::CDH& cdh = MakeCdh();
  const std::vector<std::pair<std::function<void()>, const char*>> table = {
      {[&] { cdh.OnParametersSet(); }, "Received OnParametersSet callback but have no ID!"},
      {[&] { cdh.OnParametersSetFailed(); },
       "Received OnParametersSetFailed callback but have no ID!"},
      {[&] { cdh.OnFirmwareUpdate(); }, "Received OnFirmwareUpdate callback but have no ID!"},
      {[&] { cdh.OnFirmwareUpdateFailed(); },
       "Received OnFirmwareUpdateFailed callback but have no ID!"},
      {[&] { cdh.OnFirmwareProgress(40); },
       "Received OnFirmwareProgress callback but have no ID!"},
  };
  for (const auto& [call, line] : table) {
    call();
    EXPECT_EQ(LogCapture::Count(line, kLogError), 1) << line;
  }
  EXPECT_TRUE(m_sender.Events().empty());
}

// When the engine refuses a load, the handler answers false and keeps no
// request id.
TEST_F(CdhUnit, LoadsTheEngineRefuses) {
  handset::CDH& cdh = MakeLoggedIn();
  const std::string fw = m_temp / "fw.hex";
  qvn::sim::WriteFile(fw, ":0100000041BE\r:00000001FF\r");
  EXPECT_FALSE(cdh.SetParameters(1, {{"Volume", "3"}}, false));
  EXPECT_FALSE(cdh.ResetParameters(2));
  EXPECT_FALSE(cdh.UpdateFirmware(3, fw));
  EXPECT_EQ(cdh.GetRequestId(), 0);
  EXPECT_EQ(m_sender.Events(), std::vector<std::string>{kLogin});
  EXPECT_EQ(m_engine->calls, (std::vector<std::string>{"version", "data load 2",
                                                       "data load 33", "app load 2"}));
  // Their endings, should any come, find no request.
  cdh.OnParametersSet();
  EXPECT_EQ(LogCapture::Count("Received OnParametersSet callback but have no ID!"), 1);
}

// A write or reset while no handset is logged in (none yet, identified but
// its version not come, or gone) is refused before any definition is looked
// for: no ERROR line, nothing asked of the engine. (With no version to look
// a definition up by, each wrote "Could not find mathing param def-file" and
// the folder searched at ERROR, as if a file were missing.)
TEST_F(CdhUnit, WritesWhileNoHandsetIsLoggedInAreRefusedWithoutAnErrorLine) {
  struct Case {
    const char* name;
    std::function<void(handset::CDH&)> before;
  };
  const std::vector<Case> cases = {
      {"none yet", [](handset::CDH&) {}},
      {"version not come", [](handset::CDH& cdh) { cdh.OnDeviceAdded("123", "2.1"); }},
      {"gone", [](handset::CDH& cdh) {
         cdh.OnDeviceAdded("123", "2.1");
         cdh.OnAppVersion("1.4");
         cdh.RemoveAllDevices(handset::HandsetLoss::kSilent);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handset::CDH& cdh = MakeCdh();
    c.before(cdh);
    m_engine->accept = true;
    m_engine->calls.clear();
    const int errors = LogCapture::Count("", kLogError);
    const int refusals = LogCapture::Count("refused: no handset is logged in", kLogDebug);
    EXPECT_FALSE(cdh.SetParameters(1, {{"Volume", "3"}}, false));
    EXPECT_FALSE(cdh.SetParameters(2, {{"Volume", "3"}}, true));
    EXPECT_FALSE(cdh.ResetParameters(3));
    EXPECT_EQ(cdh.GetRequestId(), 0);
    EXPECT_TRUE(m_engine->calls.empty());
    EXPECT_EQ(LogCapture::Count("", kLogError), errors);
    EXPECT_EQ(LogCapture::Count("refused: no handset is logged in", kLogDebug), refusals + 3);
    m_cdh.reset();
  }
}

// The engine may end a load, or report its progress, before the call that
// started it has returned: the request is found and answered once.
TEST_F(CdhUnit, LoadEndingWhileItIsStartedIsAnsweredOnce) {
  struct Case {
    const char* what;
    bool firmware;
    std::function<void(handset::ICommunicationListener&)> report;
    std::vector<std::string> sent;
  };
  const std::vector<Case> table = {
      {"parameters set", false, [](handset::ICommunicationListener& l) { l.OnParametersSet(); },
       {"response 7 ok"}},
      {"parameters failed", false,
       [](handset::ICommunicationListener& l) { l.OnParametersSetFailed(); },
       {"response 7 failed"}},
      {"firmware progress, then done", true,
       [](handset::ICommunicationListener& l) {
         l.OnFirmwareProgress(40);
         l.OnFirmwareUpdate();
       },
       {"download 7 progress 40", "download 7 success"}},
      {"firmware failed", true,
       [](handset::ICommunicationListener& l) { l.OnFirmwareUpdateFailed(); },
       {"download 7 failure"}},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.what);
    handset::CDH& cdh = MakeLoggedIn();
    m_sender.Clear();
    m_engine->accept = true;
    m_engine->during = [&] { c.report(*m_listener); };
    EXPECT_TRUE(c.firmware ? cdh.UpdateFirmwareContent(7, ":0100000041BE\r:00000001FF\r")
                           : cdh.SetParameters(7, {{"Volume", "3"}}, false));
    EXPECT_EQ(m_sender.Events(), c.sent);
    EXPECT_EQ(cdh.GetRequestId(), 0);
    EXPECT_EQ(LogCapture::Count("callback but have no ID!"), 0);
  }
}

struct FirmwareCase {
  const char* what;
  std::string content;
  const char* refusal;  // part of the reason; null when the file is accepted
};

std::string Lines(const std::vector<std::string>& lines, const std::string& end) {
  std::string text;
  for (const std::string& line : lines) text += line + end;
  return text;
}

// Every line is checked before anything is parsed; CR and LF both end a line.
TEST(CdhFirmware, LineChecks) {
  const std::string data = ":0100000041BE";
  const std::string eof = ":00000001FF";
  const std::vector<FirmwareCase> table = {
      {"CR line ends", Lines({data, eof}, "\r"), nullptr},
      {"LF line ends", Lines({data, eof}, "\n"), nullptr},
      {"CR LF line ends and blank lines", "\r\n" + Lines({data, "", eof}, "\r\n"), nullptr},
      {"no line end at all", data + "\r" + eof, nullptr},
      {"lower-case digits", Lines({":0100000041be", eof}, "\n"), nullptr},
      {"extended address records pass", Lines({":020000040000FA", ":0400000300001234B3", data, eof}, "\n"),
       nullptr},
      {"bad checksum", Lines({":0100000041BF", eof}, "\n"), "line 1: bad checksum"},
      {"not a hex digit", Lines({data, ":01000000G1BE", eof}, "\n"), "line 2: not a hex digit"},
      {"longer than its byte count", Lines({":010000004142BE", eof}, "\n"),
       "line 1: length does not match"},
      {"shorter than its byte count", Lines({":0200000041BD", eof}, "\n"),
       "line 1: length does not match"},
      {"odd length", Lines({":0100000041BE0", eof}, "\n"), "line 1: odd number"},
      {"too short", Lines({":00000001F", eof}, "\n"), "line 1: not a record"},
      {"no colon", Lines({"0100000041BE", eof}, "\n"), "line 1: not a record"},
      {"trailing blank", Lines({data + " ", eof}, "\n"), "line 1:"},
      {"record type 06", Lines({":00000006FA", eof}, "\n"), "line 1: unknown record type"},
      {"no end record", Lines({data}, "\n"), "no end-of-file record"},
      {"empty file", "", "no end-of-file record"},
  };
  for (const FirmwareCase& c : table) {
    handset::CIntelHex records;
    std::string reason;
    const bool ok = handset::CDH::ParseFirmware(c.content, records, &reason);
    if (!c.refusal) {
      EXPECT_TRUE(ok) << c.what << ": " << reason;
      continue;
    }
    EXPECT_FALSE(ok) << c.what;
    EXPECT_NE(reason.find(c.refusal), std::string::npos) << c.what << ": " << reason;
  }
}

// Records of types 02 to 05 go to the handset as they are, in file order,
// without line feeds.
TEST(CdhFirmware, OtherRecordTypesPassThrough) {
  handset::CIntelHex records;
  ASSERT_TRUE(handset::CDH::ParseFirmware(
      ":020000040000FA\r\n:0100000041BE\r\n:0400000300001234B3\r\n:00000001FF\r\n", records));
  std::list<std::string> lines;
  records.GetLines(lines);
  EXPECT_EQ(lines, (std::list<std::string>{":020000040000FA\r", ":0100000041BE\r",
                                           ":0400000300001234B3\r", ":00000001FF\r"}));
}

// Only a regular file of at most 16 MiB is read; a FIFO does not block.
TEST_F(CdhUnit, FirmwareFileKinds) {
  const std::string regular = m_temp / "fw.hex";
  qvn::sim::WriteFile(regular, ":00000001FF\r");
  const std::string fifo = m_temp / "fifo.hex";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = m_temp / "big.hex";
  const std::string limit = m_temp / "limit.hex";
  for (const auto& [path, size] : {std::make_pair(big, handset::CDH::kMaxFirmwareFileBytes + 1),
                                   std::make_pair(limit, handset::CDH::kMaxFirmwareFileBytes)}) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }
  const std::vector<std::pair<std::string, bool>> table = {
      {regular, true},  {limit, true},          {big, false},
      {fifo, false},    {m_temp.Path(), false}, {"/dev/null", false},
      {m_temp / "missing.hex", false},
  };
  for (const auto& [path, readable] : table) {
    std::string content;
    EXPECT_EQ(handset::CDH::ReadFirmwareFile(path, content), readable) << path;
    if (!readable) { EXPECT_TRUE(content.empty()) << path; }
  }
  std::string content;
  ASSERT_TRUE(handset::CDH::ReadFirmwareFile(regular, content));
  EXPECT_EQ(content, ":00000001FF\r");
}

// A write naming a parameter that was left out when its file was read (it
// lay outside the memory) would send an empty load: it is refused and the
// engine is not asked. "UserID" is never a value to write: a sparse write of
// nothing but the handset's own (a handset at its defaults, written back) is
// done as asked without a load; one of nothing but another name asks what no
// write can do, and is refused.
TEST_F(CdhUnit, WritesThatWouldWriteNothingAreRefused) {
  qvn::sim::WriteFile(m_defDir + "/left.def", R"(<parameter_def deviceType="Halvio Handset" protocolVersion="2" parameterVersion="3.0">
    <parameter><symbolicName>Volume</symbolicName><!--memoryAddress:0--><!--memoryLength:1-->
      <dataFormat><decimal defaultValue="5"/></dataFormat></parameter>
    <parameter><symbolicName>Over</symbolicName><!--memoryAddress:3FE--><!--memoryLength:4-->
      <dataFormat><hex defaultValue="00000000"/></dataFormat></parameter>
  </parameter_def>)" + std::string("<!--") + std::string(600, 'x') + "-->");
  handset::CDH& cdh = MakeCdh();
  cdh.OnDeviceAdded("123", "2.1");
  cdh.OnAppVersion("3.0");
  m_engine->accept = true;
  m_engine->calls.clear();
  struct Case {
    std::map<std::string, std::string> values;
    bool fullImage;
  };
  const std::vector<Case> refused = {
      {{{"Over", "AABBCCDD"}}, false}, {{{"Over", "AABBCCDD"}}, true},
      {{{"Volume", "1"}, {"Over", "AABBCCDD"}}, false},
      {{{"UserID", "123"}}, false}, {{{"UserID", "NEWNAME"}}, false},
  };
  m_sender.Clear();
  int requestId = 0;
  for (const Case& c : refused) {
    EXPECT_FALSE(cdh.SetParameters(++requestId, c.values, c.fullImage)) << requestId;
  }
  EXPECT_TRUE(m_engine->calls.empty());
  EXPECT_EQ(cdh.GetRequestId(), 0);
  EXPECT_TRUE(m_sender.Events().empty());
  EXPECT_EQ(LogCapture::Count(
                "Parameter write: UserID 'NEWNAME' is not the device's ('KWEL'); it is no value "
                "to write",
                kLogError),
            1);
  m_sender.Clear();
  // The handset's own "UserID" is no value: alone, or with nothing at all,
  // the write is answered done and the engine is not asked.
  EXPECT_TRUE(cdh.SetParameters(8, {{"UserID", "KWEL"}}, false));
  EXPECT_TRUE(cdh.SetParameters(9, {}, false));
  EXPECT_TRUE(m_engine->calls.empty());
  EXPECT_EQ(cdh.GetRequestId(), 0);
  EXPECT_EQ(m_sender.Events(), (std::vector<std::string>{"response 8 ok", "response 9 ok"}));
  EXPECT_EQ(LogCapture::Count("Parameter write refused: 'Over' is no parameter of the definition",
                              kLogError),
            3);
  // The defaults alone ("reset all" with no values) and a known value still go.
  EXPECT_TRUE(cdh.SetParameters(10, {}, true));
  cdh.OnParametersSet();
  EXPECT_TRUE(cdh.SetParameters(11, {{"Volume", "1"}}, false));
  cdh.OnParametersSet();
  EXPECT_TRUE(cdh.SetParameters(12, {{"Volume", "1"}, {"UserID", "KWEL"}}, false));
  cdh.OnParametersSet();
  EXPECT_TRUE(cdh.SetParameters(13, {{"Volume", "1"}, {"UserID", "123"}}, true));
  EXPECT_EQ(m_engine->calls, (std::vector<std::string>{"data load 33", "data load 2",
                                                       "data load 2", "data load 33"}));
  // Another device's "UserID" is named, in a line of its own; beside other
  // values it is passed over and they are written.
  EXPECT_EQ(LogCapture::Count(
                "Parameter write: UserID '123' is not the device's ('KWEL'); it is no value to write",
                kLogError),
            1);
  EXPECT_EQ(LogCapture::Count(
                "Parameter write: UserID '123' is not the device's ('KWEL'); it is no value to write",
                kLogInfo),
            1);
}

// A parameter whose bytes would run past the 1024-byte memory is left out of
// the definition (and logged), so not in the default image either; one that
// ends on the last byte is kept. A default longer than its parameter is named
// when the file is read and left out of the image rather than stored cut.
TEST_F(CdhUnit, DefaultImageStaysInsideTheMemory) {
  auto definition = CMXKParameterDefinition().ParseDefinition(R"(<parameter_def protocolVersion="2" parameterVersion="1.0">
    <parameter><symbolicName>Last</symbolicName><!--memoryAddress:3FC--><!--memoryLength:4-->
      <dataFormat><hex defaultValue="01020304"/></dataFormat></parameter>
    <parameter><symbolicName>Over</symbolicName><!--memoryAddress:3FE--><!--memoryLength:4-->
      <dataFormat><hex defaultValue="AABBCCDD"/></dataFormat></parameter>
    <parameter><symbolicName>Long</symbolicName><!--memoryAddress:10--><!--memoryLength:2-->
      <dataFormat><string defaultValue="much too long"/></dataFormat></parameter>
  </parameter_def>)");
  ASSERT_NE(definition, nullptr);
  const std::string image = handset::CDH::GetDefaultParameterData(*definition);
  std::string expected(handset::CDH::kImageSize, '\0');
  expected.replace(0x3FC, 4, "\x01\x02\x03\x04");
  EXPECT_EQ(image, expected);
  EXPECT_EQ(LogCapture::Count("parameter 'Long' cannot hold its default value 'much too long'",
                              kLogError),
            1);
  EXPECT_EQ(LogCapture::Count("parameter 'Over' at 0x3fe (4 bytes) lies outside the 1024-byte "
                              "parameter memory and is left out",
                              kLogError),
            1);
}

}  // namespace
}  // namespace handset_cdh_test
