/*
 * Turns numbers and byte texts into upper-case hex digit texts of exactly two digits per byte of
 * width, each builder passing its digits through FitHexWidth, and reads a single hex digit back as
 * its value.
 */
#include "device_shared/HexText.h"

#include <cstdio>

#include "device_shared/Strtoul32.h"

std::string FitHexWidth(const std::string& hex, unsigned width) {
  const size_t digits = 2 * static_cast<size_t>(width);
  if (hex.size() == digits) return hex;
  // With width 2, "ABC" becomes "0ABC" and "12345" becomes "2345": short texts are padded on the
  // left, and extra digits are dropped from the front.
  if (hex.size() < digits) return std::string(digits - hex.size(), '0') + hex;
  return hex.substr(hex.size() - digits);
}

std::string NumberToHexString(uint32_t number, unsigned width) {
  // Nine characters hold the eight digits of the largest 32-bit number plus the terminating NUL.
  char text[9];
  std::snprintf(text, sizeof text, "%X", number);
  return FitHexWidth(text, width);
}

std::string ByteToHexString(uint8_t byte) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", byte);
  return text;
}

std::string BytesToHexString(const std::string& text, unsigned width) {
  std::string hex;
  hex.reserve(text.size() * 2);
  for (char c : text) hex += ByteToHexString(static_cast<uint8_t>(c));
  return FitHexWidth(hex, width);
}

std::string FitHexString(const std::string& hex, unsigned width) { return FitHexWidth(hex, width); }

int HexDigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string DecimalToHexString(const std::string& decimal, unsigned width) {
  return NumberToHexString(Strtoul32(decimal.c_str(), nullptr, 10), width);
}
