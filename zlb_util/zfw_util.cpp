/*
 * Keeps ZFW request and response records behind tagged handles, fills them from received XML text
 * through libxml2 or through setters, and writes them back as new libxml2 documents rooted at
 * "ZFW". Each call that takes a handle first passes it through Body(), which compares the 12-byte
 * tag, so a null or wrongly tagged handle makes the call return 0 or null. Received text flows
 * ParsedText → ReadRequest/ReadResponse → body; outgoing documents flow body →
 * WriteRequest/WriteResponse through WriteDocument. Setters check lengths and ranges as they
 * store; getters report an empty text or a -1 number as not set. The only shared state is the
 * RefId base and counter, guarded by one mutex.
 */
#include "zlb_util/zfw_util.h"

#include <libxml/parser.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <new>
#include <string>
#include <vector>

#include "loggfunc/loggfunc.h"
#include "platform/clock.h"
#include "zml_data/libxml_util.h"

// Every diagnostic here goes through this macro at debug level under the library mask; failing
// calls log and then return 0 or null.
#define ZFW_LOG(...) QVN_LIBLOG(kLogDebug, kLogMaskLibrary, __VA_ARGS__)

namespace {

// Tags are compared over all 12 bytes, zero padding included, so the two kinds of object can never
// match each other's tag.
constexpr size_t kTagSize = 12;
constexpr char kRequestTag[kTagSize] = "!ZFWREQ!";
constexpr char kResponseTag[kTagSize] = "!ZFWRESP!";

// Field sizes are the longest accepted text plus the terminator: 255 address characters in 256
// bytes, 17 time characters in 18, 160 status-text characters in 161.
constexpr size_t kAddrSize = 256;
constexpr size_t kNameSize = 51;      // user and callId
constexpr size_t kValidatedSize = 11;
constexpr size_t kTimeSize = 18;
constexpr size_t kLogIdSize = 20;
constexpr size_t kStatTextSize = 161;

// Received attributes are taken only when they and their terminator fit these.
constexpr size_t kNameAttributeLimit = 50;
constexpr size_t kValidatedAttributeLimit = 10;
constexpr size_t kStatusAttributeLimit = 20;

// Descriptors of the ZFW elements and attributes:
// {value type, minimum, maximum, unset, default, mandatory, name}.
const ContentDescriptor kRefIdDesc = {kXmlText, 1, 20, 0, 0, 1, "RefId"};
const ContentDescriptor kDestAddrDesc = {kXmlText, 1, 255, 0, 0, 1, "DestAddr"};
const ContentDescriptor kUserDesc = {kXmlUtf8Text, 1, 50, 0, 0, 0, "user"};
const ContentDescriptor kCallIdDesc = {kXmlUtf8Text, 1, 50, 0, 0, 0, "callId"};
const ContentDescriptor kValidatedDesc = {kXmlUtf8Text, 1, 10, 0, 0, 0, "validated"};
const ContentDescriptor kOrigSenderDesc = {kXmlText, 1, 255, 0, 0, 1, "OrigSender"};
const ContentDescriptor kRespAddrDesc = {kXmlText, 1, 255, 0, 0, 0, "RespAddr"};
const ContentDescriptor kExcludedDesc = {kXmlPresence, 0, 1, 0, 0, 0, "Excluded"};
const ContentDescriptor kExclAddrDesc = {kXmlText, 1, 255, 0, 0, 0, "ExclAddr"};
const ContentDescriptor kHistoryDesc = {kXmlPresence, 0, 1, 0, 0, 0, "History"};
const ContentDescriptor kHistoryAddrDesc = {kXmlText, 1, 255, 0, 0, 0, "DestAddr"};
// Time must be exactly 17 characters; ReadHistory checks this with strlen, and SetHistoryText
// passes 17, 17 as its bounds.
const ContentDescriptor kTimeDesc = {kXmlText, 17, 17, 0, 0, 1, "time"};
const ContentDescriptor kStatusDesc = {kXmlSigned, 0, 999, -1, -1, 1, "status"};
const ContentDescriptor kDelivSuppDesc = {kXmlPresence, 0, 1, 0, 0, 0, "DelivSupp"};
const ContentDescriptor kAcceptanceDesc = {kXmlPresence, 0, 1, 0, 0, 0, "Acceptance"};
const ContentDescriptor kCompletionDesc = {kXmlPresence, 0, 1, 0, 0, 0, "Completion"};
const ContentDescriptor kTryingDesc = {kXmlPresence, 0, 1, 0, 0, 0, "Trying"};
const ContentDescriptor kAvailabilityDesc = {kXmlPresence, 0, 1, 0, 0, 0, "Availability"};
const ContentDescriptor kRedirectionDesc = {kXmlPresence, 0, 1, 0, 0, 0, "Redirection"};
const ContentDescriptor kDelivReceiptDesc = {kXmlPresence, 0, 1, 0, 0, 0, "DelivReceipt"};
const ContentDescriptor kDelivReqDesc = {kXmlPresence, 0, 1, 0, 0, 0, "DelivReq"};
// The default column (900 here, 3 for Priority, 0 for DomainRange, 10 for RedirCount) matches the
// presets that ZFWcreateRequestOnRecObj puts in a received body before reading.
const ContentDescriptor kTtlDesc = {kXmlSigned, 1, 999999, -1, 900, 0, "TTL"};
const ContentDescriptor kNotToAbsentDesc = {kXmlPresence, 0, 1, 0, 0, 0, "NotToAbsent"};
const ContentDescriptor kDomainRangeDesc = {kXmlSigned, 0, 99, -1, 0, 0, "DomainRange"};
const ContentDescriptor kPriorityDesc = {kXmlSigned, 1, 5, -1, 3, 0, "Priority"};
const ContentDescriptor kRedirCountDesc = {kXmlSigned, 0, 99, -1, 10, 0, "RedirCount"};
const ContentDescriptor kLoggingDesc = {kXmlText, 1, 30, 0, 0, 0, "Logging"};
const ContentDescriptor kDelivStatDesc = {kXmlPresence, 0, 1, 0, 0, 0, "DelivStat"};
const ContentDescriptor kStatAddrDesc = {kXmlText, 1, 255, 0, 0, 0, "StatAddr"};
const ContentDescriptor kRedirAddrDesc = {kXmlPresence, 0, 1, 0, 0, 0, "RedirAddr"};
const ContentDescriptor kNewAddrDesc = {kXmlText, 1, 255, 0, 0, 0, "NewAddr"};
const ContentDescriptor kPreviousAddrDesc = {kXmlPresence, 0, 1, 0, 0, 0, "PreviousAddr"};
const ContentDescriptor kOldAddrDesc = {kXmlText, 1, 255, 0, 0, 0, "OldAddr"};
const ContentDescriptor kCodeDesc = {kXmlSigned, 0, 999, -1, -1, 1, "Code"};
const ContentDescriptor kTextDesc = {kXmlText, 0, 160, 0, 0, 0, "Text"};
const ContentDescriptor kTypeDesc = {kXmlText, 1, 30, 0, 0, 1, "Type"};

// Indexed by the logging value; reading and writing only touch the entries from kZfwLoggingNone to
// kZfwLoggingOnlyOnSuccess.
const char* const kLoggingNames[] = {nullptr, "None", "Trace", "OnlyOnSuccess"};
// Indexed by the type value from kZfwTypeAcceptance to kZfwTypeDelivReceipt; received names are
// matched case-insensitively and written back in this spelling.
const char* const kTypeNames[] = {"Acceptance",   "Trying",      "Completion",
                                  "Redirection",  "Availability", "DelivReceipt"};

// One DestAddr element of the History container; status -1 means a setter made the entry but no
// status has been stored yet.
struct HistoryEntry {
  char destAddr[kAddrSize] = "";
  char user[kNameSize] = "";
  char callId[kNameSize] = "";
  char time[kTimeSize] = "";
  int32_t status = -1;
};

// Number fields at -1 and flags at 0 count as unset; WriteNumbers leaves out a whole container
// when every value in it is unset. Logging stays kZfwLoggingNotWritten until it is read or set,
// and in that case no Logging element is written.
struct RequestBody {
  char logId[kLogIdSize] = "";
  char refId[kZfwRefIdSize] = "";
  char destAddr[kAddrSize] = "";
  char destUser[kNameSize] = "";
  char destCallId[kNameSize] = "";
  char destValidated[kValidatedSize] = "";
  char origSender[kAddrSize] = "";
  char origUser[kNameSize] = "";
  char origCallId[kNameSize] = "";
  char origValidated[kValidatedSize] = "";
  char respAddr[kAddrSize] = "";
  std::vector<HistoryEntry> history;
  int32_t acceptance = 0;
  int32_t trying = 0;
  int32_t completion = 0;
  int32_t delivReceipt = 0;
  int32_t redirection = 0;
  int32_t availability = 0;
  int32_t priority = -1;
  int32_t ttl = -1;
  int32_t notToAbsent = 0;
  int32_t domainRange = -1;
  int32_t redirCount = -1;
  std::vector<std::string> exclAddr;
  int32_t logging = kZfwLoggingNotWritten;
};

// Each code slot starts at -1, meaning unused; WriteResponse writes only the slots that are not
// -1.
struct ResponseBody {
  char refId[kZfwRefIdSize] = "";
  char destAddr[kAddrSize] = "";
  char origSender[kAddrSize] = "";
  char statAddr[kAddrSize] = "";
  int32_t type = kZfwTypeNone;
  int32_t code[kZfwMaxCodes] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  char text[kStatTextSize] = "";
  std::vector<std::string> newAddr;
  std::vector<std::string> oldAddr;
};

}  // namespace

