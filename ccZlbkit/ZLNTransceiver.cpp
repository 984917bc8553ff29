#include "ccZlbkit/ZLNTransceiver.h"

#include <cstring>

#include "common/Clock.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "loggfunc/loggfunc.h"
#include "zlb_util/zfw_msgdoc.h"

namespace vlCommonClasses {

namespace {

int IsMessageDocument(const char* body, uint32_t length) {
  return ZFWcheckMessageDoc(body, static_cast<int32_t>(length));
}

}  // namespace

CZLNTransceiver::CZLNTransceiver(const std::string& applicationName)
    : CZlnBlockHandler(applicationName) {
  SetBodyCheck(&IsMessageDocument);
}

CZLNTransceiver::~CZLNTransceiver() {
  CCriticalSectionLock lock(m_queueLock);
  for (Entry& e : m_incoming) delete e.block;
  for (Entry& e : m_answers) delete e.block;
  m_incoming.clear();
  m_answers.clear();
}

void CZLNTransceiver::OnData(CZlnBlock* block, bool& deleteBlock) {
  // Answers to our own messages end deliveries that callers wait for: they
  // are taken while new requests are refused, but only up to the allowance,
  // since the content type is the sender's word.
  if (IsRefusing()) {
    if (block->GetContentType() != kZfwDocResponseType) return;
    CCriticalSectionLock lock(m_queueLock);
    if (m_received >= kReceivedCap) return;
    block->SetTakenAsAnswer();
  }
  deleteBlock = false;
  PushIncoming(block, kReceived);
}

void CZLNTransceiver::OnBlockFailed(CZlnBlock* block, bool& deleteBlock) {
  deleteBlock = false;
  PushIncoming(block, kFailed);
}

void CZLNTransceiver::OnBlockDelivered(CZlnBlock* block, bool& deleteBlock) {
  deleteBlock = false;
  PushIncoming(block, kDelivered);
}

void CZLNTransceiver::PushIncoming(CZlnBlock* block, int kind) {
  CCriticalSectionLock lock(m_queueLock);
  const bool answer = kind != kReceived || block->GetContentType() == kZfwDocResponseType;
  (answer ? m_answers : m_incoming).push_back(Entry{block, kind});
  if (kind == kReceived && ++m_received >= kReceivedCap) SetRefuseAll(true);
  // Requests fill the queue; answers and outcomes, bounded by our own sends,
  // never make it refuse the requests of others.
  if (m_incoming.size() >= kQueueLimit && !IsRefusing()) {
    QVN_LOG(kLogDebug, kLogMaskGeneral, "Incoming ZLN queue full! (Max %u)", kQueueLimit);
    SetRefuse(true);
  }
  m_wake.Set();
}

size_t CZLNTransceiver::GetIncomingCount() {
  CCriticalSectionLock lock(m_queueLock);
  return m_incoming.size() + m_answers.size();
}

bool CZLNTransceiver::PopIncoming(CZlnBlock*& block, std::string& text, int& kind) {
  FireDueTimer();
  // The wait ends on a clock adjustment too, also one that came after the
  // time-out was worked out from the clock and before the wait began: that
  // time-out still counts from before the adjustment, so the next pass works
  // it out again instead of waiting it out from the new time.
  qvn::platform::WaitAny(std::vector<qvn::platform::WaitItem>{{m_wake.Platform(), -1},
                                                             {nullptr, qvn::platform::ClockWakeFd()}},
                         static_cast<int>(WaitTime()));
  {
    CCriticalSectionLock lock(m_queueLock);
    std::deque<Entry>& from = !m_answers.empty() ? m_answers : m_incoming;
    if (from.empty()) return false;
    Entry e = from.front();
    from.pop_front();
    if (e.kind == kReceived && --m_received < kReceivedCap) SetRefuseAll(false);
    if (IsRefusing() && m_incoming.size() < kQueueLimit) SetRefuse(false);
    if (!m_incoming.empty() || !m_answers.empty()) m_wake.Set();
    block = e.block;
    kind = e.kind;
  }
  text = block->Data().GetString();
  block->Data().Clear();
  return true;
}

uint32_t CZLNTransceiver::WaitTime() {
  CCriticalSectionLock lock(m_timerLock);
  if (m_timers.empty()) return kIdleWaitMs;
  const int32_t left = TickDiff(m_timers.front().due, GetElapsedTick());
  return left < 1 ? 1 : static_cast<uint32_t>(left);
}

unsigned CZLNTransceiver::AddTimer(IZlbkitTimerHandler* handler, uint32_t delayMs,
                                   uint32_t value, uint32_t type) {
  CCriticalSectionLock lock(m_timerLock);
  if (++m_lastTimerId == 0) ++m_lastTimerId;
  const Timer timer{handler, m_lastTimerId, value, type, GetElapsedTick() + delayMs};
  auto at = m_timers.begin();
  while (at != m_timers.end() && TickDiff(at->due, timer.due) <= 0) ++at;
  const bool first = at == m_timers.begin();
  m_timers.insert(at, timer);
  if (first) m_wake.Set();
  return timer.id;
}

bool CZLNTransceiver::CancelTimer(unsigned timerId) {
  if (timerId == 0) return false;
  CCriticalSectionLock lock(m_timerLock);
  for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
    if (it->id == timerId) {
      m_timers.erase(it);
      return true;
    }
  }
  return false;
}

size_t CZLNTransceiver::GetTimerCount() {
  CCriticalSectionLock lock(m_timerLock);
  return m_timers.size();
}

void CZLNTransceiver::FireDueTimer() {
  Timer timer{};
  {
    CCriticalSectionLock lock(m_timerLock);
    if (m_timers.empty() || TickDiff(GetElapsedTick(), m_timers.front().due) < 0) return;
    timer = m_timers.front();
    m_timers.pop_front();
  }
  // Outside the lock: a handler may add or cancel timers.
  if (timer.handler) timer.handler->OnTimer(timer.id, timer.value, timer.type);
}

unsigned CZLNTransceiver::SendBlock(CZlnBlock* block, const std::string& text) {
  CSocketCommunication* comm = GetCommunication();
  if (!block || !comm) return 0;
  block->Data().SetString(text);
  block->SetHandler(this);
  return comm->SendVia(block);
}

void CZLNTransceiver::RaiseWake() {
  RaiseWakeFlag();
  SignalWake();
}

}  // namespace vlCommonClasses
