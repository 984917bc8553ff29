/*
 * Tests the block codec, which turns a CTrvBaseBlock into one wire unit and reads one unit back
 * out of a CCircularBuffer. A unit is one of three things: a frame (EOT, a header of sequence and
 * second byte, SOH, message id, STX, RS-separated key US value fields, ETX, then an XOR checksum),
 * an ACK form of hex digits before ACK, or a lone NAK. The encode cases compare exact bytes and
 * then decode them back. The decode cases check what a single call leaves in the buffer and in the
 * block. A block built with an id takes its sequence number from a global counter, so each test
 * sets that counter first.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "pager_handler/TrvBaseBlock.h"
#include "trv_test_util.h"

namespace {

using trvtest::Buf;
using trvtest::FromHex;
using trvtest::Str;

const std::string kEot = "\x04", kSoh = "\x01", kStx = "\x02", kEtx = "\x03", kRs = "\x1E",
                  kUs = "\x1F", kAck = "\x06", kNak = "\x15";

// EOT, then the body, then the XOR of the body.
std::string Frame(const std::string& body) {
  // XOR of the body only, EOT excluded: for the body "ab" it is 0x61 ^ 0x62 = 0x03, appended as
  // the final byte.
  char sum = 0;
  for (char c : body) sum ^= c;
  return kEot + body + sum;
}

// The counter is set first because the id constructor takes the next sequence number, so the block
// gets exactly `sequence`. The map hands keys over in ascending order, but the wire order is
// decided by the block.
CTrvBaseBlock Make(uint32_t id, uint8_t sequence, const std::map<uint8_t, std::string>& fields) {
  qvn::trv::testing::SetSequenceCounter(sequence);
  CTrvBaseBlock block(id);
  for (const auto& [key, value] : fields) EXPECT_TRUE(block.SetFieldString(key, value));
  return block;
}

class AckFormBlock : public CTrvBaseBlock {
 public:
  explicit AckFormBlock(uint8_t sequence) { MakeAckForm(sequence); }
};
class NakFormBlock : public CTrvBaseBlock {
 public:
  NakFormBlock() { MakeNakForm(); }
};

// `make` runs only inside the test body, so the counter it sets still decides that block's
// sequence number.
struct EncodeCase {
  const char* name;
  std::function<CTrvBaseBlock()> make;
  std::string wire;
};

class TrvEncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(TrvEncodeTest, EncodesExactBytesAndDecodesBack) {
  const CTrvBaseBlock block = GetParam().make();
  CCircularBuffer out;
  block.Encode(out);
  EXPECT_EQ(Str(out), GetParam().wire);

  CTrvBaseBlock back;
  ASSERT_TRUE(back.Decode(out));
  EXPECT_TRUE(out.IsEmpty());
  EXPECT_FALSE(back.HasChecksumError());
  EXPECT_FALSE(back.HasParseError());
  EXPECT_EQ(back.GetMessageId(), block.GetMessageId());
  EXPECT_EQ(back.IsAckForm(), block.IsAckForm());
  EXPECT_EQ(back.IsNakForm(), block.IsNakForm());
  // The NAK form is the single NAK byte, so no sequence number travels with it.
  if (!block.IsNakForm()) {
    EXPECT_EQ(back.GetSequenceNumber(), block.GetSequenceNumber());
  }
  // Every field, nested ones included, comes back in the one field map.
  std::map<uint8_t, std::string> expected, got;
  for (const auto& [k, v] : block.GetFields()) expected[k] = Str(v);
  // Nested fields are written after the nested id key, and decoding returns them among the plain
  // fields.
  for (const auto& [k, v] : block.GetNestedFields()) expected[k] = Str(v);
  for (const auto& [k, v] : back.GetFields()) got[k] = Str(v);
  EXPECT_EQ(got, expected);
}

class NestedFieldsBlock : public CTrvBaseBlock {
 public:
  // The nested id key is set as the number 0x0E and goes out as "E". The wire holds the plain keys
  // first, then the nested id key, then the nested fields in ascending key order.
  NestedFieldsBlock() : CTrvBaseBlock(0x2E) {
    SetFieldString(0x56, "12");
    SetFieldNumber(kTrvNestedIdKey, 0x0E);
    NestedFields()[0x10] = Buf("21");
    NestedFields()[0x67] = Buf("123");
  }
};

// Keys are uppercase hex without leading zeros (0x03 is written "3"), while the ACK form always
// has two digits ("0A"). Values go out unescaped, so US, EOT, SOH and STX inside them stay as they
// are. The nested id key follows all plain keys, and when it is the only key the field area starts
// with RS.
INSTANTIATE_TEST_SUITE_P(
    Wire, TrvEncodeTest,
    ::testing::Values(
        EncodeCase{"FirstSyncRequest", [] { return Make(0x30, 0x81, {{0x60, "1"}}); },
                   FromHex("04 38 31 46 46 01 33 30 02 36 30 1F 31 03 22")},
        EncodeCase{"NoFields", [] { return Make(0x32, 0x90, {}); },
                   Frame("90FF" + kSoh + "32" + kStx + kEtx)},
        EncodeCase{"OnlyNestedIdKeyStartsWithRs", [] { return Make(0x2E, 0x82, {{0x58, "E"}}); },
                   Frame("82FF" + kSoh + "2E" + kStx + kRs + "58" + kUs + "E" + kEtx)},
        EncodeCase{"SmallKeysAreOneDigit",
                   [] { return Make(0x06, 0x83, {{0x0F, "1234"}, {0x03, "29"}}); },
                   Frame("83FF" + kSoh + "06" + kStx + "3" + kUs + "29" + kRs + "F" + kUs +
                         "1234" + kEtx)},
        EncodeCase{"NestedIdKeyAfterOthers",
                   [] { return Make(0x2E, 0x84, {{0x58, "E"}, {0x56, "1"}, {0x67, "9"}}); },
                   Frame("84FF" + kSoh + "2E" + kStx + "56" + kUs + "1" + kRs + "67" + kUs + "9" +
                         kRs + "58" + kUs + "E" + kEtx)},
        EncodeCase{"NestedFieldsFollowNestedId",
                   [] {
                     // Set before NestedFieldsBlock is built because its base constructor takes
                     // the number, so 0x85 heads the wire.
                     qvn::trv::testing::SetSequenceCounter(0x85);
                     return CTrvBaseBlock(NestedFieldsBlock());
                   },
                   Frame("85FF" + kSoh + "2E" + kStx + "56" + kUs + "12" + kRs + "58" + kUs + "E" +
                         kRs + "10" + kUs + "21" + kRs + "67" + kUs + "123" + kEtx)},
        EncodeCase{"ValueWithUsAndControlBytes",
                   [] { return Make(0x0D, 0x86, {{0x13, "a\x1F" "b\x04\x01\x02" "c"}}); },
                   Frame("86FF" + kSoh + "0D" + kStx + "13" + kUs + "a\x1F" "b\x04\x01\x02" "c" +
                         kEtx)},
        EncodeCase{"AckForm", [] { return CTrvBaseBlock(AckFormBlock(0x9A)); }, "9A" + kAck},
        EncodeCase{"AckFormSmallSequence", [] { return CTrvBaseBlock(AckFormBlock(0x0A)); },
                   "0A" + kAck},
        EncodeCase{"NakForm", [] { return CTrvBaseBlock(NakFormBlock()); }, kNak}),
    [](const auto& info) { return std::string(info.param.name); });

struct DecodeCase {
  const char* name;
  std::string input;
  bool result;
  std::string rest;  // what stays in the buffer
  uint32_t id;
  uint8_t sequence;
  std::map<uint8_t, std::string> fields;
  bool checksumError;
  bool parseError;
};

class TrvDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

// A failing Decode may still consume bytes and fill in the header (see NoStx), so every field is
// checked whatever the result.
TEST_P(TrvDecodeTest, TakesAtMostOneUnit) {
  const DecodeCase& c = GetParam();
  CCircularBuffer in = Buf(c.input);
  CTrvBaseBlock block;
  EXPECT_EQ(block.Decode(in), c.result);
  EXPECT_EQ(Str(in), c.rest);
  EXPECT_EQ(block.GetMessageId(), c.id);
  EXPECT_EQ(block.GetSequenceNumber(), c.sequence);
  std::map<uint8_t, std::string> got;
  for (const auto& [k, v] : block.GetFields()) got[k] = Str(v);
  EXPECT_EQ(got, c.fields);
  EXPECT_EQ(block.HasChecksumError(), c.checksumError);
  EXPECT_EQ(block.HasParseError(), c.parseError);
}

const std::string kSync = Frame("81FF" + kSoh + "30" + kStx + "60" + kUs + "1" + kEtx);
// Only bit 0 at the index changes, and the trailing checksum is kept, so the decoder sees a
// mismatch. Byte 12 of kSync is the value "1" (0x31), which becomes "0" (0x30).
std::string Flipped(std::string frame, size_t at) {
  frame[at] ^= 0x01;
  return frame;
}

// An empty buffer, an ACK beyond index 2, a NAK not first, or a frame missing its ETX or checksum
// returns false and consumes nothing. Zero to two digits may precede ACK: none reads as 0, "A" as
// 0x0A. SOH must sit at index 5. A checksum mismatch still returns true. Once ETX and one more
// byte are present, the frame is taken off even if it fails to parse, so with ETX inside the
// header the bytes EOT, "8", ETX and "F" go.
INSTANTIATE_TEST_SUITE_P(
    Wire, TrvDecodeTest,
    ::testing::Values(
        DecodeCase{"Empty", "", false, "", 0, 0, {}, false, false},
        DecodeCase{"AckForm", "9A" + kAck + "x", true, "x", kTrvAckFormId, 0x9A, {}, false, false},
        DecodeCase{"AckOneDigit", "A" + kAck, true, "", kTrvAckFormId, 0x0A, {}, false, false},
        DecodeCase{"BareAck", kAck, true, "", kTrvAckFormId, 0, {}, false, false},
        DecodeCase{"Nak", kNak + "9A", true, "9A", kTrvNakFormId, 0, {}, false, false},
        DecodeCase{"NakNotFirst", "x" + kNak, false, "x" + kNak, 0, 0, {}, false, false},
        DecodeCase{"AckBeyondIndexTwo", "123" + kAck, false, "123" + kAck, 0, 0, {}, false,
                   false},
        DecodeCase{"Frame", kSync + "9", true, "9", 0x30, 0x81, {{0x60, "1"}}, false, false},
        DecodeCase{"SmallKey", Frame("10AB" + kSoh + "07" + kStx + "F" + kUs + "77" + kEtx), true,
                   "", 0x07, 0x10, {{0x0F, "77"}}, false, false},
        DecodeCase{"OnlyNestedIdKey", Frame("82FF" + kSoh + "2E" + kStx + kRs + "58" + kUs + "E" +
                                            kEtx),
                   true, "", 0x2E, 0x82, {{0x58, "E"}}, false, false},
        DecodeCase{"RepeatedKeyKeepsLast",
                   Frame("82FF" + kSoh + "2E" + kStx + "57" + kUs + "a" + kRs + "57" + kUs + "b" +
                         kEtx),
                   true, "", 0x2E, 0x82, {{0x57, "b"}}, false, false},
        DecodeCase{"EmptyValueAndTrailingRs",
                   Frame("82FF" + kSoh + "33" + kStx + "61" + kUs + kRs + kEtx), true, "", 0x33,
                   0x82, {{0x61, ""}}, false, false},
        DecodeCase{"FlippedFieldByte", Flipped(kSync, 12) + "z", true, "z", 0x30, 0x81,
                   {{0x60, "0"}}, true, false},
        DecodeCase{"ChecksumNotArrived", kSync.substr(0, kSync.size() - 1), false,
                   kSync.substr(0, kSync.size() - 1), 0, 0, {}, false, false},
        DecodeCase{"EtxNotArrived", kSync.substr(0, 10), false, kSync.substr(0, 10), 0, 0, {},
                   false, false},
        DecodeCase{"SohNotAtFive", Frame("81F" + kSoh + "30" + kStx + kEtx), false,
                   Frame("81F" + kSoh + "30" + kStx + kEtx), 0, 0, {}, false, false},
        DecodeCase{"NoStx", Frame("81FF" + kSoh + "30" + kEtx) + "z", false, "z", 0, 0x81, {},
                   false, true},
        DecodeCase{"EtxInsideHeader", kEot + "8" + kEtx + "FF" + kSoh + "30" + kStx + kEtx + "x",
                   false, "F" + kSoh + "30" + kStx + kEtx + "x", 0, 0, {}, false, true},
        DecodeCase{"NoUsInFieldArea", Frame("81FF" + kSoh + "30" + kStx + "60" + kEtx), false, "",
                   0x30, 0x81, {}, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TrvBlock, TwoFramesInOneBufferDecodeOneAtATime) {
  const std::string second = Frame("82FF" + kSoh + "31" + kStx + "4" + kUs + "2.0" + kEtx);
  CCircularBuffer in = Buf(kSync + second);
  CTrvBaseBlock block;
  ASSERT_TRUE(block.Decode(in));
  EXPECT_EQ(block.GetSequenceNumber(), 0x81);
  EXPECT_EQ(Str(in), second);
  ASSERT_TRUE(block.Decode(in));
  EXPECT_EQ(block.GetSequenceNumber(), 0x82);
  EXPECT_EQ(block.GetMessageId(), 0x31u);
  // Decoding into a used block leaves nothing of the earlier unit.
  EXPECT_EQ(block.GetFieldString(0x04), "2.0");
  EXPECT_FALSE(block.HasField(0x60));
  EXPECT_FALSE(block.Decode(in));
}

// After a reset the numbers run 0x81, 0x82 and so on. 0xFF is followed by 0x80, not 0x00, and a
// counter set below 0x80 yields 0x80.
TEST(TrvBlock, SequenceNumbersNeverFallBelow0x80) {
  qvn::trv::testing::ResetSequenceCounter();
  EXPECT_EQ(CTrvBaseBlock(0x30).GetSequenceNumber(), 0x81);
  EXPECT_EQ(CTrvBaseBlock(0x30).GetSequenceNumber(), 0x82);
  qvn::trv::testing::SetSequenceCounter(0xFF);
  EXPECT_EQ(CTrvBaseBlock::NextSequenceNumber(), 0xFF);
  EXPECT_EQ(CTrvBaseBlock::NextSequenceNumber(), 0x80);
  EXPECT_EQ(CTrvBaseBlock::NextSequenceNumber(), 0x81);
  qvn::trv::testing::SetSequenceCounter(0x05);
  EXPECT_EQ(CTrvBaseBlock::NextSequenceNumber(), 0x80);
  // An empty block takes no number.
  EXPECT_EQ(CTrvBaseBlock().GetSequenceNumber(), 0x00);
  // 0x81 follows 0x80 here, so the default constructor did not advance the counter.
  EXPECT_EQ(CTrvBaseBlock::NextSequenceNumber(), 0x81);
  qvn::trv::testing::ResetSequenceCounter();
}

TEST(TrvBlock, NumbersAsHexText) {
  const struct {
    uint32_t number;
    const char* text;
  } cases[] = {{0, "0"}, {0x0E, "E"}, {0x105, "105"}, {0x1234, "1234"}, {0xFFFFFFFF, "FFFFFFFF"}};
  for (const auto& c : cases) {
    CTrvBaseBlock block;
    block.SetFieldNumber(0x10, c.number);
    EXPECT_EQ(block.GetFieldString(0x10), c.text);
    EXPECT_EQ(block.GetFieldNumber(0x10), c.number);
  }
}

// Parsing is case-insensitive hex. Empty text, or any trailing non-hex byte (letter, space or
// NUL), gives 0. Nine F digits give 0xFFFFFFFF, and a leading minus wraps modulo 2^32, so "-5"
// reads as 0xFFFFFFFB.
TEST(TrvBlock, ReadsFieldNumbers) {
  const struct {
    std::string text;
    uint32_t number;
  } cases[] = {{"1a", 0x1A}, {"", 0}, {"12X", 0}, {"12 ", 0}, {"FFFFFFFFF", 0xFFFFFFFF}, {"-1", 0xFFFFFFFF},
               {"-5", 0xFFFFFFFB}, {std::string("1\0", 2), 0}};
  for (const auto& c : cases) {
    CTrvBaseBlock block;
    block.SetFieldString(0x10, c.text);
    EXPECT_EQ(block.GetFieldNumber(0x10), c.number) << c.text;
  }
  EXPECT_EQ(CTrvBaseBlock().GetFieldNumber(0x10), 0u);
  EXPECT_EQ(CTrvBaseBlock().GetFieldString(0x10), "");
  EXPECT_TRUE(CTrvBaseBlock().GetFieldData(0x10).IsEmpty());
}

TEST(TrvBlock, ResetKeepsFieldsAndCopyKeepsEverything) {
  CTrvBaseBlock received;
  CCircularBuffer in = Buf(Flipped(kSync, 12));
  ASSERT_TRUE(received.Decode(in));
  CTrvBaseBlock copy(received);
  EXPECT_TRUE(copy.HasChecksumError());
  EXPECT_EQ(copy.GetFieldString(0x60), "0");
  // Reset puts the header back to id 0, sequence 0 and second byte 0xFF with no checksum error,
  // keeps the field map, and changes only the copy.
  copy.Reset();
  EXPECT_FALSE(copy.HasChecksumError());
  EXPECT_EQ(copy.GetMessageId(), 0u);
  EXPECT_EQ(copy.GetSequenceNumber(), 0);
  EXPECT_EQ(copy.GetSecondHeaderByte(), 0xFF);
  EXPECT_EQ(copy.GetFieldString(0x60), "0");
  EXPECT_TRUE(received.HasChecksumError());
}

// 0x0F ^ 0xF0 = 0xFF, then ^ 0x01 = 0xFE. An empty buffer gives 0.
TEST(TrvBlock, XorChecksum) {
  EXPECT_EQ(TrvXorChecksum(CCircularBuffer()), 0);
  EXPECT_EQ(TrvXorChecksum(Buf("\x0F\xF0\x01")), 0xFE);
}

class TrvFramingBytes : public trvtest::LogCapture {};

// Decoding relies on RS between fields and ETX at their end, so a value holding either is refused.
// The setter returns false, the old value stays, and one ERROR line is logged per refusal.
TEST_F(TrvFramingBytes, ValuesThatWouldBreakTheFrameAreRefused) {
  CTrvBaseBlock block;
  ASSERT_TRUE(block.SetFieldString(0x13, "old"));
  EXPECT_FALSE(block.SetFieldString(0x13, "a" + kRs + "b"));
  EXPECT_FALSE(block.SetFieldString(0x13, "a" + kEtx));
  EXPECT_FALSE(block.SetFieldData(0x13, Buf(kRs)));
  EXPECT_EQ(block.GetFieldString(0x13), "old");
  // Only the string "a" RS "b" is 3 bytes long. The one-byte RS buffer logs another length, so
  // this exact text appears once.
  EXPECT_EQ(CountLinesWith("Value of field 0x13 (3 bytes) contains the framing byte 0x1E; not stored."),
            1);
  EXPECT_EQ(CountLinesWith("contains the framing byte 0x03"), 1);
  EXPECT_EQ(CountLinesWith("ERROR"), 3);
}

}  // namespace
