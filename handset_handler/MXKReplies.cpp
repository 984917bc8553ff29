/*
 * Splits a reply into non-empty pieces on a separator and takes its values by position. Each value
 * is made printable, and nothing is returned when there are too few pieces.
 */
#include "handset_handler/MXKReplies.h"

#include <utility>

#include "common/StringUtil.h"

namespace handset {

std::optional<MXKIdentification> ParseIdentificationReply(const std::string& line) {
  // The five characters of "@KWEL" and the one separator before the id.
  static constexpr size_t kIdOffset = 6;
  const std::vector<std::string> pieces = NonEmptyPieces(line, " ");
  // The first piece must be longer than six characters, so that at least one id character follows
  // the offset.
  if (pieces.size() < 3 || pieces[0].size() <= kIdOffset) return std::nullopt;
  return MXKIdentification{PrintableText(pieces[0].substr(kIdOffset)),
                           PrintableText(Trim(pieces[2], " "))};
}

std::optional<std::string> ParseAppVersionReply(const std::string& line) {
  const std::vector<std::string> pieces = NonEmptyPieces(line, ":");
  if (pieces.size() < 2) return std::nullopt;
  return PrintableText(Trim(pieces[1], " "));
}

}  // namespace handset
