// The pager device handler against a scripted engine and a recording sender,
// with the sample definition files in a private application-data folder.
#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pager_handler/DH.h"
#include "tests/pager_cdh/cdh_fakes.h"
#include "tests/support/pager_defs_fixture.h"

using cdhtest::FakeEngine;
using cdhtest::HexOf;
using cdhtest::Image;
using cdhtest::RecordingSender;
using cdhtest::Values;

namespace {

const char* const kPager = "1234";
const char* const kPager2 = "5678";
const char* const kModule = "C12-ABCD1234";
const char* const kOk = "STATUS_INFO_TRV_PAGER_PARAMETER_WRITE_SUCCESS";
const char* const kFailed = "STATUS_INFO_TRV_CU_PARAMETER_WRITE_FAILED";

// The sample pager's image with every parameter at its default value.
std::string DefaultPagerImage() {
  std::string image(256, '\0');
  image[0x10] = 0x0C;  // Volume 3 in bits 2..4, Vibrate off
  image[0x12] = 60;    // RepeatTime
  image.replace(0x20, 16, std::string(16, '\xFF'));
  image.replace(0x30, 5, "Hello");
  image.replace(0x80, 4, std::string("\x00\x02\x05\x06", 4));
  image.replace(0x90, 7, std::string("\x11\x22\x22\x33\x33\x33\x44", 7));
  return image;
}

class CdhTest : public qvn::test::DefFolderTest {
 protected:
  void SetUp() override {
    DefFolderTest::SetUp();
    CopySample("pager_57x.def");
    CopySample("module_r410k.def");
    m_dh = std::make_unique<CDH>(&m_sender, [this](ICommunicationListener* listener) {
      m_listener = listener;
      auto engine = std::make_unique<FakeEngine>();
      m_engine = engine.get();
      return engine;
    });
  }
  void TearDown() override {
    m_dh.reset();
    DefFolderTest::TearDown();
  }

  void AddPager(const std::string& id, const std::string& paramVersion = "1.1") {
    m_dh->OnDeviceAdded(id, "57x", "N/A", paramVersion, id, "");
  }
  void AddModule() { m_dh->OnDeviceAdded(kModule, "R410K", "2.3", "1.0", kModule, "ABCD1234"); }
  // A pager as the engine announces it: logged in and its image stored.
  void AnnouncePager(const std::string& id, const std::string& image = DefaultPagerImage(),
                     const std::string& paramVersion = "1.1") {
    AddPager(id, paramVersion);
    m_dh->OnParameters(id, HexOf(0, image), true);
  }
  void ReadFromStore(const std::string& id) { m_dh->OnParameters(id, CIntelHex(), false); }

  RecordingSender m_sender;
  std::unique_ptr<CDH> m_dh;
  ICommunicationListener* m_listener = nullptr;
  FakeEngine* m_engine = nullptr;
};

TEST_F(CdhTest, EngineIsMadeWithTheHandlerAsListenerAndFollowsItsLife) {
  EXPECT_EQ(m_listener, m_dh.get());
  m_dh->Start();
  m_dh->OnConfigUpdate();
  EXPECT_EQ(m_engine->starts, 1);
  EXPECT_EQ(m_engine->configUpdates, 1);
  m_dh->Stop();
  EXPECT_EQ(m_engine->stops, 1);
  EXPECT_EQ(Logged("Initializing Communication"), 1);
}

TEST_F(CdhTest, DevicesLogInOnceAndOutWhenRemoved) {
  AddPager(kPager);
  AddPager(kPager);
  AddModule();
  m_dh->OnDeviceAdded("77", "57x", "2.0", "", "u77", "");
  EXPECT_EQ(m_sender.Take(), (std::vector<std::string>{
                                 "login 1234 57x-1234 1234 57x N/A 1.1",
                                 "login C12-ABCD1234 ABCD1234 C12-ABCD1234 R410K 2.3 1.0",
                                 "login 77 57x-77 u77 57x 2.0 2.0",
                             }));
  m_dh->RefreshLogins();
  EXPECT_EQ(m_sender.Take().size(), 3u);
  m_dh->OnDeviceRemoved(kPager);
  m_dh->OnDeviceRemoved(kPager);
  EXPECT_EQ(m_sender.Take(), (std::vector<std::string>{"logout 1234 57x-1234 1234 57x"}));
  m_dh->RemoveAllDevices();
  EXPECT_EQ(m_sender.Take(), (std::vector<std::string>{
                                 "logout 77 57x-77 u77 57x",
                                 "logout C12-ABCD1234 ABCD1234 C12-ABCD1234 R410K",
                             }));
  m_dh->RefreshLogins();
  EXPECT_TRUE(m_sender.Take().empty());
}

TEST_F(CdhTest, ReadOfDefaultsReportsOnlyTheUserId) {
  AnnouncePager(kPager);
  m_sender.Take();
  ReadFromStore(kPager);
  EXPECT_EQ(m_sender.Take(), (std::vector<std::string>{"values 1234 UserID=1234"}));
  EXPECT_EQ(Logged("OnParameters1 "), 16);
}

TEST_F(CdhTest, ReadReportsValuesThatDifferFromTheirDefaults) {
  std::string image = DefaultPagerImage();
  image.replace(0, 4, "\xDE\xAD\xBE\xEF");
  image[0x10] = static_cast<char>(0x80 | (5 << 2) | 0x03);  // Vibrate on, Volume 5, other bits
  image[0x12] = static_cast<char>(0xA0);                     // RepeatTime 4000: above 3600
  image[0x13] = 0x0F;
  image.replace(0x14, 2, "\x12\x34");  // AlarmCode, reversed: 0x1234
  image.replace(0x20, 4, std::string("\x8E\x41\x00\x42", 4));
  image.replace(0x90, 7, std::string("\x11\x22\x22\xAB\xCD\xEF\x44", 7));
  AddPager(kPager);
  m_sender.Take();
  m_dh->OnParameters(kPager, HexOf(0, image), false);
  EXPECT_EQ(m_sender.LastValues(kPager), (Values{
                                             {"AlarmCode", "4660"},
                                             {"BeepCode2", "ABCDEF"},
                                             {"OwnerName", "\xC3\x84" "A"},
                                             {"PagerId", "DEADBEEF"},
                                             {"RepeatTime", "60"},
                                             {"UserID", "1234"},
                                             {"Vibrate", "1"},
                                             {"Volume", "5"},
                                         }));
  EXPECT_EQ(Logged("Parameter RepeatTime: set to default"), 1);
  EXPECT_EQ(Logged("CDH::OnParameters - symbolic name: 'RepeatTime', value: '4000'"), 1);
}

TEST_F(CdhTest, ReadsThatCannotBeDecodedFail) {
  // No definition for this parameter version.
  m_dh->OnDeviceAdded("99", "57x", "N/A", "9.9", "99", "");
  m_dh->OnParameters("99", HexOf(0, DefaultPagerImage()), false);
  EXPECT_EQ(LoggedError("Could not find mathing param def-file for device id '99'"), 1);
  // The administrator learns where the missing file belongs.
  EXPECT_EQ(LoggedError("Searched for parameter definition files (*.def) in " + m_defDir), 1);
  // Data beyond the 16-bit image.
  AddPager(kPager);
  m_dh->OnParameters(kPager, HexOf(0xFF01, std::string(0x100, '\0')), false);
  EXPECT_EQ(LoggedError("Too large start address 0xff01 or length 0x100"), 1);
  // Nothing read and nothing stored.
  ReadFromStore(kPager);
  EXPECT_EQ(LoggedError("No memory image for device '1234'"), 1);
  EXPECT_EQ(LoggedError("Failed to read parameters from device (1234)!"), 2);
  for (const auto& event : m_sender.Take()) EXPECT_EQ(event.rfind("values", 0), std::string::npos);
  // An image that ends exactly at the end of the 16-bit space is taken.
  m_dh->OnParameters(kPager, HexOf(0xFF00, std::string(0x100, '\0')), false);
  EXPECT_EQ(LoggedError("Too large start address"), 1);
}

TEST_F(CdhTest, ShortReadsArePaddedAndStartAtTheirAddress) {
  WriteDef("window.def", qvn::test::PadDef(
                             "<parameter_def deviceType=\"57x\" protocolVersion=\"1\" "
                             "parameterVersion=\"7.0\" trvWriteStartAddr=\"0\" trvWriteLength=\"200\">"
                             "<parameter><symbolicName>Low</symbolicName><!-- memoryAddress:0 -->"
                             "<!-- memoryLength:1 --><dataFormat><decimal defaultValue=\"9\"/>"
                             "</dataFormat></parameter>"
                             "<parameter><symbolicName>High</symbolicName><!-- memoryAddress:100 -->"
                             "<!-- memoryLength:1 --><dataFormat><decimal defaultValue=\"0\"/>"
                             "</dataFormat></parameter></parameter_def>"));
  m_dh->OnDeviceAdded("7", "57x", "N/A", "7.0", "7", "");
  m_dh->OnParameters("7", HexOf(0x100, std::string(0x10, '\x05')), false);
  EXPECT_EQ(m_sender.LastValues("7"), (Values{{"High", "5"}, {"Low", "0"}, {"UserID", "7"}}));
  EXPECT_EQ(Logged("The length of read intel hex data is less than defined in .def! Appending zereoes!"), 1);

  ASSERT_TRUE(m_dh->SetParameters("7", 41, {{"Low", "1"}}, false));
  const auto writes = m_engine->Writes();
  ASSERT_EQ(writes.size(), 1u);
  std::string expected(0x200, '\0');
  expected[0] = 1;
  expected.replace(0x100, 0x10, std::string(0x10, '\x05'));
  EXPECT_EQ(writes[0].image.start, 0u);
  EXPECT_EQ(writes[0].image.bytes, expected);
}

// A text longer than its parameter would be stored cut, another text than
// the one answered as written: the write fails whole and nothing goes out.
TEST_F(CdhTest, TextLongerThanItsParameterFailsTheWholeWrite) {
  AnnouncePager(kPager);
  ReadFromStore(kPager);
  m_sender.Take();
  EXPECT_FALSE(m_dh->SetParameters(
      kPager, 18, {{"Volume", "1"}, {"OwnerName", "\xC3\xA9" "abcdefghijklmnopqrstu"}}, false));
  EXPECT_TRUE(m_engine->Writes().empty());
  EXPECT_EQ(LoggedError("Value for OwnerName is 22 bytes long, longer than its memory length (16 bytes)"),
            1);
}

TEST_F(CdhTest, WriteOfAReadPagerChangesOnlyItsBytesAndAnswersWhenDone) {
  AnnouncePager(kPager);
  ReadFromStore(kPager);  // the beep codes are known once values were read
  m_sender.Take();
  ASSERT_TRUE(m_dh->SetParameters(kPager, 17,
                                  {{"Volume", "1"},
                                   {"OwnerName", "\xC3\xA9" "abcdefghijklmno"},
                                   {"ToneKey", "0ABC00"},
                                   {"BeepCode1", "AABBCC"}},
                                  false));
  const auto writes = m_engine->Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].id, kPager);
  std::string expected = DefaultPagerImage();
  expected[0x10] = 0x04;  // only bits 2..4
  expected.replace(0x20, 16, "\x82" "abcdefghijklmno");  // fills it up to Greeting
  expected.replace(0x40, 3, std::string("\x0A\xBC\x00", 3));
  expected.replace(0x80, 4, std::string("\x00\x03\x06\x07", 4));
  expected.replace(0x90, 8, std::string("\x11\xAA\xBB\xCC\x33\x33\x33\x44", 8));
  EXPECT_EQ(writes[0].image.bytes, expected);
  EXPECT_TRUE(m_sender.Take().empty());

  m_dh->OnParametersSet(kPager, kOk);
  EXPECT_EQ(m_sender.Take(), (std::vector<std::string>{std::string("status ") + kOk,
                                                       "response 1234 17 ok"}));
  // The written image is now the device's image.
  ReadFromStore(kPager);
  EXPECT_EQ(m_sender.LastValues(kPager).at("Volume"), "1");
  EXPECT_EQ(m_sender.LastValues(kPager).at("BeepCode1"), "AABBCC");

  m_dh->OnParametersSet(kPager, kOk);
  EXPECT_EQ(LoggedError("Received OnParametersSet callback but have no ID!"), 1);
}

