#pragma once
// What the pager program's COM port handler reports to its owner, always on
// the port thread. The listener copies what it needs and returns quickly.
#include <cstdint>

class IComPortHandlerListener {
 public:
  virtual ~IComPortHandlerListener() = default;
  // The handler has closed the port because it is stopping.
  virtual void OnComPortClosed() = 0;
  // An attempt to open or configure the port failed.
  virtual void OnComPortFailed() = 0;
  // The port has just been opened and configured.
  virtual void OnConnect() = 0;
  // 20000 ms have passed without received data.
  virtual void OnConnectionLost() = 0;
  // `data` is the handler's own buffer, valid only during the call. It holds
  // whole units as far as the handler can tell; bytes of an unfinished unit
  // come once it is complete, or after a short silence of the line.
  virtual void OnReceivedData(const uint8_t* data, unsigned count) = 0;
  // Bytes arrived that the handler holds until their unit is complete.
  virtual void OnReceiveHeld() {}
  // The pending write has completed.
  virtual void OnTransmitComplete() = 0;
};
