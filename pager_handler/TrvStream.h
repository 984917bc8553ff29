#pragma once
// Receiving side of the TRV link on a raw byte stream: cutting the next unit
// off the receive buffer while getting past noise (bytes caught mid-frame when
// the port opened, line glitches), and rendering received or sent bytes for
// the log without the password exchange.
#include <cstdint>
#include <string>

#include "common/CircularBuffer.h"
#include "pager_handler/TrvBaseBlock.h"

enum class TrvUnit {
  kNone,      // no complete unit yet; call again when bytes arrive or a second later
  kAck,       // an ACK form is in the block
  kNak,       // the NAK form is in the block
  kFrame,     // a frame is in the block (check HasChecksumError)
  kBadFrame,  // a frame was taken off but could not be parsed
};

// What the reader remembers between calls: the trailing hex digits it keeps
// for an ACK form that may be split over two reads, and since when.
struct TrvStreamState {
  bool waitingForAck = false;
  int waitingLength = 0;
  uint64_t waitingSinceMs = 0;
  // For the EOT at the front: how far the buffer holds no ETX, so that the
  // search for the frame's end goes on from there when more bytes come.
  int etxSearchedTo = 0;
};

// Frames can be a little over 500 bytes (a mail around a memory block with
// 250 bytes of record text); an EOT with no ETX within this many bytes starts
// no frame.
constexpr int kTrvMaxFrameLength = 600;
// How long one or two trailing hex digits are kept for the ACK they may begin.
constexpr uint64_t kTrvSplitAckWaitMs = 1000;

// Takes the next unit off the front of `rx` into `block`. Noise in front of a
// unit is dropped up to the next EOT, NAK, or one or two hex digits followed
// by ACK; an EOT that cannot start a frame is dropped on its own. Call it
// until it returns kNone after every chunk, and from a periodic tick so that
// kept hex digits are dropped once kTrvSplitAckWaitMs passes without progress.
TrvUnit TrvNextUnit(CCircularBuffer& rx, CTrvBaseBlock& block, TrvStreamState& state);

// Where the units of a received stream end, by the framing rules above, one
// byte at a time: lets the port thread hand over whole units instead of each
// read. It only sees the bytes in order and never drops any; getting past
// noise stays with TrvNextUnit, so a wrong guess here costs a hand-over,
// never a unit.
enum class TrvCut {
  kHold,    // the byte belongs to a unit not yet complete
  kAfter,   // the bytes up to and including this one can be handed over
  kBefore,  // the bytes before this one can be handed over; it begins a unit
};

class CTrvUnitEnds {
 public:
  TrvCut Take(uint8_t c);

 private:
  enum class State { kOutside, kAckDigits, kHeader, kBody, kChecksum };
  TrvCut TakeOutside(uint8_t c);

  State m_state = State::kOutside;
  int m_count = 0;  // bytes of the unit so far
};

// Replaces the password challenge and answer (key 3F of sync blocks) by
// "<redacted N bytes>" in bytes that are about to be logged. It follows the
// framing across calls, so a frame split over several reads is redacted too;
// use one redactor per direction.
class CTrvLogRedactor {
 public:
  CCircularBuffer Redact(const CCircularBuffer& bytes);

 private:
  enum class State { kOutside, kHeader, kId, kKey, kValue, kSecret, kChecksum };
  State m_state = State::kOutside;
  std::string m_id;
  std::string m_key;
};

// One-shot form for a complete encoded block.
CCircularBuffer TrvRedactForLog(const CCircularBuffer& bytes);
