#pragma once
// Writing on the device side of a serial line, optionally at the pace of a
// real line. A pseudo-terminal passes bytes at memory speed; a simulated
// device paced at a line rate makes a transfer take the time it takes on a
// wire, so transfer times can be compared with the line's physical limit.
#include <atomic>
#include <cstddef>
#include <string>

namespace qvn::sim {

// 8E1: start bit, eight data bits, parity bit, stop bit.
constexpr unsigned kBitsPerCharacter = 11;

// Microseconds that `count` characters take on the wire at `baud`.
long long WireTimeUs(size_t count, unsigned baud);

// Writes all bytes to `fd` (non-blocking; waits for room). With `baud` 0 the
// bytes go at once. Otherwise character k (counting from 1) is written no
// earlier than k * 11 / baud seconds after `startNs` (monotonic; 0: when the
// call began), as a receiver on a real line would get it, and the call
// returns when the last character has been "sent", so back-to-back writes
// queue on the line as they would on a wire. Returns false on a write error
// or when the peer takes nothing for 5 s.
bool WriteToLine(int fd, const std::string& bytes, unsigned baud, long long startNs = 0);

// The other direction: a device on a real line has a request only when its
// last character has come over the wire, however fast the pseudo-terminal
// passed it. Note each arrival; `Wait` holds the device's next write until
// everything noted so far would have arrived. Unpaced (baud 0) never waits.
class LineArrival {
 public:
  void SetLineRate(unsigned baud) { m_baud = baud; }
  unsigned LineRate() const { return m_baud; }
  // `count` characters were read just now.
  void Note(size_t count);
  // Returns when the line may carry the answer (monotonic ns): the moment the
  // last noted character came in, or now if that has passed. An answer
  // paced from there does not also count the device's own wake-up.
  long long Wait() const;

 private:
  std::atomic<unsigned> m_baud{0};
  std::atomic<long long> m_dueNs{0};  // monotonic, when the last noted character is in
};

}  // namespace qvn::sim
