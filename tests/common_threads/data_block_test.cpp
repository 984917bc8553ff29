/*
 * Tests CDataBlock, a byte buffer with a length that keeps its own copy of the bytes it is given.
 * The parameterised SetData cases start from a block that already holds data and feed it null,
 * zero-length, negative-length and embedded-zero input. The remaining tests cover deep copies,
 * self-assignment, setting data from the block's own bytes, and Clear.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/DataBlock.h"

namespace {

using vlCommonClasses::CDataBlock;

// Contains a NUL, so byte counts and C-string lengths differ.
const char kBytes[] = {'A', '\0', 'B', 'C', 'D'};

struct SetDataCase {
  const char* name;
  const void* bytes;
  int length;
  bool allocated;
  std::string expected;
};

class DataBlockSetTest : public ::testing::TestWithParam<SetDataCase> {};

TEST_P(DataBlockSetTest, SetData) {
  const SetDataCase& c = GetParam();
  CDataBlock block;
  block.SetString("previous");
  // SetData returns true in every case, including null and negative input.
  EXPECT_TRUE(block.SetData(c.bytes, c.length));
  EXPECT_EQ(block.GetData() != nullptr, c.allocated);
  EXPECT_EQ(block.GetLength(), static_cast<int>(c.expected.size()));
  EXPECT_EQ(block.GetString(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DataBlockSetTest,
    ::testing::Values(SetDataCase{"nullWithLength", nullptr, 5, false, ""},
                      SetDataCase{"zeroLength", kBytes, 0, true, ""},
                      SetDataCase{"negativeLength", kBytes, -3, false, ""},
                      SetDataCase{"embeddedZero", kBytes, 3, true, std::string("A\0B", 3)},
                      SetDataCase{"whole", kBytes, 5, true, std::string(kBytes, 5)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DataBlockTest, CopiesOwnTheirBytes) {
  CDataBlock a;
  a.SetString(std::string("x\0y", 3));
  CDataBlock b(a);
  CDataBlock c;
  c = a;
  a.SetString("changed");
  EXPECT_EQ(b.GetString(), std::string("x\0y", 3));
  EXPECT_EQ(c.GetString(), std::string("x\0y", 3));
  // Each copy has its own buffer.
  EXPECT_NE(b.GetData(), c.GetData());
  CDataBlock empty;
  CDataBlock copyOfEmpty(empty);
  // Copying an empty block allocates nothing.
  EXPECT_EQ(copyOfEmpty.GetData(), nullptr);
  EXPECT_EQ(copyOfEmpty.GetLength(), 0);
}

TEST(DataBlockTest, SelfAssignmentKeepsTheBytes) {
  CDataBlock a;
  a.SetString("keep");
  CDataBlock& alias = a;
  a = alias;
  EXPECT_EQ(a.GetString(), "keep");
}

// Bytes taken from the block itself (for example to drop a consumed prefix)
// are copied before the old buffer goes.
TEST(DataBlockTest, SetDataFromItsOwnBytes) {
  CDataBlock a;
  a.SetString("headerPAYLOAD");
  // The source lies inside the block's own buffer.
  a.SetData(a.GetData() + 6, a.GetLength() - 6);
  EXPECT_EQ(a.GetString(), "PAYLOAD");
}

TEST(DataBlockTest, Clear) {
  CDataBlock a;
  a.SetString("abc");
  a.Clear();
  EXPECT_EQ(a.GetData(), nullptr);
  EXPECT_EQ(a.GetLength(), 0);
  EXPECT_EQ(a.GetString(), "");
}

}  // namespace
