// The receive side's cipher rules and the checks of a receive object.
#include <gtest/gtest.h>

#include <errno.h>

#include <string>

#include "tests/zln_receive/receive_support.h"

namespace {

using zln_receive_test::BodyOf;
using zln_receive_test::Encipher;
using zln_receive_test::Field;
using zln_receive_test::ReceiveTest;
using zln_receive_test::Request;

const char kPlain[] = "<?xml version=\"1.0\"?>\n<zyntra version=\"2.3\">\n</zyntra>\n";

enum class Body { kPlain, kEnciphered };

struct AcceptCase {
  const char* name;
  int setting;
  const char* cetHeader;  // "" for none
  Body body;
  int ok;
  int error;
};

void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }

class AcceptTable : public ReceiveTest, public ::testing::WithParamInterface<AcceptCase> {};

TEST_P(AcceptTable, SettingAgainstCet) {
  const AcceptCase& c = GetParam();
  ASSERT_EQ(ZLNsetCet(rx_, c.setting, nullptr), 1);
  const std::string body = c.body == Body::kPlain ? std::string(kPlain) : Encipher(kPlain);
  std::string got = Put(Request(PeerFrom(), "1@2", 5, c.cetHeader, body));
  EXPECT_EQ(last_, c.ok);
  EXPECT_EQ(ZLNgetError(rx_), c.error);
  EXPECT_EQ(ZLNisRequest(rx_), 1);
  // What is accepted arrives readable; what is refused is not passed on.
  EXPECT_EQ(got, c.ok ? std::string(kPlain) : std::string());
}

INSTANTIATE_TEST_SUITE_P(
    Table, AcceptTable,
    ::testing::Values(
        AcceptCase{"s0_cet0_plain", 0, "CET:0\r\n", Body::kPlain, 1, 0},
        AcceptCase{"s0_cet1", 0, "CET:1\r\n", Body::kEnciphered, 0, 403},
        AcceptCase{"s0_absent", 0, "", Body::kEnciphered, 0, 403},
        AcceptCase{"s1_cet0", 1, "CET:0\r\n", Body::kPlain, 0, 403},
        AcceptCase{"s1_cet1", 1, "CET:1\r\n", Body::kEnciphered, 1, 0},
        AcceptCase{"s1_absent", 1, "", Body::kEnciphered, 0, 1313},
        AcceptCase{"s1_other", 1, "CET:5\r\n", Body::kEnciphered, 0, 1313},
        AcceptCase{"s2_cet0", 2, "CET:0\r\n", Body::kPlain, 0, 403},
        AcceptCase{"s2_cet1", 2, "CET:1\r\n", Body::kEnciphered, 1, 0},
        AcceptCase{"s2_absent_is_deciphered", 2, "", Body::kEnciphered, 1, 0},
        AcceptCase{"s2_other", 2, "CET:7\r\n", Body::kEnciphered, 1, 0},
        AcceptCase{"s2_empty_value", 2, "CET:\r\n", Body::kEnciphered, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Bodies that cannot be an enciphered body are refused under settings 1 and 2
// rather than passed on as they came.
TEST_F(ReceiveTest, MalformedEncipheredBodiesAreRefused) {
  std::string good = Encipher("abcdefgh");  // 17 bytes, fill 4
  ASSERT_EQ(good.size(), 17u);
  std::string fill8 = good;
  fill8.back() = 8;
  std::string fillNegative = good;
  fillNegative.back() = static_cast<char>(0x80);
  std::string noRoomForTime = Encipher("x");  // 9 bytes, fill 3
  noRoomForTime.back() = 5;                   // leaves 3 bytes: less than the time
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"sixteen_bytes", std::string(16, 'a')},
      {"plain_text", kPlain},
      {"eight_bytes", std::string(8, 'b')},
      {"fill_count_8", fill8},
      {"fill_count_negative", fillNegative},
      {"no_room_for_time", noRoomForTime},
  };
  for (int setting : {1, 2}) {
    ASSERT_EQ(ZLNsetCet(rx_, setting, nullptr), 1);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " setting " + std::to_string(setting));
      std::string got = Put(Request(PeerFrom(), "1@2", 9, "CET:1\r\n", c.body));
      EXPECT_EQ(last_, 0);
      EXPECT_EQ(ZLNgetError(rx_), 403);
      EXPECT_EQ(got, "");
    }
  }
  // The well-formed one still passes.
  EXPECT_EQ(Put(Request(PeerFrom(), "1@2", 9, "", good)), "abcdefgh");
  EXPECT_EQ(last_, 1);
}

