#include "common/PortsDef.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::mutex g_pathMutex;
std::string g_portsDefFile = "ip_ports_def.xml";
std::string g_hostInfoFile = "HostInfo.xml";

void SetPath(std::string* target, const char* path) {
  std::string p(path ? path : "");
  if (p.size() > kTablePathMax) p.resize(kTablePathMax);
  // The paths come from settings written for the other platform.
  for (char& c : p)
    if (c == '\\') c = '/';
  std::lock_guard<std::mutex> lock(g_pathMutex);
  *target = p;
}

std::string GetPath(const std::string& source) {
  std::lock_guard<std::mutex> lock(g_pathMutex);
  return source;
}

bool NameIs(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// The element's own text. Entity references are not followed, so a table
// cannot make a lookup read other files or blow up a small text.
std::string TextOf(const xmlNode* element) {
  std::string text;
  for (const xmlNode* n = element->children; n; n = n->next)
    if ((n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) && n->content)
      text += reinterpret_cast<const char*>(n->content);
  return text;
}

bool ReadEntry(const std::string& file, const char* appId, const char* field, char* destination,
               unsigned limit) {
  if (!appId || !field || !destination) return false;
  // A local table, still parsed without network access and without entity
  // expansion or DTD loading.
  xmlDoc* doc = xmlReadFile(file.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) return false;
  bool found = false;
  const xmlNode* root = xmlDocGetRootElement(doc);
  for (const xmlNode* entry = root ? root->children : nullptr; entry && !found; entry = entry->next) {
    if (!NameIs(entry, "Entry")) continue;
    xmlChar* id = xmlGetProp(entry, reinterpret_cast<const xmlChar*>("AppId"));
    bool match = id && std::strcmp(reinterpret_cast<const char*>(id), appId) == 0;
    xmlFree(id);
    if (!match) continue;
    for (const xmlNode* child = entry->children; child && !found; child = child->next) {
      if (!NameIs(child, field)) continue;
      std::string text = TextOf(child);
      if (!text.empty()) {
        size_t n = text.size() < limit ? text.size() : limit;
        std::memcpy(destination, text.data(), n);
        destination[n] = '\0';
        found = true;
      }
    }
  }
  xmlFreeDoc(doc);
  return found;
}

}  // namespace

void SetPortsDefFile(const char* path) { SetPath(&g_portsDefFile, path); }
void SetHostInfoFile(const char* path) { SetPath(&g_hostInfoFile, path); }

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
  char text[kPortsDefPortNoMax + 1] = {0};
  if (!ReadPortsDefEntry(appId, "PortNo", text, kPortsDefPortNoMax)) return 0;
  unsigned long port = std::strtoul(text, nullptr, 10);
  // A value no port can have reads as not found rather than as a wrapped
  // 16-bit number.
  return port > 65535 ? 0 : static_cast<unsigned>(port);
}
