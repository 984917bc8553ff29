#pragma once
// A small application on CZyntraApp over real UDP on 127.0.0.1, with its
// port definition file naming its service and the host attendant (a plain
// socket standing in for it), the web-status folder in the test's own temp
// folder, and the activity events and log lines captured.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ccZyntraFramework/ZKTZYNTRAHandler.h"
#include "ccZyntraFramework/ZyntraApp.h"
#include "common/PortsDef.h"
#include "loggfunc/loggfunc.h"
#include "platform/udp_socket.h"
#include "platform/clock.h"
#include "sim/qvs.h"
#include "tests/socket_comm/socket_test_support.h"
#include "tests/support/log_capture.h"
#include "sim/proc.h"
#include "sim/temp_dir.h"

namespace app_base_test {

using socket_test::Peer;
using vlCommonClasses::CZKTZYNTRAHandler;
using vlCommonClasses::CZyntraApp;
using vlCommonClasses::NorvaleInitParams;

constexpr const char* kService = "TestApp";

// Activity events as "<event> <code> <text>".
class Events {
 public:
  static void Install() {
    Clear();
    LogSetEventSink(&Sink);
  }
  static std::vector<std::string> All() {
    std::lock_guard<std::mutex> lock(Mutex());
    return List();
  }
  static void Clear() {
    std::lock_guard<std::mutex> lock(Mutex());
    List().clear();
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& List() {
    static std::vector<std::string> l;
    return l;
  }
  static int Sink(const LogEventRecord* r) {
    std::lock_guard<std::mutex> lock(Mutex());
    if (r->event == -1)
      List().push_back("ex " + std::to_string(r->numberA) + " " + std::to_string(r->numberB) +
                       " " + r->eventText);
    else
      List().push_back(std::to_string(r->event) + " " + std::to_string(r->code) + " " +
                       r->eventText);
    return 0;
  }
};

// A port nobody holds right now (the tests run in their own network space
// or on a quiet machine).
inline uint16_t FreePort() {
  Peer probe;
  return probe.Port();
}

inline int ThreadCount() { return qvn::sim::ProcEntries("/proc/self/task"); }

inline void WritePortsDef(const std::string& path, uint16_t appPort, uint16_t hostAttPort) {
  qvn::sim::WriteFile(
      path, std::string("<?xml version=\"1.0\"?>\n<Ports>\n") + "  <Entry AppId=\"" + kService +
                "\"><AppName>" + kService + "</AppName><PortNo>" + std::to_string(appPort) +
                "</PortNo></Entry>\n" +
                "  <Entry AppId=\"HostAtt\"><AppName>HostAtt</AppName><PortNo>" +
                std::to_string(hostAttPort) + "</PortNo></Entry>\n</Ports>\n");
}

inline std::string WebStatusText(int current, const std::string& name = kService) {
  return "<application name=\"" + name + "\">\n<logoptions>\n<log_cbox current=\"" +
         std::to_string(current) +
         "\" bit=\"0\">Standard debug</log_cbox>\n</logoptions>\n</application>\n";
}

class AppBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    webDir = env / "web";
    ASSERT_EQ(mkdir(webDir.c_str(), 0755), 0);
    setenv("QVN_WEBSTATUS_DIR", webDir.c_str(), 1);
    appPort = FreePort();
    WritePortsDef(env / "ip_ports_def.xml", appPort, attendant.Port());
    SetPortsDefFile((env / "ip_ports_def.xml").c_str());
    // A sanitizer's helper thread appears with the first thread the process
    // starts; it is there before counting.
    std::thread([] {}).join();
    threadsBefore = ThreadCount();
  }
  void TearDown() override {
    app.reset();
    SetPortsDefFile("ip_ports_def.xml");
    unsetenv("QVN_WEBSTATUS_DIR");
    qvn::test::LogCapture::Uninstall();
  }

  // Makes the application and captures its log from its Init on.
  void Make() {
    app = std::make_unique<CZyntraApp>();
    qvn::test::LogCapture::Install("apptest", kLogMaskGeneral);
    Events::Install();
  }
  NorvaleInitParams Params(uint16_t port) const {
    NorvaleInitParams p;
    p.serviceName = kService;
    p.logName = kService;
    p.webStatusFileName = kService;
    p.port = port;
    return p;
  }
  bool InitAndStart() {
    Make();
    if (!app->Init(Params(appPort))) return false;
    app->GetZyntraHandler()->SetDirectMode();
    return app->Start(false);
  }
  // Starts and waits for the registration with the attendant.
  void StartRegistered() {
    ASSERT_TRUE(InitAndStart());
    EXPECT_EQ(attendant.Receive(), Registration());
  }
  std::string Registration() const {
    return "<HA> 4 " + std::to_string(getpid() & 0xFFFF) + " " + std::to_string(appPort);
  }
  std::string RegisterAnswer() const {
    return "<HA> 18 " + std::to_string(getpid() & 0xFFFF) + " 1";
  }
  void Send(const std::string& text) { attendant.SendTo(text, appPort); }
  // The register request is always answered: its answer arriving next shows
  // that nothing was sent for what went before it.
  void ExpectNothingAnsweredBefore() {
    Send("<HA> 18");
    EXPECT_EQ(attendant.Receive(), RegisterAnswer());
  }
  std::string WebStatusPath() const { return webDir + "/" + kService + ".xml"; }
  std::string Address(const std::string& user = "4711") const {
    return (user.empty() ? "" : user + "@") + "127.0.0.1/:" + std::to_string(appPort);
  }

  qvn::sim::TempDir env;
  std::string webDir;
  Peer attendant;
  uint16_t appPort = 0;
  int threadsBefore = 0;
  std::unique_ptr<CZyntraApp> app;
};

// The same with the management-service simulator, which asks for the
// application's status.
class AppWithSimTest : public AppBaseTest {
 protected:
  void SetUp() override {
    AppBaseTest::SetUp();
    qvn::sim::QvsSimOptions options;
    options.port = 0;
    sim = std::make_unique<qvn::sim::QvsSim>(options);
    std::string error;
    ASSERT_TRUE(sim->Start(&error)) << error;
  }
  void TearDown() override {
    app.reset();
    sim->Stop();
    qvn::platform::testing::ResetClock();
    AppBaseTest::TearDown();
  }
  // An applicationStatusRequest asking for Completion only; its RefId.
  std::string StatusRequest(uint32_t id) {
    qvn::sim::QvsRequest r;
    // The management service addresses the application itself, without a user.
    r.to = Address("");
    r.zml = "<ZML type=\"message\" class=\"applicationStatusRequest\" id=\"" + Hex(id) +
            "\" SeqNo=\"1\"/>";
    r.acceptance = false;
    r.completion = true;
    const std::string refId = sim->Send(r);
    EXPECT_FALSE(refId.empty());
    return refId;
  }
  static std::string Hex(uint32_t id) {
    char text[16];
    snprintf(text, sizeof text, "%X", id);
    return text;
  }
  std::unique_ptr<qvn::sim::QvsSim> sim;
};

}  // namespace app_base_test
