#pragma once
// The messages of the TRV block protocol, one class per message id. Each
// class only fixes its id and names its keys; the default constructor builds a
// new block to send (taking the next sequence number) and the constructor from
// a CTrvBaseBlock wraps a received block of the same id.
#include <cstdint>
#include <string>

#include "common/CircularBuffer.h"
#include "pager_handler/TrvBaseBlock.h"

// Intel hex data travels in key 0x18 of the memory blocks and is capped here.
constexpr unsigned kTrvMaxDataLength = 250;

// Module types as the central unit reports them, and their names.
constexpr uint32_t kTrvModuleVox315 = 0x27;
constexpr uint32_t kTrvModuleR470XB = 0x29;
constexpr uint32_t kTrvModuleR410K = 0x65;
// 0x29 and 0x65 stay; every other value counts as 0x27.
uint32_t TrvMapModuleType(uint32_t rawType);
// "Vox315", "R470XB" or "R410K" for a mapped type.
std::string TrvModuleTypeName(uint32_t type);

// 0x06: where is this pager?
class CTrvAbsentQuestionBlock : public CTrvBaseBlock {
 public:
  static constexpr uint32_t kId = 0x06;
  CTrvAbsentQuestionBlock() : CTrvBaseBlock(kId) {}
  explicit CTrvAbsentQuestionBlock(const CTrvBaseBlock& b) : CTrvBaseBlock(b) {}
  // The question's second form: `text` goes into key 0x20 instead of a number.
  explicit CTrvAbsentQuestionBlock(const std::string& text) : CTrvBaseBlock(kId) {
    SetFieldString(0x20, text);
  }
  bool SetPagerNumber(const std::string& number) { return SetFieldString(0x0F, number); }
  std::string GetPagerNumber() const { return GetFieldString(0x0F); }
  std::string GetSecondForm() const { return GetFieldString(0x20); }
};

// Keys shared by the two presence reports (0x07 and 0x26).
class CTrvAbsentReport : public CTrvBaseBlock {
 public:
  explicit CTrvAbsentReport(uint32_t id) : CTrvBaseBlock(id) {}
  explicit CTrvAbsentReport(const CTrvBaseBlock& b) : CTrvBaseBlock(b) {}
  std::string GetPagerNumber() const { return GetFieldString(0x0F); }
  std::string GetOldPagerNumber() const { return GetFieldString(0x21); }
  std::string GetModuleAddressField() const { return GetFieldString(0x67); }
  uint8_t GetRackPosition() const { return static_cast<uint8_t>(GetFieldNumber(0x70)); }
};

// 0x07: a pager is present or has left.
class CTrvAbsentAnswerBlock : public CTrvAbsentReport {
 public:
  static constexpr uint32_t kId = 0x07;
  CTrvAbsentAnswerBlock() : CTrvAbsentReport(kId) {}
  explicit CTrvAbsentAnswerBlock(const CTrvBaseBlock& b) : CTrvAbsentReport(b) {}
  std::string GetModuleAddress() const { return GetModuleAddressField(); }
  std::string GetFlow() const { return GetFieldString(0x1D); }
};

// 0x26: availability report; the module address may come in three parts.
class CTrvAbsentStatusBlock : public CTrvAbsentReport {
 public:
  static constexpr uint32_t kId = 0x26;
  CTrvAbsentStatusBlock() : CTrvAbsentReport(kId) {}
  explicit CTrvAbsentStatusBlock(const CTrvBaseBlock& b) : CTrvAbsentReport(b) {}
  // Key 0x67, or else keys 0x2E, one digit from the first character of 0x23
  // (A and a give 1, B gives 2, ...) and 0x1C.
  std::string GetModuleAddress() const;
  std::string GetAddressPrefix() const { return GetFieldString(0x2E); }
  std::string GetAddressLetter() const { return GetFieldString(0x23); }
  std::string GetAddressSuffix() const { return GetFieldString(0x1C); }
};

// 0x08: one entry of the module list.
class CTrvModuleBlock : public CTrvBaseBlock {
 public:
  static constexpr uint32_t kId = 0x08;
  CTrvModuleBlock() : CTrvBaseBlock(kId) {}
  explicit CTrvModuleBlock(const CTrvBaseBlock& b) : CTrvBaseBlock(b) {}
  std::string GetModuleAddress() const { return GetFieldString(0x67); }
  // "3" more modules follow, "2" the list is complete.
  std::string GetFlow() const { return GetFieldString(0x1D); }
  std::string GetVersion() const { return GetFieldString(0x04); }
  uint32_t GetModuleType() const { return TrvMapModuleType(GetFieldNumber(0x03)); }
  std::string GetModuleTypeName() const { return TrvModuleTypeName(GetModuleType()); }
};

