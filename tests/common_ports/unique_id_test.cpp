/*
 * Tests the pieces behind unique identifiers. Whole three-byte groups are encoded in base64. The
 * MAC address text comes from a seamed interface table. A seed is built from the wall clock, a
 * port number and MAC bytes, and identifiers are made from that seed plus a counter. SetUp and
 * TearDown reset the identifier state, so each test's first call fixes the seed afresh; TearDown
 * also clears the interface and clock seams. SeedLayout decodes identifiers back to bytes to check
 * where each input lands.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/PortsDef.h"
#include "common/UniqueId.h"
#include "platform/clock.h"
#include "platform/netif.h"

namespace {

namespace fs = std::filesystem;
using qvn::platform::HardwareInterface;
using qvn::platform::LinkType;

class UniqueIdTest : public ::testing::Test {
 protected:
  // The seed is fixed by the first call in a process, so without this reset the seams set in a
  // test would not reach it.
  void SetUp() override { qvn::common::ResetUniqueIdForTest(); }
  void TearDown() override {
    qvn::common::ResetUniqueIdForTest();
    qvn::platform::testing::ClearHardwareInterfaces();
    qvn::platform::testing::ResetClock();
  }
};

// Only complete four-character groups are decoded, each into 24 bits and then three bytes, and
// padding is not handled. For example, "TWFu" maps to 19, 22, 5 and 46, which makes 0x4D616E, the
// bytes of "Man".
std::vector<uint8_t> Base64Decode(const std::string& text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 4 <= text.size(); i += 4) {
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) v = (v << 6) | static_cast<uint32_t>(alphabet.find(text[i + j]));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

// Only whole three-byte groups are encoded, with no padding characters. A trailing one or two
// bytes are dropped, so "Ma" gives an empty string and "Many" gives the same text as "Man".
TEST_F(UniqueIdTest, Base64OfWholeGroups) {
  const struct {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"Man", "TWFu"},
      {"Ma", ""},  // no whole group
      {"Many", "TWFu"},
      {std::string("\x00\x00\x00", 3), "AAAA"},
      {"\xff\xff\xff", "////"},
      {"\xfb\xef\xbe", "++++"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Base64Encode(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.text);
}

HardwareInterface Iface(int index, LinkType type, std::vector<uint8_t> address, bool loopback = false) {
  HardwareInterface hw;
  hw.index = index;
  hw.type = type;
  hw.address = std::move(address);
  hw.loopback = loopback;
  return hw;
}

// The qualifying interface with the lowest index wins, whatever its place in the table. Ethernet
// and wireless qualify; loopback, other link types and addresses that are not six bytes are
// skipped. When nothing qualifies the call still returns true and leaves the buffer as it was.
TEST_F(UniqueIdTest, MacAddressOfTheFirstQualifyingInterface) {
  const std::vector<uint8_t> a = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  const std::vector<uint8_t> b = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01};
  const struct {
    const char* name;
    std::vector<HardwareInterface> table;
    const char* expected;
  } cases[] = {
      {"lowest index wins", {Iface(3, LinkType::Ethernet, b), Iface(2, LinkType::Ethernet, a)}, "001A2B3C4D5E"},
      {"wireless counts", {Iface(5, LinkType::Wireless, b)}, "DEADBEEF0001"},
      {"loopback skipped", {Iface(1, LinkType::Ethernet, a, true), Iface(4, LinkType::Ethernet, b)}, "DEADBEEF0001"},
      {"other types skipped", {Iface(1, LinkType::Other, a), Iface(9, LinkType::Ethernet, b)}, "DEADBEEF0001"},
      {"not six bytes", {Iface(1, LinkType::Ethernet, {1, 2, 3, 4, 5, 6, 7, 8}), Iface(2, LinkType::Ethernet, b)}, "DEADBEEF0001"},
      {"none qualifies", {Iface(1, LinkType::Other, a)}, "unchanged"},
      {"empty table", {}, "unchanged"},
  };
  for (const auto& c : cases) {
    qvn::platform::testing::SetHardwareInterfaces(c.table);
    char text[kMacAddressSize] = "unchanged";
    EXPECT_TRUE(GetMacAddress(text)) << c.name;
    EXPECT_STREQ(text, c.expected) << c.name;
  }
}

TEST_F(UniqueIdTest, MacAddressFailureIsReported) {
  // A failing table read gives false, prints the message on stdout and leaves the buffer
  // untouched.
  qvn::platform::testing::FailHardwareInterfaces();
  char text[kMacAddressSize] = "unchanged";
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(GetMacAddress(text));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error allocating memory needed to call GetIfTable\n");
  EXPECT_STREQ(text, "unchanged");
}

// Reads the machine's real table, which may have no qualifying interface; "unchanged" is therefore
// accepted, and any other result must be twelve uppercase hex digits.
TEST_F(UniqueIdTest, RealInterfaceTableReads) {
  char text[kMacAddressSize] = "unchanged";
  EXPECT_TRUE(GetMacAddress(text));
  std::string s = text;
  if (s != "unchanged") {
    ASSERT_EQ(s.size(), 12u);
    EXPECT_EQ(s.find_first_not_of("0123456789ABCDEF"), std::string::npos) << s;
  }
}

TEST_F(UniqueIdTest, SeedLayout) {
  char pattern[] = "/tmp/qvn-seed-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  fs::path dir = pattern;
  std::ofstream(dir / "ports.xml") << "<r><Entry AppId=\"App\"><PortNo>4660</PortNo></Entry></r>";
  SetPortsDefFile((dir / "ports.xml").c_str());
  qvn::platform::testing::SetHardwareInterfaces({Iface(2, LinkType::Ethernet, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55})});
  qvn::platform::testing::SetLocalTime({2024, 3, 5, 7, 8, 9, 0, 0});
  // The mask keeps 22 bits of the wall seconds. Bits 4 to 21 fill seed bytes 0 to 2, and bits 0 to
  // 3 go to the high half of byte 10.
  uint32_t t = static_cast<uint32_t>(qvn::platform::WallSeconds()) & 0x3FFFFFu;

  UniqueIdSeed seed = GetUniqueIdSeed("App");
  EXPECT_EQ(seed[0], (t >> 4) & 0x03);
  EXPECT_EQ(seed[1], (t >> 6) & 0xFF);
  EXPECT_EQ(seed[2], (t >> 14) & 0xFF);
  // The port is stored low byte first in bytes 3 and 4, and the MAC's last three bytes are stored
  // in reverse order in bytes 5 to 7.
  EXPECT_EQ(seed[3], 0x34);  // 4660 = 0x1234
  EXPECT_EQ(seed[4], 0x12);
  EXPECT_EQ(seed[5], 0x55);
  EXPECT_EQ(seed[6], 0x44);
  EXPECT_EQ(seed[7], 0x33);
  // The time's low bits share byte 10 with the counter's bits 23..16 (OR-ed).
  EXPECT_EQ(seed[10] & ((t & 0x0F) << 4), (t & 0x0F) << 4);
  // Fixed at the first call: a later AppId changes nothing.
  EXPECT_EQ(GetUniqueIdSeed("Other"), seed);

  // An identifier is "A" + its 19 characters in base64 of seed and counter.
  for (uint32_t n = 0; n < 3; ++n) {
    char id[kUniqueIdSize];
    ASSERT_TRUE(MakeUniqueId(id, "Ignored"));
    // Prepending "A" makes 20 characters, five whole groups, which decode to 15 bytes: the 11 seed
    // bytes, then a 4-byte counter stored low byte first. Because "A" decodes to six zero bits,
    // the first byte can hold only the two time bits in seed[0].
    std::vector<uint8_t> bytes = Base64Decode(std::string("A") + id);
    ASSERT_EQ(bytes.size(), 15u);
    EXPECT_TRUE(std::equal(seed.begin(), seed.end(), bytes.begin()));
    // The state was reset in SetUp, so the counter reads 0, 1 and 2 in turn.
    EXPECT_EQ(bytes[11] | bytes[12] << 8 | bytes[13] << 16 | static_cast<uint32_t>(bytes[14]) << 24, n);
  }
  SetPortsDefFile("ip_ports_def.xml");
  fs::remove_all(dir);
}

TEST_F(UniqueIdTest, IdentifiersShareTheSeedPartAndDiffer) {
  char first[kUniqueIdSize], second[kUniqueIdSize];
  ASSERT_TRUE(MakeUniqueId(first, "App"));
  ASSERT_TRUE(MakeUniqueId(second, "App"));
  EXPECT_EQ(std::strlen(first), 19u);
  EXPECT_EQ(std::strlen(second), 19u);
  EXPECT_STRNE(first, second);
  // With the implied leading "A", 13 characters cover seed bytes 0 to 9 and the high half of byte
  // 10, all of which stay the same while the counter is small.
  EXPECT_EQ(std::string(first, 13), std::string(second, 13));
}

TEST_F(UniqueIdTest, AMillionIdentifiersFromEightThreadsAreDistinct) {
  constexpr int kThreads = 8;
  constexpr int kEach = 125000;
  // Each identifier is held in a std::array, so the whole set can be sorted and compared element
  // by element.
  std::vector<std::array<char, kUniqueIdSize>> ids(kThreads * kEach);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kEach; ++i) MakeUniqueId(ids[t * kEach + i].data(), "App");
    });
  for (auto& th : threads) th.join();
  std::sort(ids.begin(), ids.end());
  // After sorting, any duplicate would sit next to its twin, so finding no equal neighbours shows
  // that all 1,000,000 identifiers made across the eight threads are distinct.
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  for (const auto& id : ids) ASSERT_EQ(id[19], '\0');
}

}  // namespace
