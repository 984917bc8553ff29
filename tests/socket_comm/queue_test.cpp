// The block queue without a running thread: limits, counts, correlation keys,
// cancelling, and the order in which due blocks run.
#include <memory>

#include "socket_test_support.h"

namespace socket_test {
namespace {

using vlCommonClasses::CTimerBlock;
using vlCommonClasses::CTimerBlockHandler;
using vlCommonClasses::CUdpBlock;

class QueueTest : public SocketTest {
 protected:
  void TearDown() override {
    if (comm) comm->Shutdown();  // the owner stops the thread before it goes
    comm.reset();
    EXPECT_EQ(NotingBlock::Alive().load(), 0) << "every block is deleted exactly once";
    SocketTest::TearDown();
  }
  unsigned Queue(NotingBlock* block) { return comm->SendVia(block); }
  NotingBlock* Block(const std::string& name, uint32_t key = 0, int delayMs = 0,
                     int unfinishedRuns = 0) {
    return new NotingBlock(&journal, name, key, delayMs, unfinishedRuns);
  }
  unsigned Datagram() {
    auto* b = new CUdpBlock;
    b->SetDestinationIp("127.0.0.1");
    b->SetDestinationPort(9);
    unsigned id = comm->SendVia(b);
    if (id == 0) delete b;  // refused: still ours
    return id;
  }
  // Runs due blocks until none is due.
  void Drain() {
    for (int i = 0; i < 1000 && comm->TimeToNextDue() == 0; ++i) comm->ProcessDueBlock();
  }

