/*
 * Checks CCircularBuffer, a byte queue that grows when a write does not fit. It covers the growth
 * rules, reading contents that wrap past the end of storage, big-endian integer peeks and gets,
 * refusal of negative or out-of-range counts, and a long random run compared with std::deque after
 * every step. Contents() copies the whole queue out in order, so most checks compare plain byte
 * vectors wherever the bytes sit in storage. Wrapped() builds the wrapped four-byte case that
 * several tests share.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "common/CircularBuffer.h"

namespace {

// Sizes the vector to GetLength and copies with a count of -1, which the tests use to mean "to the
// end". The copy must succeed even on an empty buffer, which the random run reaches after Clear.
std::vector<uint8_t> Contents(const CCircularBuffer& buffer) {
  std::vector<uint8_t> bytes(static_cast<size_t>(buffer.GetLength()));
  EXPECT_TRUE(buffer.CopyTo(bytes.data(), 0, -1));
  return bytes;
}

// Builds a buffer holding exactly the given bytes; an empty vector gives an empty buffer, as in
// the last PeekUInt row.
CCircularBuffer FromBytes(std::vector<uint8_t> bytes) {
  return CCircularBuffer(bytes.data(), static_cast<int>(bytes.size()));
}

// A buffer of maximum size 4 whose contents 04 05 06 07 wrap past the storage end.
CCircularBuffer Wrapped() {
  CCircularBuffer buffer(4);
  for (int b = 0; b < 4; ++b) buffer.PutByte(b);
  // Four PutBytes fill slots 0..3 with 00 01 02 03. Consuming three leaves only 03, in slot 3, so
  // the three appended bytes land in slots 0..2. The contents 03 04 05 06 then wrap without
  // growing past size 4.
  buffer.Consume(3);
  buffer.Append(reinterpret_cast<const uint8_t*>("\x04\x05\x06"), 3);
  return buffer;
}

// A requested size of zero is raised to one. A second byte on the full one-byte buffer doubles the
// size to two instead of being refused.
TEST(CircularBuffer, SizeZeroHasRoomForOneByteThenDoubles) {
  CCircularBuffer buffer(0);
  EXPECT_EQ(buffer.GetMaxSize(), 1);
  buffer.PutByte(0xAA);
  EXPECT_TRUE(buffer.IsFull());
  buffer.PutByte(0xBB);
  EXPECT_EQ(buffer.GetMaxSize(), 2);
  EXPECT_EQ(Contents(buffer), (std::vector<uint8_t>{0xAA, 0xBB}));
}

// Three bytes is more than half of the full size 4, so the storage grows to exactly 4 + 3 = 7
// rather than doubling to 8.
TEST(CircularBuffer, FullBufferGrowsToExactFitOnAppend) {
  CCircularBuffer buffer(4);
  buffer.Append("\x01\x02\x03\x04", 4);
  EXPECT_TRUE(buffer.IsFull());
  buffer.Append("\x05\x06\x07", 3);
  EXPECT_EQ(buffer.GetMaxSize(), 7);
  EXPECT_EQ(Contents(buffer), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7}));
}

// An image assembled from many small blocks is moved a few times as it grows,
// not once per block (which made assembling it quadratic in its size).
TEST(CircularBuffer, SmallBlocksGrowTheStorageGeometrically) {
  CCircularBuffer image;
  std::vector<uint8_t> expected;
  int regrowths = 0;
  // Counts every Append that changes GetMaxSize. 4096 blocks of 16 bytes make 65536 bytes, so
  // exact-fit growth on each block would change the size 4096 times. Geometric growth keeps the
  // count near a logarithm, well under 30.
  for (int block = 0; block < 4096; ++block) {
    uint8_t bytes[16];
    // The value block * 16 + i keeps only its low byte, so the pattern repeats every 16 blocks.
    // Every position is still compared against expected.
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(block * 16 + i);
    const int before = image.GetMaxSize();
    image.Append(bytes, 16);
    if (image.GetMaxSize() != before) ++regrowths;
    expected.insert(expected.end(), bytes, bytes + 16);
  }
  EXPECT_LE(regrowths, 30);
  EXPECT_GE(image.GetMaxSize(), 65536);
  EXPECT_EQ(Contents(image), expected);

  // A block larger than half the storage still grows it to an exact fit.
  CCircularBuffer buffer(4);
  buffer.Append("\x01\x02\x03\x04", 4);
  buffer.Append(std::string(100, 'x'));
  // 100 bytes exceeds half of 4, so the storage becomes exactly 4 + 100 = 104.
  EXPECT_EQ(buffer.GetMaxSize(), 104);
  // Appending a buffer grows the same way.
  CCircularBuffer target(10);
  target.Append(std::string(10, 'a'));
  target.Append(CCircularBuffer("bc", 2));
  // The full 10-byte buffer grows to 15, half again its old size, rather than to the exact 10 + 2
  // = 12.
  EXPECT_EQ(target.GetMaxSize(), 15);
  EXPECT_EQ(target.PeekString(12), std::string(10, 'a') + "bc");
}

TEST(CircularBuffer, WrappedContentsComeOutContiguousAndInOrder) {
  CCircularBuffer buffer = Wrapped();
  EXPECT_EQ(buffer.GetMaxSize(), 4);
  EXPECT_EQ(buffer.GetLength(), 4);
  const uint8_t* data = buffer.GetData();
  // GetData must return the four bytes contiguous and in queue order, although 03 sat in the last
  // slot and 04 05 06 at the front.
  EXPECT_EQ(std::vector<uint8_t>(data, data + 4), (std::vector<uint8_t>{3, 4, 5, 6}));
  EXPECT_EQ(buffer.ToHexString(false), "03040506");
}

TEST(CircularBuffer, WrappedBufferOperations) {
  CCircularBuffer buffer = Wrapped();  // 03 04 05 06, wrapped
  // The peek reads across the wrap, most significant byte first: 03 04 05 06 gives 0x03040506.
  EXPECT_EQ(buffer.PeekUInt(4, 0), 0x03040506u);
  // Find returns a position counted from the front of the queue: 06 is stored in slot 2 but is
  // reported at 3.
  EXPECT_EQ(buffer.Find(0x06, 0), 3);
  auto range = buffer.CopyRange(1, 3);
  ASSERT_TRUE(range);
  EXPECT_EQ(Contents(*range), (std::vector<uint8_t>{4, 5, 6}));
  // CopyRange gives a new buffer whose storage is the copied count plus 16 spare bytes.
  EXPECT_EQ(range->GetMaxSize(), 3 + 16);
  CCircularBuffer copy(buffer);
  EXPECT_TRUE(copy.Equals(buffer));
  copy.Reverse();
  EXPECT_EQ(Contents(copy), (std::vector<uint8_t>{6, 5, 4, 3}));
  EXPECT_FALSE(copy.Equals(buffer));
  CCircularBuffer joined(2);
  joined.Append(buffer);
  // Equals holds between buffers built in different ways, so it compares contents.
  EXPECT_TRUE(joined.Equals(buffer));
  const CCircularBuffer& alias = buffer;
  // Assigning the buffer to itself through a reference must leave its bytes intact.
  buffer = alias;  // self-assignment keeps it
  EXPECT_EQ(Contents(buffer), (std::vector<uint8_t>{3, 4, 5, 6}));
}

// One PeekUInt row: the source bytes, the count, the offset and the big-endian value expected.
struct PeekCase {
  std::vector<uint8_t> bytes;
  int count;
  int offset;
  uint32_t expected;
};

TEST(CircularBuffer, PeekUIntTable) {
  // A count above 4 uses only the first four bytes, so 6 at offset 0 gives 0x01020304. A range
  // past the stored bytes, a zero or negative count, a negative offset and an empty buffer all
  // give 0.
  const PeekCase cases[] = {
      {{0x12, 0x34, 0x56}, 2, 1, 0x3456},
      {{1, 2, 3, 4, 5, 6, 7, 8}, 6, 0, 0x01020304},
      {{0x12, 0x34, 0x56}, 1, 0, 0x12},
      {{0x12, 0x34, 0x56}, 3, 1, 0},  // range not stored
      {{0x12, 0x34, 0x56}, 1, 3, 0},
      {{0x12, 0x34, 0x56}, 0, 0, 0},
      {{0x12, 0x34, 0x56}, -1, 0, 0},  // refused
      {{0x12, 0x34, 0x56}, 2, -1, 0},  // refused
      {{}, 1, 0, 0},
  };
  for (const auto& c : cases) {
    const CCircularBuffer buffer = FromBytes(c.bytes);
    EXPECT_EQ(buffer.PeekUInt(c.count, c.offset), c.expected)
        << "count " << c.count << " offset " << c.offset;
  }
}

// Gets consume their count even when too few bytes are stored to form the value. GetUInt(2) on one
// byte returns 0 and empties the buffer, and GetString(3) on two bytes returns "" and empties it.
TEST(CircularBuffer, GetOnShortBufferConsumesAnyway) {
  CCircularBuffer one = FromBytes({0x42});
  EXPECT_EQ(one.GetUInt(2), 0u);
  EXPECT_TRUE(one.IsEmpty());

  CCircularBuffer two = FromBytes({'a', 'b'});
  EXPECT_EQ(two.GetString(3), "");
  EXPECT_TRUE(two.IsEmpty());

  CCircularBuffer six = FromBytes({1, 2, 3, 4, 5, 6, 7});
  // Seven stored bytes: the value comes from the first four, six are removed, and 07 is left.
  EXPECT_EQ(six.GetUInt(6), 0x01020304u);  // value of four bytes, six consumed
  EXPECT_EQ(Contents(six), (std::vector<uint8_t>{7}));
}

TEST(CircularBuffer, PutUIntWritesLowBytesBigEndian) {
  CCircularBuffer buffer;
  // Only the low count bytes are written, most significant first: 0x0A0B0C0D with count 3 gives 0B
  // 0C 0D.
  buffer.PutUInt(0x0A0B0C0Du, 3);
  EXPECT_EQ(Contents(buffer), (std::vector<uint8_t>{0x0B, 0x0C, 0x0D}));
  // Counts of 0 and 5 write nothing, so the length stays 3.
  buffer.PutUInt(0x0A0B0C0Du, 0);
  buffer.PutUInt(0x0A0B0C0Du, 5);
  EXPECT_EQ(buffer.GetLength(), 3);
}

TEST(CircularBuffer, HexStringFindAndConsume) {
  const CCircularBuffer hex = FromBytes({0x0F, 0xA0});
  // Hex pairs are upper case. With true, each pair is followed by a space, the last one included.
  EXPECT_EQ(hex.ToHexString(true), "0F A0 ");
  EXPECT_EQ(hex.ToHexString(false), "0FA0");

  const CCircularBuffer flags = FromBytes({0x7E, 0x00, 0x7E});
  // The start position is inclusive. A start equal to the length, a negative start, or no match
  // gives -1.
  EXPECT_EQ(flags.Find(0x7E, 2), 2);
  EXPECT_EQ(flags.Find(0x7E, 3), -1);
  EXPECT_EQ(FromBytes({1, 2, 3}).Find(0x7E, 0), -1);
  EXPECT_EQ(flags.Find(0x7E, -5), -1);

  CCircularBuffer four = FromBytes({1, 2, 3, 4});
  four.Consume(2);
  // Consuming more than is stored empties the buffer rather than being refused.
  four.Consume(10);
  EXPECT_TRUE(four.IsEmpty());
  // Both indexes are back at 0: four bytes now fit without wrapping.
  four.Append("\x09\x08\x07\x06", 4);
  EXPECT_EQ(four.GetData()[0], 9);
}

// Negative counts and offsets from outside never read, write or consume.
TEST(CircularBuffer, NegativeCountsAreRefused) {
  CCircularBuffer buffer = FromBytes({1, 2, 3, 4});
  uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  buffer.Append("xyz", -3);
  buffer.Consume(-1);
  EXPECT_EQ(buffer.GetUInt(-2), 0u);
  EXPECT_EQ(buffer.GetString(-2), "");
  EXPECT_EQ(buffer.GetBuffer(-1), nullptr);
  EXPECT_EQ(buffer.PeekString(-1), "");
  EXPECT_EQ(buffer.PeekByte(-1), 0);
  EXPECT_FALSE(buffer.CopyTo(out, -1, 2));
  EXPECT_FALSE(buffer.CopyTo(out, 0, -2));
  EXPECT_FALSE(buffer.CopyTo(out, 2, -1));
  // Offset 1 plus 4 runs past the four stored bytes, so the copy is refused. out[0] staying 0xEE
  // shows that no refused copy wrote part of its range.
  EXPECT_FALSE(buffer.CopyTo(out, 1, 4));
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_EQ(buffer.CopyRange(-1, 2), nullptr);
  EXPECT_EQ(buffer.CopyRange(0, -3), nullptr);
  // Asking for more bytes than are stored gives null and consumes nothing; the next check confirms
  // all four remain.
  EXPECT_EQ(buffer.GetBuffer(5), nullptr);
  EXPECT_EQ(Contents(buffer), (std::vector<uint8_t>{1, 2, 3, 4}));

  CCircularBuffer negativeSize(-5);
  // A negative size is raised to one, as zero is.
  EXPECT_EQ(negativeSize.GetMaxSize(), 1);
  CCircularBuffer negativeLength("abc", -1);
  EXPECT_TRUE(negativeLength.IsEmpty());
}

TEST(CircularBuffer, ReserveGetBufferAndReverseBytes) {
  CCircularBuffer buffer = Wrapped();
  // Reserve only grows: 2, below the current 4, is ignored. 10 raises the size, and the wrapped
  // bytes keep their order.
  buffer.Reserve(2);
  EXPECT_EQ(buffer.GetMaxSize(), 4);
  buffer.Reserve(10);
  EXPECT_EQ(buffer.GetMaxSize(), 10);
  EXPECT_EQ(Contents(buffer), (std::vector<uint8_t>{3, 4, 5, 6}));
  // GetBuffer moves the first three bytes into a new buffer and removes them from this one,
  // leaving 06.
  auto head = buffer.GetBuffer(3);
  ASSERT_TRUE(head);
  EXPECT_EQ(Contents(*head), (std::vector<uint8_t>{3, 4, 5}));
  EXPECT_EQ(Contents(buffer), (std::vector<uint8_t>{6}));

  uint8_t bytes[] = {1, 2, 3, 4, 5};
  reverse_bytes(bytes, 5);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 5), (std::vector<uint8_t>{5, 4, 3, 2, 1}));
  // A negative length leaves the array unchanged.
  reverse_bytes(bytes, -1);
  EXPECT_EQ(bytes[0], 5);
}

// Random operations against std::deque as the reference; the contents must
// agree after every step, across wraps and growth.
TEST(CircularBuffer, DifferentialAgainstDeque) {
  // The fixed seed makes the operation sequence the same on every run, so a reported step can be
  // reproduced.
  std::mt19937 rng(12345);
  // Starting at size 3 makes growth and wrapping happen within the first few steps.
  CCircularBuffer buffer(3);
  std::deque<uint8_t> model;
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int step = 0; step < 100000; ++step) {
    // Twelve cases, with PutByte and Append each on two labels, so writes outnumber reads and the
    // queue tends to grow.
    const int op = pick(12);
    const int len = static_cast<int>(model.size());
    switch (op) {
      case 0:
      case 1: {
        const uint8_t b = static_cast<uint8_t>(rng());
        buffer.PutByte(b);
        model.push_back(b);
        break;
      }
      case 2:
      case 3: {
        std::vector<uint8_t> bytes(static_cast<size_t>(pick(9)));
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        buffer.Append(bytes.data(), static_cast<int>(bytes.size()));
        model.insert(model.end(), bytes.begin(), bytes.end());
        break;
      }
      case 4: {
        const int n = pick(6);
        buffer.Consume(n);
        // Consume past the end empties the buffer, so the model erases at most len.
        model.erase(model.begin(), model.begin() + std::min(n, len));
        break;
      }
      case 5: {
        const int count = 1 + pick(4);
        const uint32_t value = static_cast<uint32_t>(rng());
        buffer.PutUInt(value, count);
        // PutUInt writes the low count bytes most significant first, so the model pushes from
        // shift 8 * (count - 1) down to 0.
        for (int i = count - 1; i >= 0; --i) model.push_back(static_cast<uint8_t>(value >> (8 * i)));
        break;
      }
      case 6: {
        const int count = 1 + pick(5);
        uint32_t expected = 0;
        // The value needs min(count, 4) stored bytes; count bytes are consumed.
        if (std::min(count, 4) <= len)
          for (int i = 0; i < std::min(count, 4); ++i) expected = (expected << 8) | model[i];
        ASSERT_EQ(buffer.GetUInt(count), expected);
        model.erase(model.begin(), model.begin() + std::min(count, len));
        break;
      }
      case 7: {
        // The offset may reach len + 1 so that peeks past the end, which must give 0, occur too.
        const int offset = pick(len + 2);
        const int count = 1 + pick(4);
        uint32_t expected = 0;
        if (offset + count <= len)
          for (int i = 0; i < count; ++i) expected = (expected << 8) | model[offset + i];
        ASSERT_EQ(buffer.PeekUInt(count, offset), expected);
        break;
      }
      case 8: {
        const uint8_t b = static_cast<uint8_t>(pick(4));
        const int start = pick(len + 1);
        int expected = -1;
        for (int i = start; i < len; ++i)
          if (model[i] == b) { expected = i; break; }
        ASSERT_EQ(buffer.Find(b, start), expected);
        break;
      }
      case 9: {
        // n may exceed len by one. That case must give null and leave the contents, which the
        // model then keeps.
        const int n = pick(len + 2);
        auto taken = buffer.GetBuffer(n);
        if (n > len) {
          ASSERT_EQ(taken, nullptr);
        } else {
          ASSERT_TRUE(taken);
          ASSERT_EQ(Contents(*taken), std::vector<uint8_t>(model.begin(), model.begin() + n));
          model.erase(model.begin(), model.begin() + n);
        }
        break;
      }
      case 10:
        // Reverse runs about once in 20; otherwise GetData's first byte must equal the model's
        // front even after wraps.
        if (pick(20) == 0) {
          buffer.Reverse();
          std::reverse(model.begin(), model.end());
        } else if (len > 0) {
          ASSERT_EQ(buffer.GetData()[0], model.front());
        }
        break;
      case 11:
        // Clear runs about once in 50 so the queue usually keeps its contents; otherwise a copy
        // must compare equal.
        if (pick(50) == 0) {
          buffer.Clear();
          model.clear();
        } else {
          CCircularBuffer copy(buffer);
          ASSERT_TRUE(copy.Equals(buffer));
        }
        break;
    }
    // After every operation the length, emptiness and full contents must match the model.
    ASSERT_EQ(buffer.GetLength(), static_cast<int>(model.size())) << "step " << step;
    ASSERT_EQ(buffer.IsEmpty(), model.empty());
    ASSERT_EQ(Contents(buffer), std::vector<uint8_t>(model.begin(), model.end()))
        << "step " << step << " op " << op;
  }
}

}  // namespace
