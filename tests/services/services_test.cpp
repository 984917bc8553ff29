// Services and their answers, and dispatch of received requests by payload
// class, on the whole messaging stack over real UDP on 127.0.0.1. The other
// side is a peer built on the ZLN library.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "SysActLog/sysactlog.h"
#include "ccZlbkit/Service.h"
#include "ccZlbkit/ServiceHandler.h"
#include "ccZlbkit/ZFWHandler.h"
#include "ccZlbkit/ZLNTransceiver.h"
#include "ccZlbkit/ZMLHandler.h"
#include "common/Clock.h"
#include "tests/support/log_capture.h"
#include "sim/temp_dir.h"
#include "tests/support/wait_until.h"
#include "tests/zln_blocks/zln_peer.h"
#include "zml_data/GenericZMLDataStr.h"

namespace {

using namespace vlCommonClasses;
using qvn::test::LogCapture;
using qvn::test::WaitUntil;
using zln_peer::ZlnPeer;
using Service = CZFWServiceTemplate<CGenericZMLDataStr>;

// Builds a ZML payload that differs only in its class attribute, so the dispatch cases vary the
// class name alone. For example, Zml("foo") gives <ZML class="foo"
// version="1.0"><Object>x</Object></ZML>.
std::string Zml(const std::string& cls, const std::string& body = "<Object>x</Object>") {
  return "<ZML class=\"" + cls + "\" version=\"1.0\">" + body + "</ZML>";
}

// A handler for one class name that builds a generic service for each
// request it takes and gives it to the test's action.
class TestHandler : public CZFWServiceHandler {
 public:
  explicit TestHandler(std::string cls) : m_class(std::move(cls)) {}
  // The class must match exactly, so a trailing space or a different case is refused. The address
  // must also pass the user and query rules set on the handler.
  bool CanHandle(const std::string& className, const CZfwAddress& destination) override {
    return className == m_class && AcceptsAddresses(destination);
  }
  // The counter goes up before accept is checked, so Taken also counts requests this handler
  // refused. Returning false makes the stack answer 410 at the lowest level asked. The action runs
  // on the dispatching thread before Release drops the reference that new created.
  bool CreateAndDispatch(CZlnBlock*, CZFWRequest* request, const std::string& zml) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_taken;
    }
    if (!accept) return false;
    auto* service = new Service(this, *request, zml, GetKeepText());
    if (action) action(*service);
    service->Release();
    return true;
  }
  // Each outcome is recorded as a fixed text. Tests compare these strings exactly, for example
  // "reply ok 1 200" for an Acceptance (level 1) that the peer acknowledged with 200.
  void OnSendFailed(CService*) override { Note("send failed"); }
  void OnSendSucceeded(CService*) override { Note("send ok"); }
  void OnReplyFailed(CService* s, int level) override {
    Note("reply failed " + std::to_string(level) + " " + std::to_string(s->GetLastZlnStatus()));
  }
  void OnReplySucceeded(CService* s, int level) override {
    Note("reply ok " + std::to_string(level) + " " + std::to_string(s->GetLastZlnStatus()));
  }
  // The stack's threads write the counter and the outcomes while the test polls them. The getters
  // therefore read under the same mutex and return copies.
  int Taken() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_taken;
  }
  std::vector<std::string> Outcomes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_outcomes;
  }

  // Tests set these public switches before sending; they are not guarded by the mutex.
  bool accept = true;
  std::function<void(Service&)> action;

 private:
  void Note(const std::string& s) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_outcomes.push_back(s);
  }
  std::string m_class;
  mutable std::mutex m_mutex;
  int m_taken = 0;
  std::vector<std::string> m_outcomes;
};

// One ZFW response as parsed from what the stack sent to the peer.
struct Answer {
  std::string type;  // "Acceptance", "Trying", "Completion"; "" when none came
  int code = 0;
  std::string statAddr;
};

class ServiceStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Install("services", kLogMaskGeneral | kLogMaskService);
    ASSERT_TRUE(stack.OpenByPort(&comm, 0));
    port = stack.GetOwnAddress().GetAppPort();
    ASSERT_NE(port, 0);
    stack.SetDirectMode();
    for (TestHandler* h : {&keyValue, &appSpec}) {
      stack.AddServiceHandler(h);
      h->SetUserRule(1);
      h->SetQueryRule(1);
    }
    comm.SetThreaded(true);
    ASSERT_TRUE(comm.Start());
    ASSERT_TRUE(stack.Start());
  }
  // The stack stops first, then the communication shuts down: the reverse of the order they
  // started in.
  void TearDown() override {
    stack.Stop();
    comm.Shutdown();
    LogCapture::Uninstall();
  }
  // A request from the peer with the delivery levels it asks for.
  std::string RequestZfw(const std::string& refId, const std::string& levels,
                         const std::string& extra = "") {
    // DestAddr points at this stack's own port under user dev, and OrigSender points at the peer.
    // The extra text goes before DelivSupp, for example a RespAddr or Logging element. The levels
    // argument is the inner XML of DelivSupp, such as "<Acceptance/><Completion/>"; an empty
    // string asks for no level.
    return "<ZFW type=\"request\"><RefId>" + refId + "</RefId><DestAddr>dev@127.0.0.1/Me:" +
           std::to_string(port) + "</DestAddr><OrigSender>127.0.0.1/Peer:" +
           std::to_string(peer.Port()) + "</OrigSender>" + extra + "<DelivSupp>" + levels +
           "</DelivSupp></ZFW>";
  }
  void SendFromPeer(const std::string& zfw, const std::string& zml) {
    // The 200 checked here is the peer's transport-level acknowledgement of the send, not the ZFW
    // answer that may follow.
    peer.SendRequest(port, CZfwMessageDocument(zfw, zml).GetText());
    ASSERT_EQ(peer.NextResponseStatus(), 200);
  }
  // The next ZFW response from the stack (acknowledged), or none in time.
  Answer NextAnswer(int timeoutMs = 10000) {
    const std::string body = peer.NextRequest(200, timeoutMs);
    Answer a;
    if (body == "<none>") return a;
    CZFWResponse response;
    EXPECT_TRUE(response.FromReceived(CZfwMessageDocument(body).GetZfwPart())) << body;
    // A response that is none of the three kinds is reported as "?", so a test fails visibly.
    a.type = response.IsAcceptance() ? "Acceptance"
             : response.IsTrying()   ? "Trying"
             : response.IsCompletion() ? "Completion"
                                       : "?";
    a.code = response.GetCode();
    const std::string zfw = CZfwMessageDocument(body).GetZfwPart();
    // StatAddr is cut out by plain string search; 10 is the length of "<StatAddr>". When the
    // element is missing, statAddr stays empty.
    const size_t at = zfw.find("<StatAddr>");
    if (at != std::string::npos)
      a.statAddr = zfw.substr(at + 10, zfw.find("</StatAddr>") - at - 10);
    return a;
  }
  // A service over a request as received from the peer, answered from the test.
  Service* Received(const std::string& levels, const std::string& extra = "") {
    // Builds a service as if the peer's request "s1" had arrived, without the network, so a test
    // can drive replies itself. The caller owns the one reference and must Release it. Each call
    // also takes the next received-service number (see
    // ReceivedServicesAreNumberedAndSentOnesAreNot).
    CZFWRequest request;
    EXPECT_TRUE(request.FromReceived(RequestZfw("s1", levels, extra)));
    return new Service(&keyValue, request, Zml("keyValueRequest"), true);
  }

  qvn::sim::TempDir env;
  CSocketCommunication comm;
  CZYNTRAHandler stack;
  TestHandler keyValue{"keyValueRequest"};
  TestHandler appSpec{"appSpec"};
  ZlnPeer peer;
  uint16_t port = 0;
};

