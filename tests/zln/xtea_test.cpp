/*
 * Tests the XTEA framing, where xtea_encrypt XORs the body with the low byte of a time value and
 * appends that time as four little-endian bytes. It then zero-fills to whole 8-byte blocks,
 * enciphers them with the key and appends one fill-count byte. xtea_decrypt undoes this and
 * returns the plain length, or 0 when it refuses the input. The block step is checked against a
 * vector file and a published vector, the framing against a size table and a hand-worked frame.
 * The key setting is checked against the simulated registry and captured log lines.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/Registry.h"
#include "loggfunc/loggfunc.h"
#include "platform/clock.h"
#include "tests/zln/zln_test_support.h"
#include "zlb_util/xtea.h"

namespace {

using zln_test::ZlnTest;

const uint32_t kKey[4] = {0x01234567u, 0x89ABCDEFu, 0xFEDCBA98u, 0x76543210u};

std::vector<unsigned char> Buffer(const std::string& body) {
  // Every buffer is zeroed and has kXteaSpareBytes past the body, because encryption grows the
  // data in place beyond its plain length.
  std::vector<unsigned char> b(body.size() + kXteaSpareBytes, 0);
  std::memcpy(b.data(), body.data(), body.size());
  return b;
}

// Inputs of the reference table: splitmix64, three draws per row.
struct SplitMix {
  uint64_t s;
  // Draw order matters: each row of the vector file comes from three consecutive draws, so
  // skipping or reordering one misaligns every later row.
  uint64_t Next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

TEST(XteaBlocks, MatchReferenceCipherOnTenThousandVectors) {
  // Each data line holds the two expected cipher words in hex. Blank and '#' lines are skipped
  // without taking draws.
  std::ifstream in(QVN_XTEA_VECTORS);
  ASSERT_TRUE(in) << QVN_XTEA_VECTORS;
  SplitMix rng{0x5A4C4E5854454131ull};
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    uint32_t expected[2];
    ASSERT_EQ(std::sscanf(line.c_str(), "%x %x", &expected[0], &expected[1]), 2) << line;
    uint64_t a = rng.Next(), b = rng.Next(), c = rng.Next();
    // High half first: draw a gives key words 0 and 1, draw b gives words 2 and 3, and draw c
    // gives the plain block.
    const uint32_t key[4] = {uint32_t(a >> 32), uint32_t(a), uint32_t(b >> 32), uint32_t(b)};
    const uint32_t plain[2] = {uint32_t(c >> 32), uint32_t(c)};
    uint32_t v[2] = {plain[0], plain[1]};
    xtea_encipher_words(v, key);
    ASSERT_EQ(v[0], expected[0]) << "row " << rows;
    ASSERT_EQ(v[1], expected[1]) << "row " << rows;
    xtea_decipher_words(v, key);
    ASSERT_EQ(v[0], plain[0]);
    ASSERT_EQ(v[1], plain[1]);
    ++rows;
  }
  // A truncated file would pass every row it has, so the row count is checked too.
  EXPECT_EQ(rows, 10000);
}

TEST(XteaBlocks, BlockStepReadsWordsLittleEndian) {
  // The published vector: key 00010203 04050607 08090a0b 0c0d0e0f, plain text
  // 41424344 45464748 gives 497df3d0 72612cb5 (words as numbers).
  const uint32_t key[4] = {0x00010203u, 0x04050607u, 0x08090A0Bu, 0x0C0D0E0Fu};
  // Each word is stored low byte first, so 0x41424344 appears as 44 43 42 41. The expected cipher
  // bytes are laid out the same way.
  unsigned char block[8] = {0x44, 0x43, 0x42, 0x41, 0x48, 0x47, 0x46, 0x45};
  xtea_encipher_blocks(block, 8, key);
  const unsigned char expected[8] = {0xD0, 0xF3, 0x7D, 0x49, 0xB5, 0x2C, 0x61, 0x72};
  EXPECT_EQ(0, std::memcmp(block, expected, 8));
  xtea_decipher_blocks(block, 8, key);
  EXPECT_EQ(block[0], 0x44);
}

// plain is the body length, enciphered is the framed length, and fill is the number of zero bytes
// added, which the last byte records.
struct SizeCase {
  uint32_t plain;
  uint32_t enciphered;
  unsigned fill;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.plain << "_bytes"; }

class XteaSizes : public ZlnTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(XteaSizes, FramingGrowsToWholeBlocksAndCountsTheFill) {
  const SizeCase& c = GetParam();
  std::string body(c.plain, '\0');
  for (uint32_t i = 0; i < c.plain; ++i) body[i] = static_cast<char>('a' + i % 26);
  auto b = Buffer(body);
  ASSERT_EQ(xtea_encrypt(b.data(), c.plain, kKey), c.enciphered);
  EXPECT_EQ(b[c.enciphered - 1], c.fill);
  ASSERT_EQ(xtea_decrypt(b.data(), c.enciphered, kKey), c.plain);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()), c.plain), body);
}

// The framed length is plain plus 4 time bytes, rounded up to whole 8-byte blocks, plus one count
// byte. For example, 1 gives 5, padded by 3 to 8, so 9 with count 3; 4 gives exactly 8, so count
// 0; 1158 gives 1162, padded by 6 to 1168, so 1169.
INSTANTIATE_TEST_SUITE_P(Table, XteaSizes,
                         ::testing::Values(SizeCase{1, 9, 3}, SizeCase{4, 9, 0}, SizeCase{5, 17, 7},
                                           SizeCase{12, 17, 0}, SizeCase{13, 25, 7},
                                           SizeCase{1158, 1169, 6}, SizeCase{5120, 5129, 4}));

TEST_F(ZlnTest, TimeChangesCiphertextButNotThePlainText) {
  using qvn::platform::LocalTime;
  const std::string body = "<zyntra version=\"2.3\"/>";
  std::vector<std::vector<unsigned char>> out;
  // The two encryptions differ only in the clock, one second apart.
  for (int second : {1, 2}) {
    qvn::platform::testing::SetLocalTime(LocalTime{2024, 3, 5, 12, 0, second, 0, 2});
    auto b = Buffer(body);
    uint32_t n = xtea_encrypt(b.data(), static_cast<uint32_t>(body.size()), kKey);
    b.resize(n);
    out.push_back(b);
  }
  qvn::platform::testing::ClearLocalTime();
  EXPECT_NE(out[0], out[1]);
  for (auto& b : out) {
    // Decryption is given the same spare room past the framed data as encryption was.
    b.resize(b.size() + kXteaSpareBytes);
    ASSERT_EQ(xtea_decrypt(b.data(), static_cast<uint32_t>(b.size() - kXteaSpareBytes), kKey),
              body.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()), body.size()), body);
  }
}

// The framing around the block step, worked out by hand: "hello" XORed with
// 0x7B (the low byte of t = 1600000123 = 0x5F5E107B), then t little-endian
// (7B 10 5E 5F), then seven zero fill bytes: the blocks 13 1E 17 17 14 7B 10 5E
// and 5F 00 00 00 00 00 00 00, each enciphered with kKey, and the fill count 7.
TEST_F(ZlnTest, FramedBodyMatchesTheBytesWorkedOutByHand) {
  const unsigned char expected[17] = {0xB1, 0xB7, 0xBA, 0xBA, 0xFA, 0x7E, 0xAC, 0x14, 0x61,
                                      0x53, 0x22, 0xCF, 0x13, 0x4B, 0x4C, 0xE0, 0x07};
  {
    // Fixes the clock at t, read in UTC, so the time bytes match the hand-worked frame.
    zln_test::FixedWallSecond clock(1600000123);
    auto b = Buffer("hello");
    ASSERT_EQ(xtea_encrypt(b.data(), 5, kKey), 17u);
    EXPECT_EQ(std::vector<unsigned char>(b.begin(), b.begin() + 17),
              std::vector<unsigned char>(expected, expected + 17));
  }
  // And a peer's body of those bytes reads back, whatever our clock says.
  std::vector<unsigned char> in(expected, expected + 17);
  in.resize(17 + kXteaSpareBytes);
  // Decryption takes the time from the frame itself, so it works after the fixed clock is gone.
  ASSERT_EQ(xtea_decrypt(in.data(), 17, kKey), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in.data()), 5), "hello");
}

TEST_F(ZlnTest, RefusedInputsLeaveTheBufferAlone) {
  std::vector<unsigned char> b(16 + kXteaSpareBytes);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(i * 7);
  const auto before = b;
  // 16 is not whole blocks plus a count byte, so it is refused. Length 0, a null key and a null
  // buffer are refused too.
  EXPECT_EQ(xtea_decrypt(b.data(), 16, kKey), 0u);
  EXPECT_EQ(xtea_decrypt(b.data(), 0, kKey), 0u);
  EXPECT_EQ(xtea_decrypt(b.data(), 17, nullptr), 0u);
  EXPECT_EQ(xtea_decrypt(nullptr, 17, kKey), 0u);
  EXPECT_EQ(xtea_encrypt(b.data(), 0, kKey), 0u);
  EXPECT_EQ(xtea_encrypt(b.data(), 4, nullptr), 0u);
  EXPECT_EQ(xtea_encrypt(nullptr, 4, kKey), 0u);
  // Every refusal returns 0 without touching a byte.
  EXPECT_EQ(b, before);
}

TEST_F(ZlnTest, CorruptFillCountIsRefused) {
  const unsigned char fills[] = {5, 7, 0x80, 0xFF};
  for (unsigned char fill : fills) {
    // One block: at most 4 usable bytes, so fill 5..7 leaves no room for the time.
    auto b = Buffer("x");
    ASSERT_EQ(xtea_encrypt(b.data(), 1, kKey), 9u);
    // Byte 8 is the fill count of the single block; 0x80 and 0xFF exceed the block outright.
    b[8] = fill;
    EXPECT_EQ(xtea_decrypt(b.data(), 9, kKey), 0u) << int(fill);
  }
}

TEST_F(ZlnTest, ZeroKeySelectsTheBuiltInKey) {
  const uint32_t zero[4] = {0, 0, 0, 0};
  uint32_t builtIn[4];
  ZlnBuiltInKey(builtIn);
  // The clock is fixed so both encryptions use the same time bytes and their outputs can be
  // compared byte for byte.
  qvn::platform::testing::SetLocalTime(qvn::platform::LocalTime{2024, 1, 1, 0, 0, 0, 0, 1});
  auto a = Buffer("same body");
  auto b = a;
  uint32_t n = xtea_encrypt(a.data(), 9, zero);
  EXPECT_EQ(xtea_encrypt(b.data(), 9, builtIn), n);
  qvn::platform::testing::ClearLocalTime();
  EXPECT_EQ(a, b);
  EXPECT_EQ(xtea_decrypt(a.data(), n, builtIn), 9u);
}

std::vector<std::string> g_keyLines;
void CaptureKeyLine(const char*, int, int, uint32_t, const char* text) { g_keyLines.push_back(text); }

TEST_F(ZlnTest, KeySettingIsReadInOrderAndNeverLogged) {
  const uint32_t zero[4] = {0, 0, 0, 0};
  uint32_t dflt[4];
  ZlnBuiltInKey(dflt);
  EXPECT_TRUE(dflt[0] | dflt[1] | dflt[2] | dflt[3]);

  struct Case {
    const char* text;
    bool taken;
  };
  const Case cases[] = {
      {"000102030405060708090a0b0c0d0e0f", true},
      {"000102030405060708090A0B0C0D0E0F", true},
      {"00000000000000000000000000000000", false},  // an all-zero key is refused
      {"000102030405060708090a0b0c0d0e", false},    // too short
      {"000102030405060708090a0b0c0d0e0g", false},  // not hexadecimal
      {"", false},
  };
  g_keyLines.clear();
  LogSetLibrarySink(&CaptureKeyLine);
  for (const Case& c : cases) {
    // Each case writes the setting, then ResetBuiltInKey lets the next ZlnBuiltInKey take the new
    // text.
    CRegistry(HKEY_LOCAL_MACHINE, "SOFTWARE\\KORL\\Quorvane").SetString("ZlnKey", c.text);
    qvn::zln::testing::ResetBuiltInKey();
    uint32_t k[4];
    ZlnBuiltInKey(k);
    if (c.taken) {
      // The hex is read as big-endian words: the first eight digits give 0x00010203 and the last
      // eight give 0x0C0D0E0F. Upper and lower case are both accepted.
      EXPECT_EQ(k[0], 0x00010203u) << c.text;
      EXPECT_EQ(k[3], 0x0C0D0E0Fu) << c.text;
      // The zero key now means the configured key.
      auto a = Buffer("abc");
      uint32_t n = xtea_encrypt(a.data(), 3, zero);
      EXPECT_EQ(xtea_decrypt(a.data(), n, k), 3u);
    } else {
      // Any refused text leaves the fixture's default key in place.
      EXPECT_EQ(0, std::memcmp(k, dflt, sizeof k)) << c.text;
    }
  }
  qvn::log::ResetForTest();
  // No log line may carry a fragment of the key texts written above.
  for (const std::string& l : g_keyLines) {
    EXPECT_EQ(l.find("0102"), std::string::npos) << l;
    EXPECT_EQ(l.find("0000000000"), std::string::npos) << l;
  }
  // Something must be logged about the key, or the checks above would pass vacuously.
  EXPECT_FALSE(g_keyLines.empty());
}

// Whenever our default key stays in force, one line says so, without the key.
TEST_F(ZlnTest, DefaultKeyInForceIsLoggedOnce) {
  const struct {
    const char* text;  // nullptr: no setting at all
    int lines;
  } cases[] = {{nullptr, 1}, {"000102030405060708090a0b0c0d0e0f", 0}, {"0001", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "no setting");
    CRegistry registry(HKEY_LOCAL_MACHINE, "SOFTWARE\\KORL\\Quorvane");
    // nullptr deletes the setting, so the default stays in force.
    if (c.text)
      registry.SetString("ZlnKey", c.text);
    else
      registry.DeleteValue("ZlnKey");
    qvn::zln::testing::ResetBuiltInKey();
    g_keyLines.clear();
    LogSetLibrarySink(&CaptureKeyLine);
    ZlnLoadBuiltInKey();
    uint32_t k[4];
    ZlnBuiltInKey(k);
    qvn::log::ResetForTest();
    int count = 0;
    for (const std::string& l : g_keyLines) {
      // Counts the lines announcing the default, and checks that no line carries the hex fragment
      // in either letter case.
      if (l.find("default key used") != std::string::npos) ++count;
      EXPECT_EQ(l.find("6A09E667"), std::string::npos) << l;
      EXPECT_EQ(l.find("6a09e667"), std::string::npos) << l;
    }
    // An accepted key logs no such line; a missing or too-short setting logs exactly one.
    EXPECT_EQ(count, c.lines);
  }
}

TEST_F(ZlnTest, KeyIsReadWithoutCreatingTheSetting) {
  uint32_t k[4];
  ZlnBuiltInKey(k);
  const std::string store = env_ / "root/registry/HKEY_LOCAL_MACHINE.reg";
  // env_ is this test's private folder. Reading the key must not write the setting into its
  // registry file.
  EXPECT_EQ(qvn::sim::ReadFile(store).find("ZlnKey"), std::string::npos);
}

TEST(XteaRandom, RoundTripsRandomBodiesAndKeys) {
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    uint32_t key[4];
    // Setting the low bit keeps every key word odd, so no word is zero.
    for (auto& w : key) w = rng() | 1u;
    std::string body(1 + rng() % 300, '\0');
    for (auto& ch : body) ch = static_cast<char>(rng());
    auto b = Buffer(body);
    uint32_t n = xtea_encrypt(b.data(), static_cast<uint32_t>(body.size()), key);
    // Whole blocks plus the count byte make every framed length one more than a multiple of 8.
    ASSERT_EQ(n % 8, 1u);
    ASSERT_EQ(xtea_decrypt(b.data(), n, key), body.size());
    ASSERT_EQ(std::string(reinterpret_cast<char*>(b.data()), body.size()), body);
  }
}

}  // namespace
