#pragma once
// Turns the Location of a file-download request into the path of the file to
// load. The request comes from outside, so the location may name only what a
// firmware image can be: "file://" a regular file, or "local://" a regular file
// inside the "sw" application-data folder. Backslashes read as '/'.
#include <cstdint>
#include <string>

#include "handset_handler/DH.h"

namespace handset {

// Largest file a download may name: the most the device handler reads.
constexpr uint64_t kMaxDownloadFileBytes = CDH::kMaxFirmwareFileBytes;

enum class LocationResult {
  kOk,
  kUnsupported,  // neither "file://" nor "local://" (or a NUL byte in it)
  kNoPath,       // nothing after the prefix
  kOutsideSw,    // "local://" with an absolute path, "..", or a link leading out
  kMissing,      // the file (or the "sw" folder) does not exist
  kNotRegular,   // a folder, device, FIFO or socket
  kTooLarge,     // more than kMaxDownloadFileBytes
};

// On kOk `path` is the file's canonical path (no links, no "." parts), so that
// what is opened later is what was checked here; otherwise it is emptied.
LocationResult ResolveDownloadLocation(const std::string& location, const std::string& swFolder,
                                       std::string& path);

// A short text for the log line of a refused location.
const char* LocationResultText(LocationResult result);

}  // namespace handset
