#include "device_shared/ParameterDefinition.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "common/MyFile.h"
#include "common/Properties.h"
#include "common/StringUtil.h"
#include "common/Version.h"
#include "loggfunc/tracker.h"
#include "device_shared/DeviceTypes.h"
#include "device_shared/HexDump.h"
#include "device_shared/Strtoul32.h"

using vlCommonClasses::CXmlNode;

namespace {

// Device character set to Latin-1; every byte not changed maps to itself.
const uint8_t kDeviceToLatin1[256] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0xB6, 0xA7, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F,
    0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,
    0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F,
    0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F,
    0xC7, 0xFC, 0xE9, 0xE2, 0xE4, 0xE0, 0xE5, 0xE7, 0xEA, 0xEB, 0xE8, 0xEF, 0xEE, 0xEC, 0xC4, 0xC5,
    0xC9, 0xE6, 0xC6, 0xF4, 0xF6, 0xF2, 0xFB, 0xF9, 0xFF, 0xD6, 0xDC, 0xF8, 0xA3, 0xD8, 0x9E, 0x9F,
    0xE1, 0xED, 0xF3, 0xFA, 0xF1, 0xD1, 0xAA, 0xBA, 0xBF, 0xA9, 0xAC, 0xBD, 0xBC, 0xA1, 0xAB, 0xBB,
    0x20, 0xA4, 0xFD, 0xB3, 0xB4, 0x91, 0x14, 0x9C, 0xB8, 0xB9, 0x15, 0xAF, 0xA6, 0xAE, 0xBE, 0xA8,
    0xC0, 0xC1, 0xC2, 0xC3, 0x8E, 0x8F, 0x92, 0x80, 0xC8, 0x90, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF,
    0xD0, 0x9D, 0xD2, 0xD3, 0xD4, 0xD5, 0x99, 0xD7, 0x20, 0xD9, 0xDA, 0xDB, 0x9A, 0xDD, 0xDE, 0x98,
    0x85, 0xDF, 0x83, 0xE3, 0x84, 0x86, 0xB5, 0x87, 0x8A, 0x82, 0x88, 0x89, 0x8D, 0xAD, 0x8C, 0x8B,
    0xF0, 0xB1, 0x95, 0x9B, 0x93, 0xF5, 0xF7, 0x94, 0xB0, 0x97, 0xB7, 0x96, 0x81, 0xB2, 0xFE, 0xA0,
};

// Latin-1 to the device character set. Not the inverse of the table above
// everywhere: device bytes 0xB0 and 0xD8 both read as a blank.
const uint8_t kLatin1ToDevice[256] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0D, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0xB6, 0xBA, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F,
    0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,
    0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F,
    0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F,
    0xC7, 0xFC, 0xE9, 0xE2, 0xE4, 0xE0, 0xE5, 0xE7, 0xEA, 0xEB, 0xE8, 0xEF, 0xEE, 0xEC, 0xC4, 0xC5,
    0xC9, 0xB5, 0xC6, 0xF4, 0xF7, 0xF2, 0xFB, 0xF9, 0xDF, 0xD6, 0xDC, 0xF3, 0xB7, 0xD1, 0x9E, 0x9F,
    0xFF, 0xAD, 0x9B, 0x9C, 0xB1, 0x9D, 0xBC, 0x15, 0xBF, 0xA9, 0xA6, 0xAE, 0xAA, 0xED, 0xBD, 0xBB,
    0xF8, 0xF1, 0xFD, 0xB3, 0xB4, 0xE6, 0x14, 0xFA, 0xB8, 0xB9, 0xA7, 0xAF, 0xAC, 0xAB, 0xBE, 0xA8,
    0xC0, 0xC1, 0xC2, 0xC3, 0x8E, 0x8F, 0x92, 0x80, 0xC8, 0x90, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF,
    0xD0, 0xA5, 0xD2, 0xD3, 0xD4, 0xD5, 0x99, 0xD7, 0x9D, 0xD9, 0xDA, 0xDB, 0x9A, 0xDD, 0xDE, 0xE1,
    0x85, 0xA0, 0x83, 0xE3, 0x84, 0x86, 0x91, 0x87, 0x8A, 0x82, 0x88, 0x89, 0x8D, 0xA1, 0x8C, 0x8B,
    0xF0, 0xA4, 0x95, 0xA2, 0x93, 0xF5, 0x94, 0xF6, 0x9B, 0x97, 0xA3, 0x96, 0x81, 0xB2, 0xFE, 0x98,
};

constexpr size_t kListingPrefix = 512;
constexpr uint32_t kMaxMemoryLength = 0x10000;
constexpr const char* kBlanks = " \t\r\n";

bool EqualsNoCase(const char* name, const char* expected) {
  return name && strcasecmp(name, expected) == 0;
}

bool IsElementNamed(const CXmlNode& node, const char* name) {
  return node.IsElement() && EqualsNoCase(node.GetName(), name);
}

