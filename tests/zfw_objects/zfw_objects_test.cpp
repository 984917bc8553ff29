// The ZFW request and response objects: reading received text, writing with a
// kept text, answering a request, the status texts and the forwarding history.
#include <gtest/gtest.h>

#include <string>

#include "ccZlbkit/ZFW.h"
#include "tests/zml_payloads/payload_test_util.h"

using vlCommonClasses::CZFWRequest;
using vlCommonClasses::CZFWResponse;

namespace {

// A received request whose DestAddr carries a user and a call id, with an original sender, two
// history entries, acceptance and completion requested, and trace logging. The read tests compare
// their getters against these values.
const char kRequest[] =
    "<ZFW type=\"request\"><RefId>r1</RefId>"
    "<DestAddr user=\"dev\" callId=\"c1\">dev@10.0.0.1/App:5000</DestAddr>"
    "<OrigSender>127.0.0.1/Qvs:10138</OrigSender>"
    "<History>"
    "<DestAddr user=\"u1\" callId=\"k1\" time=\"24:03:05:07:08:09\" status=\"200\">10.0.0.4/H:1</DestAddr>"
    "<DestAddr time=\"24:03:05:07:08:10\" status=\"0\">10.0.0.5/H:2</DestAddr>"
    "</History>"
    "<DelivSupp><Acceptance/><Completion/></DelivSupp>"
    "<Logging>Trace</Logging>"
    "</ZFW>";

// Builds response text with the given DelivStat type and code, addressed back to kRequest's
// original sender. The status-text tests feed it through FromReceived.
std::string ResponseText(const std::string& type, int code) {
  return "<ZFW type=\"response\"><RefId>r1</RefId><DestAddr>127.0.0.1/Qvs:10138</DestAddr>"
         "<OrigSender>10.0.0.1/App:5000</OrigSender><DelivStat><Type>" +
         type + "</Type><Code>" + std::to_string(code) + "</Code></DelivStat></ZFW>";
}

size_t Find(const std::string& text, const std::string& part) { return text.find(part); }


}  // namespace

// ---- Status texts ----

TEST(ZfwStatusText, EveryTypeAndCode) {
  struct Case {
    const char* type;
    int code;
    const char* text;
  };
  // The text depends on type and code together. Availability and Redirection give their own
  // meanings to codes such as 200 and 400, while Acceptance, Trying and Completion share one
  // table, as 300 under Trying and 431 under Acceptance show. A code with no entry for its type,
  // and every DelivReceipt code here, gives "Unknown status".
  const Case cases[] = {
      {"Acceptance", 200, "OK"},
      {"Trying", 300, "Unknown error, try again"},
      {"Completion", 320, "Congestion, try again"},
      {"Completion", 400, "Unknown error"},
      {"Completion", 401, "General communication error"},
      {"Completion", 402, "Transport error"},
      {"Completion", 410, "Message not understood"},
      {"Completion", 411, "Address not understood"},
      {"Completion", 412, "Delete not possible"},
      {"Completion", 414, "Service not supported"},
      {"Completion", 415, "Login required"},
      {"Completion", 420, "Addressee unknown"},
      {"Completion", 421, "Addressee absent"},
      {"Completion", 422, "Addressee is diverted"},
      {"Completion", 423, "Addressee is not reachable"},
      {"Completion", 424, "Addressee diversion failed"},
      {"Completion", 430, "Deleted, too old"},
      {"Acceptance", 431, "Remotely deleted"},
      {"Completion", 999, "Unknown status"},
      {"Trying", 404, "Unknown status"},
      {"Availability", 200, "Present"},
      {"Availability", 400, "General absent"},
      {"Availability", 401, "Do not disturb"},
      {"Availability", 402, "Manual absent"},
      {"Availability", 403, "In meeting"},
      {"Availability", 404, "In storage rack"},
      {"Availability", 410, "Unknown status"},
      {"Redirection", 200, "No diversion"},
      {"Redirection", 400, "General diversion"},
      {"Redirection", 401, "Always diversion"},
      {"Redirection", 410, "Is absent"},
      {"Redirection", 402, "Unknown status"},
      {"DelivReceipt", 200, "Unknown status"},
  };
  for (const Case& c : cases) {
    // A fresh response for each row, so no type or code carries over from the one before.
    CZFWResponse response;
    ASSERT_TRUE(response.FromReceived(ResponseText(c.type, c.code))) << c.type;
    EXPECT_EQ(response.GetCode(), c.code);
    EXPECT_EQ(response.GetStatusText(), c.text) << c.type << " " << c.code;
  }
}