// Each write rebuilds the whole beep area and its end-offset table from the
// beep codes held: after a write those are the ones it wrote, or the next
// write would put the read ones back, or pass over a code set back to what
// was read as held already. The image a pager brings at its Login holds its
// beep codes as a read's does.
TEST_F(CdhTest, BeepCodesWrittenOneAfterAnotherStayWritten) {
  struct Write {
    Values values;
    bool written;  // the engine reports it written, else failed
  };
  struct Case {
    const char* name;
    std::vector<Write> writes;
    size_t firstChecked;      // this write and those after it send the area below
    std::string table, area;  // at 0x80 and 0x90
    Values read;              // at the end
  };
  const std::vector<Case> cases = {
      {"one code after another, a failed one between",
       {{{{"BeepCode0", "AABBCC"}}, true},
        {{{"BeepCode1", "99"}}, false},  // a failed write leaves the codes the device held
        {{{"BeepCode2", "DDEE"}}, true},
        {{{"Volume", "4"}}, true}},
       2, std::string("\x02\x04\x06\x07", 4), "\xAA\xBB\xCC\x22\x22\xDD\xEE\x44",
       {{"BeepCode0", "AABBCC"}, {"BeepCode2", "DDEE"}, {"UserID", kPager}, {"Volume", "4"}}},
      {"a code written, then set back to what was read",
       {{{{"BeepCode0", "AABBCC"}}, true}, {{{"BeepCode0", "11"}}, true}}, 1,
       std::string("\x00\x02\x05\x06", 4), "\x11\x22\x22\x33\x33\x33\x44",
       {{"UserID", kPager}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The engine reports the write's end later, or from inside the call that starts it.
    for (const bool endedInside : {false, true}) {
      SCOPED_TRACE(endedInside ? "ended inside the engine's call" : "ended later");
      for (const bool readFirst : {false, true}) {
        SCOPED_TRACE(readFirst ? "read first" : "right after the Login");
        AnnouncePager(kPager);
        if (readFirst) ReadFromStore(kPager);
        m_sender.Take();
        const size_t before = m_engine->Writes().size();
        std::vector<std::string> answers;
        uint32_t requestId = 0;
        for (const Write& write : c.writes) {
          const std::string status = write.written ? kOk : kFailed;
          auto end = [&] {
            if (write.written)
              m_dh->OnParametersSet(kPager, status);
            else
              m_dh->OnParametersSetFailed(kPager, status);
          };
          if (endedInside) m_engine->onWrite = [&](const std::string&, const Image&) { end(); };
          ASSERT_TRUE(m_dh->SetParameters(kPager, ++requestId, write.values, false)) << AllLog();
          m_engine->onWrite = nullptr;
          if (!endedInside) end();
          answers.push_back("status " + status);
          answers.push_back("response 1234 " + std::to_string(requestId) +
                            (write.written ? " ok" : " failed"));
        }
        const auto writes = m_engine->Writes();
        ASSERT_EQ(writes.size(), before + c.writes.size());
        for (size_t i = before + c.firstChecked; i < writes.size(); ++i) {
          SCOPED_TRACE(i - before);
          EXPECT_EQ(writes[i].image.bytes.substr(0x80, 4), c.table);
          EXPECT_EQ(writes[i].image.bytes.substr(0x90, c.area.size()), c.area);
        }
        EXPECT_EQ(m_sender.Take(), answers);
        ReadFromStore(kPager);
        EXPECT_EQ(m_sender.LastValues(kPager), c.read);
        m_dh->OnDeviceRemoved(kPager);
      }
    }
  }
}

// A beep code of the sample pager's end-offset table (4 bytes at 0x80, area
// at 0x90) for a definition of its own.
std::string BeepCodeParameter(int number, const char* defaultValue) {
  const std::string n = std::to_string(number);
  return "<parameter><symbolicName>BeepCode" + n +
         "</symbolicName><!-- memoryAddress:80 --><!-- memoryLength:4 --><!-- _57xBeepCode:" + n +
         " --><!-- _57xBeepAreaAddress:90 --><dataFormat><hex defaultValue=\"" + defaultValue +
         "\"><hexArrayPresentation maxLength=\"16\"/></hex></dataFormat></parameter>";
}

std::string BeepCodeDefinition(const char* paramVersion, const std::string& parameters) {
  return qvn::test::PadDef(std::string("<parameter_def deviceType=\"57x\" protocolVersion=\"2\" "
                                       "parameterVersion=\"") +
                           paramVersion + "\" trvWriteStartAddr=\"0\" trvWriteLength=\"100\">" +
                           BeepCodeParameter(0, "11") + BeepCodeParameter(1, "2222") +
                           BeepCodeParameter(2, "333333") + parameters + "</parameter_def>");
}

// The device may hold beep codes that a read cannot report as they are: one
// longer than its maximum length reads cut, one that a corrupt end-offset
// table places nowhere reads as "12", one the definition does not name is
// not read at all. A write keeps every code of the table it does not name as
// the device holds it, and leaves the area alone when it changes none; a
// change that would take an unreadable code with it is refused, and so is a
// code numbered past the table, which has no end offset there.
TEST_F(CdhTest, WritesKeepTheBeepCodesTheyDoNotNameAsTheDeviceHoldsThem) {
  // Codes 0 to 2 of the table's four.
  WriteDef("three_codes.def", BeepCodeDefinition("1.2", ""));
  // And a code 5, with a parameter behind the table where its end offset would go.
  WriteDef("code_past_table.def",
           BeepCodeDefinition("1.3", BeepCodeParameter(5, "") +
                                          "<parameter><symbolicName>Guard</symbolicName><!-- "
                                          "memoryAddress:85 --><!-- memoryLength:1 --><dataFormat>"
                                          "<hex defaultValue=\"00\"/></dataFormat></parameter>"));
  const std::string longCode = "\xA0\xA1\xA2\xA3\xA4\xA5\xA6\xA7\xA8\xA9\xAA\xAB\xAC\xAD\xAE\xAF\xB0\xB1";
  const std::string longArea = "\x11" + longCode + "\x33\x33\x33\x44";
  const std::string longTable("\x00\x12\x15\x16", 4);
  const std::string backwardsTable("\x00\x02\x01\x06", 4);  // code 2 ends before code 1
  const std::string pastTable("\x00\x02\x05\xF0", 4);       // code 3 runs past the image
  const std::string area = DefaultPagerImage().substr(0x90, 7);
  struct Case {
    const char* name;
    std::string table, area;  // held at 0x80 and 0x90
    Values read;              // the beep codes a read reports
    Values write;
    std::string writtenTable, writtenArea;  // empty: refused
    const char* log;                        // an ERROR logged once by the write, or nullptr
    const char* paramVersion = "1.1";       // of the definition
  };
  const std::vector<Case> cases = {
      {"long code, a write naming no beep code", longTable, longArea,
       {{"BeepCode1", "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"}}, {{"Volume", "4"}}, longTable,
       longArea, nullptr},
      {"long code written back as read", longTable, longArea,
       {{"BeepCode1", "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"}},
       {{"BeepCode1", "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"}, {"Volume", "4"}}, longTable, longArea,
       nullptr},
      {"long code, another code changed", longTable, longArea,
       {{"BeepCode1", "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"}}, {{"BeepCode2", "DDEE"}},
       std::string("\x00\x12\x14\x15", 4), "\x11" + longCode + "\xDD\xEE\x44", nullptr},
      {"backwards end offsets, a write naming no beep code", backwardsTable, area,
       {{"BeepCode2", "12"}, {"BeepCode3", "2233333344"}}, {{"Volume", "4"}}, backwardsTable,
       area, nullptr},
      {"backwards end offsets written back as read", backwardsTable, area,
       {{"BeepCode2", "12"}, {"BeepCode3", "2233333344"}},
       {{"BeepCode2", "12"}, {"BeepCode3", "2233333344"}, {"Volume", "4"}}, backwardsTable, area,
       nullptr},
      {"backwards end offsets, the unreadable code replaced", backwardsTable, area,
       {{"BeepCode2", "12"}, {"BeepCode3", "2233333344"}}, {{"BeepCode2", "5566"}},
       std::string("\x00\x02\x04\x09", 4), "\x11\x22\x22\x55\x66\x22\x33\x33\x33\x44", nullptr},
      {"backwards end offsets, another code changed", backwardsTable, area,
       {{"BeepCode2", "12"}, {"BeepCode3", "2233333344"}}, {{"BeepCode0", "AA"}}, "", "",
       "Beep code nr 2 cannot be kept as the device holds it (corrupt end offsets); no beep "
       "code is written"},
      {"end offset past the image, a write naming no beep code", pastTable, area,
       {{"BeepCode3", "12"}}, {{"Volume", "4"}}, pastTable, area, nullptr},
      {"end offset past the image, another code changed", pastTable, area,
       {{"BeepCode3", "12"}}, {{"BeepCode1", "99"}}, "", "",
       "Beep code nr 3 cannot be kept as the device holds it (corrupt end offsets); no beep "
       "code is written"},
      // Code 0 always takes one byte at least: emptied, it would take the
      // first byte of code 1 with it.
      {"code 0 emptied", std::string("\x00\x02\x05\x06", 4), area, {}, {{"BeepCode0", ""}}, "",
       "", "Beep code BeepCode0 cannot be written"},
      {"code 1 emptied", std::string("\x00\x02\x05\x06", 4), area, {}, {{"BeepCode1", ""}},
       std::string("\x00\x00\x03\x04", 4), "\x11\x33\x33\x33\x44", nullptr},
      {"a code the definition does not name, moved with its end offset",
       std::string("\x00\x02\x05\x07", 4), "\x11\x22\x22\x33\x33\x33\xC3\xC3", {},
       {{"BeepCode0", "AABBCCDDEE"}}, std::string("\x04\x06\x09\x0B", 4),
       "\xAA\xBB\xCC\xDD\xEE\x22\x22\x33\x33\x33\xC3\xC3", nullptr, "1.2"},
      {"a code the definition does not name, its end offset past the image",
       std::string("\x00\x02\x05\xF0", 4), area, {}, {{"BeepCode1", "99"}}, "", "",
       "Beep code nr 3 cannot be kept as the device holds it (corrupt end offsets); no beep "
       "code is written",
       "1.2"},
      // Behind the table, an end offset that an empty code 4 would have:
      // code 5's would go into Guard.
      {"a code numbered past the table", std::string("\x00\x02\x05\x06\x06", 5), area, {},
       {{"BeepCode5", "AABB"}}, "", "",
       "Misconfiguration. Beep code nr (5) too large to fit in length area (4 bytes)", "1.3"},
  };
  uint32_t requestId = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string held = DefaultPagerImage();
    held.replace(0x80, c.table.size(), c.table);
    held.replace(0x90, c.area.size(), c.area);
    AnnouncePager(kPager, held, c.paramVersion);
    ReadFromStore(kPager);
    Values read;
    for (const auto& value : m_sender.LastValues(kPager))
      if (value.first.rfind("BeepCode", 0) == 0) read.insert(value);
    EXPECT_EQ(read, c.read);
    m_sender.Take();
    qvn::test::LogLines::Instance().Clear();
    const size_t writes = m_engine->Writes().size();
    const bool written = !c.writtenTable.empty();
    EXPECT_EQ(m_dh->SetParameters(kPager, ++requestId, c.write, false), written) << AllLog();
    if (c.log) {
      EXPECT_EQ(LoggedError(c.log), 1) << AllLog();
    }
    if (!written) {
      EXPECT_EQ(m_engine->Writes().size(), writes);
      // The refusal is that one line.
      EXPECT_EQ(qvn::test::LogLines::Instance().CountWith("", "ERROR"), 1) << AllLog();
      m_dh->OnDeviceRemoved(kPager);
      continue;
    }
    ASSERT_EQ(m_engine->Writes().size(), writes + 1);
    std::string expected = held;
    if (c.write.count("Volume")) expected[0x10] = 0x10;
    expected.replace(0x80, c.writtenTable.size(), c.writtenTable);
    expected.replace(0x90, c.writtenArea.size(), c.writtenArea);
    EXPECT_EQ(m_engine->Writes().back().image.bytes, expected);
    // What the device then holds is read as the write left it.
    m_dh->OnParametersSet(kPager, kOk);
    ReadFromStore(kPager);
    Values after;
    for (const auto& value : m_sender.LastValues(kPager))
      if (value.first.rfind("BeepCode", 0) == 0) after.insert(value);
    Values expectedAfter = c.read;
    for (const auto& value : c.write)
      if (value.first.rfind("BeepCode", 0) == 0) expectedAfter[value.first] = value.second;
    EXPECT_EQ(after, expectedAfter);
    m_dh->OnDeviceRemoved(kPager);
  }
}

TEST_F(CdhTest, PagerAnnouncedWithItsImageCanBeWrittenAsSoonAsItIsLoggedIn) {
  // A write that follows the login at once finds the announced image.
  bool started = false;
  m_sender.onLogin = [&](const std::string& id) {
    started = m_dh->SetParameters(id, 21, {{"Volume", "1"}}, false);
  };
  m_dh->OnDeviceAddedWithImage(kPager, "57x", "N/A", "1.1", kPager, "",
                               HexOf(0, DefaultPagerImage()));
  m_sender.onLogin = nullptr;
  EXPECT_TRUE(started);
  EXPECT_TRUE(m_engine->Reads().empty());
  ASSERT_EQ(m_engine->Writes().size(), 1u);
  std::string expected = DefaultPagerImage();
  expected[0x10] = 0x04;
  EXPECT_EQ(m_engine->Writes()[0].image.bytes.substr(0, 0x20), expected.substr(0, 0x20));
}

TEST_F(CdhTest, WriteOfAnUnreadDeviceReadsFirstAndAllowsOnlyOnePending) {
  AddModule();
  m_sender.Take();
  ASSERT_TRUE(m_dh->SetParameters(kModule, 5, {{"Channel", "12"}}, false));
  EXPECT_EQ(m_engine->Reads(), (std::vector<std::string>{kModule}));
  EXPECT_EQ(Logged("The device has not been read."), 1);
  bool busy = false;
  EXPECT_FALSE(m_dh->SetParameters(kModule, 6, {{"Channel", "13"}}, false, &busy));
  EXPECT_TRUE(busy) << "refused only for now";
  EXPECT_EQ(LoggedError(std::string("Parameterwrite already in progress. (device '") + kModule + "')"), 1);
  EXPECT_TRUE(m_engine->Writes().empty());

  m_dh->OnParameters(kModule, HexOf(0x100, std::string(0x1000, '\0')), false);
  const auto writes = m_engine->Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].image.start, 0x100u);
  ASSERT_EQ(writes[0].image.bytes.size(), 0x1000u);
  EXPECT_EQ(writes[0].image.bytes[0x20], 12);
  EXPECT_TRUE(m_sender.Take().empty());  // the read values are not sent

  m_dh->OnParametersSet(kModule, "STATUS_INFO_TRV_CU_PARAMETER_WRITE_SUCCESS");
  EXPECT_EQ(m_sender.Take(), (std::vector<std::string>{
                                 "status STATUS_INFO_TRV_CU_PARAMETER_WRITE_SUCCESS",
                                 "response C12-ABCD1234 5 ok"}));
}

