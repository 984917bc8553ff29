// The pieces both device handler programs share: the ZML sequence, sending a
// payload to the management service (against the simulator on a real UDP
// socket, also from several threads at once), and the key/value batch logic.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ccSocket/SocketCommunication.h"
#include "ccZlbkit/ZMLHandler.h"
#include "ccZyntraFramework/DeviceAppSupport.h"
#include "ccZyntraFramework/ZKTDistribution.h"
#include "ccZyntraFramework/ZKTDistributionList.h"
#include "common/XmlWrapper.h"
#include "sim/qvs.h"
#include "tests/support/log_capture.h"
#include "sim/temp_dir.h"
#include "tests/support/wait_until.h"
#include "zml_data/KeyValueData.h"
#include "zml_data/LoginData.h"

namespace {

using namespace vlCommonClasses;
using qvn::sim::QvsRecord;
using qvn::sim::QvsSim;
using qvn::sim::QvsSimOptions;
using qvn::test::WaitUntil;

// ---- ZML sequence

TEST(ZmlSequenceTest, SeedIsTheShiftedDrawPlusOneWithoutOverflow) {
  // Times whose draws use the upper bits of a 31-bit generator, and 0.
  for (int seconds : {0, 3, 1700000000, 2147483646}) {
    std::srand(static_cast<unsigned>(seconds / 3));
    const uint32_t expected = (static_cast<uint32_t>(std::rand()) << 16) + 1u;
    const uint32_t seed = CZmlSequence::MakeSeed(seconds);
    EXPECT_EQ(seed, expected) << seconds;
    EXPECT_EQ(seed & 0xFFFFu, 1u) << seconds;
  }
  // The same second gives the same seed, as a restart within it would.
  EXPECT_EQ(CZmlSequence::MakeSeed(1234567), CZmlSequence::MakeSeed(1234568));
}

TEST(ZmlSequenceTest, CountsUpAndSkipsZeroOnTheWrap) {
  CZmlSequence sequence(0xFFFFFFFEu);
  EXPECT_EQ(sequence.Next(), 0xFFFFFFFEu);
  EXPECT_EQ(sequence.Next(), 0xFFFFFFFFu);
  EXPECT_EQ(sequence.Next(), 1u);
  EXPECT_EQ(sequence.Next(), 2u);
  EXPECT_EQ(sequence.Peek(), 3u);
}

TEST(ZmlSequenceTest, ThreadsTakingIdsAtOnceNeverShareOne) {
  CZmlSequence sequence(100);
  constexpr int kThreads = 6;
  constexpr int kEach = 5000;
  std::vector<std::vector<uint32_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) taken[t].push_back(sequence.Next());
    });
  for (std::thread& t : threads) t.join();
  std::set<uint32_t> all;
  for (const auto& ids : taken) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 100u);
  EXPECT_EQ(*all.rbegin(), 100u + kThreads * kEach - 1);
}

// ---- Sending to the management service

class QvsSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the programs do at their start, before any thread uses libxml2.
    XmlInitialize();
    qvn::test::LogCapture::Install("device_app", kLogMaskGeneral);
    QvsSimOptions options;
    options.port = 0;
    sim = std::make_unique<QvsSim>(options);
    std::string error;
    ASSERT_TRUE(sim->Start(&error)) << error;
    list.SetZyntraHandler(&stack);
    ASSERT_TRUE(stack.OpenByPort(&comm, 0));
    stack.SetDirectMode();
    comm.SetThreaded(true);
    ASSERT_TRUE(comm.Start());
    ASSERT_TRUE(stack.Start());
    sender = std::make_unique<CQvsSender>(sim->Address());
    sender->Attach([this](CZKTDistribution* d) { return list.PrepareAndSend(d); });
  }
  void TearDown() override {
    sender->Detach();
    list.Stop();
    stack.Stop();
    comm.Shutdown();
    sim->Stop();
    qvn::test::LogCapture::Uninstall();
  }

  std::vector<QvsRecord> Requests() const {
    std::vector<QvsRecord> out;
    for (const QvsRecord& r : sim->Records())
      if (r.kind == "request") out.push_back(r);
    return out;
  }

  qvn::test::TempDir env;
  std::unique_ptr<QvsSim> sim;
  CSocketCommunication comm;
  CZYNTRAHandler stack;
  CZKTDistributionList list;
  std::unique_ptr<CQvsSender> sender;
};

