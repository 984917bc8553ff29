/*
 * Pins down CIntelHex's encoding and parsing by example. AddBinary splits data into records of at
 * most 80 data bytes followed by an end record, and the free hex text helpers pad or cut to a byte
 * width. One parameterised test drives a table of ParseCase rows through Parse calls. It checks
 * the collected data, the start address, the end, incomplete and error flags, the lines GetLines
 * returns and an expected log line. Further tests cover when GetData hands data out and how
 * ReadHexByte keeps its running checksum and reports short input.
 */
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "pager_handler/IntelHex.h"
#include "trv_test_util.h"

namespace {

using trvtest::Buf;
using trvtest::Str;

std::vector<std::string> Lines(const CIntelHex& hex) {
  // The list starts with a stale entry, so the comparison also requires GetLines to replace the
  // list's contents rather than append to them.
  std::list<std::string> lines{"stale"};
  hex.GetLines(lines);
  return {lines.begin(), lines.end()};
}

TEST(IntelHexEncode, AddBinaryMakesRecordsOfAtMost80Bytes) {
  const struct {
    uint32_t address;
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {0x1234, "", {":00000001FF"}},
      {0x1234, "\xAB", {":01123400AB0E", ":00000001FF"}},
      {0x0000, "\x01\x02\x03", {":03000000010203F7", ":00000001FF"}},
      {0x0100,
       std::string(200, '\x11'),
       {":50010000" + std::string(160, '1') + "5F",
        ":50015000" + std::string(160, '1') + "0F", ":2801A000" + std::string(80, '1') + "8F",
        ":00000001FF"}},
  };
  // Worked example: 0xAB at 0x1234 sums 01+12+34+00+AB = 0xF2, giving checksum 0x0E. For 200 bytes
  // at 0x0100 the records hold 80, 80 and 40 bytes at 0x0100, 0x0150 and 0x01A0. The first sums
  // 0x50+0x01+80*0x11 = 0x5A1, whose low byte 0xA1 gives checksum 0x5F. No data gives only the end
  // record.
  for (const auto& c : cases) {
    CIntelHex hex;
    CCircularBuffer data = Buf(c.bytes);
    hex.AddBinary(c.address, data);
    // AddBinary must consume the whole input buffer.
    EXPECT_TRUE(data.IsEmpty());
    EXPECT_EQ(Lines(hex), c.lines);
  }
}

TEST(IntelHexEncode, HexTextHelpers) {
  // The second argument is a byte count, and only the value's low bytes are kept: 0x12345 with 2
  // bytes gives "2345".
  EXPECT_EQ(NumberToHexString(5, 1), "05");
  EXPECT_EQ(NumberToHexString(0x1234, 1), "34");
  EXPECT_EQ(NumberToHexString(0x12345, 2), "2345");
  EXPECT_EQ(NumberToHexString(0, 2), "0000");
  EXPECT_EQ(NumberToHexString(0xABCDEF01, 4), "ABCDEF01");
  // The result has twice the width in digits, padded on the left with zeros or cut to the
  // rightmost digits: "ABCDE" at width 1 keeps "DE".
  EXPECT_EQ(FitHexWidth("ABC", 2), "0ABC");
  EXPECT_EQ(FitHexWidth("ABCDE", 1), "DE");
  EXPECT_EQ(FitHexString("12", 1), "12");
  EXPECT_EQ(ByteToHexString(0x0A), "0A");
  // These are the character codes, with 'A' being 0x41. With width 1, only the last character of
  // "ABC" is kept, and an empty input still gives "00".
  EXPECT_EQ(BytesToHexString("AB", 2), "4142");
  EXPECT_EQ(BytesToHexString("ABC", 1), "43");
  EXPECT_EQ(BytesToHexString("", 1), "00");
  // 300 is 0x12C, padded to "012C". Non-digit text gives zero, and 4294967296 does not fit in four
  // bytes and must come out as "FFFFFFFF".
  EXPECT_EQ(DecimalToHexString("300", 2), "012C");
  EXPECT_EQ(DecimalToHexString("abc", 1), "00");
  EXPECT_EQ(DecimalToHexString("4294967296", 4), "FFFFFFFF");
}

// One Parse call, with its continuation flag and the return value it must give.
struct ParseCall {
  std::string text;
  bool continuation;
  bool result;
};

struct ParseCase {
  const char* name;
  int64_t presetStart;  // -1: none
  std::vector<ParseCall> calls;
  std::string data;
  uint32_t start;
  bool eof, incomplete, error;
  std::vector<std::string> lines;  // GetLines afterwards
  std::string log;                 // a line that must have been logged, or ""
};

class IntelHexParse : public trvtest::LogCapture,
                      public ::testing::WithParamInterface<ParseCase> {};

// GetData with true must succeed exactly when the case expects data. A named log line must appear
// exactly once.
TEST_P(IntelHexParse, CollectsContiguousData) {
  const ParseCase& c = GetParam();
  CIntelHex hex;
  if (c.presetStart >= 0) hex.SetStartAddress(static_cast<uint32_t>(c.presetStart));
  for (const auto& call : c.calls)
    EXPECT_EQ(hex.Parse(call.text, call.continuation), call.result) << call.text;
  CCircularBuffer data;
  EXPECT_EQ(hex.GetData(data, true), !c.data.empty());
  EXPECT_EQ(Str(data), c.data);
  EXPECT_EQ(hex.GetDataLength(), c.data.size());
  EXPECT_EQ(hex.GetStartAddress(), c.start);
  EXPECT_EQ(hex.IsEndOfFile(), c.eof);
  EXPECT_EQ(hex.IsIncomplete(), c.incomplete);
  EXPECT_EQ(hex.HasError(), c.error);
  EXPECT_EQ(Lines(hex), c.lines);
  if (!c.log.empty()) {
    EXPECT_EQ(CountLinesWith(c.log), 1) << AllLines();
  }
}

const std::string kEof = ":00000001FF";
// Checksum worked example: 02+00+00+00+01+02 = 0x05, and its two's complement is 0xFB.
const std::string kRec0 = ":020000000102FB";     // 01 02 at 0x0000
const std::string kRec2 = ":020002000304F5";     // 03 04 at 0x0002
const std::string kRec5 = ":020005000304F2";     // 03 04 at 0x0005
const std::string kRec100 = ":020100001122CA";   // 11 22 at 0x0100
// 02+01+02+00+33+44 = 0x7C, whose two's complement 0x84 is what the checksum field would need to
// hold.
const std::string kRec102 = ":0201020033443A";   // 33 44 at 0x0102, checksum wrong (84)
const std::string kData0 = "\x01\x02", kData2 = "\x03\x04";

// In continuation mode each record must start at the end of the data so far. kRec5 after kRec0
// starts at 0x5, not 0x2, so it is refused: kRec0's bytes stay if it came in an earlier call, but
// are lost with it in the same call. A preset start address requires the first record to begin
// there. Without continuation, kRec100 then kRec5 are both accepted and their bytes joined. A
// failing call adds no line of its own to GetLines.
INSTANTIATE_TEST_SUITE_P(
    Records, IntelHexParse,
    ::testing::Values(
        ParseCase{"ContiguousCallsThenEnd", -1,
                  {{kRec0, true, true}, {kRec2, true, true}, {kEof, true, true}},
                  kData0 + kData2, 0, true, false, false, {kRec0, kRec2, kEof}, ""},
        ParseCase{"ContiguousInOneText", -1,
                  {{"  " + kRec0 + "\r\n" + kRec2 + "\n\r" + kEof + "\r\n", true, true}},
                  kData0 + kData2, 0, true, false, false, {kEof}, ""},
        ParseCase{"GapIsRefused", -1,
                  {{kRec0, true, true}, {kRec5, true, false}},
                  kData0, 0, false, false, true, {kRec0, kEof},
                  "Start address of new record (0x5) doesn't match the past-end address (0x2) "
                  "(start: 0x0, length: 0x2)."},
        ParseCase{"GapLosesTheWholeCall", -1,
                  {{kRec0 + kRec5, true, false}},
                  "", 0, false, false, true, {kEof},
                  "Start address of new record (0x5) doesn't match the past-end address (0x2) "
                  "(start: 0x0, length: 0x2)."},
        ParseCase{"PresetStartAccepted", 0x100, {{kRec100, true, true}},
                  "\x11\x22", 0x100, false, false, false, {kRec100, kEof}, ""},
        ParseCase{"PresetStartRefusesZero", 0x100, {{kRec0, true, false}},
                  "", 0x100, false, false, true, {kEof},
                  "Start address of new record (0x0) doesn't match the past-end address (0x100) "
                  "(start: 0x100, length: 0x0)."},
        ParseCase{"WithoutContinuationStartFollowsFirstRecord", -1,
                  {{kRec100, false, true}, {kRec5, false, true}},
                  "\x11\x22\x03\x04", 0x100, false, false, false, {kRec100, kRec5, kEof}, ""},
        // A record whose checksum does not match is taken as received, with
        // one line naming it: the frames that carry it have their own check.
        ParseCase{"WrongChecksumIsTakenAsReceived", 0x100,
                  {{kRec100, true, true}, {kRec102, true, true}},
                  "\x11\x22\x33\x44", 0x100, false, false, false, {kRec100, kRec102, kEof},
                  "Intel Hex record ':0201020033443A' has checksum 0x3A, 0x84 expected; taken as "
                  "received"},
        ParseCase{"WrongChecksumInsideATextNamesItsRecord", -1,
                  {{kRec0 + "\r\n" + kRec2.substr(0, 13) + "F6", true, true}},
                  kData0 + kData2, 0, false, false, false,
                  {kRec0 + "\r\n" + kRec2.substr(0, 13) + "F6", kEof},
                  "Intel Hex record ':020002000304F6' has checksum 0xF6, 0xF5 expected"},
        ParseCase{"WrongChecksumOfEndRecord", -1,
                  {{kRec0, true, true}, {":00000001FE", true, true}},
                  kData0, 0, true, false, false, {kRec0, kEof},
                  "Intel Hex record ':00000001FE' has checksum 0xFE, 0xFF expected"},
        ParseCase{"EndsInsideRecord", -1, {{kRec0.substr(0, 13), false, false}},
                  "", 0, false, true, false, {kEof}, ""},
        ParseCase{"SecondRecordCutShort", -1, {{kRec0 + kRec2.substr(0, 12), false, false}},
                  "", 0, false, true, false, {kEof}, ""},
        ParseCase{"TenCharactersAreIncomplete", -1, {{":000000010", false, false}},
                  "", 0, false, true, false, {kEof}, ""},
        ParseCase{"NoColon", -1, {{kRec0, false, true}, {"X" + kRec0, false, false}},
                  kData0, 0, false, false, true, {kRec0, kEof}, ""},
        ParseCase{"OtherRecordTypeFailsOnItsData", -1,
                  {{":020000040001F9" + kRec0, false, false}},
                  "", 0, false, false, true, {kEof}, ""},
        ParseCase{"BlankTextDoesNothing", -1, {{" \r\n", false, true}},
                  "", 0, false, true, false, {kEof}, ""},
        // Every field is two hex digits: a sign, a blank or another letter
        // makes the record malformed, and the whole call is lost.
        ParseCase{"SignedLengthIsMalformed", -1, {{":-100000000", false, false}},
                  "", 0, false, false, true, {kEof}, ""},
        ParseCase{"PlusSignedLengthIsMalformed", -1, {{":+2000000000102FB", false, false}},
                  "", 0, false, false, true, {kEof}, ""},
        ParseCase{"BadDigitInAddress", -1, {{":02 0000001020B", true, false}},
                  "", 0, false, false, true, {kEof}, ""},
        ParseCase{"BadDigitInDataLosesTheCall", -1,
                  {{kRec0, false, true}, {kRec2 + "\r\n:020004000G04F3", false, false}},
                  kData0, 0, false, false, true, {kRec0, kEof}, ""},
        ParseCase{"BadDigitInChecksum", -1, {{":020000000102X0", false, false}},
                  "", 0, false, false, true, {kEof}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IntelHexData, GetDataWaitsForEndUnlessAccepted) {
  CIntelHex hex;
  CCircularBuffer out;
  // Nothing parsed yet, so GetData fails even when told to accept data without an end record.
  EXPECT_FALSE(hex.GetData(out, true));
  ASSERT_TRUE(hex.Parse(kRec0, true));
  // Data without an end record is handed out only when the second argument is true.
  EXPECT_FALSE(hex.GetData(out, false));
  EXPECT_TRUE(hex.GetData(out, true));
  ASSERT_TRUE(hex.Parse(kEof, true));
  // Empties out so the final comparison sees only the data from the call after the end record.
  out.Clear();
  EXPECT_TRUE(hex.GetData(out, false));
  EXPECT_EQ(Str(out), kData0);

  // Clear must return the object to its empty state: incomplete, no end, no data, and only the end
  // record from GetLines.
  hex.Clear();
  EXPECT_TRUE(hex.IsIncomplete());
  EXPECT_FALSE(hex.IsEndOfFile());
  EXPECT_EQ(hex.GetDataLength(), 0u);
  EXPECT_EQ(Lines(hex), std::vector<std::string>{kEof});
}

class IntelHexBytes : public trvtest::LogCapture {};

TEST_F(IntelHexBytes, ReadHexByteSumsAndReportsShortInput) {
  CIntelHex hex;
  // "0AF1F" holds two full bytes followed by a lone digit, so the third read runs short.
  CCircularBuffer in = Buf("0AF1F");
  EXPECT_EQ(hex.ReadHexByte(in), 0x0A);
  EXPECT_EQ(hex.ReadHexByte(in), 0xF1);
  // The checksum is the two's complement of the running sum: 0x0A+0xF1 = 0xFB, which gives 0x05.
  EXPECT_EQ(hex.GetChecksum(), static_cast<uint8_t>(-(0x0A + 0xF1)));
  EXPECT_EQ(CountLinesWith("Failed to retreive value from Intel Hex record."), 0);
  // A short read returns 0 and logs the failure line exactly once.
  EXPECT_EQ(hex.ReadHexByte(in), 0);
  EXPECT_EQ(CountLinesWith("Failed to retreive value from Intel Hex record."), 1);
}

}  // namespace
