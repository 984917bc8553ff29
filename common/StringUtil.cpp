/*
 * Converts between numbers and text, trims and splits strings, and escapes control bytes for log
 * lines. The number readers differ: ParseNumber skips stray characters, while StringToInt and
 * StringToUInt share one strtoll-based check that rejects leftovers and out-of-range values.
 */
#include "common/StringUtil.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

std::string IntToString(int value) { return std::to_string(value); }

std::string UIntToString(unsigned value) { return std::to_string(value); }

std::string UInt64ToString(uint64_t value) { return std::to_string(value); }

std::string FormatHex64(uint64_t value, int width) {
  // Width is clamped to 0..16, so the two halves never ask for more than 16 digits and text[40]
  // always suffices.
  if (width < 0) width = 0;
  if (width > 16) width = 16;
  char text[40];
  const auto high = static_cast<unsigned>(value >> 32);
  const auto low = static_cast<unsigned>(value & 0xFFFFFFFFu);
  // With a nonzero high half the low half is always eight digits, and only the high half takes
  // padding beyond eight: 0x1000000FF with width 12 gives 0001000000ff, with width 4 it gives
  // 1000000ff.
  if (high != 0) {
    const int highWidth = width > 8 ? width - 8 : 0;
    std::snprintf(text, sizeof text, "%0*x%08x", highWidth, high, low);
  } else {
    std::snprintf(text, sizeof text, "%0*x", width, low);
  }
  return text;
}

uint64_t ParseNumber(const std::string& text, int base) {
  if (base != 10 && base != 16) return 0;
  uint64_t value = 0;
  for (const char c : text) {
    unsigned digit;
    // Letters count only in base 16; in base 10 they are skipped like any non-digit, so "12ab"
    // reads as 12.
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      continue;
    value = value * static_cast<unsigned>(base) + digit;
  }
  return value;
}

namespace {

// Decimal as the runtime library reads it (leading blanks, a sign), checked
// against [low, high]; false when characters remain or the value is outside.
bool ParseDecimal(const std::string& text, long long low, long long high, long long& value) {
  value = 0;
  if (text.empty()) return true;
  const char* start = text.c_str();
  char* end = nullptr;
  // errno is cleared first because strtoll sets it only on overflow, and a stale ERANGE would
  // reject a good number.
  errno = 0;
  const long long parsed = std::strtoll(start, &end, 10);
  // strtoll skips leading blanks but stops at the first unusable character, so any trailing text,
  // even one blank, leaves end short of the text's end.
  if (end != start + text.size()) return false;
  if (errno == ERANGE || parsed < low || parsed > high) return false;
  value = parsed;
  return true;
}

}  // namespace

int StringToInt(const std::string& text, bool& ok) {
  long long value;
  ok = ParseDecimal(text, INT_MIN, INT_MAX, value);
  return ok ? static_cast<int>(value) : 0;
}

int StringToInt(const std::string& text, int defaultValue) {
  bool ok;
  const int value = StringToInt(text, ok);
  return ok ? value : defaultValue;
}

// A leading '-' wraps as the runtime library's unsigned conversion does
// ("-1" is 4294967295).
unsigned StringToUInt(const std::string& text, bool& ok) {
  long long value;
  ok = ParseDecimal(text, -static_cast<long long>(UINT_MAX), UINT_MAX, value);
  return ok ? static_cast<unsigned>(value) : 0u;
}

unsigned StringToUInt(const std::string& text, unsigned defaultValue) {
  bool ok;
  const unsigned value = StringToUInt(text, ok);
  return ok ? value : defaultValue;
}

std::string TrimLeft(const std::string& text, const std::string& set) {
  const size_t first = text.find_first_not_of(set);
  return first == std::string::npos ? std::string() : text.substr(first);
}

std::string TrimRight(const std::string& text, const std::string& set) {
  const size_t last = text.find_last_not_of(set);
  return last == std::string::npos ? std::string() : text.substr(0, last + 1);
}

std::string Trim(const std::string& text, const std::string& set) {
  return TrimLeft(TrimRight(text, set), set);
}

std::vector<std::string> SplitString(const std::string& text, const std::string& delimiters) {
  std::vector<std::string> tokens;
  if (text.empty() || delimiters.empty()) return tokens;
  size_t position = 0;
  for (;;) {
    // Adjacent delimiters give found equal to position and add no token: "a,,b" with "," gives a
    // and b.
    const size_t found = text.find_first_of(delimiters, position);
    if (found == std::string::npos) {
      tokens.push_back(text.substr(position));
      return tokens;
    }
    if (found > position) tokens.push_back(text.substr(position, found - position));
    position = found + 1;
  }
}

std::vector<std::string> NonEmptyPieces(const std::string& text, const std::string& delimiters) {
  std::vector<std::string> pieces;
  // Only the last token of SplitString can be empty, so this drops at most that one.
  for (std::string& piece : SplitString(text, delimiters))
    if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

bool StartsWith(const std::string& text, const char* prefix) {
  // A text shorter than the prefix compares unequal: "ab" does not start with "abc".
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

std::string PrintableText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const unsigned char c : text) {
    // Bytes from 0x80 up pass unchanged; hex holds the four characters of \xNN and the terminator.
    if (c < 0x20 || c == 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}
