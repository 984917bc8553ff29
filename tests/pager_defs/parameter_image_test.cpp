// A pager's parameter image against the sample 57x definition: values
// written into an image, the beep-code area, values read back out of an
// image and the image of default values.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "device_shared/ParameterDefinition.h"
#include "pager_handler/ParameterImage.h"
#include "tests/support/pager_defs_fixture.h"

namespace {

using Values = std::map<std::string, std::string>;
using Patch = std::pair<size_t, std::string>;

// Builds a byte string from ints, casting each to char so values from 0x80 to 0xFF become the same
// raw bytes. This lets expected images be written as byte lists such as B({0x2C, 0x01}).
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// Takes the image by value and returns a copy. For each patch, it overwrites as many bytes as the
// patch holds, starting at the patch's offset. The length stays the same as long as every patch
// ends inside the image. Patches apply in order, so a later one wins where two overlap.
std::string Patched(std::string image, const std::vector<Patch>& patches) {
  for (const Patch& p : patches) image.replace(p.first, p.second.size(), p.second);
  return image;
}

// The sample pager's image with every parameter at its default value.
std::string DefaultPagerImage() {
  // Starts from 256 zero bytes. Any parameter left unpatched here, such as the ones the cases
  // place at 0x14 and 0x40, reads as zeros. The table at 0x80 holds each code's last byte offset
  // within the area at 0x90. Code 0 spans 0..0 (11), code 1 spans 1..2 (2222), code 2 spans 3..5
  // (333333) and code 3 spans 6..6 (44), matching defaultCodes in the decode test.
  return Patched(std::string(256, '\0'),
                 {{0x10, B({0x0C})},  // Volume 3 in bits 2..4, Vibrate off
                  {0x12, B({60, 0})},
                  {0x20, std::string(16, '\xFF')},
                  {0x30, "Hello"},
                  {0x80, B({0x00, 0x02, 0x05, 0x06})},
                  {0x90, B({0x11, 0x22, 0x22, 0x33, 0x33, 0x33, 0x44})}});
}

class ParameterImage : public qvn::test::DefFolderTest {
 protected:
  // Parses the sample definition from the test data folder. An ASSERT failing in SetUp stops the
  // test before its body runs, so every test can dereference m_definition and rely on the 12
  // parameters its cases name.
  void SetUp() override {
    DefFolderTest::SetUp();
    m_definition = m_reader.ParseDefinition(
        qvn::sim::ReadFile(std::string(QVN_TEST_DATA_DIR) + "/pager_57x.def"));
    ASSERT_TRUE(m_definition);
    ASSERT_EQ(m_definition->parameters.size(), 12u);
  }
  // Decodes the default image only for its beep codes, and the decoded values are discarded.
  // Encoding needs beep codes read from the image it rewrites: without them, a beep code write is
  // refused with the "(<0)" bound, as the "beep code of an unread image" case expects.
  BeepCodes DefaultBeep() {
    Values values;
    BeepCodes beep;
    DecodeParameterImage(*m_definition, DefaultPagerImage(), values, beep);
    return beep;
  }

