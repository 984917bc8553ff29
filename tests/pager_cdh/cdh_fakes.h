#pragma once
// A recording application sender and a scriptable serial engine for the
// device handler tests, plus helpers for memory images.
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/CircularBuffer.h"
#include "pager_handler/ITRVSerialEngine.h"
#include "pager_handler/IZyntraSender.h"
#include "pager_handler/IntelHex.h"
#include "tests/support/pager_sender_lines.h"

namespace cdhtest {

using Values = std::map<std::string, std::string>;

// Every call as one line of text, in order.
class RecordingSender : public qvn::test::PagerSenderLines {
 public:
  void SendLogin(const std::string& id, const std::string& specId, const std::string& user,
                 const std::string& app, const std::string& version,
                 const std::string& paramVersion) override {
    PagerSenderLines::SendLogin(id, specId, user, app, version, paramVersion);
    if (onLogin) onLogin(id);
  }
  // Runs inside SendLogin: a request that follows a login at once.
  std::function<void(const std::string&)> onLogin;
  void SendKeyValueRequest(const std::string& id, const Values& values) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_values[id] = values;
      ++m_valueSends[id];
    }
    PagerSenderLines::SendKeyValueRequest(id, values);
  }

  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> events;
    events.swap(m_events);
    return events;
  }
  Values LastValues(const std::string& id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_values.find(id);
    return found == m_values.end() ? Values() : found->second;
  }
  // Waits until values of the device have been sent.
  bool WaitValues(const std::string& id, int timeoutMs = 20000) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_values.count(id) != 0; });
  }
  // Waits until values of the device have been sent count times in all.
  bool WaitValuesSent(const std::string& id, int count, int timeoutMs = 20000) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_valueSends[id] >= count; });
  }
  // Waits until an event equal to line has been recorded (and takes it).
  bool WaitFor(const std::string& line, int timeoutMs = 20000) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (auto it = m_events.begin(); it != m_events.end(); ++it) {
        if (*it != line) continue;
        m_events.erase(it);
        return true;
      }
      return false;
    });
  }

 private:
  void Line(const std::string& line) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(line);
    m_changed.notify_all();
  }
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_events;
  std::map<std::string, Values> m_values;
  std::map<std::string, int> m_valueSends;
};

// The bytes an Intel hex image holds and where they start.
struct Image {
  uint32_t start = 0;
  std::string bytes;
};

inline Image ImageOf(const CIntelHex& hex) {
  std::list<std::string> lines;
  hex.GetLines(lines);
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  CIntelHex parsed;
  Image image;
  if (!parsed.Parse(text, false)) return image;
  CCircularBuffer data;
  parsed.GetData(data, false);
  image.start = parsed.GetStartAddress();
  image.bytes = data.PeekString(data.GetLength());
  return image;
}

inline CIntelHex HexOf(uint32_t start, const std::string& bytes) {
  CIntelHex hex;
  CCircularBuffer data(bytes.data(), static_cast<int>(bytes.size()));
  hex.SetStartAddress(start);
  hex.AddBinary(start, data);
  std::list<std::string> lines;
  hex.GetLines(lines);
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  CIntelHex parsed;
  parsed.Parse(text, false);
  return parsed;
}

// An engine that records what it is asked and answers as scripted. The hooks
// run inside the call, as the real engine's immediate reports do.
class FakeEngine : public ITRVSerialEngine {
 public:
  void Start() override { ++starts; }
  void Stop(bool wait) override { ++stops; }
  void OnConfigUpdate() override { ++configUpdates; }
  bool GetParameters(const std::string& id) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      reads.push_back(id);
    }
    if (onRead) onRead(id);
    return readResult;
  }
  bool SetParameters(const std::string& id, const CIntelHex& hex) override {
    const Image image = ImageOf(hex);
    {
      std::lock_guard<std::mutex> lock(mutex);
      writes.push_back({id, image});
    }
    if (onWrite) onWrite(id, image);
    return writeResult;
  }

  struct Write {
    std::string id;
    Image image;
  };
  std::vector<Write> Writes() {
    std::lock_guard<std::mutex> lock(mutex);
    return writes;
  }
  std::vector<std::string> Reads() {
    std::lock_guard<std::mutex> lock(mutex);
    return reads;
  }

  int starts = 0, stops = 0, configUpdates = 0;
  bool readResult = true;
  bool writeResult = true;
  std::function<void(const std::string&)> onRead;
  std::function<void(const std::string&, const Image&)> onWrite;

 private:
  std::mutex mutex;
  std::vector<std::string> reads;
  std::vector<Write> writes;
};

}  // namespace cdhtest
