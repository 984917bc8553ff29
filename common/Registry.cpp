#include "common/Registry.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "common/Event.h"
#include "loggfunc/loggfunc.h"
#include "platform/paths.h"

namespace reg = qvn::platform::reg;

namespace {

std::string KeyText(const char* subkey) { return subkey ? std::string(subkey) : std::string(); }
std::string NameText(const char* name) { return name ? std::string(name) : std::string(); }

}  // namespace

CRegistry::CRegistry(const char* subkey) : CRegistry(HKEY_LOCAL_MACHINE, subkey) {}

CRegistry::CRegistry(RegistryRoot root, const char* subkey)
    : m_root(root), m_subkey(subkey), m_value{}, m_valueLength(0) {}

CRegistry::~CRegistry() = default;

int CRegistry::QueryValue(const char* name) {
  memset(m_value, 0, sizeof m_value);
  m_valueLength = 0;
  std::string key = KeyText(m_subkey);
  reg::Value v;
  reg::Result r = reg::QueryValue(m_root, key, NameText(name), &v);
  // A read creates nothing, not even the key it looked in: a program that
  // only reads a setting leaves the store as it found it.
  if (r != reg::Result::kOk) return REG_NONE;
  const size_t size = v.data.size();
  if (v.type == reg::kTypeSz || v.type == reg::kTypeMultiSz) {
    // A text that does not fit keeps its first 255 bytes and stays terminated,
    // so it still reads as a text and never as a missing value.
    const size_t keep = size < kValueBufferSize ? size : kValueBufferSize - 1;
    if (keep) memcpy(m_value, v.data.data(), keep);
    m_valueLength = static_cast<int>(size < kValueBufferSize ? size : kValueBufferSize);
  } else {
    const size_t keep = size < kValueBufferSize ? size : kValueBufferSize;
    if (keep) memcpy(m_value, v.data.data(), keep);
    m_valueLength = static_cast<int>(keep);
  }
  return static_cast<int>(v.type);
}

const char* CRegistry::GetString(const char* name) {
  int type = QueryValue(name);
  if (type == REG_SZ || type == REG_MULTI_SZ) return m_value;
  if (type == REG_DWORD) {
    int32_t n = 0;
    memcpy(&n, m_value, sizeof n);
    snprintf(m_value, sizeof m_value, "%d", n);
    return m_value;
  }
  return "";
}

int CRegistry::GetDword(const char* name, int defaultValue) {
  int type = QueryValue(name);
  if (type == REG_DWORD) {
    int32_t n = 0;
    memcpy(&n, m_value, sizeof n);
    return n;
  }
  if (type == REG_NONE) {
    SetDword(name, defaultValue);
    return defaultValue;
  }
  return -1;
}

int CRegistry::GetBinary(const char* name, void* destination, int capacity) {
  QueryValue(name);
  // The whole value, not only what the buffer holds, so a long value is not cut
  // short for a caller that has room for it.
  reg::Value v;
  if (!destination || capacity <= 0 ||
      reg::QueryValue(m_root, KeyText(m_subkey), NameText(name), &v) != reg::Result::kOk)
    return 0;
  size_t n = v.data.size() < static_cast<size_t>(capacity) ? v.data.size()
                                                           : static_cast<size_t>(capacity);
  if (n) memcpy(destination, v.data.data(), n);
  return static_cast<int>(n);
}

void CRegistry::SetDword(const char* name, int value) {
  reg::SetValue(m_root, KeyText(m_subkey), NameText(name),
                reg::Value::Dword(static_cast<uint32_t>(value)));
}

void CRegistry::SetString(const char* name, const char* text) {
  // Nothing else is told of the write: the value may be a password.
  reg::SetValue(m_root, KeyText(m_subkey), NameText(name), reg::Value::String(NameText(text)));
}

void CRegistry::SetBinary(const char* name, const void* bytes, int length) {
  if (length < 0 || (!bytes && length > 0)) return;
  reg::SetValue(m_root, KeyText(m_subkey), NameText(name),
                reg::Value::Binary(bytes, static_cast<size_t>(length)));
}

int CRegistry::DeleteValue(const char* name) {
  switch (reg::DeleteValue(m_root, KeyText(m_subkey), NameText(name))) {
    case reg::Result::kOk:
    case reg::Result::kNoValue:
      return 0;
    case reg::Result::kNoKey:
    case reg::Result::kBadName:
      return 2;
    case reg::Result::kWriteFailed:
      break;
  }
  return 5;
}

CRegistryWatch::CRegistryWatch(RegistryRoot root, const char* subkey,
                               vlCommonClasses::CEvent& event)
    : m_watch(std::make_unique<reg::Watch>(root, KeyText(subkey), event.Platform())) {}

CRegistryWatch::~CRegistryWatch() = default;

bool CRegistryWatch::IsActive() const { return m_watch->Active(); }

void ReportDamagedSettingsFiles() {
  for (RegistryRoot root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    const int line = reg::FirstBadLine(root);
    if (line == 0) continue;
    QVN_LOG(kLogError, 0,
            "Settings file %s: line %d cannot be read; the file is used without it and is "
            "not written until it is mended",
            reg::FilePath(root).c_str(), line);
  }
}

// ---------------------------------------------------------------- marker files

namespace {

struct MarkerFlags {
  std::mutex mutex;
  bool checked = false;
  bool debug = false;
  bool test = false;
  bool comm = false;
};

MarkerFlags& Markers() {
  static MarkerFlags flags;
  return flags;
}

// A marker switches a mode by its mere existence, so it is never opened: a
// FIFO under a marker's name would otherwise hold the start-up in open().
bool MarkerExists(const char* name) {
  return qvn::platform::PathExists(qvn::platform::QvnRoot() + "/" + name);
}

}  // namespace

void CheckMarkerFiles() {
  MarkerFlags& m = Markers();
  std::lock_guard<std::mutex> lock(m.mutex);
  if (m.checked) return;
  m.debug = MarkerExists("qvndebug.dev");
  m.test = MarkerExists("qvntest.dev");
  m.comm = MarkerExists("qvncomm.dev") || MarkerExists("qvncom.dev");
  m.checked = true;
}

bool IsDebugMode() {
  CheckMarkerFiles();
  std::lock_guard<std::mutex> lock(Markers().mutex);
  return Markers().debug;
}

bool IsTestMode() {
  CheckMarkerFiles();
  std::lock_guard<std::mutex> lock(Markers().mutex);
  return Markers().test;
}

bool IsCommMode() {
  CheckMarkerFiles();
  std::lock_guard<std::mutex> lock(Markers().mutex);
  return Markers().comm;
}

namespace qvn::testing {
void ResetMarkerFilesForTest() {
  MarkerFlags& m = Markers();
  std::lock_guard<std::mutex> lock(m.mutex);
  m.checked = false;
  m.debug = m.test = m.comm = false;
}
}  // namespace qvn::testing
