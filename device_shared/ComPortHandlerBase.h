#pragma once
// What both programs' COM port handlers share: the port thread's life with an
// open port (reading, one write at a time, the silence watch), the write entry
// for the owner, and the retry pause. The pager and handset handlers add their
// own line settings, their outer loop and what they report to their listener.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/DataBlock.h"
#include "common/Event.h"
#include "common/Thread.h"
#include "platform/event.h"
#include "platform/serial_port.h"

class CComPortHandlerBase : public vlCommonClasses::CThread {
 public:
  ~CComPortHandlerBase() override;

  // Starts writing a copy of the bytes. False while a write is still pending,
  // while the port is closed, or when the port refuses the bytes. A write the
  // port takes whole is finished before this returns (the completion report
  // still follows on the port thread); the rest of a larger one is written by
  // the port thread as the line drains.
  bool Write(const void* data, unsigned count);
  bool IsOpen() const;
  // A write is still draining: Write refuses the next one for that alone.
  bool IsWritePending() const { return m_writePending.load(); }

 protected:
  static constexpr int kRetryPauseMs = 5000;
  static constexpr unsigned kReadBufferSize = 4096;

  // `port` null: the terminal-device port. `gatherMicros` above 0: after a
  // read that left the start of a unit held (GatherMicros), the port thread
  // lets the line fill for up to that long before it looks again, so a line
  // arriving a character at a time is read in a few pieces instead of one
  // wake-up per character. It delays the end of a unit by at most that long.
  CComPortHandlerBase(uint32_t silenceLimitMs, std::unique_ptr<qvn::platform::SerialPort> port,
                      uint32_t gatherMicros = 0);

  // Sets the stop event.
  void RequestStop() override;
  // Clears a stop left over from an earlier run, before the thread starts.
  void PrepareStart();

  // Opens "\\.\COM<portNumber>" with the settings; false when that fails.
  bool OpenPort(int portNumber, const qvn::platform::SerialSettings& settings);
  void ClosePort();
  // The life of an open port until it is stopped (true) or lost to a serious
  // read error (false, port closed).
  bool ServeOpenPort();
  // Waits until 5000 ms after the start of the last attempt to open; true when
  // the stop event ended the wait.
  bool PauseBeforeRetry();

  // The read buffer holds `held` bytes kept from earlier reads and then
  // `count` bytes just read: how many from its start may be handed over to
  // the listener now (the rest is held for the next read). It sees every
  // byte once, in order. The default hands over every read whole. Held bytes
  // go over anyway after kHoldSilenceMs without a byte, and when the read
  // buffer is full.
  virtual unsigned HandOverCount(const uint8_t* buffer, unsigned held, unsigned count) {
    (void)buffer;
    return held + count;
  }
  static constexpr int kHoldSilenceMs = 5;
  // With a gather time: how long (microseconds, 0 for not at all) the port
  // thread lets the line fill before its next read, now that the `count`
  // bytes at `held` are kept as the start of an unfinished unit. With none
  // held the read ended where a unit ends and everything went over, so a
  // pause would only hold up what follows. The default gathers the whole
  // gather time whenever something is held; a unit whose length shows in
  // its first bytes can be gathered to its end and no further.
  virtual uint32_t GatherMicros(const uint8_t* held, unsigned count, uint32_t gatherMicros) const {
    (void)held;
    return count > 0 ? gatherMicros : 0;
  }

  // Listener calls on the port thread.
  virtual void NotifyConnect() = 0;
  virtual void NotifyConnectionLost() = 0;
  virtual void NotifyReceivedData(const uint8_t* data, unsigned count) = 0;
  virtual void NotifyTransmitComplete() = 0;
  // Bytes came but are held: the line is alive all the same.
  virtual void NotifyHeldData() {}

 private:
  // With m_portMutex held: writes what the port takes of the pending block.
  // False when the port failed.
  bool PushWriteLocked();
  void FinishWriteLocked();
  void DeliverWriteCompletions();
  // False on a serious read error; `gotData` tells whether bytes came.
  bool ReadOnce(bool hangUpSeen, bool* gotData);
  void OnReadData(unsigned count);
  void HandOverHeld();

  const uint32_t m_silenceLimitMs;
  const uint32_t m_gatherMicros;
  std::unique_ptr<qvn::platform::SerialPort> m_port;
  vlCommonClasses::CEvent m_stopEvent{false, false};
  // Tells the port thread that a write finished or needs the line's room.
  qvn::platform::Event m_wakeEvent{false, false};

  mutable std::mutex m_portMutex;  // the port handle and the write state
  std::atomic<bool> m_writePending{false};
  vlCommonClasses::CDataBlock m_writeBuffer;
  size_t m_written = 0;
  std::atomic<uint32_t> m_completedWrites{0};

  uint8_t m_readBuffer[kReadBufferSize];
  unsigned m_held = 0;               // port thread only: bytes at the buffer's front
  uint32_t m_lastReceiveTick = 0;    // port thread only
  uint64_t m_lastOpenAttemptMs = 0;  // port thread only
};

// Passes the four reports both programs' listeners share on to a listener of
// type `Listener`; no listener, no report.
template <class Listener>
class CComPortHandlerFor : public CComPortHandlerBase {
 protected:
  using CComPortHandlerBase::CComPortHandlerBase;

  void NotifyConnect() override {
    if (m_listener) m_listener->OnConnect();
  }
  void NotifyConnectionLost() override {
    if (m_listener) m_listener->OnConnectionLost();
  }
  void NotifyReceivedData(const uint8_t* data, unsigned count) override {
    if (m_listener) m_listener->OnReceivedData(data, count);
  }
  void NotifyTransmitComplete() override {
    if (m_listener) m_listener->OnTransmitComplete();
  }
  void NotifyHeldData() override {
    if (m_listener) m_listener->OnReceiveHeld();
  }

  Listener* m_listener = nullptr;  // set before the thread starts
};
