// The handset's answers to "$ID" and "$AppVersion" read into their values,
// line by line as the engine hands them over (noise before the '@' already
// dropped, the CR already gone).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "handset_handler/MXKReplies.h"

namespace {

using handset::MXKIdentification;
using handset::ParseAppVersionReply;
using handset::ParseIdentificationReply;

// Each case gives a reply line and whether it must yield an identification. The expected id
// follows one separator character after the name and runs up to the first blank. At least three
// blank-separated pieces are needed, with empty ones skipped, and the third is the boot version.
// Control bytes appear as \x plus two upper-case hex digits.
TEST(HandsetReplies, Identification) {
  const struct {
    const char* name;
    std::string line;
    bool found;
    std::string deviceId;
    std::string bootVersion;
  } cases[] = {
      {"as the handset sends it", "@KWEL:123 MXK 2.1", true, "123", "2.1"},
      {"empty pieces skipped", "@KWEL:99  W   4.0 ", true, "99", "4.0"},
      {"a fourth piece unused", "@KWEL:88 W 3.0 extra", true, "88", "3.0"},
      {"any separator after the name", "@KWEL-4711 MXK 2.1", true, "4711", "2.1"},
      {"control byte in the id", "@KWEL:7\x01 W 3", true, "7\\x01", "3"},
      {"control byte in the boot version", std::string("@KWEL:7 W 3\x7f"), true, "7", "3\\x7F"},
      {"two pieces", "@KWEL:77 MXK", false, "", ""},
      {"nothing after the separator", "@KWEL: MXK 2.1", false, "", ""},
      {"blank as separator leaves the name alone", "@KWEL 123 MXK 2.1", false, "", ""},
      {"name only", "@KWEL", false, "", ""},
  };
  for (const auto& c : cases) {
    // All cases share one loop, so the case name labels any failure.
    SCOPED_TRACE(c.name);
    const std::optional<MXKIdentification> id = ParseIdentificationReply(c.line);
    // ASSERT rather than EXPECT, so a result that is missing when one was expected ends the test
    // before the dereferences below.
    ASSERT_EQ(id.has_value(), c.found);
    if (!id) continue;
    EXPECT_EQ(id->deviceId, c.deviceId);
    EXPECT_EQ(id->bootVersion, c.bootVersion);
  }
}

// The version comes from the first non-empty colon-separated piece after the name, trimmed of
// blanks. A piece of only blanks counts as non-empty and trims to an empty version, while no
// colon, or nothing after it, gives no value.
TEST(HandsetReplies, AppVersion) {
  const struct {
    const char* name;
    std::string line;
    std::optional<std::string> version;
  } cases[] = {
      {"as the handset sends it", "@App Version: 1.4", "1.4"},
      {"no blank", "@App Version:1.4", "1.4"},
      {"blanks around", "@App Version:   2.0.1  ", "2.0.1"},
      {"only the piece after the first colon", "@App Version: 1.4:beta", "1.4"},
      {"empty pieces skipped", "@App Version:: 1.4", "1.4"},
      {"control byte", "@App Version: 1.4\x1b", "1.4\\x1B"},
      {"a piece of blanks is an empty version", "@App Version:  ", ""},
      {"no colon", "@App Version 1.4", std::nullopt},
      {"nothing after the colon", "@App Version:", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Optionals compare directly, so an empty version and no version are distinct expectations.
    EXPECT_EQ(ParseAppVersionReply(c.line), c.version);
  }
}

}  // namespace
