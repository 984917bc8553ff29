// Buffers, matching, the own service description and the resend back-off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service_discovery/SdService.h"

namespace LibSd {
namespace {

using Bytes = std::vector<uint8_t>;

// The buffer starts with a capacity of 16. Each round appends 11 bytes and reads 7, a net gain of
// 4. After six rounds 24 bytes remain, more than the starting capacity, so the store must grow
// while its content is wrapped.
TEST(SdBufferRing, KeepsOrderAcrossWrapAndGrowth) {
  SdBuffer buffer;
  EXPECT_EQ(buffer.Capacity(), 16u);
  Bytes expected;
  uint8_t next = 0;
  // Fill, consume from the front and refill so the content wraps the ring
  // before the store has to grow.
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 11; ++i) {
      buffer.AppendByte(next);
      expected.push_back(next++);
    }
    uint8_t taken[7];
    // Read returns the number of bytes it copied. ASSERT stops the test when fewer than 7 come
    // back, so the comparisons after it never read an uninitialised array.
    ASSERT_EQ(buffer.Read(taken, 7), 7u);
    EXPECT_EQ(Bytes(taken, taken + 7), Bytes(expected.begin(), expected.begin() + 7));
    expected.erase(expected.begin(), expected.begin() + 7);
    EXPECT_EQ(buffer.Bytes(), expected);
  }
  EXPECT_GE(buffer.Capacity(), buffer.Size());
  SdBuffer straight(expected.data(), expected.size());
  // Equality compares content, not layout: a wrapped and grown buffer equals one built straight
  // from the same 24 bytes.
  EXPECT_EQ(buffer, straight);
  straight.AppendByte(1);
  EXPECT_NE(buffer, straight);
}

// Peeks never fail. They read big-endian, so bytes 0..3 give 0x12345678. Any position or width
// that does not fit the 5-byte content yields 0.
TEST(SdBufferRing, PeeksOutsideContentReadZero) {
  const Bytes bytes = {0x12, 0x34, 0x56, 0x78, 0x9A};
  SdBuffer buffer(bytes.data(), bytes.size());
  EXPECT_EQ(buffer.PeekByte(4), 0x9A);
  EXPECT_EQ(buffer.PeekByte(5), 0);
  EXPECT_EQ(buffer.PeekUInt(0, 4), 0x12345678u);
  EXPECT_EQ(buffer.PeekUInt(1, 4), 0x3456789Au);
  EXPECT_EQ(buffer.PeekUInt(3, 2), 0x789Au);
  // Offset 2 with width 4 needs bytes 2..5, one past the end, so the whole result is 0, not a
  // partial value. Width 5 also yields 0 even though 5 bytes exist.
  EXPECT_EQ(buffer.PeekUInt(2, 4), 0u);
  EXPECT_EQ(buffer.PeekUInt(9, 1), 0u);
  EXPECT_EQ(buffer.PeekUInt(0, 5), 0u);
  EXPECT_EQ(buffer.CopyText(2), "\x12\x34");
  // CopyText clips to the content, so asking for 50 gives the 5 bytes held. Drop past the size
  // likewise empties the buffer.
  EXPECT_EQ(buffer.CopyText(50).size(), 5u);
  buffer.Drop(50);
  EXPECT_TRUE(buffer.Empty());
}

