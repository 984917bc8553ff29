#pragma once
// The application-status request as a procedural payload object: the
// supervisor asks an application how it is. It has no body.
#include <libxml/tree.h>

#include "zml_data/zml_core.h"

inline constexpr const char kZMLAppStatusRequestTag[] = "!ZMLAPPSTAREQ!";
inline constexpr const char kZMLAppStatusRequestClass[] = "applicationStatusRequest";

struct ZMLAppStatusRequestHeader {
  ZMLHeader common;  // object name "appStatusReq"
};

ZMLObject* ZMLcreateAppStatusRequestObj();
// Parses received text into a new object; with keepText the object keeps a
// copy; the document goes to *document when asked, else is freed.
ZMLObject* ZMLcreateAppStatusRequestOnRecObj(const char* text, int keepText,
                                             xmlDocPtr* document);
int ZMLreadAppStatusRequest(ZMLObject* object, xmlNodePtr root);
// The written payload as a heap text for ZMLdestroyAppStatusRequestProt, or null.
char* ZMLcreateAppStatusRequestProt(ZMLObject* object, xmlDocPtr* document);
int ZMLdestroyAppStatusRequestProt(char** text);
int ZMLdestroyAppStatusRequestObj(ZMLObject** object);
