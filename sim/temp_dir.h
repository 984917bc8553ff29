#pragma once
// A private temporary folder for one test: QVN_ROOT, HOME and the XDG folders
// point into it and it becomes the current folder, so tests run in parallel
// without touching the machine or each other. Removed again at the end.
// TMPDIR points into it while it lives, so a folder made meanwhile by a
// process that ends without its destructors (a death test's child, which runs
// the fixture again and exits) lies inside it and goes with it.
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace qvn::sim {

class TempDir {
 public:
  TempDir() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvn-test-XXXXXX";
    if (!mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
    if (tmp) m_oldTmp = tmp;
    m_hadTmp = tmp != nullptr;
    setenv("TMPDIR", m_path.c_str(), 1);
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) m_oldCwd = cwd;
    setenv("QVN_ROOT", (m_path + "/root").c_str(), 1);
    setenv("HOME", (m_path + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (m_path + "/home/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (m_path + "/home/.local/share").c_str(), 1);
    setenv("XDG_STATE_HOME", (m_path + "/home/.local/state").c_str(), 1);
    if (chdir(m_path.c_str()) != 0) throw std::runtime_error("chdir failed");
  }
  ~TempDir() {
    if (!m_oldCwd.empty() && chdir(m_oldCwd.c_str()) != 0) {
    }
    if (m_hadTmp)
      setenv("TMPDIR", m_oldTmp.c_str(), 1);
    else
      unsetenv("TMPDIR");
    nftw(m_path.c_str(), &RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return m_path; }
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }

 private:
  static int RemoveOne(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
  }
  std::string m_path;
  std::string m_oldCwd;
  std::string m_oldTmp;
  bool m_hadTmp = false;
};

// Whole-buffer reads: a character at a time through unoptimised test code
// costs seconds of CPU for a file of tens of megabytes.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  if (in) content << in.rdbuf();
  return content.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace qvn::sim
