#pragma once
// Status and progress information that the pager program reports to the
// management service: a state change of the device side ("infoText") with an
// optional detail text ("infoData").
#include <cstdint>
#include <string>

#include "zml_data/ZMLDataCpp.h"

namespace vlCommonClasses {

enum : uint32_t {
  kStatusInfo = 0,
  kProgressInfo = 1,
};

class CGenericStatusInfoData : public CZMLDataCpp {
 public:
  CGenericStatusInfoData();
  // Throws std::runtime_error when the text is not a valid status payload.
  CGenericStatusInfoData(const std::string& text, bool keepText);
  ~CGenericStatusInfoData() override = default;
  CGenericStatusInfoData(const CGenericStatusInfoData&) = default;
  CGenericStatusInfoData& operator=(const CGenericStatusInfoData&) = default;

  void WriteBody(CXmlNode node) const override;
  void ReadBody(CXmlNode node) override;

  uint32_t infoType = kStatusInfo;  // kStatusInfo or kProgressInfo
  std::string infoText;             // Latin-1, at most 50 bytes
  std::string infoData;             // Latin-1, at most 50 bytes; "" = not written
};

}  // namespace vlCommonClasses
