#pragma once
// What the transcript tests of both engines share: a private folder, the log
// capture, the fake line the engine's port is one end of, and the recording
// set-up (the simulator's pseudo-terminal bridged to that line).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "loggfunc/loggfunc.h"
#include "platform/clock.h"
#include "platform/fake_serial_port.h"
#include "tests/support/log_capture.h"
#include "sim/temp_dir.h"
#include "tests/support/wait_until.h"
#include "tests/transcripts/serial_bridge.h"
#include "tests/transcripts/transcript.h"

namespace qvn::test {

inline std::string TranscriptPath(const std::string& name) {
  return std::string(QVN_TRANSCRIPT_DIR) + "/" + name;
}

class TranscriptFixture : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::Install("transcript-test", kLogMaskGeneral); }
  void TearDown() override {
    platform::testing::ResetClock();
    LogCapture::Uninstall();
  }

  // The engine under test, started on m_line.
  virtual void StartEngine() = 0;
  // Carries out an action step of a transcript.
  virtual bool Act(const std::string& action) = 0;
  // Every report of the engine's listener so far.
  virtual std::vector<std::string> Reports() const = 0;

  ReplayTarget Target() {
    ReplayTarget target;
    target.line = &m_line;
    target.act = [this](const std::string& a) { return Act(a); };
    target.events = [this] { return Reports(); };
    return target;
  }
  // Starts the engine and replays the named transcript against it.
  void Replay(const std::string& name) {
    Transcript transcript;
    std::string error;
    ASSERT_TRUE(LoadTranscript(TranscriptPath(name), &transcript, &error)) << error;
    ASSERT_FALSE(transcript.empty());
    StartEngine();
    const std::string result = ReplayTranscript(transcript, Target());
    EXPECT_TRUE(result.empty()) << name << ": " << result;
  }

  // Recording writes into the source tree, so it runs only when asked for:
  // the disabled recording tests, with QVN_RECORD_TRANSCRIPTS=1,
  // --gtest_also_run_disabled_tests and --gtest_filter='*DISABLED_Record*'.
  static bool Recording() { return std::getenv("QVN_RECORD_TRANSCRIPTS") != nullptr; }

  // Lets the exchange come to rest (no byte moving for a while), then
  // writes what was recorded.
  static void SaveRecording(TranscriptRecorder& recorder,
                            const std::function<std::vector<std::string>()>& events,
                            const std::string& name, const std::string& heading) {
    size_t steps = 0;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      recorder.NoteEvents(events());
      const size_t now = recorder.Steps().size();
      if (now == steps) break;
      steps = now;
    }
    std::ofstream out(TranscriptPath(name), std::ios::binary | std::ios::trunc);
    out << FormatTranscript(recorder.Steps(), heading);
    ASSERT_TRUE(out.good()) << TranscriptPath(name);
  }

  sim::TempDir m_temp;
  platform::testing::FakeSerialLine m_line;
};

}  // namespace qvn::test
