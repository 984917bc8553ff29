/*
 * Tests the libxml2 helper layer: readers that take a ContentDescriptor and fill a buffer or an
 * int32_t, writers that append child elements and attributes to a tree, lookups that ignore letter
 * case, and the UTF-8/Latin-1 converters. Each read test parses a small document, calls the helper
 * on the root element and checks three things together: the result (1 read, -1 absent, 0 error),
 * whether the output was left alone, and the one line the library logged. Writer tests build a
 * document with XMLnewDocument, dump it and compare the exact text. They then either run it
 * through xmllint or parse it back through the readers, so writing and reading are checked against
 * each other.
 */
#include "zml_data/libxml_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/zml_core/zml_test_util.h"

namespace {

using zmltest::DocPtr;
using zmltest::LibraryLog;
using zmltest::Parse;

// Takes the fields in declaration order (type, minimum, maximum, unset value, default, mandatory
// flag). The name array starts zeroed and strncpy copies at most one byte less than its size, so a
// long name is cut but always stays terminated.
ContentDescriptor Desc(int32_t type, int64_t min, int64_t max, int64_t unset, int64_t def,
                       int32_t mandatory, const char* name = "Name") {
  ContentDescriptor d{type, min, max, unset, def, mandatory, {}};
  std::strncpy(d.name, name, sizeof d.name - 1);
  return d;
}

// ---------------------------------------------------------------- reading text

struct TextCase {
  const char* what;
  // Wrapped in <P>...</P> before parsing, so the reader is always called on P and searches its
  // children.
  const char* body;  // children of <P>
  ContentDescriptor desc;
  // Expected return: 1 when read, -1 when treated as absent, 0 on error.
  int result;
  const char* text;  // expected buffer on 1
  const char* log;   // expected single log line, "" for none
};

// Each row is one independent parse and read; no state is shared between rows.
class ReadTextElement : public ::testing::TestWithParam<TextCase> {};

TEST_P(ReadTextElement, ResultTextAndLog) {
  const TextCase& c = GetParam();
  SCOPED_TRACE(c.what);
  LibraryLog log;
  DocPtr doc = Parse(std::string("<P>") + c.body + "</P>");
  ASSERT_TRUE(doc);
  char buffer[64];
  // A known marker, so a result other than 1 can prove the reader did not write the buffer, as the
  // else branch checks.
  std::strcpy(buffer, "untouched");
  EXPECT_EQ(XMLreadTextElement(xmlDocGetRootElement(doc.get()), &c.desc, buffer), c.result);
  if (c.result == 1) EXPECT_STREQ(buffer, c.text);
  else EXPECT_STREQ(buffer, "untouched");
  log.ExpectOnly(c.log);
}

// The rows fix these rules. kXmlText counts Latin-1 characters after conversion and cuts an
// over-long value to the maximum instead of refusing it. kXmlUtf8Text keeps the bytes as received
// and accepts up to twice the maximum: with 3, six bytes pass and seven fail. An empty element
// counts as absent unless it is mandatory with a minimum above 0. Element names match in any
// letter case. A descriptor that is not a text type reads as absent, or as a missing mandatory
// element.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadTextElement,
    ::testing::Values(
        TextCase{"within limits", "<Name>abc</Name>", Desc(kXmlText, 1, 5, 0, 0, 1), 1, "abc", ""},
        TextCase{"longer than maximum reads its first maximum characters",
                 "<Name>abcdefgh</Name>", Desc(kXmlText, 1, 5, 0, 0, 1), 1, "abcde", ""},
        TextCase{"UTF-8 becomes Latin-1, limits count Latin-1 characters",
                 "<Name>Gr\xC3\xBC\xC3\x9F" "e</Name>", Desc(kXmlText, 5, 5, 0, 0, 1), 1,
                 "Gr\xFC\xDF" "e", ""},
        TextCase{"character above U+00FF fails without a log line",
                 "<Name>a\xE2\x82\xAC</Name>", Desc(kXmlText, 0, 10, 0, 0, 0), 0, "", ""},
        TextCase{"below the minimum", "<Name>ab</Name>", Desc(kXmlText, 3, 10, 0, 0, 0), 0, "",
                 "Error in xml content: Name"},
        TextCase{"UTF-8 text at twice the maximum", "<Name>abcdef</Name>",
                 Desc(kXmlUtf8Text, 1, 3, 0, 0, 0), 1, "abcdef", ""},
        TextCase{"UTF-8 text over twice the maximum", "<Name>abcdefg</Name>",
                 Desc(kXmlUtf8Text, 1, 3, 0, 0, 0), 0, "", "Error in xml content: Name"},
        TextCase{"UTF-8 text kept as received", "<Name>\xE2\x82\xAC</Name>",
                 Desc(kXmlUtf8Text, 1, 3, 0, 0, 0), 1, "\xE2\x82\xAC", ""},
        TextCase{"mandatory, present but empty, minimum 0 reads as absent", "<Name/>",
                 Desc(kXmlText, 0, 10, 0, 0, 1), -1, "", ""},
        TextCase{"mandatory, present but empty, minimum 1 is the mandatory error", "<Name></Name>",
                 Desc(kXmlText, 1, 10, 0, 0, 1), 0, "", "Mandatory content does not exist: Name"},
        TextCase{"optional, present but empty, minimum 1", "<Name/>",
                 Desc(kXmlText, 1, 10, 0, 0, 0), -1, "", ""},
        TextCase{"optional absent", "<Other>x</Other>", Desc(kXmlText, 1, 10, 0, 0, 0), -1, "",
                 ""},
        TextCase{"mandatory absent", "<Other>x</Other>", Desc(kXmlText, 1, 10, 0, 0, 1), 0, "",
                 "Mandatory content does not exist: Name"},
        TextCase{"name in another letter case", "<nAME>x</nAME>",
                 Desc(kXmlText, 1, 10, 0, 0, 1), 1, "x", ""},
        TextCase{"blank text before the element is skipped", "\n  <Name>x</Name>",
                 Desc(kXmlText, 1, 10, 0, 0, 1), 1, "x", ""},
        TextCase{"a text node never stands in for an element named Text",
                 "hello<Text>x</Text>", Desc(kXmlText, 1, 10, 0, 0, 1, "Text"), 1, "x", ""},
        TextCase{"escaped characters read back", "<Name>a&lt;b&amp;c</Name>",
                 Desc(kXmlText, 1, 10, 0, 0, 1), 1, "a<b&c", ""},
        TextCase{"number descriptor on the text reader, optional", "<Name>1</Name>",
                 Desc(kXmlSigned, 0, 10, 0, 0, 0), -1, "", ""},
        TextCase{"number descriptor on the text reader, mandatory", "<Name>1</Name>",
                 Desc(kXmlSigned, 0, 10, 0, 0, 1), 0, "",
                 "Mandatory content does not exist: Name"}));

