#include "ccZyntraFramework/QvsSender.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

#include "ccZyntraFramework/ZKTDistribution.h"
#include "common/StringUtil.h"
#include "loggfunc/loggfunc.h"
#include "loggfunc/tracker.h"
#include "zlb_util/ZlnAddress.h"
#include "zml_data/GenericZMLDataStr.h"
#include "queue_threads/ZKTThread.h"

namespace vlCommonClasses {

namespace {

constexpr uint32_t kRedeliveryPriority = 300;
constexpr const char* kSendQueueFull = "the send queue is full";

// "keyValueRequest (ZMLid: 1A2B) of 'C12-00000042'", for the lines that
// tell what became of a message.
std::string NameOf(const CZMLData& payload, const std::string& originUser) {
  char id[32];
  std::snprintf(id, sizeof id, "%X", payload.GetId());
  std::string name = payload.GetClassName() + " (ZMLid: " + id + ")";
  return originUser.empty() ? name + " of the program" : name + " of '" + PrintableText(originUser) + "'";
}

// Why the delivery supervision gave a message up.
const char* GivenUpBecause(int status) {
  switch (status) {
    case kResultZlnFailure: return "the transport gave up (no acknowledgement)";
    case kResultNoAccept: return "not accepted within its time to live";
    case kResultZfwTimeout: return "no reply within the reply time";
    case kResultSendFailed: return "it could not be sent";
    case kResultCallIdUnknown:
    case kResultNotInNumberPlan: return "its destination could not be resolved";
    default: return "its delivery failed";
  }
}

// Sends refused on this thread so far (CQvsRefusalScope).
thread_local unsigned t_deviceRefusals = 0;

// The call id of a message's correlation key: one for each origin user (a
// device), 0 for the program's own messages. Two users that share one only
// wait for each other's replies.
int CallIdOf(const std::string& originUser) {
  if (originUser.empty()) return 0;
  uint32_t hash = 2166136261u;
  for (const unsigned char c : originUser) hash = (hash ^ c) * 16777619u;
  return static_cast<int>(hash % 0x7FFFFFFEu) + 1;
}

}  // namespace

// Which message of each topic waits to be delivered, and the thread that
// sends a failed one again. The distributions it watches hold it as well, so
// an outcome that comes after the sender has gone finds it still there.
class CQvsSender::CRedelivery {
 public:
  CRedelivery(CQvsSender* owner, uint32_t delayMs) : m_owner(owner), m_delayMs(delayMs) {}
  ~CRedelivery() { Close(); }

  // A message of the topic goes out: it ends the redelivery of the one
  // before; with redeliver, it is the one watched now. Its generation.
  uint64_t Note(const std::string& topic, const CZMLData& payload, const std::string& originUser,
                bool acceptanceWanted, bool redeliver) {
    std::lock_guard<std::mutex> lock(m_lock);
    const uint64_t generation = ++m_generation;
    if (redeliver) {
      Entry& entry = m_topics[topic];
      entry = Entry();
      entry.generation = generation;
      entry.payload = CGenericZMLDataStr(payload.ToString(), false);
      entry.originUser = originUser;
      entry.acceptance = acceptanceWanted;
    } else {
      m_topics.erase(topic);
    }
    return generation;
  }

  // The message was refused or dropped: no outcome will come for it.
  void Forget(const std::string& topic, uint64_t generation) {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto found = m_topics.find(topic);
    if (found != m_topics.end() && found->second.generation == generation) m_topics.erase(found);
  }

  // The outcome of a watched message (any thread, under the distribution
  // list's lock, so nothing is sent from here).
  void Finished(const std::string& topic, uint64_t generation, bool delivered,
                const char* why) {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto found = m_topics.find(topic);
    if (found == m_topics.end() || found->second.generation != generation) return;
    Entry& entry = found->second;
    const std::string className = entry.payload.GetClassName();
    if (delivered || !m_thread) {
      m_topics.erase(found);
      return;
    }
    if (entry.attempts >= kRedeliveries) {
      QVN_LOG(kLogError, kLogMaskGeneral, "%s of '%s' not delivered after %d attempts: %s",
              className.c_str(), PrintableText(topic).c_str(), kRedeliveries + 1, why);
      m_topics.erase(found);
      return;
    }
    ++entry.attempts;
    if (m_thread->StartTimer(new CRedeliveryMessage(this, topic, generation), m_delayMs,
                             kRedeliveryPriority) == 0) {
      QVN_LOG(kLogError, kLogMaskGeneral, "%s of '%s' not delivered and not sent again: %s",
              className.c_str(), PrintableText(topic).c_str(), why);
      m_topics.erase(found);
      return;
    }
    QVN_LOG(kLogDebug, kLogMaskGeneral, "%s of '%s' not delivered; sending it again in %u ms (%s)",
            className.c_str(), PrintableText(topic).c_str(), m_delayMs, why);
  }

