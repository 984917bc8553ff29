// The simulated management service against a peer built on the ZLN library,
// over real UDP on 127.0.0.1 (free ports, so the tests run side by side).
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "tests/qvs_sim/zln_peer.h"
#include "sim/qvs.h"
#include "sim/temp_dir.h"
#include "zlb_util/xtea.h"
#include "zlb_util/zln_key.h"
#include "zml_data/FileDownloadRequestData.h"
#include "zml_data/KeyValueData.h"
#include "zml_data/LoginData.h"

namespace {

using namespace std::chrono_literals;
using qvn::sim::QvsRecord;
using qvn::sim::QvsRequest;
using qvn::sim::QvsSim;
using qvn::sim::QvsSimOptions;
using qvs_test::ZlnPeer;

// Upper bound for every wait in these tests. Passing tests finish long before it.
constexpr auto kBound = 30s;  // hang guard only

class QvsSimTest : public ::testing::Test {
 protected:
  // Resetting on both sides stops a key change made in one test from reaching the next.
  void SetUp() override { qvn::zln::testing::ResetBuiltInKey(); }
  void TearDown() override {
    if (sim_) sim_->Stop();
    qvn::zln::testing::ResetBuiltInKey();
  }
  void StartSim(QvsSimOptions options = {}) {
    // Port 0 lets the simulator take a free port, so runs in parallel do not collide. Callers
    // cannot override it.
    options.port = 0;
    sim_ = std::make_unique<QvsSim>(options);
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
  }
  // The ZFW response in a received message document: type and code.
  static std::pair<int32_t, int32_t> Answer(const std::string& body, std::string* refId) {
    // Returns {-1, -1} if the body holds no parsable response. refId is filled only when the
    // response carries one and the caller passed a pointer.
    ZFWResponseObj* r = ZFWcreateResponseOnRecObj(ZlnPeer::ZfwPart(body).c_str());
    if (!r) return {-1, -1};
    int32_t type = -1, code = -1;
    const char* id = nullptr;
    ZFWgetResponseStatType(r, &type);
    ZFWgetResponseCode(r, &code);
    if (ZFWgetResponseRefId(r, &id) && refId) *refId = id;
    ZFWdestroyResponseObj(&r);
    return {type, code};
  }
  // A hand-made request frame from the peer carrying a Login whose answer is
  // not wanted, so only the acknowledgement comes back.
  std::string RawFrame(const std::string& headers, bool plain, uint32_t tseq) {
    // The request goes from the simulated program's address to the peer. Only its ZFW text is
    // kept, and it is wrapped with a Login document to form the body.
    ZFWRequestObj* req = ZFWcreateRequestObj("127.0.0.1/ZivOrodoroDov:10138",
                                             peer_.Address().c_str());
    const std::string zfw = ZlnPeer::Dump(ZFWcreateRequestProt(req));
    ZFWdestroyRequestObj(&req);
    ZfwMessageDoc* doc =
        ZFWcreateMessageDoc(zfw.c_str(), qvn::sim::QvsLoginZml("Login").c_str());
    std::string body(doc->text, static_cast<size_t>(doc->length));
    ZFWdestroyMessageDoc(&doc);
    // The body grows by kXteaSpareBytes before enciphering. xtea_encrypt returns the enciphered
    // length, and the body is cut back to that length.
    if (!plain) {
      body.resize(body.size() + kXteaSpareBytes);
      const uint32_t builtIn[4] = {0, 0, 0, 0};
      body.resize(xtea_encrypt(reinterpret_cast<unsigned char*>(&body[0]),
                               static_cast<uint32_t>(body.size() - kXteaSpareBytes), builtIn));
    }
    // TID is fixed and TSeq comes from the caller, so two frames built with the same tseq are the
    // same transfer. Caller headers come before Content-Type, and Content-Length counts the bytes
    // actually sent.
    return "ZLN/1.1 DATA\r\nFrom:127.0.0.1/:" + std::to_string(peer_.Port()) +
           "\r\nTo:127.0.0.1/ZivOrodoroDov:" + std::to_string(sim_->Port()) +
           "\r\nTID:42@1\r\nTSeq:" + std::to_string(tseq) + "\r\n" + headers +
           "Content-Type:text/zyntra-request\r\nContent-Length:" + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }
  // Sends a request behind everything before it and waits until the
  // simulator has recorded it and the peer has its acknowledgement.
  void Marker() {
    // A Logout that asks for no answer level. Waiting for both its acknowledgement and its record
    // means frames sent earlier have been handled before the test inspects results.
    size_t tx =
        peer_.PostRequest(sim_->Port(), qvn::sim::QvsLoginZml("Logout"), false, false, false);
    ASSERT_TRUE(peer_.PumpUntil([&] { return peer_.Ended(tx); }));
    ASSERT_TRUE(sim_->WaitFor(
        [](const QvsRecord& r) { return r.zml.find("Logout") != std::string::npos; }, kBound));
  }
  static std::string KeyValueZml() {
    // The second value holds <, &, and quotes to exercise escaping on the way in and in the JSON
    // record.
    return qvn::sim::QvsSetZml(7, {{"Volume", "3"}, {"Name", "Ward <A> & \"B\""}});
  }

