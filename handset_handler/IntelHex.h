#pragma once
// The handset's Intel hex records: the parameter image and firmware files
// travel as lines of at most 32 data bytes, each written to the handset with
// one CR. Received text is parsed record by record in arrival order, with no
// contiguity check; for the parameter dump the records can instead be placed
// at their own addresses (SetPlaceAtAddress), so that a record the handset
// repeats does not shift every later byte. Only data (00) and end-of-file (01)
// records with 16-bit addresses are interpreted. The records are read by the
// lexer both programs share (device_shared/IntelHexRecords.h).
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "common/CircularBuffer.h"
#include "device_shared/IntelHexRecords.h"

namespace handset {

// ":00000001FF" with its CR, as written to the handset.
extern const char* const kEndRecord;

class CIntelHex : public CIntelHexRecords {
 public:
  static constexpr int kMaxRecordBytes = 32;

  CIntelHex();
  ~CIntelHex();

  // As after construction: no data, no lines, start address 0, incomplete.
  // The placement choice stays.
  void Clear();
  // Consumes `data` and appends one data record per 32 bytes, each stored
  // with a trailing CR.
  void AddBinary(uint32_t startAddress, CCircularBuffer& data);
  // Every stored line with its CRs trimmed and exactly one CR put back, then
  // the end record with its CR: the lines as they go to the handset.
  void GetLines(std::list<std::string>& lines) const;
  // Parses received record text. On false the text stays in the record lines
  // and data of records parsed before the failure stays collected.
  bool Parse(const std::string& text);
  // False when nothing was collected or no end-of-file record was parsed.
  bool GetData(CCircularBuffer& out) const;

  // With placement on, each data record's bytes go to its address within an
  // image that starts at address 0 (gaps read as 0), and the start address
  // stays 0.
  void SetPlaceAtAddress(bool on) { m_placeAtAddress = on; }
  bool IsPlacingAtAddress() const { return m_placeAtAddress; }

  // Whether every byte from `address` on for `length` bytes was carried by a
  // received data record: placed, at its own address; in arrival order, from
  // offset 0 of the collected data. A byte no record carried is not a byte
  // the device holds, whatever the image shows there. No byte (length 0) is
  // always covered.
  bool Covers(uint32_t address, uint32_t length) const;

  uint32_t GetDataLength() const;
  // Characters of record text held (what Parse and AddBinary stored).
  size_t GetStoredTextSize() const;

 private:
  bool HasCollected() const;
  void Collect(const IntelHexRecord& record);

  bool m_placeAtAddress = false;
  CCircularBuffer m_data;        // arrival order
  std::vector<uint8_t> m_image;  // placed at the records' addresses
  std::vector<bool> m_covered;   // per byte of m_image: a record carried it
};

}  // namespace handset