// Every case asks only for Completion. Checks use differences in Taken, because the counters add
// up across cases. For a prefixed class, only the part before '+' picks the handler:
// "appSpec+Generic_StatusInfo" reaches appSpec, and "other+…" is logged as "(other)". A control
// byte appears escaped in the log.
TEST_F(ServiceStackTest, DispatchByClassName) {
  struct Case {
    const char* name;
    std::string zml;
    int keyValueTaken;
    int appSpecTaken;
    int failure;  // 0: no answer expected
    const char* logLine;
  };
  const Case cases[] = {
      {"registered", Zml("keyValueRequest"), 1, 0, 0, nullptr},
      {"unknown", Zml("foo"), 0, 0, 414, "Can't handle incoming ZYNTRA Service (foo) from 127.0.0.1/Peer:"},
      {"empty", "", 0, 0, 410, "Error in ZML data."},
      {"no class", "<ZML version=\"1.0\"><Object>x</Object></ZML>", 0, 0, 410,
       "Couldn't find out ZML class name"},
      {"prefix", Zml("appSpec+Generic_StatusInfo"), 0, 1, 0, nullptr},
      {"control byte", Zml("f\x01x"), 0, 0, 414,
       "Can't handle incoming ZYNTRA Service (f\\x01x) from 127.0.0.1/Peer:"},
      {"no prefix handler", Zml("other+Generic_StatusInfo"), 0, 0, 414,
       "Can't handle incoming ZYNTRA Service (other) from"},
  };
  int refId = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int kv = keyValue.Taken(), as = appSpec.Taken();
    SendFromPeer(RequestZfw("d" + std::to_string(++refId), "<Completion/>"), c.zml);
    // A handled case has no action set, so no answer is expected. Instead the loop waits until one
    // of the handlers has taken the request, since dispatch happens on the stack's thread after
    // the acknowledgement.
    if (c.failure != 0) {
      const Answer a = NextAnswer();
      EXPECT_EQ(a.type, "Acceptance");  // whatever the request asked for
      EXPECT_EQ(a.code, c.failure);
      EXPECT_EQ(LogCapture::Count(c.logLine), 1);
    } else {
      ASSERT_TRUE(WaitUntil([&] { return keyValue.Taken() + appSpec.Taken() > kv + as; }));
    }
    EXPECT_EQ(keyValue.Taken() - kv, c.keyValueTaken);
    EXPECT_EQ(appSpec.Taken() - as, c.appSpecTaken);
  }
}

TEST_F(ServiceStackTest, HandlerThatFailsToBuildTheServiceAnswers410) {
  // The handler refuses to build the service, so CreateAndDispatch returns false and the stack
  // answers 410 itself.
  keyValue.accept = false;
  SendFromPeer(RequestZfw("f1", "<Acceptance/>"), Zml("keyValueRequest"));
  const Answer a = NextAnswer();
  EXPECT_EQ(a.type, "Acceptance");
  EXPECT_EQ(a.code, 410);
}

TEST_F(ServiceStackTest, ReceivedServiceAnswersThroughTheHandlerThread) {
  // Both replies are sent from inside CreateAndDispatch, on the handler thread. The outcomes
  // arrive later, once the peer acknowledges each one, hence the wait for two. The Acceptance is
  // reported as level 1 and the Completion as level 3.
  keyValue.action = [](Service& s) {
    EXPECT_TRUE(s.SendAcceptance());
    EXPECT_TRUE(s.SendCompletion(false));
  };
  SendFromPeer(RequestZfw("a1", "<Acceptance/><Completion/>"), Zml("keyValueRequest"));
  Answer a = NextAnswer();
  EXPECT_EQ(a.type, "Acceptance");
  EXPECT_EQ(a.code, 200);
  // StatAddr carries the stack's own address, including the port chosen in SetUp.
  EXPECT_EQ(a.statAddr, "dev@127.0.0.1/Me:" + std::to_string(port));
  a = NextAnswer();
  EXPECT_EQ(a.type, "Completion");
  ASSERT_TRUE(WaitUntil([&] { return keyValue.Outcomes().size() == 2; }));
  EXPECT_EQ(keyValue.Outcomes(), (std::vector<std::string>{"reply ok 1 200", "reply ok 3 200"}));
}