  // Kept in the fixture so later tests can parse their own inline definitions with the same
  // reader.
  CTRVParameterDefinition m_reader;
  // The definition every case here shares. Cases change its write window, so each case must set
  // the window again before encoding.
  std::unique_ptr<CDeviceDefinition> m_definition;
};

// Each case encodes its values into a fresh default image. On success, the result must equal the
// default image plus exactly the listed patches.
TEST_F(ParameterImage, EncodesValuesIntoTheReadImage) {
  // A case's window defaults to 0..0x100, which covers the whole 256-byte image, so only the
  // window cases narrow it.
  struct Case {
    const char* name;
    Values values;
    bool ok;
    std::vector<Patch> patches;  // on the default image, when ok
    const char* log;             // logged once, or nullptr
    bool beepRead = true;        // the beep codes of the default image are known
    uint32_t windowStart = 0, windowLength = 0x100;
  };
  const std::vector<Case> cases = {
      {"bit range merged", {{"Volume", "5"}}, true, {{0x10, B({0x14})}}, nullptr},
      {"single bit merged", {{"Vibrate", "1"}}, true, {{0x10, B({0x8C})}}, nullptr},
      {"two merges in one byte", {{"Volume", "6"}, {"Vibrate", "1"}}, true, {{0x10, B({0x98})}},
       nullptr},
      {"two bytes little-endian", {{"RepeatTime", "300"}}, true, {{0x12, B({0x2C, 0x01})}},
       nullptr},
      {"two bytes reversed", {{"AlarmCode", "4660"}}, true, {{0x14, B({0x12, 0x34})}}, nullptr},
      {"string filled with 0x00", {{"Greeting", "Hi"}}, true,
       {{0x30, "Hi" + std::string(10, '\0')}}, nullptr},
      {"string filled with 0xFF", {{"OwnerName", "Bo"}}, true,
       {{0x20, "Bo" + std::string(14, '\xFF')}}, nullptr},
      {"hex", {{"ToneKey", "A1B2C3"}}, true, {{0x40, B({0xA1, 0xB2, 0xC3})}}, nullptr},
      {"longer beep code moves the ones after it", {{"BeepCode1", "ABCDEF"}}, true,
       {{0x80, B({0x00, 0x03, 0x06, 0x07})},
        {0x90, B({0x11, 0xAB, 0xCD, 0xEF, 0x33, 0x33, 0x33, 0x44})}},
       "It's a 57x beep code. Special handling."},
      {"emptied beep code", {{"BeepCode1", ""}}, true,
       {{0x80, B({0x00, 0x00, 0x03, 0x04})}, {0x90, B({0x11, 0x33, 0x33, 0x33, 0x44})}},
       nullptr},
      // Code 0 takes one byte at least: emptied, it would read as the first
      // byte of code 1, and code 1 as the rest.
      {"emptied beep code 0", {{"BeepCode0", ""}}, false, {},
       "Beep code BeepCode0 cannot be written"},
      // A named value that cannot be written refuses the whole write.
      {"unknown name", {{"Nope", "1"}, {"RepeatTime", "61"}}, false, {},
       "Parameter 'Nope' not found!"},
      {"beep code of an unread image", {{"BeepCode1", "AB"}}, false, {},
       "Inconsistency error. Beep code nr 1 larger than expected (<0).", false},
      {"value that cannot be encoded", {{"RepeatTime", "abc"}}, false, {}, nullptr},
      // Read back, it would be cut to its 16 bytes.
      {"beep code longer than its parameter", {{"BeepCode2", std::string(34, 'A')}}, false, {},
       "Beep code BeepCode2 is longer than its 16 bytes and cannot be written"},
      {"beep code that is not hex", {{"BeepCode2", "XYZ"}, {"Volume", "5"}}, false, {},
       "Value 'XYZ' for BeepCode2 is not a hexadecimal number"},
      // Written as 0A BC, it would read back as "0ABC".
      {"beep code with an odd number of digits", {{"BeepCode2", "ABC"}}, false, {},
       "Value 'ABC' for BeepCode2 has an odd number of hexadecimal digits"},
      // Outside the write window only what the image holds there already
      // may be named: it is no value to write.
      {"values outside the window as held", {{"RepeatTime", "60"}, {"Greeting", "Hello"},
       {"Vibrate", "0"}, {"Volume", "5"}}, true, {{0x10, B({0x14})}},
       "Parameter 'RepeatTime' lies outside the write window and holds its value already",
       true, 0x10, 1},
      {"value outside the window that differs", {{"RepeatTime", "61"}, {"Volume", "5"}}, false,
       {}, "Parameter 'RepeatTime' at 0x12 (2 bytes) lies outside the write window 0x10-0x11",
       true, 0x10, 1},
      {"bit outside the window that differs", {{"Vibrate", "1"}}, false, {},
       "Parameter 'Vibrate' at 0x10 (1 bytes) lies outside the write window 0x12-0x14", true,
       0x12, 2},
      {"beep codes outside the window as held", {{"BeepCode1", "2222"}, {"BeepCode3", "44"},
       {"Volume", "5"}}, true, {{0x10, B({0x14})}}, nullptr, true, 0, 0x80},
      {"beep code outside the window that differs", {{"BeepCode1", "2223"}}, false, {},
       "Beep code BeepCode1 cannot be written", true, 0, 0x80},
  };
  // Every step below is repeated per case, so no case inherits the image, the log or the window of
  // the one before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the log lets Logged count only this case's lines, so the expected count of one
    // stays exact.
    qvn::test::LogLines::Instance().Clear();
    std::string image = DefaultPagerImage();
    const BeepCodes beep = c.beepRead ? DefaultBeep() : BeepCodes();
    // The window is printed with an exclusive end in the expected lines: start 0x10 with length 1
    // reads "0x10-0x11", and start 0x12 with length 2 reads "0x12-0x14".
    m_definition->writeStartAddress = c.windowStart;
    m_definition->writeLength = c.windowLength;
    // Volume 5 lands in bits 2..4 as 5 << 2 = 0x14 over the default byte 0x0C. With Vibrate set as
    // well, bit 7 adds 0x80, so Volume 6 plus Vibrate gives 0x18 | 0x80 = 0x98.
    EXPECT_EQ(EncodeParameterImage(*m_definition, c.values, beep, image), c.ok);
    // A failed write is only checked for its return value and log line. What it leaves in the
    // image is not compared.
    if (c.ok) {
      EXPECT_EQ(image, Patched(DefaultPagerImage(), c.patches));
    }
    if (c.log) {
      EXPECT_EQ(Logged(c.log), 1) << AllLog();
    }
  }
}

