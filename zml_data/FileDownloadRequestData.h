#pragma once
// The management service's request to download a file (a firmware image) to a
// device.
#include <cstdint>
#include <string>

#include "zml_data/ZMLDataCpp.h"

namespace vlCommonClasses {

// Name tables of the request, each ended by a null entry; the index 2 means none.
extern const char* const kFileDownloadActionTypes[];    // "new", "stop"
extern const char* const kFileDownloadLocationTypes[];  // "URI", "FTP"
extern const char* const kFileDownloadChecksumTypes[];  // "MD5", "CRC32"

enum : int32_t {
  kFileDownloadNew = 0,
  kFileDownloadStop = 1,
  kFileDownloadUri = 0,
  kFileDownloadFtp = 1,
  kFileDownloadMd5 = 0,
  kFileDownloadCrc32 = 1,
  kFileDownloadNone = 2,
};

class CFileDownloadRequestData : public CZMLDataCpp {
 public:
  // Throws std::runtime_error when the text is not a valid fileDownloadRequest.
  CFileDownloadRequestData(const std::string& text, bool keepText);

  // True exactly for "fileDownloadRequest".
  static bool IsClass(const std::string& className);

  void WriteBody(CXmlNode node) const override;
  void ReadBody(CXmlNode node) override;

  int32_t actionType = kFileDownloadNone;
  int32_t locationType = kFileDownloadNone;
  int32_t checksumType = kFileDownloadNone;
  std::string content;  // Latin-1
  std::string contentVersion;
  std::string contentFormat;
  std::string location;  // Latin-1
  std::string owner;     // Latin-1
  uint32_t size = 0;     // 0 = not given
  std::string checksum;  // Latin-1
  uint32_t activationTime = 4;
};

}  // namespace vlCommonClasses
