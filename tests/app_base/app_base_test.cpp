// The application base on real UDP: start-up and teardown, the framework's
// application-status answer, the host-attendant link through the
// application, and the web-status file.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "ccZyntraFramework/ApplicationWebStatus.h"
#include "ccZyntraFramework/ZKTAppStatusRequestHandler.h"
#include "ccZyntraFramework/ZFWServiceHandlerTemplate.h"
#include "common/Event.h"
#include "tests/app_base/app_base_fixture.h"
#include "tests/support/wait_until.h"
#include "zml_data/KeyValueData.h"

namespace app_base_test {
namespace {

using namespace vlCommonClasses;
using qvn::test::LogCapture;
using qvn::sim::ReadFile;
using qvn::test::WaitUntil;

// The app's own threads are counted before Shutdown; afterwards the count must fall back to what
// SetUp measured.
TEST_F(AppBaseTest, InitStartShutdownLeaveNoThreadAndRegisterWithTheAttendant) {
  StartRegistered();
  EXPECT_GT(ThreadCount(), threadsBefore);
  EXPECT_EQ(ReadFile(WebStatusPath()), WebStatusText(1));
  // Only the start event is expected; the registration with the attendant produces none.
  EXPECT_EQ(Events::All(), (std::vector<std::string>{"5000 0 Started"}));
  EXPECT_EQ(app->GetAppName(), kService);
  app->Shutdown();
  EXPECT_EQ(ThreadCount(), threadsBefore);
  EXPECT_EQ(app->GetZyntraHandler(), nullptr);
  EXPECT_EQ(app->GetSocketCommunication(), nullptr);
  app->Shutdown();  // a second time does nothing
}

// The web status file is only written by Start, so a Shutdown between Init and Start must leave
// none behind.
TEST_F(AppBaseTest, ShutdownBeforeStartStopsThreadsThatNeverRan) {
  Make();
  ASSERT_TRUE(app->Init(Params(appPort)));
  app->Shutdown();
  EXPECT_EQ(ThreadCount(), threadsBefore);
  EXPECT_FALSE(app->Start(false));  // nothing left to start
  EXPECT_EQ(ThreadCount(), threadsBefore);
  EXPECT_FALSE(qvn::sim::PathExists(WebStatusPath()));
}

TEST_F(AppBaseTest, DestructionWithoutShutdownTearsDownToo) {
  StartRegistered();
  app.reset();
  EXPECT_EQ(ThreadCount(), threadsBefore);
}

// The first app keeps the port, so the second Init fails and logs the occupied-port line exactly
// once.
TEST_F(AppBaseTest, SecondApplicationOnTheSamePortFailsInit) {
  StartRegistered();
  CZyntraApp second;
  LogCapture::Install("second", kLogMaskGeneral);
  EXPECT_FALSE(second.Init(Params(appPort)));
  EXPECT_EQ(LogCapture::Count("Invalid socket id, port occupied?"), 1);
  second.Shutdown();
  // The first one still answers.
  ExpectNothingAnsweredBefore();
}

// With port 0 the port comes from the ports definition file under the service name, which SetUp
// wrote with appPort.
TEST_F(AppBaseTest, PortZeroOpensByServiceName) {
  Make();
  ASSERT_TRUE(app->Init(Params(0)));
  EXPECT_EQ(app->GetZyntraHandler()->GetServiceName(), kService);
  EXPECT_EQ(app->GetZyntraHandler()->GetOwnAddress().GetAppPort(), appPort);
  EXPECT_NE(app->GetZyntraHandler()->GetZMLIdPath().find("/ZyntraFramework/TestApp_ZmlId"),
            std::string::npos);
}

TEST_F(AppBaseTest, ZmlIdSeedIsReadWhenThePortIsOpened) {
  // Opened by number, the handler has no service name: the file is "_ZmlId".
  const std::string folder = env / "home/.local/state/Veltrane_Field_Systems/ZyntraFramework";
  ASSERT_EQ(system(("mkdir -p " + folder).c_str()), 0);
  qvn::sim::WriteFile(folder + "/_ZmlId", "  41\n");
  // The test expects a seed of 1041 once the file holding 41 has been read.
  Make();
  ASSERT_TRUE(app->Init(Params(appPort)));
  EXPECT_EQ(app->GetZyntraHandler()->GetZMLIdSeed(), 1041);
}

using AppStatusTest = AppWithSimTest;

TEST_F(AppStatusTest, RequestGetsCompletionAndResponse200) {
  StartRegistered();
  // The request asks for Completion only, so exactly one answer with that RefId is expected; its
  // id 0x2A appears as "2A" in the response.
  const std::string refId = StatusRequest(0x2A);
  auto response = sim->WaitFor(
      [](const qvn::sim::QvsRecord& r) {
        return r.kind == "request" && r.className == "applicationStatusResponse";
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(response.has_value());
  EXPECT_NE(response->zml.find("id=\"2A\""), std::string::npos) << response->zml;
  EXPECT_NE(response->zml.find("200"), std::string::npos) << response->zml;
  EXPECT_EQ(response->dest, sim->Address());
  ASSERT_TRUE(WaitUntil([&] { return !sim->AnswersFor(refId).empty(); }));
  const auto answers = sim->AnswersFor(refId);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].type, "Completion");
  EXPECT_EQ(answers[0].code, 200);
}

// A bare stack on appPort with no CZyntraApp; nothing else holds the port because Make is never
// called.
TEST_F(AppStatusTest, HandlerOutsideAnApplicationsMessagingHandlerAnswers414) {
  CSocketCommunication comm;
  CZYNTRAHandler stack;
  CZKTAppStatusRequestHandler handler;
  ASSERT_TRUE(comm.InitSockets());
  ASSERT_TRUE(stack.OpenByPort(&comm, appPort));
  stack.SetDirectMode();
  stack.AddServiceHandler(&handler);
  comm.SetThreaded(true);
  ASSERT_TRUE(comm.Start());
  ASSERT_TRUE(stack.Start());
  const std::string refId = StatusRequest(1);
  ASSERT_TRUE(WaitUntil([&] { return !sim->AnswersFor(refId).empty(); }));
  EXPECT_EQ(sim->AnswersFor(refId)[0].type, "Completion");
  EXPECT_EQ(sim->AnswersFor(refId)[0].code, 414);
  stack.Stop();
  comm.Shutdown();
}

// A keyValueRequest handler that holds the ZFW handler thread until released.
class BlockingHandler
    : public CZKTServiceHandlerTemplate<CZFWServiceTemplate<CKeyValueRequestData>,
                                        CKeyValueRequestData> {
 public:
  // The ZFW handler thread stays inside this call until the test sets release.
  void ProcessReceived(CZFWServiceTemplate<CKeyValueRequestData>* service) override {
    entered = true;
    release.Wait();
    service->SendCompletion(true);
  }
  std::atomic<bool> entered{false};
  CEvent release{true, false};
};

TEST_F(AppStatusTest, PingIsAnsweredOnlyAfterAPassOfTheZfwThread) {
  BlockingHandler blocking;
  blocking.SetUserRule(1);
  blocking.SetQueryRule(1);
  Make();
  ASSERT_TRUE(app->Init(Params(appPort)));
  app->GetZyntraHandler()->SetDirectMode();
  app->GetZyntraHandler()->AddServiceHandler(&blocking);
  ASSERT_TRUE(app->Start(false));
  EXPECT_EQ(attendant.Receive(), Registration());

  // Answering the first ping only shows that it was received; the loop below waits until a later
  // ping is answered as well.
  Send("<HA> 1 42");
  EXPECT_EQ(attendant.Receive(), "<HA> 2 42");
  // The first ping's wake-up has been handled once a ping is answered again.
  ASSERT_TRUE(WaitUntil([&] {
    Send("<HA> 1 43");
    return attendant.Receive(200) == "<HA> 2 43";
  }));
  // The read-all request reaches the blocking handler and holds the ZFW thread inside it.
  qvn::sim::QvsRequest r;
  r.to = Address();
  r.zml = qvn::sim::QvsReadAllZml(7);
  sim->Send(r);
  ASSERT_TRUE(WaitUntil([&] { return blocking.entered.load(); }));
  // Whether the pass asked for by the last ping ran before the thread was
  // held decides the first ping; the second comes with no pass since the
  // first and is not answered.
  Send("<HA> 1 44");
  Send("<HA> 1 45");
  Send("<HA> 18");
  std::vector<std::string> received;
  // Every reply is collected until the register answer, which is always sent and so marks the end
  // of the replies to the pings before it.
  while (received.empty() || received.back() != RegisterAnswer()) {
    received.push_back(attendant.Receive());
    ASSERT_FALSE(received.back().empty());
  }
  // Ping 44 may or may not be answered; 45 must never be.
  EXPECT_EQ(std::count(received.begin(), received.end(), "<HA> 2 45"), 0);
  EXPECT_TRUE(LogCapture::Wait("Cannot answer on ping, onPingMessageReceived returned false."));
  blocking.release.Set();
  // Once the handler is released the thread makes passes again, so pings are answered again.
  ASSERT_TRUE(WaitUntil([&] {
    Send("<HA> 1 46");
    return attendant.Receive(200) == "<HA> 2 46";
  }));
  app->Shutdown();
}

TEST_F(AppBaseTest, RegisterRequestIsAnswered) {
  StartRegistered();
  Send("<HA> 18");
  EXPECT_EQ(attendant.Receive(), RegisterAnswer());
}

TEST_F(AppBaseTest, LogOptionsSetTheMaskWriteTheOptionFileAndRewriteTheWebStatus) {
  StartRegistered();
  qvn::sim::WriteFile(WebStatusPath(), "stale");
  // The expected web status follows bit 0 of the mask: 5 (binary 101) gives current 1, and 4 (100)
  // gives current 0.
  Send("<HA> 11 5");
  ExpectNothingAnsweredBefore();
  EXPECT_EQ(LogGetOptions(), 5u);
  // The option file lands in the temp folder, which the TempDir made the current folder.
  EXPECT_EQ(ReadFile(env / "TestApp.log.xml"), "<logOptions>5</logOptions>");
  EXPECT_EQ(ReadFile(WebStatusPath()), WebStatusText(1));
  Send("<HA> 11 4");
  ExpectNothingAnsweredBefore();
  EXPECT_EQ(ReadFile(WebStatusPath()), WebStatusText(0));
}

TEST_F(AppBaseTest, PlantedLinkAtTheWebStatusPathIsReplacedNotFollowed) {
  const std::string victim = env / "victim.txt";
  qvn::sim::WriteFile(victim, "keep me");
  // The link is planted before Start, so the first web status write meets it.
  ASSERT_EQ(symlink(victim.c_str(), WebStatusPath().c_str()), 0);
  StartRegistered();
  struct stat st {};
  ASSERT_EQ(lstat(WebStatusPath().c_str(), &st), 0);
  // lstat does not follow links, so a regular file here shows that the link itself was replaced.
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(WebStatusPath()), WebStatusText(1));
  EXPECT_EQ(ReadFile(victim), "keep me");
}

TEST_F(AppBaseTest, NamesFromTheInitParameters) {
  Make();
  NorvaleInitParams p = Params(appPort);
  p.webStatusDisplayName = "Shown <name>";
  p.webStatusFileName = "other";
  ASSERT_TRUE(app->Init(p));
  ASSERT_TRUE(app->Start(false));
  // The file name comes from webStatusFileName and the name attribute from webStatusDisplayName.
  EXPECT_EQ(ReadFile(webDir + "/other.xml"), WebStatusText(1, "Shown <name>"));
}

}  // namespace
}  // namespace app_base_test
