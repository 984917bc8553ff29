/*
 * Extends the messaging handler with a readiness phase. Start may run a timer during which
 * activity events with a code are buffered, and when the timer expires it either logs the buffered
 * events or reports that the application is not ready. m_lock serialises ReportEvent, the timer
 * start and OnTimer, while the atomic flags let status queries read the state without the lock.
 * Opening a port always ends with AfterOpening, which reads the ZML-id seed and ties the embedded
 * list and the timer registration to this handler.
 */
#include "ccZyntraFramework/ZKTZYNTRAHandler.h"

#include "ccZyntraFramework/ZKTDistribution.h"
#include "ccZyntraFramework/ZmlIdSeed.h"
#include "ccZyntraFramework/ZyntraApp.h"
#include "loggfunc/loggfunc.h"

namespace vlCommonClasses {

CZKTZYNTRAHandler::~CZKTZYNTRAHandler() { Stop(); }

void CZKTZYNTRAHandler::OnAlive() {
  if (m_application) m_application->SetAlive();
}

bool CZKTZYNTRAHandler::OpenByPort(CSocketCommunication* communication, uint16_t port) {
  const bool opened = CZYNTRAHandler::OpenByPort(communication, port);
  AfterOpening(communication);
  return opened;
}

bool CZKTZYNTRAHandler::OpenByName(CSocketCommunication* communication, const char* serviceName) {
  const bool opened = CZYNTRAHandler::OpenByName(communication, serviceName);
  AfterOpening(communication);
  return opened;
}

void CZKTZYNTRAHandler::AfterOpening(CSocketCommunication* communication) {
  ReadZMLIdSeed();
  m_list.SetZyntraHandler(this);
  if (communication) communication->AddHandler(static_cast<CTimerBlockHandler*>(this));
}

std::string CZKTZYNTRAHandler::GetZMLIdPath() const {
  return vlCommonClasses::GetZMLIdPath(GetServiceName());
}

int CZKTZYNTRAHandler::ReadZMLIdSeed() {
  m_zmlIdSeed = vlCommonClasses::ReadZMLIdSeed(GetZMLIdPath());
  return m_zmlIdSeed;
}

bool CZKTZYNTRAHandler::Start(bool readyTimer, bool waitForReadiness) {
  // Buffering happens only when the ready timer runs and the caller asks to wait; m_list.Start
  // always answers true.
  m_waitForReadiness.store(readyTimer && waitForReadiness);
  if (!CZYNTRAHandler::Start()) return false;
  if (!m_list.Start()) {
    CZYNTRAHandler::Stop();
    return false;
  }
  if (readyTimer) {
    LogEvent(5002, 0, "Started");
    // The id is stored under m_lock, so an expiry on the socket thread waits in OnTimer until the
    // id it compares against is set.
    CCriticalSectionLock lock(m_lock);
    m_readyTimerId.store(StartTimer(kReadyTimeMs, 0));
  } else {
    LogEvent(5000, 0, "Started");
  }
  return true;
}

bool CZKTZYNTRAHandler::Stop() {
  m_list.Stop();
  return CZYNTRAHandler::Stop();
}

uint32_t CZKTZYNTRAHandler::SendDistribution(CZKTDistribution* distribution, bool reportRefusal,
                                             CZKTDistributionList* list) {
  if (!distribution) return 0;
  CZKTDistributionList& target = list ? *list : m_list;
  const uint32_t id = target.PrepareAndSend(distribution);
  if (id == 0 && reportRefusal) ReportRefusedDistribution(*distribution);
  return id;
}

void CZKTZYNTRAHandler::ReportEvent(int event, int code, const char* text) {
  if (!text) text = "";
  CCriticalSectionLock lock(m_lock);
  // Without waiting for readiness, the first event of any kind ends the readiness time: the timer
  // block is cancelled and the id cleared, so this event and all later ones are logged at once.
  if (m_readyTimerId.load() != 0 && !m_waitForReadiness.load()) {
    if (m_communication) m_communication->CancelBlock(m_readyTimerId.load());
    m_readyTimerId.store(0);
  }
  if (code != 0) {
    m_eventWithCodeSeen.store(true);
    if (m_readyTimerId.load() != 0) {
      // An event goes into the first slot whose event number is 0; when all 20 slots are taken it
      // is neither stored nor logged. Events without a code always go straight to LogEvent.
      for (BufferedEvent& entry : m_events) {
        if (entry.event != 0) continue;
        entry.code = code;
        entry.event = event;
        entry.text = text;
        break;
      }
      return;
    }
  }
  LogEvent(event, code, "%s", text);
}

void CZKTZYNTRAHandler::OnTimer(CTimerBlock* block, bool& deleteBlock) {
  CCriticalSectionLock lock(m_lock);
  // A timer that was cancelled while already due is no longer the readiness
  // timer: it says nothing about readiness.
  if (!block || m_readyTimerId.load() == 0 || block->GetBlockId() != m_readyTimerId.load())
    return;
  // Buffered events are logged only when waiting for readiness and an event with a code was seen.
  // In every other case the expiry logs that the application is not ready and sets m_notReady;
  // deleteBlock is left as passed.
  if (m_waitForReadiness.load() && m_eventWithCodeSeen.load()) {
    for (const BufferedEvent& entry : m_events)
      if (entry.code != 0) LogEvent(entry.event, entry.code, "%s", entry.text.c_str());
  } else {
    LogEventEx(4, 7, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, "%s",
               "Application not ready to start");
    m_notReady.store(true);
  }
  // Last, so a status answer read meanwhile never sees the handler between
  // "readiness time running" and "not ready".
  m_readyTimerId.store(0);
}

bool CZKTZYNTRAHandler::IsReportingTrouble() const {
  return HasSeenEventWithCode() || IsNotReady() || IsReadyTimerRunning();
}

CZKTZYNTRAHandler::BufferedEvent CZKTZYNTRAHandler::GetBufferedEvent(int index) {
  CCriticalSectionLock lock(m_lock);
  if (index < 0 || index >= kEventBufferSize) return {};
  return m_events[index];
}

}  // namespace vlCommonClasses
