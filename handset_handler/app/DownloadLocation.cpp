#include "handset_handler/app/DownloadLocation.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "common/MyFile.h"
#include "common/StringUtil.h"

namespace handset {
namespace {

constexpr char kFilePrefix[] = "file://";
constexpr char kLocalPrefix[] = "local://";

// realpath() of an existing path, "" when any part of it is missing.
std::string Canonical(const std::string& path) {
  // With a null buffer realpath allocates the result itself; the unique_ptr frees it with free on
  // every return.
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  return resolved ? std::string(resolved.get()) : std::string();
}

// True when any '/'-separated part is exactly "..": "fw/../x" is, "a..b" and "fw//x" are not; the
// last part runs to the end of the string.
bool HasParentPart(const std::string& relative) {
  size_t start = 0;
  for (;;) {
    const size_t end = relative.find('/', start);
    if (relative.compare(start, end == std::string::npos ? std::string::npos : end - start,
                         "..") == 0)
      return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

// The checks every named file must pass, on the canonical path.
LocationResult CheckFile(const std::string& canonical) {
  struct stat info {};
  if (::stat(canonical.c_str(), &info) != 0) return LocationResult::kMissing;
  if (!S_ISREG(info.st_mode)) return LocationResult::kNotRegular;
  // A file of exactly the limit passes; only a larger one is refused.
  if (static_cast<uint64_t>(info.st_size) > kMaxDownloadFileBytes)
    return LocationResult::kTooLarge;
  return LocationResult::kOk;
}

LocationResult Resolve(const std::string& location, const std::string& swFolder,
                       std::string& path) {
  // Checked before any prefix test: realpath takes a C string, so anything after a NUL would be
  // cut off without notice.
  if (location.find('\0') != std::string::npos) return LocationResult::kUnsupported;
  std::string canonical;
  if (StartsWith(location, kFilePrefix)) {
    const std::string named = NativePath(location.substr(sizeof kFilePrefix - 1));
    if (named.empty()) return LocationResult::kNoPath;
    canonical = Canonical(named);
  } else if (StartsWith(location, kLocalPrefix)) {
    const std::string relative = NativePath(location.substr(sizeof kLocalPrefix - 1));
    if (relative.empty()) return LocationResult::kNoPath;
    if (relative.front() == '/' || HasParentPart(relative)) return LocationResult::kOutsideSw;
    const std::string sw = Canonical(NativePath(swFolder));
    if (sw.empty()) return LocationResult::kMissing;
    canonical = Canonical(sw + "/" + relative);
    // A link inside the folder may lead anywhere; only its end point counts.
    if (!canonical.empty() && canonical.compare(0, sw.size() + 1, sw + "/") != 0)
      return LocationResult::kOutsideSw;
  } else {
    return LocationResult::kUnsupported;
  }
  // A missing target in either branch ends here as kMissing, including a local link whose end
  // point is gone.
  if (canonical.empty()) return LocationResult::kMissing;
  const LocationResult checked = CheckFile(canonical);
  if (checked == LocationResult::kOk) path = canonical;
  return checked;
}

}  // namespace

LocationResult ResolveDownloadLocation(const std::string& location, const std::string& swFolder,
                                       std::string& path) {
  path.clear();
  return Resolve(location, swFolder, path);
}

const char* LocationResultText(LocationResult result) {
  switch (result) {
    case LocationResult::kOk:
      return "ok";
    case LocationResult::kUnsupported:
      return "neither file:// nor local://";
    case LocationResult::kNoPath:
      return "no path";
    case LocationResult::kOutsideSw:
      return "leaves the sw folder";
    case LocationResult::kMissing:
      return "no such file";
    case LocationResult::kNotRegular:
      return "not a regular file";
    case LocationResult::kTooLarge:
      return "larger than 16 MiB";
  }
  // Reached only for a value outside the listed enumerators, such as a cast integer.
  return "?";
}

}  // namespace handset
