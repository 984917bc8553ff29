#pragma once
// Intel hex record text to and from one contiguous byte image with its start
// address. Only data (00) and end-of-file (01) records with 16-bit addresses
// are handled; the parameter memories fit in them. A received record whose
// checksum does not match is taken as received, with one line naming it: the
// frames that carry the records have their own check, so a unit that builds
// its records' checksums loosely still has its memory read. The records are
// read by the lexer both programs share (IntelHexRecords.h).
#include <cstdint>
#include <list>
#include <string>

#include "common/CircularBuffer.h"
#include "device_shared/HexText.h"
#include "device_shared/IntelHexRecords.h"

extern const char* const kIntelHexEndOfFile;  // ":00000001FF"

class CIntelHex : public CIntelHexRecords {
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
  // A failed call collects nothing and takes its text back out of the lines.
  bool Parse(const std::string& text, bool continuation);
  // False when nothing was collected, or when no end-of-file record was seen
  // and `acceptWithoutEnd` is false.
  bool GetData(CCircularBuffer& out, bool acceptWithoutEnd) const;

  uint32_t GetDataLength() const { return static_cast<uint32_t>(m_data.GetLength()); }

 private:
  CCircularBuffer m_data;
};
