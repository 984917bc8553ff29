// Receive objects: one receiving endpoint of a socket. Requests pass the
// object's cipher rules; fragments are held until their message is whole;
// requests already delivered are recognised when they come again.
#include <errno.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "common/StringUtil.h"
#include "loggfunc/loggfunc.h"
#include "platform/clock.h"
#include "platform/netif.h"
#include "platform/udp_socket.h"
#include "zlb_util/xtea.h"
#include "zlb_util/zln_internal.h"

namespace {

// Foreign senders logged per object; past this many, new ones are dropped quietly.
constexpr size_t kMaxLoggedSources = 64;
// Highest fill count an enciphered body can carry.
constexpr unsigned char kMaxFill = 7;

// What the allocator spends on a node or block beyond its payload, and the
// smallest block it hands out.
constexpr size_t kHeapOverhead = 32;

size_t Block(size_t bytes) { return bytes ? bytes + kHeapOverhead : 0; }

int Fail(ZlnContext& c, int code) {
  c.error = code;
  return 0;
}

ZlnContext* ReceiveObject(ZlnObj* object) {
  ZlnContext* c = ZlnContextOf(object);
  return c && c->isReceive ? c : nullptr;
}

// The clock partial messages are aged by: the caller's stamp, or the process
// clock for an object nobody stamps, so that every partial message expires.
int64_t PartialClock(const ZlnContext& c) {
  return c.stamped ? c.timeStamp : static_cast<int64_t>(qvn::platform::MonotonicMs());
}

// The datagram's transaction: its TID and TSeq from its sender.
template <typename Entry>
bool SameTransaction(const ZlnContext& c, const Entry& e) {
  return e.tseq == c.tseq && e.source == c.source && e.tid == c.tid;
}

// A refused body is not passed on.
int Refuse(ZlnContext& c, int code) {
  ZlnClearBody(c);
  return Fail(c, code);
}

// Deciphers the body in place. Anything that is not a well-formed enciphered
// body (8k+1 bytes, a fill count of at most 7, room for the time) is refused.
int Decipher(ZlnContext& c) {
  const uint32_t n = c.bodyLength;
  if (n < 9 || n % 8 != 1 || c.body[n - 1] > kMaxFill) return Refuse(c, kZlnEncryptionTypeError);
  const uint32_t plain = xtea_decrypt(c.body.data(), n, c.key);
  if (plain == 0) return Refuse(c, kZlnEncryptionTypeError);
  c.bodyLength = plain;
  c.body[plain] = 0;
  return 1;
}

// The cipher acceptance table: the object's setting against the CET value
// (2 when the header was absent).
int Accept(ZlnContext& c, int cet) {
  if (c.encryption == 0) return cet == 0 ? 1 : Refuse(c, kZlnEncryptionTypeError);
  if (cet == 0) return Refuse(c, kZlnEncryptionTypeError);
  if (cet == 1 || c.acceptUnannounced) return Decipher(c);
  return Refuse(c, kZlnProcessingFailed);
}

// The acceptance table, then the owner's check of the body. The cipher has no
// integrity check: a body enciphered with another key "deciphers" into
// garbage, which only the check tells from a body.
int Admit(ZlnContext& c, int cet) {
  if (!Accept(c, cet)) return 0;
  if (!c.bodyCheck || c.bodyCheck(reinterpret_cast<const char*>(c.body.data()), c.bodyLength))
    return 1;
  return Refuse(c, c.encryption == 0 ? kZlnProcessingFailed : kZlnEncryptionTypeError);
}

// Drops partial messages idle for more than 7000 ms, except the current one,
// and forgets delivered messages after the same time.
void ExpirePartials(ZlnContext& c) {
  const int64_t now = PartialClock(c);
  for (auto it = c.partials.begin(); it != c.partials.end();) {
    if (now - it->time > kZlnReceiveMemoryMs && !SameTransaction(c, *it))
      it = c.partials.erase(it);
    else
      ++it;
  }
  for (auto it = c.delivered.begin(); it != c.delivered.end();) {
    if (now - it->time > kZlnReceiveMemoryMs && !SameTransaction(c, *it))
      it = c.delivered.erase(it);
    else
      ++it;
  }
}

// Marks the fragments after `from` whose run back to an asking fragment (or
// fragment 1) has just become whole. Each fragment is marked once, so the
// marks cost no more than the fragments over a message's life.
void MarkReached(ZlnPartialMessage& m, std::map<uint32_t, ZlnHeldFragment>::iterator from) {
  for (auto at = from, next = std::next(from); next != m.fragments.end(); at = next++) {
    if (next->first != at->first + 1 || next->second.reached) return;
    next->second.reached = true;
  }
}

// Files the fragment's predecessor link: it is reached when it is fragment 1
// or its predecessor is held and either asked for acknowledgement or is reached.
void LinkFragment(ZlnPartialMessage& m, std::map<uint32_t, ZlnHeldFragment>::iterator it) {
  bool reached = it->first == 1;
  if (!reached && it != m.fragments.begin()) {
    auto prev = std::prev(it);
    reached = prev->first == it->first - 1 && (prev->second.ackRequested || prev->second.reached);
  }
  it->second.reached = reached;
  // This fragment now closes the gap for its successors: it asked itself, or
  // it is reached.
  if (it->second.ackRequested || reached) MarkReached(m, it);
}

// The fragment to acknowledge after fragment n: n itself or the next one that
// asks, provided every fragment back to the previous asking one (or to
// fragment 1) and on to it is present; 0 otherwise.
uint32_t AckNumber(const ZlnPartialMessage& m, uint32_t n) {
  const auto& held = m.fragments;
  auto it = held.find(n);
  if (it == held.end() || !it->second.reached) return 0;
  if (it->second.ackRequested) return n;
  for (auto next = std::next(it), at = it; next != held.end(); at = next, ++next) {
    if (next->first != at->first + 1) return 0;
    if (next->second.ackRequested) return next->first;
  }
  return 0;
}

// The same for a fragment of a delivered message, where every fragment is held.
uint32_t AckNumber(const ZlnDeliveredMessage& d, uint32_t n) {
  for (uint32_t i = n; i <= d.asks.size(); ++i)
    if (d.asks[i - 1]) return i;
  return 0;
}

// Joins the fragments of a complete message into the body.
int Join(ZlnContext& c, ZlnPartialMessage& m) {
  ZlnClearBody(c);
  if (m.heldBytes == 0) return Fail(c, kZlnJoinNoLength);
  try {
    c.body.assign(static_cast<size_t>(m.heldBytes) + kXteaSpareBytes + 1, 0);
  } catch (const std::bad_alloc&) {
    return Fail(c, kZlnJoinNoMemory);
  }
  size_t at = 0;
  for (auto& f : m.fragments) {
    std::memcpy(c.body.data() + at, f.second.bytes.data(), f.second.bytes.size());
    at += f.second.bytes.size();
  }
  c.bodyLength = static_cast<uint32_t>(at);
  ZlnCopyText(c.contentType, kZlnTextMax, m.contentType.c_str());
  c.receivedCet = m.cet;
  return 1;
}

// Remembers a joined message in place of its partial entry: the identity and
// which fragments asked for acknowledgement, nothing of the bytes. Only a
// message whose body was taken is remembered, so a refused body never stands
// in for the real one.
void RememberDelivered(ZlnContext& c, const ZlnPartialMessage& m) {
  try {
    ZlnDeliveredMessage d;
    d.source = m.source;
    d.tid = m.tid;
    d.tseq = m.tseq;
    d.time = m.time;
    d.asks.reserve(m.fragments.size());
    for (const auto& f : m.fragments) d.asks.push_back(f.second.ackRequested != 0);
    if (c.delivered.size() >= kZlnMaxDelivered) c.delivered.pop_front();
    c.delivered.push_back(std::move(d));
  } catch (const std::bad_alloc&) {
    // Without the note a repeated window starts the message again; the
    // duplicate cache still keeps it from being handed on twice.
  }
}

// A fragment of a message already delivered: acknowledged again, never stored.
int RepeatOfDelivered(ZlnContext& c, ZlnDeliveredMessage& d) {
  ZlnClearBody(c);
  const uint32_t n = c.fnbr;
  if (n > d.asks.size()) {
    QVN_LIBLOG(kLogDebug, kLogMaskLibrary, "Fragment %u of %s/%u refused", n,
               PrintableText(c.tid).c_str(), c.tseq);
    return Fail(c, kZlnFragmentNotStored);
  }
  d.time = PartialClock(c);
  c.ackNumber = AckNumber(d, n);
  return 1;
}

// Files a received fragment; a message that becomes complete is the body.
int Reassemble(ZlnContext& c) {
  c.ackNumber = 0;
  c.incomplete = true;
  for (auto& d : c.delivered)
    if (SameTransaction(c, d)) return RepeatOfDelivered(c, d);
  size_t passed = 0;
  auto entry = c.partials.begin();
  for (; entry != c.partials.end(); ++entry, ++passed)
    if (SameTransaction(c, *entry)) break;
  bool created = false;
  if (entry == c.partials.end()) {
    if (passed > kZlnMaxPartials) {
      ExpirePartials(c);
      ZlnClearBody(c);
      return Fail(c, kZlnNoReassemblyEntry);
    }
    try {
      ZlnPartialMessage m;
      m.source = c.source;
      m.tid = c.tid;
      m.tseq = c.tseq;
      m.totalLength = c.tlen;
      m.time = PartialClock(c);
      entry = c.partials.insert(c.partials.end(), std::move(m));
    } catch (const std::bad_alloc&) {
      ZlnClearBody(c);
      return Fail(c, kZlnNoReassemblyEntry);
    }
    created = true;
  }
  ZlnPartialMessage& m = *entry;
  const uint32_t n = c.fnbr;
  if (m.fragments.count(n)) {
    c.ackNumber = AckNumber(m, n);
    ZlnClearBody(c);
    return 1;
  }
  // Never more bytes or fragments than the message can have: every fragment
  // carries at least one byte, no message has more than kZlnMaxFragments,
  // and nothing lies past the last one.
  const uint64_t limit = std::min<uint64_t>(m.totalLength, c.maxMessageLength);
  const uint32_t highest = m.fragments.empty() ? 0 : m.fragments.rbegin()->first;
  const bool refused = n > limit || n > kZlnMaxFragments || (m.lastSeen && n > m.lastNumber) ||
                       (c.lastFragment && (m.lastSeen || highest > n)) ||
                       m.heldBytes + c.bodyLength > limit;
  if (refused) {
    QVN_LIBLOG(kLogDebug, kLogMaskLibrary, "Fragment %u of %s/%u refused", n,
               PrintableText(c.tid).c_str(), c.tseq);
    if (created) c.partials.erase(entry);
    ZlnClearBody(c);
    return Fail(c, kZlnFragmentNotStored);
  }
  std::map<uint32_t, ZlnHeldFragment>::iterator filed;
  try {
    ZlnHeldFragment f;
    f.ackRequested = c.ackRequested;
    f.bytes.assign(c.body.begin(), c.body.begin() + c.bodyLength);
    filed = m.fragments.emplace(n, std::move(f)).first;
  } catch (const std::bad_alloc&) {
    if (created) c.partials.erase(entry);
    ZlnClearBody(c);
    return Fail(c, kZlnFragmentNotStored);
  }
  LinkFragment(m, filed);
  m.heldBytes += c.bodyLength;
  if (m.contentType.empty()) m.contentType = c.contentType;
  // Only fragment 1 carries the header that announces a plain body.
  if (n == 1) m.cet = c.receivedCet;
  m.time = PartialClock(c);
  if (c.lastFragment) {
    m.lastSeen = true;
    m.lastNumber = n;
  }
  c.ackNumber = AckNumber(m, n);
  ZlnClearBody(c);
  if (!m.lastSeen || m.fragments.size() != m.lastNumber) return 1;

  c.incomplete = false;
  if (!Join(c, m)) {
    // Nothing acknowledged, so the sender repeats the window.
    c.ackNumber = 0;
    c.partials.erase(entry);
    return 0;
  }
  const int ok = Admit(c, c.receivedCet);
  if (ok) RememberDelivered(c, m);
  // The place among the partial messages is free again at once.
  c.partials.erase(entry);
  return ok;
}

// Processes a NUL-terminated datagram.
int Process(ZlnContext& c, const char* data, uint32_t length) {
  ZlnClearBody(c);
  c.contentType[0] = '\0';
  c.ackNumber = 0;
  c.incomplete = false;
  c.taken = false;
  if (ZlnParse(c, data, length) != 1) {
    if (c.error == 0) c.error = kZlnParseFailed;
    return 0;
  }
  if (c.kind != 1) return 1;
  const int ok = c.fnbr == 0 ? Admit(c, c.receivedCet) : Reassemble(c);
  if (!ok && c.error == 0) c.error = kZlnProcessingFailed;
  c.taken = ok != 0;
  return ok;
}

// The design's rule for every socket: only loopback and this host's own
// addresses are heard.
bool HeardFrom(ZlnContext& c, uint32_t ip) {
  if (qvn::platform::IsLocalIpv4(ip)) return true;
  if (c.refusedSources.size() < kMaxLoggedSources && c.refusedSources.insert(ip).second)
    QVN_LIBLOG(kLogDebug, kLogMaskLibrary, "Datagram from %s dropped: not an address of this host",
               qvn::platform::Ipv4ToText(ip).c_str());
  return false;
}

}  // namespace

