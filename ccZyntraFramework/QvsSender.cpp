#include "ccZyntraFramework/QvsSender.h"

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

std::string ClassOf(const CZKTDistribution& distribution) {
  return distribution.GetPayload().GetClassName();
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
  void Finished(const std::string& topic, uint64_t generation, bool delivered) {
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
      QVN_LOG(kLogError, kLogMaskGeneral, "%s of '%s' not delivered after %d attempts",
              className.c_str(), PrintableText(topic).c_str(), kRedeliveries + 1);
      m_topics.erase(found);
      return;
    }
    ++entry.attempts;
    if (m_thread->StartTimer(new CRedeliveryMessage(this, topic, generation), m_delayMs,
                             kRedeliveryPriority) == 0) {
      QVN_LOG(kLogError, kLogMaskGeneral, "%s of '%s' not delivered and not sent again",
              className.c_str(), PrintableText(topic).c_str());
      m_topics.erase(found);
      return;
    }
    QVN_LOG(kLogDebug, kLogMaskGeneral, "%s of '%s' not delivered; sending it again in %u ms",
            className.c_str(), PrintableText(topic).c_str(), m_delayMs);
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

// A message under redelivery: its outcome goes to the redelivery.
class CQvsSender::CWatchedDistribution : public CZKTDistribution {
 public:
  CWatchedDistribution(std::shared_ptr<CRedelivery> redelivery, std::string topic,
                       uint64_t generation)
      : m_redelivery(std::move(redelivery)), m_topic(std::move(topic)), m_generation(generation) {}

  void Forget() { m_redelivery->Forget(m_topic, m_generation); }

  // The result codes from kResultZlnFailure on say the transport or the
  // delivery supervision gave up; any status the service gave means it got it.
  void OnAddressFinished(CDistributionAddress* address) override {
    CZKTDistribution::OnAddressFinished(address);
    m_redelivery->Finished(m_topic, m_generation,
                           address && address->GetStatusCode() < kResultZlnFailure);
  }

 protected:
  ~CWatchedDistribution() override = default;

 private:
  std::shared_ptr<CRedelivery> m_redelivery;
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
  std::unique_lock<std::mutex> order(m_topicOrder, std::defer_lock);
  if (!options.topic.empty()) order.lock();
  uint64_t generation = 0;
  if (!options.topic.empty())
    generation = m_redelivery->Note(options.topic, payload, originUser, acceptanceWanted,
                                    options.redeliver);
  CZKTDistribution* distribution =
      Make(payload, originUser, acceptanceWanted, options.redeliver ? options.topic : "",
           generation);
  if (Deliver(distribution, options.ahead)) return true;
  if (options.redeliver) m_redelivery->Forget(options.topic, generation);
  return false;
}

void CQvsSender::Redeliver(const CZMLData& payload, const std::string& originUser,
                           bool acceptanceWanted, const std::string& topic,
                           uint64_t generation) {
  // Refused now, it is tried again as if it had failed.
  if (!Deliver(Make(payload, originUser, acceptanceWanted, topic, generation), false))
    m_redelivery->Finished(topic, generation, false);
}

CZKTDistribution* CQvsSender::Make(const CZMLData& payload, const std::string& originUser,
                                   bool acceptanceWanted, const std::string& topic,
                                   uint64_t generation) {
  CZKTDistribution* distribution =
      topic.empty() ? new CZKTDistribution
                    : new CWatchedDistribution(m_redelivery, topic, generation);
  if (!originUser.empty()) distribution->originUser = originUser;
  distribution->acceptanceEvent = acceptanceWanted;
  distribution->SetZMLData(payload);
  distribution->AddDestination(CZfwAddress(m_address));
  return distribution;
}

bool CQvsSender::Deliver(CZKTDistribution* distribution, bool ahead) {
  {
    std::shared_lock<std::shared_mutex> lock(m_lock);
    if (m_sink && (ahead || (m_holds == 0 && m_held.empty())))
      return HandOverLocked(distribution);
  }
  std::unique_lock<std::shared_mutex> lock(m_lock);
  if (m_sink && (ahead || (m_holds == 0 && m_held.empty()))) return HandOverLocked(distribution);
  if ((m_holds > 0 || !m_held.empty()) && m_held.size() < kMaxHeld) {
    m_held.push_back(distribution);
    return true;
  }
  distribution->Release();
  return false;
}

bool CQvsSender::HandOverLocked(CZKTDistribution* distribution) {
  const uint32_t id = m_sink(distribution);
  distribution->Release();
  return id != 0;
}

void CQvsSender::HandOverHeldLocked() {
  while (!m_held.empty()) {
    CZKTDistribution* distribution = m_held.front();
    m_held.pop_front();
    distribution->AddRef();
    if (!HandOverLocked(distribution)) {
      // Its sender took it as sent; said here instead.
      QVN_LOG(kLogError, kLogMaskGeneral, "Failed to send held-back %s message to QVS",
              ClassOf(*distribution).c_str());
      if (auto* watched = dynamic_cast<CWatchedDistribution*>(distribution)) watched->Forget();
    }
    distribution->Release();
  }
}

}  // namespace vlCommonClasses
