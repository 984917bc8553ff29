// The pager serial engine against recorded exchanges with the central unit:
// connecting and the key-number readout, a module's parameter read and write, a pager
// found in a rack and read. Each transcript was recorded once from the
// simulated central unit (the disabled Record test) and is replayed here
// through the fake port, with the reports the listener must receive.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "common/Registry.h"
#include "pager_handler/TRVSerialCommunication.h"
#include "sim/pty.h"
#include "sim/recording_listener.h"
#include "sim/process.h"
#include "tests/transcripts/transcript_fixture.h"

namespace {

using qvn::test::TranscriptStep;

// Every report as one text, the status name first; a read with its image.
using PagerReports = qvn::sim::RecordingListener;
constexpr int kPagerReportBoundMs = 30000;

const std::string kModuleId = "C12-ABCD1234";

class PagerTranscriptTest : public qvn::test::TranscriptFixture {
 protected:
  void SetUp() override {
    TranscriptFixture::SetUp();
    Settings().SetDword("ComPort", 1);
    Settings().SetString("PagerNumber", "12345678");
    // Block sequence numbers run on from earlier tests in this process; the
    // transcripts start where a fresh program does.
    qvn::trv::testing::ResetSequenceCounter();
  }
  void TearDown() override {
    m_engine.reset();
    TranscriptFixture::TearDown();
  }
  static CRegistry Settings() { return CRegistry(HKEY_LOCAL_MACHINE, kTrvSettingsKey); }

  void StartEngine() override {
    m_engine = std::make_unique<CTRVSerialCommunication>(
        &m_reports, std::make_unique<qvn::platform::testing::FakeSerialPort>(&m_line));
    m_engine->Start();
  }
  // "read <device id>": the device handler asks for the device's parameters;
  // "write <device id> <start address> <hex bytes>": it writes these, once
  // the engine is idle (a write while it is busy is refused).
  bool Act(const std::string& action) override {
    if (action.rfind("read ", 0) == 0) return m_engine->GetParameters(action.substr(5));
    std::istringstream words(action);
    std::string verb, id;
    uint32_t start = 0;
    if (words >> verb >> id >> std::hex >> start && verb == "write") {
      CCircularBuffer data(64);
      unsigned byte = 0;
      while (words >> byte) data.PutByte(static_cast<uint8_t>(byte));
      CIntelHex image;
      image.AddBinary(start, data);
      return WaitIdle() && m_engine->SetParameters(id, image);
    }
    ADD_FAILURE() << "unknown action " << action;
    return false;
  }
  bool WaitIdle() const {
    return qvn::test::WaitUntil([this] {
      return m_engine->GetOperationState() == CTRVSerialCommunication::kOpIdle &&
             !m_engine->AwaitsAcknowledgement();
    });
  }
  std::vector<std::string> Reports() const override { return m_reports.Events(); }

  // Records one exchange with the simulated central unit into the named
  // transcript: `run` drives it, noting its actions in the recorder. The
  // unit runs as its own process (trv-cu-sim with `simArgs`), because in
  // this one it would take its block sequence numbers from the same counter
  // as the engine, and the engine's numbers would then differ on replay.
  void Record(const char* file, const char* heading, const std::vector<std::string>& simArgs,
              const std::function<void(qvn::test::TranscriptRecorder&)>& run) {
    if (!Recording()) GTEST_SKIP() << "QVN_RECORD_TRANSCRIPTS is not set";
    std::vector<std::string> args = {"--com", "1", "--quiet", "--module", "12345:ABCD1234"};
    args.insert(args.end(), simArgs.begin(), simArgs.end());
    qvn::sim::ChildProcess sim;
    const std::string out = m_temp / "sim.out";
    ASSERT_TRUE(sim.Start(TRV_CU_SIM_TOOL, args, out));
    ASSERT_TRUE(qvn::sim::WaitForText(out, "ready", 30000));
    // The unit places its pager whole seconds after it started; starting the
    // engine half a second later keeps that away from the engine's ticks, so
    // a replay does not depend on which of the two comes first.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    qvn::test::TranscriptRecorder recorder;
    auto events = [this] { return m_reports.Events(); };
    {
      qvn::test::SerialBridge bridge(&m_line, qvn::sim::ComPortLinkPath(1), &recorder, events);
      ASSERT_TRUE(bridge.Ok());
      StartEngine();
      run(recorder);
      SaveRecording(recorder, events, file, heading);
      m_engine.reset();
    }
    sim.Signal(SIGTERM);
    int status = 0;
    EXPECT_TRUE(sim.WaitExit(30000, &status));
  }
  bool WaitReportStarting(const std::string& prefix) const {
    return qvn::test::WaitUntil([&] {
      for (const std::string& e : m_reports.Events())
        if (e.rfind(prefix, 0) == 0) return true;
      return false;
    });
  }