bool ZlnSeenRequests::SeenBefore(uint64_t source, const char* tid, uint32_t tseq, bool stamped,
                                 int64_t now) {
  if (!stamped) now = 0;
  // The timed entries are in order of time, so the expired ones lead.
  while (stamped && !timed_.empty() && now - timed_.front().time > kZlnReceiveMemoryMs)
    Forget(timed_, timed_.begin());
  const auto found = index_.find(Key{source, tseq, tid});
  if (found != index_.end()) {
    const Entries::iterator at = found->second;
    Entries& from = at->hasTime ? timed_ : untimed_;
    at->hasTime = stamped;
    at->time = now;
    if (!stamped) at->insertion = ++insertionCounter_;
    File(from, at);
    return true;
  }
  // A full cache gives up one entry, never all of them: the requests still
  // within their senders' resends stay remembered.
  if (index_.size() >= kZlnMaxSeenRequests) {
    Entries& oldest = untimed_.empty() ? timed_ : untimed_;
    Forget(oldest, oldest.begin());
  }
  try {
    Entries fresh(1);
    const Entries::iterator at = fresh.begin();
    at->source = source;
    at->tid = tid;
    at->tseq = tseq;
    at->hasTime = stamped;
    at->time = now;
    if (!stamped) at->insertion = ++insertionCounter_;
    index_.emplace(KeyOf(*at), at);
    File(fresh, at);
  } catch (const std::bad_alloc&) {
    QVN_LIBLOG(kLogDebug, kLogMaskLibrary, "Unable add new to cache list");
  }
  return false;
}

