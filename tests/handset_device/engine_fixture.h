#pragma once
// The handset serial engine on a pseudo-terminal linked as its COM port, with
// a listener that records every report and a capture of the log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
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
#include "tests/sim/handset.h"
#include "tests/support/event_log.h"
#include "tests/support/log_capture.h"
#include "tests/sim/pty.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace handset_test {

constexpr int kWaitMs = 20000;  // hang bound for anything that should come promptly

// Every report as a short text: "remove", "added 123 2.1", "version 1.4",
// "params", "set", "set failed", "firmware", "firmware failed",
// "progress 25". RemoveAllDevices made on the engine thread is recorded as
// "remove (engine)".
class Recorder : public handset::ICommunicationListener {
 public:
  void SetEngine(const handset::CMXKSerialCommunication* engine) { m_engine = engine; }

  void RemoveAllDevices() override {
    Add(m_engine && m_engine->IsCurrentThread() ? "remove (engine)" : "remove");
  }
  void OnDeviceAdded(const std::string& id, const std::string& boot) override {
    Add("added " + id + " " + boot);
  }
  void OnDeviceRemoved() override { Add("removed"); }
  void OnAppVersion(const std::string& version) override { Add("version " + version); }
  void OnAppVersionFailed() override { Add("version failed"); }
  void OnParameters(const handset::CIntelHex& records) override {
    CCircularBuffer data;
    const bool ok = records.GetData(data);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_image.assign(data.GetData(), data.GetData() + data.GetLength());
      m_imageOk = ok;
    }
    Add("params");
  }
  void OnParametersFailed() override { Add("params failed"); }
  void OnParametersSet() override { Add("set"); }
  void OnParametersSetFailed() override { Add("set failed"); }
  void OnFirmwareUpdate() override { Add("firmware"); }
  void OnFirmwareUpdateFailed() override { Add("firmware failed"); }
  void OnFirmwareProgress(int percent) override { Add("progress " + std::to_string(percent)); }

  std::vector<std::string> Events() const { return m_log.Events(); }
  // The events other than "remove..." ones, which the silence watch of the
  // port may add at any time.
  std::vector<std::string> Reports() const {
    std::vector<std::string> out;
    for (const std::string& e : Events())
      if (e.compare(0, 6, "remove") != 0) out.push_back(e);
    return out;
  }
  int Count(const std::string& what) const { return m_log.Count(what); }
  bool WaitCount(const std::string& what, int n = 1, int timeoutMs = kWaitMs) const {
    return m_log.WaitCount(what, n, timeoutMs);
  }
  std::vector<uint8_t> Image(bool* ok = nullptr) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (ok) *ok = m_imageOk;
    return m_image;
  }
  void Clear() { m_log.Clear(); }

 private:
  void Add(const std::string& what) { m_log.Add(what); }

  qvn::test::EventLog m_log;
  const handset::CMXKSerialCommunication* m_engine = nullptr;
  mutable std::mutex m_mutex;  // the image
  std::vector<uint8_t> m_image;
  bool m_imageOk = false;
};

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

  handset::CMXKSerialCommunication& StartEngine() {
    m_engine = std::make_unique<handset::CMXKSerialCommunication>(&m_recorder);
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

  qvn::test::TempDir m_temp;
  qvn::sim::Pty m_pty;
  qvn::sim::HandsetSim m_sim{m_pty};
  Recorder m_recorder;
  std::unique_ptr<handset::CMXKSerialCommunication> m_engine;
};

}  // namespace handset_test
