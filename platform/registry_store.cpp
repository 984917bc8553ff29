#include "platform/registry_store.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/event.h"
#include "platform/paths.h"

namespace qvn::platform::reg {
namespace {

constexpr const char* kHeader = "REGEDIT4";

std::string Lower(const std::string& s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// A value name the file can hold: any text without control bytes ("" is the
// key's default value, written as @).
bool ValidName(const std::string& name) {
  for (unsigned char c : name)
    if (IsControl(c)) return false;
  return true;
}

// ---------------------------------------------------------------- formatting

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string HexBytes(const std::vector<uint8_t>& data) {
  static const char* const kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 3);
  for (size_t i = 0; i < data.size(); ++i) {
    if (i) out += ',';
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

// A string that reads back unchanged from the quoted form: one terminating zero
// and no control bytes in between.
bool PlainString(const std::vector<uint8_t>& data) {
  if (data.empty() || data.back() != 0) return false;
  for (size_t i = 0; i + 1 < data.size(); ++i)
    if (IsControl(data[i])) return false;
  return true;
}

std::string FormatValue(const Value& v) {
  char buf[32];
  switch (v.type) {
    case kTypeSz:
      if (PlainString(v.data))
        return Quote(std::string(reinterpret_cast<const char*>(v.data.data()), v.data.size() - 1));
      break;
    case kTypeDword:
      if (v.data.size() == 4) {
        snprintf(buf, sizeof buf, "dword:%08x", v.AsDword());
        return buf;
      }
      break;
    case kTypeBinary:
      return "hex:" + HexBytes(v.data);
    default:
      break;
  }
  snprintf(buf, sizeof buf, "hex(%x):", v.type);
  return buf + HexBytes(v.data);
}

// ------------------------------------------------------------------- parsing

// Reads a quoted text at s[*pos] (on the opening quote); leaves *pos after the
// closing quote.
bool ReadQuoted(const std::string& s, size_t* pos, std::string* out) {
  if (*pos >= s.size() || s[*pos] != '"') return false;
  out->clear();
  for (size_t i = *pos + 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      if (++i >= s.size()) return false;
      *out += s[i];
    } else if (c == '"') {
      *pos = i + 1;
      return true;
    } else {
      *out += c;
    }
  }
  return false;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseHexList(const std::string& s, std::vector<uint8_t>* out) {
  out->clear();
  size_t i = 0;
  auto skipBlanks = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  skipBlanks();
  if (i == s.size()) return true;
  for (;;) {
    skipBlanks();
    int hi = i < s.size() ? HexDigit(s[i]) : -1;
    int lo = i + 1 < s.size() ? HexDigit(s[i + 1]) : -1;
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<uint8_t>(hi * 16 + lo));
    i += 2;
    skipBlanks();
    if (i == s.size()) return true;
    if (s[i] != ',') return false;
    ++i;
  }
}

bool ParseValueText(const std::string& s, Value* v) {
  if (!s.empty() && s[0] == '"') {
    size_t pos = 0;
    std::string text;
    if (!ReadQuoted(s, &pos, &text) || pos != s.size()) return false;
    *v = Value::String(text);
    return true;
  }
  if (s.compare(0, 6, "dword:") == 0) {
    std::string digits = s.substr(6);
    if (digits.empty() || digits.size() > 8) return false;
    uint32_t n = 0;
    for (char c : digits) {
      int d = HexDigit(c);
      if (d < 0) return false;
      n = n * 16 + static_cast<uint32_t>(d);
    }
    *v = Value::Dword(n);
    return true;
  }
  if (s.compare(0, 4, "hex:") == 0) {
    v->type = kTypeBinary;
    return ParseHexList(s.substr(4), &v->data);
  }
  if (s.compare(0, 4, "hex(") == 0) {
    size_t close = s.find("):", 4);
    if (close == std::string::npos || close == 4 || close > 12) return false;
    uint32_t type = 0;
    for (size_t i = 4; i < close; ++i) {
      int d = HexDigit(s[i]);
      if (d < 0) return false;
      type = type * 16 + static_cast<uint32_t>(d);
    }
    v->type = type;
    return ParseHexList(s.substr(close + 2), &v->data);
  }
  return false;
}

bool ParseValueLine(const std::string& line, std::string* name, Value* v) {
  size_t pos = 0;
  if (line[0] == '@') {
    name->clear();
    pos = 1;
  } else if (!ReadQuoted(line, &pos, name) || !ValidName(*name)) {
    return false;
  }
  if (pos >= line.size() || line[pos] != '=') return false;
  return ParseValueText(line.substr(pos + 1), v);
}

// Adds the key and every parent that is missing; returns the key's entry.
Key& AddKey(Tree* tree, const std::string& normalised) {
  size_t pos = 0;
  for (;;) {
    size_t sep = normalised.find('\\', pos);
    std::string prefix = normalised.substr(0, sep);
    auto it = tree->keys.find(Lower(prefix));
    if (it == tree->keys.end()) it = tree->keys.emplace(Lower(prefix), Key{prefix, {}}).first;
    if (sep == std::string::npos) return it->second;
    pos = sep + 1;
  }
}

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// ---------------------------------------------------------------- file access

struct Identity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const Identity& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
           mtimeNs == o.mtimeNs;
  }
};

Identity IdentityOf(const struct stat& st) {
  Identity id;
  id.exists = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return id;
}

struct Loaded {
  std::shared_ptr<const Tree> tree;
  bool parsedCleanly = true;
  int firstBadLine = 0;  // 1-based; 0 when every line was read
  bool readable = true;
};

struct CacheEntry {
  Identity id;
  Loaded loaded;
  // File times have a coarse grain: a file changed in place within the same
  // tick as the read keeps its identity. Only a file that was already older
  // than that when read is taken from the cache again.
  bool trusted = false;
};

int64_t NowNs() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

constexpr int64_t kSettledNs = 1000000000;

std::mutex g_cacheMutex;
std::map<std::string, CacheEntry>& Cache() {
  static auto* cache = new std::map<std::string, CacheEntry>();
  return *cache;
}

bool ReadAllFd(int fd, std::string* out) {
  out->clear();
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

// The current contents of a store file, from the cache when the file is the one
// read last time.
Loaded Load(const std::string& path) {
  // Opened without blocking and read only as a regular file, so a FIFO or a
  // device in the store's place cannot hold a reader; it reads as a store
  // that cannot be read, which no writer replaces.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    Loaded empty;
    empty.tree = std::make_shared<const Tree>();
    // A missing store is an empty one; any other failure must not be mistaken
    // for one by a writer, which would then replace the file with nothing.
    empty.readable = (errno == ENOENT);
    return empty;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    Loaded bad;
    bad.tree = std::make_shared<const Tree>();
    bad.readable = false;
    return bad;
  }
  Identity id = IdentityOf(st);
  {
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    auto it = Cache().find(path);
    if (it != Cache().end() && it->second.trusted && it->second.id == id) {
      close(fd);
      return it->second.loaded;
    }
  }
  std::string text;
  bool ok = ReadAllFd(fd, &text);
  close(fd);
  auto tree = std::make_shared<Tree>();
  Loaded loaded;
  loaded.readable = ok;
  loaded.parsedCleanly = ok && Parse(text, tree.get(), &loaded.firstBadLine);
  loaded.tree = tree;
  if (ok) {
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    Cache()[path] = CacheEntry{id, loaded, id.mtimeNs + kSettledNs < NowNs()};
  }
  return loaded;
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The store's folder is private to the service user; its parents are ordinary.
bool EnsureStoreDir(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  std::string parent = DirOf(dir);
  if (parent != dir && !MakeDirs(parent)) return false;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

class FileLock {
 public:
  explicit FileLock(const std::string& path) {
    m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_fd < 0) return;
    while (flock(m_fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        close(m_fd);
        m_fd = -1;
        return;
      }
    }
  }
  ~FileLock() {
    if (m_fd >= 0) close(m_fd);  // closing releases the lock
  }
  bool Held() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

// The file a store path stands for: a link is followed to its last target,
// which need not exist yet. A link loop stops after as many steps as the
// system allows; such a store cannot be read, so it is never written.
std::string FinalTarget(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    char buf[PATH_MAX];
    ssize_t n = readlink(current.c_str(), buf, sizeof buf - 1);
    if (n <= 0) break;  // not a link: this is the file
    std::string target(buf, static_cast<size_t>(n));
    current = target[0] == '/' ? target : DirOf(current) + "/" + target;
  }
  return current;
}

// Replaces the store file with the tree: temporary file in the same folder,
// mode 0600, flushed, then renamed over the store. A store that is a link is
// written through it: the temporary file goes beside the link's target and
// replaces the target, so the link and whoever follows it see the change.
bool WriteStore(const std::string& storePath, const Tree& tree) {
  const std::string path = FinalTarget(storePath);
  std::string text = Format(tree);
  std::string tmpl = path + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, text) && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (ok && rename(name.data(), path.c_str()) != 0) ok = false;
  if (!ok) {
    unlink(name.data());
    return false;
  }
  return true;
}

// Read-modify-write of a root under its lock. The change reports whether it
// altered the tree; an unaltered tree is not written.
Result Modify(Root root, const std::function<Result(Tree*, bool*)>& change) {
  std::string path = FilePath(root);
  if (!EnsureStoreDir(DirOf(path))) return Result::kWriteFailed;
  FileLock lock(path + ".lock");
  if (!lock.Held()) return Result::kWriteFailed;
  Loaded current = Load(path);
  // Never rewrite a file we could not read or fully understand: the rewrite
  // would drop whatever we skipped.
  if (!current.readable || !current.parsedCleanly) return Result::kWriteFailed;
  auto next = std::make_shared<Tree>(*current.tree);
  bool changed = false;
  Result r = change(next.get(), &changed);
  if (r != Result::kOk || !changed) return r;
  return WriteStore(path, *next) ? Result::kOk : Result::kWriteFailed;
}

const Key* FindKey(const Tree& tree, const std::string& normalised) {
  auto it = tree.keys.find(Lower(normalised));
  return it == tree.keys.end() ? nullptr : &it->second;
}

using Snapshot = std::map<std::string, Value>;

// Every value at or below the key, by lower-case key path and name.
Snapshot SubtreeValues(const Tree& tree, const std::string& lowerKey) {
  Snapshot snap;
  for (auto it = tree.keys.lower_bound(lowerKey); it != tree.keys.end(); ++it) {
    const std::string& k = it->first;
    if (k.compare(0, lowerKey.size(), lowerKey) != 0) break;
    if (k.size() != lowerKey.size() && k[lowerKey.size()] != '\\') continue;
    for (const auto& [lowerName, nv] : it->second.values)
      snap.emplace(k + '\x01' + lowerName, nv.value);
  }
  return snap;
}

}  // namespace

