// The handset application object run in this process against the simulated
// management service, with a handset that answers every question at once, on
// the thread that asks: what the device side sends reaches the service in
// the order it must, whatever the timing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/ProgramEntry.h"
#include "common/Properties.h"
#include "handset_handler/IMXKSerialEngine.h"
#include "handset_handler/app/MXKSerialZyntraApp.h"
#include "loggfunc/tracker.h"
#include "platform/named_event.h"
#include "sim/qvs.h"
#include "sim/temp_dir.h"
#include "tests/support/handset_sample.h"

namespace {

using namespace std::chrono_literals;
using qvn::sim::QvsRecord;
using qvn::sim::QvsRequest;

// The records of a parameter image as the handset sends them, 32 bytes each,
// then the end record.
std::vector<std::string> HexRecordsOf(const std::vector<uint8_t>& image) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < image.size(); at += 32) {
    const size_t count = std::min<size_t>(32, image.size() - at);
    unsigned sum = static_cast<unsigned>(count + (at >> 8) + (at & 0xFF));
    char text[24];
    std::snprintf(text, sizeof text, ":%02X%04X00", static_cast<unsigned>(count),
                  static_cast<unsigned>(at));
    std::string line = text;
    for (size_t i = 0; i < count; ++i) {
      std::snprintf(text, sizeof text, "%02X", image[at + i]);
      line += text;
      sum += image[at + i];
    }
    std::snprintf(text, sizeof text, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    lines.push_back(line + text);
  }
  lines.push_back(":00000001FF");
  return lines;
}

// Handset 123, boot 2.1, version 1.4: identified as soon as the engine
// starts, its version and its memory given inside the asking call.
class InstantHandset : public handset::IMXKSerialEngine {
 public:
  explicit InstantHandset(handset::ICommunicationListener* listener) : m_listener(listener) {}

  bool Start() override {
    m_listener->OnDeviceAdded("123", "2.1");
    return true;
  }
  void Stop() override {}
  void OnConfigUpdate() override {}
  bool RequestAppVersion() override {
    m_listener->OnAppVersion("1.4");
    return true;
  }
  bool RequestDataDump() override {
    if (!dumps) return false;
    std::vector<uint8_t> image = qvn::test::HandsetSampleDefaultImage();
    image[0] = 7;  // Volume
    handset::CIntelHex records;
    for (const std::string& line : HexRecordsOf(image)) records.Parse(line + "\r");
    m_listener->OnParameters(records);
    return true;
  }
  bool StartDataLoad(const handset::CIntelHex&) override { return false; }
  bool StartAppLoad(const handset::CIntelHex&) override { return false; }

  std::atomic<bool> dumps{true};

 private:
  handset::ICommunicationListener* m_listener;
};

class HandsetAppRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvn::testing::ResetAppDirectoriesForTest();
    InitAppDirectories();
    const std::string def =
        qvn::sim::ReadFile(std::string(QVN_TEST_DATA_DIR) + "/handset_1_4.def");
    ASSERT_FALSE(def.empty());
    qvn::sim::WriteFile(GetDefDirectory() + "/handset_1_4.def", def);
    std::string error;
    ASSERT_TRUE(m_qvs.Start(&error)) << error;
    m_event = qvn::platform::NamedEvent::Create(vlCommonClasses::kShutdownEventName);
    ASSERT_NE(m_event, nullptr);
    m_sources.event = m_event.get();
  }
  void TearDown() override {
    if (m_run.joinable()) {
      m_event->Set();
      m_run.join();
    }
    m_app.reset();
    StopTracker();
    m_qvs.Stop();
    qvn::testing::ResetAppDirectoriesForTest();
  }

  void StartApp() {
    handset::MXKSerialAppOptions options;
    options.makeEngine = [this](handset::ICommunicationListener* listener) {
      auto engine = std::make_unique<InstantHandset>(listener);
      m_engine.store(engine.get());
      return engine;
    };
    m_app = std::make_unique<handset::CMXKSerialZyntraApp>(options);
    m_run = std::thread([this] { m_app->Run(m_sources); });
  }

  std::optional<QvsRecord> WaitRequest(const std::string& className, const std::string& part,
                                       uint64_t after = 0) {
    return m_qvs.WaitFor(
        [&](const QvsRecord& r) {
          return r.kind == "request" && r.className == className &&
                 r.zml.find(part) != std::string::npos;
        },
        30s, after);
  }
  static bool Completed(const std::vector<QvsRecord>& answers) {
    for (const QvsRecord& a : answers)
      if (a.type == "Completion" && a.code == 200) return true;
    return false;
  }
  std::vector<QvsRecord> Ask(const std::string& zml) {
    QvsRequest request;
    request.to = "KWEL-123@127.0.0.1/:10173";
    request.zml = zml;
    return m_qvs.SendAndWait(request, 30s);
  }

  qvn::sim::TempDir m_env;
  qvn::sim::QvsSim m_qvs;
  std::unique_ptr<qvn::platform::NamedEvent> m_event;
  vlCommonClasses::CShutdownSources m_sources;
  std::unique_ptr<handset::CMXKSerialZyntraApp> m_app;
  std::atomic<InstantHandset*> m_engine{nullptr};
  std::thread m_run;
};

