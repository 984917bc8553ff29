#pragma once
// Standard output of this process into a file for a while, for tests of what
// is printed there; and the file as the journal names the stream it reads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "sim/temp_dir.h"

namespace qvn::test {

// "<device>:<inode>" of the file, as JOURNAL_STREAM names the journal's stream.
inline std::string JournalStreamOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Standard output into a file for the life of the object; JournalStream()
// is that file as the journal names its stream ("<device>:<inode>").
class StdoutCapture {
 public:
  explicit StdoutCapture(const std::string& path) : m_path(path) {
    fflush(stdout);
    m_saved = dup(STDOUT_FILENO);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      close(fd);
    }
  }
  ~StdoutCapture() { Restore(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string JournalStream() const { return JournalStreamOf(m_path); }
  // Standard output back where it was; what was printed meanwhile.
  std::string Restore() {
    fflush(stdout);
    if (m_saved >= 0) {
      dup2(m_saved, STDOUT_FILENO);
      close(m_saved);
      m_saved = -1;
    }
    return sim::ReadFile(m_path);
  }

 private:
  std::string m_path;
  int m_saved = -1;
};

}  // namespace qvn::test