// State 0 means nothing has been sent; 1, 2 and 3 are Acceptance, Trying and Completion. Traced
// examples: with only Completion asked, Acceptance and Trying return false, and a failure after
// the Completion finds nothing left. With Acceptance and Completion asked, Trying goes out as
// Acceptance, a second Trying is refused, and a failure then goes out as Completion 400. With
// Acceptance and Trying asked, a Completion goes out as Trying.
TEST_F(ServiceStackTest, ReplyLevelsFollowWhatTheRequestAskedFor) {
  struct Step {
    const char* op;  // A, T, C, F (failure 400)
    bool result;
    const char* type;  // what goes out; "" for nothing
    int code;
    int state;
  };
  struct Case {
    const char* name;
    const char* levels;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"completion only", "<Completion/>",
       {{"A", false, "", 0, 0}, {"T", false, "", 0, 0}, {"C", true, "Completion", 200, 3},
        {"F", false, "", 0, 3}}},
      {"all three, failure first", "<Acceptance/><Trying/><Completion/>",
       {{"F", true, "Acceptance", 400, 1}, {"C", true, "Completion", 200, 3},
        {"C", false, "", 0, 3}}},
      {"trying without trying", "<Acceptance/><Completion/>",
       {{"T", true, "Acceptance", 200, 1}, {"T", false, "", 0, 1}, {"F", true, "Completion", 400, 3}}},
      {"completion at the highest level asked", "<Acceptance/><Trying/>",
       {{"C", true, "Trying", 200, 2}, {"A", false, "", 0, 2}}},
      {"nothing asked", "", {{"A", false, "", 0, 0}, {"C", false, "", 0, 0}, {"F", false, "", 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh service, so the reply state restarts at 0.
    Service* s = Received(c.levels);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.op);
      bool r = false;
      switch (*step.op) {
        case 'A': r = s->SendAcceptance(); break;
        case 'T': r = s->SendTrying(); break;
        case 'C': r = s->SendCompletion(false); break;
        default: r = s->SendFailure(kZfwUnknownError, false); break;
      }
      EXPECT_EQ(r, step.result);
      EXPECT_EQ(s->GetReplyState(), step.state);
      // An empty type means the step must send nothing; the final short wait catches anything that
      // went out anyway.
      if (*step.type) {
        const Answer a = NextAnswer();
        EXPECT_EQ(a.type, step.type);
        EXPECT_EQ(a.code, step.code);
      }
    }
    s->Release();
  }
  // A 300 ms wait finds no answer left over from any case.
  EXPECT_EQ(NextAnswer(300).type, "");  // nothing else went out
}

TEST_F(ServiceStackTest, ReplyRefusedByTheTransportCanBeSentAgain) {
  // The queue is filled with blocks due ten minutes ahead, so none leaves during the test and
  // every place stays taken.
  Service* s = Received("<Acceptance/><Completion/>");
  // Far-off blocks take every place of the send queue.
  for (int i = 0; i < CSocketCommunication::kSendQueueLimit; ++i) {
    auto* u = new CUdpBlock;
    u->SetCommunication(&comm);
    u->SetDueTick(static_cast<uint32_t>(GetElapsedMs() + 600000));
    // A nonzero result means the block was queued.
    ASSERT_NE(comm.QueueBlock(u), 0u);
  }
  // A reply refused by the transport returns false and leaves the state at 0. The level is not
  // used up, which is why the same Acceptance succeeds after ClearQueue and moves the state to 1.
  EXPECT_FALSE(s->SendAcceptance());
  EXPECT_EQ(s->GetReplyState(), 0);
  EXPECT_EQ(LogCapture::Count("Error sending \"Acceptance\"!"), 1);
  comm.ClearQueue();
  EXPECT_TRUE(s->SendAcceptance());
  EXPECT_EQ(s->GetReplyState(), 1);
  EXPECT_EQ(NextAnswer().type, "Acceptance");
  s->Release();
}

