/*
 * Enciphers and deciphers a body in place with XTEA and the header's framing. xtea_encrypt masks
 * the plain bytes with the low byte of the wall-clock seconds, appends those seconds, zero-fills
 * to a block boundary, enciphers every block and appends the fill count. xtea_decrypt runs these
 * steps backwards and checks the count. Each call picks its key through EffectiveKey and wipes
 * builtIn before returning.
 */
#include "zlb_util/xtea.h"

#include <cstring>

#include "platform/clock.h"
#include "zlb_util/zln_key.h"

namespace {

constexpr uint32_t kDelta = 0x9E3779B9u;
constexpr int kCycles = 32;

// Assembling byte by byte keeps the word order little-endian whatever the host's byte order.
uint32_t LoadLe(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void StoreLe(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// The key in effect: the caller's, or the built-in one for four zero words.
const uint32_t* EffectiveKey(const uint32_t* key, uint32_t builtIn[4]) {
  if (key[0] | key[1] | key[2] | key[3]) return key;
  ZlnBuiltInKey(builtIn);
  return builtIn;
}

}  // namespace

void xtea_encipher_words(uint32_t v[2], const uint32_t key[4]) {
  uint32_t l = v[0], r = v[1], sum = 0;
  for (int i = 0; i < kCycles; ++i) {
    l += (((r << 4) ^ (r >> 5)) + r) ^ (sum + key[sum & 3]);
    sum += kDelta;
    r += (((l << 4) ^ (l >> 5)) + l) ^ (sum + key[(sum >> 11) & 3]);
  }
  v[0] = l;
  v[1] = r;
}

void xtea_decipher_words(uint32_t v[2], const uint32_t key[4]) {
  // Starts from the sum the enciphering ends with (32 additions of kDelta, wrapping modulo 2^32)
  // and undoes the rounds in reverse order.
  uint32_t l = v[0], r = v[1], sum = kDelta * static_cast<uint32_t>(kCycles);
  for (int i = 0; i < kCycles; ++i) {
    r -= (((l << 4) ^ (l >> 5)) + l) ^ (sum + key[(sum >> 11) & 3]);
    sum -= kDelta;
    l -= (((r << 4) ^ (r >> 5)) + r) ^ (sum + key[sum & 3]);
  }
  v[0] = l;
  v[1] = r;
}

namespace {

// Applies a word step to every 8-byte block that starts below length.
void EachBlock(unsigned char* buffer, uint32_t length, const uint32_t key[4],
               void (*step)(uint32_t v[2], const uint32_t key[4])) {
  // When length is not a multiple of 8, the last partial block is still processed whole, touching
  // up to 7 bytes past length.
  for (uint32_t off = 0; off < length; off += 8) {
    uint32_t v[2] = {LoadLe(buffer + off), LoadLe(buffer + off + 4)};
    step(v, key);
    StoreLe(buffer + off, v[0]);
    StoreLe(buffer + off + 4, v[1]);
  }
}

}  // namespace

void xtea_encipher_blocks(unsigned char* buffer, uint32_t length, const uint32_t key[4]) {
  EachBlock(buffer, length, key, &xtea_encipher_words);
}

void xtea_decipher_blocks(unsigned char* buffer, uint32_t length, const uint32_t key[4]) {
  EachBlock(buffer, length, key, &xtea_decipher_words);
}

void time_mask_apply(unsigned char* buffer, uint32_t n, uint32_t t) {
  const unsigned char mask = static_cast<unsigned char>(t);
  for (uint32_t i = 0; i < n; ++i) buffer[i] ^= mask;
  StoreLe(buffer + n, t);
}

uint32_t time_mask_remove(unsigned char* buffer, uint32_t m) {
  const uint32_t t = LoadLe(buffer + m - 4);
  const unsigned char mask = static_cast<unsigned char>(t);
  // XOR with the same byte again restores the plain bytes.
  for (uint32_t i = 0; i + 4 < m; ++i) buffer[i] ^= mask;
  std::memset(buffer + m - 4, 0, 4);
  return m - 4;
}

uint32_t xtea_encrypt(unsigned char* buffer, uint32_t length, const uint32_t* key) {
  if (!buffer || !key || length == 0) return 0;
  // Longest body whose framed form still has a 32-bit length.
  if (length > 0xFFFFFFFFu - 12) return 0;
  uint32_t builtIn[4];
  const uint32_t* k = EffectiveKey(key, builtIn);
  const uint32_t t = static_cast<uint32_t>(qvn::platform::WallSeconds());
  time_mask_apply(buffer, length, t);
  const uint32_t framed = length + 4;
  // Worked case: 10 plain bytes give framed 14, blocks 2 and fill 2. Sixteen bytes are enciphered,
  // buffer[16] holds 2, and 17 is returned, which is at most length + 12 bytes in all.
  const uint32_t blocks = (framed + 7) / 8;
  const uint32_t fill = blocks * 8 - framed;
  std::memset(buffer + framed, 0, fill);
  xtea_encipher_blocks(buffer, framed, k);
  buffer[blocks * 8] = static_cast<unsigned char>(fill);
  std::memset(builtIn, 0, sizeof builtIn);
  return blocks * 8 + 1;
}

uint32_t xtea_decrypt(unsigned char* buffer, uint32_t length, const uint32_t* key) {
  if (!buffer || !key || length == 0 || length % 8 != 1) return 0;
  uint32_t builtIn[4];
  const uint32_t* k = EffectiveKey(key, builtIn);
  xtea_decipher_blocks(buffer, length - 1, k);
  std::memset(builtIn, 0, sizeof builtIn);
  // The fill count is a signed byte; anything outside 0..7 leaves m out of range.
  const int64_t m = static_cast<int64_t>(length) - 1 - static_cast<signed char>(buffer[length - 1]);
  // For the 17-byte case: m = 17 - 1 - 2 = 14, and time_mask_remove returns 10. A count byte of
  // 0x80 reads as -128, giving m = 144, which is rejected.
  if (m < 4 || m >= static_cast<int64_t>(length)) return 0;
  return time_mask_remove(buffer, static_cast<uint32_t>(m));
}
