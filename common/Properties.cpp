/*
 * Resolves the product's data folder tree and serves properties read from an encrypted branding
 * file, each computed once per process on first use. Every folder getter goes through Subfolder,
 * which runs InitAppDirectories to find the base folder from the settings, make it and its
 * subfolders, and cache their paths. Property lookups go through EnsurePropertiesLoaded, whose
 * first call reads, decrypts and parses the branding file into a map. The test hooks clear both
 * caches so the next call resolves again.
 */
#include "common/Properties.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "ccEncryption/cypher.h"
#include "common/MyFile.h"
#include "common/Registry.h"
#include "common/StringUtil.h"
#include "loggfunc/loggfunc.h"
#include "platform/paths.h"
#include "platform/registry_store.h"

namespace {

// Kept in the order of the Subfolder enum below: each enum value indexes its name here and its
// path in Folders::paths, so a name added or moved must move in both.
constexpr const char* kSubfolderNames[] = {"log",  "db",     "sites", "sw",  "def", "pb",  "lang",
                                           "trans", "user", "guitmp", "file", "app", "cert"};
constexpr int kSubfolderCount = static_cast<int>(sizeof kSubfolderNames / sizeof kSubfolderNames[0]);
enum Subfolder { kLog, kDb, kSites, kSw, kDef, kPb, kLang, kTrans, kUser, kGuitmp, kFile, kApp, kCert };

// resolveMutex guards appData, and the recursive mutex guards done and paths. Until the tree is
// resolved, or when no base folder is found, each path is its bare name, relative to the current
// folder.
struct Folders {
  std::mutex resolveMutex;
  std::string appData;
  std::recursive_mutex mutex;
  bool done = false;
  std::string paths[kSubfolderCount];
  Folders() { Reset(); }
  void Reset() {
    appData.clear();
    done = false;
    for (int i = 0; i < kSubfolderCount; ++i) paths[i] = kSubfolderNames[i];
  }
};

Folders& TheFolders() {
  static Folders folders;
  return folders;
}

struct Properties {
  std::mutex mutex;
  bool loaded = false;
  std::map<std::string, std::string> map;
};

Properties& TheProperties() {
  static Properties properties;
  return properties;
}

std::string Subfolder(int index) {
  InitAppDirectories();
  Folders& f = TheFolders();
  std::lock_guard<std::recursive_mutex> lock(f.mutex);
  return f.paths[index];
}

// The branding key: the installation's setting when there is one, read
// without creating anything and never logged.
enum class KeySource { kBuiltIn, kSetting, kInvalid };
KeySource BrandingKey(uint8_t* key) {
  qvn::platform::reg::Value v;
  if (qvn::platform::reg::QueryValue(HKEY_LOCAL_MACHINE, kProductRegistryKey, kBrandingKeyValue, &v) !=
      qvn::platform::reg::Result::kOk)
    return KeySource::kBuiltIn;
  // A value of another type becomes an empty text, which fails the length check. Any character
  // outside 0-9, a-f and A-F also makes the key invalid.
  std::string hex = v.type == qvn::platform::reg::kTypeSz ? v.AsString() : std::string();
  KeySource source = KeySource::kSetting;
  if (hex.size() != 2 * CCypher::kKeyLength) source = KeySource::kInvalid;
  for (size_t i = 0; source == KeySource::kSetting && i < hex.size(); i += 2) {
    auto digit = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // Each digit pair makes one key byte: "3F" gives 3 * 16 + 15 = 63 at key[i / 2]. A bad pair
    // stops the loop with the key only partly filled, and the caller drops it because the result
    // is kInvalid.
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) source = KeySource::kInvalid;
    else key[i / 2] = static_cast<uint8_t>(hi * 16 + lo);
  }
  // Both copies of the key's text are overwritten before they are freed.
  std::fill(hex.begin(), hex.end(), '\0');
  std::fill(v.data.begin(), v.data.end(), 0);
  return source;
}

}  // namespace

std::string GetShellFolder(bool common) {
  std::string folder = common ? CRegistry(HKEY_LOCAL_MACHINE, kShellFoldersKey).GetString("Common AppData")
                              : CRegistry(HKEY_CURRENT_USER, kShellFoldersKey).GetString("AppData");
  // A path from the settings may use backslashes. Without a setting, the common folder is one
  // under the platform root and the user folder is the XDG data home.
  if (!folder.empty()) return NativePath(folder);
  return common ? qvn::platform::QvnRoot() + "/common" : qvn::platform::XdgDataHome();
}

