/*
 * Checks the sending side of ZLN: creating send objects, enciphering the body, composing request
 * frames, fragmenting into windows, acknowledgements, resend timing and socket errors. Frames
 * travel over real UDP to a Peer helper that reads datagrams, except where FakeUdpSockets is
 * swapped in to inject errno values. The shown call order is ZLNcreateSendObj, then optional
 * setters such as ZLNsetCet or ZLNsetMaxFragment, then ZLNinitSend exactly once. After that come
 * ZLNsend and ZLNcheckResend or ZLNwaitAck, with ZLNhandleAck deciding whether the transfer ended.
 * The returned frames are parsed back with the codec or inspected by field name.
 */
#include <gtest/gtest.h>

#include <errno.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/zln/zln_test_support.h"
#include "zlb_util/xtea.h"

namespace {

using qvn::platform::FakeUdpSockets;
using qvn::platform::Ipv4Endpoint;
using zln_test::Address;
using zln_test::ParseFrame;
using zln_test::Peer;
using zln_test::ZlnTest;

// Searches for CRLF, name and colon, so a name inside a value or on the start line never matches.
// It skips the name plus three characters, so "\r\nTo:x\r\n" yields "x".
std::string Field(const std::string& frame, const std::string& name) {
  size_t p = frame.find("\r\n" + name + ":");
  // A sentinel that no real header value in these tests equals, so a missing field can be asserted
  // directly.
  if (p == std::string::npos) return "<absent>";
  p += name.size() + 3;
  return frame.substr(p, frame.find("\r\n", p) - p);
}

// Everything after the first blank line; the body may hold any bytes, including CR and LF.
std::string BodyOf(const std::string& frame) { return frame.substr(frame.find("\r\n\r\n") + 4); }

// A send object straight to the peer, from an ephemeral port on 127.0.0.1.
class SendTest : public ZlnTest {
 protected:
  ZlnObj* Make(const std::string& body, const char* app = "Peer", const char* type = "text/x") {
    ZlnAddressRecord dest = Address("127.0.0.1", 0, app, peer_.Port());
    ZlnAddressRecord own = Address("127.0.0.1", 0, nullptr, 0);
    ZlnObj* o = ZLNcreateSendObj(&dest, &own, body.data(), static_cast<uint32_t>(body.size()),
                                 type);
    EXPECT_NE(o, nullptr);
    EXPECT_EQ(ZLNsetDirectly(o), 1);
    return o;
  }
  // The response the peer would send for `frame`, as an object.
  ZlnObj* Ack(const std::string& frame, uint32_t fnbr, int status = 200) {
    ZlnObj* req = ParseFrame(frame);
    std::string resp;
    EXPECT_TRUE(ZlnComposeResponse(*req->context, status, nullptr, fnbr, &resp));
    ZLNdestroyObj(&req);
    return ParseFrame(resp);
  }
  // A receiving socket per test; its port is the destination of every Make object.
  Peer peer_;
};

TEST_F(SendTest, UnfragmentedFrameCarriesTheRequestHeaders) {
  ZlnObj* o = Make("hello");
  ASSERT_EQ(ZLNinitSend(o, -1), 1);
  ASSERT_EQ(ZLNsend(o), 1);
  std::string f = peer_.Receive();
  EXPECT_EQ(f.rfind("ZLN/1.1 DATA\r\n", 0), 0u) << f;
  EXPECT_EQ(Field(f, "To"), "127.0.0.1/Peer:" + std::to_string(peer_.Port()));
  EXPECT_EQ(Field(f, "From"), "127.0.0.1/:" + std::to_string(o->context->own.appPort));
  EXPECT_EQ(Field(f, "Directly"), "Yes");
  // No CET line is sent for the default enciphered setting.
  EXPECT_EQ(Field(f, "CET"), "<absent>");  // enciphered
  EXPECT_EQ(Field(f, "AcknReq"), "<absent>");
  EXPECT_EQ(Field(f, "ResendNbr"), "<absent>");
  EXPECT_EQ(Field(f, "Content-Type"), "text/x");
  // Five body bytes plus four time bytes give nine plain bytes, which encipher to 17.
  EXPECT_EQ(Field(f, "Content-Length"), "17");  // 5 + 4 time bytes: two blocks
  std::string body = BodyOf(f);
  // The buffer is grown by kXteaSpareBytes before deciphering in place; xtea_decrypt returns the
  // plain length, 5.
  body.resize(body.size() + kXteaSpareBytes);
  const uint32_t zero[4] = {0, 0, 0, 0};
  ASSERT_EQ(xtea_decrypt(reinterpret_cast<unsigned char*>(&body[0]), 17, zero), 5u);
  EXPECT_EQ(body.substr(0, 5), "hello");
  ZLNdestroyObj(&o);
}

TEST_F(SendTest, PlainSettingSendsCetZero) {
  ZlnObj* o = Make("hello");
  // Setting 0 turns the body back to plain, so its length drops from 17 to 5 and the frame carries
  // CET:0.
  ASSERT_EQ(ZLNsetCet(o, 0, nullptr), 1);
  EXPECT_EQ(ZLNgetBodyLength(o), 5u);
  ASSERT_EQ(ZLNinitSend(o, -1), 1);
  ASSERT_EQ(ZLNsend(o), 1);
  std::string f = peer_.Receive();
  EXPECT_EQ(Field(f, "CET"), "0");
  EXPECT_EQ(BodyOf(f), "hello");
  // Back to enciphered with a key of our own: deciphered with that key.
  const uint32_t key[4] = {1, 2, 3, 4};
  // Setting 2 with a key enciphers again, so the length is 17.
  ASSERT_EQ(ZLNsetCet(o, 2, key), 1);
  EXPECT_EQ(ZLNgetBodyLength(o), 17u);
  const uint32_t zeroWord[4] = {1, 0, 3, 4};
  // A key with a zero word is refused for setting 1, and setting 3 is refused outright with 1412.
  // Neither call changes the body, which still deciphers with the setting-2 key.
  EXPECT_EQ(ZLNsetCet(o, 1, zeroWord), 0);
  EXPECT_EQ(ZLNsetCet(o, 3, nullptr), 0);
  EXPECT_EQ(ZLNgetError(o), 1412);
  std::string body(ZLNgetBody(o), 17);
  body.resize(17 + kXteaSpareBytes);
  EXPECT_EQ(xtea_decrypt(reinterpret_cast<unsigned char*>(&body[0]), 17, key), 5u);
  ZLNdestroyObj(&o);
}

TEST_F(SendTest, TransactionIdIsSharedAndSequenceCounts) {
  // EXPECT_EXIT runs the block in a child process, so the sequence counter starts fresh there and
  // the first two requests get TSeq 1 and 2.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a fresh process the first two requests carry TSeq 1 and 2.
  EXPECT_EXIT(
      {
        ZlnObj* a = Make("a");
        ZlnObj* b = Make("b");
        bool ok = ZLNinitSend(a, -1) && ZLNinitSend(b, -1) && a->context->tseq == 1 &&
                  b->context->tseq == 2 && std::strcmp(a->context->tid, b->context->tid) == 0 &&
                  std::strchr(a->context->tid, '@') != nullptr;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Four threads of 500 calls give 2000 values. All must be distinct, and 0 must never be handed
// out.
TEST_F(SendTest, SequenceNumbersAreUniqueAcrossThreads) {
  std::vector<std::vector<uint32_t>> got(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&got, t] {
      for (int i = 0; i < 500; ++i) got[t].push_back(ZlnNextSequence());
    });
  for (auto& th : threads) th.join();
  std::map<uint32_t, int> seen;
  for (auto& v : got)
    for (uint32_t s : v) EXPECT_EQ(++seen[s], 1) << s;
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_EQ(seen.count(0), 0u);
}

// Sends a four-fragment body in windows of two and checks the headers, the acknowledgement
// handling and the rejoined body.
TEST_F(SendTest, FragmentsInWindowsOfTwo) {
  // A plain body of 3000 bytes enciphers to 3009; the content type is padded so
  // that the unfragmented header is 170 bytes.
  const std::string body(3000, 'q');
  ZlnObj* o = Make(body);
  ASSERT_EQ(ZLNgetBodyLength(o), 3009u);
  ASSERT_EQ(ZLNinitSend(o, -1), 1);
  size_t header = 0;
  // The first call measures the header with the six-character "text/x"; a type of 170 - header + 6
  // characters then makes the header exactly 170.
  ZlnComposeRequest(*o->context, &header);
  const std::string type(170 - header + 6, 't');
  // The copy includes the terminator, which the contentType buffer must have room for.
  std::memcpy(o->context->contentType, type.c_str(), type.size() + 1);
  ZlnComposeRequest(*o->context, &header);
  ASSERT_EQ(header, 170u);

  ASSERT_EQ(ZLNsend(o), 1);
  std::string f1 = peer_.Receive(), f2 = peer_.Receive();
  EXPECT_EQ(Field(f1, "FNbr"), "1");
  // 3009 bytes split as 945 + 945 + 945 + 174. Only a window's first fragment carries AcknReq:No,
  // and only fragment 1 carries Content-Type and TLen.
  EXPECT_EQ(Field(f1, "Content-Length"), "945");
  EXPECT_EQ(Field(f1, "AcknReq"), "No");
  EXPECT_EQ(Field(f1, "TLen"), "3009");
  EXPECT_EQ(Field(f1, "Content-Type"), type);
  EXPECT_EQ(Field(f2, "FNbr"), "2");
  EXPECT_EQ(Field(f2, "Content-Length"), "945");
  EXPECT_EQ(Field(f2, "AcknReq"), "<absent>");
  EXPECT_EQ(Field(f2, "Content-Type"), "<absent>");
  EXPECT_EQ(o->context->sendCount, 1);

  // An acknowledgement of fragment 1 does not end the window; with a resend
  // due the window is restored to fragment 1.
  ZlnObj* ack1 = Ack(f1, 1);
  // Forcing a resend due with a long interval shows the effect of an acknowledgement inside the
  // current window.
  o->context->resendDue = true;
  o->context->resendInterval = 2000;
  EXPECT_EQ(ZLNhandleAck(o, ack1), 0);
  EXPECT_EQ(o->context->fragment.number, 1u);
  EXPECT_EQ(o->context->resendInterval, 500);  // same window: timing restarts
  ZLNdestroyObj(&ack1);
  ASSERT_EQ(ZLNsend(o), 1);
  std::string r1 = peer_.Receive(), r2 = peer_.Receive();
  EXPECT_EQ(Field(r1, "ResendNbr"), "1");
  EXPECT_EQ(Field(r2, "ResendNbr"), "1");

  ZlnObj* ack2 = Ack(f2, 2);
  // The ack object may be passed first; handleAck still moves to the next window, fragment 3, and
  // resets sendCount.
  EXPECT_EQ(ZLNhandleAck(ack2, o), 0);  // either order
  EXPECT_EQ(o->context->fragment.number, 3u);
  EXPECT_EQ(o->context->sendCount, 0);
  ASSERT_EQ(ZLNsend(o), 1);
  std::string f3 = peer_.Receive(), f4 = peer_.Receive();
  EXPECT_EQ(Field(f3, "FNbr"), "3");
  EXPECT_EQ(Field(f3, "Content-Length"), "945");
  EXPECT_EQ(Field(f3, "AcknReq"), "No");
  EXPECT_EQ(Field(f3, "CET"), "<absent>");
  EXPECT_EQ(Field(f4, "FNbr"), "4");
  EXPECT_EQ(Field(f4, "FType"), "Last");
  EXPECT_EQ(Field(f4, "Content-Length"), "174");
  EXPECT_EQ(Field(f4, "AcknReq"), "<absent>");

  // A late acknowledgement of the first window leaves the timing alone.
  o->context->resendInterval = 2000;
  // ack2 belongs to an earlier window, so it must leave the interval set just above unchanged.
  EXPECT_EQ(ZLNhandleAck(o, ack2), 0);
  EXPECT_EQ(o->context->resendInterval, 2000);
  ZLNdestroyObj(&ack2);

  ZlnObj* ack4 = Ack(f4, 4);
  // Acknowledging the last fragment ends the transfer with 1 and no error.
  EXPECT_EQ(ZLNhandleAck(o, ack4), 1);
  EXPECT_FALSE(ZLNhasError(o));
  ZLNdestroyObj(&ack4);
  // The fragment bodies joined in order equal the whole stored body, which is the enciphered one.
  std::string joined = BodyOf(f1) + BodyOf(f2) + BodyOf(f3) + BodyOf(f4);
  EXPECT_EQ(joined, std::string(ZLNgetBody(o), ZLNgetBodyLength(o)));
  ZLNdestroyObj(&o);
}

TEST_F(SendTest, ResendTimeline) {
  ZlnObj* o = Make("hello");
  ASSERT_EQ(ZLNinitSend(o, -1), 1);
  ASSERT_EQ(ZLNsend(o), 1);
  // The time is set to 0 after the first send, and the loop polls every 100 ms. Resends fall at
  // 500 and 1500 and the send gives up at 3500 with 1208: waits of 500, 1000 and 2000.
  ZLNsetTime(o, 0);
  std::vector<int64_t> sends = {0};
  int64_t failedAt = -1;
  for (int64_t now = 100; now <= 6000 && failedAt < 0; now += 100) {
    if (!ZLNcheckResend(o, now)) continue;
    // With no acknowledgement passed, a return of 1 means the send gave up rather than that it
    // finished.
    if (ZLNhandleAck(o, nullptr)) {
      failedAt = now;
    } else {
      ASSERT_EQ(ZLNsend(o), 1);
      sends.push_back(now);
    }
  }
  EXPECT_EQ(sends, (std::vector<int64_t>{0, 500, 1500}));
  EXPECT_EQ(failedAt, 3500);
  EXPECT_EQ(ZLNgetError(o), 1208);
  EXPECT_EQ(Field(peer_.Receive(), "ResendNbr"), "<absent>");
  EXPECT_EQ(Field(peer_.Receive(), "ResendNbr"), "1");
  EXPECT_EQ(Field(peer_.Receive(), "ResendNbr"), "2");
  ZLNdestroyObj(&o);
}

TEST_F(SendTest, TimeToResend) {
  ZlnObj* o = Make("hello");
  ASSERT_EQ(ZLNinitSend(o, -1), 1);
  ZLNsetTime(o, 1000);
  // A send time of 1000 plus the 500 interval is due at 1500, which leaves 300 at 1200.
  EXPECT_EQ(ZLNgetTimeToResend(o, 1200), 300);
  ZLNdestroyObj(&o);
}

TEST_F(SendTest, StarApplicationAsksForNoAcknowledgement) {
  // For application "*" the frame asks for no acknowledgement; the check at 1 ms ends the send at
  // once without error, and nothing is left to wait for.
  ZlnObj* o = Make("hello", "*");
  ASSERT_EQ(ZLNinitSend(o, -1), 1);
  ASSERT_EQ(ZLNsend(o), 1);
  EXPECT_EQ(Field(peer_.Receive(), "AcknReq"), "No");
  ZLNsetTime(o, 0);
  EXPECT_EQ(ZLNcheckResend(o, 1), 1);
  EXPECT_EQ(ZLNhandleAck(o, nullptr), 1);
  EXPECT_FALSE(ZLNhasError(o));
  EXPECT_EQ(ZLNgetTimeToResend(o, 0), 0);
  ZLNdestroyObj(&o);
}

TEST_F(SendTest, MaxFragmentSizes) {
  ZlnObj* o = Make("x");
  struct Case {
    uint32_t size;
    int ok;
    uint32_t stored;
  };
  // Traced: 1158 is the stored start value. 0 stores 5120 and 1 stores 1158, while 1000 and 5120
  // are stored as given. 999, 5121 and 2 are refused and keep the previous value.
  for (Case c : {Case{999, 0, 1158}, Case{1000, 1, 1000}, Case{0, 1, 5120}, Case{1, 1, 1158},
                 Case{5120, 1, 5120}, Case{5121, 0, 5120}, Case{2, 0, 5120}}) {
    EXPECT_EQ(ZLNsetMaxFragment(o, c.size), c.ok) << c.size;
    EXPECT_EQ(o->context->maxFragment, c.stored) << c.size;
  }
  ZLNdestroyObj(&o);
}

TEST_F(SendTest, HeaderWithoutRoomForAFragmentFailsTheSend) {
  ZlnObj* o = Make(std::string(2000, 'b'), "Peer", std::string(255, 'c').c_str());
  ASSERT_EQ(ZLNsetMaxFragment(o, 1000), 1);
  ASSERT_EQ(ZLNinitSend(o, -1), 1);
  // From, To and TID at their longest put the header near 1000 bytes.
  std::memset(o->context->tid, 'i', kZlnTextMax);
  std::memset(o->context->to, 'o', kZlnTextMax);
  std::memset(o->context->from, 'f', 200);
  EXPECT_EQ(ZLNsend(o), 0);
  EXPECT_EQ(ZLNgetError(o), 1301);
  // A 200 ms wait for a datagram; an empty string means nothing was sent.
  EXPECT_EQ(peer_.Receive(200), "");
  ZLNdestroyObj(&o);
}

// A receiver holds no message of more fragments than kZlnMaxFragments, so a
// header that leaves little room refuses a body that would need more.
TEST_F(SendTest, BodyNeedingTooManyFragmentsFailsTheSend) {
  const struct {
    size_t body;
    int sent;
  } cases[] = {{60000, 0}, {30000, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ZlnObj* o = Make(std::string(c.body, 'b'), "Peer", std::string(200, 'c').c_str());
    ASSERT_EQ(ZLNsetMaxFragment(o, 1000), 1);
    ASSERT_EQ(ZLNinitSend(o, -1), 1);
    // Long TID and To texts leave under 200 body bytes per fragment.
    std::memset(o->context->tid, 'i', kZlnTextMax);
    std::memset(o->context->to, 'o', 200);
    EXPECT_EQ(ZLNsend(o), c.sent);
    if (c.sent) {
      // With roughly 100 to 200 body bytes per fragment, 30000 bytes stay within the fragment
      // limit while 60000 do not.
      EXPECT_GT(o->context->fragment.length, 100u);
      EXPECT_LT(o->context->fragment.length, 200u);
      EXPECT_NE(peer_.Receive(), "");
    } else {
      EXPECT_EQ(ZLNgetError(o), 1301);
      EXPECT_EQ(peer_.Receive(200), "");
    }
    ZLNdestroyObj(&o);
  }
}

// A whole request frame, byte for byte: the header lines in their order and
// the body enciphered at a known time with a known key. Its first resend adds
// only the resend count, in its place.
TEST_F(SendTest, RequestFrameMatchesTheExpectedTextByteForByte) {
  const uint32_t key[4] = {0x01234567u, 0x89ABCDEFu, 0xFEDCBA98u, 0x76543210u};
  // Fixes the wall-clock second, so the enciphered time bytes, and with them the expected body,
  // are the same on every run.
  zln_test::FixedWallSecond clock(1600000123);
  ZlnAddressRecord dest = Address("127.0.0.1", 0, "ZivOrodoroDov", peer_.Port());
  ZlnAddressRecord own = Address("127.0.0.1", 0, nullptr, 10178);
  ZlnObj* o = ZLNcreateSendObj(&dest, &own, "hello", 5, "text/zyntra-request");
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(ZLNsetCet(o, 1, key), 1);
  ASSERT_EQ(ZLNsetDirectly(o), 1);
  Peer sender;
  // The socket of a second Peer is passed in, so init uses it instead of opening one.
  ASSERT_EQ(ZLNinitSend(o, sender.Fd()), 1);
  // TID and TSeq are overwritten after init so that the header text is known in full.
  std::strcpy(o->context->tid, "16000001234567@2130706433");
  o->context->tseq = 42;
  const std::string body("\xB1\xB7\xBA\xBA\xFA\x7E\xAC\x14\x61\x53\x22\xCF\x13\x4B\x4C\xE0\x07",
                         17);
  const std::string to = "To:127.0.0.1/ZivOrodoroDov:" + std::to_string(peer_.Port()) + "\r\n";
  // Header order: start line, From, To, TID, TSeq, Directly, then Content-Type and Content-Length.
  // A resend puts ResendNbr between Directly and Content-Type.
  const std::string head = "ZLN/1.1 DATA\r\nFrom:127.0.0.1/:10178\r\n" + to +
                           "TID:16000001234567@2130706433\r\nTSeq:42\r\nDirectly:Yes\r\n";
  const std::string tail = "Content-Type:text/zyntra-request\r\nContent-Length:17\r\n\r\n" + body;
  ASSERT_EQ(ZLNsend(o), 1);
  EXPECT_EQ(peer_.Receive(), head + tail);
  ASSERT_EQ(ZLNsetTime(o, 0), 1);
  // 600 ms after the send time set to 0 is past the first 500 ms interval.
  ASSERT_EQ(ZLNcheckResend(o, 600), 1);
  ASSERT_EQ(ZLNsend(o), 1);
  EXPECT_EQ(peer_.Receive(), head + "ResendNbr:1\r\n" + tail);
  ZLNdestroyObj(&o);
}

TEST_F(SendTest, UnusableDestinationsAreNotSent) {
  // Broadcast names, the all-ones address and an address with an octet over 255 all stop the send
  // with -EADDRNOTAVAIL, and nothing reaches the peer.
  for (const char* ip : {"DIRECTED_BC", "LIMITED_BC", "255.255.255.255", "999.1.1.1"}) {
    ZlnAddressRecord dest = Address(ip, 0, "App", peer_.Port());
    ZlnAddressRecord own = Address("127.0.0.1", 0, nullptr, 0);
    ZlnObj* o = ZLNcreateSendObj(&dest, &own, "x", 1, "t");
    ZLNsetDirectly(o);
    int sock = ZLNopenSocket(&own);
    ASSERT_GE(sock, 0);
    o->context->own.appPort = 1;  // bound elsewhere: no connect at init
    ASSERT_EQ(ZLNinitSend(o, sock), 1) << ip;
    EXPECT_EQ(ZLNsend(o), 0) << ip;
    EXPECT_EQ(ZLNgetError(o), -EADDRNOTAVAIL) << ip;
    ZLNdestroyObj(&o);
    // Closing also sets the caller's descriptor to -1.
    ZLNcloseSocket(&sock);
    EXPECT_EQ(sock, -1);
  }
  EXPECT_EQ(peer_.Receive(200), "");
}

TEST_F(SendTest, ObjectChecks) {
  ZlnObj* o = Make("x");
  // Sending before init fails with 1201, and a second init fails with 1203.
  EXPECT_EQ(ZLNsend(o), 0);
  EXPECT_EQ(ZLNgetError(o), 1201);
  ASSERT_EQ(ZLNinitSend(o, -1), 1);
  EXPECT_EQ(ZLNinitSend(o, -1), 0);
  EXPECT_EQ(ZLNgetError(o), 1203);
  ZLNdestroyObj(&o);

  ZlnObj* empty = Make("");
  ASSERT_EQ(ZLNinitSend(empty, -1), 1);
  // An empty body fails the send with 1301. A 256-character content type is refused by ZLNsetBody
  // with 1312, and by ZLNcreateSendObj with a null object; the 255-character type further up was
  // accepted.
  EXPECT_EQ(ZLNsend(empty), 0);
  EXPECT_EQ(ZLNgetError(empty), 1301);
  EXPECT_EQ(ZLNsetBody(empty, "y", 1, std::string(256, 'c').c_str()), 0);
  EXPECT_EQ(ZLNgetError(empty), 1312);
  ZLNdestroyObj(&empty);

  ZlnAddressRecord dest = Address("127.0.0.1", 0, "A", 1);
  EXPECT_EQ(ZLNcreateSendObj(&dest, &dest, "x", 1, std::string(256, 'c').c_str()), nullptr);

  // A handle with another tag is left alone and reported as a failure.
  ZlnObj fake{};
  std::memcpy(fake.tag, "!ZLNOBX!", 8);
  ZlnObj* p = &fake;
  // A bad tag or a null handle makes destroy return 0, and it leaves the caller's pointer as it
  // was.
  EXPECT_EQ(ZLNdestroyObj(&p), 0);
  EXPECT_EQ(p, &fake);
  EXPECT_EQ(ZLNsend(&fake), 0);
  ZlnObj* null = nullptr;
  EXPECT_EQ(ZLNdestroyObj(&null), 0);
}

TEST_F(SendTest, TransientSocketErrors) {
  FakeUdpSockets fake;
  qvn::platform::testing::SetUdpSockets(&fake);
  ZlnObj* o = Make("hello");
  ASSERT_EQ(ZLNinitSend(o, -1), 1);
  // EINTR is retried; a refusal left over from an earlier datagram is retried once.
  fake.Push({FakeUdpSockets::Op::kSend, EINTR});
  fake.Push({FakeUdpSockets::Op::kSend, ECONNREFUSED});
  EXPECT_EQ(ZLNsend(o), 1);
  EXPECT_EQ(Field(peer_.Receive(), "Content-Length"), "17");
  // No buffer space fails this send; the resend sends it again.
  fake.Push({FakeUdpSockets::Op::kSend, ENOBUFS});
  EXPECT_EQ(ZLNsend(o), 0);
  EXPECT_EQ(ZLNgetError(o), -ENOBUFS);
  // A datagram that went out short is a failed send.
  fake.Push({FakeUdpSockets::Op::kSend, 0, 3});
  EXPECT_EQ(ZLNsend(o), 0);
  EXPECT_EQ(ZLNgetError(o), -EMSGSIZE);
  // All four pushed results were used; the real sockets are put back before the object is
  // destroyed.
  EXPECT_EQ(fake.Pending(), 0u);
  qvn::platform::testing::SetUdpSockets(nullptr);
  ZLNdestroyObj(&o);
}

TEST_F(SendTest, BindFailureIsReported) {
  ZlnAddressRecord dest = Address("127.0.0.1", 0, "A", peer_.Port());
  // The own port is the peer's bound port, so the bind fails and init reports -EADDRINUSE.
  ZlnAddressRecord own = Address("127.0.0.1", 0, nullptr, peer_.Port());  // taken
  ZlnObj* o = ZLNcreateSendObj(&dest, &own, "x", 1, "t");
  EXPECT_EQ(ZLNinitSend(o, -1), 0);
  EXPECT_EQ(ZLNgetError(o), -EADDRINUSE);
  EXPECT_EQ(ZLNopenSocket(&own), -1);
  ZLNdestroyObj(&o);
}

// The peer side of a synchronous transfer: acknowledges every frame that asks,
// except the first acknowledgement of fragment 4, and collects the fragments.
TEST_F(SendTest, TwentyKilobytesWithAcknowledgementsAndOneLostAck) {
  std::string body(20 * 1024, '\0');
  // A byte pattern that varies along the body, so a misplaced or repeated fragment would change
  // the deciphered result.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 + 7);
  ZlnObj* o = Make(body);
  ASSERT_EQ(ZLNinitSend(o, -1), 1);
  std::atomic<bool> finished{false};
  int result = -1;
  // Each round sends the current window, waits for its acknowledgement and lets handleAck decide.
  // The loop stops when sending or waiting fails, when the transfer ends, or after 200 rounds.
  std::thread sender([&] {
    for (int round = 0; round < 200; ++round) {
      if (!ZLNsend(o) || !ZLNwaitAck(o)) break;
      if (ZLNhandleAck(o, nullptr)) {
        result = ZLNgetError(o);
        break;
      }
    }
    finished = true;
  });
  std::map<uint32_t, std::string> fragments;
  uint32_t last = 0;
  bool dropped = false;
  int resent = 0;
  // The peer polls every 50 ms until the sender finishes. It stores each fragment by number and
  // replies to every frame that asks for an acknowledgement, except the first ask from fragment 4.
  while (!finished) {
    Ipv4Endpoint from;
    std::string f = peer_.Receive(50, &from);
    if (f.empty()) continue;
    int ok = 0;
    ZlnObj* req = ParseFrame(f, &ok);
    ASSERT_EQ(ok, 1) << f.substr(0, 200);
    ZlnContext& c = *req->context;
    if (fragments.count(c.fnbr)) ++resent;
    fragments[c.fnbr] = std::string(ZLNgetBody(req), ZLNgetBodyLength(req));
    if (c.lastFragment) last = c.fnbr;
    if (c.ackRequested) {
      if (c.fnbr == 4 && !dropped) {
        dropped = true;
      } else {
        std::string resp;
        ASSERT_TRUE(ZlnComposeResponse(c, 200, nullptr, c.fnbr, &resp));
        peer_.SendTo(resp, from);
      }
    }
    ZLNdestroyObj(&req);
  }
  sender.join();
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(dropped);
  // Dropping fragment 4's acknowledgement makes its window, fragments 3 and 4, go out once more.
  EXPECT_EQ(resent, 2);  // fragments 3 and 4 once more
  ASSERT_GT(last, 10u);
  std::string joined;
  for (uint32_t n = 1; n <= last; ++n) {
    ASSERT_EQ(fragments.count(n), 1u) << n;
    joined += fragments[n];
  }
  uint32_t n = static_cast<uint32_t>(joined.size());
  joined.resize(n + kXteaSpareBytes);
  const uint32_t zero[4] = {0, 0, 0, 0};
  // The joined fragments decipher to exactly the original 20480 bytes.
  ASSERT_EQ(xtea_decrypt(reinterpret_cast<unsigned char*>(&joined[0]), n, zero), body.size());
  EXPECT_EQ(joined.substr(0, body.size()), body);
  ZLNdestroyObj(&o);
}

TEST_F(SendTest, WaitAckReportsARefusal) {
  ZlnObj* o = Make("hello");
  ASSERT_EQ(ZLNinitSend(o, -1), 1);
  ASSERT_EQ(ZLNsend(o), 1);
  Ipv4Endpoint from;
  std::string f = peer_.Receive(5000, &from);
  ZlnObj* req = ParseFrame(f);
  std::string resp;
  // The peer answers with status 503, and ZLNwaitAck returns 0 for that refusal.
  ASSERT_TRUE(ZlnComposeResponse(*req->context, 503, nullptr, 0, &resp));
  peer_.SendTo(resp, from);
  EXPECT_EQ(ZLNwaitAck(o), 0);
  ZLNdestroyObj(&req);
  ZLNdestroyObj(&o);
}

}  // namespace
