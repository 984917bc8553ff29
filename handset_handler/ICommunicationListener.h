#pragma once
// What the handset serial engine reports to the device handler above it. The
// link serves one handset, so the reports carry no device id. The engine holds
// a plain pointer to its listener and owns nothing on the other side; it calls
// from its own thread and, for RemoveAllDevices, from the COM port thread. The
// interface itself takes no lock.
#include <string>

namespace handset {

class CIntelHex;

// Why a handset is logged out.
enum class HandsetLoss {
  kPortLost,       // the port closed, or takes no writes
  kSilent,         // the line said nothing for the port's silence limit
  kNotAnswering,   // the line answers, but not as the handset, for as long
  kReplaced,       // another handset confirmed its id in its place
  kSettingsChanged,  // the port is opened again for changed settings
};

// The reason as the log line names it.
const char* HandsetLossText(HandsetLoss why);

class ICommunicationListener {
 public:
  virtual ~ICommunicationListener() = default;

  // The handset is gone or cannot be reached, for the reason given.
  virtual void RemoveAllDevices(HandsetLoss why) = 0;
  // An identification line arrived.
  virtual void OnDeviceAdded(const std::string& deviceId, const std::string& bootVersion) = 0;
  virtual void OnDeviceRemoved() = 0;
  // A version line arrived.
  virtual void OnAppVersion(const std::string& version) = 0;
  virtual void OnAppVersionFailed() = 0;
  // A dump ended with its end record. `records` holds what was received and is
  // only valid during the call.
  virtual void OnParameters(const CIntelHex& records) = 0;
  // A dump was cut short (the link lost, or another answer ended it).
  virtual void OnParametersFailed() = 0;
  // A parameter load ended, completed or failed.
  virtual void OnParametersSet() = 0;
  virtual void OnParametersSetFailed() = 0;
  // A firmware load ended, completed or failed.
  virtual void OnFirmwareUpdate() = 0;
  virtual void OnFirmwareUpdateFailed() = 0;
  virtual void OnFirmwareProgress(int percent) = 0;
};

}  // namespace handset
