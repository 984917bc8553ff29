// The simulator's script reader, and the qvs-sim front end as a process
// talking to a ZLN peer over real UDP on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/qvs_sim/zln_peer.h"
#include "sim/qvs.h"
#include "sim/process.h"
#include "sim/temp_dir.h"
#include "zlb_util/zln_key.h"
#include "zml_data/FileDownloadRequestData.h"
#include "zml_data/KeyValueData.h"
#include "zml_data/LoginData.h"

namespace {

using namespace vlCommonClasses;
using qvn::sim::ParseQvsScript;
using qvn::sim::QvsScriptStep;
using qvs_test::ZlnPeer;

// ---- Scripts ----

TEST(QvsScript, TurnsEachCommandIntoItsRequest) {
  // Comment lines, the "to" line and both "asks" lines yield no step, so these ten lines make six
  // steps; a trailing "#" on a line is dropped as a comment.
  const std::string script =
      "# a comment line\n"
      "login\n"
      "to 99@127.0.0.1/:10200   # another device\n"
      "asks acceptance\n"
      "read-all\n"
      "set module Volume=3 Name=\n"
      "pause 250\n"
      "asks trying completion\n"
      "download Firmware file:///tmp/fw.hex 1.2\n"
      "login Logout\n";
  std::vector<QvsScriptStep> steps;
  std::string error;
  uint32_t id = 10;
  // The id counter is advanced in place: read-all takes 10, set takes 11 and one later step takes
  // 12, leaving 13, while the first login takes none.
  ASSERT_TRUE(ParseQvsScript(script, "4711@127.0.0.1/:10178", &id, &steps, &error)) << error;
  ASSERT_EQ(steps.size(), 6u);
  EXPECT_EQ(id, 13u);

  // No "to" has come yet, so the first step goes to the destination passed in.
  EXPECT_EQ(steps[0].request->to, "4711@127.0.0.1/:10178");
  // A bare "login" carries the action "Refresh"; the last step shows a given action taking its
  // place.
  EXPECT_EQ(CLoginData(steps[0].request->zml, false).GetAction(), "Refresh");
  // Before any "asks" line, requests ask for both acceptance and completion.
  EXPECT_TRUE(steps[0].request->acceptance && steps[0].request->completion);

  EXPECT_EQ(steps[1].request->to, "99@127.0.0.1/:10200");
  EXPECT_TRUE(steps[1].request->acceptance);
  // "asks" replaces the levels rather than adding to them: only acceptance is left here.
  EXPECT_FALSE(steps[1].request->trying || steps[1].request->completion);
  CKeyValueRequestData readAll(steps[1].request->zml, false);
  EXPECT_EQ(readAll.GetId(), 10u);
  ASSERT_EQ(readAll.actions.size(), 1u);
  EXPECT_EQ(readAll.actions[0].type, kKeyValueReadAll);

  CKeyValueRequestData set(steps[2].request->zml, false);
  EXPECT_EQ(set.GetId(), 11u);
  EXPECT_EQ(set.objectName, "module");
  ASSERT_EQ(set.actions.size(), 2u);
  EXPECT_EQ(set.actions[1].key, "Name");
  // "Name=" is accepted with an empty value; only an empty key is refused (see "=1" below).
  EXPECT_EQ(set.actions[1].value, "");
  EXPECT_EQ(set.actions[1].type, kKeyValueSet);

  // A pause is a step with no request, only a delay in milliseconds.
  EXPECT_FALSE(steps[3].request);
  EXPECT_EQ(steps[3].pauseMs, 250);

  EXPECT_FALSE(steps[4].request->acceptance);
  EXPECT_TRUE(steps[4].request->trying && steps[4].request->completion);
  CFileDownloadRequestData dl(steps[4].request->zml, false);
  EXPECT_EQ(dl.content, "Firmware");
  EXPECT_EQ(dl.location, "file:///tmp/fw.hex");
  EXPECT_EQ(dl.contentVersion, "1.2");
  EXPECT_EQ(CLoginData(steps[5].request->zml, false).GetAction(), "Logout");
}

// A batch splits its pairs into requests of at most N sets. The first request opens with a
// "synchronized" marker and the last closes with "completed", so a single request carries both.
TEST(QvsScript, SplitsABatchIntoFramedRequests) {
  std::vector<QvsScriptStep> steps;
  std::string error;
  uint32_t id = 1;
  // Five pairs at size 2 give {A,B}, {C,D} and {E}, which is three requests; X=1 at size 5 gives
  // one.
  ASSERT_TRUE(ParseQvsScript("batch 2 A=1 B=2 C=3 D=4 E=5\nbatch 5 X=1\n", "@127.0.0.1/:1", &id,
                             &steps, &error))
      << error;
  std::vector<std::vector<std::string>> got;
  for (const QvsScriptStep& s : steps) {
    CKeyValueRequestData p(s.request->zml, false);
    std::vector<std::string> actions;
    for (const CKeyValueAction& a : p.actions)
      actions.push_back(std::string(kKeyValueActionTypes[a.type]) + " " + a.key);
    got.push_back(actions);
  }
  const std::vector<std::vector<std::string>> expected = {
      {"synchronized ", "set A", "set B"},
      {"set C", "set D"},
      {"set E", "completed "},
      {"synchronized ", "set X", "completed "},
  };
  EXPECT_EQ(got, expected);
}

// Parsing stops at the first bad line, and the error starts with its line number.
TEST(QvsScript, NamesTheFirstBadLine) {
  struct Case {
    std::string script, to, error;
  } cases[] = {
      {"login\nfrobnicate\n", "@127.0.0.1/:1", "line 2: unknown command \"frobnicate\""},
      {"login\n", "", "line 1: no destination yet (give one with \"to\")"},
      {"to 127.0.0.1\n", "", "line 1: \"127.0.0.1\" is not a program address"},
      {"to a b\n", "", "line 1: \"to\" takes one address"},
      {"set parameter\n", "@127.0.0.1/:1", "line 1: \"set\" needs at least one KEY=VALUE"},
      {"set A=1 B\n", "@127.0.0.1/:1", "line 1: \"B\" is not KEY=VALUE"},
      {"set =1\n", "@127.0.0.1/:1", "line 1: \"=1\" is not KEY=VALUE"},
      {"batch 0 A=1\n", "@127.0.0.1/:1", "line 1: \"batch\" takes a size"},
      {"batch x A=1\n", "@127.0.0.1/:1", "line 1: \"batch\" takes a size"},
      {"pause -1\n", "", "line 1: \"pause\" takes milliseconds"},
      {"pause 10ms\n", "", "line 1: \"pause\" takes milliseconds"},
      {"asks always\n", "", "line 1: unknown answer level \"always\""},
      {"download Firmware\n", "@127.0.0.1/:1", "line 1: \"download\" takes CONTENT LOCATION"},
      {"\n# ok\nlogin a b\n", "@127.0.0.1/:1", "line 3: \"login\" takes at most one action"},
  };
  for (const Case& c : cases) {
    std::vector<QvsScriptStep> steps;
    std::string error;
    uint32_t id = 1;
    EXPECT_FALSE(ParseQvsScript(c.script, c.to, &id, &steps, &error)) << c.script;
    // rfind at position 0 checks that the error starts with the expected text; more may follow.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.script << " gave " << error;
  }
}

// ---- The front end ----

class QvsToolTest : public ::testing::Test {
 protected:
  // The built-in key is reset both before and after, so no test sees a key left by another.
  void SetUp() override { qvn::zln::testing::ResetBuiltInKey(); }
  void TearDown() override { qvn::zln::testing::ResetBuiltInKey(); }

