/*
 * Base machinery for payload classes built on the C++ XML wrapper. A class path such as "A+B+C"
 * names the root class, and also the nested "type=class" elements that contain the body.
 * convertFromZML walks down these elements before calling the subclass's ReadBody, and ToString
 * creates them through WriteClassPath before calling WriteBody. The element helpers check each
 * value against its descriptor and throw a std::string; FromReceivedText turns that into
 * std::runtime_error, while ToString logs it and returns "". The time is stamped at construction,
 * and the id, SeqNo and time are read from the root's attributes.
 */
#include "zml_data/ZMLDataCpp.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "common/Clock.h"
#include "loggfunc/loggfunc.h"
#include "zml_data/NumberText.h"

namespace vlCommonClasses {

namespace {

// These sentinel values switch a bound off: a minimum of 0xFFFFFFFF or a maximum of 0 is never
// checked.
constexpr uint32_t kNoMinimum = 0xFFFFFFFFu;
constexpr uint32_t kNoMaximum = 0;
// Only this much of a class path takes part in the nesting.
constexpr size_t kClassPathNesting = 255;

// The names after the first of the class path's first 255 characters; empty
// names between consecutive '+' are skipped.
std::vector<std::string> NestedClassNames(const std::string& classPath) {
  // For example, "A+B++C" splits into A, B and C, and dropping the first leaves B and C. "A" alone
  // leaves no names, so the body sits directly in the root.
  const std::string path = classPath.substr(0, kClassPathNesting);
  std::vector<std::string> names;
  size_t start = 0;
  // The <= lets the last segment after a final '+' be handled. For "A+", the pass at start 2 finds
  // nothing to push and moves start to 3, which ends the loop.
  while (start <= path.size()) {
    size_t end = path.find('+', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) names.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (!names.empty()) names.erase(names.begin());
  return names;
}

// Compared unsigned, so a negative signed value, for example -1 seen as 0xFFFFFFFF, fails any
// maximum that is set.
void CheckRange(const ElementDescriptor& desc, uint32_t value) {
  if (desc.minimum != kNoMinimum && value < desc.minimum)
    throw std::string("Violation of 'min' constraints ") + desc.name;
  if (desc.maximum != kNoMaximum && value > desc.maximum)
    throw std::string("Violation of 'max' constraints ") + desc.name;
}

CXmlNode FindElement(CXmlNode parent, const ElementDescriptor& desc) {
  return parent.FindChild(desc.name);
}

std::string Hex(uint32_t value) {
  char text[16];
  // Lowercase hexadecimal without a prefix, for example 255 becomes "ff".
  snprintf(text, sizeof text, "%x", value);
  return text;
}

}  // namespace

CZMLDataCpp::CZMLDataCpp(const std::string& classPath) : m_classPath(classPath) {
  char time[kZmlTimeTextSize];
  // If FormatZmlTime fails, m_time stays empty and ToString writes no time attribute.
  if (FormatZmlTime(time, sizeof time)) m_time = time;
}

// Any id is accepted, 0 included, and ToString leaves out an id of 0.
bool CZMLDataCpp::SetId(uint32_t id) {
  m_id = id;
  return true;
}

bool CZMLDataCpp::SetTime(const std::string& time) {
  m_time = time;
  return true;
}

void CZMLDataCpp::FromReceivedText(const std::string& text, bool keepText) {
  try {
    // Only std::string exceptions are wrapped. The return value is not needed, because
    // convertFromZML either returns true or throws.
    convertFromZML(text, keepText);
  } catch (const std::string& reason) {
    throw std::runtime_error("Error in received block (" + m_classPath + ") - " + reason);
  }
}

bool CZMLDataCpp::convertFromZML(const std::string& text, bool keepText) {
  CXmlDocument doc;
  if (!doc.Parse(text)) throw std::string("Failed to parse xml message");
  CXmlNode node = doc.GetRootElement();
  // A missing attribute gives an empty text, which converts to 0.
  m_id = Strtoul32(node.GetAttribute("id").c_str(), 16);
  m_seqNo = Strtoul32(node.GetAttribute("SeqNo").c_str(), 16);
  m_time = node.GetAttribute("time");
  // Each nested name must be a direct child of the previous one, and the first name that is
  // missing throws.
  for (const std::string& name : NestedClassNames(m_classPath)) {
    node = node.FindChild(name.c_str());
    if (!node.GetNode()) throw std::string("Failed to find derived part");
  }
  // Without keepText, any text kept earlier is left as it was.
  if (keepText) m_keptText = text;
  ReadBody(node);
  return true;
}

std::string CZMLDataCpp::ToString() const {
  try {
    CXmlDocument doc;
    doc.Create("ZML");
    CXmlNode root = doc.GetRootElement();
    // The class path is written first, so the root gets type and class before id, SeqNo and time.
    CXmlNode inner = WriteClassPath(root, m_classPath);
    if (m_id != 0) root.SetAttribute("id", Hex(m_id));
    if (m_seqNo != 0) root.SetAttribute("SeqNo", Hex(m_seqNo));
    if (!m_time.empty()) root.SetAttribute("time", m_time);
    WriteBody(inner);
    return doc.Dump("UTF-8");
  } catch (const std::string& reason) {
    QVN_LOG(kLogDebug, kLogMaskService, "%s", reason.c_str());
    return "";
  }
}

// A missing optional element clears the member and returns the empty node, which lets the caller
// test whether the element was present.
CXmlNode ReadTextElement(CXmlNode parent, const ElementDescriptor& desc, std::string& member) {
  CXmlNode element = FindElement(parent, desc);
  if (!element.GetNode()) {
    if (desc.mandatory) throw std::string("Mandatory element missing ") + desc.name;
    member.clear();
    return element;
  }
  std::string text;
  if (desc.valueType == kXmlText) {
    // Refuse a character that Latin-1 cannot hold rather than cut the text there.
    const std::string utf8 = element.GetContent();
    // Sized from the UTF-8 text, because each Latin-1 character takes one byte and never more
    // bytes than its UTF-8 form.
    std::vector<char> latin1(utf8.size() + 1);
    if (!XMLutf8ToLatin1(utf8.c_str(), latin1.data(), latin1.size()))
      throw std::string("Character outside Latin-1 in element ") + desc.name;
    text = latin1.data();
  } else if (desc.valueType == kXmlUtf8Text) {
    text = element.GetContent();
  } else {
    throw std::string("API error, illegal value type of element");
  }
  // The limits count bytes after conversion. For example, "é" counts as 1 in a kXmlText element
  // but as 2 in a kXmlUtf8Text element.
  if (desc.minimum != kNoMinimum && text.size() < desc.minimum)
    throw std::string("Violation of 'min' constraints ") + desc.name;
  if (desc.maximum != kNoMaximum && text.size() > desc.maximum)
    throw std::string("Violation of 'max' constraints ") + desc.name;
  member = text;
  return element;
}

CXmlNode ReadNumberElement(CXmlNode parent, const ElementDescriptor& desc, uint32_t& member) {
  CXmlNode element = FindElement(parent, desc);
  if (!element.GetNode()) {
    if (desc.mandatory) throw std::string("Mandatory element missing ") + desc.name;
    // A missing optional element gives the descriptor default, which is not range-checked.
    member = static_cast<uint32_t>(desc.defaultValue);
    return element;
  }
  const std::string text = element.GetContent();
  uint32_t value;
  switch (desc.valueType) {
    case kXmlSigned:
      // A signed text is stored as its bit pattern, so "-1" becomes 0xFFFFFFFF before the range
      // check.
      value = static_cast<uint32_t>(Strtol32(text.c_str(), 10));
      break;
    case kXmlUnsigned:
      value = Strtoul32(text.c_str(), 10);
      break;
    case kXmlHex:
      value = Strtoul32(text.c_str(), 16);
      break;
    default:
      throw std::string("API error, illegal value type of element ") + desc.name;
  }
  CheckRange(desc, value);
  member = value;
  return element;
}

CXmlNode WriteTextElement(CXmlNode parent, const ElementDescriptor& desc, const std::string& text) {
  CXmlNode element = parent.NewChild(desc.name);
  // The element is appended before the checks, so a throw leaves it in the document; ToString then
  // discards the whole document.
  if (desc.minimum != kNoMinimum && text.size() < desc.minimum)
    throw std::string("Violation of 'min' constraints ") + desc.name;
  if (desc.maximum != kNoMaximum && text.size() > desc.maximum)
    throw std::string("Violation of 'max' constraints ") + desc.name;
  if (desc.valueType == kXmlText) {
    element.SetContentLatin1(text);
  } else if (desc.valueType == kXmlUtf8Text) {
    element.SetContent(text);
  } else {
    throw std::string("API error, illegal value type of element");
  }
  return element;
}

CXmlNode WriteNumberElement(CXmlNode parent, const ElementDescriptor& desc, uint32_t value) {
  // An optional value equal to the default is left out without a range check. For example, an
  // OverallStatus of 0 is skipped although its minimum is 100.
  if (!desc.mandatory && value == static_cast<uint32_t>(desc.defaultValue)) return CXmlNode();
  CheckRange(desc, value);
  CXmlNode element = parent.NewChild(desc.name);
  switch (desc.valueType) {
    case kXmlSigned:
      element.SetContentInt(static_cast<int>(value));
      break;
    case kXmlUnsigned:
      element.SetContentUInt(value);
      break;
    case kXmlHex:
      element.SetContentHex(value);
      break;
    default:
      throw std::string("API error, illegal value type of element");
  }
  return element;
}

// No match returns the table's length. For example, "x" in kKeyValueActionTypes gives 8, which is
// kKeyValueNone.
int GetEnumIndex(const char* const* table, const std::string& text) {
  int i = 0;
  for (; table[i]; ++i)
    if (text == table[i]) return i;
  return i;
}

std::string GetEnumName(const char* const* table, int index) {
  // The loop stops at the index or at the table end, so both a negative index and one past the end
  // throw.
  for (int i = 0; i <= index && table[i]; ++i)
    if (i == index) return table[i];
  throw std::string("Unknown enum value");
}

CXmlNode WriteClassPath(CXmlNode root, const std::string& classPath) {
  root.SetAttribute("type", "message");
  root.SetAttribute("class", classPath);
  CXmlNode node = root;
  for (const std::string& name : NestedClassNames(classPath)) {
    // Each nested element is a child of the previous one, and the innermost is returned for the
    // body.
    node = node.NewChild(name.c_str());
    node.SetAttribute("type", "class");
  }
  return node;
}

}  // namespace vlCommonClasses
