// The ZLN frame: a start line, header lines "Name:value" and, behind an empty
// line, the body. Lines end in CR LF.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "loggfunc/loggfunc.h"
#include "platform/clock.h"
#include "platform/udp_socket.h"
#include "zlb_util/zln_internal.h"

namespace {

constexpr const char kVersionMajor[] = "1";
constexpr const char kVersionMinor[] = "1";
constexpr size_t kResponseBuffer = 2049;

// Writes "Name:value" with no blank after the colon. FindField skips blanks and colons after a
// name, so it reads this form and "Name: value" alike.
void AppendLine(std::string& out, const char* name, const char* value) {
  out += name;
  out += ':';
  out += value;
  out += "\r\n";
}

void AppendNumber(std::string& out, const char* name, uint64_t value) {
  // 24 bytes hold the largest uint64_t in decimal (20 digits) plus the NUL.
  char text[24];
  std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
  AppendLine(out, name, text);
}

// ---- parsing helpers ----

// A value found in the header block: [begin, end) of one line.
struct Field {
  // An absent field, or one whose colon is followed only by blanks up to the end of the header
  // block, stays not present with null bounds and size 0.
  bool present = false;
  const char* begin = nullptr;
  const char* end = nullptr;
  size_t size() const { return static_cast<size_t>(end - begin); }
  bool empty() const { return begin == end; }
  bool equals(const char* word) const {
    return size() == std::strlen(word) && std::memcmp(begin, word, size()) == 0;
  }
};

// Scans a range that need not be NUL-terminated and returns the first match. A range shorter than
// the needle gives nullptr before any compare.
const char* Search(const char* begin, const char* end, const char* needle) {
  const size_t n = std::strlen(needle);
  if (static_cast<size_t>(end - begin) < n) return nullptr;
  for (const char* p = begin; p + n <= end; ++p)
    if (std::memcmp(p, needle, n) == 0) return p;
  return nullptr;
}

// The end of the line that starts at p: the earlier of "\n" or "\r\n".
const char* LineEnd(const char* p, const char* end) {
  // Returns the '\n' itself or the '\r' of a CR LF, so a lone '\r' stays inside the line. In
  // "ab\rc\r\n" the line ends at index 4.
  for (; p < end; ++p) {
    if (*p == '\n') return p;
    if (*p == '\r' && p + 1 < end && p[1] == '\n') return p;
  }
  return end;
}

// Steps past one line ending of either form; at the end of the range it returns end.
const char* NextLine(const char* p, const char* end) {
  p = LineEnd(p, end);
  if (p < end && *p == '\r') ++p;
  if (p < end && *p == '\n') ++p;
  return p;
}

// A header field: only at the start of a header line (never inside another
// field's value) and followed by a colon, so "From:1.2.3.4/Tool:5000" is not
// taken for a "To" field.
Field FindField(const char* header, const char* end, const char* name) {
  // The loop starts at the line after the start line, so the start line is never read as a field.
  // The name match is case-sensitive. Blanks may stand between the name and its colon, and then
  // every colon and blank is skipped, so "To::x" gives "x".
  const size_t n = std::strlen(name);
  for (const char* line = NextLine(header, end); line < end; line = NextLine(line, end)) {
    if (static_cast<size_t>(end - line) < n || std::memcmp(line, name, n) != 0) continue;
    const char* p = line + n;
    while (p < end && *p == ' ') ++p;
    if (p >= end || *p != ':') continue;
    while (p < end && (*p == ':' || *p == ' ')) ++p;
    Field f;
    // Here the field has no value before the end of the header block. A line "To:" followed by
    // more lines is instead present with an empty value.
    if (p >= end) return f;  // no value before the end of the header block
    f.present = true;
    f.begin = p;
    f.end = LineEnd(p, end);
    return f;
  }
  return Field{};
}

// Digits at the start, wrapping like the 32-bit counters they hold; no digit: 0.
uint32_t ReadNumber(const char* p, const char* end) {
  // "12ab" gives 12 and "4294967296" wraps to 0.
  uint32_t v = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) v = v * 10u + static_cast<uint32_t>(*p - '0');
  return v;
}