void ZlnSeenRequests::File(Entries& from, Entries::iterator at) {
  Entries& to = at->hasTime ? timed_ : untimed_;
  to.splice(to.end(), from, at);
  if (!at->hasTime) return;
  // The clock of a stamped object runs on, so the walk back is at most a step.
  auto before = at;
  while (before != to.begin() && std::prev(before)->time > at->time) --before;
  if (before != at) to.splice(before, to, at);
}

void ZlnSeenRequests::Forget(Entries& list, Entries::iterator at) {
  index_.erase(KeyOf(*at));
  list.erase(at);
}

size_t ZlnSeenRequests::EntryBytes(size_t tidCapacity) {
  // A list node, its TID and its node in the index.
  return Block(sizeof(ZlnSeenRequest)) + Block(tidCapacity) +
         Block(sizeof(decltype(index_)::value_type) + 4 * sizeof(void*));
}

size_t ZlnSeenRequests::HeldBytes() const {
  size_t total = 0;
  for (const Entries* list : {&untimed_, &timed_})
    for (const auto& r : *list) total += EntryBytes(r.tid.capacity());
  return total;
}

size_t ZlnSeenRequests::HeldLimit() { return kZlnMaxSeenRequests * EntryBytes(2 * kZlnTextMax); }

ZlnObj* ZLNcreateReceiveObj(const ZlnAddressRecord* own) {
  ZlnObj* object = ZlnNewObject();
  if (!object) return nullptr;
  ZlnContext& c = *object->context;
  c.isReceive = true;
  if (own) c.own = *own;
  c.maxMessageLength = kZlnMaxMessage;
  c.encryption = 1;
  c.acceptUnannounced = true;
  c.resendInterval = 0;
  return object;
}

