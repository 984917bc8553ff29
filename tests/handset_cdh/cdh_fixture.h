#pragma once
// The handset device handler's test fixtures: a sender that records what
// would go to the management service, a private application-data folder with
// the sample handset definition and a capture of the log lines; for the
// handler over its real serial engine, the simulated handset on a
// pseudo-terminal linked as the COM port.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Properties.h"
#include "common/Registry.h"
#include "handset_handler/DH.h"
#include "handset_handler/IZyntraSender.h"
#include "handset_handler/MXKSerialCommunication.h"
#include "platform/clock.h"
#include "sim/handset.h"
#include "sim/pty.h"
#include "sim/event_log.h"
#include "tests/support/handset_sample.h"
#include "tests/support/log_capture.h"
#include "sim/temp_dir.h"

namespace handset_cdh_test {

constexpr int kWaitMs = 20000;  // hang bound for anything that should come promptly

using qvn::test::LogCapture;

// Every call as a short text: "login 123|1.4 (Boot 2.1)|1.4", "logout 123",
// "values", "response 7 ok", "response 7 failed", "download 9 progress 40",
// "download 9 success", "download 9 failure". The values of the last
// key/value request are kept.
class RecordingSender : public handset::IZyntraSender {
 public:
  void SendLogin(const std::string& id, const std::string& app, const std::string& param) override {
    Add("login " + id + "|" + app + "|" + param);
  }
  void SendLogout(const std::string& id) override { Add("logout " + id); }
  void SendKeyValueRequest(const std::map<std::string, std::string>& values) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_values = values;
    }
    Add("values");
  }
  void SendKeyValueResponse(uint32_t requestId, bool ok) override {
    Add("response " + std::to_string(requestId) + (ok ? " ok" : " failed"));
  }
  void RespondDownload(uint32_t requestId, bool failed, bool completed, int percent) override {
    std::string what = "download " + std::to_string(requestId);
    if (failed)
      what += " failure";
    else if (completed)
      what += percent == 100 ? " success" : " success " + std::to_string(percent);
    else
      what += " progress " + std::to_string(percent);
    Add(what);
  }

  std::vector<std::string> Events() const { return m_log.Events(); }
  std::vector<std::string> EventsStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& e : Events())
      if (e.compare(0, prefix.size(), prefix) == 0) out.push_back(e);
    return out;
  }
  int Count(const std::string& what) const { return m_log.Count(what); }
  bool WaitCount(const std::string& what, int n = 1, int timeoutMs = kWaitMs) const {
    return m_log.WaitCount(what, n, timeoutMs);
  }
  std::map<std::string, std::string> Values() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_values;
  }
  void Clear() {
    m_log.Clear();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_values.clear();
  }

 private:
  void Add(const std::string& what) { m_log.Add(what); }

  qvn::sim::EventLog m_log;
  mutable std::mutex m_mutex;  // the values
  std::map<std::string, std::string> m_values;
};

inline std::vector<uint8_t> SampleDefaultImage() { return qvn::test::HandsetSampleDefaultImage(); }

// A private application-data folder with the sample handset definition, a
// capture of the log lines and a recording sender.
class CdhBase : public ::testing::Test {
 protected:
  static constexpr const char* kLogin = "login 123|1.4 (Boot 2.1)|1.4";

  void SetUp() override {
    LogCapture::Install("handset-cdh-test", kLogMaskGeneral | kLogMaskDetail | kLogMaskDefFiles);
    qvn::testing::ResetAppDirectoriesForTest();
    InitAppDirectories();
    m_defDir = GetDefDirectory();
    ASSERT_FALSE(m_defDir.empty());
    CopySample("handset_1_4.def");
  }
  void TearDown() override {
    m_cdh.reset();
    qvn::testing::ResetAppDirectoriesForTest();
    LogCapture::Uninstall();
    qvn::platform::testing::ResetClock();
  }

  void CopySample(const std::string& name) {
    qvn::sim::WriteFile(m_defDir + "/" + name,
                         qvn::sim::ReadFile(std::string(QVN_TEST_DATA_DIR) + "/" + name));
  }

  qvn::sim::TempDir m_temp;
  std::string m_defDir;
  RecordingSender m_sender;
  std::unique_ptr<handset::CDH> m_cdh;
};

// The handler over its real serial engine, with the simulated handset on a
// pseudo-terminal linked as the COM port.
class CdhFixture : public CdhBase {
 protected:
  static constexpr int kCom = 9;

  void SetUp() override {
    CdhBase::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(m_pty.Ok());
    ASSERT_TRUE(m_pty.LinkAsComPort(kCom));
    CRegistry(HKEY_LOCAL_MACHINE, handset::CMXKSerialCommunication::kSettingsKey)
        .SetDword("ComPort", kCom);
    ASSERT_TRUE(m_sim.Start());
  }
  void TearDown() override {
    m_cdh.reset();
    m_sim.Stop();
    CdhBase::TearDown();
  }

  handset::CDH& StartCdh() {
    m_cdh = std::make_unique<handset::CDH>(&m_sender);
    m_cdh->Start();
    return *m_cdh;
  }
  // Starts the handler and waits for the simulated handset's login.
  handset::CDH& StartLoggedIn() {
    handset::CDH& cdh = StartCdh();
    EXPECT_TRUE(m_sender.WaitCount(kLogin));
    return cdh;
  }

  qvn::sim::Pty m_pty;
  qvn::sim::HandsetSim m_sim{m_pty};
};

}  // namespace handset_cdh_test
