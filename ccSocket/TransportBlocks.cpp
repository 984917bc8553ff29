/*
 * Implements the transport blocks that a CSocketCommunication queues and runs. Send stamps a due
 * tick and hands the block to the queue, and a later Execute does the work and deletes the block
 * unless a handler takes it over. UDP blocks send one datagram, broadcast SD blocks go to the
 * limited broadcast endpoint, and timer blocks call their handler when due. The receiving handlers
 * test a datagram's leading bytes in CanHandle, and in Handle they wrap it in a new block
 * addressed back to its sender through Offer.
 */
#include <cstring>

#include "ccSocket/SocketCommunication.h"
#include "common/Clock.h"

namespace vlCommonClasses {

namespace {

// A delay this long would compare as already due on the wrapping tick.
constexpr unsigned kLongestDelayMs = 0x7FFFFFFFu;

// True when data is non-null, at least minimum bytes long and begins with the bytes of magic,
// without its terminator; minimum is the caller's length floor, e.g. 7 for "VMRK" though only its
// 4 bytes are compared.
bool StartsWith(const char* data, int length, const char* magic, int minimum) {
  const size_t n = std::strlen(magic);
  return data && length >= minimum && std::memcmp(data, magic, n) == 0;
}

}  // namespace

CTransportBaseBlock::~CTransportBaseBlock() = default;

void CIPTransportBlock::SetDestinationIp(uint32_t hostOrderIp) {
  m_destinationIp = qvn::platform::Ipv4ToText(hostOrderIp);
}

unsigned CUdpBlock::Send() {
  CSocketCommunication* comm = GetCommunication();
  if (!comm) return 0;
  // Due at the current tick, so the queue can run it at once; the queue's result is returned
  // unchanged.
  SetDueTick(GetElapsedTick());
  return comm->QueueBlock(this);
}

bool CUdpBlock::Execute() {
  CSocketCommunication* comm = GetCommunication();
  // Only destinations the communication allows are sent to; either way the block ends here and is
  // deleted, so Execute always returns true.
  if (comm && comm->MaySendTo(GetDestinationIp())) {
    auto ip = qvn::platform::Ipv4FromText(GetDestinationIp().c_str());
    // The result of a datagram send is not evaluated: the peers answer or
    // resend on their own.
    qvn::platform::Udp().SendTo(comm->GetSocket(GetSocketId()), Data().GetData(),
                                static_cast<size_t>(Data().GetLength()),
                                qvn::platform::Ipv4Endpoint{*ip, GetDestinationPort()});
  }
  delete this;
  return true;
}

bool CSDBlock::Execute() {
  CSocketCommunication* comm = GetCommunication();
  if (!m_broadcast || !comm || GetDestinationIp() != "255.255.255.255") return CUdpBlock::Execute();
  qvn::platform::Udp().SendTo(comm->GetSocket(GetSocketId()), Data().GetData(),
                              static_cast<size_t>(Data().GetLength()),
                              qvn::platform::Ipv4Endpoint{qvn::platform::kIpv4Broadcast,
                                                          GetDestinationPort()});
  delete this;
  return true;
}

unsigned CTimerBlock::Send() {
  CSocketCommunication* comm = GetCommunication();
  // Delays above kLongestDelayMs are refused with 0 before anything is queued; e.g. 0x80000000 ms
  // returns 0, and StartTimer then deletes the block.
  if (!comm || m_delayMs > kLongestDelayMs) return 0;
  SetDueTick(GetElapsedTick() + m_delayMs);
  return comm->QueueBlock(this);
}

bool CTimerBlock::Execute() {
  bool deleteBlock = true;
  // The handler may clear deleteBlock to keep the block alive after OnTimer; without a handler the
  // block is always deleted.
  if (m_handler) m_handler->OnTimer(this, deleteBlock);
  if (deleteBlock) delete this;
  return true;
}

unsigned CTimerBlockHandler::StartTimer(unsigned delayMs, unsigned timerId) {
  if (!m_communication) return 0;
  auto* block = new CTimerBlock(this, delayMs, timerId);
  const unsigned id = m_communication->SendVia(block);
  if (id == 0) delete block;  // refused: it stayed ours
  return id;
}

bool CUdpBlockHandler::Offer(CUdpBlock* block, const char* data, int length,
                             const qvn::platform::Ipv4Endpoint& sender) {
  // Points the block back at the sender's address and port, so a block sent with them goes to
  // whoever sent the datagram; Offer returns true whatever OnBlock does.
  block->SetDestinationIp(sender.ip);
  block->SetDestinationPort(sender.port);
  block->Data().SetData(data, length);
  bool deleteBlock = true;
  OnBlock(block, deleteBlock);
  if (deleteBlock) delete block;
  return true;
}

bool CHABlockHandler::CanHandle(const char* data, int length) {
  return StartsWith(data, length, "<HA>", 4);
}

bool CHABlockHandler::Handle(const char* data, int length,
                             const qvn::platform::Ipv4Endpoint& sender) {
  return Offer(new CHABlock, data, length, sender);
}

bool CSDBlockHandler::CanHandle(const char* data, int length) {
  return StartsWith(data, length, "VMRK", 7);
}

bool CSDBlockHandler::Handle(const char* data, int length,
                             const qvn::platform::Ipv4Endpoint& sender) {
  return Offer(new CSDBlock, data, length, sender);
}

}  // namespace vlCommonClasses