// The handle owns its body; the tag tells a live request handle apart from anything else passed
// in.
struct ZFWRequestObj {
  char tag[kTagSize];
  RequestBody* body;
};

struct ZFWResponseObj {
  char tag[kTagSize];
  ResponseBody* body;
};

namespace {

RequestBody* Body(const ZFWRequestObj* obj) {
  // A null handle or one whose tag differs gives null, which every caller turns into 0 or null.
  if (!obj || std::memcmp(obj->tag, kRequestTag, kTagSize) != 0) return nullptr;
  return obj->body;
}

ResponseBody* Body(const ZFWResponseObj* obj) {
  if (!obj || std::memcmp(obj->tag, kResponseTag, kTagSize) != 0) return nullptr;
  return obj->body;
}

// Takes ownership of body: if allocating the handle fails, the body is deleted here, so callers
// never free it after this call.
template <typename Obj, typename BodyT>
Obj* NewObject(const char (&tag)[kTagSize], BodyT* body) {
  if (!body) return nullptr;
  Obj* obj = new (std::nothrow) Obj;
  if (!obj) {
    delete body;
    return nullptr;
  }
  std::memcpy(obj->tag, tag, kTagSize);
  obj->body = body;
  return obj;
}

// Returns 0 and leaves *obj untouched when the handle is null or has no valid tag; otherwise frees
// body and handle and clears the caller's pointer.
template <typename Obj>
int DestroyObject(Obj** obj) {
  if (!obj || !Body(*obj)) return 0;
  delete (*obj)->body;
  // The tag is zeroed before the handle is deleted.
  std::memset((*obj)->tag, 0, kTagSize);
  delete *obj;
  *obj = nullptr;
  return 1;
}

// Bounds are inclusive and counted in bytes by strlen, so a multibyte UTF-8 character counts once
// per byte.
bool LengthIn(const char* text, size_t minimum, size_t maximum) {
  const size_t n = std::strlen(text);
  return n >= minimum && n <= maximum;
}

// Text setter: stores a text whose length is within bounds (1); otherwise clears
// the field (0). A null text changes nothing.
template <size_t N>
int SetText(char (&field)[N], const char* text, size_t minimum, size_t maximum) {
  if (!text) return 0;
  if (!LengthIn(text, minimum, maximum)) {
    field[0] = '\0';
    return 0;
  }
  std::strcpy(field, text);
  return 1;
}

// An empty field counts as not set and gives 0. *out points into the body, so it stays valid only
// until that field changes or the object is destroyed.
int GetText(const char* field, const char** out) {
  if (!out || !*field) return 0;
  *out = field;
  return 1;
}

// Range comes from the descriptor; for example, Priority 7 is outside 1..5, so the field becomes
// -1 (unset) and 0 is returned, while Priority 5 is stored and gives 1.
int SetNumber(int32_t* field, int32_t value, const ContentDescriptor& desc) {
  if (XMLinRange(value, static_cast<int32_t>(desc.minimum), static_cast<int32_t>(desc.maximum))) {
    *field = value;
    return 1;
  }
  *field = -1;
  return 0;
}

// -1 is the unset marker, so an unset number gives 0 and *out is left as it was.
int GetNumber(int32_t value, int32_t* out) {
  if (!out || value == -1) return 0;
  *out = value;
  return 1;
}

// The entry a list setter writes: n (from 1) when it exists, a new one when the
// list has n - 1 entries (0: after the last); null beyond that or past 100.
template <typename T>
T* ListSlot(std::vector<T>& list, int number) {
  // With two entries, number 1 or 2 gives the existing entry, 3 or 0 appends a third, and 4 gives
  // null.
  if (number < 0 || number > kZfwMaxListEntries) return nullptr;
  const size_t size = list.size();
  if (number == 0) number = static_cast<int>(size) + 1;
  if (static_cast<size_t>(number) <= size) return &list[static_cast<size_t>(number) - 1];
  if (static_cast<size_t>(number) != size + 1 || size >= static_cast<size_t>(kZfwMaxListEntries))
    return nullptr;
  // The append is the only place that can throw; bad_alloc is turned into a null slot so the
  // C-style setters return 0.
  try {
    list.emplace_back();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return &list.back();
}

// Read-only lookup: numbers start at 1, and 0, a negative number or one past the end gives null
// without growing the list.
template <typename T>
const T* ListEntry(const std::vector<T>& list, int number) {
  if (number < 1 || static_cast<size_t>(number) > list.size()) return nullptr;
  return &list[static_cast<size_t>(number) - 1];
}

// Address list setter: a text of 1 to 255 characters goes to entry n; a text
// out of bounds clears an existing entry and adds none.
int SetListAddress(std::vector<std::string>& list, const char* text, int number) {
  // A null text changes nothing. A cleared entry stays in the list as an empty string;
  // WriteAddressList skips it, and the address getter reports it as not set.
  if (!text) return 0;
  const bool valid = LengthIn(text, 1, 255);
  if (!valid) {
    if (number >= 1 && static_cast<size_t>(number) <= list.size()) list[number - 1].clear();
    return 0;
  }
  // ListSlot runs only for a valid text, so an invalid text never appends an entry.
  std::string* slot = ListSlot(list, number);
  if (!slot) return 0;
  *slot = text;
  return 1;
}

// Member-pointer version of SetText for history entries. Setting user, callId or time first
// creates an entry with an empty destAddr; WriteHistory skips that entry until its destAddr is
// set.
template <size_t N>
int SetHistoryText(ZFWRequestObj* obj, char (HistoryEntry::*field)[N], const char* text,
                   int number, size_t minimum, size_t maximum) {
  RequestBody* body = Body(obj);
  if (!body || !text) return 0;
  // A bad length clears that field of an existing entry only; as with addresses, no entry is
  // added.
  if (!LengthIn(text, minimum, maximum)) {
    if (number >= 1 && static_cast<size_t>(number) <= body->history.size())
      (body->history[number - 1].*field)[0] = '\0';
    return 0;
  }
  HistoryEntry* entry = ListSlot(body->history, number);
  if (!entry) return 0;
  std::strcpy(entry->*field, text);
  return 1;
}

// Unlike GetText, an empty field is still returned with 1, since the entry itself exists.
template <size_t N>
int GetHistoryText(const ZFWRequestObj* obj, char (HistoryEntry::*field)[N], const char** out,
                   int number) {
  const RequestBody* body = Body(obj);
  if (!body || !out) return 0;
  const HistoryEntry* entry = ListEntry(body->history, number);
  if (!entry) return 0;
  *out = entry->*field;
  return 1;
}

// ---- Reading ----

// A parsed received text; frees the document on every way out.
class ParsedText {
 public:
  // A null text, or one longer than INT_MAX (xmlReadMemory takes an int length), leaves doc_ null,
  // so Root() is null and the create call fails.
  explicit ParsedText(const char* text) {
    if (!text) return;
    const size_t length = std::strlen(text);
    if (length > static_cast<size_t>(INT_MAX)) return;
    // Received text: no network access, no entity expansion, no DTD loading.
    doc_ = xmlReadMemory(text, static_cast<int>(length), nullptr, nullptr,
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  }
  // Freeing in the destructor means the early returns in ReadRequest and ReadResponse never leak
  // the parsed tree.
  ~ParsedText() {
    if (doc_) xmlFreeDoc(doc_);
  }
  ParsedText(const ParsedText&) = delete;
  ParsedText& operator=(const ParsedText&) = delete;
  // Null for an unparsed text and for a document without a root element.
  xmlNodePtr Root() const { return doc_ ? xmlDocGetRootElement(doc_) : nullptr; }
  xmlDocPtr Doc() const { return doc_; }

 private:
  xmlDocPtr doc_ = nullptr;
};

// A received "user", "callId" or "validated" attribute goes to its field only
// when it fits; one that does not is ignored, not an error.
template <size_t N>
void ReadNameAttribute(xmlNodePtr element, const char* name, size_t takeBelow, size_t maxBytes,
                       char (&field)[N]) {
  // An attribute missing or too long for takeBelow bytes is dropped silently and the field keeps
  // its previous value; only a failed UTF-8 to Latin-1 conversion is logged and clears the field.
  char raw[kNameAttributeLimit];
  if (XMLreadAttribute(element, name, raw, takeBelow) != 1) return;
  if (!XMLlengthInRange(raw, 1, static_cast<int64_t>(maxBytes))) return;
  if (!XMLutf8ToLatin1(raw, field, N)) {
    ZFW_LOG("Error in UTF-8: %s", name);
    field[0] = '\0';
  }
}

// History entries pass a null validated pointer, because only the DestAddr and OrigSender elements
// carry a "validated" attribute.
template <size_t U, size_t C, size_t V>
void ReadAddressAttributes(xmlNodePtr element, char (&user)[U], char (&callId)[C],
                           char (*validated)[V]) {
  ReadNameAttribute(element, kUserDesc.name, kNameAttributeLimit, 100, user);
  ReadNameAttribute(element, kCallIdDesc.name, kNameAttributeLimit, 100, callId);
  if (validated)
    ReadNameAttribute(element, kValidatedDesc.name, kValidatedAttributeLimit, 10, *validated);
}

// Reads the children named like `desc` of container into list, as the
// "Excluded", "RedirAddr" and "PreviousAddr" containers hold them.
bool ReadAddressList(xmlNodePtr container, const ContentDescriptor& desc,
                     std::vector<std::string>& list) {
  for (xmlNodePtr node = XMLfindChild(container, desc.name); node;
       node = XMLfindNextSibling(node, desc.name)) {
    // XMLfindChild/XMLfindNextSibling may return nodes that are not elements; they are skipped
    // without counting toward the entry limit.
    if (node->type != XML_ELEMENT_NODE) continue;
    // A received list with more entries than kZfwMaxListEntries rejects the whole text instead of
    // truncating it.
    if (list.size() >= static_cast<size_t>(kZfwMaxListEntries)) {
      ZFW_LOG("Error in xml");
      return false;
    }
    char text[kAddrSize];
    // Result 0 rejects the text, 1 stores the address, and any other result still adds an empty
    // entry, so later entries keep their numbers.
    const int result = XMLreadTextNode(node, &desc, text);
    if (result == 0) return false;
    try {
      list.emplace_back(result == 1 ? text : "");
    } catch (const std::bad_alloc&) {
      ZFW_LOG("Internal object error");
      return false;
    }
  }
  return true;
}

// Each History child needs a readable address, a 17-character time and a status of 0..999; any
// failure rejects the whole received request.
bool ReadHistory(xmlNodePtr history, std::vector<HistoryEntry>& list) {
  for (xmlNodePtr node = XMLfindChild(history, kHistoryAddrDesc.name); node;
       node = XMLfindNextSibling(node, kHistoryAddrDesc.name)) {
    if (node->type != XML_ELEMENT_NODE) continue;
    if (list.size() >= static_cast<size_t>(kZfwMaxListEntries)) {
      ZFW_LOG("Error in xml");
      return false;
    }
    HistoryEntry entry;
    if (XMLreadTextNode(node, &kHistoryAddrDesc, entry.destAddr) == 0) return false;
    // The explicit null pointer type lets the template deduce V, because a bare nullptr could not
    // supply the array size.
    ReadAddressAttributes(node, entry.user, entry.callId,
                          static_cast<char (*)[kValidatedSize]>(nullptr));
    if (XMLreadAttribute(node, kTimeDesc.name, entry.time, kTimeSize) != 1 ||
        std::strlen(entry.time) != 17) {
      ZFW_LOG("Mandatory content does not exist: %s", kTimeDesc.name);
      return false;
    }
    char status[kStatusAttributeLimit];
    if (XMLreadAttribute(node, kStatusDesc.name, status, sizeof status) != 1) {
      ZFW_LOG("Mandatory content does not exist: %s", kStatusDesc.name);
      return false;
    }
    // strtol parses the leading decimal digits, and a text with none gives 0; only the range
    // 0..999 is checked afterwards.
    const long value = std::strtol(status, nullptr, 10);
    if (value < 0 || value > 999) {
      ZFW_LOG("Error in xml content: %s", kStatusDesc.name);
      return false;
    }
    entry.status = static_cast<int32_t>(value);
    try {
      list.push_back(entry);
    } catch (const std::bad_alloc&) {
      ZFW_LOG("Internal object error");
      return false;
    }
  }
  return true;
}

// Read order follows the element order: RefId, DestAddr and OrigSender are mandatory (result must
// be 1), RespAddr is optional (only 0 fails), and the lists and flags follow.
bool ReadRequest(xmlDocPtr doc, xmlNodePtr root, RequestBody& body) {
  // logId is an optional root attribute; a longer one is cut to kLogIdSize - 1 characters instead
  // of being rejected.
  if (const char* logId = XMLgetRootAttribute(doc, "logId")) {
    std::strncpy(body.logId, logId, kLogIdSize - 1);
    body.logId[kLogIdSize - 1] = '\0';
  }
  if (XMLreadTextElement(root, &kRefIdDesc, body.refId) != 1) return false;
  if (XMLreadTextElement(root, &kDestAddrDesc, body.destAddr) != 1) return false;
  // The attributes are read from the same DestAddr element whose text was read just above, so dest
  // is non-null here.
  xmlNodePtr dest = XMLfindChild(root, kDestAddrDesc.name);
  ReadAddressAttributes(dest, body.destUser, body.destCallId, &body.destValidated);
  if (XMLreadTextElement(root, &kOrigSenderDesc, body.origSender) != 1) return false;
  xmlNodePtr orig = XMLfindChild(root, kOrigSenderDesc.name);
  ReadAddressAttributes(orig, body.origUser, body.origCallId, &body.origValidated);
  if (XMLreadTextElement(root, &kRespAddrDesc, body.respAddr) == 0) return false;

  if (xmlNodePtr excluded = XMLfindChild(root, kExcludedDesc.name))
    if (!ReadAddressList(excluded, kExclAddrDesc, body.exclAddr)) return false;
  if (xmlNodePtr history = XMLfindChild(root, kHistoryDesc.name))
    if (!ReadHistory(history, body.history)) return false;

  // Each flag is read straight into its field; the reader's result is not checked, so a missing
  // flag keeps 0.
  if (xmlNodePtr supp = XMLfindChild(root, kDelivSuppDesc.name)) {
    XMLreadNumberElement(supp, &kAcceptanceDesc, &body.acceptance);
    XMLreadNumberElement(supp, &kTryingDesc, &body.trying);
    XMLreadNumberElement(supp, &kCompletionDesc, &body.completion);
    XMLreadNumberElement(supp, &kAvailabilityDesc, &body.availability);
    XMLreadNumberElement(supp, &kRedirectionDesc, &body.redirection);
    XMLreadNumberElement(supp, &kDelivReceiptDesc, &body.delivReceipt);
  }
  if (xmlNodePtr req = XMLfindChild(root, kDelivReqDesc.name)) {
    // A value out of range is logged by the reader and keeps the preset.
    const struct {
      const ContentDescriptor* desc;
      int32_t* field;
    } values[] = {{&kTtlDesc, &body.ttl},
                  {&kNotToAbsentDesc, &body.notToAbsent},
                  {&kPriorityDesc, &body.priority},
                  {&kDomainRangeDesc, &body.domainRange},
                  {&kRedirCountDesc, &body.redirCount}};
    // A temporary is used so that a value the reader rejects never overwrites the preset default.
    for (const auto& v : values) {
      int32_t value = 0;
      if (XMLreadNumberElement(req, v.desc, &value) == 1) *v.field = value;
    }
  }
  // Sized for the 30-character Logging maximum plus the terminator.
  char logging[31] = "";
  const int loggingResult = XMLreadTextElement(root, &kLoggingDesc, logging);
  // Result -1 means no Logging element, which keeps kZfwLoggingNotWritten. Any element that is
  // present starts as kZfwLoggingOther and becomes the index of a case-insensitive name match, so
  // "trace" maps to the index of "Trace".
  if (loggingResult != -1) {
    body.logging = kZfwLoggingOther;
    if (loggingResult == 1)
      for (int i = kZfwLoggingNone; i <= kZfwLoggingOnlyOnSuccess; ++i)
        if (strcasecmp(logging, kLoggingNames[i]) == 0) body.logging = i;
  }
  return true;
}

// A response needs RefId, DestAddr, OrigSender and a DelivStat containing a Type; StatAddr,
// RedirAddr, PreviousAddr, Code and Text inside DelivStat are optional.
bool ReadResponse(xmlNodePtr root, ResponseBody& body) {
  if (XMLreadTextElement(root, &kRefIdDesc, body.refId) != 1) return false;
  if (XMLreadTextElement(root, &kDestAddrDesc, body.destAddr) != 1) return false;
  if (XMLreadTextElement(root, &kOrigSenderDesc, body.origSender) != 1) return false;
  xmlNodePtr stat = XMLfindChild(root, kDelivStatDesc.name);
  if (!stat) {
    ZFW_LOG("Mandatory content does not exist: %s", kDelivStatDesc.name);
    return false;
  }
  char type[31];
  if (XMLreadTextElement(stat, &kTypeDesc, type) != 1) return false;
  // An unrecognised Type name is accepted and left as kZfwTypeNone; WriteResponse will not write
  // that value back.
  body.type = kZfwTypeNone;
  for (int i = kZfwTypeAcceptance; i <= kZfwTypeDelivReceipt; ++i)
    if (strcasecmp(type, kTypeNames[i]) == 0) body.type = i;
  if (XMLreadTextElement(stat, &kStatAddrDesc, body.statAddr) == 0) return false;
  if (xmlNodePtr redir = XMLfindChild(stat, kRedirAddrDesc.name))
    if (!ReadAddressList(redir, kNewAddrDesc, body.newAddr)) return false;
  if (xmlNodePtr previous = XMLfindChild(stat, kPreviousAddrDesc.name))
    if (!ReadAddressList(previous, kOldAddrDesc, body.oldAddr)) return false;
  // Codes fill slots in document order and stop silently at kZfwMaxCodes. An unreadable code
  // (result other than 0 or 1) still uses a slot: with three codes of which the second fails,
  // slots 0 and 2 are set and slot 1 stays -1.
  int codes = 0;
  for (xmlNodePtr node = XMLfindChild(stat, kCodeDesc.name); node && codes < kZfwMaxCodes;
       node = XMLfindNextSibling(node, kCodeDesc.name)) {
    if (node->type != XML_ELEMENT_NODE) continue;
    int32_t value = -1;
    const int result = XMLreadNumberNode(node, &kCodeDesc, &value);
    if (result == 0) return false;
    if (result == 1) body.code[codes] = value;
    ++codes;
  }
  if (XMLreadTextElement(stat, &kTextDesc, body.text) == 0) return false;
  return true;
}

// ---- Writing ----

// The element just added by a write to parent.
xmlNodePtr Added(xmlNodePtr parent) { return XMLlastChild(parent); }

// A container element ("Excluded", "History", ...); null after logging when it
// cannot be made.
xmlNodePtr AddContainer(xmlNodePtr parent, const ContentDescriptor& desc) {
  // Containers are written as presence elements with value 1, so the descriptor's kXmlPresence
  // type decides the element's form.
  if (XMLwriteNumberElement(parent, &desc, 1) != 1) {
    ZFW_LOG("Error in xml");
    return nullptr;
  }
  return Added(parent);
}

// Sets a "user" or "callId" attribute, converted to UTF-8, when not empty.
bool SetNameAttribute(xmlNodePtr element, const char* name, const char* value) {
  // An empty value means the attribute is left out and is not an error.
  if (!*value) return true;
  // Each Latin-1 character becomes at most two UTF-8 bytes: 50 characters give at most 100 bytes,
  // plus the terminator, for 101.
  char utf8[2 * (kNameSize - 1) + 1];
  return XMLlatin1ToUtf8(value, utf8, sizeof utf8) && XMLsetAttribute(element, name, utf8);
}

// Writes an address element with its "user", "callId" and "validated".
bool WriteAddress(xmlNodePtr root, const ContentDescriptor& desc, const char* address,
                  const char* user, const char* callId, const char* validated) {
  // DestAddr and OrigSender are written even when empty; the XMLwriteTextElement check against the
  // descriptor's 1..255 bounds decides whether an empty address fails the document.
  if (XMLwriteTextElement(root, &desc, address) != 1) {
    ZFW_LOG("Error in xml content: %s", desc.name);
    return false;
  }
  xmlNodePtr element = Added(root);
  if (!SetNameAttribute(element, kUserDesc.name, user)) {
    ZFW_LOG("Error in xml content: %s", kUserDesc.name);
    return false;
  }
  if (!SetNameAttribute(element, kCallIdDesc.name, callId)) {
    ZFW_LOG("Error in xml content: %s", kCallIdDesc.name);
    return false;
  }
  if (*validated && !XMLsetAttribute(element, kValidatedDesc.name, validated)) {
    ZFW_LOG("Error in xml content: %s", kValidatedDesc.name);
    return false;
  }
  return true;
}

bool WriteAddressList(xmlNodePtr parent, const ContentDescriptor& containerDesc,
                      const ContentDescriptor& entryDesc, const std::vector<std::string>& list) {
  // An empty list writes no container at all; a list of only cleared entries still writes an empty
  // container.
  if (list.empty()) return true;
  xmlNodePtr container = AddContainer(parent, containerDesc);
  if (!container) return false;
  for (const std::string& entry : list) {
    if (entry.empty()) continue;
    if (XMLwriteTextElement(container, &entryDesc, entry.c_str()) != 1) {
      ZFW_LOG("Error in content: %s", entryDesc.name);
      return false;
    }
  }
  return true;
}

// Entries without a destAddr are skipped. time and status are written as they are, so an entry
// whose time was never set still gets an empty time attribute and status -1.
bool WriteHistory(xmlNodePtr root, const std::vector<HistoryEntry>& list) {
  if (list.empty()) return true;
  xmlNodePtr history = AddContainer(root, kHistoryDesc);
  if (!history) return false;
  for (const HistoryEntry& entry : list) {
    if (!entry.destAddr[0]) continue;
    if (XMLwriteTextElement(history, &kHistoryAddrDesc, entry.destAddr) != 1) {
      ZFW_LOG("Error in content: %s", kHistoryAddrDesc.name);
      return false;
    }
    xmlNodePtr element = Added(history);
    if (!SetNameAttribute(element, kUserDesc.name, entry.user)) {
      ZFW_LOG("Error in string: %s", kUserDesc.name);
      return false;
    }
    if (!SetNameAttribute(element, kCallIdDesc.name, entry.callId)) {
      ZFW_LOG("Error in string: %s", kCallIdDesc.name);
      return false;
    }
    char status[16];
    // The status becomes decimal text, for example 200 becomes "200"; 16 bytes cover any int32_t.
    std::snprintf(status, sizeof status, "%d", entry.status);
    if (!XMLsetAttribute(element, kTimeDesc.name, entry.time) ||
        !XMLsetAttribute(element, kStatusDesc.name, status)) {
      ZFW_LOG("Error in content: %s", kHistoryAddrDesc.name);
      return false;
    }
  }
  return true;
}

// The container is written only if at least one value differs from its descriptor's unset column.
// Once it is written, every value is handed to XMLwriteNumberElement, unset ones included.
bool WriteNumbers(xmlNodePtr parent, const ContentDescriptor& containerDesc,
                  std::initializer_list<std::pair<const ContentDescriptor*, int32_t>> values) {
  bool any = false;
  // For example, a request with all six DelivSupp flags at 0 gets no DelivSupp element at all.
  for (const auto& v : values) any = any || v.second != static_cast<int32_t>(v.first->unset);
  if (!any) return true;
  xmlNodePtr container = AddContainer(parent, containerDesc);
  if (!container) return false;
  for (const auto& v : values) {
    if (XMLwriteNumberElement(container, v.first, v.second) != 1) {
      ZFW_LOG("Error in xml content: %s", v.first->name);
      return false;
    }
  }
  return true;
}

// Write order is root attributes, RefId, DestAddr, OrigSender, RespAddr, Excluded, History,
// DelivSupp, DelivReq, then Logging; the first failure stops the write and WriteDocument frees the
// partial tree.
bool WriteRequest(xmlDocPtr doc, const RequestBody& body) {
  xmlNodePtr root = XMLrootElement(doc);
  if (!XMLsetAttribute(root, "type", "request")) return false;
  if (body.logId[0] && !XMLsetAttribute(root, "logId", body.logId)) return false;
  if (XMLwriteTextElement(root, &kRefIdDesc, body.refId) != 1) {
    ZFW_LOG("Error in xml content: %s", kRefIdDesc.name);
    return false;
  }
  if (!WriteAddress(root, kDestAddrDesc, body.destAddr, body.destUser, body.destCallId,
                    body.destValidated) ||
      !WriteAddress(root, kOrigSenderDesc, body.origSender, body.origUser, body.origCallId,
                    body.origValidated))
    return false;
  if (body.respAddr[0] && XMLwriteTextElement(root, &kRespAddrDesc, body.respAddr) != 1) {
    ZFW_LOG("Error in xml content: %s", kRespAddrDesc.name);
    return false;
  }
  if (!WriteAddressList(root, kExcludedDesc, kExclAddrDesc, body.exclAddr)) return false;
  if (!WriteHistory(root, body.history)) return false;
  if (!WriteNumbers(root, kDelivSuppDesc,
                    {{&kAcceptanceDesc, body.acceptance},
                     {&kCompletionDesc, body.completion},
                     {&kTryingDesc, body.trying},
                     {&kAvailabilityDesc, body.availability},
                     {&kRedirectionDesc, body.redirection},
                     {&kDelivReceiptDesc, body.delivReceipt}}))
    return false;
  if (!WriteNumbers(root, kDelivReqDesc,
                    {{&kTtlDesc, body.ttl},
                     {&kNotToAbsentDesc, body.notToAbsent},
                     {&kDomainRangeDesc, body.domainRange},
                     {&kPriorityDesc, body.priority},
                     {&kRedirCountDesc, body.redirCount}}))
    return false;
  // ZFWsetRequestLogging stores any value, so the range is checked only here; a value outside
  // None..OnlyOnSuccess, other than kZfwLoggingNotWritten, fails the whole document.
  if (body.logging != kZfwLoggingNotWritten) {
    if (body.logging < kZfwLoggingNone || body.logging > kZfwLoggingOnlyOnSuccess) {
      ZFW_LOG("Error in xml content");
      return false;
    }
    if (XMLwriteTextElement(root, &kLoggingDesc, kLoggingNames[body.logging]) != 1) {
      ZFW_LOG("Error in xml content: %s", kLoggingDesc.name);
      return false;
    }
  }
  return true;
}

// The three mandatory texts are written even when empty, and XMLwriteTextElement's bounds decide
// whether that fails. The type is range-checked here because ZFWsetResponseStatType stores any
// value.
bool WriteResponse(xmlDocPtr doc, const ResponseBody& body) {
  xmlNodePtr root = XMLrootElement(doc);
  if (!XMLsetAttribute(root, "type", "response")) return false;
  for (const auto& item : {std::make_pair(&kRefIdDesc, body.refId),
                           std::make_pair(&kDestAddrDesc, body.destAddr),
                           std::make_pair(&kOrigSenderDesc, body.origSender)}) {
    if (XMLwriteTextElement(root, item.first, item.second) != 1) {
      ZFW_LOG("Error in xml content: %s", item.first->name);
      return false;
    }
  }
  // DelivStat is written before the type is checked, but on failure the whole document is freed by
  // WriteDocument, so no partial tree reaches the caller.
  xmlNodePtr stat = AddContainer(root, kDelivStatDesc);
  if (!stat) return false;
  if (body.type < kZfwTypeAcceptance || body.type > kZfwTypeDelivReceipt) {
    ZFW_LOG("Error in xml content");
    return false;
  }
  if (XMLwriteTextElement(stat, &kTypeDesc, kTypeNames[body.type]) != 1) {
    ZFW_LOG("Error in xml content: %s", kTypeDesc.name);
    return false;
  }
  if (body.statAddr[0] && XMLwriteTextElement(stat, &kStatAddrDesc, body.statAddr) != 1) {
    ZFW_LOG("Error in xml content: %s", kStatAddrDesc.name);
    return false;
  }
  if (body.text[0] && XMLwriteTextElement(stat, &kTextDesc, body.text) != 1) {
    ZFW_LOG("Error in xml content: %s", kTextDesc.name);
    return false;
  }
  for (int32_t code : body.code) {
    if (code == -1) continue;
    if (XMLwriteNumberElement(stat, &kCodeDesc, code) != 1) {
      ZFW_LOG("Error in xml content: %s", kCodeDesc.name);
      return false;
    }
  }
  return WriteAddressList(stat, kRedirAddrDesc, kNewAddrDesc, body.newAddr) &&
         WriteAddressList(stat, kPreviousAddrDesc, kOldAddrDesc, body.oldAddr);
}

// Builds a fresh document whose root is "ZFW" and fills it through write. The caller owns the
// returned libxml2 document, and null covers a null body, a failed allocation or a failed write.
template <typename BodyT>
xmlDocPtr WriteDocument(const BodyT* body, bool (*write)(xmlDocPtr, const BodyT&)) {
  if (!body) return nullptr;
  xmlDocPtr doc = XMLnewDocument("ZFW");
  if (!doc) return nullptr;
  if (!write(doc, *body)) {
    xmlFreeDoc(doc);
    return nullptr;
  }
  return doc;
}

// RefId state: a base taken from the tick count at the first id, and a counter.
std::mutex g_refIdLock;
// 0 marks a base not yet taken; the testing hook can reset it so that the next id takes a new tick
// count.
unsigned long g_refIdBase = 0;
uint32_t g_refIdCounter = 1;

}  // namespace

// The id is the decimal base followed by the decimal counter with no separator: base 123456 and
// counter 7 give "1234567". Each call under the lock uses the counter once and then increments it.
char* ZFWmakeRefId(char* buffer) {
  if (!buffer) return nullptr;
  char text[48];
  {
    std::lock_guard<std::mutex> guard(g_refIdLock);
    // The tick count is read only once per process (unless reset), so ids within a run differ only
    // by the counter.
    if (g_refIdBase == 0) g_refIdBase = qvn::platform::TickCount();
    std::snprintf(text, sizeof text, "%lu%u", g_refIdBase, g_refIdCounter);
    ++g_refIdCounter;
  }
  // The id field holds kZfwRefIdSize - 1 characters; a longer text is cut.
  std::snprintf(buffer, kZfwRefIdSize, "%.*s", static_cast<int>(kZfwRefIdSize - 1), text);
  return buffer;
}

namespace qvn::zfw::testing {
// Sets both values under the same lock as ZFWmakeRefId, so the next id is built from exactly these
// values.
void SetRefIdState(unsigned long base, uint32_t counter) {
  std::lock_guard<std::mutex> guard(g_refIdLock);
  g_refIdBase = base;
  g_refIdCounter = counter;
}
}  // namespace qvn::zfw::testing

// Checks only that a text is given; its content is not parsed.
int ZFWcheckText(const char* text) { return text != nullptr; }

// Answers 1 only when "response" appears after the first "ZFW" and before the first '>' after it:
// '<ZFW type="response">' gives 1, '<ZFW type="request">' gives 0.
int ZFWisResponseText(const char* text) {
  if (!text) return 0;
  const char* zfw = std::strstr(text, "ZFW");
  if (!zfw) return 0;
  const char* close = std::strchr(zfw, '>');
  const char* response = std::strstr(zfw, "response");
  return close && response && response < close ? 1 : 0;
}

// ---- Requests ----

ZFWRequestObj* ZFWcreateRequestObj(const char* destAddr, const char* origSender) {
  // A new request gets a RefId at once, and its number fields stay -1 (unset), unlike a received
  // one, which starts from the descriptor defaults.
  RequestBody* body = new (std::nothrow) RequestBody;
  if (!body) return nullptr;
  ZFWmakeRefId(body->refId);
  // An address outside 1..255 characters, or a null one, leaves the field empty instead of failing
  // the creation.
  if (destAddr && LengthIn(destAddr, 1, 255)) std::strcpy(body->destAddr, destAddr);
  if (origSender && LengthIn(origSender, 1, 255)) std::strcpy(body->origSender, origSender);
  return NewObject<ZFWRequestObj>(kRequestTag, body);
}

// The body copy is a deep copy, lists included; a copy that runs out of memory throws bad_alloc,
// which becomes null, while a failure inside NewObject deletes the copy.
ZFWRequestObj* ZFWcopyRequestObj(const ZFWRequestObj* obj) {
  const RequestBody* body = Body(obj);
  if (!body) return nullptr;
  try {
    return NewObject<ZFWRequestObj>(kRequestTag, new RequestBody(*body));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The presets are set before parsing, so DelivReq values that are absent or rejected keep the
// protocol defaults.
ZFWRequestObj* ZFWcreateRequestOnRecObj(const char* text) {
  RequestBody* body = new (std::nothrow) RequestBody;
  if (!body) return nullptr;
  body->priority = 3;
  body->ttl = 900;
  body->domainRange = 0;
  body->redirCount = 10;
  ParsedText parsed(text);
  xmlNodePtr root = parsed.Root();
  if (!root || !ReadRequest(parsed.Doc(), root, *body)) {
    delete body;
    return nullptr;
  }
  return NewObject<ZFWRequestObj>(kRequestTag, body);
}

// A wrongly tagged handle gives a null body, which WriteDocument turns into null.
xmlDocPtr ZFWcreateRequestProt(const ZFWRequestObj* obj) {
  return WriteDocument(Body(obj), &WriteRequest);
}

int ZFWdestroyRequestObj(ZFWRequestObj** obj) { return DestroyObject(obj); }

// Each name gets a getter that reports an empty field as not set, and a setter that clears the
// field on a bad length and ignores a null text.
#define ZFW_REQUEST_TEXT(Name, field, minimum, maximum)                          \
  int ZFWgetRequest##Name(const ZFWRequestObj* obj, const char** out) {          \
    const RequestBody* body = Body(obj);                                         \
    return body ? GetText(body->field, out) : 0;                                 \
  }                                                                              \
  int ZFWsetRequest##Name(ZFWRequestObj* obj, const char* text) {                \
    RequestBody* body = Body(obj);                                               \
    return body ? SetText(body->field, text, minimum, maximum) : 0;              \
  }

// logId may be at most kLogIdSize - 1 characters, the same length ReadRequest cuts a received one
// to.
ZFW_REQUEST_TEXT(LogId, logId, 1, kLogIdSize - 1)
ZFW_REQUEST_TEXT(RefId, refId, 1, 20)
ZFW_REQUEST_TEXT(DestAddr, destAddr, 1, 255)
ZFW_REQUEST_TEXT(DestUser, destUser, 1, 50)
ZFW_REQUEST_TEXT(DestCallId, destCallId, 1, 50)
ZFW_REQUEST_TEXT(OrigSender, origSender, 1, 255)
ZFW_REQUEST_TEXT(OrigUser, origUser, 1, 50)
ZFW_REQUEST_TEXT(OrigCallId, origCallId, 1, 50)
ZFW_REQUEST_TEXT(RespAddr, respAddr, 1, 255)
#undef ZFW_REQUEST_TEXT

int ZFWsetRequestDestValidated(ZFWRequestObj* obj, const char* text) {
  RequestBody* body = Body(obj);
  return body ? SetText(body->destValidated, text, 1, 10) : 0;
}

int ZFWsetRequestOrigValidated(ZFWRequestObj* obj, const char* text) {
  RequestBody* body = Body(obj);
  return body ? SetText(body->origValidated, text, 1, 10) : 0;
}

// Any flag other than exactly 1 stores 0, so 2 or -1 switches the flag off.
#define ZFW_REQUEST_FLAG_SET(Name, field)                   \
  int ZFWsetRequest##Name(ZFWRequestObj* obj, int32_t flag) { \
    RequestBody* body = Body(obj);                          \
    if (!body) return 0;                                    \
    body->field = flag == 1 ? 1 : 0;                        \
    return 1;                                               \
  }
#define ZFW_REQUEST_FLAG(Name, field)                                   \
  int ZFWgetRequest##Name(const ZFWRequestObj* obj, int32_t* out) {    \
    const RequestBody* body = Body(obj);                               \
    if (!body || !out) return 0;                                       \
    *out = body->field;                                                \
    return 1;                                                          \
  }                                                                    \
  ZFW_REQUEST_FLAG_SET(Name, field)

