#pragma once
// The pager engine's listener for tests and tools that drive the engine: every
// report as one text ("added <id> ...", "parameters <id>", "set <id> <s>",
// status and progress texts as sent), and the last image read per device.
// Where the image itself belongs in the reports (the device transcripts), a
// read is reported as "parameters <id> [stored ]<start>: <hex bytes>".
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/CircularBuffer.h"
#include "pager_handler/ICommunicationListener.h"
#include "pager_handler/IntelHex.h"
#include "sim/event_log.h"
#include "sim/hex_bytes.h"

namespace qvn::sim {

constexpr int kListenerWaitMs = 15000;  // hang bound for what should come promptly

class RecordingListener : public ICommunicationListener {
 public:
  enum class Images { kApart, kInReports };
  explicit RecordingListener(Images images = Images::kApart) : m_images(images) {}

  void RemoveAllDevices() override { Add("RemoveAllDevices"); }
  void OnDeviceAdded(const std::string& id, const std::string& app, const std::string& version,
                     const std::string& parameterVersion, const std::string& user,
                     const std::string& specId) override {
    Add("added " + id + " " + app + " " + version + " " + parameterVersion + " " + user + " " +
        specId);
  }
  void OnDeviceRemoved(const std::string& id) override { Add("removed " + id); }
  void OnParameters(const std::string& id, const CIntelHex& hex, bool storeOnly) override {
    CCircularBuffer data(64);
    hex.GetData(data, true);
    const std::string bytes = data.PeekString(data.GetLength());
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_read[id] = {hex.GetStartAddress(), bytes};
    }
    if (m_images == Images::kApart) {
      Add("parameters " + id);
      return;
    }
    char start[16];
    std::snprintf(start, sizeof start, "%X", hex.GetStartAddress());
    Add("parameters " + id + (storeOnly ? " stored " : " ") + start + ": " + HexBytes(bytes));
  }
  // The last image read for the device: start address and bytes.
  std::pair<uint32_t, std::string> Image(const std::string& id) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_read.find(id);
    return it == m_read.end() ? std::pair<uint32_t, std::string>() : it->second;
  }
  void OnParametersFailed(const std::string& id) override { Add("parameters failed " + id); }
  void OnParametersSet(const std::string& id, const std::string& s) override {
    Add("set " + id + " " + s);
  }
  void OnParametersSetFailed(const std::string& id, const std::string& s) override {
    Add("set failed " + id + " " + s);
  }
  void OnStatusInfoFormat(const std::string& s, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    AddFormatted(s, format, args);
    va_end(args);
  }
  void OnStatusInfoText(const std::string& s, const std::string& text) override {
    Add(s + text);
  }
  void OnStatusInfo(const std::string& s) override { Add(s); }
  void OnProgressInfoFormat(const std::string& s, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    AddFormatted(s, format, args);
    va_end(args);
  }
  void OnProgressInfo(const std::string& s) override { Add(s); }

  int Count(const std::string& what) const { return m_log.Count(what); }
  bool Wait(const std::string& what, int n = 1, int timeoutMs = kListenerWaitMs) const {
    return m_log.WaitCount(what, n, timeoutMs);
  }
  // True once `done` holds for the reports so far (see EventLog::WaitFor).
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& done,
               int timeoutMs = kListenerWaitMs) const {
    return m_log.WaitFor(done, timeoutMs);
  }
  std::vector<std::string> Events() const { return m_log.Events(); }

 private:
  void AddFormatted(const std::string& s, const char* format, va_list args)
      __attribute__((format(printf, 3, 0))) {
    char text[256];
    std::vsnprintf(text, sizeof text, format, args);
    Add(s + text);
  }
  void Add(const std::string& what) { m_log.Add(what); }
  const Images m_images;
  EventLog m_log;
  mutable std::mutex m_mutex;  // m_read
  std::map<std::string, std::pair<uint32_t, std::string>> m_read;
};

}  // namespace qvn::sim
