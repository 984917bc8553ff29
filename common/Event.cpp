/*
 * Wraps a platform event in a Win32-style interface. Both Wait overloads call WaitMultiple with
 * the event alone. WaitMultiple checks every event, converts the time-out and maps the platform
 * result to kWaitObject0 plus an index, kWaitTimeout or kWaitFailed.
 */
#include "common/Event.h"

#include <vector>

namespace vlCommonClasses {

namespace {
int ToTimeout(uint32_t ms) {
  if (ms == kInfinite) return qvn::platform::kWaitInfinite;
  // Finite time-outs above INT_MAX are cut to INT_MAX: 0xFFFFFFFE becomes 0x7FFFFFFF ms. Only
  // kInfinite means waiting forever.
  return ms > 0x7fffffffu ? 0x7fffffff : static_cast<int>(ms);
}
}  // namespace

CEvent::CEvent(bool manualReset, bool initiallySignalled)
    : m_event(std::make_unique<qvn::platform::Event>(manualReset, initiallySignalled)) {}

CEvent::~CEvent() = default;

bool CEvent::Set() { return m_event->Valid() && m_event->Set(); }
bool CEvent::Reset() { return m_event->Valid() && m_event->Reset(); }

uint32_t CEvent::Wait() {
  CEvent* self = this;
  return WaitMultiple(1, &self, false, kInfinite);
}

bool CEvent::Wait(uint32_t milliseconds) {
  CEvent* self = this;
  return WaitMultiple(1, &self, false, milliseconds) != kWaitTimeout;
}

uint32_t CEvent::WaitMultiple(int count, CEvent* const* events, bool waitAll,
                              uint32_t milliseconds) {
  if (count <= 0 || !events) return kWaitFailed;
  std::vector<qvn::platform::Event*> list;
  for (int i = 0; i < count; ++i) {
    // One null or invalid event fails the whole call before anything is waited on.
    if (!events[i] || !events[i]->m_event->Valid()) return kWaitFailed;
    list.push_back(events[i]->m_event.get());
  }
  int r = waitAll ? qvn::platform::WaitAll(list, ToTimeout(milliseconds))
                  : qvn::platform::WaitAny(list, ToTimeout(milliseconds));
  if (r == qvn::platform::kWaitTimeout) return kWaitTimeout;
  if (r < 0) return kWaitFailed;
  return kWaitObject0 + static_cast<uint32_t>(r);
}

}  // namespace vlCommonClasses
