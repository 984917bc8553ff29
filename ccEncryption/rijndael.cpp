// Rijndael as published (FIPS 197 for 16-byte blocks, the Rijndael proposal for
// 24- and 32-byte blocks). The tables are computed from their definitions in
// GF(2^8) once, so no table is typed in by hand. Decryption uses the equivalent
// inverse cipher, whose round keys are kept beside the encryption round keys.
#include <cstring>
#include <stdexcept>

#include "ccEncryption/cypher.h"

namespace {

// Log and antilog tables over GF(2^8), the S-box and its inverse, all filled once by the
// constructor.
struct Tables {
  uint8_t exp[512];
  uint8_t log[256];
  uint8_t sbox[256];
  uint8_t inverse[256];

  Tables() {
    // 3 generates the multiplicative group of GF(2^8) with x^8+x^4+x^3+x+1.
    uint8_t x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = x;
      log[x] = static_cast<uint8_t>(i);
      // x ^ Times2(x) is x times 3, so exp[i] is 3 to the power i and log inverts it.
      x = static_cast<uint8_t>(x ^ Times2(x));
    }
    // exp repeats past 255 so Mul can index log[a] + log[b], at most 508, and the inverse can read
    // exp[255 - log[v]] without reducing mod 255.
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
    // log[0] is a placeholder: Mul never reads it and the inverse loop handles 0 on its own.
    log[0] = 0;
    for (int v = 0; v < 256; ++v) {
      uint8_t b = v ? exp[255 - log[v]] : 0;  // the multiplicative inverse
      // The affine step: the inverse XORed with its rotations by 1 to 4 and with 0x63; v = 0 has
      // no inverse, so sbox[0] is 0x63.
      uint8_t s = static_cast<uint8_t>(b ^ Rotl(b, 1) ^ Rotl(b, 2) ^ Rotl(b, 3) ^ Rotl(b, 4) ^ 0x63);
      sbox[v] = s;
      inverse[s] = static_cast<uint8_t>(v);
    }
  }
  // Doubling in GF(2^8): a shift that reduces by 0x1b when the top bit falls off, so Times2(0x80)
  // is 0x1b.
  static uint8_t Times2(uint8_t a) { return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0)); }
  static uint8_t Rotl(uint8_t a, int n) { return static_cast<uint8_t>((a << n) | (a >> (8 - n))); }
  uint8_t Mul(uint8_t a, uint8_t b) const { return (a && b) ? exp[log[a] + log[b]] : 0; }
};

// One shared table set, built on the first call.
const Tables& T() {
  static const Tables tables;
  return tables;
}

// Left shift of row r for a block of nb columns.
constexpr int Shift(int nb, int row) { return (nb == 8 && row >= 2) ? row + 1 : row; }

// Each output byte mixes the column's four bytes with coefficients 2, 3, 1, 1 rotated one place
// per row; InvMixColumn uses 14, 11, 13, 9 the same way.
void MixColumn(uint8_t* a) {
  const Tables& t = T();
  uint8_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
  a[0] = static_cast<uint8_t>(t.Mul(2, a0) ^ t.Mul(3, a1) ^ a2 ^ a3);
  a[1] = static_cast<uint8_t>(a0 ^ t.Mul(2, a1) ^ t.Mul(3, a2) ^ a3);
  a[2] = static_cast<uint8_t>(a0 ^ a1 ^ t.Mul(2, a2) ^ t.Mul(3, a3));
  a[3] = static_cast<uint8_t>(t.Mul(3, a0) ^ a1 ^ a2 ^ t.Mul(2, a3));
}

void InvMixColumn(uint8_t* a) {
  const Tables& t = T();
  uint8_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
  a[0] = static_cast<uint8_t>(t.Mul(14, a0) ^ t.Mul(11, a1) ^ t.Mul(13, a2) ^ t.Mul(9, a3));
  a[1] = static_cast<uint8_t>(t.Mul(9, a0) ^ t.Mul(14, a1) ^ t.Mul(11, a2) ^ t.Mul(13, a3));
  a[2] = static_cast<uint8_t>(t.Mul(13, a0) ^ t.Mul(9, a1) ^ t.Mul(14, a2) ^ t.Mul(11, a3));
  a[3] = static_cast<uint8_t>(t.Mul(11, a0) ^ t.Mul(13, a1) ^ t.Mul(9, a2) ^ t.Mul(14, a3));
}

// Words are big-endian: the first byte holds the top 8 bits, and BytesToWord reverses the split.
void WordToBytes(uint32_t w, uint8_t* b) {
  b[0] = static_cast<uint8_t>(w >> 24);
  b[1] = static_cast<uint8_t>(w >> 16);
  b[2] = static_cast<uint8_t>(w >> 8);
  b[3] = static_cast<uint8_t>(w);
}

uint32_t BytesToWord(const uint8_t* b) {
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
         static_cast<uint32_t>(b[2]) << 8 | b[3];
}

uint32_t SubWord(uint32_t w) {
  uint8_t b[4];
  WordToBytes(w, b);
  for (uint8_t& x : b) x = T().sbox[x];
  return BytesToWord(b);
}

