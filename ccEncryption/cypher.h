#pragma once
// The Rijndael block cipher (AES for 16-byte blocks) and the branding file's
// decipherer on top of it.
#include <cstddef>
#include <cstdint>
#include <memory>

// Rijndael with keys and blocks of 16, 24 or 32 bytes, in ECB, CBC or CFB mode.
// Throws std::invalid_argument for bad lengths and std::logic_error when used
// before a key is set.
class CRijndael {
 public:
  enum Mode { ECB = 0, CBC = 1, CFB = 2 };
  static constexpr int kMaxBlockSize = 32;

  CRijndael();
  virtual ~CRijndael();
  CRijndael(const CRijndael&) = delete;
  CRijndael& operator=(const CRijndael&) = delete;

  // Sets the key and the first chain block (null: zeros) for CBC and CFB.
  void ExpandKey(const uint8_t* key, const uint8_t* chain, int keyLength, int blockSize);
  // The chain block back to the one given with the key.
  void ResetChain();

  void EncryptBlock(const uint8_t* in, uint8_t* out);
  void DecryptBlock(const uint8_t* in, uint8_t* out);
  // The same for 16-byte blocks only.
  void EncryptBlock128(const uint8_t* in, uint8_t* out);
  void DecryptBlock128(const uint8_t* in, uint8_t* out);

  // length must be a multiple of the block size. The chain block carries on
  // from one call to the next (ResetChain starts over). in and out may be equal.
  void Encrypt(const uint8_t* in, uint8_t* out, size_t length, int mode = ECB);
  void Decrypt(const uint8_t* in, uint8_t* out, size_t length, int mode = ECB);

  // block ^= other, over one block length.
  void XorBlock(uint8_t* block, const uint8_t* other) const;

  int BlockSize() const { return m_blockSize; }
  int KeyLength() const { return m_keyLength; }
  int Rounds() const { return m_rounds; }

 private:
  static constexpr int kMaxRounds = 14;
  static constexpr int kMaxWords = (kMaxRounds + 1) * 8;

  void CheckReady(int needBlockSize) const;
  template <int NB>
  void EncryptColumns(const uint8_t* in, uint8_t* out) const;
  template <int NB>
  void DecryptColumns(const uint8_t* in, uint8_t* out) const;

  bool m_keySet = false;
  uint32_t m_encryptKeys[kMaxWords] = {};
  uint32_t m_decryptKeys[kMaxWords] = {};
  int m_rounds = 0;
  int m_keyLength = 0;
  int m_blockSize = 0;
  uint8_t m_chain0[kMaxBlockSize] = {};
  uint8_t m_chain[kMaxBlockSize] = {};
};

// Deciphers the branding file: mode 0 copies, mode 1 is AES-128 in ECB mode
// with a trailing count of padding bytes.
class CCypher {
 public:
  static constexpr int kKeyLength = 16;
  enum Error {
    kNotReady = -1,
    kBadLength = -2,
    kBadPointer = -3,
    kCipherException = -4,
  };

  // Mode 1 takes the built-in key that the key index selects.
  CCypher(int mode, int keyIndex);
  // Mode 1 with a key of kKeyLength bytes (from the installation's settings).
  CCypher(int mode, const uint8_t* key);
  virtual ~CCypher();
  CCypher(const CCypher&) = delete;
  CCypher& operator=(const CCypher&) = delete;

  // The plain length, or a negative error (reported through ReportError). The
  // destination holds at least length bytes.
  int Decrypt(const void* source, void* destination, int length);
  // Logs the error's text; returns the code, or 0 for an unknown code.
  static int ReportError(int code);
  bool IsReady() const { return m_ready; }

  // The built-in key of an index; false for an index without one.
  static bool BuiltInKey(int keyIndex, uint8_t* key);

 private:
  void SetUp(const uint8_t* key);

  bool m_ready = false;
  [[maybe_unused]] int m_keyIndex = 0;  // the index this cipher was made for
  int m_mode = 0;
  std::unique_ptr<CRijndael> m_rijndael;
};
