// The handset serial engine against recorded exchanges with the handset:
// identification and a parameter dump with one damaged record sent again,
// and a firmware load with one record refused once. Each transcript was
// recorded once from the simulated handset (the disabled Record tests) and
// is replayed here through the fake port, with the listener's reports.
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/CircularBuffer.h"
#include "common/Registry.h"
#include "handset_handler/ICommunicationListener.h"
#include "handset_handler/IntelHex.h"
#include "handset_handler/MXKSerialCommunication.h"
#include "sim/handset.h"
#include "sim/pty.h"
#include "sim/handset_recording_listener.h"
#include "tests/transcripts/transcript_fixture.h"

namespace {

using qvn::test::TranscriptStep;

// Every report as one text; a parameter image with its bytes.
using HandsetReports = qvn::sim::HandsetRecordingListener;
constexpr int kReportBoundMs = 30000;

class HandsetTranscriptTest : public qvn::test::TranscriptFixture {
 protected:
  void SetUp() override {
    TranscriptFixture::SetUp();
    CRegistry(HKEY_LOCAL_MACHINE, handset::CMXKSerialCommunication::kSettingsKey)
        .SetDword("ComPort", 7);
  }
  void TearDown() override {
    m_engine.reset();
    TranscriptFixture::TearDown();
  }

  void StartEngine() override {
    m_engine = std::make_unique<handset::CMXKSerialCommunication>(
        &m_reports, std::make_unique<qvn::platform::testing::FakeSerialPort>(&m_line));
    ASSERT_TRUE(m_engine->Start());
  }
  // "dump": the device handler asks for the parameters; "appload <record
  // lines>": it loads this firmware.
  bool Act(const std::string& action) override {
    if (action == "dump") return m_engine->RequestDataDump();
    if (action.rfind("appload ", 0) == 0) {
      handset::CIntelHex firmware;
      std::istringstream lines(action.substr(8));
      std::string line;
      while (lines >> line) firmware.Parse(line);
      return m_engine->StartAppLoad(firmware);
    }
    ADD_FAILURE() << "unknown action " << action;
    return false;
  }
  std::vector<std::string> Reports() const override { return m_reports.Events(); }

  // Records one exchange with the simulated handset into the named
  // transcript; `prepare` sets the handset up, `run` drives the exchange once
  // the handset is known, noting its actions in the recorder.
  void Record(const char* file, const char* heading,
              const std::function<void(qvn::sim::HandsetSim&)>& prepare,
              const std::function<void(qvn::test::TranscriptRecorder&)>& run) {
    if (!Recording()) GTEST_SKIP() << "QVN_RECORD_TRANSCRIPTS is not set";
    qvn::sim::Pty pty;
    ASSERT_TRUE(pty.Ok());
    qvn::sim::HandsetSim sim(pty);
    std::vector<uint8_t> image(qvn::sim::HandsetSim::kImageSize);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 11 + 5);
    sim.SetImage(image);
    prepare(sim);
    ASSERT_TRUE(sim.Start());
    qvn::test::TranscriptRecorder recorder;
    auto events = [this] { return m_reports.Events(); };
    {
      qvn::test::SerialBridge bridge(&m_line, pty.SlavePath(), &recorder, events);
      ASSERT_TRUE(bridge.Ok());
      StartEngine();
      ASSERT_TRUE(m_reports.WaitCount("added 123 2.1", 1, kReportBoundMs));
      recorder.NoteEvents(m_reports.Events());
      run(recorder);
      SaveRecording(recorder, events, file, heading);
      m_engine.reset();
    }
    sim.Stop();
  }
  // Notes the action, then carries it out.
  void RecordAction(qvn::test::TranscriptRecorder& recorder, const std::string& action) {
    recorder.Add(TranscriptStep::kAction, action);
    ASSERT_TRUE(Act(action));
  }

  HandsetReports m_reports{HandsetReports::Images::kInReports};
  std::unique_ptr<handset::CMXKSerialCommunication> m_engine;
};

TEST_F(HandsetTranscriptTest, IdentifyAndDumpWithOneRecordSentAgain) {
  Replay("handset_dump.txt");
}

TEST_F(HandsetTranscriptTest, FirmwareLoadWithOneRecordRefusedOnce) {
  Replay("handset_firmware_load.txt");
}

// Recording (see TranscriptFixture::Recording) writes the transcripts anew.
TEST_F(HandsetTranscriptTest, DISABLED_RecordIdentifyAndDump) {
  Record("handset_dump.txt",
         "The handset program identifies handset 123 (boot 2.1) and dumps its 1024-byte\n"
         "parameter image; the fifth record arrives damaged and is asked for again.",
         [](qvn::sim::HandsetSim& sim) { sim.CorruptDumpRecord(5); },
         [this](qvn::test::TranscriptRecorder& recorder) {
           RecordAction(recorder, "dump");
           ASSERT_TRUE(qvn::test::WaitUntil([this] {
             for (const std::string& e : m_reports.Events())
               if (e.rfind("params", 0) == 0) return true;
             return false;
           }));
         });
}

