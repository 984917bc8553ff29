/*
 * Carries one optional status number in the application-status response, with -1 meaning unset
 * throughout. Creation, reading and the setter store -1 whenever there is no valid value, and
 * writing then omits the element. The shared payload helpers do the parsing, envelope and
 * serialisation, calling the read and write functions here for the body.
 */
#include "zml_data/zml_appStatusResponse.h"

#include <cstring>

#include "loggfunc/loggfunc.h"
#include "zml_data/libxml_util.h"
#include "zml_data/zml_payload.h"

namespace {

constexpr const char kObjectName[] = "appStatusResp";
constexpr int32_t kUnset = -1;

// The 0 and 999 here match the range that ZMLsetAppStatus accepts.
const ContentDescriptor kAppStatus = {kXmlSigned, 0, 999, kUnset, kUnset, 0, "AppStatus"};

ZMLAppStatusResponseHeader* Header(ZMLObject* object) {
  return ZMLpayloadHeader<ZMLAppStatusResponseHeader>(object, kZMLAppStatusResponseTag);
}

}  // namespace

ZMLObject* ZMLcreateAppStatusResponseObj() {
  ZMLObject* object = ZMLnewPayloadObj(kZMLAppStatusResponseTag,
                                       sizeof(ZMLAppStatusResponseHeader), kObjectName);
  // The zero left by calloc would be a valid status, so unset is stored explicitly.
  if (object) Header(object)->appStatus = kUnset;
  return object;
}

ZMLObject* ZMLcreateAppStatusResponseOnRecObj(const char* text, int keepText,
                                              xmlDocPtr* document) {
  return ZMLreadPayload(ZMLcreateAppStatusResponseObj(), kZMLAppStatusResponseTag, text,
                        keepText, document, &ZMLreadAppStatusResponse);
}

int ZMLreadAppStatusResponse(ZMLObject* object, xmlNodePtr root) {
  ZMLAppStatusResponseHeader* header = Header(object);
  if (!header || !root) return 0;
  std::strncpy(header->common.objectName, kObjectName, sizeof header->common.objectName - 1);
  ZMLreadEnvelope(object, root->doc);
  // Reset first so that a document without the element leaves the status unset rather than keeping
  // an earlier value.
  header->appStatus = kUnset;
  int32_t value = kUnset;
  // Result 0 fails the whole read; 1 stores the value; any other result leaves the status unset
  // and the read still succeeds.
  const int result = XMLreadNumberElement(root, &kAppStatus, &value);
  if (result == 0) return 0;
  if (result == 1) header->appStatus = value;
  return 1;
}

int ZMLwriteAppStatusResponse(ZMLObject* object, xmlNodePtr root) {
  ZMLAppStatusResponseHeader* header = Header(object);
  if (!header || !root) return 0;
  // An unset status means no element is written, which is not an error.
  if (header->appStatus == kUnset) return 1;
  if (!XMLwriteNumberElement(root, &kAppStatus, header->appStatus)) {
    QVN_LIBLOG(kLogDebug, kLogMaskLibrary, "Error in content: %s", kAppStatus.name);
    return 0;
  }
  return 1;
}

char* ZMLcreateAppStatusResponseProt(ZMLObject* object, xmlDocPtr* document) {
  return ZMLwritePayload(object, kZMLAppStatusResponseTag, kZMLAppStatusResponseClass, document,
                         &ZMLwriteAppStatusResponse);
}

int ZMLdestroyAppStatusResponseProt(char** text) { return ZMLfreeText(text); }

int ZMLdestroyAppStatusResponseObj(ZMLObject** object) {
  return ZMLfreePayloadObj(object, kZMLAppStatusResponseTag);
}

int ZMLsetAppStatus(ZMLObject* object, int32_t status) {
  ZMLAppStatusResponseHeader* header = Header(object);
  if (!header) return 0;
  const bool valid = XMLinRange(status, 0, 999);
  header->appStatus = valid ? status : kUnset;
  return valid ? 1 : 0;
}
