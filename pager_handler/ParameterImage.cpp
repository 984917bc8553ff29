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

// Two hexadecimal texts of the same bytes, whatever the case of their digits.
bool SameBeepCode(const std::string& a, const std::string& b) {
  return IsHexText(a) && IsHexText(b) && HexTextToBytes(a, 0) == HexTextToBytes(b, 0);
}

// Keeps the text of a decoded beep-code parameter at its number; the first
// one sets where the table and the area lie.
void KeepBeepCode(const CParameterInfo& info, const std::string& text, BeepCodes& beep) {
  if (!info.beepCode || info.beepCodeNumber >= kMaxBeepCodes) return;
  if (beep.codes.size() <= info.beepCodeNumber) beep.codes.resize(info.beepCodeNumber + 1);
  beep.codes[info.beepCodeNumber] = text;
  if (!beep.addressesSet) {
    beep.addressesSet = true;
    beep.tableAddress = info.memoryAddress;
    beep.areaAddress = info.beepAreaAddress;
  } else if (beep.tableAddress != info.memoryAddress ||
             beep.areaAddress != info.beepAreaAddress) {
    QVN_LOGTS(kLogError, kLogMaskGeneral,
              "The .def entries for beep codes must use the same area addresses.");
  }
}

}  // namespace

bool EncodeParameterImage(const CDeviceDefinition& definition,
                          const std::map<std::string, std::string>& values,
                          const BeepCodes& beep, std::string& image) {
  std::vector<std::string> beepCodes = beep.codes;
  std::map<size_t, std::string> namedBeepCodes;  // number -> parameter name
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
      if (info.beepCodeNumber >= beepCodes.size()) {
        QVN_LOGTS(kLogError, kLogMaskGeneral,
                  "Inconsistency error. Beep code nr %u larger than expected (<%u).",
                  info.beepCodeNumber, static_cast<unsigned>(beepCodes.size()));
        return false;
      }
      // A beep code is a hex value: other text would be written as other bytes.
      if (!IsHexText(value.second)) {
        QVN_LOGTS(kLogError, kLogMaskGeneral, "Value '%s' for %s is not a hexadecimal number",
                  PrintableText(value.second).c_str(), PrintableText(info.symbolicName).c_str());
        return false;
      }
      // The code the device holds already changes nothing, wherever it lies.
      if (SameBeepCode(value.second, beep.codes[info.beepCodeNumber])) continue;
      beepCodes[info.beepCodeNumber] = value.second;
      namedBeepCodes[info.beepCodeNumber] = info.symbolicName;
      continue;
    }
    std::string encoded;
    if (!info.EncodeValue(value.second, encoded)) return false;
    if (!InWindow(info.memoryAddress, encoded.size(), windowStart, windowEnd)) {
      if (HoldsAlready(info, encoded, image)) {
        QVN_LOGTS(kLogDebug, kLogMaskGeneral,
                  "Parameter '%s' lies outside the write window and holds its value already",
                  PrintableText(info.symbolicName).c_str());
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
  if (beep.codes.empty()) return true;
  for (const size_t number : WriteBeepArea(beep, beepCodes, image, windowStart, windowEnd)) {
    const auto named = namedBeepCodes.find(number);
    if (named == namedBeepCodes.end()) continue;
    QVN_LOGTS(kLogError, kLogMaskGeneral, "Beep code %s cannot be written",
              PrintableText(named->second).c_str());
    return false;
  }
  return true;
}

std::vector<size_t> WriteBeepArea(const BeepCodes& beep, const std::vector<std::string>& codes,
                                  std::string& image, uint64_t windowStart, uint64_t windowEnd) {
  std::vector<size_t> notWritten;
  const uint64_t size = std::min<uint64_t>(windowEnd, image.size());
  uint64_t offset = 0;
  for (size_t i = 0; i < codes.size(); ++i) {
    uint64_t endOffset = offset == 0 ? 0 : offset - 1;
    bool written = true;
    if (!codes[i].empty()) {
      const std::string bytes = HexTextToBytes(codes[i], 0);
      const uint64_t start = uint64_t{beep.areaAddress} + offset;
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
                  beep.areaAddress, static_cast<unsigned>(offset),
                  static_cast<unsigned>(bytes.size()));
        written = false;
      }
    }
    const uint64_t tableEntry = uint64_t{beep.tableAddress} + i;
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

void DecodeParameterImage(const CDeviceDefinition& definition, const std::string& image,
                          std::map<std::string, std::string>& values, BeepCodes& beep) {
  beep = BeepCodes();
  for (const auto& parameter : definition.parameters) {
    const CParameterInfo& info = parameter.second;
    std::string bytes;
    if (!info.GetValueBytes(image, bytes)) continue;
    std::string text = info.DecodeValue(bytes, image);
    KeepBeepCode(info, text, beep);
    QVN_LOGTS(kLogDebug, kLogMaskDetail, "%s - symbolic name: '%s', value: '%s'", "CDH::OnParameters",
              PrintableText(info.symbolicName).c_str(), PrintableText(text).c_str());
    if (text == info.defaultValue) continue;
    if (info.dataFormat == DataFormat::kDecimal && info.IsOutOfRange(text)) {
      text = info.defaultValue;
      QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Parameter %s: set to default",
                PrintableText(info.symbolicName).c_str());
    }
    values[info.symbolicName] = text;
  }
}

BeepCodes DecodeBeepCodes(const CDeviceDefinition& definition, const std::string& image) {
  BeepCodes beep;
  for (const auto& parameter : definition.parameters) {
    const CParameterInfo& info = parameter.second;
    std::string bytes;
    if (!info.beepCode || !info.GetValueBytes(image, bytes)) continue;
    KeepBeepCode(info, info.DecodeValue(bytes, image), beep);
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
