/*
 * Builds the handset program's outgoing messages and passes each one on: login, logout and
 * download responses go straight to m_qvs, while key/value requests and results go through
 * m_requests, which shares that sender. Every send that fails is logged at debug level and is not
 * retried here. Request ids for key/value requests come from m_sequence. The file download
 * responses are built by the functions in FirmwareDownload, one path for device handler progress
 * reports and one for an explicit type.
 */
#include "handset_handler/app/MXKSender.h"

#include "handset_handler/app/FirmwareDownload.h"
#include "loggfunc/tracker.h"
#include "zml_data/KeyValueData.h"
#include "zml_data/LoginData.h"

namespace handset {
namespace {

using vlCommonClasses::CLoginData;

// Login and logout share these fields. With device id "42" the device spec id is "KWEL-42" and the
// user id is "KWEL".
CLoginData HandsetLogin(const char* action, const std::string& deviceId) {
  CLoginData login;
  login.SetAction(action);
  login.SetBrandId(kHandsetBrand);
  login.SetDeviceSpecID(std::string(kHandsetUser) + "-" + deviceId);
  login.SetUserID(kHandsetUser);
  return login;
}

}  // namespace

void CMXKSender::SendLogin(const std::string& deviceId, const std::string& appVersion,
                           const std::string& paramVersion) {
  CLoginData login = HandsetLogin("Login", deviceId);
  login.SetAppVersion(appVersion);
  login.SetParamVersion(paramVersion);
  login.SetAppName(kHandsetAppName);
  // A login that does not arrive is sent again, until the handset's logout.
  vlCommonClasses::QvsSendOptions options;
  options.loginOf = deviceId;
  // The sender's own ERROR line names the message and why.
  if (!m_qvs.Send(login, kHandsetUser, false, options))
    QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Failed to send Login (action = Login) message to QVS");
}

void CMXKSender::SendLogout(const std::string& deviceId) {
  CLoginData logout = HandsetLogin("Logout", deviceId);
  logout.SetAppName(kHandsetAppName);
  // What still waits for the handset ends before its Logout.
  m_requests.DeviceGone(kHandsetUser);
  vlCommonClasses::QvsSendOptions options;
  options.loginOf = deviceId;
  // This marks the message as the device's logout, while loginOf names the device whose login
  // resending it ends.
  options.logout = true;
  if (!m_qvs.Send(logout, kHandsetUser, false, options))
    QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Failed to send Login (action = Logout) message to QVS");
}

void CMXKSender::SendKeyValueRequest(const std::map<std::string, std::string>& values) {
  vlCommonClasses::CKeyValueRequestData request;
  // Each request takes the next number of the program's own sequence.
  request.SetId(m_sequence.Next());
  request.objectName = "parameter";
  vlCommonClasses::CKeyValueAction action;
  action.type = vlCommonClasses::kKeyValueSet;
  for (const auto& [key, value] : values) {
    action.key = key;
    action.value = value;
    request.actions.push_back(action);
  }
  // A final "completed" action closes the list, so an empty map still sends a request holding only
  // that action.
  request.actions.push_back(vlCommonClasses::CKeyValueAction());
  request.actions.back().type = vlCommonClasses::kKeyValueCompleted;
  if (!m_requests.SendValues(request, kHandsetUser))
    QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Failed to send keyValueRequest to QVS");
}

void CMXKSender::SendKeyValueResponse(uint32_t requestId, bool ok) {
  // Only two statuses come out of this call: ok, or unknown error for any failure.
  SendKeyValueResponseStatus(requestId, ok ? kZfwOk : kZfwUnknownError);
}

void CMXKSender::SendReadFailed() { m_requests.ReadFailed(kHandsetUser); }

void CMXKSender::SendKeyValueResponseStatus(uint32_t requestId, ZfwCode status) {
  if (!m_requests.SendResult(kHandsetUser, requestId, status))
    QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Failed to send keyValueResponse (ZMLid: %u) to QVS",
              requestId);
}

void CMXKSender::RespondDownload(uint32_t requestId, bool failed, bool completed, int percent) {
  vlCommonClasses::CFileDownloadResponseData response;
  // A report that is neither completed, failed nor a percent from 0 to 100 sends nothing.
  if (!MakeDownloadResponse(requestId, failed, completed, percent,
                            response)) {
    QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Bad RespondDownload arguments received");
    return;
  }
  SendDownloadResponse(response);
}

void CMXKSender::SendFileDownloadResponse(uint32_t requestId, int32_t type, int percent) {
  // A percent of -1, as the application passes with "failure", leaves the percentage out.
  SendDownloadResponse(DownloadResponse(requestId, type, percent));
}

void CMXKSender::SendDownloadResponse(const vlCommonClasses::CFileDownloadResponseData& response) {
  if (!m_qvs.Send(response, kHandsetUser, true))
    QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Failed to send FileDownloadResponse (ZMLid: %u) to QVS",
              response.GetId());
}

}  // namespace handset