// The first field selects the comparison. A shorter prefix sorts first: "ab" passes against "abc"
// under 67, and "" passes against "a" under 69. Codes 64 and 71 fail even for equal strings in
// these cases.
TEST(SdFilter, ComparesBytewiseShorterFirst) {
  struct Case {
    int code;
    const char* value;
    const char* filter;
    bool passes;
  };
  const Case cases[] = {
      {65, "abc", "abc", true},  {65, "abc", "abd", false}, {66, "abc", "ab", true},
      {66, "ab", "ab", false},   {67, "ab", "abc", true},   {67, "abc", "abc", true},
      {67, "abd", "abc", false}, {68, "abc", "ab", true},   {68, "a", "b", false},
      {69, "", "a", true},       {69, "a", "a", false},     {70, "\xff", "a", true},
      {70, "a", "a", false},     {64, "a", "a", false},     {71, "a", "a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.value + " " + c.filter);
    EXPECT_EQ(SdFilterPasses(c.code, c.value, c.filter), c.passes);
  }
}

// Every parameter is Put even when its string is empty. The matching cases below treat an empty
// attribute 34 in the request as not given.
SdAnnounce Service(const std::string& name, const std::string& attr34 = "",
                   const std::string& domain = "") {
  SdAnnounce a;
  a.Put(SdParameter(kSdServiceName, name));
  a.Put(SdParameter(34, attr34));
  a.Put(SdParameter(kSdDomain, domain));
  return a;
}

TEST(SdMatch, NamesDomainsAndGivenAttributes) {
  struct Case {
    const char* name;
    SdAnnounce request;
    bool matches;
  };
  // Per the table, the name must be equal and the domain must be equal. Attribute 34 is compared
  // only when the request carries one. A request without a domain fails against own's "lab".
  const SdAnnounce own = Service("printer", "color", "lab");
  const Case cases[] = {
      {"all equal", Service("printer", "color", "lab"), true},
      {"attribute not given", Service("printer", "", "lab"), true},
      {"other attribute", Service("printer", "mono", "lab"), false},
      {"other name", Service("scanner", "", "lab"), false},
      {"no domain against a domain", Service("printer"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SdServiceMatches(c.request, own), c.matches);
    // SdOfferAnswers gives the same verdict as SdServiceMatches for each case in the table.
    EXPECT_EQ(SdOfferAnswers(c.request, own), c.matches);
  }
  // Both without a domain is a match.
  EXPECT_TRUE(SdServiceMatches(Service("x"), Service("x", "a")));
}

// Filter-range code 65 on the offer and code 1 on the request do not keep the offer from answering
// a request with the same service name.
TEST(SdMatch, OfferFiltersStayInert) {
  SdDiscover request;
  request.Put(SdParameter(kSdServiceName, "svc"));
  request.Put(SdParameter(1, "zzz"));
  SdOffer offer(request);
  offer.Put(SdParameter(65, "aaa"));
  EXPECT_TRUE(SdOfferAnswers(request, offer));
}

// In each case the resolved address is the sender passed to ResolveAddress. This holds whether the
// kind is absent, 1 or 2, and whatever the client address holds, including broadcast and all-zero.
TEST(SdDiscoverAddress, AnswersOnlyTheSender) {
  struct Case {
    const char* name;
    uint32_t kind;  // 0: absent
    SdAddress client;
    const char* expected;
  };
  const Case cases[] = {
      {"kind 1 client address is not used", 1, {0x0A000005, 0}, "127.0.0.1"},
      {"broadcast client address is not used", 1, {0xFFFFFFFF, 0}, "127.0.0.1"},
      {"kind 2 answers the sender", 2, {0x0A000005, 99}, "127.0.0.1"},
      {"all-zero address answers the sender", 1, {0, 0}, "127.0.0.1"},
      {"no kind answers the sender", 0, {0x0A000005, 0}, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SdDiscover discover;
    if (c.kind != 0) discover.Put(SdParameter(kSdClientAddressKind, c.kind));
    discover.Put(SdParameter(kSdClientAddress, c.client));
    discover.ResolveAddress("127.0.0.1");
    EXPECT_EQ(discover.Address(), c.expected);
  }
}

// Own kind 1 with a port is offered as kind 2 with six bytes: the address and then the big-endian
// port. Kind 2 without a port becomes kind 1 with four bytes. Kind 3 text is copied as kind 3. An
// unknown kind such as 7 leaves 38 and 39 absent, reading as 0 and no bytes.
TEST(SdOwnService, FillsOfferByAddressKind) {
  struct Case {
    const char* name;
    SdParameter kind;
    SdParameter address;
    uint32_t offeredKind;  // 0: no address offered
    Bytes offeredAddress;
  };
  const Case cases[] = {
      {"ip with port", SdParameter(38, uint32_t{1}), SdParameter(39, SdAddress{0x01020304, 80}), 2,
       {1, 2, 3, 4, 0, 80}},
      {"ip without port", SdParameter(38, uint32_t{2}), SdParameter(39, SdAddress{0x01020304, 0}),
       1, {1, 2, 3, 4}},
      {"messaging address text", SdParameter(38, uint32_t{3}), SdParameter(39, "a@b"), 3,
       {'a', '@', 'b'}},
      {"unknown kind", SdParameter(38, uint32_t{7}), SdParameter(39, "a@b"), 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SdService service;
    SdAnnounce own = Service("svc", "attr");
    own.Put(c.kind);
    own.Put(c.address);
    // Own services are keyed by name. SetDomain called after registration still decides the
    // offered domain.
    service.Services()["svc"] = own;
    service.SetDomain("dom");
    SdDiscover discover;
    discover.Put(SdParameter(kSdServiceName, "svc"));
    discover.SetAddress("10.1.1.1");
    // An offer built from a discover inherits its address, so it targets the requester until
    // RememberOffer changes that.
    SdOffer offer(discover);
    EXPECT_EQ(offer.Address(), "10.1.1.1");
    // FillOffer finds the own service by the offer's name and copies attribute 34 and the domain
    // from it.
    ASSERT_TRUE(service.FillOffer(offer));
    EXPECT_EQ(offer.Text(34), "attr");
    EXPECT_EQ(offer.Text(kSdDomain), "dom");
    EXPECT_EQ(offer.Get(38).AsInteger(), c.offeredKind);
    EXPECT_EQ(offer.Get(39).Value().Bytes(), c.offeredAddress);
  }
}

TEST(SdOwnService, DomainChangeReachesEveryServiceAndMatch) {
  SdService service;
  service.Services()["a"] = Service("a");
  service.Services()["b"] = Service("b", "", "old");
  // SetDomain rewrites the domain of every registered service: "a" had none and "b" had "old".
  // After that, a request naming "old" no longer matches.
  service.SetDomain("new");
  for (const auto& entry : service.Services()) EXPECT_EQ(entry.second.Text(kSdDomain), "new");
  EXPECT_TRUE(service.Matches(Service("b", "", "new")));
  EXPECT_FALSE(service.Matches(Service("b", "", "old")));
  SdOffer unknown;
  unknown.Put(SdParameter(kSdServiceName, "c"));
  // A name with no registered service makes FillOffer return false.
  EXPECT_FALSE(service.FillOffer(unknown));
}

SdOffer OfferTo(const std::string& name, const std::string& address) {
  SdOffer offer;
  offer.Put(SdParameter(kSdServiceName, name));
  offer.SetAddress(address);
  return offer;
}

// Offers with the same name from the last 1000 ms are remembered. When two are still held, the
// next is readdressed to kSdBroadcast. At t+900, those from t and t+200 are held. At t+1899, t+200
// is 1699 ms old, leaving t+900 and t+1001. At t+2002, t+1001 is 1001 ms old and drops, leaving
// one. The "other" offer never counts. Steps from t+1001 on lie past 2^32, so ages are checked
// across that boundary.
TEST(SdOwnService, ThirdEqualOfferWithinASecondIsBroadcast) {
  SdService service;
  const uint64_t t = 4294967000u;  // near the 32-bit wrap of a tick count
  struct Step {
    uint64_t at;
    const char* name;
    const char* requester;
    const char* sentTo;
  };
  const Step steps[] = {
      {t, "svc", "10.0.0.1", "10.0.0.1"},
      {t + 100, "other", "10.0.0.9", "10.0.0.9"},
      {t + 200, "svc", "10.0.0.2", "10.0.0.2"},
      {t + 900, "svc", "10.0.0.3", kSdBroadcast},
      // The first has been forgotten (more than 1000 ms); two remain.
      {t + 1001, "svc", "10.0.0.4", kSdBroadcast},
      // Only the last two sent remain within the second.
      {t + 1899, "svc", "10.0.0.5", kSdBroadcast},
      {t + 2002, "svc", "10.0.0.6", "10.0.0.6"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at - t);
    SdOffer offer = OfferTo(s.name, s.requester);
    service.RememberOffer(offer, s.at);
    EXPECT_EQ(offer.Address(), s.sentTo);
  }
}

// The 25 names are all distinct and share one instant, so none reaches three equal offers and all
// stay addressed to the requester. The remembered list is capped at 10.
TEST(SdOwnService, KeepsAtMostTenOffers) {
  SdService service;
  for (int i = 0; i < 25; ++i) {
    SdOffer offer = OfferTo("svc" + std::to_string(i), "10.0.0.1");
    service.RememberOffer(offer, 1000);
    EXPECT_EQ(offer.Address(), "10.0.0.1");
  }
  EXPECT_EQ(service.RecentOffers(), 10u);
}

// The interval is 8000 ms doubled for each count above 1 and capped at 3600000. Count 10 would
// give 4096000, so the cap takes over from there. Counts of 32, 40 and 0xFFFFFFFF must still give
// the cap and not a wrapped shift.
TEST(SdResend, IntervalDoublesUpToOneHour) {
  const uint32_t expected[] = {8000,   16000,   32000,   64000,   128000,  256000,
                               512000, 1024000, 2048000, 3600000, 3600000, 3600000};
  uint64_t due = 0;
  for (uint32_t count = 1; count <= 12; ++count) {
    SCOPED_TRACE(count);
    EXPECT_EQ(SdResendInterval(count), expected[count - 1]);
    // due sums the twelve intervals, the total wait across twelve resends.
    due += SdResendInterval(count);
  }
  EXPECT_EQ(due, 8000u + 16000 + 32000 + 64000 + 128000 + 256000 + 512000 + 1024000 + 2048000 +
                     3 * 3600000u);
  for (uint32_t count : {20u, 27u, 31u, 32u, 40u, 0xFFFFFFFFu}) {
    EXPECT_EQ(SdResendInterval(count), 3600000u) << count;
  }
}

}  // namespace
}  // namespace LibSd
