/*
 * Turns a CTrvBaseBlock into bytes and back. Encode writes either the ACK or NAK short form or a
 * framed body (header, then the field area from AppendFieldArea, then ETX), with EOT in front and
 * an XOR checksum behind. Decode takes one unit off the front of a receive buffer, reads the
 * header with ReadHex and the fields with ParseFieldArea. The Set methods store values as raw
 * bytes under a numeric key and refuse RS and ETX, so an encoded frame can always be split again.
 * Blocks built with a message id draw from one shared atomic sequence counter.
 */
#include "pager_handler/TrvBaseBlock.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "loggfunc/tracker.h"
#include "device_shared/Strtoul32.h"

namespace {

constexpr uint8_t kSequenceStart = 0x81;
constexpr uint8_t kSequenceFloor = 0x80;
std::atomic<uint8_t> g_sequence{kSequenceStart};

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;  // senders write upper case; anything else adds nothing
}

// Reads n characters as hexadecimal, keeping the low 8 bits.
uint8_t ReadHex(const uint8_t* p, size_t n) {
  unsigned value = 0;
  // Each character shifts the total four bits up. For n=3 and "1A3" the total is 0x1A3, and the
  // cast keeps 0xA3.
  for (size_t i = 0; i < n; ++i) value = (value << 4) + static_cast<unsigned>(HexValue(p[i]));
  return static_cast<uint8_t>(value);
}

void PutHex2(CCircularBuffer& out, unsigned value) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", value & 0xFFu);
  out.Append(text, 2);
}

void PutHex(CCircularBuffer& out, unsigned value) {
  char text[9];
  int n = std::snprintf(text, sizeof text, "%X", value);
  out.Append(text, n);
}

// The byte of a value that would break the framing, or 0 when there is none.
uint8_t FramingByteIn(const uint8_t* bytes, size_t length) {
  // US is not checked here, because ParseFieldArea splits a field at its first US only and any
  // later US stays in the value.
  for (size_t i = 0; i < length; ++i)
    if (bytes[i] == kTrvRs || bytes[i] == kTrvEtx) return bytes[i];
  return 0;
}

bool RefuseFramingByte(uint8_t key, const uint8_t* bytes, size_t length) {
  const uint8_t bad = FramingByteIn(bytes, length);
  if (bad == 0) return false;
  QVN_LOGTS(kLogError, kLogMaskGeneral,
            "Value of field 0x%X (%zu bytes) contains the framing byte 0x%02X; not stored.", key,
            length, bad);
  return true;
}

}  // namespace

CTrvBaseBlock::CTrvBaseBlock() = default;

CTrvBaseBlock::CTrvBaseBlock(uint32_t messageId)
    : m_sequence(NextSequenceNumber()), m_messageId(messageId) {}

void CTrvBaseBlock::Reset() {
  m_sequence = 0;
  m_secondHeader = 0xFF;
  m_messageId = 0;
  m_nakForm = m_ackForm = m_checksumError = m_parseError = false;
}

bool CTrvBaseBlock::SetFieldString(uint8_t key, const std::string& text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  if (RefuseFramingByte(key, bytes, text.size())) return false;
  m_fields[key] = CCircularBuffer(bytes, static_cast<int>(text.size()));
  return true;
}

bool CTrvBaseBlock::SetFieldData(uint8_t key, const CCircularBuffer& data) {
  // The buffer is read out into a contiguous vector so the same scan used for strings can check
  // it. An empty buffer skips CopyTo and passes the check.
  std::vector<uint8_t> bytes(static_cast<size_t>(data.GetLength()));
  if (!bytes.empty()) data.CopyTo(bytes.data(), 0, static_cast<int>(bytes.size()));
  if (RefuseFramingByte(key, bytes.data(), bytes.size())) return false;
  m_fields[key] = data;
  return true;
}

void CTrvBaseBlock::SetFieldNumber(uint8_t key, uint32_t number) {
  CCircularBuffer text(8);
  PutHex(text, number);
  m_fields[key] = text;
}

CCircularBuffer CTrvBaseBlock::GetFieldData(uint8_t key) const {
  auto it = m_fields.find(key);
  return it == m_fields.end() ? CCircularBuffer() : it->second;
}