TEST_F(QvsSenderTest, PayloadGoesToTheServiceWithTheOriginUserWhenGiven) {
  CLoginData login;
  login.SetAction("Login");
  login.SetBrandId("Veltrane");
  login.SetUserID("C12-00000042");
  EXPECT_TRUE(sender->Send(login, "C12-00000042", false));

  CKeyValueResponseData response;
  response.SetId(0x1234);
  response.objectName = "parameter";
  response.overallStatus = 200;
  EXPECT_TRUE(sender->Send(response, "", true));

  ASSERT_TRUE(WaitUntil([&] { return Requests().size() == 2; }));
  std::vector<QvsRecord> requests = Requests();
  std::sort(requests.begin(), requests.end(),
            [](const QvsRecord& a, const QvsRecord& b) { return a.className < b.className; });
  EXPECT_EQ(requests[0].className, "Login");
  EXPECT_EQ(requests[0].orig.rfind("C12-00000042@", 0), 0u) << requests[0].orig;
  EXPECT_NE(requests[0].zml.find("C12-00000042"), std::string::npos);
  EXPECT_EQ(requests[1].className, "keyValueResponse");
  const size_t at = requests[1].orig.find('@');
  EXPECT_TRUE(at == std::string::npos || at == 0) << "no origin user: " << requests[1].orig;
  EXPECT_NE(requests[1].dest.find("ZivOrodoroDov"), std::string::npos) << requests[1].dest;
}

