#pragma once
// Debug dumps of device memory, 16 bytes a line with offsets and the printable
// characters beside them (DEBUG, detail category).
#include <cstddef>
#include <cstdint>

class CCircularBuffer;

void LogHexDump(const char* label, const uint8_t* bytes, size_t count);
// At most the first 65536 bytes of the buffer.
void LogDataBlock(const char* label, const CCircularBuffer& buffer);
