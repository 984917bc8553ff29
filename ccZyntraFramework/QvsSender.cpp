#include "ccZyntraFramework/QvsSender.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "ccZyntraFramework/ZKTDistribution.h"
#include "common/StringUtil.h"
#include "loggfunc/loggfunc.h"
#include "loggfunc/tracker.h"
#include "queue_threads/ZKTThread.h"
#include "zlb_util/ZlnAddress.h"
#include "zml_data/GenericZMLDataStr.h"
#include "zml_data/LoginData.h"

namespace vlCommonClasses {

// ---- The budget

QvsDecision CQvsBudget::Decide(QvsAsk ask, const QvsLoad& load) {
  switch (ask) {
    case QvsAsk::kRequest:
      if (load.allQueued >= kAllQueued) return {QvsVerdict::kRefuse, "the send queues are full"};
      if (load.queued >= kDeviceQueued)
        return {QvsVerdict::kRefuse, "its device's send queue is full"};
      return {QvsVerdict::kHandOver, nullptr};
    case QvsAsk::kReport:
      if (!load.attached || load.held)
        return {QvsVerdict::kPassOver, "the messaging is not running"};
      if (load.listFree < kKeptFromReports)
        return {QvsVerdict::kPassOver, "the send queue is busy"};
      return {QvsVerdict::kHandOver, nullptr};
    case QvsAsk::kMessage:
      if (!load.attached && !load.held)
        return {QvsVerdict::kRefuse, "the messaging is not running"};
      if (load.ahead >= kQueueLimit) return {QvsVerdict::kRefuse, "too many messages wait"};
      if (load.ahead > 0) return {QvsVerdict::kWait, "behind its device's messages"};
      if (load.held || !load.attached) return {QvsVerdict::kWait, "held back"};
      if (load.listFree == 0) return {QvsVerdict::kWait, "the send queue is full"};
      return {QvsVerdict::kHandOver, nullptr};
  }
  return {QvsVerdict::kRefuse, "unknown question"};
}

namespace {

constexpr uint32_t kRedeliveryPriority = 300;

// "keyValueRequest (ZMLid: 1A2B) of 'C12-00000042'", or for a login state
// "Login (action = Logout, ZMLid: 0) of '12345678'", for the lines that tell
// what became of a message.
std::string NameOf(const CZMLData& payload, const std::string& originUser) {
  char id[32];
  std::snprintf(id, sizeof id, "%X", payload.GetId());
  std::string name = payload.GetClassName() + " (";
  if (const auto* login = dynamic_cast<const CLoginData*>(&payload))
    name += "action = " + PrintableText(login->GetAction()) + ", ";
  name += std::string("ZMLid: ") + id + ")";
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

// A message of the sender: its outcome goes back to its queue; a failed
// delivery is reported there, in one line, not by the transport's own lines.
class CQvsTrackedDistribution : public CZKTDistribution {
 public:
  CQvsTrackedDistribution(std::weak_ptr<CQvsQueues> queues, std::string queue, uint64_t entry,
                          std::string name)
      : m_queues(std::move(queues)), m_queue(std::move(queue)), m_entry(entry),
        m_name(std::move(name)) {}

  const std::string& Name() const { return m_name; }
  void OnAddressFinished(CDistributionAddress* address) override;

  // The sender's line says what became of the message; these say how.
  void OnZLNFailure(CDistributionAddress*, CDistribution*) override {
    QVN_LOG(kLogDebug, kLogMaskGeneral, "ZLN timeout, Failed to transfer zyntra message");
  }
  void OnZFWTimeout(CDistributionAddress*, CDistribution*) override {
    QVN_LOG(kLogDebug, kLogMaskGeneral, "ZFW timeout, Failed to transfer zyntra message");
  }

 protected:
  ~CQvsTrackedDistribution() override = default;
  bool TransferFailureIsError() const override { return false; }

 private:
  // Its queue holds it: it holds no reference back, or neither would end.
  std::weak_ptr<CQvsQueues> m_queues;
  const std::string m_queue;  // its origin user
  const uint64_t m_entry;     // 0: a report, in no queue
  const std::string m_name;
};

// The queues: one for each origin user, the program's own statuses in the
// one of the empty user. One lock guards them; it is never held while the
// sink, the room or an outcome is called, so that the distribution list,
// whose lock comes first where both are taken, may call back in at any time.
class CQvsQueues : public std::enable_shared_from_this<CQvsQueues> {
 public:
  CQvsQueues(std::string address, uint32_t delayMs, uint32_t placeBoundMs)
      : m_address(std::move(address)), m_delayMs(delayMs), m_placeBoundMs(placeBoundMs) {}
  ~CQvsQueues() {
    StopTimer();
    for (auto& queue : m_queues)
      for (Entry& entry : queue.second.entries)
        if (entry.distribution) entry.distribution->Release();
  }

  void Attach(DistributionSink sink) {
    StartTimer();
    {
      std::unique_lock<std::mutex> lock(m_lock);
      m_changed.wait(lock, [this] { return m_handing == 0; });
      m_sink = std::move(sink);
    }
    PumpAll();
  }

  void Detach() {
    StopTimer();
    struct Dropped {
      std::string name;
      std::function<void(bool)> outcome;
    };
    std::vector<Dropped> dropped;
    {
      std::unique_lock<std::mutex> lock(m_lock);
      m_detaching = true;
      m_changed.wait(lock, [this] { return m_handing == 0; });
      m_sink = nullptr;
      m_holds = 0;
      for (auto queue = m_queues.begin(); queue != m_queues.end();) {
        auto& entries = queue->second.entries;
        for (auto it = entries.begin(); it != entries.end();) {
          // What is under way stays with the list, which tells its outcome.
          if (it->state == State::kUnderWay) {
            ++it;
            continue;
          }
          if (it->distribution) {
            dropped.push_back({it->distribution->Name(), std::move(it->onOutcome)});
            it->distribution->Release();
          }
          it = entries.erase(it);
        }
        queue->second.openRequests = 0;
        queue = entries.empty() ? m_queues.erase(queue) : std::next(queue);
      }
      m_allQueued = 0;
      for (const auto& queue : m_queues) m_allQueued += queue.second.entries.size();
      m_detaching = false;
    }
    m_changed.notify_all();
    for (Dropped& d : dropped) {
      QVN_LOG(kLogError, kLogMaskGeneral, "%s not sent to QVS: the messaging stopped",
              d.name.c_str());
      if (d.outcome) d.outcome(false);
    }
  }

  bool Drain(uint32_t boundMs) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(boundMs),
                              [this] { return m_queues.empty(); });
  }