// Availability, Redirection, DelivReceipt and NotToAbsent get setters only.
ZFW_REQUEST_FLAG(Acceptance, acceptance)
ZFW_REQUEST_FLAG(Trying, trying)
ZFW_REQUEST_FLAG(Completion, completion)
ZFW_REQUEST_FLAG_SET(Availability, availability)
ZFW_REQUEST_FLAG_SET(Redirection, redirection)
ZFW_REQUEST_FLAG_SET(DelivReceipt, delivReceipt)
ZFW_REQUEST_FLAG_SET(NotToAbsent, notToAbsent)
#undef ZFW_REQUEST_FLAG
#undef ZFW_REQUEST_FLAG_SET

int ZFWgetRequestPriority(const ZFWRequestObj* obj, int32_t* out) {
  const RequestBody* body = Body(obj);
  return body ? GetNumber(body->priority, out) : 0;
}

// Range checks come from each field's descriptor through SetNumber; an out-of-range value resets
// the field to -1, so WriteNumbers may leave it out.
#define ZFW_REQUEST_NUMBER_SET(Name, field, desc)               \
  int ZFWsetRequest##Name(ZFWRequestObj* obj, int32_t value) { \
    RequestBody* body = Body(obj);                             \
    return body ? SetNumber(&body->field, value, desc) : 0;    \
  }
