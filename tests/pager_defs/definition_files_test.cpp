// Listing, loading and parsing of parameter definition files.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device_shared/ParameterDefinition.h"
#include "tests/support/fifo_guard.h"
#include "tests/support/pager_defs_fixture.h"

using qvn::test::PadDef;

namespace {

class DefinitionFiles : public qvn::test::DefFolderTest {
 protected:
  // Listed reduces each entry to "file name:device type" so expectations don't depend on the
  // temporary folder; for example "/tmp/x/a.def" with type "57x" becomes "a.def:57x". If a path
  // had no '/', rfind would give npos, and npos + 1 wraps to 0, so the whole path would be kept.
  std::vector<std::string> Listed() {
    std::vector<std::string> listed;
    for (const auto& entry : m_reader.ListDefinitionFiles()) {
      const std::string name = entry.path.substr(entry.path.rfind('/') + 1);
      listed.push_back(name + ":" + entry.deviceType);
    }
    return listed;
  }
  // Parse wraps body in a parameter_def root. Passing rootAttributes replaces both default
  // attributes, so a case can drop protocolVersion or parameterVersion independently.
  std::unique_ptr<CDeviceDefinition> Parse(const std::string& body,
                                           const std::string& rootAttributes =
                                               "protocolVersion=\"2\" parameterVersion=\"1.1\"") {
    return m_reader.ParseDefinition("<parameter_def " + rootAttributes + ">" + body +
                                    "</parameter_def>");
  }

