#include "handset_handler/ComPortHandler.h"

namespace handset {

CComPortHandler::CComPortHandler(std::unique_ptr<qvn::platform::SerialPort> port)
    : CComPortHandlerFor(kSilenceLimitMs, std::move(port), kReceiveGatherMicros) {}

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
