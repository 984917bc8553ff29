// Receive objects: one receiving endpoint of a socket.
#include <errno.h>

#include <cstring>
#include <new>

#include "platform/udp_socket.h"
#include "zlb_util/zln_internal.h"

namespace {

int Fail(ZlnContext& c, int code) {
  c.error = code;
  return 0;
}

}  // namespace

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
  ZlnContext* c = ZlnContextOf(object);
  if (!c || !c->isReceive) return 0;
  if (c->initialised) return Fail(*c, 1213);
  if (socket == -1 && c->socket == -1 && c->own.appPort == 0) return Fail(*c, 1103);
  if (int r = ZlnTakeSocket(*c, socket)) return Fail(*c, r);
  try {
    c->receiveBuffer.assign(kZlnReceiveBuffer + 1, '\0');
  } catch (const std::bad_alloc&) {
    return Fail(*c, 1211);
  }
  c->senderIp[0] = '\0';
  c->senderPort = 0;
  c->timedOut = false;
  c->initialised = true;
  return 1;
}

int ZLNreceive(ZlnObj* object) {
  ZlnContext* c = ZlnContextOf(object);
  if (!c || !c->isReceive) return 0;
  if (!c->initialised || c->receiveBuffer.empty()) return Fail(*c, 1202);
  if (c->socket < 0) return Fail(*c, 1102);
  ZlnClearBody(*c);
  c->contentType[0] = '\0';
  c->timedOut = false;
  auto& udp = qvn::platform::Udp();
  qvn::platform::Ipv4Endpoint from;
  ssize_t n;
  for (;;) {
    if (c->resendInterval != 0) {
      int w = udp.WaitReadable(c->socket, static_cast<int>(c->resendInterval));
      if (w == -EINTR) continue;
      if (w < 0) return Fail(*c, 1205);
      if (w == 0) {
        c->timedOut = true;
        return 1;
      }
    }
    n = udp.ReceiveFrom(c->socket, c->receiveBuffer.data(), kZlnReceiveBuffer, &from);
    if (n >= 0) break;
    // A refused or reset report concerns an earlier datagram of ours; wait on.
    if (n == -EINTR || n == -ECONNREFUSED || n == -ECONNRESET) continue;
    return Fail(*c, 1206);
  }
  c->receiveBuffer[static_cast<size_t>(n)] = '\0';
  if (c->connected) {
    ZlnCopyText(c->senderIp, kZlnIpMax, c->peer.ip);
    c->senderPort = c->directly ? c->peer.appPort : kZlnRouterPort;
  } else {
    ZlnCopyText(c->senderIp, kZlnIpMax, qvn::platform::Ipv4ToText(from.ip).c_str());
    c->senderPort = from.port;
  }
  if (ZlnParse(*c, c->receiveBuffer.data(), static_cast<uint32_t>(n)) == 1) return 1;
  if (c->error == 0) c->error = 1304;
  // The answer to a frame that could not be read.
  if (c->error >= 1400 && c->error <= 1599)
    c->status = 402;
  else if (c->error >= 1000)
    c->status = 400;
  return 0;
}
