// Byte layout of the discovery datagrams: length numbers, value forms, the
// writer's order and the reader's handling of malformed headers and entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service_discovery/SdMessage.h"

namespace LibSd {
namespace {

using Bytes = std::vector<uint8_t>;

// The header is seven bytes: four magic bytes, the version, the header length and the message
// type.
Bytes Header(uint8_t type, uint8_t version = 1, uint8_t headerLength = 7) {
  return {'V', 'M', 'R', 'K', version, headerLength, type};
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct LengthCase {
  uint32_t value;
  Bytes wire;  // empty: cannot be written
};

// The first byte holds the low 7 bits, with its high bit flagging a second byte. The second byte
// holds the rest times 128, using all 8 bits. So 300 is 0xAC (44 plus the flag) then 0x02 (256),
// and 0xFF 0xFF gives 127 + 255*128 = 32767. Values of 32768 and above return false and write
// nothing.
TEST(SdLengthNumber, WritesAndReadsBack) {
  const LengthCase cases[] = {
      {0, {0x00}},           {127, {0x7F}},       {128, {0x80, 0x01}}, {300, {0xAC, 0x02}},
      {32767, {0xFF, 0xFF}}, {32768, {}},         {70000, {}},
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(c.value);
    SdBuffer out;
    EXPECT_EQ(SdWriteLength(out, c.value), !c.wire.empty());
    EXPECT_EQ(out.Bytes(), c.wire);
    if (!c.wire.empty()) {
      EXPECT_EQ(SdReadLength(out), c.value);
      EXPECT_TRUE(out.Empty());
    }
  }
}

TEST(SdLengthNumber, CutOrMissingReadsAsZero) {
  // 0x85 announces a second byte that never comes. The read yields 0 and still consumes the first
  // byte.
  SdBuffer cut(Bytes{0x85}.data(), 1);
  EXPECT_EQ(SdReadLength(cut), 0u);
  EXPECT_TRUE(cut.Empty());
  SdBuffer none;
  EXPECT_EQ(SdReadLength(none), 0u);
}

// Integers are written big-endian in the fewest bytes, at least one: 0 is one zero byte and
// 0x10000 takes three. Addresses are four big-endian bytes, followed by a two-byte port only when
// the port is nonzero; 3217 is 0x0C 0x91.
TEST(SdParameterValue, IntegerAddressAndTextForms) {
  struct Case {
    SdParameter parameter;
    Bytes value;
  };
  const Case cases[] = {
      {SdParameter(8, uint32_t{0}), {0x00}},
      {SdParameter(8, uint32_t{0x1234}), {0x12, 0x34}},
      {SdParameter(8, uint32_t{0xFF}), {0xFF}},
      {SdParameter(8, uint32_t{0x10000}), {0x01, 0x00, 0x00}},
      {SdParameter(8, uint32_t{0xFFFFFFFF}), {0xFF, 0xFF, 0xFF, 0xFF}},
      {SdParameter(9, SdAddress{0xC0A80102, 0}), {192, 168, 1, 2}},
      {SdParameter(9, SdAddress{0xC0A80102, 3217}), {192, 168, 1, 2, 0x0C, 0x91}},
      {SdParameter(33, "svc"), {'s', 'v', 'c'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameter.Code());
    EXPECT_EQ(c.parameter.Value().Bytes(), c.value);
  }
  EXPECT_EQ(cases[1].parameter.AsInteger(), 0x1234u);
  EXPECT_EQ(cases[4].parameter.AsInteger(), 0xFFFFFFFFu);
  EXPECT_EQ(cases[5].parameter.AsAddress(), (SdAddress{0xC0A80102, 0}));
  EXPECT_EQ(cases[6].parameter.AsAddress(), (SdAddress{0xC0A80102, 3217}));
  EXPECT_EQ(cases[7].parameter.AsText(), "svc");
}

// Empty values and values of 32768 or more bytes return false and leave out untouched. 300 bytes
// take one code byte, the two length bytes 0xAC 0x02 and the value, 303 in all.
TEST(SdParameterValue, EntryWithEmptyOrOverlongValueIsNotWritten) {
  SdBuffer out;
  EXPECT_FALSE(SdParameter(33, "").Write(out));
  EXPECT_FALSE(SdParameter(33, std::string(32768, 'x')).Write(out));
  EXPECT_TRUE(out.Empty());
  EXPECT_TRUE(SdParameter(33, std::string(300, 'x')).Write(out));
  EXPECT_EQ(out.Size(), 1u + 2u + 300u);
  EXPECT_EQ(out.PeekByte(1), 0xAC);
  EXPECT_EQ(out.PeekByte(2), 0x02);
}

// The expected bytes show the order: the header, then singles by ascending code (8, 9, 33, 97),
// then filters by code with repeats in Put order (65 "b" before "a", then 66). The later 33
// replaces "old", and the empty 34 is left out.
TEST(SdWriter, HeaderThenSinglesThenFiltersInOrder) {
  SdDiscover discover;
  discover.Put(SdParameter(97, "dom"));
  discover.Put(SdParameter(66, "c"));
  discover.Put(SdParameter(65, "b"));
  discover.Put(SdParameter(65, "a"));
  discover.Put(SdParameter(33, "old"));
  discover.Put(SdParameter(33, "svc"));
  discover.Put(SdParameter(9, SdAddress{0x7F000001, 0}));
  discover.Put(SdParameter(8, uint32_t{1}));
  discover.Put(SdParameter(34, ""));
  const Bytes expected = Cat(Header(2), {8,  1, 1,   9,   4,   127, 0,   0,   1,  33, 3, 's',
                                         'v', 'c', 97, 3, 'd', 'o', 'm', 65, 1, 'b', 65, 1,
                                         'a', 66, 1,  'c'});
  EXPECT_EQ(discover.Encode(), expected);
}

TEST(SdWriter, SentHeaderIsAlwaysSevenBytes) {
  // Header length 9 carries two extra bytes, 0xEE 0xEE. They are kept out of the entries, and the
  // read header length is stored in Packet.
  const Bytes wire = Cat(Header(3, 1, 9), {0xEE, 0xEE, 33, 1, 'x'});
  std::unique_ptr<SdMessage> offer = SdReadDatagram(wire.data(), wire.size());
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->Packet().headerLength, 9);
  // Encode always writes the standard 7-byte header, whatever length was read.
  EXPECT_EQ(offer->Encode(), Cat(Header(3), {33, 1, 'x'}));
}

struct HeaderCase {
  const char* name;
  Bytes wire;
  bool accepted;
};

// A datagram is refused when it is shorter than 7 bytes, has other magic, declares a header length
// below 7, or has a type outside 1..3, and then why is filled. A header length of 9 with nothing
// past byte 7 is still accepted, with no entries.
TEST(SdReader, MalformedHeadersAreDropped) {
  const HeaderCase cases[] = {
      {"empty", {}, false},
      {"six bytes", {'V', 'M', 'R', 'K', 1, 7}, false},
      {"other magic", {'V', 'M', 'R', 'X', 1, 7, 2}, false},
      {"header length 6", Header(2, 1, 6), false},
      {"header length 0", Header(2, 1, 0), false},
      {"type 0", Header(0), false},
      {"type 4", Header(4), false},
      {"type 255", Header(255), false},
      {"plain announce", Header(1), true},
      {"plain discover", Header(2), true},
      {"plain offer", Header(3), true},
      // The handler takes every datagram as version 1.
      {"version 0x10", Header(2, 0x10), true},
      {"header length 9 cut short", Header(2, 1, 9), true},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    std::unique_ptr<SdMessage> message = SdReadDatagram(c.wire.data(), c.wire.size(), &why);
    EXPECT_EQ(message != nullptr, c.accepted) << why;
    if (message) {
      EXPECT_EQ(message->Type(), c.wire[6]);
      EXPECT_TRUE(message->Packet().singles.empty());
    } else {
      EXPECT_FALSE(why.empty());
    }
  }
}

// Decode on a message class also checks the type, so offer bytes are refused by a discover. It
// checks the version too: 0x21 is refused and leaves no singles, while 0x0F is accepted.
TEST(SdReader, MessageClassChecksVersionAndType) {
  SdDiscover discover;
  const Bytes offer = Header(3);
  EXPECT_FALSE(discover.Decode(offer.data(), offer.size()));
  const Bytes newer = Cat(Header(2, 0x21), {33, 1, 'x'});
  EXPECT_FALSE(discover.Decode(newer.data(), newer.size()));
  EXPECT_TRUE(discover.Packet().singles.empty());
  const Bytes low = Cat(Header(2, 0x0F), {33, 1, 'x'});
  EXPECT_TRUE(discover.Decode(low.data(), low.size()));
  EXPECT_EQ(discover.Text(33), "x");
}

TEST(SdReader, LongerHeaderSkipsItsExtraBytes) {
  // Bytes 33, 3 sit inside the 9-byte header and are skipped, not read as an entry claiming three
  // bytes. Only the trailing 33, 1, 'x' becomes a single.
  const Bytes wire = Cat(Header(2, 1, 9), {33, 3, 33, 1, 'x'});
  std::unique_ptr<SdMessage> message = SdReadDatagram(wire.data(), wire.size());
  ASSERT_TRUE(message);
  EXPECT_EQ(message->Text(33), "x");
  EXPECT_EQ(message->Packet().singles.size(), 1u);
}

struct EntryCase {
  const char* name;
  Bytes entries;
  std::map<int, Bytes> singles;
  std::map<int, std::vector<std::string>> filters;
};

// A value cut short is zero-filled to its declared length. A missing length drops the entry. Code
// 0 and zero-length entries are dropped while reading continues. A repeated single keeps its last
// value. Codes use the same two-byte number as lengths, so 0x80 0x01 is 128, and unknown codes are
// kept.
TEST(SdReader, EntriesTable) {
  const EntryCase cases[] = {
      {"one text", {33, 2, 'a', 'b'}, {{33, {'a', 'b'}}}, {}},
      {"truncated value is zero filled", {33, 4, 'a'}, {{33, {'a', 0, 0, 0}}}, {}},
      {"length missing", {33}, {}, {}},
      {"code 0 dropped", {0, 1, 'z', 34, 1, 'y'}, {{34, {'y'}}}, {}},
      {"empty value dropped", {33, 0, 34, 1, 'y'}, {{34, {'y'}}}, {}},
      {"later entry replaces", {33, 1, 'a', 33, 1, 'b'}, {{33, {'b'}}}, {}},
      {"filters keep arrival order",
       {65, 1, 'b', 70, 1, 'z', 65, 1, 'a'},
       {},
       {{65, {"b", "a"}}, {70, {"z"}}}},
      {"two-byte code", {0x80, 0x01, 1, 'q'}, {{128, {'q'}}}, {}},
      {"two-byte length", Cat({1, 0x80, 0x01}, Bytes(128, 'w')), {{1, Bytes(128, 'w')}}, {}},
      {"two-byte code cut", {0x81}, {}, {}},
      {"unknown code kept", {120, 1, 7}, {{120, {7}}}, {}},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes wire = Cat(Header(1), c.entries);
    std::unique_ptr<SdMessage> message = SdReadDatagram(wire.data(), wire.size());
    ASSERT_TRUE(message);
    std::map<int, Bytes> singles;
    // Flattening into maps makes the comparison independent of the packet's own container types.
    for (const auto& e : message->Packet().singles) singles[e.first] = e.second.Value().Bytes();
    EXPECT_EQ(singles, c.singles);
    std::map<int, std::vector<std::string>> filters;
    for (const auto& e : message->Packet().filters) {
      for (const SdParameter& f : e.second) filters[e.first].push_back(f.AsText());
    }
    EXPECT_EQ(filters, c.filters);
  }
}

// An encoded offer read back has the same type and the same content by SameContent. This includes
// the 200-byte domain, which needs a two-byte length, and the address with port 4000.
TEST(SdReader, WrittenMessageReadsBackEqual) {
  SdOffer offer;
  offer.Put(SdParameter(33, "svc"));
  offer.Put(SdParameter(38, uint32_t{2}));
  offer.Put(SdParameter(39, SdAddress{0x0A000001, 4000}));
  offer.Put(SdParameter(97, std::string(200, 'd')));
  offer.Put(SdParameter(67, "m"));
  offer.Put(SdParameter(67, "n"));
  const Bytes wire = offer.Encode();
  std::unique_ptr<SdMessage> back = SdReadDatagram(wire.data(), wire.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Type(), kSdOffer);
  EXPECT_TRUE(back->Packet().SameContent(offer.Packet()));
  EXPECT_EQ(back->Get(39).AsAddress(), (SdAddress{0x0A000001, 4000}));
}

}  // namespace
}  // namespace LibSd