TEST_F(ReceiveTest, OwnKeyDeciphers) {
  const uint32_t key[4] = {0x01020304, 0x05060708, 0x090a0b0c, 0x0d0e0f10};
  ASSERT_EQ(ZLNsetCet(rx_, 1, key), 1);
  std::string b = "secret";
  b.resize(b.size() + kXteaSpareBytes);
  b.resize(xtea_encrypt(reinterpret_cast<unsigned char*>(&b[0]), 6, key));
  EXPECT_EQ(Put(Request(PeerFrom(), "1@2", 3, "CET:1\r\n", b)), "secret");
  // The built-in key does not read it.
  ASSERT_EQ(ZLNsetCet(rx_, 1, nullptr), 1);
  std::string got = Put(Request(PeerFrom(), "1@2", 4, "CET:1\r\n", b));
  EXPECT_NE(got, "secret");
}

// Only a document is a body here.
int StartsAsDocument(const char* body, uint32_t length) {
  return length >= 5 && std::string(body, 5) == "<?xml" ? 1 : 0;
}

// A request refused by the cipher rules or by the owner's check of its body is
// neither delivered nor remembered: the real request of the same transaction
// is still taken, and only a real one is remembered.
TEST_F(ReceiveTest, RefusedBodyIsNotRememberedAsDelivered) {
  const uint32_t otherKey[4] = {0x01020304, 0x05060708, 0x090a0b0c, 0x0d0e0f10};
  ASSERT_EQ(ZLNsetBodyCheck(rx_, &StartsAsDocument), 1);
  const struct {
    const char* name;
    int setting;
    std::string header;
    std::string body;
    int error;
  } cases[] = {
      {"other_key", 2, "", Encipher(kPlain, otherKey), 403},
      {"announced_plain", 2, "CET:0\r\n", kPlain, 403},
      {"not_a_document", 2, "", Encipher("garbage"), 403},
      {"plain_not_a_document", 0, "CET:0\r\n", "garbage", 1313},
  };
  uint32_t tseq = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ZLNsetCet(rx_, c.setting, nullptr), 1);
    ++tseq;
    EXPECT_EQ(Put(Request(PeerFrom(), "5@5", tseq, c.header, c.body)), "");
    EXPECT_EQ(last_, 0);
    EXPECT_EQ(ZLNgetError(rx_), c.error);
    EXPECT_EQ(ZLNisDeliverable(rx_), 0);
    const std::string real =
        Request(PeerFrom(), "5@5", tseq, c.setting == 0 ? "CET:0\r\n" : "",
                c.setting == 0 ? std::string(kPlain) : Encipher(kPlain));
    EXPECT_EQ(Put(real), kPlain);
    EXPECT_EQ(ZLNisDeliverable(rx_), 1);
    Put(real);
    EXPECT_EQ(ZLNisDeliverable(rx_), 0);  // a repeat of the real one
  }
}

TEST_F(ReceiveTest, ResponsesAndRawDataNeedNoProcessing) {
  std::string resp = "ZLN/1.1 200 OK\r\nFrom:127.0.0.1/Me:1\r\nTo:" + PeerFrom() +
                     "\r\nTID:1@2\r\nTSeq:5\r\nContent-Length:0\r\n\r\n";
  Put(resp);
  EXPECT_EQ(last_, 1);
  EXPECT_EQ(ZLNisResponse(rx_), 1);
  EXPECT_EQ(ZLNgetStatus(rx_), 200);
  EXPECT_EQ(ZLNisDeliverable(rx_), 1);
  EXPECT_EQ(Put("hello"), "hello");
  EXPECT_EQ(ZLNisRaw(rx_), 1);
  EXPECT_EQ(ZLNisDeliverable(rx_), 1);
  EXPECT_EQ(ZLNisDeliverable(rx_), 1);
  // A datagram that does not parse leaves the parse's code (1304 when it has none).
  Put("ZLN/1.1 DATA\r\nTo:x\r\n\r\n");
  EXPECT_EQ(last_, 0);
  EXPECT_EQ(ZLNgetError(rx_), 1403);
}

