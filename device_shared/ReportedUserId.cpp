/*
 * Removes the "UserID" entry from a write's values; one that differs from the device's is logged,
 * and the write is refused only when nothing else would be written.
 */
#include "device_shared/ReportedUserId.h"

#include "common/StringUtil.h"
#include "loggfunc/tracker.h"

const char* const kUserIdName = "UserID";

bool TakeReportedUserId(std::map<std::string, std::string>& values, const std::string& reported,
                        bool writesOtherwise) {
  const auto entry = values.find(kUserIdName);
  if (entry == values.end()) return true;
  const bool another = entry->second != reported;
  // The size is read before the erase, so 1 means UserID was the only value.
  const bool refused = another && values.size() == 1 && !writesOtherwise;
  if (another) {
    QVN_LOGTS(refused ? kLogError : kLogInfo, kLogMaskGeneral,
              "Parameter write: %s '%s' is not the device's ('%s'); it is no value to write",
              kUserIdName, PrintableText(entry->second).c_str(), PrintableText(reported).c_str());
  }
  values.erase(entry);
  return !refused;
}
