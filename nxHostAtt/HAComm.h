#pragma once
// The link to the host attendant, the platform process that supervises the
// applications on this machine. The link registers the program with the
// attendant and answers its short "<HA> ..." text messages: pings, log
// options, shared-parameter changes and application-specific messages.
//
// The socket thread only queues the received texts; the link's own thread
// parses them one at a time and runs every notification.
#include <atomic>
#include <cstdint>
#include <deque>
#include <set>
#include <string>

#include "ccSocket/SocketCommunication.h"
#include "common/CriticalSection.h"
#include "common/Event.h"
#include "common/Thread.h"

// What the link last handled; copied to an attendant object with every event
// it passes on.
struct HALinkState {
  char lastText[1024] = {};
  char lastSourceAddress[255] = {};
  int lastSourcePort = 0;
};

class CHAComm : public vlCommonClasses::CThread, public vlCommonClasses::CHABlockHandler {
 public:
  // Texts waiting for the link's thread; more are dropped.
  static constexpr size_t kQueueLimit = 100;

  // The attendant's port is the "HostAtt" entry of the port definition file.
  CHAComm();
  ~CHAComm() override;

  // Stores the program's own port and process id and starts the thread,
  // which first sends the registration.
  bool Start(uint16_t ownPort, uint16_t processId);
  // Stops the thread and waits for it. Every class that overrides a
  // notification calls it in its own destructor, so that the thread never
  // runs into a part that is already gone.
  void Shutdown();

  // Host-attendant datagrams are accepted only from this machine's loopback
  // addresses; others are dropped with one log line per source.
  bool Handle(const char* data, int length, const qvn::platform::Ipv4Endpoint& sender) override;
  void OnBlock(vlCommonClasses::CUdpBlock* block, bool& deleteBlock) override;
  // On the socket thread: queues the text for the link's thread.
  virtual void OnHABlock(vlCommonClasses::CHABlock* block);

  uint16_t GetAttendantPort() const { return m_attendantPort; }
  uint16_t GetOwnPort() const { return m_ownPort; }
  uint16_t GetProcessId() const { return m_processId; }
  size_t GetQueueLength();

 protected:
  void Run() override;
  void RequestStop() override;

  virtual void OnLoggedIn() {}
  virtual void OnLogOptions() {}
  virtual void OnMessage3() {}
  virtual void OnSharedParamsChanged() {}
  virtual void OnMessage22() {}
  virtual void OnMessage9() {}
  virtual void OnTimeSubscribed() {}
  virtual void OnRegisterRequest() {}
  virtual void OnAppSpecificMessage(int number, const char* text, const char* sourceAddress,
                                    int sourcePort) {}
  // Whether a ping may be answered.
  virtual bool onPingMessageReceived() = 0;

  // Link state; touched only by the link's thread.
  const HALinkState& State() const { return m_state; }

 private:
  struct Record {
    std::string text;
    std::string sourceAddress;
    int sourcePort = 0;
  };

  // One queued record; false when the thread is to end.
  bool TakeRecord(Record* record);
  void Parse(const Record& record);
  void SendToAttendant(const std::string& text);

  HALinkState m_state;
  const uint16_t m_attendantPort;
  uint16_t m_ownPort = 0;
  uint16_t m_processId = 0;
  std::deque<Record> m_queue;
  vlCommonClasses::CEvent m_wake{false, false};
  CCriticalSection m_queueLock;
  std::atomic<bool> m_stop{false};
  // Under the queue lock: a full queue has been reported and not yet relieved.
  bool m_overflowReported = false;
  // Socket thread only: refused sources already logged (bounded).
  std::set<uint32_t> m_refusedSources;
};
