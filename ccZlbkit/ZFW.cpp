/*
 * Wraps the ZFW codec's request and response objects, each wrapper owning one codec object that is
 * duplicated on copy and destroyed with it. Getters turn the codec's out-parameters into strings,
 * parsed addresses or flags through small helpers that yield empty or false when the codec fails
 * or hands back null. ToXml asks the codec for a document and Serialise merges in the other
 * elements of the kept text before producing the text. FromReceived swaps in a new codec object
 * only after the text decoded, and PrepareResponse and PrepareBlock carry a request's reply
 * address into a response and then into a transport block.
 */
#include "ccZlbkit/ZFW.h"
#include "zml_data/libxml_util.h"

#include <libxml/parser.h>

#include <climits>
#include <cstring>
#include <utility>

#include "common/Clock.h"
#include "loggfunc/loggfunc.h"
#include "zlb_util/status_codes.h"

namespace vlCommonClasses {

namespace {

// The codec elements of each kind; a kept text's own copies of these are
// dropped so the codec's current values are written once.
const char* const kRequestElements[] = {"RefId",   "DestAddr", "OrigSender", "DelivSupp",
                                        "DelivReq", "History",  "Logging",    "RespAddr",
                                        nullptr};
const char* const kResponseElements[] = {"RefId", "DestAddr", "OrigSender", "DelivStat", nullptr};

// A response code and its fixed text, for the response types whose codes are not ZFW status codes.
struct StatusText {
  int code;
  const char* text;
};

// Codes not listed here read as "Unknown status".
const StatusText kAvailabilityTexts[] = {
    {200, "Present"},       {400, "General absent"}, {401, "Do not disturb"},
    {402, "Manual absent"}, {403, "In meeting"},     {404, "In storage rack"},
};

const StatusText kRedirectionTexts[] = {
    {200, "No diversion"},
    {400, "General diversion"},
    {401, "Always diversion"},
    {410, "Is absent"},
};

constexpr const char* kUnknownStatus = "Unknown status";

// Linear scan with the first matching code winning; an unlisted code such as 405 gives
// kUnknownStatus.
template <size_t N>
const char* LookUp(const StatusText (&table)[N], int code) {
  for (const StatusText& entry : table)
    if (entry.code == code) return entry.text;
  return kUnknownStatus;
}

// A failed get and a successful get with a null text both give an empty string, so callers cannot
// tell an absent field from an empty one.
template <typename Obj>
std::string TextOf(int (*getter)(const Obj*, const char**), const Obj* object) {
  const char* out = nullptr;
  return getter(object, &out) && out ? std::string(out) : std::string();
}

template <typename Obj>
std::string NumberedTextOf(int (*getter)(const Obj*, const char**, int), const Obj* object,
                           int number) {
  const char* out = nullptr;
  return getter(object, &out, number) && out ? std::string(out) : std::string();
}

// False when the get fails, hands back null, or the text does not parse as an address.
template <typename Obj>
bool AddressOf(int (*getter)(const Obj*, const char**), const Obj* object, CZfwAddress& address) {
  const char* out = nullptr;
  if (!getter(object, &out) || !out) return false;
  return address.Parse(out);
}

template <typename Obj>
bool NumberedAddressOf(int (*getter)(const Obj*, const char**, int), const Obj* object,
                       CZfwAddress& address, int number) {
  const char* out = nullptr;
  if (!getter(object, &out, number) || !out) return false;
  return address.Parse(out);
}

// Only the value 1 counts as set, matching the setters below that always write 1; 0, any other
// value or a failed get reads as false.
bool FlagOf(int (*getter)(const ZFWRequestObj*, int32_t*), const ZFWRequestObj* object) {
  int32_t flag = 0;
  return getter(object, &flag) && flag == 1;
}

// Searches direct children only and returns the first element of that name; nested elements and
// later duplicates are not found.
xmlNodePtr FirstChildElement(xmlNodePtr parent, const char* name) {
  for (xmlNodePtr child = parent->children; child; child = child->next)
    if (child->type == XML_ELEMENT_NODE &&
        xmlStrEqual(child->name, reinterpret_cast<const xmlChar*>(name)))
      return child;
  return nullptr;
}

}  // namespace

// Every path ends by handing the codec document to XMLtakeDocumentText; the kept text only adds
// children to its root.
std::string CZFW::Serialise(xmlDocPtr document, const char* const* ownNames) const {
  xmlNodePtr root = xmlDocGetRootElement(document);
  // The kept text is merged only when the codec document has a root and the text is non-empty and
  // short enough for xmlReadMemory's int length.
  if (root && !m_keptText.empty() && m_keptText.size() <= static_cast<size_t>(INT_MAX)) {
    // XML_PARSE_NONET stops any network fetch and the other flags silence libxml's reports; an
    // unreadable kept text is skipped and the codec document is written alone.
    xmlDocPtr kept = xmlReadMemory(m_keptText.data(), static_cast<int>(m_keptText.size()), nullptr,
                                   nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    xmlNodePtr keptRoot = kept ? xmlDocGetRootElement(kept) : nullptr;
    if (keptRoot) {
      // Only the first element of each codec name is removed from the kept copy; with two RefId
      // elements in the kept text, the second survives and is copied after the codec's own.
      for (const char* const* name = ownNames; *name; ++name) {
        if (xmlNodePtr own = FirstChildElement(keptRoot, *name)) {
          xmlUnlinkNode(own);
          xmlFreeNode(own);
        }
      }
      // Every remaining child, including text and comment nodes, is deep-copied into the codec
      // document and appended after the codec's own elements.
      for (xmlNodePtr child = keptRoot->children; child; child = child->next) {
        xmlNodePtr copy = xmlDocCopyNode(child, document, 1);
        // A text node may be merged into the one before it; only a refused copy is freed here.
        if (copy && !xmlAddChild(root, copy)) xmlFreeNode(copy);
      }
    }
    // The parsed kept document is freed whether or not it had a root; the copies already belong to
    // the codec document.
    if (kept) xmlFreeDoc(kept);
  }
  return XMLtakeDocumentText(document);
}

// ---- Requests ----

CZFWRequest::CZFWRequest() : m_object(ZFWcreateRequestObj(nullptr, nullptr)), m_timeStamp(GetElapsedTick()) {}

// Each copy gets its own codec object so both destructors can free theirs; the time stamp is
// carried over, not renewed.
CZFWRequest::CZFWRequest(const CZFWRequest& other)
    : CZFW(other), m_object(ZFWcopyRequestObj(other.m_object)), m_timeStamp(other.m_timeStamp) {}

// The old codec object ends up in the temporary and is destroyed when it leaves scope.
CZFWRequest& CZFWRequest::operator=(const CZFWRequest& other) {
  if (this != &other) {
    CZFWRequest copy(other);
    std::swap(m_object, copy.m_object);
    m_keptText = std::move(copy.m_keptText);
    m_timeStamp = copy.m_timeStamp;
  }
  return *this;
}

CZFWRequest::~CZFWRequest() {
  if (m_object) ZFWdestroyRequestObj(&m_object);
}

// Empty text when the codec cannot build its document; the failure is logged at debug level.
std::string CZFWRequest::ToXml() {
  xmlDocPtr document = ZFWcreateRequestProt(m_object);
  if (!document) {
    QVN_LOG(kLogDebug, kLogMaskService, "Could not create ZFW request prot");
    return std::string();
  }
  return Serialise(document, kRequestElements);
}

bool CZFWRequest::FromReceived(const std::string& text) {
  // Text the codec identifies as a response is refused, so a response is never decoded as a
  // request.
  if (text.empty() || ZFWisResponseText(text.c_str())) return false;
  ZFWRequestObj* received = ZFWcreateRequestOnRecObj(text.c_str());
  if (!received) {
    QVN_LOG(kLogDebug, kLogMaskService, "ZFWcreateRequestOnRecObj()");
    return false;
  }
  // The previous object is freed only after the new one decoded, so a failed decode leaves the
  // request as it was; a failed free is logged but the new object is still taken.
  if (m_object && !ZFWdestroyRequestObj(&m_object))
    QVN_LOG(kLogError, 0, "Could not free the previous ZFW request object");
  m_object = received;
  // A received request is stamped at decode time, as a new one is at construction.
  m_timeStamp = GetElapsedTick();
  return true;
}

bool CZFWRequest::SetDestAddr(const CZfwAddress& address) {
  return ZFWsetRequestDestAddr(m_object, address.ToString().c_str()) != 0;
}
bool CZFWRequest::GetDestAddr(CZfwAddress& address) {
  return AddressOf(ZFWgetRequestDestAddr, m_object, address);
}
bool CZFWRequest::SetOrigSender(const CZfwAddress& address) {
  return ZFWsetRequestOrigSender(m_object, address.ToString().c_str()) != 0;
}
bool CZFWRequest::GetOrigSender(CZfwAddress& address) {
  return AddressOf(ZFWgetRequestOrigSender, m_object, address);
}
bool CZFWRequest::SetRefId(const std::string& refId) {
  return ZFWsetRequestRefId(m_object, refId.c_str()) != 0;
}
std::string CZFWRequest::GetRefId() { return TextOf(ZFWgetRequestRefId, m_object); }

bool CZFWRequest::AsksAcceptance() { return FlagOf(ZFWgetRequestAcceptance, m_object); }
bool CZFWRequest::AsksTrying() { return FlagOf(ZFWgetRequestTrying, m_object); }
bool CZFWRequest::AsksCompletion() { return FlagOf(ZFWgetRequestCompletion, m_object); }
bool CZFWRequest::SetAcceptance() { return ZFWsetRequestAcceptance(m_object, 1) != 0; }
bool CZFWRequest::SetTrying() { return ZFWsetRequestTrying(m_object, 1) != 0; }
bool CZFWRequest::SetCompletion() { return ZFWsetRequestCompletion(m_object, 1) != 0; }
bool CZFWRequest::SetAvailability() { return ZFWsetRequestAvailability(m_object, 1) != 0; }
bool CZFWRequest::SetDelivReceipt() { return ZFWsetRequestDelivReceipt(m_object, 1) != 0; }
bool CZFWRequest::SetRedirection() { return ZFWsetRequestRedirection(m_object, 1) != 0; }
bool CZFWRequest::SetNotToAbsent() { return ZFWsetRequestNotToAbsent(m_object, 1) != 0; }

// 3 only when the codec has no priority; a stored 0 comes back as 0.
int CZFWRequest::GetPriority() {
  int32_t priority = 0;
  return ZFWgetRequestPriority(m_object, &priority) ? priority : 3;
}
bool CZFWRequest::SetPriority(int priority) {
  return ZFWsetRequestPriority(m_object, priority) != 0;
}
bool CZFWRequest::SetRedirCount(int count) { return ZFWsetRequestRedirCount(m_object, count) != 0; }
bool CZFWRequest::SetTTL(int ttl) { return ZFWsetRequestTTL(m_object, ttl) != 0; }

std::string CZFWRequest::GetDestCallId() { return TextOf(ZFWgetRequestDestCallId, m_object); }
bool CZFWRequest::SetDestCallId(const std::string& callId) {
  return ZFWsetRequestDestCallId(m_object, callId.c_str()) != 0;
}
std::string CZFWRequest::GetDestUser() { return TextOf(ZFWgetRequestDestUser, m_object); }
bool CZFWRequest::SetDestUser(const std::string& user) {
  return ZFWsetRequestDestUser(m_object, user.c_str()) != 0;
}
bool CZFWRequest::SetDestValidated(bool validated) {
  // The codec stores the flag as the text "yes" or "no".
  return ZFWsetRequestDestValidated(m_object, validated ? "yes" : "no") != 0;
}
std::string CZFWRequest::GetOrigCallId() { return TextOf(ZFWgetRequestOrigCallId, m_object); }
bool CZFWRequest::SetOrigCallId(const std::string& callId) {
  return ZFWsetRequestOrigCallId(m_object, callId.c_str()) != 0;
}
std::string CZFWRequest::GetOrigUser() { return TextOf(ZFWgetRequestOrigUser, m_object); }
bool CZFWRequest::SetOrigUser(const std::string& user) {
  return ZFWsetRequestOrigUser(m_object, user.c_str()) != 0;
}
bool CZFWRequest::SetOrigValidated(bool validated) {
  return ZFWsetRequestOrigValidated(m_object, validated ? "yes" : "no") != 0;
}

bool CZFWRequest::GetRespAddr(CZfwAddress& address) {
  return AddressOf(ZFWgetRequestRespAddr, m_object, address);
}
bool CZFWRequest::SetRespAddr(const CZfwAddress& address) {
  return ZFWsetRequestRespAddr(m_object, address.ToString().c_str()) != 0;
}
// Entries are numbered from 1; IsExcludedDestination stops at the first number for which this is
// false.
bool CZFWRequest::GetExclAddr(CZfwAddress& address, int number) {
  return NumberedAddressOf(ZFWgetRequestExclAddr, m_object, address, number);
}
bool CZFWRequest::SetExclAddr(const CZfwAddress& address, int number) {
  return ZFWsetRequestExclAddr(m_object, address.ToString().c_str(), number) != 0;
}

bool CZFWRequest::GetHistoryDestAddr(CZfwAddress& address, int number) {
  return NumberedAddressOf(ZFWgetRequestHistoryDestAddr, m_object, address, number);
}
bool CZFWRequest::SetHistoryDestAddr(const CZfwAddress& address, int number) {
  return ZFWsetRequestHistoryDestAddr(m_object, address.ToString().c_str(), number) != 0;
}
std::string CZFWRequest::GetHistoryCallId(int number) {
  return NumberedTextOf(ZFWgetRequestHistoryCallId, m_object, number);
}
bool CZFWRequest::SetHistoryCallId(const std::string& callId, int number) {
  return ZFWsetRequestHistoryCallId(m_object, callId.c_str(), number) != 0;
}
std::string CZFWRequest::GetHistoryUser(int number) {
  return NumberedTextOf(ZFWgetRequestHistoryUser, m_object, number);
}
bool CZFWRequest::SetHistoryUser(const std::string& user, int number) {
  return ZFWsetRequestHistoryUser(m_object, user.c_str(), number) != 0;
}
std::string CZFWRequest::GetHistoryTime(int number) {
  return NumberedTextOf(ZFWgetRequestHistoryTime, m_object, number);
}
bool CZFWRequest::SetHistoryTime(const std::string& time, int number) {
  return ZFWsetRequestHistoryTime(m_object, time.c_str(), number) != 0;
}
int CZFWRequest::GetHistoryStatus(int number) {
  // -1 when the entry has no status or the get fails.
  int32_t status = -1;
  return ZFWgetRequestHistoryStatus(m_object, &status, number) ? status : -1;
}
bool CZFWRequest::SetHistoryStatus(int status, int number) {
  return ZFWsetRequestHistoryStatus(m_object, status, number) != 0;
}

// Counts consecutive entries from 1 whose destination parses and stops at the first gap; with
// entries 1 and 3 parsing but 2 not, the result is 1, below the codec's own count that
// AppendHistory uses.
int CZFWRequest::GetHistoryCount() {
  int count = 0;
  for (CZfwAddress address; GetHistoryDestAddr(address, count + 1);) ++count;
  return count;
}

std::string CZFWRequest::GetLogId() { return TextOf(ZFWgetRequestLogId, m_object); }
bool CZFWRequest::SetLogId(const std::string& logId) {
  return ZFWsetRequestLogId(m_object, logId.c_str()) != 0;
}

namespace {
bool LoggingIs(const ZFWRequestObj* object, int32_t value) {
  int32_t logging = kZfwLoggingNotWritten;
  return ZFWgetRequestLogging(object, &logging) && logging == value;
}
}  // namespace

bool CZFWRequest::IsLoggingNone() { return LoggingIs(m_object, kZfwLoggingNone); }
bool CZFWRequest::IsLoggingTrace() { return LoggingIs(m_object, kZfwLoggingTrace); }
bool CZFWRequest::IsLoggingOnlyOnSuccess() {
  return LoggingIs(m_object, kZfwLoggingOnlyOnSuccess);
}
bool CZFWRequest::SetLoggingNone() { return ZFWsetRequestLogging(m_object, kZfwLoggingNone) != 0; }
bool CZFWRequest::SetLoggingTrace() {
  return ZFWsetRequestLogging(m_object, kZfwLoggingTrace) != 0;
}
bool CZFWRequest::SetLoggingOnlyOnSuccess() {
  return ZFWsetRequestLogging(m_object, kZfwLoggingOnlyOnSuccess) != 0;
}

bool CZFWRequest::AppendHistory(int status) {
  // FormatZmlTime writes the current time here; a failure aborts before anything is written.
  char time[kZmlTimeTextSize] = "";
  if (!FormatZmlTime(time, sizeof time)) {
    QVN_LOG(kLogError, 0, "Can't get time when trying to create ZFW history entry");
    return false;
  }
  // The codec's own count: an earlier entry whose destination does not parse
  // still occupies its place and must not be written over.
  int32_t count = 0;
  if (!ZFWgetRequestHistoryCount(m_object, &count)) return false;
  // For example a codec count of 2 puts the new entry at 3, and success means the count reads 3
  // afterwards.
  const int number = count + 1;
  const std::string destination = TextOf(ZFWgetRequestDestAddr, m_object);
  // Empty texts are refused by the codec and leave their field unset; the
  // time always fits, so the entry exists unless the list is full.
  ZFWsetRequestHistoryDestAddr(m_object, destination.c_str(), number);
  // Call id and user come from the request's current destination, the same hop as the destination
  // address above.
  ZFWsetRequestHistoryCallId(m_object, GetDestCallId().c_str(), number);
  ZFWsetRequestHistoryUser(m_object, GetDestUser().c_str(), number);
  ZFWsetRequestHistoryTime(m_object, time, number);
  ZFWsetRequestHistoryStatus(m_object, status, number);
  // Success is judged by the recount rather than by the setters' results, which are ignored.
  int32_t after = 0;
  return ZFWgetRequestHistoryCount(m_object, &after) && after == number;
}

// Picks the request's RespAddr, else its OrigSender; with neither the response is left untouched
// and false is returned.
bool CZFWRequest::PrepareResponse(CZFWResponse& response) {
  CZfwAddress answerAddress;
  CZfwAddress sender;
  const CZfwAddress* destination = nullptr;
  if (GetRespAddr(answerAddress))
    destination = &answerAddress;
  else if (GetOrigSender(sender))
    destination = &sender;
  if (!destination) return false;
  // Both setters run even when the first fails, and the result is false if either did.
  const bool addressed = response.SetDestAddr(*destination);
  const bool referenced = response.SetRefId(GetRefId());
  return addressed && referenced;
}

// ---- Responses ----

CZFWResponse::CZFWResponse() : m_object(ZFWcreateResponseObj(nullptr, nullptr)) {}

// As for requests, the copy owns a duplicated codec object; a response keeps no time stamp.
CZFWResponse::CZFWResponse(const CZFWResponse& other)
    : CZFW(other), m_object(ZFWcopyResponseObj(other.m_object)) {}

CZFWResponse& CZFWResponse::operator=(const CZFWResponse& other) {
  if (this != &other) {
    CZFWResponse copy(other);
    std::swap(m_object, copy.m_object);
    m_keptText = std::move(copy.m_keptText);
  }
  return *this;
}

CZFWResponse::~CZFWResponse() {
  if (m_object) ZFWdestroyResponseObj(&m_object);
}

std::string CZFWResponse::ToXml() {
  xmlDocPtr document = ZFWcreateResponseProt(m_object);
  if (!document) {
    QVN_LOG(kLogDebug, kLogMaskService, "Could not create ZFW response prot");
    return std::string();
  }
  return Serialise(document, kResponseElements);
}

// Mirrors the request decode: only text the codec identifies as a response is accepted, and the
// old object is replaced only after a successful decode.
bool CZFWResponse::FromReceived(const std::string& text) {
  if (text.empty() || !ZFWisResponseText(text.c_str())) return false;
  ZFWResponseObj* received = ZFWcreateResponseOnRecObj(text.c_str());
  if (!received) {
    QVN_LOG(kLogDebug, kLogMaskService, "ZFWcreateResponseOnRecObj()");
    return false;
  }
  if (m_object && !ZFWdestroyResponseObj(&m_object))
    QVN_LOG(kLogError, 0, "Could not free the previous ZFW response object");
  m_object = received;
  return true;
}

bool CZFWResponse::SetDestAddr(const CZfwAddress& address) {
  return ZFWsetResponseDestAddr(m_object, address.ToString().c_str()) != 0;
}
bool CZFWResponse::GetDestAddr(CZfwAddress& address) {
  return AddressOf(ZFWgetResponseDestAddr, m_object, address);
}
// False when the destination is missing, does not parse or has no IP; otherwise the transport part
// of the address record becomes the block's destination and the content type is set to ZFW.
bool CZFWResponse::PrepareBlock(CZlbkitZlnBlock& block) {
  CZfwAddress destination;
  if (!GetDestAddr(destination) || destination.GetIp().empty()) return false;
  CZlnAddress transport;
  *transport.GetRecord() = destination.GetRecord()->zln;
  block.SetDestination(transport);
  block.SetContentType("zyntra/zfw");
  return true;
}
bool CZFWResponse::SetOrigSender(const CZfwAddress& address) {
  return ZFWsetResponseOrigSender(m_object, address.ToString().c_str()) != 0;
}
bool CZFWResponse::GetOrigSender(CZfwAddress& address) {
  return AddressOf(ZFWgetResponseOrigSender, m_object, address);
}
bool CZFWResponse::SetRefId(const std::string& refId) {
  return ZFWsetResponseRefId(m_object, refId.c_str()) != 0;
}
std::string CZFWResponse::GetRefId() { return TextOf(ZFWgetResponseRefId, m_object); }

// False when the type is unset or the get fails, so an unread type matches none of the checks
// below.
bool CZFWResponse::HasType(int32_t type) {
  int32_t current = kZfwTypeUnset;
  return ZFWgetResponseStatType(m_object, &current) && current == type;
}

bool CZFWResponse::IsAcceptance() { return HasType(kZfwTypeAcceptance); }
bool CZFWResponse::IsTrying() { return HasType(kZfwTypeTrying); }
bool CZFWResponse::IsCompletion() { return HasType(kZfwTypeCompletion); }
bool CZFWResponse::IsRedirection() { return HasType(kZfwTypeRedirection); }
bool CZFWResponse::IsAvailability() { return HasType(kZfwTypeAvailability); }
bool CZFWResponse::IsDelivReceipt() { return HasType(kZfwTypeDelivReceipt); }
bool CZFWResponse::SetTypeAcceptance() {
  return ZFWsetResponseStatType(m_object, kZfwTypeAcceptance) != 0;
}
bool CZFWResponse::SetTypeTrying() { return ZFWsetResponseStatType(m_object, kZfwTypeTrying) != 0; }
bool CZFWResponse::SetTypeCompletion() {
  return ZFWsetResponseStatType(m_object, kZfwTypeCompletion) != 0;
}

// 0 when the response carries no code or the get fails.
int CZFWResponse::GetCode() {
  int32_t code = 0;
  return ZFWgetResponseCode(m_object, &code) ? code : 0;
}
bool CZFWResponse::SetCode(int code) { return ZFWsetResponseCode(m_object, code) != 0; }
bool CZFWResponse::SetStatAddr(const CZfwAddress& address) {
  return ZFWsetResponseStatAddr(m_object, address.ToString().c_str()) != 0;
}
bool CZFWResponse::SetOldAddr(const CZfwAddress& address, int number) {
  return ZFWsetResponseOldAddr(m_object, address.ToString().c_str(), number) != 0;
}

// Acceptance, trying and completion map their code through the ZFW status texts, availability and
// redirection through the tables above; for example availability 403 gives "In meeting" while
// redirection 403 gives "Unknown status", as does a delivery receipt or an unset type.
std::string CZFWResponse::GetStatusText() {
  int32_t type = kZfwTypeUnset;
  if (!ZFWgetResponseStatType(m_object, &type)) return kUnknownStatus;
  const int code = GetCode();
  switch (type) {
    case kZfwTypeAcceptance:
    case kZfwTypeTrying:
    case kZfwTypeCompletion:
      return StatusCodeText(static_cast<ZfwCode>(code));
    case kZfwTypeAvailability:
      return LookUp(kAvailabilityTexts, code);
    case kZfwTypeRedirection:
      return LookUp(kRedirectionTexts, code);
    default:
      return kUnknownStatus;
  }
}

}  // namespace vlCommonClasses