  PagerReports m_reports{PagerReports::Images::kInReports};
  std::unique_ptr<CTRVSerialCommunication> m_engine;
};

TEST_F(PagerTranscriptTest, ConnectAndReadAModule) {
  Replay("pager_connect_module_read.txt");
}

TEST_F(PagerTranscriptTest, PagerPlacedInARackIsRead) {
  Replay("pager_rack_read.txt");
}

TEST_F(PagerTranscriptTest, ConnectAndWriteAModule) {
  Replay("pager_module_write.txt");
}

// Recording (see TranscriptFixture::Recording) writes the transcripts anew.
TEST_F(PagerTranscriptTest, DISABLED_RecordConnectAndReadAModule) {
  Record("pager_connect_module_read.txt",
         "The pager program connects to a central unit without a password, reads the\n"
         "key number of its one R410K module (12345) and then the module's 4096-byte\n"
         "parameter memory from 0x100, in 64 blocks.",
         {}, [this](qvn::test::TranscriptRecorder& recorder) {
           ASSERT_TRUE(WaitReportStarting("added " + kModuleId));
           recorder.NoteEvents(m_reports.Events());
           recorder.Add(TranscriptStep::kAction, "read " + kModuleId);
           ASSERT_TRUE(Act("read " + kModuleId));
           ASSERT_TRUE(
               m_reports.Wait("STATUS_INFO_TRV_CU_PARAMETER_READ_SUCCESS", 1, kPagerReportBoundMs));
         });
}

TEST_F(PagerTranscriptTest, DISABLED_RecordPagerPlacedInARackIsRead) {
  Record("pager_rack_read.txt",
         "The pager program connects to a central unit without a password; the unit\n"
         "reports pager 12345678 placed in rack 555, position 3, and the program reads\n"
         "its 256-byte memory and announces it.",
         {"--pager", "555:3:12345678", "--pager-after", "3"},
         [this](qvn::test::TranscriptRecorder&) {
           ASSERT_TRUE(
               m_reports.Wait("STATUS_INFO_TRV_PAGER_PARAMETER_READ_SUCCESS", 1, kPagerReportBoundMs));
         });
}

TEST_F(PagerTranscriptTest, DISABLED_RecordModuleWrite) {
  Record("pager_module_write.txt",
         "The pager program connects to a central unit without a password, reads the\n"
         "key number of its one R410K module (12345) and writes 160 bytes into the\n"
         "module's parameter memory at 0x100.",
         {}, [this](qvn::test::TranscriptRecorder& recorder) {
           ASSERT_TRUE(WaitReportStarting("added " + kModuleId));
           // The action goes into the transcript where the engine has become
           // idle, so that the replay reaches it only then.
           ASSERT_TRUE(WaitIdle());
           recorder.NoteEvents(m_reports.Events());
           std::string bytes;
           for (int i = 0; i < 160; ++i) bytes += static_cast<char>(i * 3 + 1);
           const std::string action = "write " + kModuleId + " 100 " + qvn::sim::HexBytes(bytes);
           recorder.Add(TranscriptStep::kAction, action);
           ASSERT_TRUE(Act(action));
           ASSERT_TRUE(
               m_reports.Wait("set " + kModuleId + " STATUS_INFO_TRV_CU_PARAMETER_WRITE_SUCCESS", 1,
                              kPagerReportBoundMs));
         });
}

}  // namespace
