#pragma once
// A pager's parameter image and its named values: writing values into an
// image, the beep-code area, and reading the values back out of an image.
// Nothing here keeps state or takes a lock: the device handler owns the
// images and beep codes of its devices and hands them in.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "device_shared/ParameterDefinition.h"

// A pager's beep-code table: an end-offset table (one byte per code, from
// code 0, each the offset of the code's last byte in the area) dividing the
// beep area, placed where the first beep-code parameter a read keeps puts
// them, and the codes that read kept (hexadecimal texts, index = beep code
// number, as a read reports them). The table's length is the number of
// codes the device keeps, whether the definition names each of them or not;
// the end offsets are read from the image at hand, so that what is held and
// what is written are each judged by their own table. The read keeps codes
// into it; a write asks it whether it holds a code, rebuilds the area from
// the codes the write changes and those the device holds, and checks that
// the image reads back so.
class BeepCodes {
 public:
  // The codes a write changes: number -> the text and the parameter naming it.
  struct Change {
    std::string text;
    std::string name;
  };
  using Changes = std::map<uint32_t, Change>;

  BeepCodes() = default;  // no table read
  // A table at `tableAddress` of `tableLength` end offsets dividing the area
  // at `areaAddress`; no code read yet.
  BeepCodes(uint32_t tableAddress, uint32_t tableLength, uint32_t areaAddress);

  // The read: keeps `text`, decoded for the beep-code parameter `info` from
  // its bytes `table`, when the code has an end offset there and its number
  // is one a read keeps; the first code kept places the table and the area.
  void Keep(const CParameterInfo& info, const std::string& table, const std::string& text);

  // The read kept the code `info` names, so that a write may change it:
  // refused (logged) for a code past its own table or one the read did not
  // keep.
  bool Holds(const CParameterInfo& info) const;
  // The write of `text` to the code `info` names, added to `changes`. False
  // (logged) when the table does not hold the code or the text would not
  // read back as written (not hexadecimal, an odd number of digits, longer
  // than the parameter); the code the read kept, whatever the case of its
  // digits, is no change.
  bool Change(const CParameterInfo& info, const std::string& text, Changes& changes) const;
  // Rebuilds the area and the table in `image` from `changes` and, for every
  // other code of the table, the bytes `held` (the image as the device holds
  // it) has for it, whatever their length, only the window
  // [windowStart, windowEnd) being sent. False (logged) when a code the
  // write does not change cannot be kept (its end offsets in `held` place it
  // nowhere) or a changed one cannot be written.
  bool Rebuild(const Changes& changes, const std::string& held, std::string& image,
               uint64_t windowStart, uint64_t windowEnd) const;
  // Every code of the table reads back from `image` as `changes` has it, or
  // as `held` had it; false (logged) when one does not.
  bool ReadsBack(const Changes& changes, const std::string& held, const std::string& image) const;

  // Writes `codes` one after the other into the area and each one's end
  // offset as a byte of the table; what would not fit the image up to the
  // window's end is left out and logged. The numbers of the codes not
  // written: left out, or with bytes or table entry outside the window (from
  // windowStart to windowEnd or the image's end), which is not sent.
  std::vector<size_t> WriteArea(const std::vector<std::string>& codes, std::string& image,
                                uint64_t windowStart = 0, uint64_t windowEnd = UINT64_MAX) const;

  bool Placed() const { return m_placed; }
  uint32_t TableAddress() const { return m_tableAddress; }
  uint32_t TableLength() const { return m_tableLength; }
  uint32_t AreaAddress() const { return m_areaAddress; }
  const std::vector<std::string>& Codes() const { return m_codes; }

 private:
  // The end offsets as `image` holds them (cut where it ends).
  std::string EndOffsetsIn(const std::string& image) const;
  // The bytes of code `number` in `image` as its end offsets `endOffsets`
  // place them; false where they place them nowhere.
  bool BytesIn(uint32_t number, const std::string& endOffsets, const std::string& image,
               std::string& bytes) const;

  bool m_placed = false;
  uint32_t m_tableAddress = 0;
  uint32_t m_tableLength = 0;
  uint32_t m_areaAddress = 0;
  std::vector<std::string> m_codes;
};

// Writes the values into the image (the device's memory as held, from
// address 0, at least up to the end of the write window). A beep code
// that differs from `beep`'s has the beep area rebuilt (BeepCodes::Rebuild);
// with no such code the area keeps the image's bytes. A value outside the
// definition's write window that the image (or `beep`) holds already, or
// that a read of the image reports, is no value to write and is passed
// over. False when a named value cannot be written as given: no parameter
// of that name, a value that cannot be encoded, another value outside the
// window, a beep code the table does not hold or cannot take as given, or
// one the image has no place for or that would not read back as written;
// and when a changed code would change one not named (one its end offsets
// place nowhere, or one the rebuilt area, as far as the window reaches,
// does not hold as the image did). Nothing of the write may go out then.
bool EncodeParameterImage(const CDeviceDefinition& definition,
                          const std::map<std::string, std::string>& values,
                          const BeepCodes& beep, std::string& image);

// The values of a read image that differ from their defaults (a decimal
// value outside its limits reads as its default), and the beep codes it holds.
void DecodeParameterImage(const CDeviceDefinition& definition, const std::string& image,
                          std::map<std::string, std::string>& values, BeepCodes& beep);

// The beep codes an image holds, as DecodeParameterImage finds them.
BeepCodes DecodeBeepCodes(const CDeviceDefinition& definition, const std::string& image);

// 0xFF, then every parameter's default value at its address (beep codes
// excepted).
void FillDefaultParameterData(const std::map<std::string, CParameterInfo>& parameters,
                              uint8_t* buffer, size_t length);
