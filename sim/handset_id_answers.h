#pragma once
// Hostile answers to "$ID" for the simulated handset's SetIdAnswers, and
// the handset engine's keep-alive stepped on a stopped clock (the clock
// seam's FreezeClock), one tick at a time, so that a test counts the
// questions the engine asks per tick instead of timing them.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "handset_handler/MXKSerialCommunication.h"
#include "platform/clock.h"

namespace qvn::sim {

// One keep-alive tick, then whatever answer the line gave to a question the
// engine had open handled, and the engine's threads quiet again. False when
// the clock seam's hang guard ran out, or when a question stayed open for
// `boundMs` of real time (a hang guard too; nothing is timed).
inline bool StepKeepAlive(const handset::CMXKSerialCommunication& engine, int boundMs = 20000) {
  namespace seam = qvn::platform::testing;
  if (!seam::AdvanceClockAndSettle(handset::CMXKSerialCommunication::kKeepAliveMs)) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  while (engine.GetPendingCommand() != handset::kMXKNone) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return seam::SettleClock();
}

// `answers` `times` over, one after another.
inline std::vector<std::string> RepeatedAnswers(const std::vector<std::string>& answers,
                                                int times) {
  std::vector<std::string> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), answers.begin(), answers.end());
  return out;
}

// Identification lines of three-digit ids from a fixed seed, none twice and
// none the handset "123".
inline std::vector<std::string> IdsThatNeverRepeat(int count) {
  std::vector<std::string> ids;
  uint32_t x = 59;
  while (static_cast<int>(ids.size()) < count) {
    x = x * 1103515245u + 12345u;
    const std::string id = std::to_string(100 + (x >> 16) % 900);
    if (id != "123" && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  std::vector<std::string> out;
  for (const std::string& id : ids) out.push_back("@KWEL:" + id + " MXK 2.1");
  return out;
}

// Thirty answers, three in ten of them the handset "123" with one character
// of its id changed, no two garbles alike (a garble said again in answer to a
// question of its own is a swap by the rule, as a real one would be); the
// others empty: the handset's own identification.
inline std::vector<std::string> OneCharacterGarbled() {
  std::vector<std::string> out;
  int garbles = 0;
  for (int i = 0; i < 30; ++i) {
    if ((i * 7) % 10 >= 3) {
      out.push_back("");
      continue;
    }
    std::string id = "123";
    id[static_cast<size_t>(garbles % 3)] = "Z#x9"[garbles % 4];
    ++garbles;
    out.push_back("@KWEL:" + id + " MXK 2.1");
  }
  return out;
}

}  // namespace qvn::sim
