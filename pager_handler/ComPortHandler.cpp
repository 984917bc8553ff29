/*
 * Runs the pager's serial port on its own thread. Start stores the settings and listener and
 * launches the thread. Run opens the port with a copy of the settings, serves it, and pauses and
 * retries when opening fails. Stop ends the thread and waits for it. Received bytes are handed on
 * at unit boundaries found by m_unitEnds, which is reset at every connect.
 */
#include "pager_handler/ComPortHandler.h"

CComPortHandler::CComPortHandler(std::unique_ptr<qvn::platform::SerialPort> port)
    : CComPortHandlerFor(kSilenceLimitMs, std::move(port)) {}

CComPortHandler::~CComPortHandler() { Stop(); }

void CComPortHandler::SetSettings(const ComPortSettings& settings) {
  std::lock_guard<std::mutex> lock(m_settingsMutex);
  m_settings = settings;
}

bool CComPortHandler::Start(const ComPortSettings& settings, IComPortHandlerListener* listener) {
  // A running handler is not restarted: the call gives false, and the settings and listener stay
  // as they were.
  if (IsRunning()) return false;
  SetSettings(settings);
  m_listener = listener;
  // A handler stopped earlier may be started again (new settings).
  m_running = true;
  PrepareStart();
  return CThread::Start(false);
}

void CComPortHandler::Stop() { CThread::Stop(true); }

void CComPortHandler::RequestStop() {
  m_running = false;
  CComPortHandlerBase::RequestStop();
}

qvn::platform::SerialSettings CComPortHandler::LineSettings(const ComPortSettings& settings) {
  qvn::platform::SerialSettings line;
  // Only 9600 is kept as it is. For example, 4800 or 0 both give 19200.
  line.baudRate = settings.baudRate == 9600 ? 9600 : 19200;
  if (settings.parity == 2) {
    line.parity = qvn::platform::SerialParity::kNone;
  } else if (settings.parity == 1) {
    line.parity = qvn::platform::SerialParity::kOdd;
  } else {
    line.parity = qvn::platform::SerialParity::kEven;
  }
  return line;
}

bool CComPortHandler::OpenConfiguredPort() {
  ComPortSettings settings;
  {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    // The settings are copied under the mutex, so a SetSettings call from another thread cannot
    // change them while they are being read.
    settings = m_settings;
  }
  if (OpenPort(settings.portNumber, LineSettings(settings))) return true;
  // The listener hears of every failed open, so one failure is reported on each retry.
  if (m_listener) m_listener->OnComPortFailed();
  return false;
}

void CComPortHandler::Run() {
  for (;;) {
    if (OpenConfiguredPort()) {
      if (ServeOpenPort()) break;
      continue;  // lost to a read error: reopen at once
    }
    // m_running is checked only after a failed open. A stop requested while serving ends the loop
    // through ServeOpenPort returning true.
    PauseBeforeRetry();
    if (!m_running) break;
  }
  // The listener is told of the closing before the port is actually closed.
  if (m_listener) m_listener->OnComPortClosed();
  ClosePort();
}

unsigned CComPortHandler::HandOverCount(const uint8_t* buffer, unsigned held, unsigned count) {
  unsigned cut = 0;  // nothing among the held bytes completes a unit
  // Only the count new bytes after the held ones are fed to the scanner, each once, and the last
  // boundary found wins. Example: held 3, count 4, kAfter at index 5 and nothing later gives 6, so
  // bytes 0 to 5 go on and byte 6 stays held. If no boundary is found, the result is 0.
  for (unsigned i = held; i < held + count; ++i) {
    switch (m_unitEnds.Take(buffer[i])) {
      case TrvCut::kHold:
        break;
      case TrvCut::kAfter:
        cut = i + 1;
        break;
      case TrvCut::kBefore:
        cut = i;
        break;
    }
  }
  return cut;
}

void CComPortHandler::NotifyConnect() {
  // A newly opened port starts a new stream.
  m_unitEnds = CTrvUnitEnds();
  CComPortHandlerFor::NotifyConnect();
}
