// Reassembly of fragments, their acknowledgement, expiry and the duplicate cache.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "tests/zln_receive/receive_support.h"

namespace {

using zln_receive_test::BodyOf;
using zln_receive_test::Encipher;
using zln_receive_test::Field;
using zln_receive_test::ReceiveTest;
using zln_receive_test::Request;

// One fragment of a message: number, total length, last flag, asks for acknowledgement.
std::string FragmentHeaders(uint32_t n, size_t total, bool last, bool ack,
                            const std::string& more = "") {
  std::string h = "Directly:Yes\r\n" + more;
  if (!ack) h += "AcknReq:No\r\n";
  h += "FNbr:" + std::to_string(n) + "\r\n";
  if (last) h += "FType:Last\r\n";
  h += "TLen:" + std::to_string(total) + "\r\n";
  return h;
}

class ReassemblyTest : public ReceiveTest {
 protected:
  void TearDown() override {
    qvn::platform::testing::ResetClock();
    ReceiveTest::TearDown();
  }
  // Fragment n of `whole` cut into pieces of `size` bytes; windows of two.
  std::string Fragment(const std::string& whole, size_t size, uint32_t n, uint32_t tseq = 1,
                       const std::string& tid = "77@1") {
    const size_t count = (whole.size() + size - 1) / size;
    const bool last = n == count;
    const std::string piece = whole.substr((n - 1) * size, size);
    return Request(PeerFrom(), tid, tseq,
                   FragmentHeaders(n, whole.size(), last, last || n % 2 == 0),
                   piece, n == 1 ? "text/zyntra-request" : "");
  }
  // What the peer hears after ZLNrespond: the FNbr acknowledged, or "" for silence.
  std::string Answer() {
    EXPECT_EQ(ZLNrespond(rx_, 0, nullptr), 1);
    std::string a = peer_.Receive(100);
    return a.empty() ? "" : Field(a, "FNbr");
  }
  size_t Partials() const { return rx_->context->partials.size(); }
};

TEST_F(ReassemblyTest, SecondFragmentFirstIsHeldButAcknowledgedOnlyWithTheFirst) {
  const std::string whole = Encipher(std::string(25, 'z'));  // 33 bytes
  // Fragment 2 asks for acknowledgement but fragment 1 is missing.
  EXPECT_EQ(Put(Fragment(whole, 10, 2)), "");
  EXPECT_EQ(last_, 1);
  EXPECT_EQ(Answer(), "");
  EXPECT_EQ(ZLNisDeliverable(rx_), 0);
  // Fragment 1 (asks for nothing itself) completes the window: acknowledge 2.
  EXPECT_EQ(Put(Fragment(whole, 10, 1)), "");
  EXPECT_EQ(Answer(), "2");
  EXPECT_EQ(ZLNisDeliverable(rx_), 0);
  // Fragment 3 alone: the window 3..4 is open.
  Put(Fragment(whole, 10, 3));
  EXPECT_EQ(Answer(), "");
  // The last fragment completes the message.
  EXPECT_EQ(Put(Fragment(whole, 10, 4)), std::string(25, 'z'));
  EXPECT_EQ(last_, 1);
  EXPECT_EQ(Answer(), "4");
  EXPECT_STREQ(ZLNgetContentType(rx_), "text/zyntra-request");
  EXPECT_EQ(ZLNisDeliverable(rx_), 1);
}

TEST_F(ReassemblyTest, RepeatedFragmentIsAcknowledgedNotStoredTwice) {
  const std::string whole = Encipher(std::string(25, 'y'));
  Put(Fragment(whole, 10, 1));
  Put(Fragment(whole, 10, 2));
  EXPECT_EQ(Answer(), "2");
  Put(Fragment(whole, 10, 2));
  EXPECT_EQ(Answer(), "2");
  EXPECT_EQ(rx_->context->partials.front().heldBytes, 20u);
  Put(Fragment(whole, 10, 3));
  EXPECT_EQ(Put(Fragment(whole, 10, 4)), std::string(25, 'y'));
  EXPECT_EQ(ZLNisDeliverable(rx_), 1);
  // Our acknowledgement of the last window was lost: the sender repeats it.
  // It is acknowledged again and not delivered a second time.
  EXPECT_EQ(Put(Fragment(whole, 10, 3)), "");
  EXPECT_EQ(Answer(), "4");
  EXPECT_EQ(ZLNisDeliverable(rx_), 0);
  EXPECT_EQ(Put(Fragment(whole, 10, 4)), "");
  EXPECT_EQ(Answer(), "4");
  EXPECT_EQ(ZLNisDeliverable(rx_), 0);
}

// The plain body's announcement travels in fragment 1 only; later fragments
// without the header do not turn the message into an enciphered one.
TEST_F(ReassemblyTest, CetComesFromTheFirstFragment) {
  const std::string plain = "0123456789abcdefghij";
  const std::string tid = "5@5";
  auto frag = [&](uint32_t n, const std::string& cet, uint32_t seq) {
    return Request(PeerFrom(), tid, seq, FragmentHeaders(n, 20, n == 2, true, cet),
                   plain.substr((n - 1) * 10, 10));
  };
  ASSERT_EQ(ZLNsetCet(rx_, 0, nullptr), 1);
  Put(frag(1, "CET:0\r\n", 1));
  EXPECT_EQ(Put(frag(2, "", 1)), plain);
  EXPECT_EQ(last_, 1);
  // Under setting 2 the same plain message is refused with 403.
  ASSERT_EQ(ZLNsetCet(rx_, 2, nullptr), 1);
  Put(frag(1, "CET:0\r\n", 2));
  EXPECT_EQ(Put(frag(2, "", 2)), "");
  EXPECT_EQ(last_, 0);
  EXPECT_EQ(ZLNgetError(rx_), 403);
}

// Nothing is held beyond what the message can have.
TEST_F(ReassemblyTest, FragmentsOutsideTheMessageAreRefused) {
  const struct {
    const char* name;
    std::vector<std::string> before;  // accepted first
    std::string refused;
  } cases[] = {
      {"past_the_last",
       {Request(PeerFrom(), "9@9", 1, FragmentHeaders(2, 20, true, true), "0123456789")},
       Request(PeerFrom(), "9@9", 1, FragmentHeaders(3, 20, false, true), "0123456789")},
      {"last_below_held",
       {Request(PeerFrom(), "9@9", 2, FragmentHeaders(3, 30, false, true), "0123456789")},
       Request(PeerFrom(), "9@9", 2, FragmentHeaders(2, 30, true, true), "0123456789")},
      {"second_last",
       {Request(PeerFrom(), "9@9", 3, FragmentHeaders(3, 30, true, true), "0123456789")},
       Request(PeerFrom(), "9@9", 3, FragmentHeaders(4, 30, true, true), "0123456789")},
      {"number_above_total",
       {},
       Request(PeerFrom(), "9@9", 4, FragmentHeaders(21, 20, false, true), "0123456789")},
      {"number_above_limit",
       {},
       Request(PeerFrom(), "9@9", 5, FragmentHeaders(70000, 65536, false, true), "0")},
      {"bytes_beyond_total",
       {Request(PeerFrom(), "9@9", 6, FragmentHeaders(1, 15, false, true), "0123456789")},
       Request(PeerFrom(), "9@9", 6, FragmentHeaders(2, 15, true, true), "0123456789")},
      {"bytes_beyond_first_total",
       {Request(PeerFrom(), "9@9", 7, FragmentHeaders(1, 15, false, true), "0123456789")},
       Request(PeerFrom(), "9@9", 7, FragmentHeaders(2, 65536, false, true), "0123456789")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : c.before) {
      Put(f);
      ASSERT_EQ(last_, 1) << ZLNgetError(rx_);
    }
    const size_t partials = Partials();
    const uint64_t held = partials ? rx_->context->partials.back().heldBytes : 0;
    Put(c.refused);
    EXPECT_EQ(last_, 0);
    EXPECT_EQ(ZLNgetError(rx_), 1607);
    EXPECT_EQ(Answer(), "");
    EXPECT_EQ(ZLNisDeliverable(rx_), 0);
    EXPECT_EQ(Partials(), partials);  // a refused first fragment leaves no entry
    if (partials) {
      EXPECT_EQ(rx_->context->partials.back().heldBytes, held);
    }
  }
}

TEST_F(ReassemblyTest, IdlePartialMessagesExpire) {
  const std::string whole = Encipher(std::string(25, 'x'));
  // Stamped by the caller: aged by the stamps.
  ASSERT_EQ(ZLNsetTime(rx_, 1000), 1);
  Put(Fragment(whole, 10, 1, 1));
  ASSERT_EQ(ZLNsetTime(rx_, 5000), 1);
  Put(Fragment(whole, 10, 1, 2));
  EXPECT_EQ(Partials(), 2u);
  ASSERT_EQ(ZLNsetTime(rx_, 8000), 1);
  EXPECT_EQ(ZLNisDeliverable(rx_), 0);
  EXPECT_EQ(Partials(), 2u);  // exactly 7000 ms is not yet too old
  ASSERT_EQ(ZLNsetTime(rx_, 8001), 1);
  EXPECT_EQ(ZLNisDeliverable(rx_), 0);
  ASSERT_EQ(Partials(), 1u);
  EXPECT_EQ(rx_->context->partials.front().tseq, 2u);
  // The current transaction's entry is kept however old it is.
  ASSERT_EQ(ZLNsetTime(rx_, 50000), 1);
  EXPECT_EQ(ZLNisDeliverable(rx_), 0);
  EXPECT_EQ(Partials(), 1u);
}

// An object nobody stamps ages its partial messages by the process clock.
TEST_F(ReassemblyTest, UnstampedPartialMessagesExpireToo) {
  const std::string whole = Encipher(std::string(25, 'x'));
  Put(Fragment(whole, 10, 1, 1));
  Put(Fragment(whole, 10, 1, 2));
  qvn::platform::testing::AdvanceClock(7001);
  EXPECT_EQ(ZLNisDeliverable(rx_), 0);
  ASSERT_EQ(Partials(), 1u);
  EXPECT_EQ(rx_->context->partials.front().tseq, 2u);
}

TEST_F(ReassemblyTest, MoreThanAHundredPartialsRefuseNewTransactions) {
  const std::string whole = Encipher(std::string(25, 'w'));
  ASSERT_EQ(ZLNsetTime(rx_, 0), 1);
  for (uint32_t seq = 1; seq <= 101; ++seq) {
    Put(Fragment(whole, 10, 1, seq));
    ASSERT_EQ(last_, 1);
  }
  // Fresh ones are kept; the new transaction is refused.
  ASSERT_EQ(ZLNsetTime(rx_, 100), 1);
  Put(Fragment(whole, 10, 1, 500));
  EXPECT_EQ(last_, 0);
  EXPECT_EQ(ZLNgetError(rx_), 1606);
  EXPECT_EQ(Partials(), 101u);
  // Old ones are dropped on the way, and the repeated fragment finds room.
  ASSERT_EQ(ZLNsetTime(rx_, 7101), 1);
  Put(Fragment(whole, 10, 1, 500));
  EXPECT_EQ(ZLNgetError(rx_), 1606);
  EXPECT_EQ(Partials(), 0u);
  Put(Fragment(whole, 10, 1, 500));
  EXPECT_EQ(last_, 1);
  EXPECT_EQ(Partials(), 1u);
}

// A delivered message gives up its place among the partial messages at once:
// far more than a hundred complete within the memory time, and a repeat of
// each is still recognised and acknowledged again.
TEST_F(ReassemblyTest, DeliveredMessagesFreeTheirPlaceAndStayDuplicates) {
  const std::string plain(1400, 'u');  // a values upload: two fragments
  const std::string whole = Encipher(plain);
  constexpr uint32_t kMessages = 300;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first" : "repeat");
    for (uint32_t seq = 1; seq <= kMessages; ++seq) {
      // 300 messages within 900 ms; the repeats follow within 7000 ms.
      ASSERT_EQ(ZLNsetTime(rx_, round * 6000 + seq * 3), 1);
      EXPECT_EQ(Put(Fragment(whole, 900, 1, seq)), "");
      ASSERT_EQ(last_, 1) << seq << " " << ZLNgetError(rx_);
      EXPECT_EQ(Put(Fragment(whole, 900, 2, seq)), round == 0 ? plain : "");
      ASSERT_EQ(last_, 1) << seq << " " << ZLNgetError(rx_);
      EXPECT_EQ(ZLNisDeliverable(rx_), round == 0 ? 1 : 0) << seq;
      EXPECT_EQ(Answer(), "2") << seq;
      EXPECT_EQ(Partials(), 0u);
    }
  }
}

