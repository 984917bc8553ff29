// The circular buffer under the device sides' byte streams: a steady ring of
// serial reads and consumed units, growth of an image assembled from small
// pieces (as Intel hex records and received blocks build one), and the
// big-endian field access of the frame codecs.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>

#include "common/CircularBuffer.h"

namespace {

// 32-byte reads in, 20-byte units out: the ring wraps without growing.
void BM_RingReadsAndUnits(benchmark::State& state) {
  const std::string read(32, 'r');
  CCircularBuffer ring(64);
  char unit[20];
  int64_t units = 0;
  for (auto _ : state) {
    ring.Append(read);
    while (ring.GetLength() >= 20) {
      ring.CopyTo(unit, 0, 20);
      ring.Consume(20);
      ++units;
    }
    benchmark::DoNotOptimize(unit);
  }
  state.SetBytesProcessed(state.iterations() * 32);
  benchmark::DoNotOptimize(units);
}
BENCHMARK(BM_RingReadsAndUnits);

// A 64 KiB image appended in pieces of the given size into an empty buffer.
void BM_GrowByAppend(benchmark::State& state) {
  const int piece = static_cast<int>(state.range(0));
  const std::string bytes(static_cast<size_t>(piece), 'a');
  constexpr int kImage = 65536;
  for (auto _ : state) {
    CCircularBuffer image;
    for (int done = 0; done < kImage; done += piece) image.Append(bytes);
    benchmark::DoNotOptimize(image.GetData());
  }
  state.SetBytesProcessed(state.iterations() * kImage);
}
BENCHMARK(BM_GrowByAppend)->Arg(16)->Arg(80)->Arg(1024);

void BM_GrowByPutByte(benchmark::State& state) {
  constexpr int kImage = 65536;
  for (auto _ : state) {
    CCircularBuffer image;
    for (int i = 0; i < kImage; ++i) image.PutByte(static_cast<uint8_t>(i));
    benchmark::DoNotOptimize(image.GetData());
  }
  state.SetBytesProcessed(state.iterations() * kImage);
}
BENCHMARK(BM_GrowByPutByte);

// Fields written and read back as the frame codecs do: 1-, 2- and 4-byte
// big-endian values.
void BM_FieldsPutGet(benchmark::State& state) {
  CCircularBuffer frame(256);
  uint32_t sum = 0;
  for (auto _ : state) {
    for (uint32_t i = 0; i < 16; ++i) {
      frame.PutUInt(i, 1);
      frame.PutUInt(i * 257, 2);
      frame.PutUInt(i * 65537, 4);
    }
    while (frame.GetLength() >= 7) sum += frame.GetUInt(1) + frame.GetUInt(2) + frame.GetUInt(4);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 48);
}
BENCHMARK(BM_FieldsPutGet);

}  // namespace

int main(int argc, char** argv) {
  // Freed memory stays with the process, as in a program whose heap has
  // settled; otherwise each iteration's fresh image would mostly measure the
  // page faults of handing the heap top back to the system and taking it again.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