  std::unique_ptr<CSocketCommunication> comm = std::make_unique<CSocketCommunication>();
  Journal journal;
  CTimerBlockHandler timers;
};

TEST_F(QueueTest, TheEleventhPendingTimerIsRefused) {
  comm->AddHandler(&timers);
  for (unsigned i = 1; i <= 10; ++i) EXPECT_NE(timers.StartTimer(60000, i), 0u) << i;
  EXPECT_EQ(timers.StartTimer(60000, 11), 0u);
  EXPECT_EQ(LogLines().Count("'Out of timers! (10)'"), 1u);
  EXPECT_EQ(LogLines().Count("ERROR 2"), 1u);
  // Timers do not take places of the send queue.
  for (int i = 0; i < 100; ++i) EXPECT_NE(Datagram(), 0u) << i;
}

TEST_F(QueueTest, TheHundredAndFirstBlockIsRefusedAndStaysWithTheCaller) {
  for (int i = 0; i < 100; ++i) ASSERT_NE(Queue(Block("b", 0, 60000)), 0u) << i;
  NotingBlock* refused = Block("refused", 0, 60000);
  EXPECT_EQ(Queue(refused), 0u);
  EXPECT_EQ(refused->GetBlockId(), 0u);
  delete refused;
  EXPECT_EQ(Datagram(), 0u);
  EXPECT_EQ(LogLines().Count("'ZLN Send queue full!'"), 2u);
}

TEST_F(QueueTest, QueueLoadCountsOnlyNonTimerBlocks) {
  comm->AddHandler(&timers);
  struct Case {
    int blocks;
    int timers;
    int percent;
    bool loaded;
  };
  const Case cases[] = {
      {30, 0, 80, false}, {80, 0, 80, false}, {81, 0, 80, true},
      {80, 10, 80, false}, {81, 10, 80, true}, {0, 10, 0, false}, {1, 0, 0, true},
  };
  for (const Case& c : cases) {
    comm->ClearQueue();
    for (int i = 0; i < c.timers; ++i) ASSERT_NE(timers.StartTimer(60000, 1), 0u);
    for (int i = 0; i < c.blocks; ++i) ASSERT_NE(Queue(Block("b", 0, 60000)), 0u);
    EXPECT_EQ(comm->IsQueueLoaded(c.percent), c.loaded)
        << c.blocks << " blocks, " << c.timers << " timers, " << c.percent << "%";
  }
}

TEST_F(QueueTest, CountsMatchTheQueueAfterResendsAndCancels) {
  // One block goes round the queue many times before it finishes, as a ZLN
  // send does while it waits for its acknowledgement.
  ASSERT_NE(Queue(Block("resent", 0, 0, 150)), 0u);
  for (int i = 0; i < 150; ++i) {
    qvn::platform::testing::AdvanceClock(10);
    comm->ProcessDueBlock();
  }
  EXPECT_EQ(journal.Count("resent"), 150u);
  // It is still queued once: 99 more fit, the 100th does not.
  for (int i = 0; i < 99; ++i) ASSERT_NE(Queue(Block("b", 0, 60000)), 0u) << i;
  EXPECT_FALSE(comm->IsQueueLoaded(100));
  NotingBlock* over = Block("over", 0, 60000);
  EXPECT_EQ(Queue(over), 0u);
  delete over;
  // A cancelled block gives its place back.
  unsigned last = 0;
  {
    const auto& q = comm->LockQueue();
    last = q.back()->GetBlockId();
    comm->UnlockQueue();
  }
  EXPECT_TRUE(comm->CancelBlock(last));
  EXPECT_FALSE(comm->CancelBlock(last));
  EXPECT_FALSE(comm->CancelBlock(0));
  EXPECT_NE(Queue(Block("again", 0, 60000)), 0u);
}

TEST_F(QueueTest, BlocksWithOneKeyRunInOrderOfArrivalWhateverTheirDueTicks) {
  ASSERT_NE(Queue(Block("first", 7, 50)), 0u);
  ASSERT_NE(Queue(Block("second", 7, 20)), 0u);
  ASSERT_NE(Queue(Block("third", 7, 0)), 0u);
  ASSERT_NE(Queue(Block("other key", 8, 0)), 0u);
  // Blocks without a key never wait for each other: they go by due tick.
  ASSERT_NE(Queue(Block("no key, later", 0, 10)), 0u);
  ASSERT_NE(Queue(Block("no key", 0, 0)), 0u);
  Drain();
  EXPECT_EQ(journal.Items(), std::vector<std::string>({"other key", "no key"}));
  qvn::platform::testing::AdvanceClock(50);
  Drain();
  EXPECT_EQ(journal.Items(), std::vector<std::string>({"other key", "no key", "no key, later",
                                                       "first", "second", "third"}));
}

TEST_F(QueueTest, AnUnfinishedBlockKeepsItsKeyUntilItFinishes) {
  // "first" needs three runs; "second" is due long before it finishes, and a
  // block queued while "first" runs must wait as well.
  NotingBlock* first = Block("first", 5, 0, 2);
  ASSERT_NE(Queue(first), 0u);
  ASSERT_NE(Queue(Block("second", 5, 0)), 0u);
  first->onRun = [this] {
    if (journal.Count("first") == 1) {
      ASSERT_NE(Queue(Block("queued while running", 5, 0)), 0u);
    }
  };
  for (int i = 0; i < 10; ++i) {
    Drain();
    qvn::platform::testing::AdvanceClock(10);
  }
  EXPECT_EQ(journal.Items(), std::vector<std::string>({"first", "first", "first", "second",
                                                       "queued while running"}));
}

TEST_F(QueueTest, AFinishedBlockThatDeletedItselfHandsItsKeyOn) {
  // The key is read before the block runs; the sanitizer build catches any
  // read of the deleted block.
  for (int i = 0; i < 20; ++i) ASSERT_NE(Queue(Block("k" + std::to_string(i), 3, 0)), 0u);
  Drain();
  EXPECT_EQ(journal.Items().size(), 20u);
  EXPECT_EQ(journal.Items().back(), "k19");
}

TEST_F(QueueTest, CancellingAWaitingBlockReleasesNothing) {
  NotingBlock* head = Block("head", 4, 100);
  ASSERT_NE(Queue(head), 0u);
  NotingBlock* middle = Block("middle", 4, 0);
  const unsigned middleId = Queue(middle);
  ASSERT_NE(middleId, 0u);
  ASSERT_NE(Queue(Block("tail", 4, 0)), 0u);
  EXPECT_TRUE(comm->CancelBlock(middleId));
  Drain();
  EXPECT_TRUE(journal.Items().empty()) << "the tail still waits for the head";
  // Cancelling the head lets the tail go.
  EXPECT_TRUE(comm->CancelBlock(head->GetBlockId()));
  Drain();
  EXPECT_EQ(journal.Items(), std::vector<std::string>({"tail"}));
}

TEST_F(QueueTest, ReleaseWaitingDoesNotStartASecondBlockOfAKeyInFlight) {
  ASSERT_NE(Queue(Block("head", 6, 0, 1)), 0u);
  ASSERT_NE(Queue(Block("next", 6, 0)), 0u);
  comm->ProcessDueBlock();  // head runs and queues itself again
  comm->ReleaseWaiting(6);  // a stray release while head is still in flight
  comm->ReleaseWaiting(0);
  Drain();
  EXPECT_EQ(journal.Items(), std::vector<std::string>({"head"}));
  qvn::platform::testing::AdvanceClock(10);
  Drain();
  EXPECT_EQ(journal.Items(), std::vector<std::string>({"head", "head", "next"}));
}

TEST_F(QueueTest, TimeToNextDueSkipsWaitingBlocks) {
  EXPECT_EQ(comm->TimeToNextDue(), INT_MAX);
  ASSERT_NE(Queue(Block("late", 9, 500)), 0u);
  ASSERT_NE(Queue(Block("waiting", 9, 0)), 0u);
  const int t = comm->TimeToNextDue();
  EXPECT_GT(t, 400);
  EXPECT_LE(t, 500);
  qvn::platform::testing::AdvanceClock(600);
  EXPECT_EQ(comm->TimeToNextDue(), 0);
}

TEST_F(QueueTest, ShutdownDeletesTheQueuedBlocks) {
  comm->AddHandler(&timers);
  for (int i = 0; i < 5; ++i) ASSERT_NE(Queue(Block("b", i, 60000)), 0u);
  ASSERT_NE(timers.StartTimer(60000, 1), 0u);
  comm->Shutdown();
  EXPECT_EQ(NotingBlock::Alive().load(), 0);
  EXPECT_FALSE(comm->IsQueueLoaded(0));
}

TEST_F(QueueTest, ATimerDelayPastHalfTheTickRangeIsRefused) {
  comm->AddHandler(&timers);
  EXPECT_EQ(timers.StartTimer(0x80000000u, 1), 0u);
  EXPECT_NE(timers.StartTimer(0x7FFFFFFFu, 1), 0u);
}

}  // namespace
}  // namespace socket_test
