// The handset device handler end to end with the simulated handset: login and
// logout, reads into named values, sparse and full writes, firmware updates,
// and requests running when the link is lost.
#include <sys/stat.h>

#include <functional>
#include <set>
#include <thread>

#include "handset_handler/ComPortHandler.h"
#include "sim/handset_id_answers.h"
#include "tests/support/wait_until.h"
#include "tests/handset_cdh/cdh_fixture.h"

namespace handset_cdh_test {
namespace {

using qvn::platform::testing::AdvanceClock;

class CdhSim : public CdhFixture {
 protected:
  // Lets the port's silence watch see the handset gone.
  static void PassSilence() { AdvanceClock(handset::CComPortHandler::kHandsetLostSilenceMs + 1000); }

  // The handset announces itself unasked (the "$ID" sent into the silence
  // stays pending, so the keep-alive sends no other for a while).
  void Announce() { ASSERT_TRUE(m_pty.Send("@KWEL:123 MXK 2.1\r")); }

  std::map<std::string, std::string> ReadAll(int n) {
    EXPECT_TRUE(m_cdh->GetParameters());
    EXPECT_TRUE(m_sender.WaitCount("values", n));
    return m_sender.Values();
  }
  // The record lines the program wrote after the last `command`.
  std::vector<std::string> RecordsAfter(const std::string& command) const {
    std::vector<std::string> out;
    for (const std::string& line : m_sim.Received()) {
      if (line == command)
        out.clear();
      else if (!line.empty() && line[0] == ':')
        out.push_back(line);
    }
    return out;
  }
  // As StartLoggedIn, keeping the engine at hand.
  handset::CDH& StartLoggedInWithEngine() {
    m_cdh = std::make_unique<handset::CDH>(&m_sender, [this](handset::ICommunicationListener* l) {
      auto engine = std::make_unique<handset::CMXKSerialCommunication>(l);
      m_engine = engine.get();
      return engine;
    });
    m_cdh->Start();
    EXPECT_TRUE(m_sender.WaitCount(kLogin));
    return *m_cdh;
  }
  // From here the clock moves only by the test's steps, with the link idle.
  void FreezeIdle() {
    namespace seam = qvn::platform::testing;
    seam::FreezeClock();
    ASSERT_TRUE(qvn::test::WaitUntil([&] {
      return m_engine->GetPendingCommand() == handset::kMXKNone &&
             m_engine->GetLinkState() == handset::kMXKLinkIdle;
    }));
    ASSERT_TRUE(seam::SettleClock());
  }

