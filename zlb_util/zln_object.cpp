// ZLN message objects: the handle, settings, queries, sockets and the local address.
#include <errno.h>

#include <cstring>
#include <mutex>
#include <new>

#include "loggfunc/loggfunc.h"
#include "platform/udp_socket.h"
#include "zlb_util/xtea.h"
#include "zlb_util/zln_internal.h"

namespace {

// This is the read-only view used by the queries below. It yields null for a null pointer or an
// object whose tag does not match.
const ZlnContext* Const(const ZlnObj* object) { return ZlnContextOf(object); }

bool IsBroadcastWord(const char* ip) {
  return std::strcmp(ip, "DIRECTED_BC") == 0 || std::strcmp(ip, "LIMITED_BC") == 0;
}

// Deciphers a body enciphered under the object's current setting and key.
void DecipherBody(ZlnContext& c) {
  // Only a body marked as enciphered is undone, and bodyLength becomes the plain length that
  // xtea_decrypt returns.
  if (!c.bodyEnciphered) return;
  uint32_t n = xtea_decrypt(c.body.data(), c.bodyLength, c.key);
  c.bodyLength = n;
  c.bodyEnciphered = false;
}

void EncipherBody(ZlnContext& c) {
  // Enciphers only under setting 1, only a non-empty body, and never twice. If xtea_encrypt
  // returns 0, the body stays plain and unmarked.
  if (c.encryption != 1 || c.bodyLength == 0 || c.bodyEnciphered) return;
  uint32_t n = xtea_encrypt(c.body.data(), c.bodyLength, c.key);
  if (n) {
    c.bodyLength = n;
    c.bodyEnciphered = true;
  }
}

}  // namespace

ZlnContext* ZlnContextOf(const ZlnObj* object) {
  // Every API entry goes through this check, which rejects null and any object whose tag was never
  // set by ZlnNewObject or was cleared by ZLNdestroyObj.
  if (!object || std::memcmp(object->tag, kZlnTag, sizeof kZlnTag) != 0) return nullptr;
  return object->context;
}

ZlnObj* ZlnNewObject() {
  ZlnObj* object = new (std::nothrow) ZlnObj;
  if (!object) return nullptr;
  object->context = new (std::nothrow) ZlnContext;
  if (!object->context) {
    delete object;
    return nullptr;
  }
  // The tag is written only after both allocations succeed, so a half-built object is never
  // recognised.
  std::memcpy(object->tag, kZlnTag, sizeof kZlnTag);
  object->context->owner = object;
  return object;
}

