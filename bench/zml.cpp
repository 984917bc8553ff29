// Parsing and writing of the payloads the pager program sends most: a
// keyValueRequest carrying 500 "set" actions (a full parameter upload) and a
// Login.
#include <benchmark/benchmark.h>

#include <string>

#include "zml_data/KeyValueData.h"
#include "zml_data/LoginData.h"

namespace {

using namespace vlCommonClasses;

// 500 set actions keyed Parameter0 to Parameter499, with values i*37 mod 1000, for example 74 for
// i = 2.
CKeyValueRequestData ParameterUpload() {
  CKeyValueRequestData request;
  request.objectName = "parameter";
  request.SetId(0x1234);
  for (int i = 0; i < 500; ++i) {
    CKeyValueAction action;
    action.type = kKeyValueSet;
    action.key = "Parameter" + std::to_string(i);
    action.value = std::to_string(i * 37 % 1000);
    request.actions.push_back(action);
  }
  return request;
}

// A Login with every field the benchmark sets, among them a relogin timeout of 300 and the
// shared-device flag.
CLoginData DeviceLogin() {
  CLoginData login;
  login.SetId(0xABC);
  login.SetAppName("TRVSerialGtw");
  login.deviceType = "57x";
  login.SetAppVersion("2.1.0");
  login.SetParamVersion("3");
  login.SetUserID("00123456");
  login.SetAction("Login");
  login.SetDeviceSpecID("57x");
  login.reloginTimeout = 300;
  login.ipAddress = "127.0.0.1";
  login.shared = kLoginSharedDevice;
  return login;
}

void BM_KeyValueRequestWrite500(benchmark::State& state) {
  const CKeyValueRequestData request = ParameterUpload();
  // Each pass writes the same request; the string goes to DoNotOptimize so the write is kept.
  for (auto _ : state) benchmark::DoNotOptimize(request.ToString());
  // One item per action, so 500 per pass.
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_KeyValueRequestWrite500);

void BM_KeyValueRequestParse500(benchmark::State& state) {
  // The text is written once, untimed; each pass builds a new request from it through the
  // constructor.
  const std::string text = ParameterUpload().ToString();
  for (auto _ : state) {
    CKeyValueRequestData request(text, false);
    benchmark::DoNotOptimize(request.actions.data());
  }
  state.SetItemsProcessed(state.iterations() * 500);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_KeyValueRequestParse500);

void BM_LoginWrite(benchmark::State& state) {
  const CLoginData login = DeviceLogin();
  for (auto _ : state) benchmark::DoNotOptimize(login.ToString());
}
BENCHMARK(BM_LoginWrite);

void BM_LoginParse(benchmark::State& state) {
  // The Login text is written once; each pass parses it and reads the action field so the parse is
  // kept.
  const std::string text = DeviceLogin().ToString();
  for (auto _ : state) {
    CLoginData login(text, false);
    benchmark::DoNotOptimize(login.action.data());
  }
}
BENCHMARK(BM_LoginParse);

}  // namespace

BENCHMARK_MAIN();