std::string GetAppDataDirectory() {
  Folders& f = TheFolders();
  std::lock_guard<std::mutex> lock(f.resolveMutex);
  // The first non-empty result stays cached for the process. An empty shell folder is not cached,
  // so a later call tries again.
  if (!f.appData.empty()) return f.appData;
  std::string shell = GetShellFolder(false);
  if (shell.empty()) return std::string();
  std::string relative = CRegistry(kProductRegistryKey).GetString("AppDataDirectory");
  if (relative.empty()) relative = GetProperty(kAppDataDirectoryProperty);
  relative = NativePath(relative);
  std::string firstLevel, folder;
  size_t sep = relative.find('/');
  // A setting with a slash names both levels below the shell folder: "Acme/Prod" gives shell/Acme
  // and shell/Acme/Prod. An empty setting, or one without a slash, gets the default two levels.
  if (!relative.empty() && sep != std::string::npos) {
    firstLevel = JoinPath(shell, relative.substr(0, sep));
    folder = JoinPath(shell, relative);
  } else {
    firstLevel = JoinPath(shell, "KORL");
    folder = JoinPath(firstLevel, "Quorvane");
  }
  // Every missing level is made, however deep the setting goes.
  qvn::platform::MakeDirs(firstLevel);
  qvn::platform::MakeDirs(folder);
  f.appData = folder;
  return folder;
}

void InitAppDirectories() {
  Folders& f = TheFolders();
  std::lock_guard<std::recursive_mutex> lock(f.mutex);
  if (f.done) return;
  // Set before the base is resolved, so a nested call on this thread, which the recursive mutex
  // lets in, returns at once with the paths as they stand. A failed resolution is not retried.
  f.done = true;
  std::string base = GetAppDataDirectory();
  if (base.empty()) return;
  for (int i = 0; i < kSubfolderCount; ++i) {
    f.paths[i] = JoinPath(base, kSubfolderNames[i]);
    if (!FileExists(f.paths[i])) MakeDirectory(f.paths[i]);  // fails harmlessly when it exists
  }
}

std::string GetLogDirectory() { return Subfolder(kLog); }
std::string GetDbDirectory() { return Subfolder(kDb); }
std::string GetSitesDirectory() { return Subfolder(kSites); }
std::string GetSwDirectory() { return Subfolder(kSw); }
std::string GetDefDirectory() { return Subfolder(kDef); }
std::string GetPbDirectory() { return Subfolder(kPb); }
std::string GetLangDirectory() { return Subfolder(kLang); }
std::string GetTransDirectory() { return Subfolder(kTrans); }
std::string GetUserDirectory() { return Subfolder(kUser); }
std::string GetGuitmpDirectory() { return Subfolder(kGuitmp); }
std::string GetFileDirectory() { return Subfolder(kFile); }
std::string GetAppDirectory() { return Subfolder(kApp); }
std::string GetCertDirectory() { return Subfolder(kCert); }

std::string GetProperty(const std::string& key) {
  EnsurePropertiesLoaded();
  Properties& p = TheProperties();
  std::lock_guard<std::mutex> lock(p.mutex);
  auto it = p.map.find(key);
  return it == p.map.end() ? std::string() : it->second;
}

bool GetBoolProperty(const std::string& key) {
  std::string v = GetProperty(key);
  // Case counts: "TRUE" or "Yes" read as false, as does a missing key.
  return v == "1" || v == "true" || v == "yes";
}

void EnsurePropertiesLoaded() {
  Properties& p = TheProperties();
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    if (p.loaded) return;
  }
  // Loaded outside the map's lock (the load logs and reads the settings), but
  // only once: the first caller takes the load, later ones wait for it.
  static std::mutex loadMutex;
  std::lock_guard<std::mutex> once(loadMutex);
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    if (p.loaded) return;
  }
  // Only looked at here: a FIFO in its place must not block the start-up.
  if (qvn::platform::PathExists(kBrandingFileName)) LoadProperties();
  std::lock_guard<std::mutex> lock(p.mutex);
  // Set even when the file was absent, unreadable or not decrypted, so a failed load is not
  // retried and every lookup gives an empty value.
  p.loaded = true;
}