bool IsElementNamedExactly(const CXmlNode& node, const char* name) {
  const char* own = node.GetName();
  return node.IsElement() && own && std::string(own) == name;
}

// A signed decimal as atoi reads it, not cut to 32 bits: a 4-byte unsigned
// limit reaches 4294967295, and a limit wider than the parameter is named
// when the file is read instead of being clamped without a word. False for a
// text without digits.
bool LeadingInt64(const std::string& text, int64_t& value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long number = std::strtoll(begin, &end, 10);
  if (end == begin) return false;
  value = number;  // saturated by strtoll past 64 bits, still far outside any parameter
  return true;
}

std::string UpperHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

// Whether `format` is one of the formats; a cast can make any number a
// DataFormat.
bool IsKnownDataFormat(DataFormat format) {
  switch (format) {
    case DataFormat::kHex:
    case DataFormat::kDecimal:
    case DataFormat::kString:
      return true;
  }
  return false;
}

void DumpBytes(const char* label, const std::string& bytes) {
  LogHexDump(label, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The comment keys that carry a parameter's memory layout.
void ApplyComment(const std::string& comment, const DefinitionDialect& dialect,
                  CParameterInfo& info) {
  const std::string text = Trim(comment, kBlanks);
  QVN_LOGTS(kLogDebug, kLogMaskDetail, "Parsing comment '%s'", PrintableText(text).c_str());
  std::string key = text;
  std::string value;
  std::string second;
  const std::vector<std::string> pieces = NonEmptyPieces(text, ":");
  if (text.find(':') != std::string::npos) {
    key = pieces.size() > 0 ? pieces[0] : std::string();
    value = pieces.size() > 1 ? pieces[1] : std::string();
    second = pieces.size() > 2 ? pieces[2] : std::string();
  }
  // A dialect that reads the address and the length only wants them with
  // their value.
  if (dialect.addressAndLengthOnly &&
      (pieces.size() < 2 || (key != "memoryAddress" && key != "memoryLength")))
    return;
  const char* v = value.c_str();
  if (key == "memoryAddress") {
    info.memoryAddress = Strtoul32(v, nullptr, 16);
  } else if (key == "memoryLength") {
    info.memoryLength = Strtoul32(v, nullptr, 10);
  } else if (key == "reversedByteOrder") {
    QVN_LOGTS(kLogDebug, kLogMaskDetail, "Reversed byte order");
    info.reversedByteOrder = true;
  } else if (key == "singleBitNumber") {
    QVN_LOGTS(kLogDebug, kLogMaskDetail, "Single bit");
    const uint32_t bit = Strtoul32(v, nullptr, 10);
    // A shift past the 32-bit mask would be undefined; such a comment sets nothing.
    if (bit > 31) {
      QVN_LOGTS(kLogError, kLogMaskGeneral, "Bit number %u of parameter '%s' is out of range",
                bit, PrintableText(info.symbolicName).c_str());
      return;
    }
    info.bitShift = bit;
    info.bitMask = 1u << bit;
  } else if (key == "bitRange") {
    QVN_LOGTS(kLogDebug, kLogMaskDetail, "Bit range");
    const uint32_t start = Strtoul32(v, nullptr, 10);
    const uint32_t count = Strtoul32(second.c_str(), nullptr, 10);
    if (start > 31 || count > 32 || start + count > 32) {
      QVN_LOGTS(kLogError, kLogMaskGeneral,
                "Bit range %u:%u of parameter '%s' does not fit 32 bits", start, count,
                PrintableText(info.symbolicName).c_str());
      return;
    }
    info.bitShift = start;
    info.bitMask = static_cast<uint32_t>(((uint64_t{1} << count) - 1) << start);
  } else if (key == "_57xBeepCode") {
    QVN_LOGTS(kLogDebug, kLogMaskDetail, "57x beep code");
    info.beepCode = true;
    info.beepCodeNumber = Strtoul32(v, nullptr, 10);
  } else if (key == "_57xBeepAreaAddress") {
    info.beepAreaAddress = Strtoul32(v, nullptr, 16);
  } else if (key == "_fillStringsWithFF") {
    QVN_LOGTS(kLogDebug, kLogMaskDetail, "Use 0xFF to fill up stings");
    info.fillStringsWithFF = true;
  }
}

// A limit attribute; a dialect may read a missing or unreadable one as 0.
bool ReadLimit(const std::string& text, const DefinitionDialect& dialect, int64_t& value) {
  if (LeadingInt64(text, value)) return true;
  value = 0;
  return dialect.absentLimitIsZero;
}

void ParseDataFormat(const CXmlNode& dataFormat, const DefinitionDialect& dialect,
                     CParameterInfo& info) {
  for (CXmlNode format = dataFormat.GetFirstChild(); format; format = format.GetNext()) {
    if (IsElementNamed(format, "decimal")) {
      info.dataFormat = DataFormat::kDecimal;
    } else if (IsElementNamed(format, "hex")) {
      info.dataFormat = DataFormat::kHex;
    } else if (IsElementNamed(format, "string")) {
      info.dataFormat = DataFormat::kString;
    } else {
      continue;
    }
    info.defaultValue = format.GetAttribute("defaultValue");
    for (CXmlNode child = format.GetFirstChild(); child; child = child.GetNext()) {
      if (info.dataFormat == DataFormat::kDecimal && IsElementNamed(child, "decimalPresentation")) {
        // The later presentation decides, so a range replaces an enumeration.
        info.enumValues.clear();
        int64_t number = 0;
        if (ReadLimit(child.GetAttribute("minValue"), dialect, number)) {
          info.minimum = number;
          info.hasMinimum = true;
        }
        if (ReadLimit(child.GetAttribute("maxValue"), dialect, number)) {
          info.maximum = number;
          info.hasMaximum = true;
        }
      } else if (info.dataFormat == DataFormat::kDecimal && IsElementNamed(child, "enumPresentation")) {
        int64_t smallest = 99999;
        int64_t largest = 0;
        bool any = dialect.enumScanFromFixedStart;
        info.enumValues.clear();
        for (CXmlNode element = child.GetFirstChild(); element; element = element.GetNext()) {
          if (!IsElementNamed(element, "element")) continue;
          int64_t number = 0;
          LeadingInt64(Trim(element.GetContent(), kBlanks), number);
          if (!any || number < smallest) smallest = number;
          if (!any || number > largest) largest = number;
          any = true;
          info.enumValues.insert(number);
        }
        info.minimum = smallest;
        info.maximum = largest;
        info.hasMinimum = info.hasMaximum = true;
      } else if (info.dataFormat == DataFormat::kHex &&
                 IsElementNamedExactly(child, "hexArrayPresentation")) {
        info.maxLength = child.GetAttributeUInt("maxLength", 0);
      }
    }
    return;
  }
}

void ParseDependency(const CXmlNode& dependency, CParameterInfo& info) {
  std::string name;
  std::set<std::string> values;
  for (CXmlNode child = dependency.GetFirstChild(); child; child = child.GetNext()) {
    if (IsElementNamedExactly(child, "symbolicName")) name = child.GetContent();
    else if (IsElementNamedExactly(child, "equals")) values.insert(child.GetContent());
  }
  if (name.empty() || values.empty()) return;
  info.dependencyName = name;
  info.dependencyValues = values;
}

}  // namespace

const DefinitionDialect kPagerDialect = {
    "CTRVParameterDefinition::ParseDefinition2",
    {kPagerSeriesName, kCentralUnitModelName},
    /*minorZeroWhenAbsent=*/true,
    /*absentLimitIsZero=*/false,
    /*addressAndLengthOnly=*/false,
    // Lengths are checked against the write window when a value is written.
    /*memorySize=*/0,
    /*enumScanFromFixedStart=*/false,
    DeviceTextEncoding::kPagerCharset,
};

uint8_t DeviceToLatin1(uint8_t byte) { return kDeviceToLatin1[byte]; }
uint8_t Latin1ToDevice(uint8_t byte) { return kLatin1ToDevice[byte]; }

namespace {

// Where a read text of the pager's set ends: at a device byte 0x00 or 0xFF,
// and at the first character that is not printable once in Latin-1.
bool EndsPagerText(uint8_t deviceByte) { return deviceByte == 0x00 || deviceByte == 0xFF; }
bool IsPrintableLatin1(uint8_t c) { return (c >= 0x20 && c <= 0x7E) || (c >= 0x80 && c <= 0xFE); }

// A Latin-1 character written to the pager's set comes back as itself: its
// device byte neither ends the text nor reads as another character, and it
// is printable. The tables are not inverse everywhere, so this is what
// keeps a written text reading back as written.
bool ReadsBackFromPager(uint8_t c) {
  const uint8_t device = kLatin1ToDevice[c];
  return !EndsPagerText(device) && kDeviceToLatin1[device] == c && IsPrintableLatin1(c);
}

}  // namespace

std::string DeviceTextToUtf8(const std::string& bytes, DeviceTextEncoding encoding,
                             const std::string& name) {
  if (encoding == DeviceTextEncoding::kLatin1) {
    // Every byte is a Latin-1 character, so any byte becomes a character of
    // its own; a C string ends at its first NUL.
    return vlCommonClasses::Latin1ToUtf8(bytes.substr(0, bytes.find('\0')));
  }
  std::string text = bytes;
  size_t end = 0;
  while (end < text.size() && !EndsPagerText(static_cast<uint8_t>(text[end]))) ++end;
  if (end < text.size()) {
    const unsigned cut = static_cast<uint8_t>(text[end]);
    text.resize(end);
    QVN_LOGTS(kLogDebug, kLogMaskGeneral,
              "String parameter '%s' (before conversions) contains 'null' character (0x%x), "
              "value shortened to '%s'",
              PrintableText(name).c_str(), cut, PrintableText(text).c_str());
  }
  DumpBytes("IBM-PC/VLKR", text);
  for (char& c : text) c = static_cast<char>(kDeviceToLatin1[static_cast<uint8_t>(c)]);
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    if (IsPrintableLatin1(c)) continue;
    text.resize(i);
    QVN_LOGTS(kLogDebug, kLogMaskGeneral,
              "String parameter '%s' (after latin1 conversion) contains non printable character "
              "(0x%x), value shortened to '%s'",
              PrintableText(name).c_str(), c, PrintableText(text).c_str());
    break;
  }
  DumpBytes("LATIN1", text);
  return vlCommonClasses::Latin1ToUtf8(text);
}