// A message cut into the smallest pieces holds no more than its fragment
// limit, however many pieces come.
TEST_F(ReassemblyTest, TinyFragmentsAreHeldOnlyUpToTheFragmentLimit) {
  constexpr uint32_t kTotal = 65535;
  uint32_t refused = 0;
  for (uint32_t n = 1; n < kTotal; ++n) {
    Put(Request(PeerFrom(), "8@8", 1, FragmentHeaders(n, kTotal, false, false), "z",
                n == 1 ? "text/zyntra-request" : ""));
    if (last_ == 0) {
      EXPECT_EQ(ZLNgetError(rx_), 1607);
      ++refused;
    }
  }
  EXPECT_EQ(refused, kTotal - 1 - kZlnMaxFragments);
  ASSERT_EQ(Partials(), 1u);
  EXPECT_EQ(rx_->context->partials.front().fragments.size(), kZlnMaxFragments);
  // Well under what one full-sized message may hold.
  EXPECT_LT(ZlnReceiveHeldBytes(*rx_->context), 64u * 1024);
  EXPECT_LE(ZlnReceiveHeldBytes(*rx_->context), ZlnReceiveHeldLimit());
}

// ---- duplicates ----

TEST_F(ReassemblyTest, SameRequestTwiceIsAcknowledgedTwiceDeliveredOnce) {
  const std::string req = Request(PeerFrom(), "3@3", 8, "Directly:Yes\r\n", Encipher("hi"));
  ASSERT_EQ(ZLNsetTime(rx_, 10000), 1);
  EXPECT_EQ(Put(req), "hi");
  EXPECT_EQ(ZLNrespond(rx_, 0, nullptr), 1);
  EXPECT_NE(peer_.Receive(), "");
  EXPECT_EQ(ZLNisDeliverable(rx_), 1);
  ASSERT_EQ(ZLNsetTime(rx_, 16999), 1);
  EXPECT_EQ(Put(req), "hi");
  EXPECT_EQ(ZLNrespond(rx_, 0, nullptr), 1);
  EXPECT_NE(peer_.Receive(), "");
  EXPECT_EQ(ZLNisDeliverable(rx_), 0);
  // The repeat renewed the entry; once 7000 ms have passed it is new again.
  ASSERT_EQ(ZLNsetTime(rx_, 23999), 1);
  Put(req);
  EXPECT_EQ(ZLNisDeliverable(rx_), 0);
  ASSERT_EQ(ZLNsetTime(rx_, 31001), 1);
  Put(req);
  EXPECT_EQ(ZLNisDeliverable(rx_), 1);
  // Another TSeq or TID is another transaction.
  Put(Request(PeerFrom(), "3@3", 9, "", Encipher("hi")));
  EXPECT_EQ(ZLNisDeliverable(rx_), 1);
  Put(Request(PeerFrom(), "3@4", 8, "", Encipher("hi")));
  EXPECT_EQ(ZLNisDeliverable(rx_), 1);
}

