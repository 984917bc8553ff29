// The settings store's watch: a thread that follows the store's folder and
// signals when the values below a key changed.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <thread>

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

}  // namespace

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