void LoadProperties() {
  std::string text;
  if (!ReadBrandingFile(kBrandingFileName, text)) return;
  std::map<std::string, std::string> map;
  for (const std::string& raw : SplitString(text, "\n")) {
    std::string line = Trim(raw, "\n\r\t ");
    if (line.empty() || line[0] == '#') continue;
    auto kv = SplitKeyValue(line, "=");
    // A line needs text on both sides of the delimiter. emplace keeps the first value of a
    // repeated key.
    if (!kv.first.empty() && !kv.second.empty()) map.emplace(kv.first, kv.second);  // first wins
  }
  Properties& p = TheProperties();
  std::lock_guard<std::mutex> lock(p.mutex);
  // The map is swapped in whole, so a lookup sees either none or all of the new entries.
  p.map = std::move(map);
}

bool ReadBrandingFile(const std::string& path, std::string& text) {
  text.clear();
  // Read only when it is a regular file, so neither a FIFO nor a device in
  // its place can hold the start-up; the size is bounded before anything is
  // read.
  int fd = qvn::platform::OpenRegularFile(NativePath(path), O_RDONLY);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) close(fd);
    QVN_LOG(kLogError, 0, "Failed to open branding file");
    return false;
  }
  if (st.st_size > kBrandingFileMaxSize) {
    close(fd);
    QVN_LOG(kLogError, 0, "Branding file is larger than %d bytes; not read", kBrandingFileMaxSize);
    return false;
  }
  // One byte more than the limit, so a file that grew after the check is
  // refused too.
  std::string data(static_cast<size_t>(kBrandingFileMaxSize) + 1, '\0');
  size_t got = 0;
  bool readOk = true;
  while (got < data.size()) {
    ssize_t n = read(fd, &data[got], data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readOk = false;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (!readOk || got > static_cast<size_t>(kBrandingFileMaxSize)) {
    QVN_LOG(kLogError, 0, "Failed to read branding file");
    return false;
  }
  data.resize(got);

  uint8_t key[CCypher::kKeyLength] = {};
  KeySource source = BrandingKey(key);
  if (source == KeySource::kInvalid) {
    QVN_LOG(kLogError, 0, "Branding key setting is not %d hexadecimal digits", 2 * CCypher::kKeyLength);
    return false;
  }
  int plain = 0;
  std::vector<char> buffer(data.size() + 16, '\0');
  {
    // The key bytes are wiped as soon as the cypher holds them, whichever key source was used.
    CCypher cypher = source == KeySource::kSetting ? CCypher(1, key) : CCypher(1, 0);
    memset(key, 0, sizeof key);
    plain = cypher.Decrypt(data.data(), buffer.data(), static_cast<int>(data.size()));
  }
  if (plain < 0) {
    QVN_LOG(kLogError, 0, "Failed to decrypt branding file, errorcode: %d", plain);
    return false;
  }
  // The text ends at this terminator or at the first zero byte of the plain text, whichever comes
  // first.
  buffer[static_cast<size_t>(plain)] = '\0';
  text.assign(buffer.data());
  return true;
}

std::pair<std::string, std::string> SplitKeyValue(const std::string& line,
                                                  const std::string& delimiter) {
  std::vector<std::string> tokens = SplitString(line, delimiter);
  std::pair<std::string, std::string> kv;
  // Only the first two tokens are used, each trimmed of spaces only. With a single token the value
  // stays empty, and LoadProperties skips that line.
  if (!tokens.empty()) kv.first = Trim(tokens[0], " ");
  if (tokens.size() > 1) kv.second = Trim(tokens[1], " ");
  return kv;
}

namespace qvn::testing {
// Takes the folder mutex before resolveMutex, the same order in which InitAppDirectories holds
// them when it calls GetAppDataDirectory.
void ResetAppDirectoriesForTest() {
  Folders& f = TheFolders();
  std::lock_guard<std::recursive_mutex> lock(f.mutex);
  std::lock_guard<std::mutex> resolve(f.resolveMutex);
  f.Reset();
}
void ResetPropertiesForTest() {
  Properties& p = TheProperties();
  std::lock_guard<std::mutex> lock(p.mutex);
  p.loaded = false;
  p.map.clear();
}
}  // namespace qvn::testing
