/*
 * Writes byte ranges to the debug log as hex dump lines, each holding 16 bytes with a six-digit
 * hex offset, the bytes, and their printable characters. LogDataBlock peeks at most 65536 bytes
 * from the front of a circular buffer and dumps them through LogHexDump. Both return at once when
 * detail logging is off.
 */
#include "device_shared/HexDump.h"

#include <cstdio>
#include <string>

#include "common/CircularBuffer.h"
#include "loggfunc/tracker.h"

namespace {
constexpr size_t kBytesPerLine = 16;
constexpr size_t kMaxDataBlockDump = 65536;
}  // namespace

void LogHexDump(const char* label, const uint8_t* bytes, size_t count) {
  // A 64 KiB image makes 4096 lines; build none of them unless they are written.
  if (!LogIsEnabled(kLogMaskDetail) || !bytes) return;
  for (size_t offset = 0; offset < count; offset += kBytesPerLine) {
    char cell[32];
    std::snprintf(cell, sizeof cell, "%06zx: ", offset);
    std::string line = cell;
    std::string characters;
    for (size_t i = 0; i < kBytesPerLine; ++i) {
      if (offset + i < count) {
        const uint8_t byte = bytes[offset + i];
        std::snprintf(cell, sizeof cell, "%02x ", byte);
        line += cell;
        characters += (byte >= 0x20 && byte <= 0x7E) ? static_cast<char>(byte) : '.';
      } else {
        // A short last line gets three blanks for each missing byte, so its character column lines
        // up with the full lines above.
        line += "   ";
      }
    }
    line += ' ';
    line += characters;
    QVN_LOGTS(kLogDebug, kLogMaskDetail, "%s %s", label, line.c_str());
  }
}

void LogDataBlock(const char* label, const CCircularBuffer& buffer) {
  if (!LogIsEnabled(kLogMaskDetail)) return;
  size_t count = static_cast<size_t>(buffer.GetLength());
  if (count > kMaxDataBlockDump) count = kMaxDataBlockDump;
  const std::string bytes = buffer.PeekString(static_cast<int>(count));
  LogHexDump(label, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}