TEST_F(ServiceStackTest, OwnRequestGoesOutWithItsPayloadAndReportsToItsHandler) {
  struct Case {
    int answer;
    const char* outcome;
  };
  // The peer's acknowledgement status decides the outcome: 200 reports success to the handler, and
  // 404 reports failure.
  for (const Case& c : {Case{200, "send ok"}, Case{404, "send failed"}}) {
    Service* s = new Service(&keyValue);
    // The service is built locally from its payload, so it carries no received request. The test
    // fills the destination and the delivery level itself.
    ASSERT_TRUE(s->convertFromZML(Zml("keyValueRequest", "<Object>parameter</Object>"), false));
    ASSERT_TRUE(s->GetRequest().SetDestAddr(
        CZfwAddress("dev@127.0.0.1/Peer:" + std::to_string(peer.Port()))));
    ASSERT_TRUE(s->GetRequest().SetCompletion());
    const size_t before = keyValue.Outcomes().size();
    ASSERT_TRUE(s->SendToZyntra());
    s->Release();  // the block holds the service until it is finished
    // The peer acknowledges this request with the case's status. The body it received shows the
    // payload unchanged and an OrigSender that the stack filled with its own port.
    const std::string body = peer.NextRequest(c.answer);
    CZfwMessageDocument document(body);
    EXPECT_EQ(document.GetZmlPart(), Zml("keyValueRequest", "<Object>parameter</Object>"));
    CZFWRequest sent;
    ASSERT_TRUE(sent.FromReceived(document.GetZfwPart()));
    CZfwAddress origin;
    ASSERT_TRUE(sent.GetOrigSender(origin));
    EXPECT_EQ(origin.GetAppPort(), port);
    // The outcome comes back asynchronously after the acknowledgement, so the loop waits for
    // exactly one new entry.
    ASSERT_TRUE(WaitUntil([&] { return keyValue.Outcomes().size() == before + 1; }));
    EXPECT_EQ(keyValue.Outcomes().back(), c.outcome);
  }
}

TEST_F(ServiceStackTest, AnswerGoesToRespAddrElseOrigSender) {
  Service* s = Received("<Acceptance/>", "<RespAddr>127.0.0.1/Peer:" +
                                             std::to_string(peer.Port()) + "</RespAddr>");
  CZFWResponse response;
  // PrepareResponse fills the response's destination from the received request; here it is checked
  // by application name.
  ASSERT_TRUE(s->GetRequest().PrepareResponse(response));
  CZfwAddress to;
  ASSERT_TRUE(response.GetDestAddr(to));
  EXPECT_EQ(to.GetApp(), "Peer");
  s->Release();
}

TEST_F(ServiceStackTest, ReceivedServicesAreNumberedAndSentOnesAreNot) {
  // The counter is shared by all received services in the process. Expectations are therefore
  // relative to its value now, and the result depends on no other received service being created
  // meanwhile.
  const int n = CZFWService::LastServiceNumber();
  Service* a = Received("");
  Service* b = Received("");
  Service* c = Received("");
  EXPECT_EQ(a->GetCorrelationKey(), n + 1);
  EXPECT_EQ(b->GetCorrelationKey(), n + 2);
  EXPECT_EQ(c->GetCorrelationKey(), n + 3);
  Service own(&keyValue);
  // A service built for sending takes no number and keeps correlation key 0.
  EXPECT_EQ(own.GetCorrelationKey(), 0);
  EXPECT_EQ(a->GetRequest().GetHistoryCount(), 1);  // its own hop
  for (Service* s : {a, b, c}) s->Release();
}

// Rules shown by the table: a user must be present on both sides or on neither, and the IP must
// match. The application must match, or the port in the exclude entry must equal this stack's own
// port: Svc:own excludes and Svc:7 does not. The loopback address and the host address count as
// the same host in either direction.
TEST_F(ServiceStackTest, ExcludeListMatchesUserIpAndApplicationOrPort) {
  const std::string host = CSocketCommunication::GetHostAddress();
  struct Case {
    std::string dest;
    std::string excl;
    bool excluded;
  };
  const std::string own = std::to_string(port);
  const Case cases[] = {
      {"dev@192.168.1.5/App:5000", "dev@192.168.1.5/App", true},
      {"dev@192.168.1.5/Other:5000", "dev@192.168.1.5/App", false},
      {"dev@192.168.1.5/Other:5000", "dev@192.168.1.5/Svc:" + own, true},
      {"dev@192.168.1.5/Other:5000", "dev@192.168.1.5/Svc:7", false},
      {"192.168.1.5/App:1", "192.168.1.5/App", true},
      {"dev@192.168.1.5/App:1", "192.168.1.5/App", false},
      {"192.168.1.5/App:1", "dev@192.168.1.5/App", false},
      {"dev@192.168.1.6/App:1", "dev@192.168.1.5/App", false},
      {"dev@127.0.0.1/App:1", "dev@" + host + "/App", true},
      // The loopback address in the exclude entry names this host too.
      {"dev@" + host + "/App:1", "dev@127.0.0.1/App", true},
  };
  for (const Case& c : cases) {
    CZFWRequest request;
    ASSERT_TRUE(request.SetDestAddr(CZfwAddress(c.dest))) << c.dest;
    ASSERT_TRUE(request.SetExclAddr(CZfwAddress(c.excl), 1)) << c.excl;
    EXPECT_EQ(keyValue.IsExcludedDestination(request), c.excluded) << c.dest << " / " << c.excl;
  }
  // At least one excluded case writes this log line.
  EXPECT_GE(LogCapture::Count("discarded due to exclude address"), 1);
}

