#pragma once
// A payload kept only as its text: the distributions hold every outgoing
// payload this way, and the generic service handler receives payloads of any
// class in it. Id, time and class are found in the root start tag on demand.
#include <cstdint>
#include <string>

#include "zml_data/ZMLData.h"

namespace vlCommonClasses {

class CGenericZMLDataStr : public CZMLData {
 public:
  CGenericZMLDataStr() = default;
  CGenericZMLDataStr(const std::string& text, bool keepText);
  CGenericZMLDataStr(const CGenericZMLDataStr&) = default;
  CGenericZMLDataStr& operator=(const CGenericZMLDataStr&) = default;

  // Stores the text (and with keepText a kept copy, else none) and forgets the
  // id and time found in the previous one; always true.
  bool convertFromZML(const std::string& text, bool keepText) override;
  std::string ToString() const override { return m_text; }
  bool ReadBodyNode(xmlNodePtr) override { return false; }
  bool WriteBodyNode(xmlNodePtr) const override { return false; }

  // The "id" of the "<ZML" start tag as hexadecimal; 0 when it has none.
  uint32_t GetId() const override;
  // The 17 characters after time=" in the start tag; "" when it has none.
  std::string GetTime() const override;
  // The "class" of the "<ZML " start tag; "" when absent or longer than 255 characters.
  std::string GetClassName() const override;
  std::string GetData() const override { return m_keptCopy; }

 private:
  std::string m_text;
  std::string m_keptCopy;
  mutable bool m_idKnown = false;
  mutable bool m_timeKnown = false;
  mutable uint32_t m_id = 0;
  mutable std::string m_time;
};

}  // namespace vlCommonClasses