// 0x09: asks for the module list ("1" begin, "3" continue).
class CTrvModuleReqBlock : public CTrvBaseBlock {
 public:
  static constexpr uint32_t kId = 0x09;
  CTrvModuleReqBlock() : CTrvBaseBlock(kId) {}
  explicit CTrvModuleReqBlock(const CTrvBaseBlock& b) : CTrvBaseBlock(b) {}
  explicit CTrvModuleReqBlock(const std::string& flow) : CTrvBaseBlock(kId) {
    SetFieldString(0x1D, flow);
  }
  bool SetFlow(const std::string& flow) { return SetFieldString(0x1D, flow); }
  std::string GetFlow() const { return GetFieldString(0x1D); }
  bool SetKey23(const std::string& text) { return SetFieldString(0x23, text); }
  std::string GetKey23() const { return GetFieldString(0x23); }
  bool SetKey1C(const std::string& text) { return SetFieldString(0x1C, text); }
  std::string GetKey1C() const { return GetFieldString(0x1C); }
};

// 0x0D: a module's test menu; requests carry 1F ("1" open, "0" close) or 13
// (the item to choose), the answer's screen text is 13.
class CTrvTestMenuBlock : public CTrvBaseBlock {
 public:
  static constexpr uint32_t kId = 0x0D;
  static constexpr uint8_t kOpenCloseKey = 0x1F;
  static constexpr uint8_t kScreenKey = 0x13;
  CTrvTestMenuBlock() : CTrvBaseBlock(kId) {}
  explicit CTrvTestMenuBlock(const CTrvBaseBlock& b) : CTrvBaseBlock(b) {}
  CTrvTestMenuBlock(uint8_t key, const std::string& text) : CTrvBaseBlock(kId) {
    SetFieldString(key, text);
  }
  std::string GetScreenText() const { return GetFieldString(kScreenKey); }
};

// 0x0E: central-unit memory request (sent inside a mail).
class CTrvMemoryBlock : public CTrvBaseBlock {
 public:
  static constexpr uint32_t kId = 0x0E;
  // Operation codes of key 0x10.
  static constexpr uint32_t kOpDataTransfer = 0x00;
  static constexpr uint32_t kOpPrepareDownload = 0x01;
  static constexpr uint32_t kOpRequestResult = 0x02;
  static constexpr uint32_t kOpEndOfDownload = 0x03;
  static constexpr uint32_t kOpAllocatePermission = 0x05;
  static constexpr uint32_t kOpEndOfPreparation = 0x09;
  static constexpr uint32_t kOpReadBlock = 0x20;
  static constexpr uint32_t kOpRequestArea = 0x21;
  CTrvMemoryBlock() : CTrvBaseBlock(kId) {}
  explicit CTrvMemoryBlock(const CTrvBaseBlock& b) : CTrvBaseBlock(b) {}
  bool SetModuleAddress(const std::string& a) { return SetFieldString(0x67, a); }
  std::string GetModuleAddress() const { return GetFieldString(0x67); }
  void SetOperation(uint32_t op) { SetFieldNumber(0x10, op); }
  uint32_t GetOperation() const { return GetFieldNumber(0x10); }
  void SetPrepareFlag() { SetFieldNumber(0x11, 1); }
  void SetBlockNumber(uint32_t n) { SetFieldNumber(0x16, n); }
  uint32_t GetBlockNumber() const { return GetFieldNumber(0x16); }
  void SetStartAddress(uint32_t a) { SetFieldNumber(0x76, a); }
  uint32_t GetStartAddress() const { return GetFieldNumber(0x76); }
  // Inclusive.
  void SetEndAddress(uint32_t a) { SetFieldNumber(0x77, a); }
  uint32_t GetEndAddress() const { return GetFieldNumber(0x77); }
  // Intel hex text, at most kTrvMaxDataLength bytes; longer data is refused
  // and logged, and the block keeps no key 0x18.
  bool SetData(const CCircularBuffer& data);
  bool SetData(const std::string& text);
  std::string GetData() const { return GetFieldString(0x18); }
};

// 0x0F: answer to a memory request.
class CTrvMemoryAnswerBlock : public CTrvBaseBlock {
 public:
  static constexpr uint32_t kId = 0x0F;
  CTrvMemoryAnswerBlock() : CTrvBaseBlock(kId) {}
  explicit CTrvMemoryAnswerBlock(const CTrvBaseBlock& b) : CTrvBaseBlock(b) {}
  // 0 is success.
  uint32_t GetTransferStatus() const { return GetFieldNumber(0x19); }
  uint32_t GetBlockNumber() const { return GetFieldNumber(0x16); }
  uint32_t GetAreaStart() const { return GetFieldNumber(0x76); }
  uint32_t GetAreaEnd() const { return GetFieldNumber(0x77); }
  std::string GetData() const { return GetFieldString(0x18); }
};