  void Hold() {
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_holds;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      if (m_holds > 0) --m_holds;
    }
    PumpAll();
  }

  void SetRoom(std::function<size_t()> freePlaces) {
    std::shared_ptr<const std::function<size_t()>> room;
    if (freePlaces) room = std::make_shared<const std::function<size_t()>>(std::move(freePlaces));
    std::atomic_store(&m_room, room);
  }

  size_t QueuedCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    size_t n = 0;
    for (const auto& entry : m_queues) n += entry.second.entries.size();
    return n;
  }

  bool Send(const CZMLData& payload, const std::string& user, bool acceptance,
            const QvsSendOptions& options) {
    if (options.unordered) return SendReport(payload, user, acceptance);
    const std::string name = NameOf(payload, user);
    const uint64_t id = NextEntryId();
    CQvsTrackedDistribution* distribution = Make(payload, user, acceptance, id, name, false);
    const char* refused = nullptr;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      Queue& queue = m_queues[user];
      if (!options.loginOf.empty() && ReplaceLoginLocked(queue, options)) {
        // A Login that never went out, and the Logout that ends it: neither goes.
        QVN_LOG(kLogDebug, kLogMaskGeneral, "%s and the Login before it not sent: it never went out",
                name.c_str());
        distribution->Release();
        EraseIfIdleLocked(user);
        m_changed.notify_all();
        return true;
      }
      if (!options.sameAs.empty()) DropSameLocked(queue, options.sameAs);
      if (distribution->GetPayload().ToString().empty()) {
        refused = "it could not be written";
      } else {
        const QvsDecision decision = CQvsBudget::Decide(QvsAsk::kMessage, LoadLocked(&queue, 1));
        if (decision.verdict == QvsVerdict::kRefuse) refused = decision.why;
      }
      if (!refused) {
        Entry entry;
        entry.id = id;
        entry.distribution = distribution;
        entry.loginOf = options.loginOf;
        entry.logout = options.logout;
        entry.sameAs = options.sameAs;
        entry.onOutcome = options.onOutcome;
        queue.entries.push_back(std::move(entry));
        ++m_allQueued;
      } else {
        EraseIfIdleLocked(user);
      }
    }
    if (refused) {
      // Every message refused is a line an administrator filtering on errors sees.
      QVN_LOG(kLogError, kLogMaskGeneral, "%s not sent to QVS: %s", name.c_str(), refused);
      distribution->Release();
      return false;
    }
    Pump(user);
    PumpWaitingForPlace();
    return true;
  }

  uint64_t Reserve(const std::string& user) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_sink && m_holds == 0) return 0;
    Entry entry;
    entry.id = ++m_nextEntry;
    auto& entries = m_queues[user].entries;
    entries.push_back(std::move(entry));
    ++m_allQueued;
    if (entries.size() == 1) BoundPlaceLocked(user, entries.front());
    return m_nextEntry;
  }

  void Fill(const std::string& user, uint64_t place, const CZMLData& payload, bool acceptance) {
    CQvsTrackedDistribution* distribution =
        Make(payload, user, acceptance, place, NameOf(payload, user), false);
    bool late = false;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      Entry* entry = FindLocked(user, place);
      if (entry && !entry->distribution) {
        entry->distribution = distribution;
        distribution = nullptr;
      } else if (!entry) {
        // Its place was given up while the messaging runs: the message is
        // still the device's, so it goes last rather than not at all.
        late = m_sink != nullptr || m_holds > 0;
      }
    }
    if (distribution) {
      const std::string name = distribution->Name();
      distribution->Release();  // or its place has gone with the messaging
      if (late) {
        QVN_LOG(kLogDebug, kLogMaskGeneral,
                "%s made after its place was given up: it goes at the end of its queue",
                name.c_str());
        Send(payload, user, acceptance, {});
        return;
      }
    }
    Pump(user);
  }

  void Cancel(const std::string& user, uint64_t place) {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      const auto queue = m_queues.find(user);
      if (queue == m_queues.end()) return;
      auto& entries = queue->second.entries;
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->id != place || it->distribution) continue;
        entries.erase(it);
        --m_allQueued;
        break;
      }
      EraseIfIdleLocked(user);
    }
    m_changed.notify_all();
    Pump(user);
  }

  CQvsAdmission Admit(const std::string& device) {
    CQvsAdmission admission;
    std::lock_guard<std::mutex> lock(m_lock);
    const auto found = m_queues.find(device);
    const QvsDecision decision = CQvsBudget::Decide(
        QvsAsk::kRequest, LoadLocked(found == m_queues.end() ? nullptr : &found->second, 0));
    if (decision.verdict != QvsVerdict::kHandOver) {
      admission.m_why = decision.why;
      return admission;
    }
    ++m_queues[device].openRequests;
    ++m_allQueued;
    admission.m_queues = shared_from_this();
    admission.m_device = device;
    return admission;
  }

  void EndAdmission(const std::string& device) {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      const auto queue = m_queues.find(device);
      // Gone with a Detach, which forgot every count.
      if (queue == m_queues.end() || queue->second.openRequests == 0) return;
      --queue->second.openRequests;
      --m_allQueued;
      EraseIfIdleLocked(device);
    }
    m_changed.notify_all();
  }

  // The outcome of a message (any thread; with the distribution list's lock
  // held when it came from the list).
  void Finished(const std::string& user, uint64_t id, int status, const std::string& name) {
    const bool delivered = status < kResultZlnFailure;
    const char* why = GivenUpBecause(status);
    if (id == 0) {
      // A report: the next one tells as much.
      if (!delivered)
        QVN_LOG(kLogDebug, kLogMaskGeneral, "%s not delivered to QVS: %s", name.c_str(), why);
      return;
    }
    std::function<void(bool)> outcome;
    bool again = false;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      Entry* entry = FindLocked(user, id);
      if (!entry || (entry->state != State::kUnderWay && entry->state != State::kHanding)) {
        // Its queue went with a Detach.
        if (!delivered)
          QVN_LOG(kLogError, kLogMaskGeneral, "%s not delivered to QVS: %s", name.c_str(), why);
        return;
      }
      if (!delivered && !entry->loginOf.empty() && m_sink && !ReplacedBehindLocked(user)) {
        // A login state keeps its place at the head of its queue.
        ++entry->attempts;
        entry->state = State::kRedelivering;
        const std::string className = entry->distribution->GetPayload().GetClassName();
        if (entry->attempts == CQvsSender::kRedeliveries + 1)
          QVN_LOG(kLogError, kLogMaskGeneral,
                  "%s of '%s' not delivered after %d attempts: %s; sending it again every %u ms "
                  "until it is",
                  className.c_str(), PrintableText(entry->loginOf).c_str(), entry->attempts, why,
                  m_delayMs);
        else
          QVN_LOG(kLogDebug, kLogMaskGeneral,
                  "%s of '%s' not delivered; sending it again in %u ms (%s)", className.c_str(),
                  PrintableText(entry->loginOf).c_str(), m_delayMs, why);
        again = !StartRedeliveryLocked(user, id);
      } else {
        if (!delivered && !entry->loginOf.empty() && m_sink)
          QVN_LOG(kLogDebug, kLogMaskGeneral,
                  "%s not delivered to QVS: %s; the later login state behind it goes instead",
                  name.c_str(), why);
        else if (!delivered)
          QVN_LOG(kLogError, kLogMaskGeneral, "%s not delivered to QVS: %s", name.c_str(), why);
        outcome = std::move(entry->onOutcome);
        PopFrontLocked(user);
      }
    }
    m_changed.notify_all();
    if (again) Redeliver(user, id);
    if (outcome) outcome(delivered);
    Pump(user);
    PumpWaitingForPlace();
  }

  // The bound of a place at the head of its queue has passed (the timer
  // thread): unfilled, it is given up and the queue goes on.
  void GiveUpPlace(const std::string& user, uint64_t id) {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      const auto queue = m_queues.find(user);
      if (queue == m_queues.end() || queue->second.entries.empty()) return;
      const Entry& head = queue->second.entries.front();
      if (head.id != id || head.distribution) return;  // filled or cancelled meanwhile
      queue->second.entries.pop_front();
      --m_allQueued;
      EraseIfIdleLocked(user);
    }
    QVN_LOG(kLogError, kLogMaskGeneral,
            "A place in the send queue %s given up: nothing filled it within %u ms",
            user.empty() ? "of the program" : ("of '" + PrintableText(user) + "'").c_str(),
            m_placeBoundMs);
    m_changed.notify_all();
    Pump(user);
    PumpWaitingForPlace();
  }

  // The delay after a login state's failure has passed (the timer thread).
  void Redeliver(const std::string& user, uint64_t id) {
    CQvsTrackedDistribution* old = nullptr;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      Entry* entry = FindLocked(user, id);
      if (!entry || entry->state != State::kRedelivering) return;  // replaced meanwhile
      old = entry->distribution;
      entry->distribution = Make(old->GetPayload(), user, old->acceptanceEvent, id, old->Name(),
                                 false);
      entry->state = State::kWaiting;
    }
    QVN_LOG(kLogDebug, kLogMaskGeneral, "Sending %s again", old->Name().c_str());
    old->Release();
    Pump(user);
  }

 private:
  enum class State { kWaiting, kHanding, kUnderWay, kRedelivering };
  struct Entry {
    uint64_t id = 0;
    CQvsTrackedDistribution* distribution = nullptr;  // one reference; none: a reserved place
    State state = State::kWaiting;
    std::string loginOf;  // a login state of this device
    bool logout = false;
    int attempts = 0;     // its tries that failed
    std::string sameAs;
    std::function<void(bool)> onOutcome;
    bool bounded = false;  // a reserved place at the head: its bound runs
  };
  struct Queue {
    std::deque<Entry> entries;  // the head is the one handed over
    size_t openRequests = 0;    // admitted requests whose last result is not in it yet
    bool wantsPlace = false;    // the list had no place for its head
  };

  // A timer's step on one entry of a device's queue, run on the timer thread.
  template <void (CQvsQueues::*Step)(const std::string&, uint64_t)>
  class CEntryTimerMessage : public CZKTThreadMessage {
   public:
    CEntryTimerMessage(CQvsQueues* queues, std::string user, uint64_t id)
        : m_queues(queues), m_user(std::move(user)), m_id(id) {}
    void Execute(CZKTThread*) override { (m_queues->*Step)(m_user, m_id); }

   private:
    CQvsQueues* m_queues;  // owns the thread this runs on
    std::string m_user;
    uint64_t m_id;
  };
  using CRedeliveryMessage = CEntryTimerMessage<&CQvsQueues::Redeliver>;
  using CPlaceBoundMessage = CEntryTimerMessage<&CQvsQueues::GiveUpPlace>;

  uint64_t NextEntryId() {
    std::lock_guard<std::mutex> lock(m_lock);
    return ++m_nextEntry;
  }

  CQvsTrackedDistribution* Make(const CZMLData& payload, const std::string& user, bool acceptance,
                                uint64_t id, const std::string& name, bool unordered) {
    auto* distribution = new CQvsTrackedDistribution(weak_from_this(), user, id, name);
    if (!user.empty()) distribution->originUser = user;
    // A report takes a key that no message uses for a long while (one shared
    // with a device's by chance only waits for that one).
    distribution->callId =
        unordered ? static_cast<int>(m_unorderedKeys.fetch_add(1) % 0x7FFFFFFEu) + 1 : CallIdOf(user);
    distribution->acceptanceEvent = acceptance;
    distribution->SetZMLData(payload);
    distribution->AddDestination(CZfwAddress(m_address));
    return distribution;
  }

  size_t Room() const {
    const std::shared_ptr<const std::function<size_t()>> room = std::atomic_load(&m_room);
    return room ? (*room)() : CQvsBudget::kListPlaces;
  }

  // `ahead`: 1 when asked for a message about to join the queue behind what
  // it holds, 0 for its head.
  QvsLoad LoadLocked(const Queue* queue, size_t joining, size_t listFree = 0) const {
    QvsLoad load;
    load.attached = m_sink != nullptr && !m_detaching;
    load.held = m_holds > 0;
    load.queued = queue ? queue->entries.size() + queue->openRequests : 0;
    load.ahead = joining && queue ? queue->entries.size() : 0;
    load.allQueued = m_allQueued;
    load.listFree = joining ? CQvsBudget::kListPlaces : listFree;
    return load;
  }

  Entry* FindLocked(const std::string& user, uint64_t id) {
    const auto queue = m_queues.find(user);
    if (queue == m_queues.end()) return nullptr;
    for (Entry& entry : queue->second.entries)
      if (entry.id == id) return &entry;
    return nullptr;
  }

  void PopFrontLocked(const std::string& user) {
    Queue& queue = m_queues[user];
    if (queue.entries.empty()) return;
    if (queue.entries.front().distribution) queue.entries.front().distribution->Release();
    queue.entries.pop_front();
    --m_allQueued;
    EraseIfIdleLocked(user);
  }

  void EraseIfIdleLocked(const std::string& user) {
    const auto queue = m_queues.find(user);
    if (queue != m_queues.end() && queue->second.entries.empty() &&
        queue->second.openRequests == 0)
      m_queues.erase(queue);
  }

  // The head of the queue, a login state, has a later one of its device
  // right behind it, which says where the device is now.
  bool ReplacedBehindLocked(const std::string& user) const {
    const auto queue = m_queues.find(user);
    if (queue == m_queues.end() || queue->second.entries.size() < 2) return false;
    const Entry& head = queue->second.entries[0];
    const Entry& next = queue->second.entries[1];
    return next.loginOf == head.loginOf && next.distribution;
  }

  // A message waits unsent (never handed over, not a reserved place).
  static bool Unsent(const Entry& entry) {
    return entry.state == State::kWaiting && entry.distribution && entry.attempts == 0;
  }

  // A new login state of a device replaces the one at the end of its queue
  // when that one is not under way: only the last state counts. True when
  // the new one is a Logout that cancels a Login the service never heard of
  // (neither it nor a state before it went out): nothing is to be sent.
  bool ReplaceLoginLocked(Queue& queue, const QvsSendOptions& options) {
    if (queue.entries.empty()) return false;
    Entry& last = queue.entries.back();
    if (last.loginOf != options.loginOf || !last.distribution) return false;
    if (last.state != State::kWaiting && last.state != State::kRedelivering) return false;
    bool heardIn = m_loggedIn.count(options.loginOf) != 0;
    for (auto it = queue.entries.rbegin() + 1; it != queue.entries.rend(); ++it) {
      if (it->loginOf != options.loginOf) continue;
      heardIn = !it->logout;
      break;
    }
    const bool cancels = options.logout && !last.logout && Unsent(last) && !heardIn;
    QVN_LOG(kLogDebug, kLogMaskGeneral, "%s replaced by a later login state before it went %s",
            last.distribution ? last.distribution->Name().c_str() : "?",
            last.state == State::kRedelivering ? "again" : "out");
    if (last.distribution) last.distribution->Release();
    queue.entries.pop_back();
    --m_allQueued;
    return cancels;
  }

  // An equal event still waiting unsent is outdated by the new one.
  void DropSameLocked(Queue& queue, const std::string& sameAs) {
    for (auto it = queue.entries.begin(); it != queue.entries.end();) {
      if (it->sameAs != sameAs || !Unsent(*it)) {
        ++it;
        continue;
      }
      QVN_LOG(kLogDebug, kLogMaskGeneral, "%s replaced by a later equal one before it went out",
              it->distribution->Name().c_str());
      it->distribution->Release();
      it = queue.entries.erase(it);
      --m_allQueued;
    }
  }

  bool SendReport(const CZMLData& payload, const std::string& user, bool acceptance) {
    const size_t listFree = Room();
    CQvsTrackedDistribution* distribution = nullptr;
    QvsDecision decision;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      decision = CQvsBudget::Decide(QvsAsk::kReport, LoadLocked(nullptr, 0, listFree));
      if (decision.verdict == QvsVerdict::kHandOver) ++m_handing;
    }
    if (decision.verdict != QvsVerdict::kHandOver) {
      // Told once for a run of them: a line per report would be the flood.
      if (!m_passingOver.exchange(true))
        QVN_LOG(kLogDebug, kLogMaskGeneral, "%s passed over, and the reports after it: %s",
                NameOf(payload, user).c_str(), decision.why);
      return true;
    }
    m_passingOver = false;
    distribution = Make(payload, user, acceptance, 0, NameOf(payload, user), true);
    const uint32_t listId = m_sink(distribution);
    {
      std::lock_guard<std::mutex> lock(m_lock);
      --m_handing;
    }
    m_changed.notify_all();
    if (listId == 0)
      QVN_LOG(kLogDebug, kLogMaskGeneral, "%s passed over: the send queue is full",
              distribution->Name().c_str());
    distribution->Release();
    return true;
  }

  // Hands the head of the queue over when the budget says so.
  void Pump(const std::string& user) {
    const size_t listFree = Room();
    CQvsTrackedDistribution* handing = nullptr;
    uint64_t id = 0;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      const auto queue = m_queues.find(user);
      if (queue == m_queues.end() || queue->second.entries.empty()) return;
      Entry& head = queue->second.entries.front();
      if (!head.distribution) {
        BoundPlaceLocked(user, head);
        return;
      }
      if (head.state != State::kWaiting) return;
      const QvsDecision decision =
          CQvsBudget::Decide(QvsAsk::kMessage, LoadLocked(&queue->second, 0, listFree));
      if (decision.verdict != QvsVerdict::kHandOver) {
        if (listFree == 0) queue->second.wantsPlace = m_wantsPlace = true;
        return;
      }
      head.state = State::kHanding;
      ++m_handing;
      handing = head.distribution;
      handing->AddRef();
      id = head.id;
      if (!head.loginOf.empty()) {
        if (head.logout)
          m_loggedIn.erase(head.loginOf);
        else
          m_loggedIn.insert(head.loginOf);
      }
    }
    // The list may tell the outcome from inside (a send that failed at once).
    const uint32_t listId = m_sink(handing);
    {
      std::lock_guard<std::mutex> lock(m_lock);
      --m_handing;
      Entry* entry = FindLocked(user, id);
      if (entry && entry->state == State::kHanding) {
        if (listId != 0) {
          entry->state = State::kUnderWay;
        } else {
          // No place in the list: it waits for one.
          entry->state = State::kWaiting;
          m_queues[user].wantsPlace = m_wantsPlace = true;
        }
      }
    }
    m_changed.notify_all();
    handing->Release();
  }

  void PumpAll() {
    std::vector<std::string> users;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      for (const auto& entry : m_queues) users.push_back(entry.first);
    }
    for (const std::string& user : users) Pump(user);
  }

  // A place of the list came free: the queues whose head found none try again.
  void PumpWaitingForPlace() {
    std::vector<std::string> users;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      if (!m_wantsPlace) return;
      m_wantsPlace = false;
      for (auto& entry : m_queues) {
        if (!entry.second.wantsPlace) continue;
        entry.second.wantsPlace = false;
        users.push_back(entry.first);
      }
    }
    for (const std::string& user : users) Pump(user);
  }

  void StartTimer() {
    std::lock_guard<std::mutex> lock(m_timerLock);
    if (m_timer) return;
    m_timer = std::make_unique<CZKTTimerThread>();
    if (!m_timer->Start()) m_timer.reset();
  }
  void StopTimer() {
    std::unique_ptr<CZKTTimerThread> timer;
    {
      std::lock_guard<std::mutex> lock(m_timerLock);
      timer = std::move(m_timer);
    }
    if (timer) timer->Stop(true);
  }
  // A reserved place has become the head of its queue: its bound starts,
  // once; without a timer (none attached yet) it starts when one is.
  void BoundPlaceLocked(const std::string& user, Entry& place) {
    if (place.bounded) return;
    std::lock_guard<std::mutex> lock(m_timerLock);
    place.bounded = m_timer && m_timer->StartTimer(new CPlaceBoundMessage(this, user, place.id),
                                                   m_placeBoundMs, kRedeliveryPriority) != 0;
  }
  // False when no timer runs: the caller sends it again at once.
  bool StartRedeliveryLocked(const std::string& user, uint64_t id) {
    std::lock_guard<std::mutex> lock(m_timerLock);
    return m_timer && m_timer->StartTimer(new CRedeliveryMessage(this, user, id), m_delayMs,
                                          kRedeliveryPriority) != 0;
  }

  const std::string m_address;
  const uint32_t m_delayMs;
  const uint32_t m_placeBoundMs;
  mutable std::mutex m_lock;
  std::condition_variable m_changed;  // a hand-over ended, a queue shrank
  DistributionSink m_sink;            // changed only while nothing is handed over
  std::shared_ptr<const std::function<size_t()>> m_room;  // atomically swapped
  int m_holds = 0;
  size_t m_handing = 0;               // hand-overs under way outside the lock
  bool m_detaching = false;
  bool m_wantsPlace = false;          // some queue's head found no place in the list
  std::map<std::string, Queue> m_queues;
  size_t m_allQueued = 0;             // entries and open requests of every queue
  uint64_t m_nextEntry = 0;
  // Devices whose last login state handed over was a Login.
  std::set<std::string> m_loggedIn;
  std::atomic<uint32_t> m_unorderedKeys{0};
  std::atomic<bool> m_passingOver{false};
  std::mutex m_timerLock;  // taken alone, or last
  std::unique_ptr<CZKTTimerThread> m_timer;
};

