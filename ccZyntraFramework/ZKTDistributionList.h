#pragma once
// The distribution list that the messaging handler embeds. It adds the name
// step (ZDR) that resolves call ids and addresses before a distribution is
// sent; without a name-service client the step is skipped.
#include <atomic>
#include <list>
#include <string>

#include "ccZlbkit/Distribution/DistributionList.h"
#include "common/CriticalSection.h"
#include "common/Event.h"
#include "common/Thread.h"
#include "queue_threads/ZKTThread.h"

struct ZdrHandle;

namespace vlCommonClasses {

class CZKTDistribution;

class CZKTDistributionList : public CDistributionList, public CThread {
 public:
  CZKTDistributionList();
  ~CZKTDistributionList() override;

  // Starts nothing.
  bool Start() { return true; }
  // The list's stop; the thread is never started.
  void Stop() override { CDistributionList::Stop(); }

  // The name step, in the caller's thread, on a distribution the caller
  // still holds alone.
  void Prepare(CZKTDistribution* distribution);
  uint32_t PrepareAndSend(CZKTDistribution* distribution);

  void SetPostTarget(IZKTPostThreadMsg* target) { m_postTarget = target; }
  IZKTPostThreadMsg* GetPostTarget() const { return m_postTarget; }
  // Takes over the client (tests; the programs have none).
  void SetZdrContext(ZdrHandle* context);

 protected:
  void Run() override;
  void RequestStop() override;

 private:
  std::list<CZKTDistribution*> m_queue;
  CCriticalSection m_queueLock;
  CEvent m_wake{false, false};
  std::atomic<bool> m_stopRequested{false};
  ZdrHandle* m_zdr = nullptr;
  IZKTPostThreadMsg* m_postTarget = nullptr;
};

// The activity event of a refused distribution: its destinations, "; "
// between them, cut after 200 characters with " ..." when some are left.
void ReportRefusedDistribution(const CDistribution& distribution);

}  // namespace vlCommonClasses
