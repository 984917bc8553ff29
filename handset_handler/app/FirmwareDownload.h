#pragma once
// What the handset program does with a file-download request from the
// management service, apart from answering it: decide whether it can start a
// firmware load and start it, and turn the device handler's progress reports
// into the fileDownloadResponse that goes back.
#include <cstdint>
#include <string>

#include "handset_handler/DH.h"
#include "handset_handler/app/FileDownloadResponseData.h"
#include "zml_data/FileDownloadRequestData.h"

namespace handset {

// The only content this program downloads.
constexpr const char* kFirmwareContent = "Firmware";

// Starts the firmware load a request asks for; true when the device handler
// took it, so its progress and end follow through RespondDownload. False,
// with the reason logged, for anything that cannot start: an Action other
// than "new" (or none), a location that is not a firmware file this program
// may read ("file://" a regular file, "local://" one inside `swFolder`), a
// content other than "Firmware", a file whose size or checksum differs from
// what the request carries, a file that is no valid firmware image, or a
// handset that cannot take it now.
bool StartFirmwareDownload(CDH& cdh, const vlCommonClasses::CFileDownloadRequestData& request,
                           const std::string& swFolder);

// Compares the file's content with the Size and Checksum of the request, when
// the request carries them. A checksum of a type other than MD5 or CRC32, or
// one that is not hexadecimal, cannot be verified and does not match.
bool MatchesRequest(const vlCommonClasses::CFileDownloadRequestData& request,
                    const std::string& content, std::string& reason);

// One fileDownloadResponse to send for a progress report of the device
// handler; false when the report is none of completed, failed or a percent
// from 0 to 100 (nothing is sent then).
bool MakeDownloadResponse(uint32_t requestId, bool failed, bool completed, int percent,
                          vlCommonClasses::CFileDownloadResponseData& response);

// The response of the given type; the percentage is written only for
// "in progress" with a percent of 0 or more.
vlCommonClasses::CFileDownloadResponseData DownloadResponse(uint32_t requestId, int32_t type,
                                                            int percent);

}  // namespace handset