// The caller must give out room for size() + 1 bytes. TextField and the Content-Type check keep
// this to at most 255 + 1.
void CopyField(char* out, const Field& f) {
  if (f.present && f.size()) std::memcpy(out, f.begin, f.size());
  out[f.present ? f.size() : 0] = '\0';
}

// Text field of 1..255 characters.
bool TextField(char* out, const Field& f) {
  // An empty, absent or over-long field clears out, so the context never keeps a stale value.
  if (!f.present || f.empty() || f.size() > kZlnTextMax) {
    out[0] = '\0';
    return false;
  }
  CopyField(out, f);
  return true;
}

// The first failure's code stays; later ones only make the parse fail.
void Record(ZlnContext& c, int code) {
  // Codes are recorded in parse order, so the first problem in the header is the one reported.
  if (c.error == 0) c.error = code;
}

// Kind 0 makes the context neither request nor response for any caller that reads it after a
// failed parse.
int Stop(ZlnContext& c, int code) {
  Record(c, code);
  c.kind = 0;
  return 0;
}

}  // namespace

int ZLNisZlnData(const void* data, uint32_t length) {
  // Only the first three bytes are compared, so a raw body that starts with "ZLN" is parsed as a
  // frame.
  return data && length > 2 && std::memcmp(data, "ZLN", 3) == 0 ? 1 : 0;
}

void ZlnHeaderAddress(const ZlnAddressRecord& r, char out[kZlnTextMax + 1]) {
  int n = std::snprintf(out, kZlnTextMax + 1, "%s", r.ip);
  auto add = [&](const char* fmt, auto... args) {
    if (n >= 0 && static_cast<size_t>(n) < kZlnTextMax + 1)
      n += std::snprintf(out + n, kZlnTextMax + 1 - static_cast<size_t>(n), fmt, args...);
  };
  if (r.port != 0 && r.port != kZlnRouterPort) add(":%u", static_cast<unsigned>(r.port));
  if (r.app[0]) {
    add("/%s", r.app);
    if (r.appPort) add(":%u", static_cast<unsigned>(r.appPort));
  } else if (r.appPort) {
    add("/:%u", static_cast<unsigned>(r.appPort));
  }
}

const char* ZlnTransactionId() {
  static std::once_flag once;
  static char tid[64];
  // The id is built once per process: wall seconds, then the pid with no separator, then "@" and
  // the local IPv4 address, or the loopback address when the local address text cannot be read.
  std::call_once(once, [] {
    auto ip = qvn::platform::Ipv4FromText(ZLNgetLocalIpText());
    std::snprintf(tid, sizeof tid, "%lld%d@%u",
                  static_cast<long long>(qvn::platform::WallSeconds()),
                  static_cast<int>(::getpid()), ip ? *ip : qvn::platform::kIpv4Loopback);
  });
  return tid;
}

uint32_t ZlnNextSequence() {
  static std::atomic<uint32_t> counter{0};
  uint32_t v;
  // Each caller gets its own value from fetch_add. After 2^32 calls the counter wraps, and the
  // loop skips the 0 that comes up then.
  do {
    v = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  } while (v == 0);
  return v;
}

