/*
 * Does the work shared by every payload codec: allocating a tagged object with a header record of
 * the codec's size, checking tags, freeing, and the parse-then-read and envelope-then-write paths
 * that call a codec's body function. Every entry point checks the tag first, so an object of
 * another kind is refused.
 */
#include "zml_data/zml_payload.h"

#include <libxml/parser.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "loggfunc/loggfunc.h"
#include "zml_data/libxml_util.h"

ZMLObject* ZMLnewPayloadObj(const char* tag, size_t headerSize, const char* objectName) {
  // The record must at least hold the common ZMLHeader at its start.
  if (!tag || headerSize < sizeof(ZMLHeader)) return nullptr;
  auto* object = static_cast<ZMLObject*>(std::calloc(1, sizeof(ZMLObject)));
  if (!object) return nullptr;
  object->header = static_cast<ZMLHeader*>(std::calloc(1, headerSize));
  if (!object->header) {
    std::free(object);
    return nullptr;
  }
  std::strncpy(object->tag, tag, sizeof object->tag - 1);
  if (objectName)
    std::strncpy(object->header->objectName, objectName, sizeof object->header->objectName - 1);
  return object;
}

bool ZMLhasTag(const ZMLObject* object, const char* tag) {
  return object && tag && object->header &&
         std::strncmp(object->tag, tag, sizeof object->tag) == 0;
}

int ZMLfreePayloadObj(ZMLObject** object, const char* tag) {
  if (!object || !ZMLhasTag(*object, tag)) return 0;
  // The body is freed here because ZMLdestroyHeaderObj frees only the header, the kept text and
  // the object.
  std::free((*object)->header->body);
  return ZMLdestroyHeaderObj(object);
}

xmlDocPtr ZMLparseText(const char* text, size_t length) {
  // xmlReadMemory takes an int length, so longer texts are refused.
  if (!text || length > static_cast<size_t>(INT_MAX)) return nullptr;
  return xmlReadMemory(text, static_cast<int>(length), nullptr, nullptr,
                       XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
}

ZMLObject* ZMLreadPayload(ZMLObject* object, const char* tag, const char* text, int keepText,
                          xmlDocPtr* document, ZMLbodyFunction reader) {
  // Cleared first so that *document is null on every failure path.
  if (document) *document = nullptr;
  if (!ZMLhasTag(object, tag) || !text || !reader) {
    // The object belongs to this function from the start: it is freed on every failure, even when
    // the other arguments are wrong.
    ZMLfreePayloadObj(&object, tag);
    return nullptr;
  }
  xmlDocPtr doc = ZMLparseText(text, std::strlen(text));
  xmlNodePtr root = XMLrootElement(doc);
  if (!root) {
    QVN_LIBLOG(kLogDebug, kLogMaskLibrary, "Error in XML");
    xmlFreeDoc(doc);
    ZMLfreePayloadObj(&object, tag);
    return nullptr;
  }
  // Only a result of exactly 1 counts as success.
  bool ok = reader(object, root) == 1;
  if (ok && keepText) {
    // A failed copy of the text fails the whole read.
    object->keptText = strdup(text);
    ok = object->keptText != nullptr;
  }
  if (!ok) {
    xmlFreeDoc(doc);
    ZMLfreePayloadObj(&object, tag);
    return nullptr;
  }
  if (document)
    *document = doc;
  else
    xmlFreeDoc(doc);
  return object;
}

char* ZMLwritePayload(ZMLObject* object, const char* tag, const char* className,
                      xmlDocPtr* document, ZMLbodyFunction writer) {
  if (document) *document = nullptr;
  if (!ZMLhasTag(object, tag) || !writer) return nullptr;
  xmlDocPtr doc = nullptr;
  xmlNodePtr root = ZMLwriteEnvelope(&doc, object, className);
  xmlChar* text = nullptr;
  int size = 0;
  // Serialised only when both envelope and body succeed; otherwise text stays null and null is
  // returned.
  if (root && writer(object, root) == 1) xmlDocDumpMemoryEnc(doc, &text, &size, "UTF-8");
  // The document is handed out only together with a text, so on failure the caller never receives
  // a partly written document.
  if (text && document)
    *document = doc;
  else
    xmlFreeDoc(doc);
  return reinterpret_cast<char*>(text);
}

int ZMLfreeText(char** text) {
  if (text) {
    xmlFree(*text);
    *text = nullptr;
  }
  return 1;
}
