/*
 * The header defines the three pieces a send is built from: a sortable, reference-holding entry
 * for the list's active set, the per-destination delivery state, and the distribution itself. A
 * CDistribution is a reference-counted vector of destination pointers plus the settings the
 * application fills in before handing it to the list's Send. From then on the list calls Start,
 * SendPending, OnTimer, OnZFWStatus, RetryAddress and FailAddress under its lock. Their results
 * decide when the list removes the distribution. Events pass through a Notify* call that by
 * default forwards to the matching On* handler, so a subclass can override either one.
 */
#pragma once
// A distribution: one outgoing payload for one or more destinations, with the
// supervision of its delivery to each of them. The distribution list drives
// it under the list's lock; the application only fills it in before sending.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "ccZlbkit/ZFW.h"
#include "common/RefCountObject.h"
#include "zlb_util/ZlnAddress.h"
#include "zml_data/GenericZMLDataStr.h"

namespace vlCommonClasses {

class CDistribution;
class CDistributionList;
class CZFWService;

// One entry of the list's active set; it holds a reference on its
// distribution. Entries sort by priority, then by distribution id.
class CDistributionSetItem {
 public:
  // The priority is stored in the entry next to the pointer, so the set's sort key lives in the
  // entry itself; std::set requires an element's key never to change while the element is in the
  // set.
  CDistributionSetItem(int priority, CDistribution* distribution);
  CDistributionSetItem(const CDistributionSetItem& other);
  CDistributionSetItem& operator=(const CDistributionSetItem&) = delete;
  ~CDistributionSetItem();
  // Because std::set keeps unique keys, an entry that compares equal to an existing one (same
  // priority and same id) is not inserted a second time.
  bool operator<(const CDistributionSetItem& other) const;

  CDistribution* Get() const { return m_distribution; }
  int GetPriority() const { return m_priority; }

 private:
  int m_priority;
  // A copy of the distribution's id taken for ordering, so that a later SetId on the distribution
  // does not reorder an entry already in the set.
  uint32_t m_id;
  CDistribution* m_distribution;
};

using CDistributionSet = std::set<CDistributionSetItem>;
using DistributionPos = CDistributionSet::iterator;

// Result codes kept as an address's status code.
enum DistributionResult : int {
  // These values are stored through SetStatusCode and read back with GetStatusCode on the address
  // they concern.
  kResultZlnFailure = 1001,
  kResultNoAccept = 1002,
  kResultZfwTimeout = 1003,
  kResultCallIdUnknown = 1004,
  kResultSendFailed = 1005,
  kResultNotInNumberPlan = 1007,
};

// Timer types of a distribution.
enum DistributionTimer : uint32_t { kTimerReply = 1, kTimerOverall = 2, kTimerResend = 3 };

// The delivery state of one destination: its last RefId, its correlation key, status code and
// text, whether it was sent, its timer and its retries left.
class CDistributionAddress {
 public:
  explicit CDistributionAddress(const CZfwAddress& address) : m_address(address) {}
  virtual ~CDistributionAddress() = default;
  CDistributionAddress(const CDistributionAddress&) = delete;
  CDistributionAddress& operator=(const CDistributionAddress&) = delete;

  virtual bool Init(CDistribution* distribution);
  virtual bool IsNotSent() const { return !m_sent; }
  // None: the distribution's origin query is used.
  virtual const std::string* GetOriginQuery() const { return nullptr; }
  // m_pending starts at 1, so a new address counts as incomplete until a key match or SetComplete
  // sets it to 0.
  virtual bool IsComplete() const { return m_pending == 0; }

  // Returns a copy, so the caller's string stays valid even after the address changes its key.
  std::string GetKey() const { return m_key; }
  // A match completes the address.
  bool MatchKey(const std::string& key);
  bool MatchRefId(const std::string& refId) const { return m_refId == refId; }
  void UpdateFromResponse(CZFWResponse& response, int awaitedLevel);
  bool Send(CZFWService* service, const std::string& refId);

