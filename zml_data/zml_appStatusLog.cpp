/*
 * Builds, reads and writes the appStatusLog payload, whose fields sit in a ZMLAppStatLogHeader
 * found inside a ZMLObject by its tag. Static ContentDescriptor entries give each element's name,
 * type, limits and unset value. The read and write functions pass these entries to the libxml_util
 * helpers, and the setters check values against the same entries. Numbers use out-of-range markers
 * for "not set", which creation and ZMLreadAppStatLog put in place and which the writer leaves out
 * for optional numbers. An AppSpec element groups the info fields: it is read only when present
 * and written only when one of them is set.
 */
#include "zml_data/zml_appStatusLog.h"

#include <cstring>

#include "loggfunc/loggfunc.h"
#include "zml_data/libxml_util.h"
#include "zml_data/zml_payload.h"

namespace {

constexpr const char kObjectName[] = "appStatusLog";
// Each marker lies outside its descriptor's range, so no valid value is taken for one. Level and
// Code are mandatory, so a write fails while their markers are in place.
constexpr int32_t kLevelUnset = 255;
constexpr int32_t kCodeUnset = 1000;
constexpr int32_t kInfoTypeUnset = -1;

#define LOG_LIB(...) QVN_LIBLOG(kLogDebug, kLogMaskLibrary, __VA_ARGS__)

// Fields in order: value type, minimum, maximum, unset, default, mandatory, name. These texts are
// optional and need at least one character; an empty element reads as absent.
const ContentDescriptor kAppName = {kXmlText, 1, 50, 0, 0, 0, "AppName"};
const ContentDescriptor kAppAddr = {kXmlText, 1, 255, 0, 0, 0, "AppAddr"};
const ContentDescriptor kHostName = {kXmlText, 1, 50, 0, 0, 0, "HostName"};
const ContentDescriptor kPackageName = {kXmlText, 1, 100, 0, 0, 0, "PackageName"};
// A non-empty time must have exactly 17 characters, on reading and on writing.
const ContentDescriptor kTime = {kXmlText, 17, 17, 0, 0, 0, "Time"};
// Mandatory: AbsentNumber turns an absent Level into 0, which fails the read.
const ContentDescriptor kLevel = {kXmlSigned, 0, 9, kLevelUnset, kLevelUnset, 1, "Level"};
const ContentDescriptor kCode = {kXmlSigned, 0, 999, kCodeUnset, kCodeUnset, 1, "Code"};
// Unset 0 and optional, so a persistent value of 0 writes nothing and 1 writes an empty
// <Persistent/>.
const ContentDescriptor kPersistent = {kXmlPresence, 0, 1, 0, 0, 0, "Persistent"};
// The only mandatory text; an empty one fails the write because its minimum is 1.
const ContentDescriptor kText = {kXmlText, 1, 255, 0, 0, 1, "Text"};
const ContentDescriptor kAppSpec = {kXmlPresence, 0, 1, 0, 0, 0, "AppSpec"};
// Unset and default are both -1, so an absent Type stores nothing and -1 is never written.
const ContentDescriptor kInfoType = {kXmlSigned,     0, 999, kInfoTypeUnset,
                                     kInfoTypeUnset, 0, "Type"};
const ContentDescriptor kInfoData = {kXmlText, 1, 255, 0, 0, 0, "Data"};
// Shares the name "Code" with kCode but is looked up only inside AppSpec.
const ContentDescriptor kInfoCode = {kXmlText, 1, 32, 0, 0, 0, "Code"};
const ContentDescriptor kInfoText = {kXmlText, 1, 255, 0, 0, 0, "Text"};
// Latin-1 in memory, at most 255 characters: up to 510 bytes of UTF-8 in the XML.
const ContentDescriptor kInfo = {kXmlUtf8Text, 1, 255, 0, 0, 0, "Info"};

// Indexed by status code. ZMLcodeText bounds the index by the array's size, as the table has no
// null end.
const char* const kCodeNames[] = {
    "No error",
    "General error",
    "Fault in module/component",
    "Supervision",
    "Communication",
    "Internal error in application when handling ZYNTRA message",
    "Transferred message not handled",
    "Start of module/component",
    "Voltage",
    "Local/cached address used for ZYNTRA message",
    "Hardware",
    "Configuration",
    "License",
    "Quality of service",
    "Security",
};

// Every function below treats a null result as failure and touches nothing.
ZMLAppStatLogHeader* Header(ZMLObject* object) {
  return ZMLpayloadHeader<ZMLAppStatLogHeader>(object, kZMLAppStatLogTag);
}

// The field holds the element's maximum and the terminator; an absent
// optional text leaves it as it is.
template <size_t N>
bool ReadText(xmlNodePtr parent, const ContentDescriptor& desc, char (&field)[N]) {
  return XMLreadTextElement(parent, &desc, field) != 0;
}

// Stores only on 1, so a -1 result keeps the field; both 1 and -1 count as success.
bool ReadNumber(xmlNodePtr parent, const ContentDescriptor& desc, int32_t& field) {
  int32_t value = 0;
  const int result = XMLreadNumberElement(parent, &desc, &value);
  if (result == 1) field = value;
  return result != 0;
}

// The element name is logged here because XMLwriteTextElement logs nothing on a failed check.
bool WriteText(xmlNodePtr parent, const ContentDescriptor& desc, const char* text) {
  if (XMLwriteTextElement(parent, &desc, text)) return true;
  LOG_LIB("Error in content: %s", desc.name);
  return false;
}

// An empty field means "not set": the element is left out and the write succeeds.
bool WriteOptionalText(xmlNodePtr parent, const ContentDescriptor& desc, const char* text) {
  return text[0] == '\0' || WriteText(parent, desc, text);
}

bool WriteNumber(xmlNodePtr parent, const ContentDescriptor& desc, int32_t value) {
  if (XMLwriteNumberElement(parent, &desc, value)) return true;
  LOG_LIB("Error in content: %s", desc.name);
  return false;
}

// The plain fields are read straight into the header. Info goes through a UTF-8 buffer because the
// header keeps Latin-1 while the element carries up to 510 bytes.
bool ReadAppSpec(xmlNodePtr appSpec, ZMLAppStatLogHeader* h) {
  if (!ReadNumber(appSpec, kInfoType, h->infoType) || !ReadText(appSpec, kInfoCode, h->infoCode) ||
      !ReadText(appSpec, kInfoText, h->infoText) || !ReadText(appSpec, kInfoData, h->infoData))
    return false;
  char utf8[2 * sizeof h->info - 1];  // 510 bytes and the terminator
  const int result = XMLreadTextElement(appSpec, &kInfo, utf8);
  if (result == 0) return false;
  // A -1 result (no Info) leaves h->info as it was.
  if (result == 1 && !XMLutf8ToLatin1(utf8, h->info, sizeof h->info)) {
    // An info that Latin-1 cannot hold is dropped; the rest of the log stands.
    LOG_LIB("Error in UTF-8: %s", kInfo.name);
    h->info[0] = '\0';
  }
  return true;
}

// AppSpec is added before its children are checked, so a failing child leaves a partial AppSpec in
// the tree while the failure goes up to ZMLwriteAppStatLog.
bool WriteAppSpec(xmlNodePtr root, const ZMLAppStatLogHeader* h) {
  xmlNodePtr appSpec = xmlNewChild(root, nullptr, BAD_CAST kAppSpec.name, nullptr);
  if (!appSpec) {
    LOG_LIB("Error in content: %s", kAppSpec.name);
    return false;
  }
  if (!WriteNumber(appSpec, kInfoType, h->infoType) ||
      !WriteOptionalText(appSpec, kInfoCode, h->infoCode) ||
      !WriteOptionalText(appSpec, kInfoText, h->infoText) ||
      !WriteOptionalText(appSpec, kInfoData, h->infoData))
    return false;
  // An empty info is left out; writing it would fail kInfo's minimum of 1.
  if (h->info[0] == '\0') return true;
  // Room for every Latin-1 character as two bytes, so the info is never cut.
  char utf8[2 * sizeof h->info];
  // If this fails, the emptied text then fails kInfo's minimum in WriteText, so the write reports
  // an error.
  if (!XMLlatin1ToUtf8(h->info, utf8, sizeof utf8)) {
    LOG_LIB("Error in xml content: %s", kInfo.name);
    utf8[0] = '\0';
  }
  return WriteText(appSpec, kInfo, utf8);
}

// The text is checked against the descriptor and the field size N, and any failure empties the
// field. A 16-character time gives 0 and an empty time, which the writer then omits.
template <size_t N>
int SetText(ZMLObject* object, char (ZMLAppStatLogHeader::*field)[N],
            const ContentDescriptor& desc, const char* text) {
  ZMLAppStatLogHeader* header = Header(object);
  if (!header || !text) return 0;
  char(&target)[N] = header->*field;
  if (!XMLlengthInRange(text, desc.minimum, desc.maximum) || std::strlen(text) >= N) {
    target[0] = '\0';
    return 0;
  }
  std::memcpy(target, text, std::strlen(text) + 1);
  return 1;
}

// An out-of-range value stores the unset marker and returns 0. Level 12 stores 255, and a later
// ZMLwriteAppStatLog then fails on the mandatory Level.
int SetNumber(ZMLObject* object, int32_t ZMLAppStatLogHeader::*field,
              const ContentDescriptor& desc, int32_t value) {
  ZMLAppStatLogHeader* header = Header(object);
  if (!header) return 0;
  const bool valid = XMLinRange(value, static_cast<int32_t>(desc.minimum),
                                static_cast<int32_t>(desc.maximum));
  header->*field = valid ? value : static_cast<int32_t>(desc.unset);
  return valid ? 1 : 0;
}

}  // namespace