// The handset logs in while the device handler starts, before the messaging
// does: the Login waits until it can go straight to the service. It once
// went to the host router's port at once and was lost.
TEST_F(HandsetAppRunTest, LoginOfAHandsetThatAnswersBeforeTheMessagingStartsArrives) {
  StartApp();
  const std::optional<QvsRecord> login =
      WaitRequest("Login", "<AppVersion>1.4 (Boot 2.1)</AppVersion>");
  ASSERT_TRUE(login);
  EXPECT_NE(login->zml.find("<Action>Login</Action>"), std::string::npos);
  EXPECT_EQ(login->orig.rfind("KWEL@", 0), 0u) << login->orig;
  // Its first sending arrived: none failed before it.
  const std::string log = qvn::sim::ReadFile(GetLogDirectory() + "/MXKSerialGtw1.log");
  EXPECT_EQ(log.find("not delivered"), std::string::npos) << log;
}

// The values of a read that come at once go out before the read's answer,
// which waits until they were accepted, and its keyValueResponse follows; a
// read that cannot start is answered 400 and nothing follows it.
TEST_F(HandsetAppRunTest, ReadAllIsAnsweredAfterItsValues) {
  StartApp();
  // Served once a request is: the simulator sends it again until the
  // program's port takes it.
  ASSERT_TRUE(Completed(Ask(qvn::sim::QvsLoginZml("Refresh"))));

  uint64_t from = m_qvs.LastSeq();
  const std::vector<QvsRecord> answers = Ask(qvn::sim::QvsReadAllZml(0x301));
  EXPECT_TRUE(Completed(answers));
  ASSERT_FALSE(answers.empty());
  const std::optional<QvsRecord> status =
      WaitRequest("keyValueResponse", "<OverallStatus>200<", from);
  const std::optional<QvsRecord> values = WaitRequest("keyValueRequest", "<Key>Volume</Key>", from);
  ASSERT_TRUE(status);
  ASSERT_TRUE(values);
  EXPECT_NE(status->zml.find("id=\"301\""), std::string::npos) << status->zml;
  EXPECT_LT(values->seq, answers.back().seq) << "the read's answer before its values";
  EXPECT_LT(answers.back().seq, status->seq);
  EXPECT_NE(values->zml.find("<Value>7</Value>"), std::string::npos) << values->zml;

  m_engine.load()->dumps = false;
  from = m_qvs.LastSeq();
  const std::vector<QvsRecord> refused = Ask(qvn::sim::QvsReadAllZml(0x302));
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused.back().code, 400);
  // The next request's answer comes after anything the refused one sent.
  ASSERT_FALSE(Ask(qvn::sim::QvsLoginZml("Refresh")).empty());
  ASSERT_TRUE(WaitRequest("Login", "<Action>Login</Action>", from));
  for (const QvsRecord& r : m_qvs.Records()) {
    if (r.seq > from && r.kind == "request") {
      EXPECT_EQ(r.className, "Login") << "the refused read sent " << r.zml;
    }
  }
}

}  // namespace
