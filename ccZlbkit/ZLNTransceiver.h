#pragma once
// The program's ZLN receiver. On the socket thread it only queues: received
// requests and the outcomes of sent blocks go to its incoming queue, which the
// ZFW handler thread empties. It also keeps the timers of the messaging
// layer, which fire on that thread too, so received services, delivery
// outcomes and timer callbacks run one at a time.
#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <string>

#include "ccSocket/ZlnBlock.h"
#include "common/CriticalSection.h"
#include "common/Event.h"

namespace vlCommonClasses {

class IZlbkitTimerHandler {
 public:
  virtual ~IZlbkitTimerHandler() = default;
  virtual void OnTimer(unsigned timerId, uint32_t value, uint32_t type) = 0;
};

class CZLNTransceiver : public CZlnBlockHandler {
 public:
  enum Kind : int { kReceived = 0, kDelivered = 1, kFailed = 2 };
  static constexpr unsigned kQueueLimit = 100;
  // Answers to our own messages taken beyond the limit while requests are
  // refused: at most one per distribution that can be under way (the
  // distribution list admits no more), so an answer a distribution waits for
  // is not lost to a full queue, and no sender can fill memory by labelling
  // its frames as answers.
  static constexpr unsigned kAnswerAllowance = 112;
  // Received entries held at most; past it every request is refused with 301.
  static constexpr unsigned kReceivedCap = kQueueLimit + kAnswerAllowance;
  static constexpr uint32_t kIdleWaitMs = 1000000;

  // Every request it takes carries a message document: a body that is none
  // (one enciphered with another key, say) is refused at the ZLN level.
  explicit CZLNTransceiver(const std::string& applicationName = "");
  ~CZLNTransceiver() override;

  // Socket thread: queue the block (clearing deleteBlock) or leave it to the
  // caller. While the queue refuses, only frames typed as answers to our own
  // messages are still taken, up to kReceivedCap received entries.
  void OnData(CZlnBlock* block, bool& deleteBlock) override;
  void OnBlockFailed(CZlnBlock* block, bool& deleteBlock) override;
  void OnBlockDelivered(CZlnBlock* block, bool& deleteBlock) override;

  void PushIncoming(CZlnBlock* block, int kind);
  // ZFW handler thread: fires one due timer, waits for an entry or the next
  // timer, and takes the first entry (its data moved into text). False when
  // there was none. Answers to our own messages and delivery outcomes are
  // taken before received requests (each class in its order of arrival):
  // they end deliveries that hold a place in the distribution list and take
  // little work, so they never wait behind requests that came after them.
  bool PopIncoming(CZlnBlock*& block, std::string& text, int& kind);
  size_t GetIncomingCount();

  // The id of the new timer (ids start at 1).
  unsigned AddTimer(IZlbkitTimerHandler* handler, uint32_t delayMs, uint32_t value,
                    uint32_t type);
  bool CancelTimer(unsigned timerId);
  size_t GetTimerCount();

  // Sends the block with the text as its data; its id, 0 when nothing was
  // queued (the caller keeps the block then).
  unsigned SendBlock(CZlnBlock* block, const std::string& text);

  // The handler thread's wake-up request: the flag and the event. A stop
  // raises the flag before its own stop flag and sets the event after it.
  void RaiseWake();
  void RaiseWakeFlag() { m_wakeRequested = true; }
  void SignalWake() { m_wake.Set(); }
  bool TakeWake() { return m_wakeRequested.exchange(false); }

 private:
  struct Entry {
    CZlnBlock* block;
    int kind;
  };
  struct Timer {
    IZlbkitTimerHandler* handler;
    unsigned id;
    uint32_t value;
    uint32_t type;
    uint32_t due;
  };

  void FireDueTimer();
  uint32_t WaitTime();

  CCriticalSection m_queueLock;
  // Received requests, which count against kQueueLimit, and the delivery
  // outcomes and received frames typed as answers, which do not.
  std::deque<Entry> m_incoming;
  std::deque<Entry> m_answers;
  unsigned m_received = 0;  // entries of kind kReceived in both queues
  CEvent m_wake{false, false};
  CCriticalSection m_timerLock;
  std::list<Timer> m_timers;
  unsigned m_lastTimerId = 0;
  std::atomic<bool> m_wakeRequested{false};
};

}  // namespace vlCommonClasses
