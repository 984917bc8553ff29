/*
 * Wraps libxml2 so that a CXmlDocument owns the parsed or created tree and CXmlNode values are
 * non-owning pointers into it, invalid once the document frees it. Walking and reading go through
 * ChildrenOf and NextBelow, which never enter entity references, the DTD or entity declarations.
 * Content readers gather text nodes themselves rather than asking libxml2 to expand entities.
 * Numbers are read with clamping converters and written back as escaped text. Latin-1 conversion
 * sits on libxml2's encoders.
 */
#include "common/XmlWrapper.h"

#include <libxml/encoding.h>
#include <libxml/entities.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/MyFile.h"
#include "common/StringUtil.h"
#include "loggfunc/loggfunc.h"
#include "platform/paths.h"

namespace vlCommonClasses {

namespace {

// Received text is never allowed to reach the network, load a DTD or expand
// entities; XML_PARSE_NOENT, XML_PARSE_DTDLOAD and XML_PARSE_HUGE stay off.
constexpr int kParseOptions = XML_PARSE_NONET;
// Received text is a peer's: libxml2 would echo its faulty line raw to stderr
// (and so into the journal) once per bad datagram. The caller logs the
// failure itself; files an operator wrote still get libxml2's report.
constexpr int kReceivedParseOptions = kParseOptions | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// Casts between libxml2's unsigned-char strings and char strings; nothing is copied.
const xmlChar* X(const char* text) { return reinterpret_cast<const xmlChar*>(text); }
const char* C(const xmlChar* text) { return reinterpret_cast<const char*>(text); }

// False when either side is null, so a null name matches nothing.
bool NameIs(xmlNodePtr node, const char* name) {
  return node && name && node->name && std::strcmp(C(node->name), name) == 0;
}

// An entity reference's children point into the entity's definition; walking
// them would expand the entity. So a reference, like the DTD and the entity
// definitions themselves, is treated as a leaf.
xmlNodePtr ChildrenOf(xmlNodePtr node) {
  if (!node || node->type == XML_ENTITY_REF_NODE || node->type == XML_DTD_NODE ||
      node->type == XML_ENTITY_DECL)
    return nullptr;
  return node->children;
}

// Copies a string libxml2 allocated and frees the original; null gives an empty string.
std::string Take(xmlChar* text) {
  if (!text) return std::string();
  std::string copy = C(text);
  xmlFree(text);
  return copy;
}

// The node after current in document order among top's descendants, or null.
xmlNodePtr NextBelow(xmlNodePtr current, xmlNodePtr top) {
  // Descends first, else climbs to the nearest ancestor that has a next sibling, stopping at top
  // so the walk never leaves the subtree. With top holding A (child B) and C, the order is A, B,
  // C.
  if (xmlNodePtr child = ChildrenOf(current)) return child;
  while (current && current != top && !current->next) current = current->parent;
  if (!current || current == top) return nullptr;
  return current->next;
}

// The text of every text and CDATA node below node, in document order,
// entity references skipped.
void AppendText(xmlNodePtr node, std::string& out) {
  for (xmlNodePtr current = ChildrenOf(node); current; current = NextBelow(current, node))
    if ((current->type == XML_TEXT_NODE || current->type == XML_CDATA_SECTION_NODE) &&
        current->content)
      out += C(current->content);
}

// As the 32-bit runtime library converts: leading blanks, a sign, the digits;
// a value beyond 32 bits gives the largest one.
unsigned ToUInt32(const std::string& text, int base) {
  const char* p = text.c_str();
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // A sign with no digit after it, or no digit at all, gives 0.
  if (!(std::isxdigit(static_cast<unsigned char>(*p)))) return 0;
  // errno is cleared before the call so ERANGE can only come from this call, and again after so
  // callers never see it.
  errno = 0;
  const unsigned long long magnitude = std::strtoull(p, nullptr, base);
  const bool overflow = errno == ERANGE || magnitude > UINT_MAX;
  errno = 0;
  if (overflow) return UINT_MAX;
  const auto value = static_cast<unsigned>(magnitude);
  // A minus wraps as strtoul does: "-1" gives 4294967295. "4294967296" overflows and also gives
  // 4294967295.
  return negative ? 0u - value : value;
}

// Decimal only, clamped to int range; text with no leading number gives 0.
int ToInt32(const std::string& text) {
  errno = 0;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  errno = 0;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

void XmlInitialize() { xmlInitParser(); }

const char* CXmlNode::GetName() const { return m_node ? C(m_node->name) : nullptr; }

// An entity reference reports no children here.
CXmlNode CXmlNode::GetFirstChild() const { return ChildrenOf(m_node); }

CXmlNode CXmlNode::GetNext() const { return m_node ? m_node->next : nullptr; }

// Text and comment nodes count too, so in indented XML index 0 is usually whitespace.
CXmlNode CXmlNode::GetChildByIndex(int n) const {
  if (n < 0) return CXmlNode();
  xmlNodePtr child = ChildrenOf(m_node);
  for (; child && n > 0; --n) child = child->next;
  return child;
}

// Matches a child of any node type, not only elements; the first match wins.
CXmlNode CXmlNode::FindChild(const char* name) const {
  for (xmlNodePtr child = ChildrenOf(m_node); child; child = child->next)
    if (NameIs(child, name)) return child;
  return CXmlNode();
}

CXmlNode CXmlNode::FindNextSibling(const char* name) const {
  if (!m_node) return CXmlNode();
  // With no name given, finds the next sibling with this node's own name, such as the next
  // repeated element.
  if (!name) name = C(m_node->name);
  for (xmlNodePtr sibling = m_node->next; sibling; sibling = sibling->next)
    if (NameIs(sibling, name)) return sibling;
  return CXmlNode();
}

bool CXmlNode::IsElement() const { return m_node && m_node->type == XML_ELEMENT_NODE; }

bool CXmlNode::IsComment() const { return m_node && m_node->type == XML_COMMENT_NODE; }

std::string CXmlNode::GetAttribute(const char* name) const {
  if (!m_node || !name || m_node->type != XML_ELEMENT_NODE) return std::string();
  // A missing attribute and an empty one both come back empty, so the numeric readers give the
  // default for both.
  return Take(xmlGetProp(m_node, X(name)));
}

unsigned CXmlNode::GetAttributeUInt(const char* name, unsigned defaultValue) const {
  const std::string value = GetAttribute(name);
  return value.empty() ? defaultValue : ToUInt32(value, 10);
}

unsigned CXmlNode::GetAttributeHex(const char* name, unsigned defaultValue) const {
  const std::string value = GetAttribute(name);
  // Base 16 also accepts a "0x" prefix as strtoull does, so "0x1f" gives 31.
  return value.empty() ? defaultValue : ToUInt32(value, 16);
}

std::string CXmlNode::GetContent() const {
  if (!m_node) return std::string();
  switch (m_node->type) {
    case XML_ELEMENT_NODE:
    case XML_DOCUMENT_NODE:
    case XML_DOCUMENT_FRAG_NODE:
    // Attribute values are read through their text children by the same walker.
    case XML_ATTRIBUTE_NODE: {
      std::string text;
      AppendText(m_node, text);
      return text;
    }
    case XML_ENTITY_REF_NODE:
    case XML_ENTITY_DECL:
    case XML_DTD_NODE:
      return std::string();
    default:
      // Text, CDATA, comment and similar leaf nodes carry their own content.
      return Take(xmlNodeGetContent(m_node));
  }
}

unsigned CXmlNode::GetContentUInt(unsigned defaultValue) const {
  const std::string text = GetContent();
  return text.empty() ? defaultValue : ToUInt32(text, 10);
}

unsigned CXmlNode::GetContentHex(unsigned defaultValue) const {
  const std::string text = GetContent();
  return text.empty() ? defaultValue : ToUInt32(text, 16);
}

int CXmlNode::GetContentInt(int defaultValue) const {
  const std::string text = GetContent();
  return text.empty() ? defaultValue : ToInt32(text);
}

std::string CXmlNode::GetContentLatin1() const { return Utf8ToLatin1(GetContent()); }

CXmlNode CXmlNode::NewChild(const char* name) {
  if (!m_node || !name) return CXmlNode();
  // The new element starts empty.
  return xmlNewChild(m_node, nullptr, X(name), nullptr);
}

CXmlNode CXmlNode::AddChild(const CXmlNode& node) {
  if (!m_node || !node.m_node) return CXmlNode();
  // The node is moved from wherever it was attached; libxml2 may merge text and free the argument,
  // so only the returned handle stays valid.
  return xmlAddChild(m_node, node.m_node);
}

CXmlNode CXmlNode::Copy() const { return m_node ? xmlCopyNode(m_node, 1) : nullptr; }

void CXmlNode::SetAttribute(const char* name, const char* value) {
  // An empty name is refused as well as a null one.
  if (!m_node || !name || !*name || !value || m_node->type != XML_ELEMENT_NODE) return;
  xmlSetProp(m_node, X(name), X(value));
}

void CXmlNode::SetContent(const char* text) {
  if (!m_node || !text) return;
  // xmlNodeSetContent reads entity references in its input, so the text is escaped first; "a&b"
  // then stays literal instead of becoming a reference.
  xmlChar* escaped = xmlEncodeEntitiesReentrant(m_node->doc, X(text));
  xmlNodeSetContent(m_node, escaped);
  xmlFree(escaped);
}

void CXmlNode::SetContentInt(int value) { SetContent(std::to_string(value)); }

void CXmlNode::SetContentUInt(unsigned value) { SetContent(std::to_string(value)); }

void CXmlNode::SetContentHex(unsigned value) {
  char text[16];
  // Lower case without a prefix: 255 gives "ff". At most 8 digits, so 16 bytes is enough.
  std::snprintf(text, sizeof text, "%x", value);
  SetContent(text);
}

void CXmlNode::SetContentLatin1(const std::string& text) { SetContent(Latin1ToUtf8(text)); }

void CXmlNode::Unlink() {
  if (m_node) xmlUnlinkNode(m_node);
}

// Does not unlink; a node still in a tree must go through Delete so its parent keeps no pointer to
// freed memory.
void CXmlNode::Free() {
  if (m_node) xmlFreeNode(m_node);
  m_node = nullptr;
}

void CXmlNode::Delete() {
  Unlink();
  Free();
}

CXmlDocument::~CXmlDocument() { Free(); }

void CXmlDocument::Free() {
  if (m_document) xmlFreeDoc(m_document);
  m_document = nullptr;
}

void CXmlDocument::Attach(xmlDocPtr document) {
  // Attaching the held document again must not free it.
  if (document == m_document) return;
  Free();
  m_document = document;
}

void CXmlDocument::Create(const char* rootName) {
  Free();
  m_document = xmlNewDoc(X("1.0"));
  m_document->encoding = xmlStrdup(X("UTF-8"));
  xmlDocSetRootElement(m_document, xmlNewDocNode(m_document, nullptr, X(rootName ? rootName : ""),
                                                  nullptr));
}

bool CXmlDocument::Load(const std::string& path) {
  Free();
  // A missing file returns false without a log entry.
  if (!FileExists(path)) return false;
  // Parsed from a descriptor that is known to be a regular file: the parser's
  // own open would wait for ever on a FIFO in the file's place.
  const std::string native = NativePath(path);
  std::string reason;
  const int fd = qvn::platform::OpenRegularFile(native, O_RDONLY, &reason);
  if (fd < 0) {
    QVN_LOG(kLogError, 0, "Failed to open file %s: %s", PrintableText(path).c_str(),
            reason.c_str());
    return false;
  }
  // xmlReadFd leaves the descriptor open, so it is closed here; the native path only names the
  // document for libxml2's reports.
  m_document = xmlReadFd(fd, native.c_str(), nullptr, kParseOptions);
  close(fd);
  return m_document != nullptr;
}

bool CXmlDocument::Parse(const char* text, int length) {
  Free();
  // The earlier document is already freed, so a failed parse always leaves none.
  if (!text || length <= 0) return false;
  m_document = xmlReadMemory(text, length, nullptr, nullptr, kReceivedParseOptions);
  return m_document != nullptr;
}

bool CXmlDocument::Parse(const std::string& text) {
  // Lengths beyond int cannot be passed to libxml2; the old document is dropped here too, as in
  // every other parse path.
  if (text.size() > static_cast<size_t>(INT_MAX)) {
    Free();
    return false;
  }
  return Parse(text.data(), static_cast<int>(text.size()));
}

CXmlNode CXmlDocument::GetRootElement() const {
  return m_document ? xmlDocGetRootElement(m_document) : nullptr;
}

std::string CXmlDocument::Dump(const char* encoding) const {
  if (!m_document) return std::string();
  // The previous setting is returned and restored right after the dump.
  const int keepBlanks = xmlKeepBlanksDefault(m_formatted ? 0 : 1);
  xmlChar* bytes = nullptr;
  int size = 0;
  xmlDocDumpFormatMemoryEnc(m_document, &bytes, &size, encoding, m_formatted ? 1 : 0);
  xmlKeepBlanksDefault(keepBlanks);
  if (!bytes) return std::string();
  // A negative size gives an empty string rather than a huge one.
  std::string text(C(bytes), static_cast<size_t>(size > 0 ? size : 0));
  xmlFree(bytes);
  return text;
}

CXmlNode FindNode(const CXmlNode& node, const char* name) {
  const xmlNodePtr top = node.GetNode();
  // The walk starts at the children, so the starting node itself never matches.
  for (xmlNodePtr current = ChildrenOf(top); current; current = NextBelow(current, top))
    if (current->type == XML_ELEMENT_NODE && NameIs(current, name)) return current;
  return CXmlNode();
}

std::vector<CXmlNode> GetChildNodes(const CXmlNode& node, const char* name) {
  std::vector<CXmlNode> children;
  // Only direct children; deeper elements with the name are not returned.
  for (xmlNodePtr child = ChildrenOf(node.GetNode()); child; child = child->next)
    if (child->type == XML_ELEMENT_NODE && NameIs(child, name)) children.emplace_back(child);
  return children;
}

std::string Latin1ToUtf8(const std::string& text) {
  // Each Latin-1 byte becomes at most two UTF-8 bytes, so 2n+10 always fits; the size limit keeps
  // that sum within int. A one-byte 0xE9 input gives two bytes. An empty input or a failed
  // conversion gives an empty string.
  if (text.empty() || text.size() > static_cast<size_t>(INT_MAX / 2 - 10)) return std::string();
  int inLength = static_cast<int>(text.size());
  int outLength = 2 * inLength + 10;
  auto out = std::make_unique<unsigned char[]>(static_cast<size_t>(outLength));
  if (isolat1ToUTF8(out.get(), &outLength, reinterpret_cast<const unsigned char*>(text.data()),
                    &inLength) < 0)
    return std::string();
  return std::string(reinterpret_cast<char*>(out.get()), static_cast<size_t>(outLength));
}

std::string Utf8ToLatin1(const std::string& text) {
  if (text.empty() || text.size() > static_cast<size_t>(INT_MAX - 1)) return std::string();
  int inLength = static_cast<int>(text.size());
  // Converting to Latin-1 never lengthens the text, so n+1 bytes suffice; the call sets outLength
  // to the bytes it wrote.
  int outLength = inLength + 1;
  auto out = std::make_unique<unsigned char[]>(static_cast<size_t>(outLength));
  UTF8Toisolat1(out.get(), &outLength, reinterpret_cast<const unsigned char*>(text.data()),
                &inLength);
  if (outLength < 0) return std::string();
  return std::string(reinterpret_cast<char*>(out.get()), static_cast<size_t>(outLength));
}

}  // namespace vlCommonClasses
