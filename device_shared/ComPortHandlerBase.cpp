#include "device_shared/ComPortHandlerBase.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/ComPortLog.h"
#include "loggfunc/tracker.h"
#include "platform/clock.h"
#include "platform/serial_port.h"

using qvn::platform::SerialIo;

CComPortHandlerBase::CComPortHandlerBase(uint32_t silenceLimitMs,
                                         std::unique_ptr<qvn::platform::SerialPort> port,
                                         uint32_t gatherMicros)
    : m_silenceLimitMs(silenceLimitMs),
      m_gatherMicros(gatherMicros),
      m_port(port ? std::move(port) : qvn::platform::MakeSerialPort()) {}

CComPortHandlerBase::~CComPortHandlerBase() = default;

void CComPortHandlerBase::RequestStop() { m_stopEvent.Set(); }

void CComPortHandlerBase::PrepareStart() { m_stopEvent.Reset(); }

bool CComPortHandlerBase::IsOpen() const {
  std::lock_guard<std::mutex> lock(m_portMutex);
  return m_port->IsOpen();
}

bool CComPortHandlerBase::Write(const void* data, unsigned count) {
  if (count > INT_MAX || (data == nullptr && count != 0)) return false;
  std::lock_guard<std::mutex> lock(m_portMutex);
  if (m_writePending.load() || !m_port->IsOpen()) return false;
  m_writeBuffer.SetData(data, static_cast<int>(count));
  m_written = 0;
  m_writePending = true;
  if (!PushWriteLocked()) {
    m_writePending = false;
    return false;
  }
  // Either finished (its completion is due) or waiting for room: the port
  // thread has something to do in both cases.
  m_wakeEvent.Set();
  return true;
}

bool CComPortHandlerBase::PushWriteLocked() {
  const size_t length = static_cast<size_t>(m_writeBuffer.GetLength());
  while (m_written < length) {
    const qvn::platform::SerialResult r =
        m_port->Write(m_writeBuffer.GetData() + m_written, length - m_written);
    if (r.status == SerialIo::kWouldBlock || (r.status == SerialIo::kDone && r.count == 0)) break;
    if (r.status != SerialIo::kDone) return false;
    m_written += r.count;
  }
  if (m_written == length) FinishWriteLocked();
  return true;
}

void CComPortHandlerBase::FinishWriteLocked() {
  m_writePending = false;
  m_completedWrites.fetch_add(1);
}

void CComPortHandlerBase::DeliverWriteCompletions() {
  for (uint32_t n = m_completedWrites.exchange(0); n > 0; --n) NotifyTransmitComplete();
}

bool CComPortHandlerBase::OpenPort(int portNumber, const qvn::platform::SerialSettings& settings) {
  char name[32];
  std::snprintf(name, sizeof name, "\\\\.\\COM%d", portNumber);
  int error = 0;
  m_lastOpenAttemptMs = qvn::platform::MonotonicMs();
  // Each attempt on another device than the one named last names it: a
  // "ComPort" changed while running, a link pointed elsewhere or removed.
  qvn::platform::NameComPortDevice(portNumber);
  std::lock_guard<std::mutex> lock(m_portMutex);
  // Nothing written before this opening is pending or reported after it.
  m_writePending = false;
  m_completedWrites = 0;
  if (m_port->Open(name, settings, &error)) {
    qvn::platform::ComPortOpened();
    return true;
  }
  qvn::platform::LogComPortOpenFailed(portNumber, error);
  return false;
}

void CComPortHandlerBase::ClosePort() {
  std::lock_guard<std::mutex> lock(m_portMutex);
  m_port->Close();
  m_writePending = false;
}

bool CComPortHandlerBase::PauseBeforeRetry() {
  // Measured from the start of the failed attempt.
  const uint64_t due = m_lastOpenAttemptMs + kRetryPauseMs;
  std::vector<qvn::platform::Event*> events{m_stopEvent.Platform()};
  for (;;) {
    const uint64_t generation = qvn::platform::ClockGeneration();
    const uint64_t now = qvn::platform::MonotonicMs();
    if (now >= due) return false;
    const qvn::platform::SerialWait w = qvn::platform::WaitSerial(
        *m_port, false, events, static_cast<int>(due - now), generation);
    if (w.event == 0) return true;
  }
}

