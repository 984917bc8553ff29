// The ZDR name-query client.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "common/Clock.h"
#include "loggfunc/loggfunc.h"
#include "zlb_util/status_codes.h"
#include "zlb_util/zdr_util/zdr_internal.h"
#include "zlb_util/zln_util.h"

// Every message of this client goes out at debug level under the general mask.
#define ZDR_LOG(...) QVN_LOG(kLogDebug, kLogMaskGeneral, __VA_ARGS__)

namespace {

// The answer wait of the first two attempts; the third, local-only attempt waits kLastWaitMs
// instead.
constexpr int64_t kFirstWaitMs = 5000;
constexpr int64_t kLastWaitMs = 2500;
constexpr int kMaxDatagrams = 100;
constexpr char kContentType[] = "zyntra/zdr";

// Truncates text to max characters and terminates it, so field needs max + 1 bytes, which each
// ZdrObj text array has for the max it is given.
void CopyField(char* field, size_t max, const std::string& text) {
  const size_t n = text.size() < max ? text.size() : max;
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

// Appends text unchanged, so callers pass it already escaped: ("Alias", "a&amp;b") adds
// "<Alias>a&amp;b</Alias>" and a newline.
void AppendElement(std::string& out, const char* name, const std::string& text) {
  out += '<';
  out += name;
  out += '>';
  out += text;
  out += "</";
  out += name;
  out += ">\n";
}

// The text between open and close (both required); false when missing, too
// long (256 or more characters) or not unescaped.
bool Between(const char* text, const char* open, const char* close, std::string* out,
             bool* present) {
  *present = false;
  // A missing open or close tag is not a failure: present stays false, and the caller decides
  // whether the element was required.
  const char* b = std::strstr(text, open);
  if (!b) return true;
  b += std::strlen(open);
  const char* e = std::strstr(b, close);
  if (!e) return true;
  *present = true;
  // The raw length is checked before unescaping, so 300 escaped characters fail even if they would
  // decode to fewer.
  if (static_cast<size_t>(e - b) > kZdrTextMax) return false;
  if (!ZdrUnescape(b, e, out)) {
    ZDR_LOG("Failed to convert data");
    return false;
  }
  return out->size() <= kZdrTextMax;
}

// The text after open up to the next '<', at most 50 characters.
std::string UpToTag(const char* text, const char* open) {
  // Nothing is unescaped here. A missing tag gives an empty string, and without a later '<' the
  // rest of the text is taken.
  const char* b = std::strstr(text, open);
  if (!b) return {};
  b += std::strlen(open);
  const char* e = std::strchr(b, '<');
  size_t n = e ? static_cast<size_t>(e - b) : std::strlen(b);
  if (n > kZdrShortTextMax) n = kZdrShortTextMax;
  return std::string(b, n);
}

// The quoted value of attribute `name` inside the start tag [tag, tagEnd).
bool Attribute(const char* tag, const char* tagEnd, const char* name, std::string* value) {
  const size_t n = std::strlen(name);
  // A name counts only when a blank, tab or line break precedes it, so "id" skips "xid". A match
  // not followed by '=', such as "idx", keeps the scan going.
  for (const char* p = tag; p + n < tagEnd; ++p) {
    if ((*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') || std::strncmp(p + 1, name, n) != 0)
      continue;
    const char* q = p + 1 + n;
    if (q >= tagEnd || *q != '=') continue;
    ++q;
    // Once name= is found, an unquoted value or a missing closing quote fails at once rather than
    // searching further.
    if (q >= tagEnd || *q != '"') return false;
    const char* end = static_cast<const char*>(std::memchr(q + 1, '"', tagEnd - q - 1));
    if (!end) return false;
    value->assign(q + 1, end);
    return true;
  }
  return false;
}

ZdrHandle* NewHandle(const char* ip, uint16_t port) {
  // Allocation failure shows as nullptr; if the object cannot be allocated, the handle is freed
  // again.
  auto* h = new (std::nothrow) ZdrHandle{nullptr};
  if (!h) return nullptr;
  h->obj = new (std::nothrow) ZdrObj{};
  if (!h->obj) {
    delete h;
    return nullptr;
  }
  h->obj->servicePort = port;
  std::snprintf(h->obj->serviceIp, sizeof h->obj->serviceIp, "%s", ip);
  return h;
}

// ---- the exchange ----

enum class Outcome { kAnswer, kTimeout, kFailure };

// The pointer is cleared even when destroying fails, so callers can call this repeatedly on the
// same variable.
void DestroySender(ZlnObj** sender) {
  if (*sender && !ZLNdestroyObj(sender)) ZDR_LOG("Failed to destroy sender");
  *sender = nullptr;
}

// A sender of the request on the socket; nullptr after logging the step that failed.
ZlnObj* MakeSender(const ZlnAddressRecord& dest, const ZlnAddressRecord& own, int socket) {
  ZlnObj* sender = ZLNcreateSendObj(&dest, &own, nullptr, 0, nullptr);
  if (!sender) {
    ZDR_LOG("Failed to create sending");
    return nullptr;
  }
  const char* failed = nullptr;
  // The steps run in order. The first failure is logged and the half-made sender destroyed;
  // DestroySender's nulling then makes the return value nullptr.
  if (!ZLNsetMaxFragment(sender, 0))
    failed = "Failed to set 'fragm size' attr";
  else if (!ZLNinitSend(sender, socket))
    failed = "Failed to init sending";
  if (failed) {
    ZDR_LOG("%s", failed);
    DestroySender(&sender);
  }
  return sender;
}

// One attempt: the request is sent until acknowledged (or given up), then the
// answer is awaited for at most waitMs.
Outcome Exchange(ZlnObj* sender, int socket, const ZlnAddressRecord& own,
                 const std::string& request, int64_t waitMs, const char* action,
                 const char* requestId, std::string* answer) {
  // The length counts the terminating NUL, so the body goes out as a C string.
  if (!ZLNsetBody(sender, request.c_str(), static_cast<uint32_t>(request.size() + 1),
                  kContentType)) {
    ZDR_LOG("Failed to set data");
    return Outcome::kFailure;
  }
  // Sends again until waiting for an acknowledgement fails or one is handled; the sender's error
  // then tells why the loop ended.
  for (;;) {
    if (!ZLNsend(sender)) {
      ZDR_LOG("Failed to send");
      return Outcome::kFailure;
    }
    if (!ZLNwaitAck(sender)) break;
    if (ZLNhandleAck(sender, nullptr)) break;
  }
  const int sendError = ZLNgetError(sender);
  // Only these two codes count as a timeout and lead to a retry; any other state goes on to wait
  // for the answer.
  if (sendError == kZlnResendTimeLimit || sendError == kZlnMaxSendsReached)
    return Outcome::kTimeout;

  ZlnObj* rx = ZLNcreateReceiveObj(&own);
  if (!rx) {
    ZDR_LOG("Failed to create receiver");
    return Outcome::kFailure;
  }
  Outcome outcome = Outcome::kFailure;
  // waitMs is given to the receiver as its resend interval; ZLNisTimedOut then ends the attempt as
  // a timeout.
  ZLNsetResendInterval(rx, waitMs);
  if (!ZLNinitReceive(rx, socket)) {
    ZDR_LOG("Failed to init receiver");
  } else {
    for (int seen = 0; seen < kMaxDatagrams;) {
      if (!ZLNreceive(rx)) {
        ZDR_LOG("Failed to receive");
        break;
      }
      if (ZLNisTimedOut(rx)) {
        outcome = Outcome::kTimeout;
        break;
      }
      if (ZLNisRaw(rx)) {
        ZDR_LOG("Unknown data received");
        break;
      }
      // The answer is looked for among incoming requests, and every one of them is acknowledged
      // with OK before it is examined.
      if (ZLNisRequest(rx) && !ZLNrespond(rx, kZlnOk, "OK")) {
        ZDR_LOG("Failed to respond");
        break;
      }
      if (ZLNhasError(rx)) {
        ZDR_LOG("Failure %d", ZLNgetError(rx));
        break;
      }
      // Datagrams that are not deliverable are skipped without counting; 100 deliverable ones
      // without a match end the attempt as a failure.
      if (!ZLNisDeliverable(rx)) continue;
      ++seen;
      if (ZLNisRequest(rx) && ZdrAnswerMatches(ZLNgetBody(rx), action, requestId)) {
        answer->assign(ZLNgetBody(rx), ZLNgetBodyLength(rx));
        outcome = Outcome::kAnswer;
        break;
      }
    }
  }
  // The receiver lives for this attempt only and is destroyed on every path after its creation.
  ZLNdestroyObj(&rx);
  return outcome;
}

const char* Fail(int* status, int code) {
  if (status) *status = code;
  return nullptr;
}

// Both queries: the request, three attempts, the answer.
const char* RunQuery(ZdrHandle* handle, bool reverse, const char* subject, const char* aliasType,
                     int* status, int* matchOut) {
  if (!handle) {
    ZDR_LOG("Obj missing");
    return Fail(status, kZdrObjectMissing);
  }
  ZdrObj* obj = handle->obj;
  if (!obj) {
    ZDR_LOG("Obj not initiated");
    return Fail(status, kZdrObjectMissing);
  }
  if (!subject || !*subject) {
    ZDR_LOG(reverse ? "Addr missing" : "Name missing");
    return Fail(status, kZdrSubjectMissing);
  }
  if (std::strlen(subject) > kZdrTextMax) {
    ZDR_LOG(reverse ? "Addr too long" : "Name too long");
    return Fail(status, kZdrSubjectTooLong);
  }
  // own starts with only the local ip; its app port comes from the sender's From below.
  ZlnAddressRecord own{};
  ZlnAddressRecord dest{};
  if (!ZLNsetAddress(&own, ZLNgetLocalIpText(), 0, nullptr, 0)) {
    ZDR_LOG("Failed to set send address");
    return Fail(status, kZdrFailure);
  }
  if (obj->servicePort == 0) {
    ZDR_LOG("Illegal port init");
    return Fail(status, kZdrFailure);
  }
  if (!ZLNsetAddress(&dest, obj->serviceIp, 0, nullptr, obj->servicePort)) {
    ZDR_LOG("Failed to set dest address");
    return Fail(status, kZdrFailure);
  }
  // Cleared only after the argument checks, so an early rejection leaves the previous answer
  // readable.
  ZdrClearAnswer(obj);

  int socket = ZLNopenSocket(&own);
  if (socket == -1) {
    ZDR_LOG("Unable open connection");
    return Fail(status, kZdrFailure);
  }
  const char* action = reverse ? "rquery" : "query";
  int result = kZdrFailure;
  std::string request;
  std::string answer;
  char id[kZdrIdBuffer] = {};
  ZlnObj* sender = MakeSender(dest, own, socket);
  Outcome outcome = Outcome::kFailure;
  int attempt = 1;
  // do ... while (false) lets every failure break straight to the cleanup that destroys the sender
  // and closes the socket.
  do {
    if (!sender) break;
    if (!ZLNparseAddress(&own, ZLNgetFrom(sender))) {
      ZDR_LOG("Unable get sender addr");
      break;
    }
    // The id is made once, so all three attempts carry it and are matched against it.
    if (!ZdrMakeRequestId(own.appPort, id, sizeof id)) {
      ZDR_LOG("Unable set 'id'");
      break;
    }
    std::string escaped;
    // Checks up front that the subject escapes, giving that failure its own log line;
    // ZdrBuildRequest escapes it again for the text.
    if (!ZdrEscape(subject, &escaped)) {
      ZDR_LOG(reverse ? "Unable create prot address" : "Unable create prot alias");
      break;
    }
    // Built with AllowCache yes and AllowedLocDB other, the two markers that the later attempts
    // rewrite in place.
    if (!ZdrBuildRequest(reverse, id, subject, reverse ? nullptr : aliasType, ZLNgetFrom(sender),
                         true, &request)) {
      ZDR_LOG("Unable create request");
      break;
    }
    outcome = Exchange(sender, socket, own, request, kFirstWaitMs, action, id, &answer);
    // No answer: ask again without the service's cache, then its local
    // database only, with a shorter wait.
    while (outcome == Outcome::kTimeout && attempt < 3) {
      DestroySender(&sender);
      ++attempt;
      // Attempt 2 turns AllowCache to no. Attempt 3 keeps that change and also restricts the
      // lookup to the local database. Either step fails if its marker is gone.
      const bool changed = attempt == 2 ? ZdrDisallowCache(&request) : ZdrLocalOnly(&request);
      if (!changed) {
        ZDR_LOG(attempt == 2 ? "Unable set cache erase option" : "Unable set 'direct response'");
        outcome = Outcome::kFailure;
        break;
      }
      // A fresh sender for each attempt; own is not parsed again, so the id stays the same.
      sender = MakeSender(dest, own, socket);
      if (!sender) {
        ZDR_LOG("Unable create sender");
        outcome = Outcome::kFailure;
        break;
      }
      outcome = Exchange(sender, socket, own, request, attempt == 3 ? kLastWaitMs : kFirstWaitMs,
                         action, id, &answer);
    }
    if (outcome == Outcome::kTimeout) {
      ZDR_LOG("Timeout for response");
      result = kZdrTimeout;
      break;
    }
    if (outcome != Outcome::kAnswer) break;
    // Forwarded is read only from an answer to the third attempt.
    const bool read = reverse ? ZdrReadAliasAnswer(obj, answer.c_str(), attempt == 3)
                              : ZdrReadAddressAnswer(obj, answer.c_str(), attempt == 3);
    if (!read) {
      ZDR_LOG("Failed to handle response");
      break;
    }
    result = kZdrOk;
  } while (false);

  DestroySender(&sender);
  if (!ZLNcloseSocket(&socket)) ZDR_LOG("Failed to destroy connection");
  // On failure the code goes to *status and nullptr is returned. On success the returned text
  // lives in the object, and the next query clears it.
  if (result != kZdrOk) return Fail(status, result);
  if (reverse) {
    if (status) *status = obj->alias[0] ? kZdrOk : kZdrEmptyAnswer;
    if (matchOut) *matchOut = obj->matchTypeDefault;
    return obj->alias;
  }
  // A reserved alias outranks an empty address.
  if (status)
    *status = obj->reservedAlias ? kZdrReservedAlias : (obj->address[0] ? kZdrOk : kZdrEmptyAnswer);
  if (matchOut)
    *matchOut = 3 - (obj->matchTypeDefault ? 0 : 1) - (obj->addressDiffers ? 0 : 2);
  return obj->address;
}

}  // namespace

// ---- text helpers ----

bool ZdrEscape(const char* text, std::string* out, size_t max) {
  out->clear();
  if (!text) return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    switch (*p) {
      case '"': *out += "&quot;"; break;
      case '&': *out += "&amp;"; break;
      case '\'': *out += "&apos;"; break;
      case '<': *out += "&lt;"; break;
      case '>': *out += "&gt;"; break;
      default:
        // Any other byte, e.g. 0xE9, becomes a decimal reference such as "&#233;".
        if ((*p >= 0x20 && *p < 0x7F) || *p == '\t' || *p == '\n' || *p == '\r') {
          *out += static_cast<char>(*p);
        } else {
          char ref[16];
          std::snprintf(ref, sizeof ref, "&#%lu;", static_cast<unsigned long>(*p));
          *out += ref;
        }
    }
    // Checked after every character, so escaping stops at the first one that pushes the result
    // past max.
    if (out->size() > max) return false;
  }
  return true;
}

bool ZdrUnescape(const char* begin, const char* end, std::string* out) {
  static const struct {
    const char* entity;
    char c;
  } kEntities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
  out->clear();
  for (const char* p = begin; p < end;) {
    if (*p != '&') {
      *out += *p++;
      continue;
    }
    bool done = false;
    for (const auto& e : kEntities) {
      const size_t n = std::strlen(e.entity);
      // Named entities are tried first; the length test keeps memcmp inside [begin, end).
      if (static_cast<size_t>(end - p) >= n && std::memcmp(p, e.entity, n) == 0) {
        *out += e.c;
        p += n;
        done = true;
        break;
      }
    }
    if (done) continue;
    unsigned value = 0;
    const char* q = p + 2;
    if (end - p >= 3 && p[1] == '#') {
      const char* digits = q;
      while (q < end && *q >= '0' && *q <= '9' && value <= 255) value = value * 10 + (*q++ - '0');
      if (q == digits || value > 255) return false;
    } else if (end - p >= 4 && p[1] == 'x') {
      for (int i = 0; i < 2; ++i, ++q) {
        const char c = *q;
        unsigned d;
        if (c >= '0' && c <= '9')
          d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
          d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
          d = static_cast<unsigned>(c - 'A' + 10);
        else
          return false;
        value = value * 16 + d;
      }
    } else {
      return false;
    }
    *out += static_cast<char>(value);
    // Whatever character follows the number is consumed, ';' or not, so "&#65x" also gives just
    // 'A'.
    p = q < end ? q + 1 : q;  // the terminating character
  }
  return true;
}

bool ZdrMakeRequestId(uint16_t ownPort, char* buffer, size_t size) {
  if (!buffer || size <= 34) return false;
  char time[40];
  // Ten digits of elapsed milliseconds, then the microsecond remainder (0..99999) as six. For port
  // 4711, pid 321, 1234 ms and 56 us the id is "04711" "00321" "0000001234000056".
  std::snprintf(time, sizeof time, "%010lu%06lu", static_cast<unsigned long>(GetElapsedMs()),
                static_cast<unsigned long>(GetTimeUs() % 100000));
  const int n = std::snprintf(buffer, size, "%05d%05d%.20s", static_cast<int>(ownPort),
                              static_cast<int>(::getpid()), time);
  // False when the formatted text did not fit in size.
  return n > 0 && static_cast<size_t>(n) < size;
}

bool ZdrBuildRequest(bool reverse, const char* requestId, const char* subject,
                     const char* aliasType, const char* originAddress, bool allowCache,
                     std::string* out) {
  std::string escaped;
  if (!ZdrEscape(subject, &escaped)) return false;
  std::string text;
  text += "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n";
  text += "<zyntra version=\"1.0\">\n";
  text += "<ZDR version=\"1.0\">\n";
  char start[kZdrIdBuffer + 64];
  std::snprintf(start, sizeof start, "<%s id=\"%s\" action=\"%s\">\n", "Request", requestId,
                reverse ? "rquery" : "query");
  text += start;
  AppendElement(text, "AllowedLocDB", "other");
  AppendElement(text, reverse ? "Address" : "Alias", escaped);
  if (!reverse && aliasType && *aliasType) {
    std::string type;
    if (!ZdrEscape(aliasType, &type)) return false;
    AppendElement(text, "AliasType", type);
  }
  std::string origin;
  if (!ZdrEscape(originAddress ? originAddress : "", &origin)) return false;
  AppendElement(text, "OriginAddress", origin);
  if (allowCache) AppendElement(text, "AllowCache", "yes");
  text += "</Request></ZDR></zyntra>\n";
  // The text must fit the 4096-byte request buffer with its terminator. The later rewrites keep
  // the length, so they stay within it.
  if (text.size() >= kZdrRequestBuffer) return false;
  *out = std::move(text);
  return true;
}

namespace {
// Replaces the first occurrence only. Subject and origin are escaped, so their text cannot form a
// marker, and a second call fails once the marker has been rewritten.
bool ReplaceSameLength(std::string* text, const char* from, const char* to) {
  const size_t at = text->find(from);
  if (at == std::string::npos) return false;
  text->replace(at, std::strlen(from), to);
  return true;
}
}  // namespace

bool ZdrDisallowCache(std::string* request) {
  return ReplaceSameLength(request, "<AllowCache>yes<", "<AllowCache>no <");
}

bool ZdrLocalOnly(std::string* request) {
  return ReplaceSameLength(request, "<AllowedLocDB>other<", "<AllowedLocDB>local<");
}

bool ZdrAnswerMatches(const char* text, const char* action, const char* requestId) {
  if (!text) return false;
  // Only the first <Response start tag is read; without a '>' it runs to the end of the text.
  const char* tag = std::strstr(text, "<Response");
  if (!tag) return false;
  const char* tagEnd = std::strchr(tag, '>');
  if (!tagEnd) tagEnd = tag + std::strlen(tag);
  std::string value;
  // action is optional (absent passes, present must equal); id must be present and equal.
  if (Attribute(tag, tagEnd, "action", &value) && value != action) return false;
  return Attribute(tag, tagEnd, "id", &value) && value == requestId;
}

void ZdrClearAnswer(ZdrObj* obj) {
  obj->address[0] = obj->origAddr[0] = obj->alias[0] = '\0';
  obj->interfaceName[0] = obj->userId[0] = '\0';
  obj->matchTypeDefault = obj->forwarded = obj->addressDiffers = obj->reservedAlias = 0;
}

bool ZdrReadAddressAnswer(ZdrObj* obj, const char* text, bool lookAtForwarded) {
  // Cleared first, so every false return leaves an empty answer rather than a mix of old and new.
  ZdrClearAnswer(obj);
  std::string address;
  bool present = false;
  // Address is required. OrigAddr is optional, but it fails the read if present and too long or
  // not unescapable.
  if (!text || !Between(text, "<Address>", "</Address>", &address, &present) || !present)
    return false;
  std::string orig;
  if (!Between(text, "<OrigAddr>", "</OrigAddr>", &orig, &present)) return false;
  CopyField(obj->address, kZdrTextMax, address);
  CopyField(obj->origAddr, kZdrTextMax, orig);
  obj->matchTypeDefault = std::strstr(text, "<MatchTypeDefault/>") != nullptr;
  obj->forwarded = lookAtForwarded && std::strstr(text, "<Forwarded/>") != nullptr;
  obj->reservedAlias = std::strstr(text, "<ReservedAlias/>") != nullptr;
  // For example, orig "a" and address "b" set it; an empty or absent OrigAddr never does.
  obj->addressDiffers = !orig.empty() && orig != address;
  CopyField(obj->userId, kZdrShortTextMax, UpToTag(text, "<UserId>"));
  return true;
}

bool ZdrReadAliasAnswer(ZdrObj* obj, const char* text, bool lookAtForwarded) {
  ZdrClearAnswer(obj);
  std::string alias;
  bool present = false;
  if (!text || !Between(text, "<Alias>", "</Alias>", &alias, &present) || !present) return false;
  std::string name;
  // The interface name is cut at 50 characters before it is unescaped.
  const std::string raw = UpToTag(text, "<InterfaceName>");
  if (!ZdrUnescape(raw.data(), raw.data() + raw.size(), &name)) {
    ZDR_LOG("Failed to convert data");
    return false;
  }
  CopyField(obj->alias, kZdrTextMax, alias);
  CopyField(obj->interfaceName, kZdrShortTextMax, name);
  obj->matchTypeDefault = std::strstr(text, "<MatchTypeDefault/>") != nullptr;
  obj->forwarded = lookAtForwarded && std::strstr(text, "<Forwarded/>") != nullptr;
  CopyField(obj->userId, kZdrShortTextMax, UpToTag(text, "<UserId>"));
  return true;
}

// ---- the object ----

ZdrHandle* ZDRcreateObj() {
  // The service is this host's own: nothing to ask across the network.
  if (std::strcmp(kZdrServiceIp, "127.0.0.1") == 0) return nullptr;
  if (kZdrServicePort == 0) {
    ZDR_LOG("Unable get ZDR port");
    return nullptr;
  }
  return NewHandle(kZdrServiceIp, kZdrServicePort);
}

ZdrHandle* ZDRcopyObj(const ZdrHandle* handle) {
  // Only the service address is copied; the new object starts with an empty answer.
  if (!handle || !handle->obj || handle->obj->servicePort == 0) return nullptr;
  return NewHandle(handle->obj->serviceIp, handle->obj->servicePort);
}

int ZDRdestroyObj(ZdrHandle** handle) {
  if (handle && *handle) {
    delete (*handle)->obj;
    delete *handle;
    *handle = nullptr;
  }
  // Reports success also for a NULL or already destroyed handle; *handle is nulled, so a second
  // call does nothing.
  return 1;
}

const char* ZDRquery(ZdrHandle* handle, const char* alias, const char* aliasType, int* status,
                     int* matchType) {
  return RunQuery(handle, false, alias, aliasType, status, matchType);
}

const char* ZDRreverseQuery(ZdrHandle* handle, const char* address, int* status,
                            int* matchTypeDefault) {
  return RunQuery(handle, true, address, nullptr, status, matchTypeDefault);
}

const char* ZDRgetUserId(const ZdrHandle* handle) {
  if (!handle || !handle->obj) {
    ZDR_LOG("Obj missing");
    return nullptr;
  }
  // The user id of the last answer; empty after a query that failed past its argument checks.
  return handle->obj->userId;
}

int ZDRisForwarded(const ZdrHandle* handle) {
  return handle && handle->obj ? handle->obj->forwarded : 0;
}

namespace qvn::zdr::testing {
ZdrHandle* CreateObjFor(const char* ip, uint16_t port) {
  // Any address and even port 0 are accepted here; RunQuery then rejects port 0 with kZdrFailure.
  return ip ? NewHandle(ip, port) : nullptr;
}
}  // namespace qvn::zdr::testing