bool Utf8ToDeviceText(const std::string& text, DeviceTextEncoding encoding, std::string& bytes) {
  bytes.clear();
  // Both encodings hold Latin-1 characters at most, one byte each.
  std::string latin1;
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    if (c < 0x80) {
      latin1 += static_cast<char>(c);
      continue;
    }
    if (c >= 0xC0 && c <= 0xC3 && i + 1 >= text.size()) {
      QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Prematurely ending utf-8 character (0x%x)", c);
      return false;
    }
    const uint8_t next = i + 1 < text.size() ? static_cast<uint8_t>(text[i + 1]) : 0;
    if (c < 0xC0 || c > 0xC3 || (next & 0xC0) != 0x80) {
      QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Non supported character (0x%x)", c);
      return false;
    }
    latin1 += static_cast<char>(((c << 6) & 0xFF) | (next & 0x3F));
    ++i;
  }
  for (size_t i = 0; i < latin1.size(); ++i) {
    const uint8_t c = static_cast<uint8_t>(latin1[i]);
    if (c == 0) break;
    if (encoding == DeviceTextEncoding::kLatin1) {
      bytes += static_cast<char>(c);
      continue;
    }
    // Stored, it would read back as another text (a line feed is stored as a
    // carriage return, where a read text ends).
    if (!ReadsBackFromPager(c)) {
      QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Character 0x%x does not read back from the device",
                c);
      bytes.clear();
      return false;
    }
    bytes += static_cast<char>(kLatin1ToDevice[c]);
  }
  return true;
}

