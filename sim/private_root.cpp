// A program this is linked into (the benchmarks, qvn-perf) runs in a private
// temporary folder, as every test does: QVN_ROOT, HOME, the XDG folders, the
// web-status folder and TMPDIR point into it from before any other object of
// the program is made until after the last one is gone, and it is removed at
// the end. Without it a benchmark or a measuring tool run on a machine
// without QVN_ROOT would make the settings store and the logs in the
// installed system's folder (/var/lib/quorvane) and in the user's own. They
// are set even when the caller set them, so that no run can reach those
// folders; the folder is made in the caller's TMPDIR. The current folder is
// left alone: a relative --benchmark_out names a file where the caller is.
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

class PrivateRoot {
 public:
  PrivateRoot() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvn-private-XXXXXX";
    if (!mkdtemp(&pattern[0])) {
      // Going on would reach the folders this is here to keep away from.
      fprintf(stderr, "cannot make a private folder %s: %s\n", pattern.c_str(), strerror(errno));
      _exit(1);
    }
    m_path = pattern;
    setenv("QVN_ROOT", (m_path + "/root").c_str(), 1);
    setenv("HOME", (m_path + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (m_path + "/home/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (m_path + "/home/.local/share").c_str(), 1);
    setenv("XDG_STATE_HOME", (m_path + "/home/.local/state").c_str(), 1);
    setenv("QVN_WEBSTATUS_DIR", m_path.c_str(), 1);
    setenv("TMPDIR", m_path.c_str(), 1);
  }
  ~PrivateRoot() { nftw(m_path.c_str(), &RemoveOne, 16, FTW_DEPTH | FTW_PHYS); }
  PrivateRoot(const PrivateRoot&) = delete;
  PrivateRoot& operator=(const PrivateRoot&) = delete;

 private:
  static int RemoveOne(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
  }
  std::string m_path;
};

// Made first and destroyed last of the program's static objects.
PrivateRoot g_privateRoot __attribute__((init_priority(101)));

}  // namespace