bool ZlnStoreBody(ZlnContext& c, const void* body, uint32_t length) {
  ZlnClearBody(c);
  // Null or empty input leaves the body cleared and still counts as success.
  if (!body || length == 0) return true;
  try {
    // Room for the cipher to grow the body in place, and a NUL behind it.
    c.body.assign(static_cast<size_t>(length) + kXteaSpareBytes + 1, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // For length 100 the vector holds 100 + kXteaSpareBytes + 1 zero bytes, so the byte after the
  // data is already a NUL.
  std::memcpy(c.body.data(), body, length);
  c.bodyLength = length;
  return true;
}

void ZlnClearBody(ZlnContext& c) {
  c.body.clear();
  // Asks the vector to give up its storage, so a cleared object keeps no body memory.
  c.body.shrink_to_fit();
  c.bodyLength = 0;
  c.bodyEnciphered = false;
}

// Copies text together with its NUL when its length is at most max, so field needs max + 1 bytes.
// Null text gives an empty field. Overlong text leaves the field empty and returns false.
bool ZlnCopyText(char* field, size_t max, const char* text) {
  field[0] = '\0';
  if (!text) return true;
  size_t n = std::strlen(text);
  if (n > max) return false;
  std::memcpy(field, text, n + 1);
  return true;
}

// Closes the socket only when this object opened it, clears the tag before freeing, and nulls the
// caller's pointer. Null or untagged input returns 0 and is left untouched.
int ZLNdestroyObj(ZlnObj** object) {
  if (!object || !*object) return 0;
  ZlnContext* c = ZlnContextOf(*object);
  if (!c) return 0;  // not one of ours: left alone
  if (c->ownSocket && c->socket >= 0) qvn::platform::Udp().Close(c->socket);
  delete c;
  std::memset((*object)->tag, 0, sizeof (*object)->tag);
  delete *object;
  *object = nullptr;
  return 1;
}

// Every call first empties the body and content type, so a null or empty body simply clears them
// and succeeds. For a send object, the fragment state and the saved window restart, and the body
// is enciphered at once under the current setting and key.
int ZLNsetBody(ZlnObj* object, const void* body, uint32_t length, const char* contentType) {
  ZlnContext* c = ZlnContextOf(object);
  if (!c) return 0;
  c->error = 0;
  ZlnClearBody(*c);
  c->contentType[0] = '\0';
  if (!body || length == 0) return 1;
  if (!ZlnCopyText(c->contentType, kZlnTextMax, contentType)) {
    c->error = kZlnContentTypeTooLong;
    return 0;
  }
  if (!ZlnStoreBody(*c, body, length)) {
    c->contentType[0] = '\0';
    c->error = kZlnNoBodyMemory;
    return 0;
  }
  if (c->isSend) {
    c->fragment = ZlnFragmentState{};
    c->savedWindow = ZlnFragmentState{};
    EncipherBody(*c);
  }
  return 1;
}

// Setting 0 turns the cipher off, while settings 1 and 2 both store encryption 1. A null key
// stores zeros; a key that is given must have four non-zero words.
int ZLNsetCet(ZlnObj* object, int setting, const uint32_t* key) {
  ZlnContext* c = ZlnContextOf(object);
  if (!c) return 0;
  if (setting < 0 || setting > 2) {
    c->error = kZlnBadCet;
    return 0;
  }
  uint32_t newKey[4] = {0, 0, 0, 0};
  if (key) {
    if (!key[0] || !key[1] || !key[2] || !key[3]) {
      c->error = kZlnBadCet;
      return 0;
    }
    std::memcpy(newKey, key, sizeof newKey);
  }
  if (c->isReceive) {
    c->encryption = setting == 0 ? 0 : 1;
    // A receive object also keeps whether setting 2 was given, and Accept uses that to decipher a
    // body whose CET header was absent.
    c->acceptUnannounced = setting == 2;
    std::memcpy(c->key, newKey, sizeof newKey);
    return 1;
  }
  const int stored = setting == 0 ? 0 : 1;
  // On a send object, an unchanged setting and key does nothing. Otherwise an enciphered body is
  // deciphered under the old key and enciphered again under the new one.
  if (stored == c->encryption && std::memcmp(newKey, c->key, sizeof newKey) == 0) return 1;
  DecipherBody(*c);
  c->encryption = stored;
  std::memcpy(c->key, newKey, sizeof newKey);
  EncipherBody(*c);
  return 1;
}

int ZLNsetDirectly(ZlnObj* object) {
  ZlnContext* c = ZlnContextOf(object);
  if (!c) return 0;
  c->directly = 1;
  return 1;
}

int ZLNsetMaxFragment(ZlnObj* object, uint32_t size) {
  ZlnContext* c = ZlnContextOf(object);
  if (!c) return 0;
  // A size of 0 selects kZlnLargestFragment and 1 selects kZlnDefaultMaxFragment. Any other size
  // must lie between 1000 and kZlnLargestFragment; for example, 999 returns 0 without setting
  // error and leaves maxFragment unchanged.
  if (size == 0)
    size = kZlnLargestFragment;
  else if (size == 1)
    size = kZlnDefaultMaxFragment;
  else if (size < 1000 || size > kZlnLargestFragment)
    return 0;
  c->maxFragment = size;
  return 1;
}

int ZLNsetResendInterval(ZlnObj* object, int64_t milliseconds) {
  ZlnContext* c = ZlnContextOf(object);
  // A negative interval is refused. With 0, ZLNreceive reads without a WaitReadable deadline and
  // never reports a timeout.
  if (!c || milliseconds < 0) return 0;
  c->resendInterval = milliseconds;
  return 1;
}

int ZLNsetTime(ZlnObj* object, int64_t now) {
  ZlnContext* c = ZlnContextOf(object);
  if (!c) return 0;
  c->timeStamp = now;
  // Once stamped, the object ages partial messages and seen requests by this caller's time instead
  // of the process clock.
  c->stamped = true;
  return 1;
}

// ---- queries ----

int ZLNisRequest(const ZlnObj* o) { const ZlnContext* c = Const(o); return c && c->kind == 1; }
// Each query answers 0 for an unrecognised object; kind 1 counts as a request, 2 as a response and
// 0 as raw.
int ZLNisResponse(const ZlnObj* o) { const ZlnContext* c = Const(o); return c && c->kind == 2; }
int ZLNisRaw(const ZlnObj* o) { const ZlnContext* c = Const(o); return c && c->kind == 0; }
int ZLNisTimedOut(const ZlnObj* o) { const ZlnContext* c = Const(o); return c && c->timedOut; }
int ZLNhasError(const ZlnObj* o) { const ZlnContext* c = Const(o); return c && c->error != 0; }
int ZLNgetError(const ZlnObj* o) { const ZlnContext* c = Const(o); return c ? c->error : 0; }

int ZLNgetStatus(const ZlnObj* o) {
  const ZlnContext* c = Const(o);
  // Only a response carries a status; any other kind reads 0.
  return c && c->kind == 2 ? c->status : 0;
}

const char* ZLNgetBody(const ZlnObj* o) {
  const ZlnContext* c = Const(o);
  if (!c) return nullptr;
  // An empty body reads as an empty string, so null from this call means only that the object was
  // not recognised.
  return c->bodyLength ? reinterpret_cast<const char*>(c->body.data()) : "";
}

uint32_t ZLNgetBodyLength(const ZlnObj* o) {
  const ZlnContext* c = Const(o);
  return c ? c->bodyLength : 0;
}

const char* ZLNgetContentType(const ZlnObj* o) {
  const ZlnContext* c = Const(o);
  return c ? c->contentType : nullptr;
}

const char* ZLNgetFrom(const ZlnObj* o) {
  const ZlnContext* c = Const(o);
  return c ? c->from : nullptr;
}

const char* ZLNgetTo(const ZlnObj* o) {
  const ZlnContext* c = Const(o);
  return c ? c->to : nullptr;
}

int ZLNsameTransaction(const ZlnObj* a, const ZlnObj* b) {
  const ZlnContext* x = Const(a);
  const ZlnContext* y = Const(b);
  // Two objects share a transaction when both TSeq and TID match; if either object is
  // unrecognised, the answer is 0.
  return x && y && x->tseq == y->tseq && std::strcmp(x->tid, y->tid) == 0;
}

// ---- sockets ----

namespace {

// Port 0 leaves the socket unbound. A failed bind closes the socket before its negative result is
// passed on.
int OpenBound(uint16_t port) {
  auto& udp = qvn::platform::Udp();
  int fd = udp.Open();
  if (fd < 0) return fd;
  if (port != 0) {
    int r = udp.Bind(fd, port);
    if (r < 0) {
      udp.Close(fd);
      return r;
    }
  }
  return fd;
}

}  // namespace

int ZLNopenSocket(const ZlnAddressRecord* address) {
  int fd = OpenBound(address ? address->appPort : 0);
  // Every failure code collapses to -1 here.
  return fd >= 0 ? fd : -1;
}

// Setting the socket to -1 marks it closed, so a second call does nothing. Only a null pointer
// returns 0.
int ZLNcloseSocket(int* socket) {
  if (!socket) return 0;
  if (*socket != -1) {
    qvn::platform::Udp().Close(*socket);
    *socket = -1;
  }
  return 1;
}

// A caller's socket is adopted unless a different one is already attached, and it is not marked
// owned, so ZLNdestroyObj leaves it open. With -1, an attached socket is kept; otherwise a socket
// bound to own.appPort is opened and owned.
int ZlnTakeSocket(ZlnContext& c, int socket) {
  if (socket != -1) {
    if (c.socket != -1 && c.socket != socket) return kZlnOtherSocket;
    c.socket = socket;
    return 0;
  }
  if (c.socket != -1) return 0;
  int fd = OpenBound(c.own.appPort);
  if (fd < 0) return fd;
  c.socket = fd;
  c.ownSocket = true;
  return 0;
}

int ZlnNextHop(const ZlnContext& c, uint32_t* ip, uint16_t* port) {
  // Without directly, every frame goes to the router port on loopback.
  if (!c.directly) {
    *ip = qvn::platform::kIpv4Loopback;
    *port = kZlnRouterPort;
    return 0;
  }
  // Only a unicast dotted address is a destination; the broadcast words and
  // texts that do not convert are refused rather than sent to everyone.
  auto a = qvn::platform::Ipv4FromText(c.peer.ip);
  if (!a || *a == qvn::platform::kIpv4Broadcast || *a == 0 || IsBroadcastWord(c.peer.ip))
    return -EADDRNOTAVAIL;
  *ip = *a;
  *port = c.peer.appPort;
  return 0;
}

int ZlnTransmit(ZlnContext& c, const std::string& frame) {
  auto& udp = qvn::platform::Udp();
  qvn::platform::Ipv4Endpoint to;
  // A connected socket already has its destination, so no next hop is resolved.
  if (!c.connected) {
    int r = ZlnNextHop(c, &to.ip, &to.port);
    if (r < 0) return r;
  }
  bool refusedOnce = false;
  for (;;) {
    ssize_t n = c.connected ? udp.Send(c.socket, frame.data(), frame.size())
                            : udp.SendTo(c.socket, frame.data(), frame.size(), to);
    if (n == static_cast<ssize_t>(frame.size())) return 0;
    if (n >= 0) return -EMSGSIZE;  // a datagram goes out whole or not at all
    // An interrupted send is retried with no limit.
    if (n == -EINTR) continue;
    // A refusal reported on a connected socket belongs to an earlier datagram;
    // this one was not sent, so it is tried once more.
    if (n == -ECONNREFUSED && !refusedOnce) {
      refusedOnce = true;
      continue;
    }
    return static_cast<int>(n);
  }
}

// The host address is looked up once under the lock and then cached. Until a lookup succeeds, each
// call tries again and returns the loopback text.
const char* ZLNgetLocalIpText() {
  static std::mutex lock;
  static bool known = false;
  static char text[kZlnIpMax + 1];
  std::lock_guard<std::mutex> g(lock);
  if (!known) {
    auto ip = qvn::platform::Udp().HostAddress();
    if (!ip) return "127.0.0.1";
    std::strncpy(text, qvn::platform::Ipv4ToText(*ip).c_str(), sizeof text - 1);
    known = true;
  }
  return text;
}