bool IsHexText(const std::string& text) {
  return text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

std::string HexTextToBytes(const std::string& hex, size_t length) {
  const std::string digits = hex.size() % 2 ? "0" + hex : hex;
  std::string bytes;
  bytes.reserve(digits.size() / 2 > length ? digits.size() / 2 : length);
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    const std::string pair = digits.substr(i, 2);
    bytes += static_cast<char>(std::strtoul(pair.c_str(), nullptr, 16));
  }
  if (bytes.size() < length) bytes.append(length - bytes.size(), '\0');
  return bytes;
}

// ---------------------------------------------------------------- CParameterInfo

uint32_t CParameterInfo::ReverseByteOrder(uint32_t value, unsigned n) {
  if (n > 4) n = 4;
  uint32_t result = value;
  for (unsigned i = 0; i < n; ++i) {
    const uint32_t byte = (value >> (8 * i)) & 0xFF;
    result &= ~(0xFFu << (8 * (n - 1 - i)));
    result |= byte << (8 * (n - 1 - i));
  }
  return result;
}

bool CParameterInfo::IsOutOfRange(const std::string& decimalText) const {
  if (!HasLimits()) return false;
  const long long value = std::strtoll(decimalText.c_str(), nullptr, 10);
  return value < minimum || value > maximum;
}

bool CParameterInfo::GetValueBytes(const std::string& image, std::string& value) const {
  const uint64_t end = uint64_t{memoryAddress} + memoryLength;
  if (end > image.size()) {
    QVN_LOGTS(kLogError, kLogMaskGeneral,
              "Parameter '%s' at 0x%x (%u bytes) lies outside the memory image (%zu bytes)",
              PrintableText(symbolicName).c_str(), memoryAddress, memoryLength, image.size());
    return false;
  }
  value = image.substr(memoryAddress, memoryLength);
  return true;
}

std::string CParameterInfo::DecodeValue(const std::string& bytes, const std::string& image) const {
  std::string value = bytes;
  if (reversedByteOrder) value.assign(value.rbegin(), value.rend());
  switch (dataFormat) {
    case DataFormat::kString:
      return DeviceTextToUtf8(value, textEncoding, symbolicName);
    case DataFormat::kDecimal: {
      if (value.size() > 4) {
        QVN_LOGTS(kLogError, kLogMaskGeneral, "Decimal value for %s has too many bytes (%u)",
                  PrintableText(symbolicName).c_str(), static_cast<unsigned>(value.size()));
        return std::string();
      }
      return std::to_string(ReadDecimal(value));
    }
    case DataFormat::kHex:
      return beepCode ? DecodeBeepCode(value, image) : UpperHex(value);
  }
  QVN_LOGTS(kLogError, kLogMaskGeneral, "Parameter %s has no known data format (%u)",
            PrintableText(symbolicName).c_str(), static_cast<unsigned>(dataFormat));
  return std::string();
}