void CQvsTrackedDistribution::OnAddressFinished(CDistributionAddress* address) {
  CZKTDistribution::OnAddressFinished(address);
  // The result codes from kResultZlnFailure on say the transport or the
  // delivery supervision gave up; any status the service gave means it got it.
  const int status = address ? address->GetStatusCode() : kResultSendFailed;
  if (const std::shared_ptr<CQvsQueues> queues = m_queues.lock()) {
    queues->Finished(m_queue, m_entry, status, m_name);
  } else if (status >= kResultZlnFailure && m_entry != 0) {
    // The sender has gone: the line is all that is left to tell.
    QVN_LOG(kLogError, kLogMaskGeneral, "%s not delivered to QVS: %s", m_name.c_str(),
            GivenUpBecause(status));
  }
}

// ---- CQvsAdmission

CQvsAdmission::CQvsAdmission(CQvsAdmission&& other) noexcept { *this = std::move(other); }

CQvsAdmission& CQvsAdmission::operator=(CQvsAdmission&& other) noexcept {
  if (this == &other) return *this;
  Release();
  m_queues = std::move(other.m_queues);
  m_device = std::move(other.m_device);
  m_why = other.m_why;
  other.m_queues.reset();
  return *this;
}

void CQvsAdmission::Release() {
  if (!m_queues) return;
  const std::shared_ptr<CQvsQueues> queues = std::move(m_queues);
  m_queues.reset();
  queues->EndAdmission(m_device);
}

