/*
 * Runs a worker thread that takes heap-allocated messages from other threads and executes them one
 * at a time. PostThreadMsg admits or refuses each message under m_queueLock, gives it a nonzero id
 * and inserts it by priority; it signals the wake event only when the queue goes from empty to one
 * entry. Run waits on that event and then drains the queue through ProcessMessages, which executes
 * each message outside the lock and deletes it afterwards. CZKTTimerThread keeps a list sorted by
 * due tick under m_timerLock. Its Wait sleeps until the first due time, and its ProcessMessages
 * moves due timers into the queue as urgent messages.
 */
#include "queue_threads/ZKTThread.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

#include "common/Clock.h"
#include "loggfunc/loggfunc.h"

namespace vlCommonClasses {

namespace {

// Falls back to the raw mangled name when demangling fails; the demangled copy comes from malloc
// and must be released with free.
std::string ClassName(const CZKTThreadMessage& message) {
  const char* raw = typeid(message).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : raw;
  std::free(demangled);
  return name;
}

}  // namespace

void CZKTThreadMessage::Execute(CZKTThread* thread) { thread->OnThreadMessage(this); }

CZKTThread::CZKTThread() = default;

CZKTThread::~CZKTThread() {
  CCriticalSectionLock lock(m_queueLock);
  for (Entry& e : m_queue) delete e.message;
  m_queue.clear();
  m_queueSize = 0;
}

// Zero is skipped on wrap because callers take an id of 0 to mean refused; after 0xFFFFFFFF the
// next id is 1.
uint32_t CZKTThread::NextIdLocked() {
  ++m_idCounter;
  if (m_idCounter == 0) m_idCounter = 1;
  return m_idCounter;
}

void CZKTThread::SetIdCounter(uint32_t value) {
  CCriticalSectionLock lock(m_queueLock);
  m_idCounter = value;
}

bool CZKTThread::CanAccept(CZKTThreadMessage* message, uint32_t priority, bool* receivedService) {
  // Received-service messages are capped by cumulative quotas. With the defaults, priority 400 and
  // above is refused once 10 are queued, 300 at 12, and 200 at 13.
  if (dynamic_cast<CZKTRecHandlerHelperBaseThreadMessage*>(message)) {
    unsigned limit;
    if (priority >= 400)
      limit = m_serviceQuota;
    else if (priority == 300)
      limit = m_serviceQuota + m_serviceQuota300;
    else if (priority == 200)
      limit = m_serviceQuota + m_serviceQuota300 + m_serviceQuota200;
    else
      limit = 0;  // any other priority is always admitted
    if (limit != 0 && m_receivedServices >= limit) return false;
    *receivedService = true;
    return true;
  }
  // Ordinary messages below priority 200 are always admitted. Otherwise only entries that are
  // neither urgent nor received services count against m_ordinaryLimit.
  if (priority < 200) return true;
  return m_queueSize - m_urgent - m_receivedServices < m_ordinaryLimit;
}

bool CZKTThread::InsertLocked(CZKTThreadMessage* message, bool urgent, bool receivedService) {
  // Behind every message of the same or a more urgent priority, so one
  // priority runs in acceptance order whatever the ids say after a wrap.
  auto it = m_queue.end();
  // Scans backwards so the common case of equal or higher numbers costs little. Example: with
  // priorities 100,200,200,300 queued, a new 200 lands between the second 200 and the 300.
  while (it != m_queue.begin()) {
    auto prev = std::prev(it);
    if (prev->message->m_priority <= message->m_priority) break;
    it = prev;
  }
  m_queue.insert(it, Entry{message, urgent, receivedService});
  if (urgent) ++m_urgent;
  if (receivedService) ++m_receivedServices;
  // Only this transition returns true, because the worker drains the whole queue after each wake
  // and one signal per empty-to-busy change suffices.
  return ++m_queueSize == 1;
}

uint32_t CZKTThread::PostThreadMsg(CZKTThreadMessage* message, bool urgent, uint32_t priority) {
  if (!message) return 0;
  bool wasEmpty = false;
  uint32_t id = 0;
  {
    CCriticalSectionLock lock(m_queueLock);
    bool receivedService = false;
    // Urgent messages bypass admission limits; after RequestStop every message is refused.
    if (!m_stop.load() && (urgent || CanAccept(message, priority, &receivedService))) {
      message->m_priority = priority;
      message->m_id = id = NextIdLocked();
      wasEmpty = InsertLocked(message, urgent, receivedService);
    }
  }
  // An id of 0 means the message was not queued, so ownership stays here and the message is
  // deleted.
  if (id == 0) {
    delete message;
    return 0;
  }
  if (wasEmpty) Signal();
  return id;
}

void CZKTThread::OnThreadMessage(CZKTThreadMessage* message) {
  QVN_LOG(kLogError, 0, "Unhandled thread message received (%s)", ClassName(*message).c_str());
}

void CZKTThread::Run() {
  OnThreadStart();
  // ProcessMessages returns true per message, so the inner loop empties the queue before the next
  // Wait; RequestStop's Signal wakes this Wait so the stop flag is rechecked.
  while (!m_stop.load()) {
    Wait();
    while (ProcessMessages()) {
    }
  }
  OnThreadStop();
}

void CZKTThread::RequestStop() {
  m_stop.store(true);
  Signal();
}

void CZKTThread::Signal() { m_wake.Set(); }

void CZKTThread::Wait() { m_wake.Wait(); }

void CZKTThread::WaitFor(uint32_t milliseconds) { m_wake.Wait(milliseconds); }

void CZKTThread::RequestInit() {
  m_initRequest.store(true);
  Signal();
}

bool CZKTThread::ProcessMessages() {
  // A pending init request is consumed before any message, so OnInit runs on the worker thread and
  // its result sets m_ready.
  if (m_initRequest.exchange(false)) m_ready.store(OnInit());
  std::unique_ptr<CZKTThreadMessage> message;
  {
    CCriticalSectionLock lock(m_queueLock);
    if (m_queue.empty()) return false;
    Entry e = m_queue.front();
    m_queue.pop_front();
    --m_queueSize;
    if (e.receivedService) --m_receivedServices;
    if (e.urgent) --m_urgent;
    // The lock is released before Execute, so a handler may post to this same thread without
    // deadlock; the unique_ptr deletes the message after it runs.
    message.reset(e.message);
  }
  message->Execute(this);
  return true;
}

CZKTTimerThread::CZKTTimerThread() = default;

CZKTTimerThread::~CZKTTimerThread() {
  CCriticalSectionLock lock(m_timerLock);
  for (Timer& t : m_timers) delete t.message;
  m_timers.clear();
  m_timerCount = 0;
}

uint32_t CZKTTimerThread::StartTimer(CZKTThreadMessage* message, uint32_t delay,
                                     uint32_t priority) {
  if (!message) return 0;
  bool first = false;
  uint32_t id = 0;
  {
    CCriticalSectionLock lock(m_timerLock);
    // Lock order is m_timerLock then m_queueLock, the same as in ProcessMessages below.
    if (m_timerCount < m_timerLimit && delay < 0x80000000u) {
      {
        CCriticalSectionLock queueLock(m_queueLock);
        id = NextIdLocked();
      }
      message->m_priority = priority;
      message->m_id = id;
      uint32_t due = GetElapsedTick() + delay;
      // Behind every timer that is not due later, so equal due times keep
      // their start order.
      auto it = m_timers.end();
      while (it != m_timers.begin()) {
        auto prev = std::prev(it);
        if (TickDiff(prev->due, due) <= 0) break;
        it = prev;
      }
      auto inserted = m_timers.insert(it, Timer{due, message});
      // A new earliest timer shortens the worker's pending time-out, so only then is the worker
      // woken.
      first = inserted == m_timers.begin();
      ++m_timerCount;
    }
  }
  if (id == 0) {
    delete message;
    return 0;
  }
  if (first) Signal();  // the waiting thread recomputes its time-out
  return id;
}

void CZKTTimerThread::Wait() {
  int32_t wait;
  {
    CCriticalSectionLock lock(m_timerLock);
    if (m_timers.empty()) {
      wait = -1;
    } else {
      wait = TickDiff(m_timers.front().due, GetElapsedTick());
      // A due timer returns at once so Run proceeds to ProcessMessages; an empty list gives -1, an
      // unbounded wait.
      if (wait <= 0) return;
    }
  }
  if (wait < 0)
    CZKTThread::Wait();
  else
    WaitFor(static_cast<uint32_t>(wait));
}

bool CZKTTimerThread::ProcessMessages() {
  {
    CCriticalSectionLock lock(m_timerLock);
    uint32_t now = GetElapsedTick();
    while (!m_timers.empty() && TickDiff(m_timers.front().due, now) <= 0) {
      CZKTThreadMessage* message = m_timers.front().message;
      m_timers.pop_front();
      --m_timerCount;
      CCriticalSectionLock queueLock(m_queueLock);
      // Fired timers enter as urgent, not as received services, so they skip admission and do not
      // count against either limit.
      InsertLocked(message, true, false);
    }
  }
  return CZKTThread::ProcessMessages();
}

}  // namespace vlCommonClasses