int64_t CParameterInfo::ReadDecimal(const std::string& bytes) const {
  uint64_t number = 0;
  if (bytes.size() == 1 && bitMask != 0) {
    number = bitShift < 32 ? (static_cast<uint8_t>(bytes[0]) & bitMask) >> bitShift : 0;
  } else {
    for (size_t i = bytes.size(); i-- > 0;) number = (number << 8) | static_cast<uint8_t>(bytes[i]);
  }
  // Unsigned wherever that reading is a value the limits allow, so limits of
  // mixed sign keep their positive values whole; two's complement only where
  // it alone lies within them. Without limits every reading is unsigned.
  const int64_t asUnsigned = static_cast<int64_t>(number);
  const unsigned bits = DecimalBits(bytes.size());
  if (WithinLimits(asUnsigned) || bits == 0 || ((number >> (bits - 1)) & 1) == 0)
    return asUnsigned;
  const int64_t asSigned = asUnsigned - (int64_t{1} << bits);
  return WithinLimits(asSigned) ? asSigned : asUnsigned;
}

bool CParameterInfo::WriteDecimal(int64_t value, std::string& bytes) const {
  bytes.clear();
  if (memoryLength > 4) return false;
  const unsigned bits = DecimalBits(memoryLength);
  const int64_t span = int64_t{1} << bits;  // at most 2^32
  if (value < -span || value >= span) return false;
  uint64_t number = static_cast<uint64_t>(value < 0 ? value + span : value);
  if (memoryLength == 1 && bitMask != 0) number = bitShift < 32 ? bitMask & (number << bitShift) : 0;
  for (uint32_t i = 0; i < memoryLength; ++i) bytes += static_cast<char>((number >> (8 * i)) & 0xFF);
  // What the bytes read as decides: a bit outside the field, a sign the
  // limits do not let the reader see, or a value as wide as another reading
  // would all come back as another number.
  if (ReadDecimal(bytes) == value) return true;
  bytes.clear();
  return false;
}

bool CParameterInfo::HoldsDecimal(int64_t value) const {
  std::string bytes;
  return WriteDecimal(value, bytes);
}

bool CParameterInfo::BeepCodeInTable(uint32_t number, size_t tableLength) {
  return number < tableLength;
}

bool CParameterInfo::CheckBeepCodeInTable(size_t tableLength) const {
  if (BeepCodeInTable(beepCodeNumber, tableLength)) return true;
  QVN_LOGTS(kLogError, kLogMaskGeneral,
            "Misconfiguration. Beep code nr (%u) too large to fit in length area (%u bytes)",
            beepCodeNumber, static_cast<unsigned>(tableLength));
  return false;
}

bool CParameterInfo::BeepCodeBytes(uint32_t areaAddress, uint32_t number,
                                   const std::string& table, const std::string& image,
                                   std::string& bytes, uint32_t* start, uint32_t* length) {
  bytes.clear();
  if (!BeepCodeInTable(number, table.size())) return false;
  auto end = [&table](uint32_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(table[i])); };
  const uint32_t first = number == 0 ? 0 : end(number - 1) + 1;
  // A table whose end offsets run backwards wraps the length far past the image.
  const uint32_t count = number == 0 ? end(0) + 1 : end(number) - end(number - 1);
  if (start) *start = first;
  if (length) *length = count;
  const uint64_t position = uint64_t{areaAddress} + first;
  if (count < image.size() && position < image.size() && position + count <= image.size()) {
    bytes = image.substr(static_cast<size_t>(position), count);
    return true;
  }
  return false;
}

std::string CParameterInfo::DecodeBeepCode(const std::string& table,
                                           const std::string& image) const {
  if (!CheckBeepCodeInTable(table.size())) return std::string();
  std::string bytes;
  uint32_t start = 0;
  uint32_t length = 0;
  if (BeepCodeBytes(beepAreaAddress, beepCodeNumber, table, image, bytes, &start, &length)) {
    std::string text = UpperHex(bytes);
    if (maxLength < length) text.resize(2 * static_cast<size_t>(maxLength));
    return text;
  }
  QVN_LOGTS(kLogError, kLogMaskGeneral,
            "Corrupt beep end pointer in device mem. Beep area address: 0x%x, pos beep area: "
            "0x%x, length: 0x%x, mem size: 0x%x",
            beepAreaAddress, start, length, static_cast<unsigned>(image.size()));
  return "12";
}