// With kXmlUtf8Text and a maximum of 8192 the byte limit is 16384. So 12000 and 16384 bytes are
// read whole and 16385 is refused. The buffer holds 2*8192 bytes plus the terminator, the most the
// reader may write here.
TEST(ReadTextElementLong, ExaminesMoreThanTenThousandBytesWhenTheLimitAllowsIt) {
  LibraryLog log;
  const ContentDescriptor desc = Desc(kXmlUtf8Text, 0, 8192, 0, 0, 0);
  std::vector<char> buffer(2 * 8192 + 1);
  for (size_t length : {12000u, 16384u, 16385u}) {
    DocPtr doc = Parse("<P><Name>" + std::string(length, 'v') + "</Name></P>");
    const int result = XMLreadTextElement(xmlDocGetRootElement(doc.get()), &desc, buffer.data());
    if (length <= 16384) {
      EXPECT_EQ(result, 1) << length;
      EXPECT_EQ(std::strlen(buffer.data()), length);
    } else {
      EXPECT_EQ(result, 0) << length;
    }
  }
}

TEST(ReadTextNode, AttributeNodeAndMissingNode) {
  LibraryLog log;
  // The attribute value is UTF-8 in the document; the node reader must give it back as Latin-1.
  DocPtr doc = Parse("<P user=\"J\xC3\xB6rg\"/>");
  xmlNodePtr root = xmlDocGetRootElement(doc.get());
  const ContentDescriptor text = Desc(kXmlText, 1, 50, 0, 0, 1, "user");
  char buffer[64];
  // The first attribute is passed as an xmlNodePtr, showing the node reader takes attribute nodes
  // as well as elements.
  EXPECT_EQ(XMLreadTextNode(reinterpret_cast<xmlNodePtr>(root->properties), &text, buffer), 1);
  EXPECT_STREQ(buffer, "J\xF6rg");
  // A null node with a mandatory descriptor is the error case and writes the one log line checked
  // at the end.
  EXPECT_EQ(XMLreadTextNode(nullptr, &text, buffer), 0);
  const ContentDescriptor optional = Desc(kXmlText, 1, 50, 0, 0, 0, "user");
  // An element without text is absent for the node reader, even with minimum 1.
  EXPECT_EQ(XMLreadTextNode(root, &optional, buffer), -1);
  // Exactly one line: the optional absent read above logs nothing.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "Mandatory content does not exist: user");
}

