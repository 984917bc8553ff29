#include "pager_handler/IntelHex.h"

#include <cstdio>
#include <cstdlib>

#include "common/StringUtil.h"
#include "loggfunc/tracker.h"
#include "pager_handler/Strtoul32.h"

const char* const kIntelHexEndOfFile = ":00000001FF";

namespace {

constexpr int kMaxRecordBytes = 80;
// ':' LL AAAA TT CC: a record shorter than this cannot be complete.
constexpr int kMinRecordChars = 11;

uint8_t HexPairValue(const std::string& pair) {
  return static_cast<uint8_t>(std::strtoul(pair.c_str(), nullptr, 16));
}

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
  m_lines.clear();
}

void CIntelHex::AddBinary(uint32_t startAddress, CCircularBuffer& data) {
  AppendIntelHexDataRecords(startAddress, data, kMaxRecordBytes, m_lines);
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
  std::string trimmed = Trim(text, " \t\r\n");
  if (trimmed.empty()) return true;
  CCircularBuffer records(trimmed.data(), static_cast<int>(trimmed.size()));
  m_lines.push_back(std::move(trimmed));
  return ParseRecords(records, continuation);
}

bool CIntelHex::ParseRecords(CCircularBuffer& r, bool continuation) {
  // This call's line is taken back at most once, so a later failure in the
  // same text never removes a line of an earlier call.
  bool lineStored = true;
  auto dropLine = [&] {
    if (lineStored) m_lines.pop_back();
    lineStored = false;
  };
  CCircularBuffer callData;
  uint32_t candidateStart = 0;

  for (;;) {
    SkipIntelHexLineEnds(r);
    if (r.GetLength() < kMinRecordChars) {
      m_incomplete = true;
      dropLine();
      return false;
    }
    if (r.PeekByte(0) != ':') {
      m_error = true;
      m_incomplete = false;
      dropLine();
      return false;
    }
    const int count = HexPairValue(r.PeekString(3).substr(1));
    if (r.GetLength() < 2 * count + kMinRecordChars) {
      m_incomplete = true;
      dropLine();
      return false;
    }
    m_incomplete = false;
    m_checksum = 0;
    r.Consume(3);
    const uint32_t high = ReadHexByte(r);
    const uint32_t address = (high << 8) | ReadHexByte(r);
    if (m_data.IsEmpty() && callData.IsEmpty()) candidateStart = address;
    const uint8_t type = ReadHexByte(r);
    if (type == 0x00) {
      if (continuation) {
        const uint32_t length =
            static_cast<uint32_t>(m_data.GetLength()) + static_cast<uint32_t>(callData.GetLength());
        const uint32_t expected = m_startAddress + length;
        if (address != expected) {
          QVN_LOGTS(kLogDebug, kLogMaskGeneral,
                    "Start address of new record (0x%x) doesn't match the past-end address (0x%x) "
                    "(start: 0x%x, length: 0x%x).",
                    address, expected, m_startAddress, length);
          m_error = true;
          dropLine();
          return false;
        }
      }
      for (int i = 0; i < count; ++i) callData.PutByte(ReadHexByte(r));
    }
    if (r.IsEmpty())
      QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Bad Intel Hex record received. Not enough data.");
    ReadHexByte(r);  // the record's checksum, summed but not checked
    if (type == 0x01) {
      m_endOfFile = true;
      dropLine();
    }
    SkipIntelHexLineEnds(r);
    if (r.IsEmpty()) break;
  }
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

uint8_t CIntelHex::ReadHexByte(CCircularBuffer& buffer) {
  return ReadIntelHexByte(buffer, m_checksum);
}

void SkipIntelHexLineEnds(CCircularBuffer& r) {
  int n = 0;
  const int length = r.GetLength();
  while (n < length && (r.PeekByte(n) == '\r' || r.PeekByte(n) == '\n')) ++n;
  r.Consume(n);
}

uint8_t ReadIntelHexByte(CCircularBuffer& buffer, uint8_t& checksum) {
  if (buffer.GetLength() < 2) {
    buffer.Clear();
    QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Failed to retreive value from Intel Hex record.");
    return 0;
  }
  const uint8_t value = HexPairValue(buffer.GetString(2));
  checksum = static_cast<uint8_t>(checksum + value);
  return value;
}

std::string FitHexWidth(const std::string& hex, unsigned width) {
  const size_t digits = 2 * static_cast<size_t>(width);
  if (hex.size() == digits) return hex;
  if (hex.size() < digits) return std::string(digits - hex.size(), '0') + hex;
  return hex.substr(hex.size() - digits);
}

std::string NumberToHexString(uint32_t number, unsigned width) {
  char text[9];
  std::snprintf(text, sizeof text, "%X", number);
  return FitHexWidth(text, width);
}

std::string ByteToHexString(uint8_t byte) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", byte);
  return text;
}

std::string BytesToHexString(const std::string& text, unsigned width) {
  std::string hex;
  hex.reserve(text.size() * 2);
  for (char c : text) hex += ByteToHexString(static_cast<uint8_t>(c));
  return FitHexWidth(hex, width);
}

std::string FitHexString(const std::string& hex, unsigned width) { return FitHexWidth(hex, width); }

std::string DecimalToHexString(const std::string& decimal, unsigned width) {
  return NumberToHexString(Strtoul32(decimal.c_str(), nullptr, 10), width);
}

void AppendIntelHexDataRecords(uint32_t startAddress, CCircularBuffer& data, int maxBytes,
                               std::list<std::string>& lines) {
  uint32_t address = startAddress;
  uint8_t bytes[255];
  if (maxBytes < 1 || maxBytes > static_cast<int>(sizeof bytes)) return;
  while (data.HasData()) {
    const int count = data.GetLength() < maxBytes ? data.GetLength() : maxBytes;
    if (!data.CopyTo(bytes, 0, count)) {
      QVN_LOGTS(kLogError, kLogMaskGeneral,
                "Failed to read bytes from input data in method AddBinary");
      return;
    }
    data.Consume(count);
    unsigned sum = static_cast<unsigned>(count) + (address >> 8) + address;
    std::string line = ":" + NumberToHexString(static_cast<uint32_t>(count), 1) +
                       NumberToHexString(address, 2) + NumberToHexString(0, 1);
    line.reserve(line.size() + 2 * static_cast<size_t>(count) + 3);
    for (int i = 0; i < count; ++i) {
      line += ByteToHexString(bytes[i]);
      sum += bytes[i];
    }
    line += NumberToHexString(static_cast<uint8_t>(-sum), 1);
    line += '\r';
    lines.push_back(std::move(line));
    address += static_cast<uint32_t>(count);
  }
}
