// Handset parameter definitions: listing by device type, parsing, and the
// value conversions between memory bytes and text.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <string>
#include <vector>

#include "common/CircularBuffer.h"
#include "handset_handler/MXKParameterDefinition.h"
#include "tests/support/pager_defs_fixture.h"

namespace {

using handset::CDeviceDefinition;
using qvn::test::DefFolderTest;
using qvn::test::PadDef;

// Fixture for the handset reader's definition files: DefFolderTest supplies the folder m_defDir,
// and each helper builds a fresh CMXKParameterDefinition, so no parser state carries from one call
// to the next.
class HandsetDefinitions : public DefFolderTest {
 protected:
  // Returns the full path so a test can compare it with what ListDefinitionFiles reports, as
  // ListingByDeviceType and LoadedFromTheListedFile do.
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = m_defDir + "/" + name;
    qvn::sim::WriteFile(path, content);
    return path;
  }
  // Sorted so the comparison does not depend on the order in which ListDefinitionFiles fills the
  // list.
  std::list<std::string> Listed() {
    std::list<std::string> paths;
    CMXKParameterDefinition().ListDefinitionFiles(paths);
    paths.sort();
    return paths;
  }
  // Yields nullptr for text that is not well-formed, as LoadFailuresAreLogged expects.
  std::unique_ptr<CDeviceDefinition> Parse(const std::string& text) {
    return CMXKParameterDefinition().ParseDefinition(text);
  }
};

// The device type must stand with a blank on each side within the first 512
// bytes of a file of at least 512 bytes.
TEST_F(HandsetDefinitions, ListingByDeviceType) {
  // The first 15 characters are "<parameter_def " with its trailing blank, so head.substr(15)
  // further down leaves only the attributes.
  const std::string head = "<parameter_def deviceType=\"Halvio Handset\" protocolVersion=\"2\">";
  // The only file expected in the listing: padded by PadDef, with the device type between blanks
  // near its start.
  const std::string listed = Write("a.def", PadDef(head + "</parameter_def>"));
  // The device type is followed directly by '>', with no blank after it, so this file is left out.
  Write("noblank.def", PadDef("<parameter_def deviceType=\"Halvio Handset\">"
                              "</parameter_def>"));
  // The 520-character comment pushes the device type past the first 512 bytes, so this file is
  // left out even though its attributes match.
  Write("late.def", "<parameter_def><!--" + std::string(520, 'x') + "--> " + head.substr(15) +
                        "</parameter_def>");
  // The 23 is the length of "<!--" (4) plus "--></parameter_def>" (19), so the file comes to
  // exactly 500 bytes, under the 512-byte minimum; the next line checks that count.
  Write("short.def", head + "<!--" + std::string(500 - head.size() - 23, 'x') +
                         "--></parameter_def>");
  ASSERT_EQ(qvn::sim::ReadFile(m_defDir + "/short.def").size(), 500u);
  // Has a blank on each side, but of a different device type, so only the type text keeps it out.
  Write("pager.def", PadDef("<parameter_def deviceType=\"57x\" >"
                            "</parameter_def>"));
  // Same content as a.def, but it is left out because of its extension.
  Write("other.txt", PadDef(head + "</parameter_def>"));
  EXPECT_EQ(Listed(), std::list<std::string>{listed});
}

// Each failing load or parse returns nullptr and writes one distinct log line: a missing file, a
// file that is not well-formed, and text that is not well-formed.
TEST_F(HandsetDefinitions, LoadFailuresAreLogged) {
  CMXKParameterDefinition parser;
  EXPECT_EQ(parser.LoadDefinition(m_defDir + "/missing.def"), nullptr);
  EXPECT_EQ(Logged("file not found!"), 1);
  EXPECT_EQ(parser.LoadDefinition(Write("bad.def", "<parameter_def")), nullptr);
  EXPECT_EQ(Logged("Error in parsing parameter definition"), 1);
  EXPECT_EQ(parser.ParseDefinition("not xml <"), nullptr);
  EXPECT_EQ(Logged("Error parsing parameter definition!"), 1);

  // A well-formed file whose root is not parameter_def still gives a definition, but an empty one:
  // no parameters and no version, even though parameterVersion is present.
  auto wrongRoot = parser.LoadDefinition(Write("root.def", "<definitions protocolVersion=\"2\" "
                                                           "parameterVersion=\"1.2\"/>"));
  ASSERT_NE(wrongRoot, nullptr);
  EXPECT_TRUE(wrongRoot->parameters.empty());
  EXPECT_EQ(wrongRoot->parameterVersion, "");
  EXPECT_EQ(Logged("Invalid definition file format"), 1);
}