TEST(ServiceHandlerRules, UserAndQueryRules) {
  struct Case {
    int userRule, queryRule;
    const char* address;
    bool accepted;
  };
  // Rule 0 refuses a user and refuses a query, rule 1 accepts both, and rule 2 requires them:
  // {2,1} refuses an address without a user, and {1,2} refuses one without a query. Rule 7 accepts
  // an address that has both.
  const Case cases[] = {
      {0, 0, "127.0.0.1/A:1", true},          {0, 0, "dev@127.0.0.1/A:1", false},
      {0, 0, "127.0.0.1/A:1?q", false},       {1, 1, "dev@127.0.0.1/A:1?q", true},
      {2, 1, "127.0.0.1/A:1", false},         {2, 2, "dev@127.0.0.1/A:1?q", true},
      {1, 2, "dev@127.0.0.1/A:1", false},     {7, 7, "dev@127.0.0.1/A:1?q", true},
  };
  TestHandler h("x");
  for (const Case& c : cases) {
    h.SetUserRule(c.userRule);
    h.SetQueryRule(c.queryRule);
    EXPECT_EQ(h.AcceptsAddresses(CZfwAddress(c.address)), c.accepted) << c.address;
  }
}

TEST(PasswordMask, PasswdContentIsHidden) {
  // Only the content of each Passwd element becomes "***"; attributes stay. A self-closing Passwd
  // and a PasswdHint are left alone, and an unclosed Passwd is masked to the end of the text.
  const std::pair<const char*, const char*> cases[] = {
      {"<Login><Passwd>secret</Passwd></Login>", "<Login><Passwd>***</Passwd></Login>"},
      {"<Passwd type=\"x\">a</Passwd><Passwd>b</Passwd>", "<Passwd type=\"x\">***</Passwd><Passwd>***</Passwd>"},
      {"<Passwd/><User>u</User>", "<Passwd/><User>u</User>"},
      {"<PasswdHint>h</PasswdHint>", "<PasswdHint>h</PasswdHint>"},
      {"<Passwd>open", "<Passwd>***"},
      {"no password", "no password"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskPasswords(c.first), c.second);
}

TEST_F(ServiceStackTest, ActivityRecordHasNoPasswordAndFollowsLogging) {
  // The filter has one rule, for activity ZYNTRA.Login. The sink keeps the data of each record
  // under a mutex, since records may be written from another thread.
  std::ofstream("filter.xml") << "<ParseRules><Rule activityId=\"ZYNTRA.Login\" "
                                 "description=\"login\"/></ParseRules>";
  SysActLogSetFilterFile("filter.xml");
  std::vector<std::string> records;
  std::mutex m;
  SysActLogSetSink([&](const SysActLogRecord& r) {
    std::lock_guard<std::mutex> lock(m);
    records.push_back(r.data ? r.data : "");
  });
  ASSERT_EQ(SysActLogInit("svc"), 0);
  const std::string login = Zml("Login", "<User>u</User><Passwd>secret</Passwd>");
  // Each service is built from the same received request, with a different Logging element, and
  // carries the Login payload with its password.
  auto make = [&](const std::string& logging) {
    CZFWRequest request;
    EXPECT_TRUE(request.FromReceived(RequestZfw("l", "<Acceptance/><Completion/>", logging)));
    return new Service(&keyValue, request, login, true);
  };
  Service* plain = make("");
  EXPECT_TRUE(plain->SendCompletion(true));
  // Each answer is read and acknowledged, so the peer's queue stays in step with the replies.
  NextAnswer();
  Service* success = make("<Logging>OnlyOnSuccess</Logging>");
  EXPECT_TRUE(success->SendAcceptance());
  NextAnswer();
  EXPECT_TRUE(success->SendFailure(kZfwMessageNotUnderstood, true));  // no record for a failure
  NextAnswer();
  Service* first = make("<Logging>Trace</Logging>");
  EXPECT_TRUE(first->SendFailure(kZfwUnknownError, true));  // first reply: no record
  NextAnswer();
  {
    std::lock_guard<std::mutex> lock(m);
    // Across all the replies, exactly one record is written, and in it the password appears
    // masked.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].find("secret"), std::string::npos);
    EXPECT_NE(records[0].find("<Passwd>***</Passwd>"), std::string::npos);
  }
  EXPECT_EQ(plain->GetRequest().GetHistoryStatus(1), 200);
  EXPECT_EQ(success->GetRequest().GetHistoryStatus(1), 200);  // not overwritten by 410
  for (Service* s : {plain, success, first}) s->Release();
  // The sink captures locals by reference, so it is cleared before they go out of scope.
  SysActLogSetSink(nullptr);
}

}  // namespace