// The management service sends its requests in bursts and, hearing no
// acknowledgement while it is busy, sends each again up to its last resend.
// Every request of the burst is remembered through its sender's whole resend
// window, however many came after it: its repeats are acknowledged again but
// never handed on a second time.
TEST_F(ReassemblyTest, BurstOfRequestsStaysDuplicateThroughItsResends) {
  constexpr uint32_t kBurst = 300;
  auto request = [&](uint32_t seq) {
    return Request(PeerFrom(), "12@7", seq, "Directly:Yes\r\n", Encipher("req" + std::to_string(seq)));
  };
  constexpr int64_t kStart = 1000;
  for (uint32_t seq = 1; seq <= kBurst; ++seq) {
    ASSERT_EQ(ZLNsetTime(rx_, kStart + seq * 3), 1);  // 300 requests within 900 ms
    ASSERT_EQ(Put(request(seq)), "req" + std::to_string(seq));
    ASSERT_EQ(ZLNisDeliverable(rx_), 1) << seq;
  }
  // Each repeat renews its entry, so the gap between two sends is what must
  // stay under the memory time: the longest resend interval, and a margin.
  const int64_t resends[] = {kStart + kZlnFirstInterval + 1000,
                             kStart + kZlnFirstInterval + 1000 + kZlnLongestInterval + 500};
  for (const int64_t at : resends) {
    ASSERT_EQ(ZLNsetTime(rx_, at), 1);
    for (const uint32_t seq : {1u, kBurst / 2, kBurst}) {
      SCOPED_TRACE("request " + std::to_string(seq) + " again at " + std::to_string(at));
      EXPECT_EQ(Put(request(seq)), "req" + std::to_string(seq));
      EXPECT_EQ(ZLNrespond(rx_, 0, nullptr), 1);
      EXPECT_EQ(Field(peer_.Receive(), "TSeq"), std::to_string(seq));
      EXPECT_EQ(ZLNisDeliverable(rx_), 0);
    }
  }
}

