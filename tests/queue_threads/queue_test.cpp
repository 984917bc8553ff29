/*
 * Tests a worker thread's message queue. The tests cover ordering by priority and then by
 * acceptance, id allocation across the 32-bit wrap, and admission quotas for ordinary, urgent and
 * received-service messages. They also cover what happens on stop and on destruction, the log line
 * for an unhandled message, and posting from many threads at once. Messages are CountedMessage
 * objects whose creations and deletions show in Lives and whose runs are noted by tag in Recorder.
 * Many tests post before Start, so the queue fills and ordering or refusal is settled before
 * anything runs. TearDown stops and destroys the thread, then requires that no message is left
 * alive.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "loggfunc/loggfunc.h"
#include "queue_support.h"

using vlCommonClasses::CZKTThread;
using vlCommonClasses::CZKTThreadMessage;

namespace qt_test {
namespace {

// Holds the worker inside Execute until the test releases it.
class Gate {
 public:
  // Runs on the worker. It marks entry and wakes WaitEntered, then blocks until Open. The 60 s
  // bound only stops a failing test from hanging.
  void Enter() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_entered = true;
    m_cv.notify_all();
    m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_open; });
  }
  // The predicate form still succeeds when Enter notified before this wait began. It returns false
  // only if the worker did not enter within 60 s.
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_entered; });
  }
  // Setting m_open under the lock before notifying means Enter cannot miss the release, even if it
  // has not started waiting yet.
  void Open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_cv.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  // Both flags are guarded by m_mutex and never reset, so a Gate serves one pass only.
  bool m_entered = false;
  bool m_open = false;
};

class GateMessage : public CountedMessage {
 public:
  // It passes a null recorder and does not call the base Execute, so the gate's own run is never
  // counted in Recorder.
  GateMessage(Lives* lives, Gate* gate) : CountedMessage(lives, nullptr, "gate"), m_gate(gate) {}
  void Execute(CZKTThread*) override { m_gate->Enter(); }

 private:
  Gate* m_gate;
};

// Stops its own thread from inside, with further messages already queued.
class StopMessage : public CountedMessage {
 public:
  StopMessage(Lives* lives, Recorder* recorder, TestThread* thread, uint32_t* postAfterStop)
      : CountedMessage(lives, recorder, "stop"), m_thread(thread), m_postAfterStop(postAfterStop) {}
  // It records itself first, so it counts among the runs the test waits for. It then asks its own
  // thread to stop and posts one more urgent message, whose id is written back for the test to
  // check.
  void Execute(CZKTThread* thread) override {
    CountedMessage::Execute(thread);
    m_thread->RequestStop();
    *m_postAfterStop = m_thread->PostThreadMsg(new CountedMessage(nullptr, nullptr, "late"), true, 1);
  }

 private:
  TestThread* m_thread;
  uint32_t* m_postAfterStop;
};

class QueueTest : public ::testing::Test {
 protected:
  // Stop(true) comes before reset so the worker is finished before the thread object goes away.
  // The Alive check then covers messages deleted by either path.
  void TearDown() override {
    if (thread) {
      thread->Stop(true);
      thread.reset();
    }
    EXPECT_EQ(lives.Alive(), 0) << "every message is deleted exactly once";
  }
  // Returns the id PostThreadMsg gives; the tests treat 0 as refusal.
  uint32_t Post(const std::string& tag, uint32_t priority, bool urgent = false) {
    return thread->PostThreadMsg(new CountedMessage(&lives, &recorder, tag), urgent, priority);
  }
  uint32_t PostService(const std::string& tag, uint32_t priority, bool urgent = false) {
    return thread->PostThreadMsg(new CountedServiceMessage(&lives, &recorder, tag), urgent,
                                 priority);
  }

  Lives lives;
  Recorder recorder;
  std::unique_ptr<TestThread> thread = std::make_unique<TestThread>();
};

// Given 400a, 100, 400b and urgent300, the run order is 100, urgent300, 400a, 400b. A smaller
// priority runs first, urgency does not move a message ahead of a smaller priority, and equal
// priorities keep posting order.
TEST_F(QueueTest, RunsBySmallerPriorityFirstThenInAcceptanceOrder) {
  // Posted before the start: the messages wait for the thread.
  EXPECT_NE(Post("400a", 400), 0u);
  EXPECT_NE(Post("100", 100), 0u);
  EXPECT_NE(Post("400b", 400), 0u);
  EXPECT_NE(Post("urgent300", 300, true), 0u);
  ASSERT_TRUE(thread->Start());
  ASSERT_TRUE(recorder.WaitFor(4));
  EXPECT_EQ(recorder.Tags(), (std::vector<std::string>{"100", "urgent300", "400a", "400b"}));
}

TEST_F(QueueTest, IdsSkipZeroAtTheWrapAndKeepAcceptanceOrder) {
  // The next id is 0xFFFFFFFF; the one after it wraps past 0 to 1. Message "first" has priority
  // 100 and id 3, yet runs before the three 400s, which keep their order across the wrap.
  thread->SetIdCounter(0xFFFFFFFEu);
  EXPECT_EQ(Post("before-wrap", 400), 0xFFFFFFFFu);
  EXPECT_EQ(Post("after-wrap", 400), 1u);
  EXPECT_EQ(Post("next", 400), 2u);
  EXPECT_EQ(Post("first", 100), 3u);
  ASSERT_TRUE(thread->Start());
  ASSERT_TRUE(recorder.WaitFor(4));
  EXPECT_EQ(recorder.Tags(),
            (std::vector<std::string>{"first", "before-wrap", "after-wrap", "next"}));
}

// One step of an admission scenario on a thread that has not started, so
// everything accepted stays queued.
struct AdmissionStep {
  int repeat;
  bool service;  // a received-service message
  bool urgent;
  uint32_t priority;
  // Expected outcome for each of the repeat posts in this step.
  bool accepted;
};

struct AdmissionCase {
  const char* name;
  std::vector<AdmissionStep> steps;
};

// Lets gtest print a parameter as its case name instead of raw bytes.
void PrintTo(const AdmissionCase& c, std::ostream* os) { *os << c.name; }

class AdmissionTest : public QueueTest, public ::testing::WithParamInterface<AdmissionCase> {};

TEST_P(AdmissionTest, AcceptsAndRefusesAsTheQuotasSay) {
  int step = 0;
  for (const AdmissionStep& s : GetParam().steps) {
    for (int i = 0; i < s.repeat; ++i) {
      // Sampling deleted before each post shows whether this very post was deleted immediately on
      // refusal.
      int deletedBefore = lives.deleted.load();
      uint32_t id = s.service ? PostService("s", s.priority, s.urgent) : Post("m", s.priority, s.urgent);
      if (s.accepted) {
        EXPECT_NE(id, 0u) << "step " << step << " message " << i;
        EXPECT_EQ(lives.deleted.load(), deletedBefore);
      } else {
        EXPECT_EQ(id, 0u) << "step " << step << " message " << i;
        EXPECT_EQ(lives.deleted.load(), deletedBefore + 1) << "a refused message is deleted at once";
      }
    }
    ++step;
  }
}

// In OrdinaryLimit, 100 ordinary posts at 400 fill the places, and one more is refused at 400 and
// at 200, while three at 150 and three urgent ones still pass. In ServiceQuotas, ten services at
// 400 pass, and later steps show lower priorities getting further room: two at 300, one at 200,
// five at 100 and two at 250. An urgent service still passes after that.
INSTANTIATE_TEST_SUITE_P(
    Table, AdmissionTest,
    ::testing::Values(
        AdmissionCase{"OrdinaryLimit",
                      {{100, false, false, 400, true},
                       {1, false, false, 400, false},
                       {1, false, false, 200, false},
                       {3, false, false, 150, true},
                       {3, false, true, 400, true},
                       {1, false, false, 400, false}}},
        AdmissionCase{"ServiceQuotas",
                      {{10, true, false, 400, true},
                       {1, true, false, 400, false},
                       {1, true, false, 1000, false},
                       {2, true, false, 300, true},
                       {1, true, false, 300, false},
                       {1, true, false, 200, true},
                       {1, true, false, 200, false},
                       {5, true, false, 100, true},
                       {2, true, false, 250, true},
                       {1, true, true, 400, true}}},
        // Received services and urgent messages do not use up the places
        // of ordinary messages.
        AdmissionCase{"SeparateCounts",
                      {{10, true, false, 400, true},
                       {5, false, true, 500, true},
                       {100, false, false, 300, true},
                       {1, false, false, 300, false},
                       {2, true, false, 300, true}}}),
    [](const ::testing::TestParamInfo<AdmissionCase>& info) { return info.param.name; });

TEST_F(QueueTest, AnUrgentServiceMessageDoesNotUseTheServiceQuota) {
  Gate gate;
  EXPECT_NE(PostService("urgent-service", 400, true), 0u);
  // Posted urgent at 500, the gate runs after the urgent service at 400 and then holds the worker.
  // Everything posted later therefore stays queued while the quota is probed.
  EXPECT_NE(thread->PostThreadMsg(new GateMessage(&lives, &gate), true, 500), 0u);
  ASSERT_TRUE(thread->Start());
  ASSERT_TRUE(gate.WaitEntered());
  // The urgent service message has run; the quota is still whole.
  for (int i = 0; i < 10; ++i) EXPECT_NE(PostService("s", 400), 0u) << i;
  EXPECT_EQ(PostService("s", 400), 0u);
  gate.Open();
  // Eleven runs: the urgent service plus the ten accepted services, released by opening the gate.
  ASSERT_TRUE(recorder.WaitFor(11));
}

TEST_F(QueueTest, StopRunsWhatIsQueuedAndRefusesLaterPosts) {
  // Starts at 99 so that reading 0 proves StopMessage wrote the refused post's id.
  uint32_t postAfterStop = 99;
  // At priority 100 the stop message runs ahead of the five 400s. All five still run after the
  // stop request, giving six runs.
  EXPECT_NE(thread->PostThreadMsg(new StopMessage(&lives, &recorder, thread.get(), &postAfterStop),
                                  false, 100),
            0u);
  for (int i = 0; i < 5; ++i) Post("queued" + std::to_string(i), 400);
  ASSERT_TRUE(thread->Start());
  ASSERT_TRUE(recorder.WaitFor(6));
  thread->Stop(true);
  EXPECT_EQ(postAfterStop, 0u);
  EXPECT_EQ(recorder.Count(), 6u);
  // Once stopped, both urgent and ordinary posts return 0.
  EXPECT_EQ(Post("after", 100, true), 0u);
  EXPECT_EQ(Post("after", 100, false), 0u);
}

TEST_F(QueueTest, MessagesStillQueuedAreDeletedWithTheThread) {
  // Half urgent, half ordinary. Nothing runs because the thread is never started, so only
  // destruction can delete them.
  for (int i = 0; i < 20; ++i) Post("never", 400, i % 2 == 0);
  EXPECT_EQ(lives.Alive(), 20);
  thread.reset();
  EXPECT_EQ(lives.Alive(), 0);
  EXPECT_EQ(recorder.Count(), 0u);
}

TEST_F(QueueTest, ANullMessageIsRefused) {
  EXPECT_EQ(thread->PostThreadMsg(nullptr, true, 100), 0u);
  EXPECT_EQ(thread->StartTimer(nullptr, 10, 100), 0u);
}

std::vector<std::string> g_logLines;
std::mutex g_logMutex;
// Collects every log line under a lock, because the worker thread writes them.
int CaptureSink(int, uint32_t, const char* line) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_logLines.push_back(line);
  return 0;
}

TEST_F(QueueTest, UnhandledMessageIsLoggedWithItsClassName) {
  qvn::log::ResetForTest();
  LogInit("qt-unhandled", 1);
  LogSetLineSink(&CaptureSink);
  // PlainMessage carries no Lives or Recorder. The "after" message that follows proves the worker
  // went on past it, and it is the single run waited for.
  thread->PostThreadMsg(new PlainMessage, false, 400);
  Post("after", 400);
  ASSERT_TRUE(thread->Start());
  ASSERT_TRUE(recorder.WaitFor(1));
  thread->Stop(true);
  // Resetting the log before reading g_logLines detaches the sink for later tests.
  qvn::log::ResetForTest();
  std::lock_guard<std::mutex> lock(g_logMutex);
  ASSERT_EQ(g_logLines.size(), 1u);
  EXPECT_NE(g_logLines[0].find("ERROR 2"), std::string::npos) << g_logLines[0];
  EXPECT_NE(g_logLines[0].find("'Unhandled thread message received (qt_test::PlainMessage)'"),
            std::string::npos)
      << g_logLines[0];
}

TEST_F(QueueTest, ManyPostersLoseNothing) {
  constexpr int kPosters = 4;
  constexpr int kEach = 2000;
  ASSERT_TRUE(thread->Start());
  // Counts accepted posts and timers. Refused ones are deleted at once and never reach Recorder,
  // so the run count must equal this number.
  std::atomic<int> accepted{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        // Priorities above 200 may be refused under load; refused ones are
        // deleted by the thread, accepted ones run.
        uint32_t priority = (i % 3 == 0) ? 100 : 400;
        if (thread->PostThreadMsg(new CountedMessage(&lives, &recorder, "m"), i % 7 == 0, priority))
          ++accepted;
        // i runs over 0, 50, …, 1950, giving 40 timers per poster.
        if (i % 50 == 0 && thread->StartTimer(new CountedMessage(&lives, &recorder, "t"), 0, 400))
          ++accepted;
      }
    });
  }
  for (auto& t : posters) t.join();
  ASSERT_TRUE(recorder.WaitFor(static_cast<size_t>(accepted.load())));
  thread->Stop(true);
  EXPECT_EQ(recorder.Count(), static_cast<size_t>(accepted.load()));
  // Every object created is counted whether accepted or not: 4 × (2000 + 40) = 8160.
  EXPECT_EQ(lives.created.load(), kPosters * (kEach + kEach / 50));
}

}  // namespace
}  // namespace qt_test
