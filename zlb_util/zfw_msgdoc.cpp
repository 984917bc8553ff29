// The message document around a ZFW part and a ZML payload.
#include "zlb_util/zfw_msgdoc.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\"?>\n";
constexpr std::string_view kRootStart = "<zyntra version=\"2.3\">\n";
constexpr std::string_view kRootEnd = "</zyntra>\n";
constexpr std::string_view kRootEndTag = "</zyntra>";
// Bytes at the start of a document in which the root element must begin.
constexpr size_t kRootSearchWindow = 50;
constexpr size_t kMaxVersion = 10;

// A part of a text: [begin, end) positions, or not found.
struct Span {
  size_t begin = std::string_view::npos;
  size_t end = std::string_view::npos;
  bool found() const { return begin != std::string_view::npos; }
  size_t size() const { return end - begin; }
};

// From the first "<ZFW" up to and including the first "</ZFW>" after it.
Span ZfwPart(std::string_view text) {
  Span s;
  size_t b = text.find("<ZFW");
  if (b == std::string_view::npos) return s;
  size_t e = text.find("</ZFW>", b);
  if (e == std::string_view::npos) return s;
  s.begin = b;
  s.end = e + 6;
  return s;
}

// From the first "<ZML" up to and including the first "</ZML>" after it, else
// the first "/>" after it (an empty element). `open` tells whether "<ZML" was there.
Span ZmlPart(std::string_view text, bool* open) {
  Span s;
  size_t b = text.find("<ZML");
  *open = b != std::string_view::npos;
  if (!*open) return s;
  size_t e = text.find("</ZML>", b);
  if (e != std::string_view::npos) {
    s.begin = b;
    s.end = e + 6;
    return s;
  }
  e = text.find("/>", b);
  if (e == std::string_view::npos) return s;
  s.begin = b;
  s.end = e + 2;
  return s;
}

char* HeapCopy(const char* data, size_t n) {
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (!out) return nullptr;
  if (n) std::memcpy(out, data, n);
  out[n] = '\0';
  return out;
}

char* HeapCopy(std::string_view text, const Span& s) {
  return HeapCopy(text.data() + s.begin, s.size());
}

std::string_view TextOf(const ZfwMessageDoc* doc) {
  if (!doc || !doc->text || doc->length <= 0) return {};
  return std::string_view(doc->text, static_cast<size_t>(doc->length));
}

std::string_view Bounded(const char* text, int32_t length) {
  if (!text || length <= 0) return {};
  return std::string_view(text, static_cast<size_t>(length));
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Where the root's version text begins (after the opening quote), or npos.
size_t VersionStart(std::string_view text) {
  const size_t found = text.substr(0, kRootSearchWindow).find("<zyntra");
  if (found == std::string_view::npos) return found;
  size_t p = found + 7;
  while (p < text.size() && IsBlank(text[p])) ++p;
  if (text.compare(p, 7, "version") != 0) return std::string_view::npos;
  p += 7;
  while (p < text.size() && IsBlank(text[p])) ++p;
  if (p >= text.size() || text[p] != '=') return std::string_view::npos;
  const size_t quote = text.find('"', p);
  if (quote == std::string_view::npos || quote + 1 >= text.size()) return std::string_view::npos;
  return quote + 1;
}

}  // namespace

ZfwMessageDoc* ZFWcreateMessageDoc(const char* zfw, const char* zml) {
  Span zfwPart;
  std::string_view zfwText;
  if (zfw) {
    zfwText = zfw;
    zfwPart = ZfwPart(zfwText);
    if (!zfwPart.found()) return nullptr;
  }
  Span zmlPart;
  std::string_view zmlText;
  if (zml) {
    zmlText = zml;
    bool open = false;
    zmlPart = ZmlPart(zmlText, &open);
    if (open && !zmlPart.found()) return nullptr;
  }
  auto* doc = static_cast<ZfwMessageDoc*>(std::calloc(1, sizeof(ZfwMessageDoc)));
  if (!doc) return nullptr;
  const size_t zfwSize = zfwPart.found() ? zfwPart.size() : 0;
  const size_t zmlSize = zmlPart.found() ? zmlPart.size() : 0;
  if (zfwSize == 0 && zmlSize == 0) return doc;

  const size_t total =
      kDeclaration.size() + kRootStart.size() + zfwSize + 1 + zmlSize + kRootEnd.size();
  char* text = static_cast<char*>(std::malloc(total + 1));
  const char* type = zml && *zml ? kZfwDocRequestType : kZfwDocResponseType;
  char* contentType = HeapCopy(type, std::strlen(type));
  if (!text || !contentType) {
    std::free(text);
    std::free(contentType);
    std::free(doc);
    return nullptr;
  }
  char* p = text;
  auto put = [&p](const char* data, size_t n) {
    if (n) std::memcpy(p, data, n);
    p += n;
  };
  put(kDeclaration.data(), kDeclaration.size());
  put(kRootStart.data(), kRootStart.size());
  if (zfwSize) put(zfwText.data() + zfwPart.begin, zfwSize);
  put("\n", 1);
  if (zmlSize) put(zmlText.data() + zmlPart.begin, zmlSize);
  put(kRootEnd.data(), kRootEnd.size());
  *p = '\0';
  doc->text = text;
  doc->length = static_cast<int32_t>(total);
  doc->contentType = contentType;
  return doc;
}