int ZLNinitReceive(ZlnObj* object, int socket) {
  ZlnContext* c = ReceiveObject(object);
  if (!c) return 0;
  if (c->initialised) return Fail(*c, kZlnAlreadyInitialised);
  if (socket == -1 && c->socket == -1 && c->own.appPort == 0) return Fail(*c, kZlnNoOwnPort);
  if (int r = ZlnTakeSocket(*c, socket)) return Fail(*c, r);
  try {
    c->receiveBuffer.assign(kZlnReceiveBuffer + 1, '\0');
  } catch (const std::bad_alloc&) {
    return Fail(*c, kZlnNoReceiveBuffer);
  }
  c->senderIp[0] = '\0';
  c->senderPort = 0;
  c->timedOut = false;
  c->initialised = true;
  return 1;
}

int ZLNreceive(ZlnObj* object) {
  ZlnContext* c = ReceiveObject(object);
  if (!c) return 0;
  if (!c->initialised || c->receiveBuffer.empty()) return Fail(*c, kZlnReceiveNotInitialised);
  if (c->socket < 0) return Fail(*c, kZlnNoSocket);
  ZlnClearBody(*c);
  c->contentType[0] = '\0';
  c->timedOut = false;
  auto& udp = qvn::platform::Udp();
  // Datagrams from foreign senders are dropped without extending the wait.
  const int64_t deadline =
      static_cast<int64_t>(qvn::platform::MonotonicMs()) + c->resendInterval;
  qvn::platform::Ipv4Endpoint from;
  ssize_t n;
  for (;;) {
    if (c->resendInterval != 0) {
      const int64_t left = deadline - static_cast<int64_t>(qvn::platform::MonotonicMs());
      int w = left > 0 ? udp.WaitReadable(c->socket, static_cast<int>(left)) : 0;
      if (w == -EINTR) continue;
      if (w < 0) return Fail(*c, kZlnWaitFailed);
      if (w == 0) {
        c->timedOut = true;
        return 1;
      }
    }
    n = udp.ReceiveFrom(c->socket, c->receiveBuffer.data(), kZlnReceiveBuffer, &from);
    if (n >= 0) {
      if (HeardFrom(*c, from.ip)) break;
      continue;
    }
    // A refused or reset report concerns an earlier datagram of ours; wait on.
    if (n == -EINTR || n == -ECONNREFUSED || n == -ECONNRESET) continue;
    return Fail(*c, kZlnReceiveFailed);
  }
  c->receiveBuffer[static_cast<size_t>(n)] = '\0';
  c->source = ZlnSourceKey(from.ip, from.port);
  if (c->connected) {
    ZlnCopyText(c->senderIp, kZlnIpMax, c->peer.ip);
    c->senderPort = c->directly ? c->peer.appPort : kZlnRouterPort;
  } else {
    ZlnCopyText(c->senderIp, kZlnIpMax, qvn::platform::Ipv4ToText(from.ip).c_str());
    c->senderPort = from.port;
  }
  if (Process(*c, c->receiveBuffer.data(), static_cast<uint32_t>(n))) return 1;
  // The status to answer a frame with that could not be read or processed:
  // the header field codes (14xx, 15xx) are a syntax error.
  if (c->error >= 1400 && c->error <= 1599)
    c->error = kZlnProtocolSyntaxError;
  else if (c->error >= 1000)
    c->error = kZlnGeneralServiceError;
  return 0;
}