  // Waits for the start line on stderr and returns the port it names.
  uint16_t ListeningPort() {
    // With "--port 0" the tool chooses its own port and announces it on stderr after this marker.
    const std::string marker = "listening on 127.0.0.1:";
    // Gives up after 30 s, returning 0, which callers assert against.
    if (!qvn::sim::WaitForText(err_, marker, 30000)) return 0;
    const std::string text = qvn::sim::ReadFile(err_);
    // stoul reads the digits after the marker and stops at the first non-digit.
    return static_cast<uint16_t>(std::stoul(text.substr(text.find(marker) + marker.size())));
  }

  qvn::sim::TempDir env_;
  std::string out_ = env_ / "out.txt";
  std::string err_ = env_ / "err.txt";
};

TEST_F(QvsToolTest, HelpAndBadArguments) {
  // "--help" exits with status 0 and prints the usage on stdout, which the second run captures
  // into out_.
  EXPECT_EQ(qvn::sim::RunToEnd(QVS_SIM_TOOL, {"--help"}, 60000), 0);
  qvn::sim::ChildProcess help;
  ASSERT_TRUE(help.Start(QVS_SIM_TOOL, {"--help"}, out_));
  int status = -1;
  ASSERT_TRUE(help.WaitExit(60000, &status));
  const std::string usage = qvn::sim::ReadFile(out_);
  for (const char* option : {"--port", "--code", "--completion", "--record", "--to", "--login",
                             "--read-all", "--set", "--batch", "--download", "--script", "--exit"})
    EXPECT_NE(usage.find(option), std::string::npos) << option;

  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--frobnicate"}, "unknown option --frobnicate"},
      {{"--port", "70000"}, "--port takes 0 to 65535"},
      {{"--code", "1000"}, "--code takes 0 to 999"},
      {{"--batch", "3"}, "--batch takes N:K=V"},
      {{"--script", env_ / "missing.txt"}, "cannot read"},
      {{"--read-all"}, "line 1: no destination yet"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qvn::sim::RunToEnd(QVS_SIM_TOOL, c.args, 60000, err_), 2) << c.error;
    EXPECT_NE(qvn::sim::ReadFile(err_).find(c.error), std::string::npos)
        << qvn::sim::ReadFile(err_);
  }
}