ZFW_REQUEST_NUMBER_SET(Priority, priority, kPriorityDesc)
ZFW_REQUEST_NUMBER_SET(TTL, ttl, kTtlDesc)
ZFW_REQUEST_NUMBER_SET(DomainRange, domainRange, kDomainRangeDesc)
ZFW_REQUEST_NUMBER_SET(RedirCount, redirCount, kRedirCountDesc)
#undef ZFW_REQUEST_NUMBER_SET

int ZFWgetRequestLogging(const ZFWRequestObj* obj, int32_t* out) {
  const RequestBody* body = Body(obj);
  if (!body || !out) return 0;
  *out = body->logging;
  return 1;
}

// No range check here; WriteRequest rejects an out-of-range value when the document is built.
int ZFWsetRequestLogging(ZFWRequestObj* obj, int32_t value) {
  RequestBody* body = Body(obj);
  if (!body) return 0;
  body->logging = value;
  return 1;
}

// A cleared entry (empty string) gives 0 through GetText, just like a missing one.
int ZFWgetRequestExclAddr(const ZFWRequestObj* obj, const char** out, int number) {
  const RequestBody* body = Body(obj);
  if (!body) return 0;
  const std::string* entry = ListEntry(body->exclAddr, number);
  return entry ? GetText(entry->c_str(), out) : 0;
}

