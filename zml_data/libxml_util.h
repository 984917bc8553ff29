#pragma once
// Element and attribute input and output for the procedural payload codecs,
// driven by static content descriptors. Everything here calls libxml2 directly,
// logs through LogFromLibrary (DEBUG, library mask) and reports by its result;
// nothing throws.
//
// Reader results: 1 = read and stored; -1 = absent (an optional element, or an
// absent number whose default equals its unset value), nothing stored; 0 = error.
#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Value types of a content descriptor.
enum : int32_t {
  kXmlText = 0,        // Latin-1 in memory, UTF-8 in the XML
  kXmlSigned = 1,      // signed decimal number
  kXmlUnsigned = 2,    // unsigned decimal number
  kXmlHex = 3,         // hexadecimal number
  kXmlUtf8Text = 4,    // text kept as UTF-8 in memory
  kXmlPresence = 5,    // an empty element whose presence is the value
};

// One element or attribute of a procedural payload. Number limits use their low
// 32 bits (signed for kXmlSigned, unsigned for kXmlUnsigned and kXmlHex); text
// limits count characters as held in memory (a kXmlUtf8Text text may have up to
// twice the maximum in bytes).
struct ContentDescriptor {
  int32_t valueType;
  int64_t minimum;
  int64_t maximum;
  int64_t unset;         // an optional number with this value is not written
  int64_t defaultValue;  // what an absent optional number reads as
  int32_t mandatory;
  char name[108];
};

// The document as unformatted UTF-8 text; frees the document (null gives "").
std::string XMLtakeDocumentText(xmlDocPtr doc);

// A new document of version "1.0" marked as UTF-8 whose root element has the name.
xmlDocPtr XMLnewDocument(const char* rootName);
// The document's first child.
xmlNodePtr XMLrootElement(xmlDocPtr doc);
// The node's last child (the element that the last write added).
xmlNodePtr XMLlastChild(xmlNodePtr node);
// The first child (any node type) whose name equals `name` ignoring case.
xmlNodePtr XMLfindChild(xmlNodePtr node, const char* name);
// The next sibling (any node type) whose name equals `name` ignoring case.
xmlNodePtr XMLfindNextSibling(xmlNodePtr node, const char* name);
// The root's attribute value (inside the tree, not a copy) whose name equals
// `name` ignoring case, or null.
const char* XMLgetRootAttribute(xmlDocPtr doc, const char* name);

// `buffer` holds at least maximum + 1 bytes (twice the maximum + 1 for kXmlUtf8Text).
int XMLreadTextElement(xmlNodePtr parent, const ContentDescriptor* desc, char* buffer);
// Number (kXmlSigned, kXmlUnsigned, kXmlHex) or presence (kXmlPresence) child.
int XMLreadNumberElement(xmlNodePtr parent, const ContentDescriptor* desc, int32_t* out);
// The same on a given element or attribute node (its first child carries the text).
int XMLreadTextNode(xmlNodePtr node, const ContentDescriptor* desc, char* buffer);
// kXmlSigned, kXmlHex or kXmlPresence of a given node.
int XMLreadNumberNode(xmlNodePtr node, const ContentDescriptor* desc, int32_t* out);
// Copies the attribute (name matched ignoring case) unchanged; 0 when an argument
// is null, the attribute is absent or its value and terminator exceed `size`.
int XMLreadAttribute(xmlNodePtr element, const char* name, char* buffer, size_t size);

// Adds a checked text child; 0 on a failed check (logs nothing: callers say which
// element failed).
int XMLwriteTextElement(xmlNodePtr parent, const ContentDescriptor* desc, const char* text);
// Adds a checked number or presence child; an optional value equal to the unset
// value writes nothing and succeeds.
int XMLwriteNumberElement(xmlNodePtr parent, const ContentDescriptor* desc, int32_t value);
// Sets an attribute; null when an argument is null or the name or value exceeds
// 10000 characters.
xmlAttrPtr XMLsetAttribute(xmlNodePtr element, const char* name, const char* value);
xmlAttrPtr XMLsetRootAttribute(xmlDocPtr doc, const char* name, const char* value);
// Replaces *entry (a malloc'ed text or null) with a malloc'ed copy of `text`
// after checking its length against the descriptor; the old text is freed.
int XMLsetListText(char** entry, const char* text, const ContentDescriptor* desc);

// UTF-8 to Latin-1 into `buffer` of `capacity` bytes (terminator included). A
// character above U+00FF or a malformed sequence fails; a sequence cut short by
// the end of the text, or a full buffer, ends the conversion successfully.
int XMLutf8ToLatin1(const char* text, char* buffer, size_t capacity);
// Latin-1 to UTF-8 into `buffer` of `capacity` bytes (terminator included); fails,
// writing nothing useful, when the converted text does not fit (2n + 1 always does).
int XMLlatin1ToUtf8(const char* text, char* buffer, size_t capacity);

bool XMLinRange(int32_t value, int32_t minimum, int32_t maximum);
bool XMLinRangeUnsigned(int64_t value, int64_t minimum, int64_t maximum);
bool XMLlengthInRange(const char* text, int64_t minimum, int64_t maximum);
