// The pager program as a process without a serial port: what it answers to
// the management service, one instance, the ways it stops, the settings
// watch, an idle program's CPU use and a taken UDP port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "common/ProgramEntry.h"
#include "platform/named_event.h"
#include "tests/pager_program/pager_program_fixture.h"
#include "sim/process.h"

namespace pagerprog {
namespace {

using qvn::platform::NamedEvent;
using qvn::sim::RunToEnd;

// The thread sanitizer's runtime keeps a thread of its own busy in every
// process; under it only the main thread, which runs the loop, is measured.
#if defined(__SANITIZE_THREAD__)
constexpr bool kMainThreadOnly = true;
#else
constexpr bool kMainThreadOnly = false;
#endif

std::string KeyValueResponseZml() {
  vlCommonClasses::CKeyValueResponseData response;
  response.SetId(0x51);
  response.objectName = "parameter";
  response.overallStatus = 200;
  return response.ToString();
}

std::string ResetAllZml() {
  vlCommonClasses::CKeyValueRequestData request;
  request.SetId(0x52);
  request.objectName = "parameter";
  vlCommonClasses::CKeyValueAction reset;
  reset.type = vlCommonClasses::kKeyValueResetAll;
  request.actions.push_back(reset);
  return request.ToString();
}

TEST_F(PagerProgramTest, AnswersTheManagementServiceWithoutAPort) {
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  struct Case {
    const char* name;
    std::string user;
    std::string zml;
    std::string outcome;
  };
  const Case cases[] = {
      {"login refresh", "", qvn::sim::QvsLoginZml("Refresh"), "Completion"},
      {"login refresh in lower case", "", qvn::sim::QvsLoginZml("refresh"), "Completion"},
      {"read all for an unknown device", "C99-00000000", qvn::sim::QvsReadAllZml(0x50), "400"},
      {"reset all outside a batch", kModule, ResetAllZml(), "400"},
      {"file download", "",
       qvn::sim::QvsFileDownloadZml(0x53, "Firmware", "file:///tmp/none.hex"), "414"},
      {"key/value response", kModule, KeyValueResponseZml(), "Completion"},
      {"malformed key/value request", kModule,
       // An empty key breaks the payload's rules.
       "<ZML type=\"message\" class=\"keyValueRequest\" id=\"54\"><Object name=\"parameter\">"
       "<Action type=\"set\"><Key/></Action></Object></ZML>",
       "410"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(Ask(c.user, c.zml)), c.outcome);
  }
  EXPECT_GE(CountInFile(LogFile(), "Parameter reset not supported."), 1);
  // Nothing was logged in, since there is no device.
  EXPECT_EQ(CountRequests([](const QvsRecord& r) { return r.className == "Login"; }), 0);
  ASSERT_TRUE(m_child.Signal(SIGTERM));
  ExpectCleanEnd(m_child);
}

TEST_F(PagerProgramTest, SecondInstanceExitsAtOnceWritingOnlyItsStderrLine) {
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  const std::string logBefore = ReadFile(LogFile());

  ASSERT_NO_FATAL_FAILURE(ExpectSecondStartRefused());
  EXPECT_EQ(ReadFile(LogFile()), logBefore) << "not even a log line";

  ASSERT_TRUE(m_child.Signal(SIGTERM));
  ExpectCleanEnd(m_child);
}

enum class StopBy { kSharedEvent, kSigterm, kSigint };

class StopTest : public PagerProgramTest, public ::testing::WithParamInterface<StopBy> {};

TEST_P(StopTest, StopsWithItsTeardown) {
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  // Held here as well, to see what the stop did to the shared event.
  auto shared = NamedEvent::Open(vlCommonClasses::kShutdownEventName);
  ASSERT_NE(shared, nullptr) << "the program holds the shutdown event while it runs";

  switch (GetParam()) {
    case StopBy::kSharedEvent:
      ASSERT_EQ(RunToEnd(QVN_EVENT_TOOL, {"set", vlCommonClasses::kShutdownEventName}), 0);
      break;
    case StopBy::kSigterm:
      ASSERT_TRUE(m_child.Signal(SIGTERM));
      break;
    case StopBy::kSigint:
      ASSERT_TRUE(m_child.Signal(SIGINT));
      break;
  }
  ExpectCleanEnd(m_child);
  EXPECT_EQ(shared->IsSet(), GetParam() == StopBy::kSharedEvent)
      << "a signal stops this process only and leaves the shared event alone";
  // The messaging stopped with it: the port is free again.
  EXPECT_GE(CountInFile(LogFile(), "Starting Device Handler"), 1);
}

INSTANTIATE_TEST_SUITE_P(Ways, StopTest,
                         ::testing::Values(StopBy::kSharedEvent, StopBy::kSigterm, StopBy::kSigint),
                         [](const auto& info) {
                           switch (info.param) {
                             case StopBy::kSharedEvent: return std::string("SharedEvent");
                             case StopBy::kSigterm: return std::string("Sigterm");
                             default: return std::string("Sigint");
                           }
                         });

TEST_F(PagerProgramTest, AnEventSetForAnEndedProgramDoesNotStopTheNextStart) {
  ChildProcess first;
  ASSERT_NO_FATAL_FAILURE(StartProgram(first));
  ASSERT_EQ(RunToEnd(QVN_EVENT_TOOL, {"set", vlCommonClasses::kShutdownEventName}), 0);
  ExpectCleanEnd(first);

  ASSERT_NO_FATAL_FAILURE(StartProgram(m_child, 1));
  // The loop is known to run on when it applies a settings change.
  ASSERT_EQ(RunToEnd(QVN_REG_TOOL, {"set", kSettingsKey, "ComPort", "dword", "4"}), 0);
  EXPECT_TRUE(WaitForText(LogFile(), kConfigUpdate, kStartBoundMs));
  EXPECT_EQ(CountInFile(LogFile(), kTerminating), 1);
  ASSERT_EQ(RunToEnd(QVN_EVENT_TOOL, {"set", vlCommonClasses::kShutdownEventName}), 0);
  ExpectCleanEnd(m_child, 1);
}

TEST_F(PagerProgramTest, BurstOfChangesIsAppliedOnceAfterItEnds) {
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  // Written here rather than by the settings tool: a tool process slowed by a
  // busy machine would stretch the gaps past the quiet period and split the
  // burst. Timed from just before the last write.
  using Clock = std::chrono::steady_clock;
  Clock::time_point lastWrite;
  for (int i = 1; i <= 3; ++i) {
    if (i > 1) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    lastWrite = Clock::now();
    ASSERT_EQ(reg::SetValue(reg::Root::kLocalMachine, kSettingsKey, "RackPos",
                            reg::Value::Dword(static_cast<uint32_t>(i))),
              reg::Result::kOk);
  }
  ASSERT_TRUE(WaitForText(LogFile(), kConfigUpdate, kStartBoundMs)) << Output();
  const auto after =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastWrite).count();
  EXPECT_GE(after, 1950) << "applied before the burst was over";
  EXPECT_LE(after, 2000 + kStartBoundMs);

