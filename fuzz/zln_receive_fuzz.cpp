// A stream of arbitrary datagrams into one long-lived receive object, as the
// socket thread feeds it: partial messages and remembered requests carry over
// from one input to the next. Each record of the input is
//   flags (1 byte) | length (2 bytes, little-endian) | datagram
// where the flags move the object's clock and ask whether it is deliverable.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zlb_util/zln_internal.h"

namespace {

ZlnObj* Receiver() {
  static ZlnObj* object = [] {
    ZlnObj* o = ZLNcreateReceiveObj(nullptr);
    // A socket nobody sends to: the object is fed by hand and never answers.
    ZLNinitReceive(o, ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    return o;
  }();
  return object;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int64_t now = 0;
  ZlnObj* o = Receiver();
  std::vector<char> datagram;
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t flags = data[at];
    size_t n = data[at + 1] | (static_cast<size_t>(data[at + 2]) << 8);
    at += 3;
    if (n > size - at) n = size - at;
    datagram.assign(data + at, data + at + n);
    at += n;
    if (flags & 1) ZLNsetCet(o, (flags >> 4) % 3, nullptr);
    ZLNputReceived(o, datagram.data(), static_cast<uint32_t>(datagram.size()));
    now += (flags & 2) ? 8000 : 10;
    ZLNsetTime(o, now);
    if (flags & 4) ZLNisDeliverable(o);
    // What the object says of the datagram must stay within its bounds.
    const ZlnContext& c = *o->context;
    if (c.partials.size() > kZlnMaxPartials + 1 || c.seen.size() > kZlnMaxSeenRequests) __builtin_trap();
    if (c.delivered.size() > kZlnMaxDelivered) __builtin_trap();
    for (const auto& m : c.partials)
      if (m.heldBytes > kZlnMaxMessage || m.fragments.size() > kZlnMaxFragments) __builtin_trap();
    // The memory held, not only the counts: a flood of tiny fragments must
    // not hold more than the limits allow.
    if (ZlnReceiveHeldBytes(c) > ZlnReceiveHeldLimit()) __builtin_trap();
    if (ZLNgetBodyLength(o) > kZlnMaxMessage) __builtin_trap();
  }
  return 0;
}
