/*
 * Checks a firmware download request against the file it names and hands the file to the device
 * handler, and builds the fileDownloadResponse messages that report on it. StartFirmwareDownload
 * filters the request in a fixed order: action, location, content, reading the file, then
 * MatchesRequest, which checks size before checksum. Only a request that passes every check
 * reaches CDH::UpdateFirmwareContent. MakeDownloadResponse turns a progress report into the one
 * response DownloadResponse builds.
 */
#include "handset_handler/app/FirmwareDownload.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>

#include "common/StringUtil.h"
#include "handset_handler/app/DownloadLocation.h"
#include "handset_handler/app/FileDigest.h"
#include "loggfunc/tracker.h"

namespace handset {
namespace {

using vlCommonClasses::CFileDownloadRequestData;
using vlCommonClasses::CFileDownloadResponseData;

// An empty text counts as not hexadecimal, so a checksum made only of whitespace is refused once
// trimmed.
bool IsHex(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (!std::isxdigit(c)) return false;
  return true;
}

// Each char goes through unsigned char because std::tolower is undefined for negative values other
// than EOF.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool ChecksumMatches(const CFileDownloadRequestData& request, const std::string& content,
                     std::string& reason) {
  const std::string expected = Trim(request.checksum, " \t\r\n");
  if (!IsHex(expected)) {
    reason = "checksum is not hexadecimal";
    return false;
  }
  if (request.checksumType == vlCommonClasses::kFileDownloadMd5) {
    const std::string actual = Md5Hex(content);
    if (Lower(expected) == actual) return true;
    reason = "MD5 " + actual + " differs from " + PrintableText(expected);
    return false;
  }
  if (request.checksumType == vlCommonClasses::kFileDownloadCrc32) {
    const uint32_t actual = Crc32(content);
    // The length test runs first, so std::stoul never sees more than 8 digits, which a 32-bit CRC
    // cannot hold. Comparing numbers makes leading zeros optional: "1a2b" and "00001A2B" both
    // match a CRC of 0x1a2b.
    if (expected.size() <= 8 && std::stoul(expected, nullptr, 16) == actual) return true;
    // Room for eight hex digits plus the terminator; %08 pads 0x1a2b to "00001a2b".
    char text[9];
    std::snprintf(text, sizeof text, "%08" PRIx32, actual);
    reason = std::string("CRC32 ") + text + " differs from " + PrintableText(expected);
    return false;
  }
  reason = "checksum of unknown type";
  return false;
}

// Returns false so that each refusal can be the caller's return value; what and detail are printed
// as one text.
bool Refuse(const char* what, const std::string& detail) {
  QVN_LOGTS(kLogError, kLogMaskGeneral, "File download refused: %s%s", what, detail.c_str());
  return false;
}

}  // namespace

bool MatchesRequest(const CFileDownloadRequestData& request, const std::string& content,
                    std::string& reason) {
  // A Size of 0 means the request gave none. Otherwise a request with Size 1000 and a 999-byte
  // file gives "size 999 differs from 1000".
  if (request.size != 0 && request.size != content.size()) {
    reason = "size " + std::to_string(content.size()) + " differs from " +
             std::to_string(request.size);
    return false;
  }
  // An empty Checksum means none was given, so a file that passes the size check matches.
  if (!request.checksum.empty()) return ChecksumMatches(request, content, reason);
  return true;
}

bool StartFirmwareDownload(CDH& cdh, const CFileDownloadRequestData& request,
                           const std::string& swFolder) {
  // A "stop" would otherwise start the very download it means to end.
  if (request.actionType != vlCommonClasses::kFileDownloadNew &&
      request.actionType != vlCommonClasses::kFileDownloadNone)
    return Refuse("action ",
                  vlCommonClasses::GetEnumName(vlCommonClasses::kFileDownloadActionTypes,
                                               request.actionType));

  std::string path;
  // An unsupported location is refused before the content is checked, and any other location
  // problem only after the content is found to be firmware.
  const LocationResult located = ResolveDownloadLocation(request.location, swFolder, path);
  if (located == LocationResult::kUnsupported)
    return Refuse("location ", PrintableText(request.location));
  if (request.content != kFirmwareContent) {
    QVN_LOGTS(kLogError, kLogMaskGeneral, "Unsupported file download content: %s",
              PrintableText(request.content).c_str());
    return false;
  }
  if (located != LocationResult::kOk)
    return Refuse(LocationResultText(located), " (" + PrintableText(request.location) + ")");

  std::string content;
  if (!CDH::ReadFirmwareFile(path, content))
    return Refuse("cannot read ", PrintableText(path));
  std::string reason;
  if (!MatchesRequest(request, content, reason)) return Refuse("", reason);
  // The request's id goes with the content, and the device handler's answer is the result.
  return cdh.UpdateFirmwareContent(request.GetId(), content);
}

CFileDownloadResponseData DownloadResponse(uint32_t requestId, int32_t type, int percent) {
  CFileDownloadResponseData response;
  response.SetId(requestId);
  response.actionType = type;
  // Any other type, or a percent of -1, leaves percentage empty, so no percentage is written.
  if (type == vlCommonClasses::kDownloadInProgress && percent >= 0)
    response.percentage = std::to_string(percent);
  return response;
}

bool MakeDownloadResponse(uint32_t requestId, bool failed, bool completed, int percent,
                          CFileDownloadResponseData& response) {
  // Completed is checked before failed, so a report with both set gives "success". A report with
  // neither set and a percent such as 101 or -1 builds nothing.
  if (completed)
    response = DownloadResponse(requestId, vlCommonClasses::kDownloadSuccess, -1);
  else if (failed)
    response = DownloadResponse(requestId, vlCommonClasses::kDownloadFailure, -1);
  else if (percent >= 0 && percent <= 100)
    response = DownloadResponse(requestId, vlCommonClasses::kDownloadInProgress, percent);
  else
    return false;
  return true;
}

}  // namespace handset