  // Nothing more follows once the quiet period after the update has passed too.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_TRUE(m_child.Signal(SIGTERM));
  ExpectCleanEnd(m_child);
  EXPECT_EQ(CountInFile(LogFile(), kConfigUpdate), 1);
}

TEST_F(PagerProgramTest, IdleProgramUsesAlmostNoCpu) {
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  ASSERT_EQ(RunToEnd(QVN_REG_TOOL, {"set", kSettingsKey, "RackPos", "dword", "1"}), 0);
  ASSERT_TRUE(WaitForText(LogFile(), kConfigUpdate, kStartBoundMs));
  // Start measuring once the main thread has used no CPU for a moment.
  long before = m_child.CpuMs(kMainThreadOnly);
  ASSERT_GE(before, 0);
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long now = m_child.CpuMs(kMainThreadOnly);
    if (now == before) break;
    before = now;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long used = m_child.CpuMs(kMainThreadOnly) - before;
  EXPECT_LT(used, 20) << "ms of CPU in 2 s";
  ASSERT_TRUE(m_child.Signal(SIGTERM));
  ExpectCleanEnd(m_child);
}

// A non-blocking UDP socket bound to the port; -1 when that fails.
int BindUdp(uint32_t ip, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(ip);
  address.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  close(fd);
  return -1;
}

TEST_F(PagerProgramTest, TakenPortEndsTheProgramAsAFailedStart) {
  const int fd = BindUdp(INADDR_ANY, 10178);
  ASSERT_GE(fd, 0);

  ASSERT_TRUE(m_child.Start(m_program, {}, m_env / "out0", m_env / "err0"));
  int status = -1;
  ASSERT_TRUE(m_child.WaitExit(kStartBoundMs, &status)) << Output();
  close(fd);
  EXPECT_EQ(status, vlCommonClasses::kExitStartFailed);
  EXPECT_EQ(ReadFile(m_env / "err0"), std::string("TRVSerialGtw: Failed to init ZKT: UDP port 10178: ") +
                                          strerror(EADDRINUSE) + "\n");
  EXPECT_EQ(CountInFile(LogFile(), "Invalid socket id, port occupied?"), 1) << Output();
  EXPECT_EQ(CountInFile(LogFile(), "Failed to init ZKT"), 1);
  EXPECT_EQ(CountInFile(LogFile(), "Initializing Device Handler"), 0);
  EXPECT_EQ(CountInFile(LogFile(), kStarted), 0);
  EXPECT_EQ(CountInFile(LogFile(), kTerminated), 1);
}

// With the communication marker the host router's file paths are read from
// its settings and used, and messages go through the host router; without it
// they go straight to their destination.
class CommMarkerTest : public PagerProgramTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CommMarkerTest, MarkerDecidesHostRouterFilesAndDirectSending) {
  const bool marker = GetParam();
  const std::string router = m_env / "router";
  ASSERT_EQ(mkdir(router.c_str(), 0755), 0);
  qvn::sim::WriteFile(router + "/ports.xml",
                       "<?xml version=\"1.0\"?>\n<Ports><Entry AppId=\"QVNTRVSerialGTW\">"
                       "<AppName>Pager gateway</AppName><PortNo>10178</PortNo></Entry></Ports>\n");
  const char* key = "SOFTWARE\\Veltrane Lundmere\\Zyntra Host Router";
  ASSERT_EQ(reg::SetValue(reg::Root::kLocalMachine, key, "ServiceConfigPath",
                          reg::Value::String(router + "/ports.xml")),
            reg::Result::kOk);
  ASSERT_EQ(reg::SetValue(reg::Root::kLocalMachine, key, "HostInfoPath",
                          reg::Value::String(router + "/hosts.xml")),
            reg::Result::kOk);
  if (marker) qvn::sim::WriteFile(m_env / "root/qvncomm.dev", "");