// A read asked while a write waits for its read-before-write shares that
// read (the engine would merge the two); its values still come, once the
// write has ended, as the device then holds them.
TEST_F(CdhTest, ReadBehindAWriteThatReadsFirstBringsItsValues) {
  enum class End { kWritten, kRefused, kFailed };
  struct Case {
    const char* name;
    const char* channel;  // written
    End end;
    std::vector<std::string> events;  // after the read, Channel as reported
  };
  const std::vector<Case> cases = {
      {"written", "9", End::kWritten,
       {"status STATUS_INFO_TRV_CU_PARAMETER_WRITE_SUCCESS", "response C12-ABCD1234 5 ok",
        "Channel=9"}},
      {"refused once read", "99", End::kRefused, {"response C12-ABCD1234 5 failed", "Channel=5"}},
      {"failed by the unit", "9", End::kFailed,
       {std::string("status ") + kFailed, "response C12-ABCD1234 5 failed", "Channel=5"}},
  };
  std::string memory(0x1000, '\0');
  memory.replace(0, 7, "Central");
  memory[0x20] = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AddModule();
    m_sender.Take();
    const size_t reads = m_engine->Reads().size();
    ASSERT_TRUE(m_dh->SetParameters(kModule, 5, {{"Channel", c.channel}}, false));
    ASSERT_TRUE(m_dh->GetParameters(kModule));
    EXPECT_EQ(m_engine->Reads().size(), reads + 1) << "one read serves both";
    m_dh->OnParameters(kModule, HexOf(0x100, memory), false);
    if (c.end == End::kWritten) m_dh->OnParametersSet(kModule, "STATUS_INFO_TRV_CU_PARAMETER_WRITE_SUCCESS");
    if (c.end == End::kFailed) m_dh->OnParametersSetFailed(kModule, kFailed);
    std::vector<std::string> events;
    for (const std::string& e : m_sender.Take())
      events.push_back(e.rfind("values ", 0) == 0 ? "Channel=" + m_sender.LastValues(kModule)["Channel"]
                                                  : e);
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(m_sender.LastValues(kModule)["UserID"], kModule);
    m_dh->OnDeviceRemoved(kModule);
  }
}