TEST_F(QvsToolTest, SendsItsRequestsAnswersAProgramAndPrintsTheTraffic) {
  ZlnPeer peer;
  const std::string script = env_ / "script.txt";
  {
    std::ofstream s(script);
    s << "# refresh, then read\nlogin\nread-all\n";
  }
  qvn::sim::ChildProcess tool;
  // "--exit" ends the tool once its requests are answered, and "--record" writes the traffic to a
  // file as well as to stdout.
  ASSERT_TRUE(tool.Start(QVS_SIM_TOOL,
                         {"--port", "0", "--completion", "--to", peer.Address("4711"), "--script",
                          script, "--set", "Volume=3,Tone=2", "--exit", "--wait", "30000",
                          "--record", env_ / "traffic.jsonl"},
                         out_, err_));
  const uint16_t port = ListeningPort();
  ASSERT_NE(port, 0) << qvn::sim::ReadFile(err_);

  // The program's own request is answered at both levels it asks for.
  std::string refId;
  // The program's request asks for acceptance and completion but not trying, so the tool should
  // answer it twice.
  peer.PostRequest(port, qvn::sim::QvsSetZml(9, {{"UserID", "4711"}}), true, false, true, &refId);
  // Every request of the tool is answered with Acceptance and Completion,
  // once the program's own answers are in.
  size_t seen = 0;
  int ownAnswers = 0;
  std::vector<std::string> classes;
  // Scans only requests not yet seen. Bodies marked as responses are the tool's answers to the
  // program; every other body is a tool request, answered with Acceptance 200 and then Completion
  // 200 under its ref id.
  auto answerAll = [&] {
    for (; seen < peer.requests.size(); ++seen) {
      const std::string& body = peer.requests[seen].body;
      if (body.find("type=\"response\"") != std::string::npos) {
        ++ownAnswers;
        continue;
      }
      const std::string zml = ZlnPeer::ZmlPart(body);
      // 7 is the length of class=", so this takes the ZML class attribute up to its closing quote.
      classes.push_back(zml.substr(zml.find("class=\"") + 7, zml.find('"', zml.find("class=\"") + 7) -
                                                                zml.find("class=\"") - 7));
      ZFWRequestObj* req = ZFWcreateRequestOnRecObj(ZlnPeer::ZfwPart(body).c_str());
      const char* id = nullptr;
      ZFWgetRequestRefId(req, &id);
      const std::string requestId = id;
      ZFWdestroyRequestObj(&req);
      peer.PostResponse(port, requestId, kZfwTypeAcceptance, 200);
      peer.PostResponse(port, requestId, kZfwTypeCompletion, 200);
    }
    // Three tool requests: the script's login and read-all, plus the "--set" request.
    return classes.size() == 3 && ownAnswers == 2;
  };
  ASSERT_TRUE(peer.PumpUntil(answerAll)) << qvn::sim::ReadFile(err_);
  int status = -1;
  // The tool is polled inside the pump so the peer keeps acknowledging while the tool finishes and
  // exits.
  ASSERT_TRUE(peer.PumpUntil([&] { return tool.WaitExit(0, &status); }));
  EXPECT_EQ(status, 0) << qvn::sim::ReadFile(err_);
  EXPECT_EQ(classes, (std::vector<std::string>{"Login", "keyValueRequest", "keyValueRequest"}));

  const std::string err = qvn::sim::ReadFile(err_);
  // One "answered" line per tool request.
  EXPECT_EQ(qvn::sim::CountInFile(err_, "answered: Acceptance 200 Completion 200"), 3) << err;
  const std::string out = qvn::sim::ReadFile(out_);
  // What is printed on stdout and what is recorded are the same lines.
  EXPECT_EQ(out, qvn::sim::ReadFile(env_ / "traffic.jsonl"));
  // The program's request, then six answers to the tool's requests.
  EXPECT_EQ(qvn::sim::CountInFile(out_, "\n"), 7) << out;
  EXPECT_NE(out.find("\"refId\":\"" + refId + "\""), std::string::npos);
  EXPECT_NE(out.find("\"class\":\"keyValueRequest\""), std::string::npos);
  EXPECT_EQ(qvn::sim::CountInFile(out_, "\"type\":\"Completion\",\"code\":200"), 3);
}