// Only the three numbers whose unset marker is not 0 are set here. A null object from
// ZMLnewPayloadObj is returned as it is.
ZMLObject* ZMLcreateAppStatLogObj() {
  ZMLObject* object =
      ZMLnewPayloadObj(kZMLAppStatLogTag, sizeof(ZMLAppStatLogHeader), kObjectName);
  if (ZMLAppStatLogHeader* header = Header(object)) {
    header->level = kLevelUnset;
    header->code = kCodeUnset;
    header->infoType = kInfoTypeUnset;
  }
  return object;
}

ZMLObject* ZMLcreateAppStatLogOnRecObj(const char* text, int keepText, xmlDocPtr* document) {
  // A fresh object and ZMLreadAppStatLog go to ZMLreadPayload together with the text and the
  // caller's keepText and document.
  return ZMLreadPayload(ZMLcreateAppStatLogObj(), kZMLAppStatLogTag, text, keepText, document,
                        &ZMLreadAppStatLog);
}

int ZMLreadAppStatLog(ZMLObject* object, xmlNodePtr root) {
  ZMLAppStatLogHeader* h = Header(object);
  if (!h || !root) return 0;
  // The envelope is read from the document the root belongs to, before the body.
  ZMLreadEnvelope(object, root->doc);
  // The numbers are reset so that values from earlier content do not survive when optional
  // elements are absent this time.
  h->level = kLevelUnset;
  h->code = kCodeUnset;
  h->persistent = 0;
  h->infoType = kInfoTypeUnset;
  // Lookups go by name, so element order in the received text does not matter. The first failure
  // stops the read and keeps the fields read so far.
  if (!ReadText(root, kTime, h->time) || !ReadText(root, kAppName, h->appName) ||
      !ReadText(root, kAppAddr, h->appAddr) || !ReadText(root, kHostName, h->hostName) ||
      !ReadText(root, kPackageName, h->packageName) || !ReadNumber(root, kLevel, h->level) ||
      !ReadNumber(root, kCode, h->code) || !ReadNumber(root, kPersistent, h->persistent) ||
      !ReadText(root, kText, h->text))
    return 0;
  // AppSpec is optional; without it the info numbers keep their reset values.
  xmlNodePtr appSpec = XMLfindChild(root, kAppSpec.name);
  if (!appSpec) return 1;
  return ReadAppSpec(appSpec, h) ? 1 : 0;
}