TEST_F(HandsetDefinitions, ParameterVersions) {
  // Each row pairs root attributes with the version the reader keeps: only major.minor ("2.10.3"
  // gives "2.10"); nothing at all unless protocolVersion is present and non-empty; "1." for a
  // version without a minor number; empty when parameterVersion is missing.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"protocolVersion=\"2\" parameterVersion=\"2.10.3\"", "2.10"},
      {"parameterVersion=\"2.10.3\"", ""},
      {"protocolVersion=\"\" parameterVersion=\"2.10.3\"", ""},
      {"protocolVersion=\"2\" parameterVersion=\"1\"", "1."},
      {"protocolVersion=\"2\"", ""},
  };
  for (const auto& [attributes, version] : table) {
    // A self-closing root with no deviceType is enough to parse.
    auto definition = Parse("<parameter_def " + attributes + "/>");
    ASSERT_NE(definition, nullptr) << attributes;
    EXPECT_EQ(definition->parameterVersion, version) << attributes;
  }
}

// Covers the reader's edge cases at once: address and length in comments read as hex, upper-case
// element names, a blank before the colon, a key without value, an unknown key, an enumeration
// after a decimal range, an empty enumeration, several format elements, a parameter without a
// name, and a name repeated outside the group.
const char* const kDefinition = R"(<parameter_def deviceType="Halvio Handset" protocolVersion="2" parameterVersion="1.4">
  <deviceInformation><hardwareIdType>x</hardwareIdType></deviceInformation>
  <group><parameters>
    <parameter>
      <symbolicName>Volume</symbolicName>
      <!-- memoryAddress:1F -->
      <!--memoryLength:2-->
      <dataFormat><decimal defaultValue="5"><decimalPresentation minValue="-1" maxValue="10"/></decimal></dataFormat>
    </parameter>
    <parameter>
      <SYMBOLICNAME>Mode</SYMBOLICNAME>
      <!-- memoryAddress :20 -->
      <!-- memoryLength -->
      <!-- unknownKey:3 -->
      <dataFormat><Decimal defaultValue="1">
        <decimalPresentation minValue="0" maxValue="3"/>
        <enumPresentation><element>4</element><element> 2 </element><element>7</element></enumPresentation>
      </Decimal></dataFormat>
    </parameter>
    <parameter>
      <symbolicName>NoElements</symbolicName>
      <dataFormat><decimal><enumPresentation/></decimal></dataFormat>
    </parameter>
    <parameter>
      <symbolicName>Plain</symbolicName>
      <dataFormat><decimal/></dataFormat>
    </parameter>
    <parameter>
      <symbolicName>Name</symbolicName>
      <!--memoryAddress:100--><!--memoryLength:8-->
      <dataFormat><comment/><string defaultValue="Hi"/><hex defaultValue="00"/></dataFormat>
    </parameter>
    <parameter><dataFormat><hex/></dataFormat></parameter>
  </parameters></group>
  <parameter>
    <symbolicName>Name</symbolicName>
    <!--memoryAddress:200--><!--memoryLength:4-->
    <dataFormat><hex defaultValue="AB"/></dataFormat>
  </parameter>
</parameter_def>)";

// The names come back sorted and each only once, the nameless hex parameter being dropped; "Name"
// stands for the second of its two parameters.
TEST_F(HandsetDefinitions, ParsingParameters) {
  auto definition = Parse(kDefinition);
  ASSERT_NE(definition, nullptr);
  EXPECT_EQ(definition->parameterVersion, "1.4");
  EXPECT_EQ(Logged("Parameter Definition (v2); ParameterVersion: 1.4"), 1);
  std::vector<std::string> names;
  for (const auto& entry : definition->parameters) names.push_back(entry.first);
  EXPECT_EQ(names, (std::vector<std::string>{"Mode", "Name", "NoElements", "Plain", "Volume"}));

  const CMXKParameterInfo& volume = definition->parameters.at("Volume");
  // "1F" in the comment is read as hex, giving 31.
  EXPECT_EQ(volume.memoryAddress, 0x1Fu);
  EXPECT_EQ(volume.memoryLength, 2u);
  EXPECT_EQ(volume.dataFormat, DataFormat::kDecimal);
  EXPECT_EQ(volume.defaultValue, "5");
  EXPECT_EQ(volume.minimum, -1);
  EXPECT_EQ(volume.maximum, 10);
  EXPECT_TRUE(volume.HasLimits());

  // "memoryAddress :20" leaves the address at 0 and "memoryLength" without a value leaves the
  // length at 0; the enumeration elements 4, " 2 " and 7 replace the 0..3 range, giving 2..7, the
  // blanks around 2 being ignored.
  const CMXKParameterInfo& mode = definition->parameters.at("Mode");
  EXPECT_EQ(mode.memoryAddress, 0u) << "a blank before the colon sets nothing";
  EXPECT_EQ(mode.memoryLength, 0u);
  EXPECT_EQ(mode.minimum, 2) << "the later presentation decides";
  EXPECT_EQ(mode.maximum, 7);

  // An empty enumeration leaves the starting values 99999 and 0, and HasLimits is false because
  // the minimum is above the maximum; Plain, with no presentation at all, has no limits either.
  const CMXKParameterInfo& none = definition->parameters.at("NoElements");
  EXPECT_EQ(none.minimum, 99999);
  EXPECT_EQ(none.maximum, 0);
  EXPECT_FALSE(none.HasLimits()) << "99999..0 is no range";
  EXPECT_FALSE(definition->parameters.at("Plain").HasLimits());

  const CMXKParameterInfo& name = definition->parameters.at("Name");
  EXPECT_EQ(name.memoryAddress, 0x200u) << "the later parameter of a name is kept";
  EXPECT_EQ(name.memoryLength, 4u);
  EXPECT_EQ(name.dataFormat, DataFormat::kHex);
  EXPECT_EQ(name.defaultValue, "AB");
}

