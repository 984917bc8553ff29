// Posted messages per second through one queue thread, from one and from
// four posting threads. Each iteration posts a batch and waits until the
// worker has run all of it, so the figure is end to end.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "queue_threads/ZKTThread.h"

namespace {

using vlCommonClasses::CZKTThread;
using vlCommonClasses::CZKTThreadMessage;

struct Done {
  std::mutex mutex;
  std::condition_variable cv;
  int64_t count = 0;
  void Add() {
    std::lock_guard<std::mutex> lock(mutex);
    if (++count % 1024 == 0) cv.notify_all();
  }
  void WaitFor(int64_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    while (count < n) cv.wait_for(lock, std::chrono::milliseconds(1));
  }
};

class CountMessage : public CZKTThreadMessage {
 public:
  explicit CountMessage(Done* done) : m_done(done) {}
  void Execute(CZKTThread*) override { m_done->Add(); }

 private:
  Done* m_done;
};

class Worker : public vlCommonClasses::CZKTThread {};

void BM_PostThroughQueueThread(benchmark::State& state) {
  const int posters = static_cast<int>(state.range(0));
  constexpr int kBatch = 20000;
  Worker worker;
  worker.Start();
  Done done;
  int64_t posted = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    std::atomic<int64_t> accepted{0};
    for (int p = 0; p < posters; ++p) {
      threads.emplace_back([&] {
        int64_t ok = 0;
        // Priority below 200: ordinary messages the queue always admits.
        for (int i = 0; i < kBatch / posters; ++i)
          if (worker.PostThreadMsg(new CountMessage(&done), false, 100)) ++ok;
        accepted += ok;
      });
    }
    for (auto& t : threads) t.join();
    posted += accepted.load();
    done.WaitFor(posted);
  }
  worker.Stop(true);
  state.SetItemsProcessed(posted);
}
BENCHMARK(BM_PostThroughQueueThread)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