int ZLNputReceived(ZlnObj* object, const void* data, uint32_t length) {
  return ZLNputReceivedFrom(object, data, length, 0, 0);
}

int ZLNputReceivedFrom(ZlnObj* object, const void* data, uint32_t length, uint32_t ip,
                       uint16_t port) {
  ZlnContext* c = ZlnContextOf(object);
  if (!c) return 0;
  if (!c->isReceive) return Fail(*c, kZlnNotReceiveObject);
  if (!c->initialised) return Fail(*c, kZlnReceiveNotInitialised);
  c->source = ZlnSourceKey(ip, port);
  if (!data) length = 0;
  try {
    c->scratch.resize(static_cast<size_t>(length) + 1);
  } catch (const std::bad_alloc&) {
    return Fail(*c, kZlnParseFailed);
  }
  if (length) std::memcpy(c->scratch.data(), data, length);
  c->scratch[length] = '\0';
  return Process(*c, c->scratch.data(), length);
}

int ZLNsetBodyCheck(ZlnObj* object, int (*check)(const char* body, uint32_t length)) {
  ZlnContext* c = ReceiveObject(object);
  if (!c) return 0;
  c->bodyCheck = check;
  return 1;
}

int ZLNrespond(ZlnObj* object, int code, const char* reason) {
  ZlnContext* c = ZlnContextOf(object);
  if (!c) return 0;
  const int status =
      code == 0 ? kZlnOk : (code > 0 && code <= 999 ? code : kZlnGeneralServiceError);
  if (c->socket < 0) return Fail(*c, kZlnNoSocket);
  if (c->kind != 1) return 1;
  uint32_t fnbr = 0;
  if (c->fnbr == 0) {
    if (!c->ackRequested) return 1;
  } else {
    if (c->ackNumber == 0) return 1;
    fnbr = c->ackNumber;
  }
  if (c->directly && !c->connected) {
    // The answer goes where the request's From says; that must be this host.
    auto to = qvn::platform::Ipv4FromText(c->peer.ip);
    if (!to || !qvn::platform::IsLocalIpv4(*to)) {
      QVN_LIBLOG(kLogDebug, kLogMaskLibrary, "Response to %s not sent: not an address of this host",
                 PrintableText(c->peer.ip).c_str());
      return Fail(*c, -EADDRNOTAVAIL);
    }
  }
  std::string frame;
  try {
    if (!ZlnComposeResponse(*c, status, reason, fnbr, &frame))
      return Fail(*c, kZlnNoResponseMemory);
  } catch (const std::bad_alloc&) {
    return Fail(*c, kZlnNoResponseMemory);
  }
  if (int r = ZlnTransmit(*c, frame)) return Fail(*c, r);
  return 1;
}

