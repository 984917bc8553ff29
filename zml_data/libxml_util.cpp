/*
 * Reads and writes single elements and attributes of libxml2 trees against ContentDescriptor
 * limits, and converts between the Latin-1 text held in memory and the UTF-8 of the XML. Readers
 * find a child by name and take its first child's content. ReadPresentText or ReadPresentNumber
 * then converts it, checks the descriptor's range and stores it. MissingContent or AbsentNumber
 * turns an absence into the -1 or 0 result. Writers check the same limits before they add a text
 * child. Nothing keeps state between calls: the caller owns the document and every buffer.
 */
#include "zml_data/libxml_util.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "loggfunc/loggfunc.h"
#include "zml_data/NumberText.h"

namespace {

// Received text examined per element at least; more when a descriptor allows it.
constexpr size_t kMinExamined = 10000;
// Names and values longer than this are refused when setting attributes.
constexpr size_t kMaxAttributeText = 10000;
// No descriptor of this system comes near this; it only keeps sizes sane.
constexpr int64_t kMaxTextLimit = 1 << 24;

// Every diagnostic in this file goes out at debug level under the library mask.
#define ZML_LIBLOG(...) QVN_LIBLOG(kLogDebug, kLogMaskLibrary, __VA_ARGS__)

// Matches ignoring ASCII case, so "appspec" finds "AppSpec". A null name on either side never
// matches.
bool NameIs(const xmlChar* nodeName, const char* name) {
  return nodeName && name && xmlStrcasecmp(nodeName, BAD_CAST name) == 0;
}

// The element readers look at elements only: a text node is named "text" and
// must never stand in for an element of that name.
xmlNodePtr FindElement(xmlNodePtr parent, const char* name) {
  // Only direct children are searched and the first match wins, so a duplicated element reads as
  // its first copy.
  for (xmlNodePtr n = parent->children; n; n = n->next) {
    if (n->type == XML_ELEMENT_NODE && NameIs(n->name, name)) return n;
  }
  return nullptr;
}

// The text an element or attribute node carries: its first child's content.
const char* NodeText(xmlNodePtr node) {
  // An element such as <Time/> has no children and reads as null, the same as an absent one. Only
  // the first child counts, so content split over several children reads as its first piece.
  if (!node || !node->children) return nullptr;
  return reinterpret_cast<const char*>(node->children->content);
}

// Both keep the low 32 bits of a 64-bit limit. A maximum of 0xFFFFFFFF reads as -1 for signed
// checks and as 4294967295 for unsigned ones.
int32_t Low32Signed(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
uint32_t Low32Unsigned(int64_t v) { return static_cast<uint32_t>(v); }

// Clamps a limit to 0..2^24 before it sizes a buffer, so a negative maximum gives zero instead of
// a huge size_t.
size_t TextLimit(int64_t v) {
  if (v < 0) return 0;
  return static_cast<size_t>(v > kMaxTextLimit ? kMaxTextLimit : v);
}

// Result for content that is not there: a mandatory one is logged and fails with 0, an optional
// one gives -1.
int MissingContent(const ContentDescriptor* desc) {
  if (desc->mandatory) {
    ZML_LIBLOG("Mandatory content does not exist: %s", desc->name);
    return 0;
  }
  return -1;
}

// Always 0 after logging, so callers can return it directly.
int ContentError(const ContentDescriptor* desc) {
  ZML_LIBLOG("Error in xml content: %s", desc->name);
  return 0;
}

// Reads a present text of value type 0 or 4 into the caller's buffer.
int ReadPresentText(const char* text, const ContentDescriptor* desc, char* buffer) {
  if (desc->valueType == kXmlText) {
    // A longer text reads as its first maximum characters.
    const size_t capacity = TextLimit(desc->maximum) + 1;
    std::vector<char> latin1(capacity);
    // A character above U+00FF or a malformed sequence fails here with 0.
    if (!XMLutf8ToLatin1(text, latin1.data(), capacity)) return 0;
    if (!XMLlengthInRange(latin1.data(), desc->minimum, desc->maximum))
      return ContentError(desc);
    // The caller's buffer must hold maximum + 1 bytes, as the header asks.
    std::memcpy(buffer, latin1.data(), std::strlen(latin1.data()) + 1);
    return 1;
  }
  // kXmlUtf8Text: examine enough to tell a text over the limit from one at it.
  const size_t limit = 2 * TextLimit(desc->maximum);
  // With maximum 255 the limit is 510 bytes and the scan looks at up to 10000 bytes. A 511-byte
  // text is therefore seen whole and refused rather than cut.
  const size_t examined = limit + 1 > kMinExamined ? limit + 1 : kMinExamined;
  const size_t length = strnlen(text, examined);
  // Here minimum and the limit count bytes, unlike kXmlText, where they count Latin-1 characters.
  if (static_cast<int64_t>(length) < desc->minimum || length > limit) return ContentError(desc);
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
  return 1;
}

// Reads a present number text of value type 1, 2 or 3.
int ReadPresentNumber(const char* text, const ContentDescriptor* desc, int32_t* out) {
  switch (desc->valueType) {
    case kXmlSigned: {
      // A text with no number reads as 0 and then meets the range check. The cast below truncates
      // toward zero, so "7.9" reads as 7 and "-0.5" as 0.
      const double v = std::strtod(text, nullptr);
      // Refuse what cannot become an int (NaN fails both comparisons).
      if (!(v > -2147483649.0 && v < 2147483648.0)) return ContentError(desc);
      const int32_t i = static_cast<int32_t>(v);
      // For a range of 0..9, a received "12" fails here and is logged.
      if (!XMLinRange(i, Low32Signed(desc->minimum), Low32Signed(desc->maximum)))
        return ContentError(desc);
      *out = i;
      return 1;
    }
    case kXmlUnsigned: {
      const int32_t i = vlCommonClasses::Strtol32(text, 10);
      // The parsed value is compared as unsigned, so the limits' low 32 bits bound it within
      // 0..4294967295.
      if (!XMLinRangeUnsigned(static_cast<uint32_t>(i), Low32Unsigned(desc->minimum),
                              Low32Unsigned(desc->maximum)))
        return 0;
      *out = i;
      return 1;
    }
    case kXmlHex: {
      const int32_t i = vlCommonClasses::Strtol32(text, 16);
      if (!XMLinRangeUnsigned(static_cast<uint32_t>(i), Low32Unsigned(desc->minimum),
                              Low32Unsigned(desc->maximum)))
        return ContentError(desc);
      *out = i;
      return 1;
    }
    // Presence and text types are not numbers. XMLreadNumberElement handles presence before it
    // gets here.
    default:
      return 0;
  }
}

// An absent number, or one without text.
int AbsentNumber(const ContentDescriptor* desc, int32_t* out) {
  // A mandatory number without text is logged and fails.
  if (desc->mandatory) return MissingContent(desc);
  // When the default equals the unset value, the number reads as absent and nothing is stored.
  if (desc->defaultValue == desc->unset) return -1;
  *out = static_cast<int32_t>(desc->defaultValue);
  return 1;
}

// strnlen stops at 10001 bytes, so a very long text is refused without measuring all of it.
bool TooLong(const char* text) { return strnlen(text, kMaxAttributeText + 1) > kMaxAttributeText; }

}  // namespace

// The root is created without a namespace. If it cannot be made, the new document is freed and
// null returned.
xmlDocPtr XMLnewDocument(const char* rootName) {
  if (!rootName) return nullptr;
  xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
  if (!doc) return nullptr;
  doc->charset = XML_CHAR_ENCODING_UTF8;
  xmlNodePtr root = xmlNewDocNode(doc, nullptr, BAD_CAST rootName, nullptr);
  if (!root) {
    xmlFreeDoc(doc);
    return nullptr;
  }
  xmlDocSetRootElement(doc, root);
  return doc;
}

xmlNodePtr XMLrootElement(xmlDocPtr doc) {
  // The root element, which is the first child of every document written here;
  // a received document may carry a comment or a DOCTYPE before it.
  return doc ? xmlDocGetRootElement(doc) : nullptr;
}

// After a write here this is the element just added, since the write functions return only a
// status.
xmlNodePtr XMLlastChild(xmlNodePtr node) { return node ? node->last : nullptr; }

// Matches any node type, so a search for "text" could return a text node. The element readers use
// FindElement instead.
xmlNodePtr XMLfindChild(xmlNodePtr node, const char* name) {
  if (!node || !name) return nullptr;
  for (xmlNodePtr n = node->children; n; n = n->next)
    if (NameIs(n->name, name)) return n;
  return nullptr;
}

// Starts after node, so passing each result back in walks the siblings of the same name.
xmlNodePtr XMLfindNextSibling(xmlNodePtr node, const char* name) {
  if (!node || !name) return nullptr;
  for (xmlNodePtr n = node->next; n; n = n->next)
    if (NameIs(n->name, name)) return n;
  return nullptr;
}

// An attribute with an empty value gives "" and an absent one null, so the two can be told apart.
// The pointer lives as long as the document.
const char* XMLgetRootAttribute(xmlDocPtr doc, const char* name) {
  xmlNodePtr root = XMLrootElement(doc);
  if (!root || !name) return nullptr;
  for (xmlAttrPtr a = root->properties; a; a = a->next) {
    if (NameIs(a->name, name)) {
      const char* value = NodeText(reinterpret_cast<xmlNodePtr>(a));
      return value ? value : "";
    }
  }
  return nullptr;
}

int XMLreadTextElement(xmlNodePtr parent, const ContentDescriptor* desc, char* buffer) {
  if (!parent || !desc || !buffer) return 0;
  xmlNodePtr element = FindElement(parent, desc->name);
  // A descriptor of a non-text type takes the missing-content path: -1 if optional, 0 if
  // mandatory.
  const bool typed = desc->valueType == kXmlText || desc->valueType == kXmlUtf8Text;
  if (element && typed) {
    if (const char* text = NodeText(element)) return ReadPresentText(text, desc, buffer);
    // An empty element counts as absent when optional or when minimum is 0. A mandatory one with a
    // positive minimum falls through to the logged failure.
    if (!desc->mandatory || desc->minimum == 0) return -1;
  }
  return MissingContent(desc);
}

// A node without text, or a null node, counts as missing even when minimum is 0.
int XMLreadTextNode(xmlNodePtr node, const ContentDescriptor* desc, char* buffer) {
  if (!desc || !buffer) return 0;
  const bool typed = desc->valueType == kXmlText || desc->valueType == kXmlUtf8Text;
  const char* text = NodeText(node);
  if (text && typed) return ReadPresentText(text, desc, buffer);
  return MissingContent(desc);
}

int XMLreadNumberElement(xmlNodePtr parent, const ContentDescriptor* desc, int32_t* out) {
  if (!parent || !desc || !out) return 0;
  xmlNodePtr element = FindElement(parent, desc->name);
  // Presence always succeeds: 1 when the element exists, 0 when not, whatever the mandatory flag.
  if (desc->valueType == kXmlPresence) {
    *out = element ? 1 : 0;
    return 1;
  }
  // NodeText accepts a null element, so absent and empty both go to AbsentNumber.
  const char* text = NodeText(element);
  if (!text) return AbsentNumber(desc, out);
  return ReadPresentNumber(text, desc, out);
}

int XMLreadNumberNode(xmlNodePtr node, const ContentDescriptor* desc, int32_t* out) {
  if (!desc || !out) return 0;
  // kXmlUnsigned is not accepted on a node and fails with 0.
  switch (desc->valueType) {
    case kXmlPresence:
      *out = node ? 1 : 0;
      return 1;
    case kXmlSigned:
    case kXmlHex:
      break;
    default:
      return 0;
  }
  const char* text = NodeText(node);
  if (!text) return AbsentNumber(desc, out);
  return ReadPresentNumber(text, desc, out);
}

int XMLreadAttribute(xmlNodePtr element, const char* name, char* buffer, size_t size) {
  if (!element || !name || !buffer || element->type != XML_ELEMENT_NODE) return 0;
  // The first attribute whose name matches decides; a value that is too long does not lead on to
  // another match.
  for (xmlAttrPtr a = element->properties; a; a = a->next) {
    if (!NameIs(a->name, name)) continue;
    const char* value = NodeText(reinterpret_cast<xmlNodePtr>(a));
    if (!value) value = "";
    // With size 8, a 7-byte value and its terminator fit, while an 8-byte value fails and leaves
    // buffer untouched. Size 0 always fails.
    const size_t length = strnlen(value, size);
    if (length >= size) return 0;
    std::memcpy(buffer, value, length + 1);
    return 1;
  }
  return 0;
}

int XMLwriteTextElement(xmlNodePtr parent, const ContentDescriptor* desc, const char* text) {
  if (!parent || !desc || !text) return 0;
  switch (desc->valueType) {
    case kXmlText: {
      // The Latin-1 length is checked before converting: maximum 50 allows 50 characters, which
      // may become up to 100 UTF-8 bytes.
      if (!XMLlengthInRange(text, desc->minimum, desc->maximum)) return 0;
      // Each Latin-1 byte becomes at most two UTF-8 bytes, so 2n + 1 holds the result.
      const size_t capacity = 2 * std::strlen(text) + 1;
      std::vector<char> utf8(capacity);
      if (!XMLlatin1ToUtf8(text, utf8.data(), capacity)) return 0;
      // xmlNewTextChild escapes characters such as '<' and '&' in the content.
      return xmlNewTextChild(parent, nullptr, BAD_CAST desc->name, BAD_CAST utf8.data()) ? 1 : 0;
    }
    case kXmlUtf8Text:
      // The byte length is checked against twice the maximum, matching what ReadPresentText
      // accepts.
      if (!XMLlengthInRange(text, desc->minimum, 2 * desc->maximum)) return 0;
      return xmlNewTextChild(parent, nullptr, BAD_CAST desc->name, BAD_CAST text) ? 1 : 0;
    default:
      return 0;
  }
}

int XMLwriteNumberElement(xmlNodePtr parent, const ContentDescriptor* desc, int32_t value) {
  if (!parent || !desc) return 0;
  // An optional number equal to unset is left out and still counts as written. A mandatory one
  // goes on to the range check, so an unset of 255 with range 0..9 fails there.
  if (static_cast<int64_t>(value) == desc->unset && !desc->mandatory) return 1;
  char text[32];
  const uint32_t u = static_cast<uint32_t>(value);
  switch (desc->valueType) {
    case kXmlSigned:
      if (!XMLinRange(value, Low32Signed(desc->minimum), Low32Signed(desc->maximum))) return 0;
      // long holds any int32_t, so %ld prints it exactly.
      snprintf(text, sizeof text, "%ld", static_cast<long>(value));
      break;
    case kXmlUnsigned:
    case kXmlHex:
      if (!XMLinRangeUnsigned(u, Low32Unsigned(desc->minimum), Low32Unsigned(desc->maximum)))
        return 0;
      // Hex is written without a prefix, for example 255 as "ff".
      snprintf(text, sizeof text, desc->valueType == kXmlHex ? "%lx" : "%lu",
               static_cast<unsigned long>(u));
      break;
    case kXmlPresence:
      // With an optional unset of 0, a value of 0 never reaches this line and any other value
      // writes an empty element.
      return xmlNewChild(parent, nullptr, BAD_CAST desc->name, nullptr) ? 1 : 0;
    default:
      return 0;
  }
  return xmlNewTextChild(parent, nullptr, BAD_CAST desc->name, BAD_CAST text) ? 1 : 0;
}

xmlAttrPtr XMLsetAttribute(xmlNodePtr element, const char* name, const char* value) {
  // xmlSetProp replaces an attribute of the same name.
  if (!element || !name || !value || TooLong(name) || TooLong(value)) return nullptr;
  return xmlSetProp(element, BAD_CAST name, BAD_CAST value);
}

xmlAttrPtr XMLsetRootAttribute(xmlDocPtr doc, const char* name, const char* value) {
  return XMLsetAttribute(XMLrootElement(doc), name, value);
}

int XMLsetListText(char** entry, const char* text, const ContentDescriptor* desc) {
  if (!entry || !text || !desc) return 0;
  // The kXmlUtf8Text limit doubles to bytes, as in XMLwriteTextElement.
  const int64_t maximum = desc->valueType == kXmlUtf8Text ? 2 * desc->maximum : desc->maximum;
  if (!XMLlengthInRange(text, desc->minimum, maximum)) return 0;
  // The copy is made before the old text is freed, so a failed strdup leaves *entry as it was.
  char* copy = strdup(text);
  if (!copy) return 0;
  std::free(*entry);
  *entry = copy;
  return 1;
}

int XMLutf8ToLatin1(const char* text, char* buffer, size_t capacity) {
  if (!text || !buffer || capacity == 0) return 0;
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  size_t used = 0;
  // Stops with room for the terminator: at capacity 4, at most three characters are stored and the
  // rest is dropped with success.
  while (*in && used + 1 < capacity) {
    const unsigned char lead = *in;
    if (lead < 0x80) {
      buffer[used++] = static_cast<char>(lead);
      ++in;
      continue;
    }
    int follow;
    unsigned value;
    if (lead >= 0xC0 && lead <= 0xDF) {
      follow = 1;
      value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      follow = 2;
      value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
      follow = 3;
      value = lead & 0x07;
    } else {
      return 0;  // a continuation byte or an invalid lead byte
    }
    bool cutShort = false;
    for (int i = 1; i <= follow; ++i) {
      const unsigned char c = in[i];
      if (c == 0) {
        cutShort = true;
        break;
      }
      if (c < 0x80 || c > 0xBF) return 0;
      // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, a Latin-1 character. E2 82 AC gives 0x20AC and
      // fails the next test.
      value = (value << 6) | (c & 0x3F);
    }
    // A sequence cut by the end of the text ends the conversion with what was stored so far.
    if (cutShort) break;
    if (value > 0xFF) return 0;
    buffer[used++] = static_cast<char>(value);
    in += follow + 1;
  }
  buffer[used] = '\0';
  return 1;
}

int XMLlatin1ToUtf8(const char* text, char* buffer, size_t capacity) {
  if (!text || !buffer || capacity == 0) return 0;
  size_t used = 0;
  for (const auto* in = reinterpret_cast<const unsigned char*>(text); *in; ++in) {
    const size_t need = *in < 0x80 ? 1 : 2;
    // need + 1 keeps room for the terminator. On overflow the buffer is left as an empty text.
    if (used + need + 1 > capacity) {
      buffer[0] = '\0';
      return 0;
    }
    if (need == 1) {
      buffer[used++] = static_cast<char>(*in);
    } else {
      // Bytes from 0x80 take two bytes: 0xE9 becomes 0xC3 0xA9.
      buffer[used++] = static_cast<char>(0xC0 | (*in >> 6));
      buffer[used++] = static_cast<char>(0x80 | (*in & 0x3F));
    }
  }
  buffer[used] = '\0';
  return 1;
}

bool XMLinRange(int32_t value, int32_t minimum, int32_t maximum) {
  return minimum <= value && value <= maximum;
}

// Takes int64_t so that uint32_t values and limits compare without sign wrap: 4000000000 stays
// above 0.
bool XMLinRangeUnsigned(int64_t value, int64_t minimum, int64_t maximum) {
  return minimum <= value && value <= maximum;
}

// Counts bytes: one per Latin-1 character, one per encoded byte for UTF-8.
bool XMLlengthInRange(const char* text, int64_t minimum, int64_t maximum) {
  if (!text) return false;
  const auto length = static_cast<int64_t>(std::strlen(text));
  return minimum <= length && length <= maximum;
}

std::string XMLtakeDocumentText(xmlDocPtr doc) {
  if (!doc) return std::string();
  xmlChar* bytes = nullptr;
  int size = 0;
  // The dump is a separate allocation, so the document can be freed next and the bytes are
  // released with xmlFree after copying.
  xmlDocDumpMemoryEnc(doc, &bytes, &size, "UTF-8");
  xmlFreeDoc(doc);
  std::string text;
  // The dumped size sets the length, so the copy does not rely on a terminator.
  if (bytes && size > 0) text.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
  xmlFree(bytes);
  return text;
}
