/*
 * Implements the list that admits, orders and drives distributions, with every public entry point
 * taking m_lock. Send checks load against priority, numbers the distribution, starts it and
 * inserts it into the active set. Responses and failed sends are traced back by RefId, and timers
 * by distribution id. Each one is handed to the matching distribution, whose result decides
 * removal. Remove, Sweep and FailAddress work on positions in the set. Remove releases the
 * distribution's keys, and Sweep lets the distributions behind it send. Every call into a
 * distribution runs under a scoped hold, because that call can erase the set entry that held the
 * reference.
 */
#include "ccZlbkit/Distribution/DistributionList.h"

#include <algorithm>

#include "ccZlbkit/ZMLHandler.h"
#include "loggfunc/loggfunc.h"

namespace vlCommonClasses {

namespace {

// Holds a reference on a distribution for the length of a call into it, so
// nothing the call does (removal, a sweep) frees it while it runs.
class CDistributionHold {
 public:
  // Takes a reference for the lifetime of the hold and gives it back in the destructor, so the
  // distribution outlives any erase of its set entry made during the call.
  explicit CDistributionHold(CDistribution* distribution) : m_distribution(distribution) {
    m_distribution->AddRef();
  }
  ~CDistributionHold() { m_distribution->Release(); }
  CDistributionHold(const CDistributionHold&) = delete;
  CDistributionHold& operator=(const CDistributionHold&) = delete;

