// The ZDR client: its inert built-in object, the request text and the answer readers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loggfunc/loggfunc.h"
#include "sim/temp_dir.h"
#include "zlb_util/zdr_util/zdr_internal.h"

namespace {

std::vector<std::string> g_zdrLines;
// Every formatted log line lands in g_zdrLines; SetUp empties it at the start of each test.
int CaptureZdrLine(int, uint32_t, const char* line) {
  g_zdrLines.push_back(line);
  return 0;
}

class ZdrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogInit("zdrtest", 1);
    LogSetLineSink(&CaptureZdrLine);
    g_zdrLines.clear();
  }
  void TearDown() override { qvn::log::ResetForTest(); }
  // A substring search, so tests name a fragment of the line rather than its full formatted form.
  bool Logged(const std::string& text) const {
    for (const auto& l : g_zdrLines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  qvn::sim::TempDir env_;
};

// The built-in service gives a null handle and logs nothing; every call then copes with null:
// queries report kZdrObjectMissing and log "Obj missing", getters give null or 0, and destroying a
// null handle returns 1.
TEST_F(ZdrTest, BuiltInServiceMakesNoObject) {
  EXPECT_EQ(ZDRcreateObj(), nullptr);
  EXPECT_TRUE(g_zdrLines.empty());
  int status = -1;
  int match = -1;
  EXPECT_EQ(ZDRquery(nullptr, "alias", nullptr, &status, &match), nullptr);
  EXPECT_EQ(status, kZdrObjectMissing);
  EXPECT_TRUE(Logged("Obj missing"));
  status = -1;
  EXPECT_EQ(ZDRreverseQuery(nullptr, "1.2.3.4", &status, &match), nullptr);
  EXPECT_EQ(status, kZdrObjectMissing);
  EXPECT_EQ(ZDRgetUserId(nullptr), nullptr);
  EXPECT_EQ(ZDRisForwarded(nullptr), 0);
  EXPECT_EQ(ZDRcopyObj(nullptr), nullptr);
  ZdrHandle* none = nullptr;
  EXPECT_EQ(ZDRdestroyObj(&none), 1);
  // A handle without its object.
  ZdrHandle empty{nullptr};
  g_zdrLines.clear();
  // A handle whose obj is null gets the same status but its own line, "Obj not initiated".
  EXPECT_EQ(ZDRquery(&empty, "alias", nullptr, &status, &match), nullptr);
  EXPECT_EQ(status, kZdrObjectMissing);
  EXPECT_TRUE(Logged("Obj not initiated"));
}

TEST_F(ZdrTest, SubjectChecksComeBeforeAnythingIsSent) {
  // The handle names a service address, yet no case reaches it: "Unable open connection" is never
  // logged, so subject checks run first.
  ZdrHandle* h = qvn::zdr::testing::CreateObjFor("127.0.0.1", 10085);
  ASSERT_NE(h, nullptr);
  const struct {
    bool reverse;
    std::string subject;
    int status;
    const char* line;
  } cases[] = {
      {false, "", kZdrSubjectMissing, "Name missing"},
      {false, std::string(256, 'a'), kZdrSubjectTooLong, "Name too long"},
      {true, "", kZdrSubjectMissing, "Addr missing"},
      {true, std::string(256, '1'), kZdrSubjectTooLong, "Addr too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    g_zdrLines.clear();
    int status = -1;
    int match = -1;
    const char* r = c.reverse ? ZDRreverseQuery(h, c.subject.c_str(), &status, &match)
                              : ZDRquery(h, c.subject.c_str(), nullptr, &status, &match);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(Logged(c.line));
    EXPECT_FALSE(Logged("Unable open connection"));
  }
  // The copy carries the same service address; ZDRdestroyObj frees each handle and sets the
  // caller's pointer to null.
  ZdrHandle* copy = ZDRcopyObj(h);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy->obj->serviceIp, "127.0.0.1");
  EXPECT_EQ(copy->obj->servicePort, 10085);
  ZDRdestroyObj(&copy);
  ZDRdestroyObj(&h);
  EXPECT_EQ(h, nullptr);
}

TEST(ZdrText, QueryRequestText) {
  std::string text;
  // Arguments: reverse flag, request id, subject, alias type, origin, allow cache; the alias is
  // escaped, including a non-ASCII byte as a decimal reference.
  ASSERT_TRUE(ZdrBuildRequest(false, "1234500042000000123400567", "Ann & \"Bob\" <\xE9>", "user",
                              "10.0.0.5/:40000", true, &text));
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
            "<zyntra version=\"1.0\">\n"
            "<ZDR version=\"1.0\">\n"
            "<Request id=\"1234500042000000123400567\" action=\"query\">\n"
            "<AllowedLocDB>other</AllowedLocDB>\n"
            "<Alias>Ann &amp; &quot;Bob&quot; &lt;&#233;&gt;</Alias>\n"
            "<AliasType>user</AliasType>\n"
            "<OriginAddress>10.0.0.5/:40000</OriginAddress>\n"
            "<AllowCache>yes</AllowCache>\n"
            "</Request></ZDR></zyntra>\n");
  // The later attempts change the text in place, keeping its length.
  const size_t length = text.size();
  // Each rewrite swaps one word for another of equal length, "yes" to "no " and "other" to
  // "local", so the text keeps its size; a second call fails because the old word is gone.
  ASSERT_TRUE(ZdrDisallowCache(&text));
  ASSERT_TRUE(ZdrLocalOnly(&text));
  EXPECT_EQ(text.size(), length);
  EXPECT_NE(text.find("<AllowCache>no </AllowCache>"), std::string::npos);
  EXPECT_NE(text.find("<AllowedLocDB>local</AllowedLocDB>"), std::string::npos);
  EXPECT_FALSE(ZdrDisallowCache(&text));
  EXPECT_FALSE(ZdrLocalOnly(&text));
}

