#pragma once
// The socket thread: it owns the program's UDP sockets, hands each received
// datagram to the first handler that takes it, and runs the transport blocks
// (datagram sends, ZLN sends and resends, timers) when they fall due. Other
// threads queue blocks and wake it with a one-byte datagram to its own port.
//
// Only datagrams from this host (loopback or one of its own addresses) reach a
// handler, and blocks are sent only to this host: every peer of the programs
// runs on the same machine.
#include <atomic>
#include <climits>
#include <cstdint>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/CriticalSection.h"
#include "common/DataBlock.h"
#include "common/Thread.h"
#include "platform/udp_socket.h"

namespace vlCommonClasses {

class CSocketCommunication;

// One unit of work of the socket thread. A queued block belongs to the queue;
// a block that the queue refused (id 0) stays with its caller.
class CTransportBaseBlock {
 public:
  enum Type : int { kTypeZln = 1, kTypeUdp = 2, kTypeTimer = 3, kTypeHA = 4, kTypeSD = 6 };

  CTransportBaseBlock() = default;
  CTransportBaseBlock(const CTransportBaseBlock&) = delete;
  CTransportBaseBlock& operator=(const CTransportBaseBlock&) = delete;
  virtual ~CTransportBaseBlock();

  // Runs the due block on the socket thread. True when the block is finished
  // (it has deleted itself or been handed on); false when it has queued itself
  // again.
  virtual bool Execute() = 0;
  // Stamps the due tick and queues the block; the block id, 0 when refused.
  virtual unsigned Send() = 0;
  virtual uint32_t GetDueTick() const { return m_dueTick; }
  virtual int GetType() const = 0;

  void SetCommunication(CSocketCommunication* communication) { m_communication = communication; }
  CSocketCommunication* GetCommunication() const { return m_communication; }
  CDataBlock& Data() { return m_data; }
  const CDataBlock& Data() const { return m_data; }
  // 0 (or an id not in the socket table) sends from the first socket.
  void SetSocketId(unsigned id) { m_socketId = id; }
  unsigned GetSocketId() const { return m_socketId; }
  // Blocks with one non-zero key run one after the other, in order of arrival.
  void SetCorrelationKey(uint32_t key) { m_correlationKey = key; }
  uint32_t GetCorrelationKey() const { return m_correlationKey; }
  void SetDueTick(uint32_t tick) { m_dueTick = tick; }
  unsigned GetBlockId() const { return m_blockId; }
  bool IsWaiting() const { return m_waiting; }

 private:
  friend class CSocketCommunication;

  CSocketCommunication* m_communication = nullptr;
  CDataBlock m_data;
  unsigned m_socketId = 0;
  uint32_t m_correlationKey = 0;
  bool m_waiting = false;
  uint32_t m_dueTick = 0;
  unsigned m_blockId = 0;
  uint64_t m_arrival = 0;  // order of first queueing, for blocks with one key
};

// A block with a destination on the IP network.
class CIPTransportBlock : public CTransportBaseBlock {
 public:
  void SetDestinationIp(uint32_t hostOrderIp);
  void SetDestinationIp(const std::string& text) { m_destinationIp = text; }
  const std::string& GetDestinationIp() const { return m_destinationIp; }
  void SetDestinationPort(uint16_t port) { m_destinationPort = port; }
  uint16_t GetDestinationPort() const { return m_destinationPort; }

 private:
  std::string m_destinationIp;
  uint16_t m_destinationPort = 0;
};

// One datagram, sent as soon as the socket thread gets to it.
class CUdpBlock : public CIPTransportBlock {
 public:
  unsigned Send() override;
  bool Execute() override;
  int GetType() const override { return kTypeUdp; }
};

// A datagram to or from the host attendant.
class CHABlock : public CUdpBlock {
 public:
  int GetType() const override { return kTypeHA; }
};

// A service-discovery datagram. Like every datagram it goes only to this
// host, except the one discovery answer that is meant for all: marked as
// broadcast and addressed to "255.255.255.255", it goes out as a broadcast.
class CSDBlock : public CUdpBlock {
 public:
  int GetType() const override { return kTypeSD; }
  bool Execute() override;
  void SetBroadcast(bool broadcast) { m_broadcast = broadcast; }
  bool IsBroadcast() const { return m_broadcast; }

