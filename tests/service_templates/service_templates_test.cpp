// Typed service handlers on the whole messaging stack, against the simulated
// management service over real UDP on 127.0.0.1: answers at the levels asked,
// exclusion, worker-thread posting with its quotas, and handlers without an
// override. The typed pieces that need no network are tested alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim/echo_app.h"
#include "sim/qvs.h"
#include "sim/qvs_exchange.h"
#include "tests/support/log_capture.h"
#include "sim/temp_dir.h"
#include "tests/support/wait_until.h"
#include "zml_data/FileDownloadRequestData.h"
#include "zml_data/GenericZMLDataStr.h"
#include "zml_data/LoginData.h"

namespace {

using namespace vlCommonClasses;
using echo_app::EchoApp;
using echo_app::KvService;
using qvn::sim::QvsRecord;
using qvn::sim::QvsRequest;
using qvn::sim::QvsSim;
using qvn::test::LogCapture;
using qvn::test::WaitUntil;

std::vector<std::string> Texts(const std::vector<QvsRecord>& answers) {
  std::vector<std::string> out;
  for (const QvsRecord& r : answers) out.push_back(r.type + " " + std::to_string(r.code));
  return out;
}

class TemplateStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Install("templates", kLogMaskGeneral | kLogMaskService);
    qvn::sim::QvsSimOptions options;
    options.port = 0;
    sim = std::make_unique<QvsSim>(options);
    std::string error;
    ASSERT_TRUE(sim->Start(&error)) << error;
  }
  void TearDown() override {
    if (app) app->Stop();
    sim->Stop();
    LogCapture::Uninstall();
  }
  void StartApp(bool worker, const std::vector<CServiceHandler*>& extra = {}) {
    app = std::make_unique<EchoApp>(worker);
    ASSERT_TRUE(app->Start(extra));
  }
  // A keyValueRequest to the application; the object name tells the test
  // handler what to do.
  QvsRequest Request(const std::string& object, const std::string& levels) {
    QvsRequest r;
    r.to = app->Address();
    r.zml = qvn::sim::QvsReadAllZml(++m_id, object);
    r.acceptance = levels.find('A') != std::string::npos;
    r.trying = levels.find('T') != std::string::npos;
    r.completion = levels.find('C') != std::string::npos;
    return r;
  }
  std::string Send(const QvsRequest& r) {
    const std::string refId = sim->Send(r);
    EXPECT_FALSE(refId.empty());
    return refId;
  }
  // Waits until the request has at least `n` answers; returns all it has.
  std::vector<std::string> Answers(const std::string& refId, size_t n) {
    EXPECT_TRUE(WaitUntil([&] { return sim->AnswersFor(refId).size() >= n; })) << refId;
    return Texts(sim->AnswersFor(refId));
  }
  // Everything the application sent before this point has arrived once a
  // fresh request is answered after it.
  void Flush() {
    EXPECT_EQ(Answers(Send(Request("flush", "A")), 1),
              (std::vector<std::string>{"Acceptance 200"}));
  }

  qvn::sim::TempDir env;
  std::unique_ptr<QvsSim> sim;
  std::unique_ptr<EchoApp> app;
  uint32_t m_id = 100;
};

// Runs the replies named by the object: A, T, C (with logging), F (failure 400).
void RunOps(KvService& s) {
  if (s.objectName == "flush") {
    s.SendAcceptance();
    return;
  }
  for (char op : s.objectName) {
    switch (op) {
      case 'A': s.SendAcceptance(); break;
      case 'T': s.SendTrying(); break;
      case 'C': s.SendCompletion(true); break;
      case 'F': s.SendFailure(kZfwUnknownError, true); break;
      default: break;
    }
  }
}

TEST_F(TemplateStackTest, AnswersGoOutOnlyAtTheLevelsAskedAndEachAtMostOnce) {
  struct Case {
    const char* name;
    const char* levels;
    const char* ops;
    std::vector<std::string> answers;
  };
  const std::vector<Case> cases = {
      {"repeated replies", "AC", "ACCA", {"Acceptance 200", "Completion 200"}},
      {"Acceptance after Trying", "ATC", "TAC", {"Trying 200", "Completion 200"}},
      {"only Completion asked", "C", "ATCF", {"Completion 200"}},
      {"failure after Completion", "AC", "CF", {"Completion 200"}},
      {"failure after Acceptance", "AC", "AF", {"Acceptance 200", "Completion 400"}},
      {"failure first", "ATC", "FC", {"Acceptance 400", "Completion 200"}},
      {"Completion at the highest level asked", "AT", "C", {"Trying 200"}},
      {"nothing asked", "", "ATCF", {}},
  };
  StartApp(false);
  app->handler.action = RunOps;
  std::vector<std::string> refIds;
  for (const Case& c : cases) refIds.push_back(Send(Request(c.ops, c.levels)));
  Flush();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(Answers(refIds[i], cases[i].answers.size()), cases[i].answers);
  }
  EXPECT_EQ(app->handler.Processed(), static_cast<int>(cases.size()) + 1);
}

