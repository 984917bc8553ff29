/*
 * Tests the XML wrapper. CXmlDocument parses from memory or a file and dumps text. CXmlNode wraps
 * a node pointer, exposed by GetNode, for walking, reading and editing, and FindNode and
 * GetChildNodes search the tree. A null node answers every query with empty or default values.
 * Later cases check that entity references are neither expanded nor loaded from files, and check
 * the Latin-1 and UTF-8 conversions. XmlInitialize runs once per suite, before any document is
 * built.
 */
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/XmlWrapper.h"
#include "tests/support/temp_folder_test.h"

namespace {

using vlCommonClasses::CXmlDocument;
using vlCommonClasses::CXmlNode;

// Collects each node's name in order, so a list of nodes compares as a list of strings.
std::vector<std::string> Names(const std::vector<CXmlNode>& nodes) {
  std::vector<std::string> names;
  for (const auto& n : nodes) names.emplace_back(n.GetName());
  return names;
}

class XmlTest : public TempFolderTest {
 protected:
  static void SetUpTestSuite() { vlCommonClasses::XmlInitialize(); }
};

TEST_F(XmlTest, NavigationOverEveryNodeType) {
  CXmlDocument doc;
  // Root A has six children in this order: text, comment, C, B id 2, D, B id 3. Index 6 is
  // therefore past the end.
  ASSERT_TRUE(doc.Parse(std::string("<A>text<!--c--><C><B id='1'/></C><B id='2'/><D/><B id='3'/></A>")));
  const CXmlNode root = doc.GetRootElement();
  EXPECT_STREQ(root.GetName(), "A");
  const CXmlNode first = root.GetChildByIndex(0);
  EXPECT_FALSE(first.IsElement());
  EXPECT_EQ(first.GetContent(), "text");
  EXPECT_TRUE(root.GetChildByIndex(1).IsComment());
  EXPECT_TRUE(root.GetChildByIndex(-1).IsNull());
  EXPECT_TRUE(root.GetChildByIndex(6).IsNull());
  EXPECT_TRUE(root.GetChildByIndex(0).GetChildByIndex(0).IsNull());
  // GetFirstChild then GetNext walks in the same order that GetChildByIndex counts.
  EXPECT_EQ(root.GetFirstChild().GetNext().GetNode(), root.GetChildByIndex(1).GetNode());

  // B1 lies inside C, before its sibling B2: depth first finds it.
  EXPECT_EQ(vlCommonClasses::FindNode(root, "B").GetAttribute("id"), "1");
  // FindNode searches below the node, not the node itself, and names match case-sensitively.
  EXPECT_TRUE(vlCommonClasses::FindNode(root, "A").IsNull());
  EXPECT_TRUE(vlCommonClasses::FindNode(root, "b").IsNull());
  // GetChildNodes looks only at direct children: B 2 and B 3, not the B inside C.
  EXPECT_EQ(Names(vlCommonClasses::GetChildNodes(root, "B")), (std::vector<std::string>{"B", "B"}));
  const CXmlNode b2 = root.FindChild("B");
  EXPECT_EQ(b2.GetAttribute("id"), "2");
  // With no name, FindNextSibling takes this node's own name, so it skips D and reaches B 3.
  EXPECT_EQ(b2.FindNextSibling().GetAttribute("id"), "3");
  EXPECT_STREQ(b2.FindNextSibling("D").GetName(), "D");
  EXPECT_TRUE(root.FindChild("E").IsNull());

  const CXmlNode null;
  EXPECT_EQ(null.GetName(), nullptr);
  EXPECT_TRUE(null.GetFirstChild().IsNull());
  EXPECT_EQ(null.GetAttribute("x"), "");
  EXPECT_EQ(null.GetContentInt(-4), -4);
  EXPECT_TRUE(vlCommonClasses::FindNode(null, "B").IsNull());
}

TEST_F(XmlTest, NumericReads) {
  CXmlDocument doc;
  ASSERT_TRUE(doc.Parse(std::string(
      "<r empty='' twelve='12x' hex='1F' big='99999999999' neg='-1'>"
      "<u>42</u><h>ff</h><i>-17abc</i><n/><bad>zz</bad></r>")));
  const CXmlNode r = doc.GetRootElement();
  const struct {
    const char* name;
    unsigned dec, hex;
  } attributes[] = {
      {"empty", 7, 7},           {"twelve", 12, 0x12}, {"hex", 1, 0x1F},
      {"big", 4294967295u, 4294967295u}, {"neg", 4294967295u, 4294967295u}, {"missing", 7, 7},
  };
  for (const auto& a : attributes) {
    // "12x" reads as 12 in decimal and 0x12 in hex, and "1F" reads as 1 in decimal. Too-large and
    // negative values give 4294967295, while empty or missing values give the default 7.
    EXPECT_EQ(r.GetAttributeUInt(a.name, 7), a.dec) << a.name;
    EXPECT_EQ(r.GetAttributeHex(a.name, 7), a.hex) << a.name;
  }
  EXPECT_EQ(r.FindChild("u").GetContentUInt(9), 42u);
  EXPECT_EQ(r.FindChild("h").GetContentHex(9), 0xFFu);
  EXPECT_EQ(r.FindChild("i").GetContentInt(9), -17);
  EXPECT_EQ(r.FindChild("n").GetContentInt(9), 9);
  EXPECT_EQ(r.FindChild("n").GetContentUInt(9), 9u);
  // An element with no content gives the default, but unreadable content "zz" gives 0.
  EXPECT_EQ(r.FindChild("bad").GetContentUInt(9), 0u);
}

TEST_F(XmlTest, BuildChangeAndDump) {
  CXmlDocument doc;
  doc.Create("R");
  EXPECT_EQ(doc.Dump("UTF-8"), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<R/>\n");

  CXmlNode root = doc.GetRootElement();
  CXmlNode item = root.NewChild("Item");
  item.SetAttribute("k", "v");
  // An empty attribute name or a null value sets nothing, as the dump below shows.
  item.SetAttribute("", "ignored");
  item.SetAttribute("k2", nullptr);
  item.SetAttribute("k3", std::string("a\"<"));
  item.SetContent("a<b & c");
  EXPECT_EQ(item.GetContent(), "a<b & c");
  EXPECT_EQ(item.GetAttribute("k3"), "a\"<");
  root.NewChild("N").SetContentHex(0xABCu);
  root.NewChild("N").SetContentInt(-5);
  root.NewChild("N").SetContentUInt(4000000000u);
  // Latin-1 input is stored as UTF-8: the byte E9 becomes C3 A9 in the UTF-8 dump.
  root.NewChild("L").SetContentLatin1("caf\xE9");

  // Formatted output indents children by two spaces and escapes quote and less-than in attributes,
  // and less-than and ampersand in content. SetContentHex writes lower case with no prefix.
  EXPECT_EQ(doc.Dump("UTF-8"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<R>\n"
            "  <Item k=\"v\" k3=\"a&quot;&lt;\">a&lt;b &amp; c</Item>\n"
            "  <N>abc</N>\n  <N>-5</N>\n  <N>4000000000</N>\n  <L>caf\xC3\xA9</L>\n</R>\n");
  doc.SetFormatted(false);
  // Without formatting there are no line breaks between elements, and the ISO-8859-1 dump writes
  // the é as the single byte E9.
  EXPECT_EQ(doc.Dump("ISO-8859-1"),
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<R><Item k=\"v\" k3=\"a&quot;&lt;\">"
            "a&lt;b &amp; c</Item><N>abc</N><N>-5</N><N>4000000000</N><L>caf\xE9</L></R>\n");
  EXPECT_EQ(root.FindChild("L").GetContentLatin1(), "caf\xE9");

  CXmlNode copy = item.Copy();
  // Copy gives a node with no parent. AddChild attaches it, and Delete removes it and leaves the
  // handle null.
  EXPECT_EQ(copy.GetNode()->parent, nullptr);
  CXmlNode added = root.AddChild(copy);
  EXPECT_EQ(vlCommonClasses::GetChildNodes(root, "Item").size(), 2u);
  added.Delete();
  EXPECT_TRUE(added.IsNull());
  EXPECT_EQ(vlCommonClasses::GetChildNodes(root, "Item").size(), 1u);

  CXmlDocument none;
  // A document never created dumps as an empty string.
  EXPECT_EQ(none.Dump("UTF-8"), "");
  EXPECT_TRUE(none.GetRootElement().IsNull());
}

TEST_F(XmlTest, ParseReadsExactlyTheGivenLength) {
  const std::string text = "<a>1</a>garbage";
  CXmlDocument doc;
  // Only the first 8 bytes, "<a>1</a>", are parsed, and the trailing text is ignored.
  EXPECT_TRUE(doc.Parse(text.data(), 8));
  EXPECT_EQ(doc.GetRootElement().GetContent(), "1");
  // The length excludes the closing '>': incomplete, whatever follows in memory.
  EXPECT_FALSE(doc.Parse("<a>1</a>", 7));
  // A failed parse leaves no root from the earlier document.
  EXPECT_TRUE(doc.GetRootElement().IsNull());
  EXPECT_FALSE(doc.Parse(text.data(), 0));
  EXPECT_FALSE(doc.Parse(text.data(), -1));
  EXPECT_FALSE(doc.Parse(nullptr, 5));
  EXPECT_FALSE(doc.Parse(std::string("<a><b></a>")));
}

TEST_F(XmlTest, LoadFromFile) {
  CXmlDocument doc;
  EXPECT_FALSE(doc.Load(Path("missing.xml")));
  // A missing file, a folder and an unfinished document all fail to load.
  EXPECT_FALSE(doc.Load(m_root));  // a folder
  WriteFile("broken.xml", "<a>");
  EXPECT_FALSE(doc.Load(Path("broken.xml")));
  WriteFile("ok.xml", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>");
  ASSERT_TRUE(doc.Load(m_root + "\\ok.xml"));
  // The file's ISO-8859-1 byte E9 comes out of the tree as UTF-8 C3 A9.
  EXPECT_EQ(doc.GetRootElement().GetContent(), "\xC3\xA9");
}

// Entities defined in terms of each other. The parser refuses the classic
// ten-fold nesting; a shallow nesting parses, and nothing that reads the tree
// expands the references.
TEST_F(XmlTest, NestedEntityDefinitionsAreNotExpanded) {
  const struct {
    int levels;
    int fanOut;
    bool parses;
  } cases[] = {{3, 2, true}, {9, 10, false}};
  for (const auto& c : cases) {
    std::string text = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n<!ENTITY lol0 \"lol\">\n";
    // Each level names the previous one fanOut times. With 3 levels and fan-out 2, lol3 stands for
    // 2 * 2 * 2 = 8 copies of lol0; with 9 and 10, lol9 stands for 10^9.
    for (int level = 1; level <= c.levels; ++level) {
      text += "<!ENTITY lol" + std::to_string(level) + " \"";
      for (int i = 0; i < c.fanOut; ++i) text += "&lol" + std::to_string(level - 1) + ";";
      text += "\">\n";
    }
    const std::string top = "&lol" + std::to_string(c.levels) + ";";
    text += "]>\n<lolz a=\"x\">head" + top + "<inner>" + top + top + "<lol/></inner>tail</lolz>";

    CXmlDocument doc;
    ASSERT_EQ(doc.Parse(text), c.parses) << c.levels;
    if (!c.parses) continue;
    const CXmlNode root = doc.GetRootElement();
    // GetContent joins only the direct text children, so the references leave just "headtail".
    EXPECT_EQ(root.GetContent(), "headtail");
    EXPECT_EQ(vlCommonClasses::FindNode(root, "lol").GetName(), std::string("lol"));
    EXPECT_TRUE(vlCommonClasses::FindNode(root, "none").IsNull());
    // Child 1, right after the "head" text, is the reference node. It has no children and no
    // content.
    const CXmlNode reference = root.GetChildByIndex(1);
    EXPECT_FALSE(reference.IsElement());
    EXPECT_TRUE(reference.GetFirstChild().IsNull());
    EXPECT_TRUE(reference.GetChildByIndex(0).IsNull());
    EXPECT_EQ(reference.GetContent(), "");
    EXPECT_EQ(root.FindChild("inner").GetContent(), "");
    // The dump stays under twice the input size, so references are written back as references.
    EXPECT_LT(doc.Dump("UTF-8").size(), 2 * text.size());
  }
}

TEST_F(XmlTest, ExternalEntityIsNotLoaded) {
  const std::string secret = WriteFile("secret.txt", "SECRET");
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Any open or read of the file queues an inotify event on this watch.
  ASSERT_GE(::inotify_add_watch(watch, secret.c_str(), IN_OPEN | IN_ACCESS), 0);

  const std::string text = "<?xml version=\"1.0\"?>\n<!DOCTYPE r [\n<!ENTITY x SYSTEM \"file://" +
                           secret + "\">\n<!ENTITY % p SYSTEM \"file://" + secret +
                           "\">\n%p;\n]>\n<r>&x;<c>&x;</c></r>";
  CXmlDocument doc;
  ASSERT_TRUE(doc.Parse(text));
  const CXmlNode root = doc.GetRootElement();
  // &x; contributes no text, either at the root or inside c.
  EXPECT_EQ(root.GetContent(), "");
  EXPECT_TRUE(vlCommonClasses::FindNode(root, "c").GetContent().empty());
  EXPECT_EQ(doc.Dump("UTF-8").find("SECRET"), std::string::npos);
  char events[4096];
  // The watch is non-blocking, so with no queued event read returns -1.
  EXPECT_LT(::read(watch, events, sizeof events), 0) << "the entity's file was opened";
  ::close(watch);
}

TEST(XmlConversion, Latin1AndUtf8) {
  // é, byte E9, becomes the two bytes C3 A9, and an empty string stays empty.
  EXPECT_EQ(vlCommonClasses::Latin1ToUtf8("a\xE9" "b"), "a\xC3\xA9" "b");
  EXPECT_EQ(vlCommonClasses::Latin1ToUtf8(""), "");
  // The euro sign has no Latin-1 form: conversion stops before it.
  EXPECT_EQ(vlCommonClasses::Utf8ToLatin1("a\xC3\xA9\xE2\x82\xAC" "b"), "a\xE9");
  EXPECT_EQ(vlCommonClasses::Utf8ToLatin1("plain"), "plain");
  // A trailing lead byte with no continuation is dropped.
  EXPECT_EQ(vlCommonClasses::Utf8ToLatin1("ab\xC3"), "ab");
}

}  // namespace
