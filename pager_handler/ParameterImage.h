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

// The beep codes an image held (hexadecimal texts, index = beep code number)
// and where their end-offset table and their area lie, taken from the first
// beep-code parameter read. The table holds one end offset per code, so its
// length is the number of codes the device keeps, whether the definition
// names each of them or not.
struct BeepCodes {
  std::vector<std::string> codes;
  bool addressesSet = false;
  uint32_t tableAddress = 0;
  uint32_t tableLength = 0;
  uint32_t areaAddress = 0;
};

// Writes the values into the image (the device's memory as held, from
// address 0, at least up to the end of the write window). A beep code
// that differs from `beep`'s has the beep area rebuilt, every other code of
// the table (named by the definition or not) with the bytes the image holds
// for it, whatever its length; with no such code the area keeps the image's
// bytes. A value outside the definition's write window that the image (or
// `beep`) holds already, or that a read of the image reports, is no value
// to write and is passed over. False when a named value cannot be written
// as given: no parameter of that name, a value that cannot be encoded,
// another value outside the window, a beep code numbered past its table,
// one the image has no place for or that would not read back as written (an
// odd number of digits included); and when a changed code would change one
// not named (one its end offsets place nowhere, or one the rebuilt area, as
// far as the window reaches, does not hold as the image did). Nothing of
// the write may go out then.
bool EncodeParameterImage(const CDeviceDefinition& definition,
                          const std::map<std::string, std::string>& values,
                          const BeepCodes& beep, std::string& image);

// Writes the codes one after the other into the beep area at `beep`'s area
// address and each one's end offset as a byte of the table at its table
// address; what would not fit the image up to the window's end is left out
// and logged. The numbers of the codes not written: left out, or with bytes
// or table entry outside the window (from windowStart to windowEnd or the
// image's end), which is not sent.
std::vector<size_t> WriteBeepArea(const BeepCodes& beep, const std::vector<std::string>& codes,
                                  std::string& image, uint64_t windowStart = 0,
                                  uint64_t windowEnd = UINT64_MAX);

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
