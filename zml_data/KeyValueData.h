#pragma once
// Key/value requests and responses: the management service reads and writes
// device parameters with them, and the device handlers report parameter values
// and results the same way.
#include <cstdint>
#include <string>
#include <vector>

#include "zml_data/ZMLDataCpp.h"

namespace vlCommonClasses {

// Indexes into kKeyValueActionTypes; kKeyValueNone is the table's end.
enum KeyValueActionType : int32_t {
  kKeyValueSet = 0,
  kKeyValueRemove = 1,
  kKeyValueGet = 2,
  kKeyValueResetAll = 3,
  kKeyValueCompleted = 4,
  kKeyValueReadAll = 5,
  kKeyValueResetAllV2 = 6,
  kKeyValueSynchronized = 7,
  kKeyValueNone = 8,
};

// "set", "remove", "get", "reset all", "completed", "read all", "reset all v2",
// "synchronized", then the null end.
extern const char* const kKeyValueActionTypes[];

// One "Action" of a key/value payload.
struct CKeyValueAction {
  std::string key;    // Latin-1
  std::string value;  // UTF-8 as received
  int32_t status = 0;  // 0 = none
  int32_t type = kKeyValueNone;
  bool valueOmitted = false;  // when set, no "Value" is written at all
};

class CKeyValueRequestData : public CZMLDataCpp {
 public:
  CKeyValueRequestData();
  // Throws std::runtime_error when the text is not a valid keyValueRequest.
  CKeyValueRequestData(const std::string& text, bool keepText);

  // True exactly for "keyValueRequest".
  static bool IsClass(const std::string& className);

  void WriteBody(CXmlNode node) const override;
  void ReadBody(CXmlNode node) override;

  std::string objectName;
  std::vector<CKeyValueAction> actions;  // in document order
};

class CKeyValueResponseData : public CZMLDataCpp {
 public:
  CKeyValueResponseData();
  // Throws std::runtime_error when the text is not a valid keyValueResponse.
  CKeyValueResponseData(const std::string& text, bool keepText);

  // True exactly for "keyValueResponse".
  static bool IsClass(const std::string& className);

  void WriteBody(CXmlNode node) const override;
  void ReadBody(CXmlNode node) override;

  std::string objectName;
  int32_t overallStatus = 0;  // 0 = none, else 100 to 999
  std::vector<CKeyValueAction> actions;  // in document order
};

}  // namespace vlCommonClasses
