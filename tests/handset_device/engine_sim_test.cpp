// The handset engine end to end against the simulated handset: dumps, data
// and firmware loads with the handset's faults, a settings change during a
// firmware load and a stop during a dump.
#include <chrono>
#include <list>
#include <string>
#include <vector>

#include "common/StringUtil.h"
#include "tests/handset_device/engine_fixture.h"

namespace handset_test {
namespace {

using handset::CIntelHex;
using qvn::test::WaitUntil;

std::vector<uint8_t> RandomImage(unsigned seed) {
  std::vector<uint8_t> image(qvn::sim::HandsetSim::kImageSize);
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& b : image) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return image;
}

CIntelHex RecordsOf(uint32_t address, const std::vector<uint8_t>& bytes) {
  CIntelHex hex;
  CCircularBuffer data(bytes.data(), static_cast<int>(bytes.size()));
  hex.AddBinary(address, data);
  return hex;
}

// A firmware file as the device handler reads it: record lines (CR LF), an
// extended-address record the codec passes on uninterpreted, the end record.
CIntelHex FirmwareRecords(int dataRecords, std::vector<std::string>* lines) {
  std::string file = ":020000040000FA\r\n";
  for (int i = 0; i < dataRecords; ++i) {
    std::vector<uint8_t> bytes(16);
    for (size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<uint8_t>(i * 16 + j);
    file += qvn::sim::HandsetSim::DataRecord(static_cast<uint32_t>(i * 16), bytes.data(),
                                             bytes.size()) +
            "\r\n";
  }
  file += ":00000001FF\r\n";
  CIntelHex hex;
  // The extended-address line parses as incomplete and is passed on as it is.
  for (const std::string& line : SplitString(file, "\r")) hex.Parse(line);
  EXPECT_FALSE(hex.HasError());
  EXPECT_TRUE(hex.IsEndOfFile());
  std::list<std::string> out;
  hex.GetLines(out);
  lines->clear();
  for (const std::string& line : out) lines->push_back(line.substr(0, line.size() - 1));
  return hex;
}

struct SimVariant {
  const char* name;
  bool crlf;
  const char* noise;
  bool split;
};

class EngineWithSim : public EngineFixture,
                      public ::testing::WithParamInterface<SimVariant> {};

// Identification, version and a full dump in which one record arrives damaged
// and is sent again after "$INAK"; with CR, CR LF, noise before every answer
// and answers split in two writes.
TEST_P(EngineWithSim, IdentificationVersionAndDumpWithOneResend) {
  m_sim.SetCrLf(GetParam().crlf);
  m_sim.SetNoise(GetParam().noise);
  m_sim.SetSplitAnswers(GetParam().split);
  const std::vector<uint8_t> image = RandomImage(7);
  m_sim.SetImage(image);
  m_sim.CorruptDumpRecord(5);

  auto& engine = StartWithHandset();
  ASSERT_TRUE(engine.RequestAppVersion());
  ASSERT_TRUE(m_recorder.WaitCount("version 1.4"));
  ASSERT_TRUE(engine.RequestDataDump());
  ASSERT_TRUE(m_recorder.WaitCount("params"));
  bool ok = false;
  EXPECT_EQ(m_recorder.Image(&ok), image);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(m_sim.WaitReceived("$IOK", 33));
  EXPECT_EQ(m_sim.CountReceived("$IOK"), 33);
  EXPECT_EQ(m_sim.CountReceived("$INAK"), 1);
  EXPECT_EQ(m_sim.RecordsDumped(), 34);
}

INSTANTIATE_TEST_SUITE_P(Variants, EngineWithSim,
                         ::testing::Values(SimVariant{"Plain", false, "", false},
                                           SimVariant{"CrLf", true, "", false},
                                           SimVariant{"Noise", false, "#~", false},
                                           SimVariant{"Split", false, "", true}),
                         [](const ::testing::TestParamInfo<SimVariant>& info) {
                           return info.param.name;
                         });

class EngineEndToEnd : public EngineFixture {};

TEST_F(EngineEndToEnd, SparseThenFullDataLoad) {
  const std::vector<uint8_t> before = RandomImage(1);
  m_sim.SetImage(before);
  auto& engine = StartWithHandset();

  CIntelHex sparse;
  CCircularBuffer a, b;
  for (uint8_t v : {0xA1, 0xA2, 0xA3, 0xA4}) a.PutByte(v);
  for (uint8_t v : {0xB1, 0xB2}) b.PutByte(v);
  sparse.AddBinary(0x100, a);
  sparse.AddBinary(0x3FE, b);
  ASSERT_TRUE(engine.StartDataLoad(sparse));
  ASSERT_TRUE(m_recorder.WaitCount("set"));
  std::vector<uint8_t> expected = before;
  expected[0x100] = 0xA1;
  expected[0x101] = 0xA2;
  expected[0x102] = 0xA3;
  expected[0x103] = 0xA4;
  expected[0x3FE] = 0xB1;
  expected[0x3FF] = 0xB2;
  EXPECT_EQ(m_sim.Image(), expected);

  const std::vector<uint8_t> full = RandomImage(2);
  ASSERT_TRUE(WaitUntil([&] { return engine.StartDataLoad(RecordsOf(0, full)); }));
  ASSERT_TRUE(m_recorder.WaitCount("set", 2));
  EXPECT_EQ(m_sim.Image(), full);
  EXPECT_EQ(m_sim.CompletedLoads(), 2);
  EXPECT_EQ(m_recorder.Count("set failed"), 0);
}

TEST_F(EngineEndToEnd, FirmwareLoadWithOneNak) {
  std::vector<std::string> lines;
  const CIntelHex firmware = FirmwareRecords(9, &lines);
  ASSERT_EQ(lines.size(), 11u);  // extended address, 9 data records, end record
  m_sim.NakRecord(3);
  m_sim.SetAppVersion("1.5");
  auto& engine = StartWithHandset();
  ASSERT_TRUE(engine.StartAppLoad(firmware));
  ASSERT_TRUE(m_recorder.WaitCount("version 1.5"));
  EXPECT_EQ(m_sim.FirmwareLines(), lines);
  EXPECT_EQ(m_sim.CountReceived(lines[2]), 2) << "the refused record was sent again";
  std::vector<std::string> progress;
  for (const std::string& e : m_recorder.Events())
    if (e.compare(0, 8, "progress") == 0) progress.push_back(e);
  std::vector<std::string> want;
  for (unsigned i = 0; i < 11; ++i) want.push_back("progress " + std::to_string(i * 100 / 11));
  EXPECT_EQ(progress, want);
  EXPECT_EQ(m_recorder.Count("firmware"), 1);
  EXPECT_TRUE(LogCapture::Wait("NAK received"));
}

TEST_F(EngineEndToEnd, FirmwareLoadAbortedByTheHandsetIsReportedFailed) {
  std::vector<std::string> lines;
  const CIntelHex firmware = FirmwareRecords(9, &lines);
  m_sim.ErrorAtRecord(4, "F");
  auto& engine = StartWithHandset();
  ASSERT_TRUE(engine.StartAppLoad(firmware));
  ASSERT_TRUE(m_recorder.WaitCount("firmware failed"));
  EXPECT_EQ(m_recorder.Count("firmware"), 0);
  EXPECT_EQ(m_sim.CompletedLoads(), 0);
  const std::vector<std::string> written = WrittenAfter("$AppLoad");
  const std::vector<std::string> want = {lines[0], lines[1], lines[2], lines[3], ":00000001FF"};
  EXPECT_EQ(std::vector<std::string>(written.begin(), written.begin() + 5), want);
  EXPECT_TRUE(LogCapture::Wait("Error received: F'"));
  // The link is usable again.
  EXPECT_TRUE(WaitUntil([&] { return engine.RequestDataDump(); }));
  EXPECT_TRUE(m_recorder.WaitCount("params"));
}

// A new "ComPort" during a firmware load: the settings change returns at once,
// the engine talks on the new port, and the interrupted load is reported
// failed when the handset there identifies itself.
TEST_F(EngineEndToEnd, ComPortChangeDuringFirmwareLoad) {
  qvn::sim::Pty second;
  ASSERT_TRUE(second.Ok());
  ASSERT_TRUE(second.LinkAsComPort(kCom + 1));
  qvn::sim::HandsetSimOptions options;
  options.deviceId = "456";
  qvn::sim::HandsetSim other(second, options);
  ASSERT_TRUE(other.Start());

  std::vector<std::string> lines;
  const CIntelHex firmware = FirmwareRecords(300, &lines);
  m_sim.SetAnswerDelayMs(5);
  auto& engine = StartWithHandset();
  ASSERT_TRUE(engine.StartAppLoad(firmware));
  ASSERT_TRUE(m_recorder.WaitCount("progress 3"));

  SetComPort(kCom + 1);
  const auto start = std::chrono::steady_clock::now();
  engine.OnConfigUpdate();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_TRUE(m_recorder.WaitCount("firmware failed"));
  EXPECT_TRUE(m_recorder.WaitCount("added 456 2.1"));
  EXPECT_EQ(m_recorder.Count("firmware"), 0);
  EXPECT_EQ(other.CountReceived("$AppLoad"), 0);
  other.Stop();
}

TEST_F(EngineEndToEnd, StopDuringADump) {
  m_sim.SetAnswerDelayMs(20);
  auto& engine = StartWithHandset();
  ASSERT_TRUE(engine.RequestDataDump());
  ASSERT_TRUE(WaitUntil([&] { return m_sim.RecordsDumped() >= 3; }));
  const auto start = std::chrono::steady_clock::now();
  engine.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(m_recorder.Count("params"), 0);
  EXPECT_TRUE(LogCapture::Wait("Shutdown communication"));
}

}  // namespace
}  // namespace handset_test
