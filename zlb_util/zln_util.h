#pragma once
// The ZLN transport library: message objects, the frame codec and sending with
// fragmentation, acknowledgement and resend. Procedural: every operation takes
// the object handle first and returns 1 for success and 0 for failure unless
// stated; a NULL handle or one without the "!ZLNOBJ!" tag gives 0 (or NULL)
// and changes nothing. A failing operation leaves its code in the object
// (ZLNgetError): the ZLN codes 1102..1608, a ZLN status code, or minus the
// errno of a failed socket call.
#include <cstdint>

#include "zlb_util/address.h"

struct ZlnContext;

// The handle: the tag text followed by the message context.
struct ZlnObj {
  char tag[8];
  ZlnContext* context;
};

// Send object defaults and limits.
constexpr uint32_t kZlnDefaultMaxFragment = 1158;
constexpr uint32_t kZlnLargestFragment = 5120;
constexpr uint32_t kZlnMaxBody = 5120;
constexpr uint16_t kZlnRouterPort = 3217;

// True when the datagram is longer than 2 bytes and begins with "ZLN".
int ZLNisZlnData(const void* data, uint32_t length);

// A new send object for one message. It requests acknowledgement unless the
// destination application is "*" or the destination ip is one of the broadcast
// words (or `noAck` is set). The body is copied and enciphered with the
// built-in key. NULL without memory or for a content type over 255 characters.
ZlnObj* ZLNcreateSendObj(const ZlnAddressRecord* destination, const ZlnAddressRecord* own,
                         const void* body, uint32_t length, const char* contentType);
ZlnObj* ZLNcreateSendObjEx(const ZlnAddressRecord* destination, const ZlnAddressRecord* own,
                           const void* body, uint32_t length, const char* contentType, int noAck);
// A receiving endpoint on the own address (maximum message length 65536,
// encryption setting 2).
ZlnObj* ZLNcreateReceiveObj(const ZlnAddressRecord* own);
// Frees the object (and the socket the library opened) and clears *object.
// 0 for a NULL or wrongly tagged handle.
int ZLNdestroyObj(ZlnObj** object);

// Replaces the body (copied with spare room for the cipher); a send object
// enciphers it when its setting asks for it. NULL or empty: no body.
int ZLNsetBody(ZlnObj* object, const void* body, uint32_t length, const char* contentType);
// Encryption setting 0 (plain), 1 (enciphered) or 2 (receive: enciphered or
// unannounced); key NULL for the built-in key, else four non-zero words.
int ZLNsetCet(ZlnObj* object, int setting, const uint32_t* key);
// Frames go straight to the destination's application port, with "Directly".
int ZLNsetDirectly(ZlnObj* object);
// 0: 5120, 1: 1158, 1000..5120: that size; anything else fails.
int ZLNsetMaxFragment(ZlnObj* object, uint32_t size);
// The first resend interval; for a receive object the wait limit of ZLNreceive.
int ZLNsetResendInterval(ZlnObj* object, int64_t milliseconds);
// Stamps the object with the caller's millisecond clock.
int ZLNsetTime(ZlnObj* object, int64_t now);

// Prepares a created send object on the given socket, or on a socket of its
// own bound to the own application port when -1.
int ZLNinitSend(ZlnObj* object, int socket);
// Sends the frames of the current window; 1 after the frame that waits for an
// acknowledgement (or the last one), 0 as soon as a send fails.
int ZLNsend(ZlnObj* object);
// 1 when the object is done (no acknowledgement wanted) or a resend is due.
int ZLNcheckResend(ZlnObj* object, int64_t now);
// Evaluates a received response (optional; either argument order). 1 when the
// transfer has ended (ZLNhasError says how), 0 when it goes on.
int ZLNhandleAck(ZlnObj* a, ZlnObj* b);
// Milliseconds until the next resend check is due (0 without acknowledgement).
int64_t ZLNgetTimeToResend(ZlnObj* object, int64_t now);
// Synchronous use: waits for the acknowledgement of the frame just sent. 1 when
// it came or the wait ran out (the caller then resends), 0 on failure.
int ZLNwaitAck(ZlnObj* object);

// Receiving: ZLNinitReceive adopts the socket (or opens one bound to the own
// application port); ZLNreceive waits at most the resend interval (0: no
// limit) for one datagram from a local sender and processes it as
// ZLNputReceivedFrom does with that sender. On failure a frame that could not be read leaves the
// status to answer with: 402 for a syntax fault, else 400.
int ZLNinitReceive(ZlnObj* object, int socket);
int ZLNreceive(ZlnObj* object);
// Processes one datagram received elsewhere: parses it, deciphers an
// unfragmented request by the object's encryption setting, or files a fragment
// for reassembly (a completed message becomes the body). A body the setting
// refuses leaves error 403 and is not passed on.
int ZLNputReceived(ZlnObj* object, const void* data, uint32_t length);
// The same for a datagram from a known sender (IPv4 address in host order and
// port): a transaction is its TID and TSeq from that sender, so another local
// process cannot take a transaction of a peer's. The datagrams ZLNputReceived
// is given count as from one sender, the unknown one.
int ZLNputReceivedFrom(ZlnObj* object, const void* data, uint32_t length, uint32_t ip,
                       uint16_t port);
// The check a deciphered request body must pass (null for none), for a
// receiver that knows what its bodies hold: a body that fails it is refused
// like one that does not decipher (403; 1313 for a plain body), so it is
// neither delivered nor remembered.
int ZLNsetBodyCheck(ZlnObj* object, int (*check)(const char* body, uint32_t length));
// Answers the request just received: code 0 is sent as 200, codes of 1000 and
// more (and negative ones) as 400; reason NULL takes the status text. Only a
// request that asked for acknowledgement, or a fragment that completes a
// window, is answered; otherwise nothing is sent and the result is 1.
int ZLNrespond(ZlnObj* object, int code, const char* reason);
// False for a fragment of a message still incomplete, for a request already
// delivered within the last 7000 ms and for a request that processing refused
// (which is not remembered); responses and raw bodies are deliverable.
// Remembers the request, so ask once per datagram.
int ZLNisDeliverable(ZlnObj* object);

// Queries.
int ZLNisRequest(const ZlnObj* object);
int ZLNisResponse(const ZlnObj* object);
int ZLNisRaw(const ZlnObj* object);
int ZLNisTimedOut(const ZlnObj* object);
int ZLNhasError(const ZlnObj* object);
int ZLNgetError(const ZlnObj* object);
int ZLNgetStatus(const ZlnObj* object);
const char* ZLNgetBody(const ZlnObj* object);
uint32_t ZLNgetBodyLength(const ZlnObj* object);
const char* ZLNgetContentType(const ZlnObj* object);
const char* ZLNgetFrom(const ZlnObj* object);
const char* ZLNgetTo(const ZlnObj* object);
// Equal TSeq and equal TID.
int ZLNsameTransaction(const ZlnObj* a, const ZlnObj* b);

// A new UDP socket bound to the record's application port on all interfaces
// (left unbound for port 0); -1 on failure.
int ZLNopenSocket(const ZlnAddressRecord* address);
// Closes a socket that is not -1 and sets it to -1.
int ZLNcloseSocket(int* socket);
// This host's IPv4 address as dotted text, looked up once; "127.0.0.1" while
// the lookup fails (it is tried again next time).
const char* ZLNgetLocalIpText();
