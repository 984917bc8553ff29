// ZLN blocks and their receiver on a running socket thread, against a peer
// built on the ZLN library over real UDP on 127.0.0.1.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "ccSocket/ZlnBlock.h"
#include "common/Clock.h"
#include "platform/clock.h"
#include "tests/support/log_capture.h"
#include "sim/temp_dir.h"
#include "tests/support/wait_until.h"
#include "tests/zln_blocks/zln_peer.h"

namespace {

using namespace vlCommonClasses;
using qvn::test::LogCapture;
using qvn::test::WaitUntil;
using zln_peer::ZlnPeer;

struct Outcome {
  bool delivered;
  int status;
};

// Notes what reaches it; the socket thread calls it, the test reads it.
class RecordingHandler : public CZlnBlockHandler {
 public:
  // The handler is registered under the application name "Me", the same name the peer's requests
  // are addressed to.
  RecordingHandler() : CZlnBlockHandler("Me") {}
  // The socket thread calls this, so the body, source text and content type are copied under the
  // lock. deleteBlock is left as it came.
  void OnData(CZlnBlock* block, bool& deleteBlock) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_data.push_back(block->Data().GetString());
    m_sources.push_back(block->GetSource().ToString());
    m_types.push_back(block->GetContentType());
  }
  void OnBlockFailed(CZlnBlock* block, bool& deleteBlock) override { Note(false, block); }
  void OnBlockDelivered(CZlnBlock* block, bool& deleteBlock) override { Note(true, block); }

  // Each getter returns a copy taken under the lock, so the test can index the result while the
  // socket thread keeps appending.
  std::vector<std::string> Data() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_data;
  }
  std::vector<std::string> Sources() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sources;
  }
  std::vector<std::string> Types() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_types;
  }
  std::vector<Outcome> Outcomes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_outcomes;
  }
  // Polls through WaitUntil until at least n bodies have arrived, so later arrivals also satisfy
  // it. The result is false if WaitUntil gives up.
  bool WaitData(size_t n) const {
    return WaitUntil([&] { return Data().size() >= n; });
  }
  bool WaitOutcome(size_t n = 1) const {
    return WaitUntil([&] { return Outcomes().size() >= n; });
  }

 private:
  // Records one final outcome with the block's status at callback time: true from
  // OnBlockDelivered, false from OnBlockFailed.
  void Note(bool delivered, CZlnBlock* block) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_outcomes.push_back({delivered, block->GetStatus()});
  }
  mutable std::mutex m_mutex;
  std::vector<std::string> m_data, m_sources, m_types;
  std::vector<Outcome> m_outcomes;
};

// A block that only takes a place in the send queue until the test ends.
class ParkedBlock : public CTransportBaseBlock {
 public:
  // Sets the due tick 600000 ms past the current elapsed time, so the block stays queued and holds
  // a place for the whole test. The result of QueueBlock is what SendVia reports to the caller.
  unsigned Send() override {
    SetDueTick(static_cast<uint32_t>(GetElapsedMs() + 600000));
    return GetCommunication()->QueueBlock(this);
  }
  bool Execute() override {
    delete this;
    return true;
  }
  int GetType() const override { return kTypeUdp; }
};

class ZlnBlockTest : public ::testing::Test {
 protected:
  // The socket is opened on port 0, so the port is read back for the peer to send to. The handler
  // is added and configured before Start, and the socket thread is what calls it.
  void SetUp() override {
    LogCapture::Install("zln-blocks", kLogMaskGeneral);
    ASSERT_NE(comm.OpenSocket(0), 0u);
    port = comm.GetPort(0);
    comm.AddHandler(&handler);
    handler.SetDirect(true);
    comm.SetThreaded(true);
    ASSERT_TRUE(comm.Start());
  }
  // Shutdown runs here, before the members are destroyed, so the socket thread has stopped before
  // the handler it calls goes away. The clock and log capture are then restored for the next test.
  void TearDown() override {
    comm.Shutdown();
    qvn::platform::testing::ResetClock();
    LogCapture::Uninstall();
  }
  // A block with the body to the peer's application.
  CZlnBlock* ToPeer(const std::string& body, const char* app = "Peer") {
    auto* block = new CZlnBlock(&handler);
    CZlnAddress to;
    ZLNsetAddress(to.GetRecord(), "127.0.0.1", 0, app, peer.Port());
    block->SetDestination(to);
    block->SetContentType("text/zyntra-request");
    block->Data().SetString(body);
    return block;
  }

