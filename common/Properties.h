#pragma once
// The application-data folder with its subfolders, and the properties of the
// enciphered branding file "qvn.bx" in the current folder.
#include <string>
#include <utility>

constexpr const char* kProductRegistryKey = "SOFTWARE\\KORL\\Quorvane";
constexpr const char* kShellFoldersKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
constexpr const char* kAppDataDirectoryProperty = "com.korl.appDataDirectory";
constexpr const char* kBrandingFileName = "qvn.bx";
// A branding file holds a few settings lines; a larger one is refused unread.
constexpr int kBrandingFileMaxSize = 64 * 1024;
// HKLM value below the product key: the branding key as 32 hex digits. Without
// it the built-in key applies.
constexpr const char* kBrandingKeyValue = "BrandingKey";

// The per-user folder ("AppData" of the shell-folders key under HKCU, else the
// XDG data folder), or with common set the machine-wide one ("Common AppData"
// under HKLM, else $QVN_ROOT/common).
std::string GetShellFolder(bool common);
// Resolved and created on the first call; "" when there is no shell folder.
std::string GetAppDataDirectory();
// Once: makes the thirteen subfolder paths and creates the missing folders.
void InitAppDirectories();
std::string GetLogDirectory();
std::string GetDbDirectory();
std::string GetSitesDirectory();
std::string GetSwDirectory();
std::string GetDefDirectory();
std::string GetPbDirectory();
std::string GetLangDirectory();
std::string GetTransDirectory();
std::string GetUserDirectory();
std::string GetGuitmpDirectory();
std::string GetFileDirectory();
std::string GetAppDirectory();
std::string GetCertDirectory();

// The branding property, or "".
std::string GetProperty(const std::string& key);
// True only for the exact texts "1", "true" and "yes".
bool GetBoolProperty(const std::string& key);
// Once: loads the branding file when it exists in the current folder.
void EnsurePropertiesLoaded();
void LoadProperties();
// Reads and deciphers a branding file; false (and a log line) on failure. Only
// a regular file of at most kBrandingFileMaxSize bytes is read.
bool ReadBrandingFile(const std::string& path, std::string& text);
// Key and value of a "key=value" line, each trimmed of blanks; text after a
// second delimiter is dropped.
std::pair<std::string, std::string> SplitKeyValue(const std::string& line,
                                                  const std::string& delimiter);

namespace qvn::testing {
// Forget the resolved folders / the loaded properties (tests only).
void ResetAppDirectoriesForTest();
void ResetPropertiesForTest();
}  // namespace qvn::testing
