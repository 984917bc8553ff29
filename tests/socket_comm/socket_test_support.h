#pragma once
// Shared pieces of the socket-thread tests: a private folder, a log capture,
// the fault-injecting socket layer in place of the real one, a peer UDP socket
// on 127.0.0.1, and blocks and handlers that note what happened to them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ccSocket/SocketCommunication.h"
#include "common/Clock.h"
#include "loggfunc/loggfunc.h"
#include "platform/clock.h"
#include "platform/netif.h"
#include "platform/udp_socket.h"
#include "sim/temp_dir.h"
#include "tests/support/wait_until.h"

namespace socket_test {

using qvn::platform::Ipv4Endpoint;
using qvn::platform::kIpv4Loopback;
using vlCommonClasses::CSocketCommunication;
using vlCommonClasses::CTransportBaseBlock;

// A thread-safe list of texts.
class Journal {
 public:
  void Add(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_items.push_back(text);
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_items.clear();
  }
  std::vector<std::string> Items() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_items;
  }
  size_t Count(const std::string& part) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<size_t>(std::count_if(m_items.begin(), m_items.end(), [&](const auto& s) {
      return s.find(part) != std::string::npos;
    }));
  }
  bool WaitFor(const std::string& part, size_t times = 1) const {
    return qvn::test::WaitUntil([&] { return Count(part) >= times; });
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_items;
};

inline Journal& LogLines() {
  static Journal journal;
  return journal;
}

inline int CaptureLine(int, uint32_t, const char* line) {
  LogLines().Add(line);
  return 0;
}

// Every test: a private folder, the log captured, the fake sockets in place.
class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitClock();
    qvn::log::ResetForTest();
    LogInit("socket-test", kLogMaskGeneral);
    LogLines().Clear();
    LogSetLineSink(&CaptureLine);
    qvn::platform::testing::SetUdpSockets(&fake);
  }
  void TearDown() override {
    qvn::platform::testing::SetUdpSockets(nullptr);
    qvn::platform::testing::ClearIpv4Addresses();
    qvn::platform::testing::ResetClock();
    qvn::log::ResetForTest();
  }
  qvn::sim::TempDir env;
  qvn::platform::FakeUdpSockets fake;
};

// A plain UDP socket on an ephemeral port of 127.0.0.1 standing in for a peer.
class Peer {
 public:
  Peer() {
    auto& udp = qvn::platform::PosixUdpSockets();
    m_fd = udp.Open();
    EXPECT_GE(m_fd, 0);
    EXPECT_EQ(udp.Bind(m_fd, 0), 0);
    Ipv4Endpoint local;
    EXPECT_EQ(udp.LocalEndpoint(m_fd, &local), 0);
    m_port = local.port;
  }
  ~Peer() { qvn::platform::PosixUdpSockets().Close(m_fd); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  uint16_t Port() const { return m_port; }
  void SendTo(const std::string& data, uint16_t port) {
    EXPECT_EQ(qvn::platform::PosixUdpSockets().SendTo(m_fd, data.data(), data.size(),
                                                      Ipv4Endpoint{kIpv4Loopback, port}),
              static_cast<ssize_t>(data.size()));
  }
  // One datagram, or "" when none came within timeoutMs.
  std::string Receive(int timeoutMs = 30000) {
    auto& udp = qvn::platform::PosixUdpSockets();
    if (udp.WaitReadable(m_fd, timeoutMs) != 1) return "";
    std::string buffer(70000, '\0');
    ssize_t n = udp.ReceiveFrom(m_fd, &buffer[0], buffer.size(), nullptr);
    buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buffer;
  }

 private:
  int m_fd = -1;
  uint16_t m_port = 0;
};

// A block that notes its runs in a journal. It reports itself unfinished (and
// queues itself again `requeueAfterMs` later) for its first `unfinishedRuns`
// runs, like a ZLN send waiting for its acknowledgement.
class NotingBlock : public CTransportBaseBlock {
 public:
  NotingBlock(Journal* journal, std::string name, uint32_t key, int delayMs = 0,
              int unfinishedRuns = 0, int requeueAfterMs = 10)
      : m_journal(journal),
        m_name(std::move(name)),
        m_delayMs(delayMs),
        m_unfinished(unfinishedRuns),
        m_requeueAfterMs(requeueAfterMs) {
    SetCorrelationKey(key);
    ++Alive();
  }
  ~NotingBlock() override { --Alive(); }

  unsigned Send() override {
    SetDueTick(static_cast<uint32_t>(GetElapsedMs() + m_delayMs));
    return GetCommunication()->QueueBlock(this);
  }
  bool Execute() override {
    m_journal->Add(m_name);
    if (onRun) onRun();
    if (m_unfinished-- > 0) {
      SetDueTick(static_cast<uint32_t>(GetElapsedMs() + m_requeueAfterMs));
      GetCommunication()->QueueBlock(this);
      return false;
    }
    delete this;
    return true;
  }
  int GetType() const override { return kTypeZln; }

  static std::atomic<int>& Alive() {
    static std::atomic<int> alive{0};
    return alive;
  }

  std::function<void()> onRun;

 private:
  Journal* m_journal;
  std::string m_name;
  int m_delayMs;
  int m_unfinished;
  int m_requeueAfterMs;
};

// Notes every datagram it is given; takes those its predicate accepts.
class RecordingHandler : public vlCommonClasses::CTransportBaseBlockHandler {
 public:
  explicit RecordingHandler(std::function<bool(const std::string&)> accepts =
                                [](const std::string&) { return true; })
      : m_accepts(std::move(accepts)) {}
  bool CanHandle(const char* data, int length) override {
    return m_accepts(std::string(data, static_cast<size_t>(length)));
  }
  bool Handle(const char* data, int length, const Ipv4Endpoint& sender) override {
    // Sender first: tests wait on the datagram, then read the senders.
    senders.Add(qvn::platform::Ipv4ToText(sender.ip));
    received.Add(std::string(data, static_cast<size_t>(length)));
    return true;
  }
  Journal received;
  Journal senders;

 private:
  std::function<bool(const std::string&)> m_accepts;
};

}  // namespace socket_test
