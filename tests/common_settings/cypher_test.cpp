/*
 * Tests CRijndael against known vectors, across key and block sizes of 16, 24 and 32 bytes and
 * three chaining modes, and checks that it refuses bad arguments. It then tests CCypher::Decrypt,
 * which takes enciphered blocks followed by one trailing byte, together with its error codes and
 * log lines. SetUp installs a sink that captures log lines, so each case can check how many lines
 * were written and what they say. Frame builds input with built-in key 0, and decrypting it with
 * CCypher(1, 0) gives the text back.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ccEncryption/cypher.h"
#include "loggfunc/loggfunc.h"

namespace {

std::vector<uint8_t> Hex(const std::string& hex) {
  std::vector<uint8_t> out;
  // Each pair of hex digits becomes one byte; an odd trailing digit is ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<uint8_t> Counting(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i);
  return out;
}

// Known answers: FIPS 197 appendix C for AES, and the NESSIE vectors (key
// 80 00 .. 00, zero plaintext) for the 24- and 32-byte blocks.
TEST(RijndaelTest, PublishedVectors) {
  struct Case {
    std::vector<uint8_t> key;
    std::string plain, cipher;
  } cases[] = {
      {Counting(16), "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {Counting(24), "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {Counting(32), "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
      {Hex("2b7e151628aed2a6abf7158809cf4f3c"), "3243f6a8885a308d313198a2e0370734",
       "3925841d02dc09fbdc118597196a0b32"},
      {Hex("800000000000000000000000000000000000000000000000"), std::string(48, '0'),
       "564d36fdeb8bf7e275f010b2f5ee69cfeae67ea0e37e3209"},
      {Hex("8000000000000000000000000000000000000000000000000000000000000000"), std::string(64, '0'),
       "e62abce069837b65309be4eda2c0e149fe56c07b7082d3287f592c4a4927a277"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> plain = Hex(c.plain), expected = Hex(c.cipher), out(plain.size()), back(plain.size());
    CRijndael r;
    // The arguments are key, chain (null here), key length and block size; the block size also
    // sets the length of each block that is enciphered.
    r.ExpandKey(c.key.data(), nullptr, static_cast<int>(c.key.size()), static_cast<int>(plain.size()));
    r.EncryptBlock(plain.data(), out.data());
    EXPECT_EQ(out, expected) << c.cipher;
    r.DecryptBlock(out.data(), back.data());
    EXPECT_EQ(back, plain) << c.cipher;
    // The 128-bit block functions are checked only for 16-byte blocks, because they throw
    // logic_error after a wider block has been expanded.
    if (plain.size() == 16) {
      r.EncryptBlock128(plain.data(), out.data());
      EXPECT_EQ(out, expected);
      r.DecryptBlock128(expected.data(), back.data());
      EXPECT_EQ(back, plain);
    }
  }
}

// SP 800-38A, AES-128, two blocks, in each mode.
TEST(RijndaelTest, ModesMatchPublishedExamples) {
  const auto key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
  const auto iv = Counting(16);
  const auto plain = Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  struct Case {
    int mode;
    std::string cipher;
  } cases[] = {
      {CRijndael::ECB, "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"},
      {CRijndael::CBC, "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"},
      {CRijndael::CFB, "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"},
  };
  for (const auto& c : cases) {
    CRijndael r;
    r.ExpandKey(key.data(), iv.data(), 16, 16);
    std::vector<uint8_t> out(plain.size());
    r.Encrypt(plain.data(), out.data(), out.size(), c.mode);
    EXPECT_EQ(out, Hex(c.cipher)) << c.mode;
    // Called between Encrypt and Decrypt on the same object, so decryption starts from a reset
    // chain instead of any state encryption left behind.
    r.ResetChain();
    // Source and destination are the same buffer, which shows that decrypting in place works in
    // every mode.
    r.Decrypt(out.data(), out.data(), out.size(), c.mode);  // in place
    EXPECT_EQ(out, plain) << c.mode;
  }
}

TEST(RijndaelTest, RoundTripsEveryKeyBlockAndMode) {
  for (int keyLength : {16, 24, 32})
    for (int blockSize : {16, 24, 32})
      for (int mode : {CRijndael::ECB, CRijndael::CBC, CRijndael::CFB}) {
        auto key = Counting(static_cast<size_t>(keyLength));
        auto chain = Counting(static_cast<size_t>(blockSize));
        auto plain = Counting(static_cast<size_t>(blockSize) * 5);
        // Maps byte i to i*7+3, so the plain text is not the same as the key or chain bytes it
        // started from.
        for (auto& b : plain) b = static_cast<uint8_t>(b * 7 + 3);
        CRijndael r;
        r.ExpandKey(key.data(), chain.data(), keyLength, blockSize);
        // The round count follows the larger of the two sizes: 16 and 16 give 10, and any 24 gives
        // 12 unless a 32 is also present, which gives 14.
        EXPECT_EQ(r.Rounds(), std::max(keyLength, blockSize) / 4 + 6);
        std::vector<uint8_t> cipher(plain.size()), back(plain.size());
        r.Encrypt(plain.data(), cipher.data(), cipher.size(), mode);
        EXPECT_NE(cipher, plain);
        r.ResetChain();
        r.Decrypt(cipher.data(), back.data(), back.size(), mode);
        EXPECT_EQ(back, plain) << keyLength << "/" << blockSize << "/" << mode;
      }
}

TEST(RijndaelTest, RefusesBadLengthsAndUseWithoutKey) {
  CRijndael r;
  uint8_t block[32] = {};
  // Encrypting before any key has been expanded is a logic error, not a bad argument.
  EXPECT_THROW(r.EncryptBlock(block, block), std::logic_error);
  EXPECT_THROW(r.ExpandKey(block, nullptr, 20, 16), std::invalid_argument);
  EXPECT_THROW(r.ExpandKey(block, nullptr, 16, 12), std::invalid_argument);
  EXPECT_THROW(r.ExpandKey(nullptr, nullptr, 16, 16), std::invalid_argument);
  r.ExpandKey(block, nullptr, 16, 24);
  // A 24-byte block is set, so 16 bytes are not a whole number of blocks; mode 3 below is not a
  // known mode.
  EXPECT_THROW(r.Decrypt(block, block, 16, CRijndael::ECB), std::invalid_argument);
  EXPECT_THROW(r.Decrypt(block, block, 24, 3), std::invalid_argument);
  EXPECT_THROW(r.DecryptBlock128(block, block), std::logic_error);
}

// ------------------------------------------------------------------- CCypher

std::vector<std::string> g_lines;
// Stores each line for the test to inspect; the first two arguments are ignored.
int Capture(int, uint32_t, const char* line) {
  g_lines.push_back(line);
  return 0;
}

class CypherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvn::log::ResetForTest();
    LogInit("cypher-test", 1);
    LogSetLineSink(&Capture);
    // Cleared after LogInit, so any line written while setting up is not counted as a line from
    // Decrypt.
    g_lines.clear();
  }
  void TearDown() override { qvn::log::ResetForTest(); }

  // Enciphers text with the built-in key into the branding framing.
  static std::vector<uint8_t> Frame(const std::string& text, int lastByte = -1) {
    uint8_t key[CCypher::kKeyLength];
    CCypher::BuiltInKey(0, key);
    // Pads to a whole number of 16-byte blocks: 27 bytes need (16 - 11) % 16 = 5 more, making 32,
    // and 32 bytes need 0.
    size_t padding = (16 - text.size() % 16) % 16;
    std::vector<uint8_t> out(text.begin(), text.end());
    out.resize(text.size() + padding, 0);
    CRijndael r;
    r.ExpandKey(key, nullptr, 16, 16);
    r.Encrypt(out.data(), out.data(), out.size(), CRijndael::ECB);
    // The trailing byte normally holds the padding count, and lastByte overrides it to build bad
    // frames.
    out.push_back(static_cast<uint8_t>(lastByte >= 0 ? lastByte : static_cast<int>(padding)));
    return out;
  }
};

// The result is the enciphered length minus the trailing byte's value: a 33-byte frame ending in
// 15 gives 32 - 15 = 17. A count of 16 or more, input without a trailing byte such as 32 bytes,
// and a lone byte each give -2 and exactly one DEBUG line.
TEST_F(CypherTest, DecipherLengthsAndErrors) {
  const std::string text27(27, 'a');
  struct Case {
    std::vector<uint8_t> data;
    int result;
    const char* log;
  } cases[] = {
      {Frame(text27), 27, nullptr},
      {Frame(std::string(32, 'b')), 32, nullptr},
      {Frame(text27, 15), 17, nullptr},
      {Frame(text27, 16), -2, "Encryption Error: Length or blocksize of input is incorrect."},
      {Frame(text27, 255), -2, "Encryption Error: Length or blocksize of input is incorrect."},
      {std::vector<uint8_t>(32, 1), -2, "Encryption Error: Length or blocksize of input is incorrect."},
      {std::vector<uint8_t>(1, 0), -2, "Encryption Error: Length or blocksize of input is incorrect."},
  };
  for (const auto& c : cases) {
    g_lines.clear();
    CCypher cypher(1, 0);
    ASSERT_TRUE(cypher.IsReady());
    // The output buffer has 16 bytes to spare beyond the input.
    std::vector<uint8_t> out(c.data.size() + 16);
    EXPECT_EQ(cypher.Decrypt(c.data.data(), out.data(), static_cast<int>(c.data.size())), c.result);
    if (c.log) {
      ASSERT_EQ(g_lines.size(), 1u);
      EXPECT_NE(g_lines[0].find(c.log), std::string::npos) << g_lines[0];
      // rfind with position 0 matches only at the start, so this checks that the line begins with
      // DEBUG.
      EXPECT_EQ(g_lines[0].rfind("DEBUG", 0), 0u) << g_lines[0];
    } else {
      EXPECT_TRUE(g_lines.empty());
    }
  }
  // 33 bytes whose last byte is 5 leave the 27 bytes of plain text.
  auto framed = Frame(text27);
  ASSERT_EQ(framed.size(), 33u);
  EXPECT_EQ(framed.back(), 5);
  std::vector<uint8_t> out(framed.size() + 16);
  ASSERT_EQ(CCypher(1, 0).Decrypt(framed.data(), out.data(), 33), 27);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 27), text27);
}

// Mode 2 is not ready and gives -1, and a null source or destination gives -3. Mode 0 copies the
// bytes and returns the length, but a negative length gives -2.
TEST_F(CypherTest, NotReadyNullPointersCopyModeAndUnknownCodes) {
  uint8_t in[17] = {1, 2, 3}, out[40] = {};
  struct Case {
    int mode;
    const void* src;
    void* dst;
    int length;
    int result;
    const char* log;
  } cases[] = {
      {2, in, out, 17, -1, "Encryption Error: Cypher Key failed to initialise."},
      {1, nullptr, out, 17, -3, "Encryption Error: Invalid pointer on input."},
      {1, in, nullptr, 17, -3, "Encryption Error: Invalid pointer on input."},
      {0, in, out, 3, 3, nullptr},
      {0, in, out, -1, -2, "Encryption Error: Length or blocksize of input is incorrect."},
  };
  for (const auto& c : cases) {
    g_lines.clear();
    CCypher cypher(c.mode, 0);
    EXPECT_EQ(cypher.Decrypt(c.src, c.dst, c.length), c.result) << c.mode;
    if (c.log) {
      ASSERT_EQ(g_lines.size(), 1u);
      EXPECT_NE(g_lines[0].find(c.log), std::string::npos);
    }
  }
  // Shows that the mode 0 case copied in[2] into out.
  EXPECT_EQ(out[2], 3);
  EXPECT_FALSE(CCypher(1, 7).IsReady());  // no built-in key of that index
  g_lines.clear();
  // An unknown code is logged as an unknown error and gives 0, while -4 is logged as an unknown
  // exception and returned unchanged.
  EXPECT_EQ(CCypher::ReportError(-9), 0);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_NE(g_lines[0].find("Encryption Error: Unknown error when encrypting."), std::string::npos);
  g_lines.clear();
  EXPECT_EQ(CCypher::ReportError(-4), -4);
  EXPECT_NE(g_lines.at(0).find("Encryption Error: Unknown exception when encrypting."), std::string::npos);
}

}  // namespace