  // Temporary directory that tests use for output files, such as the JSON record.
  qvn::sim::TempDir env_;
  std::unique_ptr<QvsSim> sim_;
  ZlnPeer peer_;
};

// ---- Acknowledgement of frames ----

TEST_F(QvsSimTest, AcknowledgesARequestFrameAndRecordsItsPayload) {
  StartSim();
  std::string refId;
  // Asks for Acceptance and Completion but not Trying, as the asks fields checked below confirm.
  // The request's refId comes back in refId.
  size_t tx = peer_.PostRequest(sim_->Port(), KeyValueZml(), true, false, true, &refId);
  ASSERT_TRUE(peer_.PumpUntil([&] { return peer_.Ended(tx); }));
  EXPECT_EQ(peer_.Error(tx), 0);  // acknowledged with 200

  // The payload is recorded after the acknowledgement has been counted.
  auto rec = sim_->WaitFor([](const QvsRecord& r) { return r.kind == "request"; }, kBound);
  ASSERT_TRUE(rec);
  EXPECT_EQ(sim_->Acknowledged(), 1u);
  // The record keeps the peer's refId, sender, originating device address and requested answer
  // levels unchanged.
  EXPECT_EQ(rec->refId, refId);
  EXPECT_EQ(rec->className, "keyValueRequest");
  EXPECT_EQ(rec->from, "127.0.0.1/:" + std::to_string(peer_.Port()));
  EXPECT_EQ(rec->orig, peer_.Address("4711"));
  EXPECT_TRUE(rec->asksAcceptance);
  EXPECT_FALSE(rec->asksTrying);
  EXPECT_TRUE(rec->asksCompletion);
  // Parsing the recorded document again shows the escaped value came through intact.
  vlCommonClasses::CKeyValueRequestData p(rec->zml, false);
  ASSERT_EQ(p.actions.size(), 2u);
  EXPECT_EQ(p.actions[1].value, "Ward <A> & \"B\"");
}

// Eighty values make a message of several fragments in each direction.
std::vector<std::pair<std::string, std::string>> ManyValues() {
  std::vector<std::pair<std::string, std::string>> values;
  // Each pair is about 40 bytes, so the document exceeds 3000 bytes, as the test below checks.
  for (int i = 0; i < 80; ++i)
    values.emplace_back("Parameter" + std::to_string(i), "value number " + std::to_string(i));
  return values;
}

TEST_F(QvsSimTest, TakesAFragmentedRequestWhole) {
  StartSim();
  size_t tx = peer_.PostRequest(sim_->Port(), qvn::sim::QvsSetZml(1, ManyValues()), true, false,
                                false);
  ASSERT_TRUE(peer_.PumpUntil([&] { return peer_.Ended(tx); }));
  EXPECT_EQ(peer_.Error(tx), 0);
  auto rec = sim_->WaitFor([](const QvsRecord& r) { return r.kind == "request"; }, kBound);
  ASSERT_TRUE(rec);
  EXPECT_GT(rec->zml.size(), 3000u);
  vlCommonClasses::CKeyValueRequestData p(rec->zml, false);
  ASSERT_EQ(p.actions.size(), 80u);
  EXPECT_EQ(p.actions[79].value, "value number 79");
  // More than one acknowledgement because each window of fragments is acknowledged separately.
  EXPECT_GT(sim_->Acknowledged(), 1u);  // one per window
}

// Hand-made frames: how each is acknowledged and whether its payload counts.
struct FrameCase {
  const char* name;
  std::string headers;  // extra header lines
  bool plain;           // body sent unenciphered
  int ackStatus;        // -1: no acknowledgement
  bool recorded;
};

class FrameTest : public QvsSimTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FrameTest, IsAcknowledgedAsItAsks) {
  const FrameCase& c = GetParam();
  StartSim();
  const std::string frame = RawFrame(c.headers, c.plain, 9);
  // Sent raw, so its acknowledgement lands in otherAcks rather than in a tracked transfer. The
  // Marker's own acknowledgement is not counted there.
  peer_.SendRaw(sim_->Port(), frame);
  Marker();

