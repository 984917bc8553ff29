// ZLN body cipher and frame codec throughput.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "zlb_util/xtea.h"
#include "zlb_util/zln_internal.h"

namespace {

// A fixed four-word key shared by both cipher benchmarks.
const uint32_t kKey[4] = {0x01234567u, 0x89ABCDEFu, 0xFEDCBA98u, 0x76543210u};

void BM_Encipher(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  // kXteaSpareBytes beyond n leave room for the enciphered result, whose length xtea_encrypt
  // returns.
  std::vector<unsigned char> buffer(n + kXteaSpareBytes, 'x');
  for (auto _ : state) {
    // The same buffer is enciphered in place on each pass, so every pass works on the previous
    // pass's output.
    uint32_t len = xtea_encrypt(buffer.data(), n, kKey);
    benchmark::DoNotOptimize(len);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_Encipher)->Arg(1158)->Arg(5120);

void BM_Decipher(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  std::vector<unsigned char> plain(n + kXteaSpareBytes, 'x');
  const uint32_t len = xtea_encrypt(plain.data(), n, kKey);
  std::vector<unsigned char> buffer = plain;
  for (auto _ : state) {
    // The enciphered len bytes are restored before each in-place decipher, so every pass deciphers
    // the same text.
    std::copy(plain.begin(), plain.begin() + len, buffer.begin());
    benchmark::DoNotOptimize(xtea_decrypt(buffer.data(), len, kKey));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_Decipher)->Arg(1158);

// Compose and parse one unfragmented frame of 1158 bytes.
void BM_ComposeParse1158(benchmark::State& state) {
  ZlnContext sender;
  std::strcpy(sender.method, "DATA");
  std::strcpy(sender.from, "127.0.0.1/:10178");
  std::strcpy(sender.to, "127.0.0.1/ZivOrodoroDov:10138");
  std::strcpy(sender.tid, "17000000001234@2130706433");
  std::strcpy(sender.contentType, "text/zyntra-request");
  sender.tseq = 42;
  sender.kind = 1;
  sender.ackWanted = 1;
  sender.bodyEnciphered = true;
  // Twice: the body length's own digits are part of the header.
  for (int pass = 0; pass < 2; ++pass) {
    size_t header = 0;
    // The body is sized so the frame comes to 1158 bytes: a 200-byte header would give a body of
    // 1158 - 200 - 2 = 956.
    ZlnComposeRequest(sender, &header);
    const uint32_t bodyLength = static_cast<uint32_t>(1158 - header - 2);
    std::string body(bodyLength, 'b');
    ZlnStoreBody(sender, body.data(), bodyLength);
  }
  ZlnContext receiver;
  for (auto _ : state) {
    // Every pass composes a fresh frame and parses it into receiver; any result other than 1 is
    // reported.
    std::string frame = ZlnComposeRequest(sender, nullptr);
    if (ZlnParse(receiver, frame.c_str(), static_cast<uint32_t>(frame.size())) != 1)
      state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(receiver.bodyLength);
  }
  // The label shows the composed frame size, so a frame that missed 1158 bytes shows in the
  // results.
  state.SetLabel(std::to_string(ZlnComposeRequest(sender, nullptr).size()) + " bytes");
}
BENCHMARK(BM_ComposeParse1158);

}  // namespace

BENCHMARK_MAIN();
