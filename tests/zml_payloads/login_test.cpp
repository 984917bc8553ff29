/*
 * Checks CLoginData, a Login payload that its constructor reads from text and ToString writes. Any
 * refusal on reading throws std::runtime_error with the text "convertFromZML()", so Accepted
 * reduces each case to yes or no. Writing throws nothing but gives an empty text when a member is
 * outside its limits. FullLogin and ExpectEqualMembers let a fully filled login be written, read
 * back and compared member by member, and one exact text pins the writer's element order. Some
 * names and values are matched in any letter case and others exactly, as the tables record.
 */
#include "zml_data/LoginData.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tests/zml_core/zml_test_util.h"
#include "tests/zml_payloads/payload_test_util.h"

namespace {

using namespace vlCommonClasses;
using payloadtest::Compact;
using payloadtest::ServiceLog;
using zmltest::XmllintAccepts;

// An Action element is appended to every body because a Login without a non-empty Action is
// refused.
std::string Login(const std::string& body, const std::string& rootAttributes = "") {
  return "<ZML type=\"message\" class=\"Login\"" + rootAttributes + ">" + body +
         "<Action>Login</Action></ZML>";
}

// True when the text reads as a Login; a refusal must be "convertFromZML()".
bool Accepted(const std::string& text) {
  try {
    CLoginData login(text, false);
    return true;
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "convertFromZML()");
    return false;
  }
}

// Compares the id, the sequence number and every public member; the time and the kept text are not
// part of it.
void ExpectEqualMembers(const CLoginData& a, const CLoginData& b) {
  EXPECT_EQ(a.GetId(), b.GetId());
  EXPECT_EQ(a.GetSeqNo(), b.GetSeqNo());
  EXPECT_EQ(a.appName, b.appName);
  EXPECT_EQ(a.appVersion, b.appVersion);
  EXPECT_EQ(a.bootVersion, b.bootVersion);
  EXPECT_EQ(a.paramVersion, b.paramVersion);
  EXPECT_EQ(a.userId, b.userId);
  EXPECT_EQ(a.readOnly, b.readOnly);
  EXPECT_EQ(a.password, b.password);
  EXPECT_EQ(a.action, b.action);
  EXPECT_EQ(a.deviceSpecId, b.deviceSpecId);
  EXPECT_EQ(a.info, b.info);
  EXPECT_EQ(a.family, b.family);
  EXPECT_EQ(a.deviceType, b.deviceType);
  EXPECT_EQ(a.brandId, b.brandId);
  EXPECT_EQ(a.deviceSpecType, b.deviceSpecType);
  EXPECT_EQ(a.reloginTimeout, b.reloginTimeout);
  EXPECT_EQ(a.previousIpAddress, b.previousIpAddress);
  EXPECT_EQ(a.serialNumber, b.serialNumber);
  EXPECT_EQ(a.ipAddress, b.ipAddress);
  EXPECT_EQ(a.ipAddressSource, b.ipAddressSource);
  EXPECT_EQ(a.messagingId, b.messagingId);
  EXPECT_EQ(a.shared, b.shared);
  EXPECT_EQ(a.definitionFileId, b.definitionFileId);
  EXPECT_EQ(a.fileItemsId, b.fileItemsId);
  EXPECT_EQ(a.deviceManagementDisabled, b.deviceManagementDisabled);
  EXPECT_EQ(a.state, b.state);
}

// Attribute names match in any letter case. A value at or above its maximum length is dropped
// silently rather than refused: family and brandId keep 9 and 19 characters but become empty at 10
// and 20.
TEST(LoginData, AppNameAttributesAreTakenOnlyBelowTheirMaximum) {
  struct Case {
    const char* attributes;
    const char* family;
    const char* deviceType;
    const char* brandId;
  };
  const Case cases[] = {
      {" deviceType=\"57xK\"", "", "57xK", ""},
      {" deviceType=\"R410K\"", "", "", ""},  // 5 characters: the maximum reads as empty
      {" family=\"123456789\" brandId=\"1234567890123456789\"", "123456789", "",
       "1234567890123456789"},
      {" family=\"1234567890\" brandId=\"12345678901234567890\"", "", "", ""},
      {" FAMILY=\"pager\" devicetype=\"57x\"", "pager", "57x", ""},
      // Taken unconverted, as received.
      {" brandId=\"\xC3\xA9\"", "", "", "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    const CLoginData login(Login(std::string("<AppName") + c.attributes + ">TRV</AppName>"),
                           false);
    EXPECT_EQ(login.appName, "TRV");
    EXPECT_EQ(login.family, c.family) << c.attributes;
    EXPECT_EQ(login.deviceType, c.deviceType) << c.attributes;
    EXPECT_EQ(login.brandId, c.brandId) << c.attributes;
  }
}

