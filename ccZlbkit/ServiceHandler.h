#pragma once
// The takers of received services: a service handler builds the typed service
// for each received request it takes, and receives the outcomes of the blocks
// sent for its services. A ZFW service handler adds rules on the destination
// address and the request's exclude list.
#include <string>

#include "ccSocket/ZlnBlock.h"
#include "ccZlbkit/ZFW.h"
#include "zml_data/ZMLData.h"

namespace vlCommonClasses {

class CZMLHandler;
class CService;

class CServiceHandler {
 public:
  CServiceHandler() = default;
  CServiceHandler(const CServiceHandler&) = delete;
  CServiceHandler& operator=(const CServiceHandler&) = delete;
  virtual ~CServiceHandler() = default;

  virtual bool HandleIncoming(CZlnBlock* block, CZFWRequest* request, const std::string& zml) {
    return CreateAndDispatch(block, request, zml);
  }
  // Builds the typed service and hands it on.
  virtual bool CreateAndDispatch(CZlnBlock* block, CZFWRequest* request,
                                 const std::string& zml) = 0;
  virtual bool DispatchResponse(CZFWResponse* response) = 0;
  // Sends through the owner; false without one.
  virtual bool SendBlock(CZlbkitZlnBlock* block, CZFW* zfw, CZMLData* payload);
  // The block of a service's own request (level 0) failed or was delivered.
  virtual void OnSendFailed(CService* service) = 0;
  virtual void OnSendSucceeded(CService* service) = 0;
  // A reply block (level 1 to 3) failed or was delivered.
  virtual void OnReplyFailed(CService* service, int level) = 0;
  virtual void OnReplySucceeded(CService* service, int level) = 0;

  void SetOwner(CZMLHandler* owner) { m_owner = owner; }
  CZMLHandler* GetOwner() const { return m_owner; }

 private:
  CZMLHandler* m_owner = nullptr;
};

class CZFWServiceHandler : public CServiceHandler {
 public:
  // Address rules: 0 the part must be absent, 1 either, 2 it must be present.
  enum Rule : int { kAbsent = 0, kEither = 1, kPresent = 2 };

  bool DispatchResponse(CZFWResponse* response) override { return OnZFWResponse(response); }
  virtual bool CanHandle(const std::string& className, const CZfwAddress& destination) = 0;
  virtual bool OnZFWResponse(CZFWResponse* response) { return false; }

  bool AcceptsAddresses(const CZfwAddress& address) const;
  // True (with a log line) when an entry of the request's exclude list names
  // its destination.
  bool IsExcludedDestination(CZFWRequest& request);

  void SetKeepText(bool keep) { m_keepText = keep; }
  bool GetKeepText() const { return m_keepText; }
  void SetUserRule(int rule) { m_userRule = rule; }
  int GetUserRule() const { return m_userRule; }
  void SetQueryRule(int rule) { m_queryRule = rule; }
  int GetQueryRule() const { return m_queryRule; }

 private:
  bool m_keepText = true;
  int m_userRule = kAbsent;
  int m_queryRule = kAbsent;
};

}  // namespace vlCommonClasses