int ZFWsetRequestExclAddr(ZFWRequestObj* obj, const char* text, int number) {
  RequestBody* body = Body(obj);
  return body ? SetListAddress(body->exclAddr, text, number) : 0;
}

// The count includes entries whose destAddr is empty, which WriteHistory does not write.
int ZFWgetRequestHistoryCount(const ZFWRequestObj* obj, int32_t* count) {
  const RequestBody* body = Body(obj);
  if (!body || !count) return 0;
  *count = static_cast<int32_t>(body->history.size());
  return 1;
}

int ZFWgetRequestHistoryDestAddr(const ZFWRequestObj* obj, const char** out, int number) {
  return GetHistoryText(obj, &HistoryEntry::destAddr, out, number);
}
int ZFWgetRequestHistoryUser(const ZFWRequestObj* obj, const char** out, int number) {
  return GetHistoryText(obj, &HistoryEntry::user, out, number);
}
int ZFWgetRequestHistoryCallId(const ZFWRequestObj* obj, const char** out, int number) {
  return GetHistoryText(obj, &HistoryEntry::callId, out, number);
}
int ZFWgetRequestHistoryTime(const ZFWRequestObj* obj, const char** out, int number) {
  return GetHistoryText(obj, &HistoryEntry::time, out, number);
}

