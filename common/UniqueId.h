#pragma once
// Process-unique identifiers (the log ids of deliveries and activity records)
// and the host's hardware address they are seeded from.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t kUniqueIdSize = 20;     // 19 characters and the terminator
constexpr size_t kUniqueIdSeedSize = 11;
constexpr size_t kMacAddressSize = 13;   // 12 hexadecimal digits and the terminator
using UniqueIdSeed = std::array<uint8_t, kUniqueIdSeedSize>;

// Writes a 19-character identifier: the seed (fixed at the first call, from
// that call's AppId) and a counter, in base64. Always true.
bool MakeUniqueId(char* destination, const char* appId);
// Base64 of whole groups of three bytes, without padding; a remainder of one
// or two bytes is not encoded.
std::string Base64Encode(const uint8_t* bytes, size_t length);
// The hardware address of the first Ethernet or 802.11 interface (lowest
// index, not loopback, 6 bytes) as 12 upper-case hexadecimal digits. The
// destination is left unchanged when no interface qualifies. False only when
// the interface table cannot be read.
bool GetMacAddress(char* destination);
// The seed of the identifiers: computed on the first call, then kept.
UniqueIdSeed GetUniqueIdSeed(const char* appId);

namespace qvn::common {
// Forgets the seed and restarts the counter (tests only).
void ResetUniqueIdForTest();
}  // namespace qvn::common