TEST(ZfwStatusText, TypeQueriesAndAResponseWithoutType) {
  CZFWResponse response;
  // A default response has no type and code 0, so it gives the unknown text and answers false to
  // every type query.
  EXPECT_EQ(response.GetStatusText(), "Unknown status");
  EXPECT_EQ(response.GetCode(), 0);
  EXPECT_FALSE(response.IsAcceptance() || response.IsTrying() || response.IsCompletion() ||
               response.IsRedirection() || response.IsAvailability() ||
               response.IsDelivReceipt());
  ASSERT_TRUE(response.SetTypeTrying());
  ASSERT_TRUE(response.SetCode(320));
  // The type setters switch the type in place; while the type is Trying, IsCompletion is false.
  EXPECT_TRUE(response.IsTrying());
  EXPECT_FALSE(response.IsCompletion());
  EXPECT_EQ(response.GetStatusText(), "Congestion, try again");
  ASSERT_TRUE(response.SetTypeCompletion());
  EXPECT_TRUE(response.IsCompletion());
  ASSERT_TRUE(response.SetTypeAcceptance());
  EXPECT_TRUE(response.IsAcceptance());
  // Redirection, Availability and DelivReceipt are reached here only by reading text. The member
  // pointers let one loop check each query against its own type.
  const struct {
    const char* type;
    bool (CZFWResponse::*query)();
  } received[] = {{"Redirection", &CZFWResponse::IsRedirection},
                  {"Availability", &CZFWResponse::IsAvailability},
                  {"DelivReceipt", &CZFWResponse::IsDelivReceipt}};
  for (const auto& r : received) {
    CZFWResponse other;
    ASSERT_TRUE(other.FromReceived(ResponseText(r.type, 200)));
    EXPECT_TRUE((other.*r.query)()) << r.type;
    EXPECT_FALSE(other.IsCompletion());
  }
}

// ---- Reading received text ----

TEST(ZfwFromReceived, EachKindTakesOnlyItsOwnText) {
  const std::string response = ResponseText("Completion", 200);
  CZFWRequest request;
  CZFWResponse answer;
  // A request refuses response text and a response refuses request text; both refuse empty text.
  EXPECT_FALSE(request.FromReceived(response));
  EXPECT_TRUE(answer.FromReceived(response));
  EXPECT_FALSE(answer.FromReceived(kRequest));
  EXPECT_TRUE(request.FromReceived(kRequest));
  EXPECT_FALSE(request.FromReceived(""));
  EXPECT_FALSE(answer.FromReceived(""));
  EXPECT_TRUE(request.IsRequest());
  EXPECT_FALSE(answer.IsRequest());
}

TEST(ZfwFromReceived, UnreadableTextKeepsTheObjectAndLogs) {
  // Both objects first read valid text, so the test can show that a later failed read leaves those
  // values in place.
  CZFWRequest request;
  ASSERT_TRUE(request.FromReceived(kRequest));
  CZFWResponse response;
  ASSERT_TRUE(response.FromReceived(ResponseText("Trying", 200)));
  // The log capture collects one line for each failed read, naming the function that could not
  // build the object.
  payloadtest::ServiceLog log;
  // The request text stops before its end tag and the response text has no RefId, so both reads
  // fail.
  EXPECT_FALSE(request.FromReceived("<ZFW type=\"request\"><RefId>r2</RefId>"));
  EXPECT_FALSE(response.FromReceived("<ZFW type=\"response\"><DestAddr>a</DestAddr></ZFW>"));
  EXPECT_EQ(log.Joined(),
            "0/2147483648 ZFWcreateRequestOnRecObj()\n"
            "0/2147483648 ZFWcreateResponseOnRecObj()\n");
  // RefId and type still come from the earlier successful reads.
  EXPECT_EQ(request.GetRefId(), "r1");
  EXPECT_EQ(response.GetRefId(), "r1");
  EXPECT_TRUE(response.IsTrying());
}

