#pragma once
// An event as the rest of the system knows it (manual or auto reset, waits with
// Win32-style results), on the platform's eventfd events.
#include <cstdint>
#include <memory>

#include "platform/event.h"

namespace vlCommonClasses {

constexpr uint32_t kWaitObject0 = 0;
constexpr uint32_t kWaitTimeout = 258;
constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;
constexpr uint32_t kInfinite = 0xFFFFFFFFu;

class CEvent {
 public:
  CEvent(bool manualReset = true, bool initiallySignalled = false);
  virtual ~CEvent();
  CEvent(const CEvent&) = delete;
  CEvent& operator=(const CEvent&) = delete;

  bool Set();
  bool Reset();
  // Waits without a time-out; kWaitObject0 or kWaitFailed.
  uint32_t Wait();
  // True unless the wait timed out (a failed wait also gives true).
  bool Wait(uint32_t milliseconds);
  // Index of the first signalled event (kWaitObject0 + i), or kWaitTimeout,
  // or kWaitFailed. With waitAll, kWaitObject0 once every event is signalled.
  static uint32_t WaitMultiple(int count, CEvent* const* events, bool waitAll,
                               uint32_t milliseconds);
  qvn::platform::Event* Platform() { return m_event.get(); }

 private:
  std::unique_ptr<qvn::platform::Event> m_event;
};

}  // namespace vlCommonClasses
