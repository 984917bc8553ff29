#pragma once
// The framework's answer to "applicationStatusRequest": Completion to the
// request, and an applicationStatusResponse (200, or 400 while the messaging
// handler reports trouble) sent to the request's original sender.
#include "ccZyntraFramework/ZFWServiceHandlerTemplate.h"
#include "zml_data/AppStatusData.h"

namespace vlCommonClasses {

using CAppStatusRequestService = CZFWServiceTemplate<CAppStatusRequestData>;

class CZKTAppStatusRequestHandler
    : public CZKTServiceHandlerTemplate<CAppStatusRequestService, CAppStatusRequestData> {
 public:
  static constexpr int kStatusOk = 200;
  static constexpr int kStatusTrouble = 400;

  // Runs on the ZFW handler thread; no worker thread.
  void OnReceived(CAppStatusRequestService* service) override;
};

}  // namespace vlCommonClasses
