#pragma once
// One block of the TRV serial protocol spoken with the paging central unit:
// sequence number, second header byte, message id and key/value fields. A
// framed block travels as
//   EOT seq(2 hex) hdr(2 hex) SOH id(2 hex) STX fields ETX xor-checksum
// with fields "key(hex) US value" separated by RS. Besides frames there are
// two short forms: the ACK form "seq(2 hex) ACK" and the NAK form, a bare NAK.
#include <cstdint>
#include <map>
#include <string>

#include "common/CircularBuffer.h"

constexpr uint8_t kTrvEot = 0x04;
constexpr uint8_t kTrvSoh = 0x01;
constexpr uint8_t kTrvStx = 0x02;
constexpr uint8_t kTrvEtx = 0x03;
constexpr uint8_t kTrvAck = 0x06;
constexpr uint8_t kTrvNak = 0x15;
constexpr uint8_t kTrvRs = 0x1E;  // separates fields
constexpr uint8_t kTrvUs = 0x1F;  // separates a key from its value

// Message ids of the two short forms; real blocks use 0x00-0xFF.
constexpr uint32_t kTrvAckFormId = 0xFF01;
constexpr uint32_t kTrvNakFormId = 0xFF02;

// The mail envelope's key that names the nested block; written after the
// other fields so the nested block's fields follow it directly.
constexpr uint8_t kTrvNestedIdKey = 0x58;

class CTrvBaseBlock {
 public:
  using FieldMap = std::map<uint8_t, CCircularBuffer>;

  // Sequence 0, second byte 0xFF, id 0, no fields.
  CTrvBaseBlock();
  // A new block to send: takes the next sequence number.
  explicit CTrvBaseBlock(uint32_t messageId);
  CTrvBaseBlock(const CTrvBaseBlock&) = default;
  CTrvBaseBlock& operator=(const CTrvBaseBlock&) = default;
  ~CTrvBaseBlock() = default;

  // Header and flags back to the empty state; the fields stay.
  void Reset();

  uint8_t GetSequenceNumber() const { return m_sequence; }
  uint8_t GetSecondHeaderByte() const { return m_secondHeader; }
  uint32_t GetMessageId() const { return m_messageId; }
  void SetMessageId(uint32_t id) { m_messageId = id; }

  // A value holding RS or ETX would break the framing: it is refused (the
  // field stays as it was), logged, and false is returned.
  bool SetFieldString(uint8_t key, const std::string& text);
  bool SetFieldData(uint8_t key, const CCircularBuffer& data);
  // Upper-case hexadecimal without leading zeros (0 gives "0").
  void SetFieldNumber(uint8_t key, uint32_t number);
  bool HasField(uint8_t key) const { return m_fields.count(key) != 0; }
  // Empty when the key is absent.
  CCircularBuffer GetFieldData(uint8_t key) const;
  std::string GetFieldString(uint8_t key) const;
  // The field read as hexadecimal; 0 when absent, empty or followed by other
  // characters.
  uint32_t GetFieldNumber(uint8_t key) const;
  const FieldMap& GetFields() const { return m_fields; }
  const FieldMap& GetNestedFields() const { return m_nestedFields; }

  // Appends the framed block, or the ACK or NAK form.
  void Encode(CCircularBuffer& out) const;
  // Takes at most one unit off the front of `in`. False when no complete unit
  // is there (nothing taken) or when a taken frame cannot be parsed (the parse
  // error flag tells these apart). A frame with a bad checksum is returned
  // with the checksum error flag set.
  bool Decode(CCircularBuffer& in);

  bool IsAckForm() const { return m_ackForm; }
  bool IsNakForm() const { return m_nakForm; }
  bool HasChecksumError() const { return m_checksumError; }
  bool HasParseError() const { return m_parseError; }

  // The process-wide counter: 0x81, 0x82, ..., 0xFF, 0x80, 0x81, ...
  static uint8_t NextSequenceNumber();

 protected:
  void MakeAckForm(uint8_t sequence);
  void MakeNakForm();
  FieldMap& NestedFields() { return m_nestedFields; }

 private:
  bool ParseFieldArea(const uint8_t* area, size_t length);
  void AppendFieldArea(CCircularBuffer& body) const;

  uint8_t m_sequence = 0;
  uint8_t m_secondHeader = 0xFF;
  uint32_t m_messageId = 0;
  FieldMap m_fields;
  FieldMap m_nestedFields;
  bool m_nakForm = false;
  bool m_ackForm = false;
  bool m_checksumError = false;
  bool m_parseError = false;
};

// XOR of all bytes; 0 for an empty buffer.
uint8_t TrvXorChecksum(const CCircularBuffer& bytes);

namespace qvn::trv::testing {
// Puts the sequence counter back to its start-up value.
void ResetSequenceCounter();
// The next NextSequenceNumber() call returns `next` (raised to 0x80 if lower).
void SetSequenceCounter(uint8_t next);
}  // namespace qvn::trv::testing