TEST_F(CdhTest, PendingWriteWaitsForItsOwnDevice) {
  AddModule();
  AnnouncePager(kPager);
  m_sender.Take();
  ASSERT_TRUE(m_dh->SetParameters(kModule, 5, {{"Channel", "12"}}, false));
  // Another device's read result is reported as usual and leaves the write waiting.
  ReadFromStore(kPager);
  EXPECT_EQ(m_sender.Take(), (std::vector<std::string>{"values 1234 UserID=1234"}));
  EXPECT_TRUE(m_engine->Writes().empty());
  m_dh->OnParametersFailed(kPager);
  m_dh->OnParameters(kModule, HexOf(0x100, std::string(0x1000, '\0')), false);
  ASSERT_EQ(m_engine->Writes().size(), 1u);
  EXPECT_EQ(m_engine->Writes()[0].id, kModule);
}

TEST_F(CdhTest, PendingWritesThatCannotBeAppliedAreAnsweredAsFailed) {
  AddModule();
  m_sender.Take();
  // A value that is no number.
  ASSERT_TRUE(m_dh->SetParameters(kModule, 5, {{"Channel", "twelve"}}, false));
  m_dh->OnParameters(kModule, HexOf(0x100, std::string(0x1000, '\0')), false);
  EXPECT_EQ(m_sender.Take(), (std::vector<std::string>{"response C12-ABCD1234 5 failed"}));
  EXPECT_EQ(LoggedError("Value 'twelve' for Channel is not a decimal number"), 1);
  EXPECT_TRUE(m_engine->Writes().empty());

  // The read of its device fails.
  m_dh->OnDeviceAdded("C13-00000001", "R410K", "2.3", "1.0", "C13-00000001", "");
  m_sender.Take();
  ASSERT_TRUE(m_dh->SetParameters("C13-00000001", 6, {{"Channel", "2"}}, false));
  m_dh->OnParametersFailed("C13-00000001");
  EXPECT_EQ(m_sender.Take(), (std::vector<std::string>{"response C13-00000001 6 failed"}));

  // The engine cannot start the read.
  m_engine->readResult = false;
  EXPECT_FALSE(m_dh->SetParameters("C13-00000001", 7, {{"Channel", "2"}}, false));
  m_engine->readResult = true;
  EXPECT_TRUE(m_dh->SetParameters("C13-00000001", 8, {{"Channel", "2"}}, false));

  // Its device is dropped: the waiting write is answered failed before its
  // device's Logout. (It came after every Logout.)
  m_dh->RemoveAllDevices();
  auto events = m_sender.Take();
  const auto response = std::find(events.begin(), events.end(), "response C13-00000001 8 failed");
  ASSERT_NE(response, events.end());
  EXPECT_EQ(std::count(events.begin(), events.end(), "response C13-00000001 8 failed"), 1);
  EXPECT_EQ(*std::next(response), "logout C13-00000001 R410K-C13-00000001 C13-00000001 R410K");
}

