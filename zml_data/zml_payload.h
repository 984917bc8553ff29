#pragma once
// What the procedural payload codecs share beyond the envelope: objects that
// carry their own tag and header record, reading received text into one, and
// writing one out as a heap text. Results: 1 / non-null success, 0 / null
// failure; nothing throws.
#include <libxml/tree.h>

#include <cstddef>

#include "zml_data/zml_core.h"

// A body reader or writer of one payload kind: 1 success, 0 failure.
using ZMLbodyFunction = int (*)(ZMLObject* object, xmlNodePtr root);

// A new object with the tag, a zeroed header record of headerSize bytes (which
// begins with a ZMLHeader) and the object name; null when allocation fails.
ZMLObject* ZMLnewPayloadObj(const char* tag, size_t headerSize, const char* objectName);
// True for a non-null object whose tag equals `tag` over the whole tag text.
bool ZMLhasTag(const ZMLObject* object, const char* tag);
// Frees the header's body pointer, the header, the kept text and the object of
// that tag, and clears the pointer; 0 for a null object or another tag.
int ZMLfreePayloadObj(ZMLObject** object, const char* tag);

// Parses received text without network access, entity expansion or DTD
// loading; null when it does not parse.
xmlDocPtr ZMLparseText(const char* text, size_t length);

// Parses received text (no network, no entity expansion, no DTD loading) into
// `object` through `reader`. With keepText the object keeps a copy of the text;
// the document goes to *document when asked, else is freed. On any failure the
// object is destroyed and null returned; a text that does not parse or has no
// root logs "Error in XML".
ZMLObject* ZMLreadPayload(ZMLObject* object, const char* tag, const char* text, int keepText,
                          xmlDocPtr* document, ZMLbodyFunction reader);
// Writes the envelope with the class name and then the body through `writer`,
// and returns the document serialised as UTF-8, a heap text for ZMLfreeText;
// null when the object is not of the tag or the body cannot be written. The
// document goes to *document when asked (only with a text), else is freed.
char* ZMLwritePayload(ZMLObject* object, const char* tag, const char* className,
                      xmlDocPtr* document, ZMLbodyFunction writer);
// Frees a text from ZMLwritePayload and clears the pointer; always 1.
int ZMLfreeText(char** text);

// The object's header as the payload's own header record, or null for a null
// object or another tag.
template <class Header>
Header* ZMLpayloadHeader(ZMLObject* object, const char* tag) {
  return ZMLhasTag(object, tag) ? reinterpret_cast<Header*>(object->header) : nullptr;
}
