/*
 * Deciphers the branding file with a CCypher made in one of two modes: mode 0 copies the input
 * unchanged, and mode 1 takes a 16-byte key and expands it into a CRijndael for 16-byte blocks.
 * That key is either the built-in one chosen by index or one passed in. A cipher is ready only in
 * mode 0 or after key expansion succeeds, so any other mode, a missing key or a failed expansion
 * leaves it unready. Decrypt checks readiness first and sends every failure through ReportError,
 * which logs the error's text and returns its negative code.
 */
#include "ccEncryption/cypher.h"

#include <cstring>
#include <exception>

#include "loggfunc/loggfunc.h"

namespace {

// The built-in branding key. An installation may replace it with its own
// setting; branding files it ships are enciphered with whichever key it uses.
constexpr uint8_t kBuiltInKeys[][CCypher::kKeyLength] = {
    {0x5b, 0x1e, 0x93, 0xc4, 0x27, 0x8a, 0xf0, 0x61, 0x3d, 0xb2, 0x4c, 0xe9, 0x76, 0x08, 0xad, 0x15},
};
// The number of built-in key rows, one here, so BuiltInKey accepts only index 0.
constexpr int kBuiltInKeyCount = static_cast<int>(sizeof kBuiltInKeys / sizeof kBuiltInKeys[0]);

}  // namespace

bool CCypher::BuiltInKey(int keyIndex, uint8_t* key) {
  if (keyIndex < 0 || keyIndex >= kBuiltInKeyCount || !key) return false;
  memcpy(key, kBuiltInKeys[keyIndex], kKeyLength);
  return true;
}

CCypher::CCypher(int mode, int keyIndex)
    : m_keyIndex(keyIndex), m_mode(mode), m_rijndael(new CRijndael) {
  if (mode == 0) {
    m_ready = true;
  } else if (mode == 1) {
    uint8_t key[kKeyLength];
    if (BuiltInKey(keyIndex, key)) SetUp(key);
    // The stack copy of the key is zeroed after use.
    memset(key, 0, sizeof key);
  }
}

CCypher::CCypher(int mode, const uint8_t* key) : m_keyIndex(0), m_mode(mode), m_rijndael(new CRijndael) {
  if (mode == 0)
    m_ready = true;
  else if (mode == 1 && key)
    SetUp(key);
}

CCypher::~CCypher() = default;

void CCypher::SetUp(const uint8_t* key) {
  const uint8_t zeroChain[kKeyLength] = {};
  try {
    // An exception from key expansion leaves the cipher not ready, so each later Decrypt returns
    // kNotReady.
    m_rijndael->ExpandKey(key, zeroChain, kKeyLength, kKeyLength);
    m_ready = true;
  } catch (const std::exception&) {
    m_ready = false;
  }
}

int CCypher::Decrypt(const void* source, void* destination, int length) {
  if (!m_ready) return ReportError(kNotReady);
  if (!source || !destination) return ReportError(kBadPointer);
  if (length < 0) return ReportError(kBadLength);
  if (m_mode == 0) {
    if (length > 0) memmove(destination, source, static_cast<size_t>(length));
    return length;
  }
  // Mode 1 input is whole 16-byte blocks plus one trailing count byte: 33 bytes decipher 32, and a
  // trailing 5 leaves 27 plain bytes.
  if (length <= 1 || (length - 1) % 16 != 0) return ReportError(kBadLength);
  const int cipherLength = length - 1;
  try {
    m_rijndael->Decrypt(static_cast<const uint8_t*>(source), static_cast<uint8_t*>(destination),
                        static_cast<size_t>(cipherLength), CRijndael::ECB);
  } catch (...) {
    return ReportError(kCipherException);
  }
  const int padding = static_cast<const uint8_t*>(source)[cipherLength];
  // The count must be below 16 and below the ciphered length; any other count gives kBadLength.
  if (padding < 16 && padding < cipherLength) return cipherLength - padding;
  return ReportError(kBadLength);
}

int CCypher::ReportError(int code) {
  const char* text = nullptr;
  switch (code) {
    case kNotReady: text = "Encryption Error: Cypher Key failed to initialise."; break;
    case kBadLength: text = "Encryption Error: Length or blocksize of input is incorrect."; break;
    case kBadPointer: text = "Encryption Error: Invalid pointer on input."; break;
    case kCipherException: text = "Encryption Error: Unknown exception when encrypting."; break;
    default:
      QVN_LOG(kLogDebug, kLogMaskGeneral, "Encryption Error: Unknown error when encrypting.");
      return 0;
  }
  QVN_LOG(kLogDebug, kLogMaskGeneral, "%s", text);
  return code;
}
