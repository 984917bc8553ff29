#pragma once
// Reading what the kernel shows of a process or thread under /proc: a number
// of a "status" file, the fields of a "stat" file, a thread's run time, the
// entries of a folder (open descriptors, threads); and this process's own CPU
// time.
#include <dirent.h>
#include <time.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace qvn::sim {

// The number after "<field>:" in a status file (e.g. "/proc/self/status",
// "VmRSS"), or -1 when the file or the field is missing.
inline long long ProcStatusNumber(const std::string& path, const std::string& field) {
  std::ifstream status(path);
  const std::string key = field + ":";
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + key.size());
  return -1;
}

// The fields of a stat file after the command name, so the first is the state
// (field 3 of proc(5)); empty when the file cannot be read. The name is
// skipped by its last ')', since it may hold spaces and parentheses itself.
inline std::vector<std::string> ProcStatFields(const std::string& path) {
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos || close + 2 > text.size()) return fields;
  std::istringstream rest(text.substr(close + 2));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// This process's CPU time so far, all its threads, in milliseconds.
inline double OwnProcessCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The first field of a thread's schedstat file: the nanoseconds it has run;
// -1 when the file cannot be read (a kernel without scheduler statistics).
inline long long ProcRunNs(const std::string& path) {
  std::ifstream in(path);
  long long ns = -1;
  if (!(in >> ns)) return -1;
  return ns;
}

// Entries of a folder such as "/proc/self/fd" or "/proc/self/task", without
// "." and "..".
inline int ProcEntries(const std::string& folder) {
  int n = 0;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

}  // namespace qvn::sim