TEST_F(ReceiveTest, ObjectChecks) {
  // Not a receive object; not initialised; initialised twice; no own port.
  ZlnAddressRecord dest = zln_test::Address("127.0.0.1", 0, "X", 1);
  ZlnObj* s = ZLNcreateSendObj(&dest, &dest, "a", 1, "t");
  EXPECT_EQ(ZLNputReceived(s, "abc", 3), 0);
  EXPECT_EQ(ZLNgetError(s), 1214);
  ZLNdestroyObj(&s);
  ZlnObj* r = ZLNcreateReceiveObj(nullptr);
  EXPECT_EQ(ZLNputReceived(r, "abc", 3), 0);
  EXPECT_EQ(ZLNgetError(r), 1202);
  EXPECT_EQ(ZLNinitReceive(r, -1), 0);
  EXPECT_EQ(ZLNgetError(r), 1103);
  EXPECT_EQ(ZLNrespond(r, 0, nullptr), 0);
  EXPECT_EQ(ZLNgetError(r), 1102);
  ZLNdestroyObj(&r);
  EXPECT_EQ(ZLNinitReceive(rx_, fd_), 0);
  EXPECT_EQ(ZLNgetError(rx_), 1213);
  EXPECT_EQ(ZLNputReceived(nullptr, "abc", 3), 0);
  EXPECT_EQ(ZLNrespond(nullptr, 0, nullptr), 0);
  EXPECT_EQ(ZLNisDeliverable(nullptr), 0);
}

// The status on the wire for the code a caller answers with.
TEST_F(ReceiveTest, RespondMapsCodesAndReasons) {
  const struct {
    int code;
    const char* reason;
    std::string start;
  } cases[] = {
      {0, nullptr, "ZLN/1.1 200 OK"},
      {301, "Receive queue is full", "ZLN/1.1 301 Receive queue is full"},
      {403, nullptr, "ZLN/1.1 403 Encryption type error"},
      {999, nullptr, "ZLN/1.1 999 "},
      {1503, nullptr, "ZLN/1.1 400 General service error"},
      {-ENOBUFS, nullptr, "ZLN/1.1 400 General service error"},
  };
  uint32_t seq = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Put(Request(PeerFrom(), "1@2", ++seq, "Directly:Yes\r\n", Encipher("x")));
    ASSERT_EQ(ZLNrespond(rx_, c.code, c.reason), 1);
    std::string answer = peer_.Receive();
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.start);
    EXPECT_EQ(Field(answer, "TSeq"), std::to_string(seq));
    EXPECT_EQ(Field(answer, "FNbr"), "<absent>");
    EXPECT_EQ(Field(answer, "To"), PeerFrom());
  }
}

TEST_F(ReceiveTest, RequestWithoutAcknowledgementIsNotAnswered) {
  Put(Request(PeerFrom(), "1@2", 3, "Directly:Yes\r\nAcknReq:No\r\n", Encipher("x")));
  ASSERT_EQ(last_, 1);
  EXPECT_EQ(ZLNrespond(rx_, 0, nullptr), 1);
  EXPECT_EQ(peer_.Receive(200), "");
}

// An answer goes where the request's From names, so that must be this host.
TEST_F(ReceiveTest, AnswerToAForeignFromIsNotSent) {
  Put(Request("192.0.2.7/:4000", "1@2", 3, "Directly:Yes\r\n", Encipher("x")));
  ASSERT_EQ(last_, 1);
  EXPECT_EQ(ZLNrespond(rx_, 0, nullptr), 0);
  EXPECT_EQ(ZLNgetError(rx_), -EADDRNOTAVAIL);
}

}  // namespace
