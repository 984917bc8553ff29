/*
 * Supplies the four-word body key that the platform's programs share. The first call to
 * ZlnBuiltInKey, under g_keyLock, starts from the compiled default and replaces it with the
 * registry value when ZlnParseKeyText accepts that value. The result is cached for every later
 * call. ZlnLoadBuiltInKey forces that first read early, so its log line appears at start-up. The
 * testing reset clears only the flag, so the next call reads the setting again.
 */
#include "zlb_util/zln_key.h"

#include <cstring>
#include <mutex>

#include "common/Registry.h"
#include "loggfunc/loggfunc.h"

namespace {

// Our default; an installation that talks to peers with another key sets it.
constexpr uint32_t kDefaultKey[4] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au};

std::mutex g_keyLock;
bool g_keyRead = false;
uint32_t g_key[4];

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void ReadSetting() {
  // The default goes in first, so every early return below still leaves a usable key in g_key.
  std::memcpy(g_key, kDefaultKey, sizeof g_key);
  CRegistry registry(HKEY_LOCAL_MACHINE, "SOFTWARE\\KORL\\Quorvane");
  const char* text = registry.GetString("ZlnKey");
  if (!text || !*text) {
    // An operator who forgot the setting sees why no peer with another key answers.
    QVN_LIBLOG(kLogInfo, kLogMaskLibrary, "No ZlnKey setting; default key used");
    return;
  }
  uint32_t parsed[4];
  if (ZlnParseKeyText(text, parsed)) {
    std::memcpy(g_key, parsed, sizeof g_key);
    // The parsed copy is wiped, so the key stays only in g_key.
    std::memset(parsed, 0, sizeof parsed);
  } else {
    // The value itself stays out of the log.
    QVN_LIBLOG(kLogError, kLogMaskLibrary,
               "ZlnKey setting is not 32 hexadecimal digits of a non-zero key; default key used");
  }
}

}  // namespace

bool ZlnParseKeyText(const char* text, uint32_t key[4]) {
  if (!text || std::strlen(text) != 32) return false;
  uint32_t words[4] = {0, 0, 0, 0};
  for (int i = 0; i < 32; ++i) {
    int d = HexDigit(text[i]);
    if (d < 0) return false;
    // Each run of eight digits fills one word, most significant digit first: digits 0 to 7 build
    // words[0], digits 8 to 15 build words[1]. Text beginning "0000000A" gives words[0] = 10.
    words[i / 8] = (words[i / 8] << 4) | static_cast<uint32_t>(d);
  }
  if ((words[0] | words[1] | words[2] | words[3]) == 0) return false;
  std::memcpy(key, words, sizeof words);
  return true;
}

void ZlnBuiltInKey(uint32_t key[4]) {
  std::lock_guard<std::mutex> g(g_keyLock);
  if (!g_keyRead) {
    ReadSetting();
    g_keyRead = true;
  }
  std::memcpy(key, g_key, sizeof g_key);
}

void ZlnLoadBuiltInKey() {
  uint32_t key[4];
  ZlnBuiltInKey(key);
  std::memset(key, 0, sizeof key);
}

namespace qvn::zln::testing {
void ResetBuiltInKey() {
  std::lock_guard<std::mutex> g(g_keyLock);
  g_keyRead = false;
}
}  // namespace qvn::zln::testing