  // While a sink is attached the thread runs.
  void Open() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_thread) return;
    m_thread = std::make_unique<CZKTTimerThread>();
    if (!m_thread->Start()) m_thread.reset();
  }
  void Close() {
    std::unique_ptr<CZKTTimerThread> thread;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      thread = std::move(m_thread);
      m_topics.clear();
    }
    if (thread) thread->Stop(true);
  }

 private:
  struct Entry {
    uint64_t generation = 0;
    CGenericZMLDataStr payload;
    std::string originUser;
    bool acceptance = false;
    int attempts = 0;  // redeliveries so far
  };

  class CRedeliveryMessage : public CZKTThreadMessage {
   public:
    CRedeliveryMessage(CRedelivery* redelivery, std::string topic, uint64_t generation)
        : m_redelivery(redelivery), m_topic(std::move(topic)), m_generation(generation) {}
    void Execute(CZKTThread*) override { m_redelivery->Due(m_topic, m_generation); }

   private:
    CRedelivery* m_redelivery;  // owns the thread this runs on
    std::string m_topic;
    uint64_t m_generation;
  };

  // The delay has passed (the thread): sent again unless a later message of
  // the topic came meanwhile.
  void Due(const std::string& topic, uint64_t generation) {
    std::lock_guard<std::mutex> order(m_owner->m_topicOrder);
    Entry entry;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      const auto found = m_topics.find(topic);
      if (found == m_topics.end() || found->second.generation != generation) return;
      entry = found->second;
    }
    QVN_LOG(kLogDebug, kLogMaskGeneral, "Sending %s of '%s' again",
            entry.payload.GetClassName().c_str(), PrintableText(topic).c_str());
    m_owner->Redeliver(entry.payload, entry.originUser, entry.acceptance, topic, generation);
  }

  CQvsSender* const m_owner;  // outlives the thread
  const uint32_t m_delayMs;
  std::mutex m_lock;
  std::map<std::string, Entry> m_topics;
  uint64_t m_generation = 0;
  std::unique_ptr<CZKTTimerThread> m_thread;
};

// Every message of the sender: a failed delivery is an ERROR line naming the
// message and why, or, for a message under redelivery, goes to the
// redelivery, which says what becomes of it.
class CQvsSender::CTrackedDistribution : public CZKTDistribution {
 public:
  CTrackedDistribution(std::string name, std::shared_ptr<CRedelivery> redelivery,
                       std::string topic, uint64_t generation)
      : m_name(std::move(name)),
        m_redelivery(std::move(redelivery)),
        m_topic(std::move(topic)),
        m_generation(generation) {}

  const std::string& Name() const { return m_name; }
  void Forget() {
    if (m_redelivery) m_redelivery->Forget(m_topic, m_generation);
  }

  // The result codes from kResultZlnFailure on say the transport or the
  // delivery supervision gave up; any status the service gave means it got it.
  void OnAddressFinished(CDistributionAddress* address) override {
    CZKTDistribution::OnAddressFinished(address);
    const int status = address ? address->GetStatusCode() : kResultSendFailed;
    const bool delivered = status < kResultZlnFailure;
    if (m_redelivery) {
      m_redelivery->Finished(m_topic, m_generation, delivered, GivenUpBecause(status));
    } else if (!delivered) {
      QVN_LOG(kLogError, kLogMaskGeneral, "%s not delivered to QVS: %s", m_name.c_str(),
              GivenUpBecause(status));
    }
  }

 protected:
  ~CTrackedDistribution() override = default;

 private:
  const std::string m_name;
  std::shared_ptr<CRedelivery> m_redelivery;  // none: not sent again
  std::string m_topic;
  uint64_t m_generation;
};

CQvsSender::CQvsSender(std::string address, uint32_t redeliveryDelayMs)
    : m_address(std::move(address)),
      m_redelivery(std::make_shared<CRedelivery>(this, redeliveryDelayMs)) {}

CQvsSender::~CQvsSender() { Detach(); }

void CQvsSender::Hold() {
  std::unique_lock<std::shared_mutex> lock(m_lock);
  ++m_holds;
}

void CQvsSender::Release() {
  std::unique_lock<std::shared_mutex> lock(m_lock);
  if (m_holds > 0) --m_holds;
  if (m_holds == 0 && m_sink) HandOverHeldLocked();
}

void CQvsSender::Attach(DistributionSink sink) {
  // Before the first hand-over: an outcome may come at once.
  m_redelivery->Open();
  std::unique_lock<std::shared_mutex> lock(m_lock);
  m_sink = std::move(sink);
  if (m_holds == 0 && m_sink) HandOverHeldLocked();
}

void CQvsSender::Detach() {
  // First, without the lock: a redelivery under way may still be sending.
  m_redelivery->Close();
  std::unique_lock<std::shared_mutex> lock(m_lock);
  m_sink = nullptr;
  m_holds = 0;
  for (CZKTDistribution* distribution : m_held) distribution->Release();
  m_held.clear();
}

size_t CQvsSender::HeldCount() const {
  std::shared_lock<std::shared_mutex> lock(m_lock);
  return m_held.size();
}

