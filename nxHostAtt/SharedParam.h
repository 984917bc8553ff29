#pragma once
// Name/value settings that the messaging platform keeps for all of its
// applications. The store is created and reloaded by the application base, but
// nothing loads the platform's files yet, so every value reads as empty.
#include <map>
#include <string>

#include "common/CriticalSection.h"
#include "common/XmlWrapper.h"

// The base of the platform's parameter stores: the factory file, the current
// file and the last file of one store.
class CParam {
 public:
  CParam(const char* factoryPath, const char* currentPath, const char* lastPath);
  virtual ~CParam() = default;
  CParam(const CParam&) = delete;
  CParam& operator=(const CParam&) = delete;

  // Takes one parsed element of the store's layout; true when it was the
  // store's element.
  virtual bool ParseNode(const vlCommonClasses::CXmlNode& element) = 0;

  const std::string& GetFactoryPath() const { return m_factoryPath; }
  const std::string& GetCurrentPath() const { return m_currentPath; }
  const std::string& GetLastPath() const { return m_lastPath; }

 private:
  std::string m_factoryPath;
  std::string m_currentPath;
  std::string m_lastPath;
};

// The shared parameters of all applications.
class CSharedParam : public CParam {
 public:
  static constexpr const char* kFactoryPath =
      "/usr/local/norvale/app/hostatt/hostatt/shared.fact.xml";
  static constexpr const char* kCurrentPath = "/usr/local/norvale/data/parameters/shared.now.xml";
  static constexpr const char* kLastPath = "/usr/local/norvale/data/parameters/shared.last.xml";

  CSharedParam();

  // The value stored for the name; a name without one is entered with an
  // empty value and answers the empty text.
  std::string GetValue(const char* name);
  // Loading the platform's files is not part of these programs: nothing is
  // read and the values stay as they are.
  bool Reload();
  // True when the name has an entry, even an empty one.
  bool IsKnown(const char* name);
  size_t GetCount();
  // Takes a "shared" element: every child element (except groups) sets the
  // value of its name to its text. Values not mentioned stay; none is removed.
  bool ParseNode(const vlCommonClasses::CXmlNode& element) override;

 private:
  CCriticalSection m_lock;
  std::map<std::string, std::string> m_values;
};