  if (c.ackStatus < 0) {
    EXPECT_TRUE(peer_.otherAcks.empty());
  } else {
    ASSERT_EQ(peer_.otherAcks.size(), 1u);
    EXPECT_EQ(peer_.otherAcks[0], c.ackStatus);
  }
  const auto records = sim_->Records();
  // The Marker is always recorded, so a recorded frame gives two records with the frame first.
  EXPECT_EQ(records.size(), c.recorded ? 2u : 1u);
  if (c.recorded) {
    EXPECT_NE(records[0].zml.find("Login"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, FrameTest,
    ::testing::Values(FrameCase{"Directly", "Directly:Yes\r\n", false, 200, true},
                      // No router here: the simulator answers where From says.
                      FrameCase{"WithoutDirectly", "", false, 200, true},
                      FrameCase{"NoAcknowledgementWanted", "Directly:Yes\r\nAcknReq:No\r\n", false,
                                -1, true},
                      // A plain body announced with CET 0 is refused by the cipher rules.
                      FrameCase{"PlainBody", "Directly:Yes\r\nCET:0\r\n", true, 403, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QvsSimTest, ARepeatedRequestIsAcknowledgedAgainButRecordedOnce) {
  StartSim();
  // The same TSeq twice makes the second send a repeat of the first transfer.
  const std::string frame = RawFrame("Directly:Yes\r\n", false, 77);
  peer_.SendRaw(sim_->Port(), frame);
  peer_.SendRaw(sim_->Port(), frame);
  Marker();
  EXPECT_EQ(peer_.otherAcks, (std::vector<int>{200, 200}));
  // Three acknowledgements (both copies plus the Marker) but two records (one copy plus the
  // Marker).
  EXPECT_EQ(sim_->Acknowledged(), 3u);
  EXPECT_EQ(sim_->Records().size(), 2u);
}

// ---- A hostile link and a slow or partly deaf service ----

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST_F(QvsSimTest, ADuplicatedDatagramIsAcknowledgedTwiceAndRecordedOnce) {
  StartSim();
  // Only the first datagram the simulator gets is duplicated. The copy's acknowledgement is the
  // one entry in otherAcks.
  sim_->SetDuplicates([](uint64_t n) { return n == 1; });
  size_t tx = peer_.PostRequest(sim_->Port(), KeyValueZml(), false, false, false);
  ASSERT_TRUE(peer_.PumpUntil([&] { return peer_.Ended(tx) && !peer_.otherAcks.empty(); }));
  EXPECT_EQ(peer_.Error(tx), 0);
  EXPECT_EQ(peer_.otherAcks, (std::vector<int>{200}));
  Marker();
  EXPECT_EQ(sim_->Records().size(), 2u);  // the request and the marker
}

// A held datagram is acknowledged late, and the one after it waits behind it
// though it was to be held for less.
TEST_F(QvsSimTest, AHeldDatagramIsAcknowledgedLateAndKeepsItsPlace) {
  StartSim();
  // Holds datagram 1 for 400 ms and the rest for 0. Datagram 2 still waits behind it, so records
  // keep sending order.
  sim_->SetHold([](uint64_t n) { return n == 1 ? 400 : 0; });
  const auto start = Clock::now();
  std::string first, second;
  size_t a = peer_.PostRequest(sim_->Port(), KeyValueZml(), false, false, false, &first);
  size_t b = peer_.PostRequest(sim_->Port(), KeyValueZml(), false, false, false, &second);
  ASSERT_TRUE(peer_.PumpUntil([&] { return peer_.Ended(a) && peer_.Ended(b); }));
  EXPECT_GE(MsSince(start), 400);
  ASSERT_TRUE(sim_->WaitFor([&](const QvsRecord& r) { return r.refId == second; }, kBound));
  const std::vector<QvsRecord> records = sim_->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].refId, first);
  EXPECT_EQ(records[1].refId, second);
}

// The acknowledgement comes at once, the answer after the delay.
TEST_F(QvsSimTest, ALateAnswerGoesOutAfterItsDelay) {
  StartSim();
  // Delays each answer by 400 ms. The check allows 300 ms because the delay is measured from when
  // the peer saw the acknowledgement.
  sim_->SetAnswerDelay([] { return 400; });
  std::string refId;
  size_t tx = peer_.PostRequest(sim_->Port(), KeyValueZml(), true, false, false, &refId);
  ASSERT_TRUE(peer_.PumpUntil([&] { return peer_.Ended(tx); }));
  const auto acknowledged = Clock::now();
  // The simulator's answer reaches the peer as an incoming request, so it shows up in
  // peer_.requests.
  ASSERT_TRUE(peer_.PumpUntil([&] { return !peer_.requests.empty(); }));
  EXPECT_GE(MsSince(acknowledged), 300);
  std::string answered;
  EXPECT_EQ(Answer(peer_.requests[0].body, &answered),
            (std::pair<int32_t, int32_t>{kZfwTypeAcceptance, 200}));
  EXPECT_EQ(answered, refId);
}

// Deaf to one device: its message is neither acknowledged (the transfer
// fails) nor recorded, while another device's is taken.
TEST_F(QvsSimTest, DeafToOneDeviceTakesTheOthers) {
  StartSim();
  // Deafness goes by device id: 4711 is ignored and 4712 is heard.
  sim_->SetDeafTo("4711");
  size_t deaf = peer_.PostRequest(sim_->Port(), KeyValueZml(), false, false, false, nullptr, "4711");
  ASSERT_TRUE(peer_.PumpUntil([&] { return peer_.Ended(deaf); }));
  // A nonzero error means the transfer failed for lack of acknowledgement.
  EXPECT_NE(peer_.Error(deaf), 0);
  size_t heard = peer_.PostRequest(sim_->Port(), KeyValueZml(), false, false, false, nullptr, "4712");
  ASSERT_TRUE(peer_.PumpUntil([&] { return peer_.Ended(heard); }));
  EXPECT_EQ(peer_.Error(heard), 0);
  // Waits for any record. Only 4712's message can produce one.
  ASSERT_TRUE(sim_->WaitFor([](const QvsRecord&) { return true; }, kBound));
  const std::vector<QvsRecord> records = sim_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].orig, peer_.Address("4712"));
  // Heard again once it is told so.
  sim_->SetDeafTo("");
  size_t again = peer_.PostRequest(sim_->Port(), KeyValueZml(), false, false, false, nullptr, "4711");
  ASSERT_TRUE(peer_.PumpUntil([&] { return peer_.Ended(again); }));
  EXPECT_EQ(peer_.Error(again), 0);
}

// ---- Answers ----

struct AnswerCase {
  const char* name;
  int code;
  bool completion;
  // Answer levels the request asks for: Acceptance, Trying, Completion.
  bool a, t, c;  // what the request asks for
  std::vector<std::pair<int32_t, int32_t>> expected;  // (type, code) in order
};

class AnswerTest : public QvsSimTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTest, AnswersAtTheLevelsAskedFor) {
  const AnswerCase& c = GetParam();
  QvsSimOptions options;
  options.answerCode = c.code;
  options.answerCompletion = c.completion;
  StartSim(options);
  std::string refId;
  // Its transfer is not awaited here. The marker's answer below marks the end.
  peer_.PostRequest(sim_->Port(), KeyValueZml(), c.a, c.t, c.c, &refId);
  // Settings apply to requests recorded after the change: once the first is
  // recorded, a marker asking for an Acceptance follows; its answer marks the end.
  ASSERT_TRUE(sim_->WaitFor([&](const QvsRecord& r) { return r.refId == refId; }, kBound));
  // Resetting to 200 without Completion gives the marker one plain Acceptance, which cannot be
  // confused with the request's expected answers.
  sim_->SetAnswerCode(200);
  sim_->SetAnswerCompletion(false);
  std::string markId;
  std::vector<std::pair<int32_t, int32_t>> got;
  bool marked = false;
  size_t seen = 0;
  peer_.PostRequest(sim_->Port(), qvn::sim::QvsLoginZml("Logout"), true, false, false, &markId);
  ASSERT_TRUE(peer_.PumpUntil([&] {
    // seen keeps its place across pump calls, so each incoming request is parsed once. Answers to
    // other ids are skipped.
    for (; seen < peer_.requests.size(); ++seen) {
      std::string id;
      auto answer = Answer(peer_.requests[seen].body, &id);
      if (id == markId) marked = true;
      if (id == refId) got.push_back(answer);
    }
    return marked;
  }));
  EXPECT_EQ(got, c.expected);
}

