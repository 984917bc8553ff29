#pragma once
// Dotted version numbers ("major.minor.build"); -1 marks an absent part, so an
// absent part sorts before 0.
#include <string>

class CVersion {
 public:
  CVersion() = default;
  explicit CVersion(int major) : m_major(major) {}
  CVersion(int major, int minor) : m_major(major), m_minor(minor) {}
  CVersion(int major, int minor, int build) : m_major(major), m_minor(minor), m_build(build) {}
  explicit CVersion(const std::string& text) { Parse(text); }

  // "1.2.3.4" gives 1.2.3, "1." gives 1.0, "" leaves every part absent.
  void Parse(const std::string& text);
  int GetMajor() const { return m_major; }
  int GetMinor() const { return m_minor; }
  int GetBuild() const { return m_build; }
  std::string MajorToString() const;
  std::string MinorToString() const;
  std::string BuildToString() const;
  std::string ToString() const;
  bool IsEmpty() const { return m_major == -1; }

  bool operator==(const CVersion& other) const;
  bool operator!=(const CVersion& other) const { return !(*this == other); }
  bool operator<(const CVersion& other) const;
  bool operator>(const CVersion& other) const { return !(*this == other) && !(*this < other); }
  bool operator<=(const CVersion& other) const { return !(*this > other); }
  bool operator>=(const CVersion& other) const { return !(*this < other); }

 protected:
  int m_major = -1;
  int m_minor = -1;
  int m_build = -1;
};

// A version that may instead be a long text without dots (more than 19
// characters): then the text is kept and the version is 0.0.0.
class CTextVersion : public CVersion {
 public:
  CTextVersion() = default;
  explicit CTextVersion(const std::string& text) { Assign(text); }
  explicit CTextVersion(int major) : CVersion(major) {}
  CTextVersion(int major, int minor) : CVersion(major, minor) {}
  // A text that is no long text is ignored; the version is then major.minor.
  CTextVersion(int major, int minor, const std::string& text);
  CTextVersion& operator=(const std::string& text) {
    Assign(text);
    return *this;
  }

  bool IsText() const { return m_isText; }
  const std::string& GetText() const { return m_text; }
  static bool IsLongText(const std::string& text);

 private:
  void Assign(const std::string& text);
  void SetText(const std::string& text);

  bool m_isText = false;
  std::string m_text;
};
