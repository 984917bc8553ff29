#pragma once
// What the handset device handler asks of the serial engine that it owns.
// The engine reports back through ICommunicationListener; an ending or
// progress may come while a request operation is still running, from the
// engine thread.
#include "handset_handler/IntelHex.h"

namespace handset {

class IMXKSerialEngine {
 public:
  virtual ~IMXKSerialEngine() = default;

  // Starts the engine's thread; the port is opened from there.
  virtual bool Start() = 0;
  // Ends the engine's thread and waits for it.
  virtual void Stop() = 0;
  // The program's settings have changed: the port is opened again.
  virtual void OnConfigUpdate() = 0;
  // "$AppVersion".
  virtual bool RequestAppVersion() = 0;
  // "$DataDump"; the records follow through OnParameters.
  virtual bool RequestDataDump() = 0;
  // A parameter load of the records; true when it started, its ending follows.
  virtual bool StartDataLoad(const CIntelHex& records) = 0;
  // A firmware load of the records; true when it started, its progress and
  // ending follow.
  virtual bool StartAppLoad(const CIntelHex& records) = 0;
};

}  // namespace handset