// Short names so the expected (type, code) lists in the table fit on one line.
constexpr int32_t A = kZfwTypeAcceptance, T = kZfwTypeTrying, C = kZfwTypeCompletion;

// Traces: in CompletionAsTryingWhenOnlyTryingAsked, Completion is configured but only Trying is
// asked for, so a single Trying 200 is sent. In ConfiguredCodeAtLowestLevelAsked, only Completion
// is asked for and 400 is configured, so a single Completion 400 is sent. In
// NothingAskedNothingSent, no answer arrives even with Completion configured.
INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTest,
    ::testing::Values(
        AnswerCase{"Acceptance200", 200, false, true, false, true, {{A, 200}}},
        AnswerCase{"AcceptanceAndCompletion", 200, true, true, false, true, {{A, 200}, {C, 200}}},
        AnswerCase{"CompletionAsTryingWhenOnlyTryingAsked", 200, true, false, true, false,
                   {{T, 200}}},
        AnswerCase{"ConfiguredCodeAsAcceptance", 414, false, true, true, true, {{A, 414}}},
        AnswerCase{"ConfiguredCodeAtLowestLevelAsked", 400, true, false, false, true, {{C, 400}}},
        AnswerCase{"NothingAskedNothingSent", 200, true, false, false, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Requests of the simulator ----

struct ScriptedCase {
  const char* name;
  std::string zml;
  std::string className;
  std::function<void(const std::string& zml)> check;
};

class ScriptedTest : public QvsSimTest, public ::testing::WithParamInterface<ScriptedCase> {};

TEST_P(ScriptedTest, ReachesTheProgramEncipheredAndGetsItsAnswers) {
  const ScriptedCase& c = GetParam();
  StartSim();
  QvsRequest request;
  request.to = peer_.Address("4711");
  request.zml = c.zml;
  // SendAndWait blocks until answers arrive, so it runs on another thread while this thread pumps
  // the peer.
  auto answers = std::async(std::launch::async, [&] { return sim_->SendAndWait(request, kBound); });

  ASSERT_TRUE(peer_.PumpUntil([&] { return !peer_.requests.empty(); }));
  const qvs_test::Received& got = peer_.requests[0];
  // On the wire: enciphered (no plain announcement, no readable document).
  EXPECT_EQ(got.frame.find("\r\nCET:"), std::string::npos);
  EXPECT_NE(got.frame.find("\r\nDirectly:Yes\r\n"), std::string::npos);
  EXPECT_EQ(got.frame.find("<zyntra"), std::string::npos);
  EXPECT_NE(got.frame.find("From:127.0.0.1/ZivOrodoroDov:" + std::to_string(sim_->Port())),
            std::string::npos);
  // Deciphered: a message document for the device.
  ZFWRequestObj* req = ZFWcreateRequestOnRecObj(ZlnPeer::ZfwPart(got.body).c_str());
  ASSERT_NE(req, nullptr);
  const char* dest = nullptr;
  const char* refId = nullptr;
  int32_t asks = 0;
  ZFWgetRequestDestAddr(req, &dest);
  ZFWgetRequestRefId(req, &refId);
  EXPECT_EQ(std::string(dest), peer_.Address("4711"));
  // The simulator's request asks for Completion, which the peer gives below.
  EXPECT_TRUE(ZFWgetRequestCompletion(req, &asks) && asks == 1);
  const std::string id = refId;
  ZFWdestroyRequestObj(&req);
  const std::string zml = ZlnPeer::ZmlPart(got.body);
  EXPECT_NE(zml.find("class=\"" + c.className + "\""), std::string::npos);
  c.check(zml);

  // Answering Acceptance and then Completion should end the wait with exactly these two, in order.
  peer_.PostResponse(sim_->Port(), id, kZfwTypeAcceptance, 200);
  peer_.PostResponse(sim_->Port(), id, kZfwTypeCompletion, 200);
  // The future is polled inside the pump, because the peer must keep handling traffic for the
  // answers to be acknowledged.
  ASSERT_TRUE(peer_.PumpUntil(
      [&] { return answers.wait_for(0s) == std::future_status::ready; }));
  auto list = answers.get();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].type, "Acceptance");
  EXPECT_EQ(list[1].type, "Completion");
  EXPECT_EQ(list[1].code, 200);
  EXPECT_EQ(sim_->AnswersFor(id).size(), 2u);
  // Once the sender is idle, the delivery counts are settled.
  EXPECT_TRUE(sim_->WaitIdle(kBound));
  EXPECT_EQ(sim_->Delivered(), 1u);
  EXPECT_EQ(sim_->Failed(), 0u);
}

