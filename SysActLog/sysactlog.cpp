/*
 * Keeps one process-wide State behind a mutex. The filter path and sink are set first.
 * SysActLogInit stores the service and handler names and loads the XML rules into State.
 * SysActLogSend resolves an activity id against those rules, fills a record and hands it to the
 * sink. Each function copies what it needs under the lock and does parsing and the sink call
 * outside it, so a sink may call back into these functions without blocking on the non-recursive
 * mutex.
 */
#include "SysActLog/sysactlog.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "common/Clock.h"
#include "common/PortsDef.h"
#include "common/Registry.h"
#include "common/StringUtil.h"
#include "common/UniqueId.h"
#include "loggfunc/loggfunc.h"
#include "platform/paths.h"

namespace {

struct Rule {
  std::string activityId;
  std::string description;
};

// All fields are read and written only while holding lock. The sink is copied out rather than
// called under it.
struct State {
  std::mutex lock;
  std::string serviceName;
  std::string servHandlerName;
  std::string filterFile;
  SysActLogSink sink;
  std::vector<Rule> rules;
};

// A function-local static, so it is built on first use, and C++11 makes that first construction
// thread-safe.
State& Global() {
  static State state;
  return state;
}

// A null text gives an empty string, and no more than max bytes are read even when no terminator
// comes first. For example, "ABCDEFG" with max 3 gives "ABC".
std::string Cut(const char* text, size_t max) {
  return text ? std::string(text, strnlen(text, max)) : std::string();
}

bool IsNamed(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// The attribute's value cut to the table's field, or false when it is absent.
bool ReadAttribute(xmlNode* node, const char* name, std::string* value) {
  xmlChar* text = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (!text) return false;
  *value = Cut(reinterpret_cast<const char*>(text), kSysActLogTextMax);
  xmlFree(text);
  return true;
}

// Returns 0 after swapping in the new list. Every failure returns -1 with the previous rules left
// in place. The list is built locally and moved in under the lock, so a lookup never sees it
// half-built.
int LoadRules(const std::string& path) {
  if (path.empty()) {
    QVN_LIBLOG(kLogDebug, kLogMaskGeneral, "Unable to parse filter for System Activity Log");
    return -1;
  }
  // Parsed from a descriptor known to be a regular file, so that a FIFO in the
  // rule file's place cannot hold the start-up in open().
  std::string reason;
  const int fd = qvn::platform::OpenRegularFile(path, O_RDONLY, &reason);
  if (fd < 0) {
    QVN_LIBLOG(kLogDebug, kLogMaskGeneral, "Unable to parse filter for System Activity Log: %s: %s",
               PrintableText(path).c_str(), reason.c_str());
    return -1;
  }
  // The rule file is local configuration, but it is still read without network
  // access, entity expansion or DTD loading.
  xmlDoc* doc =
      xmlReadFd(fd, path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  close(fd);
  if (!doc) {
    QVN_LIBLOG(kLogDebug, kLogMaskGeneral, "Unable to parse filter for System Activity Log");
    return -1;
  }
  xmlNode* root = xmlDocGetRootElement(doc);
  if (!root) {
    QVN_LIBLOG(kLogDebug, kLogMaskGeneral,
               "Trying to read empty filter configuration for System Activity Log");
    xmlFreeDoc(doc);
    return -1;
  }
  if (!IsNamed(root, "ParseRules")) {
    QVN_LIBLOG(kLogDebug, kLogMaskGeneral,
               "Unable to parse filter for System Activity Log: wrong type");
    xmlFreeDoc(doc);
    return -1;
  }
  std::vector<Rule> rules;
  bool overflow = false;
  // Only element children named "Rule" count. Text, comments and other elements between them are
  // passed over.
  for (xmlNode* node = root->children; node; node = node->next) {
    if (!IsNamed(node, "Rule")) continue;
    Rule rule;
    // A rule lacking either attribute is skipped and does not count toward the limit. Duplicate
    // ids are all kept, and lookup takes the first.
    if (!ReadAttribute(node, "activityId", &rule.activityId) ||
        !ReadAttribute(node, "description", &rule.description))
      continue;
    // The check comes before the push, so the list holds at most kSysActLogMaxRules. A further
    // valid rule only sets the flag and ends the scan.
    if (rules.size() == kSysActLogMaxRules) {
      overflow = true;
      break;
    }
    rules.push_back(std::move(rule));
  }
  xmlFreeDoc(doc);
  if (overflow)
    QVN_LIBLOG(kLogDebug, kLogMaskGeneral,
               "System Activity Log filter has more than %zu rules, the rest are ignored",
               kSysActLogMaxRules);
  State& state = Global();
  std::lock_guard<std::mutex> guard(state.lock);
  state.rules = std::move(rules);
  return 0;
}

}  // namespace

void SysActLogSetFilterFile(const std::string& path) {
  State& state = Global();
  std::lock_guard<std::mutex> guard(state.lock);
  state.filterFile = path;
}

void SysActLogSetSink(SysActLogSink sink) {
  State& state = Global();
  std::lock_guard<std::mutex> guard(state.lock);
  state.sink = std::move(sink);
}

// The result is LoadRules' alone. A handler name that cannot be found becomes "unknown" and does
// not fail the call.
int SysActLogInit(const char* serviceName) {
  State& state = Global();
  const std::string name = Cut(serviceName, kSysActLogServiceMax);
  char handlerName[kSysActLogServiceMax + 1] = "";
  std::string servHandlerName;
  if (GetPortsDefServName(name.c_str(), handlerName)) {
    servHandlerName = handlerName;
  } else if (PortsDefFileMissing() && !IsCommMode()) {
    // Without the host router there is no port definition file, and nothing
    // here needs the name: no action for an administrator, so no error.
    servHandlerName = "unknown";
    QVN_LIBLOG(kLogInfo, kLogMaskLibrary,
               "Can't get service handler name for %s: no port definition file %s", name.c_str(),
               GetPortsDefFile().c_str());
  } else {
    servHandlerName = "unknown";
    QVN_LIBLOG(kLogError, kLogMaskLibrary,
               "Can't get service handler name for %s from the port definition file %s",
               name.c_str(), GetPortsDefFile().c_str());
  }
  std::string filterFile;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    state.serviceName = name;
    state.servHandlerName = servHandlerName;
    // The path is copied under the lock and parsed after releasing it, so lookups are not held up
    // while the file is read.
    filterFile = state.filterFile;
  }
  return LoadRules(filterFile);
}

int SysActLogLookup(const char* activityId, std::string* description) {
  // The id is cut to the same 50 characters as stored ids. A longer id therefore matches a rule
  // equal to its first 50. A null id becomes empty and matches only an empty rule id.
  const std::string id = Cut(activityId, kSysActLogTextMax);
  State& state = Global();
  {
    std::lock_guard<std::mutex> guard(state.lock);
    for (const Rule& rule : state.rules) {
      if (rule.activityId == id) {
        if (description) *description = rule.description;
        return 0;
      }
    }
  }
  if (description) *description = "Unknown";
  return -1;
}

int SysActLogLookupParent(const char* activityId, std::string* description,
                          std::string* matchedId) {
  // Ids are tried from the full one down by dropping the last "+" part. For example, "A+B+C" tries
  // "A+B+C", then "A+B", then "A". On -1, description holds "Unknown" from the last try.
  std::string id = activityId ? activityId : "";
  for (;;) {
    if (SysActLogLookup(id.c_str(), description) == 0) {
      if (matchedId) *matchedId = Cut(id.c_str(), kSysActLogTextMax);
      return 0;
    }
    const size_t plus = id.rfind('+');
    if (plus == std::string::npos) return -1;
    id.erase(plus);
  }
}

int SysActLogSend(const char* logId, const char* origSender, const char* origUser,
                  const char* origCallId, const char* time, int count,
                  const SysActLogEntry* entries, const char* activityId, int level,
                  const char* data) {
  SysActLogRecord record;
  // The record carries the matched rule's id, which may be a parent of activityId. No matching
  // rule means no record and -1.
  if (SysActLogLookupParent(activityId, &record.description, &record.activityId) != 0) return -1;

  if (time && *time) {
    record.time = time;
  } else {
    char now[kZmlTimeTextSize];
    if (!FormatZmlTime(now, sizeof now)) {
      QVN_LIBLOG(kLogError, kLogMaskLibrary, "Can't get time when trying to send SysActLog");
      return -1;
    }
    record.time = now;
  }
  State& state = Global();
  std::string serviceName;
  SysActLogSink sink;
  {
    // Names and sink are snapshotted together, so a concurrent SysActLogSetSink or Init does not
    // change them halfway through forming the record.
    std::lock_guard<std::mutex> guard(state.lock);
    serviceName = state.serviceName;
    record.servHandlerName = state.servHandlerName;
    sink = state.sink;
  }
  if (logId && *logId) {
    record.logId = logId;
  } else {
    char id[kUniqueIdSize];
    // An empty or null logId gets a fresh id from MakeUniqueId, with the service name stored by
    // Init.
    if (!MakeUniqueId(id, serviceName.c_str())) {
      QVN_LIBLOG(kLogError, kLogMaskLibrary, "Can't create logId for SysActLog");
      return -1;
    }
    record.logId = id;
  }
  record.origSender = origSender;
  record.origUser = origUser;
  record.origCallId = origCallId;
  // A count from the caller never makes the sink read more entries than given.
  record.count = entries && count > 0 ? (count < kSysActLogMaxEntries ? count : kSysActLogMaxEntries) : 0;
  record.entries = entries;
  record.level = level;
  record.data = data;
  // Called after the lock is released. With no sink installed the record is dropped, yet the call
  // still returns 0.
  if (sink) sink(record);
  return 0;
}

namespace qvn::sysactlog {
// Clears every field under the lock, including the rules, so later lookups fail until rules are
// loaded again.
void ResetForTest() {
  State& state = Global();
  std::lock_guard<std::mutex> guard(state.lock);
  state.serviceName.clear();
  state.servHandlerName.clear();
  state.filterFile.clear();
  state.sink = nullptr;
  state.rules.clear();
}
}  // namespace qvn::sysactlog