TEST_F(CdhTest, RefusedAndFailedWritesAreAnsweredOnce) {
  AnnouncePager(kPager);
  m_sender.Take();
  // Not a number: refused before the engine is asked.
  EXPECT_FALSE(m_dh->SetParameters(kPager, 1, {{"RepeatTime", "x"}}, false));
  EXPECT_FALSE(m_dh->SetParameters(kPager, 1, {{"RepeatTime", "3601"}}, false));
  EXPECT_TRUE(m_engine->Writes().empty());

  // The engine refuses at once and reports it: the caller answers.
  m_engine->writeResult = false;
  m_engine->onWrite = [this](const std::string& id, const Image&) {
    m_listener->OnParametersSetFailed(id, kFailed);
  };
  EXPECT_FALSE(m_dh->SetParameters(kPager, 2, {{"RepeatTime", "5"}}, false));
  EXPECT_EQ(m_sender.Take(), (std::vector<std::string>{std::string("status ") + kFailed}));

  // The engine takes the write but fails it before returning.
  m_engine->writeResult = true;
  EXPECT_TRUE(m_dh->SetParameters(kPager, 3, {{"RepeatTime", "5"}}, false));
  EXPECT_EQ(m_sender.Take(), (std::vector<std::string>{std::string("status ") + kFailed,
                                                       "response 1234 3 failed"}));

  // The write fails later; the image stays as it was.
  m_engine->onWrite = nullptr;
  EXPECT_TRUE(m_dh->SetParameters(kPager, 4, {{"RepeatTime", "5"}}, false));
  EXPECT_FALSE(m_dh->SetParameters(kPager, 9, {{"RepeatTime", "6"}}, false));
  m_dh->OnParametersSetFailed(kPager, kFailed);
  EXPECT_EQ(m_sender.Take(), (std::vector<std::string>{std::string("status ") + kFailed,
                                                       "response 1234 4 failed"}));
  ReadFromStore(kPager);
  EXPECT_EQ(m_sender.LastValues(kPager).count("RepeatTime"), 0u);

  // The device goes while its write runs: the write's failure comes before
  // the Logout, the last the service hears of the device. (It came after.)
  EXPECT_TRUE(m_dh->SetParameters(kPager, 10, {{"RepeatTime", "5"}}, false));
  m_sender.Take();
  m_dh->OnDeviceRemoved(kPager);
  m_dh->OnParametersSetFailed(kPager, kFailed);
  EXPECT_EQ(m_sender.Take(), (std::vector<std::string>{"response 1234 10 failed",
                                                       "logout 1234 57x-1234 1234 57x",
                                                       std::string("status ") + kFailed}));
}

// A write to a device the program does not hold (gone from the rack, or never
// announced) is refused at once, as a read of it is, and answered 400 (not
// "busy"): it is no missing definition file and writes no ERROR line. A
// device held without a definition file still writes the three ERROR lines.
// (The write to a pager just gone wrote those three lines.)
TEST_F(CdhTest, WriteOfADeviceNotHeldIsRefusedWithoutAnErrorLine) {
  AnnouncePager(kPager);
  m_dh->OnDeviceRemoved(kPager);
  m_sender.Take();
  for (const char* id : {kPager, "4711"}) {
    bool busy = false;
    EXPECT_FALSE(m_dh->SetParameters(id, 5, {{"RepeatTime", "5"}}, false, &busy)) << id;
    EXPECT_FALSE(busy) << id;
    EXPECT_EQ(Logged(std::string("Write of '") + id + "' refused: the device is not known"), 1)
        << AllLog();
  }
  EXPECT_EQ(LoggedError(""), 0) << AllLog();
  EXPECT_TRUE(m_engine->Writes().empty());
  EXPECT_TRUE(m_engine->Reads().empty());
  EXPECT_TRUE(m_sender.Take().empty());

  AddPager(kPager2, "9.9");
  m_sender.Take();
  EXPECT_FALSE(m_dh->SetParameters(kPager2, 6, {{"RepeatTime", "5"}}, false));
  EXPECT_EQ(LoggedError("Could not find mathing param def-file for device id '5678'"), 1);
  EXPECT_EQ(LoggedError("Searched for parameter definition files (*.def) in " + m_defDir), 1);
  EXPECT_EQ(LoggedError("Failed to read parameters from device (5678)!"), 1);
  EXPECT_EQ(LoggedError(""), 3) << AllLog();
}

// One value that cannot be written as given refuses the whole write before the
// engine is asked, so the pager's memory never gets other bytes than asked.
TEST_F(CdhTest, WritesWithAValueThatCannotBeEncodedAreRefusedWhole) {
  AnnouncePager(kPager);
  ReadFromStore(kPager);  // the beep codes are known once values were read
  m_sender.Take();
  const std::vector<Values> refused = {
      {{"PagerId", "GGGGGGGG"}},
      {{"PagerId", "12-34-56"}},
      {{"PagerId", "-1"}},
      {{"ToneKey", "01020304"}},  // four bytes in three
      {{"BeepCode1", "ZZ"}},
      {{"Vibrate", "2"}},
      {{"RepeatTime", "61"}, {"PagerId", "0x12"}},
  };
  uint32_t requestId = 30;
  for (const Values& values : refused) {
    EXPECT_FALSE(m_dh->SetParameters(kPager, ++requestId, values, false))
        << values.rbegin()->first << "=" << values.rbegin()->second;
  }
  EXPECT_TRUE(m_engine->Writes().empty());
  EXPECT_TRUE(m_engine->Reads().empty());
  EXPECT_TRUE(m_sender.Take().empty());
  EXPECT_EQ(LoggedError("Value 'ZZ' for BeepCode1 is not a hexadecimal number"), 1);
  ReadFromStore(kPager);
  EXPECT_EQ(m_sender.Take(), (std::vector<std::string>{"values 1234 UserID=1234"}));
}