  qvn::sim::TempDir env;
  CSocketCommunication comm;
  RecordingHandler handler;
  ZlnPeer peer;
  uint16_t port = 0;
};

TEST_F(ZlnBlockTest, RequestIsAcknowledgedDecipheredAndHandedOn) {
  peer.SendRequest(port, "<zyntra/>");
  EXPECT_EQ(peer.NextResponseStatus(), 200);
  ASSERT_TRUE(handler.WaitData(1));
  EXPECT_EQ(handler.Data()[0], "<zyntra/>");
  EXPECT_EQ(handler.Sources()[0], "127.0.0.1/Peer:" + std::to_string(peer.Port()));
  EXPECT_EQ(handler.Types()[0], "text/zyntra-request");
}

// Repeat sends the same TID and TSeq again: it gets a second 200 but is not handed on. Only
// "first" and "second" appear.
TEST_F(ZlnBlockTest, DuplicateIsAcknowledgedAgainButHandedOnOnce) {
  peer.SendRequest(port, "first");
  EXPECT_EQ(peer.NextResponseStatus(), 200);
  peer.Repeat();
  EXPECT_EQ(peer.NextResponseStatus(), 200);
  // A later request shows the socket thread has passed the repeat.
  peer.SendRequest(port, "second");
  EXPECT_EQ(peer.NextResponseStatus(), 200);
  ASSERT_TRUE(handler.WaitData(2));
  EXPECT_EQ(handler.Data(), (std::vector<std::string>{"first", "second"}));
}

struct PressureCase {
  const char* name;
  bool refuse;       // the owner's queue is full
  int parked;        // send-queue places taken
  const char* type;  // content type of the request
  int status;        // expected acknowledgement
  bool handedOn;
  bool refuseAll = false;  // the owner cannot take even answers
};

class BackPressureTest : public ZlnBlockTest,
                         public ::testing::WithParamInterface<PressureCase> {};

// Parked blocks fill the send queue before the request. Afterwards the flags and queue are reset
// so the marker must always be taken. With 81 parked and a request type, for example, the status
// is 301, payload is never handed on, and the first body seen is "marker".
TEST_P(BackPressureTest, RefusesOnlyServiceRequestsWhileLoaded) {
  const PressureCase& c = GetParam();
  handler.SetRefuse(c.refuse);
  handler.SetRefuseAll(c.refuseAll);
  for (int i = 0; i < c.parked; ++i) {
    auto* b = new ParkedBlock;
    ASSERT_NE(comm.SendVia(b), 0u);
  }
  peer.SendRequest(port, "payload", c.type);
  const int status = peer.NextResponseStatus();
  EXPECT_EQ(status, c.status);
  // A 301 must carry this reason phrase on the wire, checked against the raw start of the last
  // datagram.
  if (c.status == 301) {
    EXPECT_EQ(peer.Last().rfind("ZLN/1.1 301 Receive queue is full", 0), 0u);
  }
  handler.SetRefuse(false);
  handler.SetRefuseAll(false);
  comm.ClearQueue();
  peer.SendRequest(port, "marker");
  EXPECT_EQ(peer.NextResponseStatus(), 200);
  ASSERT_TRUE(handler.WaitData(c.handedOn ? 2 : 1));
  EXPECT_EQ(handler.Data().front(), c.handedOn ? "payload" : "marker");
}

