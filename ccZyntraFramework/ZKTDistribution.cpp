/*
 * Turns each delivery event of a distribution into a thread message for a post target, or runs it
 * at once when none is found. Every Notify override funnels into Raise. Raise first logs and
 * reports ZLN failures and ZFW reply timeouts. It then filters by eventMask, picks a message type
 * by whether a response comes with the event, and posts it with urgency from urgentMask. Each
 * message holds a reference on its distribution until destroyed, and Execute calls HandleEvent,
 * which dispatches to the matching On handler.
 */
#include "ccZyntraFramework/ZKTDistribution.h"

#include "ccZyntraFramework/ZKTDistributionList.h"
#include "ccZyntraFramework/ZKTZYNTRAHandler.h"
#include "common/StringUtil.h"
#include "loggfunc/loggfunc.h"
#include "zml_data/AppStatusData.h"

namespace vlCommonClasses {

namespace {

// Queue priority of every event message; under the service handler formula 100 x (priority + 1) it
// matches a service of default priority 3.
constexpr uint32_t kEventPriority = 400;

}  // namespace

// ------------------------------------------------ CZKTDistributionThreadMessage

CZKTDistributionThreadMessage::CZKTDistributionThreadMessage(int event,
                                                             CZKTDistribution* distribution,
                                                             CDistributionAddress* address,
                                                             CDistribution* origin)
    : m_event(event), m_address(address), m_distribution(distribution), m_origin(origin) {
  // Keeps the distribution alive while the message waits; the destructor releases it whether the
  // message ran or the queue refused and deleted it.
  m_distribution->AddRef();
}

CZKTDistributionThreadMessage::~CZKTDistributionThreadMessage() { m_distribution->Release(); }

void CZKTDistributionThreadMessage::Execute(CZKTThread*) {
  // Response and Count are virtual: the base gives null and 0, the ZFW message its own copy and
  // count.
  m_distribution->HandleEvent(m_event, m_address, Response(), Count(), m_origin);
}

// ------------------------------------------------------------ CZKTDistribution

void CZKTDistribution::Raise(int event, CDistributionAddress* address, CZFWResponse* response,
                             int count, CDistribution* origin) {
  // This runs before the mask check, so these failures are logged and reported even when their
  // event is masked out.
  if (event == kEventZLNFailure || event == kEventZFWTimeout) {
    CAppStatusLogData log;
    log.SetLevel(3);
    // The address may be a peer's own text (the sender of a request answered).
    const std::string text =
        address ? PrintableText(address->GetAddress().ToString()) : std::string();
    if (event == kEventZLNFailure) {
      // Only a ZLN failure sets a code; both use level 3, which ReportTransferFailure may turn
      // into an ERROR line.
      log.SetCode(4);
      log.SetInfo("ZLN timeout, address: %s", text.c_str());
    } else {
      log.SetInfo("ZFW reply timeout, address: %s", text.c_str());
    }
    ReportTransferFailure(5001, log, origin);
  }
  // Event n is bit n: kEventZFWTimeout (10) gives 1024, and kAllEvents covers bits 0 to 12.
  const uint32_t bit = 1u << event;
  if ((eventMask & bit) == 0) return;
  // With a response the message carries a copy of it and the count; without one it carries the
  // origin instead.
  CZKTDistributionThreadMessage* message =
      response ? new CZKTDistributionZFWThreadMessage(event, this, address, *response, count)
               : new CZKTDistributionThreadMessage(event, this, address, origin);
  // The distribution's own target comes first; otherwise the list's, when the list is a
  // CZKTDistributionList.
  IZKTPostThreadMsg* target = postTarget;
  if (!target) {
    if (auto* list = dynamic_cast<CZKTDistributionList*>(GetList())) target = list->GetPostTarget();
  }
  if (target) {
    // A refused message is deleted by the target.
    if (target->PostThreadMsg(message, (urgentMask & bit) != 0, kEventPriority) == 0)
      QVN_LOG(kLogError, kLogMaskGeneral, "Failed to deliver send status to thread, discarding");
    return;
  }
  // With no target the handler runs on the calling thread and the message is freed right after.
  message->Execute(nullptr);
  delete message;
}

void CZKTDistribution::HandleEvent(int event, CDistributionAddress* a, CZFWResponse* r, int count,
                                   CDistribution* origin) {
  // Response events are skipped when the response is null; unknown numbers do nothing.
  switch (event) {
    case kEventTTLExpired: OnTTLExpired(); break;
    case kEventRemoved: OnRemoved(); break;
    case kEventAcceptance: if (r) OnAcceptance(a, *r, count); break;
    case kEventTrying: if (r) OnTrying(a, *r, count); break;
    case kEventCompletion: if (r) OnCompletion(a, *r, count); break;
    case kEventAvailability: if (r) OnAvailability(a, *r); break;
    case kEventDelivReceipt: if (r) OnDelivReceipt(a, *r); break;
    case kEventRedirection: if (r) OnRedirection(a, *r); break;
    case kEventZLNFailure: OnZLNFailure(a, origin); break;
    case kEventNoAccept: OnNoAccept(a, origin); break;
    case kEventZFWTimeout: OnZFWTimeout(a, origin); break;
    case kEventCallIdFailure: OnCallIdFailure(a); break;
    case kEventAddressFinished: OnAddressFinished(a); break;
    default: break;
  }
}

void CZKTDistribution::NotifyTTLExpired() { Raise(kEventTTLExpired, nullptr, nullptr, 0, nullptr); }
void CZKTDistribution::NotifyRemoved() { Raise(kEventRemoved, nullptr, nullptr, 0, nullptr); }
void CZKTDistribution::NotifyAcceptance(CDistributionAddress* a, CZFWResponse& r, int count) {
  Raise(kEventAcceptance, a, &r, count, nullptr);
}
void CZKTDistribution::NotifyTrying(CDistributionAddress* a, CZFWResponse& r, int count) {
  Raise(kEventTrying, a, &r, count, nullptr);
}
void CZKTDistribution::NotifyCompletion(CDistributionAddress* a, CZFWResponse& r, int count) {
  Raise(kEventCompletion, a, &r, count, nullptr);
}
void CZKTDistribution::NotifyAvailability(CDistributionAddress* a, CZFWResponse& r) {
  Raise(kEventAvailability, a, &r, 0, nullptr);
}
void CZKTDistribution::NotifyDelivReceipt(CDistributionAddress* a, CZFWResponse& r) {
  Raise(kEventDelivReceipt, a, &r, 0, nullptr);
}
void CZKTDistribution::NotifyRedirection(CDistributionAddress* a, CZFWResponse& r) {
  Raise(kEventRedirection, a, &r, 0, nullptr);
}
void CZKTDistribution::NotifyZLNFailure(CDistributionAddress* a, CDistribution* origin) {
  Raise(kEventZLNFailure, a, nullptr, 0, origin);
}
void CZKTDistribution::NotifyNoAccept(CDistributionAddress* a, CDistribution* origin) {
  Raise(kEventNoAccept, a, nullptr, 0, origin);
}
void CZKTDistribution::NotifyZFWTimeout(CDistributionAddress* a, CDistribution* origin) {
  Raise(kEventZFWTimeout, a, nullptr, 0, origin);
}
void CZKTDistribution::NotifyAddressFinished(CDistributionAddress* a) {
  Raise(kEventAddressFinished, a, nullptr, 0, nullptr);
}
void CZKTDistribution::NotifyCallIdFailure(CDistributionAddress* a) {
  Raise(kEventCallIdFailure, a, nullptr, 0, nullptr);
}

void CZKTDistribution::OnCallIdFailure(CDistributionAddress* a) {
  // A null address is ignored.
  if (!a) return;
  if (a->GetStatusCode() == kResultNotInNumberPlan)
    LogEvent(5007, 0, "CallID %s is not in number plan", a->destCallId.c_str());
  else
    LogEvent(5004, 0, "CallID %s", a->destCallId.c_str());
}

void CZKTDistribution::ReportTransferFailure(int event, CAppStatusLogData& log,
                                             CDistribution* origin) {
  // Only level 3 combined with TransferFailureIsError gives an ERROR line; anything else goes to
  // DEBUG.
  if (log.GetLevel() == 3 && TransferFailureIsError())
    QVN_LOG(kLogError, kLogMaskGeneral, "Failed to transfer Zyntra message, %s",
            log.GetInfo().c_str());
  else
    QVN_LOG(kLogDebug, kLogMaskGeneral, "Failed to transfer Zyntra message, %s",
            log.GetInfo().c_str());
  // Reported to the handler only when status reporting is on, this distribution is the failure's
  // origin, it sits on a list, and that list's handler is a CZKTZYNTRAHandler.
  if (!statusReporting || origin != this || !GetList()) return;
  if (auto* handler = dynamic_cast<CZKTZYNTRAHandler*>(GetList()->GetZyntraHandler()))
    handler->ReportEvent(event, 0, log.GetInfo().c_str());
}

}  // namespace vlCommonClasses
