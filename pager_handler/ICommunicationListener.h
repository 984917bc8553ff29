#pragma once
// What the serial engine reports to the device handler above it. The engine
// holds a plain pointer to its listener and owns nothing on the other side.
// Called from the engine's own thread and, for a few operations, from the COM
// port, main and ZFW handler threads; the interface itself takes no lock.
#include <string>

class CIntelHex;

class ICommunicationListener {
 public:
  virtual ~ICommunicationListener() = default;

  virtual void RemoveAllDevices() = 0;
  virtual void OnDeviceAdded(const std::string& deviceId, const std::string& appName,
                             const std::string& appVersion, const std::string& paramVersion,
                             const std::string& userId, const std::string& deviceSpecId) = 0;
  // A pager announced together with the image its read gave. A request for
  // it may arrive as soon as it is announced, so a listener that logs devices
  // in should keep the image first; the default reports the two in turn.
  virtual void OnDeviceAddedWithImage(const std::string& deviceId, const std::string& appName,
                                      const std::string& appVersion,
                                      const std::string& paramVersion, const std::string& userId,
                                      const std::string& deviceSpecId, const CIntelHex& image) {
    OnDeviceAdded(deviceId, appName, appVersion, paramVersion, userId, deviceSpecId);
    OnParameters(deviceId, image, true);
  }
  virtual void OnDeviceRemoved(const std::string& deviceId) = 0;
  // `hex` holds the image read from the device and is only valid during the
  // call. `storeOnly` is set when the read announces a pager: the callee keeps
  // the image and answers nobody.
  virtual void OnParameters(const std::string& deviceId, const CIntelHex& hex, bool storeOnly) = 0;
  virtual void OnParametersFailed(const std::string& deviceId) = 0;
  virtual void OnParametersSet(const std::string& deviceId, const std::string& statusName) = 0;
  virtual void OnParametersSetFailed(const std::string& deviceId,
                                     const std::string& statusName) = 0;
  // Status names are the "STATUS_INFO_TRV_..." texts; the format is appended
  // to the status as its text.
  virtual void OnStatusInfoFormat(const std::string& statusName, const char* format, ...)
      __attribute__((format(printf, 3, 4))) = 0;
  virtual void OnStatusInfoText(const std::string& statusName, const std::string& text) = 0;
  virtual void OnStatusInfo(const std::string& statusName) = 0;
  virtual void OnProgressInfoFormat(const std::string& statusName, const char* format, ...)
      __attribute__((format(printf, 3, 4))) = 0;
  virtual void OnProgressInfo(const std::string& statusName) = 0;
};