// Gives -1 with a result of 1 for an entry whose status was never set.
int ZFWgetRequestHistoryStatus(const ZFWRequestObj* obj, int32_t* out, int number) {
  const RequestBody* body = Body(obj);
  if (!body || !out) return 0;
  const HistoryEntry* entry = ListEntry(body->history, number);
  if (!entry) return 0;
  *out = entry->status;
  return 1;
}

int ZFWsetRequestHistoryDestAddr(ZFWRequestObj* obj, const char* text, int number) {
  return SetHistoryText(obj, &HistoryEntry::destAddr, text, number, 1, 255);
}
int ZFWsetRequestHistoryUser(ZFWRequestObj* obj, const char* text, int number) {
  return SetHistoryText(obj, &HistoryEntry::user, text, number, 1, 50);
}
int ZFWsetRequestHistoryCallId(ZFWRequestObj* obj, const char* text, int number) {
  return SetHistoryText(obj, &HistoryEntry::callId, text, number, 1, 50);
}
int ZFWsetRequestHistoryTime(ZFWRequestObj* obj, const char* text, int number) {
  return SetHistoryText(obj, &HistoryEntry::time, text, number, 17, 17);
}

int ZFWsetRequestHistoryStatus(ZFWRequestObj* obj, int32_t value, int number) {
  RequestBody* body = Body(obj);
  // The value is checked before ListSlot, so a bad status never creates an entry.
  if (!body || value < 0 || value > 999) return 0;
  HistoryEntry* entry = ListSlot(body->history, number);
  if (!entry) return 0;
  entry->status = value;
  return 1;
}