int ZMLwriteAppStatLog(ZMLObject* object, xmlNodePtr root) {
  const ZMLAppStatLogHeader* h = Header(object);
  if (!h || !root) return 0;
  // Written in the fixed order Time, AppName, AppAddr, HostName, PackageName, Level, Code,
  // Persistent, Text. Level and Code must hold valid values and Text must not be empty.
  if (!WriteOptionalText(root, kTime, h->time) || !WriteOptionalText(root, kAppName, h->appName) ||
      !WriteOptionalText(root, kAppAddr, h->appAddr) ||
      !WriteOptionalText(root, kHostName, h->hostName) ||
      !WriteOptionalText(root, kPackageName, h->packageName) || !WriteNumber(root, kLevel, h->level) ||
      !WriteNumber(root, kCode, h->code) || !WriteNumber(root, kPersistent, h->persistent) ||
      !WriteText(root, kText, h->text))
    return 0;
  // The info text alone is no reason for an "AppSpec".
  const bool appSpec = h->infoType != kInfoTypeUnset || h->infoCode[0] || h->infoData[0] ||
                       h->info[0];
  if (appSpec && !WriteAppSpec(root, h)) return 0;
  return 1;
}

char* ZMLcreateAppStatLogProt(ZMLObject* object, xmlDocPtr* document) {
  // The object and ZMLwriteAppStatLog go to ZMLwritePayload with the class constant.
  return ZMLwritePayload(object, kZMLAppStatLogTag, kZMLAppStatLogClass, document,
                         &ZMLwriteAppStatLog);
}

