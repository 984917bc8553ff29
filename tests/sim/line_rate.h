#pragma once
// Writing on the device side of a serial line, optionally at the pace of a
// real line. A pseudo-terminal passes bytes at memory speed; a simulated
// device paced at a line rate makes a transfer take the time it takes on a
// wire, so transfer times can be compared with the line's physical limit.
#include <cstddef>
#include <string>

namespace qvn::sim {

// 8E1: start bit, eight data bits, parity bit, stop bit.
constexpr unsigned kBitsPerCharacter = 11;

// Microseconds that `count` characters take on the wire at `baud`.
long long WireTimeUs(size_t count, unsigned baud);

// Writes all bytes to `fd` (non-blocking; waits for room). With `baud` 0 the
// bytes go at once. Otherwise character k (counting from 1) is written no
// earlier than k * 11 / baud seconds after the call began, as a receiver on a
// real line would get it, and the call returns when the last character has
// been "sent", so back-to-back writes queue on the line as they would on a
// wire. Returns false on a write error or when the peer takes nothing for 5 s.
bool WriteToLine(int fd, const std::string& bytes, unsigned baud);

}  // namespace qvn::sim