TEST_F(TemplateStackTest, ExcludedRequestIsAnsweredWithCompletionOnly) {
  StartApp(false);
  const std::string host = CSocketCommunication::GetHostAddress();
  const std::vector<std::string> excludes = {
      app->Address(),                  // its own destination
      "4711@" + host + "/App",         // the same host by its address
  };
  std::vector<std::string> refIds;
  for (const std::string& exclude : excludes) {
    QvsRequest r = Request("excluded", "AC");
    r.exclude = exclude;
    refIds.push_back(Send(r));
  }
  Flush();
  for (size_t i = 0; i < excludes.size(); ++i) {
    SCOPED_TRACE(excludes[i]);
    EXPECT_EQ(Answers(refIds[i], 1), (std::vector<std::string>{"Completion 200"}));
  }
  EXPECT_EQ(app->handler.ProcessedObjects(), (std::vector<std::string>{"flush"}));
  EXPECT_EQ(LogCapture::Count("discarded due to exclude address"), 2);
}

TEST_F(TemplateStackTest, WorkerQueueAnswers320BeyondItsQuota) {
  StartApp(true);  // the worker is held back until all are queued
  std::vector<std::string> ordinary;
  for (int i = 1; i <= 11; ++i) ordinary.push_back(Send(Request("d" + std::to_string(i), "AC")));
  ASSERT_TRUE(WaitUntil([&] { return app->handler.DispatchThreads().size() == 11; }));
  // The eleventh at the default priority finds ten queued and is refused.
  std::vector<std::string> refused;
  ASSERT_TRUE(WaitUntil([&] {
    refused.clear();
    for (const std::string& id : ordinary)
      if (!sim->AnswersFor(id).empty()) refused.push_back(id);
    return !refused.empty();
  }));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(Answers(refused[0], 1), (std::vector<std::string>{"Acceptance 320"}));
  EXPECT_EQ(LogCapture::Count("Error sending"), 0);

  // Higher priorities have places of their own.
  QvsRequest urgent = Request("p1", "AC");
  urgent.priority = 1;
  QvsRequest soon = Request("p2", "AC");
  soon.priority = 2;
  const std::string urgentId = Send(urgent);
  const std::string soonId = Send(soon);
  ASSERT_TRUE(WaitUntil([&] { return app->handler.DispatchThreads().size() == 13; }));

  ASSERT_TRUE(app->StartWorker());
  ASSERT_TRUE(WaitUntil([&] { return app->handler.Processed() == 12; }));
  const std::vector<std::string> order = app->handler.ProcessedObjects();
  ASSERT_EQ(order.size(), 12u);
  EXPECT_EQ(order[0], "p1");  // priority 200 before 300 before 400
  EXPECT_EQ(order[1], "p2");
  for (const std::string& id : ordinary) {
    if (id == refused[0]) continue;
    EXPECT_EQ(Answers(id, 2), (std::vector<std::string>{"Acceptance 200", "Completion 200"}));
  }
  for (const std::string& id : {urgentId, soonId}) {
    EXPECT_EQ(Answers(id, 2), (std::vector<std::string>{"Acceptance 200", "Completion 200"}));
  }
  EXPECT_EQ(Texts(sim->AnswersFor(refused[0])), (std::vector<std::string>{"Acceptance 320"}));

  // Dispatch ran on one thread, processing on another: the worker.
  const auto dispatch = app->handler.DispatchThreads();
  const auto process = app->handler.ProcessThreads();
  EXPECT_EQ(std::set<std::thread::id>(dispatch.begin(), dispatch.end()).size(), 1u);
  EXPECT_EQ(std::set<std::thread::id>(process.begin(), process.end()).size(), 1u);
  EXPECT_NE(dispatch[0], process[0]);
}

