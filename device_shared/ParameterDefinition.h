#pragma once
// Parameter definition files: where each symbolic parameter lies in a device's
// memory image, how its bytes are encoded, and its default and limits. One
// ".def" file per device type and parameter version, in the "def" folder of
// the application data. The pager and the handset read the same format with
// one reader; what differs between them is a DefinitionDialect.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/XmlWrapper.h"

// How a parameter's bytes read as text. Every switch over a format names each
// one and has no default, so -Wswitch names the places a new format has not
// reached yet; a value outside these (only a cast can make one) is refused
// where a value would be written.
enum class DataFormat : uint32_t {
  kHex = 0,
  kDecimal = 1,
  kString = 2,
};

// How a device stores the characters of a string parameter; the management
// service always gets and gives UTF-8.
enum class DeviceTextEncoding : uint8_t {
  // The pager's own 8-bit character set ("IBM-PC/VLKR"), converted through
  // Latin-1 by two tables. 0x00 and 0xFF end a text; a read text ends at its
  // first character that is not printable.
  kPagerCharset,
  // One byte per Latin-1 character, as it is; 0x00 ends a text.
  kLatin1,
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
  // Whether `value` lies within the limits (always, without limits).
  bool WithinLimits(int64_t value) const {
    return !HasLimits() || (value >= minimum && value <= maximum);
  }
  // An enumeration with elements: a written value must be one of them.
  bool HasEnumValues() const { return !enumValues.empty(); }

  // The memory-length bytes at the memory address of image; false (and an
  // ERROR line) when they do not all lie inside it.
  bool GetValueBytes(const std::string& image, std::string& value) const;
  // value: this parameter's bytes; image: the whole memory image (beep codes
  // read their bytes from it). Text for the management service (UTF-8). A
  // decimal's bits read as an unsigned number where that lies within the
  // limits; as two's complement only where the unsigned reading lies outside
  // them and the signed one inside (so limits -5..200 on a byte read C8 as
  // 200 and FD as -3).
  std::string DecodeValue(const std::string& value, const std::string& image) const;
  // The bytes for a value text; at most memory-length bytes. False (with an
  // ERROR line) when the text cannot be written: a decimal or hex value that
  // EncodeDecimal or EncodeHex refuses, a string with a character the device
  // encoding cannot hold or more characters than the memory length (each
  // takes one byte), or a misconfigured parameter. Beep codes are not encoded
  // here.
  bool EncodeValue(const std::string& text, std::string& bytes) const;
  // A decimal text as memory-length bytes, least significant first (merged
  // into the bit mask for a one-byte masked parameter). Refused: no number,
  // outside the limits, not an element of the enumeration, a value whose bits
  // would not read back as itself (HoldsDecimal), or a memory length over 4.
  bool EncodeDecimal(const std::string& text, std::string& bytes) const;
  // Whether the decimal's bytes or bit field can hold `value` so that it reads
  // back as itself: as an unsigned number, or as two's complement where the
  // limits make the decoder read it so. Limits and enumeration aside.
  bool HoldsDecimal(int64_t value) const;
  // A text of hexadecimal digits as memory-length bytes ("ABC" -> 0A BC); an
  // empty text as zero bytes. Refused: any other character, or more or (when
  // not empty) fewer bytes than the memory length, which would read back as
  // another number.
  bool EncodeHex(const std::string& text, std::string& bytes) const;
  // Whether beep code `number` has an end offset in a table of `tableLength`
  // bytes (one per code, from code 0): one numbered past it would take
  // whatever lies behind the table for its offset.
  static bool BeepCodeInTable(uint32_t number, size_t tableLength);
  // The same for this beep code, with the misconfiguration logged when it
  // has none.
  bool CheckBeepCodeInTable(size_t tableLength) const;
  // The bytes of beep code `number` as the end offsets in `table` (one byte
  // per code, from code 0) place them in the beep area of `image`, whatever
  // their length; false when the table has no end offset for it or they do
  // not lie inside the image (end offsets out of order or past it). start
  // and length: where the table places them.
  static bool BeepCodeBytes(uint32_t areaAddress, uint32_t number, const std::string& table,
                            const std::string& image, std::string& bytes,
                            uint32_t* start = nullptr, uint32_t* length = nullptr);
  // value with the order of its low n bytes reversed (n at most 4).
  static uint32_t ReverseByteOrder(uint32_t value, unsigned n);

  std::string symbolicName;
  std::string defaultValue;
  bool hasMinimum = false;
  bool hasMaximum = false;
  // As wide as a decimal of up to 4 bytes reads, unsigned or signed.
  int64_t minimum = 0;
  int64_t maximum = 0;
  std::set<int64_t> enumValues;  // the elements of an enumeration, if any
  std::string dependencyName;
  std::set<std::string> dependencyValues;
  uint32_t maxLength = 0;
  uint32_t memoryAddress = 0;
  uint32_t memoryLength = 0;
  DataFormat dataFormat = DataFormat::kHex;
  bool reversedByteOrder = false;
  uint32_t bitMask = 0;
  uint32_t bitShift = 0;
  bool beepCode = false;
  uint32_t beepCodeNumber = 0;
  uint32_t beepAreaAddress = 0;
  bool fillStringsWithFF = false;
  DeviceTextEncoding textEncoding = DeviceTextEncoding::kPagerCharset;  // from the dialect

