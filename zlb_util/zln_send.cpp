// Sending one ZLN message: fragmentation into acknowledgement windows, the
// resend timeline and the evaluation of acknowledgements.
#include <errno.h>

#include <algorithm>
#include <cstring>

#include "common/StringUtil.h"
#include "loggfunc/loggfunc.h"
#include "platform/udp_socket.h"
#include "zlb_util/xtea.h"
#include "zlb_util/zln_internal.h"

namespace {

// Restores the first resend interval, zero elapsed resend time and the full resend limit. Without
// this, an interval doubled by ZLNcheckResend or ZLNwaitAck would carry over into the next window
// or transaction.
void ResetTiming(ZlnContext& c) {
  c.resendInterval = kZlnFirstInterval;
  c.resendElapsed = 0;
  c.resendLimit = kZlnResendLimit;
}

// Because && binds before ?:, the result is 1 only when acknowledgement was requested and the
// fragment is the last one, the interval is 0, or the number is a multiple of the interval. With
// interval 4 and 10 fragments, fragments 4, 8 and 10 want an acknowledgement.
int WantsAck(const ZlnContext& c, uint32_t number, int last) {
  return c.ackRequested && (last || c.ackInterval == 0 || number % c.ackInterval == 0) ? 1 : 0;
}

// Fragment payload size once the header reserve is known.
uint32_t FragmentRoom(const ZlnContext& c) { return c.maxFragment - c.headerReserve; }

// Steps to the next slice of the body. With 2500 bytes and room 1000, the fragments cover 0..999,
// 1000..1999 and 2000..2499; the last remainder of 500 fits, so that fragment is marked last.
void MoveToNextFragment(ZlnContext& c) {
  ZlnFragmentState& f = c.fragment;
  const bool closedWindow = f.ackWanted;
  f.start += f.length;
  f.number += 1;
  const uint32_t remaining = c.bodyLength - f.start;
  if (remaining <= FragmentRoom(c)) {
    f.last = 1;
    f.length = remaining;
  } else {
    f.length = FragmentRoom(c);
  }
  f.ackWanted = WantsAck(c, f.number, f.last);
  c.ackWanted = f.ackWanted;
  // The fragment after one that wanted acknowledgement opens a new window. It becomes the saved
  // start that ZLNhandleAck rewinds to on a resend.
  if (closedWindow) c.savedWindow = f;
}

// Records the code for ZLNgetError and returns 0, so a caller can fail in one return statement.
int Fail(ZlnContext& c, int code) {
  c.error = code;
  return 0;
}

// Sends the current frame, starting fragmentation when the message does not fit.
int SendFrame(ZlnContext& c) {
  if (!c.initialised) return Fail(c, kZlnSendNotInitialised);
  if (c.socket < 0) return Fail(c, kZlnNoSocket);
  if (c.kind != 1) return Fail(c, kZlnNotRequest);
  if (c.bodyLength == 0) return Fail(c, kZlnNoBodyToSend);
  std::string frame;
  try {
    size_t header = 0;
    frame = ZlnComposeRequest(c, &header);
    // Fragmentation is decided only on the first send (fragment number 0). Later calls compose the
    // current fragment directly.
    if (c.fragment.number == 0 && header + c.bodyLength > c.maxFragment) {
      // A header that leaves no room for body bytes cannot be fragmented.
      if (header + kZlnFragmentHeaderExtra >= c.maxFragment) {
        QVN_LIBLOG(kLogDebug, kLogMaskLibrary, "Header of %u bytes leaves no room for a fragment",
                   static_cast<unsigned>(header));
        return Fail(c, kZlnNoBodyToSend);
      }
      // The check above keeps header plus extra below maxFragment, so FragmentRoom is at least 1
      // byte.
      c.headerReserve = static_cast<uint32_t>(header) + kZlnFragmentHeaderExtra;
      // Receivers hold no message of more fragments than that.
      const uint32_t room = FragmentRoom(c);
      // Rounds up: a 2500-byte body with room 1000 needs (2500 + 999) / 1000 = 3 fragments.
      if ((c.bodyLength + room - 1) / room > kZlnMaxFragments) {
        QVN_LIBLOG(kLogDebug, kLogMaskLibrary, "Body of %u bytes needs more than %u fragments",
                   c.bodyLength, kZlnMaxFragments);
        return Fail(c, kZlnNoBodyToSend);
      }
      ZlnFragmentState& f = c.fragment;
      // Header plus body exceeds maxFragment, so the body is longer than the room. Fragment 1 is
      // therefore full and never the last.
      f.number = 1;
      f.last = 0;
      f.start = 0;
      f.length = FragmentRoom(c);
      f.ackWanted = WantsAck(c, 1, 0);
      c.ackWanted = f.ackWanted;
      c.savedWindow = f;
      // Composed again so the frame carries fragment 1 rather than the whole body.
      frame = ZlnComposeRequest(c, nullptr);
    }
  } catch (const std::bad_alloc&) {
    return Fail(c, kZlnNoFrameMemory);
  }
  int r = ZlnTransmit(c, frame);
  if (r < 0) return Fail(c, r);
  // Only frames that close a window count towards maxSends in ZLNhandleAck.
  if (c.ackWanted || c.fragment.last) ++c.sendCount;
  return 1;
}

// Null for a bad handle or a receive object, so every send entry point returns 0 for them.
ZlnContext* SendObject(ZlnObj* object) {
  ZlnContext* c = ZlnContextOf(object);
  return c && c->isSend ? c : nullptr;
}

}  // namespace