TEST_F(CdhTest, WriteWindowRules) {
  WriteDef("empty.def", qvn::test::PadDef(
                            "<parameter_def deviceType=\"57x\" protocolVersion=\"1\" "
                            "parameterVersion=\"2.0\" ><parameter><symbolicName>A</symbolicName>"
                            "<!-- memoryLength:1 --><dataFormat><decimal defaultValue=\"0\"/>"
                            "</dataFormat></parameter></parameter_def>"));
  WriteDef("huge.def", qvn::test::PadDef(
                           "<parameter_def deviceType=\"57x\" protocolVersion=\"1\" "
                           "parameterVersion=\"3.0\" trvWriteStartAddr=\"FF00\" "
                           "trvWriteLength=\"101\"></parameter_def>"));
  m_dh->OnDeviceAdded("20", "57x", "N/A", "2.0", "20", "");
  m_dh->OnDeviceAdded("30", "57x", "N/A", "3.0", "30", "");
  m_sender.Take();
  // Without a write window no named value can be written: one the device
  // does not hold already refuses the write whole, with nothing sent. A
  // write naming nothing (a write-back of a read that reported only
  // "UserID", of whatever device) is done at once, and so is one naming only
  // what the device holds; a device not read yet is read first.
  EXPECT_TRUE(m_dh->SetParameters("20", 6, {{"A", "1"}}, false));
  EXPECT_EQ(m_engine->Reads(), (std::vector<std::string>{"20"}));
  m_dh->OnParameters("20", HexOf(0, std::string(1, '\x05')), false);
  EXPECT_EQ(m_sender.Take(), (std::vector<std::string>{"response 20 6 failed"}));
  EXPECT_FALSE(m_dh->SetParameters("20", 7, {{"A", "1"}, {"UserID", "20"}}, false));
  EXPECT_EQ(LoggedError("Parameter 'A' at 0x0 (1 bytes) lies outside the write window 0x0-0x0"), 2);
  EXPECT_TRUE(m_sender.Take().empty());
  EXPECT_TRUE(m_dh->SetParameters("20", 8, {}, false));
  EXPECT_TRUE(m_dh->SetParameters("20", 9, {{"UserID", "20"}}, false));
  // Another device's name alone is no write that could be done.
  EXPECT_FALSE(m_dh->SetParameters("20", 10, {{"UserID", "21"}}, false));
  EXPECT_TRUE(m_dh->SetParameters("20", 11, {{"A", "5"}, {"UserID", "20"}}, false));
  EXPECT_EQ(m_sender.Take(), (std::vector<std::string>{
                                 std::string("status ") + kOk, "response 20 8 ok",
                                 std::string("status ") + kOk, "response 20 9 ok",
                                 std::string("status ") + kOk, "response 20 11 ok"}));
  EXPECT_EQ(Logged("Zero write length."), 6);
  EXPECT_FALSE(m_dh->SetParameters("30", 9, {{"A", "1"}}, false));
  EXPECT_EQ(LoggedError("Parameter memory too large."), 1);
  EXPECT_TRUE(m_engine->Writes().empty());
  EXPECT_EQ(m_engine->Reads().size(), 1u);

  EXPECT_FALSE(m_dh->SetParameters(kPager, 1, {}, true));
  EXPECT_EQ(Logged("Factory reset not supported"), 1);
  EXPECT_FALSE(m_dh->ResetParameters(kPager, 1));
  EXPECT_EQ(Logged("Parameter reset not supported."), 1);
}

TEST_F(CdhTest, BeepCodeMayEndExactlyAtTheWindowEnd) {
  WriteDef("beep.def", qvn::test::PadDef(
                           "<parameter_def deviceType=\"57x\" protocolVersion=\"1\" "
                           "parameterVersion=\"4.0\" trvWriteStartAddr=\"0\" trvWriteLength=\"10\">"
                           "<parameter><symbolicName>B0</symbolicName><!-- memoryAddress:0 -->"
                           "<!-- memoryLength:2 --><!-- _57xBeepCode:0 -->"
                           "<!-- _57xBeepAreaAddress:C --><dataFormat><hex defaultValue=\"\">"
                           "<hexArrayPresentation maxLength=\"8\"/></hex></dataFormat></parameter>"
                           "<parameter><symbolicName>B1</symbolicName><!-- memoryAddress:0 -->"
                           "<!-- memoryLength:2 --><!-- _57xBeepCode:1 -->"
                           "<!-- _57xBeepAreaAddress:C --><dataFormat><hex defaultValue=\"\">"
                           "<hexArrayPresentation maxLength=\"8\"/></hex></dataFormat></parameter>"
                           "</parameter_def>"));
  m_dh->OnDeviceAdded("40", "57x", "N/A", "4.0", "40", "");
  std::string image(16, '\0');
  image[0] = 0;
  image[1] = 1;
  m_dh->OnParameters("40", HexOf(0, image), false);
  // 1 + 3 bytes from 0x0C end at 0x10, the window's end; one more does not fit.
  ASSERT_TRUE(m_dh->SetParameters("40", 1, {{"B0", "01"}, {"B1", "020304"}}, false));
  std::string expected(16, '\0');
  expected[1] = 3;
  expected.replace(12, 4, "\x01\x02\x03\x04");
  EXPECT_EQ(m_engine->Writes().back().image.bytes, expected);
  m_dh->OnParametersSet("40", kOk);

  // A beep code that would run past the window end cannot be written as
  // given: the write is refused whole.
  EXPECT_FALSE(m_dh->SetParameters("40", 2, {{"B0", "01"}, {"B1", "0203040506"}}, false));
  EXPECT_EQ(m_engine->Writes().size(), 1u);
  EXPECT_EQ(LoggedError("Bad address or too large beep code (0xc, 0x1, 0x5)"), 1);
  EXPECT_EQ(LoggedError("Beep code B1 cannot be written"), 1);
}

// A write in which a named value cannot be written (no parameter of that
// name, or one outside the write window or straddling its end) is refused
// whole: nothing goes to the engine, and a write held for a read first is
// answered as failed once the read is in.
// A pager definition whose write window (0x10-0x20) leaves out a parameter
// below it and the end of one across its end.
const char* const kWindowDef =
    "<parameter_def deviceType=\"57x\" protocolVersion=\"1\" "
    "parameterVersion=\"9.0\" trvWriteStartAddr=\"10\" trvWriteLength=\"10\">"
    "<parameter><symbolicName>BelowWindow</symbolicName>"
    "<!-- memoryAddress:8 --><!-- memoryLength:1 --><dataFormat>"
    "<decimal defaultValue=\"0\"/></dataFormat></parameter>"
    "<parameter><symbolicName>BelowBit</symbolicName>"
    "<!-- memoryAddress:9 --><!-- memoryLength:1 --><!-- singleBitNumber:1 --><dataFormat>"
    "<decimal defaultValue=\"0\"/></dataFormat></parameter>"
    "<parameter><symbolicName>Limited</symbolicName>"
    "<!-- memoryAddress:A --><!-- memoryLength:1 --><dataFormat><decimal defaultValue=\"2\">"
    "<decimalPresentation minValue=\"0\" maxValue=\"5\"/></decimal></dataFormat></parameter>"
    "<parameter><symbolicName>Inside</symbolicName>"
    "<!-- memoryAddress:12 --><!-- memoryLength:1 --><dataFormat>"
    "<decimal defaultValue=\"0\"/></dataFormat></parameter>"
    "<parameter><symbolicName>Straddle</symbolicName>"
    "<!-- memoryAddress:1E --><!-- memoryLength:4 --><dataFormat>"
    "<hex defaultValue=\"00000000\"/></dataFormat></parameter>"
    "</parameter_def>";