  // The host router's port.
  const int fd = BindUdp(INADDR_LOOPBACK, 3217);
  ASSERT_GE(fd, 0);

  ASSERT_NO_FATAL_FAILURE(StartProgram());
  const std::string webStatus = ReadFile(m_env / "QVNTRVSerialGTW.xml");
  EXPECT_EQ(webStatus.find("name=\"Pager gateway\"") != std::string::npos, marker) << webStatus;

  QvsRequest refresh;
  refresh.to = To("");
  refresh.zml = qvn::sim::QvsLoginZml("Refresh");
  if (marker) {
    m_qvs->Send(refresh);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, static_cast<int>(kAnswerBound.count())), 1) << "nothing via the router";
    char datagram[2048];
    const ssize_t n = recv(fd, datagram, sizeof datagram, 0);
    ASSERT_GE(n, 3);
    EXPECT_EQ(std::string(datagram, 3), "ZLN");
  } else {
    EXPECT_EQ(Outcome(m_qvs->SendAndWait(refresh, kAnswerBound)), "Completion");
    char datagram[2048];
    EXPECT_LT(recv(fd, datagram, sizeof datagram, 0), 0) << "sent via the router";
  }
  close(fd);
  ASSERT_TRUE(m_child.Signal(SIGTERM));
  ExpectCleanEnd(m_child);
}

INSTANTIATE_TEST_SUITE_P(Marker, CommMarkerTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Present" : "Absent"; });

}  // namespace
}  // namespace pagerprog