// Writes codes into a zeroed image through a BeepCodes placed at the case's table and area
// addresses. The test checks which code numbers come back as not written, the exact bytes and the
// error line.
TEST_F(ParameterImage, BeepAreaHoldsTheCodesAndTheirEndOffsets) {
  struct Case {
    const char* name;
    size_t size;
    uint32_t table, area;
    std::vector<std::string> codes;
    std::vector<Patch> patches;  // on a zeroed image
    const char* log;
    std::vector<size_t> notWritten;
    uint64_t windowStart = 0;
  };
  // 510 hex digits make a code of 255 bytes, filling area offsets 0..254. The next code would
  // start at 255, and its last offset would no longer fit in a table byte.
  const std::string longCode(255 * 2, 'A');
  // Each table entry is the code's last byte offset in the area. In the first case, A0A1 ends at
  // 1, the empty code keeps 1, and B0B1B2 ends at 4. A code left out gets the entry of the code
  // before it, as if it were empty. In the window case, the codes below windowStart 4 are reported
  // as not written, yet their bytes and the table entries are still filled in.
  const std::vector<Case> cases = {
      {"codes one after another, an empty one ends where the one before did", 16, 0, 8,
       {"A0A1", "", "B0B1B2"}, {{0, B({1, 1, 4})}, {8, B({0xA0, 0xA1, 0xB0, 0xB1, 0xB2})}},
       nullptr, {}, 0},
      {"code ending exactly at the image end", 11, 0, 8, {"A0A1", "B0"},
       {{0, B({1, 2})}, {8, B({0xA0, 0xA1, 0xB0})}}, nullptr, {}, 0},
      {"code reaching past the image end left out", 12, 0, 8, {"A0A1", "B0B1B2"},
       {{0, B({1, 1})}, {8, B({0xA0, 0xA1})}},
       "Bad address or too large beep code (0x8, 0x2, 0x3)", {1}, 0},
      {"area past 256 bytes of offsets", 600, 0, 16, {longCode, "B0B1"},
       {{0, B({0xFE, 0xFE})}, {16, std::string(255, '\xAA')}},
       "Bad address or too large beep code (0x10, 0xff, 0x2)", {1}, 0},
      {"table entry outside the image left out", 10, 9, 0, {"A0", "B0"},
       {{0, B({0xA0, 0xB0})}, {9, B({0})}},
       "CDH::SetParameters - Skipping parameter 'beep code table' outside of write memory "
       "area.",
       {1}, 0},
      // The area is not sent, but the table is: its offsets must still match
      // the codes the device holds there.
      {"area below the window, table inside", 16, 8, 0, {"A0A1", "B0"},
       {{0, B({0xA0, 0xA1, 0xB0})}, {8, B({1, 2})}}, nullptr, {0, 1}, 4},
  };
  // SCOPED_TRACE tags any failure with the case name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvn::test::LogLines::Instance().Clear();
    // The number of codes decides how many table entries are written, one byte each from the table
    // address.
    const BeepCodes beep(c.table, static_cast<uint32_t>(c.codes.size()), c.area);
    std::string image(c.size, '\0');
    // WriteArea returns the numbers of the codes it did not write, in ascending order.
    EXPECT_EQ(beep.WriteArea(c.codes, image, c.windowStart), c.notWritten);
    EXPECT_EQ(image, Patched(std::string(c.size, '\0'), c.patches));
    // Cases without a log line must not log any error at all, not merely the expected one.
    if (c.log) {
      EXPECT_EQ(LoggedError(c.log), 1) << AllLog();
    } else {
      EXPECT_EQ(AllLog().find("ERROR"), std::string::npos) << AllLog();
    }
  }
}

