// The handset's Intel hex records: 32-byte records, lines ended with one CR,
// parsing in arrival order without contiguity, and placement at the records'
// addresses for the parameter dump.
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "common/CircularBuffer.h"
#include "handset_handler/IntelHex.h"
#include "tests/handset_device/engine_fixture.h"
#include "sim/handset.h"

namespace {

using handset::CIntelHex;

// Reads the bytes through a local copy because the buffer comes in as const, taking GetLength
// bytes starting at GetData of that copy.
std::vector<uint8_t> BufferBytes(const CCircularBuffer& buffer) {
  CCircularBuffer copy(buffer);
  return std::vector<uint8_t>(copy.GetData(), copy.GetData() + copy.GetLength());
}

// Byte i is seed + 7*i modulo 256, so seed 3 gives 3, 10, 17, and so on. Since 7 and 256 share no
// factor, the pattern repeats only every 256 bytes, and no two bytes of one 32-byte record are
// equal.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
  return out;
}

// Builds the expected data-record line with the simulator's own encoder, without a line ending;
// callers add the single "\r" where they compare against GetLines.
std::string Record(uint32_t address, const std::vector<uint8_t>& bytes) {
  return qvn::sim::HandsetSim::DataRecord(address, bytes.data(), bytes.size());
}

// 1024 bytes at address 0 become records at 0, 32, …, 992 (32 of them), plus the end record,
// giving 33 lines.
TEST(HandsetIntelHex, ImageOf1024BytesGives32RecordsOf32BytesAndTheEndRecord) {
  const std::vector<uint8_t> image = Pattern(1024, 3);
  CIntelHex hex;
  CCircularBuffer data(image.data(), static_cast<int>(image.size()));
  hex.AddBinary(0, data);
  // AddBinary drains the buffer it is given, so the source is empty afterwards.
  EXPECT_TRUE(data.IsEmpty());

  std::list<std::string> lines;
  hex.GetLines(lines);
  ASSERT_EQ(lines.size(), 33u);
  auto it = lines.begin();
  // The address and the list iterator advance together; after the 32 data records the iterator
  // stands on the end record checked below.
  for (uint32_t address = 0; address < 1024; address += 32, ++it) {
    const std::vector<uint8_t> chunk(image.begin() + address, image.begin() + address + 32);
    EXPECT_EQ(*it, Record(address, chunk) + "\r") << "record at " << address;
  }
  EXPECT_EQ(*it, ":00000001FF\r");
  EXPECT_STREQ(handset::kEndRecord, ":00000001FF\r");
}

// Even with nothing added or parsed, GetLines yields the end record.
TEST(HandsetIntelHex, LinesEndInExactlyOneCarriageReturn) {
  CIntelHex empty;
  std::list<std::string> lines;
  empty.GetLines(lines);
  EXPECT_EQ(lines, std::list<std::string>{":00000001FF\r"});

  CIntelHex hex;
  CCircularBuffer one;
  one.PutByte(0xAB);
  hex.AddBinary(0x1234, one);
  // The surrounding CRs are stripped before storing. GetLines then lists the added record (0xAB at
  // 0x1234), the parsed one and the end record, each ended by exactly one CR.
  ASSERT_TRUE(hex.Parse("\r\r:0100000041BE\r\r"));  // stored trimmed
  hex.GetLines(lines);
  EXPECT_EQ(lines, (std::list<std::string>{":01123400AB0E\r", ":0100000041BE\r", ":00000001FF\r"}));
}

// lastResult is what the final Parse call returned. storedLines counts the GetLines output minus
// the end record that GetLines appends.
struct ParseCase {
  const char* name;
  std::vector<std::string> texts;  // one Parse call each
  bool lastResult;
  bool error;
  bool incomplete;
  bool endOfFile;
  std::vector<uint8_t> data;
  uint32_t startAddress;
  size_t storedLines;  // GetLines without the end record
  bool placeAtAddress = false;
};

class HandsetIntelHexParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(HandsetIntelHexParse, Case) {
  const ParseCase& c = GetParam();
  CIntelHex hex;
  hex.SetPlaceAtAddress(c.placeAtAddress);
  bool result = true;
  // Only the last call's result is kept; earlier results are ignored, and the flags reflect the
  // whole sequence.
  for (const std::string& text : c.texts) result = hex.Parse(text);
  EXPECT_EQ(result, c.lastResult);
  EXPECT_EQ(hex.HasError(), c.error);
  EXPECT_EQ(hex.IsIncomplete(), c.incomplete);
  EXPECT_EQ(hex.IsEndOfFile(), c.endOfFile);
  EXPECT_EQ(hex.GetStartAddress(), c.startAddress);
  CCircularBuffer data;
  // GetData may refuse. When an end record was seen, that is allowed only if nothing was
  // collected.
  if (hex.GetData(data)) {
    EXPECT_EQ(BufferBytes(data), c.data);
  } else {
    EXPECT_TRUE(!c.endOfFile || c.data.empty());
  }
  // The length is checked even when GetData refuses, so bytes collected before any end record
  // still count.
  EXPECT_EQ(hex.GetDataLength(), c.data.size());
  std::list<std::string> lines;
  hex.GetLines(lines);
  EXPECT_EQ(lines.size() - 1, c.storedLines);
}

