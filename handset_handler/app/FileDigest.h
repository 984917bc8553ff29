#pragma once
// The two checksums a file-download request may carry for its file: MD5 and
// CRC-32 (the zip/Ethernet polynomial), so a firmware image can be compared
// with what the management service meant to send before it is loaded.
#include <cstdint>
#include <string>

namespace handset {

// 32 lower-case hexadecimal digits.
std::string Md5Hex(const std::string& data);
// Reflected polynomial 0xEDB88320, initial and final value 0xFFFFFFFF.
uint32_t Crc32(const std::string& data);

}  // namespace handset