// --------------------------------------------------------------------- values

Value Value::Dword(uint32_t v) {
  Value out;
  out.type = kTypeDword;
  out.data = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
              static_cast<uint8_t>(v >> 24)};
  return out;
}

Value Value::String(const std::string& s) {
  Value out;
  out.type = kTypeSz;
  out.data.assign(s.begin(), s.end());
  out.data.push_back(0);
  return out;
}

Value Value::MultiString(const std::vector<std::string>& items) {
  Value out;
  out.type = kTypeMultiSz;
  for (const auto& s : items) {
    out.data.insert(out.data.end(), s.begin(), s.end());
    out.data.push_back(0);
  }
  out.data.push_back(0);
  return out;
}

Value Value::Binary(const void* bytes, size_t length) {
  Value out;
  out.type = kTypeBinary;
  const auto* p = static_cast<const uint8_t*>(bytes);
  if (length) out.data.assign(p, p + length);
  return out;
}

uint32_t Value::AsDword() const {
  if (data.size() != 4) return 0;
  return static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
         static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
}

std::string Value::AsString() const {
  std::string s(data.begin(), data.end());
  size_t zero = s.find('\0');
  return zero == std::string::npos ? s : s.substr(0, zero);
}

std::vector<std::string> Value::AsStrings() const {
  std::vector<std::string> items;
  std::string cur;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] != 0) {
      cur += static_cast<char>(data[i]);
      continue;
    }
    if (cur.empty()) break;  // the empty item ends the list
    items.push_back(cur);
    cur.clear();
  }
  if (!cur.empty()) items.push_back(cur);
  return items;
}

