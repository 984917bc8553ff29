// TRV frames encoded and decoded per second: a short sync block and a mail
// around a memory block carrying one full Intel hex record (the largest frame
// the link sends), and the stream reader over back-to-back frames.
#include <benchmark/benchmark.h>

#include <list>
#include <string>

#include "pager_handler/IntelHex.h"
#include "pager_handler/TrvBlocks.h"
#include "pager_handler/TrvStream.h"

namespace {

// The short frame: a sync block built from the request kind alone, returned as the base type that
// the Encode and Decode helpers take.
CTrvBaseBlock SyncBlock() {
  CTrvSyncBlock block(CTrvSyncBlock::kSyncRequest);
  return block;
}

// The long frame: 64 bytes turned into Intel hex lines, with the first and last lines joined as
// the data of a data-transfer memory block that travels nested in a mail block.
CTrvBaseBlock MemoryMail() {
  CIntelHex hex;
  std::string image(64, '\x5A');
  CCircularBuffer data(image.data(), static_cast<int>(image.size()));
  hex.AddBinary(0x0100, data);
  std::list<std::string> lines;
  hex.GetLines(lines);
  CTrvMemoryBlock memory;
  memory.SetModuleAddress("12345");
  memory.SetOperation(CTrvMemoryBlock::kOpDataTransfer);
  memory.SetBlockNumber(7);
  memory.SetData(lines.front() + lines.back());
  CTrvMailBlock mail;
  mail.SetDestinationAddress("12");
  mail.SetReplyAddress("0");
  mail.SetNestedBlock(memory);
  return mail;
}

void Encode(benchmark::State& state, const CTrvBaseBlock& block) {
  // Allocated once outside the timed loop and cleared on each pass, so every encode starts from an
  // empty buffer.
  CCircularBuffer out(1024);
  for (auto _ : state) {
    out.Clear();
    block.Encode(out);
    benchmark::DoNotOptimize(out.GetLength());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * out.GetLength());
}

void Decode(benchmark::State& state, const CTrvBaseBlock& block) {
  CCircularBuffer wire;
  // The block is encoded once, untimed; each pass reassigns in from this copy so every decode
  // reads the same bytes.
  block.Encode(wire);
  CCircularBuffer in(1024);
  CTrvBaseBlock back;
  for (auto _ : state) {
    in = wire;
    benchmark::DoNotOptimize(back.Decode(in));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * wire.GetLength());
}

void BM_EncodeSync(benchmark::State& state) { Encode(state, SyncBlock()); }
void BM_DecodeSync(benchmark::State& state) { Decode(state, SyncBlock()); }
void BM_EncodeMemoryMail(benchmark::State& state) { Encode(state, MemoryMail()); }
void BM_DecodeMemoryMail(benchmark::State& state) { Decode(state, MemoryMail()); }

// 100 mails and 100 ACK forms interleaved, cut into 32-byte reads.
void BM_StreamReader(benchmark::State& state) {
  CCircularBuffer stream;
  const CTrvBaseBlock mail = MemoryMail();
  for (int i = 0; i < 100; ++i) {
    mail.Encode(stream);
    // A three-byte ACK form follows each mail, giving 200 units in all, the item count reported
    // below.
    stream.Append("81\x06");
  }
  // A snapshot of the whole stream, replayed the same way on every pass.
  const std::string bytes = stream.PeekString(stream.GetLength());
  for (auto _ : state) {
    // The receive buffer, reader state and block are new on each pass, so nothing from one replay
    // reaches the next.
    CCircularBuffer rx(1024);
    TrvStreamState reader;
    CTrvBaseBlock block;
    int units = 0;
    for (size_t pos = 0; pos < bytes.size(); pos += 32) {
      // The last read takes what is left, for example 8 bytes when 8 remain after the final full
      // 32-byte read.
      const size_t n = bytes.size() - pos < 32 ? bytes.size() - pos : 32;
      // After each read TrvNextUnit is called until it returns kNone, so a unit cut across two
      // reads completes on the later one.
      rx.Append(bytes.data() + pos, static_cast<int>(n));
      while (TrvNextUnit(rx, block, reader) != TrvUnit::kNone) ++units;
    }
    benchmark::DoNotOptimize(units);
  }
  state.SetItemsProcessed(state.iterations() * 200);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

// Hex lines for 256 bytes are made once, untimed; each pass parses all of them into a fresh
// CIntelHex.
void BM_IntelHexParse256(benchmark::State& state) {
  std::string image(256, '\x33');
  CIntelHex source;
  CCircularBuffer data(image.data(), static_cast<int>(image.size()));
  source.AddBinary(0, data);
  std::list<std::string> lines;
  source.GetLines(lines);
  for (auto _ : state) {
    CIntelHex hex;
    for (const auto& line : lines) hex.Parse(line, true);
    benchmark::DoNotOptimize(hex.GetDataLength());
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_EncodeSync);
BENCHMARK(BM_DecodeSync);
BENCHMARK(BM_EncodeMemoryMail);
BENCHMARK(BM_DecodeMemoryMail);
BENCHMARK(BM_StreamReader);
BENCHMARK(BM_IntelHexParse256);
BENCHMARK_MAIN();
