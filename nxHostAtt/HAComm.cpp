/*
 * Datagrams from loopback senders become records on the socket thread and wait in a queue, under a
 * lock and bounded by kQueueLimit. The link's thread sleeps on the wake event, takes one record at
 * a time and parses its "<HA> n ..." text. Each text leads to a notification, an answer to the
 * attendant, or nothing. The thread's first act is sending the registration. RequestStop sets the
 * stop flag and sets the wake event so the waiting thread ends. Answers go out as new blocks to
 * the attendant's port on loopback.
 */
#include "nxHostAtt/HAComm.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/PortsDef.h"
#include "loggfunc/loggfunc.h"
#include "platform/udp_socket.h"

namespace {

using vlCommonClasses::CCriticalSectionLock;

constexpr size_t kMaxRememberedSources = 256;

// With the address in host order, any 127.x.y.z has 127 in its top byte.
bool IsLoopback(uint32_t ip) { return (ip >> 24) == 127u; }

bool HasPrefix(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// A decimal number as the attendant writes it; out-of-range values are held
// at the ends of int, so nothing overflows.
int ReadNumber(const char* text, const char** end) {
  char* stop = nullptr;
  long value = std::strtol(text, &stop, 10);
  if (end) *end = stop;
  // strtol yields a long, so a long wider than int needs the clamp: "99999999999" gives INT_MAX
  // there.
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// The message number after the "<HA>" prefix and the text after the one
// blank that follows it.
int ReadMessageNumber(const char* text, const char** rest) {
  // The first four characters are skipped without being checked. For "<HA> 205 abc", strtol skips
  // the blank, reads 205 and leaves rest at "abc".
  if (std::strlen(text) < 4) {
    *rest = text + std::strlen(text);
    return 0;
  }
  const char* end = nullptr;
  int number = ReadNumber(text + 4, &end);
  if (*end == ' ') ++end;
  *rest = end;
  return number;
}

void CopyCut(char* destination, size_t size, const std::string& text) {
  // Keeps at most size-1 bytes and always terminates, so size must be at least 1: a 2000-character
  // text in the 1024-byte lastText keeps 1023.
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(destination, text.data(), n);
  destination[n] = 0;
}

}  // namespace

CHAComm::CHAComm() : m_attendantPort(static_cast<uint16_t>(GetPortsDefPortNo("HostAtt"))) {}

CHAComm::~CHAComm() { Shutdown(); }

bool CHAComm::Start(uint16_t ownPort, uint16_t processId) {
  m_ownPort = ownPort;
  m_processId = processId;
  m_stop = false;
  return CThread::Start();
}

void CHAComm::Shutdown() { Stop(true); }

void CHAComm::RequestStop() {
  m_stop = true;
  m_wake.Set();
}

bool CHAComm::Handle(const char* data, int length, const qvn::platform::Ipv4Endpoint& sender) {
  if (!IsLoopback(sender.ip)) {
    // Once 256 sources are remembered, further foreign sources are dropped without a line; the
    // datagram is never passed on either way.
    if (m_refusedSources.size() < kMaxRememberedSources &&
        m_refusedSources.insert(sender.ip).second) {
      QVN_LOG(kLogError, kLogMaskGeneral,
              "Host attendant message from %s dropped: not a loopback address",
              qvn::platform::Ipv4ToText(sender.ip).c_str());
    }
    return true;
  }
  return CHABlockHandler::Handle(data, length, sender);
}

void CHAComm::OnBlock(vlCommonClasses::CUdpBlock* block, bool& deleteBlock) {
  OnHABlock(static_cast<vlCommonClasses::CHABlock*>(block));
}

void CHAComm::OnHABlock(vlCommonClasses::CHABlock* block) {
  const vlCommonClasses::CDataBlock& data = block->Data();
  Record record;
  // The text ends at the first NUL, as the attendant's texts always do.
  const char* bytes = reinterpret_cast<const char*>(data.GetData());
  if (bytes) record.text.assign(bytes, strnlen(bytes, static_cast<size_t>(data.GetLength())));
  record.sourceAddress = block->GetDestinationIp();
  record.sourcePort = block->GetDestinationPort();
  {
    CCriticalSectionLock lock(m_queueLock);
    // The overflow is logged once per run of a full queue; the next record that fits clears the
    // flag.
    if (m_queue.size() >= kQueueLimit) {
      if (!m_overflowReported) {
        m_overflowReported = true;
        QVN_LOG(kLogError, kLogMaskGeneral,
                "Host attendant queue full (%u messages), further messages dropped",
                static_cast<unsigned>(kQueueLimit));
      }
      return;
    }
    m_overflowReported = false;
    m_queue.push_back(std::move(record));
  }
  // The event is set after the lock is released, so the woken thread does not wait on the queue
  // lock.
  m_wake.Set();
}

size_t CHAComm::GetQueueLength() {
  CCriticalSectionLock lock(m_queueLock);
  return m_queue.size();
}

bool CHAComm::TakeRecord(Record* record) {
  for (;;) {
    // One Set may stand for several queued records, so after taking one the event is set again
    // while more remain. The stop flag is checked first, so records still queued at a stop are
    // never parsed.
    m_wake.Wait();
    if (m_stop) return false;
    CCriticalSectionLock lock(m_queueLock);
    if (m_queue.empty()) continue;
    *record = std::move(m_queue.front());
    m_queue.pop_front();
    if (!m_queue.empty()) m_wake.Set();
    return true;
  }
}

void CHAComm::Run() {
  char registration[64];
  // For example, "<HA> 4 1234 5001" for process 1234 on port 5001.
  std::snprintf(registration, sizeof registration, "<HA> 4 %i %i", static_cast<int>(m_processId),
                static_cast<int>(m_ownPort));
  SendToAttendant(registration);
  Record record;
  while (TakeRecord(&record)) Parse(record);
}

void CHAComm::SendToAttendant(const std::string& text) {
  vlCommonClasses::CSocketCommunication* comm = GetCommunication();
  if (!comm) return;
  auto* block = new vlCommonClasses::CHABlock;
  block->SetCommunication(comm);
  block->SetDestinationIp(qvn::platform::kIpv4Loopback);
  block->SetDestinationPort(m_attendantPort);
  block->Data().SetData(text.data(), static_cast<int>(text.size()));
  if (block->Send() == 0) delete block;  // refused: it stayed ours
}

void CHAComm::Parse(const Record& record) {
  CopyCut(m_state.lastText, sizeof m_state.lastText, record.text);
  CopyCut(m_state.lastSourceAddress, sizeof m_state.lastSourceAddress, record.sourceAddress);
  m_state.lastSourcePort = record.sourcePort;
  const char* text = m_state.lastText;

  // Without its own port the program handles no message at all.
  if (m_ownPort == 0) {
    QVN_LOG(kLogDebug, kLogMaskGeneral, "m_zyntraPort is zero! Cannot handle HA protocol!");
    return;
  }
  const char* rest = nullptr;
  // The program is the attendant itself when its own port is the attendant's.
  if (m_ownPort == m_attendantPort) {
    // The attendant itself: every message is one of its own.
    const int number = ReadMessageNumber(text, &rest);
    OnAppSpecificMessage(number, rest, m_state.lastSourceAddress, m_state.lastSourcePort);
    return;
  }

  if (HasPrefix(text, "<HA> 1 ")) {
    if (!onPingMessageReceived()) {
      QVN_LOG(kLogDebug, kLogMaskGeneral,
              "Cannot answer on ping, onPingMessageReceived returned false.");
      return;
    }
    std::string answer(text);
    // The prefix guarantees a '1', and the first one is the message number: "<HA> 1 x" is answered
    // as "<HA> 2 x".
    answer[answer.find('1')] = '2';
    SendToAttendant(answer);
  } else if (HasPrefix(text, "<HA> 3 ")) {
    OnMessage3();
  } else if (HasPrefix(text, "<HA> 9 ")) {
    OnMessage9();
  } else if (HasPrefix(text, "<HA> 7 1")) {
    OnLoggedIn();
  } else if (HasPrefix(text, "<HA> 7 0")) {
    // logged out: nothing to do
  } else if (HasPrefix(text, "<HA> 11 ")) {
    // Skips the eight characters of "<HA> 11 ".
    const int options = ReadNumber(text + 8, nullptr);
    LogSetOptions(static_cast<uint32_t>(options));
    QVN_LOG(kLogDebug, kLogMaskGeneral, "Logging option bits received: %d", options);
    OnLogOptions();
  } else if (HasPrefix(text, "<HA> 17 1")) {
    OnTimeSubscribed();
  } else if (HasPrefix(text, "<HA> 17 2")) {
    QVN_LOG(kLogError, kLogMaskGeneral, "Time subsscription denied by HA");
  } else if (HasPrefix(text, "<HA> 18")) {
    char answer[64];
    // The answer carries the process id and 1 and is sent before the notification runs.
    std::snprintf(answer, sizeof answer, "<HA> 18 %d %d", static_cast<int>(m_processId), 1);
    SendToAttendant(answer);
    OnRegisterRequest();
  } else if (HasPrefix(text, "<HA> 21 ")) {
    OnSharedParamsChanged();
  } else if (std::strcmp(text, "<HA> 22") == 0) {
    OnMessage22();
  } else {
    // A number up to 199 that no branch above matched is ignored.
    const int number = ReadMessageNumber(text, &rest);
    if (number > 199)
      OnAppSpecificMessage(number, rest, m_state.lastSourceAddress, m_state.lastSourcePort);
  }
}
