// Arbitrary datagrams through the ZLN frame parser, on one long-lived object so
// that fields left over from an earlier datagram are exercised too.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zlb_util/zln_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ZlnObj* object = ZLNcreateReceiveObj(nullptr);
  if (size > 70000) return 0;
  std::vector<char> datagram(data, data + size);
  datagram.push_back('\0');
  ZlnParse(*object->context, datagram.data(), static_cast<uint32_t>(size));
  return 0;
}