// One text read by both readers: the handset takes only address and length
// from comments (each with its value), reads a missing limit as 0 and shows a
// version without minor number as "3."; the rest is read alike.
TEST_F(HandsetDefinitions, SameTextInThePagerAndTheHandsetDialect) {
  // A second "memoryAddress" comment without a value, then keys only the pager reads, then a
  // missing minValue and an all-negative enumeration, one per row below.
  const std::string text = R"(<parameter_def protocolVersion="2" parameterVersion="3">
    <parameter><symbolicName>P</symbolicName>
      <!--memoryAddress:10--><!--memoryLength:2--><!--memoryAddress-->
      <!--reversedByteOrder--><!--bitRange:2:3--><!--_57xBeepCode:1--><!--_fillStringsWithFF-->
      <dataFormat><decimal defaultValue="1"><decimalPresentation maxValue="9"/></decimal></dataFormat>
    </parameter>
    <parameter><symbolicName>E</symbolicName><!--memoryAddress:20--><!--memoryLength:1-->
      <dataFormat><decimal defaultValue="-1"><enumPresentation>
        <element>-3</element><element>-1</element></enumPresentation></decimal></dataFormat>
    </parameter>
  </parameter_def>)";
  // CTRVParameterDefinition is the pager reader and CMXKParameterDefinition the handset reader;
  // both parse the same text.
  const auto pager = CTRVParameterDefinition().ParseDefinition(text);
  const auto handset = CMXKParameterDefinition().ParseDefinition(text);
  ASSERT_TRUE(pager && handset);
  const CParameterInfo& p = pager->parameters.at("P");
  const CParameterInfo& h = handset->parameters.at("P");
  const CParameterInfo& pe = pager->parameters.at("E");
  const CParameterInfo& he = handset->parameters.at("E");
  // Formats the limits as "min..max" for the enumeration row.
  auto limits = [](const CParameterInfo& info) {
    return std::to_string(info.minimum) + ".." + std::to_string(info.maximum);
  };
  struct Row {
    const char* what;
    std::string pager, handset;
  };
  // Turns both numbers and bools into text ("1" or "0"), so every row compares plain strings.
  auto n = [](auto value) { return std::to_string(value); };
  const std::vector<Row> table = {
      {"version", pager->parameterVersion, handset->parameterVersion},
      {"address (a key without value)", n(p.memoryAddress), n(h.memoryAddress)},
      {"length", n(p.memoryLength), n(h.memoryLength)},
      {"reversed", n(p.reversedByteOrder), n(h.reversedByteOrder)},
      {"mask", n(p.bitMask), n(h.bitMask)},
      {"beep code", n(p.beepCode), n(h.beepCode)},
      {"fill with 0xFF", n(p.fillStringsWithFF), n(h.fillStringsWithFF)},
      {"minimum set", n(p.hasMinimum), n(h.hasMinimum)},
      {"limits", n(p.HasLimits()), n(h.HasLimits())},
      {"maximum", n(p.maximum), n(h.maximum)},
      {"format and default", n(static_cast<uint32_t>(p.dataFormat)) + p.defaultValue,
       n(static_cast<uint32_t>(h.dataFormat)) + h.defaultValue},
      {"enumeration limits", limits(pe), limits(he)},
  };
  // Pager versus handset: the pager's value-less memoryAddress resets the address to 0, while the
  // handset keeps 0x10 = 16. The pager turns bitRange:2:3 into mask 28 (binary 11100), a field the
  // handset leaves at 0. The handset reads the missing minValue as a minimum of 0 and counts it as
  // set, so it has limits 0..9 where the pager has none. The "11" joins format number and default
  // text.
  const std::vector<Row> expected = {
      {"version", "3.0", "3."},
      {"address (a key without value)", "0", "16"},
      {"length", "2", "2"},
      {"reversed", "1", "0"},
      {"mask", "28", "0"},
      {"beep code", "1", "0"},
      {"fill with 0xFF", "1", "0"},
      {"minimum set", "0", "1"},
      {"limits", "0", "1"},
      {"maximum", "9", "9"},
      {"format and default", "11", "11"},
      // The handset scans the elements from 99999 and 0.
      {"enumeration limits", "-3..-1", "-3..0"},
  };
  // Checked first so a row missing from either table fails here instead of indexing past the
  // shorter one.
  ASSERT_EQ(table.size(), expected.size());
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].pager, expected[i].pager) << table[i].what;
    EXPECT_EQ(table[i].handset, expected[i].handset) << table[i].what;
  }
}