ZlnObj* ZLNcreateSendObjEx(const ZlnAddressRecord* destination, const ZlnAddressRecord* own,
                           const void* body, uint32_t length, const char* contentType, int noAck) {
  // Checked before allocating, so nothing has to be freed on this failure.
  if (contentType && std::strlen(contentType) > kZlnTextMax) return nullptr;
  ZlnObj* object = ZlnNewObject();
  if (!object) return nullptr;
  ZlnContext& c = *object->context;
  c.isSend = true;
  if (destination) c.peer = *destination;
  if (own) c.own = *own;
  c.ackRequested = noAck || std::strcmp(c.peer.app, "*") == 0 ||
                           std::strcmp(c.peer.ip, "DIRECTED_BC") == 0 ||
                           std::strcmp(c.peer.ip, "LIMITED_BC") == 0
                       ? 0
                       : 1;
  c.encryption = 1;
  // A body that cannot be stored destroys the new object. No body at all is accepted here, but
  // SendFrame refuses it later.
  if (body && length && ZLNsetBody(object, body, length, contentType) == 0) {
    ZLNdestroyObj(&object);
    return nullptr;
  }
  return object;
}

ZlnObj* ZLNcreateSendObj(const ZlnAddressRecord* destination, const ZlnAddressRecord* own,
                         const void* body, uint32_t length, const char* contentType) {
  return ZLNcreateSendObjEx(destination, own, body, length, contentType, 0);
}

