#pragma once
// The ZFW delivery part of every message: the request (reference id,
// destination, original sender, answer address, excluded addresses, forwarding
// history, wanted delivery answers, delivery requirements) and the response
// (the request it answers and a delivery status), read from received text and
// written to a libxml2 document.
//
// Objects are opaque handles; every function checks the handle's tag and fails
// (0 or null) for a null or foreign object. Getters return 1 and the value
// (texts as pointers into the object) or 0; text getters fail on an empty text,
// number getters on an unset (-1) value. Texts are Latin-1 in memory.
#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>

#include "zlb_util/zfw_msgdoc.h"

struct ZFWRequestObj;
struct ZFWResponseObj;

constexpr size_t kZfwRefIdSize = 21;
constexpr int kZfwMaxListEntries = 100;
constexpr int kZfwMaxCodes = 10;

// Logging of a request.
enum : int32_t {
  kZfwLoggingNotWritten = 0,
  kZfwLoggingNone = 1,
  kZfwLoggingTrace = 2,
  kZfwLoggingOnlyOnSuccess = 3,
  kZfwLoggingOther = 4,  // a received text outside the three; cannot be written
};

// DelivStat type of a response.
enum : int32_t {
  kZfwTypeAcceptance = 0,
  kZfwTypeTrying = 1,
  kZfwTypeCompletion = 2,
  kZfwTypeRedirection = 3,
  kZfwTypeAvailability = 4,
  kZfwTypeDelivReceipt = 5,
  kZfwTypeNone = 6,
  kZfwTypeUnset = 7,
};

// Writes a new reference id (at most 20 characters) into buffer (at least
// kZfwRefIdSize bytes) and returns it. Safe from any thread.
char* ZFWmakeRefId(char* buffer);
// Nonzero when the text is not null.
int ZFWcheckText(const char* text);
// 1 when the text's ZFW start tag carries "response" before its '>'.
int ZFWisResponseText(const char* text);

// ---- Requests ----
ZFWRequestObj* ZFWcreateRequestObj(const char* destAddr, const char* origSender);
ZFWRequestObj* ZFWcopyRequestObj(const ZFWRequestObj* obj);
ZFWRequestObj* ZFWcreateRequestOnRecObj(const char* text);
xmlDocPtr ZFWcreateRequestProt(const ZFWRequestObj* obj);
int ZFWdestroyRequestObj(ZFWRequestObj** obj);

int ZFWgetRequestLogId(const ZFWRequestObj* obj, const char** out);
int ZFWsetRequestLogId(ZFWRequestObj* obj, const char* text);
int ZFWgetRequestRefId(const ZFWRequestObj* obj, const char** out);
int ZFWsetRequestRefId(ZFWRequestObj* obj, const char* text);
int ZFWgetRequestDestAddr(const ZFWRequestObj* obj, const char** out);
int ZFWsetRequestDestAddr(ZFWRequestObj* obj, const char* text);
int ZFWgetRequestDestUser(const ZFWRequestObj* obj, const char** out);
int ZFWsetRequestDestUser(ZFWRequestObj* obj, const char* text);
int ZFWgetRequestDestCallId(const ZFWRequestObj* obj, const char** out);
int ZFWsetRequestDestCallId(ZFWRequestObj* obj, const char* text);
int ZFWsetRequestDestValidated(ZFWRequestObj* obj, const char* text);
int ZFWgetRequestOrigSender(const ZFWRequestObj* obj, const char** out);
int ZFWsetRequestOrigSender(ZFWRequestObj* obj, const char* text);
int ZFWgetRequestOrigUser(const ZFWRequestObj* obj, const char** out);
int ZFWsetRequestOrigUser(ZFWRequestObj* obj, const char* text);
int ZFWgetRequestOrigCallId(const ZFWRequestObj* obj, const char** out);
int ZFWsetRequestOrigCallId(ZFWRequestObj* obj, const char* text);
int ZFWsetRequestOrigValidated(ZFWRequestObj* obj, const char* text);
int ZFWgetRequestRespAddr(const ZFWRequestObj* obj, const char** out);
int ZFWsetRequestRespAddr(ZFWRequestObj* obj, const char* text);

// DelivSupp flags: the getters always succeed; setters store 1 for exactly 1, else 0.
int ZFWgetRequestAcceptance(const ZFWRequestObj* obj, int32_t* out);
int ZFWgetRequestTrying(const ZFWRequestObj* obj, int32_t* out);
int ZFWgetRequestCompletion(const ZFWRequestObj* obj, int32_t* out);
int ZFWsetRequestAcceptance(ZFWRequestObj* obj, int32_t flag);
int ZFWsetRequestTrying(ZFWRequestObj* obj, int32_t flag);
int ZFWsetRequestCompletion(ZFWRequestObj* obj, int32_t flag);
int ZFWsetRequestAvailability(ZFWRequestObj* obj, int32_t flag);
int ZFWsetRequestRedirection(ZFWRequestObj* obj, int32_t flag);
int ZFWsetRequestDelivReceipt(ZFWRequestObj* obj, int32_t flag);

