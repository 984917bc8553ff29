// ZFW delivery XML and the message document around it: reading a received
// request, writing the Completion that answers it, and composing and
// splitting the document that carries a full parameter upload (a
// keyValueRequest with 500 "set" actions).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "ccZlbkit/ZFW.h"
#include "zlb_util/zfw_msgdoc.h"
#include "zlb_util/zfw_util.h"
#include "zml_data/KeyValueData.h"

namespace {

using vlCommonClasses::CZFWRequest;
using vlCommonClasses::CZFWResponse;

// A received request with a reference id, a destination, an original sender, a one-entry history
// and delivery support naming both Acceptance and Completion; every benchmark below starts from
// it.
const char kRequest[] =
    "<ZFW type=\"request\"><RefId>17000000001234@2130706433</RefId>"
    "<DestAddr user=\"00123456\" callId=\"c1\">00123456@127.0.0.1/TRVSerialGtw:10178</DestAddr>"
    "<OrigSender>127.0.0.1/ZivOrodoroDov:10138</OrigSender>"
    "<History>"
    "<DestAddr time=\"24:03:05:07:08:09\" status=\"200\">127.0.0.1/Router:3217</DestAddr>"
    "</History>"
    "<DelivSupp><Acceptance/><Completion/></DelivSupp>"
    "<Logging>Trace</Logging>"
    "</ZFW>";

// The serialised keyValueRequest with 500 set actions keyed Parameter0 to Parameter499; each value
// is i*37 mod 1000, so i = 30 gives 110.
std::string ParameterUpload() {
  vlCommonClasses::CKeyValueRequestData request;
  request.objectName = "parameter";
  request.SetId(0x1234);
  for (int i = 0; i < 500; ++i) {
    vlCommonClasses::CKeyValueAction action;
    action.type = vlCommonClasses::kKeyValueSet;
    action.key = "Parameter" + std::to_string(i);
    action.value = std::to_string(i * 37 % 1000);
    request.actions.push_back(action);
  }
  return request.ToString();
}

void BM_ZfwRequestRead(benchmark::State& state) {
  for (auto _ : state) {
    CZFWRequest request;
    if (!request.FromReceived(kRequest)) state.SkipWithError("not read");
    // Reading AsksCompletion keeps the parsed request in use, so the parse is not optimised away.
    benchmark::DoNotOptimize(request.AsksCompletion());
  }
  // sizeof counts the terminating NUL, hence the minus one.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sizeof kRequest - 1));
}
BENCHMARK(BM_ZfwRequestRead);

void BM_ZfwRequestWrite(benchmark::State& state) {
  CZFWRequest request;
  request.FromReceived(kRequest);
  // The request is read and its received text kept once, untimed, so each pass times ToXml alone.
  request.SetKeptText(kRequest);
  for (auto _ : state) {
    const std::string text = request.ToXml();
    if (text.empty()) state.SkipWithError("not written");
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_ZfwRequestWrite);

// The answer to a received request: addressed, typed, coded and written.
void BM_ZfwCompletionWrite(benchmark::State& state) {
  CZFWRequest request;
  request.FromReceived(kRequest);
  for (auto _ : state) {
    // Each pass builds a fresh response from the same request, then sets its type to Completion
    // and its code to 200 before writing it.
    CZFWResponse response;
    if (!request.PrepareResponse(response)) state.SkipWithError("no answer address");
    response.SetTypeCompletion();
    response.SetCode(200);
    const std::string text = response.ToXml();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_ZfwCompletionWrite);

// The procedural codec alone: text to codec object and back to a document.
void BM_ZfwCodecRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    // The codec object is made from the text and turned into an XML document; both are released on
    // each pass, the document with xmlFreeDoc and the object through its address.
    ZFWRequestObj* obj = ZFWcreateRequestOnRecObj(kRequest);
    if (!obj) state.SkipWithError("not read");
    xmlDocPtr doc = ZFWcreateRequestProt(obj);
    benchmark::DoNotOptimize(doc);
    xmlFreeDoc(doc);
    ZFWdestroyRequestObj(&obj);
  }
}
BENCHMARK(BM_ZfwCodecRoundTrip);

void BM_MessageDocCompose(benchmark::State& state) {
  const std::string zml = ParameterUpload();
  for (auto _ : state) {
    // The whole message document is composed from the request text and the ZML text on every pass.
    ZfwMessageDoc* doc = ZFWcreateMessageDoc(kRequest, zml.c_str());
    if (!doc) state.SkipWithError("not composed");
    benchmark::DoNotOptimize(ZFWgetMessageDocLength(doc));
    ZFWdestroyMessageDoc(&doc);
  }
  // Throughput counts only the ZML bytes, not the length of the composed document.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(zml.size()));
}
BENCHMARK(BM_MessageDocCompose);

// A received document checked and cut into its ZFW and ZML parts.
void BM_MessageDocSplit(benchmark::State& state) {
  const std::string zml = ParameterUpload();
  ZfwMessageDoc* sent = ZFWcreateMessageDoc(kRequest, zml.c_str());
  // Text and length are copied into a string before the document that returned them is destroyed.
  const std::string wire(ZFWgetMessageDocText(sent), ZFWgetMessageDocLength(sent));
  ZFWdestroyMessageDoc(&sent);
  for (auto _ : state) {
    ZfwMessageDoc* doc = ZFWcreateMessageDoc(nullptr, nullptr);
    // An empty document is filled with the received bytes as a request-type document, and
    // ZFWcheckMessageDoc must return exactly 1 for its text and length.
    if (!doc || !ZFWsetMessageDocReceived(doc, wire.data(), static_cast<int32_t>(wire.size()),
                                          kZfwDocRequestType) ||
        ZFWcheckMessageDoc(doc->text, doc->length) != 1)
      state.SkipWithError("not received");
    char* zfw = ZFWextractZfwPart(doc);
    char* zmlPart = ZFWextractZmlPart(doc);
    if (!zfw || !zmlPart) state.SkipWithError("not split");
    benchmark::DoNotOptimize(zmlPart);
    // Each pass releases both extracted parts with std::free and then the document.
    std::free(zfw);
    std::free(zmlPart);
    ZFWdestroyMessageDoc(&doc);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire.size()));
}
BENCHMARK(BM_MessageDocSplit);

}  // namespace

BENCHMARK_MAIN();