namespace {

// OpenByName reads the port entry and, when present, the host entry for the given AppId. The own
// address takes the service name only when a name and a host entry exist, with None or Any. Any
// without a name fails to open, while another value without a name still opens, with no
// application name.
TEST(ZyntraHandlerOpen, OwnAddressFollowsServiceNameAndHostAccess) {
  struct Case {
    const char* name;
    const char* servName;    // "" for none
    const char* hostAccess;  // nullptr for no host entry
    bool opened;
    const char* ownApp;
  };
  const Case cases[] = {
      {"port only", "", nullptr, true, ""},
      {"name, no host entry", "Svc", nullptr, true, ""},
      {"name, None", "Svc", "None", true, "Svc"},
      {"name, Any", "Svc", "Any", true, "Svc"},
      {"Any without name", "", "Any", false, ""},
      {"other value without name", "", "Router", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own temporary directory, so the files from one case are not read by the
    // next.
    qvn::sim::TempDir env;
    uint16_t port = 0;
    {
      ZlnPeer probe;  // a port that was free a moment ago
      port = probe.Port();
    }
    // The port entry always gives the probed port; ServName is added only when the case names one.
    std::ofstream("ip_ports_def.xml")
        << "<Ports><Entry AppId=\"App\"><PortNo>" << port << "</PortNo>"
        << (*c.servName ? std::string("<ServName>") + c.servName + "</ServName>" : "")
        << "</Entry></Ports>";
    if (c.hostAccess)
      std::ofstream("HostInfo.xml") << "<Hosts><Entry AppId=\"App\"><HostAccess>" << c.hostAccess
                                    << "</HostAccess></Entry></Hosts>";
    CSocketCommunication comm;
    CZYNTRAHandler stack;
    // The service name reads "App" and a transceiver exists even when opening fails.
    EXPECT_EQ(stack.OpenByName(&comm, "App"), c.opened);
    EXPECT_NE(stack.GetTransceiver(), nullptr);
    EXPECT_EQ(stack.GetServiceName(), "App");
    if (c.opened) {
      EXPECT_EQ(stack.GetOwnAddress().GetApp(), c.ownApp);
      EXPECT_EQ(stack.GetOwnAddress().GetAppPort(), port);
    }
  }
  // A fresh stack refuses an unknown AppId, a null name, a null communication and port 0.
  CSocketCommunication comm;
  CZYNTRAHandler stack;
  EXPECT_FALSE(stack.OpenByName(&comm, "Missing"));
  EXPECT_FALSE(stack.OpenByName(&comm, nullptr));
  EXPECT_FALSE(stack.CreateStack(nullptr, 1, ""));
  EXPECT_FALSE(stack.CreateStack(&comm, 0, ""));
}

}  // namespace