// ---- Responses ----

ZFWResponseObj* ZFWcreateResponseObj(const char* destAddr, const char* origSender) {
  // Unlike a request, a new response gets no RefId; its RefId stays empty until it is set.
  ResponseBody* body = new (std::nothrow) ResponseBody;
  if (!body) return nullptr;
  if (destAddr && LengthIn(destAddr, 1, 255)) std::strcpy(body->destAddr, destAddr);
  if (origSender && LengthIn(origSender, 1, 255)) std::strcpy(body->origSender, origSender);
  return NewObject<ZFWResponseObj>(kResponseTag, body);
}

ZFWResponseObj* ZFWcopyResponseObj(const ZFWResponseObj* obj) {
  const ResponseBody* body = Body(obj);
  if (!body) return nullptr;
  try {
    return NewObject<ZFWResponseObj>(kResponseTag, new ResponseBody(*body));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Received responses start from the ResponseBody defaults; no presets are applied before
// ReadResponse.
ZFWResponseObj* ZFWcreateResponseOnRecObj(const char* text) {
  ResponseBody* body = new (std::nothrow) ResponseBody;
  if (!body) return nullptr;
  ParsedText parsed(text);
  xmlNodePtr root = parsed.Root();
  if (!root || !ReadResponse(root, *body)) {
    delete body;
    return nullptr;
  }
  return NewObject<ZFWResponseObj>(kResponseTag, body);
}

xmlDocPtr ZFWcreateResponseProt(const ZFWResponseObj* obj) {
  return WriteDocument(Body(obj), &WriteResponse);
}

int ZFWdestroyResponseObj(ZFWResponseObj** obj) { return DestroyObject(obj); }

#define ZFW_RESPONSE_TEXT_SET(Name, field, minimum, maximum)           \
  int ZFWsetResponse##Name(ZFWResponseObj* obj, const char* text) {    \
    ResponseBody* body = Body(obj);                                    \
    return body ? SetText(body->field, text, minimum, maximum) : 0;    \
  }
#define ZFW_RESPONSE_TEXT(Name, field, minimum, maximum)                  \
  int ZFWgetResponse##Name(const ZFWResponseObj* obj, const char** out) { \
    const ResponseBody* body = Body(obj);                                 \
    return body ? GetText(body->field, out) : 0;                          \
  }                                                                       \
  ZFW_RESPONSE_TEXT_SET(Name, field, minimum, maximum)

