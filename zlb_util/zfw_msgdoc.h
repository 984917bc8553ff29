#pragma once
// The message document: the body of a ZLN frame that carries a platform
// message. An XML declaration, the "zyntra" root element (version "2.3"), the
// ZFW part and, for a request, the ZML payload:
//   <?xml version="1.0"?>\n<zyntra version="2.3">\n<ZFW ...</ZFW>\n<ZML ...</ZML></zyntra>\n
// Texts are heap texts (malloc); those the extract functions return belong to
// the caller, who frees them with free(). Failures give null or 0 and log nothing.
#include <cstdint>

struct ZfwMessageDoc {
  char* text;         // the whole document, terminated; null for an empty document
  int32_t length;     // the text's length in bytes
  char* contentType;  // "text/zyntra-request", "text/zyntra-response", a received one, or null
};

constexpr char kZfwDocRequestType[] = "text/zyntra-request";
constexpr char kZfwDocResponseType[] = "text/zyntra-response";
// Room ZFWgetMessageDocVersion needs: ten characters and the terminator.
constexpr int kZfwDocVersionSize = 11;

// Builds the document from the ZFW part of `zfw` (from "<ZFW" to the first
// "</ZFW>") and the ZML part of `zml` (from "<ZML" to the first "</ZML>", else
// to the first "/>"; nothing when it holds no "<ZML"). Either may be null.
// Null when a given ZFW text has no complete ZFW part or a ZML part has no end.
// With neither part: a record with a null text. The content type is the
// request type when a non-empty ZML text was given, else the response type.
ZfwMessageDoc* ZFWcreateMessageDoc(const char* zfw, const char* zml);
// Frees the record and clears *doc; a null record is left alone. Always 1.
int ZFWdestroyMessageDoc(ZfwMessageDoc** doc);
const char* ZFWgetMessageDocContentType(const ZfwMessageDoc* doc);
int32_t ZFWgetMessageDocLength(const ZfwMessageDoc* doc);
const char* ZFWgetMessageDocText(const ZfwMessageDoc* doc);
// Stores a terminated copy of the received bytes and a copy of a non-empty
// content type (null otherwise). 0 for a length of 0 (or less) or without memory.
int ZFWsetMessageDocReceived(ZfwMessageDoc* doc, const void* bytes, int32_t length,
                             const char* contentType);
// The ZFW or ZML part of the record's text as a new heap text, or null.
char* ZFWextractZfwPart(const ZfwMessageDoc* doc);
char* ZFWextractZmlPart(const ZfwMessageDoc* doc);
// The root's version (at most 10 characters) into buffer (kZfwDocVersionSize
// bytes); empty when it cannot be found. Returns buffer.
char* ZFWgetMessageDocVersion(const char* text, int32_t length, char* buffer);
// 1 when the root start tag carries a version of blanks, quotes, dots and
// digits closed by '>', and the text ends with "</zyntra>" (optionally followed
// by characters other than '>').
int ZFWcheckMessageDoc(const char* text, int32_t length);
// 1 when the version's major part is exactly "2".
int ZFWcheckMessageDocVersion(const char* text, int32_t length);