 private:
  bool m_broadcast = false;
};

class CTimerBlockHandler;

// A timer: due its delay after it was sent, then its handler is called.
class CTimerBlock : public CTransportBaseBlock {
 public:
  CTimerBlock(CTimerBlockHandler* handler, unsigned delayMs, unsigned timerId)
      : m_handler(handler), m_delayMs(delayMs), m_timerId(timerId) {}
  unsigned Send() override;
  bool Execute() override;
  int GetType() const override { return kTypeTimer; }
  unsigned GetDelay() const { return m_delayMs; }
  unsigned GetTimerId() const { return m_timerId; }
  CTimerBlockHandler* GetHandler() const { return m_handler; }

 private:
  CTimerBlockHandler* m_handler;
  unsigned m_delayMs;
  unsigned m_timerId;
};

// A receiver of datagrams, registered with the socket communication.
class CTransportBaseBlockHandler {
 public:
  CTransportBaseBlockHandler() = default;
  CTransportBaseBlockHandler(const CTransportBaseBlockHandler&) = delete;
  CTransportBaseBlockHandler& operator=(const CTransportBaseBlockHandler&) = delete;
  virtual ~CTransportBaseBlockHandler() = default;

  // Takes one datagram (NUL-terminated after `length` bytes) on the socket
  // thread, outside the communication's lock. True when it was handled.
  virtual bool Handle(const char* data, int length, const qvn::platform::Ipv4Endpoint& sender) = 0;
  // Runs under the communication's lock: must decide at once, never wait.
  virtual bool CanHandle(const char* data, int length) = 0;
  // Called when the handler is registered and again whenever a socket opens.
  virtual void SetCommunication(CSocketCommunication* communication) {
    m_communication = communication;
  }
  CSocketCommunication* GetCommunication() const { return m_communication; }

 protected:
  CSocketCommunication* m_communication = nullptr;
};

// A handler that turns each datagram it takes into a block of its own kind.
class CUdpBlockHandler : public CTransportBaseBlockHandler {
 public:
  // Receives each block made from a datagram; clearing deleteBlock takes it over.
  virtual void OnBlock(CUdpBlock* block, bool& deleteBlock) {}

 protected:
  // Copies a datagram and its sender into the block, offers it and deletes it
  // unless it was taken over.
  bool Offer(CUdpBlock* block, const char* data, int length,
             const qvn::platform::Ipv4Endpoint& sender);
};

// Datagrams of the host attendant: at least 4 bytes beginning with "<HA>".
class CHABlockHandler : public CUdpBlockHandler {
 public:
  bool Handle(const char* data, int length, const qvn::platform::Ipv4Endpoint& sender) override;
  bool CanHandle(const char* data, int length) override;
};

// Service-discovery datagrams: at least 7 bytes beginning with "VMRK".
class CSDBlockHandler : public CUdpBlockHandler {
 public:
  bool Handle(const char* data, int length, const qvn::platform::Ipv4Endpoint& sender) override;
  bool CanHandle(const char* data, int length) override;
};

// A receiver of timers; it takes no datagrams.
class CTimerBlockHandler : public CTransportBaseBlockHandler {
 public:
  bool Handle(const char*, int, const qvn::platform::Ipv4Endpoint&) override { return false; }
  bool CanHandle(const char*, int) override { return false; }
  // Called on the socket thread when a timer is due; clearing deleteBlock
  // takes the block over.
  virtual void OnTimer(CTimerBlock* block, bool& deleteBlock) {}
  // The block id of the new timer, 0 when it was refused.
  unsigned StartTimer(unsigned delayMs, unsigned timerId);
};

class CSocketCommunication : public CThread {
 public:
  static constexpr int kMaxSockets = 10;
  static constexpr int kSendQueueLimit = 100;
  static constexpr int kTimerLimit = 10;
  static constexpr int kMaxWaitMs = 30000;
  static constexpr int kReceiveCapacity = 65536;

  using BlockQueue = std::list<CTransportBaseBlock*>;

  CSocketCommunication();
  ~CSocketCommunication() override;

  // The thread body: passes until a stop is requested or no socket is left.
  void Run() override;
  // Under the lock: raises the stop flag once and wakes the thread.
  void RequestStop() override;
  virtual void OnThreadStart() {}
  virtual void OnThreadStop() {}
  // Called with the port of a socket about to be closed.
  virtual void OnSocketClosed(uint16_t port) {}

