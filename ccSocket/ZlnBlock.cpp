/*
 * Runs ZLN transfers on the socket thread through the ZLN library's send and receive objects. An
 * outgoing CZlnBlock builds its send object in Send and is queued, and each Execute sends, resends
 * or ends the transfer. Responses that arrive through CZlnBlockHandler::Handle are matched in
 * MatchResponse to the queued block in the same transaction, which either sends its next fragment
 * or is finished. Finish reports delivery or failure to the handler, which may take the block
 * over. The handler owns one receive object, made in SetCommunication, that every incoming
 * datagram passes through; it answers requests, refuses them under load and hands received
 * requests on through HandOn.
 */
#include "ccSocket/ZlnBlock.h"

#include <cstring>

#include "common/Clock.h"
#include "common/StringUtil.h"
#include "loggfunc/loggfunc.h"
#include "zlb_util/status_codes.h"
#include "zlb_util/zln_key.h"

namespace vlCommonClasses {

namespace {

// Content type that marks a request as a service request; only these are refused by SetRefuse or a
// loaded queue, while SetRefuseAll refuses every request.
constexpr char kRequestContentType[] = "text/zyntra-request";

// The key words for the library: none (the built-in key) while the first is 0.
const uint32_t* KeyOrNone(const ZlnKey& key) { return key[0] != 0 ? key.data() : nullptr; }

}  // namespace

// ---------------------------------------------------------------- CZlnBlock

CZlnBlock::~CZlnBlock() { DestroySendObject("Unable destroy sent object"); }

// Frees the send object and logs failureText when the library reports a failure; the pointer is
// cleared in either case, so a second call does nothing.
void CZlnBlock::DestroySendObject(const char* failureText) {
  if (!m_send) return;
  if (ZLNdestroyObj(&m_send) == 0) QVN_LOG(kLogError, kLogMaskGeneral, "%s", failureText);
  m_send = nullptr;
}

bool CZlnBlock::SetEncryptionType(int type) {
  // The same range as the handler's types; 0 means the handler's type is taken at Send time.
  if (type < 0 || type > 3) return false;
  m_encryptionType = type;
  return true;
}

void CZlnBlock::SetKey(const ZlnKey& key) {
  m_key = key;
  m_keySet = true;
}

unsigned CZlnBlock::Send() {
  CSocketCommunication* comm = GetCommunication();
  // A block that still has a send object is already in transfer, so a second Send returns 0 and
  // the caller keeps the block.
  if (!comm || !m_handler || m_send) return 0;
  const bool directly = m_directly || m_handler->IsDirect();
  // Sent straight to its destination, the frame must stay on this host; else
  // it goes to the local host router.
  if (directly && !comm->MaySendTo(m_destination.GetIp())) return 0;

  ZlnAddressRecord own{};
  const std::string destinationIp = m_destination.GetIp();
  // The stored route source is reused only when it was recorded for this same destination ip; for
  // any other destination the routing table is asked again.
  const std::string ownIp =
      !m_routeSource.empty() && m_routeDestination == destinationIp
          ? m_routeSource
          : CSocketCommunication::GetLocalAddressFor(destinationIp, comm->Routes());
  ZLNsetAddress(&own, ownIp.c_str(), 0, nullptr, comm->GetPort(0));
  m_send = ZLNcreateSendObj(m_destination.GetRecord(), &own, Data().GetData(),
                            static_cast<uint32_t>(Data().GetLength()),
                            m_contentType.empty() ? nullptr : m_contentType.c_str());
  if (!m_send) {
    QVN_LOG(kLogError, kLogMaskGeneral, "Unable create send object");
    return 0;
  }

  // The block's own type wins unless it is 0; a type that EncryptionSetting refuses falls back to
  // setting 2, the one used for types 0 and 3.
  const int type = m_encryptionType != 0 ? m_encryptionType : m_handler->GetEncryptionType();
  int setting = CZlnBlockHandler::EncryptionSetting(type);
  if (setting < 0) setting = 2;
  // The block's key applies only after SetKey; otherwise the handler's key is copied through
  // GetKey, which holds the handler's mutex.
  const ZlnKey key = m_keySet ? m_key : m_handler->GetKey();
  ZLNsetCet(m_send, setting, KeyOrNone(key));
  if (directly) ZLNsetDirectly(m_send);

  // On failure the send object is destroyed and 0 is returned, so the block is back in its state
  // before Send and stays the caller's.
  if (ZLNinitSend(m_send, comm->GetSocket(GetSocketId())) == 0) {
    QVN_LOG(kLogError, kLogMaskGeneral, "Unable initiate send object %d", ZLNgetError(m_send));
    DestroySendObject("Unable destroy send obj on error");
    return 0;
  }
  // The first transmission is pending and due now, so the first Execute sends without the resend
  // check.
  m_firstTransmission = true;
  SetDueTick(static_cast<uint32_t>(GetElapsedMs()));
  // From here on the queue owns the block.
  return comm->QueueBlock(this);
}

// Returns false when the block went back into the queue and is still alive, and true when it was
// finished, that is deleted or taken over by the handler.
bool CZlnBlock::Execute() {
  CSocketCommunication* comm = GetCommunication();
  const int64_t now = GetElapsedMs();
  bool goOn = true;
  if (!m_firstTransmission) {
    if (ZLNcheckResend(m_send, now) == 0) {
      // Not due yet (woken early): wait for the resend time.
      SetDueTick(static_cast<uint32_t>(now + ZLNgetTimeToResend(m_send, now)));
      if (comm->QueueBlock(this) != 0) return false;
      goOn = false;
    } else {
      // Called without a response on a due resend, ZLNhandleAck decides whether to send again (0)
      // or end the transfer; a nonzero result goes straight to Finish.
      goOn = ZLNhandleAck(m_send, nullptr) == 0;
    }
  }
  if (goOn) {
    // After a successful send the resend time counts from now; if the queue then refuses the
    // block, it falls through to Finish like a failed send.
    if (ZLNsend(m_send) != 0) {
      ZLNsetTime(m_send, now);
      SetDueTick(static_cast<uint32_t>(now + ZLNgetTimeToResend(m_send, now)));
      m_firstTransmission = false;
      if (comm->QueueBlock(this) != 0) return false;
    } else {
      QVN_LOG(kLogError, kLogMaskGeneral, "Unable send object %d", ZLNgetError(m_send));
    }
  }
  Finish();
  return true;
}

void CZlnBlock::Finish() {
  // failed is taken before m_status is overwritten. A library error replaces the response status,
  // and either a library error or any status other than kStatusOk counts as failure.
  const bool failed = ZLNhasError(m_send) != 0 || m_status != kStatusOk;
  if (ZLNhasError(m_send) != 0) m_status = ZLNgetError(m_send);
  // The send object is gone before the handler is called, so Send would accept a taken-over block
  // again.
  DestroySendObject("Unable destroy sent object");
  bool deleteBlock = true;
  if (m_handler) {
    if (failed)
      m_handler->OnBlockFailed(this, deleteBlock);
    else
      m_handler->OnBlockDelivered(this, deleteBlock);
  }
  if (deleteBlock) delete this;
}

// ---------------------------------------------------------- CZlbkitZlnBlock

CZlbkitZlnBlock::~CZlbkitZlnBlock() { SetService(nullptr); }

void CZlbkitZlnBlock::SetService(CRefCountObject* service) {
  // AddRef before Release keeps a service alive when it is set again as its own replacement; the
  // destructor passes nullptr to drop the last reference.
  if (service) service->AddRef();
  if (m_service) m_service->Release();
  m_service = service;
}

// --------------------------------------------------------- CZlnBlockHandler

CZlnBlockHandler::~CZlnBlockHandler() {
  if (m_receive) ZLNdestroyObj(&m_receive);
}

// Maps the header's types to the library's setting: 0 and 3 share one setting, 1 and 2 have one
// each, and anything else gives -1, which the setters refuse.
int CZlnBlockHandler::EncryptionSetting(int type) {
  switch (type) {
    case 0:
    case 3:
      return 2;
    case 1:
      return 0;
    case 2:
      return 1;
    default:
      return -1;
  }
}

bool CZlnBlockHandler::CanHandle(const char* data, int length) {
  // The length check comes first, so a negative length never reaches the unsigned cast.
  return length > 0 && ZLNisZlnData(data, static_cast<uint32_t>(length)) != 0;
}

void CZlnBlockHandler::SetCommunication(CSocketCommunication* communication) {
  CTransportBaseBlockHandler::SetCommunication(communication);
  // The receive object is made once, on the first call that brings a communication with at least
  // one socket; if creating it fails, a later call tries again.
  if (m_receive || !communication || communication->GetSocketCount() < 1) return;
  ZlnAddressRecord own{};
  ZLNsetAddress(&own, ZLNgetLocalIpText(), 0,
                m_applicationName.empty() ? nullptr : m_applicationName.c_str(),
                communication->GetPort(0));
  // The body key is settled at the start, where its log line belongs.
  ZlnLoadBuiltInKey();
  m_receive = ZLNcreateReceiveObj(&own);
  if (!m_receive) return;
  ZLNinitReceive(m_receive, communication->GetSocket(0));
  ZLNsetBodyCheck(m_receive, m_bodyCheck);
  // Makes the first Handle apply the encryption type and key to the new receive object.
  m_settingChanged = true;
}

bool CZlnBlockHandler::SetEncryption(int type, const ZlnKey& key) {
  {
    // The key is replaced under the mutex that GetKey uses, and then the type is checked; the
    // return is the result of that check.
    std::lock_guard<std::mutex> lock(m_keyMutex);
    m_key = key;
  }
  return SetEncryptionType(type);
}

bool CZlnBlockHandler::SetEncryptionType(int type) {
  if (EncryptionSetting(type) < 0) return false;
  m_encryptionType = type;
  // Picked up on the next Handle, the only place that applies settings to m_receive.
  m_settingChanged = true;
  return true;
}

ZlnKey CZlnBlockHandler::GetKey() const {
  std::lock_guard<std::mutex> lock(m_keyMutex);
  return m_key;
}

bool CZlnBlockHandler::SetDirect(bool directly) {
  m_directly = directly;
  return true;
}

bool CZlnBlockHandler::Handle(const char* data, int length,
                              const qvn::platform::Ipv4Endpoint& sender) {
  // Returns false only without a receive object or data; every other datagram counts as handled,
  // even one that is refused or incomplete.
  if (!m_receive || length <= 0) return false;
  // exchange clears the flag in the same step that reads it, so each change of type or key is
  // applied once, on the socket thread.
  if (m_settingChanged.exchange(false)) {
    const ZlnKey key = GetKey();
    ZLNsetCet(m_receive, EncryptionSetting(m_encryptionType.load()), KeyOrNone(key));
  }
  // The sender's address and port are part of the transaction: another
  // process on this host can guess a peer's TID and TSeq, but cannot send
  // from the port the peer holds.
  const int processed = ZLNputReceivedFrom(m_receive, data, static_cast<uint32_t>(length),
                                           sender.ip, sender.port);
  ZLNsetTime(m_receive, GetElapsedMs());

  bool refused = false;
  if (ZLNisRequest(m_receive)) {
    if (processed == 0) {
      // A request that could not be taken (a cipher mismatch, a fragment that
      // does not fit) is answered with what went wrong and goes no further,
      // so its sender learns of the failure instead of a false delivery.
      const int error = ZLNgetError(m_receive);
      QVN_LOG(kLogDebug, kLogMaskService, "ZLN request from %s refused: %d %s",
              PrintableText(ZLNgetFrom(m_receive)).c_str(), error,
              StatusCodeText(static_cast<ZlnCode>(error)));
      ZLNrespond(m_receive, error, nullptr);
      return true;
    }
    const char* type = ZLNgetContentType(m_receive);
    const bool serviceRequest = type && std::strcmp(type, kRequestContentType) == 0;
    // SetRefuseAll refuses any request; a service request is also refused while SetRefuse is on or
    // the communication reports its queue loaded at kRefuseLoadPercent (80). The refusal goes out
    // as kZlnReceiveQueueFull and the request is not handed on.
    if (m_refuseAll.load() ||
        (serviceRequest && (m_refuse.load() || (m_communication &&
                                                m_communication->IsQueueLoaded(kRefuseLoadPercent))))) {
      ZLNrespond(m_receive, kZlnReceiveQueueFull, nullptr);
      refused = true;
    } else {
      ZLNrespond(m_receive, kZlnOk, nullptr);
    }
  }
  // An incomplete fragmented message or a duplicate goes no further.
  if (ZLNisDeliverable(m_receive) == 0) return true;
  // Responses go to the waiting sender. Anything else that was not refused, including a datagram
  // that is neither request nor response, becomes a new block through HandOn.
  if (ZLNisResponse(m_receive)) {
    MatchResponse();
  } else if (!refused) {
    HandOn();
  }
  return true;
}

void CZlnBlockHandler::HandOn() {
  // The new block takes the body, both parsed addresses, the content type (empty when none) and
  // the communication's current socket id, or 0 without a communication.
  auto* block = new CZlnBlock(this);
  block->Data().SetData(ZLNgetBody(m_receive), static_cast<int>(ZLNgetBodyLength(m_receive)));
  CZlnAddress from;
  CZlnAddress to;
  ZLNparseAddress(from.GetRecord(), ZLNgetFrom(m_receive));
  ZLNparseAddress(to.GetRecord(), ZLNgetTo(m_receive));
  block->SetSource(from);
  block->SetDestination(to);
  const char* type = ZLNgetContentType(m_receive);
  block->SetContentType(type ? type : "");
  block->SetSocketId(m_communication ? m_communication->GetCurrentSocketId() : 0);
  bool deleteBlock = true;
  // OnData may clear deleteBlock to keep the block; otherwise it is deleted here.
  OnData(block, deleteBlock);
  if (deleteBlock) delete block;
}

void CZlnBlockHandler::MatchResponse() {
  if (!m_communication) return;
  CSocketCommunication* comm = m_communication;
  // The queue is held from here until UnlockQueue at the end, which every path after this line
  // reaches.
  const CSocketCommunication::BlockQueue& queue = comm->LockQueue();
  CZlnBlock* match = nullptr;
  // A linear scan: the first ZLN block with a send object in the same transaction as the response
  // is taken, and the others are left alone.
  for (CTransportBaseBlock* queued : queue) {
    if (queued->GetType() != CTransportBaseBlock::kTypeZln) continue;
    auto* zln = dynamic_cast<CZlnBlock*>(queued);
    if (zln && zln->m_send && ZLNsameTransaction(zln->m_send, m_receive)) {
      match = zln;
      break;
    }
  }
  if (match) {
    const int64_t now = GetElapsedMs();
    // 0 means more fragments remain: the next one is sent now, and the block is unlinked before it
    // is queued again, so it is never in the queue twice, with its due tick moved to the new
    // resend time.
    if (ZLNhandleAck(match->m_send, m_receive) == 0) {
      // A window of fragments was acknowledged: the next one goes at once.
      if (ZLNsend(match->m_send) == 0)
        QVN_LOG(kLogError, kLogMaskGeneral, "Unable send object %d", ZLNgetError(match->m_send));
      ZLNsetTime(match->m_send, now);
      comm->UnlinkBlock(match);
      match->SetDueTick(static_cast<uint32_t>(now + ZLNgetTimeToResend(match->m_send, now)));
      comm->QueueBlock(match);
    } else {
      // Otherwise the transfer is over. A library error wins over the response's status, waiters
      // on the block's correlation key are released, and Finish runs the handler's callbacks while
      // the queue is still locked.
      match->m_status = ZLNhasError(match->m_send) ? ZLNgetError(match->m_send)
                                                    : ZLNgetStatus(m_receive);
      comm->UnlinkBlock(match);
      comm->ReleaseWaiting(match->GetCorrelationKey());
      match->Finish();
    }
  }
  comm->UnlockQueue();
}

}  // namespace vlCommonClasses