TEST(ZdrText, ReverseRequestTextAndId) {
  std::string text;
  // A reverse request uses action "rquery", puts the subject in an Address element and drops the
  // alias type, which is never written.
  ASSERT_TRUE(
      ZdrBuildRequest(true, "id1", "127.0.0.1/App:5", "ignored", "me", true, &text));
  EXPECT_NE(text.find("<Request id=\"id1\" action=\"rquery\">\n"), std::string::npos);
  EXPECT_NE(text.find("\n<Address>127.0.0.1/App:5</Address>\n"), std::string::npos);
  EXPECT_EQ(text.find("AliasType"), std::string::npos);
  EXPECT_EQ(text.find("<Alias>"), std::string::npos);
  char id[kZdrIdBuffer];
  // The id begins with the given number in decimal and is 26 characters long; a 34-byte buffer is
  // refused as too small.
  ASSERT_TRUE(ZdrMakeRequestId(10178, id, sizeof id));
  EXPECT_EQ(std::string(id).substr(0, 5), "10178");
  EXPECT_EQ(std::string(id).size(), 10u + 16u);
  EXPECT_FALSE(ZdrMakeRequestId(1, id, 34));
}

TEST(ZdrText, EscapeAndUnescape) {
  const struct {
    std::string plain;
    std::string escaped;
  } cases[] = {
      {"plain text", "plain text"},
      {"<a href='x'>&\"", "&lt;a href=&apos;x&apos;&gt;&amp;&quot;"},
      {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
      {std::string("\x01\x7F\xFF", 3), "&#1;&#127;&#255;"},
  };
  // Tab, LF and CR pass through; other control bytes, 127 and 255 become decimal references, and
  // unescaping each result gives back the plain text.
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(ZdrEscape(c.plain.c_str(), &out));
    EXPECT_EQ(out, c.escaped);
    std::string back;
    ASSERT_TRUE(ZdrUnescape(out.data(), out.data() + out.size(), &back)) << c.escaped;
    EXPECT_EQ(back, c.plain);
  }
  const struct {
    const char* text;
    const char* plain;  // nullptr: fails
  } reads[] = {
      {"&x41;B", "AB"},  {"&#65;", "A"},     {"&#65", "A"},     {"&x4", nullptr},
      {"&amp", nullptr}, {"&nbsp;", nullptr}, {"&#256;", nullptr}, {"&#;", nullptr},
      {"a&", nullptr},
  };
  // Unescaping accepts a hex form written "&x41;" and a final decimal reference lacking ";", but
  // rejects "&x4", named entities other than the known ones, values above 255, empty references
  // and a trailing "&".
  for (const auto& r : reads) {
    std::string out;
    const std::string t = r.text;
    const bool ok = ZdrUnescape(t.data(), t.data() + t.size(), &out);
    EXPECT_EQ(ok, r.plain != nullptr) << r.text;
    if (ok && r.plain) {
      EXPECT_EQ(out, r.plain) << r.text;
    }
  }
}

TEST(ZdrText, AnswerMatching) {
  const struct {
    const char* text;
    bool matches;
  } cases[] = {
      {"<zyntra><ZDR><Response id=\"42\" action=\"query\">", true},
      {"<Response id=\"42\">", true},  // no action attribute
      {"<Response action=\"rquery\" id=\"42\">", false},
      {"<Response id=\"43\" action=\"query\">", false},
      {"<Response refid=\"42\">", false},
      {"<Request id=\"42\" action=\"query\">", false},
      {"<Response\nid=\"42\"\naction=\"query\"/>", true},
  };
  // A match needs a Response element whose id equals the one given; an action, if present, must
  // equal too; "refid" is not id, and newlines between attributes are allowed.
  for (const auto& c : cases) EXPECT_EQ(ZdrAnswerMatches(c.text, "query", "42"), c.matches) << c.text;
}

