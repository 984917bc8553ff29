#pragma once
// The application-status payloads with which the platform supervises
// applications: the supervisor's request, the application's answer and the
// events an application reports. Each keeps its data in a procedural payload
// object of its own kind.
#include <string>

#include "zml_data/ZMLData.h"

namespace vlCommonClasses {

class CAppStatusRequestData : public CZMLData {
 public:
  // Throws std::runtime_error("convertFromZML()") when the text does not parse.
  CAppStatusRequestData(const std::string& text, bool keepText);
  ~CAppStatusRequestData() override;
  CAppStatusRequestData(const CAppStatusRequestData&) = delete;
  CAppStatusRequestData& operator=(const CAppStatusRequestData&) = delete;

  // True exactly for "applicationStatusRequest".
  static bool IsClass(const std::string& className);

  bool convertFromZML(const std::string& text, bool keepText) override;
  std::string ToString() const override;
  bool ReadBodyNode(xmlNodePtr element) override;
  bool WriteBodyNode(xmlNodePtr element) const override;
};

class CAppStatusResponseData : public CZMLData {
 public:
  CAppStatusResponseData();  // AppStatus unset
  ~CAppStatusResponseData() override;
  CAppStatusResponseData(const CAppStatusResponseData&) = delete;
  CAppStatusResponseData& operator=(const CAppStatusResponseData&) = delete;

  bool convertFromZML(const std::string& text, bool keepText) override;
  std::string ToString() const override;
  bool ReadBodyNode(xmlNodePtr element) override;
  bool WriteBodyNode(xmlNodePtr element) const override;

  // 0 to 999; any other status leaves it unset and returns false.
  bool SetAppStatus(int status);
};

class CAppStatusLogData : public CZMLData {
 public:
  CAppStatusLogData();
  ~CAppStatusLogData() override;
  CAppStatusLogData(const CAppStatusLogData&) = delete;
  CAppStatusLogData& operator=(const CAppStatusLogData&) = delete;

  // Takes only a text that begins with a "ZML" start tag of type "message".
  bool convertFromZML(const std::string& text, bool keepText) override;
  std::string ToString() const override;
  bool ReadBodyNode(xmlNodePtr element) override;
  bool WriteBodyNode(xmlNodePtr element) const override;

  // 0 to 999; the text becomes the code's name. Out of range: false, and the
  // text is left as it was.
  bool SetCode(int code);
  // 0 to 9; any other level leaves it unset.
  bool SetLevel(int level);
  bool SetText(const std::string& text);
  // printf-style, cut at 255 characters; false when the result is empty.
  bool SetInfo(const char* format, ...) __attribute__((format(printf, 2, 3)));
  std::string GetInfo() const;
  // 3 when the level is unset.
  int GetLevel() const;
};

}  // namespace vlCommonClasses
