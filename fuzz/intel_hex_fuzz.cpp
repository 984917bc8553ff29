// Record text split into calls at line ends, parsed with and without the
// continuation rule; the collected image must re-encode and parse back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <string>

#include "pager_handler/IntelHex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (bool continuation : {false, true}) {
    CIntelHex hex;
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      hex.Parse(text.substr(start, end - start), continuation);
      start = end + 1;
    }
    CCircularBuffer image;
    if (!hex.GetData(image, true)) continue;
    if (image.GetLength() != static_cast<int>(hex.GetDataLength())) abort();
    // Images that pass the 16-bit address space are not written back.
    const uint32_t address = hex.GetStartAddress();
    if (address > 0x10000u - hex.GetDataLength() || hex.GetDataLength() > 0x10000u) continue;
    CIntelHex out;
    out.AddBinary(address, image);
    std::list<std::string> lines;
    out.GetLines(lines);
    CIntelHex back;
    back.SetStartAddress(address);
    for (const auto& line : lines)
      if (!back.Parse(line, true)) abort();
    if (!back.IsEndOfFile() || back.GetDataLength() != hex.GetDataLength()) abort();
  }
  return 0;
}