TEST_F(TemplateStackTest, UnreadablePayloadIsAnswered410AndReachesNoOne) {
  StartApp(false);
  QvsRequest r = Request("x", "AC");
  // An empty key breaks the payload's rules.
  r.zml = "<ZML type=\"message\" class=\"keyValueRequest\"><Object name=\"parameter\">"
          "<Action type=\"set\"><Key/></Action></Object></ZML>";
  EXPECT_EQ(Answers(Send(r), 1), (std::vector<std::string>{"Acceptance 410"}));
  const auto lines = LogCapture::Matching("Can't create block object from received data.");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("(Error in received block (keyValueRequest) - Violation of 'min' "
                          "constraints Key) Can't create"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(app->handler.Processed(), 0);
}

TEST_F(TemplateStackTest, HandlerWithoutOverrideAnswers414) {
  using LoginService = CZFWServiceTemplate<CLoginData>;
  using DownloadService = CZFWServiceTemplate<CFileDownloadRequestData>;
  CZFWServiceHandlerTemplate<LoginService, CLoginData> login;
  CZKTServiceHandlerTemplate<DownloadService, CFileDownloadRequestData> download;
  StartApp(false, {&login, &download});
  struct Case {
    const char* name;
    std::string zml;
    const char* levels;
    const char* answer;  // a failure goes out at the lowest level asked
  };
  const Case cases[] = {
      {"login, Completion asked", qvn::sim::QvsLoginZml(), "C", "Completion 414"},
      {"download, Acceptance and Completion asked",
       qvn::sim::QvsFileDownloadZml(7, "Firmware", "file:///tmp/fw.hex"), "AC", "Acceptance 414"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QvsRequest r = Request("", c.levels);
    r.zml = c.zml;
    EXPECT_EQ(Answers(Send(r), 1), (std::vector<std::string>{c.answer}));
  }
  Flush();
  EXPECT_EQ(app->handler.ProcessedObjects(), (std::vector<std::string>{"flush"}));
}

TEST_F(TemplateStackTest, ThousandRequestsAreAcceptedAndCompleted) {
  StartApp(true);
  ASSERT_TRUE(app->StartWorker());
  // At most eight under way, so the worker's quota is never reached.
  constexpr size_t kTotal = 1000, kWindow = 8;
  std::vector<std::string> refIds;
  for (size_t done = 0; done < kTotal; ++done) {
    while (refIds.size() < kTotal && refIds.size() - done < kWindow)
      refIds.push_back(Send(Request("n" + std::to_string(refIds.size()), "AC")));
    const std::string& id = refIds[done];
    ASSERT_TRUE(sim->WaitFor(
        [&](const QvsRecord& r) { return r.refId == id && r.type == "Completion"; },
        qvn::test::kHangBound))
        << "request " << done;
  }
  Flush();
  size_t answered = 0;
  for (const std::string& id : refIds)
    answered += Texts(sim->AnswersFor(id)) ==
                std::vector<std::string>{"Acceptance 200", "Completion 200"};
  EXPECT_EQ(answered, kTotal);
  EXPECT_EQ(app->handler.Processed(), static_cast<int>(kTotal) + 1);
  EXPECT_EQ(LogCapture::Count("Error sending"), 0);
}

// The management service's side on one thread, as the exchange benchmark
// measures the programs' way: every request is answered, whether the
// handler answers with a Completion alone on the ZFW handler thread or with
// an Acceptance first from the worker; the client acknowledges both and
// counts each request once, at its Completion.
TEST_F(TemplateStackTest, ClientOfOneThreadCountsEveryRequestAtItsCompletion) {
  struct Case {
    const char* name;
    bool worker;
    bool acceptanceFirst;
    size_t window;
  };
  const Case cases[] = {{"Completion alone, one under way", false, false, 1},
                        {"Completion alone, eight under way", false, false, 8},
                        {"Acceptance first from the worker, eight under way", true, true, 8}};
  constexpr size_t kTotal = 200;
  for (const Case& c : cases) {
    app = std::make_unique<EchoApp>(c.worker);
    app->handler.recordEach = false;
    if (!c.acceptanceFirst)
      app->handler.action = [](KvService& service) { service.SendCompletion(true); };
    ASSERT_TRUE(app->Start()) << c.name;
    if (c.worker) {
      ASSERT_TRUE(app->StartWorker()) << c.name;
    }
    qvn::sim::QvsClient client;
    std::string error;
    ASSERT_TRUE(client.Open(&error)) << error;
    qvn::sim::QvsExchangeFigures f;
    ASSERT_TRUE(client.Exchange(app->Address(), kTotal, c.window,
                                [](uint32_t n) { return qvn::sim::QvsReadAllZml(n); }, &f))
        << c.name;
    EXPECT_EQ(f.completed, kTotal) << c.name;
    // The handler counts a request as it starts answering it.
    EXPECT_TRUE(WaitUntil([&] { return app->handler.Processed() >= static_cast<int>(kTotal); }));
    EXPECT_EQ(app->handler.Processed(), static_cast<int>(kTotal)) << c.name;
    EXPECT_GT(f.perSecond, 0) << c.name;
    EXPECT_LE(f.medianMs, f.p99Ms) << c.name;
    app->Stop();
    app.reset();
  }
  EXPECT_EQ(LogCapture::Count("Error sending"), 0);
}

// ---- The typed pieces without a network ----

// Keeps the priorities of posted messages and runs none of them.
class RecordingTarget : public IZKTPostThreadMsg {
 public:
  uint32_t PostThreadMsg(CZKTThreadMessage* message, bool urgent, uint32_t priority) override {
    urgents.push_back(urgent);
    priorities.push_back(priority);
    recognised.push_back(dynamic_cast<CZKTRecHandlerHelperBaseThreadMessage*>(message) != nullptr);
    delete message;
    return static_cast<uint32_t>(priorities.size());
  }
  std::vector<bool> urgents;
  std::vector<uint32_t> priorities;
  std::vector<bool> recognised;
};

CZFWRequest MakeRequest(int priority) {
  CZFWRequest request;
  EXPECT_TRUE(request.SetDestAddr(CZfwAddress("dev@127.0.0.1/Me:1")));
  if (priority >= 0) {
    EXPECT_TRUE(request.SetPriority(priority));
  }
  return request;
}

TEST(ServiceTemplates, ReceivedServiceIsPostedByItsPriority) {
  RecordingTarget target;
  echo_app::KvHandler handler(&target);
  const std::string zml = qvn::sim::QvsReadAllZml(1);
  const std::pair<int, uint32_t> cases[] = {{1, 200}, {-1, 400}, {5, 600}};
  for (const auto& c : cases) {
    CZFWRequest request = MakeRequest(c.first);
    EXPECT_TRUE(handler.CreateAndDispatch(nullptr, &request, zml));
  }
  EXPECT_EQ(target.priorities, (std::vector<uint32_t>{200, 400, 600}));
  EXPECT_EQ(target.urgents, std::vector<bool>(3, false));
  EXPECT_EQ(target.recognised, std::vector<bool>(3, true));
  EXPECT_EQ(handler.Processed(), 0);
}

TEST(ServiceTemplates, QueuedMessageKeepsItsServiceAlive) {
  CZKTThread worker;  // never started: the message stays queued
  echo_app::KvHandler handler(&worker);
  KvService* seen = nullptr;
  handler.action = [&](KvService& s) { seen = &s; };
  CZFWRequest request = MakeRequest(-1);
  KvService* service = handler.CreateService(nullptr, &request, qvn::sim::QvsReadAllZml(1));
  ASSERT_NE(service, nullptr);
  service->AddRef();  // the test's own look at it
  handler.OnReceived(service);
  service->Release();  // the creator's reference, as after dispatch
  EXPECT_EQ(service->RefCount(), 2);  // the test's and the queued message's
  service->Release();
  EXPECT_EQ(seen, nullptr);
  // The worker is destroyed with the message still queued, which releases
  // the last reference (the sanitizer builds see a leak or double free).
}

TEST(ServiceTemplates, CanHandleTakesItsOwnClassOnly) {
  echo_app::KvHandler keyValue;
  CGenericZMLStrHandler generic;
  keyValue.SetUserRule(1);
  generic.SetUserRule(1);
  const CZfwAddress plain("dev@127.0.0.1/Me:1");
  const CZfwAddress query("dev@127.0.0.1/Me:1?x");
  struct Case {
    const char* cls;
    const CZfwAddress* address;
    bool keyValueTakes;
    bool genericTakes;
  };
  const Case cases[] = {
      {"keyValueRequest", &plain, true, true},
      {"keyValueRequest ", &plain, false, true},
      {"keyValueResponse", &plain, false, true},
      {"appSpec+Generic_StatusInfo", &plain, false, true},
      {"keyValueRequest", &query, false, false},  // query rule 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cls);
    EXPECT_EQ(keyValue.CanHandle(c.cls, *c.address), c.keyValueTakes);
    EXPECT_EQ(generic.CanHandle(c.cls, *c.address), c.genericTakes);
  }
}

TEST(ServiceTemplates, OutcomesReachOnlyTheirOwnServiceClass) {
  struct Counting : CZFWServiceHandlerTemplate<KvService, CKeyValueRequestData> {
    void OnServiceSendFailed(KvService*) override { ++calls[0]; }
    void OnServiceSendSucceeded(KvService*) override { ++calls[1]; }
    void OnServiceReplyFailed(KvService*, int level) override { calls[2] += level; }
    void OnServiceReplySucceeded(KvService*, int level) override { calls[3] += level; }
    int calls[4] = {0, 0, 0, 0};
  } handler;
  auto* own = new KvService(&handler);
  auto* other = new CZFWServiceTemplate<CLoginData>(&handler);
  for (CService* s : {static_cast<CService*>(own), static_cast<CService*>(other)}) {
    handler.OnSendFailed(s);
    handler.OnSendSucceeded(s);
    handler.OnReplyFailed(s, 2);
    handler.OnReplySucceeded(s, 3);
  }
  EXPECT_EQ(handler.calls[0], 1);
  EXPECT_EQ(handler.calls[1], 1);
  EXPECT_EQ(handler.calls[2], 2);
  EXPECT_EQ(handler.calls[3], 3);
  own->Release();
  other->Release();
}

}  // namespace