// ---------------------------------------------------------------- text codec

std::string NormaliseKey(const std::string& key) {
  std::string out;
  size_t pos = 0;
  while (pos <= key.size()) {
    size_t sep = key.find('\\', pos);
    if (sep == std::string::npos) sep = key.size();
    std::string part = key.substr(pos, sep - pos);
    if (!part.empty()) {
      for (unsigned char c : part)
        if (IsControl(c) || c == '[' || c == ']') return std::string();
      if (!out.empty()) out += '\\';
      out += part;
    }
    pos = sep + 1;
  }
  return out;
}

std::string Format(const Tree& tree) {
  std::string out = kHeader;
  out += "\n\n";
  for (const auto& [lower, key] : tree.keys) {
    out += '[' + key.path + "]\n";
    for (const auto& [lowerName, nv] : key.values) out += FormatValueLine(nv) + '\n';
    out += '\n';
  }
  return out;
}

std::string FormatValueLine(const NamedValue& nv) {
  return (nv.name.empty() ? std::string("@") : Quote(nv.name)) + '=' + FormatValue(nv.value);
}

bool Parse(const std::string& text, Tree* tree, int* errorLine) {
  tree->keys.clear();
  Key* current = nullptr;
  int firstError = 0;
  int lineNo = 0;
  size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = TrimRight(text.substr(pos, end - pos));
    pos = end + 1;
    ++lineNo;
    int startLine = lineNo;
    // hex lists may continue on the next lines after a trailing backslash
    while (!line.empty() && line.back() == '\\' && line.find("=hex") != std::string::npos &&
           pos < text.size()) {
      line.pop_back();
      end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string next = TrimRight(text.substr(pos, end - pos));
      pos = end + 1;
      ++lineNo;
      size_t lead = next.find_first_not_of(" \t");
      line += lead == std::string::npos ? std::string() : next.substr(lead);
    }
    size_t lead = line.find_first_not_of(" \t");
    if (lead == std::string::npos) continue;
    line.erase(0, lead);
    bool wasFirst = first;
    first = false;
    if (line[0] == ';') continue;
    if (wasFirst && (line == kHeader || line.compare(0, 16, "Windows Registry") == 0)) continue;
    if (line[0] == '[') {
      std::string norm;
      if (line.back() == ']') norm = NormaliseKey(line.substr(1, line.size() - 2));
      if (norm.empty()) {
        if (!firstError) firstError = startLine;
        current = nullptr;  // values of a bad section are not taken into another
        continue;
      }
      current = &AddKey(tree, norm);
      continue;
    }
    std::string name;
    Value v;
    if (!current || !ParseValueLine(line, &name, &v)) {
      if (!firstError) firstError = startLine;
      continue;
    }
    current->values[Lower(name)] = NamedValue{name, v};
  }
  if (errorLine) *errorLine = firstError;
  return firstError == 0;
}