TEST_F(QvsToolTest, StopsOnSigtermIdleOrWaitingForAnswers) {
  // The first pass stops an idle tool; the second stops it while it waits for an answer that never
  // comes.
  for (bool waiting : {false, true}) {
    ZlnPeer peer;
    std::vector<std::string> args = {"--port", "0", "--quiet"};
    if (waiting) {
      // A request that is never answered, with a wait far beyond the test's bound.
      for (const char* a : {"--wait", "3600000", "--exit", "--login"}) args.push_back(a);
      args.insert(args.end(), {"--to", peer.Address("4711")});
    }
    qvn::sim::ChildProcess tool;
    ASSERT_TRUE(tool.Start(QVS_SIM_TOOL, args, out_, err_));
    ASSERT_NE(ListeningPort(), 0);
    if (waiting) {
      // Waiting for the login to arrive ensures SIGTERM lands while the tool is waiting.
      ASSERT_TRUE(peer.PumpUntil([&] { return !peer.requests.empty(); }));
    }
    ASSERT_TRUE(tool.Signal(SIGTERM));
    int status = -1;
    ASSERT_TRUE(tool.WaitExit(30000, &status)) << waiting;
    // SIGTERM is a normal stop with status 0 in both cases.
    EXPECT_EQ(status, 0) << waiting;
    // The closing line; the login's acknowledgement may or may not have been
    // taken before the signal.
    const std::string err = qvn::sim::ReadFile(err_);
    // The delivered count varies with timing, so only the parts around it are checked.
    EXPECT_NE(err.find("qvs-sim: acknowledged 0, delivered "), std::string::npos) << err;
    EXPECT_NE(err.find(", failed 0\n"), std::string::npos) << err;
  }
}

}  // namespace
