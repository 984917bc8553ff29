#pragma once
// Settings access (one key per object) over the platform's settings store, and
// the marker files in $QVN_ROOT whose mere existence switches a mode for the
// life of the process.
#include <memory>

#include "platform/registry_store.h"

namespace vlCommonClasses {
class CEvent;
}

using RegistryRoot = qvn::platform::reg::Root;
constexpr RegistryRoot HKEY_LOCAL_MACHINE = RegistryRoot::kLocalMachine;
constexpr RegistryRoot HKEY_CURRENT_USER = RegistryRoot::kCurrentUser;

// Value types as CRegistry::QueryValue reports them (0: missing).
constexpr int REG_NONE = static_cast<int>(qvn::platform::reg::kTypeNone);
constexpr int REG_SZ = static_cast<int>(qvn::platform::reg::kTypeSz);
constexpr int REG_BINARY = static_cast<int>(qvn::platform::reg::kTypeBinary);
constexpr int REG_DWORD = static_cast<int>(qvn::platform::reg::kTypeDword);
constexpr int REG_MULTI_SZ = static_cast<int>(qvn::platform::reg::kTypeMultiSz);

// Reads and writes the values of one key. The subkey text is not copied: it
// must outlive the object (callers pass constant texts). One object is used by
// one thread at a time, since every read shares its value buffer.
class CRegistry {
 public:
  static constexpr int kValueBufferSize = 256;

  explicit CRegistry(const char* subkey);
  CRegistry(RegistryRoot root, const char* subkey);
  ~CRegistry();
  CRegistry(const CRegistry&) = delete;
  CRegistry& operator=(const CRegistry&) = delete;

  // Reads the value into the buffer and returns its type; 0 when it or its key
  // is missing. Creates nothing. A text that does not fit the buffer is cut to
  // 255 bytes and terminated.
  int QueryValue(const char* name);
  // REG_SZ / REG_MULTI_SZ as stored, REG_DWORD in signed decimal, else "".
  // Creates nothing. The text lives in the object until its next read.
  const char* GetString(const char* name);
  // REG_DWORD: its value; missing: written with the default, which is returned;
  // any other type: -1.
  int GetDword(const char* name, int defaultValue = 0);
  // Copies at most capacity bytes of the value; returns the count.
  int GetBinary(const char* name, void* destination, int capacity);
  // The writes create the key when needed; a write that fails is silent.
  void SetDword(const char* name, int value);
  void SetString(const char* name, const char* text);
  void SetBinary(const char* name, const void* bytes, int length);
  // 0 on success (also when the value was already gone), else the error of
  // opening the key: 2 when it does not exist, 5 when the store cannot be written.
  int DeleteValue(const char* name);

  // The byte count of the last value read.
  int ValueLength() const { return m_valueLength; }

 private:
  RegistryRoot m_root;
  const char* m_subkey;
  char m_value[kValueBufferSize];
  int m_valueLength;
};

// Sets the event whenever a value at or below the key is added, changed or
// removed, by this or any other process. The event must outlive the watch.
class CRegistryWatch {
 public:
  CRegistryWatch(RegistryRoot root, const char* subkey, vlCommonClasses::CEvent& event);
  ~CRegistryWatch();
  CRegistryWatch(const CRegistryWatch&) = delete;
  CRegistryWatch& operator=(const CRegistryWatch&) = delete;
  // False when the store could not be watched; the event is then never set.
  bool IsActive() const;

 private:
  std::unique_ptr<qvn::platform::reg::Watch> m_watch;
};

// Logs one error line for each settings file that has lines it cannot read,
// naming the file and the first such line. Such a file is used without those
// lines and is never written. The programs call it once the log is up.
void ReportDamagedSettingsFiles();

// Marker files, tested once (on the first call of any of these) for the life of
// the process: "qvndebug.dev", "qvntest.dev", "qvncomm.dev" or else
// "qvncom.dev", directly in $QVN_ROOT.
void CheckMarkerFiles();
bool IsDebugMode();
bool IsTestMode();
bool IsCommMode();

namespace qvn::testing {
// Forgets the marker flags so the next query tests the files again (tests only).
void ResetMarkerFilesForTest();
}  // namespace qvn::testing