// Past its bound the cache forgets the least recently seen request, one at a
// time: a peer sending fresh transactions faster than anyone resends never
// makes it forget everything at once, nor hold more than its limit.
TEST_F(ReassemblyTest, FullCacheForgetsOnlyTheLeastRecentlySeen) {
  const std::string tid(200, 't');  // long TIDs: the memory held is the limit's worst case
  auto put = [&](uint32_t seq) {
    Put(Request(PeerFrom(), tid, seq, "", Encipher("x")));
    return ZLNisDeliverable(rx_);
  };
  ASSERT_EQ(ZLNsetTime(rx_, 5000), 1);  // all within one millisecond
  const uint32_t bound = static_cast<uint32_t>(kZlnMaxSeenRequests);
  for (uint32_t seq = 1; seq <= bound; ++seq) ASSERT_EQ(put(seq), 1) << seq;
  EXPECT_EQ(rx_->context->seen.size(), kZlnMaxSeenRequests);
  EXPECT_LE(ZlnReceiveHeldBytes(*rx_->context), ZlnReceiveHeldLimit());
  EXPECT_EQ(put(bound + 1), 1);  // takes the place of 1
  EXPECT_EQ(rx_->context->seen.size(), kZlnMaxSeenRequests);
  EXPECT_LE(ZlnReceiveHeldBytes(*rx_->context), ZlnReceiveHeldLimit());
  EXPECT_EQ(put(2), 0);
  EXPECT_EQ(put(bound), 0);
  EXPECT_EQ(put(bound + 1), 0);
  EXPECT_EQ(put(1), 1);  // forgotten: takes the place of 3
  EXPECT_EQ(put(4), 0);
  EXPECT_EQ(rx_->context->seen.size(), kZlnMaxSeenRequests);
}

