#pragma once
// Shell lines for a private mount namespace (`unshare -rm sh -c ...`) that
// put an empty memory file system over a system folder (/tmp, /var/lib), so a
// test sees what a program leaves there or that it cannot write there. The
// checkout and build folder may lie below such a folder (a clone in /tmp, a
// CI workspace in /var/lib): the paths a test still needs are bound back at
// their own names, through descriptors opened before the mount hides them.
#include <stdlib.h>

#include <climits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace qvn::test {

// True when `path` is `folder` or lies below it.
inline bool IsAtOrBelow(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

// The text as one shell word.
inline std::string ShellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The path with its links resolved, as the mount table sees it; the path
// itself when it cannot be resolved.
inline std::string Resolved(const std::string& path) {
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

// Mounts an empty tmpfs on each of `folders` (read-only when asked) while the
// `keep` folders below them stay reachable as they were (resolved, as
// `Resolved` gives them). At most five kept folders (descriptors 5 to 9);
// `set -e` in the script makes a failure end it.
inline std::string HideFoldersScript(const std::vector<std::string>& folders,
                                     const std::vector<std::string>& keep, bool readOnly = false) {
  std::ostringstream script;
  std::vector<std::pair<int, std::string>> kept;
  for (const std::string& given : keep) {
    const std::string path = Resolved(given);
    for (const std::string& folder : folders) {
      if (IsAtOrBelow(path, folder) && kept.size() < 5) {
        kept.emplace_back(5 + static_cast<int>(kept.size()), path);
        break;
      }
    }
  }
  for (const auto& [fd, path] : kept) script << "exec " << fd << "<" << ShellQuoted(path) << "\n";
  for (const std::string& folder : folders) script << "mount -t tmpfs tmpfs " << ShellQuoted(folder) << "\n";
  for (const auto& [fd, path] : kept) {
    script << "mkdir -p " << ShellQuoted(path) << "\n";
    script << "mount --no-canonicalize --bind /proc/self/fd/" << fd << " " << ShellQuoted(path) << "\n";
    script << "exec " << fd << "<&-\n";
  }
  if (readOnly)
    for (const std::string& folder : folders) script << "mount -o remount,ro " << ShellQuoted(folder) << "\n";
  return script.str();
}

// A listing of paths, one a line, without the kept folders, what lies below
// them and the folders made to hold them: what a program left there itself.
inline std::string WithoutKept(const std::string& listing, const std::vector<std::string>& keep) {
  std::istringstream lines(listing);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    bool kept = false;
    for (const std::string& given : keep) {
      const std::string path = Resolved(given);
      kept = kept || IsAtOrBelow(line, path) || IsAtOrBelow(path, line);
    }
    if (!kept) out += line + "\n";
  }
  return out;
}

}  // namespace qvn::test
