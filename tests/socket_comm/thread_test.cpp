// The socket thread on real UDP sockets of 127.0.0.1: handlers in order, the
// wake datagram, blocks and timers, receive errors forced through the fake
// socket layer, and an idle thread that does not spin.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <thread>

#include "socket_test_support.h"

namespace socket_test {
namespace {

using vlCommonClasses::CHABlockHandler;
using vlCommonClasses::CSDBlockHandler;
using vlCommonClasses::CTimerBlock;
using vlCommonClasses::CTimerBlockHandler;
using vlCommonClasses::CUdpBlock;
using FakeOp = qvn::platform::FakeUdpSockets::Op;

// Notes the blocks its datagrams became.
template <class Base>
class NotingBlockHandler : public Base {
 public:
  void OnBlock(vlCommonClasses::CUdpBlock* block, bool& deleteBlock) override {
    blocks.Add(std::to_string(block->GetType()) + " " + block->Data().GetString() + " from " +
               block->GetDestinationIp() + ":" + std::to_string(block->GetDestinationPort()));
  }
  Journal blocks;
};

class NotingTimers : public CTimerBlockHandler {
 public:
  void OnTimer(CTimerBlock* block, bool& deleteBlock) override {
    fired.Add(std::to_string(block->GetTimerId()));
  }
  Journal fired;
};

// A socket thread that knows its own CPU clock.
class CpuComm : public CSocketCommunication {
 public:
  clockid_t Clock() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_known; });
    return m_clock;
  }
  void OnThreadStart() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    pthread_getcpuclockid(pthread_self(), &m_clock);
    m_known = true;
    m_cv.notify_all();
  }
  void OnSocketClosed(uint16_t port) override { closed.Add(std::to_string(port)); }
  Journal closed;

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  clockid_t m_clock{};
  bool m_known = false;
};

class ThreadTest : public SocketTest {
 protected:
  void SetUp() override {
    SocketTest::SetUp();
    comm = std::make_unique<CpuComm>();
    ASSERT_TRUE(comm->InitSockets());
    comm->SetThreaded(true);
    ASSERT_NE(comm->OpenSocket(0), 0u);
    port = comm->GetPort(0);
    ASSERT_NE(port, 0);
  }
  void TearDown() override {
    if (comm) comm->Shutdown();  // the owner stops the thread before it goes
    comm.reset();
    SocketTest::TearDown();
  }
  // A datagram whose arrival at `catchAll` shows that everything the peer sent
  // before it has been handled.
  void Sync(RecordingHandler& catchAll) {
    const std::string mark = "sync " + std::to_string(++m_syncs);
    peer.SendTo(mark, port);
    ASSERT_TRUE(catchAll.received.WaitFor(mark));
  }

  // Handlers outlive the thread that calls them: they go after comm.
  NotingBlockHandler<CHABlockHandler> ha;
  NotingBlockHandler<CSDBlockHandler> sd;
  RecordingHandler catchAll;
  NotingTimers timers;
  std::unique_ptr<CpuComm> comm;
  uint16_t port = 0;
  Peer peer;
  int m_syncs = 0;
};

TEST_F(ThreadTest, DatagramsGoToTheFirstHandlerThatTakesThem) {
  comm->AddHandler(&ha);
  comm->AddHandler(&sd);
  comm->AddHandler(&catchAll);
  ASSERT_TRUE(comm->Start());
  struct Case {
    std::string datagram;
    const char* takenBy;
  };
  const Case cases[] = {
      {"<HA> 1 ", "ha"},
      {"<HA>", "ha"},
      {"<HA", "none of the two"},
      {"VMRK123", "sd"},
      {"VMRK12", "none of the two"},
      {std::string("\x01", 1), "none of the two"},
      {"ZLN/1.1", "none of the two"},
  };
  for (const Case& c : cases) {
    peer.SendTo(c.datagram, port);
    Sync(catchAll);
    const std::string from = " from 127.0.0.1:" + std::to_string(peer.Port());
    EXPECT_EQ(ha.blocks.Count("4 " + c.datagram + from) == 1, std::string(c.takenBy) == "ha")
        << c.datagram;
    EXPECT_EQ(sd.blocks.Count("6 " + c.datagram + from) == 1, std::string(c.takenBy) == "sd")
        << c.datagram;
    EXPECT_EQ(catchAll.received.Count(c.datagram) >= 1,
              std::string(c.takenBy) == "none of the two")
        << c.datagram;
  }
}