  // A single reader serves both listing and loading in each test, so every expectation goes
  // through the same object the tests configure.
  CTRVParameterDefinition m_reader;
};

// name only labels failures through SCOPED_TRACE. file is written into the definition folder, and
// listed is the exact Listed() result, in order.
struct ListingCase {
  const char* name;
  std::string file;
  std::string content;
  std::vector<std::string> listed;
};

// Both heads keep a blank before deviceType and after its closing quote. The listing cases below
// show that a tab before the attribute, or a '>' right after the quote, stops a file from being
// listed.
const std::string kPagerHead = "<parameter_def deviceType=\"57x\" protocolVersion=\"2\">";
const std::string kModuleHead = "<parameter_def deviceType=\"R410K\" protocolVersion=\"2\">";

// Sized builds a document of exactly size bytes: head, "<!--", 'x' filler, then a 20-character
// tail ("-->" 3 + "</parameter_def>" 16 + newline 1). With kPagerHead (52 characters) and size
// 512, the filler is 512 - 56 - 20 = 436. size must be at least head length + 24, or the unsigned
// subtraction wraps.
std::string Sized(const std::string& head, size_t size) {
  std::string text = head + "<!--";
  text += std::string(size - text.size() - 20, 'x');
  text += "--></parameter_def>\n";
  return text;
}

// The 400- and 511-byte files hold the marker but are not listed, while 512 bytes is listed. The
// 520 blanks push the marker out of the first 512 bytes. The extension check ignores case. A file
// naming both types yields two entries for the same file.
TEST_F(DefinitionFiles, ListsOnlyFilesWhoseFirst512BytesNameAnAcceptedType) {
  const std::vector<ListingCase> cases = {
      {"400 bytes, otherwise correct", "a.def", Sized(kPagerHead, 400), {}},
      {"511 bytes", "a.def", Sized(kPagerHead, 511), {}},
      {"exactly 512 bytes", "a.def", Sized(kPagerHead, 512), {"a.def:57x"}},
      {"pager", "a.def", PadDef(kPagerHead + "</parameter_def>"), {"a.def:57x"}},
      {"module", "a.def", PadDef(kModuleHead + "</parameter_def>"), {"a.def:R410K"}},
      {"closing quote followed by >", "a.def",
       PadDef("<parameter_def deviceType=\"57x\">" "</parameter_def>"), {}},
      {"no blank before the attribute", "a.def",
       PadDef("<parameter_def\tdeviceType=\"57x\" >" "</parameter_def>"), {}},
      {"other type", "a.def", PadDef("<parameter_def deviceType=\"58x\" ></parameter_def>"), {}},
      {"marker past byte 512", "a.def",
       "<parameter_def protocolVersion=\"2\"" + std::string(520, ' ') +
           " deviceType=\"57x\" ></parameter_def>",
       {}},
      {"upper-case extension", "B.DEF", PadDef(kPagerHead + "</parameter_def>"), {"B.DEF:57x"}},
      {"other extension", "a.xml", PadDef(kPagerHead + "</parameter_def>"), {}},
      {"both types in one file", "a.def",
       PadDef(kPagerHead + "<!-- deviceType=\"R410K\" --></parameter_def>"),
       {"a.def:57x", "a.def:R410K"}},
  };
  // Each case writes one file, lists the folder, then removes the file, so each listing sees only
  // that case's file. The ASSERT ends the loop if removal fails, because a leftover file would
  // change every later listing.
  for (const ListingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteDef(c.file, c.content);
    EXPECT_EQ(Listed(), c.listed);
    ASSERT_EQ(::remove(path.c_str()), 0);
  }
}

// Exactly two entries are expected, one per copied sample. Each is loaded through its own listing
// entry and must report the same device type and use all three data formats.
TEST_F(DefinitionFiles, SampleFilesLoadWithEveryDataFormat) {
  CopySample("pager_57x.def");
  CopySample("module_r410k.def");
  const auto entries = m_reader.ListDefinitionFiles();
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry.path);
    const auto definition = m_reader.LoadDefinition(entry);
    ASSERT_TRUE(definition);
    EXPECT_EQ(definition->deviceType, entry.deviceType);
    // operator[] inserts a zero count for a format no parameter uses, so each EXPECT_GT below
    // fails cleanly rather than throwing on a missing key.
    std::map<DataFormat, int> formats;
    for (const auto& p : definition->parameters) ++formats[p.second.dataFormat];
    EXPECT_GT(formats[DataFormat::kHex], 0);
    EXPECT_GT(formats[DataFormat::kDecimal], 0);
    EXPECT_GT(formats[DataFormat::kString], 0);
    if (entry.deviceType == "57x") {
      EXPECT_EQ(definition->parameterVersion, "1.1");
      EXPECT_EQ(definition->writeStartAddress, 0u);
      EXPECT_EQ(definition->writeLength, 0x100u);
      EXPECT_EQ(definition->parameters.size(), 12u);
    } else {
      EXPECT_EQ(definition->parameterVersion, "1.0");
      EXPECT_EQ(definition->writeStartAddress, 0x100u);
      EXPECT_EQ(definition->writeLength, 0x1000u);
    }
  }
  // Nothing in them is refused or named as unusable.
  EXPECT_EQ(LoggedError(""), 0) << AllLog();
}

// Four failure paths are covered. A missing file gives no definition and a "not found" line. An
// unclosed parameter element gives a parse error naming the path. A foreign root still yields an
// empty definition, with its own line. Text that is not XML gives no definition.
TEST_F(DefinitionFiles, LoadFailuresAreLoggedAndGiveNoDefinition) {
  EXPECT_FALSE(m_reader.LoadDefinition({"57x", m_defDir + "/missing.def"}));
  EXPECT_EQ(Logged("Parameter definition '" + m_defDir + "/missing.def' file not found!"), 1);

  const std::string broken = WriteDef("broken.def", PadDef(kPagerHead + "<parameter>"));
  EXPECT_FALSE(m_reader.LoadDefinition({"57x", broken}));
  EXPECT_EQ(Logged("Error in parsing parameter definition '" + broken + "'!"), 1);

  // Another root still gives a definition, without parameters.
  const std::string other = WriteDef(
      "other.def", PadDef("<other deviceType=\"57x\" ><parameter><symbolicName>A</symbolicName>"
                          "</parameter></other>"));
  // The entry passed here supplies "57x", and the loaded definition must report that device type.
  const auto definition = m_reader.LoadDefinition({"57x", other});
  ASSERT_TRUE(definition);
  EXPECT_TRUE(definition->parameters.empty());
  EXPECT_EQ(definition->deviceType, "57x");
  EXPECT_EQ(Logged("Invalid definition file format"), 1);

  EXPECT_FALSE(m_reader.ParseDefinition("not xml"));
  EXPECT_EQ(Logged("Error parsing parameter definition!"), 1);
}

