// The settings store's watch: a thread that follows the store's file, through
// any links to it, and signals when the values below a key changed.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/registry_store.h"
#include "platform/registry_store_internal.h"

namespace qvn::platform::reg {

using namespace detail;

namespace {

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

bool IsFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// What an entry of a watched folder means to the watch.
enum class Role {
  kStore,     // the store's file itself: a change is re-read
  kLink,      // a link on the way to it: a change may point elsewhere
  kAncestor,  // the next folder on the way to a folder that is missing
};

struct Entry {
  std::string name;
  Role role;
};

// A watched folder's own end: moved away, deleted, or its watch dropped.
constexpr uint32_t kFolderGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;

}  // namespace

struct Watch::Impl {
  std::string path;
  std::string lowerKey;
  Event* signal = nullptr;
  Event stop{true, false};
  int inotifyFd = -1;
  // The entries each watched folder is watched for, by watch descriptor.
  std::map<int, std::vector<Entry>> watched;
  std::vector<std::string> chain;  // the way watched, from the store's path on
  Snapshot last;
  std::thread thread;

  // Watches the folder for the named entry, adding to what it is watched for.
  bool WatchFolder(const std::string& dir, uint32_t mask, Entry entry) {
    const int wd = inotify_add_watch(inotifyFd, dir.c_str(), mask | IN_ONLYDIR | IN_MASK_ADD);
    if (wd < 0) return false;
    watched[wd].push_back(std::move(entry));
    return true;
  }

  // Watches the way to the file: the folder of the store's path and of every
  // link on the way, for that name, and the folder of the file the last link
  // names. A folder that is missing is waited for in its nearest ancestor.
  // Set up afresh on a new inotify instance each time, so nothing of an
  // earlier set-up arrives afterwards. False when nothing could be watched.
  bool Arm() {
    // The way can change while it is being watched: a link pointed
    // elsewhere, or a missing folder put back, after it was looked at but
    // before its watch was in place, would give no event. The set-up is
    // done again until the way it watched is still the way (a change that
    // keeps racing each set-up is given up on after a while; the next
    // event sets it up again).
    for (int attempt = 0; attempt < 50; ++attempt) {
      bool settled = true;
      const bool any = ArmOnce(settled);
      if (!any || settled) return any;
    }
    return inotifyFd >= 0 && !watched.empty();
  }

  bool ArmOnce(bool& settled) {
    if (inotifyFd >= 0) close(inotifyFd);
    watched.clear();
    inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd < 0) return false;
    const uint32_t kFolderMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                 IN_CREATE | IN_DELETE_SELF | IN_MOVE_SELF;
    chain = LinkChain(path);
    std::vector<std::string> missing;
    bool any = false;
    for (size_t i = 0; i < chain.size(); ++i) {
      const bool file = i + 1 == chain.size();
      std::string dir = DirOf(chain[i]);
      if (WatchFolder(dir, kFolderMask, {NameOf(chain[i]), file ? Role::kStore : Role::kLink})) {
        any = true;
        continue;
      }
      // The folder is missing: wait for it to come back where it was.
      missing.push_back(dir);
      std::string next = dir;
      for (std::string up = DirOf(dir); up != next && !up.empty(); next = up, up = DirOf(up)) {
        if (!IsFolder(up)) continue;
        if (WatchFolder(up, IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF,
                        {NameOf(next), Role::kAncestor}))
          any = true;
        break;
      }
    }
    // Looked at again now that every watch is in place.
    if (LinkChain(path) != chain) settled = false;
    for (const std::string& dir : missing)
      if (IsFolder(dir)) settled = false;
    return any;
  }

  // What the events ask for: a re-read of the store, a new set-up.
  void Classify(const char* buf, ssize_t len, bool& reread, bool& rearm) const {
    for (ssize_t off = 0; off < len;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        rearm = true;
        continue;
      }
      auto it = watched.find(ev->wd);
      if (it == watched.end()) continue;
      if (ev->mask & kFolderGone) {
        rearm = true;
        continue;
      }
      if (!ev->len) continue;
      for (const Entry& e : it->second) {
        if (e.name != ev->name) continue;
        if (e.role == Role::kStore) {
          reread = true;
        } else {
          rearm = true;
        }
      }
    }
  }

  void Compare() {
    // A store that is not there (moved away for a restore, not copied back
    // yet), or is empty (being copied back: made but not written yet; a
    // written store never is), is not read: its values are not taken as
    // removed, and a program does not write its defaults where the restore
    // is about to put them.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 ? errno == ENOENT : st.st_size == 0) return;
    Snapshot now = SubtreeValues(*Load(path).tree, lowerKey);
    if (now != last) {
      last = std::move(now);
      if (signal) signal->Set();
    }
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
      bool reread = false, rearm = false;
      for (;;) {
        ssize_t len = read(inotifyFd, buf, sizeof buf);
        if (len < 0 && errno == EINTR) continue;
        if (len <= 0) break;
        Classify(buf, len, reread, rearm);
      }
      // A new file in the store's place may be a link (a plain store made a
      // link to a shared file): the way to watch is then another.
      if (reread && !rearm && LinkChain(path) != chain) rearm = true;
      if (rearm) {
        // A link pointed elsewhere, a folder replaced or back from a
        // restore: whatever changed meanwhile is found by the re-read.
        if (!Arm()) return;
        reread = true;
      }
      if (reread) Compare();
    }
  }
};

Watch::Watch(Root root, const std::string& key, Event* signal) : m_impl(new Impl) {
  Impl& w = *m_impl;
  w.path = FilePath(root);
  w.lowerKey = Lower(NormaliseKey(key));
  w.signal = signal;
  if (w.lowerKey.empty() || !w.stop.Valid() || !EnsureStoreDir(DirOf(w.path))) return;
  if (!w.Arm()) {
    if (w.inotifyFd >= 0) close(w.inotifyFd);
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