  handset::CMXKSerialCommunication* m_engine = nullptr;
};

// One login for the identification and version, none more for the
// identifications of every keep-alive.
TEST_F(CdhSim, LoginOnceOnIdentificationAndVersion) {
  StartLoggedIn();
  ASSERT_TRUE(m_sim.WaitReceived("$ID", 4));
  EXPECT_EQ(m_sender.Events(), std::vector<std::string>{kLogin});
  EXPECT_EQ(m_sim.CountReceived("$AppVersion"), 1);
  EXPECT_EQ(m_cdh->GetDeviceId(), "123");
  EXPECT_TRUE(LogCapture::Count("Send login: app=1.4 (Boot 2.1), param=1.4") >= 1);
}

// Silence logs the handset out, with a line that says why, and forgets it;
// when it talks again it is identified and logged in anew.
TEST_F(CdhSim, LogoutOnSilenceAndLoginAgain) {
  StartLoggedIn();
  m_sim.SetSilent(true);
  PassSilence();
  ASSERT_TRUE(m_sender.WaitCount("logout 123"));
  EXPECT_EQ(m_cdh->GetDeviceId(), "");
  EXPECT_EQ(m_cdh->GetSoftwareVersion(), "");
  EXPECT_EQ(LogCapture::Count("Handset 123 logged out: the line was silent for 6 s", kLogInfo), 1);
  ASSERT_TRUE(m_sim.WaitAllHeard());  // what was asked into the silence stays unanswered
  m_sim.SetSilent(false);
  Announce();
  ASSERT_TRUE(m_sender.WaitCount(kLogin, 2));
  EXPECT_EQ(m_sender.Events(), (std::vector<std::string>{kLogin, "logout 123", kLogin}));
}

// A settings change logs the handset out before the port is reopened.
TEST_F(CdhSim, SettingsChangeLogsOutAndReconnects) {
  handset::CDH& cdh = StartLoggedIn();
  cdh.OnConfigUpdate();
  EXPECT_EQ(m_sender.Count("logout 123"), 1);
  EXPECT_EQ(LogCapture::Count("Handset 123 logged out: the settings changed", kLogInfo), 1);
  ASSERT_TRUE(m_sender.WaitCount(kLogin, 2));
}

struct ReadCase {
  const char* what;
  std::vector<std::pair<size_t, std::vector<uint8_t>>> bytes;  // over the default image
  std::map<std::string, std::string> reported;
  const char* logged;  // a "set to default" line, or null
};

// Read values: defaults are not reported, values out of a decimal range are
// reported as the default (and logged), "UserID" is always "KWEL".
TEST_F(CdhSim, ReadAllIntoNamedValues) {
  const std::vector<ReadCase> table = {
      {"all defaults", {}, {{"UserID", "KWEL"}}, nullptr},
      {"changed values",
       {{0, {7}}, {0x10, {'H', 'i', 0, 0, 0, 0, 0, 0}}, {0x40, {0xDE, 0xAD, 0xBE, 0xEF}}},
       {{"Volume", "7"}, {"Name", "Hi"}, {"Key", "DEADBEEF"}, {"UserID", "KWEL"}},
       nullptr},
      {"two-byte decimal", {{2, {0x34, 0x03}}}, {{"RingDelay", "820"}, {"UserID", "KWEL"}}, nullptr},
      {"decimal above its range", {{0, {12}}}, {{"Volume", "5"}, {"UserID", "KWEL"}},
       "Parameter Volume: set to default"},
      {"outside the enum", {{4, {9}}}, {{"Mode", "1"}, {"UserID", "KWEL"}},
       "Parameter Mode: set to default"},
      {"range edge kept", {{0, {10}}, {4, {3}}}, {{"Volume", "10"}, {"Mode", "3"}, {"UserID", "KWEL"}},
       nullptr},
      {"no range, no check", {{5, {200}}}, {{"Counter", "200"}, {"UserID", "KWEL"}}, nullptr},
      {"last bytes of memory", {{0x3FE, {0x12, 0x34}}}, {{"Tail", "1234"}, {"UserID", "KWEL"}},
       nullptr},
  };
  StartLoggedIn();
  int n = 0;
  for (const ReadCase& c : table) {
    std::vector<uint8_t> image = SampleDefaultImage();
    for (const auto& [address, bytes] : c.bytes)
      std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<long>(address));
    m_sim.SetImage(image);
    const int before = c.logged ? LogCapture::Count(c.logged) : 0;
    EXPECT_EQ(ReadAll(++n), c.reported) << c.what;
    if (c.logged) { EXPECT_EQ(LogCapture::Count(c.logged), before + 1) << c.what; }
  }
}

// The default image's records as the handset dumps them, placed `shift`
// bytes further on; `damage`: the record at that address has a data byte
// changed under its old checksum; `skip`: the record at that address is left
// out. Then the end record.
std::string DumpRecordLines(uint32_t shift, int64_t damage, int64_t skip) {
  const std::vector<uint8_t> image = SampleDefaultImage();
  std::string text;
  for (uint32_t a = 0; a < image.size(); a += 32) {
    if (a == skip) continue;
    std::vector<uint8_t> bytes(image.begin() + a, image.begin() + a + 32);
    std::string line = qvn::sim::HandsetSim::DataRecord(a + shift, bytes.data(), bytes.size());
    if (a == damage) line[10] = line[10] == '0' ? '1' : '0';
    text += line + "\r";
  }
  return text + ":00000001FF\r";
}

struct DumpFaultCase {
  const char* what;
  std::function<void(qvn::sim::HandsetSim&)> fault;  // on the handset's own dump
  std::string lines;  // sent in place of the handset's dump when not empty
  bool read;          // the values are reported
  const char* logged;
  int naks;  // "$INAK" sent for the dump
};

// A record that arrives damaged is asked for again; the values are reported
// only when the dump carried every byte of every parameter. A dump that did
// not (an end record too early, a damaged record never sent again, records
// placed outside the memory), or in which a record never arrives sound, fails
// the read: nothing is reported.
TEST_F(CdhSim, DumpFaults) {
  const char* const kNotRead = "Failed to read parameters from device!";
  const std::vector<DumpFaultCase> table = {
      {"cut record sent again", [](qvn::sim::HandsetSim& h) { h.CorruptDumpRecord(1); }, "", true,
       nullptr, 1},
      {"byte changed under its checksum, sent again",
       [](qvn::sim::HandsetSim& h) { h.DamageDumpRecord(1); }, "", true,
       "Bad Intel Hex record received. Checksum", 1},
      {"end record after the first record",
       [](qvn::sim::HandsetSim& h) { h.EndDumpAfterRecord(1); }, "", false,
       "Parameter Key at 0x40, length 4, not in the dump received", 0},
      {"damaged record never sent again", nullptr, DumpRecordLines(0, 0x40, -1), false,
       "Parameter Key at 0x40, length 4, not in the dump received", 1},
      {"records outside the memory", nullptr, DumpRecordLines(0x400, -1, -1), false,
       "Parameter Counter at 0x5, length 1, not in the dump received", 0},
      {"the record of the last bytes missing", nullptr, DumpRecordLines(0, -1, 0x3E0), false,
       "Parameter Tail at 0x3fe, length 2, not in the dump received", 0},
      {"a record without a parameter missing", nullptr, DumpRecordLines(0, -1, 0x60), true,
       nullptr, 0},
      // A handset that never gets a record right would keep the dump, and the
      // read, running for good.
      {"record damaged every time it is sent",
       [](qvn::sim::HandsetSim& h) { h.DamageDumpRecordEveryTime(3); }, "", false,
       "Giving up the dump after 10 refused records in a row", 10},
      // Asked again at once for the first "@OK" only, else the read would
      // wait for good while the line answers.
      {"\"@OK\" to every \"$DataDump\"",
       [](qvn::sim::HandsetSim& h) { h.SetAnswers("$DataDump", {"@OK"}, true); }, "", false,
       "Resending command (2) after finishing MXK download.", 0},
  };
  StartLoggedIn();
  m_sim.SetImage(SampleDefaultImage());
  int reads = 0, failures = 0, dumps = 0;
  for (const DumpFaultCase& c : table) {
    SCOPED_TRACE(c.what);
    const int naks = m_sim.CountReceived("$INAK");
    const int logged = c.logged ? LogCapture::Count(c.logged) : 0;
    if (c.fault) c.fault(m_sim);
    m_sim.SetPassive(!c.lines.empty());
    ASSERT_TRUE(m_cdh->GetParameters());
    ASSERT_TRUE(m_sim.WaitReceived("$DataDump", ++dumps));
    if (!c.lines.empty()) {
      ASSERT_TRUE(m_pty.Send(c.lines));
    }
    if (c.read) {
      ASSERT_TRUE(m_sender.WaitCount("values", ++reads));
      EXPECT_EQ(m_sender.Values(), (std::map<std::string, std::string>{{"UserID", "KWEL"}}));
    } else {
      ASSERT_TRUE(LogCapture::Wait(kNotRead, ++failures));
    }
    EXPECT_EQ(m_sender.Count("values"), reads);
    EXPECT_EQ(LogCapture::Count(kNotRead), failures);
    if (c.logged) { EXPECT_EQ(LogCapture::Count(c.logged), logged + 1); }
    // The engine answered every record before it reported the dump's end,
    // but the one past the "$INAK"s it waits through.
    EXPECT_TRUE(m_sim.WaitReceived("$INAK", naks + c.naks));
    EXPECT_EQ(m_sim.CountReceived("$INAK"), naks + c.naks);
  }
  EXPECT_EQ(m_sim.CountReceived("$DataDump"), dumps + 1) << "the last asked again once";
  m_sim.SetPassive(false);
}

struct SwapCase {
  const char* name;
  bool reopen;           // the cable is pulled too, so the port is opened again
  const char* deviceId;  // of the handset plugged in
  const char* garbled;   // its first identification's device id, when garbled
  std::vector<std::string> events;  // sent to the management service after the first login
  // On the open line: what the handset plugged in answers to "$ID" before
  // it answers as itself (SetIdAnswers), from the first again for good when
  // `repeat`; `ticks` keep-alive ticks are stepped one by one on a stopped
  // clock before the read, each with one question.
  std::vector<std::string> answers = {};
  bool repeat = false;
  int ticks = 0;
  // Sent unasked by the handset between the write's end record and its "@OK".
  const char* beforeWriteEnd = nullptr;
  bool written = true;  // the write is answered done
  // On the open line, with ticks: the handset before leaves with a "$ID" of
  // the keep-alive unanswered, and the one plugged in answers this late
  // (real time) during the ticks.
  bool leavesAQuestion = false;
  int answerDelayMs = 0;
};

class CdhSwap : public CdhSim, public ::testing::WithParamInterface<SwapCase> {
 protected:
  void TearDown() override {
    m_cdh.reset();
    if (m_sim2) m_sim2->Stop();
    m_sim2.reset();
    m_pty2.reset();
    CdhSim::TearDown();
  }

