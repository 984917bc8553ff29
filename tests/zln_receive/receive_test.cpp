// ZLNreceive on a real socket: waiting, the sender's address, the statuses of
// unreadable frames and the rule that only local senders are heard.
#include <gtest/gtest.h>

#include <errno.h>

#include <string>
#include <vector>

#include "loggfunc/loggfunc.h"
#include "platform/netif.h"
#include "tests/zln_receive/receive_support.h"

namespace {

using qvn::platform::FakeUdpSockets;
using qvn::platform::Ipv4Endpoint;
using zln_receive_test::BodyOf;
using zln_receive_test::Encipher;
using zln_receive_test::ReceiveTest;
using zln_receive_test::Request;

// Every line the library sink delivers is appended here, and TearDown clears it, so each test
// counts only the lines its own calls produced.
std::vector<std::string> g_lines;
// Only the finished text is kept; the other sink arguments are ignored, so tests compare whole
// lines.
void Capture(const char*, int, int, uint32_t, const char* text) { g_lines.push_back(text); }

class ZlnReceiveCall : public ReceiveTest {
 protected:
  void SetUp() override {
    ReceiveTest::SetUp();
    // A 5000 resend interval gives every test a long wait, so a frame already sent is read rather
    // than cut off by a time-out; the time-out tests lower it again.
    ASSERT_EQ(ZLNsetResendInterval(rx_, 5000), 1);
  }
  void TearDown() override {
    // Tests install a fake socket layer, a host address list and a log sink, all process-wide, so
    // they are undone here before the receive object goes.
    qvn::platform::testing::SetUdpSockets(nullptr);
    qvn::platform::testing::ClearIpv4Addresses();
    qvn::log::ResetForTest();
    g_lines.clear();
    ReceiveTest::TearDown();
  }
};

TEST_F(ZlnReceiveCall, ReceivesAndRecordsTheSender) {
  // ZLNreceive hands back the plain body, so the frame carries it enciphered as a sender would.
  peer_.SendTo(Request(PeerFrom(), "1@1", 1, "", Encipher("payload")), Me());
  // A time-out also returns 1, so only ZLNisTimedOut tells a received frame from an empty wait.
  ASSERT_EQ(ZLNreceive(rx_), 1);
  EXPECT_EQ(ZLNisTimedOut(rx_), 0);
  EXPECT_EQ(BodyOf(rx_), "payload");
  // The sender fields come from the datagram's source, the peer's socket, not from the From
  // header.
  EXPECT_STREQ(rx_->context->senderIp, "127.0.0.1");
  EXPECT_EQ(rx_->context->senderPort, peer_.Port());
}

TEST_F(ZlnReceiveCall, NothingWithinTheWaitLimitIsATimeOut) {
  // With a 30 interval and nothing sent, ZLNreceive still returns 1, raises the time-out flag and
  // leaves a zero-length body.
  ASSERT_EQ(ZLNsetResendInterval(rx_, 30), 1);
  ASSERT_EQ(ZLNreceive(rx_), 1);
  EXPECT_EQ(ZLNisTimedOut(rx_), 1);
  EXPECT_EQ(ZLNgetBodyLength(rx_), 0u);
}

// A frame that cannot be read leaves the status to answer it with.
TEST_F(ZlnReceiveCall, UnreadableFramesLeaveTheirAnswerStatus) {
  const struct {
    const char* name;
    std::string frame;
    int error;
  } cases[] = {
      {"length_mismatch_is_syntax",
       "ZLN/1.1 DATA\r\nFrom:" + PeerFrom() +
           "\r\nTo:x\r\nTID:1@1\r\nTSeq:2\r\nContent-Length:10\r\n\r\nabc",
       402},
      {"refused_fragment_is_service_error",
       Request(PeerFrom(), "1@1", 3, "FNbr:4\r\nTLen:3\r\n", "abc"), 400},
      {"refused_cipher_stays", Request(PeerFrom(), "1@1", 4, "CET:0\r\n", "abc"), 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.SendTo(c.frame, Me());
    // An unreadable frame makes ZLNreceive return 0, and ZLNgetError keeps the status; for
    // example, the first case declares 10 bytes but carries 3 and yields 402.
    EXPECT_EQ(ZLNreceive(rx_), 0);
    EXPECT_EQ(ZLNgetError(rx_), c.error);
  }
}

TEST_F(ZlnReceiveCall, ForeignSendersAreDroppedAndLoggedOnce) {
  FakeUdpSockets fake;
  qvn::platform::testing::SetUdpSockets(&fake);
  ZlnLoadBuiltInKey();  // its own line comes before the capture
  LogSetLibrarySink(&Capture);
  const Ipv4Endpoint foreign{0xC0000209u, 4000};  // 192.0.2.9
  // Each pushed receive op makes one receive report the foreign source, so "first" and "second"
  // are dropped and "third" is returned.
  for (int i = 0; i < 2; ++i) fake.Push({FakeUdpSockets::Op::kReceive, 0, 0, foreign});
  peer_.SendTo(Request(PeerFrom(), "1@1", 1, "", Encipher("first")), Me());
  peer_.SendTo(Request(PeerFrom(), "1@1", 2, "", Encipher("second")), Me());
  peer_.SendTo(Request(PeerFrom(), "1@1", 3, "", Encipher("third")), Me());
  ASSERT_EQ(ZLNreceive(rx_), 1);
  EXPECT_EQ(BodyOf(rx_), "third");
  // Two drops from the same address give a single log line.
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], "Datagram from 192.0.2.9 dropped: not an address of this host");
  // Once the address is one of the host's own, it is heard.
  qvn::platform::testing::SetIpv4Addresses({foreign.ip});
  // With the address now the host's own, the next datagram reported as foreign is accepted, and
  // senderIp shows that source.
  fake.Push({FakeUdpSockets::Op::kReceive, 0, 0, foreign});
  peer_.SendTo(Request(PeerFrom(), "1@1", 4, "", Encipher("fourth")), Me());
  ASSERT_EQ(ZLNreceive(rx_), 1);
  EXPECT_EQ(BodyOf(rx_), "fourth");
  EXPECT_STREQ(rx_->context->senderIp, "192.0.2.9");
}