TEST_F(CdhTest, WritesWithAValueOutsideTheWindowOrUnknownAreRefusedWhole) {
  WriteDef("window.def", qvn::test::PadDef(kWindowDef));
  m_dh->OnDeviceAdded("90", "57x", "N/A", "9.0", "90", "");
  m_dh->OnDeviceAdded("91", "57x", "N/A", "9.0", "91", "");
  m_dh->OnParameters("90", HexOf(0x10, std::string(0x10, '\0')), false);
  m_sender.Take();
  struct Case {
    Values values;
    const char* log;
    bool readFirst = true;  // on a pager not read yet: refused only once read
  };
  const std::vector<Case> cases = {
      {{{"BelowWindow", "7"}},
       "Parameter 'BelowWindow' at 0x8 (1 bytes) lies outside the write window 0x10-0x20"},
      {{{"Straddle", "ABCDEF01"}},
       "Parameter 'Straddle' at 0x1e (4 bytes) lies outside the write window 0x10-0x20"},
      {{{"Inside", "1"}, {"Unknown", "1"}}, "Parameter 'Unknown' not found!"},
      {{{"Inside", "1"}, {"BelowBit", "1"}},
       "Parameter 'BelowBit' at 0x9 (1 bytes) lies outside the write window 0x10-0x20"},
      {{{"Inside", "1"}, {"Straddle", "01000000"}},
       "Parameter 'Straddle' at 0x1e (4 bytes) lies outside the write window 0x10-0x20"},
      // Another device's name alone: nothing can change, so it is not done.
      {{{"UserID", "C12-0000BEEF"}},
       "Parameter write: UserID 'C12-0000BEEF' is not the device's ('90'); it is no value to write",
       false},
      {{{"UserID", "12\x1b"}}, "Parameter write: UserID '12\\x1B' is not the device's ('90')",
       false},
  };
  uint32_t requestId = 0;
  size_t reads = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    qvn::test::LogLines::Instance().Clear();
    EXPECT_FALSE(m_dh->SetParameters("90", ++requestId, c.values, false));
    EXPECT_EQ(LoggedError(c.log), 1) << AllLog();
    if (!c.readFirst) {
      EXPECT_FALSE(m_dh->SetParameters("91", ++requestId, c.values, false));
      EXPECT_TRUE(m_sender.Take().empty());
      continue;
    }
    ++reads;
    // The same for a pager not read yet: read first, then answered as failed.
    ASSERT_TRUE(m_dh->SetParameters("91", ++requestId, c.values, false));
    m_dh->OnParameters("91", HexOf(0x10, std::string(0x10, '\0')), false);
    EXPECT_EQ(m_sender.Take(), (std::vector<std::string>{"response 91 " +
                                                         std::to_string(requestId) + " failed"}));
    m_dh->OnDeviceRemoved("91");
    m_dh->OnDeviceAdded("91", "57x", "N/A", "9.0", "91", "");
    m_sender.Take();
  }
  EXPECT_TRUE(m_engine->Writes().empty());
  EXPECT_EQ(m_engine->Reads(), (std::vector<std::string>(reads, "91")));

  // The window's own bytes are written as before.
  ASSERT_TRUE(m_dh->SetParameters("90", 50, {{"Inside", "1"}}, false));
  ASSERT_EQ(m_engine->Writes().size(), 1u);
  EXPECT_EQ(m_engine->Writes()[0].image.start, 0x10u);
  EXPECT_EQ(m_engine->Writes()[0].image.bytes, std::string("\0\0\x01", 3) + std::string(13, '\0'));
}

// What a read reports may be written back, or copied to another pager: a
// value outside the window that the image holds already is no value to
// write, nor is "UserID", whatever it says; the rest is written. On a pager
// not read yet, the same once it is read.
TEST_F(CdhTest, ValuesOutsideTheWindowThatTheImageHoldsAreNoValuesToWrite) {
  WriteDef("window.def", qvn::test::PadDef(kWindowDef));
  std::string held(0x24, '\0');
  held[0x0A] = 9;  // Limited
  held[8] = 7;
  held[9] = static_cast<char>(0xF2);  // BelowBit 1 among other bits
  held.replace(0x1E, 2, "\xAB\xCD");
  const std::string window = held.substr(0x10, 0x10);
  struct Case {
    const char* name;
    Values values;
    std::string written;  // the window sent
    const char* log;      // logged once, or nullptr
  };
  const std::vector<Case> cases = {
      {"value below the window as held", {{"BelowWindow", "7"}, {"Inside", "1"}},
       window.substr(0, 2) + "\x01" + window.substr(3), nullptr},
      {"bit below the window as held", {{"BelowBit", "1"}}, window, nullptr},
      {"value across the window end as held", {{"Straddle", "ABCD0000"}, {"Inside", "2"}},
       window.substr(0, 2) + "\x02" + window.substr(3), nullptr},
      {"another device's UserID", {{"Inside", "3"}, {"UserID", "1234"}},
       window.substr(0, 2) + "\x03" + window.substr(3),
       "Parameter write: UserID '1234' is not the device's ('90'); it is no value to write"},
      {"UserID with a control character", {{"Inside", "3"}, {"UserID", "12\x1b"}},
       window.substr(0, 2) + "\x03" + window.substr(3),
       "Parameter write: UserID '12\\x1B' is not the device's ('90')"},
      {"the device's own UserID", {{"Inside", "4"}, {"UserID", "90"}},
       window.substr(0, 2) + "\x04" + window.substr(3), nullptr},
      {"the device's own UserID alone", {{"UserID", "90"}}, window, nullptr},
      // Its bytes lie outside its limits, so a read reports its default.
      {"value below the window as a read reports it", {{"Limited", "2"}, {"Inside", "5"}},
       window.substr(0, 2) + "\x05" + window.substr(3),
       "Parameter 'Limited' lies outside the write window and holds its value already"},
  };
  uint32_t requestId = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool readFirst : {true, false}) {
      qvn::test::LogLines::Instance().Clear();
      m_dh->OnDeviceAdded("90", "57x", "N/A", "9.0", "90", "");
      if (readFirst) m_dh->OnParameters("90", HexOf(0, held), false);
      m_sender.Take();
      ASSERT_TRUE(m_dh->SetParameters("90", ++requestId, c.values, false)) << AllLog();
      if (!readFirst) m_dh->OnParameters("90", HexOf(0, held), false);
      const auto writes = m_engine->Writes();
      ASSERT_FALSE(writes.empty());
      EXPECT_EQ(writes.back().image.start, 0x10u);
      EXPECT_EQ(writes.back().image.bytes, c.written);
      if (c.log) {
        EXPECT_EQ(Logged(c.log), 1) << AllLog();
      }
      m_dh->OnParametersSet("90", kOk);
      EXPECT_EQ(m_sender.Take(),
                (std::vector<std::string>{std::string("status ") + kOk,
                                          "response 90 " + std::to_string(requestId) + " ok"}));
      m_dh->OnDeviceRemoved("90");
    }
  }
  EXPECT_EQ(m_engine->Writes().size(), 2 * cases.size());
}

// A management service that writes back what it read names "UserID" with
// the device id the read reported: it is no value, and the rest is written
// as read.
TEST_F(CdhTest, WriteBackOfWhatWasReadWritesTheSameBytes) {
  std::string image = DefaultPagerImage();
  image[0x10] = static_cast<char>(0x80 | 5 << 2);  // Vibrate on, Volume 5
  image[0x12] = 30;                                 // RepeatTime
  image.replace(0x30, 5, "Howdy");                  // Greeting
  AnnouncePager(kPager, image);
  ReadFromStore(kPager);
  const Values read = m_sender.LastValues(kPager);
  EXPECT_EQ(read, (Values{{"Greeting", "Howdy"},
                          {"RepeatTime", "30"},
                          {"UserID", kPager},
                          {"Vibrate", "1"},
                          {"Volume", "5"}}));
  m_sender.Take();
  ASSERT_TRUE(m_dh->SetParameters(kPager, 60, read, false));
  ASSERT_EQ(m_engine->Writes().size(), 1u);
  EXPECT_EQ(m_engine->Writes()[0].image.start, 0u);
  EXPECT_EQ(m_engine->Writes()[0].image.bytes, image);
  m_dh->OnParametersSet(kPager, kOk);
  EXPECT_EQ(m_sender.Take(), (std::vector<std::string>{std::string("status ") + kOk,
                                                       "response 1234 60 ok"}));
}

