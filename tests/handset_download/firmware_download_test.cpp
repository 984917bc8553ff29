// Starting a firmware download from a file-download request: the checksums,
// the Size/Checksum check, the refusals that must start nothing, a download
// that runs against the simulated handset, and the responses made of the
// device handler's progress reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handset_handler/app/FileDigest.h"
#include "handset_handler/app/FirmwareDownload.h"
#include "tests/handset_cdh/cdh_fixture.h"
#include "sim/temp_dir.h"

using vlCommonClasses::CFileDownloadRequestData;
using vlCommonClasses::CFileDownloadResponseData;
using qvn::test::LogCapture;

namespace {

// Byte i is (i * 7) & 0xFF, for example byte 37 is 259 & 0xFF = 3, so each length gives
// reproducible content that is not all one byte.
std::string Pattern(size_t n) {
  std::string data(n, '\0');
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * 7) & 0xFF);
  return data;
}

// MD5 works on 64-byte blocks and needs at least 9 bytes of padding. So 55 bytes is the longest
// input padded within one block and 56 spills into a second, while 63, 64 and 65 sit around the
// block edge itself.
TEST(FileDigest, KnownValuesAcrossBlockBoundaries) {
  struct Case {
    std::string data;
    const char* md5;
    uint32_t crc;
  };
  const std::vector<Case> cases = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", 0},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", 0x352441C2},
      {"123456789", "25f9e794323b453885f5181f1b624d0b", 0xCBF43926},
      {Pattern(55), "8d24280288a696559fd8d5aa1b6d8c6e", 0xd551cbc6},
      {Pattern(56), "ef2c72b7254c92459e498eddd4ace573", 0x3a6f6a75},
      {Pattern(63), "c4c8c6d513f4e1604eb18508a1769364", 0xfd395ff8},
      {Pattern(64), "a2fcb39a253b9b785b1f97518fa37683", 0xd324a7d4},
      {Pattern(65), "e49fe82d0bb12967a196c85de313e446", 0xc80b1f57},
      {Pattern(1000), "de809ff794e91b68f9e91a2b7030bcb0", 0x114ad5ff},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(handset::Md5Hex(c.data), c.md5) << c.data.size() << " bytes";
    EXPECT_EQ(handset::Crc32(c.data), c.crc) << c.data.size() << " bytes";
  }
}

// The constructor only gets a minimal body; the fields the tests rely on are then assigned
// directly, with id 77, action new and a URI location.
CFileDownloadRequestData Request(const std::string& content, const std::string& location) {
  CFileDownloadRequestData request(
      "<ZML type=\"message\" class=\"fileDownloadRequest\"><Content>-</Content>"
      "<Location>-</Location></ZML>",
      false);
  request.SetId(77);
  request.actionType = vlCommonClasses::kFileDownloadNew;
  request.content = content;
  request.location = location;
  request.locationType = vlCommonClasses::kFileDownloadUri;
  return request;
}