// access="readonly" matches in any letter case but not with a trailing blank. IPAddress source
// values and Shared values must match exactly, while the Shared element name itself is found in
// any case.
TEST(LoginData, AttributeTablesAreMatchedAsTheRulesSay) {
  struct Case {
    const char* body;
    bool readOnly;
    int source;
    int shared;
  };
  const Case cases[] = {
      {"<UserID access=\"readonly\">u</UserID>", true, kLoginSourceNone, kLoginSharedNone},
      {"<UserID access=\"READONLY\">u</UserID>", true, kLoginSourceNone, kLoginSharedNone},
      {"<UserID access=\"readonly \">u</UserID>", false, kLoginSourceNone, kLoginSharedNone},
      {"<UserID access=\"write\">u</UserID>", false, kLoginSourceNone, kLoginSharedNone},
      {"<IPAddress source=\"DECTMaster\">10.0.0.1</IPAddress>", false, kLoginSourceDectMaster,
       kLoginSharedNone},
      {"<IPAddress source=\"dectmaster\">10.0.0.1</IPAddress>", false, kLoginSourceNone,
       kLoginSharedNone},
      {"<Shared>Device</Shared>", false, kLoginSourceNone, kLoginSharedDevice},
      {"<Shared>LimitedDevice</Shared>", false, kLoginSourceNone, kLoginSharedLimitedDevice},
      {"<shared>User</shared>", false, kLoginSourceNone, kLoginSharedUser},
      {"<Shared>user</Shared>", false, kLoginSourceNone, kLoginSharedNone},
      {"<Shared></Shared>", false, kLoginSourceNone, kLoginSharedNone},
      // A "Shared" that cannot be read is ignored, not an error.
      {"<Shared>\xE2\x82\xAC</Shared>", false, kLoginSourceNone, kLoginSharedNone},
  };
  for (const Case& c : cases) {
    const CLoginData login(Login(c.body), false);
    EXPECT_EQ(login.IsReadOnly(), c.readOnly) << c.body;
    EXPECT_EQ(login.ipAddressSource, c.source) << c.body;
    EXPECT_EQ(login.GetShared(), c.shared) << c.body;
  }
}

// ReloginTimeout must be 1 to 7200, IPAddress at least 7 characters and Info at most 1000. Latin-1
// elements refuse invalid UTF-8 and characters beyond Latin-1, an unreadable State is accepted,
// and the Action element name matches in any case.
TEST(LoginData, ReceivedLimits) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const std::string plain = "<ZML type=\"message\" class=\"Login\">";
  const Case cases[] = {
      {Login("<ReloginTimeout>7200</ReloginTimeout>"), true},
      {Login("<ReloginTimeout>7201</ReloginTimeout>"), false},
      {Login("<ReloginTimeout>0</ReloginTimeout>"), false},
      {Login("<IPAddress>1.2.3.4</IPAddress>"), true},
      {Login("<IPAddress>1.2.34</IPAddress>"), false},  // 6 characters
      {Login("<PreviousIPAddress>255.255.255.255</PreviousIPAddress>"), true},
      {Login("<Info>" + std::string(1000, 'i') + "</Info>"), true},
      {Login("<Info>" + std::string(1001, 'i') + "</Info>"), false},
      {Login("<AppName>T\xFF</AppName>"), false},  // invalid UTF-8 in a Latin-1 text
      {Login("<SerialNumber>\xE2\x82\xAC</SerialNumber>"), false},  // beyond Latin-1
      {Login("<State>zz</State>"), true},
      {plain + "</ZML>", false},                      // no Action
      {plain + "<Action/></ZML>", false},             // an empty Action
      {plain + "<action>Refresh</action></ZML>", true},  // any letter case
      {"<ZML", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Accepted(c.text), c.accepted) << c.text;
}