// -------------------------------------------------------------- reading numbers

struct NumberCase {
  const char* what;
  const char* body;
  ContentDescriptor desc;
  int result;
  int32_t value;  // expected on 1
  const char* log;
};

class ReadNumberElement : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ReadNumberElement, ResultValueAndLog) {
  const NumberCase& c = GetParam();
  SCOPED_TRACE(c.what);
  LibraryLog log;
  DocPtr doc = Parse(std::string("<P>") + c.body + "</P>");
  ASSERT_TRUE(doc);
  // A marker value, so a result of 0 or -1 can be shown to leave the output untouched.
  int32_t value = 12345;
  EXPECT_EQ(XMLreadNumberElement(xmlDocGetRootElement(doc.get()), &c.desc, &value), c.result);
  EXPECT_EQ(value, c.result == 1 ? c.value : 12345);
  log.ExpectOnly(c.log);
}

// The maximum for unsigned and hex rows, so the whole 32-bit range passes the range check.
constexpr int64_t kU32Max = 0xFFFFFFFF;

// Rules these rows fix: an absent optional element reads its default, unless the default equals
// the unset value, which gives -1. Signed text truncates fractions and refuses NaN and anything
// outside int32. Unsigned and hex values above INT32_MAX come out as INT32_MAX, and a negative
// unsigned fails without logging. Presence gives 1 or 0 from whether the element exists, in any
// case, and does not fail when mandatory. A text descriptor fails with no log line.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadNumberElement,
    ::testing::Values(
        NumberCase{"absent optional reads its default", "", Desc(kXmlSigned, 1, 999999, -1, 900, 0),
                   1, 900, ""},
        NumberCase{"absent optional with default equal to unset", "",
                   Desc(kXmlSigned, 0, 999, -1, -1, 0), -1, 0, ""},
        NumberCase{"present without text reads as absent", "<Name/>",
                   Desc(kXmlSigned, 1, 99, -1, 10, 0), 1, 10, ""},
        NumberCase{"absent mandatory", "", Desc(kXmlSigned, 0, 999, -1, -1, 1), 0, 0,
                   "Mandatory content does not exist: Name"},
        NumberCase{"signed", "<Name>-5</Name>", Desc(kXmlSigned, -10, 10, -99, -99, 0), 1, -5, ""},
        NumberCase{"signed truncates a fraction", "<Name>12.9</Name>",
                   Desc(kXmlSigned, 0, 99, -1, -1, 0), 1, 12, ""},
        NumberCase{"signed above maximum", "<Name>1000</Name>", Desc(kXmlSigned, 0, 999, -1, -1, 0),
                   0, 0, "Error in xml content: Name"},
        NumberCase{"signed NaN is refused", "<Name>nan</Name>", Desc(kXmlSigned, 0, 999, -1, -1, 0),
                   0, 0, "Error in xml content: Name"},
        NumberCase{"signed beyond int is refused, not wrapped", "<Name>4294967296</Name>",
                   Desc(kXmlSigned, INT32_MIN, INT32_MAX, -1, -1, 0), 0, 0,
                   "Error in xml content: Name"},
        NumberCase{"signed 1e20 is refused", "<Name>1e20</Name>",
                   Desc(kXmlSigned, INT32_MIN, INT32_MAX, -1, -1, 0), 0, 0,
                   "Error in xml content: Name"},
        NumberCase{"signed at the int limits", "<Name>-2147483648</Name>",
                   Desc(kXmlSigned, INT32_MIN, INT32_MAX, -1, -1, 0), 1, INT32_MIN, ""},
        NumberCase{"unsigned", "<Name>4000</Name>", Desc(kXmlUnsigned, 0, kU32Max, -1, -1, 0), 1,
                   4000, ""},
        NumberCase{"unsigned negative is out of range without a log line", "<Name>-1</Name>",
                   Desc(kXmlUnsigned, 0, 100, -1, -1, 0), 0, 0, ""},
        NumberCase{"unsigned saturates as a 32-bit long", "<Name>4294967295</Name>",
                   Desc(kXmlUnsigned, 0, kU32Max, -1, -1, 0), 1, INT32_MAX, ""},
        NumberCase{"hexadecimal", "<Name>fF</Name>", Desc(kXmlHex, 0, 0x100, -1, -1, 0), 1, 255,
                   ""},
        NumberCase{"hexadecimal above 0x7FFFFFFF reads as 0x7FFFFFFF", "<Name>FFFFFFFF</Name>",
                   Desc(kXmlHex, 0, kU32Max, -1, -1, 0), 1, INT32_MAX, ""},
        NumberCase{"hexadecimal above maximum", "<Name>100</Name>", Desc(kXmlHex, 0, 0xFF, -1, -1, 0),
                   0, 0, "Error in xml content: Name"},
        NumberCase{"presence, present", "<name/>", Desc(kXmlPresence, 0, 1, 0, 0, 0), 1, 1, ""},
        NumberCase{"presence, absent", "", Desc(kXmlPresence, 0, 1, 0, 0, 1), 1, 0, ""},
        NumberCase{"text descriptor on the number reader", "<Name>5</Name>",
                   Desc(kXmlText, 0, 10, 0, 0, 0), 0, 0, ""}));

