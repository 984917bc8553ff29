#include "ccSocket/SocketCommunication.h"

#include <errno.h>

#include <algorithm>
#include <cstring>

#include "common/Clock.h"
#include "common/StringUtil.h"
#include "loggfunc/loggfunc.h"
#include "platform/event.h"
#include "platform/netif.h"
#include "zlb_util/zln_util.h"

namespace vlCommonClasses {

namespace {

using qvn::platform::Ipv4Endpoint;
using qvn::platform::Udp;

// Refused addresses and sources remembered for the one-line-each rule.
constexpr size_t kMaxRememberedAddresses = 256;

// Errors after which the socket still works: nothing was read this time.
bool IsTransientReceiveError(int error) {
  switch (error) {
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ENOBUFS:
    case ENOMEM:
    case ECONNREFUSED:
    case ECONNRESET:
      return true;
    default:
      return false;
  }
}

}  // namespace

CSocketCommunication::CSocketCommunication() = default;

CSocketCommunication::~CSocketCommunication() {
  Shutdown();
  Cleanup();
  CCriticalSectionLock lock(m_lock);
  std::lock_guard<std::mutex> wake(m_wakeMutex);
  for (int i = m_socketCount - 1; i >= 0; --i) {
    Udp().Close(m_sockets[i].socket);
    m_sockets[i] = SocketEntry{};
  }
  m_socketCount = 0;
  m_wakeTarget = SocketEntry{};
  m_handlers.clear();
}

bool CSocketCommunication::InitSockets() {
  // BSD sockets need no start-up; the flag keeps Cleanup symmetrical.
  m_socketsStarted = true;
  return true;
}

void CSocketCommunication::Cleanup() { m_socketsStarted = false; }

unsigned CSocketCommunication::OpenSocket(uint16_t port) {
  CCriticalSectionLock lock(m_lock);
  if (m_socketCount >= kMaxSockets) {
    QVN_LOG(kLogError, kLogMaskGeneral, "Unable start IP communication, %s",
            "all socket places are in use");
    return 0;
  }
  auto& udp = Udp();
  int fd = udp.Open();
  int r = fd < 0 ? fd : 0;
  // Port 0 binds to a port the system chooses, which the socket then reports.
  if (r == 0) r = udp.Bind(fd, port);
  Ipv4Endpoint local;
  if (r == 0) r = udp.LocalEndpoint(fd, &local);
  if (r != 0) {
    if (fd >= 0) udp.Close(fd);
    QVN_LOG(kLogError, kLogMaskGeneral, "Unable start IP communication, %s", std::strerror(-r));
    return 0;
  }
  udp.SetBroadcast(fd, true);
  if (++m_lastSocketId == 0) ++m_lastSocketId;
  m_sockets[m_socketCount++] = SocketEntry{fd, local.port, m_lastSocketId};
  UpdateWakeTargetLocked();
  const unsigned id = m_lastSocketId;
  // A handler that needs a socket can make its receiver now.
  for (CTransportBaseBlockHandler* h : m_handlers) h->SetCommunication(this);
  // A running loop watches the new socket from its next pass on.
  if (IsRunning() && !IsCurrentThread()) SendWake();
  return id;
}

void CSocketCommunication::CloseSocket(int index) {
  uint16_t port = 0;
  {
    CCriticalSectionLock lock(m_lock);
    if (index < 0 || index >= m_socketCount) return;
    port = m_sockets[index].port;
  }
  OnSocketClosed(port);
  CCriticalSectionLock lock(m_lock);
  if (index >= m_socketCount) return;
  std::lock_guard<std::mutex> wake(m_wakeMutex);
  Udp().Close(m_sockets[index].socket);
  for (int i = index; i + 1 < m_socketCount; ++i) m_sockets[i] = m_sockets[i + 1];
  m_sockets[--m_socketCount] = SocketEntry{};
  m_wakeTarget = m_socketCount > 0 ? m_sockets[0] : SocketEntry{};
}

void CSocketCommunication::UpdateWakeTargetLocked() {
  std::lock_guard<std::mutex> wake(m_wakeMutex);
  m_wakeTarget = m_socketCount > 0 ? m_sockets[0] : SocketEntry{};
}

void CSocketCommunication::AddHandler(CTransportBaseBlockHandler* handler) {
  if (!handler) return;
  CCriticalSectionLock lock(m_lock);
  handler->SetCommunication(this);
  m_handlers.push_back(handler);
}

unsigned CSocketCommunication::QueueBlock(CTransportBaseBlock* block) {
  if (!block) return 0;
  bool wake = false;
  unsigned id = 0;
  {
    CCriticalSectionLock lock(m_lock);
    id = QueueBlockLocked(block, &wake);
  }
  // After leaving the lock, which the woken thread takes first thing.
  if (wake) SendWake();
  return id;
}

unsigned CSocketCommunication::QueueBlockLocked(CTransportBaseBlock* block, bool* wake) {
  const bool isTimer = block->GetType() == CTransportBaseBlock::kTypeTimer;
  if (block->m_blockId == 0) {
    if (isTimer) {
      if (m_timerCount >= kTimerLimit) {
        QVN_LOG(kLogError, kLogMaskGeneral, "Out of timers! (%d)", kTimerLimit);
        return 0;
      }
    } else if (m_queueCount >= m_timerCount + kSendQueueLimit) {
      QVN_LOG(kLogDebug, kLogMaskGeneral, "ZLN Send queue full!");
      return 0;
    }
    if (++m_lastBlockId == 0) ++m_lastBlockId;
    block->m_blockId = m_lastBlockId;
    block->m_arrival = ++m_arrivalCounter;
    const uint32_t key = block->m_correlationKey;
    block->m_waiting =
        key != 0 && (KeyInFlightLocked(key) ||
                     std::any_of(m_queue.begin(), m_queue.end(),
                                 [&](CTransportBaseBlock* q) { return q->m_correlationKey == key; }));
  }
  // Every queued block counts, a re-queued one too: only the limit test above
  // is skipped for it, so the counts always match the queue.
  if (isTimer) ++m_timerCount;
  ++m_queueCount;
  auto at = std::find_if(m_queue.begin(), m_queue.end(), [&](CTransportBaseBlock* q) {
    return TickDiff(q->m_dueTick, block->m_dueTick) > 0;
  });
  // The thread's wait runs to the first block that is not waiting, so the
  // wake is for a block that can run and comes before every such block, also
  // when waiting blocks are ahead of it in the queue. A waiting block wakes
  // the thread when it is released. The socket thread itself (a block that
  // queues itself again for its resend, a timer that starts another) is
  // awake: it works out its next wait after the block has run.
  const bool runsFirst =
      !block->m_waiting && std::all_of(m_queue.begin(), at, [](CTransportBaseBlock* q) {
        return q->m_waiting;
      });
  m_queue.insert(at, block);
  *wake = runsFirst && m_wakeOnInsert && !IsCurrentThread();
  return block->m_blockId;
}

unsigned CSocketCommunication::SendVia(CTransportBaseBlock* block) {
  if (!block) return 0;
  block->SetCommunication(this);
  return block->Send();
}

bool CSocketCommunication::UnlinkBlock(CTransportBaseBlock* block) {
  CCriticalSectionLock lock(m_lock);
  auto it = std::find(m_queue.begin(), m_queue.end(), block);
  if (it == m_queue.end()) return false;
  m_queue.erase(it);
  --m_queueCount;
  if (block->GetType() == CTransportBaseBlock::kTypeTimer) --m_timerCount;
  return true;
}

bool CSocketCommunication::CancelBlock(unsigned blockId) {
  if (blockId == 0) return false;
  CCriticalSectionLock lock(m_lock);
  auto it = std::find_if(m_queue.begin(), m_queue.end(),
                         [&](CTransportBaseBlock* q) { return q->m_blockId == blockId; });
  if (it == m_queue.end()) return false;
  CTransportBaseBlock* block = *it;
  UnlinkBlock(block);
  // Only the block in flight hands its key on; a cancelled waiting block
  // leaves the order of the others as it was.
  if (!block->m_waiting) ReleaseWaitingLocked(block->m_correlationKey);
  delete block;
  return true;
}

bool CSocketCommunication::KeyInFlightLocked(uint32_t key) const {
  if (key == 0) return false;
  if (m_runningKeys.count(key) != 0) return true;
  return std::any_of(m_queue.begin(), m_queue.end(), [&](CTransportBaseBlock* q) {
    return q->m_correlationKey == key && !q->m_waiting;
  });
}

void CSocketCommunication::ReleaseWaitingLocked(uint32_t key) {
  if (key == 0 || KeyInFlightLocked(key)) return;
  // The earliest arrival goes next, whatever its due tick.
  CTransportBaseBlock* next = nullptr;
  for (CTransportBaseBlock* q : m_queue) {
    if (q->m_correlationKey == key && q->m_waiting && (!next || q->m_arrival < next->m_arrival))
      next = q;
  }
  if (!next) return;
  next->m_waiting = false;
  // An overdue block released by another thread must not wait for the
  // socket thread's next time-out.
  if (m_wakeOnInsert && IsRunning() && !IsCurrentThread()) SendWake();
}

void CSocketCommunication::ReleaseWaiting(uint32_t key) {
  if (key == 0) return;
  CCriticalSectionLock lock(m_lock);
  ReleaseWaitingLocked(key);
}

bool CSocketCommunication::IsQueueLoaded(int percent) {
  CCriticalSectionLock lock(m_lock);
  return (kSendQueueLimit * percent) / 100 + m_timerCount < m_queueCount;
}

const CSocketCommunication::BlockQueue& CSocketCommunication::LockQueue() {
  m_lock.Enter();
  return m_queue;
}

void CSocketCommunication::UnlockQueue() { m_lock.Leave(); }

int CSocketCommunication::TimeToNextDue() {
  CCriticalSectionLock lock(m_lock);
  const uint32_t now = GetElapsedTick();
  for (CTransportBaseBlock* q : m_queue) {
    if (q->m_waiting) continue;
    const int32_t d = TickDiff(q->m_dueTick, now);
    return d <= 0 ? 0 : d;
  }
  return INT_MAX;
}

int CSocketCommunication::IndexOfLocked(unsigned socketId) const {
  if (m_socketCount == 0) return -1;
  for (int i = 0; i < m_socketCount; ++i)
    if (m_sockets[i].id == socketId) return i;
  return 0;
}

int CSocketCommunication::GetSocket(unsigned socketId) {
  CCriticalSectionLock lock(m_lock);
  const int i = IndexOfLocked(socketId);
  return i < 0 ? -1 : m_sockets[i].socket;
}

uint16_t CSocketCommunication::GetPort(unsigned socketId) {
  CCriticalSectionLock lock(m_lock);
  if (m_socketCount == 0) return 0;
  if (socketId == 0) return m_sockets[0].port;
  for (int i = 0; i < m_socketCount; ++i)
    if (m_sockets[i].id == socketId) return m_sockets[i].port;
  return 0;
}

int CSocketCommunication::GetSocketCount() {
  CCriticalSectionLock lock(m_lock);
  return m_socketCount;
}

std::string CSocketCommunication::GetLocalAddressFor(const std::string& destinationIp,
                                                     qvn::platform::RouteSocket& routes) {
  // The route is asked on a socket of its own, never on the program's socket.
  auto ip = qvn::platform::Ipv4FromText(destinationIp.c_str());
  uint32_t source = 0;
  if (ip && routes.Source(*ip, &source) == 0 && source != 0)
    return qvn::platform::Ipv4ToText(source);
  return GetHostAddress();
}

std::string CSocketCommunication::GetHostAddress() { return ZLNgetLocalIpText(); }

bool CSocketCommunication::FirstSighting(std::set<std::string>& seen, const std::string& what) {
  if (seen.count(what) != 0) return false;
  if (seen.size() >= kMaxRememberedAddresses) seen.clear();
  seen.insert(what);
  return true;
}

bool CSocketCommunication::MaySendTo(const std::string& ipText) {
  auto ip = qvn::platform::Ipv4FromText(ipText.c_str());
  if (ip && qvn::platform::IsLocalIpv4(*ip)) return true;
  CCriticalSectionLock lock(m_lock);
  if (FirstSighting(m_refusedDestinations, ipText))
    QVN_LOG(kLogError, kLogMaskGeneral, "Not sending to %s: not an address of this host",
            PrintableText(ipText).c_str());
  return false;
}

bool CSocketCommunication::Start() {
  m_stopRequested = false;
  if (m_threaded) return CThread::Start();
  Run();
  return true;
}

void CSocketCommunication::RequestStop() {
  CCriticalSectionLock lock(m_lock);
  if (m_stopRequested.exchange(true)) return;
  SendWake();
}

void CSocketCommunication::SendWake() {
  std::lock_guard<std::mutex> lock(m_wakeMutex);
  if (m_wakeTarget.socket < 0) return;
  const char wake = 0;
  Udp().SendTo(m_wakeTarget.socket, &wake, 1,
               Ipv4Endpoint{qvn::platform::kIpv4Loopback, m_wakeTarget.port});
}

void CSocketCommunication::Shutdown() {
  Stop(true);
  ClearQueue();
}

void CSocketCommunication::ClearQueue() {
  CCriticalSectionLock lock(m_lock);
  for (CTransportBaseBlock* b : m_queue) delete b;
  m_queue.clear();
  m_queueCount = 0;
  m_timerCount = 0;
}

void CSocketCommunication::ProcessDueBlock() {
  CTransportBaseBlock* due = nullptr;
  uint32_t key = 0;
  {
    CCriticalSectionLock lock(m_lock);
    const uint32_t now = GetElapsedTick();
    for (CTransportBaseBlock* q : m_queue) {
      if (TickDiff(q->m_dueTick, now) > 0) break;
      if (q->m_waiting) continue;
      due = q;
      break;
    }
    if (!due) return;
    UnlinkBlock(due);
    // The key is read now: a finished block may be gone once Execute returns.
    key = due->m_correlationKey;
    if (key != 0) m_runningKeys.insert(key);
  }
  const bool finished = due->Execute();
  CCriticalSectionLock lock(m_lock);
  if (key != 0) m_runningKeys.erase(m_runningKeys.find(key));
  if (finished) ReleaseWaitingLocked(key);
}

int CSocketCommunication::RunOnce() {
  ProcessDueBlock();
  int wait = std::min(TimeToNextDue(), kMaxWaitMs);
  std::vector<qvn::platform::WaitItem> items;
  std::vector<int> sockets;
  {
    CCriticalSectionLock lock(m_lock);
    for (int i = 0; i < m_socketCount; ++i) {
      if (std::find(sockets.begin(), sockets.end(), m_sockets[i].socket) != sockets.end())
        continue;
      sockets.push_back(m_sockets[i].socket);
      items.push_back(qvn::platform::WaitItem{nullptr, m_sockets[i].socket});
    }
  }
  const int r = qvn::platform::WaitAny(items, wait);
  {
    CCriticalSectionLock lock(m_lock);
    m_wakeOnInsert = false;
  }
  if (r == qvn::platform::kWaitFailed) {
    QVN_LOG(kLogError, kLogMaskGeneral, "Socket read error: %d\n", errno);
  } else if (r >= 0) {
    // The signalled socket is read; the later ones only when they are
    // readable too, so one busy socket cannot starve another.
    for (size_t i = static_cast<size_t>(r); i < sockets.size(); ++i) {
      if (i != static_cast<size_t>(r) && Udp().WaitReadable(sockets[i], 0) != 1) continue;
      int index = -1;
      {
        CCriticalSectionLock lock(m_lock);
        for (int k = 0; k < m_socketCount; ++k)
          if (m_sockets[k].socket == sockets[i]) index = k;
      }
      if (index >= 0) Receive(index);
    }
  }
  CCriticalSectionLock lock(m_lock);
  m_wakeOnInsert = true;
  return m_socketCount;
}

void CSocketCommunication::Receive(int index) {
  int fd = -1;
  unsigned socketId = 0;
  {
    CCriticalSectionLock lock(m_lock);
    if (index < 0 || index >= m_socketCount) return;
    fd = m_sockets[index].socket;
    socketId = m_sockets[index].id;
  }
  if (m_receiveBuffer.size() < static_cast<size_t>(kReceiveCapacity) + 1)
    m_receiveBuffer.assign(kReceiveCapacity + 1, 0);
  Ipv4Endpoint from;
  const ssize_t n = Udp().ReceiveFrom(fd, m_receiveBuffer.data(), kReceiveCapacity, &from);
  if (n == 0) return;
  if (n < 0) {
    const int error = static_cast<int>(-n);
    if (IsTransientReceiveError(error)) return;  // nothing read; the socket lives on
    QVN_LOG(kLogCrit, kLogMaskGeneral, "Message receive error (%d)", error);
    CloseSocket(index);
    return;
  }
  if (!qvn::platform::IsLocalIpv4(from.ip)) {
    const std::string source = qvn::platform::Ipv4ToText(from.ip);
    CCriticalSectionLock lock(m_lock);
    if (FirstSighting(m_refusedSources, source))
      QVN_LOG(kLogError, kLogMaskGeneral,
              "Datagram from %s dropped: not an address of this host", source.c_str());
    return;
  }
  if (n == 1 && m_receiveBuffer[0] == 0) return;  // the wake signal
  m_receiveBuffer[static_cast<size_t>(n)] = 0;
  const int length = static_cast<int>(n);
  CTransportBaseBlockHandler* chosen = nullptr;
  {
    CCriticalSectionLock lock(m_lock);
    for (CTransportBaseBlockHandler* h : m_handlers) {
      if (h->CanHandle(m_receiveBuffer.data(), length)) {
        chosen = h;
        break;
      }
    }
  }
  if (!chosen) return;
  m_currentSocketId = socketId;
  chosen->Handle(m_receiveBuffer.data(), length, from);
  m_currentSocketId = 0;
}

void CSocketCommunication::Run() {
  OnThreadStart();
  m_receiveBuffer.assign(kReceiveCapacity + 1, 0);
  while (!m_stopRequested && GetSocketCount() > 0 && RunOnce() > 0) {
  }
  while (GetSocketCount() > 0) CloseSocket(0);
  OnThreadStop();
  m_receiveBuffer.clear();
  m_receiveBuffer.shrink_to_fit();
  ClearQueue();
}

}  // namespace vlCommonClasses
