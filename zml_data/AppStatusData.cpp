/*
 * Wraps three application-status payloads, each owning one procedural ZML payload object in
 * m_pZmlObject. The object is created in the constructor or from received text, replaced by
 * convertFromZML and destroyed in the destructor. ToString goes through one shared helper that
 * copies the library's written text and then frees it. Body reading and writing delegate to the
 * library, with a result of 1 meaning success. The request can only be built from received text
 * and writes no body of its own; the log type adds typed setters and getters.
 */
#include "zml_data/AppStatusData.h"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>

#include "loggfunc/loggfunc.h"
#include "zml_data/zml_appStatusLog.h"
#include "zml_data/zml_appStatusRequest.h"
#include "zml_data/zml_appStatusResponse.h"

namespace vlCommonClasses {

namespace {

using CreateText = char* (*)(ZMLObject*, xmlDocPtr*);
using DestroyText = int (*)(char**);

// The written payload, or "" (with the writer's name in the log) when the
// object cannot be written.
std::string WrittenText(ZMLObject* object, CreateText create, const char* createName,
                        DestroyText destroy, const char* destroyName) {
  // No document is wanted back, so the output argument is null.
  char* text = create(object, nullptr);
  if (!text) {
    QVN_LOG(kLogDebug, kLogMaskService, "%s", createName);
    return "";
  }
  // Copied before destroy, because destroy frees the library's text.
  std::string copy = text;
  // A failed free is logged at error level, but the copy is still returned.
  if (!destroy(&text)) QVN_LOG(kLogError, 0, "%s", destroyName);
  return copy;
}

}  // namespace

// ---- Request ----

CAppStatusRequestData::CAppStatusRequestData(const std::string& text, bool keepText) {
  // A text that does not parse throws, so no request exists without a payload.
  if (!convertFromZML(text, keepText)) throw std::runtime_error("convertFromZML()");
}

CAppStatusRequestData::~CAppStatusRequestData() { ZMLdestroyAppStatusRequestObj(&m_pZmlObject); }

bool CAppStatusRequestData::IsClass(const std::string& className) {
  return className == kZMLAppStatusRequestClass;
}

bool CAppStatusRequestData::convertFromZML(const std::string& text, bool keepText) {
  // The old payload is destroyed first, so a failed parse leaves no payload rather than the
  // previous one. The same holds in the other convertFromZML methods.
  ZMLdestroyAppStatusRequestObj(&m_pZmlObject);
  m_pZmlObject = ZMLcreateAppStatusRequestOnRecObj(text.c_str(), keepText, nullptr);
  return m_pZmlObject != nullptr;
}

std::string CAppStatusRequestData::ToString() const {
  return WrittenText(m_pZmlObject, &ZMLcreateAppStatusRequestProt,
                     "ZMLcreateAppStatusRequestProt()", &ZMLdestroyAppStatusRequestProt,
                     "ZMLdestroyAppStatusRequestProt()");
}

bool CAppStatusRequestData::ReadBodyNode(xmlNodePtr element) {
  return ZMLreadAppStatusRequest(m_pZmlObject, element) == 1;
}

// The request has no body of its own to write; returning true lets writing the enclosing message
// go on.
bool CAppStatusRequestData::WriteBodyNode(xmlNodePtr) const { return true; }

// ---- Response ----

CAppStatusResponseData::CAppStatusResponseData() {
  m_pZmlObject = ZMLcreateAppStatusResponseObj();
}

CAppStatusResponseData::~CAppStatusResponseData() {
  ZMLdestroyAppStatusResponseObj(&m_pZmlObject);
}

bool CAppStatusResponseData::convertFromZML(const std::string& text, bool keepText) {
  ZMLdestroyAppStatusResponseObj(&m_pZmlObject);
  m_pZmlObject = ZMLcreateAppStatusResponseOnRecObj(text.c_str(), keepText, nullptr);
  return m_pZmlObject != nullptr;
}

std::string CAppStatusResponseData::ToString() const {
  return WrittenText(m_pZmlObject, &ZMLcreateAppStatusResponseProt,
                     "ZMLcreateAppStatusResponseProt()", &ZMLdestroyAppStatusResponseProt,
                     "ZMLdestroyAppStatusResponseProt()");
}

bool CAppStatusResponseData::ReadBodyNode(xmlNodePtr element) {
  return ZMLreadAppStatusResponse(m_pZmlObject, element) == 1;
}

bool CAppStatusResponseData::WriteBodyNode(xmlNodePtr element) const {
  return ZMLwriteAppStatusResponse(m_pZmlObject, element) == 1;
}

bool CAppStatusResponseData::SetAppStatus(int status) {
  return ZMLsetAppStatus(m_pZmlObject, status) == 1;
}

// ---- Log ----

CAppStatusLogData::CAppStatusLogData() { m_pZmlObject = ZMLcreateAppStatLogObj(); }

CAppStatusLogData::~CAppStatusLogData() { ZMLdestroyAppStatLogObj(&m_pZmlObject); }

bool CAppStatusLogData::convertFromZML(const std::string& text, bool keepText) {
  ZMLdestroyAppStatLogObj(&m_pZmlObject);
  // A text that is not a ZML message returns false after the old payload has been destroyed.
  if (!ZMLisMessage(text.c_str())) return false;
  m_pZmlObject = ZMLcreateAppStatLogOnRecObj(text.c_str(), keepText, nullptr);
  return m_pZmlObject != nullptr;
}

std::string CAppStatusLogData::ToString() const {
  return WrittenText(m_pZmlObject, &ZMLcreateAppStatLogProt, "ZMLcreateAppStatLogProt()",
                     &ZMLdestroyAppStatLogProt, "ZMLdestroyAppStatLogProt()");
}

bool CAppStatusLogData::ReadBodyNode(xmlNodePtr element) {
  return ZMLreadAppStatLog(m_pZmlObject, element) == 1;
}

bool CAppStatusLogData::WriteBodyNode(xmlNodePtr element) const {
  return ZMLwriteAppStatLog(m_pZmlObject, element) == 1;
}

bool CAppStatusLogData::SetCode(int code) {
  if (!ZMLsetAppStatLogCode(m_pZmlObject, code)) return false;
  // The text is set only after the code is accepted. It becomes the library's name for that code.
  return ZMLsetAppStatLogText(m_pZmlObject, ZMLcodeText(code)) == 1;
}

bool CAppStatusLogData::SetLevel(int level) { return ZMLsetAppStatLogLevel(m_pZmlObject, level) == 1; }

bool CAppStatusLogData::SetText(const std::string& text) {
  return ZMLsetAppStatLogText(m_pZmlObject, text.c_str()) == 1;
}

bool CAppStatusLogData::SetInfo(const char* format, ...) {
  if (!format) return false;
  char info[256];
  va_list args;
  va_start(args, format);
  // The output is cut to fit the 256-byte buffer; an encoding error leaves it empty.
  if (std::vsnprintf(info, sizeof info, format, args) < 0) info[0] = '\0';
  va_end(args);
  // An empty result clears the info, as the setter does with any text out of bounds.
  return ZMLsetAppStatLogInfo(m_pZmlObject, info) == 1;
}

std::string CAppStatusLogData::GetInfo() const {
  const char* info = nullptr;
  // An empty string when the getter fails, so no string is built from a null pointer.
  return ZMLgetAppStatLogInfo(m_pZmlObject, &info) ? info : "";
}

int CAppStatusLogData::GetLevel() const {
  int32_t level = 0;
  // The default of 3 applies whenever the getter fails.
  return ZMLgetAppStatLogLevel(m_pZmlObject, &level) ? level : 3;
}

}  // namespace vlCommonClasses