bool CComPortHandlerBase::ServeOpenPort() {
  // Each time stamp is taken before the report it goes with, so whatever the
  // listener does in reply is measured from after it.
  m_lastReceiveTick = qvn::platform::TickCount();
  m_held = 0;
  NotifyConnect();
  std::vector<qvn::platform::Event*> events{m_stopEvent.Platform(), &m_wakeEvent};
  for (;;) {
    const uint64_t generation = qvn::platform::ClockGeneration();
    int32_t remaining = static_cast<int32_t>(m_lastReceiveTick + m_silenceLimitMs -
                                             qvn::platform::TickCount());
    if (remaining < 0) {
      m_lastReceiveTick = qvn::platform::TickCount();
      NotifyConnectionLost();
      remaining = static_cast<int32_t>(m_silenceLimitMs);
    }
    if (m_held > 0) remaining = std::min<int32_t>(remaining, kHoldSilenceMs);
    const qvn::platform::SerialWait w = qvn::platform::WaitSerial(
        *m_port, m_writePending.load(), events, remaining, generation);
    if (w.event == 0) return true;
    if (w.timedOut) HandOverHeld();
    DeliverWriteCompletions();
    if (w.writable) {
      std::lock_guard<std::mutex> lock(m_portMutex);
      if (m_writePending.load() && !PushWriteLocked()) FinishWriteLocked();  // device failing
    }
    DeliverWriteCompletions();
    bool gotData = false;
    if ((w.readable || w.hangUp || w.failed) && !ReadOnce(w.hangUp || w.failed, &gotData)) {
      QVN_LOGTS(kLogError, kLogMaskGeneral, "Serious problems reading from comport");
      HandOverHeld();
      ClosePort();
      return false;
    }
    // A short blind pause while an unfinished unit is held: the bytes that
    // arrive meanwhile wait in the driver and come with the next read. A
    // write the port takes at once never passes through this thread; the
    // rest of a larger one waits at most this long.
    if (gotData && m_gatherMicros > 0) {
      const uint32_t pause =
          std::min(GatherMicros(m_readBuffer, m_held, m_gatherMicros), m_gatherMicros);
      if (pause > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause));
    }
  }
}

bool CComPortHandlerBase::ReadOnce(bool hangUpSeen, bool* gotData) {
  const qvn::platform::SerialResult r =
      m_port->Read(m_readBuffer + m_held, sizeof m_readBuffer - m_held);
  switch (r.status) {
    case SerialIo::kDone:
      OnReadData(static_cast<unsigned>(r.count));
      *gotData = r.count > 0;
      return true;
    case SerialIo::kWouldBlock:
      // A hang-up with nothing left to read would wake every poll at once.
      return !hangUpSeen;
    default:
      return false;
  }
}

void CComPortHandlerBase::OnReadData(unsigned count) {
  const qvn::platform::SerialLineErrors errors = m_port->TakeLineErrors();
  // A damaged chunk still shows the line is alive.
  m_lastReceiveTick = qvn::platform::TickCount();
  if (errors.Any()) {
    // Only this read's bytes; the ones held before it stay.
    QVN_LOGTS(kLogError, kLogMaskGeneral, "Discarding %d bytes due to frame / parity error",
              static_cast<int>(count));
    return;
  }
  const unsigned total = m_held + count;
  unsigned cut = HandOverCount(m_readBuffer, m_held, count);
  if (total == sizeof m_readBuffer) cut = total;
  if (cut > 0) NotifyReceivedData(m_readBuffer, cut);
  if (cut < total) {
    std::memmove(m_readBuffer, m_readBuffer + cut, total - cut);
    NotifyHeldData();
  }
  m_held = total - cut;
}

void CComPortHandlerBase::HandOverHeld() {
  if (m_held == 0) return;
  const unsigned count = m_held;
  m_held = 0;
  NotifyReceivedData(m_readBuffer, count);
}
