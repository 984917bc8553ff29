#pragma once
// The discovery thread: it takes "VMRK" datagrams from the socket thread,
// answers Discovers for the own services through the application, moves
// outstanding requests forward on an Announce, hands matching Offers to their
// requests and resends unanswered requests with a growing interval.
//
// Nothing runs until Start: a handler that was never started sends nothing and
// handles nothing. Its owner stops it (Stop(true) joins the thread) before the
// socket communication it was registered with is deleted, and deletes it after.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "ccSocket/SocketCommunication.h"
#include "common/CriticalSection.h"
#include "common/Event.h"
#include "common/Thread.h"
#include "service_discovery/SdService.h"

class CSharedParam;

namespace vlCommonClasses {

// The application's side of discovery.
class IServiceDiscoveryListener {
 public:
  virtual ~IServiceDiscoveryListener() = default;
  // A received Discover that an own service matches; called on the discovery
  // thread. The application answers it with AnswerDiscover.
  virtual void OnServiceOffer(LibSd::SdDiscover& discover) = 0;
};

class CZKTServiceDiscoveryHandler : public CSDBlockHandler, public CThread {
 public:
  static constexpr size_t kQueueLimit = 100;
  static constexpr uint32_t kMaxResendIntervalMs = 3600000;
  static constexpr uint32_t kNoRequestWaitMs = 10000000;
  static constexpr const char* kDomainParam = "ServiceDiscoveryDomain";

  // What a request does with the Offer that answers it.
  using OfferCallback = std::function<void(const LibSd::SdOffer&)>;

  explicit CZKTServiceDiscoveryHandler(IServiceDiscoveryListener* listener);
  ~CZKTServiceDiscoveryHandler() override;

  // The domain from the shared parameters ("ServiceDiscoveryDomain"); the
  // application calls it at start and whenever they change.
  void LoadDomain(CSharedParam* sharedParams);
  // A new domain becomes every own service's domain.
  void SetDomain(const std::string& domain);
  std::string GetDomain();

  // Clears the stop flag and starts the thread.
  bool Start();
  // CThread::Stop(wait) asks the thread to end (stop flag and wake event);
  // with wait it returns once the thread has ended.
  using CThread::Stop;

  // Socket thread: queues a received datagram (at most 100 wait); while the
  // handler is not started, datagrams are left to the caller.
  void OnBlock(CUdpBlock* block, bool& deleteBlock) override;
  void SetCommunication(CSocketCommunication* communication) override;

  // Completes the Offer from the own service of its name and sends it to its
  // address (the Discover's sender), or to all when the same Offer already
  // went out twice within a second.
  void AnswerDiscover(LibSd::SdOffer& offer);

  // An own service, described by its Announce (keyed by its service name).
  void AddService(const LibSd::SdAnnounce& service);
  // An outstanding request: sent to its address at once (once the thread
  // runs), then again after 8000, 16000, ... ms until an Offer answers it.
  void AddRequest(const LibSd::SdDiscover& request, OfferCallback onOffer);
  size_t GetRequestCount();

  // The port every discovery datagram goes to (3217; tests use their own).
  void SetDiscoveryPort(uint16_t port) { m_port = port; }
  uint16_t GetDiscoveryPort() const { return m_port; }

 protected:
  void Run() override;
  void RequestStop() override;
  // Puts the message on the socket communication's queue, addressed to its
  // address text at the discovery port. `broadcast` only for the answer that
  // goes to all.
  virtual void SendMessage(LibSd::SdMessage& message, bool broadcast);

 private:
  struct Request {
    LibSd::SdDiscover message;
    uint64_t dueMs = 0;
    uint32_t sendCount = 0;
    OfferCallback onOffer;
  };

  static uint64_t NowMs();
  uint32_t TimeToNextDue();
  void HandleReceived();
  void HandleBlock(CSDBlock& block);
  void OnDiscover(LibSd::SdDiscover& discover);
  void OnAnnounce(const LibSd::SdAnnounce& announce);
  void OnOffer(const LibSd::SdOffer& offer);
  void ResendDue();

  CCriticalSection m_lock;  // the queue, the requests, the own services
  std::deque<std::unique_ptr<CSDBlock>> m_queue;
  std::list<Request> m_requests;
  LibSd::SdService m_service;
  CEvent m_wake{false, false};
  IServiceDiscoveryListener* m_listener;
  // Set by the socket communication's thread while this one sends.
  std::atomic<CSocketCommunication*> m_comm{nullptr};
  std::atomic<bool> m_stop{true};
  std::atomic<uint16_t> m_port{LibSd::kSdPort};
};

}  // namespace vlCommonClasses