const std::string kA = ":0100100041AE";  // 0x41 at 0x0010
const std::string kB = ":02000000424379";  // 0x42 0x43 at 0x0000
const std::string kEnd = ":00000001FF";

// Columns are texts, lastResult, error, incomplete, endOfFile, data, startAddress, storedLines and
// optional placement. For example, kA then kB then kEnd give 0x41, 0x42, 0x43 in arrival order,
// start 0x10 from the first record, and two stored lines.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandsetIntelHexParse,
    ::testing::Values(
        ParseCase{"BlankTextIsNothingToDo", {" \r\n "}, true, false, true, false, {}, 0, 0},
        ParseCase{"ArrivalOrderWithoutContiguity",
                  {kA, kB, kEnd}, true, false, false, true, {0x41, 0x42, 0x43}, 0x10, 2},
        ParseCase{"StartAddressZeroIsTakenToo",
                  {kB, kA, kEnd}, true, false, false, true, {0x42, 0x43, 0x41}, 0, 2},
        ParseCase{"AllInOneTextWithLineFeeds",
                  {kA + "\r\n" + kB + "\r\n"}, true, false, false, false, {0x41, 0x42, 0x43}, 0x10, 1},
        ParseCase{"ShortTextIsIncompleteAndStays", {":0000"}, false, false, true, false, {}, 0, 1},
        ParseCase{"NoColonIsAnError", {"X0100000041BE"}, false, true, false, false, {}, 0, 1},
        ParseCase{"LengthBeyondTheTextIsIncomplete",
                  {":0500000041BE"}, false, false, true, false, {}, 0, 1},
        // A byte changed on the line under its old checksum is refused like
        // a malformed record; the handset is asked for it again.
        ParseCase{"WrongChecksumIsRefused", {":0100000041FF", kEnd}, true, true, false, true,
                  {}, 0, 1},
        ParseCase{"WrongChecksumKeepsEarlierRecords",
                  {kA + "\r\n:0100000045BE"}, false, true, false, false, {0x41}, 0x10, 1},
        ParseCase{"WrongChecksumOfEndRecord", {kA, ":00000001FE"}, false, true, false, false,
                  {0x41}, 0x10, 2},
        ParseCase{"OtherRecordTypeEndsIncomplete",
                  {":020000040800F2"}, false, false, true, false, {}, 0, 1},
        ParseCase{"EarlierRecordsOfAFailedTextStayCollected",
                  {kA + "\r\n:00"}, false, false, true, false, {0x41}, 0x10, 1},
        // The end record takes back its own line only, even when it comes
        // twice in one text.
        ParseCase{"EndRecordRemovesOnlyItsOwnLine",
                  {kA, kEnd + "\r" + kEnd}, true, false, false, true, {0x41}, 0x10, 1},
        // Every field is two hex digits. A signed length once wrapped the
        // placement arithmetic and ended the program.
        ParseCase{"SignedLengthIsMalformed",
                  {":-100000000"}, false, true, false, false, {}, 0, 1, true},
        ParseCase{"SignedLengthAfterNoiseIsMalformed",
                  {":-F00000000"}, false, true, false, false, {}, 0, 1, true},
        ParseCase{"SignedLengthInArrivalOrderIsMalformed",
                  {":-100000000"}, false, true, false, false, {}, 0, 1},
        ParseCase{"BadDigitInDataKeepsEarlierRecords",
                  {kA + "\r\n:01000000G1AE"}, false, true, false, false, {0x41}, 0x10, 1},
        ParseCase{"BadDigitInTypeOrChecksum",
                  {":0100100x41AE", ":0100100041A-"}, false, true, false, false, {}, 0, 2, true},
        ParseCase{"LowerCaseDigitsAreRead",
                  {":0100100041ae", kEnd}, true, false, false, true, {0x41}, 0x10, 1}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// Data is released only after an end record, and only if something was collected. Clear resets the
// collector so the second round starts empty.
TEST(HandsetIntelHex, DataComesOutOnlyAfterTheEndRecord) {
  CIntelHex hex;
  CCircularBuffer out;
  EXPECT_FALSE(hex.GetData(out));
  ASSERT_TRUE(hex.Parse(kEnd));
  EXPECT_FALSE(hex.GetData(out)) << "nothing collected";
  hex.Clear();
  ASSERT_TRUE(hex.Parse(kB));
  EXPECT_FALSE(hex.GetData(out)) << "no end record yet";
  ASSERT_TRUE(hex.Parse(kEnd));
  ASSERT_TRUE(hex.GetData(out));
  EXPECT_EQ(BufferBytes(out), (std::vector<uint8_t>{0x42, 0x43}));
}

// 1000 is not a multiple of 32, so the round trip also covers the bytes past the last full 32-byte
// block.
TEST(HandsetIntelHex, LinesParseBackToTheImage) {
  const std::vector<uint8_t> image = Pattern(1000, 11);
  CIntelHex writer;
  CCircularBuffer data(image.data(), static_cast<int>(image.size()));
  writer.AddBinary(0, data);
  std::list<std::string> lines;
  writer.GetLines(lines);

  CIntelHex reader;
  for (const std::string& line : lines) ASSERT_TRUE(reader.Parse(line)) << line;
  CCircularBuffer out;
  ASSERT_TRUE(reader.GetData(out));
  EXPECT_EQ(BufferBytes(out), image);
}

// A record the handset sends twice shifts every later byte when records are
// collected in arrival order; placed at their addresses it does not.
TEST(HandsetIntelHex, PlacementPutsRepeatedAndOutOfOrderRecordsAtTheirAddresses) {
  // Two different 32-byte patterns; the record at 0x20 arrives twice, as a resent record would.
  const std::vector<uint8_t> first = Pattern(32, 1), second = Pattern(32, 100);
  const std::vector<std::string> received = {Record(0x00, first), Record(0x20, second),
                                             Record(0x20, second), kEnd};
  CIntelHex arrival, placed;
  placed.SetPlaceAtAddress(true);
  for (const std::string& line : received) {
    ASSERT_TRUE(arrival.Parse(line));
    ASSERT_TRUE(placed.Parse(line));
  }
  CCircularBuffer a, p;
  ASSERT_TRUE(arrival.GetData(a));
  ASSERT_TRUE(placed.GetData(p));
  // Arrival order keeps every record, the repeat included: 3 × 32 = 96 bytes.
  EXPECT_EQ(a.GetLength(), 96);

  std::vector<uint8_t> expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  // Placed at their addresses, the repeat lands on the same 32 bytes, so only 64 bytes result.
  EXPECT_EQ(BufferBytes(p), expected);

  // Out of order, with a gap before the first record: gaps read as 0.
  CIntelHex gap;
  gap.SetPlaceAtAddress(true);
  ASSERT_TRUE(gap.Parse(Record(0x40, {9})));
  ASSERT_TRUE(gap.Parse(Record(0x10, {7, 8})));
  ASSERT_TRUE(gap.Parse(kEnd));
  CCircularBuffer g;
  ASSERT_TRUE(gap.GetData(g));
  // The placed image starts at address 0 and ends after the highest byte (0x40), giving 0x41
  // bytes. The bytes that no record carried stay 0.
  std::vector<uint8_t> sparse(0x41, 0);
  sparse[0x10] = 7;
  sparse[0x11] = 8;
  sparse[0x40] = 9;
  EXPECT_EQ(BufferBytes(g), sparse);
  EXPECT_EQ(gap.GetStartAddress(), 0u);

  // Only the bytes a record carried are covered; the zeros of a gap are not.
  const struct {
    uint32_t address, length;
    bool covered;
  } spans[] = {{0x10, 2, true}, {0x40, 1, true}, {0x0F, 2, false}, {0x11, 2, false},
               {0x00, 1, false}, {0x40, 2, false}, {0x1000, 1, false}, {0x30, 0, true},
               {0xFFFFFFFFu, 2, false}};
  for (const auto& span : spans)
    EXPECT_EQ(gap.Covers(span.address, span.length), span.covered)
        << std::hex << span.address << "+" << span.length;
  // Clear drops the record of carried bytes but keeps the placement mode.
  gap.Clear();
  EXPECT_FALSE(gap.Covers(0x10, 1)) << "Clear forgets what was carried";
  EXPECT_TRUE(gap.IsPlacingAtAddress()) << "Clear keeps the placement choice";

  // In arrival order the collected bytes count from offset 0.
  CIntelHex arrivalGap;
  // Without placement, spans are offsets into the collected bytes: two bytes received at 0x40
  // cover offsets 0 and 1, so 1+2 reaches the missing offset 2.
  ASSERT_TRUE(arrivalGap.Parse(Record(0x40, {9, 9})));
  EXPECT_TRUE(arrivalGap.Covers(0, 2));
  EXPECT_FALSE(arrivalGap.Covers(1, 2));
}

}  // namespace