  bool InitSockets();
  void Cleanup();
  // A new socket bound to the port on all interfaces (0: a system-chosen
  // port); its socket id, 0 on failure.
  unsigned OpenSocket(uint16_t port);
  void CloseSocket(int index);
  void AddHandler(CTransportBaseBlockHandler* handler);
  // Queues a new or re-queued block; its id, 0 when refused.
  unsigned QueueBlock(CTransportBaseBlock* block);
  unsigned SendVia(CTransportBaseBlock* block);
  bool CancelBlock(unsigned blockId);
  // Lets the next block with this key run (once none with the key is in flight).
  void ReleaseWaiting(uint32_t key);
  bool IsQueueLoaded(int percent);
  // The block queue with the lock held, until UnlockQueue.
  const BlockQueue& LockQueue() QVN_ACQUIRE(m_lock);
  void UnlockQueue() QVN_RELEASE(m_lock);
  // Takes a queued block out of the queue (call with the queue locked, or on
  // its own); false when it is not queued. Nothing is released or deleted.
  bool UnlinkBlock(CTransportBaseBlock* block);
  int TimeToNextDue();
  // The socket of the id (0 or an unknown id: the first socket); -1 when none.
  int GetSocket(unsigned socketId);
  uint16_t GetPort(unsigned socketId);
  int GetSocketCount();
  unsigned GetCurrentSocketId() const { return m_currentSocketId.load(); }
  // The local address that traffic to the destination leaves from, asked on
  // the given route socket; the host address when the query fails.
  static std::string GetLocalAddressFor(const std::string& destinationIp,
                                        qvn::platform::RouteSocket& routes);
  // The route socket of this communication, for blocks whose message did not
  // ask the route while it was made.
  qvn::platform::RouteSocket& Routes() { return m_routes; }
  static std::string GetHostAddress();

  // True when a datagram may go to this address: loopback or one of this
  // host's addresses. Any other address is refused with one log line per
  // address (the same for a text that is no IPv4 address).
  bool MaySendTo(const std::string& ipText);

  void SetThreaded(bool threaded) { m_threaded = threaded; }
  // Starts the thread (threaded) or runs the loop in the caller.
  bool Start();
  void SendWake();
  // Stops the thread, waits for it and deletes the queued blocks.
  void Shutdown();
  void ClearQueue();
  // One pass of the loop; the number of sockets in use.
  int RunOnce();
  void ProcessDueBlock();
  void Receive(int index);

 private:
  struct SocketEntry {
    int socket = -1;
    uint16_t port = 0;
    unsigned id = 0;
  };

  int IndexOfLocked(unsigned socketId) const;
  // QueueBlock's work with m_lock held; *wake tells whether the thread needs
  // its wake datagram.
  unsigned QueueBlockLocked(CTransportBaseBlock* block, bool* wake);
  // With m_lock held: the wake goes to the first socket of the table now.
  void UpdateWakeTargetLocked();
  void ReleaseWaitingLocked(uint32_t key);
  bool KeyInFlightLocked(uint32_t key) const;
  // The first time a refused address or source is seen: true (log it). The
  // sets are bounded, so a flood of forged sources cannot grow them for ever.
  static bool FirstSighting(std::set<std::string>& seen, const std::string& what);

  CCriticalSection m_lock;
  // Made at its first query: most messages bring the answer with them.
  qvn::platform::RouteSocket m_routes{false};
  std::vector<CTransportBaseBlockHandler*> m_handlers;
  BlockQueue m_queue;
  int m_queueCount = 0;
  int m_timerCount = 0;
  unsigned m_lastBlockId = 0;
  uint64_t m_arrivalCounter = 0;
  // Correlation keys whose block the socket thread is running right now.
  std::multiset<uint32_t> m_runningKeys;

  SocketEntry m_sockets[kMaxSockets];
  int m_socketCount = 0;
  // The first socket, for the wake datagram, under a lock of its own: a
  // thread that queues a block sends the wake after leaving m_lock, so the
  // woken socket thread does not find m_lock still held. Changed with both
  // locks held (m_lock first); a socket is closed with this one held, so no
  // wake is ever sent on a descriptor that was closed and given out again.
  std::mutex m_wakeMutex;
  SocketEntry m_wakeTarget;
  unsigned m_lastSocketId = 0;
  std::atomic<unsigned> m_currentSocketId{0};

  std::vector<char> m_receiveBuffer;
  std::atomic<bool> m_stopRequested{false};
  bool m_wakeOnInsert = true;
  std::atomic<bool> m_threaded{false};
  bool m_socketsStarted = false;

  std::set<std::string> m_refusedSources;
  std::set<std::string> m_refusedDestinations;
};

}  // namespace vlCommonClasses