 private:
  // The number of bits a decimal of `byteCount` bytes occupies: its bit
  // field's width for a one-byte masked parameter, else all its bytes.
  unsigned DecimalBits(size_t byteCount) const;
  // A decimal's bytes (least significant first, at most 4) as the number
  // they read as, by the rule of DecodeValue.
  int64_t ReadDecimal(const std::string& bytes) const;
  // The memory-length bytes of a value: itself, or its two's complement over
  // the value's bits when negative. False when they would not read back as
  // the value (ReadDecimal), whatever the reason: too wide, a sign the
  // limits do not let the decoder read, a bit outside the field.
  bool WriteDecimal(int64_t value, std::string& bytes) const;
  std::string DecodeBeepCode(const std::string& table, const std::string& image) const;
  bool EncodeString(const std::string& text, std::string& bytes) const;
};

// The most parameters one definition holds, far more than any device's
// definition names; a file with more keeps its first ones. What is kept per
// parameter name elsewhere (the values a batch of the management service
// gathers) is bounded by it.
inline constexpr size_t kMaxDefinitionParameters = 4096;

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

// What a device kind reads differently from the same definition format.
struct DefinitionDialect {
  const char* readerName;                // in the "Adding parameter" log line
  std::vector<std::string> deviceTypes;  // listed types, in this order
  bool minorZeroWhenAbsent;              // version "1" reads "1.0", else "1."
  bool absentLimitIsZero;                // decimalPresentation without minValue/maxValue
  bool addressAndLengthOnly;             // other layout comments are ignored
  uint32_t memorySize;                   // a parameter must lie inside; 0: unchecked
  // An enumeration's limits: the smallest and the largest element, or a scan
  // that starts from 99999 and 0 (so {-3, -1} gives -3..0).
  bool enumScanFromFixedStart;
  DeviceTextEncoding textEncoding;  // of every string parameter
};

extern const DefinitionDialect kPagerDialect;

// Finds and parses the definition files of one dialect.
class CDefinitionReader {
 public:
  explicit CDefinitionReader(const DefinitionDialect& dialect) : m_dialect(dialect) {}

  // The ".def" files of the definitions folder whose first 512 bytes name an
  // accepted device type; a file may be listed once per type it names.
  std::vector<DefinitionFileEntry> ListDefinitionFiles();
  // Follows the line that no definition matches a device: names, at ERROR,
  // the folder the definitions were looked for in, so an administrator knows
  // where the missing file belongs.
  static void LogFolderSearched();
  // False when the file is missing, not XML or without a root element (each
  // with its log line). A root that is not a definition leaves the definition
  // without parameters, and is still true.
  bool LoadInto(const std::string& path, CDeviceDefinition& definition);
  // The same from text held in memory.
  bool ParseInto(const std::string& text, CDeviceDefinition& definition);

  bool ParseRoot(const vlCommonClasses::CXmlNode& root, CDeviceDefinition& definition);
  bool ParseDefinition2(const vlCommonClasses::CXmlNode& node, CDeviceDefinition& definition);
  CParameterInfo ParseParameter(const vlCommonClasses::CXmlNode& node);

 private:
  bool FromDocument(CDeviceDefinition& definition);
  bool InsideMemory(const CParameterInfo& info) const;
  // A one-byte parameter's bit field must lie in its byte.
  bool BitFieldFits(const CParameterInfo& info) const;
  // Names a parameter whose own default value cannot be written (a reset
  // would leave it out).
  void CheckDefault(const CParameterInfo& info) const;
  // Names a decimal whose limits its bytes cannot hold: values beyond what
  // they hold are refused when written.
  void CheckLimits(const CParameterInfo& info) const;

  const DefinitionDialect& m_dialect;
  std::string m_source;  // the file being read, for log lines
  size_t m_leftOut = 0;  // parameters past kMaxDefinitionParameters in it
  vlCommonClasses::CXmlDocument m_document;
};

// The pager's and the central unit's definition files.
class CTRVParameterDefinition : public CDefinitionReader {
 public:
  CTRVParameterDefinition() : CDefinitionReader(kPagerDialect) {}
  // Null when the file is missing or not XML. A file whose root is not a
  // definition gives a definition without parameters.
  std::unique_ptr<CDeviceDefinition> LoadDefinition(const DefinitionFileEntry& entry);
  // The same from text held in memory; the device type stays empty.
  std::unique_ptr<CDeviceDefinition> ParseDefinition(const std::string& text);
};

// Only hexadecimal digits (an empty text included).
bool IsHexText(const std::string& text);

// "ABC" -> 0A BC; padded with 0x00 up to length, never cut.
std::string HexTextToBytes(const std::string& hex, size_t length);

// The device's own 8-bit character set to Latin-1 and back.
uint8_t DeviceToLatin1(uint8_t byte);
uint8_t Latin1ToDevice(uint8_t byte);

// A string parameter's bytes as the device holds them, to UTF-8 text up to
// the end of the text. Whatever the bytes, the result is well-formed UTF-8:
// every byte becomes one character. `name` is for log lines.
std::string DeviceTextToUtf8(const std::string& bytes, DeviceTextEncoding encoding,
                             const std::string& name);
// UTF-8 text to the bytes the device holds, up to a NUL character and not
// padded. False (with a log line, bytes empty) for a character the encoding
// cannot hold or a text that is not UTF-8; in the pager's set also for a
// character that would not read back as itself (a control character such as
// a line feed, Latin-1 0xA0 and 0xFF).
bool Utf8ToDeviceText(const std::string& text, DeviceTextEncoding encoding, std::string& bytes);
