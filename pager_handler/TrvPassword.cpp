/*
 * Answers a password challenge byte for byte, folding each challenge byte plus the matching
 * password byte into the 94 printable characters.
 */
#include "pager_handler/TrvPassword.h"

namespace {
constexpr unsigned kFirstPrintable = '!';
constexpr unsigned kPrintableCount = '~' - '!' + 1;  // 94
}  // namespace

std::string TrvPasswordResponse(const std::string& challenge, const std::string& password) {
  std::string answer(challenge.size(), ' ');
  for (size_t i = 0; i < challenge.size(); ++i) {
    unsigned value = static_cast<unsigned char>(challenge[i]);
    if (i < password.size()) value += static_cast<unsigned char>(password[i]);
    // Example: 'A' (65) + 'B' (66) = 131, and 131 mod 94 = 37, so the answer byte is '!' + 37 =
    // 'F'.
    answer[i] = static_cast<char>(kFirstPrintable + value % kPrintableCount);
  }
  return answer;
}
