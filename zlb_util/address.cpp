/*
 * Parses and composes address texts of the form user@ip:port/app:appPort?query. Split only locates
 * the parts; ZfwParseAddress and ZLNparseAddress then check their lengths, percent-decode user and
 * query, and store them through ZfwSetRecord and ZLNsetAddress into fixed records that are zeroed
 * first. ZfwComposeAddress writes a record back as text, percent-encoding '%' and '@' in user and
 * query and failing with an empty buffer when the text would pass kZfwAddressTextMax. Every entry
 * point reports success as 1 and failure as 0.
 */
#include "zlb_util/address.h"

#include <cctype>
#include <cstring>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bounded text in [begin, end): blanks can be trimmed without touching the text.
struct Span {
  const char* begin;
  const char* end;
  size_t size() const { return static_cast<size_t>(end - begin); }
};

// Only spaces and tabs count as blanks; the span is narrowed, never copied.
Span Trim(Span s) {
  while (s.begin < s.end && IsBlank(*s.begin)) ++s.begin;
  while (s.end > s.begin && IsBlank(s.end[-1])) --s.end;
  return s;
}

// First occurrence of c in [from, end), or nullptr.
const char* Find(const char* from, const char* end, char c) {
  const void* p = std::memchr(from, c, static_cast<size_t>(end - from));
  return static_cast<const char*>(p);
}

// An unsigned decimal after optional blanks, cut to its low 16 bits; digits
// beyond the first non-digit are ignored, no digits give 0.
uint16_t ReadPort(const char* p, const char* end) {
  while (p < end && IsBlank(*p)) ++p;
  uint16_t value = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p)
    value = static_cast<uint16_t>(value * 10u + static_cast<unsigned>(*p - '0'));
  return value;
}

// Checks the shape only: four groups of one to three digits, 7 to 15 characters in all.
bool IsDottedQuad(Span ip) {
  if (ip.size() < 7 || ip.size() > 15) return false;
  int dots = 0;
  int groupLength = 0;
  for (const char* p = ip.begin; p < ip.end; ++p) {
    if (*p == '.') {
      if (groupLength == 0) return false;  // leading dot or two dots in a row
      ++dots;
      groupLength = 0;
    } else if (*p >= '0' && *p <= '9') {
      if (++groupLength > 3) return false;
    } else {
      return false;
    }
  }
  // A trailing dot leaves groupLength at 0 and is refused here.
  return dots == 3 && groupLength > 0;
}

bool IsUsableIp(Span ip) {
  auto equals = [&](const char* word) {
    return ip.size() == std::strlen(word) && std::memcmp(ip.begin, word, ip.size()) == 0;
  };
  // The two keywords match exactly and case-sensitively.
  return equals("DIRECTED_BC") || equals("LIMITED_BC") || IsDottedQuad(ip);
}

// out must hold s.size() + 1 bytes.
void Copy(char* out, Span s) {
  if (s.size()) std::memcpy(out, s.begin, s.size());
  out[s.size()] = '\0';
}

// The parts of an address text, located but not yet checked or decoded.
struct Parts {
  bool hasUser = false;
  Span user{};
  Span ip{};
  uint16_t port = 0;
  Span app{};
  uint16_t appPort = 0;
  bool hasQuery = false;
  Span query{};
};

// Locates the parts of [text, end). Every search for "/", ":" and "?" starts at
// the "@" (or at the start when there is none).
Parts Split(const char* text, const char* end) {
  Parts parts;
  const char* at = Find(text, end, '@');
  const char* from = text;
  if (at) {
    parts.hasUser = true;
    parts.user = Trim(Span{text, at});
    from = at + 1;
  }
  const char* slash = Find(from, end, '/');
  const char* colon = Find(from, end, ':');
  const char* question = Find(from, end, '?');

  const char* ipBegin = from;
  while (ipBegin < end && IsBlank(*ipBegin)) ++ipBegin;
  const char* ipEnd;
  if (slash) {
    ipEnd = slash;
    // With a slash, the ip ends at the last ':' before it, or at the slash when there is none.
    for (const char* p = slash; p > ipBegin; --p)
      if (p[-1] == ':') {
        ipEnd = p - 1;
        break;
      }
  } else {
    // Without a slash the ip ends at the first ':' after the '@'.
    ipEnd = colon ? colon : end;
  }
  if (ipEnd < ipBegin) ipEnd = ipBegin;  // a ":" among the leading blanks
  parts.ip = Span{ipBegin, ipEnd};
  while (parts.ip.end > parts.ip.begin && IsBlank(parts.ip.end[-1])) --parts.ip.end;

  // A port is read only from a ':' ahead of the slash; one after it belongs to the application.
  if (colon && (!slash || colon < slash)) parts.port = ReadPort(colon + 1, end);

  if (slash) {
    const char* p = slash + 1;
    while (p < end && IsBlank(*p)) ++p;
    const char* appEnd = p;
    // An application name must start with a letter, digit or '*'; otherwise the span is empty and
    // "/-x" yields no app.
    if (p < end && (std::isalnum(static_cast<unsigned char>(*p)) || *p == '*')) {
      while (appEnd < end && !IsBlank(*appEnd) && *appEnd != ':' && *appEnd != '?') ++appEnd;
    }
    parts.app = Span{p, appEnd};
    // A ':' counts as the application port only when no '?' comes before it, so a ':' inside the
    // query is not read as a port.
    const char* appColon = Find(slash + 1, end, ':');
    if (appColon && !(question && question < appColon))
      parts.appPort = ReadPort(appColon + 1, end);
  }

  // The query is everything after the first '?' past the '@', trimmed of blanks.
  if (question) {
    parts.hasQuery = true;
    parts.query = Trim(Span{question + 1, end});
  }
  return parts;
}

