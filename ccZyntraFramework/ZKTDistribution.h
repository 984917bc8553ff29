#pragma once
// The distribution that the applications create: its delivery events become
// thread messages for a post target, or run at once when there is none, and
// transfer failures are reported.
#include <cstdint>

#include "ccZlbkit/Distribution/Distribution.h"
#include "ccZlbkit/ZFW.h"
#include "queue_threads/ZKTThread.h"

namespace vlCommonClasses {

class CAppStatusLogData;

// Event numbers; each is also the event's bit in the masks.
enum DistributionEvent : int {
  kEventTTLExpired = 0,
  kEventRemoved = 1,
  kEventAcceptance = 2,
  kEventTrying = 3,
  kEventCompletion = 4,
  kEventAvailability = 5,
  kEventDelivReceipt = 6,
  kEventRedirection = 7,
  kEventZLNFailure = 8,
  kEventNoAccept = 9,
  kEventZFWTimeout = 10,
  kEventCallIdFailure = 11,
  kEventAddressFinished = 12,
};

class CZKTDistribution : public CDistribution {
 public:
  static constexpr uint32_t kAllEvents = 8191;

  bool resolved = false;
  uint32_t eventMask = kAllEvents;
  uint32_t urgentMask = kAllEvents;
  IZKTPostThreadMsg* postTarget = nullptr;

  void NotifyTTLExpired() override;
  void NotifyRemoved() override;
  void NotifyAcceptance(CDistributionAddress* a, CZFWResponse& r, int count) override;
  void NotifyTrying(CDistributionAddress* a, CZFWResponse& r, int count) override;
  void NotifyCompletion(CDistributionAddress* a, CZFWResponse& r, int count) override;
  void NotifyAvailability(CDistributionAddress* a, CZFWResponse& r) override;
  void NotifyDelivReceipt(CDistributionAddress* a, CZFWResponse& r) override;
  void NotifyRedirection(CDistributionAddress* a, CZFWResponse& r) override;
  void NotifyZLNFailure(CDistributionAddress* a, CDistribution* origin) override;
  void NotifyNoAccept(CDistributionAddress* a, CDistribution* origin) override;
  void NotifyZFWTimeout(CDistributionAddress* a, CDistribution* origin) override;
  void NotifyAddressFinished(CDistributionAddress* a) override;
  virtual void NotifyCallIdFailure(CDistributionAddress* a);
  virtual void OnCallIdFailure(CDistributionAddress* a);

  // Runs the handler of event n with the stored arguments.
  void HandleEvent(int event, CDistributionAddress* address, CZFWResponse* response, int count,
                   CDistribution* origin);

 protected:
  ~CZKTDistribution() override = default;
  virtual void ReportTransferFailure(int event, CAppStatusLogData& log, CDistribution* origin);
  // Whether a failed transfer of level 3 is an ERROR line; a distribution
  // whose sender tells in a line of its own what became of it says no.
  virtual bool TransferFailureIsError() const { return true; }

 private:
  void Raise(int event, CDistributionAddress* address, CZFWResponse* response, int count,
             CDistribution* origin);
};

// The message of one event; it holds a reference on its distribution.
class CZKTDistributionThreadMessage : public CZKTThreadMessage {
 public:
  CZKTDistributionThreadMessage(int event, CZKTDistribution* distribution,
                                CDistributionAddress* address, CDistribution* origin);
  ~CZKTDistributionThreadMessage() override;
  void Execute(CZKTThread* thread) override;

 protected:
  virtual CZFWResponse* Response() { return nullptr; }
  virtual int Count() const { return 0; }

 private:
  int m_event;
  CDistributionAddress* m_address;
  CZKTDistribution* m_distribution;
  CDistribution* m_origin;
};

// Events 2 to 7 carry a copy of the response and a count.
class CZKTDistributionZFWThreadMessage : public CZKTDistributionThreadMessage {
 public:
  CZKTDistributionZFWThreadMessage(int event, CZKTDistribution* distribution,
                                   CDistributionAddress* address, const CZFWResponse& response,
                                   int count)
      : CZKTDistributionThreadMessage(event, distribution, address, nullptr),
        m_response(response),
        m_count(count) {}

 protected:
  CZFWResponse* Response() override { return &m_response; }
  int Count() const override { return m_count; }

 private:
  CZFWResponse m_response;
  int m_count;
};

}  // namespace vlCommonClasses