using namespace vlCommonClasses;

INSTANTIATE_TEST_SUITE_P(
    Requests, ScriptedTest,
    ::testing::Values(
        ScriptedCase{"LoginRefresh", qvn::sim::QvsLoginZml(), "Login",
                     [](const std::string& zml) {
                       CLoginData p(zml, false);
                       EXPECT_EQ(p.GetAction(), "Refresh");
                     }},
        ScriptedCase{"ReadAll", qvn::sim::QvsReadAllZml(0x2a), "keyValueRequest",
                     [](const std::string& zml) {
                       CKeyValueRequestData p(zml, false);
                       EXPECT_EQ(p.GetId(), 0x2au);
                       EXPECT_EQ(p.objectName, "parameter");
                       ASSERT_EQ(p.actions.size(), 1u);
                       EXPECT_EQ(p.actions[0].type, kKeyValueReadAll);
                     }},
        ScriptedCase{"SetBatchStart", qvn::sim::QvsSetZml(3, {{"A", "1"}, {"B", ""}}, true),
                     "keyValueRequest",
                     [](const std::string& zml) {
                       // Two values and a batch start give three actions: a leading synchronized
                       // marker, then A and B. B is set even though its value is empty.
                       CKeyValueRequestData p(zml, false);
                       ASSERT_EQ(p.actions.size(), 3u);
                       EXPECT_EQ(p.actions[0].type, kKeyValueSynchronized);
                       EXPECT_EQ(p.actions[2].key, "B");
                       EXPECT_EQ(p.actions[2].type, kKeyValueSet);
                     }},
        ScriptedCase{"FragmentedSet", qvn::sim::QvsSetZml(4, ManyValues()), "keyValueRequest",
                     [](const std::string& zml) {
                       CKeyValueRequestData p(zml, false);
                       ASSERT_EQ(p.actions.size(), 80u);
                       EXPECT_EQ(p.actions[79].key, "Parameter79");
                     }},
        ScriptedCase{"FileDownload",
                     qvn::sim::QvsFileDownloadZml(5, "Firmware", "local://fw.hex", "2.0"),
                     "fileDownloadRequest",
                     [](const std::string& zml) {
                       CFileDownloadRequestData p(zml, false);
                       EXPECT_EQ(p.actionType, kFileDownloadNew);
                       EXPECT_EQ(p.content, "Firmware");
                       EXPECT_EQ(p.contentVersion, "2.0");
                       EXPECT_EQ(p.location, "local://fw.hex");
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QvsSimTest, AnUnacknowledgedRequestIsSentAgainAndFailsAfterThreeSends) {
  StartSim();
  // The peer drops the first send. The resend arrives with ResendNbr:1 and is delivered.
  peer_.ignoreNext = 1;
  QvsRequest request{peer_.Address(), qvn::sim::QvsLoginZml(), true, false, false};
  ASSERT_FALSE(sim_->Send(request).empty());
  ASSERT_TRUE(peer_.PumpUntil([&] { return sim_->Delivered() == 1; }));
  ASSERT_EQ(peer_.requests.size(), 1u);
  EXPECT_NE(peer_.requests[0].frame.find("\r\nResendNbr:1\r\n"), std::string::npos);

  // A program that never answers: three sends, then the transfer fails, and
  // the record says which request did not get through.
  peer_.ignoreNext = 3;
  const std::string lost = sim_->Send(request);
  ASSERT_FALSE(lost.empty());
  ASSERT_TRUE(peer_.PumpUntil([&] { return sim_->Failed() == 1; }));
  EXPECT_EQ(peer_.ignoreNext, 0);
  EXPECT_TRUE(sim_->WaitIdle(kBound));
  // The delivered send left no record, so the only record is the undelivered one, and nothing
  // follows it.
  const std::vector<QvsRecord> records = sim_->RecordsAfter(0);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, "undelivered");
  EXPECT_EQ(records[0].refId, lost);
  EXPECT_TRUE(sim_->RecordsAfter(records[0].seq).empty());
}

// A program whose receive queue is full acknowledges with a refusal: the
// request did not get through, and the record says so.
TEST_F(QvsSimTest, ARequestRefusedInItsAcknowledgementIsUndelivered) {
  StartSim();
  // The peer acknowledges with 301 instead of 200. This counts as failure without any resend being
  // needed.
  peer_.ackStatus = 301;
  QvsRequest request{peer_.Address(), qvn::sim::QvsLoginZml(), true, false, false};
  const std::string refused = sim_->Send(request);
  ASSERT_FALSE(refused.empty());
  ASSERT_TRUE(peer_.PumpUntil([&] { return sim_->Failed() == 1; }));
  EXPECT_EQ(sim_->Delivered(), 0u);
  const auto record =
      sim_->WaitFor([](const QvsRecord& r) { return r.kind == "undelivered"; }, kBound);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->refId, refused);
}

TEST_F(QvsSimTest, RefusesADestinationThatIsNoProgram) {
  StartSim();
  // Each is refused with an empty id: empty, device-at-host form, free text, and an address
  // without a port.
  for (const char* to : {"", "4711@127.0.0.1", "not an address", "127.0.0.1/App"})
    EXPECT_EQ(sim_->Send({to, qvn::sim::QvsLoginZml(), true, false, true}), "") << to;
}

TEST_F(QvsSimTest, BindsItsPortOnlyOnce) {
  StartSim();
  QvsSimOptions options;
  // Reuses the first simulator's port directly. Going through StartSim would reset it to 0.
  options.port = sim_->Port();
  QvsSim second(options);
  std::string error;
  EXPECT_FALSE(second.Start(&error));
  EXPECT_NE(error.find("cannot bind 127.0.0.1:" + std::to_string(sim_->Port())), std::string::npos);
}

// ---- JSON lines ----

TEST_F(QvsSimTest, WritesOneJsonLinePerPayloadWithThePasswordMasked) {
  QvsSimOptions options;
  // Records go to a file inside the temporary directory. Stop at the end flushes and closes it
  // before the file is read.
  options.recordPath = env_ / "traffic.jsonl";
  StartSim(options);
  CLoginData login;
  login.SetAction("Login");
  login.SetUserID("4711");
  login.password = "s3cret";
  size_t a = peer_.PostRequest(sim_->Port(), login.ToString(), false, false, false);
  std::string refId;
  peer_.PostRequest(sim_->Port(), KeyValueZml(), true, false, false, &refId);
  ASSERT_TRUE(peer_.PumpUntil([&] { return peer_.Ended(a) && !peer_.requests.empty(); }));
  // A response for refId "123", which matches no sent request, is still recorded as the third
  // line.
  peer_.PostResponse(sim_->Port(), "123", kZfwTypeCompletion, 414);
  ASSERT_TRUE(sim_->WaitFor([](const QvsRecord& r) { return r.kind == "response"; }, kBound));
  sim_->Stop();

  const std::string text = qvn::sim::ReadFile(options.recordPath);
  std::vector<std::string> lines;
  // Only text ending in '\n' becomes a line, so three lines also means each ended with a newline.
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_NE(lines[0].find("\"class\":\"Login\""), std::string::npos);
  EXPECT_NE(lines[0].find("\"action\":\"Login\",\"userId\":\"4711\""), std::string::npos);
  // The password element is kept but its content is masked, and s3cret appears nowhere in the
  // file.
  EXPECT_NE(lines[0].find("<Passwd>***</Passwd>"), std::string::npos);
  EXPECT_NE(lines[0].find("\"asks\":[]"), std::string::npos);
  EXPECT_NE(lines[1].find("\"refId\":\"" + refId + "\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"asks\":[\"Acceptance\"]"), std::string::npos);
  EXPECT_NE(lines[1].find("{\"type\":\"set\",\"key\":\"Name\",\"value\":\"Ward <A> & \\\"B\\\"\""),
            std::string::npos);
  // rfind at position 0 checks that the third line begins with seq 3.
  EXPECT_EQ(lines[2].rfind("{\"seq\":3,", 0), 0u);
  EXPECT_NE(lines[2].find("\"kind\":\"response\",\"refId\":\"123\",\"type\":\"Completion\","
                          "\"code\":414}"),
            std::string::npos);
  // Each line must be one JSON object with no stray carriage return.
  for (const std::string& line : lines) {
    EXPECT_EQ(line.front(), '{');
    EXPECT_EQ(line.back(), '}');
    EXPECT_EQ(line.find('\r'), std::string::npos);
  }
}

TEST(QvsJson, QuotesEveryByteSafely) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
      {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac", "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac\""},  // valid UTF-8
      {"Latin-1 \xfc", "\"Latin-1 \\u00fc\""},
      {"cut \xe2\x82", "\"cut \\u00e2\\u0082\""},
      {"overlong \xc0\xaf", "\"overlong \\u00c0\\u00af\""},
      {"surrogate \xed\xa0\x80", "\"surrogate \\u00ed\\u00a0\\u0080\""},
  };
  for (const Case& c : cases) EXPECT_EQ(qvn::sim::JsonQuote(c.in), c.out) << c.in;
}

TEST(QvsJson, MasksThePasswordElementOnly) {
  // The tag matches regardless of case, keeps its attributes and is masked at every occurrence. An
  // unclosed element is masked to the end. A self-closing element and longer names such as
  // PasswdHint are left alone.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<UserID>u</UserID><Passwd>pw</Passwd>", "<UserID>u</UserID><Passwd>***</Passwd>"},
      {"<PASSWD a=\"1\">pw</PASSWD>x", "<PASSWD a=\"1\">***</PASSWD>x"},
      {"<Passwd>a</Passwd><Passwd>b</Passwd>", "<Passwd>***</Passwd><Passwd>***</Passwd>"},
      {"<Passwd/><PasswdHint>h</PasswdHint>", "<Passwd/><PasswdHint>h</PasswdHint>"},
      {"<Passwd>cut", "<Passwd>***"},
      {"no secret", "no secret"},
  };
  for (const Case& c : cases) EXPECT_EQ(qvn::sim::MaskPasswd(c.in), c.out) << c.in;
}

}  // namespace
