#pragma once
// What both programs' Intel hex codecs share: the record lexer, which reads
// received record text one record at a time with every field exactly two
// hexadecimal digits, and the record state around it (flags, start address,
// record lines, running checksum). Each program's codec keeps only its own
// collector and dialect: the record size it writes, how its lines end, and
// what a received record does to the collected data.
#include <cstdint>
#include <functional>
#include <list>
#include <string>

#include "common/CircularBuffer.h"

// One well-formed record as it stood in received text. The field widths bound
// what a record can reach: the last byte of a data record lies at most at
// 0xFFFF + 0xFF, whatever the peer sends.
struct IntelHexRecord {
  uint8_t count = 0;     // LL
  uint16_t address = 0;  // AAAA
  uint8_t type = 0;      // TT: 0x00 data, 0x01 end of file
  uint8_t checksum = 0;  // CC as received
  uint8_t data[255];     // the LL data bytes of a data record

  uint32_t End() const { return static_cast<uint32_t>(address) + count; }
};

enum class IntelHexLex {
  kRecord,       // one record taken off the front of the text
  kIncomplete,   // the text ends inside the record; nothing was taken
  kMalformed,    // no ':' at the front, or a field that is not two hex digits
  kBadChecksum,  // a record read whole whose bytes do not sum to 0
};

// Takes one record off the front of `text` (line ends must be skipped
// first). ':' LL AAAA TT, the LL data bytes of a data record, and CC; the
// address, type, data and checksum bytes are summed into `checksum` (LL is
// not). A data record, and an end-of-file record without data, is read
// whole and its checksum verified; what a mismatch means is the codec's
// choice (the handset refuses the record, the pager takes it). A record of
// another type has no data read: what follows its type is taken as its
// checksum, which is therefore not verified. Bytes of a malformed record may
// have been taken; a record with a bad checksum is taken whole, every field
// set.
IntelHexLex LexIntelHexRecord(CCircularBuffer& text, IntelHexRecord& record, uint8_t& checksum);

// Drops the CRs and LFs at the front of received record text.
void SkipIntelHexLineEnds(CCircularBuffer& records);
// Takes two characters off `buffer` as a hexadecimal byte and adds it to
// `checksum`; 0 (and a log line) when fewer than two are there.
uint8_t ReadIntelHexByte(CCircularBuffer& buffer, uint8_t& checksum);

// What a received record whose checksum does not match does.
enum class IntelHexChecksumRule {
  // Refused like a malformed one: on a line without a check of its own the
  // checksum is all that tells a changed byte.
  kRefuse,
  // Taken as received, with one line naming it: the frames that carry the
  // records have their own check.
  kTakeAndLog,
};

// The record state both codecs share. Not used on its own: each program's
// CIntelHex builds on it.
class CIntelHexRecords {
 public:
  uint32_t GetStartAddress() const { return m_startAddress; }
  void SetStartAddress(uint32_t address) { m_startAddress = address; }
  bool IsEndOfFile() const { return m_endOfFile; }
  bool IsIncomplete() const { return m_incomplete; }
  bool HasError() const { return m_error; }
  uint8_t GetChecksum() const { return static_cast<uint8_t>(-m_checksum); }
  // Takes two characters off `buffer` as a hexadecimal byte and adds it to the
  // running checksum; 0 (and a log line) when fewer than two are there.
  uint8_t ReadHexByte(CCircularBuffer& buffer);

 protected:
  // What the collector does with one record of a received text; false
  // refuses it, which ends the text with the error flag.
  using RecordHandler = std::function<bool(const IntelHexRecord&)>;

  // `maxRecordBytes`: the data bytes of one record AddBinary writes.
  CIntelHexRecords(int maxRecordBytes, IntelHexChecksumRule checksumRule)
      : m_maxRecordBytes(maxRecordBytes), m_checksumRule(checksumRule) {}

  // Flags as after construction, start address 0, running checksum 0, no
  // record lines.
  void ClearRecords();
  // Consumes `data` and appends one data record per record size, each stored
  // with a trailing CR, addresses counting up from `startAddress`.
  void AddDataRecords(uint32_t startAddress, CCircularBuffer& data);

  // Trims blanks, CRs and LFs off `text`; a text left empty gives false.
  // Otherwise stores it as the last record line and gives it as `records`.
  bool StoreReceivedText(const std::string& text, CCircularBuffer& records);
  // Reads the records of the text stored last, each handed to `onRecord`;
  // an end-of-file record sets its flag and takes the text's line back.
  // True when the whole text was read; false at the first record that is
  // incomplete (incomplete flag), malformed, refused by `onRecord` or (by the
  // checksum rule) of a wrong checksum (error flag).
  bool ReadRecords(CCircularBuffer& records, const RecordHandler& onRecord);
  // Removes the line of the text being read; once per text, so a line of an
  // earlier text is never taken.
  void TakeBackTextLine();

  bool m_error = false;
  bool m_incomplete = true;
  bool m_endOfFile = false;
  uint32_t m_startAddress = 0;
  std::list<std::string> m_lines;
  uint8_t m_checksum = 0;

 private:
  // Logs a record of a wrong checksum by the checksum rule; true when it is
  // taken. `offset`: where it begins in the text being read.
  bool TakeBadChecksum(const IntelHexRecord& record, size_t offset) const;

  int m_maxRecordBytes;
  IntelHexChecksumRule m_checksumRule;
  bool m_textLineStored = false;
  std::string m_text;  // the text being read, to name a record in a log line
};