TEST(ReadNumberNode, ValueTypes) {
  // Only the null mandatory read at the end may log; the unsigned refusal of "404" must stay
  // silent.
  LibraryLog log;
  DocPtr doc = Parse("<P status=\"404\" code=\"1f\"/>");
  xmlNodePtr root = xmlDocGetRootElement(doc.get());
  // xmlHasProp returns the attribute node itself, which the node reader accepts after the cast.
  auto attr = [&](const char* name) {
    return reinterpret_cast<xmlNodePtr>(xmlHasProp(root, BAD_CAST name));
  };
  int32_t v = 0;
  const ContentDescriptor status = Desc(kXmlSigned, 0, 999, -1, -1, 1, "status");
  EXPECT_EQ(XMLreadNumberNode(attr("status"), &status, &v), 1);
  EXPECT_EQ(v, 404);
  const ContentDescriptor hex = Desc(kXmlHex, 0, 0xFF, -1, -1, 0, "code");
  EXPECT_EQ(XMLreadNumberNode(attr("code"), &hex, &v), 1);
  EXPECT_EQ(v, 0x1f);
  const ContentDescriptor unsignedDesc = Desc(kXmlUnsigned, 0, 999, -1, -1, 0, "status");
  // The same "404" that passes as signed is refused by the unsigned descriptor, and the
  // single-line check below shows it logs nothing.
  EXPECT_EQ(XMLreadNumberNode(attr("status"), &unsignedDesc, &v), 0);
  const ContentDescriptor presence = Desc(kXmlPresence, 0, 1, 0, 0, 0, "x");
  // With a null node, presence reads 0 and an optional number reads its default (7 next); only the
  // mandatory status read fails.
  EXPECT_EQ(XMLreadNumberNode(nullptr, &presence, &v), 1);
  EXPECT_EQ(v, 0);
  const ContentDescriptor withDefault = Desc(kXmlSigned, 0, 999, -1, 7, 0, "x");
  EXPECT_EQ(XMLreadNumberNode(nullptr, &withDefault, &v), 1);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(XMLreadNumberNode(nullptr, &status, &v), 0);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "Mandatory content does not exist: status");
}

// ---------------------------------------------------------------------- writing

class Writer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The document has root P, so every dump starts with <P>. The ASSERT stops the test before a
    // null document is used.
    doc_.reset(XMLnewDocument("P"));
    ASSERT_TRUE(doc_);
    root_ = XMLrootElement(doc_.get());
  }
  // Serialised with the XML declaration and two-space indentation; the tests compare this text
  // byte for byte.
  std::string Text() const { return zmltest::Dump(doc_.get()); }
  DocPtr doc_;
  xmlNodePtr root_ = nullptr;
};

