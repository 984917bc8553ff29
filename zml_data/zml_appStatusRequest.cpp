/*
 * Builds, parses, writes and frees the bodiless application-status request through the shared
 * payload helpers, so its functions only supply the tag, the header size, the object name and the
 * body callbacks. Reading restores the object name and the envelope; writing adds nothing after
 * the envelope.
 */
#include "zml_data/zml_appStatusRequest.h"

#include <cstring>

#include "zml_data/zml_payload.h"

namespace {

constexpr const char kObjectName[] = "appStatusReq";

// The request has no body, so there is nothing that can fail.
int WriteNoBody(ZMLObject*, xmlNodePtr) { return 1; }

}  // namespace

ZMLObject* ZMLcreateAppStatusRequestObj() {
  return ZMLnewPayloadObj(kZMLAppStatusRequestTag, sizeof(ZMLAppStatusRequestHeader),
                          kObjectName);
}

ZMLObject* ZMLcreateAppStatusRequestOnRecObj(const char* text, int keepText,
                                             xmlDocPtr* document) {
  // The new object goes straight into ZMLreadPayload, which destroys it and returns null on any
  // failure, including a null object from a failed allocation.
  return ZMLreadPayload(ZMLcreateAppStatusRequestObj(), kZMLAppStatusRequestTag, text, keepText,
                        document, &ZMLreadAppStatusRequest);
}

int ZMLreadAppStatusRequest(ZMLObject* object, xmlNodePtr root) {
  auto* header = ZMLpayloadHeader<ZMLAppStatusRequestHeader>(object, kZMLAppStatusRequestTag);
  if (!header || !root) return 0;
  // strncpy leaves the last byte of objectName untouched, so its terminator comes from the zeroed
  // header of creation.
  std::strncpy(header->common.objectName, kObjectName, sizeof header->common.objectName - 1);
  ZMLreadEnvelope(object, root->doc);
  return 1;
}

char* ZMLcreateAppStatusRequestProt(ZMLObject* object, xmlDocPtr* document) {
  return ZMLwritePayload(object, kZMLAppStatusRequestTag, kZMLAppStatusRequestClass, document,
                         &WriteNoBody);
}

int ZMLdestroyAppStatusRequestProt(char** text) { return ZMLfreeText(text); }

int ZMLdestroyAppStatusRequestObj(ZMLObject** object) {
  return ZMLfreePayloadObj(object, kZMLAppStatusRequestTag);
}