std::string ZlnComposeRequest(const ZlnContext& c, size_t* headerLength) {
  std::string out;
  // The reserve holds one full fragment plus its header lines.
  out.reserve(c.maxFragment + 1001);
  out += "ZLN/";
  out += kVersionMajor;
  out += '.';
  out += kVersionMinor;
  out += ' ';
  out += c.method;
  out += "\r\n";
  AppendLine(out, "From", c.from);
  AppendLine(out, "To", c.to);
  AppendLine(out, "TID", c.tid);
  AppendNumber(out, "TSeq", c.tseq);
  if (c.directly) AppendLine(out, "Directly", "Yes");
  const ZlnFragmentState& f = c.fragment;
  // CET is sent only when the frame carries the message header (unfragmented or fragment 1),
  // because a receiver takes cet from fragment 1.
  if (f.number <= 1 && !c.bodyEnciphered) AppendLine(out, "CET", "0");
  // ResendNbr appears only on repeats.
  if (c.ackRequested && c.sendCount > 0) AppendNumber(out, "ResendNbr", c.sendCount);
  if (!c.ackWanted) AppendLine(out, "AcknReq", "No");
  const unsigned char* bytes = c.body.data();
  uint32_t length = c.bodyLength;
  // Example: a 2500-byte body sent as fragment 2 with start 1000 and length 1000 gives TLen 2500
  // and Content-Length 1000, with no Content-Type, and the frame carries bytes 1000 to 1999.
  if (f.number == 0) {
    AppendLine(out, "Content-Type", c.contentType);
    AppendNumber(out, "Content-Length", c.bodyLength);
  } else {
    AppendNumber(out, "FNbr", f.number);
    if (f.last) AppendLine(out, "FType", "Last");
    AppendNumber(out, "TLen", c.bodyLength);
    if (f.number == 1) AppendLine(out, "Content-Type", c.contentType);
    AppendNumber(out, "Content-Length", f.length);
    bytes += f.start;
    length = f.length;
  }
  // The header length excludes the CR LF of the empty line that follows.
  if (headerLength) *headerLength = out.size();
  out += "\r\n";
  if (length) out.append(reinterpret_cast<const char*>(bytes), length);
  return out;
}

bool ZlnComposeResponse(const ZlnContext& request, int status, const char* reason, uint32_t fnbr,
                        std::string* frame) {
  std::string out;
  char start[64];
  std::snprintf(start, sizeof start, "ZLN/%s.%s %d ", kVersionMajor, kVersionMinor, status);
  out += start;
  out += reason ? reason : ZlnStatusText(status);
  out += "\r\n";
  // From and To are swapped, and TID, TSeq and FNbr are echoed, so the requester can match the
  // answer to its request or fragment.
  AppendLine(out, "From", request.to);
  AppendLine(out, "To", request.from);
  AppendLine(out, "TID", request.tid);
  AppendNumber(out, "TSeq", request.tseq);
  if (fnbr) AppendNumber(out, "FNbr", fnbr);
  AppendLine(out, "Content-Length", "0");
  out += "\r\n";
  // Refused at kResponseBuffer bytes or more, so the frame also fits a buffer of that size with
  // its NUL.
  if (out.size() >= kResponseBuffer) return false;
  *frame = std::move(out);
  return true;
}

