/*
 * Reads and writes Intel hex record text held in circular buffers. LexIntelHexRecord takes one
 * record off the front of received text, summing each field into a running checksum. ReadRecords
 * drives it over the stored text: it skips line ends, sets the incomplete, error and end-of-file
 * flags, and hands each record to the collector's handler. AddDataRecords works the other way and
 * cuts binary data into data records of the configured size. StoreReceivedText and
 * TakeBackTextLine keep the received text as the last of the record lines.
 */
#include "device_shared/IntelHexRecords.h"

#include <cstdlib>

#include "common/StringUtil.h"
#include "loggfunc/tracker.h"
#include "device_shared/HexText.h"

namespace {

// ':' LL AAAA TT CC: a record shorter than this cannot be complete.
constexpr int kMinRecordChars = 11;

// The two characters at `offset` as a byte; false unless both are hex digits.
bool PeekHexPair(const CCircularBuffer& text, int offset, uint8_t& value) {
  const int high = HexDigitValue(text.PeekByte(offset));
  const int low = HexDigitValue(text.PeekByte(offset + 1));
  if (high < 0 || low < 0) return false;
  value = static_cast<uint8_t>(high << 4 | low);
  return true;
}

// Takes the next field off `text` into `value` and sums it.
bool TakeHexPair(CCircularBuffer& text, uint8_t& value, uint8_t& checksum) {
  if (text.GetLength() < 2) {
    QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Bad Intel Hex record received. Not enough data.");
    return false;
  }
  if (!PeekHexPair(text, 0, value)) return false;
  text.Consume(2);
  checksum = static_cast<uint8_t>(checksum + value);
  return true;
}

}  // namespace

IntelHexLex LexIntelHexRecord(CCircularBuffer& text, IntelHexRecord& record, uint8_t& checksum) {
  if (text.GetLength() < kMinRecordChars) return IntelHexLex::kIncomplete;
  if (text.PeekByte(0) != ':') return IntelHexLex::kMalformed;
  uint8_t count = 0;
  if (!PeekHexPair(text, 1, count)) return IntelHexLex::kMalformed;
  // LL was only peeked, so a record still arriving leaves the text whole for the next try; with LL
  // 0x10 it needs 2*16+11 = 43 characters.
  if (text.GetLength() < 2 * count + kMinRecordChars) return IntelHexLex::kIncomplete;
  // This takes ':' and LL; LL stays out of the running sum and is added back at the check.
  text.Consume(3);
  checksum = 0;
  record.count = count;
  uint8_t high = 0, low = 0, checksumField = 0;
  if (!TakeHexPair(text, high, checksum) || !TakeHexPair(text, low, checksum) ||
      !TakeHexPair(text, record.type, checksum))
    return IntelHexLex::kMalformed;
  record.address = static_cast<uint16_t>(high << 8 | low);
  if (record.type == 0x00) {
    for (int i = 0; i < count; ++i)
      if (!TakeHexPair(text, record.data[i], checksum)) return IntelHexLex::kMalformed;
  }
  if (!TakeHexPair(text, checksumField, checksum)) return IntelHexLex::kMalformed;
  record.checksum = checksumField;
  // Only a record read whole can be checked. The running sum leaves LL out;
  // the record's own sum does not.
  const bool readWhole = record.type == 0x00 || (record.type == 0x01 && count == 0);
  // Example: LL 02, address 0010, type 00, data AB CD, CC 76. The running sum is
  // 0x10+0xAB+0xCD+0x76 = 0x1FE, whose low byte is 0xFE, and 0xFE + LL 2 = 0x100, which wraps to
  // 0.
  if (readWhole && static_cast<uint8_t>(checksum + count) != 0) return IntelHexLex::kBadChecksum;
  return IntelHexLex::kRecord;
}

// This stops at the first character that is neither CR nor LF, or at the end, so a text made only
// of line ends is emptied.
void SkipIntelHexLineEnds(CCircularBuffer& r) {
  int n = 0;
  const int length = r.GetLength();
  while (n < length && (r.PeekByte(n) == '\r' || r.PeekByte(n) == '\n')) ++n;
  r.Consume(n);
}

uint8_t ReadIntelHexByte(CCircularBuffer& buffer, uint8_t& checksum) {
  if (buffer.GetLength() < 2) {
    // Everything left is dropped, so each further field read from this buffer gives 0 and logs.
    buffer.Clear();
    QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Failed to retreive value from Intel Hex record.");
    return 0;
  }
  const uint8_t value =
      static_cast<uint8_t>(std::strtoul(buffer.GetString(2).c_str(), nullptr, 16));
  checksum = static_cast<uint8_t>(checksum + value);
  return value;
}

uint8_t CIntelHexRecords::ReadHexByte(CCircularBuffer& buffer) {
  return ReadIntelHexByte(buffer, m_checksum);
}

void CIntelHexRecords::ClearRecords() {
  m_error = false;
  m_incomplete = true;
  m_endOfFile = false;
  m_startAddress = 0;
  m_checksum = 0;
  m_lines.clear();
  m_textLineStored = false;
}

