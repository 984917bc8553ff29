#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/CircularBuffer.h"
#include "common/MyFile.h"
#include "common/StringUtil.h"
#include "common/Version.h"
#include "loggfunc/loggfunc.h"
#include "tests/support/temp_folder_test.h"

namespace {

using Strings = std::vector<std::string>;

std::string ReadBack(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class FileTest : public TempFolderTest {};

TEST_F(FileTest, OpenDropsFilePrefixOnlyAtTheStartAndReadsBackslashes) {
  ::mkdir(Path("def").c_str(), 0755);
  WriteFile("def/x.def", "abc");
  CMyFile prefixed;
  EXPECT_TRUE(prefixed.Open("file://" + m_root + "\\def\\x.def", "rb"));

  // A "file://" inside the path is part of the name, not a prefix to drop.
  ::mkdir(Path("file:").c_str(), 0755);
  WriteFile("file:/y.def", "y");
  CMyFile inside;
  // The path names folder "file:", an empty step from the doubled slash, then y.def, which is the
  // file written above.
  EXPECT_TRUE(inside.Open(m_root + "/file://y.def", "rb"));
  EXPECT_FALSE(CMyFile().Open(Path("none"), "rb"));
}

TEST_F(FileTest, ReadAllNeedsAKnownNonZeroSize) {
  CMyFile empty(WriteFile("empty", ""), "rb");
  std::string out;
  // An empty file has no non-zero size, so ReadAll fails.
  EXPECT_FALSE(empty.ReadAll(out));

  CMyFile some(WriteFile("some", "hello"), "rb");
  EXPECT_EQ(some.GetSize(), 5);
  EXPECT_TRUE(some.ReadAll(out));
  EXPECT_EQ(out, "hello");
  ASSERT_TRUE(some.Seek(1));
  // After Seek(1), five bytes are asked for with four left, so the read fails.
  EXPECT_FALSE(some.ReadAll(out, 5));  // only four bytes left

  // A pipe has no size: nothing is read and the result is false.
  CMyFile pipe("/proc/self/status", "rb");
  ASSERT_TRUE(pipe.IsOpen());
  EXPECT_FALSE(pipe.ReadAll(out));
  CCircularBuffer buffer;
  EXPECT_FALSE(pipe.ReadInto(buffer));
  // A failed ReadInto appends nothing to the buffer.
  EXPECT_TRUE(buffer.IsEmpty());

  CMyFile closed;
  // A file that was never opened reports size -1.
  EXPECT_EQ(closed.GetSize(), -1);
  EXPECT_FALSE(closed.ReadAll(out));
}

TEST_F(FileTest, ReadIntoAndWriteRoundTripLargerThanAChunk) {
  std::string content;
  // The content spans two 0x4000-byte blocks plus 123 bytes. Each value i * 7 is cut to a char, so
  // the bytes vary.
  for (int i = 0; i < 0x4000 * 2 + 123; ++i) content += static_cast<char>(i * 7);
  CMyFile in(WriteFile("big", content), "rb");
  CCircularBuffer buffer(3);
  // The buffer starts full with "pre", so ReadInto must grow it and append after the existing
  // bytes.
  buffer.Append("pre", 3);
  EXPECT_TRUE(in.ReadInto(buffer));
  EXPECT_EQ(buffer.GetString(3), "pre");
  EXPECT_EQ(buffer.PeekString(buffer.GetLength()), content);

  {
    CMyFile out(Path("copy"), "wb");
    EXPECT_TRUE(out.Write(buffer, 10));
    EXPECT_TRUE(out.Write(std::string("|")));
    // The full content is written again after the first ten, so Write(buffer, 10) did not consume
    // from the buffer.
    EXPECT_TRUE(out.Write(buffer));
    // Asking for one byte more than stored is refused, and the read-back shows nothing was
    // written.
    EXPECT_FALSE(out.Write(buffer, buffer.GetLength() + 1));
  }
  EXPECT_EQ(ReadBack(Path("copy")), content.substr(0, 10) + "|" + content);
}

TEST_F(FileTest, ReadRangeReadsAtOffsetAndLogsFailures) {
  // Static so the captureless sink lambda can reach it.
  static std::vector<std::string> lines;
  lines.clear();
  qvn::log::ResetForTest();
  LogInit("unit-test", 1);
  LogSetLineSink([](int, uint32_t, const char* line) {
    lines.push_back(line);
    return 0;
  });
  const std::string path = WriteFile("range", "0123456789");
  char out[8] = {};
  int length = 4;
  EXPECT_TRUE(CMyFile::ReadRange("file://" + path, out, 6, length));
  // Four bytes are read starting at offset 6, and length stays 4 because all of them were read.
  EXPECT_EQ(std::string(out, 4), "6789");
  EXPECT_EQ(length, 4);

  length = 4;
  // Each of the three failures logs one line: an unknown protocol, a file that cannot be opened,
  // and a negative offset that cannot be sought.
  EXPECT_FALSE(CMyFile::ReadRange("http://" + path, out, 0, length));
  EXPECT_FALSE(CMyFile::ReadRange("file://" + Path("missing\x01"), out, 0, length));
  EXPECT_FALSE(CMyFile::ReadRange("file://" + path, out, -1, length));
  // Logging is reset before the lines are checked.
  qvn::log::ResetForTest();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("ERROR 2 File:MyFile.cpp:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("'Unknown protocol'"), std::string::npos);
  // The 0x01 byte in the path appears in the log as the escaped text \x01.
  EXPECT_NE(lines[1].find("Failed to open file " + Path("missing\\x01")), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("Failed to seek in file " + path), std::string::npos);
}

TEST_F(FileTest, FileFunctions) {
  const std::string file = WriteFile("a.txt", "abc");
  ::mkdir(Path("sub").c_str(), 0755);
  EXPECT_TRUE(FileExists(file));
  // FileExists accepts backslashes and is true only for files. A folder and a missing path are
  // both false.
  EXPECT_TRUE(FileExists(m_root + "\\a.txt"));
  EXPECT_FALSE(FileExists(Path("sub")));
  EXPECT_FALSE(FileExists(Path("none")));
  EXPECT_EQ(FileSize(file), 3);
  // A missing file gives 0 for both size and modification time.
  EXPECT_EQ(FileSize(Path("none")), 0);
  EXPECT_GT(FileModificationTime(file), 0);
  EXPECT_EQ(FileModificationTime(Path("none")), 0);

  // MakeDirectory fails on a folder that already exists and creates one given with a backslash.
  EXPECT_FALSE(MakeDirectory(Path("sub")));
  EXPECT_TRUE(MakeDirectory(Path("sub\\inner")));
  // Backslashes become slashes and the parts are joined with '/'.
  EXPECT_EQ(JoinPath("a\\b", "c"), "a/b/c");

  EXPECT_TRUE(RenameFile(file, Path("sub/b.txt")));
  EXPECT_FALSE(FileExists(file));
  EXPECT_TRUE(RemoveFile(Path("sub/b.txt")));
  // Removing a file that is already gone fails.
  EXPECT_FALSE(RemoveFile(Path("sub/b.txt")));
}

TEST_F(FileTest, CopyFileContents) {
  // 0x4000 * 3 bytes plus "end", so the copy runs over three blocks and a remainder.
  std::string content(0x4000 * 3, 'x');
  content += "end";
  const std::string from = WriteFile("from", content);
  EXPECT_TRUE(CopyFileContents(from, Path("to")));
  EXPECT_EQ(ReadBack(Path("to")), content);

  // Copying an empty file over an existing target leaves the target empty.
  EXPECT_TRUE(CopyFileContents(WriteFile("empty", ""), Path("to")));
  EXPECT_EQ(ReadBack(Path("to")), "");

  EXPECT_FALSE(CopyFileContents(Path("missing"), Path("to2")));
  // A target in a missing folder fails.
  EXPECT_FALSE(CopyFileContents(from, Path("nofolder/to")));

  // Onto itself, by the same or another name: refused, the source kept.
  ::symlink(from.c_str(), Path("alias").c_str());
  EXPECT_FALSE(CopyFileContents(from, from));
  EXPECT_FALSE(CopyFileContents(from, Path("alias")));
  EXPECT_FALSE(CopyFileContents(from, m_root + "//./from"));
  EXPECT_EQ(ReadBack(from), content);
}

TEST_F(FileTest, ListFilesMatchesExtensionSortedWithoutFolders) {
  // ".def" is a file named only by its extension, and "x.def.bak" ends in another extension.
  for (const char* name : {"b.def", "a.DEF", "c.txt", "def", "x.def.bak", ".def"}) WriteFile(name, "");
  ::mkdir(Path("folder.def").c_str(), 0755);
  // Matching ignores case (a.DEF) and leaves out "def", "x.def.bak" and the folder. Names sort
  // bytewise, so ".def" comes before "a.DEF".
  const Strings defs{".def", "a.DEF", "b.def"};
  // "*.def", "def" and ".def" all select the same extension.
  EXPECT_EQ(ListFiles(m_root, "*.def"), defs);
  EXPECT_EQ(ListFiles(m_root, "def"), defs);
  EXPECT_EQ(ListFiles(m_root, ".def"), defs);
  // An empty pattern or "*" lists every file, still without folders.
  EXPECT_EQ(ListFiles(m_root, ""), (Strings{".def", "a.DEF", "b.def", "c.txt", "def", "x.def.bak"}));
  EXPECT_EQ(ListFiles(m_root, "*"), ListFiles(m_root, ""));
  EXPECT_TRUE(ListFiles(Path("missing"), "def").empty());
  EXPECT_TRUE(ListFiles(m_root, "xyz").empty());
}

TEST(StringUtil, FormatHex64) {
  const struct {
    uint64_t value;
    int width;
    const char* expected;
  } cases[] = {
      {0x1F, 4, "001f"},
      {(uint64_t{1} << 32) + 5, 0, "100000005"},
      {0, 12, "000000000000"},
      {0, 0, "0"},
      {0xABCDEF, 2, "abcdef"},
      {0x12345678ABCDEF01ull, 20, "12345678abcdef01"},
      {(uint64_t{1} << 32) + 5, 12, "0001" "00000005"},
      {7, -3, "7"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatHex64(c.value, c.width), c.expected) << c.expected;
}

TEST(StringUtil, NumberConversions) {
  EXPECT_EQ(ParseNumber("0x1F", 16), 31u);
  // Characters that are not digits of the base are passed over, so "1-2" and "1a2" both read as
  // 12. "0x1F" in base 16 reads as 0, 1, F, which is 31.
  EXPECT_EQ(ParseNumber("1-2", 10), 12u);
  EXPECT_EQ(ParseNumber("1a2", 10), 12u);
  EXPECT_EQ(ParseNumber("777", 8), 0u);
  EXPECT_EQ(ParseNumber("FFFFFFFFFFFFFFFF", 16), UINT64_MAX);

  const struct {
    const char* text;
    int expected;
    bool ok;
  } ints[] = {
      {"12", 12, true},       {"-7", -7, true},       {" 3", 3, true},
      {"12 ", 5, false},      {"", 0, true},          {"abc", 5, false},
      {"2147483647", 2147483647, true},               {"2147483648", 5, false},
      {"-2147483648", -2147483647 - 1, true},         {"99999999999", 5, false},
  };
  for (const auto& c : ints) {
    // ok starts as the opposite of the expected flag, so the call must actually set it.
    bool ok = !c.ok;
    // On failure the default 5 comes back. A leading space is accepted and a trailing one is not,
    // the range is exactly that of a 32-bit int, and "" gives 0 as success.
    EXPECT_EQ(StringToInt(c.text, 5), c.expected) << c.text;
    StringToInt(c.text, ok);
    EXPECT_EQ(ok, c.ok) << c.text;
  }
  EXPECT_EQ(StringToUInt("42", 0u), 42u);
  EXPECT_EQ(StringToUInt("4294967295", 0u), 4294967295u);
  // A value above 32 bits gives the default, "-1" wraps to 4294967295, and "" gives 0.
  EXPECT_EQ(StringToUInt("4294967296", 9u), 9u);
  EXPECT_EQ(StringToUInt("-1", 9u), 4294967295u);
  EXPECT_EQ(StringToUInt("", 9u), 0u);
  bool ok = true;
  EXPECT_EQ(StringToUInt("4x", ok), 0u);
  EXPECT_FALSE(ok);

  EXPECT_EQ(IntToString(-12), "-12");
  EXPECT_EQ(UIntToString(4294967295u), "4294967295");
  EXPECT_EQ(UInt64ToString(0), "0");
  EXPECT_EQ(UInt64ToString(UINT64_MAX), "18446744073709551615");
}

TEST(StringUtil, TrimAndSplit) {
  EXPECT_EQ(Trim("  a b  ", " "), "a b");
  // A string made only of trim characters becomes empty.
  EXPECT_EQ(Trim("   ", " "), "");
  EXPECT_EQ(TrimLeft("\t x ", " \t"), "x ");
  EXPECT_EQ(TrimRight("\t x \r\n", " \r\n"), "\t x");

  const struct {
    const char* text;
    const char* delimiters;
    Strings expected;
  } cases[] = {
      {"", ",", {}},
      {"abc", "", {}},
      {"a,,b", ",", {"a", "b"}},
      {",a", ",", {"a"}},
      {"a,b,", ",", {"a", "b", ""}},
      {"name:", ":", {"name", ""}},
      {"a;b,c", ",;", {"a", "b", "c"}},
      {"abc", ",", {"abc"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitString(c.text, c.delimiters), c.expected) << c.text;
}

// Device replies and definition lines are cut into their non-empty pieces:
// runs of separators and separators at either end give no empty piece.
TEST(StringUtil, NonEmptyPieces) {
  const struct {
    const char* text;
    const char* delimiters;
    Strings expected;
  } cases[] = {
      {"", ":", {}},
      {":::", ":", {}},
      {"a::b:", ":", {"a", "b"}},
      {":a", ":", {"a"}},
      {"@KWEL  1234 x", " ", {"@KWEL", "1234", "x"}},
      {"a;b,c", ",;", {"a", "b", "c"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NonEmptyPieces(c.text, c.delimiters), c.expected) << c.text;
}

TEST(StringUtil, StartsWith) {
  EXPECT_TRUE(StartsWith("file:///tmp/x", "file://"));
  EXPECT_TRUE(StartsWith("@KWEL", "@KWEL"));
  // An empty prefix always matches, and a prefix found anywhere other than the start does not.
  EXPECT_TRUE(StartsWith("abc", ""));
  EXPECT_FALSE(StartsWith("file:/", "file://"));
  EXPECT_FALSE(StartsWith("", "@"));
  EXPECT_FALSE(StartsWith("xfile://", "file://"));
}

TEST(Version, ParseAndText) {
  const struct {
    const char* text;
    int major, minor, build;
    const char* back;
  } cases[] = {
      {"3", 3, -1, -1, "3"},       {"1.2.3.4", 1, 2, 3, "1.2.3"}, {"1.", 1, 0, -1, "1.0"},
      {"", -1, -1, -1, ""},        {"2.10", 2, 10, -1, "2.10"},   {"x.y", 0, 0, -1, "0.0"},
      {"7a.2b.3c", 7, 2, 3, "7.2.3"},
      {"99999999999.1", 2147483647, 1, -1, "2147483647.1"},
  };
  for (const auto& c : cases) {
    const CVersion v(std::string(c.text));
    EXPECT_EQ(v.GetMajor(), c.major) << c.text;
    EXPECT_EQ(v.GetMinor(), c.minor) << c.text;
    EXPECT_EQ(v.GetBuild(), c.build) << c.text;
    EXPECT_EQ(v.ToString(), c.back) << c.text;
  }
  EXPECT_TRUE(CVersion().IsEmpty());
  // With no build part, BuildToString is empty.
  EXPECT_EQ(CVersion(4, 5).BuildToString(), "");
}

TEST(Version, Ordering) {
  // Parts compare as numbers, so 2.10 is above 2.9.
  const CVersion v29(std::string("2.9")), v210(std::string("2.10"));
  EXPECT_TRUE(v210 > v29);
  EXPECT_TRUE(v29 < v210);
  EXPECT_TRUE(v29 <= v210 && v210 >= v29 && v29 != v210);
  // An absent minor (-1) sorts below minor 0.
  EXPECT_TRUE(CVersion(1) < CVersion(1, 0));
  EXPECT_FALSE(CVersion(1, 0) < CVersion(1));
  EXPECT_TRUE(CVersion(1, 2, 3) == CVersion(std::string("1.2.3")));
  EXPECT_FALSE(CVersion(1, 2, 3) > CVersion(1, 2, 3));
  EXPECT_TRUE(CVersion(1, 2, 3) >= CVersion(1, 2, 3));
}

TEST(Version, TextVersion) {
  const std::string twenty = "ABCDEFGHIJKLMNOPQRST";
  const CTextVersion text(twenty);
  // Twenty characters are kept as text, whose numeric form prints as "0.0.0".
  EXPECT_TRUE(text.IsText());
  EXPECT_EQ(text.GetText(), twenty);
  EXPECT_EQ(text.ToString(), "0.0.0");

  // Nineteen characters are not kept as text and parse to major 0.
  const CTextVersion nineteen(twenty.substr(0, 19));
  EXPECT_FALSE(nineteen.IsText());
  EXPECT_EQ(nineteen.GetText(), "");
  EXPECT_EQ(nineteen.GetMajor(), 0);

  // Twenty-three characters with dots still parse as a version, so length alone does not decide
  // text.
  const CTextVersion dotted("1.2.3456789012345678901");
  EXPECT_FALSE(dotted.IsText());
  EXPECT_EQ(dotted.GetMinor(), 2);

  // Numbers with short text give a plain version. The same numbers with twenty characters of text
  // keep the text.
  EXPECT_EQ(CTextVersion(4, 5, "short").ToString(), "4.5");
  EXPECT_FALSE(CTextVersion(4, 5, "short").IsText());
  EXPECT_TRUE(CTextVersion(4, 5, twenty).IsText());

  CTextVersion assigned(twenty);
  // Assigning a string parses it afresh and drops the earlier text.
  assigned = std::string("6.7");
  EXPECT_FALSE(assigned.IsText());
  EXPECT_EQ(assigned.ToString(), "6.7");
}

}  // namespace