// 0x2E: envelope carrying another block to a module or pager. Its own keys
// are 56 (destination), 57 (reply address) and 58 (the nested block's id);
// the nested block's fields follow 58 on the wire.
class CTrvMailBlock : public CTrvBaseBlock {
 public:
  static constexpr uint32_t kId = 0x2E;
  CTrvMailBlock() : CTrvBaseBlock(kId) {}
  explicit CTrvMailBlock(const CTrvBaseBlock& b) : CTrvBaseBlock(b) {}
  bool SetDestinationAddress(const std::string& a) { return SetFieldString(0x56, a); }
  std::string GetDestinationAddress() const { return GetFieldString(0x56); }
  bool SetReplyAddress(const std::string& a) { return SetFieldString(0x57, a); }
  std::string GetReplyAddress() const { return GetFieldString(0x57); }
  uint32_t GetNestedMessageId() const { return GetFieldNumber(kTrvNestedIdKey); }
  void SetNestedBlock(const CTrvBaseBlock& nested);
  // A block with the nested id whose fields are every received field but 58
  // (the envelope's 56 and 57 included).
  CTrvBaseBlock GetNestedBlock() const;
};

// 0x2F: the central unit's result for a mail.
class CTrvMailAnswerBlock : public CTrvBaseBlock {
 public:
  static constexpr uint32_t kId = 0x2F;
  CTrvMailAnswerBlock() : CTrvBaseBlock(kId) {}
  explicit CTrvMailAnswerBlock(const CTrvBaseBlock& b) : CTrvBaseBlock(b) {}
  uint32_t GetResult() const { return GetFieldNumber(0x41); }
};

// 0x30: link synchronisation and the password exchange.
class CTrvSyncBlock : public CTrvBaseBlock {
 public:
  static constexpr uint32_t kId = 0x30;
  static constexpr uint32_t kSyncRequest = 1;
  static constexpr uint32_t kSyncAnswer = 2;
  static constexpr uint32_t kPasswordRequest = 3;
  static constexpr uint32_t kPasswordAnswer = 4;
  static constexpr uint32_t kPasswordTimeout = 6;
  static constexpr uint32_t kPasswordIncorrect = 7;
  static constexpr uint8_t kFunctionKey = 0x60;
  static constexpr uint8_t kPasswordKey = 0x3F;
  CTrvSyncBlock() : CTrvBaseBlock(kId) {}
  explicit CTrvSyncBlock(const CTrvBaseBlock& b) : CTrvBaseBlock(b) {}
  explicit CTrvSyncBlock(uint32_t function) : CTrvBaseBlock(kId) { SetFunction(function); }
  void SetFunction(uint32_t function) { SetFieldNumber(kFunctionKey, function); }
  // 0-7 as sent, 0 for anything higher.
  uint32_t GetFunction() const;
  // The challenge of a password request; empty (and logged) for other functions.
  std::string GetChallenge() const;
  // Puts the answer to `request`'s challenge for `password` into this block.
  bool MakePasswordAnswer(const CTrvSyncBlock& request, const std::string& password);
};

// 0x31: module type and version, sent in answer to 0x32.
class CTrvBlock : public CTrvBaseBlock {
 public:
  static constexpr uint32_t kId = 0x31;
  CTrvBlock() : CTrvBaseBlock(kId) {}
  explicit CTrvBlock(const CTrvBaseBlock& b) : CTrvBaseBlock(b) {}
  void SetModuleType(uint32_t type) { SetFieldNumber(0x03, type); }
  uint32_t GetModuleType() const { return TrvMapModuleType(GetFieldNumber(0x03)); }
  std::string GetModuleTypeName() const { return TrvModuleTypeName(GetModuleType()); }
  void SetKey66(uint32_t v) { SetFieldNumber(0x66, v); }
  uint32_t GetKey66() const { return GetFieldNumber(0x66); }
  bool SetVersion(const std::string& v) { return SetFieldString(0x04, v); }
  std::string GetVersion() const { return GetFieldString(0x04); }
};

// 0x32: asks for the other side's module type.
class CTrvReqBlock : public CTrvBaseBlock {
 public:
  static constexpr uint32_t kId = 0x32;
  CTrvReqBlock() : CTrvReqBlock(1u) {}
  explicit CTrvReqBlock(const CTrvBaseBlock& b) : CTrvBaseBlock(b) {}
  explicit CTrvReqBlock(uint32_t value) : CTrvBaseBlock(kId) { SetKey66(value); }
  void SetKey66(uint32_t v) { SetFieldNumber(0x66, v); }
  uint32_t GetKey66() const { return GetFieldNumber(0x66); }
};

