#include "device_shared/ReportedUserId.h"

#include "common/StringUtil.h"
#include "loggfunc/tracker.h"

const char* const kUserIdName = "UserID";

void TakeReportedUserId(std::map<std::string, std::string>& values, const std::string& reported) {
  const auto entry = values.find(kUserIdName);
  if (entry == values.end()) return;
  if (entry->second != reported) {
    QVN_LOGTS(kLogInfo, kLogMaskGeneral,
              "Parameter write: %s '%s' is not the device's ('%s'); it is no value to write",
              kUserIdName, PrintableText(entry->second).c_str(), PrintableText(reported).c_str());
  }
  values.erase(entry);
}
