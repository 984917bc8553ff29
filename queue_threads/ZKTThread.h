#pragma once
// Worker threads with a message queue. Other threads post messages; the worker
// runs them one at a time in priority order. Admission limits keep a flood of
// ordinary messages or of received service requests from filling memory, and
// the timer thread adds one-shot timers whose messages enter the queue as
// urgent messages once their delay has passed.
#include <atomic>
#include <cstdint>
#include <list>

#include "common/CriticalSection.h"
#include "common/Event.h"
#include "common/Thread.h"

namespace vlCommonClasses {

class CZKTThread;
class CZKTTimerThread;

// The base of every queued message. A posted message belongs to the thread:
// the thread deletes it once it has run, when it is refused, or when the
// thread is destroyed with the message still waiting.
class CZKTThreadMessage {
 public:
  CZKTThreadMessage() = default;
  virtual ~CZKTThreadMessage() = default;
  CZKTThreadMessage(const CZKTThreadMessage&) = delete;
  CZKTThreadMessage& operator=(const CZKTThreadMessage&) = delete;

  // Runs on the worker thread. The default passes the message to the thread's
  // OnThreadMessage.
  virtual void Execute(CZKTThread* thread);

  // 0 until the message is queued.
  uint32_t GetId() const { return m_id; }
  uint32_t GetPriority() const { return m_priority; }

 private:
  friend class CZKTThread;
  friend class CZKTTimerThread;
  uint32_t m_id = 0;
  uint32_t m_priority = 0;
};

// The base of the messages that carry a received service to its handler's
// thread. It adds nothing; the queue recognises such messages by their type
// and admits them by their own quotas.
class CZKTRecHandlerHelperBaseThreadMessage : public CZKTThreadMessage {};

// A target that takes messages. The result is the message id, or 0 when the
// message was refused (and already deleted).
class IZKTPostThreadMsg {
 public:
  virtual ~IZKTPostThreadMsg() = default;
  virtual uint32_t PostThreadMsg(CZKTThreadMessage* message, bool urgent, uint32_t priority) = 0;
};

class CZKTThread : public CThread, public IZKTPostThreadMsg {
 public:
  CZKTThread();
  // Deletes every message still queued. It does not stop the thread: the
  // owner stops it first.
  ~CZKTThread() override;

  uint32_t PostThreadMsg(CZKTThreadMessage* message, bool urgent, uint32_t priority) override;

  // The default handler of messages that do not run themselves.
  virtual void OnThreadMessage(CZKTThreadMessage* message);

 protected:
  void Run() override;
  void RequestStop() override;
  virtual void OnThreadStart() {}
  virtual void OnThreadStop() {}
  virtual bool OnInit() { return true; }
  virtual void Signal();
  virtual void Wait();
  // Runs at most one message; false when the queue was empty.
  virtual bool ProcessMessages();

  // Waits on the wake event for at most `milliseconds`.
  void WaitFor(uint32_t milliseconds);
  bool IsStopRequested() const { return m_stop.load(); }
  // Asks the worker to run OnInit before its next message.
  void RequestInit();
  bool IsReady() const { return m_ready.load(); }
  // Sets the id counter, so a test can take it to its wrap.
  void SetIdCounter(uint32_t value);

  // The next id (never 0). The caller holds the queue lock.
  uint32_t NextIdLocked();
  // Puts an accepted message at its place by priority. The caller holds the
  // queue lock. True when the queue was empty before.
  bool InsertLocked(CZKTThreadMessage* message, bool urgent, bool receivedService);

  CCriticalSection m_queueLock;

 private:
  struct Entry {
    CZKTThreadMessage* message;
    bool urgent;
    bool receivedService;  // counted among the received-service messages
  };
  // Admission of a non-urgent message; counts an admitted received service.
  bool CanAccept(CZKTThreadMessage* message, uint32_t priority, bool* receivedService);

  std::list<Entry> m_queue;
  unsigned m_queueSize = 0;
  unsigned m_ordinaryLimit = 100;
  uint32_t m_idCounter = 0;
  unsigned m_receivedServices = 0;
  unsigned m_urgent = 0;
  unsigned m_serviceQuota = 10;       // received services at priority 400 and above
  unsigned m_serviceQuota300 = 2;     // further ones at priority 300
  unsigned m_serviceQuota200 = 1;     // and at priority 200
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_ready{true};
  std::atomic<bool> m_initRequest{false};
  CEvent m_wake{false, false};
};

class CZKTTimerThread : public CZKTThread {
 public:
  CZKTTimerThread();
  // Deletes the messages of timers that never fired.
  ~CZKTTimerThread() override;

  // The message enters the queue as an urgent message once `delay` ms have
  // passed. 0 (message deleted) when 100 timers are pending or the delay
  // reaches 2^31 ms, which the 32-bit due times cannot express. A started
  // timer cannot be cancelled.
  uint32_t StartTimer(CZKTThreadMessage* message, uint32_t delay, uint32_t priority);

 protected:
  void Wait() override;
  bool ProcessMessages() override;

  CCriticalSection m_timerLock;

 private:
  struct Timer {
    uint32_t due;
    CZKTThreadMessage* message;
  };
  std::list<Timer> m_timers;
  unsigned m_timerCount = 0;
  unsigned m_timerLimit = 100;
};

}  // namespace vlCommonClasses