// ----------------------------------------------------------------- store API

std::string FilePath(Root root) {
  if (root == Root::kCurrentUser) return XdgConfigHome() + "/quorvane/HKEY_CURRENT_USER.reg";
  return QvnRoot() + "/registry/HKEY_LOCAL_MACHINE.reg";
}

int FirstBadLine(Root root) { return Load(FilePath(root)).firstBadLine; }

bool KeyExists(Root root, const std::string& key) {
  std::string norm = NormaliseKey(key);
  if (norm.empty()) return false;
  Loaded l = Load(FilePath(root));
  return FindKey(*l.tree, norm) != nullptr;
}

Result QueryValue(Root root, const std::string& key, const std::string& name, Value* out) {
  std::string norm = NormaliseKey(key);
  if (norm.empty()) return Result::kNoKey;
  Loaded l = Load(FilePath(root));
  const Key* k = FindKey(*l.tree, norm);
  if (!k) return Result::kNoKey;
  auto it = k->values.find(Lower(name));
  if (it == k->values.end()) return Result::kNoValue;
  if (out) *out = it->second.value;
  return Result::kOk;
}

Result CreateKey(Root root, const std::string& key) {
  std::string norm = NormaliseKey(key);
  if (norm.empty()) return Result::kBadName;
  if (KeyExists(root, norm)) return Result::kOk;
  return Modify(root, [&](Tree* tree, bool* changed) {
    if (!FindKey(*tree, norm)) {
      AddKey(tree, norm);
      *changed = true;
    }
    return Result::kOk;
  });
}

Result SetValue(Root root, const std::string& key, const std::string& name, const Value& value) {
  std::string norm = NormaliseKey(key);
  if (norm.empty() || !ValidName(name)) return Result::kBadName;
  return Modify(root, [&](Tree* tree, bool* changed) {
    Key& k = AddKey(tree, norm);
    auto it = k.values.find(Lower(name));
    if (it != k.values.end() && it->second.value == value) return Result::kOk;
    // an existing value keeps the case of its name, as it was first written
    std::string kept = it != k.values.end() ? it->second.name : name;
    k.values[Lower(name)] = NamedValue{kept, value};
    *changed = true;
    return Result::kOk;
  });
}

