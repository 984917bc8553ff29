/*
 * Builds short identifiers from a per-process seed plus a running counter, and reports a hardware
 * address. The seed mixes low bits of the wall clock, the application's port number, the last
 * three bytes of a network card's address and the monotonic microsecond clock. It is computed
 * once, under the state's lock, by whichever of GetUniqueIdSeed or MakeUniqueId runs first, and
 * MakeUniqueId Base64-encodes seed and counter together.
 */
#include "common/UniqueId.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include "common/PortsDef.h"
#include "platform/clock.h"
#include "platform/netif.h"

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct IdState {
  std::mutex lock;  // guards the seed and the counter
  bool seeded = false;
  UniqueIdSeed seed{};
  uint32_t counter = 0;
};

IdState& State() {
  // Allocated and never freed, so threads still making ids while the process exits never find it
  // destroyed.
  static IdState* state = new IdState;  // used by threads until exit
  return *state;
}

// 0: no interface qualifies; -1: the table cannot be read.
int FindMacAddress(std::vector<uint8_t>* address) {
  std::vector<qvn::platform::HardwareInterface> table;
  if (!qvn::platform::ListHardwareInterfaces(&table)) return -1;
  const qvn::platform::HardwareInterface* best = nullptr;
  for (const auto& hw : table) {
    if (hw.loopback || hw.address.size() != 6) continue;
    if (hw.type != qvn::platform::LinkType::Ethernet && hw.type != qvn::platform::LinkType::Wireless)
      continue;
    // Among qualifying interfaces the lowest index wins, so the choice is stable while the table
    // is.
    if (!best || hw.index < best->index) best = &hw;
  }
  if (!best) return 0;
  *address = best->address;
  return 1;
}

UniqueIdSeed ComputeSeed(const char* appId) {
  uint32_t m = 0;
  std::vector<uint8_t> mac;
  // Only the last three address bytes are used; with no qualifying card or an unreadable table
  // they stay 0.
  if (FindMacAddress(&mac) > 0) m = (uint32_t{mac[3]} << 16) | (uint32_t{mac[4]} << 8) | mac[5];
  uint32_t p = GetPortsDefPortNo(appId) & 0xFFFFu;
  // Only the low 22 bits of the wall seconds are kept; bytes 0 to 2 carry bits 4 to 21.
  uint32_t t = static_cast<uint32_t>(qvn::platform::WallSeconds()) & 0x3FFFFFu;
  uint32_t q = static_cast<uint32_t>(qvn::platform::MonotonicUs());
  UniqueIdSeed s{};
  s[0] = static_cast<uint8_t>((t >> 4) & 0x03);
  s[1] = static_cast<uint8_t>(t >> 6);
  s[2] = static_cast<uint8_t>(t >> 14);
  s[3] = static_cast<uint8_t>(p);
  s[4] = static_cast<uint8_t>(p >> 8);
  s[5] = static_cast<uint8_t>(m);
  s[6] = static_cast<uint8_t>(m >> 8);
  s[7] = static_cast<uint8_t>(m >> 16);
  s[8] = static_cast<uint8_t>(q);
  s[9] = static_cast<uint8_t>(q >> 8);
  s[10] = static_cast<uint8_t>(((t & 0x0F) << 4) | ((q >> 16) & 0xFF));
  return s;
}

// The caller holds the state's lock.
const UniqueIdSeed& SeedLocked(IdState& s, const char* appId) {
  // The appId of the first call decides the seed; later calls with another appId get the same
  // seed.
  if (!s.seeded) {
    s.seed = ComputeSeed(appId);
    s.seeded = true;
  }
  return s.seed;
}

}  // namespace

std::string Base64Encode(const uint8_t* bytes, size_t length) {
  std::string out;
  if (!bytes) return out;
  out.reserve(length / 3 * 4);
  // Only whole groups of three bytes are encoded, without padding; the 15 bytes of an id make five
  // groups, 20 characters.
  for (size_t i = 0; i + 3 <= length; i += 3) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kBase64[(v >> 18) & 0x3F];
    out += kBase64[(v >> 12) & 0x3F];
    out += kBase64[(v >> 6) & 0x3F];
    out += kBase64[v & 0x3F];
  }
  return out;
}

UniqueIdSeed GetUniqueIdSeed(const char* appId) {
  IdState& s = State();
  std::lock_guard<std::mutex> lock(s.lock);
  return SeedLocked(s, appId);
}

bool MakeUniqueId(char* destination, const char* appId) {
  IdState& s = State();
  uint8_t bytes[15];
  {
    std::lock_guard<std::mutex> lock(s.lock);
    const UniqueIdSeed& seed = SeedLocked(s, appId);
    for (size_t i = 0; i < seed.size(); ++i) bytes[i] = seed[i];
    // The counter follows the seed at offset 11, lowest byte first, so ids of one process differ
    // in their last characters.
    for (int i = 0; i < 4; ++i) bytes[11 + i] = static_cast<uint8_t>(s.counter >> (8 * i));
    ++s.counter;
  }
  // The first character is always "A": the seed's first byte has only its two
  // low bits set.
  std::string text = Base64Encode(bytes, sizeof bytes);
  text.copy(destination, kUniqueIdSize - 1, 1);
  destination[kUniqueIdSize - 1] = '\0';
  return true;
}

bool GetMacAddress(char* destination) {
  std::vector<uint8_t> mac;
  int r = FindMacAddress(&mac);
  if (r < 0) {
    std::printf("Error allocating memory needed to call GetIfTable\n");
    std::fflush(stdout);
    return false;
  }
  // With no qualifying interface the call succeeds but writes nothing; otherwise twelve upper-case
  // hex digits and a terminator.
  if (r > 0 && destination) {
    for (size_t i = 0; i < mac.size(); ++i)
      std::snprintf(destination + 2 * i, 3, "%02X", mac[i]);
  }
  return true;
}

namespace qvn::common {
void ResetUniqueIdForTest() {
  IdState& s = State();
  std::lock_guard<std::mutex> lock(s.lock);
  s.seeded = false;
  s.seed = {};
  s.counter = 0;
}
}  // namespace qvn::common
