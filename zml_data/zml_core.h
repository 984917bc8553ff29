#pragma once
// The procedural payload object and its header, which carries the ZML envelope,
// with the envelope functions every procedural payload codec shares. Results:
// 1 success, 0 failure (null arguments included); nothing throws.
#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>

// The common fields with which every payload header begins; a payload's own
// header embeds this as its first member and adds its fields after it.
struct ZMLHeader {
  char objectName[17];
  void* body;  // freed by the payload destructors when set
  uint32_t id;            // 0 = none
  char time[18];          // "YY:MM:DD:hh:mm:ss" or empty
  char className[51];
  uint32_t seqNo;         // 0 = none
};

// A procedural payload object. Allocated with malloc/calloc and freed with free:
// the tag first, so every codec can tell its own objects from foreign ones.
struct ZMLObject {
  char tag[16];
  ZMLHeader* header;
  char* keptText;  // copy of the received text when asked to keep it
};

// Tag of a bare header object.
inline constexpr const char kZMLHeaderTag[] = "Unknown";

ZMLObject* ZMLcreateHeaderObj();
int ZMLdestroyHeaderObj(ZMLObject** object);
ZMLHeader* ZMLgetHeader(ZMLObject* object);

// 1 when the id is not 0 (*id receives the stored id in either case).
int ZMLgetId(ZMLObject* object, uint32_t* id);
// Stores the id; 1 when it is not 0.
int ZMLsetId(ZMLObject* object, uint32_t id);
int ZMLgetSeqNo(ZMLObject* object, uint32_t* seqNo);
int ZMLsetSeqNo(ZMLObject* object, uint32_t seqNo);
// Copies the stored time when it has exactly 17 characters and `size` exceeds 17.
int ZMLgetTime(ZMLObject* object, char* buffer, size_t size);
// Stores the text when it has exactly 17 characters.
int ZMLsetTime(ZMLObject* object, const char* text);

// Creates *document with the root "ZML" and writes the envelope attributes
// ("type", "class", "id", "SeqNo", "time"); returns the root, or null.
xmlNodePtr ZMLwriteEnvelope(xmlDocPtr* document, ZMLObject* object, const char* className);
// Sets the root's "id" as upper-case hexadecimal when the id is not 0.
int ZMLwriteId(xmlDocPtr document, uint32_t id);
// Reads "id", "time", "class" and "SeqNo" (names in any letter case) into the header.
void ZMLreadEnvelope(ZMLObject* object, xmlDocPtr document);

// The "class" attribute of the text's "<ZML " start tag, found without parsing
// (the text may begin with an XML declaration).
int ZMLsniffClass(const char* text, char* buffer, size_t size);
// The "type" attribute of the "<ZML" start tag with which the text must begin.
int ZMLsniffType(const char* text, char* buffer, size_t size);
// 1 when the sniffed type is "message" in any letter case.
int ZMLisMessage(const char* text);
