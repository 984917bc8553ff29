/*
 * Collects the data of the handset's Intel hex records in one of two ways, chosen by
 * m_placeAtAddress and checked by every accessor: in arrival order in a circular buffer, or placed
 * at each record's address in a zero-filled image with a per-byte map of which bytes a record
 * carried. Parse stores the received text and hands each lexed record to Collect. GetLines
 * rebuilds the outgoing lines from the stored text. GetData yields a result only once an
 * end-of-file record has been parsed.
 */
#include "handset_handler/IntelHex.h"

#include <algorithm>

#include "common/StringUtil.h"

namespace handset {

const char* const kEndRecord = ":00000001FF\r";

// The handset's line has no check of its own: a record's checksum is all that
// tells a changed byte, and a refused one is asked for again.
CIntelHex::CIntelHex() : CIntelHexRecords(kMaxRecordBytes, IntelHexChecksumRule::kRefuse) {}
CIntelHex::~CIntelHex() = default;

void CIntelHex::Clear() {
  ClearRecords();
  m_data.Clear();
  m_image.clear();
  m_covered.clear();
}

void CIntelHex::AddBinary(uint32_t startAddress, CCircularBuffer& data) {
  AddDataRecords(startAddress, data);
}

void CIntelHex::GetLines(std::list<std::string>& lines) const {
  lines.clear();
  // Trimming and then adding one CR makes a line stored with or without CRs go out the same way.
  for (const std::string& stored : m_lines) lines.push_back(Trim(stored, "\r") + '\r');
  lines.push_back(kEndRecord);
}

bool CIntelHex::Parse(const std::string& text) {
  CCircularBuffer records;
  if (!StoreReceivedText(text, records)) return true;
  return ReadRecords(records, [this](const IntelHexRecord& record) {
    // This runs for each record until data has been collected, so the first data record's address
    // becomes the start address; with placement on, the start address stays 0.
    if (!HasCollected()) m_startAddress = m_placeAtAddress ? 0 : record.address;
    if (record.type == 0x00) Collect(record);
    return true;
  });
}

size_t CIntelHex::GetStoredTextSize() const {
  size_t size = 0;
  for (const std::string& line : m_lines) size += line.size();
  return size;
}

bool CIntelHex::HasCollected() const {
  return m_placeAtAddress ? !m_image.empty() : m_data.HasData();
}

uint32_t CIntelHex::GetDataLength() const {
  return m_placeAtAddress ? static_cast<uint32_t>(m_image.size())
                          : static_cast<uint32_t>(m_data.GetLength());
}

void CIntelHex::Collect(const IntelHexRecord& record) {
  if (!m_placeAtAddress) {
    m_data.Append(record.data, record.count);
    return;
  }
  // A record's 16-bit address and its at most 255 bytes keep the image below
  // 64 KiB + 255 whatever the handset sends.
  const size_t end = record.End();
  // The image only grows: a 32-byte record at 0x10 gives end 0x30 and a 48-byte image, whose bytes
  // 0 to 0x0F are 0 and uncovered.
  if (m_image.size() < end) {
    m_image.resize(end, 0);
    m_covered.resize(end, false);
  }
  std::copy(record.data, record.data + record.count, m_image.begin() + record.address);
  std::fill(m_covered.begin() + record.address, m_covered.begin() + static_cast<long>(end), true);
}

bool CIntelHex::Covers(uint32_t address, uint32_t length) const {
  if (length == 0) return true;  // no byte to carry
  const uint64_t end = uint64_t{address} + length;
  // In arrival order, coverage is only the collected length: address 10 with length 8 needs at
  // least 18 bytes collected.
  if (!m_placeAtAddress) return end <= static_cast<uint64_t>(m_data.GetLength());
  if (end > m_covered.size()) return false;
  return std::all_of(m_covered.begin() + address, m_covered.begin() + static_cast<long>(end),
                     [](bool carried) { return carried; });
}

bool CIntelHex::GetData(CCircularBuffer& out) const {
  if (!HasCollected() || !m_endOfFile) return false;
  if (m_placeAtAddress) {
    // The copy starts at address 0 and includes any zero gaps.
    out = CCircularBuffer(m_image.data(), static_cast<int>(m_image.size()));
  } else {
    out = m_data;
  }
  return true;
}

}  // namespace handset