std::string CTrvBaseBlock::GetFieldString(uint8_t key) const {
  auto it = m_fields.find(key);
  if (it == m_fields.end()) return std::string();
  return it->second.PeekString(it->second.GetLength());
}

uint32_t CTrvBaseBlock::GetFieldNumber(uint8_t key) const {
  const std::string text = GetFieldString(key);
  // With an embedded NUL the conversion would stop there, and *end would still read as the end of
  // c_str, so such text is rejected. "1A" gives 26, while "1G" or "" give 0.
  if (text.empty() || text.find('\0') != std::string::npos) return 0;
  char* end = nullptr;
  const uint32_t value = Strtoul32(text.c_str(), &end, 16);
  if (end == text.c_str() || *end != '\0') return 0;
  return value;
}

void CTrvBaseBlock::AppendFieldArea(CCircularBuffer& body) const {
  bool first = true;
  // std::map walks keys in ascending order, so fields go out sorted. RS goes before every field
  // but the first, and 0x58 is held back.
  for (const auto& [key, value] : m_fields) {
    if (key == kTrvNestedIdKey) continue;
    if (!first) body.PutByte(kTrvRs);
    first = false;
    PutHex(body, key);
    body.PutByte(kTrvUs);
    body.Append(value);
  }
  // The nested id goes last, followed by the nested block's fields, each one preceded by RS. On
  // the wire the nested fields therefore come right after 0x58.
  auto nested = m_fields.find(kTrvNestedIdKey);
  if (nested != m_fields.end()) {
    body.PutByte(kTrvRs);
    PutHex(body, kTrvNestedIdKey);
    body.PutByte(kTrvUs);
    body.Append(nested->second);
  }
  for (const auto& [key, value] : m_nestedFields) {
    body.PutByte(kTrvRs);
    PutHex(body, key);
    body.PutByte(kTrvUs);
    body.Append(value);
  }
}

void CTrvBaseBlock::Encode(CCircularBuffer& out) const {
  if (m_ackForm) {
    PutHex2(out, m_sequence);
    out.PutByte(kTrvAck);
    return;
  }
  if (m_nakForm) {
    out.PutByte(kTrvNak);
    return;
  }
  CCircularBuffer body(64);
  PutHex2(body, m_sequence);
  PutHex2(body, m_secondHeader);
  body.PutByte(kTrvSoh);
  PutHex2(body, m_messageId);
  body.PutByte(kTrvStx);
  AppendFieldArea(body);
  body.PutByte(kTrvEtx);
  // The checksum covers sequence through ETX but not EOT. Decode relies on this, since XOR over
  // body plus checksum is then 0.
  const uint8_t checksum = TrvXorChecksum(body);
  out.PutByte(kTrvEot);
  out.Append(body);
  out.PutByte(checksum);
}

