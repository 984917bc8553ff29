#pragma once
// The handset program's serial port: the cable to the handset, always 57600
// baud, 8 data bits, no parity, 1 stop bit. A port that cannot be opened is
// tried again every 5 s without a word to the listener.
#include <atomic>
#include <memory>

#include "handset_handler/IComPortHandlerListener.h"
#include "device_shared/ComPortHandlerBase.h"

namespace handset {

class CComPortHandler : public CComPortHandlerFor<IComPortHandlerListener> {
 public:
  static constexpr uint32_t kHandsetLostSilenceMs = 6000;
  static constexpr int kBaudRate = 57600;
  // About four characters at that rate: a long handset line (a record, an
  // identification) comes in a handful of reads instead of one per
  // character, and its end is held up by under a millisecond.
  static constexpr uint32_t kReceiveGatherMicros = 800;
  // One character on the line: 10 bits (start, 8 data, stop), in nanoseconds.
  static constexpr uint32_t kCharacterNanos =
      static_cast<uint32_t>(10ull * 1000000000ull / kBaudRate);
  // The longest of the handset's short answers ("@OK", "@NAK"), without its
  // CR: a line no longer than this is not gathered.
  static constexpr unsigned kShortAnswerLength = 4;

  // `port` null: the terminal device named by the port number.
  explicit CComPortHandler(std::unique_ptr<qvn::platform::SerialPort> port = nullptr);
  ~CComPortHandler() override;

  bool Start(int portNumber, IComPortHandlerListener* listener);
  // Ends the thread and waits for it.
  void Stop();

 protected:
  void Run() override;
  // Up to the last line end (CR) read so far: the engine is woken once per
  // line, not for every piece of one. The start of a line waits for its end,
  // or goes over after a short silence.
  unsigned HandOverCount(const uint8_t* buffer, unsigned held, unsigned count) override;
  // Only a line that has grown past a short answer: the rest of an "@OK"
  // comes in less time than a pause takes, so pausing after its first
  // characters would only hold up its end, and with it the next record of a
  // load. A record (a dumped one) is gathered from its ":" on, since none is
  // shorter than a pause, and states its length in its next characters: the
  // pause ends when the last character before its CR is due, and the CR is
  // read as soon as it is there instead of the line's end waiting for a
  // whole pause.
  uint32_t GatherMicros(const uint8_t* held, unsigned count, uint32_t gatherMicros) const override;

 private:
  std::atomic<int> m_portNumber{0};
};

}  // namespace handset