// Opening a FIFO for reading blocks until a writer appears, so each call runs through
// EndsWithoutBlockingOn. Listing must skip b.def yet still report a.def, and loading it must fail
// with the ordinary parse-error line.
TEST_F(DefinitionFiles, AFifoNamedLikeADefinitionIsRefusedWithoutBlocking) {
  WriteDef("a.def", PadDef(kPagerHead + "</parameter_def>"));
  const std::string fifo = m_defDir + "/b.def";
  ASSERT_TRUE(qvn::test::MakeFifo(fifo));
  const struct {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"listing", [&] { EXPECT_EQ(Listed(), std::vector<std::string>{"a.def:57x"}); }},
      {"loading",
       [&] {
         EXPECT_FALSE(m_reader.LoadDefinition({"57x", fifo}));
         EXPECT_EQ(Logged("Error in parsing parameter definition '" + fifo + "'!"), 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(qvn::test::EndsWithoutBlockingOn(fifo, c.call));
  }
}

// Several rules are traced here. parameterVersion is reduced to major.minor: "3" becomes "3.0" and
// "2.5.7" becomes "2.5". It is read only when protocolVersion is present. The write window
// attributes are hexadecimal, so "1A0" gives 0x1A0 and "60" gives 0x60. Each value is 0 or empty
// when absent.
TEST_F(DefinitionFiles, VersionAndWriteWindowComeFromTheRoot) {
  struct Case {
    std::string attributes;
    std::string version;
    uint32_t start, length;
  };
  const std::vector<Case> cases = {
      {"protocolVersion=\"2\" parameterVersion=\"1.1\"", "1.1", 0, 0},
      {"protocolVersion=\"2\" parameterVersion=\"3\"", "3.0", 0, 0},
      {"protocolVersion=\"2\" parameterVersion=\"2.5.7\"", "2.5", 0, 0},
      // Without a protocol version the parameter version is not read.
      {"parameterVersion=\"1.1\"", "", 0, 0},
      {"protocolVersion=\"2\"", "", 0, 0},
      {"trvWriteStartAddr=\"1A0\" trvWriteLength=\"60\"", "", 0x1A0, 0x60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes);
    const auto definition = Parse("", c.attributes);
    ASSERT_TRUE(definition);
    EXPECT_EQ(definition->parameterVersion, c.version);
    EXPECT_EQ(definition->writeStartAddress, c.start);
    EXPECT_EQ(definition->writeLength, c.length);
  }
}

// memoryAddress is read as hexadecimal ("1A" gives 0x1A) and memoryLength as decimal ("12" gives
// 12). bitRange:start:width gives mask ((1 << width) - 1) << start, so 2:3 gives 0b111 << 2 = 0x1C
// with shift 2. singleBitNumber:7 gives 0x80 with shift 7. 30:5 would need 35 bits and bit 40 lies
// past 32, so both leave mask and shift at 0.
TEST_F(DefinitionFiles, CommentsCarryTheMemoryLayout) {
  struct Case {
    std::string comments;
    uint32_t address, length, mask, shift;
    bool reversed, beep, fillFF;
    uint32_t beepNumber, beepArea;
  };
  // Blanks, tabs and newlines around a key are ignored. _57xBeepCode is decimal (3), while
  // _57xBeepAreaAddress is hexadecimal ("90" gives 0x90). In "memoryAddress::20" the empty piece
  // between the colons is skipped, so the address is still 0x20.
  const std::vector<Case> cases = {
      {"<!-- memoryAddress:1A --><!--memoryLength:12-->", 0x1A, 12, 0, 0, false, false, false, 0, 0},
      {"<!-- bitRange:2:3 -->", 0, 0, 0x1C, 2, false, false, false, 0, 0},
      {"<!-- singleBitNumber:7 -->", 0, 0, 0x80, 7, false, false, false, 0, 0},
      {"<!-- bitRange:0:32 -->", 0, 0, 0xFFFFFFFF, 0, false, false, false, 0, 0},
      // A mask that would need more than 32 bits is refused.
      {"<!-- bitRange:30:5 -->", 0, 0, 0, 0, false, false, false, 0, 0},
      {"<!-- singleBitNumber:40 -->", 0, 0, 0, 0, false, false, false, 0, 0},
      {"<!-- \t reversedByteOrder \n-->", 0, 0, 0, 0, true, false, false, 0, 0},
      {"<!-- _57xBeepCode:3 --><!-- _57xBeepAreaAddress:90 -->", 0, 0, 0, 0, false, true, false, 3,
       0x90},
      {"<!-- _fillStringsWithFF -->", 0, 0, 0, 0, false, false, true, 0, 0},
      // Empty pieces are dropped; unknown and wrongly cased keys do nothing.
      {"<!-- memoryAddress::20 --><!-- MemoryLength:4 --><!-- note -->", 0x20, 0, 0, 0, false,
       false, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comments);
    const auto definition =
        Parse("<parameter><symbolicName>P</symbolicName>" + c.comments + "</parameter>");
    ASSERT_TRUE(definition);
    ASSERT_EQ(definition->parameters.count("P"), 1u);
    const CParameterInfo& p = definition->parameters.at("P");
    EXPECT_EQ(p.memoryAddress, c.address);
    EXPECT_EQ(p.memoryLength, c.length);
    EXPECT_EQ(p.bitMask, c.mask);
    EXPECT_EQ(p.bitShift, c.shift);
    EXPECT_EQ(p.reversedByteOrder, c.reversed);
    EXPECT_EQ(p.beepCode, c.beep);
    EXPECT_EQ(p.fillStringsWithFF, c.fillFF);
    EXPECT_EQ(p.beepCodeNumber, c.beepNumber);
    EXPECT_EQ(p.beepAreaAddress, c.beepArea);
  }
  // A comment's text is logged without the surrounding blanks, as "bitRange:2:3" shows.
  EXPECT_GE(Logged("Parsing comment 'bitRange:2:3'"), 1);
  EXPECT_GE(Logged("Use 0xFF to fill up stings"), 1);
}

// A bit field that does not lie in its one-byte parameter could neither be
// written nor read back as given: the parameter is left out with a line
// naming the file and the parameter.
TEST_F(DefinitionFiles, BitFieldsWiderThanTheirByteAreLeftOutWhenRead) {
  // The helper builds one decimal parameter carrying the given layout comments, so only the bit
  // field and memory length differ between the five.
  auto parameter = [](const char* name, const char* comments) {
    return std::string("<parameter><symbolicName>") + name + "</symbolicName>" + comments +
           "<dataFormat><decimal defaultValue=\"0\"/></dataFormat></parameter>";
  };
  // Wide has bitRange 4:8, giving mask 0xFF0, which does not fit 1 byte. Bit9 gives 0x200, also
  // past 1 byte. Top (4:4 gives 0xF0) and Bit7 (0x80) fit in their byte. Two uses the same 0xFF0
  // mask as Wide but on 2 bytes.
  const std::string path = WriteDef(
      "bits.def",
      PadDef(kPagerHead +
             parameter("Wide", "<!--memoryAddress:10--><!--memoryLength:1--><!--bitRange:4:8-->") +
             parameter("Bit9", "<!--memoryAddress:11--><!--memoryLength:1--><!--singleBitNumber:9-->") +
             parameter("Top", "<!--memoryAddress:12--><!--memoryLength:1--><!--bitRange:4:4-->") +
             parameter("Bit7", "<!--memoryAddress:13--><!--memoryLength:1--><!--singleBitNumber:7-->") +
             parameter("Two", "<!--memoryAddress:14--><!--memoryLength:2--><!--bitRange:4:8-->") +
             "</parameter_def>"));
  const auto definition = m_reader.LoadDefinition({"57x", path});
  ASSERT_TRUE(definition);
  std::vector<std::string> names;
  for (const auto& p : definition->parameters) names.push_back(p.first);
  // A mask on more than one byte is not applied at all, so it does no harm.
  EXPECT_EQ(names, (std::vector<std::string>{"Bit7", "Top", "Two"}));
  // The error line names the file path, the parameter, the mask in hexadecimal and the memory
  // length. It is logged once per dropped parameter.
  EXPECT_EQ(LoggedError("Parameter definition '" + path + "': parameter 'Wide' has a bit field "
                        "(mask 0xff0) wider than its 1-byte memory and is left out"),
            1)
      << AllLog();
  EXPECT_EQ(LoggedError("parameter 'Bit9' has a bit field (mask 0x200)"), 1);
}

// What is kept per parameter name elsewhere is bounded by the most a
// definition holds: a file with more keeps its first ones, with one line.
TEST_F(DefinitionFiles, ADefinitionKeepsAtMostItsBoundOfParameters) {
  // The body holds count = bound + 2 elements: P0 through P(bound), then a repeated P0. With the
  // logged bound of 4096 that is 4098 elements but 4097 distinct names. P4095 is the last kept and
  // P4096 is the one left out.
  std::string body;
  const size_t count = kMaxDefinitionParameters + 2;
  for (size_t i = 0; i < count; ++i) {
    // The final element repeats P0. Because P0 is already kept, it is not counted past the bound,
    // so the logged count is 1 rather than 2.
    const std::string name = i == count - 1 ? "P0" : "P" + std::to_string(i);
    body += "<parameter><symbolicName>" + name +
            "</symbolicName><!--memoryAddress:1--><!--memoryLength:1-->"
            "<dataFormat><decimal defaultValue=\"0\"/></dataFormat></parameter>";
  }
  const auto definition = Parse(body);
  ASSERT_TRUE(definition);
  EXPECT_EQ(definition->parameters.size(), kMaxDefinitionParameters);
  EXPECT_EQ(definition->parameters.count("P" + std::to_string(kMaxDefinitionParameters - 1)), 1u);
  EXPECT_EQ(definition->parameters.count("P" + std::to_string(kMaxDefinitionParameters)), 0u);
  // Parsing from a string rather than a file names the source "(text)" in the line.
  EXPECT_EQ(LoggedError("Parameter definition '(text)': 1 parameters past the first 4096 are "
                        "left out"),
            1)
      << "a name already kept is no new parameter";
}

// The first parameter sits three levels deep under differently cased GROUP, Parameters and
// PARAMETER elements and is still found. In contrast, HexArrayPresentation and Equals are honoured
// only in the case shown for Hex and Str.
TEST_F(DefinitionFiles, ParametersAtAnyDepthWithFormatsLimitsAndDependencies) {
  const auto definition = Parse(
      "<GROUP><Parameters><group>"
      "<PARAMETER><SymbolicName>Dec</SymbolicName><dataformat>"
      "<other/><DECIMAL defaultValue=\"5\"><DecimalPresentation minValue=\"-2\" maxValue=\"9\"/>"
      "</DECIMAL><hex/></dataformat></PARAMETER>"
      "</group></Parameters></GROUP>"
      "<parameter><symbolicName>Enum</symbolicName><dataFormat><decimal defaultValue=\"1\">"
      "<decimalPresentation minValue=\"0\" maxValue=\"100\"/>"
      "<enumPresentation><element>4</element><element> 2 </element><element>7</element>"
      "</enumPresentation></decimal></dataFormat></parameter>"
      "<parameter><symbolicName>RangeAfterEnum</symbolicName><dataFormat><decimal>"
      "<enumPresentation><element>1</element></enumPresentation>"
      "<decimalPresentation minValue=\"0\" maxValue=\"9\"/></decimal></dataFormat></parameter>"
      "<parameter><symbolicName>EmptyEnum</symbolicName><dataFormat><decimal>"
      "<enumPresentation/></decimal></dataFormat></parameter>"
      "<parameter><symbolicName>Hex</symbolicName><dataFormat><hex defaultValue=\"00\">"
      "<hexArrayPresentation maxLength=\"8\"/></hex></dataFormat></parameter>"
      "<parameter><symbolicName>HexWrongCase</symbolicName><dataFormat><hex>"
      "<HexArrayPresentation maxLength=\"8\"/></hex></dataFormat></parameter>"
      "<parameter><symbolicName>Str</symbolicName><dataFormat><String defaultValue=\"abc\"/>"
      "</dataFormat><dependency><symbolicName>Dec</symbolicName><equals>1</equals>"
      "<equals>2</equals></dependency></parameter>"
      "<parameter><symbolicName>NoValues</symbolicName><dependency><symbolicName>Dec"
      "</symbolicName><Equals>1</Equals></dependency></parameter>"
      "<parameter><dataFormat><decimal/></dataFormat></parameter>"
      "<parameter><symbolicName>Str</symbolicName><dataFormat><string defaultValue=\"last\"/>"
      "</dataFormat></parameter>");
  ASSERT_TRUE(definition);
  const auto& ps = definition->parameters;
  ASSERT_EQ(ps.size(), 8u);  // the nameless one is dropped, "Str" kept once

  const CParameterInfo& dec = ps.at("Dec");
  // Dec lists an unknown element, then DECIMAL, then an empty hex. It stays decimal, so the later
  // hex does not replace the format already chosen.
  EXPECT_EQ(dec.dataFormat, DataFormat::kDecimal);
  EXPECT_EQ(dec.defaultValue, "5");
  EXPECT_TRUE(dec.HasLimits());
  EXPECT_EQ(dec.minimum, -2);
  EXPECT_EQ(dec.maximum, 9);

  const CParameterInfo& en = ps.at("Enum");  // the later presentation wins
  // Enum's elements 4, " 2 " and 7 are read with the blanks trimmed. The minimum and maximum
  // become the enumeration's smallest and largest values, 2 and 7, replacing the 0..100 range.
  EXPECT_EQ(en.minimum, 2);
  EXPECT_EQ(en.maximum, 7);
  EXPECT_EQ(en.enumValues, (std::set<int64_t>{2, 4, 7}));
  EXPECT_TRUE(dec.enumValues.empty());
  const CParameterInfo& range = ps.at("RangeAfterEnum");
  EXPECT_TRUE(range.enumValues.empty()) << "a later range replaces the enumeration";
  EXPECT_EQ(range.maximum, 9);

  // An empty enumeration leaves minimum 99999 above maximum 0, and HasLimits reports that pair as
  // having no limits.
  const CParameterInfo& empty = ps.at("EmptyEnum");
  EXPECT_EQ(empty.minimum, 99999);
  EXPECT_EQ(empty.maximum, 0);
  EXPECT_FALSE(empty.HasLimits());

  EXPECT_EQ(ps.at("Hex").dataFormat, DataFormat::kHex);
  EXPECT_EQ(ps.at("Hex").maxLength, 8u);
  // With the presentation element in the wrong case, HexWrongCase keeps maxLength 0.
  EXPECT_EQ(ps.at("HexWrongCase").maxLength, 0u);

  // The second Str replaces the first entirely: its default "last" wins, and the first one's
  // dependency on Dec is gone with it.
  EXPECT_EQ(ps.at("Str").dataFormat, DataFormat::kString);
  EXPECT_EQ(ps.at("Str").defaultValue, "last");
  EXPECT_TRUE(ps.at("Str").dependencyName.empty());
  // NoValues names a dependency but gives its value only as Equals. No value is recognised, so no
  // dependency is recorded at all.
  EXPECT_TRUE(ps.at("NoValues").dependencyName.empty());
  EXPECT_EQ(Logged("CTRVParameterDefinition::ParseDefinition2 - Adding parameter: 'Enum'."), 1);

  const auto withDependency = Parse(
      "<parameter><symbolicName>S</symbolicName><dependency><symbolicName>Dec</symbolicName>"
      "<equals>1</equals><equals>2</equals></dependency></parameter>");
  // Each equals element adds one value to a set, so S depends on Dec being "1" or "2".
  const CParameterInfo& s = withDependency->parameters.at("S");
  EXPECT_EQ(s.dependencyName, "Dec");
  EXPECT_EQ(s.dependencyValues, (std::set<std::string>{"1", "2"}));
}

}  // namespace
