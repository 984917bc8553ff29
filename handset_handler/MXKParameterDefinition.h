#pragma once
// The handset's parameter definition files: the ".def" files of the "def"
// folder whose first 512 bytes name the device type "Halvio Handset", read
// into named parameters of the handset's 1024-byte parameter memory, and the
// conversion of one value between its memory bytes and text.
//
// The files are read by the pager's definition reader in the handset's
// dialect: only name, default, limits, memory address and length, and data
// format count, and a parameter must lie inside the parameter memory. Hex and
// decimal values follow the pager's rules; strings are Latin-1, one byte per
// character, converted to and from UTF-8 by the pager's conversion.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "common/CircularBuffer.h"
#include "common/XmlWrapper.h"
#include "device_shared/ParameterDefinition.h"

// The handset's formats are the shared ones.
using MXKDataFormat = DataFormat;

// One handset parameter: the pager's record. Limits count only when both are
// set and in order (HasLimits).
using CMXKParameterInfo = CParameterInfo;

namespace handset {

extern const char* const kHandsetDeviceType;  // "Halvio Handset"
// The handset's parameter memory, addressed from 0.
inline constexpr size_t kParameterMemorySize = 1024;
// How the handset holds the characters of its strings.
inline constexpr DeviceTextEncoding kHandsetTextEncoding = DeviceTextEncoding::kLatin1;

// One loaded handset definition file.
class CDeviceDefinition : public ::CDeviceDefinition {
 public:
  // A second parameter of the same name replaces the first.
  void AddParameter(const CMXKParameterInfo& parameter);
};

}  // namespace handset

class CMXKParameterDefinition : public CDefinitionReader {
 public:
  static constexpr size_t kListingPrefix = 512;

  CMXKParameterDefinition();

  // Full paths of the ".def" files whose first 512 bytes hold
  // ` deviceType="Halvio Handset" ` (so a file shorter than that never counts).
  void ListDefinitionFiles(std::list<std::string>& paths);
  // Null when the file is missing, not XML or has no root element. A root
  // that is no definition gives an empty definition. A parameter outside the
  // parameter memory is left out with an ERROR line naming file and parameter.
  std::unique_ptr<handset::CDeviceDefinition> LoadDefinition(const std::string& path);
  // The same from text held in memory.
  std::unique_ptr<handset::CDeviceDefinition> ParseDefinition(const std::string& text);

  // The text of a value from its memory bytes: hex as upper-case digits,
  // decimal (at most 4 bytes) as a little-endian number (read as
  // CParameterInfo::DecodeValue reads it), a string up to its first NUL byte
  // as the UTF-8 text of its Latin-1 characters. Both take the text encoding
  // from the parameter, which this reader sets to the handset's.
  static std::string DecodeValue(const CMXKParameterInfo& parameter, const CCircularBuffer& bytes);
  // The memory bytes of a value text, exactly memory-length bytes. False
  // (with an ERROR line, bytes empty) when the value cannot be written: a
  // decimal or hex value that CParameterInfo::EncodeDecimal or EncodeHex
  // refuses, a string with a character outside Latin-1 or longer than the
  // memory length, a parameter that does not lie inside the parameter memory,
  // or one without a known data format. A shorter string is padded to the
  // memory length.
  static bool EncodeValue(const CMXKParameterInfo& parameter, const std::string& text,
                          CCircularBuffer& bytes);
};
