/*
 * Tests the message header object and the ZML envelope: creating, filling and destroying a
 * ZMLObject, writing its id, SeqNo and time as attributes of a ZML root element, and reading them
 * back in any letter case. It also tests sniffing class and type from raw text without parsing.
 * Setters return 0 for a zero or malformed value, and the writer leaves out fields that are 0 or
 * empty. The reader clears fields it does not find, as the cases that start from preset values
 * show.
 */
#include "zml_data/zml_core.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/zml_core/zml_test_util.h"
#include "zml_data/libxml_util.h"

namespace {

using zmltest::DocPtr;
using zmltest::Parse;

// Lets a unique_ptr release objects through ZMLdestroyHeaderObj, which takes the pointer's
// address.
struct ObjectDeleter {
  void operator()(ZMLObject* o) const { ZMLdestroyHeaderObj(&o); }
};
using ObjectPtr = std::unique_ptr<ZMLObject, ObjectDeleter>;

using zmltest::FixedClock;

// A new object has tag "Unknown", a header, no kept text and id 0. A getter returns 0 while its
// field is 0.
TEST(HeaderObject, CreateAccessDestroy) {
  ZMLObject* object = ZMLcreateHeaderObj();
  ASSERT_TRUE(object);
  EXPECT_STREQ(object->tag, "Unknown");
  ASSERT_TRUE(ZMLgetHeader(object));
  EXPECT_EQ(object->keptText, nullptr);
  uint32_t value = 99;
  EXPECT_EQ(ZMLgetId(object, &value), 0);
  EXPECT_EQ(value, 0u);

  EXPECT_EQ(ZMLsetId(object, 0x1234), 1);
  EXPECT_EQ(ZMLgetId(object, &value), 1);
  EXPECT_EQ(value, 0x1234u);
  // Setting 0 returns 0, and a later get reads 0 again.
  EXPECT_EQ(ZMLsetId(object, 0), 0);  // 0 is stored all the same
  EXPECT_EQ(ZMLgetId(object, &value), 0);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(ZMLsetSeqNo(object, 7), 1);
  EXPECT_EQ(ZMLgetSeqNo(object, &value), 1);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(ZMLsetSeqNo(object, 0), 0);

  object->keptText = strdup("<ZML/>");
  // Destroy nulls the caller's pointer, so a second call, like a null argument, returns 0.
  EXPECT_EQ(ZMLdestroyHeaderObj(&object), 1);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(ZMLdestroyHeaderObj(&object), 0);
  EXPECT_EQ(ZMLdestroyHeaderObj(nullptr), 0);
  EXPECT_EQ(ZMLsetId(nullptr, 1), 0);
  EXPECT_EQ(ZMLgetHeader(nullptr), nullptr);
}

// Only exactly 17 characters are stored. Reading needs size 18 to hold the terminator. An object
// whose time was never set reads as 0.
TEST(HeaderObject, TimeMustHaveSeventeenCharacters) {
  ObjectPtr object(ZMLcreateHeaderObj());
  struct Case {
    const char* text;
    int result;
  };
  const Case cases[] = {
      {"24:03:05:07:08:0", 0},    // 16
      {"24:03:05:07:08:09", 1},   // 17
      {"24:03:05:07:08:090", 0},  // 18
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ZMLsetTime(object.get(), c.text), c.result) << c.text;
  char buffer[18];
  EXPECT_EQ(ZMLgetTime(object.get(), buffer, 17), 0);  // no room for the terminator
  EXPECT_EQ(ZMLgetTime(object.get(), buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "24:03:05:07:08:09");
  EXPECT_EQ(ZMLsetTime(object.get(), nullptr), 0);
  ObjectPtr empty(ZMLcreateHeaderObj());
  EXPECT_EQ(ZMLgetTime(empty.get(), buffer, sizeof buffer), 0);
}

// With no stored time the envelope carries the fixed clock's time. The id goes out as uppercase
// hex, and SeqNo 0 is left out.
TEST_F(FixedClock, EnvelopeWithClockTime) {
  ObjectPtr object(ZMLcreateHeaderObj());
  ZMLsetId(object.get(), 0xABCDEF);
  xmlDocPtr raw = nullptr;
  xmlNodePtr root = ZMLwriteEnvelope(&raw, object.get(), "appStatusRequest");
  DocPtr doc(raw);
  ASSERT_TRUE(root);
  EXPECT_EQ(root, xmlDocGetRootElement(raw));
  const std::string text = zmltest::Dump(raw);
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<ZML type=\"message\" class=\"appStatusRequest\" id=\"ABCDEF\" "
            "time=\"24:03:05:07:08:09\"/>\n");
  EXPECT_TRUE(zmltest::XmllintAccepts(text));
}

// A stored time replaces the clock's. The class value is escaped, SeqNo goes out as uppercase hex,
// and id 0 is omitted. A null object or null document pointer yields null.
TEST_F(FixedClock, EnvelopeWithStoredTimeAndSeqNo) {
  ObjectPtr object(ZMLcreateHeaderObj());
  ZMLsetSeqNo(object.get(), 0x1f);
  ZMLsetTime(object.get(), "99:12:31:23:59:58");
  xmlDocPtr raw = nullptr;
  ASSERT_TRUE(ZMLwriteEnvelope(&raw, object.get(), "a&b"));
  DocPtr doc(raw);
  const std::string text = zmltest::Dump(raw);
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<ZML type=\"message\" class=\"a&amp;b\" SeqNo=\"1F\" time=\"99:12:31:23:59:58\"/>\n");
  EXPECT_TRUE(zmltest::XmllintAccepts(text));
  EXPECT_EQ(ZMLwriteEnvelope(&raw, nullptr, "x"), nullptr);
  EXPECT_EQ(ZMLwriteEnvelope(nullptr, object.get(), "x"), nullptr);
  EXPECT_EQ(ZMLwriteId(nullptr, 1), 0);
}