// A transaction is its TID and TSeq from one sender: another process on this
// host that sends in the same TID and TSeq, whole or in fragments, takes
// nothing from it, while a genuine repeat from the same sender stays one.
TEST_F(ReassemblyTest, SameTransactionFromAnotherSenderIsAnotherOne) {
  constexpr uint32_t kLoopback = qvn::platform::kIpv4Loopback;
  ASSERT_EQ(ZLNsetTime(rx_, 10000), 1);
  auto put = [&](const std::string& frame, uint16_t port) {
    last_ = ZLNputReceivedFrom(rx_, frame.data(), static_cast<uint32_t>(frame.size()), kLoopback,
                               port);
    return BodyOf(rx_);
  };
  const std::string whole = Request(PeerFrom(), "3@3", 8, "", Encipher("hi"));
  EXPECT_EQ(put(whole, 4001), "hi");
  EXPECT_EQ(ZLNisDeliverable(rx_), 1);
  EXPECT_EQ(put(whole, 4002), "hi");
  EXPECT_EQ(ZLNisDeliverable(rx_), 1);
  EXPECT_EQ(put(whole, 4001), "hi");
  EXPECT_EQ(ZLNisDeliverable(rx_), 0);

  // Two messages in one TID and TSeq, their fragments interleaved.
  const std::string a(1400, 'a');
  const std::string b(1400, 'b');
  const std::string wa = Encipher(a);
  const std::string wb = Encipher(b);
  EXPECT_EQ(put(Fragment(wb, 900, 1, 9), 4002), "");
  EXPECT_EQ(put(Fragment(wa, 900, 1, 9), 4001), "");
  EXPECT_EQ(last_, 1);
  EXPECT_EQ(Partials(), 2u);
  EXPECT_EQ(put(Fragment(wa, 900, 2, 9), 4001), a);
  EXPECT_EQ(ZLNisDeliverable(rx_), 1);
  EXPECT_EQ(put(Fragment(wb, 900, 2, 9), 4002), b);
  EXPECT_EQ(ZLNisDeliverable(rx_), 1);
  // The repeated last window of each is acknowledged again, not delivered.
  EXPECT_EQ(put(Fragment(wa, 900, 2, 9), 4001), "");
  EXPECT_EQ(ZLNisDeliverable(rx_), 0);
  EXPECT_EQ(Answer(), "2");
  EXPECT_EQ(Partials(), 0u);
}

