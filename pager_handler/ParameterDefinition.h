#pragma once
// Parameter definition files: where each symbolic parameter lies in a device's
// memory image, how its bytes are encoded, and its default and limits. One
// ".def" file per device type and parameter version, in the "def" folder of
// the application data.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/XmlWrapper.h"

enum : uint32_t {
  kDataFormatHex = 0,
  kDataFormatDecimal = 1,
  kDataFormatString = 2,
};

// One parameter of a definition file.
class CParameterInfo {
 public:
  bool IsEmpty() const { return symbolicName.empty(); }
  // Both limits set and in order; a range such as an enum without elements
  // (99999..0) is no range at all.
  bool HasLimits() const { return hasMinimum && hasMaximum && minimum <= maximum; }
  // A decoded decimal text outside the limits (never when there are none).
  bool IsOutOfRange(const std::string& decimalText) const;

  // The memory-length bytes at the memory address of image; false (and an
  // ERROR line) when they do not all lie inside it.
  bool GetValueBytes(const std::string& image, std::string& value) const;
  // value: this parameter's bytes; image: the whole memory image (beep codes
  // read their bytes from it). Text for the management service (UTF-8).
  std::string DecodeValue(const std::string& value, const std::string& image) const;
  // The bytes for a value text; at most memory-length bytes. False (with an
  // ERROR line) when the text cannot be written: a decimal value that is not
  // a number, is outside the limits or does not fit, or a misconfigured
  // parameter. Beep codes are not encoded here.
  bool EncodeValue(const std::string& text, std::string& bytes) const;
  // value with the order of its low n bytes reversed (n at most 4).
  static uint32_t ReverseByteOrder(uint32_t value, unsigned n);

  std::string symbolicName;
  std::string defaultValue;
  bool hasMinimum = false;
  bool hasMaximum = false;
  int32_t minimum = 0;
  int32_t maximum = 0;
  std::string dependencyName;
  std::set<std::string> dependencyValues;
  uint32_t maxLength = 0;
  uint32_t memoryAddress = 0;
  uint32_t memoryLength = 0;
  uint32_t dataFormat = kDataFormatHex;
  bool reversedByteOrder = false;
  uint32_t bitMask = 0;
  uint32_t bitShift = 0;
  bool beepCode = false;
  uint32_t beepCodeNumber = 0;
  uint32_t beepAreaAddress = 0;
  bool fillStringsWithFF = false;

 private:
  std::string DecodeString(const std::string& value) const;
  std::string DecodeBeepCode(const std::string& table, const std::string& image) const;
  bool EncodeDecimal(const std::string& text, std::string& bytes) const;
  std::string EncodeString(const std::string& text) const;
};

// One loaded definition file.
class CDeviceDefinition {
 public:
  std::map<std::string, CParameterInfo> parameters;
  std::string deviceType;
  std::string parameterVersion;
  uint32_t writeStartAddress = 0;
  uint32_t writeLength = 0;
};

struct DefinitionFileEntry {
  std::string deviceType;
  std::string path;
};

// Finds and parses the definition files.
class CTRVParameterDefinition {
 public:
  // The ".def" files of the definitions folder whose first 512 bytes name an
  // accepted device type; a file may be listed once per type it names.
  std::vector<DefinitionFileEntry> ListDefinitionFiles();
  // Null when the file is missing or not XML. A file whose root is not a
  // definition gives a definition without parameters.
  std::unique_ptr<CDeviceDefinition> LoadDefinition(const DefinitionFileEntry& entry);
  // The same from text held in memory; the device type stays empty.
  std::unique_ptr<CDeviceDefinition> ParseDefinition(const std::string& text);

  void ParseRoot(const vlCommonClasses::CXmlNode& root, CDeviceDefinition& definition);
  void ParseDefinition2(const vlCommonClasses::CXmlNode& node, CDeviceDefinition& definition);
  CParameterInfo ParseParameter(const vlCommonClasses::CXmlNode& node);

 private:
  vlCommonClasses::CXmlDocument m_document;
};

// "ABC" -> 0A BC; padded with 0x00 up to length, never cut.
std::string HexTextToBytes(const std::string& hex, size_t length);

// The device's own 8-bit character set to Latin-1 and back.
uint8_t DeviceToLatin1(uint8_t byte);
uint8_t Latin1ToDevice(uint8_t byte);