// 0x33
class CTrvDbBlock : public CTrvBaseBlock {
 public:
  static constexpr uint32_t kId = 0x33;
  CTrvDbBlock() : CTrvBaseBlock(kId) {}
  explicit CTrvDbBlock(const CTrvBaseBlock& b) : CTrvBaseBlock(b) {}
  explicit CTrvDbBlock(const std::string& text) : CTrvBaseBlock(kId) {
    SetFieldString(0x61, text);
  }
  std::string GetKey61() const { return GetFieldString(0x61); }
};

// 0x34
class CTrvDbAnswerBlock : public CTrvBaseBlock {
 public:
  static constexpr uint32_t kId = 0x34;
  CTrvDbAnswerBlock() : CTrvBaseBlock(kId) {}
  explicit CTrvDbAnswerBlock(const CTrvBaseBlock& b) : CTrvBaseBlock(b) {}
};

// 0x36: subscribes to the central unit's reports (2: availability).
class CTrvSubscriptionBlock : public CTrvBaseBlock {
 public:
  static constexpr uint32_t kId = 0x36;
  static constexpr uint8_t kAvailability = 2;
  CTrvSubscriptionBlock() : CTrvBaseBlock(kId) {}
  explicit CTrvSubscriptionBlock(const CTrvBaseBlock& b) : CTrvBaseBlock(b) {}
  explicit CTrvSubscriptionBlock(uint8_t kind) : CTrvBaseBlock(kId) { SetKind(kind); }
  void SetKind(uint8_t kind) { SetFieldNumber(0x6B, kind); }
  uint32_t GetKind() const { return GetFieldNumber(0x6B); }
};

// 0x3B: pager memory in the charging rack (sent inside a mail).
class CTrvMobileMemoryBlock : public CTrvBaseBlock {
 public:
  static constexpr uint32_t kId = 0x3B;
  // Control values of key 0x70.
  static constexpr uint32_t kControlWritePrepare = 1;
  static constexpr uint32_t kControlRead = 2;
  static constexpr uint32_t kControlEndOfTransfer = 3;
  // Key 0x73 of every request.
  static constexpr uint32_t kRequestMarker = 0x2B;
  CTrvMobileMemoryBlock() : CTrvBaseBlock(kId) {}
  explicit CTrvMobileMemoryBlock(const CTrvBaseBlock& b) : CTrvBaseBlock(b) {}
  void SetControl(uint32_t v) { SetFieldNumber(0x70, v); }
  uint32_t GetControl() const { return GetFieldNumber(0x70); }
  void SetMessageStatus(uint32_t v) { SetFieldNumber(0x71, v); }
  uint32_t GetMessageStatus() const { return GetFieldNumber(0x71); }
  void SetRackPosition(uint32_t v) { SetFieldNumber(0x72, v); }
  uint32_t GetRackPosition() const { return GetFieldNumber(0x72); }
  void SetRequestMarker() { SetFieldNumber(0x73, kRequestMarker); }
  uint32_t GetRequestMarker() const { return GetFieldNumber(0x73); }
  void SetStartAddress(uint32_t v) { SetFieldNumber(0x76, v); }
  uint32_t GetStartAddress() const { return GetFieldNumber(0x76); }
  void SetByteCount(uint32_t v) { SetFieldNumber(0x77, v); }
  uint32_t GetByteCount() const { return GetFieldNumber(0x77); }
  void SetBlockNumber(uint32_t v) { SetFieldNumber(0x16, v); }
  uint32_t GetBlockNumber() const { return GetFieldNumber(0x16); }
  // As CTrvMemoryBlock::SetData.
  bool SetData(const CCircularBuffer& data);
  bool SetData(const std::string& text);
  std::string GetData() const { return GetFieldString(0x18); }
  bool SetKey52(const std::string& text) { return SetFieldString(0x52, text); }
  // Two bytes shown as "major.minor" in decimal; empty for any other length.
  std::string GetSoftwareVersion() const { return VersionText(0x74); }
  std::string GetParameterVersion() const { return VersionText(0x75); }
  bool SetReplyAddress(const std::string& a) { return SetFieldString(0x57, a); }
  std::string GetReplyAddress() const { return GetFieldString(0x57); }

 private:
  std::string VersionText(uint8_t key) const;
};

// The ACK form for a received block's sequence number.
class CTrvAckBlock : public CTrvBaseBlock {
 public:
  static constexpr uint32_t kId = kTrvAckFormId;
  explicit CTrvAckBlock(uint8_t sequence) { MakeAckForm(sequence); }
  explicit CTrvAckBlock(const CTrvBaseBlock& b) : CTrvBaseBlock(b) {}
};

// The NAK form.
class CTrvNakBlock : public CTrvBaseBlock {
 public:
  static constexpr uint32_t kId = kTrvNakFormId;
  CTrvNakBlock() { MakeNakForm(); }
  explicit CTrvNakBlock(const CTrvBaseBlock& b) : CTrvBaseBlock(b) {}
};
