#pragma once
// The system activity log: a filter and hand-over point for numbered activity
// records. A rule file (root "ParseRules", children "Rule" with "activityId" and
// "description") decides which activities are logged and with which text; each
// logged activity is handed as one record to the installed sink. Without a rule
// file nothing is logged; without a sink a formed record goes nowhere.
#include <cstddef>
#include <functional>
#include <string>

constexpr size_t kSysActLogMaxRules = 200;
constexpr size_t kSysActLogTextMax = 50;      // activity id and description
constexpr size_t kSysActLogServiceMax = 20;   // service name and handler name
constexpr int kSysActLogMaxEntries = 100;

// One delivery step of the activity, passed through to the sink unchanged.
struct SysActLogEntry {
  const char* destAddr = "";
  const char* user = "";
  const char* callId = "";
  const char* time = "";
  int status = -1;
};

// The record handed to the sink; the pointers are valid during the call only.
struct SysActLogRecord {
  std::string servHandlerName;
  std::string logId;
  std::string time;
  std::string activityId;   // the rule's id, which may be a parent of the asked one
  std::string description;
  const char* origSender = nullptr;
  const char* origUser = nullptr;
  const char* origCallId = nullptr;
  int count = 0;  // at most kSysActLogMaxEntries
  const SysActLogEntry* entries = nullptr;
  int level = 0;
  const char* data = nullptr;
};

using SysActLogSink = std::function<void(const SysActLogRecord&)>;

// Configuration, set during start-up before SysActLogInit; neither program sets them.
void SysActLogSetFilterFile(const std::string& path);
void SysActLogSetSink(SysActLogSink sink);

// Stores the service name, looks up its handler name and loads the rule file.
// 0 when the rules were loaded, -1 otherwise.
int SysActLogInit(const char* serviceName);
// Forms a record when the activity (or one of its "+"-parents) has a rule and
// hands it to the sink. logId and time may be null or empty: a new unique id
// and the current local time are taken. 0 when a record was formed, else -1.
int SysActLogSend(const char* logId, const char* origSender, const char* origUser,
                  const char* origCallId, const char* time, int count,
                  const SysActLogEntry* entries, const char* activityId, int level,
                  const char* data);
// 0 and the rule's description when a rule has exactly this id (its first 50
// characters); else -1 and "Unknown".
int SysActLogLookup(const char* activityId, std::string* description);
// As SysActLogLookup, then again with the id cut at its last "+", until found
// (0, matchedId is the rule's id) or no "+" is left (-1).
int SysActLogLookupParent(const char* activityId, std::string* description,
                          std::string* matchedId);

namespace qvn::sysactlog {
// Back to the state at process start: no rules, no filter file, no sink.
void ResetForTest();
}  // namespace qvn::sysactlog
