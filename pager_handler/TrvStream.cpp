#include "pager_handler/TrvStream.h"

#include <algorithm>

#include "platform/clock.h"

namespace {

bool IsHexDigit(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Whether position i begins one or two hex digits directly followed by ACK.
bool AckFormAt(const CCircularBuffer& rx, int i, int length) {
  if (!IsHexDigit(rx.PeekByte(i))) return false;
  if (i + 1 < length && rx.PeekByte(i + 1) == kTrvAck) return true;
  return i + 2 < length && IsHexDigit(rx.PeekByte(i + 1)) && rx.PeekByte(i + 2) == kTrvAck;
}

// Whether position i begins hex digits that run to the end of the buffer and
// could still become an ACK form when the next chunk arrives.
bool AckFormMayFollow(const CCircularBuffer& rx, int i, int length) {
  if (i == length - 1) return IsHexDigit(rx.PeekByte(i));
  return i == length - 2 && IsHexDigit(rx.PeekByte(i)) && IsHexDigit(rx.PeekByte(i + 1));
}

// The first position after 0 where a unit may begin (length when none).
int NextCandidate(const CCircularBuffer& rx, int length) {
  for (int i = 1; i < length; ++i) {
    const uint8_t c = rx.PeekByte(i);
    if (c == kTrvEot || c == kTrvNak) return i;
    if (AckFormAt(rx, i, length) || AckFormMayFollow(rx, i, length)) return i;
  }
  return length;
}

enum class EotCheck { kFrame, kWait, kDrop };

// Whether the EOT at the front can begin a frame: four hex digits, SOH at
// index 5 and an ETX within kTrvMaxFrameLength bytes, checksum byte included.
// `searchedTo` is where an earlier call for the same front stopped looking
// for the ETX; a frame arriving in many pieces is searched once, not once a
// piece.
EotCheck CheckFrameStart(const CCircularBuffer& rx, int length, int* searchedTo) {
  for (int i = 1; i < 5 && i < length; ++i)
    if (!IsHexDigit(rx.PeekByte(i))) return EotCheck::kDrop;
  if (length < 6) return EotCheck::kWait;
  if (rx.PeekByte(5) != kTrvSoh) return EotCheck::kDrop;
  const int etx = rx.Find(kTrvEtx, std::max(6, *searchedTo));
  if (etx < 0 || etx >= kTrvMaxFrameLength - 1) {
    if (length >= kTrvMaxFrameLength) return EotCheck::kDrop;
    *searchedTo = length;
    return EotCheck::kWait;
  }
  *searchedTo = etx;
  return length < etx + 2 ? EotCheck::kWait : EotCheck::kFrame;
}

TrvUnit DecodeFront(CCircularBuffer& rx, CTrvBaseBlock& block) {
  if (!block.Decode(rx)) {
    // The front was checked to hold a whole unit, so a false result took a
    // malformed frame off; never leave the front in place and spin.
    if (!block.HasParseError()) rx.Consume(1);
    return TrvUnit::kBadFrame;
  }
  if (block.IsNakForm()) return TrvUnit::kNak;
  if (block.IsAckForm()) return TrvUnit::kAck;
  return TrvUnit::kFrame;
}

}  // namespace

TrvUnit TrvNextUnit(CCircularBuffer& rx, CTrvBaseBlock& block, TrvStreamState& state) {
  for (;;) {
    const int length = rx.GetLength();
    if (length == 0) {
      state.waitingForAck = false;
      return TrvUnit::kNone;
    }
    const uint8_t first = rx.PeekByte(0);
    if (first == kTrvNak || first == kTrvAck || AckFormAt(rx, 0, length)) {
      state.waitingForAck = false;
      return DecodeFront(rx, block);
    }
    if (AckFormMayFollow(rx, 0, length)) {
      const uint64_t now = qvn::platform::MonotonicMs();
      if (!state.waitingForAck || state.waitingLength != length) {
        state.waitingForAck = true;
        state.waitingLength = length;
        state.waitingSinceMs = now;
      } else if (now - state.waitingSinceMs >= kTrvSplitAckWaitMs) {
        rx.Consume(length);
        state.waitingForAck = false;
      }
      return TrvUnit::kNone;
    }
    state.waitingForAck = false;
    if (first == kTrvEot) {
      switch (CheckFrameStart(rx, length, &state.etxSearchedTo)) {
        case EotCheck::kFrame:
          state.etxSearchedTo = 0;
          return DecodeFront(rx, block);
        case EotCheck::kWait:
          return TrvUnit::kNone;
        case EotCheck::kDrop:
          state.etxSearchedTo = 0;
          rx.Consume(1);
          continue;
      }
    }
    rx.Consume(NextCandidate(rx, length));
  }
}

TrvCut CTrvUnitEnds::TakeOutside(uint8_t c) {
  m_count = 1;
  if (c == kTrvEot) {
    m_state = State::kHeader;
    return TrvCut::kHold;
  }
  if (IsHexDigit(c)) {
    m_state = State::kAckDigits;
    return TrvCut::kHold;
  }
  // ACK and NAK are whole units; anything else begins none.
  m_state = State::kOutside;
  return TrvCut::kAfter;
}

TrvCut CTrvUnitEnds::Take(uint8_t c) {
  switch (m_state) {
    case State::kOutside:
      return TakeOutside(c);
    case State::kAckDigits:
      if (c == kTrvAck) {
        m_state = State::kOutside;
        return TrvCut::kAfter;
      }
      if (IsHexDigit(c) && m_count < 2) {
        ++m_count;
        return TrvCut::kHold;
      }
      break;
    case State::kHeader:
      // Four hex digits, then SOH.
      if (m_count < 5 ? IsHexDigit(c) : c == kTrvSoh) {
        m_state = ++m_count == 6 ? State::kBody : State::kHeader;
        return TrvCut::kHold;
      }
      break;
    case State::kBody:
      // The first ETX ends the frame, as for the reader; a frame that has
      // none in time is no frame.
      ++m_count;
      if (c == kTrvEtx && m_count < kTrvMaxFrameLength) {
        m_state = State::kChecksum;
        return TrvCut::kHold;
      }
      if (m_count < kTrvMaxFrameLength) return TrvCut::kHold;
      m_state = State::kOutside;
      return TrvCut::kAfter;
    case State::kChecksum:
      m_state = State::kOutside;
      return TrvCut::kAfter;
  }
  // Not the unit it looked like: what came so far can go, and this byte is
  // judged on its own.
  const TrvCut cut = TakeOutside(c);
  return cut == TrvCut::kHold ? TrvCut::kBefore : TrvCut::kAfter;
}

CCircularBuffer CTrvLogRedactor::Redact(const CCircularBuffer& bytes) {
  CCircularBuffer out(bytes.GetLength() + 32);
  int secretBytes = 0;
  auto flushSecret = [&] {
    if (secretBytes == 0) return;
    out.Append("<redacted " + std::to_string(secretBytes) + " bytes>");
    secretBytes = 0;
  };
  const int length = bytes.GetLength();
  for (int i = 0; i < length; ++i) {
    const uint8_t c = bytes.PeekByte(i);
    switch (m_state) {
      case State::kSecret:
        if (c == kTrvRs || c == kTrvEtx) {
          flushSecret();
          m_state = c == kTrvRs ? State::kKey : State::kChecksum;
          m_key.clear();
          out.PutByte(c);
        } else {
          ++secretBytes;
        }
        continue;
      case State::kValue:
        // A new frame may start inside a value cut short by a glitch; losing
        // it here would let its password field through unredacted.
        if (c == kTrvEot) {
          m_state = State::kHeader;
        } else if (c == kTrvRs) {
          m_state = State::kKey;
          m_key.clear();
        } else if (c == kTrvEtx) {
          m_state = State::kChecksum;
        }
        break;
      case State::kChecksum:
        m_state = State::kOutside;
        break;
      case State::kOutside:
      case State::kHeader:
      case State::kId:
      case State::kKey:
        if (c == kTrvEot) {
          m_state = State::kHeader;
        } else if (m_state == State::kHeader && c == kTrvSoh) {
          m_state = State::kId;
          m_id.clear();
        } else if (m_state == State::kId) {
          if (c == kTrvStx) {
            m_state = State::kKey;
            m_key.clear();
          } else if (m_id.size() < 8) {
            m_id += static_cast<char>(c);
          }
        } else if (m_state == State::kKey) {
          if (c == kTrvUs) {
            out.PutByte(c);
            const bool secret = m_id == "30" && m_key == "3F";
            m_state = secret ? State::kSecret : State::kValue;
            continue;
          }
          if (c == kTrvRs) {
            m_key.clear();
          } else if (c == kTrvEtx) {
            m_state = State::kChecksum;
          } else if (m_key.size() < 8) {
            m_key += static_cast<char>(c);
          }
        }
        break;
    }
    out.PutByte(c);
  }
  flushSecret();
  return out;
}

CCircularBuffer TrvRedactForLog(const CCircularBuffer& bytes) {
  CTrvLogRedactor redactor;
  return redactor.Redact(bytes);
}
