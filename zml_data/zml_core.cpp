/*
 * Creates and frees the bare header object, gets and sets its id, sequence number and 17-character
 * time, and maps the header to and from the attributes of the "ZML" root element. Writing builds a
 * new document and sets the attributes; reading zeroes id and seqNo first and then takes whichever
 * attributes are present. The sniff functions pull the "type" or "class" attribute out of raw text
 * by string search alone, without parsing it.
 */
#include "zml_data/zml_core.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/Clock.h"
#include "zml_data/NumberText.h"
#include "zml_data/libxml_util.h"

namespace {

constexpr size_t kTimeLength = 17;

const char* SkipBlanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// `tag` points at "<ZML"; copies the value of `attribute` from within that start tag.
int SniffAttribute(const char* tag, const char* attribute, char* buffer, size_t size) {
  // The attribute must lie inside the first start tag, so every position is checked against the
  // first '>'.
  const char* end = std::strchr(tag, '>');
  if (!end) return 0;
  // The search starts past "<ZML"; blanks may come between the name and '=' and between '=' and
  // the opening quote.
  const char* name = std::strstr(tag + 4, attribute);
  if (!name || name + std::strlen(attribute) > end) return 0;
  const char* p = SkipBlanks(name + std::strlen(attribute));
  if (*p != '=') return 0;
  p = SkipBlanks(p + 1);
  if (*p != '"') return 0;
  ++p;
  const char* close = std::strchr(p, '"');
  // A missing closing quote, or one beyond the end of the tag, fails.
  if (!close || close > end) return 0;
  const size_t length = static_cast<size_t>(close - p);
  // The value needs room for its terminator: with size 8, a value of up to 7 characters is copied
  // and one of 8 fails.
  if (length >= size) return 0;
  std::memcpy(buffer, p, length);
  buffer[length] = '\0';
  return 1;
}

}  // namespace

ZMLObject* ZMLcreateHeaderObj() {
  // calloc zeroes the id, seqNo, time and keptText, so a new object has no id, no time and no kept
  // text.
  auto* object = static_cast<ZMLObject*>(std::calloc(1, sizeof(ZMLObject)));
  if (!object) return nullptr;
  object->header = static_cast<ZMLHeader*>(std::calloc(1, sizeof(ZMLHeader)));
  if (!object->header) {
    std::free(object);
    return nullptr;
  }
  std::strncpy(object->tag, kZMLHeaderTag, sizeof object->tag - 1);
  return object;
}

int ZMLdestroyHeaderObj(ZMLObject** object) {
  if (!object || !*object) return 0;
  // free of a null body or keptText does nothing, so objects that never kept text are handled
  // alike.
  std::free((*object)->header);
  std::free((*object)->keptText);
  std::free(*object);
  *object = nullptr;
  return 1;
}

ZMLHeader* ZMLgetHeader(ZMLObject* object) { return object ? object->header : nullptr; }

int ZMLgetId(ZMLObject* object, uint32_t* id) {
  ZMLHeader* header = ZMLgetHeader(object);
  if (!header || !id) return 0;
  *id = header->id;
  // 0 doubles as "none": an id of 0 is still copied to *id but the result is 0.
  return header->id != 0;
}

int ZMLsetId(ZMLObject* object, uint32_t id) {
  ZMLHeader* header = ZMLgetHeader(object);
  if (!header) return 0;
  header->id = id;
  return id != 0;
}

int ZMLgetSeqNo(ZMLObject* object, uint32_t* seqNo) {
  ZMLHeader* header = ZMLgetHeader(object);
  if (!header || !seqNo) return 0;
  *seqNo = header->seqNo;
  return header->seqNo != 0;
}

int ZMLsetSeqNo(ZMLObject* object, uint32_t seqNo) {
  ZMLHeader* header = ZMLgetHeader(object);
  if (!header) return 0;
  header->seqNo = seqNo;
  return seqNo != 0;
}

int ZMLgetTime(ZMLObject* object, char* buffer, size_t size) {
  ZMLHeader* header = ZMLgetHeader(object);
  // Room for 17 characters plus the terminator is needed, so size must be at least 18.
  if (!header || !buffer || size <= kTimeLength) return 0;
  if (strnlen(header->time, sizeof header->time) != kTimeLength) return 0;
  std::memcpy(buffer, header->time, kTimeLength + 1);
  return 1;
}

