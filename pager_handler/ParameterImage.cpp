#include "pager_handler/ParameterImage.h"

#include <algorithm>

#include "common/StringUtil.h"
#include "loggfunc/tracker.h"

namespace {

constexpr uint32_t kMaxBeepCodes = 32;

// One byte of a bit-mask parameter: only its own bits change.
bool IsMerged(const CParameterInfo& info, const std::string& bytes) {
  return bytes.size() == 1 && info.bitMask != 0;
}

void PutValue(const CParameterInfo& info, const std::string& bytes, uint8_t* image) {
  uint8_t* at = image + info.memoryAddress;
  if (IsMerged(info, bytes)) {
    const uint8_t mask = static_cast<uint8_t>(info.bitMask);
    *at = static_cast<uint8_t>((*at & ~mask) | (static_cast<uint8_t>(bytes[0]) & mask));
    return;
  }
  for (size_t i = 0; i < bytes.size(); ++i) at[i] = static_cast<uint8_t>(bytes[i]);
}

// Bytes [at, at + count) inside the window [start, end).
bool InWindow(uint64_t at, uint64_t count, uint64_t start, uint64_t end) {
  return at >= start && at + count <= end;
}

// The image holds the encoded value already (a bit-mask byte: in its bits).
bool HoldsAlready(const CParameterInfo& info, const std::string& bytes, const std::string& image) {
  const uint64_t at = info.memoryAddress;
  if (at + bytes.size() > image.size()) return false;
  if (IsMerged(info, bytes)) {
    const uint8_t mask = static_cast<uint8_t>(info.bitMask);
    return ((static_cast<uint8_t>(image[at]) ^ static_cast<uint8_t>(bytes[0])) & mask) == 0;
  }
  return image.compare(static_cast<size_t>(at), bytes.size(), bytes) == 0;
}

// What a read reports for a value it decoded as `text`: a decimal outside
// its limits as its default.
std::string ReportedText(const CParameterInfo& info, const std::string& text) {
  if (info.dataFormat == DataFormat::kDecimal && info.IsOutOfRange(text)) return info.defaultValue;
  return text;
}

// A read of the image reports `text` for the parameter.
bool ReadsAs(const CParameterInfo& info, const std::string& text, const std::string& image) {
  if (uint64_t{info.memoryAddress} + info.memoryLength > image.size()) return false;
  const std::string bytes = image.substr(info.memoryAddress, info.memoryLength);
  return ReportedText(info, info.DecodeValue(bytes, image)) == text;
}

void LogHeldAlready(const CParameterInfo& info) {
  QVN_LOGTS(kLogDebug, kLogMaskGeneral,
            "Parameter '%s' lies outside the write window and holds its value already",
            PrintableText(info.symbolicName).c_str());
}

// Two hexadecimal texts of the same bytes, whatever the case of their digits.
bool SameBeepCode(const std::string& a, const std::string& b) {
  return IsHexText(a) && IsHexText(b) && HexTextToBytes(a, 0) == HexTextToBytes(b, 0);
}

std::string HexOf(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const char byte : bytes) {
    text += kDigits[(static_cast<uint8_t>(byte) >> 4) & 0x0F];
    text += kDigits[static_cast<uint8_t>(byte) & 0x0F];
  }
  return text;
}

}  // namespace

BeepCodes::BeepCodes(uint32_t tableAddress, uint32_t tableLength, uint32_t areaAddress)
    : m_placed(true),
      m_tableAddress(tableAddress),
      m_tableLength(tableLength),
      m_areaAddress(areaAddress) {}

// A code past its own table has no end offset there (a read reports it
// empty), and one past the table the first code placed has none in it.
void BeepCodes::Keep(const CParameterInfo& info, const std::string& table,
                     const std::string& text) {
  if (!info.beepCode || info.beepCodeNumber >= kMaxBeepCodes ||
      !CParameterInfo::BeepCodeInTable(info.beepCodeNumber, table.size()))
    return;
  if (!m_placed) {
    *this = BeepCodes(info.memoryAddress, info.memoryLength, info.beepAreaAddress);
  } else if (m_tableAddress != info.memoryAddress || m_tableLength != info.memoryLength ||
             m_areaAddress != info.beepAreaAddress) {
    QVN_LOGTS(kLogError, kLogMaskGeneral,
              "The .def entries for beep codes must use the same area addresses.");
  }
  if (!CParameterInfo::BeepCodeInTable(info.beepCodeNumber, m_tableLength)) return;
  if (m_codes.size() <= info.beepCodeNumber) m_codes.resize(info.beepCodeNumber + 1);
  m_codes[info.beepCodeNumber] = text;
}