// The state is column-major, byte 4c + r for row r of column c, and round-key word c's bytes go to
// rows 0 to 3 in order.
template <int NB>
void AddRoundKey(uint8_t* s, const uint32_t* keys) {
  for (int c = 0; c < NB; ++c) {
    uint8_t k[4];
    WordToBytes(keys[c], k);
    for (int r = 0; r < 4; ++r) s[4 * c + r] ^= k[r];
  }
}

// Substitution and row shift in one pass: row r of output column c comes from column (c + shift)
// mod NB, where the shift is r, or r + 1 for rows 2 and 3 of 8-column blocks; with NB = 4, row 1
// of column 3 reads column 0.
template <int NB>
void SubShift(uint8_t* s) {
  uint8_t out[4 * NB];
  for (int c = 0; c < NB; ++c)
    for (int r = 0; r < 4; ++r) out[4 * c + r] = T().sbox[s[4 * ((c + Shift(NB, r)) % NB) + r]];
  memcpy(s, out, sizeof out);
}

// Undoes SubShift by writing each inverse-substituted byte back to the column it came from.
template <int NB>
void InvSubShift(uint8_t* s) {
  uint8_t out[4 * NB];
  for (int c = 0; c < NB; ++c)
    for (int r = 0; r < 4; ++r) out[4 * ((c + Shift(NB, r)) % NB) + r] = T().inverse[s[4 * c + r]];
  memcpy(s, out, sizeof out);
}

bool ValidLength(int n) { return n == 16 || n == 24 || n == 32; }

}  // namespace

CRijndael::CRijndael() = default;
CRijndael::~CRijndael() = default;

// The round count is the larger of key and block words plus 6: a 16-byte key and block give 10
// rounds and 4 * 11 = 44 key words, while 32-byte ones give 14 rounds and 120 words, the array
// size.
void CRijndael::ExpandKey(const uint8_t* key, const uint8_t* chain, int keyLength, int blockSize) {
  if (!key) throw std::invalid_argument("Rijndael: no key");
  if (!ValidLength(keyLength)) throw std::invalid_argument("Rijndael: key length must be 16, 24 or 32");
  if (!ValidLength(blockSize)) throw std::invalid_argument("Rijndael: block size must be 16, 24 or 32");
  m_keySet = false;
  const int nk = keyLength / 4;
  const int nb = blockSize / 4;
  const int nr = (nk > nb ? nk : nb) + 6;
  const int words = nb * (nr + 1);
  uint32_t* w = m_encryptKeys;
  for (int i = 0; i < nk; ++i) w[i] = BytesToWord(key + 4 * i);
  uint8_t rcon = 1;
  for (int i = nk; i < words; ++i) {
    uint32_t temp = w[i - 1];
    // Every nk-th word takes the rotated, substituted previous word XORed with the round constant,
    // which doubles each time: 1, 2, 4 and so on.
    if (i % nk == 0) {
      temp = SubWord(temp << 8 | temp >> 24) ^ (static_cast<uint32_t>(rcon) << 24);
      rcon = Tables::Times2(rcon);
    } else if (nk > 6 && i % nk == 4) {
      temp = SubWord(temp);
    }
    w[i] = w[i - nk] ^ temp;
  }
  // Equivalent inverse cipher: the rounds in reverse order, the inner ones
  // passed through InvMixColumns.
  for (int round = 0; round <= nr; ++round)
    for (int c = 0; c < nb; ++c) {
      // Decryption round r uses encryption round nr - r, so decryption starts with the last
      // encryption round key.
      uint32_t word = w[(nr - round) * nb + c];
      if (round > 0 && round < nr) {
        uint8_t b[4];
        WordToBytes(word, b);
        InvMixColumn(b);
        word = BytesToWord(b);
      }
      m_decryptKeys[round * nb + c] = word;
    }
  m_rounds = nr;
  m_keyLength = keyLength;
  m_blockSize = blockSize;
  // The whole chain buffer is zeroed first, so a null chain, or the tail past a block shorter than
  // 32 bytes, stays zero.
  memset(m_chain0, 0, sizeof m_chain0);
  if (chain) memcpy(m_chain0, chain, static_cast<size_t>(blockSize));
  memcpy(m_chain, m_chain0, sizeof m_chain);
  m_keySet = true;
}

void CRijndael::ResetChain() { memcpy(m_chain, m_chain0, sizeof m_chain); }

void CRijndael::CheckReady(int needBlockSize) const {
  // needBlockSize 0 accepts any block size; the 128 variants require 16.
  if (!m_keySet) throw std::logic_error("Rijndael: no key set");
  if (needBlockSize && m_blockSize != needBlockSize)
    throw std::logic_error("Rijndael: the key was set for another block size");
}