// Each case first sets id 5 and SeqNo 6, so the expected zeros show that fields are reset when
// absent or unreadable. Ids are read as hex, and a class longer than 50 characters keeps its first
// 50. A null document also resets the id, and a null object is accepted without effect.
TEST(Envelope, ReadsAttributesInAnyCase) {
  struct Case {
    const char* text;
    uint32_t id;
    uint32_t seqNo;
    const char* time;
    const char* className;
  };
  const std::string longClass(60, 'c');
  const std::string longClassXml = "<ZML class=\"" + longClass + "\"/>";
  const Case cases[] = {
      {"<ZML type=\"message\" class=\"Login\" id=\"ab12\" SeqNo=\"10\" time=\"24:03:05:07:08:09\"/>",
       0xab12, 0x10, "24:03:05:07:08:09", "Login"},
      {"<ZML ID=\"AB12\" seqno=\"FF\" TIME=\"24:03:05:07:08:09\" CLASS=\"x\"/>", 0xab12, 0xff,
       "24:03:05:07:08:09", "x"},
      {"<ZML class=\"y\" time=\"24:03:05:07:08:0\"/>", 0, 0, "", "y"},  // time of 16 ignored
      {"<ZML id=\"123456789\"/>", 0xFFFFFFFF, 0, "", ""},              // saturates at 32 bits
      {"<ZML id=\"-2\" SeqNo=\"zz\"/>", 0xFFFFFFFE, 0, "", ""},         // as strtoul reads it
      {longClassXml.c_str(), 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ObjectPtr object(ZMLcreateHeaderObj());
    ZMLsetId(object.get(), 5);
    ZMLsetSeqNo(object.get(), 6);
    DocPtr doc = Parse(c.text);
    ASSERT_TRUE(doc);
    ZMLreadEnvelope(object.get(), doc.get());
    const ZMLHeader* h = ZMLgetHeader(object.get());
    EXPECT_EQ(h->id, c.id);
    EXPECT_EQ(h->seqNo, c.seqNo);
    EXPECT_STREQ(h->time, c.time);
    if (c.text == longClassXml.c_str()) {
      EXPECT_EQ(std::string(h->className), longClass.substr(0, 50));
    } else {
      EXPECT_STREQ(h->className, c.className);
    }
  }
  ObjectPtr object(ZMLcreateHeaderObj());
  ZMLsetId(object.get(), 5);
  ZMLreadEnvelope(object.get(), nullptr);
  EXPECT_EQ(ZMLgetHeader(object.get())->id, 0u);
  ZMLreadEnvelope(nullptr, nullptr);
}

// The dump is parsed into a new document, so the reader works on text, not on the written tree.
TEST(Envelope, WrittenEnvelopeReadsBack) {
  ObjectPtr out(ZMLcreateHeaderObj());
  ZMLsetId(out.get(), 0xDEADBEEF);
  ZMLsetSeqNo(out.get(), 42);
  ZMLsetTime(out.get(), "24:12:24:18:00:00");
  xmlDocPtr raw = nullptr;
  ASSERT_TRUE(ZMLwriteEnvelope(&raw, out.get(), "appStatusLog"));
  DocPtr written(raw);
  DocPtr doc = Parse(zmltest::Dump(raw));
  ObjectPtr in(ZMLcreateHeaderObj());
  ZMLreadEnvelope(in.get(), doc.get());
  const ZMLHeader* h = ZMLgetHeader(in.get());
  EXPECT_EQ(h->id, 0xDEADBEEFu);
  EXPECT_EQ(h->seqNo, 42u);
  EXPECT_STREQ(h->time, "24:12:24:18:00:00");
  EXPECT_STREQ(h->className, "appStatusLog");
}

struct SniffCase {
  const char* text;
  // Output capacity including the terminator; a result is 1 only when the value fits.
  size_t size;
  int classResult;
  const char* className;
  int typeResult;
  const char* type;
};

// The sniffers look for the ZML tag at the start of the text. Only blanks and tabs may come before
// it. The value must be quoted and closed before the tag's '>'. Capacity counts the terminator:
// "abc" fits 4, "abcd" does not. In the first row class is still found behind the XML declaration,
// but type is not.
TEST(Sniff, ClassAndType) {
  const SniffCase cases[] = {
      {"<?xml version=\"1.0\"?><ZML type=\"message\" class=\"Login\">", 64, 1, "Login", 0, ""},
      {" \t<ZML type=\"message\" class=\"Login\">", 64, 1, "Login", 1, "message"},
      {"<ZML\ttype = \"x\" class\t=\t\"k\"/>", 64, 0, "", 1, "x"},  // "<ZML " needs the blank
      {"<ZML class=\"abc\">", 4, 1, "abc", 0, ""},
      {"<ZML class=\"abcd\">", 4, 0, "", 0, ""},  // no room for the terminator
      {"<ZML type=\"message\">class=\"x\"", 64, 0, "", 1, "message"},  // after the tag's end
      {"<ZML class=\"x>\"", 64, 0, "", 0, ""},   // value runs past the tag's end
      {"<ZML class=x>", 64, 0, "", 0, ""},
      {"<ZML class=\"x", 64, 0, "", 0, ""},      // no '>'
      {"<ZMLX type=\"message\">", 64, 0, "", 0, ""},
      {"\n<ZML type=\"message\">", 64, 0, "", 0, ""},  // only blanks and tabs are skipped
      {"<ZML class=\"\" type=\"\">", 64, 1, "", 1, ""},
      {"", 64, 0, "", 0, ""},
  };
  for (const SniffCase& c : cases) {
    SCOPED_TRACE(c.text);
    char buffer[64];
    EXPECT_EQ(ZMLsniffClass(c.text, buffer, c.size), c.classResult);
    if (c.classResult) {
      EXPECT_STREQ(buffer, c.className);
    }
    EXPECT_EQ(ZMLsniffType(c.text, buffer, c.size), c.typeResult);
    if (c.typeResult) {
      EXPECT_STREQ(buffer, c.type);
    }
  }
  char buffer[8];
  EXPECT_EQ(ZMLsniffClass(nullptr, buffer, sizeof buffer), 0);
  // A null output buffer or zero capacity fails.
  EXPECT_EQ(ZMLsniffType("<ZML type=\"a\">", nullptr, 8), 0);
  EXPECT_EQ(ZMLsniffType("<ZML type=\"a\">", buffer, 0), 0);
}

TEST(Sniff, IsMessage) {
  // The sniffed type must equal "message" whole, in any letter case. Something in front of the
  // tag, or a 100-character type, gives 0.
  EXPECT_EQ(ZMLisMessage("<ZML type=\"message\" class=\"appStatusLog\">"), 1);
  EXPECT_EQ(ZMLisMessage("  <ZML type=\"MESSAGE\">"), 1);
  EXPECT_EQ(ZMLisMessage("<ZML type=\"messages\">"), 0);
  EXPECT_EQ(ZMLisMessage("<?xml version=\"1.0\"?><ZML type=\"message\">"), 0);
  EXPECT_EQ(ZMLisMessage(("<ZML type=\"" + std::string(100, 'm') + "\">").c_str()), 0);
  EXPECT_EQ(ZMLisMessage(nullptr), 0);
}

}  // namespace