TEST_F(ThreadTest, TheZeroByteWakeReachesNoHandler) {
  comm->AddHandler(&catchAll);
  ASSERT_TRUE(comm->Start());
  peer.SendTo(std::string(1, '\0'), port);
  comm->SendWake();
  Sync(catchAll);
  for (const std::string& d : catchAll.received.Items()) EXPECT_NE(d, std::string(1, '\0'));
  EXPECT_EQ(catchAll.received.Items().size(), 1u);
}

TEST_F(ThreadTest, ABlockQueuedFirstIsSentAtOnce) {
  ASSERT_TRUE(comm->Start());
  // The thread now waits for its longest time; only the wake can end that.
  auto* block = new CUdpBlock;
  block->Data().SetString("hello peer");
  block->SetDestinationIp(kIpv4Loopback);
  block->SetDestinationPort(peer.Port());
  ASSERT_NE(comm->SendVia(block), 0u);
  EXPECT_EQ(peer.Receive(10000), "hello peer");
}

// The thread sleeps until the first block that can run falls due; blocks
// that wait for another with their key do not count. So a block that waits
// needs no wake, and one that can run needs it even when only waiting blocks
// are ahead of it in the queue.
TEST_F(ThreadTest, ABlockThatCanRunBehindWaitingBlocksWakesTheThread) {
  comm->AddHandler(&catchAll);
  ASSERT_TRUE(comm->Start());
  Journal runs;
  // The head runs and queues itself again for a minute later, as a ZLN send
  // does while it waits for its acknowledgement: its key is in flight.
  ASSERT_NE(comm->SendVia(new NotingBlock(&runs, "head", 5, 0, 1, 60000)), 0u);
  ASSERT_TRUE(runs.WaitFor("head"));
  Sync(catchAll);
  // A block with the head's key waits, first in the queue though it is.
  int before = fake.SendCount();
  ASSERT_NE(comm->SendVia(new NotingBlock(&runs, "next", 5)), 0u);
  Sync(catchAll);
  EXPECT_EQ(fake.SendCount() - before, 0) << "a block that cannot run sends no wake";
  // A datagram due now lands behind the waiting block and goes out at once,
  // not when the head's minute is up.
  before = fake.SendCount();
  auto* block = new CUdpBlock;
  block->Data().SetString("behind a waiting block");
  block->SetDestinationIp(kIpv4Loopback);
  block->SetDestinationPort(peer.Port());
  ASSERT_NE(comm->SendVia(block), 0u);
  EXPECT_EQ(peer.Receive(10000), "behind a waiting block");
  Sync(catchAll);
  EXPECT_EQ(fake.SendCount() - before, 2) << "its wake and the datagram itself";
  EXPECT_EQ(runs.Items(), std::vector<std::string>({"head"}));
}

// Another thread's block wakes the sleeping socket thread; a block that the
// socket thread queues itself, as a ZLN send does for its resend, needs no
// wake: the thread works out its next wait after the block has run. Still
// the block runs when its time comes, at once or later.
TEST_F(ThreadTest, ABlockQueuedAgainOnTheSocketThreadSendsNoWakeAndStillRuns) {
  comm->AddHandler(&catchAll);
  ASSERT_TRUE(comm->Start());
  Sync(catchAll);
  struct Case {
    const char* name;
    int unfinishedRuns;
    int requeueAfterMs;
  };
  const Case cases[] = {{"twice again at once", 2, 0}, {"again in five seconds", 1, 5000}};
  for (const Case& c : cases) {
    Journal runs;
    const int before = fake.SendCount();
    ASSERT_NE(comm->SendVia(
                  new NotingBlock(&runs, c.name, 5, 0, c.unfinishedRuns, c.requeueAfterMs)),
              0u);
    if (c.requeueAfterMs > 0) {
      // Run once and queued again for its time (the queue is empty while it
      // runs, and it was due at once before).
      ASSERT_TRUE(runs.WaitFor(c.name));
      ASSERT_TRUE(qvn::test::WaitUntil([&] {
        const int due = comm->TimeToNextDue();
        return due > 0 && due <= c.requeueAfterMs;
      }));
      qvn::platform::testing::AdvanceClock(c.requeueAfterMs);
    }
    ASSERT_TRUE(runs.WaitFor(c.name, static_cast<size_t>(c.unfinishedRuns) + 1)) << c.name;
    ASSERT_TRUE(qvn::test::WaitUntil([] { return NotingBlock::Alive() == 0; }));
    Sync(catchAll);
    EXPECT_EQ(fake.SendCount() - before, 1) << c.name << ": only the first queueing wakes";
  }
}