// kDefinition alone is shorter than 512 bytes; PadDef pads it so the listing takes it, and loading
// it gives the same five named parameters as ParsingParameters.
TEST_F(HandsetDefinitions, LoadedFromTheListedFile) {
  const std::string path = Write("handset.def", PadDef(kDefinition));
  std::list<std::string> paths;
  CMXKParameterDefinition parser;
  parser.ListDefinitionFiles(paths);
  ASSERT_EQ(paths, std::list<std::string>{path});
  auto definition = parser.LoadDefinition(path);
  ASSERT_NE(definition, nullptr);
  EXPECT_EQ(definition->parameters.size(), 5u);
}

// Builds a parameter without a file, for the encoding tests; the name defaults to "P", which the
// Latin-1 test's log lines quote.
CMXKParameterInfo Parameter(MXKDataFormat format, uint32_t length, const char* name = "P") {
  CMXKParameterInfo info;
  info.symbolicName = name;
  info.dataFormat = format;
  info.memoryLength = length;
  info.textEncoding = handset::kHandsetTextEncoding;  // as the handset's reader sets it
  return info;
}

// Flattens a buffer into a byte vector for comparison, reading a local copy so the caller's buffer
// is left as it was.
std::vector<uint8_t> Bytes(const CCircularBuffer& buffer) {
  CCircularBuffer copy(buffer);
  return std::vector<uint8_t>(copy.GetData(), copy.GetData() + copy.GetLength());
}

// In the tables of refused values, bytes and decoded stay empty.
struct EncodeCase {
  MXKDataFormat format;
  uint32_t length;
  std::string text;
  std::vector<uint8_t> bytes;
  std::string decoded;  // the text the bytes decode to
};

// Decimals are stored low byte first (4660 = 0x1234 gives 34 12); a decimal of length 0 encodes
// "0" as no bytes and reads back "0". Hex is padded on the left to whole bytes ("ABC" becomes 0A
// BC) and reads back in upper case. Strings are padded with NUL up to their length, and a string
// that fills its memory exactly gets no terminator.
TEST(HandsetValues, EncodeAndDecode) {
  const std::vector<EncodeCase> table = {
      {DataFormat::kDecimal, 1, "255", {0xFF}, "255"},
      {DataFormat::kDecimal, 2, "4660", {0x34, 0x12}, "4660"},
      {DataFormat::kDecimal, 4, "4294967295", {0xFF, 0xFF, 0xFF, 0xFF}, "4294967295"},
      {DataFormat::kDecimal, 0, "0", {}, "0"},
      {DataFormat::kHex, 2, "ABC", {0x0A, 0xBC}, "0ABC"},
      {DataFormat::kHex, 2, "a1b2", {0xA1, 0xB2}, "A1B2"},
      {DataFormat::kString, 4, "ab", {'a', 'b', 0, 0}, "ab"},
      {DataFormat::kString, 3, "abc", {'a', 'b', 'c'}, "abc"},  // fills its memory
  };
  for (const EncodeCase& c : table) {
    SCOPED_TRACE(std::to_string(static_cast<uint32_t>(c.format)) + " " + c.text);
    const CMXKParameterInfo p = Parameter(c.format, c.length);
    CCircularBuffer bytes;
    // Encodes and then decodes the same buffer, so each row is also a round trip.
    EXPECT_TRUE(CMXKParameterDefinition::EncodeValue(p, c.text, bytes));
    EXPECT_EQ(Bytes(bytes), c.bytes);
    EXPECT_EQ(CMXKParameterDefinition::DecodeValue(p, bytes), c.decoded);
  }
}