bool CTrvBaseBlock::Decode(CCircularBuffer& in) {
  const int length = in.GetLength();
  if (length == 0) return false;
  const uint8_t first = in.PeekByte(0);
  if (first == kTrvNak) {
    in.Consume(1);
    m_fields.clear();
    m_nestedFields.clear();
    MakeNakForm();
    return true;
  }
  // The ACK form has at most two hex digits before ACK, so ACK is looked for in the first three
  // bytes. "8A" followed by ACK gives sequence 0x8A, and a bare ACK gives 0.
  for (int i = 0; i < 3 && i < length; ++i) {
    if (in.PeekByte(i) != kTrvAck) continue;
    uint8_t digits[2] = {0, 0};
    for (int d = 0; d < i; ++d) digits[d] = in.PeekByte(d);
    in.Consume(i + 1);
    m_fields.clear();
    m_nestedFields.clear();
    MakeAckForm(ReadHex(digits, static_cast<size_t>(i)));
    return true;
  }
  // A frame needs EOT, four header digits and SOH at index 5. An SOH at 1 to 4 means a short
  // header, and nothing is consumed.
  if (first != kTrvEot || length < 6) return false;
  for (int i = 1; i < 5; ++i)
    if (in.PeekByte(i) == kTrvSoh) return false;
  if (in.PeekByte(5) != kTrvSoh) return false;
  const int etx = in.Find(kTrvEtx, 1);
  // The unit runs through the first ETX plus one checksum byte, and nothing is taken until that
  // byte is in the buffer.
  if (etx < 0 || length < etx + 2) return false;

  // The frame is taken whatever follows: a malformed one must not block the
  // receive buffer.
  std::vector<uint8_t> frame(static_cast<size_t>(etx + 2));
  in.CopyTo(frame.data(), 0, static_cast<int>(frame.size()));
  in.Consume(static_cast<int>(frame.size()));

  m_fields.clear();
  m_nestedFields.clear();
  // Reset clears flags left by an earlier Decode into this object. Fields are cleared separately
  // because Reset keeps them.
  Reset();
  if (etx < 6) {
    // An ETX inside the header cuts the frame before its SOH: nothing to read.
    m_parseError = true;
    return false;
  }
  const uint8_t* p = frame.data() + 1;  // past the EOT
  const size_t n = frame.size() - 1;
  uint8_t sum = 0;
  // XOR runs from the header through the checksum, and an intact frame gives 0. A mismatch only
  // sets the flag, and parsing goes on.
  for (size_t i = 0; i < n; ++i) sum ^= p[i];
  m_checksumError = sum != 0;

  m_sequence = ReadHex(p, 2);
  m_secondHeader = ReadHex(p + 2, 2);
  // p[4] is the SOH checked above; the id runs up to the STX.
  size_t pos = 5;
  const size_t etxPos = n - 2;
  size_t stx = pos;
  while (stx < etxPos && p[stx] != kTrvStx) ++stx;
  if (stx >= etxPos) {
    m_parseError = true;
    return false;
  }
  m_messageId = ReadHex(p + pos, stx - pos);
  return ParseFieldArea(p + stx + 1, etxPos - stx - 1);
}

bool CTrvBaseBlock::ParseFieldArea(const uint8_t* area, size_t length) {
  size_t pos = 0;
  // A leading RS is skipped. A repeated key replaces the earlier value. A key without US sets the
  // parse error and returns false, keeping the fields already read. On receipt, a mail's nested
  // fields land in m_fields as well.
  while (pos < length) {
    if (area[pos] == kTrvRs) ++pos;
    size_t us = pos;
    while (us < length && area[us] != kTrvUs) ++us;
    if (us >= length) {
      m_parseError = true;
      return false;
    }
    const uint8_t key = ReadHex(area + pos, us - pos);
    size_t end = us + 1;
    while (end < length && area[end] != kTrvRs) ++end;
    m_fields[key] = CCircularBuffer(area + us + 1, static_cast<int>(end - us - 1));
    pos = end;
    if (pos < length) ++pos;  // the RS that ends this field
  }
  return true;
}

void CTrvBaseBlock::MakeAckForm(uint8_t sequence) {
  Reset();
  m_sequence = sequence;
  m_messageId = kTrvAckFormId;
  m_ackForm = true;
}

void CTrvBaseBlock::MakeNakForm() {
  Reset();
  m_messageId = kTrvNakFormId;
  m_nakForm = true;
}

uint8_t CTrvBaseBlock::NextSequenceNumber() {
  uint8_t current = g_sequence.load();
  uint8_t taken;
  do {
    // Values below 0x80 are raised to it. After 0xFF the stored next value wraps to 0, so the call
    // after that returns 0x80. When another caller wins the race, compare_exchange_weak reloads
    // current and the loop tries again.
    taken = current < kSequenceFloor ? kSequenceFloor : current;
  } while (!g_sequence.compare_exchange_weak(current, static_cast<uint8_t>(taken + 1)));
  return taken;
}

uint8_t TrvXorChecksum(const CCircularBuffer& bytes) {
  uint8_t sum = 0;
  const int n = bytes.GetLength();
  for (int i = 0; i < n; ++i) sum ^= bytes.PeekByte(i);
  return sum;
}

namespace qvn::trv::testing {
void ResetSequenceCounter() { g_sequence.store(kSequenceStart); }
void SetSequenceCounter(uint8_t next) { g_sequence.store(next); }
}  // namespace qvn::trv::testing