// Sends like the fake, and while the first wake datagram goes out, another
// thread tries the socket communication's lock.
class WakeProbe : public qvn::platform::FakeUdpSockets {
 public:
  explicit WakeProbe(CSocketCommunication* comm) : m_comm(comm) {}
  ~WakeProbe() override { Join(); }
  ssize_t SendTo(int fd, const void* data, size_t length, const Ipv4Endpoint& to) override {
    if (length == 1 && *static_cast<const char*>(data) == 0 && probing.exchange(false)) {
      m_other = std::thread([this] {
        m_comm->IsQueueLoaded(0);
        m_taken = true;
      });
      lockFreeDuringWake = qvn::test::WaitUntil([this] { return m_taken.load(); });
    }
    return FakeUdpSockets::SendTo(fd, data, length, to);
  }
  void Join() {
    if (m_other.joinable()) m_other.join();
  }
  std::atomic<bool> probing{false};
  std::atomic<bool> lockFreeDuringWake{false};

 private:
  CSocketCommunication* m_comm;
  std::thread m_other;
  std::atomic<bool> m_taken{false};
};

// A thread that queues a block has left the lock before it wakes the socket
// thread, which takes that lock first thing when it wakes.
TEST_F(ThreadTest, TheWakeIsSentWithTheLockLeft) {
  WakeProbe probe(comm.get());
  qvn::platform::testing::SetUdpSockets(&probe);
  comm->AddHandler(&catchAll);
  ASSERT_TRUE(comm->Start());
  Sync(catchAll);
  probe.probing = true;
  auto* block = new CUdpBlock;
  block->Data().SetString("after the wake");
  block->SetDestinationIp(kIpv4Loopback);
  block->SetDestinationPort(peer.Port());
  ASSERT_NE(comm->SendVia(block), 0u);
  probe.Join();
  EXPECT_FALSE(probe.probing) << "no wake was sent";
  EXPECT_TRUE(probe.lockFreeDuringWake);
  EXPECT_EQ(peer.Receive(10000), "after the wake");
  // The probe goes before the thread that may call it.
  comm->Shutdown();
  qvn::platform::testing::SetUdpSockets(&fake);
}

TEST_F(ThreadTest, TimersFireOnTheSocketThreadWhenTheirTimeComes) {
  comm->AddHandler(&timers);
  ASSERT_TRUE(comm->Start());
  ASSERT_NE(timers.StartTimer(5000, 41), 0u);
  ASSERT_NE(timers.StartTimer(20000, 42), 0u);
  ASSERT_NE(timers.StartTimer(0, 40), 0u);
  ASSERT_TRUE(timers.fired.WaitFor("40"));
  qvn::platform::testing::AdvanceClock(5000);
  ASSERT_TRUE(timers.fired.WaitFor("41"));
  EXPECT_EQ(timers.fired.Count("42"), 0u);
  qvn::platform::testing::AdvanceClock(15000);
  ASSERT_TRUE(timers.fired.WaitFor("42"));
  EXPECT_EQ(timers.fired.Items(), std::vector<std::string>({"40", "41", "42"}));
}

TEST_F(ThreadTest, TransientReceiveErrorsReadNothingAndKeepTheSocket) {
  comm->AddHandler(&catchAll);
  ASSERT_TRUE(comm->Start());
  for (int error : {EINTR, ENOBUFS, ENOMEM, ECONNREFUSED, EAGAIN}) {
    fake.Push({FakeOp::kReceive, error});
    peer.SendTo("after " + std::to_string(error), port);
    Sync(catchAll);
    const auto got = catchAll.received.Items();
    EXPECT_EQ(std::count(got.begin(), got.end(), "after " + std::to_string(error)), 1) << error;
    EXPECT_EQ(fake.Pending(), 0u);
  }
  EXPECT_EQ(comm->GetSocketCount(), 1);
  EXPECT_EQ(LogLines().Count("Message receive error"), 0u);
  EXPECT_EQ(comm->closed.Items().size(), 0u);
}

