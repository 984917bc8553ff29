/*
 * Runs the name step on a distribution and then hands it to the base list's Send, either straight
 * from the caller or from a worker loop that drains a locked queue of referenced distributions.
 * Prepare works on a copy of the list's name-service handle. From the answers it fills in missing
 * origin and destination call ids, users and addresses, and it finishes each destination that
 * cannot be resolved with a failure code. The destructor stops the thread and the list before
 * releasing whatever is still queued, and it destroys the handle it holds.
 */
#include "ccZyntraFramework/ZKTDistributionList.h"

#include "ccZlbkit/ZMLHandler.h"
#include "ccZyntraFramework/ZKTDistribution.h"
#include "loggfunc/loggfunc.h"
#include "zlb_util/zdr_util/zdr_util.h"

namespace vlCommonClasses {

CZKTDistributionList::CZKTDistributionList() : m_zdr(ZDRcreateObj()) {}

// The thread is stopped first so that Run no longer pops from the queue while the remaining
// entries are released under the lock.
CZKTDistributionList::~CZKTDistributionList() {
  CThread::Stop(true);
  CDistributionList::Stop();
  CCriticalSectionLock lock(m_queueLock);
  for (CZKTDistribution* d : m_queue) d->Release();
  m_queue.clear();
  if (m_zdr) ZDRdestroyObj(&m_zdr);
}

// Takes ownership of context: a handle already held is destroyed first, and passing nullptr leaves
// the list without a name step.
void CZKTDistributionList::SetZdrContext(ZdrHandle* context) {
  if (m_zdr) ZDRdestroyObj(&m_zdr);
  m_zdr = context;
}

uint32_t CZKTDistributionList::PrepareAndSend(CZKTDistribution* distribution) {
  if (!distribution) return 0;
  Prepare(distribution);
  return Send(distribution);
}

void CZKTDistributionList::Prepare(CZKTDistribution* distribution) {
  if (!distribution || distribution->resolved) return;
  // Neither program has a name service to ask: the step is skipped quietly
  // rather than failing on every message.
  if (!m_zdr) return;
  // The queries run on a copy of the handle, which is destroyed at the end of the pass;
  // ZDRgetUserId is read from that copy right after each answer.
  ZdrHandle* zdr = ZDRcopyObj(m_zdr);
  distribution->SetList(this);
  if (!zdr) {
    QVN_LOG(kLogError, kLogMaskGeneral, "Failed to create object");
    return;
  }
  int status = 0;
  int match = 0;
  // The origin is looked up only while its call id or user id is missing. Its address comes from
  // originAddress or, failing that, from the handler's own address, and a call id or user id that
  // is already set is never overwritten.
  if (distribution->originUserId.empty() || distribution->originCallId.empty()) {
    CZfwAddress origin;
    if (!distribution->originAddress.empty())
      origin.Parse(distribution->originAddress);
    else if (GetZyntraHandler())
      origin = GetZyntraHandler()->GetOwnAddress();
    origin.SetQuery(distribution->originQuery);
    origin.SetUser(distribution->originUser);
    if (!distribution->originValidated) {
      const char* answer = ZDRreverseQuery(zdr, origin.ToString().c_str(), &status, &match);
      if (answer && status == kZdrOk) {
        if (distribution->originCallId.empty()) distribution->originCallId = answer;
        const char* user = ZDRgetUserId(zdr);
        if (distribution->originUserId.empty() && user) distribution->originUserId = user;
      }
    }
  }
  for (CDistributionAddress* address : *distribution) {
    const bool c = !address->destCallId.empty();
    const bool a = !address->GetAddress().ToString().empty();
    const bool u = !address->destUser.empty();
    const char* answer = nullptr;
    status = -1;
    // A destination with call id, address and user all set needs no query. With a call id it is
    // looked up forward; with only an address it gets a reverse lookup unless already validated;
    // with neither, no query runs and status stays -1.
    if (c && a && u) continue;
    if (c) {
      answer = ZDRquery(zdr, address->destCallId.c_str(), "", &status, &match);
    } else if (a) {
      if (address->destValidated) continue;
      answer = ZDRreverseQuery(zdr, address->GetAddress().ToString().c_str(), &status, &match);
    }
    if (answer && status == kZdrOk) {
      if (address->destUser.empty()) {
        const char* user = ZDRgetUserId(zdr);
        address->destUser = user ? user : "";
      }
      // Only a destination that had no address takes the answer as its address; one that had an
      // address keeps it.
      if (!a) address->GetAddress().Parse(answer);
      if (address->destCallId.empty()) address->destCallId = answer;
      if (ZDRisForwarded(zdr))
        LogEvent(5003, 0, "CallID %s <-> %s", address->destCallId.c_str(),
                 address->GetAddress().ToString().c_str());
      continue;
    }
    // A destination with an address still goes out when its lookup fails. Only one without an
    // address is finished here: with kResultNotInNumberPlan for an empty answer, otherwise with
    // kResultCallIdUnknown, which also covers the no-query case where status is -1.
    if (a) continue;
    address->SetStatusCode(status == kZdrEmptyAnswer ? kResultNotInNumberPlan
                                                     : kResultCallIdUnknown);
    address->SetComplete();
    distribution->NotifyCallIdFailure(address);
    distribution->NotifyAddressFinished(address);
  }
  ZDRdestroyObj(&zdr);
}

// Sleeps on m_wake until it is set, then drains the queue one entry at a time. The lock is held
// only for the pop, and each popped distribution carries a reference that is released after
// sending.
void CZKTDistributionList::Run() {
  while (!m_stopRequested) {
    m_wake.Wait();
    if (m_stopRequested) break;
    for (;;) {
      CZKTDistribution* distribution = nullptr;
      {
        CCriticalSectionLock lock(m_queueLock);
        if (m_queue.empty()) break;
        distribution = m_queue.front();
        m_queue.pop_front();
      }
      PrepareAndSend(distribution);
      distribution->Release();
    }
  }
}

void CZKTDistributionList::RequestStop() {
  // The flag is set before the event, so the woken loop sees it at its check right after Wait and
  // leaves without draining the queue.
  m_stopRequested = true;
  m_wake.Set();
}

void ReportRefusedDistribution(const CDistribution& distribution) {
  std::string text;
  size_t used = 0;
  for (CDistributionAddress* address : distribution) {
    // The limit is checked before each destination is added, so the text can pass 200 characters:
    // three 90-character destinations give 90, 182, then 274, and since all three were used no "
    // ..." follows.
    if (text.size() >= 200) break;
    if (!text.empty()) text += "; ";
    text += address->GetAddress().ToString();
    ++used;
  }
  if (used < distribution.size()) text += " ...";
  LogEvent(5008, 0, "Zyntra send queue full, block to %s not sent", text.c_str());
}

}  // namespace vlCommonClasses
