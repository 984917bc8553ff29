#pragma once
// The base of every ZML payload class. The classes over a procedural payload
// object keep it in m_pZmlObject and forward their envelope to it; the others
// override the envelope accessors.
#include <libxml/tree.h>

#include <cstdint>
#include <string>

#include "zml_data/zml_core.h"

namespace vlCommonClasses {

class CZMLData {
 public:
  CZMLData() = default;
  // Nothing to free here: a subclass that creates a procedural object frees it
  // (and copies it, when the subclass is copied).
  virtual ~CZMLData() = default;

  virtual bool convertFromZML(const std::string& text, bool keepText) = 0;
  virtual std::string ToString() const = 0;
  virtual bool ReadBodyNode(xmlNodePtr element) = 0;
  virtual bool WriteBodyNode(xmlNodePtr element) const = 0;

  // False for 0 (which is stored all the same) and without an object.
  virtual bool SetId(uint32_t id);
  virtual uint32_t GetId() const;
  // Stores the text when it has exactly 17 characters.
  virtual bool SetTime(const std::string& time);
  virtual std::string GetTime() const;
  virtual std::string GetClassName() const;
  // The received text that was kept, or ToString when none was.
  virtual std::string GetData() const;
  virtual void SetSeqNo(uint32_t seqNo);
  virtual uint32_t GetSeqNo() const;

 protected:
  CZMLData(const CZMLData&) = default;
  CZMLData& operator=(const CZMLData&) = default;

  ZMLObject* m_pZmlObject = nullptr;
};

}  // namespace vlCommonClasses