int ZLNisDeliverable(ZlnObj* object) {
  ZlnContext* c = ZlnContextOf(object);
  if (!c) return 0;
  if (c->kind != 1) return 1;
  ExpirePartials(*c);
  // A request that could not be taken is neither delivered nor remembered: a
  // body that would not decipher must not stand in for the real one.
  if (!c->taken) return 0;
  if (c->fnbr != 0 && c->incomplete) return 0;
  return c->seen.SeenBefore(c->source, c->tid, c->tseq, c->stamped, c->timeStamp) ? 0 : 1;
}

size_t ZlnReceiveHeldBytes(const ZlnContext& c) {
  size_t total = 0;
  for (const auto& m : c.partials) {
    total += Block(sizeof(ZlnPartialMessage)) + Block(m.tid.capacity()) +
             Block(m.contentType.capacity());
    for (const auto& f : m.fragments)
      total += Block(sizeof(std::pair<const uint32_t, ZlnHeldFragment>) + 4 * sizeof(void*)) +
               Block(f.second.bytes.capacity());
  }
  for (const auto& d : c.delivered)
    total += Block(sizeof(ZlnDeliveredMessage)) + Block(d.tid.capacity()) +
             Block((d.asks.capacity() + 7) / 8);
  return total + c.seen.HeldBytes();
}

size_t ZlnReceiveHeldLimit() {
  const size_t text = Block(2 * kZlnTextMax);
  const size_t partial =
      Block(sizeof(ZlnPartialMessage)) + 2 * text +
      kZlnMaxFragments * (Block(sizeof(std::pair<const uint32_t, ZlnHeldFragment>) +
                                4 * sizeof(void*)) +
                          kHeapOverhead) +
      kZlnMaxMessage;
  const size_t delivered =
      Block(sizeof(ZlnDeliveredMessage)) + text + Block(kZlnMaxFragments / 8 + 8);
  return (kZlnMaxPartials + 1) * partial + kZlnMaxDelivered * delivered +
         ZlnSeenRequests::HeldLimit();
}