TEST(ZfwFromReceived, RequestFieldsAndDefaults) {
  CZFWRequest request;
  ASSERT_TRUE(request.FromReceived(kRequest));
  // User and call id come from the DestAddr attributes. OrigUser is empty because OrigSender
  // carries no user.
  EXPECT_EQ(request.GetDestUser(), "dev");
  EXPECT_EQ(request.GetDestCallId(), "c1");
  EXPECT_EQ(request.GetOrigUser(), "");
  // Each child of DelivSupp sets its own flag; Trying is not listed, so it stays false.
  EXPECT_TRUE(request.AsksAcceptance());
  EXPECT_FALSE(request.AsksTrying());
  EXPECT_TRUE(request.AsksCompletion());
  EXPECT_TRUE(request.IsLoggingTrace());
  EXPECT_FALSE(request.IsLoggingNone());
  // History indexes start at 1. An index past the count gives -1 for the status and an empty
  // string for the call id.
  EXPECT_EQ(request.GetHistoryCount(), 2);
  EXPECT_EQ(request.GetHistoryUser(1), "u1");
  EXPECT_EQ(request.GetHistoryTime(2), "24:03:05:07:08:10");
  EXPECT_EQ(request.GetHistoryStatus(1), 200);
  EXPECT_EQ(request.GetHistoryStatus(3), -1);
  EXPECT_EQ(request.GetHistoryCallId(3), "");
  vlCommonClasses::CZFWRequest fresh;
  // A default-built request has priority 3 and a non-empty RefId, but no addresses, no history and
  // no delivery flags.
  EXPECT_EQ(fresh.GetPriority(), 3);
  EXPECT_FALSE(fresh.GetRefId().empty());
  CZfwAddress address;
  EXPECT_FALSE(fresh.GetDestAddr(address));
  EXPECT_FALSE(fresh.GetRespAddr(address));
  EXPECT_FALSE(fresh.GetExclAddr(address, 1));
  EXPECT_EQ(fresh.GetHistoryCount(), 0);
  EXPECT_FALSE(fresh.AsksAcceptance());
}

// ---- Writing ----

TEST(ZfwToXml, BuiltRequestRoundTrips) {
  CZFWRequest request;
  ASSERT_TRUE(request.SetRefId("ref-7"));
  ASSERT_TRUE(request.SetDestAddr(CZfwAddress("dev@10.0.0.1/App:5000")));
  ASSERT_TRUE(request.SetOrigSender(CZfwAddress("127.0.0.1/Qvs:10138")));
  ASSERT_TRUE(request.SetRespAddr(CZfwAddress("127.0.0.1/Resp:1")));
  ASSERT_TRUE(request.SetExclAddr(CZfwAddress("10.0.0.2/X:1"), 1));
  ASSERT_TRUE(request.SetDestUser("dev"));
  ASSERT_TRUE(request.SetDestValidated(true));
  ASSERT_TRUE(request.SetOrigCallId("c2"));
  ASSERT_TRUE(request.SetOrigValidated(false));
  ASSERT_TRUE(request.SetAcceptance() && request.SetTrying() && request.SetCompletion());
  ASSERT_TRUE(request.SetPriority(1) && request.SetTTL(60) && request.SetRedirCount(4));
  ASSERT_TRUE(request.SetNotToAbsent());
  ASSERT_TRUE(request.SetLogId("log1"));
  ASSERT_TRUE(request.SetLoggingOnlyOnSuccess());
  // Priority 99 is refused. The priority is then set again so the written value is 1 whatever the
  // refused call left behind.
  EXPECT_FALSE(request.SetPriority(99));
  ASSERT_TRUE(request.SetPriority(1));
  const std::string xml = request.ToXml();
  ASSERT_FALSE(xml.empty());
  // The written text starts with a UTF-8 XML declaration, and the validated flags come out as
  // "yes" and "no".
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << xml;
  EXPECT_NE(Find(xml, "validated=\"yes\""), std::string::npos);
  EXPECT_NE(Find(xml, "validated=\"no\""), std::string::npos);

  CZFWRequest read;
  ASSERT_TRUE(read.FromReceived(xml));
  // Reading fills the delivery defaults, so the text is stable from the first read on.
  const std::string reread = read.ToXml();
  CZFWRequest again;
  ASSERT_TRUE(again.FromReceived(reread));
  EXPECT_EQ(again.ToXml(), reread);
  EXPECT_EQ(read.GetRefId(), "ref-7");
  EXPECT_EQ(read.GetPriority(), 1);
  EXPECT_EQ(read.GetLogId(), "log1");
  EXPECT_EQ(read.GetOrigCallId(), "c2");
  EXPECT_TRUE(read.IsLoggingOnlyOnSuccess());
  CZfwAddress address;
  // Exclusion addresses are indexed from 1, as history entries are.
  ASSERT_TRUE(read.GetExclAddr(address, 1));
  EXPECT_EQ(address.ToString(), "10.0.0.2/X:1");
  ASSERT_TRUE(read.GetRespAddr(address));
  EXPECT_EQ(address.ToString(), "127.0.0.1/Resp:1");
}

