/*
 * Runs service discovery on its own thread: the socket thread hands received discovery blocks to
 * OnBlock, which queues them, and Run waits on the wake event until a datagram arrives or the
 * earliest request is due, then decodes the queued datagrams and resends due requests. Discovers
 * that match an own service go to the listener, which answers through AnswerDiscover; Announces
 * pull matching requests forward; Offers remove and complete the requests they answer. The queue,
 * the requests and the own services are shared under m_lock, and listener and request callbacks
 * run outside it.
 */
#include "service_discovery/ServiceDiscoveryHandler.h"

#include <exception>
#include <iterator>
#include <vector>

#include "common/Clock.h"
#include "loggfunc/loggfunc.h"
#include "nxHostAtt/SharedParam.h"

namespace vlCommonClasses {

using LibSd::SdAnnounce;
using LibSd::SdDiscover;
using LibSd::SdMessage;
using LibSd::SdOffer;

CZKTServiceDiscoveryHandler::CZKTServiceDiscoveryHandler(IServiceDiscoveryListener* listener)
    : m_listener(listener) {}

CZKTServiceDiscoveryHandler::~CZKTServiceDiscoveryHandler() {
  // Joined here as well, so a forgotten stop never leaves the thread running
  // on a destroyed object.
  Stop(true);
}

uint64_t CZKTServiceDiscoveryHandler::NowMs() { return static_cast<uint64_t>(GetElapsedMs()); }

void CZKTServiceDiscoveryHandler::LoadDomain(CSharedParam* sharedParams) {
  if (sharedParams) SetDomain(sharedParams->GetValue(kDomainParam));
}

void CZKTServiceDiscoveryHandler::SetDomain(const std::string& domain) {
  CCriticalSectionLock lock(m_lock);
  m_service.SetDomain(domain);
}

std::string CZKTServiceDiscoveryHandler::GetDomain() {
  CCriticalSectionLock lock(m_lock);
  return m_service.Domain();
}

bool CZKTServiceDiscoveryHandler::Start() {
  // Cleared before the thread starts so Run does not end at once; set again on failure so OnBlock
  // keeps refusing datagrams.
  m_stop = false;
  if (CThread::Start(false)) return true;
  m_stop = true;
  return false;
}

void CZKTServiceDiscoveryHandler::RequestStop() {
  m_stop = true;
  // The event ends Run's wait, so the flag is seen without waiting for the next due time.
  m_wake.Set();
}

void CZKTServiceDiscoveryHandler::SetCommunication(CSocketCommunication* communication) {
  CSDBlockHandler::SetCommunication(communication);
  m_comm = communication;
}

void CZKTServiceDiscoveryHandler::OnBlock(CUdpBlock* block, bool& deleteBlock) {
  auto* sdBlock = dynamic_cast<CSDBlock*>(block);
  // Returning before deleteBlock changes leaves a foreign block, or any block while stopped, to
  // the caller.
  if (!sdBlock || m_stop) return;
  CCriticalSectionLock lock(m_lock);
  // Beyond kQueueLimit waiting blocks the datagram is dropped and stays with the caller to delete.
  if (m_queue.size() >= kQueueLimit) {
    LogMessage(nullptr, 0, kLogNotify, 0, "Discovery overload");
    return;
  }
  m_queue.emplace_back(sdBlock);
  // The queue's unique_ptr owns the block from here on, so the caller must not delete it.
  deleteBlock = false;
  m_wake.Set();
}

void CZKTServiceDiscoveryHandler::AddService(const SdAnnounce& service) {
  CCriticalSectionLock lock(m_lock);
  m_service.Add(service);
}

void CZKTServiceDiscoveryHandler::AddRequest(const SdDiscover& request, OfferCallback onOffer) {
  CCriticalSectionLock lock(m_lock);
  // A due time of now makes the first sending happen on the thread's next pass, which the wake
  // triggers.
  m_requests.push_back(Request{request, NowMs(), 0, std::move(onOffer)});
  m_wake.Set();
}

size_t CZKTServiceDiscoveryHandler::GetRequestCount() {
  CCriticalSectionLock lock(m_lock);
  return m_requests.size();
}

void CZKTServiceDiscoveryHandler::Run() {
  while (!m_stop) {
    m_wake.Wait(TimeToNextDue());
    if (m_stop) break;
    HandleReceived();
    ResendDue();
  }
}

uint32_t CZKTServiceDiscoveryHandler::TimeToNextDue() {
  CCriticalSectionLock lock(m_lock);
  const uint64_t now = NowMs();
  uint64_t wait = kNoRequestWaitMs;
  for (const Request& request : m_requests) {
    // An overdue request gives 0, so the wait returns at once; with no requests the wait is
    // kNoRequestWaitMs.
    const uint64_t left = request.dueMs > now ? request.dueMs - now : 0;
    if (left < wait) wait = left;
  }
  return static_cast<uint32_t>(wait);
}

void CZKTServiceDiscoveryHandler::HandleReceived() {
  while (!m_stop) {
    std::unique_ptr<CSDBlock> block;
    {
      // Only the pop happens under the lock; the block is handled after the lock is released, so
      // OnBlock can keep queueing meanwhile.
      CCriticalSectionLock lock(m_lock);
      if (m_queue.empty()) return;
      block = std::move(m_queue.front());
      m_queue.pop_front();
    }
    // Whatever a datagram or the application's answer does, the thread goes
    // on with the next datagram.
    try {
      HandleBlock(*block);
    } catch (const std::exception& e) {
      QVN_LOG(kLogError, kLogMaskGeneral, "Discovery datagram from %s not handled: %s",
              block->GetDestinationIp().c_str(), e.what());
    } catch (...) {
      QVN_LOG(kLogError, kLogMaskGeneral, "Discovery datagram from %s not handled",
              block->GetDestinationIp().c_str());
    }
  }
}

void CZKTServiceDiscoveryHandler::HandleBlock(CSDBlock& block) {
  // The block carries its sender as its address.
  const std::string sender = block.GetDestinationIp();
  std::string why;
  // A null result means the datagram could not be read; why then holds the reason for the log.
  std::unique_ptr<SdMessage> message = LibSd::SdReadDatagram(
      block.Data().GetData(), static_cast<size_t>(block.Data().GetLength()), &why);
  if (!message) {
    QVN_LOG(kLogDebug, kLogMaskDetail, "Discovery datagram from %s dropped: %s", sender.c_str(),
            why.c_str());
    return;
  }
  switch (message->Type()) {
    case LibSd::kSdDiscover: {
      auto& discover = static_cast<SdDiscover&>(*message);
      // The Discover learns its sender so that the Offer built for it is addressed back there.
      discover.ResolveAddress(sender);
      OnDiscover(discover);
      break;
    }
    case LibSd::kSdAnnounce:
      OnAnnounce(static_cast<const SdAnnounce&>(*message));
      break;
    case LibSd::kSdOffer:
      OnOffer(static_cast<const SdOffer&>(*message));
      break;
    default:
      break;
  }
}

void CZKTServiceDiscoveryHandler::OnDiscover(SdDiscover& discover) {
  bool matches = false;
  {
    CCriticalSectionLock lock(m_lock);
    matches = m_service.Matches(discover);
  }
  // The lock is released before the listener runs, so the listener can call AnswerDiscover, which
  // takes the lock again, without holding up other threads.
  if (matches && m_listener) m_listener->OnServiceOffer(discover);
}

void CZKTServiceDiscoveryHandler::AnswerDiscover(SdOffer& offer) {
  CCriticalSectionLock lock(m_lock);
  m_service.FillOffer(offer);
  // An offer the application already addressed to broadcast is sent without the broadcast flag.
  const bool wasBroadcast = offer.Address() == LibSd::kSdBroadcast;
  m_service.RememberOffer(offer, NowMs());
  // Only the repeated-answer rule may turn an answer into a broadcast.
  SendMessage(offer, !wasBroadcast && offer.Address() == LibSd::kSdBroadcast);
}

void CZKTServiceDiscoveryHandler::OnAnnounce(const SdAnnounce& announce) {
  CCriticalSectionLock lock(m_lock);
  const uint64_t now = NowMs();
  bool moved = false;
  for (Request& request : m_requests) {
    if (!LibSd::SdServiceMatches(request.message, announce)) continue;
    // Spread over half a second, so that the requests of many applications
    // do not all answer one announce at the same moment.
    request.dueMs = now + now % 500;
    moved = true;
  }
  if (moved) m_wake.Set();
}

void CZKTServiceDiscoveryHandler::OnOffer(const SdOffer& offer) {
  std::list<Request> answered;
  {
    CCriticalSectionLock lock(m_lock);
    for (auto it = m_requests.begin(); it != m_requests.end();) {
      // next is taken before the splice, because the splice moves the node into answered, and
      // stepping from it there would leave m_requests.
      const auto next = std::next(it);
      // One Offer can answer several requests; each is taken out of m_requests, so it is never
      // resent.
      if (LibSd::SdOfferAnswers(it->message, offer)) answered.splice(answered.end(), m_requests, it);
      it = next;
    }
  }
  // Outside the lock: what a request does with its answer is the user's, and
  // may wait for other threads that call into this handler.
  for (Request& request : answered) {
    if (request.onOffer) request.onOffer(offer);
  }
}

void CZKTServiceDiscoveryHandler::ResendDue() {
  CCriticalSectionLock lock(m_lock);
  const uint64_t now = NowMs();
  for (Request& request : m_requests) {
    // Once a stop is requested no further request is sent, even in the middle of the loop.
    if (request.dueMs > now || m_stop) continue;
    SendMessage(request.message, false);
    ++request.sendCount;
    // After the first sending sendCount is 1, giving 8000 ms, then 16000 ms, up to 3600000 ms.
    request.dueMs = now + LibSd::SdResendInterval(request.sendCount);
  }
}

void CZKTServiceDiscoveryHandler::SendMessage(SdMessage& message, bool broadcast) {
  // Before SetCommunication has set a communication the send does nothing.
  CSocketCommunication* comm = m_comm.load();
  if (!comm) return;
  const std::vector<uint8_t> bytes = message.Encode();
  auto block = std::make_unique<CSDBlock>();
  block->Data().SetData(bytes.data(), static_cast<int>(bytes.size()));
  block->SetDestinationIp(message.Address());
  block->SetDestinationPort(m_port);
  block->SetBroadcast(broadcast);
  // A block the queue refuses stays ours (the queue has logged why).
  if (comm->SendVia(block.get()) != 0) block.release();
}

}  // namespace vlCommonClasses
