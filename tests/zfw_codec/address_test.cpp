/*
 * Table tests for address text of the form user@ip:port/app:appPort?query. ZfwParseAddress fills a
 * ZfwAddressRecord whose `zln` part holds the transport fields. ZfwComposeRecord and
 * ZfwComposeAddress write the fields back with percent escapes into a buffer of kZfwAddressTextMax
 * + 1 bytes, returning 0 when the result does not fit or a rule is broken. ZLNparseAddress reads
 * only the transport fields. CZlnAddress and CZfwAddress wrap these records, and copies of them
 * own separate records.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zlb_util/ZlnAddress.h"
#include "zlb_util/address.h"

namespace {

// Defaults are empty strings and zero ports, so a failing case gives only `text` and `ok`.
struct ParseCase {
  const char* text;
  bool ok;
  const char* user = "";
  const char* ip = "";
  uint16_t port = 0;
  const char* app = "";
  uint16_t appPort = 0;
  const char* query = "";
  // The composed text of the parsed record; nullptr when it equals `text`,
  // "" when the record does not compose.
  const char* composed = nullptr;
};

// Names each parameter by its text in test output, showing "(null)" for a null text.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << (c.text ? c.text : "(null)"); }

class ZfwParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ZfwParse, ParsesAndComposes) {
  const ParseCase& c = GetParam();
  ZfwAddressRecord r;
  // The record starts filled with 0x5A, so a field the parser leaves unset or unterminated fails
  // the comparison.
  std::memset(&r, 0x5A, sizeof r);
  ASSERT_EQ(ZfwParseAddress(&r, c.text), c.ok ? 1 : 0);
  if (!c.ok) return;
  EXPECT_STREQ(r.user, c.user);
  EXPECT_STREQ(r.zln.ip, c.ip);
  EXPECT_EQ(r.zln.port, c.port);
  EXPECT_STREQ(r.zln.app, c.app);
  EXPECT_EQ(r.zln.appPort, c.appPort);
  EXPECT_STREQ(r.query, c.query);
  char buffer[kZfwAddressTextMax + 1];
  const char* expected = c.composed ? c.composed : c.text;
  // Composing returns 1 exactly when the expected text is not empty. For the "" case, the buffer
  // must also be left empty.
  EXPECT_EQ(ZfwComposeRecord(buffer, &r), *expected ? 1 : 0);
  EXPECT_STREQ(buffer, expected);
}

// An application name of 20 characters is the longest that parses; 21 or 22 fail.
const std::string k20(20, 'a');
const std::string k21(21, 'a');
const std::string kApp20 = "1.2.3.4/" + k20;
const std::string kApp21 = "1.2.3.4/" + k21;
const std::string kApp22 = "1.2.3.4/" + std::string(22, 'b');

INSTANTIATE_TEST_SUITE_P(
    Table, ZfwParse,
    ::testing::Values(
        ParseCase{"127.0.0.1/ZivOrodoroDov:10138", true, "", "127.0.0.1", 0, "ZivOrodoroDov",
                  10138, "", nullptr},
        ParseCase{"user%40home@10.0.0.1:3217/App:5000?a=b", true, "user@home", "10.0.0.1", 3217,
                  "App", 5000, "a=b", nullptr},
        ParseCase{"a@b@10.0.0.1", false},
        ParseCase{"10.0.0", false},
        ParseCase{"10.0.0.1.2", false},
        ParseCase{".10.0.0", false},
        ParseCase{"10.0.0.", false},
        ParseCase{"10..0.0", false},
        ParseCase{"1000.1.1.1", false},
        ParseCase{"10.0.0.a", false},
        ParseCase{"", false},
        ParseCase{"999.1.1.1", true, "", "999.1.1.1", 0, "", 0, "", nullptr},
        ParseCase{"DIRECTED_BC/*", true, "", "DIRECTED_BC", 0, "*", 0, "", nullptr},
        ParseCase{"LIMITED_BC:3217", true, "", "LIMITED_BC", 3217, "", 0, "", nullptr},
        ParseCase{"10.0.0.1/:4000", true, "", "10.0.0.1", 0, "", 4000, "", nullptr},
        ParseCase{kApp20.c_str(), true, "", "1.2.3.4", 0, k20.c_str(), 0, "", nullptr},
        ParseCase{kApp21.c_str(), false},
        ParseCase{kApp22.c_str(), false},
        // Blanks around the parts are dropped; the composed text has none.
        ParseCase{"  bob  @  10.0.0.1  : 12 / App : 7 ? q=1  ", true, "bob", "10.0.0.1", 12,
                  "App", 7, "q=1", "bob@10.0.0.1:12/App:7?q=1"},
        // Ports are cut to 16 bits; 3217 is written like any other port.
        ParseCase{"10.0.0.1:65537/A:70000", true, "", "10.0.0.1", 1, "A", 4464, "",
                  "10.0.0.1:1/A:4464"},
        // A "?" before the application's ":" leaves the appPort 0.
        ParseCase{"10.0.0.1/App?x:5", true, "", "10.0.0.1", 0, "App", 0, "x:5", nullptr},
        // An application name must start with a letter, a digit or "*".
        ParseCase{"10.0.0.1/-x:5", true, "", "10.0.0.1", 0, "", 5, "", "10.0.0.1/:5"},
        // A query without the "/" part parses but cannot be composed.
        ParseCase{"10.0.0.1:5?q", true, "", "10.0.0.1", 5, "", 0, "q", ""},
        // A ";" in the user part stays.
        ParseCase{"a;b@10.0.0.1", true, "a;b", "10.0.0.1", 0, "", 0, "", nullptr},
        // Incomplete escapes are kept and never read past the end of the part.
        ParseCase{"x%4@1.2.3.4/A?%", true, "x%4", "1.2.3.4", 0, "A", 0, "%", "x%254@1.2.3.4/A?%25"},
        ParseCase{"x%zz%2@1.2.3.4/A?a%2", true, "x%zz%2", "1.2.3.4", 0, "A", 0, "a%2",
                  "x%25zz%252@1.2.3.4/A?a%252"},
        ParseCase{"%25%41@1.2.3.4", true, "%A", "1.2.3.4", 0, "", 0, "", "%25A@1.2.3.4"}));

TEST(ZfwAddressText, LengthLimits) {
  // 255 characters parse, 256 do not.
  const std::string user255(255 - std::strlen("@1.2.3.4"), 'u');
  ZfwAddressRecord r{};
  EXPECT_EQ(ZfwParseAddress(&r, (user255 + "@1.2.3.4").c_str()), 1);
  EXPECT_EQ(ZfwParseAddress(&r, (user255 + "x@1.2.3.4").c_str()), 0);
  // Query limit: 206 characters.
  const std::string q206(206, 'q');
  EXPECT_EQ(ZfwParseAddress(&r, ("1.2.3.4/A?" + q206).c_str()), 1);
  EXPECT_EQ(ZfwParseAddress(&r, ("1.2.3.4/A?" + q206 + "q").c_str()), 0);
  // A null text parses successfully and leaves the record's fields empty.
  EXPECT_EQ(ZfwParseAddress(&r, nullptr), 1);
  EXPECT_STREQ(r.zln.ip, "");
}

// Eight guard bytes past the allowed size are set to 0x7E, and the final loop checks that no
// compose call changed them.
TEST(ZfwAddressText, ComposeNeverOverflows) {
  char buffer[kZfwAddressTextMax + 1 + 8];
  std::memset(buffer, 0x7E, sizeof buffer);
  // An encoded user of 254 characters is the most that fits.
  const std::string at85(84, '@');  // encodes to 252 characters
  // 252 + "xy" makes a 254-character user; adding "@" and the 7-character IP gives 262, which is
  // over 255.
  EXPECT_EQ(ZfwComposeAddress(buffer, (at85 + "xy").c_str(), "1.2.3.4", 0, nullptr, 0, nullptr),
            0);  // 254 + "@" + ip > 255
  // 252 + "x" + "@" + "1" is exactly 255 characters, so it fits and fills the buffer.
  EXPECT_EQ(ZfwComposeAddress(buffer, (at85 + "x").c_str(), "1", 0, nullptr, 0, nullptr), 1);
  EXPECT_EQ(std::strlen(buffer), 255u);
  // 255 + "@1" makes 257 characters; on failure the buffer is left as an empty string.
  EXPECT_EQ(ZfwComposeAddress(buffer, (at85 + "xyz").c_str(), "1", 0, nullptr, 0, nullptr), 0);
  EXPECT_STREQ(buffer, "");
  // A query that encodes past the end fails.
  const std::string bigQuery(206, '@');
  // 206 "@" characters encode to 618, so the query cannot fit.
  EXPECT_EQ(ZfwComposeAddress(buffer, nullptr, "1.2.3.4", 0, "A", 0, bigQuery.c_str()), 0);
  const std::string bigUser(255, '%');
  EXPECT_EQ(ZfwComposeAddress(buffer, bigUser.c_str(), "1.2.3.4", 0, "A", 0, nullptr), 0);
  for (size_t i = kZfwAddressTextMax + 1; i < sizeof buffer; ++i)
    EXPECT_EQ(buffer[i], 0x7E) << "written past the buffer at " << i;
}

// A null or empty IP fails, and a query without an application fails. Empty user, application and
// query strings are treated as absent. An empty application with appPort 9 still writes "/:9". "%"
// and "@" are escaped: "a%b" becomes "a%25b", and "k=%@" becomes "k=%25%40".
TEST(ZfwAddressText, ComposeRules) {
  char buffer[kZfwAddressTextMax + 1];
  EXPECT_EQ(ZfwComposeAddress(buffer, nullptr, nullptr, 0, "A", 0, nullptr), 0);
  EXPECT_EQ(ZfwComposeAddress(buffer, nullptr, "", 0, "A", 0, nullptr), 0);
  EXPECT_EQ(ZfwComposeAddress(buffer, nullptr, "1.2.3.4", 0, nullptr, 0, "q"), 0);
  EXPECT_EQ(ZfwComposeAddress(buffer, "", "1.2.3.4", 3217, "", 0, ""), 1);
  EXPECT_STREQ(buffer, "1.2.3.4:3217");
  EXPECT_EQ(ZfwComposeAddress(buffer, "a%b", "1.2.3.4", 0, "", 9, "k=%@"), 1);
  EXPECT_STREQ(buffer, "a%25b@1.2.3.4/:9?k=%25%40");
}

// ZfwSetRecord refuses a 256-character user and a 207-character query. ZLNsetAddress refuses an
// empty IP, a 16-character IP and a 21-character application name, but accepts a 15-character IP
// with a 20-character name.
TEST(ZfwAddressText, SetRecordAndZlnSetAddress) {
  ZfwAddressRecord r{};
  EXPECT_EQ(ZfwSetRecord(&r, std::string(256, 'u').c_str(), "1.2.3.4", 0, nullptr, 0, nullptr), 0);
  EXPECT_EQ(ZfwSetRecord(&r, nullptr, "1.2.3.4", 0, nullptr, 0, std::string(207, 'q').c_str()),
            0);
  EXPECT_EQ(ZfwSetRecord(&r, "u", "1.2.3.4", 1, "A", 2, "q"), 1);
  ZlnAddressRecord z{};
  EXPECT_EQ(ZLNsetAddress(&z, "", 0, nullptr, 0), 0);
  EXPECT_EQ(ZLNsetAddress(&z, "1234567890123456", 0, nullptr, 0), 0);
  EXPECT_EQ(ZLNsetAddress(&z, "1.2.3.4", 0, k21.c_str(), 0), 0);
  EXPECT_EQ(ZLNsetAddress(&z, "123456789012345", 5, k20.c_str(), 6), 1);
  EXPECT_STREQ(ZLNgetApp(&z), k20.c_str());
  EXPECT_EQ(ZLNgetAppPort(&z), 6);
}

struct ZlnCase {
  const char* text;
  bool ok;
  const char* ip = "";
  uint16_t port = 0;
  const char* app = "";
  uint16_t appPort = 0;
};

void PrintTo(const ZlnCase& c, std::ostream* os) { *os << (c.text ? c.text : "(null)"); }

class ZlnParse : public ::testing::TestWithParam<ZlnCase> {};

TEST_P(ZlnParse, TransportForm) {
  const ZlnCase& c = GetParam();
  ZlnAddressRecord r;
  std::memset(&r, 0x5A, sizeof r);
  ASSERT_EQ(ZLNparseAddress(&r, c.text), c.ok ? 1 : 0);
  if (!c.ok) return;
  EXPECT_STREQ(r.ip, c.ip);
  EXPECT_EQ(r.port, c.port);
  EXPECT_STREQ(r.app, c.app);
  EXPECT_EQ(r.appPort, c.appPort);
}

// Sixteen characters are too many for the IP, and a null text succeeds with empty fields.
INSTANTIATE_TEST_SUITE_P(
    Table, ZlnParse,
    ::testing::Values(ZlnCase{"127.0.0.1:3217/ZivOrodoroDov:10138", true, "127.0.0.1", 3217,
                              "ZivOrodoroDov", 10138},
                      // User and query are skipped; the ip is not checked beyond its length.
                      ZlnCase{"u@host.name/App:1?x=1", true, "host.name", 0, "App", 1},
                      ZlnCase{nullptr, true, "", 0, "", 0},
                      ZlnCase{"x", false},
                      ZlnCase{"1234567890123456/App", false}));

// A default object is empty. SetIp keeps only the first 15 characters, so "10.20.30.40.50.60" (17
// characters) becomes "10.20.30.40.50.". Assignment copies the application and both ports as well.
TEST(ZlnAddressClass, TransportAccessors) {
  CZlnAddress a;
  EXPECT_EQ(a.GetIp(), "");
  EXPECT_EQ(a.ToString(), "");
  ASSERT_EQ(ZLNparseAddress(a.GetRecord(), "127.0.0.1/ZivOrodoroDov:10138"), 1);
  CZlnAddress b(a);
  EXPECT_EQ(b.ToString(), "127.0.0.1/ZivOrodoroDov:10138");
  b.SetIp("10.20.30.40.50.60");
  EXPECT_EQ(b.GetIp(), "10.20.30.40.50.");
  EXPECT_EQ(a.GetIp(), "127.0.0.1");  // the copy owns its record
  a = b;
  EXPECT_EQ(a.GetApp(), "ZivOrodoroDov");
  EXPECT_EQ(a.GetAppPort(), 10138);
  EXPECT_EQ(a.GetIp(), "10.20.30.40.50.");
}

// A user containing ";" is returned raw by GetRawUser, while GetUser gives "". A failed parse
// leaves every field empty. Set clears the query, and a refused SetUser keeps the old user. A
// 255-character user with a 206-character query is accepted but too long to compose. The
// ten-character Parse text holds a NUL byte inside it and is rejected rather than read up to the
// NUL.
TEST(ZfwAddressClass, UserQueryAndCopies) {
  CZfwAddress a("dev;other@10.0.0.1/App:5000?a=b");
  EXPECT_EQ(a.GetUser(), "");
  EXPECT_EQ(a.GetRawUser(), "dev;other");
  EXPECT_EQ(a.GetQuery(), "a=b");
  EXPECT_EQ(a.GetIp(), "10.0.0.1");
  EXPECT_EQ(a.GetAppPort(), 5000);

  CZfwAddress bad("a@b@10.0.0.1");
  EXPECT_EQ(bad.ToString(), "");
  EXPECT_EQ(bad.GetIp(), "");

  CZfwAddress b(a);
  EXPECT_TRUE(b.Set("1234", "10.0.0.2", 3217, "Other", 7));
  EXPECT_EQ(b.GetQuery(), "");
  EXPECT_EQ(b.GetUser(), "1234");
  EXPECT_EQ(b.ToString(), "1234@10.0.0.2:3217/Other:7");
  EXPECT_EQ(a.GetUser(), "");  // unchanged by the copy
  EXPECT_FALSE(b.SetUser(std::string(256, 'x')));
  EXPECT_EQ(b.GetUser(), "1234");
  EXPECT_TRUE(b.SetUser(std::string(255, 'x')));
  EXPECT_FALSE(b.SetQuery(std::string(207, 'q')));
  EXPECT_TRUE(b.SetQuery(std::string(206, 'q')));
  EXPECT_EQ(b.ToString(), "");  // too long to compose
  a = b;
  EXPECT_EQ(a.GetQuery(), std::string(206, 'q'));
  EXPECT_FALSE(a.Parse(std::string("1.2.3.4\0/x", 10)));
  EXPECT_TRUE(a.Parse("127.0.0.1/ZivOrodoroDov:10138"));
  EXPECT_EQ(a.ToString(), "127.0.0.1/ZivOrodoroDov:10138");
}

}  // namespace