TEST(ZfwToXml, BuiltResponseRoundTrips) {
  CZFWResponse response;
  ASSERT_TRUE(response.SetRefId("ref-8"));
  ASSERT_TRUE(response.SetDestAddr(CZfwAddress("127.0.0.1/Qvs:10138")));
  ASSERT_TRUE(response.SetOrigSender(CZfwAddress("10.0.0.1/App:5000")));
  ASSERT_TRUE(response.SetTypeCompletion());
  ASSERT_TRUE(response.SetCode(414));
  ASSERT_TRUE(response.SetStatAddr(CZfwAddress("10.0.0.9/S:1")));
  ASSERT_TRUE(response.SetOldAddr(CZfwAddress("10.0.0.6/O:1"), 1));
  // Unlike the request, a built response writes the same text that reading it back writes, so its
  // first write is compared directly.
  const std::string xml = response.ToXml();
  CZFWResponse read;
  ASSERT_TRUE(read.FromReceived(xml)) << xml;
  EXPECT_EQ(read.ToXml(), xml);
  EXPECT_TRUE(read.IsCompletion());
  // Code 414 under Completion gives the same text as in the status table.
  EXPECT_EQ(read.GetStatusText(), "Service not supported");
  CZfwAddress address;
  ASSERT_TRUE(read.GetOrigSender(address));
  EXPECT_EQ(address.ToString(), "10.0.0.1/App:5000");
}

TEST(ZfwToXml, KeptTextCarriesWhatTheCodecDoesNotWrite) {
  // A peer's extra element and a second History travel on after the codec's
  // own elements; the codec's current values replace the kept text's.
  const std::string received =
      "<ZFW type=\"request\"><RefId>old</RefId><DestAddr>10.0.0.1/App:5000</DestAddr>"
      "<OrigSender>127.0.0.1/Qvs:10138</OrigSender>"
      "<History><DestAddr time=\"24:03:05:07:08:09\" status=\"1\">10.0.0.4/H:1</DestAddr></History>"
      "<Extra a=\"1\">x<b/></Extra>"
      "<History><DestAddr time=\"24:03:05:07:08:10\" status=\"2\">10.0.0.5/H:2</DestAddr></History>"
      "</ZFW>";
  CZFWRequest request;
  ASSERT_TRUE(request.FromReceived(received));
  // The kept text is set right after reading, so it starts out matching the parsed fields;
  // SetRefId then changes only the parsed value.
  request.SetKeptText(received);
  ASSERT_TRUE(request.SetRefId("new"));
  const std::string xml = request.ToXml();
  // "old" appears nowhere, so the kept text's RefId is dropped rather than written next to the new
  // one.
  EXPECT_EQ(Find(xml, "old"), std::string::npos) << xml;
  // The positions give the order: the first History, written by the codec, comes before the extra
  // element, which comes before the second History carried over from the kept text.
  const size_t ownHistory = Find(xml, "status=\"1\"");
  const size_t extra = Find(xml, "<Extra a=\"1\">x<b/></Extra>");
  const size_t secondHistory = Find(xml, "status=\"2\"");
  ASSERT_NE(ownHistory, std::string::npos) << xml;
  ASSERT_NE(extra, std::string::npos) << xml;
  ASSERT_NE(secondHistory, std::string::npos) << xml;
  EXPECT_LT(ownHistory, extra);
  EXPECT_LT(extra, secondHistory);
  // The first RefId in the text is the new one, and no second "</RefId>" follows it.
  EXPECT_EQ(Find(xml, "<RefId>new</RefId>"), Find(xml, "<RefId>"));
  EXPECT_EQ(xml.find("</RefId>", Find(xml, "</RefId>") + 1), std::string::npos);

  // A kept text that does not parse adds nothing.
  request.SetKeptText("<ZFW><Extra>");
  const std::string plain = request.ToXml();
  // The object's own values are still written in full.
  EXPECT_EQ(Find(plain, "Extra"), std::string::npos);
  EXPECT_NE(Find(plain, "<RefId>new</RefId>"), std::string::npos);
}