TEST(LoginData, ReceivedValues) {
  // The upper-case ID attribute is read as the id, and SeqNo is read as hex; the time attribute is
  // not kept by this class.
  const CLoginData login(
      "<ZML type=\"message\" class=\"Login\" ID=\"1a2B\" SeqNo=\"ff\" time=\"24:03:05:07:08:09\">"
      "<Action>" + std::string(20, 'a') + "</Action>"
      "<ReloginTimeout>300</ReloginTimeout><State>1F</State>"
      "<DeviceManagementDisabled/><Info>\xE2\x82\xAC</Info></ZML>",
      false);
  EXPECT_EQ(login.GetAction(), std::string(15, 'a'));  // a longer text is cut to the maximum
  EXPECT_EQ(login.GetId(), 0x1a2bu);
  EXPECT_EQ(login.GetSeqNo(), 0xffu);
  EXPECT_EQ(login.GetTime(), "");
  EXPECT_EQ(login.reloginTimeout, 300u);
  // State is read as hex, so "1F" gives 31.
  EXPECT_EQ(login.state, 0x1fu);
  EXPECT_TRUE(login.IsDeviceManagementDisabled());
  EXPECT_EQ(login.info, "\xE2\x82\xAC");  // stays UTF-8
  const CLoginData bare(Login(""), false);
  EXPECT_FALSE(bare.IsDeviceManagementDisabled());
  EXPECT_EQ(bare.reloginTimeout, 0u);
  EXPECT_EQ(bare.state, 0u);
  EXPECT_EQ(bare.GetId(), 0u);
}

// The writer sends all 32 bits of "State"; the reader takes them all back.
TEST(LoginData, StateReadsTheFullUnsignedRange) {
  // Hex beyond 32 bits saturates at 0xFFFFFFFF, and text that is not hex gives 0.
  const struct {
    const char* text;
    uint32_t state;
  } cases[] = {{"7fffffff", 0x7FFFFFFFu}, {"80000000", 0x80000000u}, {"FFFFFFFF", 0xFFFFFFFFu},
               {"100000000", 0xFFFFFFFFu}, {"zz", 0u}};
  for (const auto& c : cases)
    EXPECT_EQ(CLoginData(Login(std::string("<State>") + c.text + "</State>"), false).state, c.state)
        << c.text;
  CLoginData sent;
  sent.SetAction("Login");
  // 0x80000001 has the top bit set, so this round trip shows the writer and reader both keep the
  // value unsigned.
  sent.state = 0x80000001u;
  EXPECT_EQ(CLoginData(sent.ToString(), false).state, 0x80000001u);
}

// Each member gets a value inside its limits and different from its none value, so each one is
// written and checked on the round trip; 7200 is the largest ReloginTimeout accepted.
CLoginData FullLogin() {
  CLoginData login;
  login.SetId(0xABC);
  login.SetSeqNo(0x1F);
  login.SetAppName("TRVSerialGtw");
  login.family = "pager";
  login.deviceType = "57x";
  login.SetBrandId("brand");
  login.SetAppVersion("2.1.0");
  login.bootVersion = "1.0";
  login.SetParamVersion("3");
  login.SetUserID("B\xE4r");
  login.readOnly = true;
  login.password = "secret";
  login.SetAction("Login");
  login.info = "caf\xC3\xA9 & <more>";
  login.SetDeviceSpecID("57x");
  login.deviceSpecType = "pager";
  login.reloginTimeout = 7200;
  login.previousIpAddress = "10.0.0.1";
  login.serialNumber = "SN1";
  login.ipAddress = "192.168.100.200";
  login.ipAddressSource = kLoginSourceDectMaster;
  login.messagingId = "m";
  login.shared = kLoginSharedLimitedDevice;
  login.definitionFileId = "def";
  login.fileItemsId = "items";
  login.deviceManagementDisabled = true;
  login.state = 0x7fffffff;
  return login;
}

TEST(LoginData, RoundTripKeepsEveryMember) {
  const CLoginData login = FullLogin();
  const std::string text = login.ToString();
  ASSERT_FALSE(text.empty());
  EXPECT_TRUE(XmllintAccepts(text)) << text;
  const CLoginData read(text, false);
  ExpectEqualMembers(read, login);
  EXPECT_EQ(read.GetData(), text);  // always kept

  // Every member at its initial value but the action.
  const CLoginData bare(Login(""), false);
  // A login with only its action set must read back equal, which shows that none values are left
  // out on writing and come back as none.
  ExpectEqualMembers(CLoginData(bare.ToString(), false), bare);
}