  CZfwAddress& GetAddress() { return m_address; }
  const std::string& GetRefId() const { return m_refId; }
  int GetStatusCode() const { return m_statusCode; }
  void SetStatusCode(int code) { m_statusCode = code; }
  const std::string& GetStatusText() const { return m_statusText; }
  void SetComplete() { m_pending = 0; }
  bool WasSent() const { return m_sent; }
  void ClearSent() { m_sent = false; }
  int GetTimerId() const { return m_timerId; }
  void SetTimerId(int id) { m_timerId = id; }
  int GetRetriesLeft() const { return m_retriesLeft; }

  std::string destCallId;
  std::string destUser;
  bool destValidated = false;

 private:
  std::string m_refId;
  std::string m_key;
  CZfwAddress m_address;
  std::string m_statusText;
  int m_statusCode = 0;
  bool m_sent = false;
  // Starts at 1, which makes IsComplete false until the address is finished.
  int m_pending = 1;
  // 0 is also what the list's StartTimer returns when there is no transceiver.
  int m_timerId = 0;
  int m_retriesLeft = 0;
};

// Has the same fields as the per-entry record that the service's activity log sends: address,
// user, call id, time and status.
struct CDistributionHistoryEntry {
  std::string destAddr;
  std::string user;
  std::string callId;
  std::string time;
  int status = 0;
};

// Lifetime follows the reference count. The destructor is protected, so the object can be neither
// deleted from outside nor created on the stack. The list's active set and its scoped holds each
// keep a reference.
class CDistribution : public CRefCountObject, public std::vector<CDistributionAddress*> {
 public:
  CDistribution() = default;
  CDistribution(const CDistribution&) = delete;
  CDistribution& operator=(const CDistribution&) = delete;

  // ---- for the application, before sending
  void AddDestination(const CZfwAddress& address);
  // The list refuses to send a distribution whose payload renders as an empty string.
  void SetZMLData(const CZMLData& payload);

  std::string originUser;
  std::string originQuery;
  std::string originAddress;
  std::string originUserId;
  std::string originCallId;
  bool originValidated = false;
  std::string replyUser;
  std::string replyQuery;
  std::string keptZfwText;
  std::vector<std::string> excludeAddresses;
  std::vector<CDistributionHistoryEntry> history;
  int loggingMode = 0;
  int timeToLive = 900;  // seconds
  // The admission test in the list's Send casts this to unsigned. Once 100 distributions are
  // active, 3 and above are refused, 2 is admitted while fewer than 110 are active, and 1 while
  // fewer than 112. A negative value becomes a huge unsigned number and is refused like 3.
  int priority = 3;
  int redirectionCount = 10;
  int callId = 0;  // -1: the addresses get no correlation key
  bool acceptanceEvent = false;
  bool tryingRequested = false;
  bool completionRequested = false;
  bool availabilityRequested = false;
  bool delivReceiptRequested = false;
  bool redirectionRequested = false;
  bool notToAbsent = false;
  bool statusReporting = true;
  bool failuresSpanDistributions = false;
  int retryDelayMs = 15000;
  int retries = 0;

  // ---- for the distribution list, under its lock
  virtual bool Start(uint32_t id, CDistributionList* list);
  // Send and Sweep both pass false. When the call returns false and every address is complete,
  // Send removes the distribution.
  virtual bool SendPending(bool stopAfterFirst);
  virtual bool SendToAddress(CDistributionAddress* address);
  // True asks the list to remove this distribution and then sweep the entries after it.
  virtual bool OnTimer(DistributionPos position, int timerId, uint32_t type);
  CDistributionAddress* FindAddressByRefId(const std::string& refId);
  // True asks the list to remove this distribution. The list looks it up again instead of using
  // this position.
  bool OnZFWStatus(DistributionPos position, CDistributionAddress* address,
                   CZFWResponse& response);
  // The list calls this when a failed send carries a ZLN status from 300 to 399.
  bool RetryAddress(DistributionPos position, CDistributionAddress* address);
  // The list calls this on every distribution from a position onward, not only on origin. Type is
  // 2 for a reply timeout and 3 otherwise. True makes the list remove this distribution.
  bool FailAddress(CDistribution* origin, CDistributionAddress* address, int type);
  bool AllAddressesComplete() const;
  int CountAddressesWithStatus() const;
  int CountCompleteAddresses() const;
  std::string MakeId() const;
  // The time to live left now, in whole seconds, never below 0.
  int GetRemainingTTL() const;
  // The list is going away: cancel every timer and forget it.
  void Detach();