Result DeleteValue(Root root, const std::string& key, const std::string& name) {
  std::string norm = NormaliseKey(key);
  if (norm.empty()) return Result::kNoKey;
  Value ignored;
  Result found = QueryValue(root, norm, name, &ignored);
  if (found != Result::kOk) return found;
  return Modify(root, [&](Tree* tree, bool* changed) {
    auto it = tree->keys.find(Lower(norm));
    if (it == tree->keys.end()) return Result::kNoKey;
    if (it->second.values.erase(Lower(name)) == 0) return Result::kNoValue;
    *changed = true;
    return Result::kOk;
  });
}

Result ListKey(Root root, const std::string& key, std::vector<std::string>* subkeys,
               std::vector<NamedValue>* values) {
  std::string norm = NormaliseKey(key);
  if (norm.empty()) return Result::kNoKey;
  Loaded l = Load(FilePath(root));
  const Key* k = FindKey(*l.tree, norm);
  if (!k) return Result::kNoKey;
  if (values) {
    values->clear();
    for (const auto& [lowerName, nv] : k->values) values->push_back(nv);
  }
  if (subkeys) {
    subkeys->clear();
    std::string prefix = Lower(norm) + '\\';
    for (auto it = l.tree->keys.lower_bound(prefix); it != l.tree->keys.end(); ++it) {
      if (it->first.compare(0, prefix.size(), prefix) != 0) break;
      if (it->first.find('\\', prefix.size()) != std::string::npos) continue;
      subkeys->push_back(it->second.path.substr(prefix.size()));
    }
  }
  return Result::kOk;
}

// ---------------------------------------------------------------------- watch

struct Watch::Impl {
  std::string path;
  std::string fileName;
  std::string lowerKey;
  Event* signal = nullptr;
  Event stop{true, false};
  int inotifyFd = -1;
  Snapshot last;
  std::thread thread;

  bool ConcernsStore(const char* buf, ssize_t len) const {
    for (ssize_t off = 0; off < len;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
      if (ev->len && fileName == ev->name) return true;
      if (ev->mask & IN_Q_OVERFLOW) return true;
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
    }
    return false;
  }

  void Run() {
    alignas(struct inotify_event) char buf[8192];
    for (;;) {
      struct pollfd fds[2] = {{stop.Fd(), POLLIN, 0}, {inotifyFd, POLLIN, 0}};
      int n = poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[0].revents) return;
      if (!(fds[1].revents & POLLIN)) {
        if (fds[1].revents) return;  // the watch broke; nothing more will come
        continue;
      }
      bool relevant = false;
      for (;;) {
        ssize_t len = read(inotifyFd, buf, sizeof buf);
        if (len < 0 && errno == EINTR) continue;
        if (len <= 0) break;
        relevant = relevant || ConcernsStore(buf, len);
      }
      if (!relevant) continue;
      Snapshot now = SubtreeValues(*Load(path).tree, lowerKey);
      if (now != last) {
        last = std::move(now);
        if (signal) signal->Set();
      }
    }
  }
};

Watch::Watch(Root root, const std::string& key, Event* signal) : m_impl(new Impl) {
  Impl& w = *m_impl;
  w.path = FilePath(root);
  w.fileName = w.path.substr(w.path.rfind('/') + 1);
  w.lowerKey = Lower(NormaliseKey(key));
  w.signal = signal;
  std::string dir = DirOf(w.path);
  if (w.lowerKey.empty() || !w.stop.Valid() || !EnsureStoreDir(dir)) return;
  w.inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w.inotifyFd < 0) return;
  const uint32_t mask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE;
  if (inotify_add_watch(w.inotifyFd, dir.c_str(), mask) < 0) {
    close(w.inotifyFd);
    w.inotifyFd = -1;
    return;
  }
  // The first picture is taken after the watch is in place, so no change falls
  // between the two.
  w.last = SubtreeValues(*Load(w.path).tree, w.lowerKey);
  w.thread = std::thread([&w] { w.Run(); });
}

Watch::~Watch() {
  if (m_impl->thread.joinable()) {
    m_impl->stop.Set();
    m_impl->thread.join();
  }
  if (m_impl->inotifyFd >= 0) close(m_impl->inotifyFd);
}

bool Watch::Active() const { return m_impl->thread.joinable(); }

}  // namespace qvn::platform::reg
