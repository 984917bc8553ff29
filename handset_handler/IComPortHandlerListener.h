#pragma once
// What the handset program's COM port handler reports to its owner, always on
// the port thread: openings, silence, received bytes and finished writes;
// nothing about failed openings or the closing.
#include <cstdint>

namespace handset {

class IComPortHandlerListener {
 public:
  virtual ~IComPortHandlerListener() = default;
  // The port has just been opened and configured.
  virtual void OnConnect() = 0;
  // 6000 ms have passed without received data.
  virtual void OnConnectionLost() = 0;
  // `data` is the handler's own buffer, valid only during the call.
  virtual void OnReceivedData(const uint8_t* data, unsigned count) = 0;
  // The pending write has completed.
  virtual void OnTransmitComplete() = 0;
  // Bytes came that are held until their line ends: the line is alive.
  virtual void OnReceiveHeld() {}
};

}  // namespace handset