// A fragmented message whose joined body the owner refuses is not noted as
// delivered: the real message of the same transaction is taken whole.
TEST_F(ReassemblyTest, RefusedJoinedBodyIsNotRemembered) {
  auto startsWithR = [](const char* body, uint32_t n) { return n && *body == 'r' ? 1 : 0; };
  ASSERT_EQ(ZLNsetBodyCheck(rx_, startsWithR), 1);
  const uint32_t otherKey[4] = {7, 7, 7, 7};
  const std::string real(1400, 'r');
  const std::string forged = Encipher(real, otherKey);
  const std::string genuine = Encipher(real);
  ASSERT_EQ(forged.size(), genuine.size());
  EXPECT_EQ(Put(Fragment(forged, 900, 1)), "");
  EXPECT_EQ(Put(Fragment(forged, 900, 2)), "");
  EXPECT_EQ(last_, 0);
  EXPECT_EQ(ZLNgetError(rx_), 403);
  EXPECT_EQ(ZLNisDeliverable(rx_), 0);
  EXPECT_EQ(Put(Fragment(genuine, 900, 1)), "");
  EXPECT_EQ(Put(Fragment(genuine, 900, 2)), real);
  EXPECT_EQ(ZLNisDeliverable(rx_), 1);
  EXPECT_EQ(Answer(), "2");
}

// Without stamps the cache holds its bound of requests and makes room by the
// order of insertion (renewed by a repeat).
TEST_F(ReassemblyTest, UnstampedCacheReplacesTheOldestInsertion) {
  auto put = [&](uint32_t seq) {
    Put(Request(PeerFrom(), "4@4", seq, "", Encipher("x")));
    return ZLNisDeliverable(rx_);
  };
  const uint32_t bound = static_cast<uint32_t>(kZlnMaxSeenRequests);
  for (uint32_t seq = 1; seq <= bound; ++seq) ASSERT_EQ(put(seq), 1);
  EXPECT_EQ(put(1), 0);          // renews 1
  EXPECT_EQ(put(bound + 1), 1);  // replaces 2, now the oldest
  EXPECT_EQ(rx_->context->seen.size(), kZlnMaxSeenRequests);
  EXPECT_EQ(put(2), 1);          // replaces 3
  EXPECT_EQ(put(1), 0);
  EXPECT_EQ(put(bound + 1), 0);
  EXPECT_EQ(put(3), 1);
  EXPECT_EQ(rx_->context->seen.size(), kZlnMaxSeenRequests);
}

TEST_F(ReassemblyTest, StampedFullCacheReplacesTheOldestTime) {
  const uint32_t bound = static_cast<uint32_t>(kZlnMaxSeenRequests);
  // Four a millisecond; the cache is full before the first is 7000 ms old.
  static_assert(kZlnMaxSeenRequests / 4 < kZlnReceiveMemoryMs);
  for (uint32_t seq = 1; seq <= bound; ++seq) {
    ASSERT_EQ(ZLNsetTime(rx_, 1000 + seq / 4), 1);
    Put(Request(PeerFrom(), "6@6", seq, "", Encipher("x")));
    ASSERT_EQ(ZLNisDeliverable(rx_), 1);
  }
  ASSERT_EQ(ZLNsetTime(rx_, 1000 + bound / 4 + 100), 1);
  Put(Request(PeerFrom(), "6@6", 1, "", Encipher("x")));
  EXPECT_EQ(ZLNisDeliverable(rx_), 0);  // renews 1 to the latest time
  Put(Request(PeerFrom(), "6@6", bound + 400, "", Encipher("x")));
  EXPECT_EQ(ZLNisDeliverable(rx_), 1);  // takes the place of 2
  Put(Request(PeerFrom(), "6@6", 2, "", Encipher("x")));
  EXPECT_EQ(ZLNisDeliverable(rx_), 1);
  Put(Request(PeerFrom(), "6@6", 1, "", Encipher("x")));
  EXPECT_EQ(ZLNisDeliverable(rx_), 0);
  EXPECT_EQ(rx_->context->seen.size(), kZlnMaxSeenRequests);
}

}  // namespace
