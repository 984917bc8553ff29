/*
 * Checks CFileDownloadRequestData in both directions: the constructor reads a fileDownloadRequest
 * text and throws std::runtime_error when content is outside its limits, and ToString writes the
 * members back. When a member cannot be written, ToString gives an empty text and one service log
 * line. The helpers wrap a body in the ZML root and turn a refusal into its what() text, so the
 * case tables compare messages directly. A round trip checks that each member read back equals the
 * one written.
 */
#include "zml_data/FileDownloadRequestData.h"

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

// Smallest accepted request, holding only the two mandatory elements Content and Location; the
// other tests start from it and then change members.
const char kMinimal[] =
    "<ZML type=\"message\" class=\"fileDownloadRequest\">"
    "<Content>Firmware</Content><Location>file:///tmp/a.hex</Location></ZML>";

// The root has no id or time attributes, so only the body differs between cases.
std::string WithBody(const std::string& body) {
  return "<ZML type=\"message\" class=\"fileDownloadRequest\">" + body + "</ZML>";
}

// Returns the what() of the constructor's std::runtime_error, or "" when the text was read;
// exceptions of any other type are not caught here and fail the test.
std::string Refusal(const std::string& text) {
  try {
    CFileDownloadRequestData received(text, false);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

class FileDownloadTest : public zmltest::FixedClock {};

TEST_F(FileDownloadTest, ReceivedRequestIsRead) {
  // The Location arrives as the two-byte UTF-8 sequence C3 A9 and is expected in memory as the
  // single Latin-1 byte E9; each type attribute maps to its enum constant.
  const CFileDownloadRequestData r(
      WithBody("<Action type=\"stop\"/>"
               "<Content version=\"1.2\" format=\"hex\">Firmware</Content>"
               "<Owner>QVS</Owner><Location type=\"FTP\">ftp://h/f\xC3\xA9.hex</Location>"
               "<ActivationTime>0</ActivationTime><Size>4096</Size>"
               "<Checksum type=\"CRC32\">1a2b</Checksum>"),
      true);
  EXPECT_EQ(r.actionType, kFileDownloadStop);
  EXPECT_EQ(r.content, "Firmware");
  EXPECT_EQ(r.contentVersion, "1.2");
  EXPECT_EQ(r.contentFormat, "hex");
  EXPECT_EQ(r.owner, "QVS");
  EXPECT_EQ(r.location, "ftp://h/f\xE9.hex");
  EXPECT_EQ(r.locationType, kFileDownloadFtp);
  // An ActivationTime of 0 is kept as 0, which is distinct from the 4 that an absent element
  // gives.
  EXPECT_EQ(r.activationTime, 0u);
  EXPECT_EQ(r.size, 4096u);
  EXPECT_EQ(r.checksum, "1a2b");
  EXPECT_EQ(r.checksumType, kFileDownloadCrc32);
}

// Absent optional elements give None enums, size 0, an activation time of 4 and empty strings;
// unknown type names also give None and do not refuse the text.
TEST_F(FileDownloadTest, AbsentAndUnknownPartsReadAsNone) {
  const CFileDownloadRequestData minimal(kMinimal, false);
  EXPECT_EQ(minimal.actionType, kFileDownloadNone);
  EXPECT_EQ(minimal.locationType, kFileDownloadNone);
  EXPECT_EQ(minimal.checksumType, kFileDownloadNone);
  EXPECT_EQ(minimal.size, 0u);
  EXPECT_EQ(minimal.activationTime, 4u);
  EXPECT_EQ(minimal.owner, "");
  EXPECT_EQ(minimal.contentVersion, "");

  const CFileDownloadRequestData unknown(
      WithBody("<Action type=\"New\"/><Content>F</Content><Location type=\"SFTP\">x</Location>"
               "<Checksum type=\"md5\">c</Checksum>"),
      false);
  // "New" differs from the written "new" only in letter case and still reads as None, so type
  // names are compared exactly.
  EXPECT_EQ(unknown.actionType, kFileDownloadNone);
  EXPECT_EQ(unknown.locationType, kFileDownloadNone);
  EXPECT_EQ(unknown.checksumType, kFileDownloadNone);
}

TEST_F(FileDownloadTest, InvalidReceivedContentIsRefused) {
  struct Case {
    std::string body;
    const char* reason;  // "" = accepted
  };
  const std::string place = "<Location>x</Location>";
  // Limits shown by the table: Size at least 1, ActivationTime at most 255, Content and Location
  // at most 255 characters, Owner at most 100, Checksum at most 512. An empty Content is accepted,
  // and a lowercase content element counts as missing.
  const Case cases[] = {
      {"<Content>F</Content>" + place + "<Size>0</Size>", "Violation of 'min' constraints Size"},
      {"<Content>F</Content>" + place + "<Size>1</Size>", ""},
      {"<Content>F</Content>" + place + "<Size>4294967295</Size>", ""},
      {"<Content>F</Content>" + place + "<ActivationTime>255</ActivationTime>", ""},
      {"<Content>F</Content>" + place + "<ActivationTime>256</ActivationTime>",
       "Violation of 'max' constraints ActivationTime"},
      {place, "Mandatory element missing Content"},
      {"<Content>F</Content>", "Mandatory element missing Location"},
      {"<content>F</content>" + place, "Mandatory element missing Content"},
      {"<Content/>" + place, ""},
      {"<Content>" + std::string(256, 'c') + "</Content>" + place,
       "Violation of 'max' constraints Content"},
      {"<Content>F</Content><Location>" + std::string(256, 'l') + "</Location>",
       "Violation of 'max' constraints Location"},
      {"<Content>F</Content>" + place + "<Owner>" + std::string(100, 'o') + "</Owner>", ""},
      {"<Content>F</Content>" + place + "<Owner>" + std::string(101, 'o') + "</Owner>",
       "Violation of 'max' constraints Owner"},
      {"<Content>F</Content>" + place + "<Checksum>" + std::string(512, 'c') + "</Checksum>", ""},
      {"<Content>F</Content>" + place + "<Checksum>" + std::string(513, 'c') + "</Checksum>",
       "Violation of 'max' constraints Checksum"},
  };
  for (const Case& c : cases) {
    // A non-empty reason is prefixed with the class, e.g. "Error in received block
    // (fileDownloadRequest) - Mandatory element missing Content"; an empty reason expects
    // acceptance.
    const std::string expected =
        *c.reason ? std::string("Error in received block (fileDownloadRequest) - ") + c.reason
                  : "";
    EXPECT_EQ(Refusal(WithBody(c.body)), expected) << c.body;
  }
}

// An empty contentVersion is still written as version="", the Latin-1 owner is written as UTF-8,
// and activation time 4 and size 0 leave their elements out.
TEST_F(FileDownloadTest, WrittenBodyAndRoundTrip) {
  CFileDownloadRequestData r(kMinimal, false);
  r.actionType = kFileDownloadNew;
  r.content = "Firmware";
  r.contentVersion = "";
  r.contentFormat = "intel hex";
  r.owner = "Own\xE9r";
  r.location = "local://sw/a.hex";
  r.locationType = kFileDownloadUri;
  r.activationTime = 4;  // the default: not written
  r.size = 0;            // none: not written
  r.checksum = "d41d8cd98f00b204e9800998ecf8427e";
  r.checksumType = kFileDownloadMd5;
  const std::string text = r.ToString();
  // Everything up to the first '>' is cut, so the comparison starts after the root start tag and
  // ignores its attributes.
  EXPECT_EQ(Compact(text, "ZML").substr(Compact(text, "ZML").find('>') + 1),
            "<Action type=\"new\"/>"
            "<Content version=\"\" format=\"intel hex\">Firmware</Content>"
            "<Owner>Own\xC3\xA9r</Owner>"
            "<Location type=\"URI\">local://sw/a.hex</Location>"
            "<Checksum type=\"MD5\">d41d8cd98f00b204e9800998ecf8427e</Checksum></ZML>");
  EXPECT_TRUE(XmllintAccepts(text)) << text;

  // The second pass sets the values the first pass left unwritten, plus the other enum values, so
  // the read-back covers them too.
  r.activationTime = 0;
  r.size = 123456;
  r.locationType = kFileDownloadFtp;
  r.checksumType = kFileDownloadCrc32;
  const std::string second = r.ToString();
  EXPECT_TRUE(XmllintAccepts(second)) << second;
  const CFileDownloadRequestData read(second, false);
  EXPECT_EQ(read.actionType, r.actionType);
  EXPECT_EQ(read.locationType, r.locationType);
  EXPECT_EQ(read.checksumType, r.checksumType);
  EXPECT_EQ(read.content, r.content);
  EXPECT_EQ(read.contentVersion, r.contentVersion);
  EXPECT_EQ(read.contentFormat, r.contentFormat);
  EXPECT_EQ(read.location, r.location);
  EXPECT_EQ(read.owner, r.owner);
  EXPECT_EQ(read.size, r.size);
  EXPECT_EQ(read.checksum, r.checksum);
  EXPECT_EQ(read.activationTime, r.activationTime);
}

// Each case breaks one member: a None value in any of the three typed fields, or an activation
// time above 255. ToString must give "" and log exactly that one reason.
TEST_F(FileDownloadTest, UnwritableBodyLogsItsReasonAndGivesNoText) {
  struct Case {
    int action, location, checksum;
    uint32_t activationTime;
    const char* reason;
  };
  const Case cases[] = {
      {kFileDownloadNone, kFileDownloadUri, kFileDownloadMd5, 4, "Unknown enum value"},
      {kFileDownloadNew, kFileDownloadNone, kFileDownloadMd5, 4, "Unknown enum value"},
      {kFileDownloadNew, kFileDownloadUri, kFileDownloadNone, 4, "Unknown enum value"},
      {kFileDownloadNew, kFileDownloadUri, kFileDownloadMd5, 256,
       "Violation of 'max' constraints ActivationTime"},
  };
  for (const Case& c : cases) {
    CFileDownloadRequestData r(kMinimal, false);
    r.actionType = c.action;
    r.locationType = c.location;
    r.checksumType = c.checksum;
    r.checksum = "c";
    r.activationTime = c.activationTime;
    ServiceLog log;
    EXPECT_EQ(r.ToString(), "");
    ASSERT_EQ(log.lines().size(), 1u) << log.Joined();
    EXPECT_EQ(log.lines()[0], std::string("0/2147483648 ") + c.reason);
  }
}

// Only the exact class text matches; a trailing blank, another letter case, a shorter name or
// another class are all refused.
TEST(FileDownloadClass, IsClassComparesTheWholeTextExactly) {
  EXPECT_TRUE(CFileDownloadRequestData::IsClass("fileDownloadRequest"));
  for (const char* other : {"fileDownloadRequest ", "FileDownloadRequest", "fileDownloadResponse",
                            "fileDownload", ""})
    EXPECT_FALSE(CFileDownloadRequestData::IsClass(other)) << other;
}

}  // namespace