TEST_F(QvsSenderTest, SendersOnSeveralThreadsAtOnceLoseNothing) {
  CZmlSequence sequence(1);
  constexpr int kThreads = 4;
  constexpr int kEach = 20;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        CKeyValueRequestData request;
        request.SetId(sequence.Next());
        request.objectName = "parameter";
        if (!sender->Send(request, "4711", true)) ++refused;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(refused.load(), 0);
  ASSERT_TRUE(WaitUntil([&] { return Requests().size() == kThreads * kEach; }));
  std::set<std::string> ids;
  for (const QvsRecord& r : Requests()) {
    const size_t at = r.zml.find("id=\"");
    ASSERT_NE(at, std::string::npos) << r.zml;
    ids.insert(r.zml.substr(at, r.zml.find('"', at + 4) - at));
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(QvsSenderTest, RefusedOrDetachedSendIsFalse) {
  CKeyValueRequestData request;
  request.SetId(7);
  sender->Attach([](CZKTDistribution*) { return 0u; });
  EXPECT_FALSE(sender->Send(request, "", true));
  sender->Detach();
  EXPECT_FALSE(sender->Send(request, "", true));
  EXPECT_TRUE(Requests().empty());
}

// ---- Key/value batches

struct FakeAccess : IParameterAccess {
  bool ReadAll() override {
    calls.push_back("read");
    return answer;
  }
  bool ResetAll() override {
    calls.push_back("reset");
    return answer;
  }
  bool Write(const std::map<std::string, std::string>& values, bool reset) override {
    std::string text = reset ? "write+reset" : "write";
    for (const auto& [k, v] : values) text += " " + k + "=" + v;
    calls.push_back(text);
    return answer;
  }
  void InvalidateDefinitions() override { calls.push_back("invalidate"); }

  bool answer = true;
  std::vector<std::string> calls;
};

CKeyValueAction Act(int type, const std::string& key = "", const std::string& value = "") {
  CKeyValueAction a;
  a.type = type;
  a.key = key;
  a.value = value;
  return a;
}

CKeyValueRequestData Request(std::vector<CKeyValueAction> actions) {
  CKeyValueRequestData r;
  r.SetId(1);
  r.objectName = "parameter";
  r.actions = std::move(actions);
  return r;
}

TEST(KeyValueBatchTest, RequestsAnsweredAndDeviceCallsInTurn) {
  using A = KeyValueAnswer;
  struct Step {
    std::vector<CKeyValueAction> actions;
    bool deviceAnswer;
    A answer;
    std::vector<std::string> calls;  // the device calls of this request
    std::string device = "X";         // the device the request is addressed to
    std::string loggedOut = "";       // a device logged out before the request
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    size_t maxDevices = CKeyValueBatch::kDefaultMaxDevices;
  };
  const Case cases[] = {
      {"read all",
       {{{Act(kKeyValueReadAll)}, true, A::kCompletionAndStatus200, {"read"}}}},
      {"read all refused", {{{Act(kKeyValueReadAll)}, false, A::kFailure400, {"read"}}}},
      {"read all ends the walk",
       {{{Act(kKeyValueReadAll), Act(kKeyValueSet, "a", "1")}, true, A::kCompletionAndStatus200,
         {"read"}},
        {{}, true, A::kCompletion, {}}}},
      {"reset outside a batch", {{{Act(kKeyValueResetAll)}, true, A::kCompletion, {"reset"}}}},
      {"reset v2 refused outside a batch",
       {{{Act(kKeyValueResetAllV2)}, false, A::kFailure400, {"reset"}}}},
      {"set outside a batch writes at once, last value wins",
       {{{Act(kKeyValueSet, "a", "1"), Act(kKeyValueSet, "a", "2"), Act(kKeyValueGet, "x"),
          Act(kKeyValueRemove, "y")},
         true, A::kCompletion, {"write a=2"}}}},
      {"write refused",
       {{{Act(kKeyValueSet, "a", "1")}, false, A::kFailure400, {"write a=1"}},
        {{Act(kKeyValueSet, "b", "2")}, true, A::kCompletion, {"write b=2"}}}},
      {"batch over two requests",
       {{{Act(kKeyValueSynchronized), Act(kKeyValueSet, "a", "1")}, true,
         A::kCompletionAndStatus200, {}},
        {{Act(kKeyValueSet, "b", "2"), Act(kKeyValueCompleted)}, true, A::kCompletion,
         {"write a=1 b=2", "invalidate"}}}},
      {"batch with a reset in it",
       {{{Act(kKeyValueSynchronized), Act(kKeyValueSet, "a", "1"), Act(kKeyValueResetAll),
          Act(kKeyValueSet, "b", "2"), Act(kKeyValueCompleted)},
         true, A::kCompletion, {"write+reset a=1 b=2", "invalidate"}},
        {{Act(kKeyValueSet, "c", "3")}, true, A::kCompletion, {"write c=3"}}}},
      {"empty open batch answers 200",
       {{{Act(kKeyValueSynchronized)}, true, A::kCompletionAndStatus200, {}}}},
      {"synchronized again drops what was gathered",
       {{{Act(kKeyValueSynchronized), Act(kKeyValueSet, "a", "1")}, true,
         A::kCompletionAndStatus200, {}},
        {{Act(kKeyValueSynchronized), Act(kKeyValueSet, "b", "2"), Act(kKeyValueCompleted)},
         true, A::kCompletion, {"write b=2", "invalidate"}}}},
      {"read inside a batch keeps the batch",
       {{{Act(kKeyValueSynchronized), Act(kKeyValueSet, "a", "1")}, true,
         A::kCompletionAndStatus200, {}},
        {{Act(kKeyValueReadAll)}, true, A::kCompletionAndStatus200, {"read"}},
        {{Act(kKeyValueCompleted)}, true, A::kCompletion, {"write a=1", "invalidate"}}}},
      {"empty request", {{{}, true, A::kCompletion, {}}}},
      {"values before a read or reset outside a batch are not written later",
       {{{Act(kKeyValueSet, "Channel", "9"), Act(kKeyValueReadAll)}, true,
         A::kCompletionAndStatus200, {"read"}},
        {{Act(kKeyValueSet, "Volume", "3")}, true, A::kCompletion, {"write Volume=3"}, "Y"},
        {{Act(kKeyValueSet, "Channel", "9"), Act(kKeyValueResetAll)}, true, A::kCompletion,
         {"reset"}},
        {{Act(kKeyValueSet, "Volume", "4")}, true, A::kCompletion, {"write Volume=4"}, "Y"}}},
      {"a new batch does not inherit the reset of one never completed",
       {{{Act(kKeyValueSynchronized), Act(kKeyValueResetAll)}, true, A::kCompletionAndStatus200,
         {}},
        {{Act(kKeyValueSynchronized), Act(kKeyValueSet, "Volume", "3"), Act(kKeyValueCompleted)},
         true, A::kCompletion, {"write Volume=3", "invalidate"}}}},
      {"another device's write during an open batch is its own",
       {{{Act(kKeyValueSynchronized), Act(kKeyValueSet, "a", "1")}, true,
         A::kCompletionAndStatus200, {}},
        {{Act(kKeyValueSet, "b", "2")}, true, A::kCompletion, {"write b=2"}, "Y"},
        {{Act(kKeyValueSet, "c", "3"), Act(kKeyValueCompleted)}, true, A::kCompletion,
         {"write a=1 c=3", "invalidate"}},
        {{Act(kKeyValueSet, "b", "2")}, true, A::kCompletion, {"write b=2"}, "Y"}}},
      {"another device's read during an open batch is served and the batch goes on",
       {{{Act(kKeyValueSynchronized), Act(kKeyValueSet, "a", "1")}, true,
         A::kCompletionAndStatus200, {}},
        {{Act(kKeyValueReadAll)}, true, A::kCompletionAndStatus200, {"read"}, "Y"},
        {{Act(kKeyValueReadAll)}, false, A::kFailure400, {"read"}, "Y"},
        {{Act(kKeyValueSet, "c", "3"), Act(kKeyValueCompleted)}, true, A::kCompletion,
         {"write a=1 c=3", "invalidate"}}}},
      {"another device's batch during an open batch is its own",
       {{{Act(kKeyValueSynchronized), Act(kKeyValueResetAll), Act(kKeyValueSet, "a", "1")}, true,
         A::kCompletionAndStatus200, {}},
        {{Act(kKeyValueSynchronized), Act(kKeyValueSet, "b", "2")}, true,
         A::kCompletionAndStatus200, {}, "Y"},
        {{Act(kKeyValueSet, "c", "3")}, true, A::kCompletionAndStatus200, {}, "Y"},
        {{Act(kKeyValueCompleted)}, true, A::kCompletion, {"write b=2 c=3", "invalidate"}, "Y"},
        {{Act(kKeyValueCompleted)}, true, A::kCompletion, {"write+reset a=1", "invalidate"}}}},
      {"a batch never completed leaves other devices served",
       {{{Act(kKeyValueSynchronized), Act(kKeyValueSet, "a", "1")}, true,
         A::kCompletionAndStatus200, {}},
        {{Act(kKeyValueReadAll)}, true, A::kCompletionAndStatus200, {"read"}, "Y"},
        {{Act(kKeyValueSynchronized), Act(kKeyValueSet, "b", "2"), Act(kKeyValueCompleted)}, true,
         A::kCompletion, {"write b=2", "invalidate"}, "Y"},
        {{Act(kKeyValueResetAll)}, true, A::kCompletion, {"reset"}, "Z"}}},
      {"a logout drops the device's open batch",
       {{{Act(kKeyValueSynchronized), Act(kKeyValueSet, "a", "1"), Act(kKeyValueResetAll)}, true,
         A::kCompletionAndStatus200, {}},
        {{Act(kKeyValueSet, "b", "2"), Act(kKeyValueCompleted)}, true, A::kCompletion,
         {"write b=2", "invalidate"}, "X", "X"}}},
      {"another device's logout leaves the batch",
       {{{Act(kKeyValueSynchronized), Act(kKeyValueSet, "a", "1")}, true,
         A::kCompletionAndStatus200, {}},
        {{Act(kKeyValueSet, "b", "2")}, true, A::kCompletion, {"write b=2"}, "Y", "Y"},
        {{Act(kKeyValueCompleted)}, true, A::kCompletion, {"write a=1", "invalidate"}}}},
      {"a new batch past the bound is refused and changes nothing",
       {{{Act(kKeyValueSynchronized), Act(kKeyValueSet, "a", "1")}, true,
         A::kCompletionAndStatus200, {}},
        {{Act(kKeyValueSynchronized)}, true, A::kCompletionAndStatus200, {}, "Y"},
        {{Act(kKeyValueSynchronized), Act(kKeyValueSet, "c", "3"), Act(kKeyValueReadAll)}, true,
         A::kFailure400, {}, "Z"},
        {{Act(kKeyValueReadAll)}, true, A::kCompletionAndStatus200, {"read"}, "Z"},
        {{Act(kKeyValueSet, "c", "4")}, true, A::kCompletion, {"write c=4"}, "Z"},
        {{Act(kKeyValueCompleted)}, true, A::kCompletion, {"write a=1", "invalidate"}},
        {{Act(kKeyValueSynchronized), Act(kKeyValueSet, "c", "5")}, true,
         A::kCompletionAndStatus200, {}, "Z"},
        {{Act(kKeyValueCompleted)}, true, A::kCompletion, {"write c=5", "invalidate"}, "Z"}},
       2},
      {"a logout makes room past the bound",
       {{{Act(kKeyValueSynchronized)}, true, A::kCompletionAndStatus200, {}},
        {{Act(kKeyValueSynchronized), Act(kKeyValueSet, "c", "3")}, true, A::kFailure400, {}, "Z"},
        {{Act(kKeyValueSynchronized), Act(kKeyValueSet, "c", "3")}, true,
         A::kCompletionAndStatus200, {}, "Z", "X"}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CKeyValueBatch batch(c.maxDevices);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = c.steps[i];
      if (!step.loggedOut.empty()) batch.DropDevice(step.loggedOut);
      FakeAccess access;
      access.answer = step.deviceAnswer;
      EXPECT_EQ(batch.Handle(Request(step.actions), step.device, access), step.answer);
      EXPECT_EQ(access.calls, step.calls);
    }
  }
}

TEST(KeyValueBatchTest, RefusalPastTheBoundAndADroppedBatchAreLogged) {
  qvn::test::LogCapture::Install("device_app", kLogMaskGeneral);
  CKeyValueBatch batch(1);
  FakeAccess access;
  const CKeyValueRequestData open = Request({Act(kKeyValueSynchronized)});
  EXPECT_EQ(batch.Handle(open, "X", access), KeyValueAnswer::kCompletionAndStatus200);
  EXPECT_EQ(batch.Handle(open, "Y\x01", access), KeyValueAnswer::kFailure400);
  EXPECT_EQ(batch.OpenBatches(), 1u);
  batch.DropDevice("Y\x01");  // nothing open: nothing to say
  batch.DropDevice("X");
  batch.DropDevice("X");
  EXPECT_EQ(batch.OpenBatches(), 0u);
  EXPECT_TRUE(access.calls.empty());
  EXPECT_EQ(qvn::test::LogCapture::Count(
                "Parameter batch for device 'Y\\x01' refused: 1 devices have a batch open",
                kLogError),
            1);
  EXPECT_EQ(qvn::test::LogCapture::Count("dropped: the device logged out"), 1);
  EXPECT_EQ(qvn::test::LogCapture::Count(
                "Open parameter batch of device 'X' dropped: the device logged out"),
            1);
  qvn::test::LogCapture::Uninstall();
}

}  // namespace
