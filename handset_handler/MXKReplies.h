#pragma once
// The handset's answers to "$ID" and "$AppVersion" read into their values.
// Pure: the engine recognises a line by its beginning ("@KWEL",
// "@App Version") and hands it here; what it does with the values is its own.
#include <optional>
#include <string>
#include <vector>

namespace handset {

struct MXKIdentification {
  std::string deviceId;
  std::string bootVersion;
};

// "@KWEL", one separator and the device id; a blank-separated word, unused;
// the boot version. Both texts come back printable. Nothing when the line
// has fewer than three pieces or no id after the separator.
std::optional<MXKIdentification> ParseIdentificationReply(const std::string& line);

// "@App Version", ':' and the version, trimmed of blanks and made printable.
// Nothing when no piece follows the first ':'.
std::optional<std::string> ParseAppVersionReply(const std::string& line);

}  // namespace handset