// Decoding reports only values that differ from their defaults, and it replaces any beep codes the
// BeepCodes held before.
TEST_F(ParameterImage, DecodesValuesThatDifferFromTheirDefaults) {
  struct Case {
    const char* name;
    std::vector<Patch> patches;  // on the default image
    Values values;
    std::vector<std::string> beepCodes;
    const char* log;
  };
  // The four codes the table and area of DefaultPagerImage give.
  const std::vector<std::string> defaultCodes = {"11", "2222", "333333", "44"};
  // In the limits case, 0x1C holds 7 in bits 2..4, which is outside Volume's limits. The map then
  // holds Volume at 3, its default, together with the log line. In the area case, offsets 1, 3, 3,
  // 6 give A0A1, B0B1, an empty code and D0D1D2, so all four differ from their defaults.
  const std::vector<Case> cases = {
      {"defaults only", {}, {}, defaultCodes, nullptr},
      {"bit range", {{0x10, B({0x14})}}, {{"Volume", "5"}}, defaultCodes, nullptr},
      {"decimal outside its limits reads as its default", {{0x10, B({0x1C})}},
       {{"Volume", "3"}}, defaultCodes, "Parameter Volume: set to default"},
      {"two bytes and a string", {{0x12, B({0x2C, 0x01})}, {0x30, B({'H', 'i', 0})}},
       {{"RepeatTime", "300"}, {"Greeting", "Hi"}}, defaultCodes, nullptr},
      {"beep codes from their area",
       {{0x80, B({1, 3, 3, 6})}, {0x90, B({0xA0, 0xA1, 0xB0, 0xB1, 0xD0, 0xD1, 0xD2})}},
       {{"BeepCode0", "A0A1"}, {"BeepCode1", "B0B1"}, {"BeepCode2", ""},
        {"BeepCode3", "D0D1D2"}},
       {"A0A1", "B0B1", "", "D0D1D2"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvn::test::LogLines::Instance().Clear();
    Values values;
    // Those of an earlier image, which the read replaces.
    BeepCodes beep = DecodeBeepCodes(*m_definition, Patched(DefaultPagerImage(), {{0x90, "\x99"}}));
    // These codes come from an image whose area starts with 0x99. If the decode below kept them,
    // code 0 would still read 99.
    ASSERT_EQ(beep.Codes().at(0), "99");
    DecodeParameterImage(*m_definition, Patched(DefaultPagerImage(), c.patches), values, beep);
    // An unpatched default image must yield an empty map.
    EXPECT_EQ(values, c.values);
    EXPECT_EQ(beep.Codes(), c.beepCodes);
    // Decoding only the beep codes of the same image must give the same codes as the full decode.
    EXPECT_EQ(DecodeBeepCodes(*m_definition, Patched(DefaultPagerImage(), c.patches)).Codes(),
              c.beepCodes);
    // The codes are placed at the table and area addresses of the definition's beep code entries.
    EXPECT_TRUE(beep.Placed());
    EXPECT_EQ(beep.TableAddress(), 0x80u);
    EXPECT_EQ(beep.AreaAddress(), 0x90u);
    if (c.log) {
      EXPECT_EQ(Logged(c.log), 1) << AllLog();
    }
  }
}

// The written values must differ from their defaults: decoding reports only differing values, so a
// default among them would be missing from the map read back.
TEST_F(ParameterImage, WrittenValuesReadBackUnchanged) {
  const std::vector<Values> cases = {
      {{"Volume", "6"}, {"Vibrate", "1"}, {"RepeatTime", "3600"}},
      {{"AlarmCode", "65535"}, {"PagerId", "DEADBEEF"}, {"ToneKey", "0102FF"}},
      {{"OwnerName", "\xC3\x84nna"}, {"Greeting", "Good day"}},
      {{"BeepCode0", "0102030405"}, {"BeepCode3", "FF"}},
  };
  for (const Values& written : cases) {
    // Each case is named by its first key in map order.
    SCOPED_TRACE(written.begin()->first);
    std::string image = DefaultPagerImage();
    // The beep codes come from the default image that is being written over.
    ASSERT_TRUE(EncodeParameterImage(*m_definition, written, DefaultBeep(), image));
    Values read;
    BeepCodes beep;
    DecodeParameterImage(*m_definition, image, read, beep);
    EXPECT_EQ(read, written);
  }
}

// Two beep code entries share area 0x90 but give different table addresses, 0x80 and 0x84. One
// error line is expected, and the codes keep table 0x80 and area 0x90.
TEST_F(ParameterImage, BeepCodesWithOtherAddressesAreLogged) {
  const std::string beep =
      "<parameter><symbolicName>B%d</symbolicName><!-- memoryAddress:%s --><!-- "
      "memoryLength:4 --><!-- _57xBeepCode:%d --><!-- _57xBeepAreaAddress:90 -->"
      "<dataFormat><hex defaultValue=\"\"><hexArrayPresentation maxLength=\"16\"/></hex>"
      "</dataFormat></parameter>";
  // Fills the template's placeholders with the code number and table address. The buffer is the
  // template's length plus 16, which leaves room for the longer substituted text.
  auto param = [&](int n, const char* address) {
    std::vector<char> text(beep.size() + 16);
    snprintf(text.data(), text.size(), beep.c_str(), n, address, n);
    return std::string(text.data());
  };
  const std::unique_ptr<CDeviceDefinition> definition = m_reader.ParseDefinition(
      "<parameter_def deviceType=\"57x\" protocolVersion=\"2\" parameterVersion=\"1.1\" "
      "trvWriteStartAddr=\"0\" trvWriteLength=\"100\"><group><parameters>" +
      param(0, "80") + param(1, "84") + "</parameters></group></parameter_def>");
  ASSERT_TRUE(definition);
  ASSERT_EQ(definition->parameters.size(), 2u);
  Values values;
  BeepCodes codes;
  DecodeParameterImage(*definition, DefaultPagerImage(), values, codes);
  EXPECT_EQ(LoggedError("The .def entries for beep codes must use the same area addresses."), 1);
  EXPECT_EQ(codes.TableAddress(), 0x80u);
  EXPECT_EQ(codes.AreaAddress(), 0x90u);
}

// A table of 40 end offsets, of which a read keeps the codes numbered below
// 32: a code numbered past those is refused, its line giving the bound that
// failed rather than the table's length.
TEST_F(ParameterImage, BeepCodeTheReadDidNotKeepIsRefusedWithItsBound) {
  const std::string beep =
      "<parameter><symbolicName>B%d</symbolicName><!-- memoryAddress:0 --><!-- "
      "memoryLength:40 --><!-- _57xBeepCode:%d --><!-- _57xBeepAreaAddress:40 -->"
      "<dataFormat><hex defaultValue=\"\"><hexArrayPresentation maxLength=\"16\"/></hex>"
      "</dataFormat></parameter>";
  auto param = [&](int n) {
    std::vector<char> text(beep.size() + 16);
    snprintf(text.data(), text.size(), beep.c_str(), n, n);
    return std::string(text.data());
  };
  const std::unique_ptr<CDeviceDefinition> definition = m_reader.ParseDefinition(
      "<parameter_def deviceType=\"57x\" protocolVersion=\"2\" parameterVersion=\"1.1\" "
      "trvWriteStartAddr=\"0\" trvWriteLength=\"100\"><group><parameters>" +
      param(0) + param(31) + param(35) + "</parameters></group></parameter_def>");
  ASSERT_TRUE(definition);
  ASSERT_EQ(definition->parameters.size(), 3u);
  // All-zero table entries mean code 0 ends at offset 0, one byte, and every later code ends at
  // the same offset, so it is empty.
  const std::string held(256, '\0');  // code 0 one byte, every other one empty
  Values values;
  BeepCodes codes;
  DecodeParameterImage(*definition, held, values, codes);
  // The read keeps 32 codes even though the table holds 40 entries.
  ASSERT_EQ(codes.Codes().size(), 32u);
  struct Case {
    const char* name;
    Values values;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"the last code kept", {{"B31", "AABB"}}, true},
      {"a code in the table the read did not keep", {{"B35", "AABB"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvn::test::LogLines::Instance().Clear();
    std::string image = held;
    // B31 is within the 32 kept codes and is written. B35 is beyond them, so it is refused with
    // the bound 32 in its line.
    EXPECT_EQ(EncodeParameterImage(*definition, c.values, codes, image), c.ok) << AllLog();
    EXPECT_EQ(
        LoggedError("Inconsistency error. Beep code nr 35 larger than expected (<32)."),
        c.ok ? 0 : 1)
        << AllLog();
    // No line may give the table length 40 as the bound.
    EXPECT_EQ(Logged("larger than expected (<40)"), 0);
  }
}

TEST_F(ParameterImage, DefaultImageIsFilledAndHoldsEveryDefaultThatFits) {
  // The function fills the buffer with 0xFF before writing defaults, unlike the zeroed
  // DefaultPagerImage. Byte 0x10 keeps its other bits set: 0xFF & ~0x1C = 0xE3, then | (3 << 2)
  // gives 0xEF, and clearing Vibrate's bit 7 gives 0x6F.
  const std::string full =
      Patched(std::string(256, '\xFF'), {{0x00, B({0, 0, 0, 0})},
                                         {0x10, B({0x6F})},  // Volume 3, Vibrate off
                                         {0x12, B({60, 0})},
                                         {0x14, B({0, 0})},
                                         {0x30, "Hello" + std::string(7, '\0')},
                                         {0x40, B({0, 0, 0})}});
  struct Case {
    size_t length;
    std::vector<const char*> skipped;
  };
  // At 0x2C bytes, Greeting at 0x30 and ToneKey at 0x40 lie beyond the buffer. OwnerName, which
  // runs from 0x20 for 16 bytes, ends past it. All three are skipped whole, and their bytes stay
  // at the 0xFF fill.
  const std::vector<Case> cases = {
      {256, {}},
      {0x2C, {"Greeting", "OwnerName", "ToneKey"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    qvn::test::LogLines::Instance().Clear();
    std::string image(c.length, '\0');
    // Writes into the string's own storage, so image.size() must be the exact length of the
    // buffer.
    FillDefaultParameterData(m_definition->parameters, reinterpret_cast<uint8_t*>(&image[0]),
                             image.size());
    EXPECT_EQ(image, full.substr(0, c.length));
    for (const char* name : c.skipped)
      EXPECT_EQ(LoggedError(std::string("CDH::GetDefaultParameterData - Skipping parameter '") +
                            name + "' outside of write memory area."),
                1);
    // The total counts every skip line, so no parameter other than the three listed may be
    // reported as skipped.
    EXPECT_EQ(Logged("outside of write memory area"), static_cast<int>(c.skipped.size()));
  }
}

}  // namespace
