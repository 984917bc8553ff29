// Differential test against srec_cat (Debian package srecord, installed by the
// test script): our records must read back as the same image in srec_cat, and
// srec_cat's records as the same image and start address in CIntelHex.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <random>
#include <sstream>
#include <string>

#include "pager_handler/IntelHex.h"
#include "trv_test_util.h"

namespace {

namespace fs = std::filesystem;
using trvtest::Buf;
using trvtest::Str;

class IntelHexSrecord : public ::testing::Test {
 protected:
  void SetUp() override {
    // A plain ctest on a machine without the tool skips them; tools/test.sh
    // installs it, so CI always runs them.
    if (std::system("command -v srec_cat >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "srec_cat not found: install the Debian package srecord (tools/test.sh does)";
    char templ[] = "/tmp/qvn-intelhex-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    m_dir = templ;
  }
  void TearDown() override {
    if (!m_dir.empty()) fs::remove_all(m_dir);
  }

  std::string Path(const std::string& name) const { return (m_dir / name).string(); }

  static void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void Run(const std::string& command) {
    ASSERT_EQ(std::system((command + " 2>&1").c_str()), 0) << command;
  }

  // Random images from 1 to 700 bytes at random 16-bit start addresses.
  static std::pair<uint32_t, std::string> RandomImage(std::mt19937& rng) {
    const size_t length = std::uniform_int_distribution<size_t>(1, 700)(rng);
    const uint32_t start =
        std::uniform_int_distribution<uint32_t>(0, static_cast<uint32_t>(0x10000 - length))(rng);
    std::string bytes(length, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    return {start, bytes};
  }

  fs::path m_dir;
};

TEST_F(IntelHexSrecord, OurRecordsDecodeInSrecCat) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 25; ++round) {
    const auto [start, bytes] = RandomImage(rng);
    CIntelHex hex;
    CCircularBuffer data = Buf(bytes);
    hex.AddBinary(start, data);
    std::list<std::string> lines;
    hex.GetLines(lines);
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    WriteFile(Path("ours.hex"), text);

    char offset[32];
    std::snprintf(offset, sizeof offset, "-0x%X", start);
    // Shifted down by the start address, srec_cat's binary is the image
    // itself; a wrong address in any record moves or pads it.
    Run("srec_cat " + Path("ours.hex") + " -intel -offset " + offset + " -o " +
        Path("back.bin") + " -binary");
    ASSERT_EQ(ReadFile(Path("back.bin")), bytes) << "start 0x" << std::hex << start;
  }
}

TEST_F(IntelHexSrecord, SrecCatRecordsDecodeHere) {
  std::mt19937 rng(77);
  for (int round = 0; round < 25; ++round) {
    const auto [start, bytes] = RandomImage(rng);
    WriteFile(Path("image.bin"), bytes);
    Run("srec_cat " + Path("image.bin") + " -binary -offset " + std::to_string(start) + " -o " +
        Path("theirs.hex") + " -intel -address-length=2 -output_block_size=80");
    std::string text = ReadFile(Path("theirs.hex"));
    for (auto& c : text)
      if (c == '\r') c = '\n';

    // Record by record, as the records of a transfer arrive.
    CIntelHex byRecord;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) ASSERT_TRUE(byRecord.Parse(line, false)) << line;
    // And the whole text at once.
    CIntelHex whole;
    ASSERT_TRUE(whole.Parse(text, false));

    for (const CIntelHex* hex : {&byRecord, &whole}) {
      CCircularBuffer out;
      ASSERT_TRUE(hex->IsEndOfFile());
      ASSERT_TRUE(hex->GetData(out, false));
      EXPECT_EQ(Str(out), bytes);
      EXPECT_EQ(hex->GetStartAddress(), start);
      EXPECT_FALSE(hex->HasError());
    }
  }
}

}  // namespace