TEST_F(ThreadTest, ADeadSocketIsClosedWithACriticalLine) {
  comm->AddHandler(&catchAll);
  ASSERT_TRUE(comm->Start());
  fake.Push({FakeOp::kReceive, EBADF});
  peer.SendTo("never handled", port);
  ASSERT_TRUE(qvn::test::WaitUntil([&] { return comm->GetSocketCount() == 0; }));
  ASSERT_TRUE(LogLines().WaitFor("'Message receive error (9)'"));
  EXPECT_EQ(LogLines().Count("CRIT"), 1u);
  EXPECT_EQ(comm->closed.Items(), std::vector<std::string>({std::to_string(port)}));
  // With its last socket gone the loop ends on its own.
  ASSERT_TRUE(qvn::test::WaitUntil([&] { return !comm->IsRunning(); }));
  EXPECT_EQ(catchAll.received.Items().size(), 0u);
}

TEST_F(ThreadTest, OpeningATakenPortFailsWithTheSystemText) {
  EXPECT_EQ(comm->OpenSocket(peer.Port()), 0u);
  EXPECT_EQ(LogLines().Count("'Unable start IP communication, Address already in use'"), 1u);
  EXPECT_EQ(comm->GetSocketCount(), 1);
}

TEST_F(ThreadTest, SocketIdsSelectTheirSocketsAndUnknownIdsTheFirst) {
  const unsigned second = comm->OpenSocket(0);
  ASSERT_NE(second, 0u);
  const uint16_t secondPort = comm->GetPort(second);
  EXPECT_NE(secondPort, 0);
  EXPECT_NE(secondPort, port);
  EXPECT_EQ(comm->GetSocketCount(), 2);
  EXPECT_EQ(comm->GetPort(999), 0);
  EXPECT_EQ(comm->GetSocket(999), comm->GetSocket(0));
  EXPECT_NE(comm->GetSocket(second), comm->GetSocket(0));
  // A datagram to the second socket is handled as well, with its socket id.
  class IdHandler : public RecordingHandler {
   public:
    bool Handle(const char* data, int length, const Ipv4Endpoint& sender) override {
      ids.Add(std::to_string(GetCommunication()->GetCurrentSocketId()));
      return RecordingHandler::Handle(data, length, sender);
    }
    Journal ids;
  } handler;
  comm->AddHandler(&handler);
  ASSERT_TRUE(comm->Start());
  peer.SendTo("to the second", secondPort);
  ASSERT_TRUE(handler.received.WaitFor("to the second"));
  EXPECT_EQ(handler.ids.Items(), std::vector<std::string>({std::to_string(second)}));
  comm->Shutdown();  // before the local handler goes
}

TEST_F(ThreadTest, AnIdleSocketThreadDoesNotSpin) {
  RecordingHandler handler;
  comm->AddHandler(&timers);
  comm->AddHandler(&handler);
  ASSERT_TRUE(comm->Start());
  ASSERT_NE(timers.StartTimer(600000, 1), 0u);
  const clockid_t clock = comm->Clock();
  // The thread has handled a datagram and is back in its wait before measuring.
  peer.SendTo("settle", port);
  ASSERT_TRUE(handler.received.WaitFor("settle"));
  ASSERT_TRUE(qvn::platform::testing::SettleClock());
  timespec before{}, after{};
  ASSERT_EQ(clock_gettime(clock, &before), 0);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_EQ(clock_gettime(clock, &after), 0);
  const double cpuMs = (after.tv_sec - before.tv_sec) * 1e3 + (after.tv_nsec - before.tv_nsec) / 1e6;
  EXPECT_LT(cpuMs, 20.0);
  EXPECT_TRUE(comm->IsRunning());
  comm->Shutdown();  // before the local handler goes
}

TEST_F(ThreadTest, StopEndsTheLoopAndClosesTheSockets) {
  ASSERT_TRUE(comm->Start());
  ASSERT_TRUE(qvn::test::WaitUntil([&] { return comm->IsRunning(); }));
  comm->RequestStop();
  comm->RequestStop();  // a second request sends nothing more
  comm->Shutdown();
  EXPECT_FALSE(comm->IsRunning());
  EXPECT_EQ(comm->GetSocketCount(), 0);
  EXPECT_EQ(comm->closed.Items(), std::vector<std::string>({std::to_string(port)}));
}

}  // namespace
}  // namespace socket_test
