#pragma once
// Number texts from received XML, converted as the 32-bit runtime conversions
// of the peers do: a value beyond 32 bits saturates instead of wrapping.
#include <cstdint>
#include <cstdlib>

namespace vlCommonClasses {

// strtoul into 32 bits: above 0xFFFFFFFF (a negative text included) reads as 0xFFFFFFFF.
inline uint32_t Strtoul32(const char* text, int base) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  if (*p == '-') {
    if (p[1] == ' ' || (p[1] >= '\t' && p[1] <= '\r') || p[1] == '+' || p[1] == '-') return 0;
    // strtoul negates in the unsigned width: "-1" is the largest value.
    const unsigned long long magnitude = std::strtoull(p + 1, nullptr, base);
    return magnitude > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(0u - magnitude);
  }
  const unsigned long long v = std::strtoull(p, nullptr, base);
  return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

// strtol into 32 bits: out-of-range values saturate at INT32_MIN or INT32_MAX.
inline int32_t Strtol32(const char* text, int base) {
  const long long v = std::strtoll(text, nullptr, base);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace vlCommonClasses