bool CParameterInfo::EncodeValue(const std::string& text, std::string& bytes) const {
  bytes.clear();
  if (beepCode) {
    QVN_LOGTS(kLogError, kLogMaskGeneral, "I shouldn't have been called.");
    return false;
  }
  // A length read from a file; padding a value to more than any device holds
  // would only exhaust memory.
  if (memoryLength > kMaxMemoryLength) {
    QVN_LOGTS(kLogError, kLogMaskGeneral,
              "Memory length of %s (%u bytes) is larger than any device memory",
              PrintableText(symbolicName).c_str(), memoryLength);
    return false;
  }
  // Not a format at all: writing nothing and calling it written would answer
  // a write as done that never was.
  if (!IsKnownDataFormat(dataFormat)) {
    QVN_LOGTS(kLogError, kLogMaskGeneral, "Parameter %s has no known data format (%u)",
              PrintableText(symbolicName).c_str(), static_cast<unsigned>(dataFormat));
    return false;
  }
  bool encoded = false;
  switch (dataFormat) {
    case DataFormat::kString:
      encoded = EncodeString(text, bytes);
      break;
    case DataFormat::kDecimal:
      encoded = EncodeDecimal(text, bytes);
      break;
    case DataFormat::kHex:
      encoded = EncodeHex(text, bytes);
      break;
  }
  if (!encoded) {
    bytes.clear();
    return false;
  }
  // Never more than the parameter's own bytes: the rest would overwrite the
  // parameters behind it. Only a string gets here longer, and cutting it
  // would store another text than the one answered as written, so the write
  // fails as a decimal out of its limits does.
  if (bytes.size() > memoryLength) {
    QVN_LOGTS(kLogError, kLogMaskGeneral,
              "Value for %s is %zu bytes long, longer than its memory length (%u bytes)",
              PrintableText(symbolicName).c_str(), bytes.size(), memoryLength);
    bytes.clear();
    return false;
  }
  if (reversedByteOrder) bytes.assign(bytes.rbegin(), bytes.rend());
  return true;
}

bool CParameterInfo::EncodeDecimal(const std::string& text, std::string& bytes) const {
  bytes.clear();
  const char* name = symbolicName.c_str();
  if (memoryLength >= 5) {
    QVN_LOGTS(kLogError, kLogMaskGeneral, "Decimal value for %s has too many bytes (%u)",
              PrintableText(name).c_str(), memoryLength);
    return false;
  }
  const std::string trimmed = Trim(text, kBlanks);
  const char* begin = trimmed.c_str();
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  if (trimmed.empty() || *end != '\0' || errno == ERANGE) {
    QVN_LOGTS(kLogError, kLogMaskGeneral, "Value '%s' for %s is not a decimal number",
              PrintableText(text).c_str(), PrintableText(name).c_str());
    return false;
  }
  if (!WithinLimits(value)) {
    QVN_LOGTS(kLogError, kLogMaskGeneral, "Value %lld for %s is outside its limits (%lld..%lld)",
              value, PrintableText(name).c_str(), static_cast<long long>(minimum),
              static_cast<long long>(maximum));
    return false;
  }
  if (HasEnumValues() && enumValues.count(value) == 0) {
    QVN_LOGTS(kLogError, kLogMaskGeneral, "Value %lld for %s is not one of its enumerated values",
              value, PrintableText(name).c_str());
    return false;
  }
  // Within its limits a value is written when its bytes read back as itself:
  // a negative one as two's complement where the reader takes it so, any
  // other as it is.
  if (!WriteDecimal(value, bytes)) {
    QVN_LOGTS(kLogError, kLogMaskGeneral, "Value %lld for %s does not fit its memory length (%u bytes)",
              value, PrintableText(name).c_str(), memoryLength);
    return false;
  }
  return true;
}

bool CParameterInfo::EncodeHex(const std::string& text, std::string& bytes) const {
  bytes.clear();
  const char* name = symbolicName.c_str();
  if (!IsHexText(text)) {
    QVN_LOGTS(kLogError, kLogMaskGeneral, "Value '%s' for %s is not a hexadecimal number",
              PrintableText(text).c_str(), PrintableText(name).c_str());
    return false;
  }
  const size_t count = (text.size() + 1) / 2;
  if (count > memoryLength) {
    QVN_LOGTS(kLogError, kLogMaskGeneral,
              "Value '%s' for %s is %zu bytes long, more than its memory length (%u bytes)",
              PrintableText(text).c_str(), PrintableText(name).c_str(), count, memoryLength);
    return false;
  }
  // A shorter value would be filled up with zero bytes behind it and read
  // back as another number ("ABC" into three bytes as 0ABC00). An empty text
  // stays the way to clear the parameter.
  if (!text.empty() && count < memoryLength) {
    QVN_LOGTS(kLogError, kLogMaskGeneral,
              "Value '%s' for %s is %zu bytes long, less than its memory length (%u bytes)",
              PrintableText(text).c_str(), PrintableText(name).c_str(), count, memoryLength);
    return false;
  }
  bytes = HexTextToBytes(text, memoryLength);
  return true;
}

bool CParameterInfo::EncodeString(const std::string& text, std::string& bytes) const {
  // A character the device cannot store fails the write: dropping it would
  // store another text than the one answered as written.
  if (!Utf8ToDeviceText(text, textEncoding, bytes)) {
    QVN_LOGTS(kLogError, kLogMaskGeneral, "Value for %s holds a character its device cannot store",
              PrintableText(symbolicName).c_str());
    return false;
  }
  if (bytes.size() < memoryLength)
    bytes.append(memoryLength - bytes.size(), fillStringsWithFF ? '\xFF' : '\0');
  return true;
}

