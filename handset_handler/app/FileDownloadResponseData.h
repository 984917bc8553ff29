#pragma once
// The handset program's report on a file download to the management service:
// one "Action" whose type says how the download stands, with the percentage
// done while it runs.
#include <cstdint>
#include <string>

#include "zml_data/ZMLDataCpp.h"

namespace vlCommonClasses {

// "accept", "reject", "begin", "in progress", "success", "failure", "abort",
// "busy", "stopped", then the null end.
extern const char* const kFileDownloadResponseTypes[];

// Indexes into kFileDownloadResponseTypes; kDownloadResponseNone is the table's end.
enum FileDownloadResponseType : int32_t {
  kDownloadAccept = 0,
  kDownloadReject = 1,
  kDownloadBegin = 2,
  kDownloadInProgress = 3,
  kDownloadSuccess = 4,
  kDownloadFailure = 5,
  kDownloadAbort = 6,
  kDownloadBusy = 7,
  kDownloadStopped = 8,
  kDownloadResponseNone = 9,
};

class CFileDownloadResponseData : public CZMLDataCpp {
 public:
  CFileDownloadResponseData();
  // Throws std::runtime_error when the text is not a valid fileDownloadResponse.
  CFileDownloadResponseData(const std::string& text, bool keepText);
  ~CFileDownloadResponseData() override = default;
  CFileDownloadResponseData(const CFileDownloadResponseData&) = default;
  CFileDownloadResponseData& operator=(const CFileDownloadResponseData&) = default;

  // Writing with kDownloadResponseNone (or any index outside the table) throws
  // "Unknown enum value", so ToString gives no text.
  void WriteBody(CXmlNode node) const override;
  void ReadBody(CXmlNode node) override;

  int32_t actionType = kDownloadResponseNone;
  std::string percentage;  // decimal text; "" = not written
};

}  // namespace vlCommonClasses
