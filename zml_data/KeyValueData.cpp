/*
 * Reads and writes the bodies of keyValueRequest and keyValueResponse. Both write one "Object"
 * child, named by objectName, that holds one "Action" per entry; the response also writes
 * "OverallStatus" before the actions. Reading clears the members first, so a body without an
 * "Object" leaves them empty. The shared element helpers throw a std::string when a descriptor is
 * broken, and FromReceivedText turns it into std::runtime_error. Action types are mapped to and
 * from names through the null-ended table, whose end index stands for an unknown name.
 */
#include "zml_data/KeyValueData.h"

#include "zml_data/NumberText.h"

namespace vlCommonClasses {

// The order must match KeyValueActionType, because GetEnumIndex returns the position. For example,
// "get" reads as 2 and any unknown name reads as 8, which is kKeyValueNone.
const char* const kKeyValueActionTypes[] = {"set",       "remove",       "get",
                                            "reset all", "completed",    "read all",
                                            "reset all v2", "synchronized", nullptr};

namespace {

constexpr const char kRequestClass[] = "keyValueRequest";
constexpr const char kResponseClass[] = "keyValueResponse";

// Neither element is mandatory, so a missing Key or Value reads as an empty string instead of
// throwing.
const ElementDescriptor kKey = {kXmlText, 1, 255, 0, false, "Key"};
const ElementDescriptor kValue = {kXmlUtf8Text, 0, 8192, 0, false, "Value"};
// The range of an action's "status" as peers document it. Peers send other
// values too, so the attribute is written with %d and read unchecked.
[[maybe_unused]] const ElementDescriptor kStatus = {kXmlSigned, 1, 999, 0, false, "status"};
// The descriptor default is 0, and WriteNumberElement skips an optional value equal to its
// default. So an overallStatus of 0 is left out instead of failing the minimum of 100.
const ElementDescriptor kOverallStatus = {kXmlSigned, 100, 999, 0, false, "OverallStatus"};

void WriteAction(CXmlNode object, const CKeyValueAction& action) {
  CXmlNode element = object.NewChild("Action");
  // GetEnumName throws for a type outside the table, such as kKeyValueNone or a negative value, so
  // the whole ToString yields "".
  element.SetAttribute("type", GetEnumName(kKeyValueActionTypes, action.type));
  if (action.status != 0) element.SetAttribute("status", std::to_string(action.status));
  // An empty key is left out entirely. A non-empty key longer than 255 characters throws.
  if (!action.key.empty()) WriteTextElement(element, kKey, action.key);
  // A "set" always carries its value, even an empty one.
  if (!action.valueOmitted && (!action.value.empty() || action.type == kKeyValueSet))
    WriteTextElement(element, kValue, action.value);
}

// The name attribute is passed even when objectName is empty. The Object node is returned so the
// actions can be added as its children.
CXmlNode WriteObject(CXmlNode node, const std::string& objectName) {
  CXmlNode object = node.NewChild("Object");
  object.SetAttribute("name", objectName);
  return object;
}

// Every "Action" child of the object in document order; other elements
// between them are skipped.
void ReadActions(CXmlNode object, std::vector<CKeyValueAction>& actions) {
  for (CXmlNode element = object.FindChild("Action"); element;
       element = element.FindNextSibling("Action")) {
    // Each action starts from its defaults, so a missing status stays 0.
    CKeyValueAction action;
    ReadTextElement(element, kKey, action.key);
    ReadTextElement(element, kValue, action.value);
    action.type = GetEnumIndex(kKeyValueActionTypes, element.GetAttribute("type"));
    const std::string status = element.GetAttribute("status");
    // Status is not range-checked. For example, "-5" reads as -5, and a number beyond 32 bits
    // saturates at INT32_MIN or INT32_MAX.
    if (!status.empty()) action.status = Strtol32(status.c_str(), 10);
    actions.push_back(std::move(action));
  }
}

}  // namespace

CKeyValueRequestData::CKeyValueRequestData() : CZMLDataCpp(kRequestClass) {}

CKeyValueRequestData::CKeyValueRequestData(const std::string& text, bool keepText)
    : CZMLDataCpp(kRequestClass) {
  FromReceivedText(text, keepText);
}

bool CKeyValueRequestData::IsClass(const std::string& className) {
  return className == kRequestClass;
}

void CKeyValueRequestData::WriteBody(CXmlNode node) const {
  CXmlNode object = WriteObject(node, objectName);
  for (const CKeyValueAction& action : actions) WriteAction(object, action);
}

void CKeyValueRequestData::ReadBody(CXmlNode node) {
  // Clearing before the lookup means a reused object keeps nothing from an earlier payload when
  // "Object" is missing.
  actions.clear();
  objectName.clear();
  CXmlNode object = node.FindChild("Object");
  if (!object) return;
  objectName = object.GetAttribute("name");
  ReadActions(object, actions);
}

CKeyValueResponseData::CKeyValueResponseData() : CZMLDataCpp(kResponseClass) {}

CKeyValueResponseData::CKeyValueResponseData(const std::string& text, bool keepText)
    : CZMLDataCpp(kResponseClass) {
  FromReceivedText(text, keepText);
}

bool CKeyValueResponseData::IsClass(const std::string& className) {
  return className == kResponseClass;
}

void CKeyValueResponseData::WriteBody(CXmlNode node) const {
  CXmlNode object = WriteObject(node, objectName);
  // A negative overallStatus becomes an unsigned value above 999 here and fails the maximum, which
  // throws.
  WriteNumberElement(object, kOverallStatus, static_cast<uint32_t>(overallStatus));
  for (const CKeyValueAction& action : actions) WriteAction(object, action);
}

void CKeyValueResponseData::ReadBody(CXmlNode node) {
  actions.clear();
  objectName.clear();
  overallStatus = 0;
  CXmlNode object = node.FindChild("Object");
  if (!object) return;
  objectName = object.GetAttribute("name");
  uint32_t status = 0;
  // A missing OverallStatus reads as the default 0. One that is present but outside 100 to 999
  // throws.
  ReadNumberElement(object, kOverallStatus, status);
  overallStatus = static_cast<int32_t>(status);
  ReadActions(object, actions);
}

}  // namespace vlCommonClasses