unsigned CParameterInfo::DecimalBits(size_t byteCount) const {
  if (byteCount != 1 || bitMask == 0) return static_cast<unsigned>(8 * byteCount);
  const uint32_t field = bitShift < 32 ? bitMask >> bitShift : 0;
  return field ? 32 - static_cast<unsigned>(__builtin_clz(field)) : 0;
}

// ---------------------------------------------------------------- CDefinitionReader

void CDefinitionReader::LogFolderSearched() {
  const std::string folder = GetDefDirectory();
  if (folder.empty()) {
    QVN_LOGTS(kLogError, kLogMaskGeneral,
              "Searched for parameter definition files (*.def): there is no application-data "
              "folder");
    return;
  }
  QVN_LOGTS(kLogError, kLogMaskGeneral, "Searched for parameter definition files (*.def) in %s",
            folder.c_str());
}

std::vector<DefinitionFileEntry> CDefinitionReader::ListDefinitionFiles() {
  std::vector<DefinitionFileEntry> entries;
  const std::string folder = GetDefDirectory();
  if (folder.empty()) return entries;
  for (const std::string& name : ListFiles(folder, "def")) {
    const std::string path = JoinPath(folder, name);
    // Only a regular file opens: a FIFO named like a definition is passed over
    // instead of holding the listing.
    CMyFile file;
    if (!file.Open(path, "rb")) continue;
    std::string head(kListingPrefix, '\0');
    int got = static_cast<int>(head.size());
    if (!file.Read(&head[0], got) || static_cast<size_t>(got) != kListingPrefix) continue;
    for (const std::string& type : m_dialect.deviceTypes) {
      const std::string marker = " deviceType=\"" + type + "\" ";
      if (head.find(marker) != std::string::npos) entries.push_back({type, path});
    }
  }
  return entries;
}

bool CDefinitionReader::LoadInto(const std::string& path, CDeviceDefinition& definition) {
  const std::string shown = PrintableText(path);
  if (!FileExists(path)) {
    QVN_LOGTS(kLogDebug, kLogMaskDefFiles, "Parameter definition '%s' file not found!",
              shown.c_str());
    return false;
  }
  if (!m_document.Load(path)) {
    QVN_LOGTS(kLogDebug, kLogMaskDefFiles, "Error in parsing parameter definition '%s'!",
              shown.c_str());
    return false;
  }
  m_source = path;
  if (!FromDocument(definition)) {
    QVN_LOGTS(kLogDebug, kLogMaskDefFiles, "Empty parameter definition '%s'!", shown.c_str());
    return false;
  }
  return true;
}

bool CDefinitionReader::ParseInto(const std::string& text, CDeviceDefinition& definition) {
  if (!m_document.Parse(text)) {
    QVN_LOGTS(kLogDebug, kLogMaskDefFiles, "Error parsing parameter definition!");
    return false;
  }
  m_source = "(text)";
  if (!FromDocument(definition)) {
    QVN_LOGTS(kLogDebug, kLogMaskDefFiles, "Empty parameter definition!");
    return false;
  }
  return true;
}

bool CDefinitionReader::FromDocument(CDeviceDefinition& definition) {
  const CXmlNode root = m_document.GetRootElement();
  m_leftOut = 0;
  if (root) ParseRoot(root, definition);
  if (m_leftOut > 0)
    QVN_LOGTS(kLogError, kLogMaskGeneral,
              "Parameter definition '%s': %zu parameters past the first %zu are left out",
              PrintableText(m_source).c_str(), m_leftOut, kMaxDefinitionParameters);
  m_document.Free();
  m_source.clear();
  return static_cast<bool>(root);
}

bool CDefinitionReader::ParseRoot(const CXmlNode& root, CDeviceDefinition& definition) {
  if (!root.GetName() || std::string(root.GetName()) != "parameter_def") {
    QVN_LOGTS(kLogDebug, kLogMaskDefFiles, "Invalid definition file format");
    return false;
  }
  if (!root.GetAttribute("protocolVersion").empty()) {
    const CVersion version(root.GetAttribute("parameterVersion"));
    if (!version.IsEmpty()) {
      const bool noMinor = version.GetMinor() == -1;
      definition.parameterVersion =
          version.MajorToString() + "." +
          (noMinor && m_dialect.minorZeroWhenAbsent ? "0" : version.MinorToString());
    }
    QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Parameter Definition (v2); ParameterVersion: %s",
              PrintableText(definition.parameterVersion).c_str());
  }
  definition.writeStartAddress = root.GetAttributeHex("trvWriteStartAddr", 0);
  definition.writeLength = root.GetAttributeHex("trvWriteLength", 0);
  return ParseDefinition2(root, definition);
}

