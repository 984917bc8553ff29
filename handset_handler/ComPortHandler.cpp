#include "handset_handler/ComPortHandler.h"

#include <algorithm>

#include "device_shared/HexText.h"

namespace handset {

CComPortHandler::CComPortHandler(std::unique_ptr<qvn::platform::SerialPort> port)
    : CComPortHandlerFor(kHandsetLostSilenceMs, std::move(port), kReceiveGatherMicros) {}

CComPortHandler::~CComPortHandler() { Stop(); }

bool CComPortHandler::Start(int portNumber, IComPortHandlerListener* listener) {
  if (IsRunning()) return false;
  m_portNumber = portNumber;
  m_listener = listener;
  PrepareStart();
  return CThread::Start(false);
}

void CComPortHandler::Stop() { CThread::Stop(true); }

unsigned CComPortHandler::HandOverCount(const uint8_t* buffer, unsigned held, unsigned count) {
  // The held bytes hold no CR: they would have gone over with it.
  for (unsigned i = held + count; i > held; --i)
    if (buffer[i - 1] == '\r') return i;
  return 0;
}

uint32_t CComPortHandler::GatherMicros(const uint8_t* held, unsigned count,
                                       uint32_t gatherMicros) const {
  if (count == 0) return 0;
  const int high = count >= 2 ? HexDigitValue(held[1]) : 0;
  const int low = count >= 3 ? HexDigitValue(held[2]) : 0;
  if (held[0] != ':' || high < 0 || low < 0)
    return count > kShortAnswerLength ? gatherMicros : 0;
  // A record: ":", the byte count, four address digits, the type, two digits
  // a data byte, the checksum, and the CR. Until its count has come, it is
  // at least as long as one without data (the end record).
  const unsigned dataBytes = count >= 3 ? static_cast<unsigned>(high * 16 + low) : 0;
  const unsigned lineLength = 1 + 2 + 4 + 2 + 2 * dataBytes + 2 + 1;
  // The pause ends when the last character before the CR is due, so that a
  // late wake-up from it cannot run past the line's end: the CR comes
  // through the wait on the line, which takes it as soon as it is there. So
  // does everything of a line longer than it said.
  if (count + 1 >= lineLength) return 0;
  const uint64_t rest = static_cast<uint64_t>(lineLength - 1 - count) * kCharacterNanos / 1000;
  return static_cast<uint32_t>(std::min<uint64_t>(rest, gatherMicros));
}

void CComPortHandler::Run() {
  const qvn::platform::SerialSettings line{kBaudRate, qvn::platform::SerialParity::kNone};
  for (;;) {
    if (OpenPort(m_portNumber, line)) {
      if (ServeOpenPort()) break;
      continue;  // lost to a read error: reopen at once
    }
    if (PauseBeforeRetry()) break;
  }
  ClosePort();
}

}  // namespace handset