int ZMLdestroyAppStatLogProt(char** text) { return ZMLfreeText(text); }

int ZMLdestroyAppStatLogObj(ZMLObject** object) {
  return ZMLfreePayloadObj(object, kZMLAppStatLogTag);
}

const char* ZMLcodeText(int32_t code) {
  constexpr int32_t count = static_cast<int32_t>(sizeof kCodeNames / sizeof kCodeNames[0]);
  // Code 4 gives "Communication". Code 15 or above, and any negative code, give "Unknown",
  // although kCode accepts up to 999.
  return code >= 0 && code < count ? kCodeNames[code] : "Unknown";
}

int ZMLsetAppStatLogTime(ZMLObject* object, const char* time) {
  return SetText(object, &ZMLAppStatLogHeader::time, kTime, time);
}
int ZMLsetAppStatLogAppName(ZMLObject* object, const char* text) {
  return SetText(object, &ZMLAppStatLogHeader::appName, kAppName, text);
}
int ZMLsetAppStatLogAppAddr(ZMLObject* object, const char* text) {
  return SetText(object, &ZMLAppStatLogHeader::appAddr, kAppAddr, text);
}
int ZMLsetAppStatLogHostName(ZMLObject* object, const char* text) {
  return SetText(object, &ZMLAppStatLogHeader::hostName, kHostName, text);
}
int ZMLsetAppStatLogPackageName(ZMLObject* object, const char* text) {
  return SetText(object, &ZMLAppStatLogHeader::packageName, kPackageName, text);
}
int ZMLsetAppStatLogText(ZMLObject* object, const char* text) {
  return SetText(object, &ZMLAppStatLogHeader::text, kText, text);
}
int ZMLsetAppStatLogInfoData(ZMLObject* object, const char* text) {
  return SetText(object, &ZMLAppStatLogHeader::infoData, kInfoData, text);
}
int ZMLsetAppStatLogInfoCode(ZMLObject* object, const char* text) {
  return SetText(object, &ZMLAppStatLogHeader::infoCode, kInfoCode, text);
}
int ZMLsetAppStatLogInfoText(ZMLObject* object, const char* text) {
  return SetText(object, &ZMLAppStatLogHeader::infoText, kInfoText, text);
}
int ZMLsetAppStatLogInfo(ZMLObject* object, const char* text) {
  // kInfo's maximum counts characters and the header keeps Latin-1 at one byte each, so a
  // 255-character text passes the descriptor check.
  return SetText(object, &ZMLAppStatLogHeader::info, kInfo, text);
}

int ZMLsetAppStatLogLevel(ZMLObject* object, int32_t level) {
  return SetNumber(object, &ZMLAppStatLogHeader::level, kLevel, level);
}
int ZMLsetAppStatLogCode(ZMLObject* object, int32_t code) {
  return SetNumber(object, &ZMLAppStatLogHeader::code, kCode, code);
}
int ZMLsetAppStatLogInfoType(ZMLObject* object, int32_t type) {
  return SetNumber(object, &ZMLAppStatLogHeader::infoType, kInfoType, type);
}

int ZMLsetAppStatLogPersistent(ZMLObject* object, int32_t persistent) {
  ZMLAppStatLogHeader* header = Header(object);
  if (!header) return 0;
  // Any non-zero value is stored as 1. The result is the stored flag, so setting 0 returns 0, as a
  // null object does.
  header->persistent = persistent != 0 ? 1 : 0;
  return header->persistent;
}

int ZMLgetAppStatLogInfo(ZMLObject* object, const char** info) {
  ZMLAppStatLogHeader* header = Header(object);
  // An empty info is reported as missing with 0, and *info is not touched.
  if (!header || !info || header->info[0] == '\0') return 0;
  *info = header->info;
  return 1;
}

int ZMLgetAppStatLogLevel(ZMLObject* object, int32_t* level) {
  ZMLAppStatLogHeader* header = Header(object);
  // While level holds the marker 255, 0 is returned and *level is left as it was.
  if (!header || !level || header->level == kLevelUnset) return 0;
  *level = header->level;
  return 1;
}