bool CDefinitionReader::ParseDefinition2(const CXmlNode& node, CDeviceDefinition& definition) {
  for (CXmlNode child = node.GetFirstChild(); child; child = child.GetNext()) {
    if (IsElementNamed(child, "group") || IsElementNamed(child, "parameters")) {
      ParseDefinition2(child, definition);
    } else if (IsElementNamed(child, "parameter")) {
      CParameterInfo info = ParseParameter(child);
      if (info.IsEmpty() || !InsideMemory(info) || !BitFieldFits(info)) continue;
      if (definition.parameters.size() >= kMaxDefinitionParameters &&
          definition.parameters.count(info.symbolicName) == 0) {
        ++m_leftOut;
        continue;
      }
      CheckLimits(info);
      CheckDefault(info);
      QVN_LOGTS(kLogDebug, kLogMaskDetail, "%s - Adding parameter: '%s'.", m_dialect.readerName,
                PrintableText(info.symbolicName).c_str());
      const std::string name = info.symbolicName;
      definition.parameters[name] = std::move(info);
    }
  }
  return true;
}

bool CDefinitionReader::InsideMemory(const CParameterInfo& info) const {
  if (m_dialect.memorySize == 0) return true;
  // Every write encodes each parameter at its full length: a length from the
  // file beyond the memory would make each of them allocate that much.
  if (uint64_t{info.memoryAddress} + info.memoryLength <= m_dialect.memorySize) return true;
  QVN_LOGTS(kLogError, kLogMaskGeneral,
            "Parameter definition '%s': parameter '%s' at 0x%x (%u bytes) lies outside the "
            "%u-byte parameter memory and is left out",
            PrintableText(m_source).c_str(), PrintableText(info.symbolicName).c_str(),
            info.memoryAddress, info.memoryLength, m_dialect.memorySize);
  return false;
}

bool CDefinitionReader::BitFieldFits(const CParameterInfo& info) const {
  // Only a one-byte parameter applies its mask; bits outside that byte could
  // be neither written nor read.
  if (info.memoryLength != 1 || info.bitMask <= 0xFF) return true;
  QVN_LOGTS(kLogError, kLogMaskGeneral,
            "Parameter definition '%s': parameter '%s' has a bit field (mask 0x%x) wider than its "
            "%u-byte memory and is left out",
            PrintableText(m_source).c_str(), PrintableText(info.symbolicName).c_str(),
            info.bitMask, info.memoryLength);
  return false;
}

void CDefinitionReader::CheckDefault(const CParameterInfo& info) const {
  // No default, or a beep code (written through its area), has nothing to check.
  if (info.defaultValue.empty() || info.beepCode) return;
  std::string bytes;
  if (info.EncodeValue(info.defaultValue, bytes)) return;
  QVN_LOGTS(kLogError, kLogMaskGeneral,
            "Parameter definition '%s': parameter '%s' cannot hold its default value '%s'; a "
            "reset leaves it out",
            PrintableText(m_source).c_str(), PrintableText(info.symbolicName).c_str(),
            PrintableText(info.defaultValue).c_str());
}

void CDefinitionReader::CheckLimits(const CParameterInfo& info) const {
  // A decimal over 4 bytes is refused whatever its limits, on every use.
  if (info.dataFormat != DataFormat::kDecimal || !info.HasLimits() || info.memoryLength > 4) return;
  for (const int64_t limit : {info.minimum, info.maximum}) {
    if (info.HoldsDecimal(limit)) continue;
    QVN_LOGTS(kLogError, kLogMaskGeneral,
              "Parameter definition '%s': parameter '%s' cannot hold its limit %lld (limits "
              "%lld..%lld, %u bytes); a value it cannot hold is refused when written",
              PrintableText(m_source).c_str(), PrintableText(info.symbolicName).c_str(),
              static_cast<long long>(limit), static_cast<long long>(info.minimum),
              static_cast<long long>(info.maximum), info.memoryLength);
    if (info.minimum == info.maximum) break;
  }
}

CParameterInfo CDefinitionReader::ParseParameter(const CXmlNode& node) {
  CParameterInfo info;
  info.textEncoding = m_dialect.textEncoding;
  for (CXmlNode child = node.GetFirstChild(); child; child = child.GetNext()) {
    if (child.IsComment()) ApplyComment(child.GetContent(), m_dialect, info);
    else if (IsElementNamed(child, "symbolicName")) info.symbolicName = child.GetContent();
    else if (IsElementNamed(child, "dataFormat")) ParseDataFormat(child, m_dialect, info);
    else if (IsElementNamed(child, "dependency")) ParseDependency(child, info);
  }
  return info;
}

// ---------------------------------------------------------- CTRVParameterDefinition

std::unique_ptr<CDeviceDefinition> CTRVParameterDefinition::LoadDefinition(
    const DefinitionFileEntry& entry) {
  auto definition = std::make_unique<CDeviceDefinition>();
  if (!LoadInto(entry.path, *definition)) return nullptr;
  definition->deviceType = entry.deviceType;
  return definition;
}

std::unique_ptr<CDeviceDefinition> CTRVParameterDefinition::ParseDefinition(
    const std::string& text) {
  auto definition = std::make_unique<CDeviceDefinition>();
  if (!ParseInto(text, *definition)) return nullptr;
  return definition;
}