TEST(ZfwToXml, ResponseKeptTextDropsOnlyTheCodecElements) {
  const std::string received =
      "<ZFW type=\"response\"><RefId>r1</RefId><DestAddr>127.0.0.1/Qvs:10138</DestAddr>"
      "<OrigSender>10.0.0.1/App:5000</OrigSender><Note>kept</Note><DelivStat><Type>Trying</Type><Code>200</Code></DelivStat></ZFW>";
  // The Note element stands before DelivStat in the received text but is written just before the
  // closing tag, while the kept DelivStat code is dropped in favour of the new one.
  CZFWResponse response;
  ASSERT_TRUE(response.FromReceived(received));
  response.SetKeptText(received);
  ASSERT_TRUE(response.SetCode(402));
  const std::string xml = response.ToXml();
  EXPECT_NE(Find(xml, "<Note>kept</Note></ZFW>"), std::string::npos) << xml;
  EXPECT_EQ(Find(xml, "<Code>200</Code>"), std::string::npos) << xml;
  EXPECT_NE(Find(xml, "<Code>402</Code>"), std::string::npos) << xml;
}

TEST(ZfwToXml, UnwritableObjectLogsAndGivesNothing) {
  CZFWResponse response;  // no RefId, so the codec cannot write it
  payloadtest::ServiceLog log;
  // ToXml gives an empty string, and the log names the failed response build.
  EXPECT_EQ(response.ToXml(), "");
  EXPECT_NE(log.Joined().find("0/2147483648 Could not create ZFW response prot"),
            std::string::npos)
      << log.Joined();
}

// ---- Copies ----

TEST(ZfwCopy, DeepCopyWithKeptTextAndTimeStamp) {
  CZFWRequest request;
  ASSERT_TRUE(request.FromReceived(kRequest));
  // The kept text is set before copying, which shows that it travels with the copy together with
  // the time stamp.
  request.SetKeptText(kRequest);
  CZFWRequest copy(request);
  EXPECT_EQ(copy.GetTimeStamp(), request.GetTimeStamp());
  EXPECT_EQ(copy.GetKeptText(), kRequest);
  EXPECT_EQ(copy.ToXml(), request.ToXml());
  // Changing the copy's history leaves the original at 200, so the two share no history.
  ASSERT_TRUE(copy.SetHistoryStatus(500, 1));
  EXPECT_EQ(request.GetHistoryStatus(1), 200);
  CZFWRequest assigned;
  // Assignment copies as well: the result shows the copy's change and still holds the RefId read
  // from kRequest.
  assigned = copy;
  EXPECT_EQ(assigned.GetHistoryStatus(1), 500);
  EXPECT_EQ(assigned.GetRefId(), "r1");

  CZFWResponse response;
  ASSERT_TRUE(response.FromReceived(ResponseText("Completion", 200)));
  // The same independence holds for responses: the copy's new code does not reach the original.
  CZFWResponse responseCopy(response);
  ASSERT_TRUE(responseCopy.SetCode(400));
  EXPECT_EQ(response.GetCode(), 200);
  CZFWResponse responseAssigned;
  responseAssigned = responseCopy;
  EXPECT_EQ(responseAssigned.GetCode(), 400);
}

// ---- Answering ----

TEST(ZfwPrepareResponse, ChoosesTheAnswerAddress) {
  struct Case {
    const char* respAddr;  // nullptr: none
    const char* origSender;
    bool prepared;
    const char* destination;
  };
  // Each row gives an optional RespAddr element, the original sender, and the destination the
  // prepared response should get. A RespAddr that parses wins, one that does not parse falls back
  // to the original sender, and with no RespAddr the original sender is used.
  const Case cases[] = {
      {"<RespAddr>127.0.0.1/Resp:1</RespAddr>", "127.0.0.1/Qvs:10138", true, "127.0.0.1/Resp:1"},
      {"<RespAddr>:/?</RespAddr>", "127.0.0.1/Qvs:10138", true, "127.0.0.1/Qvs:10138"},
      {nullptr, "127.0.0.1/Qvs:10138", true, "127.0.0.1/Qvs:10138"},
  };
  for (const Case& c : cases) {
    const std::string text = std::string("<ZFW type=\"request\"><RefId>r9</RefId>"
                                         "<DestAddr>10.0.0.1/App:5000</DestAddr><OrigSender>") +
                             c.origSender + "</OrigSender>" + (c.respAddr ? c.respAddr : "") +
                             "</ZFW>";
    CZFWRequest request;
    ASSERT_TRUE(request.FromReceived(text)) << text;
    CZFWResponse response;
    EXPECT_EQ(request.PrepareResponse(response), c.prepared) << text;
    CZfwAddress destination;
    ASSERT_TRUE(response.GetDestAddr(destination));
    EXPECT_EQ(destination.ToString(), c.destination);
    // The response also takes over the request's RefId.
    EXPECT_EQ(response.GetRefId(), "r9");
  }
  CZFWRequest bare;  // neither address
  CZFWResponse response;
  // With neither address, PrepareResponse returns false and the response gets no destination.
  EXPECT_FALSE(bare.PrepareResponse(response));
  CZfwAddress destination;
  EXPECT_FALSE(response.GetDestAddr(destination));
}