  uint32_t GetId() const { return m_id; }
  // An id of the caller's choosing; 0 lets the list number it.
  void SetId(uint32_t id) { m_id = id; }
  CDistributionList* GetList() const { return m_list; }
  void SetList(CDistributionList* list) { m_list = list; }
  const std::string& GetLogId() const { return m_logId; }
  const CGenericZMLDataStr& GetPayload() const { return m_payload; }
  uint32_t GetStartTime() const { return m_startTime; }

  // ---- events: raise operations (a subclass may deliver them elsewhere)
  virtual void NotifyTTLExpired() { OnTTLExpired(); }
  virtual void NotifyRemoved() { OnRemoved(); }
  virtual void NotifyAcceptance(CDistributionAddress* a, CZFWResponse& r, int count) {
    OnAcceptance(a, r, count);
  }
  virtual void NotifyTrying(CDistributionAddress* a, CZFWResponse& r, int count) {
    OnTrying(a, r, count);
  }
  virtual void NotifyCompletion(CDistributionAddress* a, CZFWResponse& r, int count) {
    OnCompletion(a, r, count);
  }
  virtual void NotifyAvailability(CDistributionAddress* a, CZFWResponse& r) { OnAvailability(a, r); }
  virtual void NotifyDelivReceipt(CDistributionAddress* a, CZFWResponse& r) { OnDelivReceipt(a, r); }
  virtual void NotifyRedirection(CDistributionAddress* a, CZFWResponse& r) { OnRedirection(a, r); }
  virtual void NotifyZLNFailure(CDistributionAddress* a, CDistribution* origin) {
    OnZLNFailure(a, origin);
  }
  virtual void NotifyNoAccept(CDistributionAddress* a, CDistribution* origin) {
    OnNoAccept(a, origin);
  }
  virtual void NotifyZFWTimeout(CDistributionAddress* a, CDistribution* origin) {
    OnZFWTimeout(a, origin);
  }
  virtual void NotifyAddressFinished(CDistributionAddress* a) { OnAddressFinished(a); }

  // ---- events: handlers
  virtual void OnTTLExpired() {}
  virtual void OnRemoved() {}
  virtual void OnAcceptance(CDistributionAddress*, CZFWResponse&, int) {}
  virtual void OnTrying(CDistributionAddress*, CZFWResponse&, int) {}
  virtual void OnCompletion(CDistributionAddress*, CZFWResponse&, int) {}
  virtual void OnAvailability(CDistributionAddress*, CZFWResponse&) {}
  virtual void OnDelivReceipt(CDistributionAddress*, CZFWResponse&) {}
  virtual void OnRedirection(CDistributionAddress*, CZFWResponse&) {}
  virtual void OnZLNFailure(CDistributionAddress*, CDistribution*);
  virtual void OnNoAccept(CDistributionAddress*, CDistribution*) {}
  virtual void OnZFWTimeout(CDistributionAddress*, CDistribution*);
  virtual void OnAddressFinished(CDistributionAddress*) {}

 protected:
  // Protected so that destruction can only come from releasing the last reference.
  ~CDistribution() override;

 private:
  void CancelAddressTimer(CDistributionAddress* address);

  // Null before Start and again after Detach.
  CDistributionList* m_list = nullptr;
  std::string m_logId;
  uint32_t m_id = 0;
  int m_overallTimerId = 0;
  uint32_t m_startTime = 0;
  CGenericZMLDataStr m_payload;
};

}  // namespace vlCommonClasses
