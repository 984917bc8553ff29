/*
 * Answers an application status request: builds an applicationStatusResponse carrying the
 * request's id and a status taken from the owning messaging handler, sends it to the request's
 * original sender, then answers the request with Completion or a congestion failure.
 */
#include "ccZyntraFramework/ZKTAppStatusRequestHandler.h"

#include "ccZyntraFramework/ZKTDistribution.h"
#include "ccZyntraFramework/ZKTZYNTRAHandler.h"
#include "zlb_util/status_codes.h"

namespace vlCommonClasses {

void CZKTAppStatusRequestHandler::OnReceived(CAppStatusRequestService* service) {
  auto* handler = dynamic_cast<CZKTZYNTRAHandler*>(GetOwner());
  // Only an owner that is a CZKTZYNTRAHandler can report a status, so any other owner gets not
  // supported.
  if (!handler) {
    service->SendFailure(kZfwServiceNotSupported, true);
    return;
  }
  CAppStatusResponseData response;
  response.SetId(service->CAppStatusRequestData::GetId());
  response.SetAppStatus(handler->IsReportingTrouble() ? kStatusTrouble : kStatusOk);

  auto* distribution = new CZKTDistribution;
  distribution->SetZMLData(response);
  CZfwAddress sender;
  // Without an original sender no destination is added.
  if (service->GetRequest().GetOrigSender(sender)) distribution->AddDestination(sender);
  distribution->retries = 1;

  // Completion only once the response was handed over (a nonzero id); otherwise the requester is
  // told to try again.
  if (handler->SendDistribution(distribution, true, &handler->GetDistributionList()) != 0)
    service->SendCompletion(true);
  else
    service->SendFailure(kZfwCongestionTryAgain, true);
  distribution->Release();
}

}  // namespace vlCommonClasses