// Eighty parked blocks are still accepted while 81 refuse a request type. Response types pass the
// refusal unless refuseAll is set, which refuses every type.
INSTANTIATE_TEST_SUITE_P(
    Cases, BackPressureTest,
    ::testing::Values(
        PressureCase{"Refusing", true, 0, "text/zyntra-request", 301, false},
        PressureCase{"RefusingResponseType", true, 0, "text/zyntra-response", 200, true},
        PressureCase{"RefusingAllResponseType", true, 0, "text/zyntra-response", 301, false, true},
        PressureCase{"RefusingAllOtherType", false, 0, "text/plain", 301, false, true},
        PressureCase{"Queue81", false, 81, "text/zyntra-request", 301, false},
        PressureCase{"Queue81ResponseType", false, 81, "text/zyntra-response", 200, true},
        PressureCase{"Queue80", false, 80, "text/zyntra-request", 200, true},
        PressureCase{"Idle", false, 0, "text/zyntra-request", 200, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZlnBlockTest, RequestThatFailsDecipheringIsAnsweredWithItsStatusAndDropped) {
  // Type 1 maps to setting 0, under which an enciphered request is answered 403 and dropped. The
  // second request is sent plain and passes.
  ASSERT_TRUE(handler.SetEncryptionType(1));  // plain bodies only
  peer.SendRequest(port, "<zyntra version=\"2.3\"></zyntra>");
  EXPECT_EQ(peer.NextResponseStatus(), 403);
  peer.SendRequest(port, "plain", "text/zyntra-request", true);
  EXPECT_EQ(peer.NextResponseStatus(), 200);
  ASSERT_TRUE(handler.WaitData(1));
  EXPECT_EQ(handler.Data(), std::vector<std::string>{"plain"});
}

// The table is 0→2, 1→0, 2→1, 3→2; anything else gives -1, and both setters then return false.
TEST_F(ZlnBlockTest, EncryptionTypesMapToSettings) {
  EXPECT_EQ(CZlnBlockHandler::EncryptionSetting(0), 2);
  EXPECT_EQ(CZlnBlockHandler::EncryptionSetting(1), 0);
  EXPECT_EQ(CZlnBlockHandler::EncryptionSetting(2), 1);
  EXPECT_EQ(CZlnBlockHandler::EncryptionSetting(3), 2);
  EXPECT_EQ(CZlnBlockHandler::EncryptionSetting(4), -1);
  EXPECT_FALSE(handler.SetEncryptionType(4));
  EXPECT_FALSE(handler.SetEncryptionType(-1));
  CZlnBlock block;
  EXPECT_FALSE(block.SetEncryptionType(4));
  EXPECT_TRUE(block.SetEncryptionType(1));
}

struct AnswerCase {
  const char* name;
  int answer;  // what the peer acknowledges with
  bool delivered;
  int status;
  size_t size = 0;  // body bytes; 0 for a short text
};

class AnswerTest : public ZlnBlockTest, public ::testing::WithParamInterface<AnswerCase> {};

// The peer answers every request with c.answer. The single outcome is delivered only for 200, and
// its status mirrors the answer.
TEST_P(AnswerTest, ResponseEndsTheTransfer) {
  const AnswerCase& c = GetParam();
  const std::string body = c.size ? std::string(c.size, 'w') : "hello peer";
  CZlnBlock* block = ToPeer(body);
  ASSERT_NE(comm.SendVia(block), 0u);
  // A long message comes in windows of fragments, each acknowledged in turn;
  // the body is there once the last one is in.
  std::string got;
  while (got.empty()) got = peer.NextRequest(c.answer);
  EXPECT_EQ(got, body);
  EXPECT_EQ(peer.ContentType(), "text/zyntra-request");
  ASSERT_TRUE(handler.WaitOutcome());
  EXPECT_EQ(handler.Outcomes()[0].delivered, c.delivered);
  EXPECT_EQ(handler.Outcomes()[0].status, c.status);
  // The same answer again matches no queued block and changes nothing.
  EXPECT_EQ(ZLNrespond(peer.Receiver(), c.answer, nullptr), 1);
  peer.SendRequest(port, "marker");
  EXPECT_EQ(peer.NextResponseStatus(), 200);
  ASSERT_TRUE(handler.WaitData(1));
  EXPECT_EQ(handler.Outcomes().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, AnswerTest,
                         ::testing::Values(AnswerCase{"Ok", 200, true, 200},
                                           AnswerCase{"QueueFull", 301, false, 301},
                                           AnswerCase{"NotFound", 404, false, 404},
                                           AnswerCase{"SeveralWindows", 200, true, 200, 20000}),
                         [](const auto& info) { return std::string(info.param.name); });

// The "*" application is answered with code 0, so the peer sends no reply, yet the block still
// ends as delivered with 200.
TEST_F(ZlnBlockTest, BlockWithoutAcknowledgementIsDeliveredAfterItsTransmission) {
  CZlnBlock* block = ToPeer("to all", "*");
  ASSERT_NE(comm.SendVia(block), 0u);
  EXPECT_EQ(peer.NextRequest(0), "to all");
  ASSERT_TRUE(handler.WaitOutcome());
  EXPECT_TRUE(handler.Outcomes()[0].delivered);
  EXPECT_EQ(handler.Outcomes()[0].status, 200);
}

// Transmissions are expected at offsets 0, 500 and 1500 ms, with 1000 ms of slack on each bound.
TEST_F(ZlnBlockTest, UnansweredBlockIsSentThreeTimesThenFailsWith1208) {
  CZlnBlock* block = ToPeer("anyone?");
  ASSERT_NE(comm.SendVia(block), 0u);
  std::vector<int64_t> sent;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(peer.NextRequest(0), "anyone?") << "transmission " << i + 1;
    sent.push_back(GetElapsedMs());
    // The next transmission is due 500 ms, then 1000 ms later; the clock
    // moves there at once.
    if (i < 2) qvn::platform::testing::AdvanceClock(i == 0 ? 500 : 1000);
  }
  EXPECT_GE(sent[1] - sent[0], 500);
  EXPECT_LT(sent[1] - sent[0], 1500);
  EXPECT_GE(sent[2] - sent[0], 1500);
  EXPECT_LT(sent[2] - sent[0], 2500);
  EXPECT_TRUE(handler.Outcomes().empty());
  // This advance brings the clock to about 3500 ms past the first send, the earliest point at
  // which failure with 1208 is expected.
  qvn::platform::testing::AdvanceClock(2000);
  ASSERT_TRUE(handler.WaitOutcome());
  EXPECT_FALSE(handler.Outcomes()[0].delivered);
  EXPECT_EQ(handler.Outcomes()[0].status, 1208);
  EXPECT_GE(GetElapsedMs() - sent[0], 3500);
}

// An address on another host is refused: SendVia returns 0 and the block stays with the test,
// which deletes it. One log line is expected.
TEST_F(ZlnBlockTest, BlockToAnotherHostIsNotSentDirectly) {
  auto* block = new CZlnBlock(&handler);
  CZlnAddress to;
  ZLNsetAddress(to.GetRecord(), "192.0.2.1", 0, "Peer", 4000);
  block->SetDestination(to);
  block->Data().SetString("x");
  EXPECT_EQ(comm.SendVia(block), 0u);
  delete block;
  EXPECT_EQ(LogCapture::Count("Not sending to 192.0.2.1"), 1);
}

// The service starts with one reference, held by the test. The block adds one, setting the same
// service again adds none, and the block's destruction gives it back; the final Release balances
// the creation.
TEST_F(ZlnBlockTest, ServiceBlockHoldsAReference) {
  auto* service = new CRefCountObject;
  {
    CZlbkitZlnBlock block;
    block.SetService(service);
    EXPECT_EQ(service->RefCount(), 2);
    block.SetService(service);
    EXPECT_EQ(service->RefCount(), 2);
    block.SetReplyLevel(3);
    EXPECT_EQ(block.GetReplyLevel(), 3);
  }
  EXPECT_EQ(service->RefCount(), 1);
  service->Release();
}

}  // namespace
