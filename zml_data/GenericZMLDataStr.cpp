/*
 * Keeps a payload as its raw text and pulls the id, time and class out of the "<ZML" start tag
 * only when asked. convertFromZML drops the cached id and time, so the next GetId or GetTime scans
 * the new text. Each of these two getters caches its result, including a not-found result, in
 * mutable members. GetClassName is not cached: it hands the tag to ZMLsniffClass on every call.
 */
#include "zml_data/GenericZMLDataStr.h"

#include <cstring>
#include <stdexcept>

#include "zml_data/NumberText.h"
#include "zml_data/zml_core.h"

namespace vlCommonClasses {

namespace {

// The time is cut as exactly this many characters after the opening quote; the closing quote is
// never looked for.
constexpr size_t kTimeLength = 17;

// Where the value of `attribute` (given with its '=' and opening quote) starts
// within the text's "<ZML" start tag, or npos.
size_t StartTagValue(const std::string& text, const char* attribute) {
  const size_t tag = text.find("<ZML");
  if (tag == std::string::npos) return std::string::npos;
  const size_t end = text.find('>', tag);
  const size_t found = text.find(attribute, tag);
  // A match found after the tag's '>' lies in the body, so it counts as absent. For example, in
  // <ZML class="x"><a id="5"> no id is taken.
  if (end == std::string::npos || found == std::string::npos || found > end)
    return std::string::npos;
  return found + std::strlen(attribute);
}

}  // namespace

CGenericZMLDataStr::CGenericZMLDataStr(const std::string& text, bool keepText) {
  if (!convertFromZML(text, keepText)) throw std::runtime_error("convertFromZML()");
}

bool CGenericZMLDataStr::convertFromZML(const std::string& text, bool keepText) {
  m_text = text;
  m_idKnown = false;
  m_timeKnown = false;
  m_id = 0;
  m_time.clear();
  // A copy kept from an earlier payload must not stand for this one.
  if (keepText)
    m_keptCopy = text;
  else
    m_keptCopy.clear();
  return true;
}

uint32_t CGenericZMLDataStr::GetId() const {
  if (!m_idKnown) {
    const size_t value = StartTagValue(m_text, "id=\"");
    // For example, id="1A" gives 26. A tag with no id gives 0, and that 0 is cached just like a
    // value that was found.
    m_id = value == std::string::npos ? 0 : Strtoul32(m_text.c_str() + value, 16);
    m_idKnown = true;
  }
  return m_id;
}

std::string CGenericZMLDataStr::GetTime() const {
  if (!m_timeKnown) {
    const size_t value = StartTagValue(m_text, "time=\"");
    m_time = value == std::string::npos ? "" : m_text.substr(value, kTimeLength);
    m_timeKnown = true;
  }
  return m_time;
}

std::string CGenericZMLDataStr::GetClassName() const {
  const size_t tag = m_text.find("<ZML ");
  if (tag == std::string::npos) return "";
  char className[256];
  return ZMLsniffClass(m_text.c_str() + tag, className, sizeof className) ? className : "";
}

}  // namespace vlCommonClasses