// Reading this text and writing it again must give it back byte for byte, and FullLogin must write
// the same text, so a change to element order or escaping breaks both. The Latin-1 user id appears
// here as UTF-8.
TEST(LoginData, WrittenTextIsTheReceivedOne) {
  // In the writer's order, without "time": the text comes back unchanged.
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ZML type=\"message\" class=\"Login\" id=\"ABC\" SeqNo=\"1F\">"
      "<AppName family=\"pager\" deviceType=\"57x\" brandId=\"brand\">TRVSerialGtw</AppName>"
      "<AppVersion>2.1.0</AppVersion><BootVersion>1.0</BootVersion>"
      "<ParamVersion>3</ParamVersion><UserID access=\"readonly\">B\xC3\xA4r</UserID>"
      "<Passwd>secret</Passwd><Action>Login</Action><Info>caf\xC3\xA9 &amp; &lt;more&gt;</Info>"
      "<DeviceSpecID type=\"pager\">57x</DeviceSpecID><ReloginTimeout>7200</ReloginTimeout>"
      "<PreviousIPAddress>10.0.0.1</PreviousIPAddress><SerialNumber>SN1</SerialNumber>"
      "<IPAddress source=\"DECTMaster\">192.168.100.200</IPAddress><MessagingID>m</MessagingID>"
      "<Shared>LimitedDevice</Shared><DeviceManagementDisabled/>"
      "<DefinitionFileID>def</DefinitionFileID><FileItemsID>items</FileItemsID>"
      "<State>7fffffff</State></ZML>\n";
  EXPECT_EQ(CLoginData(text, false).ToString(), text);
  EXPECT_EQ(FullLogin().ToString(), text);
}

// With everything else at none, only Action and IPAddress are written, and the root carries no id,
// SeqNo or time.
TEST(LoginData, NoneValuesAreNotWritten) {
  CLoginData login;
  login.SetAction("Logout");
  login.ipAddress = "1.2.3.4";
  EXPECT_EQ(Compact(login.ToString(), "ZML"),
            "<ZML type=\"message\" class=\"Login\"><Action>Logout</Action>"
            "<IPAddress>1.2.3.4</IPAddress></ZML>");
}

// Each case breaks one limit of an otherwise valid FullLogin: 16 action characters, a relogin
// above 7200, a 6-character IP, 1001 info characters, 51 app name characters, or an enum value
// outside its table.
TEST(LoginData, MembersBreakingTheirLimitsGiveNoText) {
  struct Case {
    void (*change)(CLoginData&);
    const char* what;
  };
  const Case cases[] = {
      {[](CLoginData& l) { l.SetAction(std::string(16, 'a')); }, "action of 16"},
      {[](CLoginData& l) { l.reloginTimeout = 7201; }, "relogin 7201"},
      {[](CLoginData& l) { l.ipAddress = "1.2.34"; }, "ip of 6"},
      {[](CLoginData& l) { l.info = std::string(1001, 'i'); }, "info of 1001"},
      {[](CLoginData& l) { l.SetAppName(std::string(51, 'n')); }, "app name of 51"},
      {[](CLoginData& l) { l.shared = 7; }, "shared outside the table"},
      {[](CLoginData& l) { l.ipAddressSource = -1; }, "source outside the table"},
  };
  for (const Case& c : cases) {
    CLoginData login = FullLogin();
    c.change(login);
    EXPECT_EQ(login.ToString(), "") << c.what;
  }
}

// SetId(0) is refused while SetId(5) is kept. SetTime fails and writes the one log line, and
// naming the class writes none.
TEST(LoginData, EnvelopeAccessors) {
  ServiceLog log;
  CLoginData login;
  EXPECT_FALSE(login.SetId(0));
  EXPECT_TRUE(login.SetId(5));
  EXPECT_EQ(login.GetId(), 5u);
  EXPECT_FALSE(login.SetTime("24:03:05:07:08:09"));
  EXPECT_EQ(login.GetTime(), "");
  // Its class is its own: naming it is no error.
  EXPECT_EQ(login.GetClassName(), "Login");
  EXPECT_EQ(login.GetData(), "");
  EXPECT_EQ(log.Joined(), "2/0 Error setting ZML time. No object!\n");
  EXPECT_TRUE(CLoginData::IsClass("Login"));
  for (const char* other : {"login", "Login ", "LoginResponse", ""})
    EXPECT_FALSE(CLoginData::IsClass(other)) << other;
}

}  // namespace
