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

// The end-offset table as the image holds it (cut where the image ends).
std::string BeepTableIn(const BeepCodes& beep, const std::string& image) {
  if (beep.tableAddress >= image.size()) return std::string();
  return image.substr(beep.tableAddress, beep.tableLength);
}

// The bytes of beep code `number` in the image, whatever its length, as the
// image's end-offset table (`table`) places them; false where it places them
// outside the image.
bool BeepBytesIn(const BeepCodes& beep, size_t number, const std::string& table,
                 const std::string& image, std::string& bytes) {
  bytes.clear();
  if (number >= table.size()) return false;
  return CParameterInfo::BeepCodeBytes(beep.areaAddress, static_cast<uint32_t>(number), table,
                                       image, bytes);
}

// Keeps the text of a decoded beep-code parameter at its number; the first
// one sets where the table and the area lie. A number past its table has no
// end offset in it (a read reports it empty) and is not kept.
void KeepBeepCode(const CParameterInfo& info, const std::string& text, BeepCodes& beep) {
  if (!info.beepCode || info.beepCodeNumber >= kMaxBeepCodes ||
      info.beepCodeNumber >= info.memoryLength)
    return;
  if (beep.codes.size() <= info.beepCodeNumber) beep.codes.resize(info.beepCodeNumber + 1);
  beep.codes[info.beepCodeNumber] = text;
  if (!beep.addressesSet) {
    beep.addressesSet = true;
    beep.tableAddress = info.memoryAddress;
    beep.tableLength = info.memoryLength;
    beep.areaAddress = info.beepAreaAddress;
  } else if (beep.tableAddress != info.memoryAddress || beep.tableLength != info.memoryLength ||
             beep.areaAddress != info.beepAreaAddress) {
    QVN_LOGTS(kLogError, kLogMaskGeneral,
              "The .def entries for beep codes must use the same area addresses.");
  }
}

}  // namespace

bool EncodeParameterImage(const CDeviceDefinition& definition,
                          const std::map<std::string, std::string>& values,
                          const BeepCodes& beep, std::string& image) {
  // Every code the table holds is rebuilt, named by the definition or not:
  // one left out would keep an end offset that no longer matches the area.
  const size_t codeCount = beep.addressesSet ? beep.tableLength : 0;
  std::vector<std::string> beepCodes = beep.codes;
  beepCodes.resize(codeCount);
  std::map<size_t, std::string> namedBeepCodes;  // number -> parameter name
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
      // Its end offset would land on whatever lies behind the table, and a
      // read could not report it: refused as the read refuses it.
      if (info.beepCodeNumber >= info.memoryLength) {
        QVN_LOGTS(kLogError, kLogMaskGeneral,
                  "Misconfiguration. Beep code nr (%u) too large to fit in length area (%u bytes)",
                  info.beepCodeNumber, info.memoryLength);
        return false;
      }
      if (info.beepCodeNumber >= beepCodes.size() || info.beepCodeNumber >= beep.codes.size()) {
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
      // A code is whole bytes: "ABC" would be written as 0A BC and read back
      // as "0ABC".
      if (value.second.size() % 2 != 0) {
        QVN_LOGTS(kLogError, kLogMaskGeneral,
                  "Value '%s' for %s has an odd number of hexadecimal digits",
                  PrintableText(value.second).c_str(), PrintableText(info.symbolicName).c_str());
        return false;
      }
      // The code the device holds already changes nothing, wherever it lies.
      if (SameBeepCode(value.second, beep.codes[info.beepCodeNumber])) continue;
      // A read reports a code cut to its parameter's length, so a longer one
      // would be written whole and read back as another value.
      if (HexTextToBytes(value.second, 0).size() > info.maxLength) {
        QVN_LOGTS(kLogError, kLogMaskGeneral,
                  "Beep code %s is longer than its %u bytes and cannot be written",
                  PrintableText(info.symbolicName).c_str(), info.maxLength);
        return false;
      }
      beepCodes[info.beepCodeNumber] = value.second;
      namedBeepCodes[info.beepCodeNumber] = info.symbolicName;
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
  // The beep area is rebuilt whole, so it is left as the device holds it
  // unless the write changes a code: the decoded texts it would be rebuilt
  // from are cut to their maximum length, or stand in for codes that a
  // corrupt table places nowhere, and would replace the device's codes.
  if (beep.codes.empty() || namedBeepCodes.empty()) return true;
  std::vector<std::string> heldCodes(beepCodes.size());
  const std::string heldTable = BeepTableIn(beep, held);
  for (size_t number = 0; number < beepCodes.size(); ++number) {
    if (namedBeepCodes.count(number)) continue;
    if (!BeepBytesIn(beep, number, heldTable, held, heldCodes[number])) {
      QVN_LOGTS(kLogError, kLogMaskGeneral,
                "Beep code nr %u cannot be kept as the device holds it (corrupt end offsets); "
                "no beep code is written",
                static_cast<unsigned>(number));
      return false;
    }
    beepCodes[number] = HexOf(heldCodes[number]);
  }
  for (const size_t number : WriteBeepArea(beep, beepCodes, image, windowStart, windowEnd)) {
    const auto named = namedBeepCodes.find(number);
    if (named == namedBeepCodes.end()) continue;
    QVN_LOGTS(kLogError, kLogMaskGeneral, "Beep code %s cannot be written",
              PrintableText(named->second).c_str());
    return false;
  }
  // Only the window goes out: the device then holds its own bytes elsewhere.
  // Each code must read back from that as written, or as the device held it.
  std::string after = held;
  if (windowStart < windowEnd) {
    const size_t start = static_cast<size_t>(windowStart);
    const size_t count = static_cast<size_t>(windowEnd - windowStart);
    after.replace(start, count, image, start, count);
  }
  const std::string tableAfter = BeepTableIn(beep, after);
  for (size_t number = 0; number < beepCodes.size(); ++number) {
    const auto named = namedBeepCodes.find(number);
    const std::string expected =
        named == namedBeepCodes.end() ? heldCodes[number] : HexTextToBytes(beepCodes[number], 0);
    std::string bytes;
    if (BeepBytesIn(beep, number, tableAfter, after, bytes) && bytes == expected) continue;
    if (named != namedBeepCodes.end()) {
      QVN_LOGTS(kLogError, kLogMaskGeneral, "Beep code %s cannot be written",
                PrintableText(named->second).c_str());
    } else {
      QVN_LOGTS(kLogError, kLogMaskGeneral,
                "Beep code nr %u would not stay as the device holds it; no beep code is written",
                static_cast<unsigned>(number));
    }
    return false;
  }
  image.swap(after);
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
    const std::string text = info.DecodeValue(bytes, image);
    KeepBeepCode(info, text, beep);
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
