// Intel hex records to and from memory images, at the sizes the links move:
// the pager program's 256-byte pager memory and 4 KiB / 64 KiB module
// memories (80-byte records, received one record at a time), and the handset
// program's 1024-byte parameter image (32-byte records, placed at their
// addresses) and a 64 KiB firmware file.
#include <benchmark/benchmark.h>

#include <list>
#include <string>

#include "common/CircularBuffer.h"
#include "handset_handler/IntelHex.h"
#include "pager_handler/IntelHex.h"

namespace {

std::string Image(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 13 + (i >> 8));
  return s;
}

template <typename Hex>
std::list<std::string> Records(const std::string& image) {
  Hex hex;
  CCircularBuffer data(image.data(), static_cast<int>(image.size()));
  hex.AddBinary(0, data);
  std::list<std::string> lines;
  hex.GetLines(lines);
  return lines;
}

void BM_PagerHexWrite(benchmark::State& state) {
  const std::string image = Image(static_cast<size_t>(state.range(0)));
  size_t lineCount = 0;
  for (auto _ : state) {
    CIntelHex hex;
    CCircularBuffer data(image.data(), static_cast<int>(image.size()));
    hex.AddBinary(0, data);
    std::list<std::string> lines;
    hex.GetLines(lines);
    lineCount = lines.size();
    benchmark::DoNotOptimize(lines.back().data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetLabel(std::to_string(lineCount) + " records");
}
BENCHMARK(BM_PagerHexWrite)->Arg(256)->Arg(4096)->Arg(65536);

// One Parse per received record, each continuing the image, then the image.
void BM_PagerHexParse(benchmark::State& state) {
  const std::string image = Image(static_cast<size_t>(state.range(0)));
  const std::list<std::string> lines = Records<CIntelHex>(image);
  for (auto _ : state) {
    CIntelHex hex;
    hex.SetStartAddress(0);
    for (const auto& line : lines)
      if (!hex.Parse(line, true)) state.SkipWithError("record refused");
    CCircularBuffer out;
    if (!hex.GetData(out, false) || out.GetLength() != static_cast<int>(image.size()))
      state.SkipWithError("image differs");
    benchmark::DoNotOptimize(out.GetData());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PagerHexParse)->Arg(256)->Arg(4096)->Arg(65536);

void BM_HandsetHexWrite(benchmark::State& state) {
  const std::string image = Image(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    handset::CIntelHex hex;
    CCircularBuffer data(image.data(), static_cast<int>(image.size()));
    hex.AddBinary(0, data);
    std::list<std::string> lines;
    hex.GetLines(lines);
    benchmark::DoNotOptimize(lines.back().data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HandsetHexWrite)->Arg(1024)->Arg(65536);

// The parameter dump: records placed at their addresses, one Parse each.
void BM_HandsetHexParseDump(benchmark::State& state) {
  const std::string image = Image(1024);
  const std::list<std::string> lines = Records<handset::CIntelHex>(image);
  for (auto _ : state) {
    handset::CIntelHex hex;
    hex.SetPlaceAtAddress(true);
    for (const auto& line : lines)
      if (!hex.Parse(line)) state.SkipWithError("record refused");
    CCircularBuffer out;
    if (!hex.GetData(out) || out.GetLength() != 1024) state.SkipWithError("image differs");
    benchmark::DoNotOptimize(out.GetData());
  }
  state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_HandsetHexParseDump);

// A firmware file read whole and parsed in arrival order.
void BM_HandsetHexParseFirmware(benchmark::State& state) {
  const std::string image = Image(static_cast<size_t>(state.range(0)));
  std::string text;
  for (const auto& line : Records<handset::CIntelHex>(image)) text += line + "\n";
  for (auto _ : state) {
    handset::CIntelHex hex;
    if (!hex.Parse(text)) state.SkipWithError("file refused");
    CCircularBuffer out;
    if (!hex.GetData(out) || out.GetLength() != static_cast<int>(image.size()))
      state.SkipWithError("image differs");
    benchmark::DoNotOptimize(out.GetData());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HandsetHexParseFirmware)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