// StatAddr and StatText get setters only; StatText accepts 0..160 characters, so an empty text is
// stored with 1 and makes WriteResponse leave out the Text element.
ZFW_RESPONSE_TEXT(RefId, refId, 1, 20)
ZFW_RESPONSE_TEXT(DestAddr, destAddr, 1, 255)
ZFW_RESPONSE_TEXT(OrigSender, origSender, 1, 255)
ZFW_RESPONSE_TEXT_SET(StatAddr, statAddr, 1, 255)
ZFW_RESPONSE_TEXT_SET(StatText, text, 0, 160)
#undef ZFW_RESPONSE_TEXT
#undef ZFW_RESPONSE_TEXT_SET

int ZFWgetResponseStatType(const ZFWResponseObj* obj, int32_t* out) {
  const ResponseBody* body = Body(obj);
  if (!body || !out || body->type == kZfwTypeUnset) return 0;
  *out = body->type;
  return 1;
}

// Any value is stored; WriteResponse fails for a type outside Acceptance..DelivReceipt.
int ZFWsetResponseStatType(ZFWResponseObj* obj, int32_t type) {
  ResponseBody* body = Body(obj);
  if (!body) return 0;
  body->type = type;
  return 1;
}

// Only the first code slot is reachable here; further slots are filled only by ReadResponse and
// are written back by WriteResponse.
int ZFWgetResponseCode(const ZFWResponseObj* obj, int32_t* out) {
  const ResponseBody* body = Body(obj);
  return body ? GetNumber(body->code[0], out) : 0;
}

int ZFWsetResponseCode(ZFWResponseObj* obj, int32_t code) {
  ResponseBody* body = Body(obj);
  return body ? SetNumber(&body->code[0], code, kCodeDesc) : 0;
}

// A text out of bounds clears an existing entry, which WriteAddressList then skips when writing
// PreviousAddr.
int ZFWsetResponseOldAddr(ZFWResponseObj* obj, const char* text, int number) {
  ResponseBody* body = Body(obj);
  return body ? SetListAddress(body->oldAddr, text, number) : 0;
}