bool BeepCodes::Holds(const CParameterInfo& info) const {
  // Its end offset would land on whatever lies behind the table, and a
  // read could not report it: refused as the read refuses it.
  if (!info.CheckBeepCodeInTable(info.memoryLength)) return false;
  // The read keeps no code past the table it placed, so the codes it kept
  // are the bound.
  if (info.beepCodeNumber >= m_codes.size()) {
    QVN_LOGTS(kLogError, kLogMaskGeneral,
              "Inconsistency error. Beep code nr %u larger than expected (<%u).",
              info.beepCodeNumber, static_cast<unsigned>(m_codes.size()));
    return false;
  }
  return true;
}

bool BeepCodes::Change(const CParameterInfo& info, const std::string& text,
                       Changes& changes) const {
  if (!Holds(info)) return false;
  // A beep code is a hex value: other text would be written as other bytes.
  if (!IsHexText(text)) {
    QVN_LOGTS(kLogError, kLogMaskGeneral, "Value '%s' for %s is not a hexadecimal number",
              PrintableText(text).c_str(), PrintableText(info.symbolicName).c_str());
    return false;
  }
  // A code is whole bytes: "ABC" would be written as 0A BC and read back
  // as "0ABC".
  if (text.size() % 2 != 0) {
    QVN_LOGTS(kLogError, kLogMaskGeneral,
              "Value '%s' for %s has an odd number of hexadecimal digits",
              PrintableText(text).c_str(), PrintableText(info.symbolicName).c_str());
    return false;
  }
  // The code the device holds already changes nothing, wherever it lies.
  if (SameBeepCode(text, m_codes[info.beepCodeNumber])) return true;
  // A read reports a code cut to its parameter's length, so a longer one
  // would be written whole and read back as another value.
  if (HexTextToBytes(text, 0).size() > info.maxLength) {
    QVN_LOGTS(kLogError, kLogMaskGeneral,
              "Beep code %s is longer than its %u bytes and cannot be written",
              PrintableText(info.symbolicName).c_str(), info.maxLength);
    return false;
  }
  changes[info.beepCodeNumber] = {text, info.symbolicName};
  return true;
}

std::string BeepCodes::EndOffsetsIn(const std::string& image) const {
  if (m_tableAddress >= image.size()) return std::string();
  return image.substr(m_tableAddress, m_tableLength);
}

bool BeepCodes::BytesIn(uint32_t number, const std::string& endOffsets,
                        const std::string& image, std::string& bytes) const {
  return CParameterInfo::BeepCodeBytes(m_areaAddress, number, endOffsets, image, bytes);
}

bool BeepCodes::Rebuild(const Changes& changes, const std::string& held, std::string& image,
                        uint64_t windowStart, uint64_t windowEnd) const {
  // The area is rebuilt whole, so every code the table holds is written,
  // named by the definition or not: one left out would keep an end offset
  // that no longer matches the area. Those the write does not change are
  // written with the bytes the device holds: the decoded texts are cut to
  // their maximum length, or stand in for codes that a corrupt table places
  // nowhere, and would replace the device's codes.
  std::vector<std::string> codes(m_tableLength);
  const std::string heldEndOffsets = EndOffsetsIn(held);
  for (uint32_t number = 0; number < m_tableLength; ++number) {
    const auto changed = changes.find(number);
    if (changed != changes.end()) {
      codes[number] = changed->second.text;
      continue;
    }
    std::string bytes;
    if (!BytesIn(number, heldEndOffsets, held, bytes)) {
      QVN_LOGTS(kLogError, kLogMaskGeneral,
                "Beep code nr %u cannot be kept as the device holds it (corrupt end offsets); "
                "no beep code is written",
                static_cast<unsigned>(number));
      return false;
    }
    codes[number] = HexOf(bytes);
  }
  for (const size_t number : WriteArea(codes, image, windowStart, windowEnd)) {
    const auto changed = changes.find(static_cast<uint32_t>(number));
    if (changed == changes.end()) continue;
    QVN_LOGTS(kLogError, kLogMaskGeneral, "Beep code %s cannot be written",
              PrintableText(changed->second.name).c_str());
    return false;
  }
  return true;
}

