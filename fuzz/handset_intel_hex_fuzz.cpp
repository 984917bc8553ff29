// Record text split into calls at line ends, read by the handset's codec with
// placement on and in arrival order. The placed image stays within what a
// 16-bit address and one record can reach, and an image that fits the
// address space re-encodes and reads back as the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <string>

#include "handset_handler/IntelHex.h"

namespace {

std::string Bytes(const CCircularBuffer& buffer) {
  CCircularBuffer copy(buffer);
  return std::string(reinterpret_cast<const char*>(copy.GetData()),
                     static_cast<size_t>(copy.GetLength()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (bool place : {true, false}) {
    handset::CIntelHex hex;
    hex.SetPlaceAtAddress(place);
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      hex.Parse(text.substr(start, end - start));
      start = end + 1;
    }
    if (place && (hex.GetDataLength() > 0x10000u + 0xFFu || hex.GetStartAddress() != 0)) abort();
    CCircularBuffer image;
    if (!hex.GetData(image)) continue;
    if (image.GetLength() != static_cast<int>(hex.GetDataLength())) abort();
    if (!place || hex.GetDataLength() > 0x10000u) continue;
    const std::string bytes = Bytes(image);
    handset::CIntelHex out;
    out.AddBinary(0, image);
    std::list<std::string> lines;
    out.GetLines(lines);
    handset::CIntelHex back;
    back.SetPlaceAtAddress(true);
    for (const auto& line : lines)
      if (!back.Parse(line)) abort();
    CCircularBuffer again;
    if (!back.GetData(again) || Bytes(again) != bytes) abort();
  }
  return 0;
}