int ZlnParse(ZlnContext& c, const char* data, uint32_t length) {
  c.kind = 0;
  c.error = 0;
  c.status = 0;
  c.reason[0] = '\0';
  // Data without the "ZLN" prefix becomes the raw body with kind 0 and counts as success.
  if (!ZLNisZlnData(data, length)) {
    if (!ZlnStoreBody(c, data, length)) return Stop(c, kZlnNoBodyMemory);
    return 1;
  }
  const char* const text = data;
  const char* const end = data + length;
  // The header block ends at the first empty line; "\n\n" and "\r\n\r\n" both end it.
  const char* lf = Search(text, end, "\n\n");
  // The earlier separator wins. With neither, the whole datagram is header and the body is empty.
  const char* crlf = Search(text, end, "\r\n\r\n");
  const char* headerEnd = end;
  const char* bodyBegin = end;
  if (lf && (!crlf || lf < crlf)) {
    headerEnd = lf;
    bodyBegin = lf + 2;
  } else if (crlf) {
    headerEnd = crlf;
    bodyBegin = crlf + 4;
  }
  const char* const startEnd = LineEnd(text, headerEnd);

  // Version.
  const char* v = text + 3;
  // "ZLN/1.1" passes, and "ZLN/1.2" only logs. "ZLN/0.x" records the version error but parses on,
  // while "ZLN/2.x" stops.
  if (v >= headerEnd || *v != '/') {
    QVN_LIBLOG(kLogDebug, kLogMaskLibrary, "ZLN version incompatible (this=%s.%s)", kVersionMajor,
               kVersionMinor);
    return Stop(c, kZlnProtocolVersionNotSupported);
  }
  const char major = v + 1 < headerEnd ? v[1] : '\0';
  if (major == '1') {
    if (v + 2 >= headerEnd || v[2] != '.') return Stop(c, kZlnProtocolVersionNotSupported);
    const char minor = v + 3 < headerEnd ? v[3] : '\0';
    if (minor != '1')
      QVN_LIBLOG(kLogDebug, kLogMaskLibrary, "ZLN version difference (this=%s.%s)", kVersionMajor,
                 kVersionMinor);
  } else {
    Record(c, kZlnProtocolVersionNotSupported);
    QVN_LIBLOG(kLogDebug, kLogMaskLibrary, "ZLN version incompatible (this=%s.%s)", kVersionMajor,
               kVersionMinor);
    // A lower version is read on, so that its sender can be answered with 401.
    if (!(major < '1')) return Stop(c, kZlnProtocolVersionNotSupported);
  }

  // Kind, from what follows the first blank of the start line.
  const char* blank = static_cast<const char*>(std::memchr(text, ' ', startEnd - text));
  // After the first blank of the start line, a leading digit makes the frame a response (kind 2),
  // and anything else a request (kind 1). Without a blank, kind stays 0 and the parse later
  // records kZlnNeitherKind.
  const char* afterBlank = nullptr;
  if (!blank) {
    Record(c, kZlnNoKind);
  } else {
    afterBlank = blank;
    while (afterBlank < startEnd && *afterBlank == ' ') ++afterBlank;
    c.kind = afterBlank < startEnd && *afterBlank >= '0' && *afterBlank <= '9' ? 2 : 1;
  }

  // Fields.
  if (!TextField(c.from, FindField(text, headerEnd, "From"))) return Stop(c, kZlnBadFrom);
  // From, TID and TSeq are required and stop the parse. A bad To is only recorded.
  if (!TextField(c.to, FindField(text, headerEnd, "To"))) Record(c, kZlnBadTo);
  if (!TextField(c.tid, FindField(text, headerEnd, "TID"))) return Stop(c, kZlnBadTid);
  Field f = FindField(text, headerEnd, "TSeq");
  if (!f.present || f.empty()) return Stop(c, kZlnBadTSeq);
  c.tseq = ReadNumber(f.begin, f.end);

  f = FindField(text, headerEnd, "AcknReq");
  // AcknReq defaults to requested. An unknown value is recorded but leaves the default in place.
  c.ackRequested = 1;
  if (f.present && !f.empty()) {
    if (f.equals("No"))
      c.ackRequested = 0;
    else if (!f.equals("Yes"))
      Record(c, kZlnBadAcknReq);
  }
  f = FindField(text, headerEnd, "Directly");
  c.directly = 0;
  if (f.present) {
    // A Directly field with an empty value counts as yes.
    if (f.empty() || f.equals("Yes"))
      c.directly = 1;
    else if (!f.equals("No"))
      Record(c, kZlnBadDirectly);
  }
  f = FindField(text, headerEnd, "CET");
  // A missing CET reads as 2.
  c.receivedCet = f.present && !f.empty() ? static_cast<int>(ReadNumber(f.begin, f.end)) : 2;
  f = FindField(text, headerEnd, "FNbr");
  c.fnbr = 0;
  if (f.present) {
    if (f.empty())
      Record(c, kZlnBadFNbr);
    else
      c.fnbr = ReadNumber(f.begin, f.end);
  }
  f = FindField(text, headerEnd, "Content-Length");
  uint32_t contentLength = 0;
  if (!f.present || f.empty())
    Record(c, kZlnNoContentLength);
  else
    contentLength = ReadNumber(f.begin, f.end);
  f = FindField(text, headerEnd, "Content-Type");
  c.contentType[0] = '\0';
  if (f.present) {
    if (f.size() > kZlnTextMax)
      Record(c, kZlnBadContentType);
    else
      CopyField(c.contentType, f);
  }

  if (c.kind == 1) {
    const char* m = afterBlank;
    const char* mEnd = startEnd;
    // The method is everything after the blanks up to the line end, at most 25 characters, so
    // "DATA x" is taken whole and later fails the DATA check.
    if (m >= mEnd || *m == '\r' || static_cast<size_t>(mEnd - m) > kZlnMethodMax) {
      c.method[0] = '\0';
      Record(c, kZlnBadMethod);
    } else {
      std::memcpy(c.method, m, static_cast<size_t>(mEnd - m));
      c.method[mEnd - m] = '\0';
    }
    // A fragment without FType counts as not last, the same as "More".
    c.lastFragment = 0;
    c.tlen = 0;
    if (c.fnbr != 0) {
      f = FindField(text, headerEnd, "FType");
      if (f.present && !f.empty()) {
        if (f.equals("Last"))
          c.lastFragment = 1;
        else if (!f.equals("More"))
          Record(c, kZlnBadFType);
      }
      f = FindField(text, headerEnd, "TLen");
      if (!f.present || f.empty())
        Record(c, kZlnNoTLen);
      else
        c.tlen = ReadNumber(f.begin, f.end);
    }
    // Only the first failing check is recorded, and the body is stored only when all pass.
    // Example: Content-Length 5 followed by "hello\r\n" leaves 7 bytes and is a mismatch.
    if (contentLength == 0) {
      Record(c, kZlnEmptyRequest);
    } else if (c.fnbr != 0 && c.tlen > c.maxMessageLength) {
      Record(c, kZlnMessageTooLong);
    } else if (contentLength > kZlnMaxBody) {
      Record(c, kZlnBodyTooLong);
    } else if (static_cast<uint32_t>(end - bodyBegin) != contentLength) {
      Record(c, kZlnLengthMismatch);
    } else if (!ZlnStoreBody(c, bodyBegin, contentLength)) {
      Record(c, kZlnNoBodyMemory);
    }
  } else if (c.kind == 2) {
    const char* s = afterBlank;
    if (s >= startEnd || *s < '0' || *s > '9') {
      Record(c, kZlnStatusUnreadable);
    } else {
      // "ZLN/1.1 200 OK" gives status 200 and reason "OK". Without a blank after the digits the
      // reason is empty, and a longer reason is cut to 30 characters.
      c.status = static_cast<int>(ReadNumber(s, startEnd));
      while (s < startEnd && *s >= '0' && *s <= '9') ++s;
      const char* r = s < startEnd && *s == ' ' ? s + 1 : startEnd;
      size_t n = static_cast<size_t>(startEnd - r);
      if (n > kZlnReasonMax) n = kZlnReasonMax;
      std::memcpy(c.reason, r, n);
      c.reason[n] = '\0';
    }
    if (contentLength != 0) Record(c, kZlnResponseWithBody);
  } else {
    Record(c, kZlnNeitherKind);
  }
  if (c.kind == 1 && c.method[0] && std::strcmp(c.method, "DATA") != 0)
    Record(c, kZlnMethodNotData);
  // The peer address is parsed from From last. If that fails the parse returns 0 even when no
  // earlier code was recorded.
  if (!ZLNparseAddress(&c.peer, c.from)) {
    Record(c, kZlnFromUnreadable);
    return 0;
  }
  return c.error == 0 ? 1 : 0;
}
