/*
 * Collects Intel hex record text into one contiguous byte image, and writes images back as record
 * lines, on top of the shared record lexer. Parse gathers each call's data records in a scratch
 * buffer and appends them only once the whole text was read. GetData then hands out the image,
 * normally only after an end-of-file record. A continuation parse checks every record against the
 * start address plus the length collected so far, so that start must be set first.
 */
#include "pager_handler/IntelHex.h"

#include <cstdlib>

#include "common/StringUtil.h"
#include "loggfunc/tracker.h"

const char* const kIntelHexEndOfFile = ":00000001FF";

namespace {

constexpr int kMaxRecordBytes = 80;

}  // namespace

// Records carry at most 80 data bytes, and a checksum that does not match is taken and logged
// rather than refused.
CIntelHex::CIntelHex() : CIntelHexRecords(kMaxRecordBytes, IntelHexChecksumRule::kTakeAndLog) {}
CIntelHex::~CIntelHex() = default;

void CIntelHex::Clear() {
  ClearRecords();
  m_data.Clear();
}

void CIntelHex::AddBinary(uint32_t startAddress, CCircularBuffer& data) {
  AddDataRecords(startAddress, data);
}

void CIntelHex::GetLines(std::list<std::string>& lines) const {
  lines.clear();
  for (const std::string& stored : m_lines) {
    size_t begin = 0;
    size_t end = stored.size();
    while (begin < end && stored[begin] == '\r') ++begin;
    while (end > begin && stored[end - 1] == '\r') --end;
    lines.push_back(stored.substr(begin, end - begin));
  }
  lines.push_back(kIntelHexEndOfFile);
}

bool CIntelHex::Parse(const std::string& text, bool continuation) {
  CCircularBuffer records;
  if (!StoreReceivedText(text, records)) return true;
  // The call's data joins the collected data only when the whole text was
  // read, so one bad or incomplete record loses the whole call.
  CCircularBuffer callData;
  uint32_t candidateStart = 0;
  const bool read = ReadRecords(records, [&](const IntelHexRecord& record) {
    // The first record of an empty image names the candidate start, whatever its type.
    if (m_data.IsEmpty() && callData.IsEmpty()) candidateStart = record.address;
    if (record.type != 0x00) return true;
    if (continuation) {
      // Example: start 0x100, 0x40 bytes held and 0x10 gathered in this call, so the next record
      // must sit at 0x150.
      const uint32_t length =
          static_cast<uint32_t>(m_data.GetLength()) + static_cast<uint32_t>(callData.GetLength());
      const uint32_t expected = m_startAddress + length;
      if (record.address != expected) {
        QVN_LOGTS(kLogDebug, kLogMaskGeneral,
                  "Start address of new record (0x%x) doesn't match the past-end address (0x%x) "
                  "(start: 0x%x, length: 0x%x).",
                  static_cast<unsigned>(record.address), expected, m_startAddress, length);
        return false;
      }
    }
    callData.Append(record.data, record.count);
    return true;
  });
  if (!read) {
    TakeBackTextLine();
    return false;
  }
  // A candidate start of 0 leaves the previous start address in place.
  if (!continuation && candidateStart != 0) m_startAddress = candidateStart;
  m_data.Append(callData);
  return true;
}

bool CIntelHex::GetData(CCircularBuffer& out, bool acceptWithoutEnd) const {
  if (m_data.IsEmpty()) return false;
  if (!m_endOfFile && !acceptWithoutEnd) return false;
  out = m_data;
  return true;
}
