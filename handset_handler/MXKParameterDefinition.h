#pragma once
// The handset's parameter definition files: the ".def" files of the "def"
// folder whose first 512 bytes name the device type "Halvio Handset", read
// into named parameters of the handset's 1024-byte parameter memory, and the
// conversion of one value between its memory bytes and text.
//
// The parameter record is the one the pager's definitions use; the handset
// reads only its name, default, limits, memory address and length, and data
// format, and has its own value conversions below.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "common/CircularBuffer.h"
#include "common/XmlWrapper.h"
#include "pager_handler/ParameterDefinition.h"

enum MXKDataFormat : uint32_t {
  kMXKHex = kDataFormatHex,
  kMXKDecimal = kDataFormatDecimal,
  kMXKString = kDataFormatString,
};

// One handset parameter. Limits count only when both are set and in order
// (HasLimits).
class CMXKParameterInfo : public CParameterInfo {};

namespace handset {

extern const char* const kHandsetDeviceType;  // "Halvio Handset"

// One loaded handset definition file.
class CDeviceDefinition {
 public:
  // A second parameter of the same name replaces the first.
  void AddParameter(const CMXKParameterInfo& parameter);

  std::map<std::string, CMXKParameterInfo> parameters;
  std::string parameterVersion;  // "major.minor"; empty when the file gives none
};

}  // namespace handset

class CMXKParameterDefinition {
 public:
  static constexpr size_t kListingPrefix = 512;

  // Full paths of the ".def" files whose first 512 bytes hold
  // ` deviceType="Halvio Handset" ` (so a file shorter than that never counts).
  void ListDefinitionFiles(std::list<std::string>& paths);
  // Null when the file is missing, not XML or has no root element. A root
  // that is no definition gives an empty definition.
  std::unique_ptr<handset::CDeviceDefinition> LoadDefinition(const std::string& path);
  // The same from text held in memory.
  std::unique_ptr<handset::CDeviceDefinition> ParseDefinition(const std::string& text);

  bool ParseRoot(const vlCommonClasses::CXmlNode& root, handset::CDeviceDefinition& definition);
  bool ParseDefinition2(const vlCommonClasses::CXmlNode& node,
                        handset::CDeviceDefinition& definition);
  CMXKParameterInfo ParseParameter(const vlCommonClasses::CXmlNode& node);

  // The text of a value from its memory bytes: hex as upper-case digits,
  // decimal (at most 4 bytes) as an unsigned little-endian number, a string up
  // to its first NUL byte.
  static std::string DecodeValue(const CMXKParameterInfo& parameter, const CCircularBuffer& bytes);
  // The memory bytes of a value text, never more than the memory length;
  // shorter values are padded with zero bytes. A decimal parameter of 5 bytes
  // or more gives no bytes (and an ERROR line).
  static CCircularBuffer EncodeValue(const CMXKParameterInfo& parameter, const std::string& text);

 private:
  std::unique_ptr<handset::CDeviceDefinition> FromRoot();

  vlCommonClasses::CXmlDocument m_document;
};
