#pragma once
// The handset program's messages to the management service: the handset's
// login and logout, its parameter values, the answers to parameter writes and
// the progress of firmware downloads. The application object is this sender
// for its device handler; the device handler calls it from the serial
// engine's thread, the key/value handler from the ZFW handler thread.
#include <cstdint>
#include <map>
#include <string>

#include "ccZyntraFramework/DeviceAppSupport.h"
#include "handset_handler/IZyntraSender.h"
#include "handset_handler/app/FileDownloadResponseData.h"

namespace handset {

// The handset's user at the management service, and the prefix of its device id.
constexpr const char* kHandsetUser = "KWEL";
constexpr const char* kHandsetBrand = "Veltrane";
constexpr const char* kHandsetAppName = "Halvio Handset";

class CMXKSender : public IZyntraSender {
 public:
  CMXKSender() = default;
  // Tests: another service address and a known first sequence number.
  CMXKSender(const std::string& address, uint32_t firstId) : m_qvs(address), m_sequence(firstId) {}
  ~CMXKSender() override = default;

  // Connect to (and, before the messaging stops, cut from) the messaging handler.
  vlCommonClasses::CQvsSender& Qvs() { return m_qvs; }
  // The received key/value requests and their results.
  vlCommonClasses::CKeyValueRequests& Requests() { return m_requests; }

  void SendLogin(const std::string& deviceId, const std::string& appVersion,
                 const std::string& paramVersion) override;
  void SendLogout(const std::string& deviceId) override;
  void SendKeyValueRequest(const std::map<std::string, std::string>& values) override;
  void SendKeyValueResponse(uint32_t requestId, bool ok) override;
  void RespondDownload(uint32_t requestId, bool failed, bool completed, int percent) override;
  void SendReadFailed() override;

  void SendKeyValueResponseStatus(uint32_t requestId, ZfwCode status);
  void SendFileDownloadResponse(uint32_t requestId, int32_t type, int percent);

 private:
  void SendDownloadResponse(const vlCommonClasses::CFileDownloadResponseData& response);

  vlCommonClasses::CQvsSender m_qvs;
  vlCommonClasses::CZmlSequence m_sequence;
  vlCommonClasses::CKeyValueRequests m_requests{m_qvs};
};

}  // namespace handset
