#pragma once
// The handset serial engine on a pseudo-terminal linked as its COM port, with
// a listener that records every report and a capture of the log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/CircularBuffer.h"
#include "common/Registry.h"
#include "handset_handler/ICommunicationListener.h"
#include "handset_handler/IntelHex.h"
#include "handset_handler/MXKSerialCommunication.h"
#include "loggfunc/loggfunc.h"
#include "platform/clock.h"
#include "sim/handset.h"
#include "sim/handset_recording_listener.h"
#include "tests/support/log_capture.h"
#include "sim/pty.h"
#include "sim/temp_dir.h"
#include "tests/support/wait_until.h"

namespace handset_test {

constexpr int kWaitMs = 20000;  // hang bound for anything that should come promptly

using Recorder = qvn::sim::HandsetRecordingListener;
using qvn::test::LogCapture;

class EngineFixture : public ::testing::Test {
 protected:
  static constexpr int kCom = 7;

  void SetUp() override {
    LogCapture::Install("handset-test", kLogMaskGeneral | kLogMaskDetail | kLogMaskDefFiles);
    ASSERT_TRUE(m_pty.Ok());
    ASSERT_TRUE(m_pty.LinkAsComPort(kCom));
    SetComPort(kCom);
    ASSERT_TRUE(m_sim.Start());
  }
  void TearDown() override {
    m_engine.reset();
    m_sim.Stop();
    LogCapture::Uninstall();
    qvn::platform::testing::ResetClock();
  }

  static void SetComPort(int n) {
    CRegistry(HKEY_LOCAL_MACHINE, handset::CMXKSerialCommunication::kSettingsKey)
        .SetDword("ComPort", n);
  }

  // `lossSeam`: the engine's loss report seam (see SetLossReportSeam).
  handset::CMXKSerialCommunication& StartEngine(std::function<void()> lossSeam = nullptr) {
    m_engine = std::make_unique<handset::CMXKSerialCommunication>(&m_recorder);
    m_engine->SetLossReportSeam(std::move(lossSeam));
    m_recorder.SetEngine(m_engine.get());
    EXPECT_TRUE(m_engine->Start());
    return *m_engine;
  }

  // Starts the engine and waits until the simulator has identified itself.
  handset::CMXKSerialCommunication& StartWithHandset() {
    auto& engine = StartEngine();
    EXPECT_TRUE(m_recorder.WaitCount("added 123 2.1"));
    return engine;
  }

  // The device sends raw bytes (besides the simulator's own answers).
  void Send(const std::string& bytes) { ASSERT_TRUE(m_pty.Send(bytes)); }
  // Waits until the program has written `line` `count` times in all.
  bool WaitWritten(const std::string& line, int count = 1) {
    return m_sim.WaitReceived(line, count, kWaitMs);
  }
  // The lines the program wrote after the last `marker`, "$ID" left out.
  std::vector<std::string> WrittenAfter(const std::string& marker) const {
    const std::vector<std::string> all = m_sim.Received();
    std::vector<std::string> out;
    for (const std::string& line : all) {
      if (line == marker) {
        out.clear();
        continue;
      }
      if (line != "$ID") out.push_back(line);
    }
    return out;
  }

  // Records for `count` bytes 0, 1, 2, ... from `address`.
  static handset::CIntelHex Records(uint32_t address, int count) {
    handset::CIntelHex hex;
    CCircularBuffer bytes;
    for (int i = 0; i < count; ++i) bytes.PutByte(static_cast<uint8_t>(i));
    hex.AddBinary(address, bytes);
    return hex;
  }

  qvn::sim::TempDir m_temp;
  qvn::sim::Pty m_pty;
  qvn::sim::HandsetSim m_sim{m_pty};
  Recorder m_recorder;
  std::unique_ptr<handset::CMXKSerialCommunication> m_engine;
};

}  // namespace handset_test