// Writes [text, text+n) at *pos when it fits below the limit of the buffer.
bool Append(char* buffer, size_t* pos, const char* text, size_t n) {
  // Stops at kZfwAddressTextMax characters and keeps the text terminated, so the buffer needs one
  // byte more.
  if (*pos + n > kZfwAddressTextMax) return false;
  std::memcpy(buffer + *pos, text, n);
  *pos += n;
  buffer[*pos] = '\0';
  return true;
}

bool AppendText(char* buffer, size_t* pos, const char* text) {
  return Append(buffer, pos, text, std::strlen(text));
}

// Writes the separator and then the decimal digits, e.g. ':' and 8080 give ":8080"; callers pass
// 16-bit values, at most five digits.
bool AppendNumber(char* buffer, size_t* pos, char separator, unsigned value) {
  char digits[8];
  int n = 0;
  digits[n++] = separator;
  char reversed[6];
  int r = 0;
  do {
    reversed[r++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  while (r) digits[n++] = reversed[--r];
  return Append(buffer, pos, digits, static_cast<size_t>(n));
}

bool Empty(const char* text) { return !text || !*text; }

}  // namespace

// Encodes only '%' and '@', in lower-case hex, so "a@b" becomes "a%40b". The >= test keeps a byte
// for the terminator; on overflow the output is emptied and 0 returned.
int ZfwPercentEncode(const char* text, char* out, size_t capacity) {
  if (!text || !out || capacity == 0) return 0;
  static const char kHex[] = "0123456789abcdef";
  size_t n = 0;
  for (const char* p = text; *p; ++p) {
    const bool encode = *p == '%' || *p == '@';
    const size_t need = encode ? 3 : 1;
    if (n + need >= capacity) {
      out[0] = '\0';
      return 0;
    }
    if (encode) {
      const unsigned char c = static_cast<unsigned char>(*p);
      out[n++] = '%';
      out[n++] = kHex[c >> 4];
      out[n++] = kHex[c & 0x0F];
    } else {
      out[n++] = *p;
    }
  }
  out[n] = '\0';
  return 1;
}

// Accepts upper- or lower-case hex; an incomplete or non-hex escape such as "%4" or "%zz" is
// copied as it stands. Output is never longer than the input, so out needs length + 1 bytes.
void ZfwPercentDecode(const char* text, size_t length, char* out) {
  size_t n = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == '%' && i + 2 < length) {
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out[n++] = static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out[n++] = text[i];
  }
  out[n] = '\0';
}

// The record is zeroed first, so every failure leaves an empty record. The ip needs 1 to kZlnIpMax
// characters and the app at most kZlnAppMax; a null app stays empty.
int ZLNsetAddress(ZlnAddressRecord* record, const char* ip, uint16_t port, const char* app,
                  uint16_t appPort) {
  if (!record) return 0;
  std::memset(record, 0, sizeof *record);
  if (!ip) return 0;
  const size_t ipLength = std::strlen(ip);
  if (ipLength < 1 || ipLength > kZlnIpMax) return 0;
  if (app && std::strlen(app) > kZlnAppMax) return 0;
  std::memcpy(record->ip, ip, ipLength + 1);
  record->port = port;
  if (app) std::strcpy(record->app, app);
  record->appPort = appPort;
  return 1;
}

// A null text is the empty address and succeeds. User and query are dropped, and the ip is only
// length-checked (2 to kZlnIpMax), not tested with IsUsableIp.
int ZLNparseAddress(ZlnAddressRecord* record, const char* text) {
  if (!record) return 0;
  std::memset(record, 0, sizeof *record);
  if (!text) return 1;
  const Parts parts = Split(text, text + std::strlen(text));
  if (parts.ip.size() < 2 || parts.ip.size() > kZlnIpMax) return 0;
  char ip[kZlnIpMax + 1];
  Copy(ip, parts.ip);
  // The transport form is made by this system itself; an over-long application
  // name is kept as far as the record holds it rather than failing the address.
  Span app = parts.app;
  if (app.size() > kZlnAppMax) app.end = app.begin + kZlnAppMax;
  char appName[kZlnAppMax + 1];
  Copy(appName, app);
  return ZLNsetAddress(record, ip, parts.port, appName, parts.appPort);
}

