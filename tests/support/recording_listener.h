/*
 * Records each engine report as one line in an EventLog, so a test can count reports, list them in
 * order or wait for one, and keeps the last parameter image per device in a map under its own
 * mutex. Formatted reports are expanded before they are recorded. Status and progress texts are
 * stored as the status name followed directly by the text, with no space between them.
 */
#pragma once
// The pager engine's listener for tests and tools that drive the engine: every
// report as one text ("added <id> ...", "parameters <id>", "set <id> <s>",
// status and progress texts as sent), and the last image read per device.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/CircularBuffer.h"
#include "pager_handler/ICommunicationListener.h"
#include "pager_handler/IntelHex.h"
#include "tests/support/event_log.h"

namespace qvn::test {

constexpr int kListenerWaitMs = 15000;  // hang bound for what should come promptly

class RecordingListener : public ICommunicationListener {
 public:
  void RemoveAllDevices() override { Add("RemoveAllDevices"); }
  void OnDeviceAdded(const std::string& id, const std::string& app, const std::string& version,
                     const std::string& parameterVersion, const std::string& user,
                     const std::string& specId) override {
    Add("added " + id + " " + app + " " + version + " " + parameterVersion + " " + user + " " +
        specId);
  }
  void OnDeviceRemoved(const std::string& id) override { Add("removed " + id); }
  // The image is stored before "parameters <id>" is added, so a test that waits for that line and
  // then calls Image finds the new bytes. A later read of the same device replaces the image.
  void OnParameters(const std::string& id, const CIntelHex& hex, bool) override {
    CCircularBuffer data(64);
    hex.GetData(data, true);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_images[id] = {hex.GetStartAddress(), data.PeekString(data.GetLength())};
    }
    Add("parameters " + id);
  }
  // The last image read for the device: start address and bytes.
  std::pair<uint32_t, std::string> Image(const std::string& id) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_images.find(id);
    // A device never read gives start address 0 and empty bytes.
    return it == m_images.end() ? std::pair<uint32_t, std::string>() : it->second;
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
  // The wait is bounded by kListenerWaitMs, 15 seconds, so a missing report fails the test instead
  // of hanging it.
  bool Wait(const std::string& what, int n = 1) { return m_log.WaitCount(what, n, kListenerWaitMs); }
  std::vector<std::string> Events() const { return m_log.Events(); }

 private:
  // The attribute counts the implicit this as argument 1, so 3 is the format and 0 says the
  // arguments come as a va_list.
  void AddFormatted(const std::string& s, const char* format, va_list args)
      __attribute__((format(printf, 3, 0))) {
    char text[256];
    // Text longer than 255 characters is cut off, because vsnprintf keeps room for the closing
    // zero in the 256-byte buffer.
    std::vsnprintf(text, sizeof text, format, args);
    Add(s + text);
  }
  void Add(const std::string& what) { m_log.Add(what); }
  EventLog m_log;
  mutable std::mutex m_mutex;  // the images
  std::map<std::string, std::pair<uint32_t, std::string>> m_images;
};

}  // namespace qvn::test
