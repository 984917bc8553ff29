#include "handset_handler/IntelHex.h"

#include <cstdlib>

#include "common/StringUtil.h"
#include "loggfunc/tracker.h"
#include "pager_handler/IntelHex.h"

namespace handset {

const char* const kEndRecord = ":00000001FF\r";

namespace {

// ':' LL AAAA TT CC: a record shorter than this cannot be complete.
constexpr int kMinRecordChars = 11;

}  // namespace

CIntelHex::CIntelHex() = default;
CIntelHex::~CIntelHex() = default;

void CIntelHex::Clear() {
  m_error = false;
  m_incomplete = true;
  m_endOfFile = false;
  m_startAddress = 0;
  m_checksum = 0;
  m_data.Clear();
  m_image.clear();
  m_lines.clear();
}

void CIntelHex::AddBinary(uint32_t startAddress, CCircularBuffer& data) {
  AppendIntelHexDataRecords(startAddress, data, kMaxRecordBytes, m_lines);
}

void CIntelHex::GetLines(std::list<std::string>& lines) const {
  lines.clear();
  for (const std::string& stored : m_lines) lines.push_back(Trim(stored, "\r") + '\r');
  lines.push_back(kEndRecord);
}

bool CIntelHex::Parse(const std::string& text) {
  std::string trimmed = Trim(text, " \t\r\n");
  if (trimmed.empty()) return true;
  CCircularBuffer records(trimmed.data(), static_cast<int>(trimmed.size()));
  m_lines.push_back(std::move(trimmed));
  return ParseRecords(records);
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

void CIntelHex::Collect(uint32_t address, const uint8_t* bytes, int count) {
  if (!m_placeAtAddress) {
    m_data.Append(bytes, count);
    return;
  }
  // The address has 16 bits and a record at most 255 bytes, so the image
  // stays below 64 KiB + 255 whatever the handset sends.
  const size_t end = static_cast<size_t>(address) + static_cast<size_t>(count);
  if (m_image.size() < end) m_image.resize(end, 0);
  for (int i = 0; i < count; ++i) m_image[address + static_cast<size_t>(i)] = bytes[i];
}

bool CIntelHex::ParseRecords(CCircularBuffer& r) {
  // The end record takes this call's line back at most once, so a second end
  // record in the same text never removes a line of an earlier call.
  bool lineStored = true;
  for (;;) {
    SkipIntelHexLineEnds(r);
    if (r.IsEmpty()) return true;
    if (r.GetLength() < kMinRecordChars) {
      m_incomplete = true;
      return false;
    }
    if (r.PeekByte(0) != ':') {
      m_error = true;
      m_incomplete = false;
      return false;
    }
    const int count =
        static_cast<int>(std::strtoul(r.PeekString(3).substr(1).c_str(), nullptr, 16));
    if (r.GetLength() < 2 * count + kMinRecordChars) {
      m_incomplete = true;
      return false;
    }
    m_incomplete = false;
    m_checksum = 0;
    r.Consume(3);
    const uint32_t high = ReadHexByte(r);
    const uint32_t address = (high << 8) | ReadHexByte(r);
    if (!HasCollected()) m_startAddress = m_placeAtAddress ? 0 : address;
    const uint8_t type = ReadHexByte(r);
    if (type == 0x00) {
      uint8_t bytes[255];
      for (int i = 0; i < count; ++i) bytes[i] = ReadHexByte(r);
      Collect(address, bytes, count);
    }
    if (r.IsEmpty())
      QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Bad Intel Hex record received. Not enough data.");
    ReadHexByte(r);  // the record's checksum, summed but not checked
    if (type == 0x01) {
      m_endOfFile = true;
      if (lineStored) m_lines.pop_back();
      lineStored = false;
    }
  }
}

bool CIntelHex::GetData(CCircularBuffer& out) const {
  if (!HasCollected() || !m_endOfFile) return false;
  if (m_placeAtAddress) {
    out = CCircularBuffer(m_image.data(), static_cast<int>(m_image.size()));
  } else {
    out = m_data;
  }
  return true;
}

uint8_t CIntelHex::ReadHexByte(CCircularBuffer& buffer) {
  return ReadIntelHexByte(buffer, m_checksum);
}

}  // namespace handset
