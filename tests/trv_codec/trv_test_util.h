#pragma once
// Shared by the TRV codec tests: byte strings from hex and text, and a log
// capture that keeps every line written while a test runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/CircularBuffer.h"
#include "loggfunc/loggfunc.h"

namespace trvtest {

inline CCircularBuffer Buf(const std::string& bytes) {
  return CCircularBuffer(bytes.data(), static_cast<int>(bytes.size()));
}

inline std::string Str(const CCircularBuffer& b) { return b.PeekString(b.GetLength()); }

// "04 38 31" -> the three bytes.
inline std::string FromHex(const std::string& spaced) {
  std::string digits;
  for (char c : spaced)
    if (c != ' ') digits += c;
  std::string out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out += static_cast<char>(std::stoul(digits.substr(i, 2), nullptr, 16));
  return out;
}

inline std::vector<std::string>& CapturedLines() {
  static std::vector<std::string> lines;
  return lines;
}

// Installs a capturing sink with the debug mask that lets category-1 lines through.
class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    qvn::log::ResetForTest();
    CapturedLines().clear();
    LogInit("trv-codec-test", 1);
    LogSetLineSink([](int, uint32_t, const char* line) {
      CapturedLines().push_back(line);
      return 0;
    });
  }
  void TearDown() override { qvn::log::ResetForTest(); }

  static int CountLinesWith(const std::string& text) {
    int n = 0;
    for (const auto& line : CapturedLines())
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }
  static std::string AllLines() {
    std::string all;
    for (const auto& line : CapturedLines()) all += line + "\n";
    return all;
  }
};

}  // namespace trvtest