// Latin-1 input is checked after conversion: "abcdef" is over 5 and "" under minimum 1, so both
// are refused. Accepted bytes appear as UTF-8 in the dump. For kXmlUtf8Text with maximum 2 the
// limit is 4 bytes, so 3 bytes pass and 5 fail. Refused calls, a number descriptor and null
// arguments add nothing to the tree, and nothing at all is logged.
TEST_F(Writer, TextElements) {
  LibraryLog log;
  const ContentDescriptor latin = Desc(kXmlText, 1, 5, 0, 0, 1, "Key");
  EXPECT_EQ(XMLwriteTextElement(root_, &latin, "Gr\xFC\xDF" "e"), 1);
  EXPECT_EQ(XMLwriteTextElement(root_, &latin, "abcdef"), 0);
  EXPECT_EQ(XMLwriteTextElement(root_, &latin, ""), 0);
  EXPECT_EQ(XMLwriteTextElement(root_, &latin, "a<b&c"), 1);
  // Every byte above 127: the UTF-8 form is twice as long and still fits.
  EXPECT_EQ(XMLwriteTextElement(root_, &latin, "\xE9\xE9\xE9\xE9\xE9"), 1);
  const ContentDescriptor utf8 = Desc(kXmlUtf8Text, 0, 2, 0, 0, 0, "Value");
  EXPECT_EQ(XMLwriteTextElement(root_, &utf8, "\xE2\x82\xAC"), 1);
  EXPECT_EQ(XMLwriteTextElement(root_, &utf8, "abcde"), 0);
  const ContentDescriptor number = Desc(kXmlSigned, 0, 9, 0, 0, 0);
  EXPECT_EQ(XMLwriteTextElement(root_, &number, "1"), 0);
  EXPECT_EQ(XMLwriteTextElement(nullptr, &latin, "a"), 0);
  EXPECT_EQ(XMLwriteTextElement(root_, &latin, nullptr), 0);
  EXPECT_EQ(Text(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<P>\n"
            "  <Key>Gr\xC3\xBC\xC3\x9F" "e</Key>\n  <Key>a&lt;b&amp;c</Key>\n"
            "  <Key>\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9</Key>\n"
            "  <Value>\xE2\x82\xAC</Value>\n</P>\n");
  EXPECT_TRUE(zmltest::XmllintAccepts(Text()));
  EXPECT_TRUE(log.lines().empty()) << log.Joined();
}

// A value equal to unset writes nothing yet returns 1, unless the element is mandatory, which
// returns 0. -1 passed as unsigned is written as 4294967295. Hex is written in lowercase, and
// presence writes an empty element. Only the four accepted elements appear in the dump, in call
// order.
TEST_F(Writer, NumberElements) {
  struct Case {
    ContentDescriptor desc;
    int32_t value;
    int result;
  };
  const Case cases[] = {
      {Desc(kXmlSigned, 1, 999999, -1, 900, 0, "TTL"), -1, 1},   // unset: nothing written
      {Desc(kXmlSigned, 0, 999, -1, -1, 1, "Code"), -1, 0},       // mandatory: checked
      {Desc(kXmlSigned, -10, 10, 99, 99, 0, "S"), -5, 1},
      {Desc(kXmlSigned, 0, 10, -1, -1, 0, "S"), 11, 0},
      {Desc(kXmlUnsigned, 0, 0xFFFFFFFF, 0, 0, 0, "U"), -1, 1},   // 4294967295
      {Desc(kXmlUnsigned, 0, 100, 0, 0, 0, "U"), 101, 0},
      {Desc(kXmlHex, 0, 0xFFFF, -1, -1, 0, "H"), 0xABCD, 1},
      {Desc(kXmlPresence, 0, 1, 0, 0, 0, "Flag"), 1, 1},
      {Desc(kXmlText, 0, 10, 0, 0, 0, "T"), 1, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(XMLwriteNumberElement(root_, &c.desc, c.value), c.result) << c.desc.name;
  EXPECT_EQ(Text(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<P>\n  <S>-5</S>\n"
            "  <U>4294967295</U>\n  <H>abcd</H>\n  <Flag/>\n</P>\n");
  EXPECT_TRUE(zmltest::XmllintAccepts(Text()));
}

// The text covers characters that need escaping and high Latin-1 bytes. Reading the dump back with
// the same descriptors must give the original, so the writer's UTF-8 conversion and escaping are
// exactly undone by the reader.
TEST_F(Writer, WrittenTextsReadBack) {
  const ContentDescriptor latin = Desc(kXmlText, 0, 20, 0, 0, 1, "Key");
  const ContentDescriptor number = Desc(kXmlHex, 0, 0xFFFFFF, -1, -1, 1, "Num");
  const char* text = "x\xA0y\xFF<>&\"'";
  ASSERT_EQ(XMLwriteTextElement(root_, &latin, text), 1);
  ASSERT_EQ(XMLwriteNumberElement(root_, &number, 0xBEEF), 1);
  DocPtr back = Parse(Text());
  ASSERT_TRUE(back);
  char buffer[32];
  int32_t value = 0;
  EXPECT_EQ(XMLreadTextElement(XMLrootElement(back.get()), &latin, buffer), 1);
  EXPECT_STREQ(buffer, text);
  EXPECT_EQ(XMLreadNumberElement(XMLrootElement(back.get()), &number, &value), 1);
  EXPECT_EQ(value, 0xBEEF);
}

// A value of 10000 characters is accepted; 10001 fails, as does a name of 10001 characters, and so
// does a null value or a null document.
TEST_F(Writer, AttributesAndLists) {
  const std::string limit(10000, 'a');
  EXPECT_TRUE(XMLsetRootAttribute(doc_.get(), "long", limit.c_str()));
  EXPECT_FALSE(XMLsetAttribute(root_, "toolong", (limit + "a").c_str()));
  EXPECT_FALSE(XMLsetAttribute(root_, (limit + "a").c_str(), "x"));
  EXPECT_FALSE(XMLsetAttribute(root_, "n", nullptr));
  EXPECT_FALSE(XMLsetRootAttribute(nullptr, "n", "v"));
  EXPECT_TRUE(XMLsetAttribute(root_, "Class", "a&b"));

  char buffer[4];
  // Attribute names match in any case; buffer size 4 fits "a&b" plus the terminator.
  EXPECT_EQ(XMLreadAttribute(root_, "CLASS", buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "a&b");
  EXPECT_EQ(XMLreadAttribute(root_, "class", buffer, 3), 0);  // no room for the terminator
  EXPECT_EQ(XMLreadAttribute(root_, "absent", buffer, sizeof buffer), 0);
  EXPECT_STREQ(XMLgetRootAttribute(doc_.get(), "cLaSs"), "a&b");
  EXPECT_EQ(XMLgetRootAttribute(doc_.get(), "absent"), nullptr);

  // XMLsetListText replaces the stored string only when the new value passes the limits; after the
  // two refusals below, "a@b" is still held.
  const ContentDescriptor addr = Desc(kXmlText, 1, 5, 0, 0, 0, "ExclAddr");
  char* entry = nullptr;
  EXPECT_EQ(XMLsetListText(&entry, "a@b", &addr), 1);
  EXPECT_STREQ(entry, "a@b");
  EXPECT_EQ(XMLsetListText(&entry, "", &addr), 0);
  EXPECT_EQ(XMLsetListText(&entry, "abcdef", &addr), 0);
  EXPECT_STREQ(entry, "a@b");
  EXPECT_EQ(XMLsetListText(&entry, "c@d", &addr), 1);
  EXPECT_STREQ(entry, "c@d");
  // The string held at the end is released here with std::free.
  std::free(entry);
  // A null entry pointer is refused.
  EXPECT_EQ(XMLsetListText(nullptr, "x", &addr), 0);
}

// --------------------------------------------------------------- tree helpers

TEST(TreeHelpers, LookupIgnoresCase) {
  // The comment before the root and the one between children are skipped. XMLfindChild matches "b"
  // to the first element B, and XMLfindNextSibling goes on from there to the later b. XMLlastChild
  // returns that same b, the last child.
  DocPtr doc = Parse("<!-- first --><R><a>1</a><B>2</B><!--c--><b>3</b></R>");
  xmlNodePtr root = XMLrootElement(doc.get());
  ASSERT_TRUE(root);
  EXPECT_STREQ(reinterpret_cast<const char*>(root->name), "R");
  xmlNodePtr b = XMLfindChild(root, "b");
  ASSERT_TRUE(b);
  EXPECT_STREQ(reinterpret_cast<const char*>(b->name), "B");
  xmlNodePtr next = XMLfindNextSibling(b, "B");
  ASSERT_TRUE(next);
  EXPECT_STREQ(reinterpret_cast<const char*>(next->name), "b");
  EXPECT_EQ(XMLfindNextSibling(next, "b"), nullptr);
  EXPECT_EQ(XMLfindChild(root, "x"), nullptr);
  EXPECT_EQ(XMLlastChild(root), next);
  EXPECT_EQ(XMLfindChild(nullptr, "a"), nullptr);
}

// ----------------------------------------------------------------- conversions

TEST(Conversions, Utf8ToLatin1) {
  struct Case {
    const char* in;
    size_t capacity;
    int result;
    const char* out;
  };
  // A character above U+00FF or a malformed sequence fails the whole call. A sequence cut off by
  // the end of the input, or output that fills the capacity, both stop without error. Capacity
  // counts the terminator: "abcdef" with 3 gives "ab".
  const Case cases[] = {
      {"a\xC3\xA9" "b", 16, 1, "a\xE9" "b"},
      {"\xC3\xBF", 16, 1, "\xFF"},
      {"a\xE2\x82\xAC" "b", 16, 0, ""},     // euro sign: no Latin-1 form
      {"\xF0\x9F\x98\x80", 16, 0, ""},      // four-byte sequence above U+00FF
      {"a\x80", 16, 0, ""},                 // continuation byte as lead
      {"a\xF8\x80", 16, 0, ""},             // invalid lead byte
      {"\xC3(", 16, 0, ""},                 // bad continuation byte
      {"ab\xC3", 16, 1, "ab"},              // cut short by the end: no error
      {"abcdef", 3, 1, "ab"},               // full buffer: cut, no error
      {"ab\xC3\xA9" "cd", 4, 1, "ab\xE9"},
      {"", 1, 1, ""},
  };
  for (const Case& c : cases) {
    char buffer[16];
    // Filled with 'z' so a missing terminator would show up in the string comparison.
    std::memset(buffer, 'z', sizeof buffer);
    EXPECT_EQ(XMLutf8ToLatin1(c.in, buffer, c.capacity), c.result) << c.in;
    if (c.result == 1) {
      EXPECT_STREQ(buffer, c.out) << c.in;
    }
  }
  char buffer[4];
  // Null input and zero capacity both fail.
  EXPECT_EQ(XMLutf8ToLatin1(nullptr, buffer, 4), 0);
  EXPECT_EQ(XMLutf8ToLatin1("a", buffer, 0), 0);
}

// Output that does not fit fails instead of being cut. "a" plus one two-byte character needs 3
// bytes and a terminator, so capacity 3 fails and 4 succeeds.
TEST(Conversions, Latin1ToUtf8FailsInsteadOfCutting) {
  struct Case {
    const char* in;
    size_t capacity;
    int result;
    const char* out;
  };
  const Case cases[] = {
      {"a\xE9", 4, 1, "a\xC3\xA9"},
      {"a\xE9", 3, 0, ""},
      {"abc", 4, 1, "abc"},
      {"abc", 3, 0, ""},
      {"\xFF\xFF\xFF", 7, 1, "\xC3\xBF\xC3\xBF\xC3\xBF"},  // 2n + 1 always fits
      {"", 1, 1, ""},
  };
  for (const Case& c : cases) {
    char buffer[16];
    EXPECT_EQ(XMLlatin1ToUtf8(c.in, buffer, c.capacity), c.result) << c.in;
    if (c.result == 1) {
      EXPECT_STREQ(buffer, c.out) << c.in;
    }
  }
}

// Bounds are inclusive in every check; the length check refuses null.
TEST(Conversions, RangeChecks) {
  EXPECT_TRUE(XMLinRange(-5, -10, 10));
  EXPECT_FALSE(XMLinRange(11, -10, 10));
  EXPECT_TRUE(XMLinRangeUnsigned(0xFFFFFFFFll, 0, 0xFFFFFFFFll));
  EXPECT_FALSE(XMLinRangeUnsigned(0, 1, 5));
  EXPECT_TRUE(XMLlengthInRange("abc", 3, 3));
  EXPECT_FALSE(XMLlengthInRange("abc", 4, 9));
  EXPECT_FALSE(XMLlengthInRange(nullptr, 0, 9));
}

}  // namespace