// From the cases: size 0 skips the size check, and any other size must equal the content's 3
// bytes. Checksums compare case-insensitively after surrounding blanks are trimmed. A CRC-32 must
// be exactly eight hex digits without a 0x prefix, and a checksum with type none is refused. A
// wrong size fails even with a matching checksum.
TEST(MatchesRequest, SizeAndChecksumWhenGiven) {
  const std::string content = "abc";
  struct Case {
    uint32_t size;
    int32_t type;
    std::string checksum;
    bool matches;
  };
  const std::vector<Case> cases = {
      {0, vlCommonClasses::kFileDownloadNone, "", true},  // nothing to check
      {3, vlCommonClasses::kFileDownloadNone, "", true},
      {4, vlCommonClasses::kFileDownloadNone, "", false},
      {3, vlCommonClasses::kFileDownloadMd5, "900150983cd24fb0d6963f7d28e17f72", true},
      {0, vlCommonClasses::kFileDownloadMd5, "900150983CD24FB0D6963F7D28E17F72", true},
      {0, vlCommonClasses::kFileDownloadMd5, " 900150983cd24fb0d6963f7d28e17f72\n", true},
      {0, vlCommonClasses::kFileDownloadMd5, "900150983cd24fb0d6963f7d28e17f73", false},
      {0, vlCommonClasses::kFileDownloadCrc32, "352441C2", true},
      {0, vlCommonClasses::kFileDownloadCrc32, "352441c2", true},
      {0, vlCommonClasses::kFileDownloadCrc32, "352441C3", false},
      {0, vlCommonClasses::kFileDownloadCrc32, "1352441C2", false},  // too long
      {0, vlCommonClasses::kFileDownloadCrc32, "0x352441C2", false},
      {0, vlCommonClasses::kFileDownloadNone, "352441C2", false},  // type unknown
      {4, vlCommonClasses::kFileDownloadMd5, "900150983cd24fb0d6963f7d28e17f72", false},
  };
  for (const Case& c : cases) {
    CFileDownloadRequestData request = Request("Firmware", "local://fw.hex");
    request.size = c.size;
    request.checksumType = c.type;
    request.checksum = c.checksum;
    std::string reason;
    EXPECT_EQ(handset::MatchesRequest(request, content, reason), c.matches)
        << c.size << " " << c.type << " '" << c.checksum << "': " << reason;
    // The reason must be filled exactly when the request is refused and stay empty on a match.
    EXPECT_EQ(reason.empty(), c.matches);
  }
}

// Completed wins over failed and reports success, failed alone reports failure, and otherwise a
// percentage in 0..100 gives an in-progress response. A percent of -1 or 101 produces no response
// at all.
TEST(MakeDownloadResponse, ProgressReportsBecomeResponses) {
  struct Case {
    bool failed;
    bool completed;
    int percent;
    bool sent;
    const char* xml;  // the body's Action element
  };
  const std::vector<Case> cases = {
      {false, true, 100, true, "<Action type=\"success\"/>"},
      {true, true, -1, true, "<Action type=\"success\"/>"},
      {true, false, -1, true, "<Action type=\"failure\"/>"},
      {false, false, 0, true, "<Action type=\"in progress\" percentage=\"0\"/>"},
      {false, false, 100, true, "<Action type=\"in progress\" percentage=\"100\"/>"},
      {false, false, -1, false, ""},
      {false, false, 101, false, ""},
  };
  for (const Case& c : cases) {
    CFileDownloadResponseData response;
    // ASSERT on the returned flag, since a case that sends nothing leaves the response unset and
    // must skip the checks below.
    ASSERT_EQ(handset::MakeDownloadResponse(42, c.failed, c.completed, c.percent, response), c.sent)
        << c.failed << c.completed << c.percent;
    if (!c.sent) continue;
    EXPECT_EQ(response.GetId(), 42u);
    const std::string text = response.ToString();
    // Only the Action element is searched for in the serialized text, so other parts of the body
    // are free to change.
    EXPECT_NE(text.find(c.xml), std::string::npos) << text;
  }
}

// Against the simulated handset: each refused request starts no load; a
// request that passes every check loads the file it named.
class StartFirmwareDownloadTest : public handset_cdh_test::CdhFixture {
 protected:
  void SetUp() override {
    CdhFixture::SetUp();
    m_sw = GetSwDirectory();
    // Without a sw folder the files below would be written to "/fw.hex" and "/bad.hex".
    ASSERT_FALSE(m_sw.empty());
    m_firmware = ":0400000001020304F2\r\n:00000001FF\r\n";
    qvn::sim::WriteFile(m_sw + "/fw.hex", m_firmware);
    qvn::sim::WriteFile(m_sw + "/bad.hex", ":0400000001020304F3\r\n:00000001FF\r\n");
    qvn::sim::WriteFile(m_temp / "outside.hex", m_firmware);
  }

  std::string m_sw;
  std::string m_firmware;
};