bool BeepCodes::ReadsBack(const Changes& changes, const std::string& held,
                          const std::string& image) const {
  const std::string heldEndOffsets = EndOffsetsIn(held);
  const std::string endOffsets = EndOffsetsIn(image);
  for (uint32_t number = 0; number < m_tableLength; ++number) {
    const auto changed = changes.find(number);
    std::string expected;
    if (changed != changes.end()) {
      expected = HexTextToBytes(changed->second.text, 0);
    } else {
      BytesIn(number, heldEndOffsets, held, expected);
    }
    std::string bytes;
    if (BytesIn(number, endOffsets, image, bytes) && bytes == expected) continue;
    if (changed != changes.end()) {
      QVN_LOGTS(kLogError, kLogMaskGeneral, "Beep code %s cannot be written",
                PrintableText(changed->second.name).c_str());
    } else {
      QVN_LOGTS(kLogError, kLogMaskGeneral,
                "Beep code nr %u would not stay as the device holds it; no beep code is written",
                static_cast<unsigned>(number));
    }
    return false;
  }
  return true;
}

std::vector<size_t> BeepCodes::WriteArea(const std::vector<std::string>& codes,
                                         std::string& image, uint64_t windowStart,
                                         uint64_t windowEnd) const {
  std::vector<size_t> notWritten;
  const uint64_t size = std::min<uint64_t>(windowEnd, image.size());
  uint64_t offset = 0;
  for (size_t i = 0; i < codes.size(); ++i) {
    uint64_t endOffset = offset == 0 ? 0 : offset - 1;
    bool written = true;
    if (!codes[i].empty()) {
      const std::string bytes = HexTextToBytes(codes[i], 0);
      const uint64_t start = uint64_t{m_areaAddress} + offset;
      // The table holds one byte per end offset, so an area past 256 bytes
      // cannot be described.
      if (start < size && start + bytes.size() <= size && offset + bytes.size() <= 256) {
        image.replace(static_cast<size_t>(start), bytes.size(), bytes);
        endOffset = offset + bytes.size() - 1;
        offset += bytes.size();
        // Bytes below the window are not sent; the offsets of the codes after
        // them still count them, as the device's area holds them.
        written = InWindow(start, bytes.size(), windowStart, size);
      } else {
        QVN_LOGTS(kLogError, kLogMaskGeneral, "Bad address or too large beep code (0x%x, 0x%x, 0x%x)",
                  m_areaAddress, static_cast<unsigned>(offset),
                  static_cast<unsigned>(bytes.size()));
        written = false;
      }
    }
    const uint64_t tableEntry = uint64_t{m_tableAddress} + i;
    if (!InWindow(tableEntry, 1, windowStart, size)) {
      QVN_LOGTS(kLogError, kLogMaskGeneral, "%s - Skipping parameter '%s' outside of write memory area.",
                "CDH::SetParameters", "beep code table");
      notWritten.push_back(i);
      continue;
    }
    image[static_cast<size_t>(tableEntry)] = static_cast<char>(endOffset & 0xFF);
    if (!written) notWritten.push_back(i);
  }
  return notWritten;
}

