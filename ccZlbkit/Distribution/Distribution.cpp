/*
 * Sends one ZFW payload to a set of destinations and tracks each destination's answers, timers and
 * retries. A CDistribution is a container that owns CDistributionAddress pointers and works with a
 * CDistributionList, which makes the services, runs the timers and holds per-key locks that are
 * checked before each send. Start must run first: it records the list, starts the time-to-live
 * timer and initialises every address. SendPending and timer-driven resends then send, and
 * responses come in through FindAddressByRefId and OnZFWStatus. A failure on one key can reach
 * other distributions through FailAddress, and several paths return AllAddressesComplete so the
 * caller knows when everything has ended.
 */
#include "ccZlbkit/Distribution/Distribution.h"

#include <cstdio>

#include "ccZlbkit/Distribution/DistributionList.h"
#include "ccZlbkit/ZMLHandler.h"
#include "common/Clock.h"
#include "common/UniqueId.h"
#include "loggfunc/loggfunc.h"

namespace vlCommonClasses {

namespace {

// How long each sent address waits for its first status before its reply timer fires.
constexpr uint32_t kReplyTimeoutMs = 15000;

}  // namespace

// ------------------------------------------------------ CDistributionSetItem

CDistributionSetItem::CDistributionSetItem(int priority, CDistribution* distribution)
    : m_priority(priority), m_id(distribution->GetId()), m_distribution(distribution) {
  // Each item holds a reference on its distribution; it is taken here and in the copy constructor
  // and dropped in the destructor.
  m_distribution->AddRef();
}

CDistributionSetItem::CDistributionSetItem(const CDistributionSetItem& other)
    : m_priority(other.m_priority), m_id(other.m_id), m_distribution(other.m_distribution) {
  m_distribution->AddRef();
}

CDistributionSetItem::~CDistributionSetItem() { m_distribution->Release(); }

// Orders by priority, then id, then the distribution's address, so two items compare equal only
// for the same distribution at the same priority.
bool CDistributionSetItem::operator<(const CDistributionSetItem& other) const {
  if (m_priority != other.m_priority) return m_priority < other.m_priority;
  if (m_id != other.m_id) return m_id < other.m_id;
  return m_distribution < other.m_distribution;
}

// ------------------------------------------------------ CDistributionAddress

bool CDistributionAddress::Init(CDistribution* distribution) {
  // callId -1 leaves the key empty, and an empty key never matches in MatchKey. Otherwise the key
  // is callId:ip/app:port, e.g. callId 7 with app port 5 begins with "7:" and ends with ":5".
  if (distribution->callId == -1) {
    m_key.clear();
  } else {
    char key[512];
    std::snprintf(key, sizeof key, "%u:%s/%s:%d", static_cast<unsigned>(distribution->callId),
                  m_address.GetIp().c_str(), m_address.GetApp().c_str(),
                  static_cast<int>(m_address.GetAppPort()));
    m_key = key;
  }
  // Resets the per-send state, so the address can go out again with the distribution's full retry
  // count.
  m_timerId = 0;
  m_sent = false;
  m_retriesLeft = distribution->retries;
  return true;
}

bool CDistributionAddress::MatchKey(const std::string& key) {
  if (IsComplete() || m_key.empty() || m_key != key) return false;
  // A match clears the pending count; complete addresses and addresses without a key are never
  // matched.
  m_pending = 0;
  return true;
}

void CDistributionAddress::UpdateFromResponse(CZFWResponse& response, int awaitedLevel) {
  // Redirections leave the status and the pending count alone; a negative code is stored as 0.
  if (response.IsRedirection()) return;
  const int code = response.GetCode();
  m_statusCode = code < 0 ? 0 : code;
  m_statusText = response.GetStatusText();
  // A 2xx answer counts only at the awaited level, while a non-2xx answer always counts. E.g. with
  // completion awaited (level 3), an acceptance stores its status but leaves m_pending unchanged.
  // m_pending never drops below 0.
  if (m_statusCode >= 200 && m_statusCode <= 299) {
    const bool counted = (awaitedLevel == 1 && response.IsAcceptance()) ||
                         (awaitedLevel == 2 && response.IsTrying()) ||
                         (awaitedLevel == 3 && response.IsCompletion());
    if (!counted) return;
  }
  if (m_pending > 0) --m_pending;
}

bool CDistributionAddress::Send(CZFWService* service, const std::string& refId) {
  m_refId = refId;
  CZFWRequest& request = service->GetRequest();
  request.SetDestAddr(m_address);
  request.SetRefId(refId);
  // Each successful send uses up one retry; a failed one clears the pending count.
  m_sent = service->SendToZyntra();
  if (m_sent)
    --m_retriesLeft;
  else
    m_pending = 0;
  return m_sent;
}

// ------------------------------------------------------------ CDistribution

CDistribution::~CDistribution() {
  // Detach runs first, while the list is still known, so the addresses' timers are cancelled
  // before the owned addresses are deleted.
  Detach();
  for (CDistributionAddress* address : *this) delete address;
  clear();
}

void CDistribution::Detach() {
  if (m_list) {
    // Without a list nothing is cancelled. The list pointer is cleared either way, after which
    // SendPending and SendToAddress send nothing.
    for (CDistributionAddress* address : *this) CancelAddressTimer(address);
    if (m_overallTimerId != 0) m_list->CancelTimer(m_overallTimerId);
    m_overallTimerId = 0;
  }
  m_list = nullptr;
}

void CDistribution::CancelAddressTimer(CDistributionAddress* address) {
  // The timer id is cleared even when there is no list to cancel it with.
  if (address->GetTimerId() != 0 && m_list) m_list->CancelTimer(address->GetTimerId());
  address->SetTimerId(0);
}

void CDistribution::AddDestination(const CZfwAddress& address) {
  push_back(new CDistributionAddress(address));
}

void CDistribution::SetZMLData(const CZMLData& payload) {
  m_payload.convertFromZML(payload.ToString(), false);
}

bool CDistribution::Start(uint32_t id, CDistributionList* list) {
  m_id = id;
  m_list = list;
  // GetRemainingTTL counts from this start tick.
  m_startTime = GetElapsedTick();
  if (empty() && statusReporting) list->ReportMissingDestination(m_payload.GetClassName());
  // timeToLive is in seconds, and a negative value counts as 0; e.g. 30 starts the overall timer
  // at 30000 ms.
  const int64_t ttlMs = timeToLive < 0 ? 0 : static_cast<int64_t>(timeToLive) * 1000;
  m_overallTimerId = list->StartTimer(static_cast<uint32_t>(ttlMs), m_id, kTimerOverall);
  for (CDistributionAddress* address : *this) address->Init(this);
  // Without a callId the keys are empty, so failures from other distributions are not taken over.
  if (callId == -1) failuresSpanDistributions = false;
  return true;
}

bool CDistribution::SendPending(bool stopAfterFirst) {
  bool sent = false;
  for (CDistributionAddress* address : *this) {
    // Skips complete and already sent addresses and those whose key the list reports as taken;
    // stopAfterFirst ends the pass after the first successful send.
    if (address->IsComplete() || !m_list || m_list->IsKeyTaken(address->GetKey(), this) ||
        address->WasSent())
      continue;
    if (SendToAddress(address)) {
      sent = true;
      if (stopAfterFirst) break;
    }
  }
  return sent;
}

int CDistribution::GetRemainingTTL() const {
  // Counts whole seconds since Start and never returns less than 0; e.g. a TTL of 30 with 12.5 s
  // elapsed counts 12 and leaves 18.
  const int64_t elapsed = static_cast<int64_t>(GetElapsedTick() - m_startTime) / 1000;
  const int64_t left = static_cast<int64_t>(timeToLive) - elapsed;
  return left < 0 ? 0 : static_cast<int>(left);
}

std::string CDistribution::MakeId() const {
  // Each call makes a new id, prefixed by the handler's service name when there is one.
  char id[kUniqueIdSize] = {0};
  std::string name;
  if (m_list && m_list->GetZyntraHandler()) name = m_list->GetZyntraHandler()->GetServiceName();
  MakeUniqueId(id, name.c_str());
  return id;
}

bool CDistribution::SendToAddress(CDistributionAddress* address) {
  if (!m_list) return false;
  // A request whose time to live has run out is not sent at all: without a
  // TTL element the peer would give it the full default time again.
  const int remaining = GetRemainingTTL();
  if (remaining <= 0) {
    CancelAddressTimer(address);
    address->SetStatusCode(kResultNoAccept);
    address->SetComplete();
    address->ClearSent();
    NotifyNoAccept(address, this);
    NotifyAddressFinished(address);
    return false;
  }
  // Without a service the address ends as send-failed and complete, and nothing is sent.
  CDistributionService* service = m_list->CreateService(m_payload);
  if (!service) {
    address->SetStatusCode(kResultSendFailed);
    address->SetComplete();
    NotifyZLNFailure(address, this);
    NotifyAddressFinished(address);
    return false;
  }
  CZFWRequest& request = service->GetRequest();
  request.SetAcceptance();
  if (tryingRequested) request.SetTrying();
  if (completionRequested) request.SetCompletion();
  if (availabilityRequested) request.SetAvailability();
  if (delivReceiptRequested) request.SetDelivReceipt();
  if (redirectionRequested) request.SetRedirection();
  if (notToAbsent) request.SetNotToAbsent();
  // The log id is made once per distribution and shared by the request to every address.
  if (m_logId.empty()) m_logId = MakeId();
  request.SetLogId(m_logId);
  request.SetTTL(remaining);
  request.SetPriority(priority);
  request.SetRedirCount(redirectionCount);
  int number = 0;
  // Excluded addresses, and history entries below, are numbered from 1 in the request.
  for (const std::string& text : excludeAddresses) {
    CZfwAddress excluded;
    excluded.Parse(text);
    request.SetExclAddr(excluded, ++number);
  }
  CZMLHandler* handler = m_list->GetZyntraHandler();
  CZfwAddress own = handler ? handler->GetOwnAddress() : CZfwAddress();
  CZfwAddress origin;
  // The origin is the configured originAddress or else our own address; an address's own origin
  // query overrides originQuery.
  if (!originAddress.empty())
    origin.Parse(originAddress);
  else
    origin = own;
  const std::string* query = address->GetOriginQuery();
  origin.SetQuery(query ? *query : originQuery);
  // A reply address, our own with the reply query and user, is set only when one of these is
  // given, including an explicit origin address.
  if (!replyQuery.empty() || !replyUser.empty() || !originAddress.empty()) {
    CZfwAddress reply = own;
    reply.SetQuery(replyQuery);
    reply.SetUser(replyUser);
    request.SetRespAddr(reply);
  }
  origin.SetUser(originUser);
  request.SetOrigSender(origin);
  if (!originUserId.empty()) request.SetOrigUser(originUserId);
  if (!originCallId.empty()) request.SetOrigCallId(originCallId);
  if (originValidated) request.SetOrigValidated(true);
  if (!address->destCallId.empty()) request.SetDestCallId(address->destCallId);
  if (!address->destUser.empty()) request.SetDestUser(address->destUser);
  if (address->destValidated) request.SetDestValidated(true);
  number = 0;
  for (const CDistributionHistoryEntry& entry : history) {
    CZfwAddress destination;
    destination.Parse(entry.destAddr);
    ++number;
    request.SetHistoryDestAddr(destination, number);
    request.SetHistoryUser(entry.user, number);
    request.SetHistoryCallId(entry.callId, number);
    request.SetHistoryTime(entry.time, number);
    request.SetHistoryStatus(entry.status, number);
  }
  // Logging modes 1 to 3 each pick one setting; any other value sets none.
  if (loggingMode == 1)
    request.SetLoggingTrace();
  else if (loggingMode == 2)
    request.SetLoggingNone();
  else if (loggingMode == 3)
    request.SetLoggingOnlyOnSuccess();
  request.SetKeptText(keptZfwText);

  // Every send gets a fresh reference id, which FindAddressByRefId later matches.
  const bool sent = address->Send(service, MakeId());
  if (sent) {
    // After a send the key is locked for this distribution and the reply timer is restarted; a
    // failed send notifies but does not mark the address complete.
    m_list->LockKey(address->GetKey(), this);
    CancelAddressTimer(address);
    address->SetTimerId(m_list->StartTimer(kReplyTimeoutMs, m_id, kTimerReply));
  } else {
    address->SetStatusCode(kResultSendFailed);
    NotifyZLNFailure(address, this);
    NotifyAddressFinished(address);
  }
  // The reference from CreateService is released after both outcomes.
  service->Release();
  return sent;
}

CDistributionAddress* CDistribution::FindAddressByRefId(const std::string& refId) {
  for (CDistributionAddress* address : *this) {
    if (!address->MatchRefId(refId)) continue;
    // A status for an address that is already complete is logged and ignored by returning nullptr.
    if (address->IsComplete()) {
      QVN_LOG(kLogError, kLogMaskGeneral, "ZFW status received for completed address");
      return nullptr;
    }
    return address;
  }
  return nullptr;
}

bool CDistribution::OnZFWStatus(DistributionPos position, CDistributionAddress* address,
                                CZFWResponse& response) {
  // Availability answers and delivery receipts only notify; they change no state and return false.
  if (response.IsAvailability()) {
    NotifyAvailability(address, response);
    return false;
  }
  if (response.IsDelivReceipt()) {
    NotifyDelivReceipt(address, response);
    return false;
  }
  const int code = response.GetCode();
  // Any 3xx goes to RetryAddress and is not stored.
  if (code >= 300 && code <= 399) return RetryAddress(position, address);
  const bool hadStatus = address->GetStatusCode() != 0;
  // The awaited level is the highest one requested: completion 3, else trying 2, else acceptance
  // 1.
  const int level = completionRequested ? 3 : tryingRequested ? 2 : 1;
  address->UpdateFromResponse(response, level);
  if (response.IsRedirection()) {
    NotifyRedirection(address, response);
  } else if (response.IsAcceptance()) {
    if (acceptanceEvent) NotifyAcceptance(address, response, CountAddressesWithStatus());
  } else if (response.IsTrying()) {
    if (tryingRequested) NotifyTrying(address, response, 0);
  } else if (response.IsCompletion()) {
    if (completionRequested) NotifyCompletion(address, response, CountCompleteAddresses());
  }
  if (address->IsComplete()) NotifyAddressFinished(address);
  // A first status ends the wait for a reply: the reply timer is cancelled, the key unlocked and
  // the list swept, and false is returned even if all addresses are now complete.
  if (!hadStatus) {
    CancelAddressTimer(address);
    if (m_list) {
      m_list->UnlockKey(address->GetKey(), this);
      m_list->Sweep(position);
    }
    return false;
  }
  return AllAddressesComplete();
}

bool CDistribution::RetryAddress(DistributionPos position, CDistributionAddress* address) {
  // With retries left, a resend timer starts after retryDelayMs (a negative value counts as 0),
  // and the status is cleared, so the next answer counts as a first status again.
  if (address->GetRetriesLeft() != 0) {
    CancelAddressTimer(address);
    if (m_list)
      address->SetTimerId(m_list->StartTimer(static_cast<uint32_t>(retryDelayMs < 0 ? 0 : retryDelayMs),
                                             m_id, kTimerResend));
    address->SetStatusCode(0);
  } else {
    // With no retries left, the address fails as no-accept (type 0) and the list is swept.
    FailAddress(this, address, 0);
    if (m_list) m_list->Sweep(position);
  }
  return false;
}

bool CDistribution::FailAddress(CDistribution* origin, CDistributionAddress* address, int type) {
  // A failure from another distribution is taken over only when failuresSpanDistributions is set.
  if (origin != this && !failuresSpanDistributions) return false;
  const std::string key = address->GetKey();
  bool matched = false;
  // Every address that shares the key is failed, each with its timer cancelled and a notification
  // naming the origin distribution. Types 0 and 1 mean no-accept, 2 a ZFW timeout, and anything
  // else a ZLN failure.
  for (CDistributionAddress* a : *this) {
    if (!a->MatchKey(key)) continue;
    matched = true;
    CancelAddressTimer(a);
    if (type == 0 || type == 1) {
      a->SetStatusCode(kResultNoAccept);
      NotifyNoAccept(a, origin);
    } else if (type == 2) {
      a->SetStatusCode(kResultZfwTimeout);
      NotifyZFWTimeout(a, origin);
    } else {
      a->SetStatusCode(kResultZlnFailure);
      NotifyZLNFailure(a, origin);
    }
    NotifyAddressFinished(a);
  }
  // When nothing has that key, false is returned and the lock is left untouched.
  if (!matched) return false;
  if (m_list) m_list->UnlockKey(key, this);
  return AllAddressesComplete();
}

bool CDistribution::OnTimer(DistributionPos position, int timerId, uint32_t type) {
  // The overall timer counts only while its id is current. It fails every incomplete address as
  // no-accept and returns true whether or not all addresses are complete.
  if (type == kTimerOverall && timerId == m_overallTimerId) {
    NotifyTTLExpired();
    m_overallTimerId = 0;
    for (CDistributionAddress* address : *this)
      if (!address->IsComplete()) FailAddress(this, address, 1);
    return true;
  }
  CDistributionAddress* address = nullptr;
  // Finds the address that holds this timer id; with duplicates the last one wins, and id 0 is
  // rejected below.
  for (CDistributionAddress* a : *this)
    if (a->GetTimerId() == timerId) address = a;
  if (!address || timerId == 0) return false;
  if (type == kTimerReply) {
    address->SetTimerId(0);
    // A reply timeout is handed to the list's FailAddress, with true as its last argument.
    if (m_list) m_list->FailAddress(position, this, address, true);
    return false;
  }
  if (type == kTimerResend) {
    address->SetTimerId(0);
    if (!m_list) return false;
    // The distribution's own lock is released first. If the key is still taken, the address is
    // only marked unsent, so a later SendPending picks it up.
    m_list->UnlockKey(address->GetKey(), this);
    if (m_list->IsKeyTaken(address->GetKey(), this)) {
      address->ClearSent();
      return false;
    }
    // A successful resend returns false; a failed one may have finished the address, so
    // completeness is checked.
    if (SendToAddress(address)) return false;
    return AllAddressesComplete();
  }
  return false;
}

bool CDistribution::AllAddressesComplete() const {
  for (const CDistributionAddress* address : *this)
    if (!address->IsComplete()) return false;
  return true;
}

int CDistribution::CountAddressesWithStatus() const {
  int count = 0;
  for (const CDistributionAddress* address : *this)
    if (address->GetStatusCode() != 0) ++count;
  return count;
}

int CDistribution::CountCompleteAddresses() const {
  int count = 0;
  for (const CDistributionAddress* address : *this)
    if (address->IsComplete()) ++count;
  return count;
}

void CDistribution::OnZLNFailure(CDistributionAddress*, CDistribution*) {
  QVN_LOG(kLogError, kLogMaskGeneral, "ZLN timeout, Failed to transfer zyntra message");
}

void CDistribution::OnZFWTimeout(CDistributionAddress*, CDistribution*) {
  QVN_LOG(kLogError, kLogMaskGeneral, "ZFW timeout, Failed to transfer zyntra message");
}

}  // namespace vlCommonClasses