int ZFWdestroyMessageDoc(ZfwMessageDoc** doc) {
  if (!doc || !*doc) return 1;
  std::free((*doc)->text);
  std::free((*doc)->contentType);
  std::free(*doc);
  *doc = nullptr;
  return 1;
}

const char* ZFWgetMessageDocContentType(const ZfwMessageDoc* doc) {
  return doc ? doc->contentType : nullptr;
}

int32_t ZFWgetMessageDocLength(const ZfwMessageDoc* doc) { return doc ? doc->length : 0; }

const char* ZFWgetMessageDocText(const ZfwMessageDoc* doc) { return doc ? doc->text : nullptr; }

int ZFWsetMessageDocReceived(ZfwMessageDoc* doc, const void* bytes, int32_t length,
                             const char* contentType) {
  if (!doc || !bytes || length <= 0) return 0;
  char* text = HeapCopy(static_cast<const char*>(bytes), static_cast<size_t>(length));
  char* type = nullptr;
  if (contentType && *contentType) type = HeapCopy(contentType, std::strlen(contentType));
  if (!text || (contentType && *contentType && !type)) {
    std::free(text);
    std::free(type);
    return 0;
  }
  std::free(doc->text);
  std::free(doc->contentType);
  doc->text = text;
  doc->length = length;
  doc->contentType = type;
  return 1;
}

char* ZFWextractZfwPart(const ZfwMessageDoc* doc) {
  const std::string_view text = TextOf(doc);
  const Span s = ZfwPart(text);
  return s.found() ? HeapCopy(text, s) : nullptr;
}

char* ZFWextractZmlPart(const ZfwMessageDoc* doc) {
  const std::string_view text = TextOf(doc);
  bool open = false;
  const Span s = ZmlPart(text, &open);
  return s.found() ? HeapCopy(text, s) : nullptr;
}

char* ZFWgetMessageDocVersion(const char* text, int32_t length, char* buffer) {
  if (!buffer) return buffer;
  buffer[0] = '\0';
  const std::string_view t = Bounded(text, length);
  const size_t start = VersionStart(t);
  if (start == std::string_view::npos) return buffer;
  for (size_t i = 0; i <= kMaxVersion && start + i < t.size(); ++i) {
    if (t[start + i] == '"') {
      std::memcpy(buffer, t.data() + start, i);
      buffer[i] = '\0';
      break;
    }
  }
  return buffer;
}

int ZFWcheckMessageDoc(const char* text, int32_t length) {
  const std::string_view t = Bounded(text, length);
  size_t p = VersionStart(t);
  if (p == std::string_view::npos) return 0;
  while (p < t.size() && (t[p] == ' ' || t[p] == '"' || t[p] == '.' || (t[p] >= '0' && t[p] <= '9')))
    ++p;
  if (p >= t.size() || t[p] != '>') return 0;
  // The last '>' of the text closes the root's end tag; the search stays
  // inside the text, however short it is.
  const size_t last = t.rfind('>');
  if (last == std::string_view::npos || last + 1 < kRootEndTag.size()) return 0;
  return t.compare(last + 1 - kRootEndTag.size(), kRootEndTag.size(), kRootEndTag) == 0 ? 1 : 0;
}

int ZFWcheckMessageDocVersion(const char* text, int32_t length) {
  char version[kZfwDocVersionSize];
  ZFWgetMessageDocVersion(text, length, version);
  if (version[0] == '\0' || version[0] == '.') return 0;
  const char* dot = std::strchr(version, '.');
  if (!dot) return 0;
  return dot - version == 1 && version[0] == '2' ? 1 : 0;
}
