#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loggfunc/loggfunc.h"

namespace {

struct Captured {
  int priority;
  uint32_t mask;
  std::string line;
};
std::vector<Captured> g_lines;
int CaptureSink(int priority, uint32_t mask, const char* line) {
  g_lines.push_back({priority, mask, line});
  return 0;
}

class LogCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvn::log::ResetForTest();
    g_lines.clear();
    LogSetLineSink(&CaptureSink);
  }
  void TearDown() override { qvn::log::ResetForTest(); }
};

TEST_F(LogCallTest, NothingBeforeInit) {
  LogMessage("x", 1, kLogError, 0, "abc");
  EXPECT_TRUE(g_lines.empty());
}

TEST_F(LogCallTest, LineFormat) {
  LogInit("unit-test-none", 1);
  LogMessage("..\\src\\Pump", 7, 2, 0, "abc");
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].line, "ERROR 2 File:Pump:7 'abc'");
}

}  // namespace