// Each case must fail and log its own line once. After all of them the handset must have received
// no $AppLoad, the handler's request id must still be 0 and no download event may have been sent.
TEST_F(StartFirmwareDownloadTest, RefusedRequestsStartNothing) {
  handset::CDH& cdh = StartLoggedIn();
  struct Case {
    const char* name;
    std::string content;
    std::string location;
    int32_t action;
    uint32_t size;
    const char* logLine;
  };
  const std::vector<Case> cases = {
      {"stop", "Firmware", "local://fw.hex", vlCommonClasses::kFileDownloadStop, 0,
       "File download refused: action stop"},
      {"ftp", "Firmware", "ftp://host/fw.hex", vlCommonClasses::kFileDownloadNew, 0,
       "File download refused: location ftp://host/fw.hex"},
      {"content", "firmware", "local://fw.hex", vlCommonClasses::kFileDownloadNew, 0,
       "Unsupported file download content: firmware"},
      {"missing", "Firmware", "local://none.hex", vlCommonClasses::kFileDownloadNew, 0,
       "File download refused: no such file"},
      {"dotdot", "Firmware", "local://../outside.hex", vlCommonClasses::kFileDownloadNew, 0,
       "File download refused: leaves the sw folder"},
      {"checksum", "Firmware", "local://bad.hex", vlCommonClasses::kFileDownloadNew, 0,
       "Firmware file refused:"},
      {"size", "Firmware", "local://fw.hex", vlCommonClasses::kFileDownloadNew, 5,
       "File download refused: size 34 differs from 5"},
  };
  // The size case expects 34, the file's length: 21 characters for the first record with CR LF
  // plus 13 for the second.
  for (const Case& c : cases) {
    CFileDownloadRequestData request = Request(c.content, c.location);
    request.actionType = c.action;
    request.size = c.size;
    EXPECT_FALSE(handset::StartFirmwareDownload(cdh, request, m_sw)) << c.name;
    EXPECT_EQ(LogCapture::Count(c.logLine), 1) << c.name;
  }
  EXPECT_EQ(m_sim.CountReceived("$AppLoad"), 0);
  EXPECT_EQ(cdh.GetRequestId(), 0);
  EXPECT_TRUE(m_sender.EventsStartingWith("download").empty());
}

TEST_F(StartFirmwareDownloadTest, CheckedFileIsLoaded) {
  handset::CDH& cdh = StartLoggedIn();
  struct Case {
    std::string location;
    int32_t action;
  };
  const std::vector<Case> cases = {
      {"local://fw.hex", vlCommonClasses::kFileDownloadNew},
      {"local://fw.hex", vlCommonClasses::kFileDownloadNone},
      {"file://" + m_temp / "outside.hex", vlCommonClasses::kFileDownloadNew},
  };
  int loads = 0;
  for (const Case& c : cases) {
    CFileDownloadRequestData request = Request("Firmware", c.location);
    // Ids 80, 81 and 82 keep each load's success event apart from the earlier ones.
    request.SetId(static_cast<uint32_t>(80 + loads));
    request.actionType = c.action;
    // Size and MD5 are taken from the file itself, so both checks pass.
    request.size = static_cast<uint32_t>(m_firmware.size());
    request.checksumType = vlCommonClasses::kFileDownloadMd5;
    request.checksum = handset::Md5Hex(m_firmware);
    const std::string version = "2." + std::to_string(loads);
    // A distinct version per load lets the login wait below match only the login that follows this
    // load.
    m_sim.SetAppVersion(version);
    ASSERT_TRUE(handset::StartFirmwareDownload(cdh, request, m_sw)) << c.location;
    ++loads;
    // loads was already incremented, so 80 + loads - 1 is this request's id.
    ASSERT_TRUE(m_sender.WaitCount("download " + std::to_string(80 + loads - 1) + " success"))
        << c.location;
    // CompletedLoads counts every load so far, so it must reach the running total.
    ASSERT_TRUE(m_sim.WaitUntil([&] { return m_sim.CompletedLoads() == loads; }));
    // The handset receives each record without its CR LF.
    EXPECT_EQ(m_sim.FirmwareLines(),
              (std::vector<std::string>{":0400000001020304F2", ":00000001FF"}));
    // The handset logs in again with its new version after a load; the next
    // load waits for that.
    ASSERT_TRUE(m_sender.WaitCount("login 123|" + version + " (Boot 2.1)|" + version));
  }
}

}  // namespace
