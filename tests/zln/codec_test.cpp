/*
 * Checks the ZLN codec through its C-style API: frame parsing, response composing, status texts
 * and header address formatting. A table-driven suite builds whole frames, mostly with Request
 * from fixed From, To and TID/TSeq lines, and feeds them to ParseFrame. For each frame it compares
 * the returned ok flag, the object's error code and the kind stored in its context. Other tests
 * read single context fields after a parse, capture library log lines through a sink, and parse a
 * composed response back. Every parsed object is released with ZLNdestroyObj before its test ends.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "loggfunc/loggfunc.h"
#include "tests/zln/zln_test_support.h"
#include "zlb_util/status_codes.h"

namespace {

using zln_test::Address;
using zln_test::ParseFrame;
using zln_test::ZlnTest;

// Shared header lines, each ending in CRLF so they can be joined directly; the TID and TSeq values
// come back in the field checks further down.
const char kFrom[] = "From:127.0.0.1/:10178\r\n";
const char kTo[] = "To:127.0.0.1/ZivOrodoroDov:10138\r\n";
const char kIds[] = "TID:1700000000123@2130706433\r\nTSeq:7\r\n";

// Builds a request frame from the start line, the fixed From, To and ID lines, any extra header
// lines, then Content-Type, Content-Length, a blank line and the body.
std::string Request(const std::string& start, const std::string& extra, const std::string& body,
                    const std::string& length = "") {
  std::string f = start + "\r\n" + kFrom + kTo + kIds + extra;
  f += "Content-Type:text/zyntra-request\r\n";
  // An empty length override uses the real body size, so "hello" gives Content-Length:5; a row
  // passes "10" with a 9-byte body to declare more than is sent.
  f += "Content-Length:" + (length.empty() ? std::to_string(body.size()) : length) + "\r\n\r\n";
  return f + body;
}

// Expected outcome of one frame: ok is the flag ParseFrame writes and error is ZLNgetError. In the
// table, kind is 2 for the two response frames and 0 for the raw body and several start-line and
// header failures. It is 1 for every other row.
struct ParseCase {
  const char* name;
  std::string frame;
  int ok;
  int error;
  int kind;
};

// Lets gtest print a failing parameter by its case name instead of dumping the frame bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ZlnParseTable : public ZlnTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(ZlnParseTable, ResultErrorAndKind) {
  const ParseCase& c = GetParam();
  // Starting at -1 means a parse that never writes the flag fails both the 0 and the 1
  // expectations.
  int ok = -1;
  ZlnObj* o = ParseFrame(c.frame, &ok);
  EXPECT_EQ(ok, c.ok);
  EXPECT_EQ(ZLNgetError(o), c.error);
  // The context is read without a null check, so every row relies on ParseFrame returning an
  // object even when the parse fails.
  EXPECT_EQ(o->context->kind, c.kind);
  ZLNdestroyObj(&o);
}

// Response start line with status 301 and its reason, plus the fixed headers. With
// Content-Length:0 it parses; declaring 4 bytes with no body following fails with 1505.
const std::string kResp = "ZLN/1.1 301 Receive queue is full\r\n" + std::string(kFrom) + kTo + kIds;

// Notable rows: a differing minor version is accepted, while major 2 and major 0 both give 401 and
// only major 0 keeps kind 1. Content-Length 5120 passes and 5121 fails with 1507. An empty AcknReq
// is accepted, and LF-only line ends parse.
INSTANTIATE_TEST_SUITE_P(
    Table, ZlnParseTable,
    ::testing::Values(
        ParseCase{"plain_request", Request("ZLN/1.1 DATA", "", "hello"), 1, 0, 1},
        ParseCase{"raw_body", "abcde", 1, 0, 0},
        ParseCase{"minor_version_differs", Request("ZLN/1.2 DATA", "", "hello"), 1, 0, 1},
        ParseCase{"major_2_stops", Request("ZLN/2.0 DATA", "", "hello"), 0, 401, 0},
        ParseCase{"major_0_reads_on", Request("ZLN/0.9 DATA", "", "hello"), 0, 401, 1},
        ParseCase{"major_1_without_dot", Request("ZLN/1 DATA", "", "hello"), 0, 401, 0},
        ParseCase{"no_slash", Request("ZLN 1.1 DATA", "", "hello"), 0, 401, 0},
        ParseCase{"no_blank", "ZLN/1.1\r\n" + std::string(kFrom) + kTo + kIds +
                                  "Content-Length:1\r\n\r\nx",
                  0, 1401, 0},
        ParseCase{"ackn_empty_is_yes", Request("ZLN/1.1 DATA", "AcknReq:\r\n", "hello"), 1, 0, 1},
        ParseCase{"ackn_other_word", Request("ZLN/1.1 DATA", "AcknReq:Maybe\r\n", "hello"), 0,
                  1407, 1},
        ParseCase{"directly_other", Request("ZLN/1.1 DATA", "Directly:Often\r\n", "hello"), 0,
                  1408, 1},
        ParseCase{"fnbr_empty", Request("ZLN/1.1 DATA", "FNbr:\r\n", "hello"), 0, 1409, 1},
        ParseCase{"ftype_other", Request("ZLN/1.1 DATA", "FNbr:1\r\nFType:First\r\nTLen:5\r\n",
                                         "hello"),
                  0, 1410, 1},
        ParseCase{"tlen_missing", Request("ZLN/1.1 DATA", "FNbr:1\r\n", "hello"), 0, 1411, 1},
        ParseCase{"tlen_too_big", Request("ZLN/1.1 DATA", "FNbr:1\r\nTLen:65537\r\n", "hello"),
                  0, 1506, 1},
        ParseCase{"length_10_body_9", Request("ZLN/1.1 DATA", "", "123456789", "10"), 0, 1503,
                  1},
        ParseCase{"length_5121", Request("ZLN/1.1 DATA", "", std::string(5121, 'x')), 0, 1507,
                  1},
        ParseCase{"length_5120", Request("ZLN/1.1 DATA", "", std::string(5120, 'x')), 1, 0, 1},
        ParseCase{"request_without_body", Request("ZLN/1.1 DATA", "", ""), 0, 1504, 1},
        ParseCase{"method_not_data", Request("ZLN/1.1 POST", "", "hello"), 0, 1310, 1},
        ParseCase{"method_too_long", Request("ZLN/1.1 " + std::string(26, 'M'), "", "hello"), 0,
                  1308, 1},
        ParseCase{"from_missing", "ZLN/1.1 DATA\r\n" + std::string(kTo) + kIds +
                                      "Content-Length:1\r\n\r\nx",
                  0, 1403, 0},
        ParseCase{"to_missing_reads_on", "ZLN/1.1 DATA\r\n" + std::string(kFrom) + kIds +
                                             "Content-Length:1\r\n\r\nx",
                  0, 1404, 1},
        ParseCase{"tid_missing", "ZLN/1.1 DATA\r\n" + std::string(kFrom) + kTo +
                                     "TSeq:1\r\nContent-Length:1\r\n\r\nx",
                  0, 1405, 0},
        ParseCase{"tseq_empty", "ZLN/1.1 DATA\r\n" + std::string(kFrom) + kTo +
                                    "TID:a\r\nTSeq:\r\nContent-Length:1\r\n\r\nx",
                  0, 1406, 0},
        ParseCase{"length_missing", "ZLN/1.1 DATA\r\n" + std::string(kFrom) + kTo + kIds +
                                        "\r\nx",
                  0, 1502, 1},
        ParseCase{"content_type_256", Request("ZLN/1.1 DATA",
                                              "Content-Type:" + std::string(256, 't') + "\r\n",
                                              "hello"),
                  0, 1501, 1},
        ParseCase{"from_bad_address", "ZLN/1.1 DATA\r\nFrom:1/x\r\n" + std::string(kTo) + kIds +
                                          "Content-Length:1\r\n\r\nx",
                  0, 1311, 1},
        ParseCase{"response_301", kResp + "Content-Length:0\r\n\r\n", 1, 0, 2},
        ParseCase{"response_with_length_4", kResp + "Content-Length:4\r\n\r\n", 0, 1505, 2},
        ParseCase{"lf_only_lines", "ZLN/1.1 DATA\nFrom:1.2.3.4\nTo:5.6.7.8\nTID:t\nTSeq:1\n"
                                   "Content-Length:2\n\nab",
                  1, 0, 1}));

// The status code is kept as a number, and the reason text is copied only up to its first 30
// characters.
TEST_F(ZlnTest, ResponseKeepsStatusAndCutsTheReasonTo30) {
  ZlnObj* o = ParseFrame(kResp + "Content-Length:0\r\n\r\n");
  EXPECT_EQ(ZLNgetStatus(o), 301);
  EXPECT_STREQ(o->context->reason, "Receive queue is full");
  ZLNdestroyObj(&o);
  // A 40-character reason exceeds the 30-character limit, so only the first 30 of its 'r's should
  // survive.
  const std::string reason40(40, 'r');
  o = ParseFrame("ZLN/1.1 400 " + reason40 + "\r\n" + kFrom + kTo + kIds +
                 "Content-Length:0\r\n\r\n");
  EXPECT_EQ(ZLNgetStatus(o), 400);
  EXPECT_EQ(std::string(o->context->reason), reason40.substr(0, 30));
  ZLNdestroyObj(&o);
}

// Sets every optional request header, then checks that each one lands in its context field.
TEST_F(ZlnTest, ParsedRequestCarriesItsFields) {
  ZlnObj* o = ParseFrame(Request("ZLN/1.1 DATA",
                                 "Directly:Yes\r\nAcknReq:No\r\nFNbr:2\r\nFType:Last\r\nTLen:9\r\n",
                                 "hello"));
  ASSERT_FALSE(ZLNhasError(o));
  ZlnContext& c = *o->context;
  EXPECT_STREQ(ZLNgetFrom(o), "127.0.0.1/:10178");
  EXPECT_STREQ(ZLNgetTo(o), "127.0.0.1/ZivOrodoroDov:10138");
  EXPECT_STREQ(c.tid, "1700000000123@2130706433");
  EXPECT_EQ(c.tseq, 7u);
  EXPECT_EQ(c.directly, 1);
  EXPECT_EQ(c.ackRequested, 0);
  EXPECT_EQ(c.fnbr, 2u);
  EXPECT_EQ(c.lastFragment, 1);
  EXPECT_EQ(c.tlen, 9u);
  // The frame has no CET line, and the parser then records 2.
  EXPECT_EQ(c.receivedCet, 2);
  EXPECT_STREQ(ZLNgetContentType(o), "text/zyntra-request");
  EXPECT_EQ(std::string(ZLNgetBody(o), ZLNgetBodyLength(o)), "hello");
  EXPECT_STREQ(c.peer.ip, "127.0.0.1");
  EXPECT_EQ(c.peer.appPort, 10178);
  ZLNdestroyObj(&o);
}

TEST_F(ZlnTest, FieldNameInsideAnotherValueIsNotAField) {
  // The From value holds "/Tool:5000"; the lookup must not take "Tool:5000" for To.
  const std::string f = "ZLN/1.1 DATA\r\nFrom:127.0.0.1/Tool:5000\r\n" + std::string(kIds) +
                        "Content-Length:1\r\n\r\nx";
  ZlnObj* o = ParseFrame(f);
  // Same error as the to_missing_reads_on row, so the From value was not mistaken for a To field.
  EXPECT_EQ(ZLNgetError(o), 1404);
  EXPECT_STREQ(ZLNgetTo(o), "");
  ZLNdestroyObj(&o);
}

// A global, because the sink is a plain function pointer with no user data; each case clears it
// first.
std::vector<std::string> g_lines;
// Keeps only the message text and ignores the other sink arguments.
void Capture(const char*, int, int, uint32_t, const char* text) { g_lines.push_back(text); }

// Only a version other than 1.1 logs a line, and exactly one. A differing minor version is logged
// as a difference and a differing major version as incompatible. "ZLN/1" logs nothing even though
// it fails to parse with 401.
TEST_F(ZlnTest, VersionMismatchesAreLogged) {
  struct Case {
    const char* start;
    const char* line;
  };
  const Case cases[] = {{"ZLN/1.2 DATA", "ZLN version difference (this=1.1)"},
                        {"ZLN/2.0 DATA", "ZLN version incompatible (this=1.1)"},
                        {"ZLN/0.9 DATA", "ZLN version incompatible (this=1.1)"},
                        {"ZLN/1.1 DATA", nullptr},
                        {"ZLN/1 DATA", nullptr}};
  // The sink is installed before any parsing, and ResetForTest at the end undoes it for later
  // tests.
  LogSetLibrarySink(&Capture);
  for (const Case& c : cases) {
    g_lines.clear();
    ZlnObj* o = ParseFrame(Request(c.start, "", "hello"));
    ZLNdestroyObj(&o);
    if (c.line) {
      ASSERT_EQ(g_lines.size(), 1u) << c.start;
      EXPECT_EQ(g_lines[0], c.line);
    } else {
      EXPECT_TRUE(g_lines.empty()) << c.start;
    }
  }
  qvn::log::ResetForTest();
}

// Traced from the cases: with a non-zero application port the second Address number is dropped,
// giving ip/app:port, e.g. 3217 vanishes. With application port 0 it prints ip:4000/App. An empty
// app keeps the slash, and a null app with both ports 0 gives the bare IP.
TEST_F(ZlnTest, HeaderAddressesLeaveOutTheRouterPort) {
  struct Case {
    ZlnAddressRecord record;
    const char* text;
  };
  const Case cases[] = {
      {Address("127.0.0.1", 0, "", 10178), "127.0.0.1/:10178"},
      {Address("127.0.0.1", 3217, "ZivOrodoroDov", 10138), "127.0.0.1/ZivOrodoroDov:10138"},
      {Address("10.0.0.1", 4000, "App", 0), "10.0.0.1:4000/App"},
      {Address("10.0.0.1", 0, nullptr, 0), "10.0.0.1"},
  };
  for (const Case& c : cases) {
    // One extra byte for the terminator of a text of up to kZlnTextMax characters.
    char text[kZlnTextMax + 1];
    ZlnHeaderAddress(c.record, text);
    EXPECT_STREQ(text, c.text);
  }
}

TEST_F(ZlnTest, ComposedResponseParsesBack) {
  ZlnObj* req = ParseFrame(Request("ZLN/1.1 DATA", "", "hello"));
  std::string frame;
  // A null reason makes the composer use the status text, so status 200 yields "OK"; fragment
  // number 4 is carried into the response.
  ASSERT_TRUE(ZlnComposeResponse(*req->context, 200, nullptr, 4, &frame));
  // The response's From is the request's To address, so it starts "ZLN/1.1 200 OK" followed by
  // that address.
  EXPECT_EQ(frame.rfind("ZLN/1.1 200 OK\r\nFrom:127.0.0.1/ZivOrodoroDov:10138\r\n", 0), 0u)
      << frame;
  int ok = 0;
  ZlnObj* resp = ParseFrame(frame, &ok);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(ZLNgetStatus(resp), 200);
  EXPECT_EQ(resp->context->fnbr, 4u);
  // The reply shares TID and TSeq with its request, so the two objects count as the same
  // transaction.
  EXPECT_TRUE(ZLNsameTransaction(req, resp));
  ZLNdestroyObj(&req);
  ZLNdestroyObj(&resp);
}

TEST_F(ZlnTest, StatusTexts) {
  EXPECT_STREQ(ZlnStatusText(200), "OK");
  EXPECT_STREQ(ZlnStatusText(501), "Protocol version not supported");
  EXPECT_STREQ(ZlnStatusText(602), "Protocol syntax error");
  EXPECT_STREQ(ZlnStatusText(503), "Destination service not found");
  // A status without a listed text gives an empty string rather than null.
  EXPECT_STREQ(ZlnStatusText(299), "");
  // A failure code has a text for the log but never travels as a reason.
  EXPECT_STREQ(ZlnStatusText(kZlnMaxSendsReached), "");
}

// The two families share numbers; the type says which text is meant.
TEST(StatusCodes, EachFamilyHasItsOwnTexts) {
  EXPECT_STREQ(StatusCodeText(kZlnGeneralServiceError), "General service error");
  EXPECT_STREQ(StatusCodeText(kZfwUnknownError), "Unknown error");
  EXPECT_STREQ(StatusCodeText(kZlnReceiveQueueFull), "Receive queue is full");
  EXPECT_STREQ(StatusCodeText(kZlnMaxSendsReached), "maximum number of sends reached");
  EXPECT_STREQ(StatusCodeText(kZfwMessageNotUnderstood), "Message not understood");
  // An out-of-range ZlnCode such as -111 still has a text of its own, while 1999 and ZfwCode 999
  // fall back to "Unknown status".
  EXPECT_STREQ(StatusCodeText(static_cast<ZlnCode>(-111)), "socket call failed");
  EXPECT_STREQ(StatusCodeText(static_cast<ZlnCode>(1999)), "Unknown status");
  EXPECT_STREQ(StatusCodeText(static_cast<ZfwCode>(999)), "Unknown status");
}

// Needs at least three bytes starting with "ZLN"; two bytes, another prefix or a null pointer are
// all refused.
TEST(ZlnData, OnlyFramesLongerThanTwoBytesStartingWithZln) {
  EXPECT_TRUE(ZLNisZlnData("ZLN", 3));
  EXPECT_FALSE(ZLNisZlnData("ZL", 2));
  EXPECT_FALSE(ZLNisZlnData("<HA> 1", 6));
  EXPECT_FALSE(ZLNisZlnData(nullptr, 5));
}

}  // namespace