// ---- History ----

class ZfwAppendHistory : public zmltest::FixedClock {};

// The FixedClock fixture pins the time, and the pinned value happens to equal the first entry's
// time in kRequest. AppendHistory adds an entry at index count plus 1, taking the address, call id
// and user from the request's DestAddr, the pinned time, and the given status.
TEST_F(ZfwAppendHistory, AddsThisHopAfterTheLastEntry) {
  CZFWRequest request;
  ASSERT_TRUE(request.FromReceived(kRequest));
  ASSERT_TRUE(request.AppendHistory(200));
  EXPECT_EQ(request.GetHistoryCount(), 3);
  CZfwAddress address;
  ASSERT_TRUE(request.GetHistoryDestAddr(address, 3));
  EXPECT_EQ(address.ToString(), "dev@10.0.0.1/App:5000");
  EXPECT_EQ(request.GetHistoryCallId(3), "c1");
  EXPECT_EQ(request.GetHistoryUser(3), "dev");
  EXPECT_EQ(request.GetHistoryTime(3), "24:03:05:07:08:09");
  EXPECT_EQ(request.GetHistoryStatus(3), 200);
  EXPECT_EQ(request.GetHistoryStatus(2), 0);  // the earlier entries stay as they were
  EXPECT_EQ(request.GetHistoryUser(1), "u1");
}

TEST_F(ZfwAppendHistory, NeverOverwritesAnEntryWhoseAddressDoesNotParse) {
  const std::string text =
      "<ZFW type=\"request\"><RefId>r1</RefId><DestAddr>10.0.0.1/App:5000</DestAddr>"
      "<OrigSender>127.0.0.1/Qvs:10138</OrigSender><History>"
      "<DestAddr time=\"24:03:05:07:08:09\" status=\"200\">:/?</DestAddr>"
      "<DestAddr time=\"24:03:05:07:08:10\" status=\"7\">10.0.0.5/H:2</DestAddr>"
      "</History></ZFW>";
  CZFWRequest request;
  ASSERT_TRUE(request.FromReceived(text));
  ASSERT_EQ(request.GetHistoryCount(), 0);  // the count stops at the unreadable address
  // Although the count reads 0, the append goes after the two entries already in the text instead
  // of at index 1, so both earlier statuses survive.
  ASSERT_TRUE(request.AppendHistory(410));
  EXPECT_EQ(request.GetHistoryStatus(1), 200);
  EXPECT_EQ(request.GetHistoryStatus(2), 7);
  EXPECT_EQ(request.GetHistoryStatus(3), 410);
  EXPECT_EQ(request.GetHistoryTime(3), "24:03:05:07:08:09");
}

TEST_F(ZfwAppendHistory, RequestWithoutDestinationAndAFullList) {
  CZFWRequest request;
  // A request without a destination still gets an entry with time and status, but with no address.
  ASSERT_TRUE(request.AppendHistory(100));
  EXPECT_EQ(request.GetHistoryTime(1), "24:03:05:07:08:09");
  EXPECT_EQ(request.GetHistoryStatus(1), 100);
  CZfwAddress address;
  EXPECT_FALSE(request.GetHistoryDestAddr(address, 1));
  // Entries 2 to 100 fill the list. The 101st append fails and adds no entry 101.
  for (int i = 2; i <= 100; ++i) ASSERT_TRUE(request.AppendHistory(200)) << i;
  EXPECT_FALSE(request.AppendHistory(200));  // the codec holds at most 100 entries
  EXPECT_EQ(request.GetHistoryStatus(100), 200);
  EXPECT_EQ(request.GetHistoryStatus(101), -1);
}
