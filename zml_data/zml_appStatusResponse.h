#pragma once
// The application-status response as a procedural payload object: an
// application's answer to the supervisor, one status number.
#include <libxml/tree.h>

#include <cstdint>

#include "zml_data/zml_core.h"

inline constexpr const char kZMLAppStatusResponseTag[] = "!ZMLAPPSTARESP!";
inline constexpr const char kZMLAppStatusResponseClass[] = "applicationStatusResponse";

struct ZMLAppStatusResponseHeader {
  ZMLHeader common;   // object name "appStatusResp"
  int32_t appStatus;  // 0 to 999; -1 = unset
};

ZMLObject* ZMLcreateAppStatusResponseObj();
ZMLObject* ZMLcreateAppStatusResponseOnRecObj(const char* text, int keepText,
                                              xmlDocPtr* document);
int ZMLreadAppStatusResponse(ZMLObject* object, xmlNodePtr root);
// Writes "AppStatus" unless it is unset; logs "Error in content: AppStatus" on failure.
int ZMLwriteAppStatusResponse(ZMLObject* object, xmlNodePtr root);
char* ZMLcreateAppStatusResponseProt(ZMLObject* object, xmlDocPtr* document);
int ZMLdestroyAppStatusResponseProt(char** text);
int ZMLdestroyAppStatusResponseObj(ZMLObject** object);
// Stores a status of 0 to 999 and returns 1; any other value stores -1 and returns 0.
int ZMLsetAppStatus(ZMLObject* object, int32_t status);