void CIntelHexRecords::AddDataRecords(uint32_t startAddress, CCircularBuffer& data) {
  uint32_t address = startAddress;
  uint8_t bytes[255];
  const int maxBytes = m_maxRecordBytes;
  // The LL field is one byte and `bytes` holds 255, so a record size outside 1..255 writes nothing
  // and leaves `data` unconsumed.
  if (maxBytes < 1 || maxBytes > static_cast<int>(sizeof bytes)) return;
  while (data.HasData()) {
    const int count = data.GetLength() < maxBytes ? data.GetLength() : maxBytes;
    if (!data.CopyTo(bytes, 0, count)) {
      QVN_LOGTS(kLogError, kLogMaskGeneral,
                "Failed to read bytes from input data in method AddBinary");
      return;
    }
    data.Consume(count);
    // Only the sum's low byte counts, so adding (address >> 8) and address whole sums the two
    // written address bytes: at 0x1234, 0x12 + 0x1234 has the low byte 0x46 = 0x12 + 0x34.
    unsigned sum = static_cast<unsigned>(count) + (address >> 8) + address;
    std::string line = ":" + NumberToHexString(static_cast<uint32_t>(count), 1) +
                       NumberToHexString(address, 2) + NumberToHexString(0, 1);
    line.reserve(line.size() + 2 * static_cast<size_t>(count) + 3);
    for (int i = 0; i < count; ++i) {
      line += ByteToHexString(bytes[i]);
      sum += bytes[i];
    }
    // CC is the two's complement of the low byte; a 16-byte record of zeros at 0x1234 sums
    // 0x10+0x12+0x34 = 0x56 and gets CC 0xAA.
    line += NumberToHexString(static_cast<uint8_t>(-sum), 1);
    line += '\r';
    m_lines.push_back(std::move(line));
    // An address past 0xFFFF keeps counting, but only its last four hex digits are written.
    address += static_cast<uint32_t>(count);
  }
}

bool CIntelHexRecords::StoreReceivedText(const std::string& text, CCircularBuffer& records) {
  std::string trimmed = Trim(text, " \t\r\n");
  if (trimmed.empty()) return false;
  records = CCircularBuffer(trimmed.data(), static_cast<int>(trimmed.size()));
  m_text = trimmed;
  m_lines.push_back(std::move(trimmed));
  // This marks the last record line as this text, so TakeBackTextLine pops this line and no other.
  m_textLineStored = true;
  return true;
}

void CIntelHexRecords::TakeBackTextLine() {
  // Clearing the mark makes a second call do nothing.
  if (m_textLineStored) m_lines.pop_back();
  m_textLineStored = false;
}

bool CIntelHexRecords::TakeBadChecksum(const IntelHexRecord& record, size_t offset) const {
  // The running sum holds CC and leaves LL out.
  const unsigned expected = static_cast<uint8_t>(record.checksum - m_checksum - record.count);
  switch (m_checksumRule) {
    case IntelHexChecksumRule::kRefuse:
      QVN_LOGTS(kLogDebug, kLogMaskGeneral,
                "Bad Intel Hex record received. Checksum 0x%02X received, 0x%02X expected.",
                static_cast<unsigned>(record.checksum), expected);
      return false;
    case IntelHexChecksumRule::kTakeAndLog: {
      // Only a record read whole is checked: LL data bytes, 11 characters around them.
      const size_t size = 2 * size_t{record.count} + kMinRecordChars;
      // An offset past the stored text names the record with an empty text.
      const std::string text = offset < m_text.size() ? m_text.substr(offset, size) : std::string();
      QVN_LOGTS(kLogInfo, kLogMaskGeneral,
                "Intel Hex record '%s' has checksum 0x%02X, 0x%02X expected; taken as received",
                PrintableText(text).c_str(), static_cast<unsigned>(record.checksum), expected);
      return true;
    }
  }
  return false;
}

bool CIntelHexRecords::ReadRecords(CCircularBuffer& r, const RecordHandler& onRecord) {
  IntelHexRecord record;
  // `r` holds the text stored last, from its start.
  const size_t length = static_cast<size_t>(r.GetLength());
  for (;;) {
    SkipIntelHexLineEnds(r);
    if (r.IsEmpty()) return true;
    const size_t offset = length - static_cast<size_t>(r.GetLength());
    switch (LexIntelHexRecord(r, record, m_checksum)) {
      case IntelHexLex::kIncomplete:
        m_incomplete = true;
        return false;
      case IntelHexLex::kBadChecksum:
        // A bad-checksum record that is taken goes on to the handler like a good one.
        if (TakeBadChecksum(record, offset)) break;
        m_error = true;
        m_incomplete = false;
        return false;
      case IntelHexLex::kMalformed:
        m_error = true;
        m_incomplete = false;
        return false;
      case IntelHexLex::kRecord:
        break;
    }
    // The incomplete flag clears once a record is read, and is set again only when the text ends
    // inside a record.
    m_incomplete = false;
    if (!onRecord(record)) {
      m_error = true;
      return false;
    }
    // After an end-of-file record the line is taken back and reading goes on with whatever follows
    // it in the text.
    if (record.type == 0x01) {
      m_endOfFile = true;
      TakeBackTextLine();
    }
  }
}
