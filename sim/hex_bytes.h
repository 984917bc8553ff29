#pragma once
// Bytes as hex text, for reports and messages that show them.
#include <cstdio>
#include <string>

namespace qvn::sim {

// "02 41 0D"
inline std::string HexBytes(const std::string& bytes) {
  std::string out;
  char hex[4];
  for (unsigned char c : bytes) {
    std::snprintf(hex, sizeof hex, out.empty() ? "%02X" : " %02X", c);
    out += hex;
  }
  return out;
}

}  // namespace qvn::sim
