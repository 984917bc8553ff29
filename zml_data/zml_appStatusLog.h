#pragma once
// The application-status log as a procedural payload object: an event that an
// application reports to the supervisor, with level, code and texts.
#include <libxml/tree.h>

#include <cstdint>

#include "zml_data/zml_core.h"

inline constexpr const char kZMLAppStatLogTag[] = "!ZMLAPPLOG!";
inline constexpr const char kZMLAppStatLogClass[] = "applicationStatusLog";

struct ZMLAppStatLogHeader {
  ZMLHeader common;  // object name "appStatusLog"
  char appName[51];
  char appAddr[256];
  char hostName[51];
  char packageName[101];
  char time[18];  // "YY:MM:DD:hh:mm:ss" or empty
  int32_t level;  // 0 to 9; 255 = unset
  int32_t code;   // 0 to 999; 1000 = unset
  int32_t persistent;
  char text[256];
  int32_t infoType;  // 0 to 999; -1 = unset
  char infoData[256];
  char infoCode[33];
  char infoText[256];
  char info[256];  // Latin-1
};

ZMLObject* ZMLcreateAppStatLogObj();
ZMLObject* ZMLcreateAppStatLogOnRecObj(const char* text, int keepText, xmlDocPtr* document);
// "Level", "Code" and "Text" are mandatory.
int ZMLreadAppStatLog(ZMLObject* object, xmlNodePtr root);
// Logs "Error in content: <element>" for the element that cannot be written.
int ZMLwriteAppStatLog(ZMLObject* object, xmlNodePtr root);
char* ZMLcreateAppStatLogProt(ZMLObject* object, xmlDocPtr* document);
int ZMLdestroyAppStatLogProt(char** text);
int ZMLdestroyAppStatLogObj(ZMLObject** object);

// The name of an application-status code; "Unknown" for any code without one.
const char* ZMLcodeText(int32_t code);

// Text setters: a null text changes nothing and returns 0; a length outside the
// element's bounds clears the field and returns 0; otherwise stores it, 1.
int ZMLsetAppStatLogTime(ZMLObject* object, const char* time);  // exactly 17 characters
int ZMLsetAppStatLogAppName(ZMLObject* object, const char* text);
int ZMLsetAppStatLogAppAddr(ZMLObject* object, const char* text);
int ZMLsetAppStatLogHostName(ZMLObject* object, const char* text);
int ZMLsetAppStatLogPackageName(ZMLObject* object, const char* text);
int ZMLsetAppStatLogText(ZMLObject* object, const char* text);
int ZMLsetAppStatLogInfoData(ZMLObject* object, const char* text);
int ZMLsetAppStatLogInfoCode(ZMLObject* object, const char* text);
int ZMLsetAppStatLogInfoText(ZMLObject* object, const char* text);
int ZMLsetAppStatLogInfo(ZMLObject* object, const char* text);  // Latin-1
// Number setters: in range stores and returns 1; otherwise stores the unset
// value (255, 1000, -1) and returns 0.
int ZMLsetAppStatLogLevel(ZMLObject* object, int32_t level);
int ZMLsetAppStatLogCode(ZMLObject* object, int32_t code);
int ZMLsetAppStatLogInfoType(ZMLObject* object, int32_t type);
// Nonzero stores 1 and returns 1; zero stores 0 and returns 0.
int ZMLsetAppStatLogPersistent(ZMLObject* object, int32_t persistent);
// 1 with *info pointing at the stored info when it is not empty.
int ZMLgetAppStatLogInfo(ZMLObject* object, const char** info);
// 1 with the level unless it is unset.
int ZMLgetAppStatLogLevel(ZMLObject* object, int32_t* level);