// Every answer gets the same envelope with id 1, so only the inner elements differ between cases.
std::string AddressAnswer(const std::string& inner) {
  return "<zyntra><ZDR><Response id=\"1\">" + inner + "</Response></ZDR></zyntra>";
}

TEST(ZdrText, AddressAnswers) {
  const struct {
    const char* name;
    std::string inner;
    bool ok;
    const char* address;
    int matchType;
    int reserved;
  } cases[] = {
      {"same_orig", "<Address>a@1.2.3.4</Address><OrigAddr>a@1.2.3.4</OrigAddr>", true,
       "a@1.2.3.4", 0, 0},
      {"same_orig_default",
       "<Address>a@1.2.3.4</Address><OrigAddr>a@1.2.3.4</OrigAddr><MatchTypeDefault/>", true,
       "a@1.2.3.4", 1, 0},
      {"differs", "<Address>a@1.2.3.4</Address><OrigAddr>b@1.2.3.4</OrigAddr>", true,
       "a@1.2.3.4", 2, 0},
      {"differs_default",
       "<MatchTypeDefault/><Address>a@1.2.3.4</Address><OrigAddr>b</OrigAddr>", true,
       "a@1.2.3.4", 3, 0},
      {"no_orig", "<Address>x</Address>", true, "x", 0, 0},
      {"empty_address_reserved", "<Address></Address><ReservedAlias/>", true, "", 0, 1},
      {"escaped", "<Address>&lt;me&gt;</Address>", true, "<me>", 0, 0},
      {"no_address", "<Alias>x</Alias>", false, "", 0, 0},
      {"bad_entity", "<Address>&bogus;</Address>", false, "", 0, 0},
      {"address_too_long", "<Address>" + std::string(256, 'a') + "</Address>", false, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh zeroed object per case keeps flags from one case out of the next.
    ZdrObj obj{};
    const std::string text = AddressAnswer(c.inner);
    ASSERT_EQ(ZdrReadAddressAnswer(&obj, text.c_str(), false), c.ok);
    if (!c.ok) continue;
    EXPECT_STREQ(obj.address, c.address);
    // The two flags are folded into one number: matchTypeDefault adds 1 and addressDiffers adds 2,
    // so "differs_default" gives 3 - 0 - 0 = 3 and "no_orig" gives 0.
    EXPECT_EQ(3 - (obj.matchTypeDefault ? 0 : 1) - (obj.addressDiffers ? 0 : 2), c.matchType);
    EXPECT_EQ(obj.reservedAlias, c.reserved);
  }
  // UserId runs to the next tag, at most 50 characters; Forwarded only when asked.
  ZdrObj obj{};
  const std::string text = AddressAnswer("<Address>x</Address><Forwarded/><UserId>" +
                                         std::string(60, 'u') + "</UserId>");
  // The 60-character UserId is cut to 50, and Forwarded is read only when the third argument is
  // true.
  ASSERT_TRUE(ZdrReadAddressAnswer(&obj, text.c_str(), false));
  EXPECT_EQ(std::string(obj.userId), std::string(50, 'u'));
  EXPECT_EQ(obj.forwarded, 0);
  ASSERT_TRUE(ZdrReadAddressAnswer(&obj, text.c_str(), true));
  EXPECT_EQ(obj.forwarded, 1);
}

TEST(ZdrText, AliasAnswers) {
  ZdrObj obj{};
  const std::string text = AddressAnswer(
      "<Alias>Ann &amp; Bob</Alias><MatchTypeDefault/><InterfaceName>eth&#48;</InterfaceName>"
      "<UserId>77</UserId>");
  // Alias and InterfaceName are unescaped, so "eth&#48;" is read back as "eth0".
  ASSERT_TRUE(ZdrReadAliasAnswer(&obj, text.c_str(), false));
  EXPECT_STREQ(obj.alias, "Ann & Bob");
  EXPECT_STREQ(obj.interfaceName, "eth0");
  EXPECT_STREQ(obj.userId, "77");
  EXPECT_EQ(obj.matchTypeDefault, 1);
  // An answer without an Alias element fails, even with an Address.
  EXPECT_FALSE(ZdrReadAliasAnswer(&obj, AddressAnswer("<Address>x</Address>").c_str(), false));
}

}  // namespace
