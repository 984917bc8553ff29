/*
 * Checks that the CZMLData base forwards id, sequence number, time, class name and data to its
 * procedural object, using a minimal subclass that can be built with or without a bare header
 * object. With an object the getters return what the setters stored and nothing is logged. Without
 * one the getters return 0 or empty, SetId and SetSeqNo fail silently, and only the time,
 * class-name and data calls log an error. The fixture resets logging, initialises it and sends
 * every line to g_lines through Capture, so each test starts with an empty capture.
 */
#include "zml_data/ZMLData.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "loggfunc/loggfunc.h"

namespace {

using vlCommonClasses::CZMLData;

// A payload over a procedural object, as the procedural payload classes keep it.
class ProceduralPayload : public CZMLData {
 public:
  explicit ProceduralPayload(bool withObject) {
    if (withObject) m_pZmlObject = ZMLcreateHeaderObj();
  }
  ~ProceduralPayload() override { ZMLdestroyHeaderObj(&m_pZmlObject); }
  ProceduralPayload(const ProceduralPayload&) = delete;
  ProceduralPayload& operator=(const ProceduralPayload&) = delete;

  // Parses nothing. It writes the class name straight into the header and, when asked, duplicates
  // the text into keptText. It dereferences the object, so it is only called on payloads built
  // with an object.
  bool convertFromZML(const std::string& text, bool keepText) override {
    std::strncpy(m_pZmlObject->header->className, "appStatusRequest", 50);
    if (keepText) m_pZmlObject->keptText = strdup(text.c_str());
    return true;
  }
  std::string ToString() const override { return "<ZML/>"; }
  bool ReadBodyNode(xmlNodePtr) override { return false; }
  bool WriteBodyNode(xmlNodePtr) const override { return false; }
};

std::vector<std::string> g_lines;
// Ignores priority and mask and keeps only the line text, so the second test can check both the
// "ERROR" prefix and the message.
int Capture(int, uint32_t, const char* line) {
  g_lines.push_back(line);
  return 0;
}

class ZMLDataTest : public ::testing::Test {
 protected:
  // Resetting before LogInit clears logging state left by an earlier test, and g_lines is emptied
  // before the sink is installed.
  void SetUp() override {
    qvn::log::ResetForTest();
    LogInit("zml-data-test-none", 1);
    g_lines.clear();
    LogSetLineSink(&Capture);
  }
  void TearDown() override { qvn::log::ResetForTest(); }
};

TEST_F(ZMLDataTest, ForwardsToTheProceduralObject) {
  ProceduralPayload p(true);
  // Zero is refused as an id; 0x42 is accepted and read back.
  EXPECT_FALSE(p.SetId(0));
  EXPECT_TRUE(p.SetId(0x42));
  EXPECT_EQ(p.GetId(), 0x42u);
  p.SetSeqNo(9);
  EXPECT_EQ(p.GetSeqNo(), 9u);
  p.SetSeqNo(0);
  EXPECT_EQ(p.GetSeqNo(), 0u);
  // A time one digit short of the "yy:mm:dd:hh:mm:ss" form is refused and leaves the time empty.
  EXPECT_FALSE(p.SetTime("24:03:05:07:08:0"));
  EXPECT_EQ(p.GetTime(), "");
  EXPECT_TRUE(p.SetTime("24:03:05:07:08:09"));
  EXPECT_EQ(p.GetTime(), "24:03:05:07:08:09");
  // With no kept text, GetData falls back to ToString.
  EXPECT_EQ(p.GetData(), "<ZML/>");  // nothing kept: the written text
  p.convertFromZML("<ZML class=\"appStatusRequest\"/>", true);
  EXPECT_EQ(p.GetClassName(), "appStatusRequest");
  EXPECT_EQ(p.GetData(), "<ZML class=\"appStatusRequest\"/>");
  // None of the forwarding calls logs anything while an object exists.
  EXPECT_TRUE(g_lines.empty());
}

TEST_F(ZMLDataTest, WithoutObjectLogsAndFails) {
  ProceduralPayload p(false);
  EXPECT_FALSE(p.SetId(5));
  EXPECT_EQ(p.GetId(), 0u);
  p.SetSeqNo(5);
  EXPECT_EQ(p.GetSeqNo(), 0u);
  EXPECT_FALSE(p.SetTime("24:03:05:07:08:09"));
  EXPECT_EQ(p.GetTime(), "");
  EXPECT_EQ(p.GetClassName(), "");
  EXPECT_EQ(p.GetData(), "");
  const char* expected[] = {"Error setting ZML time. No object!", "Error reading ZML time. No object!",
                            "Error reading ZML class name. No object!",
                            "Error reading ZML data. No object!"};
  // Only four lines are expected: SetId, GetId, SetSeqNo and GetSeqNo fail without logging.
  ASSERT_EQ(g_lines.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    // rfind at position 0 tests that each line starts with "ERROR"; the message must also appear
    // wrapped in single quotes.
    EXPECT_EQ(g_lines[i].rfind("ERROR", 0), 0u) << g_lines[i];
    EXPECT_NE(g_lines[i].find(std::string("'") + expected[i] + "'"), std::string::npos)
        << g_lines[i];
  }
}

}  // namespace
