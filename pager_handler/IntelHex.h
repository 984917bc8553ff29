#pragma once
// Intel hex record text to and from one contiguous byte image with its start
// address. Only data (00) and end-of-file (01) records with 16-bit addresses
// are handled; the parameter memories fit in them. Record checksums are
// written but not verified on reading.
#include <cstdint>
#include <list>
#include <string>

#include "common/CircularBuffer.h"

extern const char* const kIntelHexEndOfFile;  // ":00000001FF"

class CIntelHex {
 public:
  CIntelHex();
  ~CIntelHex();

  // As after construction: no data, no lines, start address 0, incomplete.
  void Clear();
  // Consumes `data` and appends one data record per 80 bytes, each stored
  // with a trailing CR.
  void AddBinary(uint32_t startAddress, CCircularBuffer& data);
  // Every stored record line without its CRs, then the end-of-file record.
  void GetLines(std::list<std::string>& lines) const;
  // Parses received record text. With `continuation` the data records must
  // continue the image exactly where it ends (set the start address first).
  bool Parse(const std::string& text, bool continuation);
  // False when nothing was collected, or when no end-of-file record was seen
  // and `acceptWithoutEnd` is false.
  bool GetData(CCircularBuffer& out, bool acceptWithoutEnd) const;

  uint32_t GetStartAddress() const { return m_startAddress; }
  void SetStartAddress(uint32_t address) { m_startAddress = address; }
  uint32_t GetDataLength() const { return static_cast<uint32_t>(m_data.GetLength()); }
  bool IsEndOfFile() const { return m_endOfFile; }
  bool IsIncomplete() const { return m_incomplete; }
  bool HasError() const { return m_error; }
  uint8_t GetChecksum() const { return static_cast<uint8_t>(-m_checksum); }
  // Takes two characters off `buffer` as a hexadecimal byte and adds it to the
  // running checksum; 0 (and a log line) when fewer than two are there.
  uint8_t ReadHexByte(CCircularBuffer& buffer);

 private:
  bool ParseRecords(CCircularBuffer& records, bool continuation);

  bool m_error = false;
  bool m_incomplete = true;
  bool m_endOfFile = false;
  uint32_t m_startAddress = 0;
  CCircularBuffer m_data;
  std::list<std::string> m_lines;
  uint8_t m_checksum = 0;
};

// Exactly 2 x width hex digits: zero-padded on the left, or the last digits.
std::string FitHexWidth(const std::string& hex, unsigned width);
std::string NumberToHexString(uint32_t number, unsigned width);
std::string ByteToHexString(uint8_t byte);
// Every character as two hex digits, fitted to the width.
std::string BytesToHexString(const std::string& text, unsigned width);
std::string FitHexString(const std::string& hex, unsigned width);
// A decimal number text as fitted hex.
std::string DecimalToHexString(const std::string& decimal, unsigned width);

// Consumes `data` and appends one data record per `maxBytes` bytes to `lines`,
// each ended with a CR, addresses counting up from `startAddress`. Both
// programs' codecs build their records here; only the record size differs.
// Drops the CRs and LFs at the front of received record text.
void SkipIntelHexLineEnds(CCircularBuffer& records);
// Takes two characters off `buffer` as a hexadecimal byte and adds it to
// `checksum`; 0 (and a log line) when fewer than two are there.
uint8_t ReadIntelHexByte(CCircularBuffer& buffer, uint8_t& checksum);

void AppendIntelHexDataRecords(uint32_t startAddress, CCircularBuffer& data, int maxBytes,
                               std::list<std::string>& lines);
