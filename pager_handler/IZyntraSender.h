#pragma once
// What the device handler asks of the application: logins, parameter values
// and status texts for the management service. The handler holds a plain
// pointer to its sender; calls arrive on whichever thread called the handler,
// and the interface itself takes no lock.
#include <cstdint>
#include <map>
#include <string>

class IZyntraSender {
 public:
  virtual ~IZyntraSender() = default;

  virtual void SendLogin(const std::string& deviceId, const std::string& deviceSpecId,
                         const std::string& userId, const std::string& appName,
                         const std::string& appVersion, const std::string& paramVersion) = 0;
  virtual void SendLogout(const std::string& deviceId, const std::string& deviceSpecId,
                          const std::string& userId, const std::string& appName) = 0;
  // Symbolic parameter name -> value text, in name order.
  virtual void SendKeyValueRequest(const std::string& deviceId,
                                   const std::map<std::string, std::string>& values) = 0;
  virtual void SendKeyValueResponse(const std::string& deviceId, uint32_t requestId,
                                    bool success) = 0;
  virtual void SendStatusInfo(const std::string& statusName, const std::string& text) = 0;
  virtual void SendProgressInfo(const std::string& statusName, const std::string& text) = 0;
  // A read of the device that was started has failed: the reads waiting for
  // its values end without them.
  virtual void SendReadFailed(const std::string& /*deviceId*/) {}
};
