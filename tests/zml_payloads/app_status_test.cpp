/*
 * Exercises the application-status payloads (log, request and response) through their C++ wrappers
 * and the procedural C functions beneath them. The tests cover setter bounds and unset markers,
 * code texts, the checks made when a log is written, element order, round trips, the checks made
 * on received text, and the lifecycle of the procedural objects. LogData and ResponseData expose
 * the procedural object and reinterpret its header as the payload's own header struct, so tests
 * can read raw fields. Most tests run under FixedClock, so the written time attribute is
 * predictable. LibraryLog captures the library's debug lines for exact comparison.
 */
#include "zml_data/AppStatusData.h"

#include <libxml/tree.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

#include "tests/zml_core/zml_test_util.h"
#include "tests/zml_payloads/payload_test_util.h"
#include "zml_data/zml_appStatusLog.h"
#include "zml_data/zml_appStatusRequest.h"
#include "zml_data/zml_appStatusResponse.h"

namespace {

using namespace vlCommonClasses;
using payloadtest::Compact;
using payloadtest::ServiceLog;
using payloadtest::WithoutDeclaration;
using zmltest::LibraryLog;
using zmltest::XmllintAccepts;

// The payloads with their procedural object in reach.
class LogData : public CAppStatusLogData {
 public:
  // Exposes the raw object so tests can call the ZMLset... functions that the wrapper does not
  // offer.
  ZMLObject* object() const { return m_pZmlObject; }
  // Casts the common header pointer to the log header. The round trip reads common.objectName
  // through it, so the common part sits inside this struct.
  ZMLAppStatLogHeader& header() const {
    return *reinterpret_cast<ZMLAppStatLogHeader*>(m_pZmlObject->header);
  }
};

class ResponseData : public CAppStatusResponseData {
 public:
  ZMLObject* object() const { return m_pZmlObject; }
  // Reads the status field of the response header; it is -1 while unset.
  int32_t appStatus() const {
    return reinterpret_cast<ZMLAppStatusResponseHeader*>(m_pZmlObject->header)->appStatus;
  }
};

// Builds a received log whose start tag begins with the "ZML" message tag the log reader requires.
// Extra attributes are spliced in after class.
std::string Log(const std::string& body, const std::string& attributes = "") {
  return "<ZML type=\"message\" class=\"applicationStatusLog\"" + attributes + ">" + body +
         "</ZML>";
}

// Holds the three elements a received or written log must have. Code 4 is the one whose text is
// "Communication".
const char kMandatory[] = "<Level>2</Level><Code>4</Code><Text>Communication</Text>";

class AppStatusTest : public zmltest::FixedClock {};

TEST(AppStatusCodes, CodeTextsWithUnknownOutsideTheTable) {
  struct Case {
    int32_t code;
    const char* text;
  };
  const Case cases[] = {
      {0, "No error"},
      {4, "Communication"},
      {5, "Internal error in application when handling ZYNTRA message"},
      {9, "Local/cached address used for ZYNTRA message"},
      {14, "Security"},
      {15, "Unknown"},
      {999, "Unknown"},
      {-1, "Unknown"},
      {INT_MIN, "Unknown"},
      {INT_MAX, "Unknown"},
  };
  // Codes in the table get their text. 15 is already outside it, and negatives and both int
  // extremes map to "Unknown".
  for (const Case& c : cases) EXPECT_STREQ(ZMLcodeText(c.code), c.text) << c.code;
}

// SetCode accepts 0 to 999 and also overwrites Text with the code's text, so 15 and 999 give
// "Unknown". A refused code leaves 1000 (the unset marker) in the header and the earlier text
// untouched.
TEST_F(AppStatusTest, SetCodeSetsTheCodeText) {
  struct Case {
    int code;
    bool result;
    int32_t storedCode;
    const char* text;
  };
  const Case cases[] = {
      {4, true, 4, "Communication"},
      {15, true, 15, "Unknown"},
      {999, true, 999, "Unknown"},
      {1000, false, 1000, "before"},  // unset; the text stays
      {-1, false, 1000, "before"},
  };
  // Uses a fresh LogData per case, so one case's text cannot leak into the next.
  for (const Case& c : cases) {
    LogData log;
    ASSERT_TRUE(log.SetText("before"));
    EXPECT_EQ(log.SetCode(c.code), c.result) << c.code;
    EXPECT_EQ(log.header().code, c.storedCode) << c.code;
    EXPECT_STREQ(log.header().text, c.text) << c.code;
  }
}

// Level accepts 0 to 9. 10 is refused and stores 255, which GetLevel reports as 3. Code is set
// first, so the failed write is caused by the level alone.
TEST_F(AppStatusTest, LevelOutsideItsRangeIsUnsetAndCannotBeWritten) {
  LogData log;
  EXPECT_EQ(log.GetLevel(), 3);  // unset
  EXPECT_TRUE(log.SetLevel(9));
  EXPECT_EQ(log.GetLevel(), 9);
  EXPECT_TRUE(log.SetLevel(0));
  EXPECT_EQ(log.GetLevel(), 0);
  ASSERT_TRUE(log.SetCode(4));
  EXPECT_FALSE(log.SetLevel(10));
  EXPECT_EQ(log.header().level, 255);
  EXPECT_EQ(log.GetLevel(), 3);
  // The captures start only after the setters, so only the lines from ToString are compared.
  LibraryLog library;
  ServiceLog service;
  // Writing fails with an empty string, because the mandatory Level is unset.
  EXPECT_EQ(log.ToString(), "");
  library.ExpectOnly("Error in content: Level");
  EXPECT_EQ(service.Joined(), "0/2147483648 ZMLcreateAppStatLogProt()\n");
}

// Each case leaves exactly one mandatory field unset. The single library line names that field.
TEST_F(AppStatusTest, MissingMandatoryContentFailsTheWrite) {
  struct Case {
    int level;
    int code;
    const char* text;
    const char* line;
  };
  const Case cases[] = {
      {-1, 4, "t", "Error in content: Level"},
      {1, -1, "t", "Error in content: Code"},
      {1, 4, "", "Error in content: Text"},
  };
  for (const Case& c : cases) {
    LogData log;
    log.SetLevel(c.level);
    log.SetCode(c.code);
    // Goes through the procedural setter because SetCode has already filled Text with the code's
    // text; an empty string clears it again.
    ZMLsetAppStatLogText(log.object(), c.text);
    LibraryLog library;
    EXPECT_EQ(log.ToString(), "");
    library.ExpectOnly(c.line);
  }
}

// SetInfo formats printf-style. The 300-character result keeps its first 255 characters, and an
// empty result returns false.
TEST_F(AppStatusTest, SetInfoFormatsAndCutsAt255) {
  LogData log;
  EXPECT_TRUE(log.SetInfo("%s-%d", "port", 3));
  EXPECT_EQ(log.GetInfo(), "port-3");
  EXPECT_TRUE(log.SetInfo("%s", std::string(300, 'x').c_str()));
  EXPECT_EQ(log.GetInfo(), std::string(255, 'x'));
  EXPECT_FALSE(log.SetInfo("%s", ""));
  EXPECT_EQ(log.GetInfo(), "");  // an empty result clears the info
}

// AppSpec appears only when Type, Code, Data or Info is set. A lone InfoText is not written, but
// it is written next to a Code. Output order is always Type, Code, Text, Data, Info, whatever the
// call order. The info's non-ASCII byte comes out as its two-byte UTF-8 form.
TEST_F(AppStatusTest, AppSpecIsWrittenOnlyForItsOwnParts) {
  struct Case {
    void (*fill)(ZMLObject*);
    const char* appSpec;  // "" = none written
  };
  const Case cases[] = {
      {[](ZMLObject*) {}, ""},
      {[](ZMLObject* o) { ZMLsetAppStatLogInfoText(o, "alone"); }, ""},
      {[](ZMLObject* o) { ZMLsetAppStatLogInfo(o, "i\xE9"); },
       "<AppSpec><Info>i\xC3\xA9</Info></AppSpec>"},
      {[](ZMLObject* o) { ZMLsetAppStatLogInfoType(o, 0); }, "<AppSpec><Type>0</Type></AppSpec>"},
      {[](ZMLObject* o) {
         ZMLsetAppStatLogInfoCode(o, "E1");
         ZMLsetAppStatLogInfoText(o, "t");
       },
       "<AppSpec><Code>E1</Code><Text>t</Text></AppSpec>"},
      {[](ZMLObject* o) {
         ZMLsetAppStatLogInfoData(o, "d");
         ZMLsetAppStatLogInfoType(o, 999);
         ZMLsetAppStatLogInfoCode(o, "c");
         ZMLsetAppStatLogInfoText(o, "t");
         ZMLsetAppStatLogInfo(o, "i");
       },
       "<AppSpec><Type>999</Type><Code>c</Code><Text>t</Text><Data>d</Data><Info>i</Info>"
       "</AppSpec>"},
  };
  for (const Case& c : cases) {
    LogData log;
    // Level 1 and Code 0 satisfy the mandatory content (SetCode also fills Text), so each write
    // succeeds and only AppSpec varies.
    log.SetLevel(1);
    log.SetCode(0);
    c.fill(log.object());
    const std::string text = log.ToString();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(Compact(text, "AppSpec"), c.appSpec);
    EXPECT_TRUE(XmllintAccepts(text)) << text;
  }
}

// The id and SeqNo attributes are uppercase hex. With no SetTime, the time attribute comes from
// the fixed clock and differs from the Time element. Persistent 7 becomes a bare <Persistent/>.
// Text is the code's text, and the host name's byte is converted to UTF-8.
TEST_F(AppStatusTest, WrittenLogInElementOrder) {
  LogData log;
  log.SetId(0xab);
  log.SetSeqNo(0x1f);
  ZMLsetAppStatLogTime(log.object(), "24:01:02:03:04:05");
  ZMLsetAppStatLogAppName(log.object(), "TRVSerialGtw");
  ZMLsetAppStatLogAppAddr(log.object(), "@127.0.0.1/TRV");
  ZMLsetAppStatLogHostName(log.object(), "h\xF6st");
  ZMLsetAppStatLogPackageName(log.object(), "pkg");
  log.SetLevel(2);
  log.SetCode(4);
  ZMLsetAppStatLogPersistent(log.object(), 7);
  EXPECT_EQ(log.ToString(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<ZML type=\"message\" class=\"applicationStatusLog\" id=\"AB\" SeqNo=\"1F\" "
            "time=\"24:03:05:07:08:09\"><Time>24:01:02:03:04:05</Time>"
            "<AppName>TRVSerialGtw</AppName><AppAddr>@127.0.0.1/TRV</AppAddr>"
            "<HostName>h\xC3\xB6st</HostName><PackageName>pkg</PackageName><Level>2</Level>"
            "<Code>4</Code><Persistent/><Text>Communication</Text></ZML>\n");
}

// Every string field is filled to its maximum, so truncation on write or read would show up.
TEST_F(AppStatusTest, LogRoundTripKeepsEveryField) {
  LogData log;
  log.SetId(0x1234);
  log.SetSeqNo(9);
  ASSERT_TRUE(log.SetTime("24:12:31:23:59:58"));
  ZMLsetAppStatLogTime(log.object(), "24:01:02:03:04:05");
  ZMLsetAppStatLogAppName(log.object(), std::string(50, 'n').c_str());
  ZMLsetAppStatLogAppAddr(log.object(), std::string(255, 'a').c_str());
  ZMLsetAppStatLogHostName(log.object(), "host");
  ZMLsetAppStatLogPackageName(log.object(), std::string(100, 'p').c_str());
  log.SetLevel(9);
  log.SetCode(14);
  ZMLsetAppStatLogPersistent(log.object(), 1);
  ZMLsetAppStatLogText(log.object(), std::string(255, '\xE9').c_str());
  ZMLsetAppStatLogInfoType(log.object(), 12);
  ZMLsetAppStatLogInfoData(log.object(), "data & <x>");
  ZMLsetAppStatLogInfoCode(log.object(), std::string(32, 'c').c_str());
  ZMLsetAppStatLogInfoText(log.object(), "text");
  // Every character needs two bytes in UTF-8: 510 bytes in the XML.
  ZMLsetAppStatLogInfo(log.object(), std::string(255, '\xFC').c_str());
  const std::string text = log.ToString();
  ASSERT_FALSE(text.empty());
  EXPECT_TRUE(XmllintAccepts(text)) << text;

  LogData read;
  // Strips the declaration, because the log reader refuses text that does not begin with the ZML
  // start tag. keepText makes GetData return that exact text.
  ASSERT_TRUE(read.convertFromZML(WithoutDeclaration(text), true));
  EXPECT_EQ(read.GetId(), 0x1234u);
  EXPECT_EQ(read.GetSeqNo(), 9u);
  EXPECT_EQ(read.GetTime(), "24:12:31:23:59:58");
  EXPECT_EQ(read.GetClassName(), "applicationStatusLog");
  EXPECT_EQ(read.GetData(), WithoutDeclaration(text));
  // The memcmp spans from appName to the end of the header, covering every log-specific field,
  // including padding left by the setters.
  const ZMLAppStatLogHeader& a = log.header();
  const ZMLAppStatLogHeader& b = read.header();
  EXPECT_STREQ(a.common.objectName, "appStatusLog");
  EXPECT_STREQ(b.common.objectName, "appStatusLog");
  // Every own field, byte for byte.
  EXPECT_EQ(std::memcmp(&a.appName, &b.appName,
                        sizeof(ZMLAppStatLogHeader) - offsetof(ZMLAppStatLogHeader, appName)),
            0);
  EXPECT_EQ(read.GetInfo(), std::string(255, '\xFC'));
  // 9, the top of the level range, survives the round trip.
  EXPECT_EQ(read.GetLevel(), 9);
}

// Element names match regardless of case. Level 10, Type 1000 and a 511-byte Info are rejected. An
// unconvertible info only drops the info. A declaration first or type "notify" is refused without
// a log line. Leading whitespace, a tab, "MESSAGE" and a missing class are all accepted.
// Unterminated XML logs "Error in XML".
TEST_F(AppStatusTest, ReceivedLogIsCheckedAsTheRulesSay) {
  struct Case {
    std::string text;
    bool accepted;
    const char* line;  // the library's one line, "" for none
  };
  const Case cases[] = {
      {Log(kMandatory), true, ""},
      {Log("<Code>4</Code><Text>t</Text>"), false, "Mandatory content does not exist: Level"},
      {Log("<Level>2</Level><Text>t</Text>"), false, "Mandatory content does not exist: Code"},
      {Log("<Level>2</Level><Code>4</Code>"), false, "Mandatory content does not exist: Text"},
      {Log("<Level>10</Level><Code>4</Code><Text>t</Text>"), false, "Error in xml content: Level"},
      {Log("<level>2</level><CODE>4</CODE><text>t</text>"), true, ""},
      {Log(std::string(kMandatory) + "<AppSpec><Type>1000</Type></AppSpec>"), false,
       "Error in xml content: Type"},
      {Log(std::string(kMandatory) + "<AppSpec><Info>" + std::string(511, 'i') +
           "</Info></AppSpec>"),
       false, "Error in xml content: Info"},
      // An info beyond Latin-1 is dropped; the log stands.
      {Log(std::string(kMandatory) + "<AppSpec><Info>\xE2\x82\xAC</Info></AppSpec>"), true,
       "Error in UTF-8: Info"},
      // Only a text that begins with the "ZML" start tag of a message.
      {"<?xml version=\"1.0\"?>" + Log(kMandatory), false, ""},
      {"<ZML type=\"notify\" class=\"applicationStatusLog\">" + std::string(kMandatory) + "</ZML>",
       false, ""},
      {"  <ZML\ttype=\"MESSAGE\">" + std::string(kMandatory) + "</ZML>", true, ""},
      {"<ZML type=\"message\">", false, "Error in XML"},
  };
  for (const Case& c : cases) {
    // The capture is created before the payload, so lines from construction and from parsing both
    // count towards the single expected line.
    LibraryLog library;
    LogData log;
    EXPECT_EQ(log.convertFromZML(c.text, false), c.accepted) << c.text;
    library.ExpectOnly(c.line);
  }
}

// On receipt, a too-long Text is cut to 255 characters rather than rejected, unlike Info. Code
// 999, the maximum, is kept, and a bare <Persistent/> reads as 1.
TEST_F(AppStatusTest, ReceivedLogValues) {
  LogData log;
  ASSERT_TRUE(log.convertFromZML(
      Log("<Time>24:01:02:03:04:05:99</Time><Level>0</Level><Code>999</Code><Persistent/>"
          "<Text>" + std::string(300, 't') + "</Text><AppSpec><Code>E</Code></AppSpec>"),
      false));
  const ZMLAppStatLogHeader& h = log.header();
  EXPECT_STREQ(h.time, "24:01:02:03:04:05");  // a longer text is cut to its maximum
  EXPECT_EQ(h.level, 0);
  EXPECT_EQ(h.code, 999);
  EXPECT_EQ(h.persistent, 1);
  EXPECT_EQ(std::string(h.text), std::string(255, 't'));
  // AppSpec carried only a Code, so the info type keeps its unset value -1.
  EXPECT_EQ(h.infoType, -1);
  EXPECT_STREQ(h.infoCode, "E");
  EXPECT_EQ(log.GetData(), log.ToString());  // nothing kept
}

// The response status accepts 0 and 200, while 1000 and -2 are refused. A refusal of an unset
// status leaves -1.
TEST_F(AppStatusTest, ResponseStatus) {
  ResponseData response;
  EXPECT_EQ(response.appStatus(), -1);
  // A fresh response writes neither id nor SeqNo attributes, and no AppStatus element while the
  // status is -1.
  EXPECT_EQ(Compact(response.ToString(), "ZML"),
            "<ZML type=\"message\" class=\"applicationStatusResponse\" "
            "time=\"24:03:05:07:08:09\"/>");
  EXPECT_FALSE(response.SetAppStatus(1000));
  EXPECT_EQ(response.appStatus(), -1);
  EXPECT_FALSE(response.SetAppStatus(-2));
  EXPECT_TRUE(response.SetAppStatus(0));
  EXPECT_TRUE(response.SetAppStatus(200));
  response.SetId(0x5);
  const std::string text = response.ToString();
  EXPECT_EQ(Compact(text, "AppStatus"), "<AppStatus>200</AppStatus>");
  EXPECT_TRUE(XmllintAccepts(text)) << text;

  // Round trip; the declaration is no obstacle to the response reader.
  ResponseData read;
  ASSERT_TRUE(read.convertFromZML(text, false));
  EXPECT_EQ(read.appStatus(), 200);
  EXPECT_EQ(read.GetId(), 5u);
  EXPECT_EQ(read.GetClassName(), "applicationStatusResponse");

  struct Case {
    const char* body;
    bool accepted;
    int32_t status;
  };
  const Case cases[] = {
      {"", true, -1},
      {"<AppStatus>999</AppStatus>", true, 999},
      {"<AppStatus>1000</AppStatus>", false, 0},
      {"<AppStatus>-1</AppStatus>", false, 0},
      {"<AppStatus/>", true, -1},
  };
  // Refused bodies stop after the result check; their status column is not read.
  for (const Case& c : cases) {
    ResponseData r;
    const bool ok = r.convertFromZML(
        std::string("<ZML type=\"message\" class=\"applicationStatusResponse\">") + c.body +
            "</ZML>",
        false);
    EXPECT_EQ(ok, c.accepted) << c.body;
    if (ok) {
      EXPECT_EQ(r.appStatus(), c.status) << c.body;
    }
  }
}

// The constructor parses the text. With keepText true, GetData returns it verbatim, while ToString
// rewrites it with a declaration and a trailing newline. The request reader accepts that
// declaration when parsing again.
TEST_F(AppStatusTest, RequestFromText) {
  const std::string text =
      "<ZML type=\"message\" class=\"applicationStatusRequest\" id=\"1F\" SeqNo=\"2\" "
      "time=\"24:01:02:03:04:05\"/>";
  CAppStatusRequestData request(text, true);
  EXPECT_EQ(request.GetId(), 0x1fu);
  EXPECT_EQ(request.GetSeqNo(), 2u);
  EXPECT_EQ(request.GetTime(), "24:01:02:03:04:05");
  EXPECT_EQ(request.GetClassName(), "applicationStatusRequest");
  EXPECT_EQ(request.GetData(), text);
  EXPECT_EQ(request.ToString(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<ZML type=\"message\" class=\"applicationStatusRequest\" id=\"1F\" SeqNo=\"2\" "
            "time=\"24:01:02:03:04:05\"/>\n");
  const CAppStatusRequestData again(request.ToString(), false);
  EXPECT_EQ(again.GetId(), 0x1fu);
  EXPECT_TRUE(XmllintAccepts(request.ToString()));

  // Each unparsable text, including the empty one, makes the constructor throw runtime_error
  // "convertFromZML()" after the library logs "Error in XML".
  for (const char* bad : {"", "<ZML", "not xml"}) {
    LibraryLog library;
    try {
      CAppStatusRequestData refused(bad, false);
      ADD_FAILURE() << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "convertFromZML()");
    }
    library.ExpectOnly("Error in XML");
  }
  EXPECT_TRUE(CAppStatusRequestData::IsClass("applicationStatusRequest"));
  // IsClass needs the exact, case-sensitive class name: a trailing space, a capital letter,
  // another class or an empty string all fail.
  for (const char* other : {"applicationStatusRequest ", "ApplicationStatusRequest",
                            "applicationStatusResponse", ""})
    EXPECT_FALSE(CAppStatusRequestData::IsClass(other)) << other;
}

// Each kind of object carries its own tag and objectName. The setters, writers and destroyers
// called here check the tag and return 0 or nullptr for null or another kind's object, leaving it
// alone, so request stays non-null after the wrong destroy.
TEST(AppStatusProcedural, ObjectsRefuseForeignTagsAndNulls) {
  ZMLObject* request = ZMLcreateAppStatusRequestObj();
  ZMLObject* response = ZMLcreateAppStatusResponseObj();
  ZMLObject* log = ZMLcreateAppStatLogObj();
  ZMLObject* bare = ZMLcreateHeaderObj();
  ASSERT_TRUE(request && response && log && bare);
  EXPECT_STREQ(request->tag, "!ZMLAPPSTAREQ!");
  EXPECT_STREQ(response->tag, "!ZMLAPPSTARESP!");
  EXPECT_STREQ(log->tag, "!ZMLAPPLOG!");
  EXPECT_STREQ(request->header->objectName, "appStatusReq");
  EXPECT_STREQ(response->header->objectName, "appStatusResp");
  EXPECT_STREQ(log->header->objectName, "appStatusLog");

  EXPECT_EQ(ZMLsetAppStatus(log, 1), 0);
  EXPECT_EQ(ZMLsetAppStatus(nullptr, 1), 0);
  EXPECT_EQ(ZMLsetAppStatLogLevel(response, 1), 0);
  EXPECT_EQ(ZMLsetAppStatLogText(request, "t"), 0);
  EXPECT_EQ(ZMLsetAppStatLogPersistent(bare, 1), 0);
  EXPECT_EQ(ZMLcreateAppStatLogProt(response, nullptr), nullptr);
  EXPECT_EQ(ZMLcreateAppStatusRequestProt(log, nullptr), nullptr);
  EXPECT_EQ(ZMLdestroyAppStatLogObj(&request), 0);
  EXPECT_EQ(ZMLdestroyAppStatusRequestObj(&bare), 0);
  EXPECT_NE(request, nullptr);
  EXPECT_EQ(ZMLdestroyAppStatLogObj(nullptr), 0);

  // The written document can go to the caller.
  ZMLsetAppStatus(response, 3);
  xmlDocPtr doc = nullptr;
  // Passing a doc pointer hands the written xmlDoc to the caller, who must free it. The text is
  // released with the matching destroy function, which returns 1 and nulls the pointer.
  char* text = ZMLcreateAppStatusResponseProt(response, &doc);
  ASSERT_NE(text, nullptr);
  ASSERT_NE(doc, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(xmlDocGetRootElement(doc)->name), "ZML");
  xmlFreeDoc(doc);
  EXPECT_EQ(ZMLdestroyAppStatusResponseProt(&text), 1);
  EXPECT_EQ(text, nullptr);

  EXPECT_EQ(ZMLdestroyAppStatusRequestObj(&request), 1);
  EXPECT_EQ(request, nullptr);
  EXPECT_EQ(ZMLdestroyAppStatusResponseObj(&response), 1);
  EXPECT_EQ(ZMLdestroyAppStatLogObj(&log), 1);
  EXPECT_EQ(ZMLdestroyHeaderObj(&bare), 1);
}

// Each string setter accepts 1 to its maximum in characters. Null returns 0 and changes nothing,
// while one character too many or an empty string returns 0 and clears the field. A time must be
// exactly the 17-character form, and a refused time is cleared.
TEST(AppStatusProcedural, LogSettersFollowTheirBounds) {
  ZMLObject* log = ZMLcreateAppStatLogObj();
  auto* h = reinterpret_cast<ZMLAppStatLogHeader*>(log->header);
  struct Case {
    int (*set)(ZMLObject*, const char*);
    char* field;
    size_t maximum;
  };
  const Case cases[] = {
      {&ZMLsetAppStatLogAppName, h->appName, 50},
      {&ZMLsetAppStatLogAppAddr, h->appAddr, 255},
      {&ZMLsetAppStatLogHostName, h->hostName, 50},
      {&ZMLsetAppStatLogPackageName, h->packageName, 100},
      {&ZMLsetAppStatLogText, h->text, 255},
      {&ZMLsetAppStatLogInfoData, h->infoData, 255},
      {&ZMLsetAppStatLogInfoCode, h->infoCode, 32},
      {&ZMLsetAppStatLogInfoText, h->infoText, 255},
      {&ZMLsetAppStatLogInfo, h->info, 255},
  };
  for (const Case& c : cases) {
    const std::string longest(c.maximum, 'x');
    EXPECT_EQ(c.set(log, longest.c_str()), 1);
    EXPECT_EQ(std::string(c.field), longest);
    EXPECT_EQ(c.set(log, nullptr), 0);  // changes nothing
    EXPECT_EQ(std::string(c.field), longest);
    EXPECT_EQ(c.set(log, (longest + "x").c_str()), 0);  // clears
    EXPECT_STREQ(c.field, "");
    EXPECT_EQ(c.set(log, "y"), 1);
    EXPECT_EQ(c.set(log, ""), 0);  // below the minimum of 1
    EXPECT_STREQ(c.field, "");
  }
  EXPECT_EQ(ZMLsetAppStatLogTime(log, "24:01:02:03:04:05"), 1);
  EXPECT_EQ(ZMLsetAppStatLogTime(log, "24:01:02:03:04:0"), 0);
  EXPECT_STREQ(h->time, "");
  EXPECT_EQ(ZMLsetAppStatLogTime(log, "24:01:02:03:04:05:"), 0);

  struct Number {
    int (*set)(ZMLObject*, int32_t);
    // The pointer-to-member lets one loop check all three integer fields against their own unset
    // markers: 255, 1000 and -1.
    int32_t ZMLAppStatLogHeader::*field;
    int32_t maximum;
    int32_t unset;
  };
  const Number numbers[] = {
      {&ZMLsetAppStatLogLevel, &ZMLAppStatLogHeader::level, 9, 255},
      {&ZMLsetAppStatLogCode, &ZMLAppStatLogHeader::code, 999, 1000},
      {&ZMLsetAppStatLogInfoType, &ZMLAppStatLogHeader::infoType, 999, -1},
  };
  // 0 to maximum is accepted. Anything above, or -1, returns 0 and stores the field's unset
  // marker.
  for (const Number& n : numbers) {
    EXPECT_EQ(n.set(log, n.maximum), 1);
    EXPECT_EQ(h->*n.field, n.maximum);
    EXPECT_EQ(n.set(log, n.maximum + 1), 0);
    EXPECT_EQ(h->*n.field, n.unset);
    EXPECT_EQ(n.set(log, 0), 1);
    EXPECT_EQ(n.set(log, -1), 0);
    EXPECT_EQ(h->*n.field, n.unset);
  }
  // Any nonzero value is stored as 1 and returns 1; zero stores 0 and returns 0.
  EXPECT_EQ(ZMLsetAppStatLogPersistent(log, 5), 1);
  EXPECT_EQ(h->persistent, 1);
  EXPECT_EQ(ZMLsetAppStatLogPersistent(log, 0), 0);
  EXPECT_EQ(h->persistent, 0);

  int32_t level = 0;
  // Getters return 0 while the field is unset and 1 once a value is copied out.
  EXPECT_EQ(ZMLgetAppStatLogLevel(log, &level), 0);  // unset
  ZMLsetAppStatLogLevel(log, 4);
  EXPECT_EQ(ZMLgetAppStatLogLevel(log, &level), 1);
  EXPECT_EQ(level, 4);
  const char* info = nullptr;
  ZMLsetAppStatLogInfo(log, "i");
  EXPECT_EQ(ZMLgetAppStatLogInfo(log, &info), 1);
  EXPECT_STREQ(info, "i");
  ZMLdestroyAppStatLogObj(&log);
}

// OnRec builds a log object from received text. Flag 1 copies the text into keptText, and a doc
// pointer receives the parsed document, which the caller frees.
TEST(AppStatusProcedural, ReceivedTextIsKeptAndTheDocumentHandedOver) {
  const char text[] =
      "<ZML type=\"message\" class=\"applicationStatusLog\"><Level>1</Level><Code>2</Code>"
      "<Text>t</Text></ZML>";
  xmlDocPtr doc = nullptr;
  ZMLObject* kept = ZMLcreateAppStatLogOnRecObj(text, 1, &doc);
  ASSERT_NE(kept, nullptr);
  ASSERT_NE(doc, nullptr);
  EXPECT_STREQ(kept->keptText, text);
  xmlFreeDoc(doc);
  ZMLdestroyAppStatLogObj(&kept);
  ZMLObject* plain = ZMLcreateAppStatLogOnRecObj(text, 0, nullptr);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->keptText, nullptr);
  ZMLdestroyAppStatLogObj(&plain);
  EXPECT_EQ(ZMLcreateAppStatLogOnRecObj(nullptr, 0, nullptr), nullptr);
  // Presets a non-null value so the test can see that a failed parse overwrites the out-parameter
  // with nullptr.
  doc = reinterpret_cast<xmlDocPtr>(1);
  EXPECT_EQ(ZMLcreateAppStatusRequestOnRecObj("<x", 0, &doc), nullptr);
  EXPECT_EQ(doc, nullptr);
}

}  // namespace
