#pragma once
// Sending to the management service: one payload as a distribution with one
// destination, each device's messages in a queue of their own, in the order
// they were made, and a budget that decides what goes out, what waits and
// which received request is refused.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ccZlbkit/Distribution/DistributionList.h"
#include "zml_data/ZMLData.h"

namespace vlCommonClasses {

class CZKTDistribution;

// The management service; every message of a device handler goes there.
constexpr const char* kManagementServiceAddress = "127.0.0.1/ZivOrodoroDov:10138";

// Hands one distribution to the messaging handler: its id, 0 when refused.
// The call must not keep the caller's reference.
using DistributionSink = std::function<uint32_t(CZKTDistribution*)>;

// ---- The budget

// What is asked of the budget.
enum class QvsAsk {
  kMessage,  // the head of a queue: may it be handed to the distribution list?
  kReport,   // a progress report, which no queue keeps: handed over now or not at all
  kRequest,  // a received request: may it be handled?
};

// What the budget decides from: the state of the sender and of the queue
// the question is about.
struct QvsLoad {
  bool attached = false;     // a sink is attached
  bool held = false;         // a hold is on (what is made waits)
  size_t ahead = 0;          // messages before it in its queue
  size_t queued = 0;         // the queue's messages with its device's requests still open
  size_t allQueued = 0;      // the same for every queue
  size_t listFree = 0;       // free places of the distribution list
};

enum class QvsVerdict {
  kHandOver,  // to the distribution list (a request: handled)
  kWait,      // in its queue, until what it waits for ends
  kPassOver,  // dropped without a word beyond DEBUG: the next report tells as much
  kRefuse,    // not taken, with an ERROR line (a request: answered 320)
};

struct QvsDecision {
  QvsVerdict verdict;
  const char* why;  // for kWait, kPassOver and kRefuse
};

// Every number that decides what goes out, and the one function that
// decides. A device's Login, Logout, values and answers are never refused
// once made: they wait in the device's queue. Room for them is kept by
// refusing received requests (320, "try again") while their device's queue
// or all queues together hold too much, counted from a request's admission
// until its last result is in its queue; and by handing progress reports
// over only while the list has plenty of room.
struct CQvsBudget {
  // Places of the distribution list for messages of the sender's priority.
  static constexpr size_t kListPlaces = CDistributionList::kAdmissionLimit;
  // A progress report goes only while at least this many of the list's
  // places are free: the heads of the queues always find one.
  static constexpr size_t kKeptFromReports = 50;
  // A request is refused once its device's queue, with the device's requests
  // still open, holds this many: what one device's order cannot carry.
  static constexpr size_t kDeviceQueued = 32;
  // ... or once every queue together holds this many.
  static constexpr size_t kAllQueued = 256;
  // A queue never holds more than this; a message past it (only a flood of
  // the program's own statuses could make one) is refused.
  static constexpr size_t kQueueLimit = kAllQueued;

  static_assert(kKeptFromReports < kListPlaces,
                "progress reports leave the queues' heads room in the list");
  static_assert(kDeviceQueued <= kAllQueued, "one device never holds all the room");
  static_assert(kAllQueued <= kQueueLimit,
                "admission refuses requests before any queue refuses a message");
  static_assert(kListPlaces <= CDistributionList::kAdmissionLimit,
                "the list admits every head the budget hands over");

  static QvsDecision Decide(QvsAsk ask, const QvsLoad& load);
};

// ---- Sending

// How one message is sent (CQvsSender::Send).
struct QvsSendOptions {
  // A device's login state (a Login or Logout), naming the device. It is sent
  // again, in its place at the head of its queue, whenever its delivery
  // fails, until it is delivered or a later login state of the device
  // replaces it. A later one replaces one still waiting unsent at the end of
  // the queue; a Logout cancels a Login that never went out, with it.
  std::string loginOf;
  bool logout = false;
  // An event that a later equal one outdates (a status): a message of the
  // queue with the same text still waiting unsent is dropped for this one.
  std::string sameAs;
  // A report whose order does not matter (a progress percentage, outdated
  // by the next): kept in no queue, on a correlation key of its own, passed
  // over while the list is busy (CQvsBudget::kKeptFromReports).
  bool unordered = false;
  // Told once whether the message was delivered (any answer of the service)
  // or given up; on the thread that learnt it, with the distribution list's
  // lock held, so it may send and answer but must not wait.
  std::function<void(bool delivered)> onOutcome;
};

// The queues of a sender (defined with it); shared with its distributions,
// whose outcomes may come after the sender has gone.
class CQvsQueues;

// A received request's room in its device's queue, from its admission until
// its last result is in the queue (or it fails). Move-only; released at the
// latest when it dies.
class CQvsAdmission {
 public:
  CQvsAdmission() = default;
  ~CQvsAdmission() { Release(); }
  CQvsAdmission(CQvsAdmission&& other) noexcept;
  CQvsAdmission& operator=(CQvsAdmission&& other) noexcept;
  CQvsAdmission(const CQvsAdmission&) = delete;
  CQvsAdmission& operator=(const CQvsAdmission&) = delete;