  std::unique_ptr<qvn::sim::Pty> m_pty2;
  std::unique_ptr<qvn::sim::HandsetSim> m_sim2;
};

// One handset unplugged and another plugged in at once, before any silence
// rule runs: in a cradle whose cable stays in (the line stays open), or with
// the cable (the port is opened again). Another identity, confirmed by the
// answer to a question of its own, is logged out and the new handset logged
// in, read with its own values and written; the same one back stays logged
// in, also when its first identification comes garbled. A line that answers
// other ids that never confirm logs the handset out after the port's silence
// limit and nobody in, and is asked once a tick however fast it answers; a
// line whose answers cannot be read every other time keeps the handset
// logged in, and a read brings its values. The handset naming itself unasked
// at the end of a write leaves the write done; another id still ends it.
TEST_P(CdhSwap, HandsetSwappedAtOnce) {
  const SwapCase& c = GetParam();
  handset::CDH& cdh = StartLoggedInWithEngine();
  m_sim.SetImage(SampleDefaultImage());
  qvn::sim::Pty* line = &m_pty;
  if (c.reopen) {
    m_pty2 = std::make_unique<qvn::sim::Pty>();
    ASSERT_TRUE(m_pty2->Ok());
    line = m_pty2.get();
  }
  qvn::sim::HandsetSimOptions options;
  options.deviceId = c.deviceId;
  m_sim2 = std::make_unique<qvn::sim::HandsetSim>(*line, options);
  std::vector<uint8_t> image = SampleDefaultImage();
  image[0] = 7;  // Volume
  m_sim2->SetImage(image);
  if (c.garbled) m_sim2->AnswerNextIdAs(c.garbled);
  if (c.reopen) {
    ASSERT_TRUE(m_sim2->Start());
    // The new handset is behind the port before the old one goes, so the
    // port's first attempt to open again finds it.
    ASSERT_TRUE(m_pty2->LinkAsComPort(kCom));
    m_sim.Stop();
    m_pty.CloseMaster();
    ASSERT_TRUE(LogCapture::Wait("Serious problems reading from comport"));
  } else if (c.ticks > 0) {
    namespace seam = qvn::platform::testing;
    ASSERT_NO_FATAL_FAILURE(FreezeIdle());
    if (c.leavesAQuestion) {
      m_sim.SetSilent(true);
      const int asked = m_sim.CountReceived("$ID");
      ASSERT_TRUE(seam::AdvanceClockAndSettle(1000));
      ASSERT_TRUE(m_sim.WaitReceived("$ID", asked + 1));
    }
    m_sim.Stop();
    m_sim2->SetIdAnswers(c.answers, c.repeat);
    m_sim2->SetAnswerDelayMs(c.answerDelayMs);
    ASSERT_TRUE(m_sim2->Start());
    for (int tick = 1; tick <= c.ticks; ++tick) {
      ASSERT_TRUE(qvn::sim::StepKeepAlive(*m_engine)) << "tick " << tick;
      ASSERT_EQ(m_sim2->CountReceived("$ID"), tick) << "one question a tick; tick " << tick;
    }
    m_sim2->SetAnswerDelayMs(0);
    seam::ThawClock();
  } else {
    m_sim.Stop();
    ASSERT_TRUE(m_sim2->Start());
    AdvanceClock(1000);  // the next keep-alive
  }
  ASSERT_TRUE(m_sim2->WaitReceived("$ID"));

  std::vector<std::string> expected = {kLogin};
  expected.insert(expected.end(), c.events.begin(), c.events.end());
  if (!c.events.empty()) {
    ASSERT_TRUE(m_sender.WaitCount(c.events.back()));
  }
  // A read waits for the identification's answer to be handled.
  EXPECT_TRUE(cdh.GetParameters());
  ASSERT_TRUE(m_sender.WaitCount("values"));
  EXPECT_EQ(m_sender.Values(),
            (std::map<std::string, std::string>{{"Volume", "7"}, {"UserID", "KWEL"}}));
  EXPECT_EQ(cdh.GetDeviceId(), c.deviceId);
  if (c.beforeWriteEnd) m_sim2->SendBeforeLoadEnd(c.beforeWriteEnd);
  const std::string answer = c.written ? "response 61 ok" : "response 61 failed";
  ASSERT_TRUE(cdh.SetParameters(61, {{"Volume", "3"}}, false));
  ASSERT_TRUE(m_sender.WaitCount(answer));
  EXPECT_EQ(m_sim2->Image()[0], 3);
  expected.push_back("values");
  expected.push_back(answer);
  EXPECT_EQ(m_sender.Events(), expected);
}

const std::vector<std::string> kBackAfterTheSilenceLimit = {"logout 123",
                                                            "login 123|1.4 (Boot 2.1)|1.4"};

INSTANTIATE_TEST_SUITE_P(
    Identities, CdhSwap,
    ::testing::Values(
        SwapCase{"Another", true, "456", nullptr, {"logout 123", "login 456|1.4 (Boot 2.1)|1.4"}},
        SwapCase{"TheSameBack", true, "123", nullptr, {}},
        SwapCase{"TheSameBackGarbledOnce", true, "123", "1Z3", {}},
        SwapCase{"AnotherOnTheOpenLine", false, "456", nullptr,
                 {"logout 123", "login 456|1.4 (Boot 2.1)|1.4"}},
        SwapCase{"TheSameOnTheOpenLineGarbledOnce", false, "123", "1Z3", {}},
        // Ten answers, then two of the handset's own: the first is a
        // candidate since the handset before was taken as gone, the second
        // confirms it.
        SwapCase{"IdsThatAlternate", false, "123", nullptr, kBackAfterTheSilenceLimit,
                 qvn::sim::RepeatedAnswers({"@KWEL:777 MXK 2.1", "@KWEL:888 MXK 2.1"}, 5), false,
                 12},
        SwapCase{"IdsThatNeverRepeat", false, "123", nullptr, kBackAfterTheSilenceLimit,
                 qvn::sim::IdsThatNeverRepeat(10), false, 12},
        SwapCase{"OneCharacterGarbledInThreeAnswersOfTen", false, "123", nullptr, {},
                 qvn::sim::OneCharacterGarbled(), false, 30},
        SwapCase{"UnreadableAnswerEveryOther", false, "123", nullptr, {}, {"@KWEL_123", ""}, true,
                 12},
        SwapCase{"NoiseAnswerEveryOther", false, "123", nullptr, {}, {"@KW#L_123 HS 2.1", ""},
                 true, 12},
        SwapCase{"TheSameNamedUnaskedAtTheEndOfAWrite", false, "123", nullptr, {}, {}, false, 0,
                 "@KWEL:123 MXK 2.1"},
        SwapCase{"AnotherNamedUnaskedAtTheEndOfAWrite", false, "123", nullptr, {}, {}, false, 0,
                 "@KWEL:456 MXK 2.1", false},
        // Swapped while the keep-alive's question waits, on a line that
        // answers late: the question ends by its deadline, and the swap is
        // seen with the next two ticks' answers.
        SwapCase{"AnotherWhileAQuestionWaitsOnASlowLine", false, "456", nullptr,
                 {"logout 123", "login 456|1.4 (Boot 2.1)|1.4"}, {}, false, 2, nullptr, true, true,
                 300}),
    [](const ::testing::TestParamInfo<SwapCase>& info) { return std::string(info.param.name); });

// Its version question heard garbled at the start: asked again by its
// deadline, and the handset is logged in.
TEST_F(CdhSim, LoginComesThoughTheVersionQuestionWasMisheard) {
  m_sim.MishearNext("$AppVersion");
  StartCdh();
  ASSERT_TRUE(m_sender.WaitCount(kLogin));
  EXPECT_EQ(m_sim.CountReceived("~AppVersion"), 1);
  EXPECT_EQ(m_sender.Events(), std::vector<std::string>{kLogin});
}

struct GarbleCase {
  const char* name;
  std::function<void(qvn::sim::HandsetSim&)> fault;
  enum class Request { kNone, kRead, kWrite } request;
  // Per keep-alive tick on the stopped clock: 'q' a question the handset
  // answers; 'm' one it hears garbled, or leaves unanswered; 't' the one
  // that takes up the request held up by a line heard garbled (it then
  // completes).
  std::string ticks;
  std::vector<std::string> events;  // sent to the management service after the login
};

class CdhGarble : public CdhSim, public ::testing::WithParamInterface<GarbleCase> {};

// A question or answer garbled on the line, or a handset that leaves a
// question unanswered, costs a re-ask, never a Logout: the handset in the
// cradle stays logged in for many times the port's silence limit, and a
// read or write held up by it completes with its values or its answer.
TEST_P(CdhGarble, AMissedAnswerCostsAReaskNeverALogout) {
  namespace seam = qvn::platform::testing;
  const GarbleCase& c = GetParam();
  handset::CDH& cdh = StartLoggedInWithEngine();
  std::vector<uint8_t> image = SampleDefaultImage();
  image[0] = 7;  // Volume
  m_sim.SetImage(image);
  ASSERT_NO_FATAL_FAILURE(FreezeIdle());
  c.fault(m_sim);
  const auto misheard = [&] {
    int n = 0;
    for (const std::string& line : m_sim.Received())
      if (!line.empty() && line[0] == '~') ++n;
    return n;
  };
  std::string done;
  if (c.request == GarbleCase::Request::kRead) {
    ASSERT_TRUE(cdh.GetParameters());
    done = "values";
  } else if (c.request == GarbleCase::Request::kWrite) {
    ASSERT_TRUE(cdh.SetParameters(61, {{"Volume", "3"}}, false));
    done = "response 61 ok";
  }
  if (!done.empty()) {
    // Held up by the line heard garbled, or the answer garbled.
    ASSERT_TRUE(qvn::test::WaitUntil([&] {
      return misheard() > 0 || LogCapture::Count("Unkown data received") > 0;
    }));
    ASSERT_TRUE(seam::SettleClock());
    EXPECT_EQ(m_sender.Count(done), 0);
  }
  for (size_t tick = 0; tick < c.ticks.size(); ++tick) {
    SCOPED_TRACE("tick " + std::to_string(tick + 1));
    if (c.ticks[tick] == 'q') {
      ASSERT_TRUE(qvn::sim::StepKeepAlive(*m_engine));
    } else if (c.ticks[tick] == 'm') {
      const size_t heard = m_sim.Received().size();
      ASSERT_TRUE(seam::AdvanceClockAndSettle(1000));
      ASSERT_TRUE(m_sim.WaitUntil([&] { return m_sim.Received().size() > heard; }));
      ASSERT_TRUE(seam::SettleClock());
    } else {
      ASSERT_TRUE(seam::AdvanceClockAndSettle(1000));
      ASSERT_TRUE(m_sender.WaitCount(done));
      ASSERT_TRUE(qvn::test::WaitUntil(
          [&] { return m_engine->GetPendingCommand() == handset::kMXKNone; }));
      ASSERT_TRUE(seam::SettleClock());
    }
  }
  std::vector<std::string> expected = {kLogin};
  expected.insert(expected.end(), c.events.begin(), c.events.end());
  EXPECT_EQ(m_sender.Events(), expected);
  if (c.request == GarbleCase::Request::kRead) {
    EXPECT_EQ(m_sender.Values(),
              (std::map<std::string, std::string>{{"Volume", "7"}, {"UserID", "KWEL"}}));
  }
  if (c.request == GarbleCase::Request::kWrite) { EXPECT_EQ(m_sim.Image()[0], 3); }
}

const std::string kSevenAnswered(7, 'q');

INSTANTIATE_TEST_SUITE_P(
    Garbles, CdhGarble,
    ::testing::Values(
        GarbleCase{"IdMisheardOnce", [](qvn::sim::HandsetSim& h) { h.MishearNext("$ID"); },
                   GarbleCase::Request::kNone, "m" + kSevenAnswered, {}},
        GarbleCase{"EveryOtherIdUnanswered",
                   [](qvn::sim::HandsetSim& h) {
                     h.SetIdAnswers({qvn::sim::HandsetSim::kNoAnswer, ""}, true);
                   },
                   GarbleCase::Request::kNone, "mqmqmqmqmqmqmq", {}},
        GarbleCase{"DumpAcknowledgementMisheard",
                   [](qvn::sim::HandsetSim& h) { h.MishearNext("$IOK"); },
                   GarbleCase::Request::kRead, "t" + kSevenAnswered, {"values"}},
        GarbleCase{"DumpCommandMisheard",
                   [](qvn::sim::HandsetSim& h) { h.MishearNext("$DataDump"); },
                   GarbleCase::Request::kRead, "t" + kSevenAnswered, {"values"}},
        GarbleCase{"LoadCommandMisheard",
                   [](qvn::sim::HandsetSim& h) { h.MishearNext("$DataLoad"); },
                   GarbleCase::Request::kWrite, "t" + kSevenAnswered, {"response 61 ok"}},
        GarbleCase{"LoadRecordMisheard", [](qvn::sim::HandsetSim& h) { h.MishearNext(":"); },
                   GarbleCase::Request::kWrite, "t" + kSevenAnswered, {"response 61 ok"}},
        GarbleCase{"LoadOkGarbled",
                   [](qvn::sim::HandsetSim& h) { h.GarbleNextAnswer("@OK", "x0K"); },
                   GarbleCase::Request::kWrite, "t" + kSevenAnswered, {"response 61 ok"}},
        // The "@OK" to the end record garbled: the handset, done, does not
        // take the end record again. The write is answered failed (though
        // taken) after two re-asks, and the keep-alive's "$ID" comes before
        // the line has been silent for the port's limit.
        GarbleCase{"LoadLastOkGarbled",
                   [](qvn::sim::HandsetSim& h) { h.GarbleNextAnswer("@OK", "x0K", 2); },
                   GarbleCase::Request::kWrite, "mmq" + kSevenAnswered, {"response 61 failed"}}),
    [](const ::testing::TestParamInfo<GarbleCase>& info) { return std::string(info.param.name); });

// Only the given parameters' bytes go out, each at its own address.
TEST_F(CdhSim, SparseWriteReachesTheHandsetMemory) {
  std::vector<uint8_t> image(handset::CDH::kImageSize, 0xEE);
  m_sim.SetImage(image);
  handset::CDH& cdh = StartLoggedIn();
  ASSERT_TRUE(cdh.SetParameters(11, {{"Volume", "9"}, {"Name", "Hi"}, {"Tail", "0102"}}, false));
  ASSERT_TRUE(m_sender.WaitCount("response 11 ok"));
  EXPECT_EQ(cdh.GetRequestId(), 0);

  image[0] = 9;
  std::fill(image.begin() + 0x10, image.begin() + 0x20, 0);
  image[0x10] = 'H';
  image[0x11] = 'i';
  image[0x3FE] = 0x01;
  image[0x3FF] = 0x02;
  EXPECT_EQ(m_sim.Image(), image);
  const std::vector<std::string> records = RecordsAfter("$DataLoad");
  ASSERT_EQ(records.size(), 4u);  // Name, Tail, Volume, end record
  EXPECT_EQ(records[0].substr(0, 7), ":100010");
  EXPECT_EQ(records[1].substr(0, 7), ":0203FE");
  EXPECT_EQ(records[2].substr(0, 7), ":010000");
  EXPECT_EQ(records[3], ":00000001FF");
}

// A full image ("reset all" with values) writes all 1024 bytes: the defaults
// with the given values over them; a reset writes the defaults alone.
TEST_F(CdhSim, FullWriteAndResetReachTheHandsetMemory) {
  m_sim.SetImage(std::vector<uint8_t>(handset::CDH::kImageSize, 0xEE));
  handset::CDH& cdh = StartLoggedIn();
  ASSERT_TRUE(cdh.SetParameters(12, {{"Volume", "3"}, {"Key", "CAFE0000"}}, true));
  ASSERT_TRUE(m_sender.WaitCount("response 12 ok"));
  std::vector<uint8_t> expected = SampleDefaultImage();
  expected[0] = 3;
  expected[0x40] = 0xCA;
  expected[0x41] = 0xFE;
  EXPECT_EQ(m_sim.Image(), expected);
  EXPECT_EQ(RecordsAfter("$DataLoad").size(), 33u);

  ASSERT_TRUE(cdh.ResetParameters(13));
  ASSERT_TRUE(m_sender.WaitCount("response 13 ok"));
  EXPECT_EQ(m_sim.Image(), SampleDefaultImage());
  EXPECT_EQ(m_sender.EventsStartingWith("response"),
            (std::vector<std::string>{"response 12 ok", "response 13 ok"}));
}

// A write with a value the handset cannot hold as written, or naming a
// parameter its definition does not have, is refused whole, sparse or full:
// nothing goes to the handset, whose memory stays as it was.
TEST_F(CdhSim, WriteWithAValueThatCannotBeEncodedSendsNothing) {
  std::vector<uint8_t> image(handset::CDH::kImageSize, 0xEE);
  m_sim.SetImage(image);
  handset::CDH& cdh = StartLoggedIn();
  const std::vector<std::map<std::string, std::string>> refused = {
      {{"Volume", "11"}},  {{"Volume", "-1"}},   {{"Volume", "abc"}},
      {{"Volume", "4294967303"}}, {{"Mode", "4"}}, {{"Mode", "0"}},
      {{"Key", "ZZZZ"}},   {{"Key", "-1"}},      {{"Key", "123456789A"}},
      {{"Key", "CAFE"}},  // filled up behind, it would read back as CAFE0000
      {{"Volume", "3"}, {"Key", "ZZZZ"}},  // one bad value spoils the others
      {{"Unknown", "1"}},  {{"Volume", "3"}, {"Unknown", "1"}},
      {{"Name", "ab\xE2\x82\xAC"}},  // the euro sign is not Latin-1
  };
  int requestId = 20;
  for (const auto& values : refused) {
    for (const bool full : {false, true}) {
      EXPECT_FALSE(cdh.SetParameters(++requestId, values, full))
          << values.begin()->first << "=" << values.begin()->second << (full ? " full" : "");
    }
  }
  EXPECT_EQ(cdh.GetRequestId(), 0);
  EXPECT_EQ(LogCapture::Count("Parameter write refused", kLogError), 2 * static_cast<int>(refused.size()));

  // The next good write is the first and only load the handset sees.
  ASSERT_TRUE(cdh.SetParameters(40, {{"Volume", "10"}}, false));
  ASSERT_TRUE(m_sender.WaitCount("response 40 ok"));
  EXPECT_EQ(m_sim.CountReceived("$DataLoad"), 1);
  image[0] = 10;
  EXPECT_EQ(m_sim.Image(), image);
  EXPECT_EQ(m_sender.EventsStartingWith("response"), std::vector<std::string>{"response 40 ok"});
}

// A management service that writes back what it read names "UserID" as the
// read reported it: it is no value, and the rest is written, sparse or as a
// full image, leaving the handset's memory as it was.
TEST_F(CdhSim, ValuesReadAreWrittenBackAsRead) {
  std::vector<uint8_t> image = SampleDefaultImage();
  image[0] = 7;
  image[5] = 200;
  std::fill(image.begin() + 0x10, image.begin() + 0x20, 0);
  image[0x10] = 'H';
  image[0x11] = 'i';
  const std::vector<uint8_t> key = {0xDE, 0xAD, 0xBE, 0xEF};
  std::copy(key.begin(), key.end(), image.begin() + 0x40);
  m_sim.SetImage(image);
  handset::CDH& cdh = StartLoggedIn();
  const std::map<std::string, std::string> read = ReadAll(1);
  EXPECT_EQ(read, (std::map<std::string, std::string>{{"Counter", "200"},
                                                      {"Key", "DEADBEEF"},
                                                      {"Name", "Hi"},
                                                      {"UserID", "KWEL"},
                                                      {"Volume", "7"}}));
  ASSERT_TRUE(cdh.SetParameters(80, read, false));
  ASSERT_TRUE(m_sender.WaitCount("response 80 ok"));
  EXPECT_EQ(RecordsAfter("$DataLoad").size(), 5u);  // four values and the end record
  ASSERT_TRUE(cdh.SetParameters(81, read, true));
  ASSERT_TRUE(m_sender.WaitCount("response 81 ok"));
  EXPECT_EQ(m_sim.Image(), image);
  EXPECT_EQ(ReadAll(2), read);
}

// The handset's strings are Latin-1 and its decimals signed where their
// limits allow negative values (unsigned where that reading lies within
// them, so -5..200 keeps 200, and 4 bytes hold 0..4294967295 whole): what is
// written reads back as written, and whatever bytes its memory holds reach
// the management service as UTF-8.
TEST_F(CdhSim, SignedAndLatin1ValuesReadBackAsWritten) {
  // Padded past the 512 bytes the listing reads.
  qvn::sim::WriteFile(m_defDir + "/signed.def", R"(<parameter_def deviceType="Halvio Handset" protocolVersion="2" parameterVersion="7.0">
    <parameter><symbolicName>Trim</symbolicName><!--memoryAddress:0--><!--memoryLength:1-->
      <dataFormat><decimal defaultValue="0"><decimalPresentation minValue="-5" maxValue="5"/></decimal></dataFormat></parameter>
    <parameter><symbolicName>Sign</symbolicName><!--memoryAddress:1--><!--memoryLength:1-->
      <dataFormat><decimal defaultValue="0"><enumPresentation><element>-1</element><element>1</element></enumPresentation></decimal></dataFormat></parameter>
    <parameter><symbolicName>Name</symbolicName><!--memoryAddress:2--><!--memoryLength:4-->
      <dataFormat><string defaultValue=""/></dataFormat></parameter>
    <parameter><symbolicName>Level</symbolicName><!--memoryAddress:6--><!--memoryLength:1-->
      <dataFormat><decimal defaultValue="0"><decimalPresentation minValue="-5" maxValue="200"/></decimal></dataFormat></parameter>
    <parameter><symbolicName>Count</symbolicName><!--memoryAddress:7--><!--memoryLength:4-->
      <dataFormat><decimal defaultValue="0"><decimalPresentation minValue="0" maxValue="4294967295"/></decimal></dataFormat></parameter>
  </parameter_def>)" + std::string("<!--") + std::string(600, 'x') + "-->");
  m_sim.SetImage(std::vector<uint8_t>(handset::CDH::kImageSize, 0));
  m_sim.SetAppVersion("7.0");
  handset::CDH& cdh = StartCdh();
  ASSERT_TRUE(m_sender.WaitCount("login 123|7.0 (Boot 2.1)|7.0"));
  struct Case {
    std::map<std::string, std::string> written;
    std::vector<uint8_t> bytes;  // at 0
  };
  const std::vector<Case> table = {
      {{{"Trim", "-3"}, {"Sign", "-1"}, {"Name", "\xC3\xA9t\xC3\xA9"}, {"Level", "200"},
        {"Count", "4294967295"}},
       {0xFD, 0xFF, 0xE9, 't', 0xE9, 0, 0xC8, 0xFF, 0xFF, 0xFF, 0xFF}},
      {{{"Trim", "-5"}, {"Sign", "1"}, {"Name", "ab\xC3\xBF\xC3\xA0"}, {"Level", "-3"},
        {"Count", "2147483648"}},
       {0xFB, 1, 'a', 'b', 0xFF, 0xE0, 0xFD, 0, 0, 0, 0x80}},
      {{{"Trim", "5"}, {"Sign", "-1"}, {"Name", "A"}, {"Level", "-5"}, {"Count", "1"}},
       {5, 0xFF, 'A', 0, 0, 0, 0xFB, 1, 0, 0, 0}},
  };
  int requestId = 70, reads = 0;
  for (const Case& c : table) {
    ASSERT_TRUE(cdh.SetParameters(++requestId, c.written, false));
    ASSERT_TRUE(m_sender.WaitCount("response " + std::to_string(requestId) + " ok"));
    const std::vector<uint8_t> image = m_sim.Image();
    EXPECT_EQ(std::vector<uint8_t>(image.begin(), image.begin() + 11), c.bytes);
    std::map<std::string, std::string> expected = c.written;
    expected["UserID"] = "KWEL";
    EXPECT_EQ(ReadAll(++reads), expected);
  }
  EXPECT_EQ(LogCapture::Count("set to default"), 0);

  // Bytes no write of this program stored: Latin-1, half a UTF-8 character.
  const std::vector<std::pair<std::vector<uint8_t>, std::string>> held = {
      {{0xE9, 0xE9, 0xE9, 0xE9}, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
      {{'a', 'b', 0xE2, 0x82}, "ab\xC3\xA2\xC2\x82"},
  };
  for (const auto& [bytes, text] : held) {
    std::vector<uint8_t> image(handset::CDH::kImageSize, 0);
    std::copy(bytes.begin(), bytes.end(), image.begin() + 2);
    m_sim.SetImage(image);
    EXPECT_EQ(ReadAll(++reads), (std::map<std::string, std::string>{{"Name", text}, {"UserID", "KWEL"}}));
  }
}

// Without a definition for the handset's version nothing is written or read.
TEST_F(CdhSim, NoDefinitionForTheVersion) {
  m_sim.SetAppVersion("9.9");
  handset::CDH& cdh = StartCdh();
  ASSERT_TRUE(m_sender.WaitCount("login 123|9.9 (Boot 2.1)|9.9"));
  EXPECT_FALSE(cdh.SetParameters(1, {{"Volume", "3"}}, false));
  EXPECT_EQ(LogCapture::Count("Could not find mathing param def-file", kLogError), 1);
  EXPECT_FALSE(cdh.ResetParameters(2));
  EXPECT_EQ(LogCapture::Count("Could not find matching param def-file", kLogError), 1);
  EXPECT_EQ(cdh.GetRequestId(), 0);
  ASSERT_TRUE(cdh.GetParameters());
  EXPECT_TRUE(LogCapture::Wait("Failed to read parameters from device!"));
  EXPECT_EQ(LogCapture::Count("Could not find mathing param def-file", kLogError), 2);
  // Each of the three names the folder the definition was looked for in.
  EXPECT_EQ(LogCapture::Count("Searched for parameter definition files (*.def) in " + m_defDir,
                              kLogError),
            3);
  EXPECT_EQ(m_sender.Count("values"), 0);
  EXPECT_EQ(m_sim.CountReceived("$DataLoad"), 0);
}

std::string Record(uint32_t address, const std::vector<uint8_t>& bytes) {
  return qvn::sim::HandsetSim::DataRecord(address, bytes.data(), bytes.size());
}

// A firmware file with CR LF line ends and an extended-address record: every
// line goes out once ("@NAK" makes one go twice), progress is reported once
// per percentage, rising from 0, then success, then the new version's login.
TEST_F(CdhSim, FirmwareUpdateWithProgressAndOneResend) {
  std::vector<std::string> lines = {":020000040000FA"};
  for (uint32_t i = 0; i < 150; ++i)
    lines.push_back(Record(i * 16, std::vector<uint8_t>(16, static_cast<uint8_t>(i))));
  std::string file;
  for (const std::string& line : lines) file += line + "\r\n";
  file += ":00000001FF\r\n";
  const std::string path = m_temp / "fw.hex";
  qvn::sim::WriteFile(path, file);

  handset::CDH& cdh = StartLoggedIn();
  m_sim.NakRecord(5);
  m_sim.SetAppVersion("1.5");
  ASSERT_TRUE(cdh.UpdateFirmware(21, path));
  ASSERT_TRUE(m_sender.WaitCount("download 21 success"));
  ASSERT_TRUE(m_sender.WaitCount("login 123|1.5 (Boot 2.1)|1.5"));

  lines.push_back(":00000001FF");
  EXPECT_EQ(m_sim.FirmwareLines(), lines);
  EXPECT_EQ(m_sim.CountReceived(lines[4]), 2) << "the record after \"@NAK\" goes twice";
  EXPECT_EQ(LogCapture::Count("NAK received"), 1);

  // 152 lines: percentages i*100/152 for i = 0..151, each reported once.
  std::vector<std::string> expected;
  std::set<int> seen;
  for (int i = 0; i < 152; ++i)
    if (seen.insert(i * 100 / 152).second)
      expected.push_back("download 21 progress " + std::to_string(i * 100 / 152));
  expected.push_back("download 21 success");
  EXPECT_EQ(m_sender.EventsStartingWith("download"), expected);
  EXPECT_EQ(cdh.GetRequestId(), 0);
}

// A firmware file that cannot be loaded starts nothing and reports nothing.
TEST_F(CdhSim, RefusedFirmwareSendsNothing) {
  handset::CDH& cdh = StartLoggedIn();
  const std::string bad = m_temp / "bad.hex";
  qvn::sim::WriteFile(bad, ":0100000041BF\r:00000001FF\r");  // wrong checksum
  EXPECT_FALSE(cdh.UpdateFirmware(31, bad));
  EXPECT_FALSE(cdh.UpdateFirmware(32, m_temp / "missing.hex"));
  EXPECT_EQ(m_sim.CountReceived("$AppLoad"), 0);
  EXPECT_EQ(m_sender.EventsStartingWith("download"), std::vector<std::string>{});
  EXPECT_EQ(cdh.GetRequestId(), 0);
}

enum class Running { kRead, kWrite, kFirmware };

class CdhLinkLoss : public CdhSim, public ::testing::WithParamInterface<Running> {};

// The link goes while a request runs: the request is answered as failed, once,
// before the handset is logged out; when the handset talks again it logs in
// anew at once, with nothing more to answer.
TEST_P(CdhLinkLoss, RunningRequestIsAnsweredFailedFirst) {
  handset::CDH& cdh = StartLoggedIn();
  m_sim.SetPassive(true);  // the handset takes the command and answers nothing more
  const std::string fw = m_temp / "fw.hex";
  qvn::sim::WriteFile(fw, Record(0, {1, 2, 3}) + "\r:00000001FF\r");
  std::string failed;
  switch (GetParam()) {
    case Running::kRead:
      ASSERT_TRUE(cdh.GetParameters());
      ASSERT_TRUE(m_sim.WaitReceived("$DataDump"));
      break;
    case Running::kWrite:
      ASSERT_TRUE(cdh.SetParameters(41, {{"Volume", "2"}}, true));
      ASSERT_TRUE(m_sim.WaitReceived("$DataLoad"));
      failed = "response 41 failed";
      break;
    case Running::kFirmware:
      ASSERT_TRUE(cdh.UpdateFirmware(42, fw));
      ASSERT_TRUE(m_sim.WaitReceived("$AppLoad"));
      failed = "download 42 failure";
      break;
  }
  m_sim.SetSilent(true);
  PassSilence();
  ASSERT_TRUE(m_sender.WaitCount("logout 123"));
  std::vector<std::string> expected = {kLogin};
  if (!failed.empty()) expected.push_back(failed);
  expected.push_back("logout 123");
  EXPECT_EQ(m_sender.Events(), expected);
  EXPECT_EQ(cdh.GetRequestId(), 0);
  if (GetParam() == Running::kRead) {
    EXPECT_EQ(LogCapture::Count("Failed to read parameters from device!", kLogError), 1);
  }

  // Back again: the load ended with the loss, so the identification finds
  // nothing pending and no second report of it comes.
  ASSERT_TRUE(m_sim.WaitAllHeard());  // what was asked into the silence stays unanswered
  m_sim.SetSilent(false);
  Announce();
  ASSERT_TRUE(m_sender.WaitCount(kLogin, 2));
  EXPECT_EQ(LogCapture::Count("callback but have no ID!"), 0);
  EXPECT_EQ(m_sender.Count(failed.empty() ? "values" : failed), failed.empty() ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Requests, CdhLinkLoss,
                         ::testing::Values(Running::kRead, Running::kWrite, Running::kFirmware));

// A second load while the first one's ending has not come is refused, and the
// first keeps its answer.
TEST_F(CdhSim, SecondLoadWhileOneRunsIsRefused) {
  handset::CDH& cdh = StartLoggedIn();
  m_sim.SetPassive(true);
  ASSERT_TRUE(cdh.SetParameters(51, {{"Volume", "2"}}, false));
  ASSERT_TRUE(m_sim.WaitReceived("$DataLoad"));
  EXPECT_FALSE(cdh.SetParameters(52, {{"Volume", "3"}}, false));
  EXPECT_FALSE(cdh.ResetParameters(53));
  EXPECT_EQ(cdh.GetRequestId(), 51);
  // The handset finishes the first load by hand: "@OK" to the command, the
  // record and the end record.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(m_pty.Send("@OK\r"));
    if (i < 2) { ASSERT_TRUE(m_sim.WaitUntil([&] { return RecordsAfter("$DataLoad").size() > size_t(i); })); }
  }
  ASSERT_TRUE(m_sender.WaitCount("response 51 ok"));
  EXPECT_EQ(m_sender.EventsStartingWith("response"), std::vector<std::string>{"response 51 ok"});
}

// A load still running when the handler stops can never end: it is answered
// as failed, a write with a failed response and a download with a failure.
TEST_F(CdhSim, StopAnswersARunningLoadAsFailed) {
  const std::string fw = m_temp / "fw.hex";
  qvn::sim::WriteFile(fw, ":0400000001020304F2\r:00000001FF\r");
  for (bool firmware : {false, true}) {
    handset::CDH& cdh = StartLoggedIn();
    m_sim.SetPassive(true);  // the handset never answers the load
    if (firmware) {
      ASSERT_TRUE(cdh.UpdateFirmware(62, fw));
      ASSERT_TRUE(m_sim.WaitReceived("$AppLoad"));
    } else {
      ASSERT_TRUE(cdh.SetParameters(61, {{"Volume", "2"}}, false));
      ASSERT_TRUE(m_sim.WaitReceived("$DataLoad"));
    }
    cdh.Stop();
    EXPECT_EQ(m_sender.Count(firmware ? "download 62 failure" : "response 61 failed"), 1);
    EXPECT_EQ(cdh.GetRequestId(), 0);
    EXPECT_EQ(LogCapture::Count(firmware ? "Stopping: request 62 answered as failed"
                                         : "Stopping: request 61 answered as failed"),
              1);
    m_cdh.reset();
    m_sim.SetPassive(false);
    m_sender.Clear();
  }
}

}  // namespace
}  // namespace handset_cdh_test