TEST_F(HandsetTranscriptTest, DISABLED_RecordFirmwareLoad) {
  Record("handset_firmware_load.txt",
         "The handset program identifies handset 123 and loads a firmware of an\n"
         "extended-address record, three data records and the end record; the handset\n"
         "refuses the second data record once. The program then asks for the new version.",
         [](qvn::sim::HandsetSim& sim) {
           sim.NakRecord(3);
           sim.SetAppVersion("1.5");
         },
         [this](qvn::test::TranscriptRecorder& recorder) {
           std::string action = "appload :020000040000FA";
           for (uint32_t i = 0; i < 3; ++i) {
             uint8_t bytes[16];
             for (uint8_t j = 0; j < 16; ++j) bytes[j] = static_cast<uint8_t>(i * 16 + j);
             action += " " + qvn::sim::HandsetSim::DataRecord(i * 16, bytes, sizeof bytes);
           }
           action += " :00000001FF";
           RecordAction(recorder, action);
           ASSERT_TRUE(m_reports.WaitCount("firmware", 1, kReportBoundMs));
           ASSERT_TRUE(m_reports.WaitCount("version 1.5", 1, kReportBoundMs));
         });
}

// The replay holds the engine to the transcript: a byte the engine writes
// otherwise, or a report it does not make, fails it at that line.
TEST_F(HandsetTranscriptTest, ReplayFailsWhereTheEngineDiffersFromTheTranscript) {
  struct Case {
    const char* name;
    const char* lastSteps;  // after the engine's "$ID"
    const char* failure;    // empty: the replay passes
  };
  const Case cases[] = {
      {"as recorded", "1 device 40 4B 57 45 4C 3A 31 32 33 20 4D 58 4B 20 32 2E 31 0D\n"
                      "1 event added 123 2.1\n", ""},
      {"other bytes", "1 device 40 4B 57 45 4C 3A 31 32 33 20 4D 58 4B 20 32 2E 31 0D\n"
                      "1 event added 123 2.1\n"
                      "2 action dump\n"
                      "2 program 24 44 61 74 61 44 75 6D 71 0D\n",
       "line 5: the program wrote 24 44 61 74 61 44 75 6D 70"},
      {"other report", "1 device 40 4B 57 45 4C 3A 31 32 33 20 4D 58 4B 20 32 2E 31 0D\n"
                       "1 event added 123 9.9\n",
       "line 3: no report \"added 123 9.9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvn::test::Transcript transcript;
    std::string error;
    ASSERT_TRUE(qvn::test::ParseTranscript(std::string("0 program 24 49 44 0D\n") + c.lastSteps,
                                           &transcript, &error))
        << error;
    StartEngine();
    qvn::test::ReplayTarget target = Target();
    // A report waited for in vain never comes, however long the wait; the
    // others keep the full bound.
    if (std::string(c.failure).find("no report") != std::string::npos)
      target.reportBound = std::chrono::milliseconds(500);
    const std::string result = qvn::test::ReplayTranscript(transcript, target);
    if (*c.failure == '\0') {
      EXPECT_EQ(result, "");
    } else {
      EXPECT_EQ(result.rfind(c.failure, 0), 0u) << result;
    }
    m_engine.reset();
    m_reports.Clear();
  }
}

// Malformed transcripts are refused with the line at fault.
TEST(TranscriptText, MalformedLinesAreRefusedWithTheirNumber) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"# comment\n5 program 0D\nx device 0D\n", "line 3: no time in milliseconds"},
      {"5 program 0D\n4 device 0D\n", "line 2: time goes backwards"},
      {"5 program 0D 4\n", "line 1: not hex bytes"},
      {"5 program\n", "line 1: no bytes"},
      {"5 event\n", "line 1: no text"},
      {"5 sent 0D\n", "line 1: unknown step 'sent'"},
      {"  0D\n", "line 1: continued line without bytes"},
      {"5 event x\n  0D\n", "line 2: continued line without bytes"},
  };
  for (const Case& c : cases) {
    qvn::test::Transcript transcript;
    std::string error;
    EXPECT_FALSE(qvn::test::ParseTranscript(c.text, &transcript, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
  // A transcript survives its text form: bytes over several lines, comments.
  qvn::test::Transcript steps;
  std::string error;
  ASSERT_TRUE(qvn::test::ParseTranscript(
      "0 program 24 49 44 0D  # \"$ID\\r\"\n"
      "3 device 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17\n"
      "  18 19 1A  # more\n"
      "3 event added 123 2.1\n"
      "4 action appload :00000001FF\n",
      &steps, &error))
      << error;
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[1].data.size(), 27u);
  qvn::test::Transcript again;
  ASSERT_TRUE(qvn::test::ParseTranscript(qvn::test::FormatTranscript(steps, "heading"), &again,
                                         &error))
      << error;
  ASSERT_EQ(again.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(again[i].kind, steps[i].kind);
    EXPECT_EQ(again[i].atMs, steps[i].atMs);
    EXPECT_EQ(again[i].data, steps[i].data);
  }
}

}  // namespace
