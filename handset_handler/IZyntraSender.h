#pragma once
// What the handset device handler asks of the application: the handset's
// login and logout, parameter values, and the outcome of writes and firmware
// downloads for the management service. The handler holds a plain pointer to
// its sender; calls arrive on whichever thread called the handler, and the
// interface itself takes no lock.
#include <map>
#include <string>

namespace handset {

class IZyntraSender {
 public:
  virtual ~IZyntraSender() = default;

  virtual void SendLogin(const std::string& deviceId, const std::string& appVersion,
                         const std::string& paramVersion) = 0;
  virtual void SendLogout(const std::string& deviceId) = 0;
  // Symbolic parameter name -> value text, in name order.
  virtual void SendKeyValueRequest(const std::map<std::string, std::string>& values) = 0;
  // The outcome of a parameter write or reset.
  virtual void SendKeyValueResponse(uint32_t requestId, bool ok) = 0;
  // A firmware download's progress (percent), its failure or its completion.
  virtual void RespondDownload(uint32_t requestId, bool failed, bool completed, int percent) = 0;
  // A read that was started has failed: the reads waiting for its values end
  // without them.
  virtual void SendReadFailed() {}
};

}  // namespace handset
