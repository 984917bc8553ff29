// Received bytes in chunks whose sizes the input chooses: every unit the
// reader takes must re-encode and decode again, and the receive buffer must
// stay bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pager_handler/TrvBlocks.h"
#include "pager_handler/TrvStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CCircularBuffer rx;
  TrvStreamState state;
  CTrvLogRedactor redactor;
  size_t pos = 0;
  while (pos < size) {
    const size_t chunk = 1 + data[pos] % 64;
    ++pos;
    const size_t n = chunk < size - pos ? chunk : size - pos;
    CCircularBuffer bytes(data + pos, static_cast<int>(n));
    redactor.Redact(bytes);
    rx.Append(bytes);
    pos += n;

    // The plain decoder on the raw chunk must never read past it.
    CTrvBaseBlock direct;
    direct.Decode(bytes);

    CTrvBaseBlock block;
    for (TrvUnit unit; (unit = TrvNextUnit(rx, block, state)) != TrvUnit::kNone;) {
      if (unit != TrvUnit::kFrame) continue;
      CTrvMailBlock(block).GetNestedBlock();
      CTrvAbsentStatusBlock(block).GetModuleAddress();
      CTrvMobileMemoryBlock(block).GetSoftwareVersion();
      CCircularBuffer wire;
      block.Encode(wire);
      CTrvBaseBlock again;
      // Received values hold no RS or ETX, so a taken frame always re-encodes.
      if (!again.Decode(wire) || again.GetFields().size() != block.GetFields().size()) abort();
    }
    if (rx.GetLength() > kTrvMaxFrameLength + 64) abort();
  }
  return 0;
}
