/*
 * Parses and builds the "Login" payload directly through the procedural libxml helpers and content
 * descriptors, without the C++ element wrapper. convertFromZML keeps the text, parses it, and
 * reads the body from the root. It then reads the envelope id and SeqNo through a temporary header
 * object. ToString builds a new "ZML" document carrying type, class, id and SeqNo, then appends
 * the body. ReadBodyNode first resets every body member while keeping the id, SeqNo and kept text,
 * then reads the elements in a fixed order and returns false at the first read that reports an
 * error. WriteBodyNode writes only members that are non-empty or not at their default, and
 * collects every limit violation in one flag.
 */
#include "zml_data/LoginData.h"

#include <libxml/parser.h>
#include <strings.h>

#include <cstdio>
#include <stdexcept>

#include "zml_data/NumberText.h"
#include "zml_data/ZMLDataCpp.h"
#include "zml_data/libxml_util.h"
#include "zml_data/zml_payload.h"

namespace vlCommonClasses {

// The position in each table is the index stored in the members. The position of the null entry is
// the "none" value: 1 for sources and 3 for shared names.
const char* const kLoginIpAddressSources[] = {"DECTMaster", nullptr};
const char* const kLoginSharedNames[] = {"Device", "LimitedDevice", "User", nullptr};

namespace {

constexpr const char kClass[] = "Login";

// Attribute descriptors serve for their names and, on reading, their maximum.
const ContentDescriptor kAppName = {kXmlText, 1, 50, 0, 0, 0, "AppName"};
const ContentDescriptor kFamily = {kXmlText, 1, 10, 0, 0, 0, "family"};
const ContentDescriptor kDeviceType = {kXmlText, 1, 5, 0, 0, 0, "deviceType"};
const ContentDescriptor kBrandId = {kXmlText, 1, 20, 0, 0, 0, "brandId"};
const ContentDescriptor kAppVersion = {kXmlText, 1, 50, 0, 0, 0, "AppVersion"};
const ContentDescriptor kBootVersion = {kXmlText, 1, 50, 0, 0, 0, "BootVersion"};
const ContentDescriptor kParamVersion = {kXmlText, 1, 50, 0, 0, 0, "ParamVersion"};
const ContentDescriptor kUserId = {kXmlText, 1, 50, 0, 0, 0, "UserID"};
const ContentDescriptor kAccess = {kXmlText, 1, 20, 0, 0, 0, "access"};
const ContentDescriptor kPasswd = {kXmlText, 1, 50, 0, 0, 0, "Passwd"};
const ContentDescriptor kAction = {kXmlText, 1, 15, 0, 0, 1, "Action"};
const ContentDescriptor kInfo = {kXmlUtf8Text, 1, 500, 0, 0, 0, "Info"};
const ContentDescriptor kDeviceSpecId = {kXmlText, 1, 50, 0, 0, 0, "DeviceSpecID"};
const ContentDescriptor kDeviceSpecType = {kXmlText, 1, 255, 0, 0, 0, "type"};
const ContentDescriptor kReloginTimeout = {kXmlUnsigned, 1, 7200, 0, 0, 0, "ReloginTimeout"};
const ContentDescriptor kPreviousIpAddress = {kXmlText, 7, 15, 0, 0, 0, "PreviousIPAddress"};
const ContentDescriptor kSerialNumber = {kXmlText, 1, 50, 0, 0, 0, "SerialNumber"};
const ContentDescriptor kIpAddress = {kXmlText, 7, 15, 0, 0, 0, "IPAddress"};
const ContentDescriptor kSource = {kXmlText, 7, 15, 0, 0, 0, "source"};
const ContentDescriptor kMessagingId = {kXmlText, 1, 50, 0, 0, 0, "MessagingID"};
const ContentDescriptor kDeviceManagementDisabled = {kXmlPresence, 0, 0, 0, 0, 0,
                                                     "DeviceManagementDisabled"};
const ContentDescriptor kShared = {kXmlText, 1, 50, 0, 0, 0, "Shared"};
const ContentDescriptor kDefinitionFileId = {kXmlText, 1, 100, 0, 0, 0, "DefinitionFileID"};
const ContentDescriptor kFileItemsId = {kXmlText, 1, 50, 0, 0, 0, "FileItemsID"};
// Used only for writing. A state of 0 means none and is never written.
const ContentDescriptor kState = {kXmlHex, 0, 0xFFFFFFFF, 0, 0, 0, "State"};
// "State" is read as text: the number reader stops hexadecimal values at
// 0x7FFFFFFF, and the writer sends the full 32 bits.
const ContentDescriptor kStateText = {kXmlText, 0, 1000, 0, 0, 0, "State"};

// Big enough for every text of the Login: the info's 1000 bytes and the terminator.
constexpr size_t kTextBuffer = 2 * 500 + 1;

// A result of 1 means a text was read and stored; any other result leaves the member as ResetBody
// left it. Callers treat 0 as an error, and for the action, anything but 1.
int ReadText(xmlNodePtr root, const ContentDescriptor& desc, std::string& member) {
  char buffer[kTextBuffer];
  const int result = XMLreadTextElement(root, &desc, buffer);
  if (result == 1) member = buffer;
  return result;
}

// An attribute is taken, unconverted, only when it is shorter than its
// descriptor's maximum; otherwise it reads as absent.
bool ReadAttribute(xmlNodePtr element, const ContentDescriptor& desc, std::string& member) {
  char buffer[kTextBuffer];
  // The maximum is passed as the buffer size, so the terminator takes one place. With deviceType's
  // maximum of 5, "ABCD" is taken and "ABCDE" reads as absent.
  if (XMLreadAttribute(element, desc.name, buffer, static_cast<size_t>(desc.maximum)) != 1)
    return false;
  member = buffer;
  return true;
}

// Writes the text element when the member is not empty; the element written,
// or null. A member that breaks its descriptor clears `ok`.
xmlNodePtr WriteText(xmlNodePtr root, const ContentDescriptor& desc, const std::string& member,
                     bool& ok) {
  // An empty member means "not sent", so the descriptor's minimum length is never checked for it.
  // The null return also makes SetAttribute skip the attributes of an element that was not
  // written.
  if (member.empty()) return nullptr;
  if (!XMLwriteTextElement(root, &desc, member.c_str())) {
    ok = false;
    return nullptr;
  }
  // The element just appended is the root's last child; it is returned so that attributes can be
  // set on it.
  return XMLlastChild(root);
}

void SetAttribute(xmlNodePtr element, const ContentDescriptor& desc, const std::string& value) {
  if (element && !value.empty()) XMLsetAttribute(element, desc.name, value.c_str());
}

// The name of an index into a name table, or null for none and for any index
// outside the table.
const char* TableName(const char* const* table, int32_t index) {
  // For example, TableName(kLoginSharedNames, 2) gives "User", while 3 and -1 both give null.
  for (int32_t i = 0; table[i]; ++i)
    if (i == index) return table[i];
  return nullptr;
}

}  // namespace

CLoginData::CLoginData() = default;

CLoginData::CLoginData(const std::string& text, bool keepText) {
  if (!convertFromZML(text, keepText)) throw std::runtime_error("convertFromZML()");
}

bool CLoginData::IsClass(const std::string& className) { return className == kClass; }

bool CLoginData::SetId(uint32_t id) {
  m_id = id;
  return id != 0;
}

// The keepText flag is ignored; the text is always stored for GetData, even when parsing fails.
bool CLoginData::convertFromZML(const std::string& text, bool) {
  m_keptText = text;
  // The header object is created before parsing, so the single cleanup below runs on every path,
  // including a document with no root.
  ZMLObject* header = ZMLcreateHeaderObj();
  xmlDocPtr doc = ZMLparseText(text.data(), text.size());
  bool result = false;
  if (xmlNodePtr root = XMLrootElement(doc)) {
    // The body is read before the envelope. ResetBody keeps m_id and m_seqNo, so an id or SeqNo
    // that the header lacks leaves the previous value in place. The result depends only on the
    // body.
    result = ReadBodyNode(root);
    ZMLreadEnvelope(header, doc);
    uint32_t value = 0;
    // SetId returns false for 0, but that result is not checked here.
    if (ZMLgetId(header, &value)) SetId(value);
    if (ZMLgetSeqNo(header, &value)) SetSeqNo(value);
  }
  xmlFreeDoc(doc);
  ZMLdestroyHeaderObj(&header);
  return result;
}

void CLoginData::ResetBody() {
  const uint32_t id = m_id;
  const uint32_t seqNo = m_seqNo;
  // Assigning a default CLoginData clears every public member. The three private values are saved
  // first and restored afterwards, so rereading a body keeps the envelope and the kept text.
  std::string kept = std::move(m_keptText);
  *this = CLoginData();
  m_id = id;
  m_seqNo = seqNo;
  m_keptText = std::move(kept);
}

bool CLoginData::ReadBodyNode(xmlNodePtr root) {
  ResetBody();
  if (!root) return false;

  // AppName is read first, and its attributes are then read from the element found under the same
  // name.
  if (ReadText(root, kAppName, appName) == 0) return false;
  xmlNodePtr appNameElement = XMLfindChild(root, kAppName.name);
  ReadAttribute(appNameElement, kFamily, family);
  ReadAttribute(appNameElement, kDeviceType, deviceType);
  ReadAttribute(appNameElement, kBrandId, brandId);

  if (ReadText(root, kAppVersion, appVersion) == 0 ||
      ReadText(root, kBootVersion, bootVersion) == 0 ||
      ReadText(root, kParamVersion, paramVersion) == 0 || ReadText(root, kUserId, userId) == 0)
    return false;
  std::string access;
  // The comparison ignores case, so "ReadOnly" and "READONLY" both set readOnly. Any other value
  // leaves it false, as does a missing attribute.
  if (ReadAttribute(XMLfindChild(root, kUserId.name), kAccess, access))
    readOnly = strcasecmp(access.c_str(), "readonly") == 0;

  if (ReadText(root, kMessagingId, messagingId) == 0 ||
      ReadText(root, kDefinitionFileId, definitionFileId) == 0 ||
      ReadText(root, kFileItemsId, fileItemsId) == 0 || ReadText(root, kPasswd, password) == 0)
    return false;

  // The action is required: a result other than 1, meaning absent as well as invalid, fails the
  // read. For the other texts, only a result of 0 fails.
  if (ReadText(root, kAction, action) != 1) return false;

  if (ReadText(root, kInfo, info) == 0 || ReadText(root, kDeviceSpecId, deviceSpecId) == 0)
    return false;
  ReadAttribute(XMLfindChild(root, kDeviceSpecId.name), kDeviceSpecType, deviceSpecType);

  int32_t number = 0;
  const int relogin = XMLreadNumberElement(root, &kReloginTimeout, &number);
  if (relogin == 0) return false;
  // Any result other than 0 or 1 leaves the reset value 0, which means none. The cast is lossless
  // for the allowed range of 1 to 7200.
  if (relogin == 1) reloginTimeout = static_cast<uint32_t>(number);

  if (ReadText(root, kPreviousIpAddress, previousIpAddress) == 0 ||
      ReadText(root, kSerialNumber, serialNumber) == 0 ||
      ReadText(root, kIpAddress, ipAddress) == 0)
    return false;
  std::string source;
  if (ReadAttribute(XMLfindChild(root, kIpAddress.name), kSource, source)) {
    const int index = GetEnumIndex(kLoginIpAddressSources, source);
    // An unknown source name gives the table's end index, 1, which equals kLoginSourceNone, so the
    // member stays none either way.
    if (index != kLoginSourceNone) ipAddressSource = index;
  }

  // A "Shared" that cannot be read is ignored, as is a name outside the table.
  std::string sharedName;
  if (ReadText(root, kShared, sharedName) == 1)
    shared = GetEnumIndex(kLoginSharedNames, sharedName);

  int32_t present = 0;
  // The return value is ignored: only a nonzero number stored into present sets the flag.
  XMLreadNumberElement(root, &kDeviceManagementDisabled, &present);
  deviceManagementDisabled = present != 0;

  // A "State" that cannot be read is ignored.
  std::string stateText;
  // Read as hexadecimal text, so "FFFFFFFF" gives 0xFFFFFFFF and "80000000" gives 0x80000000.
  if (ReadText(root, kStateText, stateText) == 1) state = Strtoul32(stateText.c_str(), 16);
  return true;
}

// Writing continues after a failure so that ok covers every member. ToString then discards the
// whole document if any member failed.
bool CLoginData::WriteBodyNode(xmlNodePtr root) const {
  if (!root) return false;
  bool ok = true;
  xmlNodePtr element = WriteText(root, kAppName, appName, ok);
  SetAttribute(element, kFamily, family);
  SetAttribute(element, kDeviceType, deviceType);
  SetAttribute(element, kBrandId, brandId);
  WriteText(root, kAppVersion, appVersion, ok);
  WriteText(root, kBootVersion, bootVersion, ok);
  WriteText(root, kParamVersion, paramVersion, ok);
  element = WriteText(root, kUserId, userId, ok);
  // Only a true readOnly writes the access attribute; false writes no attribute at all.
  if (readOnly) SetAttribute(element, kAccess, "readonly");
  WriteText(root, kPasswd, password, ok);
  WriteText(root, kAction, action, ok);
  WriteText(root, kInfo, info, ok);
  element = WriteText(root, kDeviceSpecId, deviceSpecId, ok);
  SetAttribute(element, kDeviceSpecType, deviceSpecType);
  if (reloginTimeout != 0 &&
      !XMLwriteNumberElement(root, &kReloginTimeout, static_cast<int32_t>(reloginTimeout)))
    ok = false;
  WriteText(root, kPreviousIpAddress, previousIpAddress, ok);
  WriteText(root, kSerialNumber, serialNumber, ok);
  element = WriteText(root, kIpAddress, ipAddress, ok);
  // A source index that the table cannot name fails the whole write instead of being dropped
  // silently.
  if (ipAddressSource != kLoginSourceNone) {
    const char* name = TableName(kLoginIpAddressSources, ipAddressSource);
    if (name)
      SetAttribute(element, kSource, name);
    else
      ok = false;
  }
  WriteText(root, kMessagingId, messagingId, ok);
  // The shared name is written as a text element, unlike the source, which is an attribute of
  // "IPAddress".
  if (shared != kLoginSharedNone) {
    const char* name = TableName(kLoginSharedNames, shared);
    if (name)
      WriteText(root, kShared, name, ok);
    else
      ok = false;
  }
  // The presence element is written only when the flag is set, with the value 1.
  if (deviceManagementDisabled && !XMLwriteNumberElement(root, &kDeviceManagementDisabled, 1))
    ok = false;
  WriteText(root, kDefinitionFileId, definitionFileId, ok);
  WriteText(root, kFileItemsId, fileItemsId, ok);
  // The state goes to the writer as an int32_t, so values from 0x80000000 upward are passed with
  // their bit pattern unchanged.
  if (state != 0 && !XMLwriteNumberElement(root, &kState, static_cast<int32_t>(state))) ok = false;
  return ok;
}

std::string CLoginData::ToString() const {
  xmlDocPtr doc = XMLnewDocument("ZML");
  if (!doc) return "";
  XMLsetRootAttribute(doc, "type", "message");
  XMLsetRootAttribute(doc, "class", kClass);
  // ZMLwriteId is called even for id 0; unlike SeqNo, the id is not skipped here.
  ZMLwriteId(doc, m_id);
  if (m_seqNo != 0) {
    char seqNo[16];
    // SeqNo is written in uppercase hexadecimal, for example 255 becomes "FF". The 16-byte buffer
    // holds any 32-bit value, which needs at most 8 digits.
    snprintf(seqNo, sizeof seqNo, "%X", m_seqNo);
    XMLsetRootAttribute(doc, "SeqNo", seqNo);
  }
  // No time attribute is written. On success the document goes to XMLtakeDocumentText; on failure
  // it is freed here and "" is returned, so a partial body is never handed out.
  if (WriteBodyNode(XMLrootElement(doc))) return XMLtakeDocumentText(doc);
  xmlFreeDoc(doc);
  return std::string();
}

}  // namespace vlCommonClasses
