// The settings store's files: reading through a cache shared by all readers,
// and read-modify-write under a lock with a temporary file renamed over the
// store; the store operations on top of them.
#include "platform/registry_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>

#include "platform/paths.h"
#include "platform/registry_store_internal.h"

namespace qvn::platform::reg {
namespace detail {
namespace {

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

}  // namespace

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
    if (!empty.readable) empty.problem = strerror(errno);
    return empty;
  }
  struct stat st {};
  const bool known = fstat(fd, &st) == 0;
  if (!known || !S_ISREG(st.st_mode)) {
    const int err = errno;
    close(fd);
    Loaded bad;
    bad.tree = std::make_shared<const Tree>();
    bad.readable = false;
    bad.problem = !known                 ? strerror(err)
                  : S_ISDIR(st.st_mode) ? strerror(EISDIR)
                                        : "not a regular file";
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
  const int readError = errno;
  close(fd);
  auto tree = std::make_shared<Tree>();
  Loaded loaded;
  loaded.readable = ok;
  if (!ok) loaded.problem = strerror(readError);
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
  const auto isDir = [&] {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  };
  if (stat(dir.c_str(), &st) == 0) return isDir();
  std::string parent = DirOf(dir);
  if (parent != dir && !MakeDirs(parent)) return false;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return stat(dir.c_str(), &st) == 0 && isDir();
}

std::vector<std::string> LinkChain(const std::string& path) {
  std::vector<std::string> chain{path};
  for (int hops = 0; hops < 40; ++hops) {
    char buf[PATH_MAX];
    const std::string current = chain.back();
    ssize_t n = readlink(current.c_str(), buf, sizeof buf - 1);
    if (n <= 0) break;  // not a link: this is the file
    std::string target(buf, static_cast<size_t>(n));
    chain.push_back(target[0] == '/' ? target : DirOf(current) + "/" + target);
  }
  return chain;
}

}  // namespace detail

using namespace detail;

namespace {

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
// which need not exist yet.
std::string FinalTarget(const std::string& path) { return LinkChain(path).back(); }

// Replaces the store file with the tree: temporary file in the same folder,
// mode 0600, flushed, then renamed over the store. A store that is a link is
// written through it: the temporary file goes beside the link's target and
// replaces the target, so the link and whoever follows it see the change.
bool WriteStore(const std::string& storePath, const Tree& tree, std::string* problem) {
  const std::string path = FinalTarget(storePath);
  std::string text = Format(tree);
  std::string tmpl = path + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    *problem = tmpl + ": " + strerror(errno);
    return false;
  }
  bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, text) && fsync(fd) == 0;
  int err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    *problem = std::string(name.data()) + ": " + strerror(err);
    unlink(name.data());
    return false;
  }
  if (rename(name.data(), path.c_str()) != 0) {
    *problem = path + ": " + strerror(errno);
    unlink(name.data());
    return false;
  }
  return true;
}

// Read-modify-write of a root under its lock. The change reports whether it
// altered the tree; an unaltered tree is not written.
Result Modify(Root root, const std::function<Result(Tree*, bool*)>& change,
              std::string* problem) {
  std::string ignored;
  if (!problem) problem = &ignored;
  const std::string path = FilePath(root);
  const std::string dir = DirOf(path);
  if (!EnsureStoreDir(dir)) {
    *problem = dir + ": " + strerror(errno);
    return Result::kWriteFailed;
  }
  FileLock lock(path + ".lock");
  if (!lock.Held()) {
    *problem = path + ".lock: " + strerror(errno);
    return Result::kWriteFailed;
  }
  Loaded current = Load(path);
  // Never rewrite a file we could not read or fully understand: the rewrite
  // would drop whatever we skipped.
  if (!current.readable) {
    *problem = path + ": " + current.problem;
    return Result::kWriteFailed;
  }
  if (!current.parsedCleanly) {
    *problem = path + ": line " + std::to_string(current.firstBadLine) +
               " cannot be read; the file is not written until it is mended";
    return Result::kWriteFailed;
  }
  auto next = std::make_shared<Tree>(*current.tree);
  bool changed = false;
  Result r = change(next.get(), &changed);
  if (r != Result::kOk || !changed) return r;
  return WriteStore(path, *next, problem) ? Result::kOk : Result::kWriteFailed;
}

const Key* FindKey(const Tree& tree, const std::string& normalised) {
  auto it = tree.keys.find(Lower(normalised));
  return it == tree.keys.end() ? nullptr : &it->second;
}

}  // namespace

// ----------------------------------------------------------------- store API

std::string FilePath(Root root) {
  if (root == Root::kCurrentUser) return XdgConfigHome() + "/quorvane/HKEY_CURRENT_USER.reg";
  return QvnRoot() + "/registry/HKEY_LOCAL_MACHINE.reg";
}

int FirstBadLine(Root root) { return Load(FilePath(root)).firstBadLine; }

std::string ReadProblem(Root root) { return Load(FilePath(root)).problem; }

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
  return Modify(
      root,
      [&](Tree* tree, bool* changed) {
        if (!FindKey(*tree, norm)) {
          AddKey(tree, norm);
          *changed = true;
        }
        return Result::kOk;
      },
      nullptr);
}

Result SetValue(Root root, const std::string& key, const std::string& name, const Value& value,
                std::string* problem) {
  std::string norm = NormaliseKey(key);
  if (norm.empty() || !ValidName(name)) return Result::kBadName;
  return Modify(
      root,
      [&](Tree* tree, bool* changed) {
        Key& k = AddKey(tree, norm);
        auto it = k.values.find(Lower(name));
        if (it != k.values.end() && it->second.value == value) return Result::kOk;
        // an existing value keeps the case of its name, as it was first written
        std::string kept = it != k.values.end() ? it->second.name : name;
        k.values[Lower(name)] = NamedValue{kept, value};
        *changed = true;
        return Result::kOk;
      },
      problem);
}

Result DeleteValue(Root root, const std::string& key, const std::string& name,
                   std::string* problem) {
  std::string norm = NormaliseKey(key);
  if (norm.empty()) return Result::kNoKey;
  Value ignored;
  Result found = QueryValue(root, norm, name, &ignored);
  if (found != Result::kOk) return found;
  return Modify(
      root,
      [&](Tree* tree, bool* changed) {
        auto it = tree->keys.find(Lower(norm));
        if (it == tree->keys.end()) return Result::kNoKey;
        if (it->second.values.erase(Lower(name)) == 0) return Result::kNoValue;
        *changed = true;
        return Result::kOk;
      },
      problem);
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
}  // namespace qvn::platform::reg
