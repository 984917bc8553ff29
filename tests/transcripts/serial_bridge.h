#pragma once
// For recording transcripts: carries bytes between the fake serial line an
// engine uses and the terminal a simulated device talks on, noting each piece
// in a TranscriptRecorder as it passes, together with the listener's reports.
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "tests/transcripts/transcript.h"

namespace qvn::test {

class SerialBridge {
 public:
  // `devicePath` is the terminal the simulated device serves; `events` gives
  // every listener report so far.
  SerialBridge(platform::testing::FakeSerialLine* line, const std::string& devicePath,
               TranscriptRecorder* recorder, std::function<std::vector<std::string>()> events);
  ~SerialBridge();
  SerialBridge(const SerialBridge&) = delete;
  SerialBridge& operator=(const SerialBridge&) = delete;
  bool Ok() const { return m_fd >= 0; }

 private:
  void Run();

  platform::testing::FakeSerialLine* m_line;
  TranscriptRecorder* m_recorder;
  std::function<std::vector<std::string>()> m_events;
  int m_fd = -1;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace qvn::test
