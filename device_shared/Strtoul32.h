#pragma once
// strtoul with the 32-bit unsigned long of the hosts these wire formats come
// from: a value past 2^32-1 saturates there, and a negative text wraps modulo
// 2^32. Both hold here too, whatever the width of unsigned long.
#include <cerrno>
#include <cstdint>
#include <cstdlib>

inline uint32_t Strtoul32(const char* text, char** end, int base) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  const bool negative = *p == '-';
  errno = 0;
  const unsigned long value = std::strtoul(text, end, base);
  if (errno == ERANGE) return 0xFFFFFFFFu;
  if (negative) {
    // strtoul negated the magnitude; saturate when the magnitude itself is too big.
    const unsigned long magnitude = 0ul - value;
    if (magnitude > 0xFFFFFFFFul) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(value);
  }
  return value > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}