bool CQvsSender::Send(const CZMLData& payload, const std::string& originUser,
                      bool acceptanceWanted, const QvsSendOptions& options) {
  if (options.unordered) {
    size_t free = kRoomKeptFromReports;
    {
      std::shared_lock<std::shared_mutex> lock(m_lock);
      if (m_sink && m_room) free = m_room();
    }
    if (free < kRoomKeptFromReports) {
      // Told once for a run of them: a line per report would be the flood.
      if (!m_passingOver.exchange(true))
        QVN_LOG(kLogDebug, kLogMaskGeneral,
                "%s passed over, and the reports after it while the send queue is busy",
                NameOf(payload, originUser).c_str());
      return true;
    }
    m_passingOver = false;
  }
  std::unique_lock<std::mutex> order(m_topicOrder, std::defer_lock);
  if (!options.topic.empty()) order.lock();
  uint64_t generation = 0;
  if (!options.topic.empty())
    generation = m_redelivery->Note(options.topic, payload, originUser, acceptanceWanted,
                                    options.redeliver);
  CTrackedDistribution* distribution =
      Make(payload, originUser, acceptanceWanted, options.redeliver ? options.topic : "",
           generation, options.unordered);
  const std::string name = distribution->Name();
  const char* refused = Deliver(distribution, options.ahead);
  if (!refused) return true;
  // Every message refused is a line an administrator filtering on errors sees.
  QVN_LOG(kLogError, kLogMaskGeneral, "%s not sent to QVS: %s", name.c_str(), refused);
  if (!originUser.empty()) ++t_deviceRefusals;
  if (options.redeliver) m_redelivery->Forget(options.topic, generation);
  return false;
}

void CQvsSender::Redeliver(const CZMLData& payload, const std::string& originUser,
                           bool acceptanceWanted, const std::string& topic,
                           uint64_t generation) {
  // Refused now, it is tried again as if it had failed.
  const char* refused = Deliver(Make(payload, originUser, acceptanceWanted, topic, generation), false);
  if (refused) m_redelivery->Finished(topic, generation, false, refused);
}

CQvsSender::CTrackedDistribution* CQvsSender::Make(const CZMLData& payload,
                                                   const std::string& originUser,
                                                   bool acceptanceWanted,
                                                   const std::string& topic,
                                                   uint64_t generation, bool unordered) {
  auto* distribution = new CTrackedDistribution(
      NameOf(payload, originUser), topic.empty() ? nullptr : m_redelivery, topic, generation);
  if (!originUser.empty()) distribution->originUser = originUser;
  // An unordered report takes a key that no message uses for a long while
  // (one shared with a device's by chance only waits for that one).
  distribution->callId = unordered
                             ? static_cast<int>(m_unorderedKeys.fetch_add(1) % 0x7FFFFFFEu) + 1
                             : CallIdOf(originUser);
  distribution->acceptanceEvent = acceptanceWanted;
  distribution->SetZMLData(payload);
  distribution->AddDestination(CZfwAddress(m_address));
  return distribution;
}

const char* CQvsSender::Deliver(CTrackedDistribution* distribution, bool ahead) {
  {
    std::shared_lock<std::shared_mutex> lock(m_lock);
    if (m_sink && (ahead || (m_holds == 0 && m_held.empty())))
      return HandOverLocked(distribution);
  }
  std::unique_lock<std::shared_mutex> lock(m_lock);
  if (m_sink && (ahead || (m_holds == 0 && m_held.empty()))) return HandOverLocked(distribution);
  const bool holding = m_holds > 0 || !m_held.empty();
  if (holding && m_held.size() < kMaxHeld) {
    m_held.push_back(distribution);
    return nullptr;
  }
  distribution->Release();
  return holding ? "too many messages held back" : "the messaging is not running";
}

const char* CQvsSender::HandOverLocked(CTrackedDistribution* distribution) {
  const uint32_t id = m_sink(distribution);
  distribution->Release();
  return id != 0 ? nullptr : kSendQueueFull;
}

void CQvsSender::HandOverHeldLocked() {
  while (!m_held.empty()) {
    CTrackedDistribution* distribution = m_held.front();
    m_held.pop_front();
    distribution->AddRef();
    if (const char* refused = HandOverLocked(distribution)) {
      // Its sender took it as sent; said here instead.
      QVN_LOG(kLogError, kLogMaskGeneral, "Failed to send held-back %s message to QVS: %s",
              distribution->Name().c_str(), refused);
      distribution->Forget();
    }
    distribution->Release();
  }
}

bool CQvsSender::HasRoom() const {
  std::shared_lock<std::shared_mutex> lock(m_lock);
  if (!m_sink) return true;  // held back or refused: the send says which
  return !m_room || m_room() >= kRoomForARequest;
}

void CQvsSender::SetRoom(std::function<size_t()> freePlaces) {
  std::unique_lock<std::shared_mutex> lock(m_lock);
  m_room = std::move(freePlaces);
}

CQvsRefusalScope::CQvsRefusalScope() : m_start(t_deviceRefusals) {}

bool CQvsRefusalScope::AnyRefused() const { return t_deviceRefusals != m_start; }

}  // namespace vlCommonClasses
