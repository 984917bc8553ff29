/*
 * Tests the ZFW codec's C interface: the reference-id generator, recognising response texts,
 * reading request and response texts into objects, the getters and setters with their ranges, and
 * writing objects back to XML. Read objects are held in unique_ptrs whose deleters call the
 * library's destroy functions, and Write turns the document made by the writer into formatted
 * text. Many tests read, write and read again, comparing texts, so the reader and the writer must
 * keep the same element order, limits and defaults. RefIdTest changes the generator's process-wide
 * base and counter and resets them afterwards. LibraryLog captures the library's error lines for
 * as long as it is in scope.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "tests/zml_core/zml_test_util.h"
#include "zlb_util/zfw_util.h"

namespace {

using zmltest::Dump;
using zmltest::LibraryLog;
using zmltest::XmllintAccepts;

struct RequestDeleter {
  // ZFWdestroyRequestObj takes the pointer's address because it nulls the caller's pointer on
  // success (ForeignOrNullObjects shows this). Here it only nulls the local copy, which the
  // unique_ptr no longer uses.
  void operator()(ZFWRequestObj* obj) const { ZFWdestroyRequestObj(&obj); }
};
struct ResponseDeleter {
  void operator()(ZFWResponseObj* obj) const { ZFWdestroyResponseObj(&obj); }
};
using Request = std::unique_ptr<ZFWRequestObj, RequestDeleter>;
using Response = std::unique_ptr<ZFWResponseObj, ResponseDeleter>;

// A text the reader refuses gives a null object, so the Request is empty; tests check this with
// ASSERT_TRUE or by comparing with nullptr.
Request ReadRequest(const std::string& text) { return Request(ZFWcreateRequestOnRecObj(text.c_str())); }
Response ReadResponse(const std::string& text) {
  return Response(ZFWcreateResponseOnRecObj(text.c_str()));
}

// The written text, or "" when the writer refuses the object.
std::string Write(const ZFWRequestObj* obj) {
  // The document is null when the writer refuses the object, for example when DestAddr or RefId is
  // missing. Dump then gives the UTF-8 text with its XML declaration and two-space indentation, as
  // the exact comparisons below expect.
  zmltest::DocPtr doc(ZFWcreateRequestProt(obj));
  return doc ? Dump(doc.get()) : std::string();
}
std::string Write(const ZFWResponseObj* obj) {
  zmltest::DocPtr doc(ZFWcreateResponseProt(obj));
  return doc ? Dump(doc.get()) : std::string();
}

// These are the three elements a request must have: InvalidRequests shows that a request lacking
// any one of RefId, DestAddr or OrigSender is refused.
const char kHead[] =
    "<ZFW type=\"request\"><RefId>r1</RefId><DestAddr>1.2.3.4/A:1</DestAddr>"
    "<OrigSender>1.2.3.4/B:2</OrigSender>";

// kHead + body works because a char array plus a std::string yields a std::string. The body goes
// after the required elements and before the closing root tag.
std::string RequestWith(const std::string& body) { return kHead + body + "</ZFW>"; }

// The response has the same head. A response with no DelivStat is refused
// (TypesAndInvalidResponses), so callers pass the DelivStat element or a deliberately wrong one.
std::string ResponseWith(const std::string& stat) {
  return "<ZFW type=\"response\"><RefId>r1</RefId><DestAddr>1.2.3.4/A:1</DestAddr>"
         "<OrigSender>1.2.3.4/B:2</OrigSender>" +
         stat + "</ZFW>";
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ---- Reference ids ----

class RefIdTest : public ::testing::Test {
 protected:
  // State (0, 1) leaves the base unset and the counter at 1, so the next id takes its base from
  // the tick, as TickBaseAndCounter shows. Restoring it here, and the fake clock too, keeps later
  // tests independent of this fixture's changes even when an assertion fails.
  void TearDown() override {
    qvn::zfw::testing::SetRefIdState(0, 1);
    qvn::platform::testing::ResetClock();
  }
};

// An id is the base's decimal digits followed by the counter's. With the tick at 123456 the first
// id is about "1234561" and the second, made after the tick changed, is the same base followed by
// "2".
TEST_F(RefIdTest, TickBaseAndCounter) {
  qvn::zfw::testing::SetRefIdState(0, 1);
  qvn::platform::testing::SetTickCount(123456);
  char a[kZfwRefIdSize];
  char b[kZfwRefIdSize];
  ZFWmakeRefId(a);
  qvn::platform::testing::SetTickCount(999999);  // the base is kept
  ZFWmakeRefId(b);
  // The base is the tick when the first id was made: at or shortly after
  // 123456, however slowly this build runs.
  const std::string first(a);
  // At least six base digits plus one counter digit, and the counter of a first id is 1.
  ASSERT_GE(first.size(), 7u);
  ASSERT_EQ(first.back(), '1');
  // Dropping the last character leaves the base. This holds only while the counter has one digit.
  const unsigned long base = std::stoul(first.substr(0, first.size() - 1));
  EXPECT_GE(base, 123456ul);
  // The 5000-tick margin allows for time passing between SetTickCount and the first id.
  EXPECT_LT(base, 123456ul + 5000ul);
  EXPECT_EQ(std::string(b), std::to_string(base) + "2");
}

// Ten base digits plus ten counter digits fill exactly 20 characters. The buffer is filled with
// 'x' first, so the expected strings also prove that the generator writes its own terminator.
TEST_F(RefIdTest, CutAtTwentyCharacters) {
  qvn::zfw::testing::SetRefIdState(4294967295ul, 4294967295u);
  char id[kZfwRefIdSize];
  std::memset(id, 'x', sizeof id);
  ZFWmakeRefId(id);
  EXPECT_STREQ(id, "42949672954294967295");
  // The counter wraps as a 32-bit number; it starts again at 0.
  ZFWmakeRefId(id);
  EXPECT_STREQ(id, "42949672950");
  // 14 base digits plus 10 counter digits make 24 characters: the id keeps the first 20,
  // "12345678901234" followed by "400000".
  qvn::zfw::testing::SetRefIdState(12345678901234ul, 4000000000u);
  ZFWmakeRefId(id);
  EXPECT_STREQ(id, "12345678901234400000");
}

// 8 threads make 20000 ids each, 160000 in total. A set of all of them with the same size means no
// id was made twice while threads called the generator at once.
TEST_F(RefIdTest, DistinctAcrossThreads) {
  qvn::zfw::testing::SetRefIdState(7, 1);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&ids, t] {
      char id[kZfwRefIdSize];
      // The result is copied into a std::string at once because each thread reuses its one buffer.
      // Each thread writes only its own vector, so the test needs no locking of its own.
      for (int i = 0; i < kPerThread; ++i) ids[t].push_back(ZFWmakeRefId(id));
    });
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

// ---- Texts ----

TEST(ZfwText, ResponseTest) {
  // The cases show what ZFWisResponseText needs: a ZFW start tag whose type attribute is response,
  // in either quote style and after a declaration, with the tag closed. The word elsewhere, an
  // unclosed tag, another root, empty text and null all give 0.
  const struct {
    const char* text;
    int expected;
  } cases[] = {
      {"<ZFW type=\"response\"><RefId>1</RefId></ZFW>", 1},
      {"<?xml version=\"1.0\"?>\n<ZFW type='response'>", 1},
      {"<ZFW type=\"request\"><Text>response</Text></ZFW>", 0},
      {"<ZFW type=\"response\"", 0},  // no end of the start tag
      {"<ZML>response</ZML>", 0},
      {"", 0},
      {nullptr, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ZFWisResponseText(c.text), c.expected) << c.text;
  EXPECT_NE(ZFWcheckText(""), 0);
  EXPECT_EQ(ZFWcheckText(nullptr), 0);
}

// ---- Reading requests ----

TEST(ZfwRequestRead, DefaultsWithoutDelivReq) {
  // A request read without DelivReq reports priority 3, logging not written and no acceptance. The
  // writer still emits a full DelivReq with the defaults TTL 900, DomainRange 0, Priority 3 and
  // RedirCount 10, and leaves out NotToAbsent.
  Request r = ReadRequest(RequestWith(""));
  ASSERT_TRUE(r);
  int32_t v = 0;
  ASSERT_EQ(ZFWgetRequestPriority(r.get(), &v), 1);
  EXPECT_EQ(v, 3);
  ASSERT_EQ(ZFWgetRequestLogging(r.get(), &v), 1);
  EXPECT_EQ(v, kZfwLoggingNotWritten);
  ASSERT_EQ(ZFWgetRequestAcceptance(r.get(), &v), 1);
  EXPECT_EQ(v, 0);
  const std::string written = Write(r.get());
  EXPECT_TRUE(Contains(written,
                       "<DelivReq>\n    <TTL>900</TTL>\n    <DomainRange>0</DomainRange>\n"
                       "    <Priority>3</Priority>\n    <RedirCount>10</RedirCount>\n  </DelivReq>"))
      << written;
  EXPECT_FALSE(Contains(written, "NotToAbsent"));
}

// Priority 6 is above the range 1 to 5 that SettersAndRanges checks. The reader logs the field's
// name and keeps the default 3, while the TTL from the same DelivReq is still taken.
TEST(ZfwRequestRead, PriorityOutOfRangeIsLoggedAndKeepsDefault) {
  LibraryLog log;
  Request r = ReadRequest(RequestWith("<DelivReq><Priority>6</Priority><TTL>5</TTL></DelivReq>"));
  ASSERT_TRUE(r);
  int32_t v = 0;
  ASSERT_EQ(ZFWgetRequestPriority(r.get(), &v), 1);
  EXPECT_EQ(v, 3);
  EXPECT_TRUE(Contains(log.Joined(), "Error in xml content: Priority")) << log.Joined();
  EXPECT_TRUE(Contains(Write(r.get()), "<TTL>5</TTL>"));
}

// Element names are matched without regard to case ("delivsupp", "completion"). The writer uses
// its own order, TTL first and NotToAbsent second, whatever the order it read.
TEST(ZfwRequestRead, DelivSuppAndDelivReqValues) {
  Request r = ReadRequest(RequestWith(
      "<delivsupp><Trying/><completion/></delivsupp>"
      "<DelivReq><NotToAbsent/><DomainRange>99</DomainRange><Priority>1</Priority>"
      "<RedirCount>0</RedirCount><TTL>999999</TTL></DelivReq>"));
  ASSERT_TRUE(r);
  int32_t a = -1, t = -1, c = -1;
  ZFWgetRequestAcceptance(r.get(), &a);
  ZFWgetRequestTrying(r.get(), &t);
  ZFWgetRequestCompletion(r.get(), &c);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(t, 1);
  EXPECT_EQ(c, 1);
  EXPECT_TRUE(Contains(Write(r.get()),
                       "<DelivReq>\n    <TTL>999999</TTL>\n    <NotToAbsent/>\n"
                       "    <DomainRange>99</DomainRange>\n    <Priority>1</Priority>\n"
                       "    <RedirCount>0</RedirCount>\n  </DelivReq>"));
}

// Logging words are matched without regard to case. An unknown word or text outside Latin-1 still
// reads, as kZfwLoggingOther, but the writer refuses that value.
TEST(ZfwRequestRead, Logging) {
  const struct {
    const char* element;
    int32_t logging;
    bool writable;
  } cases[] = {
      {"", kZfwLoggingNotWritten, true},
      {"<Logging>None</Logging>", kZfwLoggingNone, true},
      {"<Logging>trace</Logging>", kZfwLoggingTrace, true},
      {"<LOGGING>ONLYONSUCCESS</LOGGING>", kZfwLoggingOnlyOnSuccess, true},
      {"<Logging>Debug</Logging>", kZfwLoggingOther, false},
      {"<Logging>\xC4\x80</Logging>", kZfwLoggingOther, false},  // unreadable text
  };
  for (const auto& c : cases) {
    Request r = ReadRequest(RequestWith(c.element));
    ASSERT_TRUE(r) << c.element;
    int32_t v = -1;
    ASSERT_EQ(ZFWgetRequestLogging(r.get(), &v), 1);
    EXPECT_EQ(v, c.logging) << c.element;
    // The log is opened only after reading, so it holds the writer's messages alone.
    LibraryLog log;
    EXPECT_EQ(!Write(r.get()).empty(), c.writable) << c.element;
    if (!c.writable) {
      EXPECT_TRUE(Contains(log.Joined(), "Error in xml content\n"));
    }
  }
}

// The cases mark the limits: 100 ExclAddr entries are read and 101 are refused, and 100 History
// entries are read and 101 are refused. Each history entry needs a six-part time and a status from
// 0 to 999.
TEST(ZfwRequestRead, InvalidRequests) {
  // This is one more entry, added to make the hundred-and-first.
  const std::string ten = "<ExclAddr>x</ExclAddr>";
  std::string hundred, history100;
  for (int i = 0; i < 100; ++i) {
    hundred += "<ExclAddr>1.2.3.4/A:" + std::to_string(i) + "</ExclAddr>";
    history100 += "<DestAddr time=\"24:01:02:03:04:05\" status=\"200\">h</DestAddr>";
  }
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {RequestWith("<Excluded>" + hundred + "</Excluded>"), true},
      {RequestWith("<Excluded>" + hundred + ten + "</Excluded>"), false},
      {RequestWith("<History>" + history100 + "</History>"), true},
      {RequestWith("<History>" + history100 +
                   "<DestAddr time=\"24:01:02:03:04:05\" status=\"1\">h</DestAddr></History>"),
       false},
      {RequestWith("<History><DestAddr time=\"24:01:02:03:04:05\">h</DestAddr></History>"), false},
      {RequestWith("<History><DestAddr status=\"1\">h</DestAddr></History>"), false},
      {RequestWith("<History><DestAddr time=\"24:01:02:03:04\" status=\"1\">h</DestAddr></History>"),
       false},
      {RequestWith("<History><DestAddr time=\"24:01:02:03:04:05\" status=\"1000\">h</DestAddr>"
                   "</History>"),
       false},
      {RequestWith("<History><DestAddr time=\"24:01:02:03:04:05\" status=\"-1\">h</DestAddr>"
                   "</History>"),
       false},
      {RequestWith("<History><DestAddr time=\"24:01:02:03:04:05\" status=\"999\">h</DestAddr>"
                   "</History>"),
       true},
      {"<ZFW type=\"request\"><DestAddr>a</DestAddr><OrigSender>b</OrigSender></ZFW>", false},
      {"<ZFW type=\"request\"><RefId>r</RefId><OrigSender>b</OrigSender></ZFW>", false},
      {"<ZFW type=\"request\"><RefId>r</RefId><DestAddr>a</DestAddr></ZFW>", false},
      {"<ZFW type=\"request\"><RefId>123456789012345678901</RefId><DestAddr>a</DestAddr>"
       "<OrigSender>b</OrigSender></ZFW>",
       true},  // cut at the field's maximum like every Latin-1 text
      {"not xml", false},
      {"", false},
      {"<ZFW><RefId>r</RefId>", false},
  };
  for (const auto& c : cases) {
    Request r = ReadRequest(c.text);
    EXPECT_EQ(r != nullptr, c.valid) << c.text.substr(0, 300);
  }
  // Null text gives a null object instead of a crash.
  EXPECT_EQ(ZFWcreateRequestOnRecObj(nullptr), nullptr);
}

// The reader cuts a 300-character DestAddr to 255, but the setter refuses the same text. The
// refused setter also clears the field, so the getter afterwards reports nothing.
TEST(ZfwRequestRead, LongDestAddrIsCutButRefusedBySetter) {
  const std::string addr300(300, 'a');
  Request r = ReadRequest("<ZFW type=\"request\"><RefId>r</RefId><DestAddr>" + addr300 +
                          "</DestAddr><OrigSender>b</OrigSender></ZFW>");
  ASSERT_TRUE(r);
  const char* dest = nullptr;
  ASSERT_EQ(ZFWgetRequestDestAddr(r.get(), &dest), 1);
  EXPECT_EQ(std::string(dest), std::string(255, 'a'));
  EXPECT_EQ(ZFWsetRequestDestAddr(r.get(), addr300.c_str()), 0);
  EXPECT_EQ(ZFWgetRequestDestAddr(r.get(), &dest), 0);  // the refused setter cleared it
}

// Attribute names such as LOGID and USER are matched without regard to case. The LogId of 23
// characters is cut to 19. The 50-character callId and the callId outside Latin-1 are dropped
// whole, and the ten-character validated value on OrigSender is not kept either, as the written
// text shows.
TEST(ZfwRequestRead, AddressAttributes) {
  // Latin-1 in memory, UTF-8 on the wire; an attribute that does not fit is ignored.
  const std::string user49(49, 'u');
  const std::string call50(50, 'c');
  Request r = ReadRequest(
      "<ZFW type=\"request\" LOGID=\"0123456789abcdefghijKLM\"><RefId>r</RefId>"
      "<DestAddr USER=\"J\xC3\xBCrgen\" callId=\"" +
      call50 + "\" validated=\"yes\">a</DestAddr><OrigSender user=\"" + user49 +
      "\" callId=\"\xC4\x80\" validated=\"0123456789\">b</OrigSender></ZFW>");
  ASSERT_TRUE(r);
  const char* text = nullptr;
  ASSERT_EQ(ZFWgetRequestLogId(r.get(), &text), 1);
  EXPECT_STREQ(text, "0123456789abcdefghi");
  ASSERT_EQ(ZFWgetRequestDestUser(r.get(), &text), 1);
  EXPECT_STREQ(text, "J\xFCrgen");
  EXPECT_EQ(ZFWgetRequestDestCallId(r.get(), &text), 0);
  ASSERT_EQ(ZFWgetRequestOrigUser(r.get(), &text), 1);
  EXPECT_EQ(std::string(text), user49);
  EXPECT_EQ(ZFWgetRequestOrigCallId(r.get(), &text), 0);  // not Latin-1
  const std::string written = Write(r.get());
  EXPECT_TRUE(Contains(written, "<DestAddr user=\"J\xC3\xBCrgen\" validated=\"yes\">a</DestAddr>"))
      << written;
  EXPECT_TRUE(Contains(written, "<OrigSender user=\"" + user49 + "\">b</OrigSender>")) << written;
}

// ---- Writing requests ----

TEST(ZfwRequestWrite, CreatedRequest) {
  // A created request gets a generated RefId at once but no priority. Unlike a read request, it
  // writes no DelivReq at all.
  Request r(ZFWcreateRequestObj("1.2.3.4/A:1", "1.2.3.4/B:2"));
  ASSERT_TRUE(r);
  const char* refId = nullptr;
  ASSERT_EQ(ZFWgetRequestRefId(r.get(), &refId), 1);
  int32_t v = 0;
  EXPECT_EQ(ZFWgetRequestPriority(r.get(), &v), 0);
  const std::string written = Write(r.get());
  EXPECT_EQ(written, std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                 "<ZFW type=\"request\">\n  <RefId>") +
                         refId +
                         "</RefId>\n  <DestAddr>1.2.3.4/A:1</DestAddr>\n"
                         "  <OrigSender>1.2.3.4/B:2</OrigSender>\n</ZFW>\n");
  // Without a destination the request cannot be written.
  Request empty(ZFWcreateRequestObj(nullptr, std::string(256, 'x').c_str()));
  ASSERT_TRUE(empty);
  LibraryLog log;
  EXPECT_EQ(Write(empty.get()), "");
  EXPECT_EQ(log.Joined(), "Error in xml content: DestAddr\n");
}

// Each range setter returns 1 inside its range and 0 outside, and a refused call clears the value:
// priority 0 leaves the getter returning 0.
TEST(ZfwRequestWrite, SettersAndRanges) {
  Request r(ZFWcreateRequestObj("d", "o"));
  ZFWRequestObj* o = r.get();
  int32_t v = 0;
  EXPECT_EQ(ZFWsetRequestPriority(o, 0), 0);
  EXPECT_EQ(ZFWgetRequestPriority(o, &v), 0);
  EXPECT_EQ(ZFWsetRequestPriority(o, 5), 1);
  EXPECT_EQ(ZFWgetRequestPriority(o, &v), 1);
  EXPECT_EQ(v, 5);
  const struct {
    int (*set)(ZFWRequestObj*, int32_t);
    int32_t low, high;
  } ranges[] = {{&ZFWsetRequestPriority, 1, 5},
                {&ZFWsetRequestTTL, 1, 999999},
                {&ZFWsetRequestDomainRange, 0, 99},
                {&ZFWsetRequestRedirCount, 0, 99}};
  // Each range ends with the two refused values, so every DelivReq field is left unset and the
  // writer omits the element.
  for (const auto& range : ranges) {
    EXPECT_EQ(range.set(o, range.low), 1);
    EXPECT_EQ(range.set(o, range.high), 1);
    EXPECT_EQ(range.set(o, range.low - 1), 0);
    EXPECT_EQ(range.set(o, range.high + 1), 0);
  }
  EXPECT_FALSE(Contains(Write(o), "DelivReq"));  // every value now unset
  // Acceptance is accepted with the value 2 but reads back as 0.
  EXPECT_EQ(ZFWsetRequestAcceptance(o, 2), 1);
  EXPECT_EQ(ZFWgetRequestAcceptance(o, &v), 1);
  EXPECT_EQ(v, 0);
  // The LogId limit is 19 characters. Twenty are refused, and the refusal clears the earlier
  // value.
  EXPECT_EQ(ZFWsetRequestLogId(o, std::string(19, 'l').c_str()), 1);
  EXPECT_EQ(ZFWsetRequestLogId(o, std::string(20, 'l').c_str()), 0);
  const char* text = nullptr;
  EXPECT_EQ(ZFWgetRequestLogId(o, &text), 0);
  // A null RefId changes nothing, while one of 21 characters is refused and clears the field.
  EXPECT_EQ(ZFWsetRequestRefId(o, nullptr), 0);
  EXPECT_EQ(ZFWgetRequestRefId(o, &text), 1);  // a null text changes nothing
  EXPECT_EQ(ZFWsetRequestRefId(o, std::string(21, 'r').c_str()), 0);
  EXPECT_EQ(ZFWgetRequestRefId(o, &text), 0);
  EXPECT_EQ(ZFWsetRequestDestUser(o, std::string(51, 'u').c_str()), 0);
  EXPECT_EQ(ZFWsetRequestDestValidated(o, "01234567890"), 0);
  // Logging takes any number, such as 42, with no range check.
  EXPECT_EQ(ZFWsetRequestLogging(o, 42), 1);
  EXPECT_EQ(ZFWgetRequestLogging(o, &v), 1);
  EXPECT_EQ(v, 42);
}

// Indexes start at 1, and index 0 appends. Index n is taken only while n is at most the count plus
// one, and negative indexes are refused.
TEST(ZfwRequestWrite, ListSetters) {
  Request r(ZFWcreateRequestObj("d", "o"));
  ZFWRequestObj* o = r.get();
  const char* text = nullptr;
  EXPECT_EQ(ZFWgetRequestExclAddr(o, &text, 1), 0);
  EXPECT_EQ(ZFWsetRequestExclAddr(o, "a", 2), 0);  // beyond the end
  EXPECT_EQ(ZFWsetRequestExclAddr(o, "a", 1), 1);  // first entry of an empty list
  EXPECT_EQ(ZFWsetRequestExclAddr(o, "b", 0), 1);  // append
  EXPECT_EQ(ZFWsetRequestExclAddr(o, "B", 2), 1);  // overwrite
  // Setting "" clears entry 1 in place and returns 0. Entry 2 keeps its number, so later indexes
  // do not shift.
  EXPECT_EQ(ZFWsetRequestExclAddr(o, "", 1), 0);   // clears entry 1
  EXPECT_EQ(ZFWgetRequestExclAddr(o, &text, 1), 0);
  ASSERT_EQ(ZFWgetRequestExclAddr(o, &text, 2), 1);
  EXPECT_STREQ(text, "B");
  EXPECT_EQ(ZFWsetRequestExclAddr(o, "c", -1), 0);
  // Entries 1 and 2 exist, so i from 3 to 100 adds 98 entries and fills the list to its limit of
  // 100.
  for (int i = 3; i <= 100; ++i) ASSERT_EQ(ZFWsetRequestExclAddr(o, "x", 0), 1) << i;
  EXPECT_EQ(ZFWsetRequestExclAddr(o, "x", 0), 0);    // full
  EXPECT_EQ(ZFWsetRequestExclAddr(o, "x", 101), 0);
  // A full list still takes an overwrite at an existing index.
  EXPECT_EQ(ZFWsetRequestExclAddr(o, "y", 100), 1);
  // An empty entry is not written.
  const std::string written = Write(o);
  // The cleared first entry is skipped, so the list starts with B.
  EXPECT_TRUE(Contains(written, "<Excluded>\n    <ExclAddr>B</ExclAddr>")) << written;

  // A status setter at index 1 of the empty history creates the entry, but only when its value is
  // in range: 1000 is refused and 200 makes the count 1. A five-part time is refused.
  EXPECT_EQ(ZFWsetRequestHistoryStatus(o, 1000, 1), 0);
  EXPECT_EQ(ZFWsetRequestHistoryStatus(o, 200, 1), 1);
  EXPECT_EQ(ZFWsetRequestHistoryTime(o, "24:01:02:03:04", 1), 0);
  EXPECT_EQ(ZFWsetRequestHistoryTime(o, "24:01:02:03:04:05", 1), 1);
  int32_t count = 0, status = 0;
  ASSERT_EQ(ZFWgetRequestHistoryCount(o, &count), 1);
  EXPECT_EQ(count, 1);
  // The history getters return empty fields too.
  ASSERT_EQ(ZFWgetRequestHistoryDestAddr(o, &text, 1), 1);
  EXPECT_STREQ(text, "");
  ASSERT_EQ(ZFWgetRequestHistoryStatus(o, &status, 1), 1);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(ZFWgetRequestHistoryUser(o, &text, 2), 0);
  // An entry without an address is not written, but the container is.
  EXPECT_TRUE(Contains(Write(o), "<History/>"));
}

// A response object passed as a request is recognised. Every request function refuses it, and
// destroy leaves the pointer as it was. The Response still owns the object and destroys it once at
// the end of the test.
TEST(ZfwRequestWrite, ForeignOrNullObjects) {
  Response resp(ZFWcreateResponseObj("d", "o"));
  auto* foreign = reinterpret_cast<ZFWRequestObj*>(resp.get());
  const char* text = nullptr;
  int32_t v = 0;
  EXPECT_EQ(ZFWgetRequestRefId(foreign, &text), 0);
  EXPECT_EQ(ZFWsetRequestPriority(foreign, 3), 0);
  EXPECT_EQ(ZFWcreateRequestProt(foreign), nullptr);
  EXPECT_EQ(ZFWcopyRequestObj(foreign), nullptr);
  EXPECT_EQ(ZFWdestroyRequestObj(&foreign), 0);
  EXPECT_NE(foreign, nullptr);
  EXPECT_EQ(ZFWgetRequestLogging(nullptr, &v), 0);
  ZFWRequestObj* null = nullptr;
  EXPECT_EQ(ZFWdestroyRequestObj(&null), 0);
  EXPECT_EQ(ZFWdestroyRequestObj(nullptr), 0);
  // Only a real request is destroyed: destroy returns 1 and nulls the caller's pointer.
  ZFWRequestObj* req = ZFWcreateRequestObj("d", "o");
  EXPECT_EQ(ZFWdestroyRequestObj(&req), 1);
  EXPECT_EQ(req, nullptr);
}

// A request with every field set, as a peer would send it.
const char kFullRequest[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<ZFW type=\"request\" logId=\"AbCdEfGhIjKlMnOpQrS\">\n"
    "  <RefId>12345678901234567890</RefId>\n"
    "  <DestAddr user=\"d&#xE9;v\" callId=\"c1\" validated=\"yes\">dev@10.0.0.1:3217/App:5000?a=b</DestAddr>\n"
    "  <OrigSender user=\"qvs\" callId=\"c2\" validated=\"no\">127.0.0.1/ZivOrodoroDov:10138</OrigSender>\n"
    "  <RespAddr>127.0.0.1/Resp:1</RespAddr>\n"
    "  <Excluded>\n"
    "    <ExclAddr>10.0.0.2/X:1</ExclAddr>\n"
    "    <ExclAddr>10.0.0.3/Y:2 &amp; &lt;z&gt;</ExclAddr>\n"
    "  </Excluded>\n"
    "  <History>\n"
    "    <DestAddr user=\"u1\" callId=\"k1\" time=\"24:03:05:07:08:09\" status=\"200\">10.0.0.4/H:1</DestAddr>\n"
    "    <DestAddr time=\"24:03:05:07:08:10\" status=\"0\">10.0.0.5/H:2</DestAddr>\n"
    "  </History>\n"
    "  <DelivSupp>\n"
    "    <Acceptance/>\n"
    "    <Completion/>\n"
    "    <Trying/>\n"
    "    <Availability/>\n"
    "    <Redirection/>\n"
    "    <DelivReceipt/>\n"
    "  </DelivSupp>\n"
    "  <DelivReq>\n"
    "    <TTL>60</TTL>\n"
    "    <NotToAbsent/>\n"
    "    <DomainRange>2</DomainRange>\n"
    "    <Priority>1</Priority>\n"
    "    <RedirCount>4</RedirCount>\n"
    "  </DelivReq>\n"
    "  <Logging>OnlyOnSuccess</Logging>\n"
    "</ZFW>\n";

// Every occurrence is replaced. Each search restarts at the front, which ends because the
// replacement does not contain the reference.
std::string Utf8Text(const std::string& withCharRefs) {
  // libxml2 writes the e-acute as UTF-8, not as a character reference.
  std::string s = withCharRefs;
  const std::string ref = "&#xE9;";
  for (size_t p; (p = s.find(ref)) != std::string::npos;) s.replace(p, ref.size(), "\xC3\xA9");
  return s;
}

// Written text equal to the input fixes the writer's element order, its indentation and its
// escaping of & and < and >. The history status 0 is kept as well.
TEST(ZfwRoundTrip, RequestWithEveryField) {
  Request r = ReadRequest(kFullRequest);
  ASSERT_TRUE(r);
  const std::string written = Write(r.get());
  EXPECT_EQ(written, Utf8Text(kFullRequest));
  EXPECT_TRUE(XmllintAccepts(written));
  // A copy is deep and writes the same text; changing it leaves the original.
  Request copy(ZFWcopyRequestObj(r.get()));
  ASSERT_TRUE(copy);
  EXPECT_EQ(Write(copy.get()), written);
  ZFWsetRequestExclAddr(copy.get(), "changed", 1);
  ZFWsetRequestHistoryStatus(copy.get(), 500, 1);
  EXPECT_EQ(Write(r.get()), written);
  // Reading the written text again gives the same object.
  Request again = ReadRequest(written);
  ASSERT_TRUE(again);
  EXPECT_EQ(Write(again.get()), written);
}

// The setters take Latin-1. The writer escapes characters such as < & > and the quote mark, and
// encodes bytes such as \xE9 as UTF-8. Reading the output back gives the same object and the same
// text.
TEST(ZfwRoundTrip, RequestBuiltBySetters) {
  Request r(ZFWcreateRequestObj("1.2.3.4/A:1", "5.6.7.8/B:2"));
  ZFWRequestObj* o = r.get();
  ASSERT_EQ(ZFWsetRequestLogId(o, "log<&>\"id"), 1);
  ASSERT_EQ(ZFWsetRequestDestUser(o, "\xE9t\xE9 <x>"), 1);
  // 24 such characters are 48 bytes of UTF-8: still short enough to be read back.
  ASSERT_EQ(ZFWsetRequestDestCallId(o, std::string(24, '\xFF').c_str()), 1);
  ASSERT_EQ(ZFWsetRequestDestValidated(o, "yes"), 1);
  ASSERT_EQ(ZFWsetRequestOrigUser(o, "o&u"), 1);
  ASSERT_EQ(ZFWsetRequestOrigCallId(o, "oc"), 1);
  ASSERT_EQ(ZFWsetRequestOrigValidated(o, "no"), 1);
  ASSERT_EQ(ZFWsetRequestRespAddr(o, "9.9.9.9/R:9"), 1);
  ASSERT_EQ(ZFWsetRequestExclAddr(o, "e1", 0), 1);
  ASSERT_EQ(ZFWsetRequestHistoryDestAddr(o, "h1", 1), 1);
  ASSERT_EQ(ZFWsetRequestHistoryUser(o, "\xE4user", 1), 1);
  ASSERT_EQ(ZFWsetRequestHistoryCallId(o, "call", 1), 1);
  ASSERT_EQ(ZFWsetRequestHistoryTime(o, "24:03:05:07:08:09", 1), 1);
  ASSERT_EQ(ZFWsetRequestHistoryStatus(o, 999, 1), 1);
  // Each delivery flag setter is called with 1, so every DelivSupp flag and NotToAbsent appear in
  // the output.
  for (auto set : {&ZFWsetRequestAcceptance, &ZFWsetRequestTrying, &ZFWsetRequestCompletion,
                   &ZFWsetRequestAvailability, &ZFWsetRequestRedirection,
                   &ZFWsetRequestDelivReceipt, &ZFWsetRequestNotToAbsent})
    ASSERT_EQ(set(o, 1), 1);
  ASSERT_EQ(ZFWsetRequestPriority(o, 2), 1);
  ASSERT_EQ(ZFWsetRequestTTL(o, 900), 1);
  ASSERT_EQ(ZFWsetRequestDomainRange(o, 0), 1);
  ASSERT_EQ(ZFWsetRequestRedirCount(o, 99), 1);
  ASSERT_EQ(ZFWsetRequestLogging(o, kZfwLoggingTrace), 1);
  const std::string written = Write(o);
  ASSERT_FALSE(written.empty());
  EXPECT_TRUE(XmllintAccepts(written)) << written;
  Request again = ReadRequest(written);
  ASSERT_TRUE(again);
  EXPECT_EQ(Write(again.get()), written);
  const char* text = nullptr;
  ASSERT_EQ(ZFWgetRequestDestUser(again.get(), &text), 1);
  EXPECT_STREQ(text, "\xE9t\xE9 <x>");
  ASSERT_EQ(ZFWgetRequestHistoryUser(again.get(), &text, 1), 1);
  EXPECT_STREQ(text, "\xE4user");
  ASSERT_EQ(ZFWgetRequestDestCallId(again.get(), &text), 1);
  EXPECT_EQ(std::string(text), std::string(24, '\xFF'));
  // 25 of them are 50 bytes, more than a received callId may have: the reader
  // ignores it and goes on.
  ASSERT_EQ(ZFWsetRequestDestCallId(o, std::string(25, '\xFF').c_str()), 1);
  Request dropped = ReadRequest(Write(o));
  ASSERT_TRUE(dropped);
  EXPECT_EQ(ZFWgetRequestDestCallId(dropped.get(), &text), 0);
}

// ---- Responses ----

TEST(ZfwResponseRead, Codes) {
  // Codes run from 0 to 999. An empty code or 1000 refuses the whole response. Of eleven codes
  // only the first ten are kept, and a response with no code is valid.
  std::string eleven;
  for (int i = 1; i <= 11; ++i) eleven += "<Code>" + std::to_string(100 + i) + "</Code>";
  const struct {
    std::string stat;
    bool valid;
    std::vector<int> written;
  } cases[] = {
      {"<Type>Completion</Type><Code>200</Code><Code>301</Code><Code>0</Code>", true,
       {200, 301, 0}},
      {"<Type>Completion</Type>" + eleven, true,
       {101, 102, 103, 104, 105, 106, 107, 108, 109, 110}},
      {"<Type>Completion</Type><Code>1000</Code>", false, {}},
      {"<Type>Completion</Type><Code></Code>", false, {}},
      {"<Type>Completion</Type>", true, {}},
  };
  for (const auto& c : cases) {
    Response r = ReadResponse(ResponseWith("<DelivStat>" + c.stat + "</DelivStat>"));
    ASSERT_EQ(r != nullptr, c.valid) << c.stat;
    if (!r) continue;
    std::string expected;
    for (int code : c.written) expected += "    <Code>" + std::to_string(code) + "</Code>\n";
    const std::string written = Write(r.get());
    // The expected block runs from the first Code line to the end of DelivStat. This works because
    // in these cases the codes are the last elements written inside DelivStat, after Type.
    const size_t first = written.find("    <Code>");
    EXPECT_EQ(first == std::string::npos ? std::string()
                                         : written.substr(first, written.find("  </DelivStat>") - first),
              expected);
    int32_t code = 0;
    // The getter gives the first code, and returns 0 when there is none.
    EXPECT_EQ(ZFWgetResponseCode(r.get(), &code), c.written.empty() ? 0 : 1);
    if (!c.written.empty()) {
      EXPECT_EQ(code, c.written[0]);
    }
  }
}

// Type words are matched without regard to case, and an unknown word such as Bounced reads as
// kZfwTypeNone. A response without DelivStat, without a Type, or without OrigSender is refused.
// Text over 160 characters is cut.
TEST(ZfwResponseRead, TypesAndInvalidResponses) {
  const struct {
    std::string text;
    int32_t type;  // -1: invalid
  } cases[] = {
      {ResponseWith("<DelivStat><Type>acceptance</Type></DelivStat>"), kZfwTypeAcceptance},
      {ResponseWith("<DelivStat><Type>TRYING</Type></DelivStat>"), kZfwTypeTrying},
      {ResponseWith("<Other/>"), -1},
      {ResponseWith("<DelivStat><Type>Redirection</Type></DelivStat>"), kZfwTypeRedirection},
      {ResponseWith("<DelivStat><Type>Availability</Type></DelivStat>"), kZfwTypeAvailability},
      {ResponseWith("<DelivStat><Type>DelivReceipt</Type></DelivStat>"), kZfwTypeDelivReceipt},
      {ResponseWith("<DelivStat><Type>Bounced</Type></DelivStat>"), kZfwTypeNone},
      {ResponseWith(""), -1},
      {ResponseWith("<DelivStat><Code>200</Code></DelivStat>"), -1},
      {"<ZFW type=\"response\"><RefId>1</RefId><DestAddr>a</DestAddr>"
       "<DelivStat><Type>Trying</Type></DelivStat></ZFW>",
       -1},
      {ResponseWith("<DelivStat><Type>Trying</Type><Text>" + std::string(161, 't') +
                    "</Text></DelivStat>"),
       kZfwTypeTrying},  // cut at 160
  };
  for (const auto& c : cases) {
    Response r = ReadResponse(c.text);
    ASSERT_EQ(r != nullptr, c.type != -1) << c.text;
    if (!r) continue;
    int32_t type = -1;
    ASSERT_EQ(ZFWgetResponseStatType(r.get(), &type), 1);
    EXPECT_EQ(type, c.type) << c.text;
  }
}

// A created response starts with type None and no code. Unlike a created request it has no RefId,
// so one is set here before the first write.
TEST(ZfwResponseWrite, CreatedResponseNeedsType) {
  Response r(ZFWcreateResponseObj("1.2.3.4/A:1", "1.2.3.4/B:2"));
  ASSERT_TRUE(r);
  int32_t v = 0;
  ASSERT_EQ(ZFWgetResponseStatType(r.get(), &v), 1);
  EXPECT_EQ(v, kZfwTypeNone);
  EXPECT_EQ(ZFWgetResponseCode(r.get(), &v), 0);
  ASSERT_EQ(ZFWsetResponseRefId(r.get(), "77"), 1);
  {
    LibraryLog log;
    // With type None the writer refuses, and its log line names no field.
    EXPECT_EQ(Write(r.get()), "");
    EXPECT_EQ(log.Joined(), "Error in xml content\n");
  }
  // kZfwTypeUnset leaves the getter reporting nothing.
  ZFWsetResponseStatType(r.get(), kZfwTypeUnset);
  EXPECT_EQ(ZFWgetResponseStatType(r.get(), &v), 0);
  ZFWsetResponseStatType(r.get(), kZfwTypeCompletion);
  // Code 1000 is out of range, so it is refused and leaves no code behind.
  EXPECT_EQ(ZFWsetResponseCode(r.get(), 1000), 0);
  EXPECT_EQ(ZFWgetResponseCode(r.get(), &v), 0);
  EXPECT_EQ(ZFWsetResponseCode(r.get(), 200), 1);
  EXPECT_EQ(Write(r.get()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ZFW type=\"response\">\n"
            "  <RefId>77</RefId>\n  <DestAddr>1.2.3.4/A:1</DestAddr>\n"
            "  <OrigSender>1.2.3.4/B:2</OrigSender>\n  <DelivStat>\n"
            "    <Type>Completion</Type>\n    <Code>200</Code>\n  </DelivStat>\n</ZFW>\n");
  // Without a RefId nothing is written.
  Response bare(ZFWcreateResponseObj("a", "b"));
  ASSERT_TRUE(bare);
  ZFWsetResponseStatType(bare.get(), kZfwTypeTrying);
  LibraryLog log;
  EXPECT_EQ(Write(bare.get()), "");
  EXPECT_EQ(log.Joined(), "Error in xml content: RefId\n");
}

// The writer reproduces this text exactly, so it fixes the order inside DelivStat: Type, StatAddr,
// Text, the codes, RedirAddr, then PreviousAddr.
const char kFullResponse[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<ZFW type=\"response\">\n"
    "  <RefId>42</RefId>\n"
    "  <DestAddr>127.0.0.1/ZivOrodoroDov:10138</DestAddr>\n"
    "  <OrigSender>10.0.0.1/App:5000</OrigSender>\n"
    "  <DelivStat>\n"
    "    <Type>Redirection</Type>\n"
    "    <StatAddr>10.0.0.9/S:1</StatAddr>\n"
    "    <Text>Moved &amp; \xC3\xA9t\xC3\xA9</Text>\n"
    "    <Code>302</Code>\n"
    "    <Code>0</Code>\n"
    "    <RedirAddr>\n"
    "      <NewAddr>10.0.0.7/N:1</NewAddr>\n"
    "      <NewAddr>10.0.0.8/N:2</NewAddr>\n"
    "    </RedirAddr>\n"
    "    <PreviousAddr>\n"
    "      <OldAddr>10.0.0.6/O:1</OldAddr>\n"
    "    </PreviousAddr>\n"
    "  </DelivStat>\n"
    "</ZFW>\n";

TEST(ZfwRoundTrip, ResponseWithEveryField) {
  Response r = ReadResponse(kFullResponse);
  ASSERT_TRUE(r);
  const std::string written = Write(r.get());
  EXPECT_EQ(written, kFullResponse);
  EXPECT_TRUE(XmllintAccepts(written));
  Response copy(ZFWcopyResponseObj(r.get()));
  ASSERT_TRUE(copy);
  // Index 0 appends a second OldAddr. Empty text clears Text, and the refused 256-character
  // StatAddr clears that field too, so neither element appears in the changed text.
  ASSERT_EQ(ZFWsetResponseOldAddr(copy.get(), "10.0.0.5/O:2", 0), 1);
  ASSERT_EQ(ZFWsetResponseStatText(copy.get(), ""), 1);
  ASSERT_EQ(ZFWsetResponseStatAddr(copy.get(), std::string(256, 's').c_str()), 0);
  // The original still writes the first text, so the copy shares none of the changed lists or
  // fields.
  EXPECT_EQ(Write(r.get()), written);
  const std::string changed = Write(copy.get());
  EXPECT_TRUE(Contains(changed, "<OldAddr>10.0.0.5/O:2</OldAddr>"));
  EXPECT_FALSE(Contains(changed, "<Text>"));
  EXPECT_FALSE(Contains(changed, "<StatAddr>"));
  EXPECT_TRUE(XmllintAccepts(changed));
  Response again = ReadResponse(changed);
  ASSERT_TRUE(again);
  EXPECT_EQ(Write(again.get()), changed);
}

}  // namespace
