/*
 * Checks the C message-document functions: building a document from a ZFW part and an optional ZML
 * part, reading back its text, length and content type, cutting the parts out again, filling an
 * empty record from received bytes, and the version and shape checks on the root element. Each
 * document comes from ZFWcreateMessageDoc and is released by the Doc deleter through
 * ZFWdestroyMessageDoc, so a test body may stop at a failed ASSERT without leaking. Extracted
 * parts are heap strings that Owned copies and frees. Owned and TypeOf turn null into "<null>", so
 * an expected null result compares like any other string.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zlb_util/zfw_util.h"

namespace {

const char kZfw[] = "<ZFW version=\"1.0\"><Request refid=\"abc\"/></ZFW>";
const char kZml[] = "<ZML class=\"appSpec+Login\"><User>u</User></ZML>";

// ZFWdestroyMessageDoc takes a pointer to the pointer, so the deleter passes the address of its
// own parameter; any nulling done there stays local to this call.
struct DocDeleter {
  void operator()(ZfwMessageDoc* d) const { ZFWdestroyMessageDoc(&d); }
};
using Doc = std::unique_ptr<ZfwMessageDoc, DocDeleter>;

// Takes over a heap string returned by an extract call: it copies the text into a std::string,
// releases the original with free, and maps null to "<null>".
std::string Owned(char* text) {
  if (!text) return "<null>";
  std::string s = text;
  std::free(text);
  return s;
}

// The content-type pointer is only read here and never freed, so it stays owned by the document.
std::string TypeOf(const ZfwMessageDoc* d) {
  const char* t = ZFWgetMessageDocContentType(d);
  return t ? t : "<null>";
}

TEST(MessageDoc, RequestDocumentByteForByte) {
  // The parts are cut out of surrounding text.
  const std::string zfw = std::string("<?xml version=\"1.0\"?>\n") + kZfw + "\ntrailer";
  const std::string zml = std::string("lead ") + kZml + " tail";
  Doc d(ZFWcreateMessageDoc(zfw.c_str(), zml.c_str()));
  ASSERT_TRUE(d);
  // The expected layout is the XML declaration, then the root start tag with version 2.3 on its
  // own line, then the ZFW part, a line feed, and the ZML part directly followed by the end tag
  // and a final line feed. The lead, tail and trailer bytes around the inputs are gone.
  const std::string expected = std::string("<?xml version=\"1.0\"?>\n<zyntra version=\"2.3\">\n") +
                               kZfw + "\n" + kZml + "</zyntra>\n";
  EXPECT_EQ(ZFWgetMessageDocText(d.get()), expected);
  // The length counts the bytes of that text, without the terminator.
  EXPECT_EQ(ZFWgetMessageDocLength(d.get()), static_cast<int32_t>(expected.size()));
  EXPECT_EQ(TypeOf(d.get()), "text/zyntra-request");
  // What is written passes the checks and gives its parts back.
  EXPECT_EQ(ZFWcheckMessageDoc(d->text, d->length), 1);
  // The written version is 2.3, so the major-2 check gives 1.
  EXPECT_EQ(ZFWcheckMessageDocVersion(d->text, d->length), 1);
  EXPECT_EQ(Owned(ZFWextractZfwPart(d.get())), kZfw);
  EXPECT_EQ(Owned(ZFWextractZmlPart(d.get())), kZml);
}

TEST(MessageDoc, ContentTypesAndParts) {
  // Each row gives the two inputs, the expected content type and the ZML part expected back; a
  // null type means creation must return null. The rows show that a null or empty ZML gives a
  // response document without a ZML part, and that a self-closing ZML element is cut at its own
  // "/>", not at a later one. A ZFW part with no end tag, with its end tag before its start tag,
  // or with empty text makes creation fail.
  const struct {
    const char* name;
    const char* zfw;
    const char* zml;
    const char* type;  // nullptr: no record
    const char* zmlPart;
  } cases[] = {
      {"request", kZfw, kZml, "text/zyntra-request", kZml},
      {"response_alone", kZfw, nullptr, "text/zyntra-response", nullptr},
      {"empty_zml_text", kZfw, "", "text/zyntra-response", nullptr},
      {"empty_zml_element", kZfw, "<ZML class=\"x\"/> and more/>", "text/zyntra-request",
       "<ZML class=\"x\"/>"},
      {"zml_without_end", kZfw, "<ZML class=\"x\">", nullptr, nullptr},
      {"zfw_without_end", "<ZFW version=\"1.0\">", kZml, nullptr, nullptr},
      {"zfw_end_before_start", "</ZFW><ZFW>", kZml, nullptr, nullptr},
      {"empty_zfw_text", "", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Doc d(ZFWcreateMessageDoc(c.zfw, c.zml));
    // A failed creation leaves nothing to query, so the row stops here.
    if (!c.type) {
      EXPECT_FALSE(d);
      continue;
    }
    ASSERT_TRUE(d);
    EXPECT_EQ(TypeOf(d.get()), c.type);
    // Owned maps a null part to "<null>", so rows without a ZML part expect that marker.
    EXPECT_EQ(Owned(ZFWextractZmlPart(d.get())), c.zmlPart ? c.zmlPart : "<null>");
  }
}

TEST(MessageDoc, EmptyRecordFilledFromReceivedBytes) {
  // With both inputs null the call still returns a record, but one with no text, length 0 and no
  // content type, and both extract calls give null.
  Doc d(ZFWcreateMessageDoc(nullptr, nullptr));
  ASSERT_TRUE(d);
  EXPECT_EQ(ZFWgetMessageDocText(d.get()), nullptr);
  EXPECT_EQ(ZFWgetMessageDocLength(d.get()), 0);
  EXPECT_EQ(ZFWgetMessageDocContentType(d.get()), nullptr);
  EXPECT_EQ(ZFWextractZfwPart(d.get()), nullptr);
  EXPECT_EQ(ZFWextractZmlPart(d.get()), nullptr);

  const std::string received = std::string("xx") + kZfw + "yy";
  // A zero length is refused with 0.
  EXPECT_EQ(ZFWsetMessageDocReceived(d.get(), received.data(), 0, "t"), 0);
  // A null content type is accepted and leaves the type null. The ZFW part is still found between
  // the "xx" and "yy" bytes, while the text holds no ZML part to extract.
  ASSERT_EQ(ZFWsetMessageDocReceived(d.get(), received.data(),
                                     static_cast<int32_t>(received.size()), nullptr),
            1);
  EXPECT_EQ(ZFWgetMessageDocText(d.get()), received);
  EXPECT_EQ(ZFWgetMessageDocContentType(d.get()), nullptr);
  EXPECT_EQ(Owned(ZFWextractZfwPart(d.get())), kZfw);
  EXPECT_EQ(ZFWextractZmlPart(d.get()), nullptr);
  // Only the given length counts, and a later fill replaces the first.
  ASSERT_EQ(ZFWsetMessageDocReceived(d.get(), received.data(), 10, "text/zyntra-request"), 1);
  // Only the first 10 bytes are kept, even though the buffer goes on, and the stored text ends
  // there.
  EXPECT_EQ(ZFWgetMessageDocText(d.get()), received.substr(0, 10));
  EXPECT_EQ(TypeOf(d.get()), "text/zyntra-request");
  // An empty content type is stored as null, just like a null one.
  ASSERT_EQ(ZFWsetMessageDocReceived(d.get(), received.data(), 3, ""), 1);
  EXPECT_EQ(ZFWgetMessageDocContentType(d.get()), nullptr);

  // The record is released from the unique_ptr so the destroy call can be checked by hand. It
  // returns 1 and nulls the caller's pointer, a second call on that null pointer also returns 1,
  // and the getters give 0 or null for a null record.
  ZfwMessageDoc* raw = d.release();
  EXPECT_EQ(ZFWdestroyMessageDoc(&raw), 1);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(ZFWdestroyMessageDoc(&raw), 1);
  EXPECT_EQ(ZFWgetMessageDocLength(nullptr), 0);
  EXPECT_EQ(ZFWgetMessageDocText(nullptr), nullptr);
}

// Builds the smallest document with the given version: the declaration line, the root start tag on
// the next line, and the end tag with a closing line feed.
std::string Root(const std::string& version) {
  return "<?xml version=\"1.0\"?>\n<zyntra version=\"" + version + "\">\n</zyntra>\n";
}

TEST(MessageDoc, Versions) {
  // Each row gives the text, the version expected in the buffer (empty when none is found), and
  // the result of the major-2 check. The rows show that the value must be quoted after version=,
  // with only blanks or tabs around the equals sign. The major part must be exactly 2 followed by
  // a dot, and a value longer than 10 characters is not read at all.
  const struct {
    std::string text;
    const char* version;
    int major2;
  } cases[] = {
      {Root("2.3"), "2.3", 1},
      {Root("2.0"), "2.0", 1},
      {Root("2.10"), "2.10", 1},
      {Root("2"), "2", 0},
      {Root("3.0"), "3.0", 0},
      {Root("20.1"), "20.1", 0},
      {Root(".2"), ".2", 0},
      {Root("2.34567890"), "2.34567890", 1},
      {Root("2.345678901"), "", 0},  // no closing quote within 10 characters
      {"<zyntra version = \"2.3\">", "2.3", 1},
      {"<zyntra\tversion=\t\"2.3\">", "2.3", 1},
      {"<zyntra vers=\"2.3\">", "", 0},
      {"<zyntra version \"2.3\">", "", 0},
      {"<zyntra version=\"2.3", "", 0},
      {"<zyntra version=", "", 0},
      {std::string(43, ' ') + "<zyntra version=\"2.3\">", "2.3", 1},
      {std::string(44, ' ') + "<zyntra version=\"2.3\">", "", 0},  // ends past the first 50 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    char buffer[kZfwDocVersionSize];
    // Filling the buffer with 'x' first shows that the call writes a terminated result, including
    // the empty one, and returns the buffer it was given.
    std::memset(buffer, 'x', sizeof buffer);
    const int32_t n = static_cast<int32_t>(c.text.size());
    EXPECT_EQ(ZFWgetMessageDocVersion(c.text.c_str(), n, buffer), buffer);
    EXPECT_STREQ(buffer, c.version);
    EXPECT_EQ(ZFWcheckMessageDocVersion(c.text.c_str(), n), c.major2);
  }
  // The length bounds the search as the text's end does.
  const std::string t = Root("2.3");
  char buffer[kZfwDocVersionSize];
  // A length of 40 ends the text inside the root tag, just before the version's closing quote, so
  // nothing is found.
  EXPECT_STREQ(ZFWgetMessageDocVersion(t.c_str(), 40, buffer), "");
  // Null text gives an empty result rather than a failure.
  EXPECT_STREQ(ZFWgetMessageDocVersion(nullptr, 10, buffer), "");
}

TEST(MessageDoc, ShapeCheck) {
  // The rows show the accepted shape. The root start tag may carry only the version attribute,
  // with blanks allowed around the equals sign and before ">", and the version may hold only
  // digits and dots. The root end tag must be present; line ends or blanks may follow it, but a
  // further ">" may not.
  const struct {
    const char* name;
    std::string text;
    int ok;
  } cases[] = {
      {"end_tag_then_line_feed", Root("2.3"), 1},
      {"end_tag_last", "<zyntra version=\"2.3\"></zyntra>", 1},
      {"other_bytes_after", "<zyntra version=\"2.3\"></zyntra>\r\n  ", 1},
      {"blanks_around_equals", "<zyntra version = \"2.3\" ></zyntra>", 1},
      {"cut_before_end_tag", "<zyntra version=\"2.3\">\n<ZFW/>\n</zyn", 0},
      {"greater_after_end_tag", "<zyntra version=\"2.3\"></zyntra>>", 0},
      {"attribute_after_version", "<zyntra version=\"2.3\" x=\"1\"></zyntra>", 0},
      {"letters_in_version", "<zyntra version=\"2.3b\"></zyntra>", 0},
      {"no_root", "<ZFW></ZFW></zyntra>", 0},
      // The backward search stays inside the text.
      {"short_greater_at_start", "<zyntra version=\"2\">", 0},
      {"only_greater", ">", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An exact-size heap copy lets the address sanitizer see any step outside.
    std::vector<char> exact(c.text.begin(), c.text.end());
    EXPECT_EQ(ZFWcheckMessageDoc(exact.data(), static_cast<int32_t>(exact.size())), c.ok);
  }
  // Null text, a zero length and a negative length all give 0.
  EXPECT_EQ(ZFWcheckMessageDoc(nullptr, 5), 0);
  const std::string t = Root("2.3");
  EXPECT_EQ(ZFWcheckMessageDoc(t.c_str(), 0), 0);
  EXPECT_EQ(ZFWcheckMessageDoc(t.c_str(), -1), 0);
}

}  // namespace