  bool Admitted() const { return m_why == nullptr; }
  // Why it was refused; nullptr when admitted.
  const char* Why() const { return m_why; }
  void Release();

 private:
  friend class CQvsQueues;
  std::shared_ptr<CQvsQueues> m_queues;  // while it holds room
  std::string m_device;
  const char* m_why = nullptr;
};

// Sends payloads to the management service as distributions with one
// destination, each origin user's (device's) in a queue of its own, the
// program's own statuses in one more. Only the head of each queue is handed
// to the distribution list; the next goes once the service has answered it
// or its delivery was given up, so a device's messages arrive in the order
// they were made (its correlation key keeps the list from overtaking too)
// while other devices' go alongside. A message is in its queue from the
// moment it is made, so no message is refused for room: received requests
// are (Admit). Any thread may send at once; detaching waits for hand-overs
// under way, so once Detach returns nothing reaches the messaging handler.
//
// Messages may be held back: while a hold (CQvsHold) is on or no sink is
// attached yet after a hold, they wait in their queues and go once the last
// hold is released with a sink attached. A program holds from its start-up
// until its messaging runs as configured.
class CQvsSender {
  friend class CQvsHold;

 public:
  // After this many tries of a login state, one ERROR line says it has not
  // arrived; it is still sent again until it does.
  static constexpr int kRedeliveries = 5;
  static constexpr uint32_t kRedeliveryDelayMs = 2000;
  // How long a reserved place at the head of its queue may wait to be
  // filled. What fills one comes right after the message before it ended,
  // so only a place its owner forgot waits this long; as long as the
  // distribution list waits for a reply, it stops no device for good.
  static constexpr uint32_t kPlaceBoundMs = 15000;

  explicit CQvsSender(std::string address = kManagementServiceAddress,
                      uint32_t redeliveryDelayMs = kRedeliveryDelayMs,
                      uint32_t placeBoundMs = kPlaceBoundMs);
  ~CQvsSender();
  CQvsSender(const CQvsSender&) = delete;
  CQvsSender& operator=(const CQvsSender&) = delete;

  // With no hold on, hands over the heads of the queues.
  void Attach(DistributionSink sink);
  // Waits until every queue is empty and nothing is under way, at most
  // `boundMs`; false when some were left.
  bool Drain(uint32_t boundMs);
  // Lets go of the messaging: what still waits is dropped, each with an
  // ERROR line, and its outcome told as given up; later sends are refused.
  void Detach();

  // Builds the distribution (origin user when not empty, the call id of the
  // user's key, the Acceptance event when asked for, every other setting its
  // default) and puts it at the end of its queue, or hands a report over.
  // False, with an ERROR line naming the message and why, only when nothing
  // is attached or held (or a queue is at its limit).
  bool Send(const CZMLData& payload, const std::string& originUser, bool acceptanceWanted,
            const QvsSendOptions& options = {});

  // A place at the end of the origin user's queue for a message whose
  // content is known later (an answer that waits for the message before
  // it): the queue waits at it until it is filled or cancelled, but once it
  // is the head for no longer than the place bound; then it is given up,
  // with an ERROR line, and what waits behind it goes. A message filled into
  // a place given up goes at the end of its queue. Its handle, 0 when
  // nothing is attached or held.
  uint64_t Reserve(const std::string& originUser);
  void Fill(const std::string& originUser, uint64_t place, const CZMLData& payload,
            bool acceptanceWanted);
  void Cancel(const std::string& originUser, uint64_t place);

  // A received request for the device (its messages' origin user), as the
  // budget decides.
  CQvsAdmission Admit(const std::string& device);

  const std::string& GetAddress() const { return m_address; }
  // Messages in every queue (waiting, under way or reserved).
  size_t QueuedCount() const;

  // How many more distributions the messaging can take now (the free places
  // of its list); without it the list is taken to have room.
  void SetRoom(std::function<size_t()> freePlaces);

 private:
  // Only through CQvsHold, so that every hold ends.
  void Hold();
  void Release();

  std::string m_address;
  std::shared_ptr<CQvsQueues> m_queues;
};

// A hold on a sender for as long as it lives, or until Release: what is sent
// meanwhile waits in its queue. Detach ends every hold at once.
class CQvsHold {
 public:
  explicit CQvsHold(CQvsSender& sender) : m_sender(&sender) { sender.Hold(); }
  ~CQvsHold() { Release(); }
  CQvsHold(const CQvsHold&) = delete;
  CQvsHold& operator=(const CQvsHold&) = delete;

  // Ends the hold early; what it kept back goes now.
  void Release() {
    if (m_sender) m_sender->Release();
    m_sender = nullptr;
  }

 private:
  CQvsSender* m_sender;
};

}  // namespace vlCommonClasses
