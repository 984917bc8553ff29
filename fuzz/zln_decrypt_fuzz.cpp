// Arbitrary bodies through the ZLN body decipher.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zlb_util/xtea.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint32_t kKey[4] = {0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u};
  if (size > 70000) return 0;
  // Exactly the input's length, so any read past it is caught.
  std::vector<unsigned char> body(data, data + size);
  uint32_t n = xtea_decrypt(body.empty() ? nullptr : body.data(), static_cast<uint32_t>(size), kKey);
  if (n >= size && size != 0) __builtin_trap();
  return 0;
}
