/*
 * Holds the TRV message classes' behaviour beyond fixing keys. It maps and names module types and
 * assembles the status block's module address from parts. It also caps data length for both memory
 * blocks, formats version bytes, nests one block inside a mail and builds the sync block's
 * password answer.
 */
#include "pager_handler/TrvBlocks.h"

#include "loggfunc/tracker.h"
#include "pager_handler/TrvPassword.h"

uint32_t TrvMapModuleType(uint32_t rawType) {
  if (rawType == kTrvModuleR470XB || rawType == kTrvModuleR410K) return rawType;
  return kTrvModuleVox315;
}

std::string TrvModuleTypeName(uint32_t type) {
  switch (TrvMapModuleType(type)) {
    case kTrvModuleR470XB:
      return "R470XB";
    case kTrvModuleR410K:
      return "R410K";
    default:
      return "Vox315";
  }
}

std::string CTrvAbsentStatusBlock::GetModuleAddress() const {
  std::string address = GetFieldString(0x67);
  if (!address.empty()) return address;
  address = GetAddressPrefix();
  const std::string letter = GetAddressLetter();
  if (!letter.empty()) {
    // Letters count from 1 whatever their case: 'A' and 'a' both give '1'.
    const unsigned c = static_cast<unsigned char>(letter[0]);
    // Upper case at or below 0x60 is first lifted by 32 into lower case, and then 48 is taken off.
    // 'B' gives 66+32-48 = 50, the character '2'.
    const unsigned digit = c <= 0x60 ? c + 32 - 48 : c - 48;
    address += static_cast<char>(digit);
  }
  return address + GetAddressSuffix();
}

namespace {

bool SetMemoryData(CTrvBaseBlock& block, const CCircularBuffer& data) {
  const unsigned length = static_cast<unsigned>(data.GetLength());
  // The length is checked before SetFieldData, so an over-long value never reaches the field map.
  // Exactly 250 bytes is accepted.
  if (length > kTrvMaxDataLength) {
    QVN_LOGTS(kLogError, kLogMaskGeneral, "Block length of %u bytes exceeds the maximum (%u bytes)!",
              length, kTrvMaxDataLength);
    return false;
  }
  return block.SetFieldData(0x18, data);
}

CCircularBuffer TextBuffer(const std::string& text) {
  return CCircularBuffer(text.data(), static_cast<int>(text.size()));
}

}  // namespace

bool CTrvMemoryBlock::SetData(const CCircularBuffer& data) { return SetMemoryData(*this, data); }
bool CTrvMemoryBlock::SetData(const std::string& text) { return SetData(TextBuffer(text)); }
bool CTrvMobileMemoryBlock::SetData(const CCircularBuffer& data) {
  return SetMemoryData(*this, data);
}
bool CTrvMobileMemoryBlock::SetData(const std::string& text) { return SetData(TextBuffer(text)); }

std::string CTrvMobileMemoryBlock::VersionText(uint8_t key) const {
  const std::string bytes = GetFieldString(key);
  if (bytes.size() != 2) return std::string();
  // The two raw bytes print in decimal, so 0x02 0x0A gives "2.10".
  return std::to_string(static_cast<unsigned char>(bytes[0])) + "." +
         std::to_string(static_cast<unsigned char>(bytes[1]));
}

void CTrvMailBlock::SetNestedBlock(const CTrvBaseBlock& nested) {
  SetFieldNumber(kTrvNestedIdKey, nested.GetMessageId());
  // Only the nested block's id and fields are carried over, not its sequence number or second
  // header byte.
  NestedFields() = nested.GetFields();
}

CTrvBaseBlock CTrvMailBlock::GetNestedBlock() const {
  CTrvBaseBlock nested;
  nested.SetMessageId(GetNestedMessageId());
  for (const auto& [key, value] : GetFields()) {
    if (key == kTrvNestedIdKey) continue;
    // Received nested fields were parsed into the envelope's own map. Those values cannot hold RS
    // or ETX, so SetFieldString accepts each of them.
    nested.SetFieldString(key, value.PeekString(value.GetLength()));
  }
  return nested;
}

uint32_t CTrvSyncBlock::GetFunction() const {
  const uint32_t function = GetFieldNumber(kFunctionKey);
  // A function of 8 or above reads as 0, which matches no function constant, so GetChallenge and
  // MakePasswordAnswer refuse it.
  return function <= 7 ? function : 0;
}

std::string CTrvSyncBlock::GetChallenge() const {
  if (GetFunction() != kPasswordRequest) {
    QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Wrong type of sync block.");
    return std::string();
  }
  return GetFieldString(kPasswordKey);
}

bool CTrvSyncBlock::MakePasswordAnswer(const CTrvSyncBlock& request, const std::string& password) {
  if (request.GetFunction() != kPasswordRequest) {
    QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Wrong type of argument sync block.");
    return false;
  }
  if (password.empty()) {
    QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Empty user password!");
    return false;
  }
  // This also returns false when the computed response holds RS or ETX and is refused.
  return SetFieldString(kPasswordKey, TrvPasswordResponse(request.GetChallenge(), password));
}