// The values a handset cannot hold as written are refused, never stored as
// something else: a later read would show the management service another value.
TEST_F(HandsetDefinitions, ValuesThatCannotBeEncodedAreRefused) {
  // One parameter for each kind of check: a decimal range, an enumeration, a two-byte hex value
  // and a range with negative values.
  auto definition = Parse(R"(<parameter_def protocolVersion="2" parameterVersion="1.0">
    <parameter><symbolicName>Volume</symbolicName><!--memoryAddress:0--><!--memoryLength:1-->
      <dataFormat><decimal defaultValue="5"><decimalPresentation minValue="0" maxValue="10"/></decimal></dataFormat></parameter>
    <parameter><symbolicName>Mode</symbolicName><!--memoryAddress:1--><!--memoryLength:1-->
      <dataFormat><decimal defaultValue="1"><enumPresentation><element>1</element><element>3</element></enumPresentation></decimal></dataFormat></parameter>
    <parameter><symbolicName>Key</symbolicName><!--memoryAddress:2--><!--memoryLength:2-->
      <dataFormat><hex defaultValue="0000"/></dataFormat></parameter>
    <parameter><symbolicName>Offset</symbolicName><!--memoryAddress:4--><!--memoryLength:1-->
      <dataFormat><decimal defaultValue="0"><decimalPresentation minValue="-5" maxValue="5"/></decimal></dataFormat></parameter>
  </parameter_def>)");
  ASSERT_NE(definition, nullptr);
  const auto& ps = definition->parameters;
  struct Case {
    const char* name;
    const char* text;
  };
  // 4294967303 is 2^32 + 7 and would become 7 if cut to 32 bits. Mode's 2 lies between 1 and 3 but
  // is not one of the elements. For Key, "123456" is three bytes, too many for two, and "AB" is a
  // single byte, too few.
  const std::vector<Case> refused = {
      {"Volume", "11"}, {"Volume", "-1"}, {"Volume", "abc"}, {"Volume", "4294967303"},
      {"Mode", "4"},    {"Mode", "0"},    {"Mode", "2"},     {"Key", "ZZZZ"},
      {"Key", "-1"},    {"Key", "123456"}, {"Offset", "-6"},  {"Key", "AB"},
  };
  for (const Case& c : refused) {
    // The buffer starts with one byte, so the IsEmpty check below shows that a refusal also clears
    // what the buffer held.
    CCircularBuffer bytes(reinterpret_cast<const uint8_t*>("x"), 1);
    EXPECT_FALSE(CMXKParameterDefinition::EncodeValue(ps.at(c.name), c.text, bytes))
        << c.name << "=" << c.text;
    EXPECT_TRUE(bytes.IsEmpty()) << c.name << "=" << c.text;
  }
  // -5 in one byte is stored in two's complement, 256 - 5 = 251 = 0xFB; "ABC" is accepted because
  // padding makes it exactly two bytes.
  const std::vector<std::pair<Case, std::vector<uint8_t>>> accepted = {
      {{"Volume", "10"}, {10}}, {{"Mode", "3"}, {3}}, {{"Key", "ABC"}, {0x0A, 0xBC}},
      {{"Offset", "-5"}, {0xFB}},
  };
  for (const auto& [c, expected] : accepted) {
    CCircularBuffer bytes;
    EXPECT_TRUE(CMXKParameterDefinition::EncodeValue(ps.at(c.name), c.text, bytes))
        << c.name << "=" << c.text;
    EXPECT_EQ(Bytes(bytes), expected) << c.name << "=" << c.text;
  }
  // Each refusal reason writes its own error line, naming the value and the parameter.
  EXPECT_EQ(LoggedError("Value 11 for Volume is outside its limits (0..10)"), 1);
  EXPECT_EQ(LoggedError("Value 2 for Mode is not one of its enumerated values"), 1);
  EXPECT_EQ(LoggedError("Value 'ZZZZ' for Key is not a hexadecimal number"), 1);
  EXPECT_EQ(LoggedError("Value 'AB' for Key is 1 bytes long, less than its memory length (2 bytes)"), 1);
}

