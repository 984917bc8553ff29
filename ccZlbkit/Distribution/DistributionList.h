#pragma once
// The distributions being delivered: admitted by priority and load, ordered by
// priority, and driven by the responses, failed blocks and timers that come
// back for them. A correlation key takes one distribution at a time until its
// first reply, so the messages of one key reach their destination in the
// order they were sent, also when a datagram is lost and sent again or a
// message has several fragments; messages of different keys go alongside.
// One lock guards the list and every call into its distributions.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ccZlbkit/Distribution/Distribution.h"
#include "ccZlbkit/Service.h"
#include "ccZlbkit/ServiceHandler.h"
#include "ccZlbkit/ZLNTransceiver.h"
#include "common/CriticalSection.h"

namespace vlCommonClasses {

class CZYNTRAHandler;

using CDistributionService = CZFWServiceTemplate<CGenericZMLDataStr>;

class CDistributionList : public CZFWServiceHandler, public IZlbkitTimerHandler {
 public:
  static constexpr unsigned kAdmissionLimit = 100;
  static constexpr unsigned kPriority2Allowance = 10;
  static constexpr unsigned kPriority1Allowance = 2;
  // The transceiver keeps room for an answer to each distribution that can be
  // under way while its queue refuses requests.
  static_assert(CZLNTransceiver::kAnswerAllowance >=
                    kAdmissionLimit + kPriority2Allowance + kPriority1Allowance,
                "every admitted distribution has room for its answer");

  CDistributionList() = default;
  ~CDistributionList() override;

  // Remembers the handler, stops taking received requests and registers with it.
  bool SetZyntraHandler(CZYNTRAHandler* handler);
  CZYNTRAHandler* GetZyntraHandler() const { return m_handler; }

  // Admits and starts the distribution; its id, 0 when refused. Any thread.
  uint32_t Send(CDistribution* distribution);
  // Drops every active distribution without raising events.
  virtual void Stop();

  // 0 without a transceiver.
  int StartTimer(uint32_t delayMs, uint32_t distributionId, uint32_t type);
  bool CancelTimer(int timerId);
  CDistributionService* CreateService(const CGenericZMLDataStr& payload);
  void ReportMissingDestination(const std::string& className);

  // Correlation keys.
  void LockKey(const std::string& key, CDistribution* distribution);
  bool UnlockKey(const std::string& key, CDistribution* distribution);
  bool IsKeyTaken(const std::string& key, CDistribution* distribution);

  // Positions in the active set.
  DistributionPos Remove(DistributionPos position);
  void Sweep(DistributionPos position);
  void FailAddress(DistributionPos position, CDistribution* origin, CDistributionAddress* address,
                   bool replyTimeout);

  // Service-handler slots: only results of what the list sent arrive here.
  bool CreateAndDispatch(CZlnBlock*, CZFWRequest*, const std::string&) override { return false; }
  // The list never takes received requests.
  bool CanHandle(const std::string&, const CZfwAddress&) override { return false; }
  bool OnZFWResponse(CZFWResponse* response) override;
  void OnSendFailed(CService* service) override;
  void OnSendSucceeded(CService*) override {}
  void OnReplyFailed(CService*, int) override {}
  void OnReplySucceeded(CService*, int) override {}
  virtual void OnServiceSendFailed(CDistributionService* service);

  void OnTimer(unsigned timerId, uint32_t distributionId, uint32_t type) override;

  size_t GetActiveCount();
  // Sets the last id given, so a test can reach the counter's wrap.
  void SetLastIdForTest(uint32_t id);
  CCriticalSection& GetLock() { return m_lock; }

 private:
  // Removes the distribution when it is still active; the position after it,
  // or the end.
  DistributionPos RemoveIfActive(CDistribution* distribution);
  // The distribution and address whose last RefId is the text; false for none.
  bool FindByRefId(const std::string& refId, DistributionPos& position,
                   CDistributionAddress*& address);

  CDistributionSet m_active;
  uint32_t m_idCounter = 0;
  std::set<std::string> m_reportedNames;
  CZYNTRAHandler* m_handler = nullptr;
  CCriticalSection m_lock;
  // The distribution awaiting the first reply of each key.
  std::map<std::string, CDistribution*> m_keyOwners;
};

}  // namespace vlCommonClasses