// ---- CQvsSender

CQvsSender::CQvsSender(std::string address, uint32_t redeliveryDelayMs, uint32_t placeBoundMs)
    : m_address(address), m_queues(std::make_shared<CQvsQueues>(std::move(address),
                                                                redeliveryDelayMs,
                                                                placeBoundMs)) {}

CQvsSender::~CQvsSender() { Detach(); }

void CQvsSender::Hold() { m_queues->Hold(); }
void CQvsSender::Release() { m_queues->Release(); }
void CQvsSender::Attach(DistributionSink sink) { m_queues->Attach(std::move(sink)); }
bool CQvsSender::Drain(uint32_t boundMs) { return m_queues->Drain(boundMs); }
void CQvsSender::Detach() { m_queues->Detach(); }

bool CQvsSender::Send(const CZMLData& payload, const std::string& originUser,
                      bool acceptanceWanted, const QvsSendOptions& options) {
  return m_queues->Send(payload, originUser, acceptanceWanted, options);
}

uint64_t CQvsSender::Reserve(const std::string& originUser) {
  return m_queues->Reserve(originUser);
}
void CQvsSender::Fill(const std::string& originUser, uint64_t place, const CZMLData& payload,
                      bool acceptanceWanted) {
  m_queues->Fill(originUser, place, payload, acceptanceWanted);
}
void CQvsSender::Cancel(const std::string& originUser, uint64_t place) {
  m_queues->Cancel(originUser, place);
}

CQvsAdmission CQvsSender::Admit(const std::string& device) { return m_queues->Admit(device); }

size_t CQvsSender::QueuedCount() const { return m_queues->QueuedCount(); }

void CQvsSender::SetRoom(std::function<size_t()> freePlaces) {
  m_queues->SetRoom(std::move(freePlaces));
}

}  // namespace vlCommonClasses
