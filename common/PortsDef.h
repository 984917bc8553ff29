#pragma once
// Lookups in the two platform tables: the port definition file, which names
// and numbers every service, and the host file, which says how each service
// may be reached. Both are read anew at every call; they are small and read
// rarely.
#include <cstddef>
#include <string>

// Field lengths kept (a longer text is cut); destinations hold one more.
constexpr unsigned kPortsDefAppNameMax = 50;
constexpr unsigned kPortsDefDescrMax = 255;
constexpr unsigned kPortsDefServNameMax = 20;
constexpr unsigned kPortsDefPortNoMax = 5;
constexpr unsigned kHostInfoAccessMax = 10;
constexpr size_t kTablePathMax = 256;

// Replace the file paths (default "ip_ports_def.xml" and "HostInfo.xml" in the
// current folder); at most 256 characters are kept.
void SetPortsDefFile(const char* path);
void SetHostInfoFile(const char* path);

// The first non-empty field element `field` of an entry whose "AppId" is
// `appId` (exact case), cut to `limit` characters. `destination` holds
// limit + 1 characters. False when the file is missing or unreadable, or no
// entry has the field.
bool ReadPortsDefEntry(const char* appId, const char* field, char* destination, unsigned limit);
bool ReadHostInfoEntry(const char* appId, const char* field, char* destination, unsigned limit);

// The port definition file's path, made absolute against the current folder
// (for log lines), and whether nothing at all is there (an installation
// without the host router has no such file).
std::string GetPortsDefFile();
bool PortsDefFileMissing();

// The destination, or null when not found.
char* GetPortsDefAppName(const char* appId, char* destination);
char* GetPortsDefDescr(const char* appId, char* destination);
char* GetPortsDefServName(const char* appId, char* destination);
char* GetHostInfoAccess(const char* appId, char* destination);
// The "PortNo" field in decimal; 0 when not found or not a port number.
unsigned GetPortsDefPortNo(const char* appId);
