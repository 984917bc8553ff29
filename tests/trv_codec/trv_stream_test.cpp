/*
 * Tests reading units out of a byte stream that may carry noise. TrvNextUnit takes one unit at a
 * time from a receive buffer and keeps TrvStreamState between calls, so units split over reads are
 * still found, and the tests check it never holds more than 600 bytes. CTrvUnitEnds makes the same
 * cuts one byte at a time. TrvRedactForLog and CTrvLogRedactor hide the sync password field in
 * wire bytes meant for the log. Tests advance the platform clock, and TearDown puts it back.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "pager_handler/TrvBlocks.h"
#include "pager_handler/TrvStream.h"
#include "platform/clock.h"
#include "trv_test_util.h"

namespace {

using trvtest::Buf;
using trvtest::Str;

// One unit as the tests compare it: "A81" for an ACK form, "N" for the NAK
// form, "F<seq>/<id>/<key>=<value>..." for a frame, "B" for a bad frame.
std::string Describe(TrvUnit unit, const CTrvBaseBlock& block) {
  char head[32];
  switch (unit) {
    case TrvUnit::kAck:
      std::snprintf(head, sizeof head, "A%02X", block.GetSequenceNumber());
      return head;
    case TrvUnit::kNak:
      return "N";
    case TrvUnit::kBadFrame:
      return "B";
    case TrvUnit::kNone:
      return "-";
    case TrvUnit::kFrame:
      break;
  }
  std::snprintf(head, sizeof head, "F%02X/%02X%s", block.GetSequenceNumber(),
                block.GetMessageId(), block.HasChecksumError() ? "!" : "");
  std::string text = head;
  for (const auto& [key, value] : block.GetFields())
    text += "/" + std::to_string(key) + "=" + Str(value);
  return text;
}

// rx holds the bytes not yet taken, and state survives between feeds, so one Reader stands for one
// connection. maxKept records the longest rx seen after a drain.
struct Reader {
  CCircularBuffer rx;
  TrvStreamState state;
  std::vector<std::string> units;
  int maxKept = 0;

  void Feed(const std::string& chunk) {
    rx.Append(chunk);
    Drain();
  }
  void Drain() {
    CTrvBaseBlock block;
    // Reads until TrvNextUnit reports kNone, reusing one block for every unit.
    for (TrvUnit unit; (unit = TrvNextUnit(rx, block, state)) != TrvUnit::kNone;)
      units.push_back(Describe(unit, block));
    maxKept = std::max(maxKept, rx.GetLength());
  }
};

std::string Encoded(const CTrvBaseBlock& block) {
  CCircularBuffer out;
  block.Encode(out);
  return Str(out);
}

std::string SyncFrame(uint8_t sequence, const std::string& function) {
  // The sync block takes `sequence` from the counter.
  qvn::trv::testing::SetSequenceCounter(sequence);
  CTrvSyncBlock block;
  block.SetFieldString(0x60, function);
  return Encoded(block);
}

const std::string kAck81 = "81\x06";
const std::string kNakByte = "\x15";

class TrvStream : public ::testing::Test {
 protected:
  void TearDown() override { qvn::platform::testing::ResetClock(); }
};

// An ACK may be split over reads, and of "123" only the last two digits count. EOT without SOH at
// index 5 is noise, and a frame that fails to parse reads "B". A frame with no ETX within 600
// bytes is dropped. An unfinished frame, or up to two trailing hex digits, is kept in case more
// follows.
TEST_F(TrvStream, ResynchronisesOnKnownCases) {
  const std::string f1 = SyncFrame(0x90, "1");
  const std::string f2 = SyncFrame(0x91, "2");
  const std::string noStx = "\x04" "92FF\x01" "30\x03" "\x03";  // taken off, cannot be parsed
  std::vector<std::string> byteByByte;
  // A leading EOT precedes the two frames, and each byte is fed as a read of its own.
  for (const char c : "\x04" + f1 + f2) byteByByte.emplace_back(1, c);
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> units;
    int kept;  // bytes left in the buffer at the end
  } cases[] = {
      {"GarbageAckFrame", {"zz\x01q" + kAck81 + f1}, {"A81", "F90/30/96=1"}, 0},
      {"AckSplitOverTwoReads", {"8", "1\x06"}, {"A81"}, 0},
      {"AckSplitBehindGarbage", {"x\x02yz8", "1\x06" + f1}, {"A81", "F90/30/96=1"}, 0},
      {"AckDigitsBehindHexGarbage", {"q3" + kAck81}, {"A81"}, 0},
      {"AckBeyondIndexTwo", {"123\x06"}, {"A23"}, 0},
      {"NakBehindGarbage", {"zzz" + kNakByte + "z" + f1}, {"N", "F90/30/96=1"}, 0},
      {"EotWithoutSoh", {"\x04" "81FFx" + kAck81}, {"A81"}, 0},
      {"EotBeforeAckIsNotWaitedOn", {"\x04" + kAck81}, {"A81"}, 0},
      {"EotBeforeFrame", {"\x04\x04" "A" + f1 + "\x04" "ABCD" + f2},
       {"F90/30/96=1", "F91/30/96=2"}, 0},
      {"FrameInPieces", {f1.substr(0, 3), f1.substr(3, 7), f1.substr(10), f2},
       {"F90/30/96=1", "F91/30/96=2"}, 0},
      {"FramesByteByByte", byteByByte, {"F90/30/96=1", "F91/30/96=2"}, 0},
      {"BadFrameThenFrame", {noStx + f1}, {"B", "F90/30/96=1"}, 0},
      {"ChecksumErrorStillReturned", {f1.substr(0, f1.size() - 1) + "\x7F"}, {"F90/30!/96=1"}, 0},
      {"EotWithoutEtxIn600Bytes",
       {"\x04" "81FF\x01" "30\x02", std::string(300, 'a'), std::string(300, 'b'), f2},
       {"F91/30/96=2"}, 0},
      {"PartialFrameWaits", {"\x04" "81FF\x01" "3"}, {}, 7},
      {"TrailingDigitsWait", {"zz7A"}, {}, 2},
  };
  for (const auto& c : cases) {
    Reader reader;
    for (const auto& chunk : c.chunks) reader.Feed(chunk);
    EXPECT_EQ(reader.units, c.units) << c.name;
    EXPECT_EQ(reader.rx.GetLength(), c.kept) << c.name;
    EXPECT_LE(reader.maxKept, 600) << c.name;
  }
}

// "zz7" leaves the "7" that may start an ACK. The "A" fed at 600 ms counts as progress, so the
// wait restarts: "7A" is still held 999 ms later and goes at 1000 ms, after which an ACK reads
// normally.
TEST_F(TrvStream, TrailingDigitsDropAfterASecondWithoutProgress) {
  Reader reader;
  reader.Feed("zz7");
  EXPECT_EQ(reader.rx.GetLength(), 1);
  qvn::platform::testing::AdvanceClock(600);
  reader.Feed("A");  // progress: the wait starts again
  qvn::platform::testing::AdvanceClock(999);
  reader.Drain();
  EXPECT_EQ(Str(reader.rx), "7A");
  qvn::platform::testing::AdvanceClock(1);
  reader.Drain();
  EXPECT_TRUE(reader.rx.IsEmpty());
  reader.Feed(kAck81);
  EXPECT_EQ(reader.units, std::vector<std::string>{"A81"});
}

// Random frames, ACK forms and NAKs with up to `maxNoise` random noise bytes
// in front of each: the bytes, each unit's own bytes, and how each reads.
struct NoisyStream {
  std::string bytes;
  std::vector<std::string> unitBytes;
  std::vector<std::string> expected;
};
NoisyStream MakeNoisyStream(std::mt19937& rng, int maxNoise) {
  // Noise leaves out 0x06 and 0x15, which read as units of their own.
  auto noiseByte = [&] {
    for (;;) {
      const auto b = static_cast<uint8_t>(rng());
      // ACK and NAK bytes are units of their own, not noise.
      if (b != 0x06 && b != 0x15) return static_cast<char>(b);
    }
  };
  NoisyStream out;
  const int count = std::uniform_int_distribution<int>(1, 12)(rng);
  for (int i = 0; i < count; ++i) {
    const int noise = std::uniform_int_distribution<int>(0, maxNoise)(rng);
    for (int n = 0; n < noise; ++n) out.bytes += noiseByte();
    // Kinds 0 and 1 give an ACK form and a NAK. Kinds 2 to 5 give a frame, so about two thirds of
    // the units are frames.
    const int kind = std::uniform_int_distribution<int>(0, 5)(rng);
    // Kept within 0x80..0xFF, the range the counter hands out.
    const uint8_t sequence = static_cast<uint8_t>(0x80 + rng() % 0x80);
    std::string unit;
    if (kind == 0) {
      char text[8];
      std::snprintf(text, sizeof text, "%02X\x06", sequence);
      unit = text;
      out.expected.push_back(std::string("A") + std::string(text, 2));
    } else if (kind == 1) {
      unit = kNakByte;
      out.expected.push_back("N");
    } else {
      qvn::trv::testing::SetSequenceCounter(sequence);
      CTrvBaseBlock block(static_cast<uint32_t>(rng() % 0x100));
      const int fields = std::uniform_int_distribution<int>(0, 6)(rng);
      for (int f = 0; f < fields; ++f) {
        std::string value(std::uniform_int_distribution<size_t>(0, 60)(rng), 'x');
        for (auto& ch : value) {
          // RS and ETX are left out because SetFieldString refuses them.
          do ch = static_cast<char>(rng());
          while (ch == 0x1E || ch == 0x03);
        }
        block.SetFieldString(static_cast<uint8_t>(rng()), value);
      }
      unit = Encoded(block);
      CCircularBuffer wire = Buf(unit);
      CTrvBaseBlock back;
      EXPECT_TRUE(back.Decode(wire));
      // The expectation comes from decoding the encoded frame, so it matches whatever the block
      // wrote, repeated keys included.
      out.expected.push_back(Describe(TrvUnit::kFrame, back));
    }
    out.bytes += unit;
    out.unitBytes.push_back(unit);
  }
  return out;
}

// The pieces CTrvUnitEnds hands over: cut after kAfter, before kBefore; the
// last piece is what is still held.
std::vector<std::string> CutIntoUnits(const std::string& bytes) {
  // Starts with one empty piece. kBefore opens a new piece ahead of the byte unless the current
  // one is still empty, and kAfter closes the piece after the byte.
  CTrvUnitEnds ends;
  std::vector<std::string> pieces(1);
  for (const char c : bytes) {
    const TrvCut cut = ends.Take(static_cast<uint8_t>(c));
    if (cut == TrvCut::kBefore && !pieces.back().empty()) pieces.emplace_back();
    pieces.back() += c;
    if (cut == TrvCut::kAfter) pieces.emplace_back();
  }
  return pieces;
}

// Every unit comes out once and in order, however the stream is cut into reads.
TEST_F(TrvStream, RecoversEveryUnitFromNoise) {
  // The fixed seed gives every run the same streams.
  std::mt19937 rng(4242);
  for (int round = 0; round < 200; ++round) {
    const NoisyStream s = MakeNoisyStream(rng, 40);
    const std::string& stream = s.bytes;
    const std::vector<std::string>& expected = s.expected;
    Reader reader;
    for (size_t pos = 0; pos < stream.size();) {
      // Reads are 1 to 64 bytes long, and substr stops at the end of the stream.
      const size_t n = std::uniform_int_distribution<size_t>(1, 64)(rng);
      reader.Feed(stream.substr(pos, n));
      pos += n;
    }
    ASSERT_EQ(reader.units, expected) << "round " << round;
    EXPECT_LE(reader.maxKept, 600);
  }
}

// A clean stream is handed over one whole unit at a time, whatever unit.
TEST_F(TrvStream, UnitEndsCutACleanStreamIntoItsUnits) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    const NoisyStream s = MakeNoisyStream(rng, 0);
    std::vector<std::string> units = s.unitBytes;
    units.emplace_back();  // nothing held at the end
    ASSERT_EQ(CutIntoUnits(s.bytes), units) << "round " << round;
  }
}

// With noise, the pieces still give the reader every unit; bytes that cannot
// begin a unit go at once instead of waiting for one.
TEST_F(TrvStream, UnitEndsKeepEveryUnitBehindNoise) {
  const std::string f1 = SyncFrame(0x90, "1");
  const struct {
    const char* name;
    std::string bytes;
    // Six header bytes plus 594 make 600 bytes without ETX. Those bytes then go as one piece, and
    // f1 follows as a piece of its own.
    std::vector<std::string> pieces;
  } cases[] = {
      {"NoiseGoesAtOnce", "zq\x02", {"z", "q", "\x02", ""}},
      {"AckBehindNoise", "z" + kAck81, {"z", kAck81, ""}},
      {"HexThatIsNoAck", "81x" + kNakByte, {"81x", kNakByte, ""}},
      {"ThreeDigitsBeforeAck", "123\x06", {"12", "3\x06", ""}},
      {"EotWithoutSoh", "\x04" "81FFx" + f1, {"\x04" "81FFx", f1, ""}},
      {"EotBeforeFrame", "\x04\x04" "A" + f1, {"\x04", "\x04" "A", f1, ""}},
      {"FrameWithoutEtxIn600Bytes", "\x04" "81FF\x01" + std::string(594, 'a') + f1,
       {"\x04" "81FF\x01" + std::string(594, 'a'), f1, ""}},
      {"PartialFrameIsHeld", "\x04" "81FF\x01" "3", {"\x04" "81FF\x01" "3"}},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> pieces = CutIntoUnits(c.bytes);
    EXPECT_EQ(pieces, c.pieces) << c.name;
  }
  std::mt19937 rng(4243);
  for (int round = 0; round < 200; ++round) {
    const NoisyStream s = MakeNoisyStream(rng, 40);
    Reader reader;
    // Feeding piece by piece must give the same units as the whole stream.
    for (const std::string& piece : CutIntoUnits(s.bytes)) reader.Feed(piece);
    ASSERT_EQ(reader.units, s.expected) << "round " << round;
  }
}

// 2000 reads of up to 100 random bytes, none of them ACK or NAK, must yield no unit and never
// leave more than 600 bytes held.
TEST_F(TrvStream, NoiseAloneNeverPilesUp) {
  std::mt19937 rng(99);
  Reader reader;
  for (int chunk = 0; chunk < 2000; ++chunk) {
    std::string bytes(std::uniform_int_distribution<size_t>(1, 100)(rng), '\0');
    for (auto& b : bytes) {
      do b = static_cast<char>(rng());
      while (b == 0x06 || b == 0x15);
    }
    reader.Feed(bytes);
  }
  EXPECT_TRUE(reader.units.empty());
  EXPECT_LE(reader.maxKept, 600);
}

class TrvRedaction : public ::testing::Test {};

// Key 0x3F is replaced by "<redacted N bytes>" in both the request and the answer. Both are 9
// bytes, since the response has the challenge's length, and the function values 3 and 4 after them
// tell the two apart. The same key in a mail block stays visible.
TEST_F(TrvRedaction, PasswordExchangeNeverReachesTheLog) {
  CTrvSyncBlock request(CTrvSyncBlock::kPasswordRequest);
  request.SetFieldString(CTrvSyncBlock::kPasswordKey, "CHALLENGE");
  CTrvSyncBlock answer(CTrvSyncBlock::kPasswordAnswer);
  ASSERT_TRUE(answer.MakePasswordAnswer(request, "pw"));
  CTrvMailBlock mail;  // key 3F of other blocks is left alone
  mail.SetFieldString(0x3F, "visible");

  const std::string wire = Encoded(request) + kAck81 + Encoded(answer) + Encoded(mail);
  const std::string secret = answer.GetFieldString(0x3F);
  const std::string whole = Str(TrvRedactForLog(Buf(wire)));
  EXPECT_EQ(whole.find("CHALLENGE"), std::string::npos);
  EXPECT_EQ(whole.find(secret), std::string::npos);
  EXPECT_NE(whole.find("3F\x1F<redacted 9 bytes>\x1E" "60\x1F" "3\x03"), std::string::npos);
  EXPECT_NE(whole.find("3F\x1F<redacted 9 bytes>\x1E" "60\x1F" "4\x03"), std::string::npos);
  EXPECT_NE(whole.find("3F\x1Fvisible"), std::string::npos);
  EXPECT_NE(whole.find(kAck81), std::string::npos);

  // Cut at every position, as reads may cut it.
  for (size_t cut = 1; cut < wire.size(); ++cut) {
    CTrvLogRedactor redactor;
    std::string text = Str(redactor.Redact(Buf(wire.substr(0, cut))));
    text += Str(redactor.Redact(Buf(wire.substr(cut))));
    EXPECT_EQ(text.find("CHALL"), std::string::npos) << cut;
    EXPECT_EQ(text.find("LENGE"), std::string::npos) << cut;
    EXPECT_EQ(text.find(secret.substr(0, 5)), std::string::npos) << cut;
    EXPECT_EQ(text.find(secret.substr(4)), std::string::npos) << cut;
  }
}

}  // namespace