// DelivReq values: an out-of-range value stores -1 (unset) and returns 0.
int ZFWgetRequestPriority(const ZFWRequestObj* obj, int32_t* out);
int ZFWsetRequestPriority(ZFWRequestObj* obj, int32_t value);
int ZFWsetRequestTTL(ZFWRequestObj* obj, int32_t value);
int ZFWsetRequestDomainRange(ZFWRequestObj* obj, int32_t value);
int ZFWsetRequestRedirCount(ZFWRequestObj* obj, int32_t value);
int ZFWsetRequestNotToAbsent(ZFWRequestObj* obj, int32_t flag);

// Logging: both always succeed; the setter stores any value.
int ZFWgetRequestLogging(const ZFWRequestObj* obj, int32_t* out);
int ZFWsetRequestLogging(ZFWRequestObj* obj, int32_t value);

// List entries are numbered from 1. A setter writes entry n when it exists,
// appends when the list has n - 1 entries (0 appends after the last), and fails
// beyond that, above 100, or on a list that already has 100 entries.
int ZFWgetRequestExclAddr(const ZFWRequestObj* obj, const char** out, int number);
int ZFWsetRequestExclAddr(ZFWRequestObj* obj, const char* text, int number);
int ZFWgetRequestHistoryCount(const ZFWRequestObj* obj, int32_t* count);
// History getters return the field even when it is empty or unset.
int ZFWgetRequestHistoryDestAddr(const ZFWRequestObj* obj, const char** out, int number);
int ZFWgetRequestHistoryUser(const ZFWRequestObj* obj, const char** out, int number);
int ZFWgetRequestHistoryCallId(const ZFWRequestObj* obj, const char** out, int number);
int ZFWgetRequestHistoryTime(const ZFWRequestObj* obj, const char** out, int number);
int ZFWgetRequestHistoryStatus(const ZFWRequestObj* obj, int32_t* out, int number);
int ZFWsetRequestHistoryDestAddr(ZFWRequestObj* obj, const char* text, int number);
int ZFWsetRequestHistoryUser(ZFWRequestObj* obj, const char* text, int number);
int ZFWsetRequestHistoryCallId(ZFWRequestObj* obj, const char* text, int number);
int ZFWsetRequestHistoryTime(ZFWRequestObj* obj, const char* text, int number);
// Fails without storing for a status outside 0 to 999.
int ZFWsetRequestHistoryStatus(ZFWRequestObj* obj, int32_t value, int number);

// ---- Responses ----
ZFWResponseObj* ZFWcreateResponseObj(const char* destAddr, const char* origSender);
ZFWResponseObj* ZFWcopyResponseObj(const ZFWResponseObj* obj);
ZFWResponseObj* ZFWcreateResponseOnRecObj(const char* text);
xmlDocPtr ZFWcreateResponseProt(const ZFWResponseObj* obj);
int ZFWdestroyResponseObj(ZFWResponseObj** obj);

int ZFWgetResponseRefId(const ZFWResponseObj* obj, const char** out);
int ZFWsetResponseRefId(ZFWResponseObj* obj, const char* text);
int ZFWgetResponseDestAddr(const ZFWResponseObj* obj, const char** out);
int ZFWsetResponseDestAddr(ZFWResponseObj* obj, const char* text);
int ZFWgetResponseOrigSender(const ZFWResponseObj* obj, const char** out);
int ZFWsetResponseOrigSender(ZFWResponseObj* obj, const char* text);
int ZFWsetResponseStatAddr(ZFWResponseObj* obj, const char* text);
// Fails only for the unset type 7; the setter stores any value.
int ZFWgetResponseStatType(const ZFWResponseObj* obj, int32_t* out);
int ZFWsetResponseStatType(ZFWResponseObj* obj, int32_t type);
// The first code.
int ZFWgetResponseCode(const ZFWResponseObj* obj, int32_t* out);
int ZFWsetResponseCode(ZFWResponseObj* obj, int32_t code);
int ZFWsetResponseStatText(ZFWResponseObj* obj, const char* text);
int ZFWsetResponseOldAddr(ZFWResponseObj* obj, const char* text, int number);

namespace qvn::zfw::testing {
// Sets the reference-id base and the next counter value, as if the process had
// been running; a base of 0 makes the next id take the tick count again.
void SetRefIdState(unsigned long base, uint32_t counter);
}  // namespace qvn::zfw::testing
