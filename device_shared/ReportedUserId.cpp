#include "device_shared/ReportedUserId.h"

#include "common/StringUtil.h"
#include "loggfunc/tracker.h"

const char* const kUserIdName = "UserID";

bool TakeReportedUserId(std::map<std::string, std::string>& values, const std::string& reported) {
  const auto entry = values.find(kUserIdName);
  if (entry == values.end()) return true;
  if (entry->second != reported) {
    QVN_LOGTS(kLogError, kLogMaskGeneral,
              "Parameter write refused: %s '%s' is not the device's ('%s')", kUserIdName,
              PrintableText(entry->second).c_str(), PrintableText(reported).c_str());
    return false;
  }
  values.erase(entry);
  return true;
}