int ZLNinitSend(ZlnObj* object, int socket) {
  ZlnContext* c = SendObject(object);
  if (!c) return 0;
  // These are reset before the checks, so they are reset even when initialisation fails.
  c->sendCount = 0;
  c->maxSends = kZlnMaxSends;
  // from and to are filled only by a successful initialisation, so a second ZLNinitSend on the
  // same object fails here.
  if (c->from[0]) return Fail(*c, kZlnFromAlreadySet);
  if (c->to[0]) return Fail(*c, kZlnToAlreadySet);
  if (int r = ZlnTakeSocket(*c, socket)) return Fail(*c, r);
  c->ackWanted = c->ackRequested;
  c->done = 0;
  if (c->own.appPort == 0) {
    // Learn the ephemeral port by connecting to the next hop.
    qvn::platform::Ipv4Endpoint hop;
    int r = 0;
    if (c->directly) {
      r = ZlnNextHop(*c, &hop.ip, &hop.port);
    } else {
      // Without directly, the hop is the router port on the own IP; an own IP that does not parse
      // gives -EADDRNOTAVAIL.
      auto own = qvn::platform::Ipv4FromText(c->own.ip);
      if (own)
        hop = qvn::platform::Ipv4Endpoint{*own, kZlnRouterPort};
      else
        r = -EADDRNOTAVAIL;
    }
    auto& udp = qvn::platform::Udp();
    if (r == 0) r = udp.Connect(c->socket, hop);
    qvn::platform::Ipv4Endpoint local;
    if (r == 0) r = udp.LocalEndpoint(c->socket, &local);
    if (r < 0) return Fail(*c, r);
    c->own.appPort = local.port;
    c->connected = true;
  }
  // Built after the port is learnt, so the From address carries it.
  ZlnHeaderAddress(c->own, c->from);
  ZlnHeaderAddress(c->peer, c->to);
  // Each initialisation starts a new transaction. Responses are matched against this TID and TSeq.
  ZlnCopyText(c->tid, kZlnTextMax, ZlnTransactionId());
  c->tseq = ZlnNextSequence();
  std::strcpy(c->method, "DATA");
  c->kind = 1;
  c->fragment = ZlnFragmentState{};
  c->savedWindow = ZlnFragmentState{};
  ResetTiming(*c);
  // Set last, so SendFrame refuses an object whose initialisation stopped part way.
  c->initialised = true;
  return 1;
}

int ZLNsend(ZlnObj* object) {
  ZlnContext* c = SendObject(object);
  if (!c) return 0;
  for (;;) {
    if (!SendFrame(*c)) return 0;
    // The loop sends one window. It stops after an unfragmented frame, a fragment that wants
    // acknowledgement, or the last fragment. Without acknowledgement, WantsAck is always 0, so all
    // fragments go out in one call.
    if (c->fragment.number == 0 || c->ackWanted || c->fragment.last) return 1;
    MoveToNextFragment(*c);
  }
}

int ZLNcheckResend(ZlnObj* object, int64_t now) {
  ZlnContext* c = SendObject(object);
  if (!c) return 0;
  if (!c->ackWanted) {
    c->done = 1;
    return 1;
  }
  // The resend is due once now reaches timeStamp plus the interval. The interval then doubles up
  // to kZlnLongestInterval, for example 500 becomes 1000.
  if (now - c->resendInterval - c->timeStamp >= 0) {
    c->timeStamp = now;
    c->resendInterval = std::min<int64_t>(c->resendInterval * 2, kZlnLongestInterval);
    c->resendDue = true;
    return 1;
  }
  return 0;
}

int64_t ZLNgetTimeToResend(ZlnObj* object, int64_t now) {
  ZlnContext* c = SendObject(object);
  if (!c || !c->ackRequested) return 0;
  // Negative once the resend is overdue.
  return c->resendInterval + c->timeStamp - now;
}

