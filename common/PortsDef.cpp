/*
 * Looks up per-service fields in two XML tables whose paths live in process-wide strings under one
 * mutex. A setter replaces a path. Every lookup copies the current path under the lock, loads the
 * whole file and scans its "Entry" elements for the AppId, copying the first non-empty field text
 * into the caller's buffer. The typed getters fix the field name and the length cap, and the port
 * getter also parses the text as a number.
 */
#include "common/PortsDef.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/XmlWrapper.h"

namespace {

std::mutex g_pathMutex;
std::string g_portsDefFile = "ip_ports_def.xml";
std::string g_hostInfoFile = "HostInfo.xml";

// The text is cut to kTablePathMax before backslashes are turned, so "C:\data\t.xml" becomes
// "C:/data/t.xml". A null path stores an empty one. Only the final store happens under the lock.
void SetPath(std::string* target, const char* path) {
  std::string p(path ? path : "");
  if (p.size() > kTablePathMax) p.resize(kTablePathMax);
  // The paths come from settings written for the other platform.
  for (char& c : p)
    if (c == '\\') c = '/';
  std::lock_guard<std::mutex> lock(g_pathMutex);
  *target = p;
}

// Returns a copy taken under the lock, so a caller never sees a path that a concurrent setter has
// only half replaced.
std::string GetPath(const std::string& source) {
  std::lock_guard<std::mutex> lock(g_pathMutex);
  return source;
}

bool ReadEntry(const std::string& file, const char* appId, const char* field, char* destination,
               unsigned limit) {
  using vlCommonClasses::CXmlNode;
  if (!appId || !field || !destination) return false;
  vlCommonClasses::CXmlDocument doc;
  if (!doc.Load(file)) return false;
  // Entries of the same AppId are asked in turn until one has the field.
  for (const CXmlNode& entry : vlCommonClasses::GetChildNodes(doc.GetRootElement(), "Entry")) {
    if (!xmlHasProp(entry.GetNode(), reinterpret_cast<const xmlChar*>("AppId")) ||
        entry.GetAttribute("AppId") != appId)
      continue;
    for (const CXmlNode& child : vlCommonClasses::GetChildNodes(entry, field)) {
      std::string text = child.GetContent();
      if (text.empty()) continue;
      // At most limit bytes are copied and a terminator follows them, so destination needs limit +
      // 1 bytes: "abcdef" with limit 3 stores "abc" and a zero at index 3.
      size_t n = text.size() < limit ? text.size() : limit;
      std::memcpy(destination, text.data(), n);
      destination[n] = '\0';
      return true;
    }
  }
  return false;
}

}  // namespace

void SetPortsDefFile(const char* path) { SetPath(&g_portsDefFile, path); }
void SetHostInfoFile(const char* path) { SetPath(&g_hostInfoFile, path); }

std::string GetPortsDefFile() {
  const std::string path = GetPath(g_portsDefFile);
  char cwd[PATH_MAX];
  // A relative path gets the current folder in front: "ip_ports_def.xml" in /opt/q becomes
  // "/opt/q/ip_ports_def.xml". An empty or absolute path, or a failed getcwd, comes back
  // unchanged.
  if (path.empty() || path[0] == '/' || !getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

bool PortsDefFileMissing() {
  const std::string path = GetPath(g_portsDefFile);
  struct stat st {};
  // A dangling link or an unreadable folder is something that is there.
  return path.empty() || (lstat(path.c_str(), &st) != 0 && errno == ENOENT);
}

bool ReadPortsDefEntry(const char* appId, const char* field, char* destination, unsigned limit) {
  return ReadEntry(GetPath(g_portsDefFile), appId, field, destination, limit);
}

bool ReadHostInfoEntry(const char* appId, const char* field, char* destination, unsigned limit) {
  return ReadEntry(GetPath(g_hostInfoFile), appId, field, destination, limit);
}

char* GetPortsDefAppName(const char* appId, char* destination) {
  return ReadPortsDefEntry(appId, "AppName", destination, kPortsDefAppNameMax) ? destination : nullptr;
}

char* GetPortsDefDescr(const char* appId, char* destination) {
  return ReadPortsDefEntry(appId, "Descr", destination, kPortsDefDescrMax) ? destination : nullptr;
}

char* GetPortsDefServName(const char* appId, char* destination) {
  return ReadPortsDefEntry(appId, "ServName", destination, kPortsDefServNameMax) ? destination
                                                                                 : nullptr;
}

char* GetHostInfoAccess(const char* appId, char* destination) {
  return ReadHostInfoEntry(appId, "HostAccess", destination, kHostInfoAccessMax) ? destination
                                                                                 : nullptr;
}

unsigned GetPortsDefPortNo(const char* appId) {
  // Holds kPortsDefPortNoMax digits plus the terminator; a longer field is cut first, so "123456"
  // reads as 12345.
  char text[kPortsDefPortNoMax + 1] = {0};
  if (!ReadPortsDefEntry(appId, "PortNo", text, kPortsDefPortNoMax)) return 0;
  // Text without leading digits parses to 0, which callers read as not found.
  unsigned long port = std::strtoul(text, nullptr, 10);
  // A value no port can have reads as not found rather than as a wrapped
  // 16-bit number.
  return port > 65535 ? 0 : static_cast<unsigned>(port);
}
