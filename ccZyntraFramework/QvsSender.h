#pragma once
// Sending to the management service: one payload as a distribution with one
// destination, held back while the program's messaging is not ready or a
// request is being answered, and sent again when its delivery fails.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "zml_data/ZMLData.h"

namespace vlCommonClasses {

class CZKTDistribution;

// The management service; every message of a device handler goes there.
constexpr const char* kManagementServiceAddress = "127.0.0.1/ZivOrodoroDov:10138";

// Hands one distribution to the messaging handler: its id, 0 when refused.
// The call must not keep the caller's reference.
using DistributionSink = std::function<uint32_t(CZKTDistribution*)>;

// How one message is sent (CQvsSender::Send).
struct QvsSendOptions {
  // What the message is about, such as a device's login state. A message
  // with a topic ends the redelivery of an earlier one of the same topic.
  std::string topic;
  // Sent again when its delivery fails, until a later message of its topic
  // is sent (a device's Login, which its Logout or a newer Login replaces).
  bool redeliver = false;
  // Goes out before the messages held back (see Hold), once a sink is there:
  // the answer to a request that is being handled.
  bool ahead = false;
  // A report whose order does not matter (a progress percentage, outdated
  // by the next): on a correlation key of its own, so it never waits for
  // the messages before it, nor they for it; passed over while the send
  // queue is busy (CQvsSender::kRoomKeptFromReports).
  bool unordered = false;
};

// Sends payloads to the management service as distributions with one
// destination. The messages of one origin user (a device) share a correlation
// key, which takes one message at a time until the service has answered it:
// they arrive in the order they were sent, while those of other users go
// alongside. Any thread may send at once; attaching and detaching the sink
// waits for sends under way, so once Detach returns nothing reaches the
// messaging handler any more.
//
// Messages may be held back: while a hold (CQvsHold) is on or no sink is
// attached yet after a hold, they are kept in order and handed over when the
// last hold is released with a sink attached. A program holds from its
// start-up until its messaging runs as configured, so nothing goes out before
// it can go the way it should (straight to the service, or through the host
// router).
//
// A message sent with redelivery whose delivery fails (the transport gave
// up, no answer came, its time to live ran out) is sent again the delay
// later (kRedeliveryDelayMs unless given), at most kRedeliveries times, by a
// thread of the sender's own that runs while a sink is attached; an outcome
// is known under the distribution list's lock, where nothing may be sent. A
// refused message is not sent again: its sender has said so.
class CQvsSender {
  friend class CQvsHold;

 public:
  static constexpr size_t kMaxHeld = 64;
  static constexpr int kRedeliveries = 5;
  static constexpr uint32_t kRedeliveryDelayMs = 2000;
  // Places in the send queue a received request needs for what it may send
  // (a status, its values or keyValueResponse): a request taken with fewer
  // free could be answered as started and then lose its result.
  static constexpr size_t kRoomForARequest = 3;
  // Places in the send queue that unordered reports leave to the messages
  // that matter: a progress report made with fewer free is passed over (the
  // next one tells as much), so a flood of them never refuses a device's
  // values, its keyValueResponse or a request.
  static constexpr size_t kRoomKeptFromReports = 50;

  explicit CQvsSender(std::string address = kManagementServiceAddress,
                      uint32_t redeliveryDelayMs = kRedeliveryDelayMs);
  ~CQvsSender();
  CQvsSender(const CQvsSender&) = delete;
  CQvsSender& operator=(const CQvsSender&) = delete;

  // With no hold on, hands over what was held, in order.
  void Attach(DistributionSink sink);
  // Drops what is held and every hold; later sends are refused.
  void Detach();

  // Builds the distribution (origin user when not empty, the call id of the
  // user's key, the Acceptance event when asked for, every other setting its
  // default) and hands it over,
  // or holds it back; drops this side's reference. False when it was refused,
  // when nothing is attached or held, or when kMaxHeld are held already, with
  // an ERROR line naming the message and why (the caller may add its own).
  // A message handed over whose delivery fails is an ERROR line as well,
  // unless it is sent again (redeliver), whose last failure is.
  bool Send(const CZMLData& payload, const std::string& originUser, bool acceptanceWanted,
            const QvsSendOptions& options = {});

  const std::string& GetAddress() const { return m_address; }
  size_t HeldCount() const;

  // How many more messages the messaging can take now (the free places of
  // its send queue); without it, HasRoom is always true.
  void SetRoom(std::function<size_t()> freePlaces);
  // The messaging has room for what a received request may send
  // (kRoomForARequest): a request is refused rather than answered as
  // started while it has not.
  bool HasRoom() const;

 private:
  class CRedelivery;
  class CTrackedDistribution;

  // Only through CQvsHold, so that every hold ends.
  void Hold();
  void Release();

  CTrackedDistribution* Make(const CZMLData& payload, const std::string& originUser,
                             bool acceptanceWanted, const std::string& topic,
                             uint64_t generation, bool unordered = false);
  // Hands it over now, holds it back, or refuses it (and drops it): why it
  // was refused, nullptr when it was not.
  const char* Deliver(CTrackedDistribution* distribution, bool ahead);
  // The caller holds m_lock, shared or exclusive.
  const char* HandOverLocked(CTrackedDistribution* distribution);
  // The caller holds m_lock exclusively.
  void HandOverHeldLocked();
  // A message whose delivery failed, sent again (redelivery thread).
  void Redeliver(const CZMLData& payload, const std::string& originUser, bool acceptanceWanted,
                 const std::string& topic, uint64_t generation);

  std::string m_address;
  mutable std::shared_mutex m_lock;  // shared by senders, exclusive to change the rest
  // Held from a topic message's note to its hand-over, and by a redelivery
  // from its check to its hand-over, so a failed message sent again never
  // overtakes a later message of its topic (a Login after its Logout).
  // Never taken under the distribution list's lock.
  std::mutex m_topicOrder;
  DistributionSink m_sink;
  std::function<size_t()> m_room;
  std::atomic<uint32_t> m_unorderedKeys{0};  // the keys of unordered reports
  std::atomic<bool> m_passingOver{false};    // reports are being passed over
  int m_holds = 0;
  std::deque<CTrackedDistribution*> m_held;
  std::shared_ptr<CRedelivery> m_redelivery;
};

// Tells whether a message about a device (one with an origin user) was
// refused on this thread while the scope lived: a request whose own values or
// keyValueResponse could not be handed over while it was handled is not
// answered as done.
class CQvsRefusalScope {
 public:
  CQvsRefusalScope();
  bool AnyRefused() const;

 private:
  unsigned m_start;
};

// A hold on a sender for as long as it lives, or until Release: what is sent
// meanwhile waits behind it, except what is sent ahead (the answer to the
// request being handled). Detach ends every hold at once.
class CQvsHold {
 public:
  explicit CQvsHold(CQvsSender& sender) : m_sender(&sender) { sender.Hold(); }
  ~CQvsHold() { Release(); }
  CQvsHold(const CQvsHold&) = delete;
  CQvsHold& operator=(const CQvsHold&) = delete;

  // Ends the hold early; what it kept back is handed over now.
  void Release() {
    if (m_sender) m_sender->Release();
    m_sender = nullptr;
  }

 private:
  CQvsSender* m_sender;
};

}  // namespace vlCommonClasses