// User and query are cleared before anything else; a null query or user leaves that field empty.
int ZfwSetRecord(ZfwAddressRecord* record, const char* user, const char* ip, uint16_t port,
                 const char* app, uint16_t appPort, const char* query) {
  if (!record) return 0;
  record->user[0] = '\0';
  record->query[0] = '\0';
  if (user) {
    if (std::strlen(user) > kZfwUserMax) return 0;
    std::strcpy(record->user, user);
  }
  if (query) {
    if (std::strlen(query) > kZfwQueryMax) return 0;
    std::strcpy(record->query, query);
  }
  return ZLNsetAddress(&record->zln, ip, port, app, appPort);
}

// Unlike the transport parser, every part is checked here and any over-long part fails the whole
// text.
int ZfwParseAddress(ZfwAddressRecord* record, const char* text) {
  if (!record) return 0;
  std::memset(record, 0, sizeof *record);
  if (!text) return 1;
  const size_t length = std::strlen(text);
  if (length > kZfwAddressTextMax) return 0;
  const char* end = text + length;
  const char* at = Find(text, end, '@');
  // A second '@' fails the text, since the user would otherwise be ambiguous.
  if (at && Find(at + 1, end, '@')) return 0;

  const Parts parts = Split(text, end);
  char user[kZfwUserMax + 1] = "";
  if (parts.hasUser) {
    // The size is checked on the encoded text; decoding only shortens it, so the decoded user fits
    // too.
    if (parts.user.size() > kZfwUserMax) return 0;
    ZfwPercentDecode(parts.user.begin, parts.user.size(), user);
  }
  // The ip must be a dotted quad or one of the two broadcast keywords.
  if (parts.ip.size() < 2 || parts.ip.size() > kZlnIpMax || !IsUsableIp(parts.ip)) return 0;
  char ip[kZlnIpMax + 1];
  Copy(ip, parts.ip);
  if (parts.app.size() > kZlnAppMax) return 0;
  char app[kZlnAppMax + 1];
  Copy(app, parts.app);
  char query[kZfwQueryMax + 1] = "";
  if (parts.hasQuery) {
    if (parts.query.size() > kZfwQueryMax) return 0;
    ZfwPercentDecode(parts.query.begin, parts.query.size(), query);
  }
  return ZfwSetRecord(record, user, ip, parts.port, app, parts.appPort, query);
}

int ZfwComposeAddress(char* buffer, const char* user, const char* ip, uint16_t port,
                      const char* app, uint16_t appPort, const char* query) {
  if (!buffer) return 0;
  buffer[0] = '\0';
  size_t pos = 0;
  bool ok = true;
  if (!Empty(user)) {
    // The encoded user must stay below 255 characters.
    char encoded[kZfwAddressTextMax];
    ok = ZfwPercentEncode(user, encoded, sizeof encoded) && AppendText(buffer, &pos, encoded) &&
         Append(buffer, &pos, "@", 1);
  }
  // An empty or null ip fails the whole composition.
  ok = ok && !Empty(ip) && AppendText(buffer, &pos, ip);
  if (ok && port != 0) ok = AppendNumber(buffer, &pos, ':', port);
  const bool hasAppPart = !Empty(app) || appPort != 0;
  if (ok && hasAppPart) {
    ok = Append(buffer, &pos, "/", 1) && (Empty(app) || AppendText(buffer, &pos, app));
    if (ok && appPort != 0) ok = AppendNumber(buffer, &pos, ':', appPort);
    if (ok && !Empty(query)) {
      char encoded[kZfwAddressTextMax + 1];
      ok = Append(buffer, &pos, "?", 1) && ZfwPercentEncode(query, encoded, sizeof encoded) &&
           AppendText(buffer, &pos, encoded);
    }
  } else if (ok && !Empty(query)) {
    ok = false;  // a query needs the "/" part
  }
  if (!ok) {
    buffer[0] = '\0';
    return 0;
  }
  return 1;
}

// The transport form: no user and no query.
int ZLNcomposeAddress(char* buffer, const ZlnAddressRecord* record) {
  if (!record) return 0;
  return ZfwComposeAddress(buffer, nullptr, record->ip, record->port, record->app,
                           record->appPort, nullptr);
}

int ZfwComposeRecord(char* buffer, const ZfwAddressRecord* record) {
  if (!record) return 0;
  return ZfwComposeAddress(buffer, record->user, record->zln.ip, record->zln.port,
                           record->zln.app, record->zln.appPort, record->query);
}

// A null record reads as an empty text or 0.
const char* ZLNgetIp(const ZlnAddressRecord* record) { return record ? record->ip : ""; }
uint16_t ZLNgetPort(const ZlnAddressRecord* record) { return record ? record->port : 0; }
const char* ZLNgetApp(const ZlnAddressRecord* record) { return record ? record->app : ""; }
uint16_t ZLNgetAppPort(const ZlnAddressRecord* record) { return record ? record->appPort : 0; }
const char* ZfwGetUser(const ZfwAddressRecord* record) { return record ? record->user : ""; }
const char* ZfwGetQuery(const ZfwAddressRecord* record) { return record ? record->query : ""; }
