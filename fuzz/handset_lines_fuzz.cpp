// Arbitrary received bytes for the handset engine's line handling, in chunks
// whose sizes the input chooses, handed over as the port thread hands them
// (one received-data message each) but on this thread, so a run is
// repeatable. The engine writes its answers to a fake port that is open; the
// first input byte picks what the engine is doing when the bytes come: nothing,
// a parameter dump, a parameter load or a firmware load.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/CircularBuffer.h"
#include "handset_handler/ICommunicationListener.h"
#include "handset_handler/IntelHex.h"
#include "handset_handler/MXKSerialCommunication.h"
#include "platform/fake_serial_port.h"

namespace {

using handset::CMXKSerialCommunication;
using qvn::platform::testing::FakeSerialLine;
using qvn::platform::testing::FakeSerialPort;

// A dump handed to the listener is one placed image (or none, when only the
// end record came): no longer than a 16-bit address and one record reach.
class Listener : public handset::ICommunicationListener {
 public:
  void RemoveAllDevices(handset::HandsetLoss) override {}
  void OnDeviceAdded(const std::string&, const std::string&) override {}
  void OnDeviceRemoved() override {}
  void OnAppVersion(const std::string&) override {}
  void OnAppVersionFailed() override {}
  void OnParameters(const handset::CIntelHex& records) override {
    CCircularBuffer image;
    if (records.GetData(image) && image.GetLength() > 0x10000 + 0xFF) abort();
  }
  void OnParametersFailed() override {}
  void OnParametersSet() override {}
  void OnParametersSetFailed() override {}
  void OnFirmwareUpdate() override {}
  void OnFirmwareUpdateFailed() override {}
  void OnFirmwareProgress(int percent) override {
    if (percent < 0 || percent > 100) abort();
  }
};

// The engine's thread messages, delivered here instead of on its thread
// (which is never started).
class Engine : public CMXKSerialCommunication {
 public:
  using CMXKSerialCommunication::CMXKSerialCommunication;
  void Receive(const uint8_t* data, size_t size) {
    CReceivedDataThreadMsg message;
    message.m_data.SetData(data, static_cast<int>(size));
    OnThreadMessage(&message);
  }
};

void ReceiveText(Engine& engine, const std::string& text) {
  engine.Receive(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

handset::CIntelHex Records(int count) {
  handset::CIntelHex records;
  CCircularBuffer bytes;
  for (int i = 0; i < count; ++i) bytes.PutByte(static_cast<uint8_t>(i));
  records.AddBinary(0, bytes);
  return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FakeSerialLine line;
  auto port = std::make_unique<FakeSerialPort>(&line);
  int error = 0;
  if (!port->Open("fuzz", qvn::platform::SerialSettings{}, &error)) abort();
  Listener listener;
  Engine engine(&listener, std::move(port));

  switch (data[0] % 4) {
    case 1:
      engine.RequestDataDump();
      break;
    case 2:
      ReceiveText(engine, "@KWEL:1 W 1\r");
      engine.StartDataLoad(Records(100));
      break;
    case 3:
      engine.StartAppLoad(Records(100));
      break;
    default:
      break;
  }
  size_t pos = 1;
  while (pos < size) {
    const size_t chunk = 1 + data[pos] % 64;
    ++pos;
    const size_t n = chunk < size - pos ? chunk : size - pos;
    engine.Receive(data + pos, n);
    pos += n;
    line.TakeWritten();  // the handset reads what was written
  }
  if (engine.GetIncomingRecordBytes() > CMXKSerialCommunication::kIncomingRecordsLimit + size)
    abort();
  return 0;
}