 private:
  CDistribution* m_distribution;
};

}  // namespace

// Stop takes m_lock again while this already holds it, so this relies on the lock being
// re-entrant. The qualified call names the list's own Stop, which is also what a virtual call made
// from a destructor would reach.
CDistributionList::~CDistributionList() {
  CCriticalSectionLock lock(m_lock);
  CDistributionList::Stop();
  m_reportedNames.clear();
}

// Always returns true. A null handler is stored, but nothing is registered.
bool CDistributionList::SetZyntraHandler(CZYNTRAHandler* handler) {
  m_handler = handler;
  if (handler) handler->AddServiceHandler(this);
  return true;
}

size_t CDistributionList::GetActiveCount() {
  CCriticalSectionLock lock(m_lock);
  return m_active.size();
}

void CDistributionList::SetLastIdForTest(uint32_t id) {
  CCriticalSectionLock lock(m_lock);
  m_idCounter = id;
}

// Admission example: with 105 active, priority 2 is admitted (105 < 110), priority 1 would be
// admitted up to 111 active, and priority 3 is refused. A null pointer, a refusal and an empty
// payload all return 0, which is never a valid id.
uint32_t CDistributionList::Send(CDistribution* distribution) {
  if (!distribution) return 0;
  CCriticalSectionLock lock(m_lock);
  const size_t n = m_active.size();
  const unsigned priority = static_cast<unsigned>(distribution->priority);
  if (n >= kAdmissionLimit) {
    if (priority > 2) return 0;
    if (priority == 2 && n >= kAdmissionLimit + kPriority2Allowance) return 0;
    if (priority == 1 && n >= kAdmissionLimit + kPriority2Allowance + kPriority1Allowance)
      return 0;
  }
  if (distribution->GetPayload().ToString().empty()) {
    QVN_LOG(kLogError, kLogMaskGeneral, "Trying to send empty ZML block");
    return 0;
  }
  uint32_t id = distribution->GetId();
  if (id == 0) {
    // Id 0 means "none": the counter skips it when it wraps.
    if (++m_idCounter == 0) ++m_idCounter;
    // Example: after SetLastIdForTest(4294967295), the counter wraps to 0, moves on to 1, and 1 is
    // returned.
    id = m_idCounter;
  }
  // Start, Remove and NotifyRemoved can all run before this returns. The hold keeps the
  // distribution alive through them even when removal drops the set's reference.
  CDistributionHold hold(distribution);
  distribution->Start(id, this);
  DistributionPos position =
      m_active.emplace(distribution->priority, distribution).first;
  // A distribution with no destinations is removed at once and raises its removed event, yet its
  // id is still returned.
  if (distribution->empty()) {
    Remove(position);
  } else if (!distribution->SendPending(false) && distribution->AllAddressesComplete()) {
    RemoveIfActive(distribution);
  }
  return id;
}

// Swapping first leaves m_active empty while Detach runs. The entries' references are dropped only
// after the key map is cleared. No NotifyRemoved is raised on this path.
void CDistributionList::Stop() {
  CCriticalSectionLock lock(m_lock);
  // Distributions that outlive the list (their creator still holds them) must
  // not reach back into it later.
  CDistributionSet dropped;
  dropped.swap(m_active);
  for (const CDistributionSetItem& item : dropped) item.Get()->Detach();
  m_keyOwners.clear();
  dropped.clear();
}

// The distribution id and type come back unchanged in OnTimer, which uses them to find the
// distribution. A result of 0 means no timer was started.
int CDistributionList::StartTimer(uint32_t delayMs, uint32_t distributionId, uint32_t type) {
  CZLNTransceiver* transceiver = m_handler ? m_handler->GetTransceiver() : nullptr;
  if (!transceiver) return 0;
  return static_cast<int>(transceiver->AddTimer(this, delayMs, distributionId, type));
}

bool CDistributionList::CancelTimer(int timerId) {
  CZLNTransceiver* transceiver = m_handler ? m_handler->GetTransceiver() : nullptr;
  if (!transceiver) return false;
  return transceiver->CancelTimer(static_cast<unsigned>(timerId));
}

// The new service is bound to this list as its handler, so its send failures come back through
// OnSendFailed. The payload is copied into the service's data base.
CDistributionService* CDistributionList::CreateService(const CGenericZMLDataStr& payload) {
  auto* service = new CDistributionService(this);
  static_cast<CGenericZMLDataStr&>(*service) = payload;
  return service;
}

// Each class name gets status event 5007 only the first time. Later reports only write a debug
// line. Names are forgotten only when the list is destroyed.
void CDistributionList::ReportMissingDestination(const std::string& className) {
  CCriticalSectionLock lock(m_lock);
  if (m_reportedNames.insert(className).second) {
    LogEvent(5007, 0, "Missing destination for %s distribution", className.c_str());
    QVN_LOG(kLogDebug, kLogMaskService, "Missing destination for %s distribution",
            className.c_str());
  } else {
    QVN_LOG(kLogDebug, kLogMaskService,
            "Missing destination for %s distribution but no Status log is generated",
            className.c_str());
  }
}

// An empty key is ignored. An existing owner is replaced without any check.
void CDistributionList::LockKey(const std::string& key, CDistribution* distribution) {
  if (key.empty()) return;
  m_keyOwners[key] = distribution;
}

// Only the current owner can release a key. For any other caller, or an unknown key, the map is
// left unchanged and false is returned.
bool CDistributionList::UnlockKey(const std::string& key, CDistribution* distribution) {
  if (key.empty()) return false;
  auto it = m_keyOwners.find(key);
  if (it == m_keyOwners.end() || it->second != distribution) return false;
  m_keyOwners.erase(it);
  return true;
}

// A caller whose priority number is lower than the owner's takes precedence. Example: the owner
// has 3 and the caller has 1, so the entry is erased and false is returned. The caller must then
// lock the key itself. Equal priorities leave the key taken.
bool CDistributionList::IsKeyTaken(const std::string& key, CDistribution* distribution) {
  if (key.empty()) return false;
  auto it = m_keyOwners.find(key);
  if (it == m_keyOwners.end()) return false;
  if (distribution->priority < it->second->priority) {
    m_keyOwners.erase(it);
    return false;
  }
  return true;
}

// Keys are released and the entry erased before NotifyRemoved runs, so the handler sees the
// distribution already gone from the list. The hold keeps it alive through the handler.
DistributionPos CDistributionList::Remove(DistributionPos position) {
  CDistribution* distribution = position->Get();
  CDistributionHold hold(distribution);
  // A removed distribution owns no key any more.
  for (auto it = m_keyOwners.begin(); it != m_keyOwners.end();)
    it = it->second == distribution ? m_keyOwners.erase(it) : std::next(it);
  DistributionPos next = m_active.erase(position);
  distribution->NotifyRemoved();
  return next;
}

// A linear scan by pointer; returns the end when the distribution has already been removed.
DistributionPos CDistributionList::RemoveIfActive(CDistribution* distribution) {
  // The call that finished it may have changed the set: look the entry up.
  for (auto it = m_active.begin(); it != m_active.end(); ++it)
    if (it->Get() == distribution) return Remove(it);
  return m_active.end();
}

void CDistributionList::Sweep(DistributionPos position) {
  // To the end, not only to the first that sends: the keys are many (one a
  // device), and a distribution that waits only where its own key is taken
  // must not stay behind one of another key that just went out.
  while (position != m_active.end()) {
    // Erasing one element of a std::set invalidates no other iterator, so continuing from the
    // position Remove returns is valid.
    CDistribution* distribution = position->Get();
    CDistributionHold hold(distribution);
    distribution->SendPending(false);
    if (distribution->AllAddressesComplete()) {
      position = Remove(position);
    } else {
      ++position;
    }
  }
}

// Every distribution from position onward may hold the failed address as a shared destination, so
// each one is asked to fail it. The ones that finish are removed, and the rest are then swept from
// the first survivor. That sweep lets waiting distributions send once keys are freed.
void CDistributionList::FailAddress(DistributionPos position, CDistribution* origin,
                                    CDistributionAddress* address, bool replyTimeout) {
  const int type = replyTimeout ? 2 : 3;
  // The address belongs to the originating distribution, which this walk may
  // remove: keep it alive until the walk is over.
  CDistributionHold holdOrigin(origin);
  DistributionPos firstLeft = m_active.end();
  while (position != m_active.end()) {
    CDistribution* distribution = position->Get();
    CDistributionHold hold(distribution);
    if (distribution->FailAddress(origin, address, type)) {
      position = Remove(position);
    } else {
      // firstLeft stays valid through later erasures, because each erasure removes a different
      // element.
      if (firstLeft == m_active.end()) firstLeft = position;
      ++position;
    }
  }
  if (firstLeft != m_active.end()) Sweep(firstLeft);
}

// The first match in set order wins, which means the highest-priority distribution first. On
// false, position equals the end.
bool CDistributionList::FindByRefId(const std::string& refId, DistributionPos& position,
                                    CDistributionAddress*& address) {
  for (position = m_active.begin(); position != m_active.end(); ++position) {
    address = position->Get()->FindAddressByRefId(refId);
    if (address) return true;
  }
  return false;
}

// False means no active distribution owns the response's RefId.
bool CDistributionList::OnZFWResponse(CZFWResponse* response) {
  if (!response) return false;
  CCriticalSectionLock lock(m_lock);
  DistributionPos position;
  CDistributionAddress* address = nullptr;
  if (!FindByRefId(response->GetRefId(), position, address)) return false;
  CDistribution* distribution = position->Get();
  CDistributionHold hold(distribution);
  if (distribution->OnZFWStatus(position, address, *response)) RemoveIfActive(distribution);
  return true;
}

void CDistributionList::OnSendFailed(CService* service) {
  if (auto* typed = dynamic_cast<CDistributionService*>(service)) OnServiceSendFailed(typed);
}

void CDistributionList::OnServiceSendFailed(CDistributionService* service) {
  if (!service) return;
  CCriticalSectionLock lock(m_lock);
  DistributionPos position;
  CDistributionAddress* address = nullptr;
  if (!FindByRefId(service->GetRequest().GetRefId(), position, address)) return;
  CDistribution* distribution = position->Get();
  CDistributionHold hold(distribution);
  const int status = service->GetLastZlnStatus();
  // A ZLN status from 300 to 399 retries the same address. Any other status fails it as a
  // non-timeout, with type 3, across the distributions from this position onward.
  if (status >= 300 && status <= 399)
    distribution->RetryAddress(position, address);
  else
    FailAddress(position, distribution, address, false);
}

// A timer whose distribution has already been removed finds nothing and is ignored. When the
// distribution finishes, the entries after it are swept so that ones waiting behind its keys can
// go out.
void CDistributionList::OnTimer(unsigned timerId, uint32_t distributionId, uint32_t type) {
  CCriticalSectionLock lock(m_lock);
  DistributionPos position = m_active.begin();
  while (position != m_active.end() && position->Get()->GetId() != distributionId) ++position;
  if (position == m_active.end()) return;
  CDistribution* distribution = position->Get();
  CDistributionHold hold(distribution);
  if (distribution->OnTimer(position, static_cast<int>(timerId), type)) {
    const DistributionPos next = RemoveIfActive(distribution);
    if (next != m_active.end()) Sweep(next);
  }
}

}  // namespace vlCommonClasses
