#pragma once
// The ZLN body cipher: XTEA on 8-byte blocks (words read little-endian) with a
// framing of our own. The plain bytes are whitened with the low byte of the
// current time, the time follows them little-endian, the last block is filled
// with zero bytes and one trailing byte counts the fill. An enciphered body is
// therefore 8k+1 bytes long. Both operations work in place.
#include <cstdint>

// Room the enciphering needs behind the plain bytes (at most 12 are used).
constexpr uint32_t kXteaSpareBytes = 26;

// Enciphers `length` plain bytes of buffer (which has kXteaSpareBytes of room
// behind them). An all-zero key selects the built-in key. Returns the new
// length, or 0 (buffer untouched) for a NULL buffer or key or a zero length.
uint32_t xtea_encrypt(unsigned char* buffer, uint32_t length, const uint32_t* key);
// Deciphers an 8k+1-byte body. Returns the plain length, or 0 for a NULL
// buffer or key, a length not of the form 8k+1 (buffer untouched) or a fill
// count that leaves no room for the time (corrupt input).
uint32_t xtea_decrypt(unsigned char* buffer, uint32_t length, const uint32_t* key);

// The steps behind them. The block steps take every whole or partial 8-byte
// block that starts below `length`; the caller provides the room.
void xtea_encipher_blocks(unsigned char* buffer, uint32_t length, const uint32_t key[4]);
void xtea_decipher_blocks(unsigned char* buffer, uint32_t length, const uint32_t key[4]);
// XORs the n bytes with the low byte of t and stores t little-endian behind them.
void time_mask_apply(unsigned char* buffer, uint32_t n, uint32_t t);
// Undoes time_mask_apply on m bytes (m >= 4): clears the time, returns m - 4.
uint32_t time_mask_remove(unsigned char* buffer, uint32_t m);

// Single-block XTEA on two words, as the reference cipher defines it.
void xtea_encipher_words(uint32_t v[2], const uint32_t key[4]);
void xtea_decipher_words(uint32_t v[2], const uint32_t key[4]);