int ZMLsetTime(ZMLObject* object, const char* text) {
  ZMLHeader* header = ZMLgetHeader(object);
  // strnlen with a limit of 18 tells an exactly-17-character text apart from longer ones without
  // reading past 18 bytes; 16 or 18 characters are rejected.
  if (!header || !text || strnlen(text, kTimeLength + 1) != kTimeLength) return 0;
  // Copies the 17 characters and the terminator into the 18-byte field.
  std::memcpy(header->time, text, kTimeLength + 1);
  return 1;
}

xmlNodePtr ZMLwriteEnvelope(xmlDocPtr* document, ZMLObject* object, const char* className) {
  if (!document || !ZMLgetHeader(object) || !className) return nullptr;
  xmlDocPtr doc = XMLnewDocument("ZML");
  if (!doc) return nullptr;
  *document = doc;
  XMLsetRootAttribute(doc, "type", "message");
  XMLsetRootAttribute(doc, "class", className);
  ZMLwriteId(doc, object->header->id);
  if (object->header->seqNo != 0) {
    char text[16];
    // Upper-case hexadecimal without prefix: seqNo 255 is written as "FF".
    snprintf(text, sizeof text, "%X", object->header->seqNo);
    XMLsetRootAttribute(doc, "SeqNo", text);
  }
  char time[kZmlTimeTextSize];
  // The stored time is used when valid; otherwise FormatZmlTime supplies one, and the attribute is
  // omitted only when both fail.
  if (ZMLgetTime(object, time, sizeof time) || FormatZmlTime(time, sizeof time))
    XMLsetRootAttribute(doc, "time", time);
  return XMLrootElement(doc);
}

int ZMLwriteId(xmlDocPtr document, uint32_t id) {
  if (!document) return 0;
  if (id != 0) {
    char text[16];
    snprintf(text, sizeof text, "%X", id);
    XMLsetRootAttribute(document, "id", text);
  }
  return 1;
}

void ZMLreadEnvelope(ZMLObject* object, xmlDocPtr document) {
  ZMLHeader* header = ZMLgetHeader(object);
  if (!header) return;
  // Cleared so that attributes absent from this document do not keep values from an earlier one.
  header->id = 0;
  header->seqNo = 0;
  if (!document) return;
  using vlCommonClasses::Strtoul32;
  // Parsed as hexadecimal, the inverse of ZMLwriteId: "FF" gives 255.
  if (const char* id = XMLgetRootAttribute(document, "id")) header->id = Strtoul32(id, 16);
  // The time goes through ZMLsetTime, so a value that is not 17 characters leaves the previous
  // time in place.
  if (const char* time = XMLgetRootAttribute(document, "time")) ZMLsetTime(object, time);
  if (const char* className = XMLgetRootAttribute(document, "class")) {
    // strncpy does not terminate a name that fills the field, hence the explicit terminator.
    std::strncpy(header->className, className, sizeof header->className - 1);
    header->className[sizeof header->className - 1] = '\0';
  }
  if (const char* seqNo = XMLgetRootAttribute(document, "SeqNo")) header->seqNo = Strtoul32(seqNo, 16);
}

int ZMLsniffClass(const char* text, char* buffer, size_t size) {
  if (!text || !buffer || size == 0) return 0;
  // Unlike ZMLsniffType, the tag may appear anywhere after leading blanks, such as after an XML
  // declaration, but it must be followed by a space.
  const char* tag = std::strstr(SkipBlanks(text), "<ZML ");
  if (!tag) return 0;
  return SniffAttribute(tag, "class", buffer, size);
}

int ZMLsniffType(const char* text, char* buffer, size_t size) {
  if (!text || !buffer || size == 0) return 0;
  const char* tag = SkipBlanks(text);
  // The text must start with "<ZML" and a blank, so "<ZMLX" or a leading declaration is rejected.
  if (std::strncmp(tag, "<ZML", 4) != 0 || (tag[4] != ' ' && tag[4] != '\t')) return 0;
  return SniffAttribute(tag, "type", buffer, size);
}

int ZMLisMessage(const char* text) {
  // A type of 100 characters or more fails the sniff and counts as not a message.
  char type[100];
  if (!ZMLsniffType(text, type, sizeof type)) return 0;
  return strcasecmp(type, "message") == 0;
}
