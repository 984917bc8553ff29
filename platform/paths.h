#pragma once
// Where the system keeps its files on Linux. Everything machine-wide lives below
// QVN_ROOT (default /var/lib/quorvane); per-user places follow the XDG rules.
#include <cstdio>
#include <string>

namespace qvn::platform {

// $QVN_ROOT, else "/var/lib/quorvane". Never ends in '/'.
std::string QvnRoot();
// ${XDG_CONFIG_HOME:-$HOME/.config}
std::string XdgConfigHome();
// ${XDG_DATA_HOME:-$HOME/.local/share}
std::string XdgDataHome();
// ${XDG_STATE_HOME:-$HOME/.local/state}
std::string XdgStateHome();
// The folder of the running executable (from /proc/self/exe).
std::string ExecutableDir();
// The running executable's file name without folder.
std::string ExecutableName();
// True when something exists at the path (a link counts by its target). Tested
// without opening it, so a FIFO or a device there cannot block the caller.
bool PathExists(const std::string& path);
// Opens a file (access as open()'s flags: O_RDONLY, O_RDWR or O_WRONLY, with
// O_CREAT, O_TRUNC or O_APPEND; a created file gets 0666 less the umask)
// without blocking in open(), whatever is found at the path, and keeps the
// descriptor only when it is a regular file: a FIFO or a device there is
// refused at once instead of holding the caller. -1 when refused, with why in
// *reason and errno set (EISDIR for a folder, ENXIO for anything else that is
// not a regular file).
int OpenRegularFile(const std::string& path, int access, std::string* reason = nullptr);
// The same, as a stream for an fopen() mode ("r", "w", "a", each with "+" or
// "b"). Null when refused, with why in *reason and errno set.
FILE* OpenRegularStream(const std::string& path, const char* mode, std::string* reason = nullptr);
// Creates the folder and every missing parent (mode 0755 unless given); true
// when it exists as a folder afterwards.
bool MakeDirs(const std::string& path, unsigned mode = 0755);

}  // namespace qvn::platform