// A length from the file that reaches past the 1024-byte memory would make
// every reset and full write encode that many bytes.
TEST_F(HandsetDefinitions, ParametersOutsideTheMemoryAreLeftOutWhenRead) {
  // 0x3FF + 2 ends at 0x401, past the 1024 = 0x400 bytes; 0xFFFFFFFF + 2 wraps to 1 in 32 bits, so
  // only a check that allows for the wrap catches it. Last ends at exactly 0x400 and is kept.
  const std::string path = Write("big.def", PadDef(R"(<parameter_def deviceType="Halvio Handset" protocolVersion="2" parameterVersion="1.0">
    <parameter><symbolicName>Huge</symbolicName><!--memoryAddress:0--><!--memoryLength:1000000000-->
      <dataFormat><hex/></dataFormat></parameter>
    <parameter><symbolicName>PastEnd</symbolicName><!--memoryAddress:3FF--><!--memoryLength:2-->
      <dataFormat><hex/></dataFormat></parameter>
    <parameter><symbolicName>Wrapping</symbolicName><!--memoryAddress:FFFFFFFF--><!--memoryLength:2-->
      <dataFormat><hex/></dataFormat></parameter>
    <parameter><symbolicName>Last</symbolicName><!--memoryAddress:3FE--><!--memoryLength:2-->
      <dataFormat><hex/></dataFormat></parameter>
  </parameter_def>)"));
  auto definition = CMXKParameterDefinition().LoadDefinition(path);
  ASSERT_NE(definition, nullptr);
  std::vector<std::string> names;
  for (const auto& entry : definition->parameters) names.push_back(entry.first);
  // The three parameters that do not fit are dropped from the map, each with its own error line.
  EXPECT_EQ(names, std::vector<std::string>{"Last"});
  EXPECT_EQ(LoggedError("Parameter definition '" + path + "': parameter 'Huge' at 0x0 "
                        "(1000000000 bytes) lies outside the 1024-byte parameter memory"),
            1)
      << AllLog();
  EXPECT_EQ(LoggedError("parameter 'PastEnd' at 0x3ff (2 bytes) lies outside"), 1);
  EXPECT_EQ(LoggedError("parameter 'Wrapping'"), 1);

  // A parameter made some other way is not encoded past the memory either.
  CCircularBuffer bytes;
  // EncodeValue checks the memory bounds on its own, so a parameter built outside the reader is
  // refused too.
  EXPECT_FALSE(CMXKParameterDefinition::EncodeValue(Parameter(DataFormat::kHex, 1000000000), "", bytes));
  EXPECT_TRUE(bytes.IsEmpty());
}

TEST(HandsetValues, ValuesTheBytesCannotHoldAreRefused) {
  // 300 exceeds the 255 one byte holds; a length of 0 holds no non-zero decimal; "A1B2C3" is three
  // bytes for two. Format number 3 is refused whatever the text, even when it is empty.
  const std::vector<EncodeCase> table = {
      {DataFormat::kDecimal, 1, "300", {}, ""},
      {DataFormat::kDecimal, 0, "7", {}, ""},
      {DataFormat::kHex, 2, "A1B2C3", {}, ""},
      // No format at all: it was written as zero bytes and called written.
      {static_cast<MXKDataFormat>(3), 2, "", {}, ""},
      {static_cast<MXKDataFormat>(3), 2, "0102", {}, ""},
  };
  for (const EncodeCase& c : table) {
    CCircularBuffer bytes;
    EXPECT_FALSE(CMXKParameterDefinition::EncodeValue(Parameter(c.format, c.length), c.text, bytes))
        << static_cast<uint32_t>(c.format) << " " << c.text;
  }
}

// Decoding stops at the first NUL and ignores the bytes after it.
TEST(HandsetValues, StringsEndAtTheirFirstNulByte) {
  const uint8_t raw[] = {'H', 'i', 0, 'x', 'y'};
  const CCircularBuffer bytes(raw, sizeof raw);
  EXPECT_EQ(CMXKParameterDefinition::DecodeValue(Parameter(DataFormat::kString, 5), bytes), "Hi");
}

// The handset holds its strings in Latin-1, one byte per character: whatever
// its memory holds reads as well-formed UTF-8, and a text it cannot hold is
// refused rather than cut inside a character or stored as other bytes.
TEST_F(HandsetDefinitions, StringsAreLatin1BothWays) {
  struct ReadCase {
    std::vector<uint8_t> bytes;
    std::string text;
  };
  // Each byte from 0x80 up decodes to a two-byte UTF-8 sequence, so even leftover bytes of a
  // multi-byte sequence read back as valid UTF-8.
  const std::vector<ReadCase> reads = {
      {{0xE9, 0xE9, 0xE9, 0xE9}, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
      {{'a', 'b', 0xE2, 0x82}, "ab\xC3\xA2\xC2\x82"},  // half a UTF-8 character stored earlier
      {{'A', 0xFF, 0x80, 0}, "A\xC3\xBF\xC2\x80"},
  };
  for (const ReadCase& c : reads) {
    const std::string text = CMXKParameterDefinition::DecodeValue(
        Parameter(DataFormat::kString, 4), CCircularBuffer(c.bytes.data(), static_cast<int>(c.bytes.size())));
    EXPECT_EQ(text, c.text);
  }

  struct WriteCase {
    std::string text;
    std::vector<uint8_t> bytes;  // empty: refused
  };
  // The length check counts Latin-1 bytes: "ab" plus two two-byte sequences is six UTF-8 bytes but
  // four Latin-1 bytes and fits; a third sequence makes five, which is refused whole. A three-byte
  // sequence outside Latin-1 and a cut-off sequence are both refused, which gives two "cannot
  // store" lines.
  const std::vector<WriteCase> writes = {
      {"\xC3\xA9" "a", {0xE9, 'a', 0, 0}},
      {"\xC3\xBF\xC3\xA9\xC2\xA0x", {0xFF, 0xE9, 0xA0, 'x'}},
      {"ab\xC3\xA9\xC3\xA9", {'a', 'b', 0xE9, 0xE9}},        // two bytes of UTF-8, one of Latin-1
      {"ab\xC3\xA9\xC3\xA9\xC3\xA9", {}},                    // one character too many is not cut
      {"ab\xE2\x82\xAC", {}},                                   // the euro sign is not Latin-1
      {"ab\xC3", {}},                                            // not UTF-8
  };
  for (const WriteCase& c : writes) {
    CCircularBuffer bytes;
    // Encoding succeeds exactly when the row expects bytes, and a refused text leaves the buffer
    // empty.
    EXPECT_EQ(CMXKParameterDefinition::EncodeValue(Parameter(DataFormat::kString, 4), c.text, bytes),
              !c.bytes.empty())
        << c.text;
    EXPECT_EQ(Bytes(bytes), c.bytes) << c.text;
  }
  EXPECT_EQ(LoggedError("Value for P holds a character its device cannot store"), 2) << AllLog();
  EXPECT_EQ(LoggedError("Value for P is 5 bytes long, longer than its memory length (4 bytes)"), 1) << AllLog();
}

// A default value the parameter's own limits exclude (a missing maximum reads
// as 0) is named when the file is read: a reset would leave it out.
TEST_F(HandsetDefinitions, DefaultsTheLimitsExcludeAreNamedWhenRead) {
  // Level's minimum of 0 and the maximum read as 0 give 0..0, which excludes its default of 3;
  // Wide's "ABCD" needs two bytes in a one-byte parameter; Fine's 3 lies within 0..5.
  const std::string path = Write("level.def", PadDef(R"(<parameter_def deviceType="Halvio Handset" protocolVersion="2" parameterVersion="1.0">
    <parameter><symbolicName>Level</symbolicName><!--memoryAddress:0--><!--memoryLength:1-->
      <dataFormat><decimal defaultValue="3"><decimalPresentation minValue="0"/></decimal></dataFormat></parameter>
    <parameter><symbolicName>Fine</symbolicName><!--memoryAddress:1--><!--memoryLength:1-->
      <dataFormat><decimal defaultValue="3"><decimalPresentation minValue="0" maxValue="5"/></decimal></dataFormat></parameter>
    <parameter><symbolicName>Wide</symbolicName><!--memoryAddress:2--><!--memoryLength:1-->
      <dataFormat><hex defaultValue="ABCD"/></dataFormat></parameter>
  </parameter_def>)"));
  auto definition = CMXKParameterDefinition().LoadDefinition(path);
  ASSERT_NE(definition, nullptr);
  // A parameter named for its default is kept in the map, unlike the ones outside the memory.
  EXPECT_EQ(definition->parameters.size(), 3u) << "named, not left out";
  EXPECT_EQ(LoggedError("Parameter definition '" + path + "': parameter 'Level' cannot hold its "
                        "default value '3'"),
            1)
      << AllLog();
  EXPECT_EQ(LoggedError("parameter 'Wide' cannot hold its default value 'ABCD'"), 1);
  EXPECT_EQ(LoggedError("parameter 'Fine'"), 0);
}

// Limits are read as wide as the parameter's bytes allow, not cut to 32-bit
// signed: four bytes hold 0..4294967295 and read and write FF FF FF FF whole.
// A limit the bytes cannot hold is named when the file is read, as a default
// is; the parameter stays, and a value it cannot hold is refused when written.
TEST_F(HandsetDefinitions, LimitsAsWideAsTheBytesAndOnesTheyCannotHoldNamedWhenRead) {
  // The rows check each limit on its own against the bytes: one byte accepts Level's -5 and 200
  // but not 300 (High), -200 (Low) or the element 256 (Steps), and four bytes take 4294967295 but
  // not 4294967296 = 2^32 (Huge).
  const std::string path = Write("wide.def", PadDef(R"(<parameter_def deviceType="Halvio Handset" protocolVersion="2" parameterVersion="1.0">
    <parameter><symbolicName>Count</symbolicName><!--memoryAddress:0--><!--memoryLength:4-->
      <dataFormat><decimal defaultValue="0"><decimalPresentation minValue="0" maxValue="4294967295"/></decimal></dataFormat></parameter>
    <parameter><symbolicName>Level</symbolicName><!--memoryAddress:4--><!--memoryLength:1-->
      <dataFormat><decimal defaultValue="0"><decimalPresentation minValue="-5" maxValue="200"/></decimal></dataFormat></parameter>
    <parameter><symbolicName>High</symbolicName><!--memoryAddress:5--><!--memoryLength:1-->
      <dataFormat><decimal defaultValue="0"><decimalPresentation minValue="0" maxValue="300"/></decimal></dataFormat></parameter>
    <parameter><symbolicName>Low</symbolicName><!--memoryAddress:6--><!--memoryLength:1-->
      <dataFormat><decimal defaultValue="0"><decimalPresentation minValue="-200" maxValue="10"/></decimal></dataFormat></parameter>
    <parameter><symbolicName>Steps</symbolicName><!--memoryAddress:7--><!--memoryLength:1-->
      <dataFormat><decimal defaultValue="1"><enumPresentation><element>1</element><element>256</element></enumPresentation></decimal></dataFormat></parameter>
    <parameter><symbolicName>Huge</symbolicName><!--memoryAddress:8--><!--memoryLength:4-->
      <dataFormat><decimal defaultValue="0"><decimalPresentation minValue="0" maxValue="4294967296"/></decimal></dataFormat></parameter>
  </parameter_def>)"));
  auto definition = CMXKParameterDefinition().LoadDefinition(path);
  ASSERT_NE(definition, nullptr);
  EXPECT_EQ(definition->parameters.size(), 6u) << "named, not left out";
  const std::string prefix = "Parameter definition '" + path + "': parameter ";
  EXPECT_EQ(LoggedError(prefix + "'High' cannot hold its limit 300 (limits 0..300, 1 bytes)"), 1)
      << AllLog();
  EXPECT_EQ(LoggedError(prefix + "'Low' cannot hold its limit -200"), 1);
  EXPECT_EQ(LoggedError(prefix + "'Steps' cannot hold its limit 256"), 1);
  EXPECT_EQ(LoggedError(prefix + "'Huge' cannot hold its limit 4294967296"), 1);
  // Four limit errors in all: none for Count and none for Level.
  EXPECT_EQ(LoggedError("cannot hold its limit"), 4);
  EXPECT_EQ(LoggedError("'Count'"), 0);
  EXPECT_EQ(LoggedError("'Level'"), 0);

  const CMXKParameterInfo& count = definition->parameters.at("Count");
  // The maximum is held as a 64-bit value, so 4294967295 stays whole and does not become -1.
  EXPECT_EQ(count.maximum, INT64_C(4294967295));
  const uint8_t ones[] = {0xFF, 0xFF, 0xFF, 0xFF};
  // Four 0xFF bytes decode as unsigned, giving 4294967295, which lies within Count's own limits.
  const std::string read = CMXKParameterDefinition::DecodeValue(count, CCircularBuffer(ones, 4));
  EXPECT_EQ(read, "4294967295");
  EXPECT_FALSE(count.IsOutOfRange(read)) << "would be reported as the default";
  CCircularBuffer bytes;
  // Encoding writes the same four 0xFF bytes back.
  ASSERT_TRUE(CMXKParameterDefinition::EncodeValue(count, "4294967295", bytes));
  EXPECT_EQ(Bytes(bytes), std::vector<uint8_t>(ones, ones + 4));

  // What the named parameters can hold is still written; what they cannot is refused.
  const CMXKParameterInfo& high = definition->parameters.at("High");
  // High's 255 fits its byte and is written even though its limit of 300 was named; 300 itself is
  // refused.
  EXPECT_TRUE(CMXKParameterDefinition::EncodeValue(high, "255", bytes));
  EXPECT_FALSE(CMXKParameterDefinition::EncodeValue(high, "300", bytes));
}

TEST_F(HandsetDefinitions, DecimalOfFiveBytesIsRefusedBothWays) {
  // Five bytes is more than the decimal conversions take.
  const CMXKParameterInfo p = Parameter(DataFormat::kDecimal, 5, "Big");
  CCircularBuffer encoded;
  // Encoding is refused and leaves the buffer empty.
  EXPECT_FALSE(CMXKParameterDefinition::EncodeValue(p, "1", encoded));
  EXPECT_TRUE(encoded.IsEmpty());
  const uint8_t raw[5] = {1, 2, 3, 4, 5};
  // Decoding five bytes gives an empty string, and each direction writes the same error line, two
  // in all.
  EXPECT_EQ(CMXKParameterDefinition::DecodeValue(p, CCircularBuffer(raw, 5)), "");
  EXPECT_EQ(LoggedError("Decimal value for Big has too many bytes (5)"), 2);
}

}  // namespace
