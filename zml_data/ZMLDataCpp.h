#pragma once
// The base of the payload classes whose envelope lives in members and whose
// body is read and written through static element descriptors, with the
// element helpers their WriteBody and ReadBody use. Those helpers report bad
// content by throwing a std::string; FromReceivedText turns it into the
// std::runtime_error that a constructor from received text throws.
#include <cstdint>
#include <string>

#include "common/XmlWrapper.h"
#include "zml_data/ZMLData.h"
#include "zml_data/libxml_util.h"

namespace vlCommonClasses {

// Value type of an enumerated attribute, read and written by the payload class
// itself through a name table (the other value types are those of libxml_util.h:
// kXmlText, kXmlSigned, kXmlUnsigned, kXmlHex, kXmlUtf8Text).
constexpr int32_t kXmlEnumAttribute = 6;

// One body element (or attribute) of a payload class.
struct ElementDescriptor {
  int32_t valueType;
  uint32_t minimum;  // texts: fewest bytes; numbers: smallest value; 0xFFFFFFFF = none
  uint32_t maximum;  // texts: most bytes; numbers: largest value; 0 = none
  int32_t defaultValue;  // an absent optional number reads as this; equal is not written
  bool mandatory;
  const char* name;
};

class CZMLDataCpp : public CZMLData {
 public:
  explicit CZMLDataCpp(const std::string& classPath);
  ~CZMLDataCpp() override = default;
  CZMLDataCpp(const CZMLDataCpp&) = default;
  CZMLDataCpp& operator=(const CZMLDataCpp&) = default;

  bool convertFromZML(const std::string& text, bool keepText) override;
  std::string ToString() const override;
  bool ReadBodyNode(xmlNodePtr) override { return false; }
  bool WriteBodyNode(xmlNodePtr) const override { return false; }

  bool SetId(uint32_t id) override;
  uint32_t GetId() const override { return m_id; }
  bool SetTime(const std::string& time) override;
  std::string GetTime() const override { return m_time; }
  std::string GetClassName() const override { return m_classPath; }
  std::string GetData() const override { return m_keptText; }
  void SetSeqNo(uint32_t seqNo) override { m_seqNo = seqNo; }
  uint32_t GetSeqNo() const override { return m_seqNo; }

  // Each subclass writes and reads its body elements under the innermost class
  // element; invalid content throws a std::string.
  virtual void WriteBody(CXmlNode node) const = 0;
  virtual void ReadBody(CXmlNode node) = 0;

 protected:
  // For every constructor from text: a reason thrown by convertFromZML becomes
  // std::runtime_error("Error in received block (<class path>) - <reason>").
  void FromReceivedText(const std::string& text, bool keepText);

 private:
  std::string m_classPath;
  std::string m_keptText;
  uint32_t m_id = 0;
  uint32_t m_seqNo = 0;
  std::string m_time;
};

// Element helpers. Lookup: the first child (any node type) whose name equals the
// descriptor's name exactly.
CXmlNode ReadTextElement(CXmlNode parent, const ElementDescriptor& desc, std::string& member);
CXmlNode ReadNumberElement(CXmlNode parent, const ElementDescriptor& desc, uint32_t& member);
CXmlNode WriteTextElement(CXmlNode parent, const ElementDescriptor& desc, const std::string& text);
// A null node when an optional value equal to the default was left out.
CXmlNode WriteNumberElement(CXmlNode parent, const ElementDescriptor& desc, uint32_t value);

// Name tables: static arrays of texts ended by a null entry; the table's length
// means "none".
int GetEnumIndex(const char* const* table, const std::string& text);
// Throws "Unknown enum value" for the null end and for any index outside the table.
std::string GetEnumName(const char* const* table, int index);

// Sets "type" and "class" on the root and adds the nested class elements of the
// class path; returns the innermost one.
CXmlNode WriteClassPath(CXmlNode root, const std::string& classPath);

}  // namespace vlCommonClasses