// A peer's TID that names control bytes reaches the library's lines escaped.
TEST_F(ZlnReceiveCall, PeerTextReachesLibraryLinesPrintable) {
  ZlnLoadBuiltInKey();  // its own line comes before the capture
  LogSetLibrarySink(&Capture);
  const std::string tid = "9\x1b[2J\x07@9";
  // FNbr 21 exceeds TLen 20, so the fragment is refused and logged with the TID; each control byte
  // appears as \x and two upper-case hex digits.
  peer_.SendTo(Request(PeerFrom(), tid, 1, "FNbr:21\r\nTLen:20\r\n", "0123456789"), Me());
  EXPECT_EQ(ZLNreceive(rx_), 0);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], "Fragment 21 of 9\\x1B[2J\\x07@9/1 refused");
}

// Foreign datagrams do not stretch the wait.
TEST_F(ZlnReceiveCall, ForeignSendersDoNotExtendTheWait) {
  FakeUdpSockets fake;
  qvn::platform::testing::SetUdpSockets(&fake);
  ASSERT_EQ(ZLNsetResendInterval(rx_, 200), 1);
  const Ipv4Endpoint foreign{0xC0000209u, 4000};
  for (int i = 0; i < 3; ++i) {
    // Each of the three "noise" datagrams is reported as foreign and dropped, yet the 200 interval
    // still ends in a time-out, so drops do not restart the wait.
    fake.Push({FakeUdpSockets::Op::kReceive, 0, 0, foreign});
    peer_.SendTo("noise", Me());
  }
  ASSERT_EQ(ZLNreceive(rx_), 1);
  EXPECT_EQ(ZLNisTimedOut(rx_), 1);
}

TEST_F(ZlnReceiveCall, SocketFaults) {
  FakeUdpSockets fake;
  qvn::platform::testing::SetUdpSockets(&fake);
  // Refusals and interruptions are waited through.
  fake.Push({FakeUdpSockets::Op::kReceive, ECONNREFUSED});
  fake.Push({FakeUdpSockets::Op::kReceive, EINTR});
  fake.Push({FakeUdpSockets::Op::kWait, EINTR});
  peer_.SendTo(Request(PeerFrom(), "1@1", 1, "", Encipher("ok")), Me());
  ASSERT_EQ(ZLNreceive(rx_), 1);
  EXPECT_EQ(BodyOf(rx_), "ok");
  // EBADF on the wait gives 1205; on the receive it gives 1206, and "x" is sent so that the wait
  // succeeds and the receive is reached.
  fake.Push({FakeUdpSockets::Op::kWait, EBADF});
  EXPECT_EQ(ZLNreceive(rx_), 0);
  EXPECT_EQ(ZLNgetError(rx_), 1205);
  fake.Push({FakeUdpSockets::Op::kReceive, EBADF});
  peer_.SendTo("x", Me());
  EXPECT_EQ(ZLNreceive(rx_), 0);
  EXPECT_EQ(ZLNgetError(rx_), 1206);
}

}  // namespace
