/*
 * Tests the typed message blocks. Each is built from a raw or received CTrvBaseBlock and reads or
 * writes its message's keys, turning hex text, raw bytes and letters into numbers, versions and
 * addresses. Several cases first pass the block through OverTheWire, so the getters see what a
 * receiver decodes. The cases cover the mail envelope that carries another block, the 250-byte
 * data limit, and the password challenge and answer along with what they log.
 */
#include <gtest/gtest.h>

#include "pager_handler/TrvBlocks.h"
#include "pager_handler/TrvPassword.h"
#include "trv_test_util.h"

namespace {

using trvtest::Buf;
using trvtest::Str;

// Sends a block through the wire and back, as the engine would receive it.
CTrvBaseBlock OverTheWire(const CTrvBaseBlock& block) {
  CCircularBuffer wire;
  block.Encode(wire);
  CTrvBaseBlock received;
  EXPECT_TRUE(received.Decode(wire));
  EXPECT_TRUE(wire.IsEmpty());
  return received;
}

// Key 0x03 is read as hex. Only 0x29 and 0x65 keep their own type, and any other value, including
// 0 and an absent key, becomes 0x27.
TEST(TrvMessages, ModuleTypesMapToThreeKnownTypes) {
  const struct {
    const char* field;  // nullptr: key absent
    uint32_t type;
    const char* name;
  } cases[] = {{"29", 0x29, "R470XB"}, {"65", 0x65, "R410K"}, {"27", 0x27, "Vox315"},
               {"0", 0x27, "Vox315"},  {"40", 0x27, "Vox315"}, {nullptr, 0x27, "Vox315"}};
  for (const auto& c : cases) {
    CTrvBaseBlock raw;
    if (c.field) raw.SetFieldString(0x03, c.field);
    EXPECT_EQ(CTrvModuleBlock(raw).GetModuleType(), c.type) << (c.field ? c.field : "absent");
    EXPECT_EQ(CTrvModuleBlock(raw).GetModuleTypeName(), c.name);
    EXPECT_EQ(CTrvBlock(raw).GetModuleType(), c.type);
  }
}

// Key 0x60 is read as hex and only 1 to 7 count, so "1F" and empty text read as 0.
TEST(TrvMessages, SyncFunctionsAboveSevenReadAsZero) {
  const struct {
    const char* field;
    uint32_t function;
  } cases[] = {{"1", 1}, {"4", 4}, {"7", 7}, {"8", 0}, {"9", 0}, {"1F", 0}, {"", 0}};
  for (const auto& c : cases) {
    CTrvBaseBlock raw;
    raw.SetFieldString(0x60, c.field);
    EXPECT_EQ(CTrvSyncBlock(raw).GetFunction(), c.function) << c.field;
  }
}

// Keys 0x74 and 0x75 hold two raw bytes printed in decimal as major.minor, so 0x02 0x0D gives
// "2.13". Any other length gives empty text.
TEST(TrvMessages, MobileMemoryVersionsNeedExactlyTwoBytes) {
  const struct {
    std::string bytes;
    const char* text;
  } cases[] = {{std::string("\x02\x0D", 2), "2.13"},
               {std::string("\x00\xFF", 2), "0.255"},
               {std::string("\x02", 1), ""},
               {std::string("\x02\x0D\x01", 3), ""}};
  for (const auto& c : cases) {
    CTrvBaseBlock raw;
    raw.SetFieldString(0x74, c.bytes);
    raw.SetFieldString(0x75, c.bytes);
    CTrvMobileMemoryBlock block(OverTheWire(raw));
    EXPECT_EQ(block.GetSoftwareVersion(), c.text);
    EXPECT_EQ(block.GetParameterVersion(), c.text);
  }
}

// Without key 0x67, the address is key 0x2E, then "1" for A or "2" for B in key 0x23 (either case,
// nothing when absent), then key 0x1C. So "12", "B" and "5" give "1225". A present 0x67 is used as
// it stands.
TEST(TrvMessages, AbsentStatusComposesModuleAddress) {
  const struct {
    const char* k67;
    const char* k2E;
    const char* k23;
    const char* k1C;
    const char* address;
  } cases[] = {{"", "12", "B", "5", "1225"},
               {"", "12", "A", "5", "1215"},
               {"", "12", "a", "5", "1215"},
               {"", "12", "b", "5", "1225"},
               {"", "12", "", "5", "125"},
               {"77101", "12", "B", "5", "77101"}};
  for (const auto& c : cases) {
    CTrvBaseBlock raw;
    if (*c.k67) raw.SetFieldString(0x67, c.k67);
    raw.SetFieldString(0x2E, c.k2E);
    if (*c.k23) raw.SetFieldString(0x23, c.k23);
    raw.SetFieldString(0x1C, c.k1C);
    EXPECT_EQ(CTrvAbsentStatusBlock(raw).GetModuleAddress(), c.address);
  }
  CTrvBaseBlock raw;
  raw.SetFieldString(0x0F, "1234");
  raw.SetFieldString(0x21, "999");
  raw.SetFieldNumber(0x70, 0x105);
  CTrvAbsentStatusBlock status(raw);
  EXPECT_EQ(status.GetPagerNumber(), "1234");
  EXPECT_EQ(status.GetOldPagerNumber(), "999");
  // Of 0x105, only 0x05 comes back as the rack position.
  EXPECT_EQ(status.GetRackPosition(), 0x05);
}

TEST(TrvMessages, MailWrapsAndUnwrapsAMemoryBlock) {
  // The memory block is constructed first and takes 0x90, so the mail gets 0x91.
  qvn::trv::testing::SetSequenceCounter(0x90);
  CTrvMemoryBlock memory;
  memory.SetModuleAddress("12345");
  memory.SetOperation(CTrvMemoryBlock::kOpReadBlock);
  memory.SetBlockNumber(1);
  memory.SetStartAddress(0x100);
  memory.SetEndAddress(0x13F);
  CTrvMailBlock mail;
  mail.SetDestinationAddress("12");
  mail.SetReplyAddress("0");
  mail.SetNestedBlock(memory);
  EXPECT_EQ(mail.GetSequenceNumber(), 0x91);

  CCircularBuffer wire;
  mail.Encode(wire);
  // Drops the leading EOT and the trailing checksum byte.
  const std::string body = Str(wire).substr(1, wire.GetLength() - 2);
  // The envelope writes destination 0x56, reply 0x57 and the nested id 0x0E under key 0x58, then
  // the memory block's own fields in key order. The memory block's sequence number is not on the
  // wire.
  EXPECT_EQ(body,
            "91FF\x01"
            "2E\x02"
            "56\x1F" "12\x1E" "57\x1F" "0\x1E" "58\x1F" "E\x1E"
            "10\x1F" "20\x1E" "16\x1F" "1\x1E" "67\x1F" "12345\x1E"
            "76\x1F" "100\x1E" "77\x1F" "13F\x03");

  CTrvBaseBlock received;
  ASSERT_TRUE(received.Decode(wire));
  ASSERT_EQ(received.GetMessageId(), CTrvMailBlock::kId);
  const CTrvBaseBlock nested = CTrvMailBlock(received).GetNestedBlock();
  EXPECT_EQ(nested.GetMessageId(), CTrvMemoryBlock::kId);
  // Unwrapping consumes the nested id key.
  EXPECT_FALSE(nested.HasField(0x58));
  EXPECT_EQ(nested.GetFieldString(0x56), "12");  // the envelope's own keys come along
  EXPECT_EQ(nested.GetFieldString(0x57), "0");
  const CTrvMemoryBlock unwrapped(nested);
  EXPECT_EQ(unwrapped.GetModuleAddress(), "12345");
  EXPECT_EQ(unwrapped.GetOperation(), 0x20u);
  EXPECT_EQ(unwrapped.GetStartAddress(), 0x100u);
  EXPECT_EQ(unwrapped.GetEndAddress(), 0x13Fu);
}

class TrvMessageLogs : public trvtest::LogCapture {};

// Both SetData overloads take 250 bytes and refuse 251, each refusal returning false, logging one
// line and keeping the data stored before.
TEST_F(TrvMessageLogs, DataAbove250BytesIsRefused) {
  const std::string ok(250, 'A');
  const std::string tooLong(251, 'B');
  CTrvMemoryBlock memory;
  CTrvMobileMemoryBlock mobile;
  EXPECT_TRUE(memory.SetData(ok));
  EXPECT_TRUE(mobile.SetData(Buf(ok)));
  EXPECT_FALSE(memory.SetData(Buf(tooLong)));
  EXPECT_FALSE(mobile.SetData(tooLong));
  EXPECT_EQ(CountLinesWith("Block length of 251 bytes exceeds the maximum (250 bytes)!"), 2)
      << AllLines();
  EXPECT_EQ(memory.GetData(), ok);
  EXPECT_EQ(mobile.GetData(), ok);
  // A refused buffer leaves a new block without key 18.
  CTrvMemoryBlock fresh;
  EXPECT_FALSE(fresh.SetData(tooLong));
  EXPECT_FALSE(OverTheWire(fresh).HasField(0x18));
}

// Only a password request yields its challenge. Any other sync type returns empty text and logs
// once per call.
TEST_F(TrvMessageLogs, ChallengeOnlyFromPasswordRequests) {
  CTrvSyncBlock request(CTrvSyncBlock::kPasswordRequest);
  request.SetFieldString(CTrvSyncBlock::kPasswordKey, "K7q2");
  EXPECT_EQ(CTrvSyncBlock(OverTheWire(request)).GetChallenge(), "K7q2");
  EXPECT_EQ(CountLinesWith("Wrong type of sync block."), 0);

  CTrvSyncBlock answer(CTrvSyncBlock::kSyncAnswer);
  answer.SetFieldString(CTrvSyncBlock::kPasswordKey, "K7q2");
  EXPECT_EQ(answer.GetChallenge(), "");
  EXPECT_EQ(CountLinesWith("Wrong type of sync block."), 1);
}

TEST_F(TrvMessageLogs, PasswordAnswer) {
  CTrvSyncBlock request(CTrvSyncBlock::kPasswordRequest);
  request.SetFieldString(CTrvSyncBlock::kPasswordKey, "ab~!Z");
  const CTrvSyncBlock received(OverTheWire(request));

  CTrvSyncBlock answer(CTrvSyncBlock::kPasswordAnswer);
  // The answer field gets TrvPasswordResponse of the received challenge and the user password.
  ASSERT_TRUE(answer.MakePasswordAnswer(received, "se"));
  const std::string response = answer.GetFieldString(CTrvSyncBlock::kPasswordKey);
  EXPECT_EQ(response, TrvPasswordResponse("ab~!Z", "se"));

  CTrvSyncBlock wrong(CTrvSyncBlock::kSyncRequest);
  // A non-request argument and an empty password each fail, log once and leave the earlier answer
  // in place.
  EXPECT_FALSE(answer.MakePasswordAnswer(wrong, "se"));
  EXPECT_FALSE(answer.MakePasswordAnswer(received, ""));
  EXPECT_EQ(CountLinesWith("Wrong type of argument sync block."), 1);
  EXPECT_EQ(CountLinesWith("Empty user password!"), 1);
  EXPECT_EQ(answer.GetFieldString(CTrvSyncBlock::kPasswordKey), response);
  // Neither the password nor the answer reaches the log.
  for (const auto& line : trvtest::CapturedLines()) {
    EXPECT_EQ(line.find("se'"), std::string::npos);
    EXPECT_EQ(line.find(response), std::string::npos);
  }
}

// The response has the challenge's length, with each character in '!'..'~'. While the password
// lasts, a character is '!' + (challenge + password) % 94, so 'A' (65) and 'a' (97) give 33 + 162
// % 94 = 101, which is 'e'. Past the password it is '!' + challenge % 94.
TEST(TrvPassword, ResponseMeetsItsRule) {
  const std::string challenges[] = {"", "A", "0123456789", std::string("\x00\x7F\xFF\x1E\x03", 5)};
  const std::string passwords[] = {"x", "secret", "a much longer password than the challenge"};
  for (const auto& challenge : challenges) {
    for (const auto& password : passwords) {
      const std::string r = TrvPasswordResponse(challenge, password);
      ASSERT_EQ(r.size(), challenge.size());
      for (size_t i = 0; i < r.size(); ++i) {
        EXPECT_GE(r[i], '!');
        EXPECT_LE(r[i], '~');
        // Past the password only the challenge counts.
        if (i >= password.size()) {
          // The all-'#' password differs in every byte but ends at the same position.
          EXPECT_EQ(r[i], TrvPasswordResponse(challenge, std::string(password.size(), '#'))[i]);
        }
      }
    }
  }
  // Inside the password both sides count.
  EXPECT_NE(TrvPasswordResponse("AAAA", "ab"), TrvPasswordResponse("AAAA", "ac"));
  EXPECT_NE(TrvPasswordResponse("AAAA", "ab"), TrvPasswordResponse("AABA", "ab"));
  EXPECT_EQ(TrvPasswordResponse("AB", "ab"), std::string(1, '!' + ('A' + 'a') % 94) +
                                                 std::string(1, '!' + ('B' + 'b') % 94));
  EXPECT_EQ(TrvPasswordResponse("ABC", "a").substr(1), std::string(1, '!' + 'B' % 94) +
                                                          std::string(1, '!' + 'C' % 94));
}

TEST(TrvMessages, ConstructorsFillTheirKeys) {
  EXPECT_EQ(CTrvAbsentQuestionBlock("2").GetFieldString(0x20), "2");
  EXPECT_FALSE(CTrvAbsentQuestionBlock("2").HasField(0x0F));
  EXPECT_EQ(CTrvModuleReqBlock("1").GetFlow(), "1");
  EXPECT_EQ(CTrvTestMenuBlock(0x1F, "1").GetFieldString(0x1F), "1");
  // The request block without an argument sets key 0x66 to 1.
  EXPECT_EQ(CTrvReqBlock().GetKey66(), 1u);
  EXPECT_EQ(CTrvReqBlock(0u).GetFieldString(0x66), "0");
  EXPECT_EQ(CTrvSubscriptionBlock(CTrvSubscriptionBlock::kAvailability).GetKind(), 2u);
  EXPECT_EQ(CTrvDbBlock("x").GetKey61(), "x");
  CTrvMemoryBlock memory;
  memory.SetPrepareFlag();
  EXPECT_EQ(memory.GetFieldString(0x11), "1");
  CTrvMobileMemoryBlock mobile;
  mobile.SetRequestMarker();
  EXPECT_EQ(mobile.GetFieldString(0x73), "2B");

  const CTrvAckBlock ack(0x9A);
  EXPECT_TRUE(ack.IsAckForm());
  EXPECT_EQ(ack.GetMessageId(), kTrvAckFormId);
  CCircularBuffer wire;
  ack.Encode(wire);
  CTrvNakBlock().Encode(wire);
  EXPECT_EQ(Str(wire), "9A\x06\x15");

  // Each block's default constructor supplies its message id. The NAK block's id is 0xFF02.
  const struct {
    uint32_t id;
    uint32_t expected;
  } ids[] = {{CTrvAbsentQuestionBlock().GetMessageId(), 0x06}, {CTrvAbsentAnswerBlock().GetMessageId(), 0x07},
             {CTrvModuleBlock().GetMessageId(), 0x08},         {CTrvModuleReqBlock().GetMessageId(), 0x09},
             {CTrvTestMenuBlock().GetMessageId(), 0x0D},       {CTrvMemoryBlock().GetMessageId(), 0x0E},
             {CTrvMemoryAnswerBlock().GetMessageId(), 0x0F},   {CTrvAbsentStatusBlock().GetMessageId(), 0x26},
             {CTrvMailBlock().GetMessageId(), 0x2E},           {CTrvMailAnswerBlock().GetMessageId(), 0x2F},
             {CTrvSyncBlock().GetMessageId(), 0x30},           {CTrvBlock().GetMessageId(), 0x31},
             {CTrvReqBlock().GetMessageId(), 0x32},            {CTrvDbBlock().GetMessageId(), 0x33},
             {CTrvDbAnswerBlock().GetMessageId(), 0x34},       {CTrvSubscriptionBlock().GetMessageId(), 0x36},
             {CTrvMobileMemoryBlock().GetMessageId(), 0x3B},   {CTrvNakBlock().GetMessageId(), 0xFF02}};
  for (const auto& c : ids) EXPECT_EQ(c.id, c.expected);
}

}  // namespace
