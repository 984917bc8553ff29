#pragma once
// The handset engine's listener for tests and tools that drive the engine:
// every report as a short text ("remove", "added 123 2.1", "version 1.4",
// "params", "set", "set failed", "firmware", "firmware failed",
// "progress 25"), and the last image read. RemoveAllDevices made on the
// engine thread is recorded as "remove (engine)" once the engine is named;
// its reasons are kept apart (Losses).
// Where the image itself belongs in the reports (the device transcripts), a
// dump is reported as "params <hex bytes>" or "params incomplete <hex bytes>".
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/CircularBuffer.h"
#include "handset_handler/ICommunicationListener.h"
#include "handset_handler/IntelHex.h"
#include "handset_handler/MXKSerialCommunication.h"
#include "sim/event_log.h"
#include "sim/hex_bytes.h"

namespace qvn::sim {

constexpr int kHandsetListenerWaitMs = 20000;  // hang bound for what should come promptly

class HandsetRecordingListener : public handset::ICommunicationListener {
 public:
  enum class Images { kApart, kInReports };
  explicit HandsetRecordingListener(Images images = Images::kApart) : m_images(images) {}

  void SetEngine(const handset::CMXKSerialCommunication* engine) { m_engine = engine; }

  void RemoveAllDevices(handset::HandsetLoss why) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_losses.push_back(why);
    }
    Add(m_engine && m_engine->IsCurrentThread() ? "remove (engine)" : "remove");
  }
  void OnDeviceAdded(const std::string& id, const std::string& boot) override {
    Add("added " + id + " " + boot);
  }
  void OnDeviceRemoved() override { Add("removed"); }
  void OnAppVersion(const std::string& version) override { Add("version " + version); }
  void OnAppVersionFailed() override { Add("version failed"); }
  void OnParameters(const handset::CIntelHex& records) override {
    CCircularBuffer data;
    const bool ok = records.GetData(data);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_image.assign(data.GetData(), data.GetData() + data.GetLength());
      m_imageOk = ok;
    }
    if (m_images == Images::kApart)
      Add("params");
    else
      Add(std::string(ok ? "params " : "params incomplete ") +
          HexBytes(data.PeekString(data.GetLength())));
  }
  void OnParametersFailed() override { Add("params failed"); }
  void OnParametersSet() override { Add("set"); }
  void OnParametersSetFailed() override { Add("set failed"); }
  void OnFirmwareUpdate() override { Add("firmware"); }
  void OnFirmwareUpdateFailed() override { Add("firmware failed"); }
  void OnFirmwareProgress(int percent) override { Add("progress " + std::to_string(percent)); }

  std::vector<std::string> Events() const { return m_log.Events(); }
  // The events other than "remove..." ones, which the silence watch of the
  // port may add at any time.
  std::vector<std::string> Reports() const {
    std::vector<std::string> out;
    for (const std::string& e : Events())
      if (e.compare(0, 6, "remove") != 0) out.push_back(e);
    return out;
  }
  int Count(const std::string& what) const { return m_log.Count(what); }
  bool WaitCount(const std::string& what, int n = 1,
                 int timeoutMs = kHandsetListenerWaitMs) const {
    return m_log.WaitCount(what, n, timeoutMs);
  }
  // True once `done` holds for the reports so far (see EventLog::WaitFor).
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& done,
               int timeoutMs = kHandsetListenerWaitMs) const {
    return m_log.WaitFor(done, timeoutMs);
  }
  // The last image read; `ok` tells whether it came whole.
  std::vector<uint8_t> Image(bool* ok = nullptr) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (ok) *ok = m_imageOk;
    return m_image;
  }
  // The reasons of the RemoveAllDevices calls, in order.
  std::vector<handset::HandsetLoss> Losses() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_losses;
  }
  void Clear() {
    m_log.Clear();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_losses.clear();
  }

 private:
  void Add(const std::string& what) { m_log.Add(what); }

  const Images m_images;
  EventLog m_log;
  const handset::CMXKSerialCommunication* m_engine = nullptr;
  mutable std::mutex m_mutex;  // the image and the losses
  std::vector<uint8_t> m_image;
  bool m_imageOk = false;
  std::vector<handset::HandsetLoss> m_losses;
};

}  // namespace qvn::sim
