#include "tests/transcripts/serial_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/fake_serial_port.h"

namespace qvn::test {

SerialBridge::SerialBridge(platform::testing::FakeSerialLine* line, const std::string& devicePath,
                           TranscriptRecorder* recorder,
                           std::function<std::vector<std::string>()> events)
    : m_line(line), m_recorder(recorder), m_events(std::move(events)) {
  m_fd = open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (m_fd >= 0) m_thread = std::thread(&SerialBridge::Run, this);
}

SerialBridge::~SerialBridge() {
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
  if (m_fd >= 0) close(m_fd);
}

void SerialBridge::Run() {
  char buffer[4096];
  while (!m_stop) {
    // The fake line cannot be waited on from here, so the engine's side is
    // looked at every millisecond; recording is not a test and may poll.
    m_recorder->NoteEvents(m_events());
    pollfd fd = {m_fd, POLLIN, 0};
    if (poll(&fd, 1, 1) > 0 && (fd.revents & POLLIN)) {
      const ssize_t n = read(m_fd, buffer, sizeof buffer);
      if (n > 0) {
        const std::string bytes(buffer, static_cast<size_t>(n));
        // Noted before the engine can see them, so whatever they cause comes after.
        m_recorder->Add(TranscriptStep::kDevice, bytes);
        m_line->Send(bytes);
      }
    }
    const std::string written = m_line->TakeWritten();
    if (written.empty()) continue;
    m_recorder->Add(TranscriptStep::kProgram, written);
    size_t done = 0;
    while (done < written.size() && !m_stop) {
      const ssize_t n = write(m_fd, written.data() + done, written.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        break;
      }
    }
  }
}

}  // namespace qvn::test