// Limits that allow negative values: a written value reads back as written,
// not as the default that its unsigned reading lay outside of.
TEST_F(CdhTest, SignedValuesReadBackAsWritten) {
  WriteDef("signed.def", qvn::test::PadDef(
                             "<parameter_def deviceType=\"57x\" protocolVersion=\"1\" "
                             "parameterVersion=\"8.0\" trvWriteStartAddr=\"0\" trvWriteLength=\"10\">"
                             "<parameter><symbolicName>Offset</symbolicName>"
                             "<!-- memoryAddress:0 --><!-- memoryLength:1 --><dataFormat>"
                             "<decimal defaultValue=\"0\"><decimalPresentation minValue=\"-5\" "
                             "maxValue=\"5\"/></decimal></dataFormat></parameter>"
                             "<parameter><symbolicName>Sign</symbolicName>"
                             "<!-- memoryAddress:1 --><!-- memoryLength:1 --><dataFormat>"
                             "<decimal defaultValue=\"0\"><enumPresentation><element>-1</element>"
                             "<element>0</element><element>1</element></enumPresentation>"
                             "</decimal></dataFormat></parameter>"
                             "</parameter_def>"));
  m_dh->OnDeviceAdded("80", "57x", "N/A", "8.0", "80", "");
  m_dh->OnParameters("80", HexOf(0, std::string(0x10, '\0')), false);
  struct Case {
    Values written;
    std::string bytes;  // Offset, Sign
  };
  const std::vector<Case> cases = {
      {{{"Offset", "-3"}, {"Sign", "0"}}, std::string("\xFD\x00", 2)},
      {{{"Offset", "-5"}, {"Sign", "0"}}, std::string("\xFB\x00", 2)},
      {{{"Offset", "0"}, {"Sign", "-1"}}, std::string("\x00\xFF", 2)},
      {{{"Offset", "5"}, {"Sign", "1"}}, "\x05\x01"},
  };
  uint32_t requestId = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    ASSERT_TRUE(m_dh->SetParameters("80", ++requestId, c.written, false));
    EXPECT_EQ(m_engine->Writes().back().image.bytes.substr(0, 2), c.bytes);
    m_dh->OnParametersSet("80", kOk);
    ReadFromStore("80");
    Values expected = {{"UserID", "80"}};
    for (const auto& [name, value] : c.written)
      if (value != "0") expected[name] = value;
    EXPECT_EQ(m_sender.LastValues("80"), expected);
  }
  EXPECT_EQ(Logged("set to default"), 0);
}

TEST_F(CdhTest, TwoDevicesWrittenAlternatelyKeepTheirOwnImages) {
  AnnouncePager(kPager);
  AnnouncePager(kPager2);
  // A write for the second pager is refused while the first one's runs.
  m_engine->onWrite = [this](const std::string& id, const Image&) {
    if (id == kPager2) m_listener->OnParametersSetFailed(id, kFailed);
  };
  m_engine->writeResult = true;
  ASSERT_TRUE(m_dh->SetParameters(kPager, 1, {{"RepeatTime", "100"}}, false));
  m_engine->writeResult = false;
  EXPECT_FALSE(m_dh->SetParameters(kPager2, 2, {{"RepeatTime", "200"}}, false));
  m_engine->writeResult = true;
  m_engine->onWrite = nullptr;
  m_dh->OnParametersSet(kPager, kOk);

  for (int round = 0; round < 3; ++round) {
    const std::string a = std::to_string(300 + round), b = std::to_string(400 + round);
    ASSERT_TRUE(m_dh->SetParameters(kPager2, 10 + round, {{"AlarmCode", b}}, false));
    ASSERT_TRUE(m_dh->SetParameters(kPager, 20 + round, {{"AlarmCode", a}}, false));
    m_dh->OnParametersSet(kPager2, kOk);
    m_dh->OnParametersSet(kPager, kOk);
    ReadFromStore(kPager);
    ReadFromStore(kPager2);
    EXPECT_EQ(m_sender.LastValues(kPager),
              (Values{{"AlarmCode", a}, {"RepeatTime", "100"}, {"UserID", kPager}}));
    EXPECT_EQ(m_sender.LastValues(kPager2), (Values{{"AlarmCode", b}, {"UserID", kPager2}}));
  }
  int ok = 0, failed = 0;
  for (const auto& e : m_sender.Take()) {
    if (e.rfind("response", 0) != 0) continue;
    (e.find(" ok") != std::string::npos ? ok : failed)++;
  }
  EXPECT_EQ(ok, 7);
  EXPECT_EQ(failed, 0);
}

TEST_F(CdhTest, StatusAndProgressAreRelayed) {
  const std::string longText(700, 'x');
  m_dh->OnStatusInfo("STATUS_INFO_TRV_CU_FOUND");
  m_dh->OnStatusInfoText("STATUS_INFO_TRV_A", "text");
  m_dh->OnStatusInfoFormat("STATUS_INFO_TRV_B", "%s-%d", longText.c_str(), 7);
  m_dh->OnProgressInfo("STATUS_INFO_TRV_CU_PARAMETER_READ");
  m_dh->OnProgressInfoFormat("STATUS_INFO_TRV_CU_PARAMETER_READ", " (%u%%)", 39u);
  EXPECT_EQ(m_sender.Take(), (std::vector<std::string>{
                                 "status STATUS_INFO_TRV_CU_FOUND",
                                 "status STATUS_INFO_TRV_A text",
                                 "status STATUS_INFO_TRV_B " + longText + "-7",
                                 "progress STATUS_INFO_TRV_CU_PARAMETER_READ",
                                 "progress STATUS_INFO_TRV_CU_PARAMETER_READ  (39%)",
                             }));
}

TEST_F(CdhTest, ReadRequestsReloadTheDefinitions) {
  m_dh->OnDeviceAdded("60", "57x", "N/A", "6.0", "60", "");
  m_dh->OnParameters("60", HexOf(0, std::string(16, '\x01')), false);
  EXPECT_EQ(LoggedError("Could not find mathing param def-file for device id '60'"), 1);
  WriteDef("six.def", qvn::test::PadDef(
                          "<parameter_def deviceType=\"57x\" protocolVersion=\"1\" "
                          "parameterVersion=\"6.0\"><parameter><symbolicName>A</symbolicName>"
                          "<!-- memoryLength:1 --><dataFormat><decimal defaultValue=\"0\"/>"
                          "</dataFormat></parameter></parameter_def>"));
  ASSERT_TRUE(m_dh->GetParameters("60"));
  EXPECT_EQ(m_engine->Reads(), (std::vector<std::string>{"60"}));
  m_dh->OnParameters("60", HexOf(0, std::string(16, '\x01')), false);
  EXPECT_EQ(m_sender.LastValues("60"), (Values{{"A", "1"}, {"UserID", "60"}}));
}

// The engine thread reports while the ZFW handler thread writes and reads.
TEST_F(CdhTest, EngineReportsFromItsOwnThread) {
  LogSetOptions(kLogMaskGeneral);  // keep the captured log small
  AnnouncePager(kPager);
  AnnouncePager(kPager2);
  m_sender.Take();
  std::atomic<bool> done{false};
  std::thread engineThread([&] {
    int n = 0;
    while (!done.load()) {
      m_dh->OnParameters(kPager2, HexOf(0, DefaultPagerImage()), (n++ % 2) == 0);
      m_dh->OnParametersSet(kPager, kOk);
      m_dh->RefreshLogins();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (uint32_t i = 1; i <= 50; ++i) {
    while (!m_dh->SetParameters(kPager, i, {{"AlarmCode", std::to_string(i)}}, false)) {
    }
    ASSERT_TRUE(m_sender.WaitFor("response 1234 " + std::to_string(i) + " ok"));
  }
  done = true;
  engineThread.join();
  ReadFromStore(kPager);
  EXPECT_EQ(m_sender.LastValues(kPager).at("AlarmCode"), "50");
}

}  // namespace
