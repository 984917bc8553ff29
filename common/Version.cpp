/*
 * Reads and writes dotted version numbers of up to three parts, and a variant that may instead
 * hold a long dot-free text. Parse fills the parts left to right and leaves unreached parts at -1.
 * ToString prints only the leading run of present parts. The comparisons go part by part, so an
 * absent part (-1) sorts before 0.
 */
#include "common/Version.h"

#include <climits>
#include <cstdlib>

namespace {

// Leading digits as atoi reads them, 0 for none; held within int range.
int LeadingNumber(const std::string& text) {
  // strtoll skips leading blanks and takes a sign, so " 7x" gives 7 and "abc" gives 0.
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

std::string PartToString(int part) { return part == -1 ? std::string() : std::to_string(part); }

}  // namespace

void CVersion::Parse(const std::string& text) {
  // Every part is reset first, so a parse never keeps parts of an earlier value.
  m_major = m_minor = m_build = -1;
  const size_t firstDot = text.find('.');
  if (firstDot == std::string::npos) {
    // "7" gives 7 with minor and build absent; an empty text leaves all three at -1.
    if (!text.empty()) m_major = LeadingNumber(text);
    return;
  }
  m_major = LeadingNumber(text.substr(0, firstDot));
  const size_t secondDot = text.find('.', firstDot + 1);
  if (secondDot == std::string::npos) {
    m_minor = LeadingNumber(text.substr(firstDot + 1));
    return;
  }
  m_minor = LeadingNumber(text.substr(firstDot + 1, secondDot - firstDot - 1));
  m_build = LeadingNumber(text.substr(secondDot + 1));
}

std::string CVersion::MajorToString() const { return PartToString(m_major); }
std::string CVersion::MinorToString() const { return PartToString(m_minor); }
std::string CVersion::BuildToString() const { return PartToString(m_build); }

// A build is printed only after a minor, so CVersion(1, -1, 5) prints "1".
std::string CVersion::ToString() const {
  std::string text = MajorToString();
  if (m_minor != -1) {
    text += "." + MinorToString();
    if (m_build != -1) text += "." + BuildToString();
  }
  return text;
}

bool CVersion::operator==(const CVersion& other) const {
  return m_major == other.m_major && m_minor == other.m_minor && m_build == other.m_build;
}

bool CVersion::operator<(const CVersion& other) const {
  if (m_major != other.m_major) return m_major < other.m_major;
  if (m_minor != other.m_minor) return m_minor < other.m_minor;
  return m_build < other.m_build;
}

bool CTextVersion::IsLongText(const std::string& text) {
  // A 20-character text with no dot qualifies; "1.2.3" or a 19-character text does not.
  return text.size() > 19 && text.find('.') == std::string::npos;
}

void CTextVersion::SetText(const std::string& text) {
  // A long text reads as version 0.0.0.
  m_major = m_minor = m_build = 0;
  m_isText = true;
  m_text = text;
}

void CTextVersion::Assign(const std::string& text) {
  // The text state is cleared first, so a short text replacing a long one is parsed with no text
  // left behind.
  m_isText = false;
  m_text.clear();
  if (IsLongText(text))
    SetText(text);
  else
    Parse(text);
}

CTextVersion::CTextVersion(int major, int minor, const std::string& text)
    : CVersion(major, minor) {
  if (IsLongText(text)) SetText(text);
}