int ZLNhandleAck(ZlnObj* a, ZlnObj* b) {
  ZlnContext* x = ZlnContextOf(a);
  ZlnContext* y = ZlnContextOf(b);
  // Whichever argument is a send object is the sender. The other argument counts only if its kind
  // is 2.
  ZlnContext* s = x && x->isSend ? x : (y && y->isSend ? y : nullptr);
  if (!s) return 0;
  ZlnContext* response = s == x ? y : x;
  if (response && response->kind != 2) response = nullptr;
  const bool fragmented = s->fragment.number != 0;
  if (!s->ackRequested && !fragmented) {
    s->done = 1;
    return 1;
  }
  bool current = false;  // the response is of this transaction and not of an earlier window
  // Done only when the response names the current fragment (0 when unfragmented). A response for
  // any fragment from the window start onwards still counts as current.
  if (response && response->tseq == s->tseq && std::strcmp(response->tid, s->tid) == 0) {
    if (response->fnbr == s->fragment.number) s->done = 1;
    current = !fragmented || response->fnbr >= s->savedWindow.number;
  }
  if (!s->done) {
    if (s->resendInterval == 0) return 0;
    // Returns 1 with an error set, meaning the transfer has ended without success.
    if (s->sendCount >= s->maxSends) {
      s->error = kZlnMaxSendsReached;
      return 1;
    }
    if (s->resendElapsed >= s->resendLimit) {
      s->error = kZlnResendTimeLimit;
      return 1;
    }
    // resendDue comes from ZLNcheckResend and resendFlag from ZLNwaitAck. A fragmented message
    // rewinds to the window's first fragment, so the next ZLNsend resends the whole window.
    if (s->resendDue || s->resendFlag) {
      s->resendDue = false;
      s->resendElapsed += s->resendInterval;
      if (fragmented) {
        s->fragment = s->savedWindow;
        s->ackWanted = s->fragment.ackWanted;
      }
    }
  } else {
    if (!s->ackWanted || !fragmented || s->fragment.last) return 1;
    // The next window starts with a fresh send count at the fragment after the acknowledged one.
    s->done = 0;
    s->sendCount = 0;
    MoveToNextFragment(*s);
  }
  // A late acknowledgement of an earlier window does not restart the timing.
  if (response && current) ResetTiming(*s);
  // 0 tells the caller to continue by sending again or waiting.
  return 0;
}

int ZLNwaitAck(ZlnObj* object) {
  ZlnContext* c = SendObject(object);
  if (!c) return 0;
  // Lets a later ZLNhandleAck treat an unfinished transfer as due for a resend.
  c->resendFlag = true;
  if (!c->ackWanted) {
    c->done = 1;
    return 1;
  }
  // The receive object is temporary and reads on the send socket. Its wait limit is the current
  // resend interval.
  ZlnObj* receiver = ZLNcreateReceiveObj(&c->own);
  if (!receiver) {
    QVN_LIBLOG(kLogDebug, kLogMaskLibrary, "Unable create receive obj");
    return 0;
  }
  int result = 0;
  ZlnContext* r = ZlnContextOf(receiver);
  if (!r) {
    QVN_LIBLOG(kLogDebug, kLogMaskLibrary, "Illegal receive obj");
  } else {
    r->resendInterval = c->resendInterval;
  }
  // When r is null, the loop does not run and the result stays 0.
  if (r && !ZLNinitReceive(receiver, c->socket)) {
    QVN_LIBLOG(kLogDebug, kLogMaskLibrary, "Unable initate receive obj %d", r->error);
    r = nullptr;
  }
  while (r) {
    if (!ZLNreceive(receiver)) {
      QVN_LIBLOG(kLogDebug, kLogMaskLibrary, "Receive failure %d", r->error);
      break;
    }
    // The interval doubles and the result is 1, so the caller sends again.
    if (r->timedOut) {
      c->resendInterval = std::min<int64_t>(c->resendInterval * 2, kZlnLongestInterval);
      result = 1;
      break;
    }
    if (r->kind != 2) {
      QVN_LIBLOG(kLogDebug, kLogMaskLibrary, "Expected response not received");
      break;
    }
    // A response for another transaction or fragment is skipped, and the wait starts again with
    // the full limit.
    if (r->tseq != c->tseq || std::strcmp(r->tid, c->tid) != 0 || r->fnbr != c->fragment.number)
      continue;
    if (r->status == kZlnOk) {
      c->done = 1;
      ResetTiming(*c);
      result = 1;
    } else {
      QVN_LIBLOG(kLogDebug, kLogMaskLibrary, "Received response not OK (%d %s)", r->status,
                 PrintableText(r->reason).c_str());
    }
    break;
  }
  // Destroyed on every path, including failures.
  if (!ZLNdestroyObj(&receiver)) QVN_LIBLOG(kLogDebug, kLogMaskLibrary, "Unable destroy receive obj");
  return result;
}