template <int NB>
void CRijndael::EncryptColumns(const uint8_t* in, uint8_t* out) const {
  uint8_t s[4 * NB];
  memcpy(s, in, sizeof s);
  AddRoundKey<NB>(s, m_encryptKeys);
  // Inner rounds substitute, shift, mix and add the key; the last round skips the mix.
  for (int round = 1; round < m_rounds; ++round) {
    SubShift<NB>(s);
    for (int c = 0; c < NB; ++c) MixColumn(s + 4 * c);
    AddRoundKey<NB>(s, m_encryptKeys + round * NB);
  }
  SubShift<NB>(s);
  AddRoundKey<NB>(s, m_encryptKeys + m_rounds * NB);
  memcpy(out, s, sizeof s);
}

template <int NB>
void CRijndael::DecryptColumns(const uint8_t* in, uint8_t* out) const {
  uint8_t s[4 * NB];
  memcpy(s, in, sizeof s);
  // The equivalent inverse keeps encryption's step order, which works because the inner round keys
  // went through InvMixColumn.
  AddRoundKey<NB>(s, m_decryptKeys);
  for (int round = 1; round < m_rounds; ++round) {
    InvSubShift<NB>(s);
    for (int c = 0; c < NB; ++c) InvMixColumn(s + 4 * c);
    AddRoundKey<NB>(s, m_decryptKeys + round * NB);
  }
  InvSubShift<NB>(s);
  AddRoundKey<NB>(s, m_decryptKeys + m_rounds * NB);
  memcpy(out, s, sizeof s);
}

void CRijndael::EncryptBlock128(const uint8_t* in, uint8_t* out) {
  CheckReady(16);
  EncryptColumns<4>(in, out);
}

void CRijndael::DecryptBlock128(const uint8_t* in, uint8_t* out) {
  CheckReady(16);
  DecryptColumns<4>(in, out);
}

void CRijndael::EncryptBlock(const uint8_t* in, uint8_t* out) {
  CheckReady(0);
  switch (m_blockSize) {
    case 16: EncryptColumns<4>(in, out); break;
    case 24: EncryptColumns<6>(in, out); break;
    // 24 and 32 are the only other sizes ExpandKey accepts, so default covers 32.
    default: EncryptColumns<8>(in, out); break;
  }
}

void CRijndael::DecryptBlock(const uint8_t* in, uint8_t* out) {
  CheckReady(0);
  switch (m_blockSize) {
    case 16: DecryptColumns<4>(in, out); break;
    case 24: DecryptColumns<6>(in, out); break;
    default: DecryptColumns<8>(in, out); break;
  }
}

// Only the first m_blockSize bytes are touched.
void CRijndael::XorBlock(uint8_t* block, const uint8_t* other) const {
  for (int i = 0; i < m_blockSize; ++i) block[i] ^= other[i];
}

void CRijndael::Encrypt(const uint8_t* in, uint8_t* out, size_t length, int mode) {
  CheckReady(0);
  const size_t bs = static_cast<size_t>(m_blockSize);
  if (length == 0 || length % bs != 0)
    throw std::invalid_argument("Rijndael: length must be a multiple of the block size");
  if (mode != ECB && mode != CBC && mode != CFB) throw std::invalid_argument("Rijndael: unknown mode");
  uint8_t block[kMaxBlockSize];
  for (size_t off = 0; off < length; off += bs) {
    // Each block is copied out first, so in and out may be the same buffer.
    memcpy(block, in + off, bs);
    if (mode == ECB) {
      EncryptBlock(block, out + off);
    } else if (mode == CBC) {
      // CBC: the chain becomes the plaintext XOR the previous ciphertext, is enciphered in place
      // and is written out, and it stays as the next chain.
      XorBlock(m_chain, block);
      EncryptBlock(m_chain, m_chain);
      memcpy(out + off, m_chain, bs);
    } else {
      // CFB: the enciphered chain XOR the plaintext is the ciphertext, which also becomes the next
      // chain.
      EncryptBlock(m_chain, m_chain);
      XorBlock(m_chain, block);
      memcpy(out + off, m_chain, bs);
    }
  }
}

void CRijndael::Decrypt(const uint8_t* in, uint8_t* out, size_t length, int mode) {
  CheckReady(0);
  const size_t bs = static_cast<size_t>(m_blockSize);
  if (length == 0 || length % bs != 0)
    throw std::invalid_argument("Rijndael: length must be a multiple of the block size");
  if (mode != ECB && mode != CBC && mode != CFB) throw std::invalid_argument("Rijndael: unknown mode");
  uint8_t block[kMaxBlockSize];
  uint8_t work[kMaxBlockSize];
  for (size_t off = 0; off < length; off += bs) {
    memcpy(block, in + off, bs);  // the input, kept in case in == out
    if (mode == ECB) {
      DecryptBlock(block, out + off);
    } else if (mode == CBC) {
      // CBC: decipher, XOR the previous ciphertext, and keep this input block as the next chain.
      DecryptBlock(block, work);
      XorBlock(work, m_chain);
      memcpy(out + off, work, bs);
      memcpy(m_chain, block, bs);
    } else {
      // CFB deciphers with the encrypt direction: the enciphered chain XOR the ciphertext gives
      // the plaintext.
      EncryptBlock(m_chain, work);
      XorBlock(work, block);
      memcpy(out + off, work, bs);
      memcpy(m_chain, block, bs);
    }
  }
}