bool EncodeParameterImage(const CDeviceDefinition& definition,
                          const std::map<std::string, std::string>& values,
                          const BeepCodes& beep, std::string& image) {
  BeepCodes::Changes beepChanges;
  const std::string held = image;
  uint8_t* bytes = reinterpret_cast<uint8_t*>(&image[0]);
  // Only the window goes to the device: a value outside it, or reaching past
  // its end, would be answered as written and never be. Such a value, like
  // one that cannot be encoded, refuses the whole write; unless the image
  // holds it already there (a read written back), when it is no value to
  // write at all.
  const uint64_t windowStart = definition.writeStartAddress;
  const uint64_t windowEnd =
      std::min<uint64_t>(windowStart + definition.writeLength, image.size());
  for (const auto& value : values) {
    QVN_LOGTS(kLogDebug, kLogMaskDetail, "Client has updated parameter '%s' with value '%s'",
              PrintableText(value.first).c_str(), PrintableText(value.second).c_str());
    const auto parameter = definition.parameters.find(value.first);
    if (parameter == definition.parameters.end()) {
      QVN_LOGTS(kLogError, kLogMaskGeneral, "Parameter '%s' not found!", PrintableText(value.first).c_str());
      return false;
    }
    const CParameterInfo& info = parameter->second;
    if (info.beepCode) {
      QVN_LOGTS(kLogDebug, kLogMaskDetail, "It's a 57x beep code. Special handling.");
      if (!beep.Change(info, value.second, beepChanges)) return false;
      continue;
    }
    // What a read reports is what the device holds as far as anyone asking
    // can tell, whatever bytes stand behind it (a decimal outside its limits
    // reads as its default): outside the window, no value to write.
    if (!InWindow(info.memoryAddress, info.memoryLength, windowStart, windowEnd) &&
        ReadsAs(info, value.second, image)) {
      LogHeldAlready(info);
      continue;
    }
    std::string encoded;
    if (!info.EncodeValue(value.second, encoded)) return false;
    if (!InWindow(info.memoryAddress, encoded.size(), windowStart, windowEnd)) {
      if (HoldsAlready(info, encoded, image)) {
        LogHeldAlready(info);
        continue;
      }
      QVN_LOGTS(kLogError, kLogMaskGeneral,
                "Parameter '%s' at 0x%x (%u bytes) lies outside the write window 0x%x-0x%x",
                PrintableText(info.symbolicName).c_str(), info.memoryAddress,
                static_cast<unsigned>(encoded.size()), static_cast<unsigned>(windowStart),
                static_cast<unsigned>(windowEnd));
      return false;
    }
    PutValue(info, encoded, bytes);
  }
  // The beep area is left as the device holds it unless the write changes
  // a code.
  if (beepChanges.empty()) return true;
  if (!beep.Rebuild(beepChanges, held, image, windowStart, windowEnd)) return false;
  // Only the window goes out: the device then holds its own bytes elsewhere.
  std::string after = held;
  if (windowStart < windowEnd) {
    const size_t start = static_cast<size_t>(windowStart);
    const size_t count = static_cast<size_t>(windowEnd - windowStart);
    after.replace(start, count, image, start, count);
  }
  if (!beep.ReadsBack(beepChanges, held, after)) return false;
  image.swap(after);
  return true;
}

void DecodeParameterImage(const CDeviceDefinition& definition, const std::string& image,
                          std::map<std::string, std::string>& values, BeepCodes& beep) {
  beep = BeepCodes();
  for (const auto& parameter : definition.parameters) {
    const CParameterInfo& info = parameter.second;
    std::string bytes;
    if (!info.GetValueBytes(image, bytes)) continue;
    const std::string text = info.DecodeValue(bytes, image);
    beep.Keep(info, bytes, text);
    QVN_LOGTS(kLogDebug, kLogMaskDetail, "%s - symbolic name: '%s', value: '%s'", "CDH::OnParameters",
              PrintableText(info.symbolicName).c_str(), PrintableText(text).c_str());
    if (text == info.defaultValue) continue;
    const std::string reported = ReportedText(info, text);
    if (reported != text) {
      QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Parameter %s: set to default",
                PrintableText(info.symbolicName).c_str());
    }
    values[info.symbolicName] = reported;
  }
}

BeepCodes DecodeBeepCodes(const CDeviceDefinition& definition, const std::string& image) {
  BeepCodes beep;
  for (const auto& parameter : definition.parameters) {
    const CParameterInfo& info = parameter.second;
    std::string bytes;
    if (!info.beepCode || !info.GetValueBytes(image, bytes)) continue;
    beep.Keep(info, bytes, info.DecodeValue(bytes, image));
  }
  return beep;
}

void FillDefaultParameterData(const std::map<std::string, CParameterInfo>& parameters,
                              uint8_t* buffer, size_t length) {
  if (!buffer) return;
  std::fill(buffer, buffer + length, 0xFF);
  for (const auto& parameter : parameters) {
    const CParameterInfo& info = parameter.second;
    if (info.beepCode) continue;
    std::string encoded;
    if (!info.EncodeValue(info.defaultValue, encoded)) continue;
    if (!InWindow(info.memoryAddress, encoded.size(), 0, length)) {
      QVN_LOGTS(kLogError, kLogMaskGeneral, "%s - Skipping parameter '%s' outside of write memory area.",
                "CDH::GetDefaultParameterData", PrintableText(info.symbolicName).c_str());
      continue;
    }
    PutValue(info, encoded, buffer);
  }
}
