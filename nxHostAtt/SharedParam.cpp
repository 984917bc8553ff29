/*
 * Keeps a name-to-text map under one lock. ParseNode fills it from the children of a "shared" XML
 * element. The lookups read it under the same lock, and Reload leaves it as it is.
 */
#include "nxHostAtt/SharedParam.h"

#include <cstring>

namespace {
// A null pointer becomes the empty text, so a null name or path is stored and looked up as "".
std::string TextOrEmpty(const char* text) { return text ? std::string(text) : std::string(); }
}  // namespace

CParam::CParam(const char* factoryPath, const char* currentPath, const char* lastPath)
    : m_factoryPath(TextOrEmpty(factoryPath)),
      m_currentPath(TextOrEmpty(currentPath)),
      m_lastPath(TextOrEmpty(lastPath)) {}

CSharedParam::CSharedParam() : CParam(kFactoryPath, kCurrentPath, kLastPath) {}

std::string CSharedParam::GetValue(const char* name) {
  vlCommonClasses::CCriticalSectionLock lock(m_lock);
  return m_values[TextOrEmpty(name)];
}

bool CSharedParam::Reload() { return true; }

bool CSharedParam::IsKnown(const char* name) {
  vlCommonClasses::CCriticalSectionLock lock(m_lock);
  return m_values.count(TextOrEmpty(name)) != 0;
}

size_t CSharedParam::GetCount() {
  vlCommonClasses::CCriticalSectionLock lock(m_lock);
  return m_values.size();
}

bool CSharedParam::ParseNode(const vlCommonClasses::CXmlNode& element) {
  const char* name = element.GetName();
  // Any other element, or one without a name, is left for another store and gives false. The lock
  // is taken only once the element is known to be this store's.
  if (!name || std::strcmp(name, "shared") != 0) return false;
  vlCommonClasses::CCriticalSectionLock lock(m_lock);
  for (vlCommonClasses::CXmlNode child = element.GetFirstChild(); child; child = child.GetNext()) {
    const char* childName = child.GetName();
    // Children without a name, or named "text", set nothing.
    if (!childName || std::strcmp(childName, "text") == 0) continue;
    // A group carries parameters of its own, which are not shared values.
    if (child.GetAttribute("type") == "group") continue;
    // Only assigns, never erases: if two children share a name, the later one's content is kept.
    m_values[childName] = child.GetContent();
  }
  return true;
}
