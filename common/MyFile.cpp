/*
 * Wraps one stdio stream for reads and writes, with stat-based helpers for paths. Every path
 * passes through NativePath, which turns backslashes into slashes. Streams open through the
 * platform's regular-file check, so a FIFO or a device is refused. Sizes and offsets are ints, so
 * larger file sizes are refused (GetSize gives -1) or clamped (FileSize). The whole-file forms (n
 * = -1) rely on GetSize leaving the stream position where it was.
 */
#include "common/MyFile.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "common/CircularBuffer.h"
#include "common/StringUtil.h"
#include "loggfunc/loggfunc.h"
#include "platform/paths.h"

namespace {

// Reads and copies move through one heap block of this many bytes (16384), whatever the file's
// size.
constexpr int kChunk = 0x4000;
constexpr char kFilePrefix[] = "file://";
// sizeof counts the terminator, so this is the 7 characters of the prefix.
constexpr size_t kFilePrefixLength = sizeof kFilePrefix - 1;

bool StatPath(const std::string& path, struct stat& status) {
  return ::stat(NativePath(path).c_str(), &status) == 0;
}

std::string WithoutFilePrefix(const std::string& path) {
  return StartsWith(path, kFilePrefix) ? path.substr(kFilePrefixLength) : path;
}

// A FIFO or a device where a file is expected is refused instead of blocking
// the reader or the writer.
FILE* OpenStream(const std::string& path, const char* mode, std::string* reason) {
  return qvn::platform::OpenRegularStream(NativePath(path), mode, reason);
}

bool EndsWithNoCase(const std::string& name, const std::string& suffix) {
  // An empty suffix matches every name, so ListFiles without an extension keeps every file.
  if (name.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), name.end() - static_cast<long>(suffix.size()),
                    [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) ==
                             std::tolower(static_cast<unsigned char>(b));
                    });
}

}  // namespace

bool CMyFile::Open(const std::string& path, const char* mode) {
  // Any open stream is closed first, so a failed open leaves the object closed. A null mode always
  // fails.
  Close();
  m_file = mode ? OpenStream(WithoutFilePrefix(path), mode, nullptr) : nullptr;
  return m_file != nullptr;
}

void CMyFile::Close() {
  if (m_file) std::fclose(m_file);
  m_file = nullptr;
}

bool CMyFile::Read(void* buffer, int& length) {
  // length is in and out: the buffer's capacity goes in and the count read comes out. It is 0
  // after any refusal, and a short read at end of file is still success.
  if (!m_file || !buffer || length <= 0) {
    length = 0;
    return false;
  }
  length = static_cast<int>(std::fread(buffer, 1, static_cast<size_t>(length), m_file));
  return length > 0;
}

bool CMyFile::ReadAll(std::string& out, int n) {
  // -1 asks for the full file size counted from the start, so the read is complete only from
  // position 0.
  if (n == -1) n = GetSize();
  if (n <= 0 || !m_file) {
    out.clear();
    return false;
  }
  out.resize(static_cast<size_t>(n));
  const size_t got = std::fread(out.data(), 1, out.size(), m_file);
  // The string is trimmed to what fread delivered, so a partial read stays in out while the result
  // is false.
  out.resize(got);
  return got == static_cast<size_t>(n);
}

bool CMyFile::ReadInto(CCircularBuffer& buffer, int n) {
  if (n == -1) n = GetSize();
  if (n <= 0 || !m_file) return false;
  // Reserve is called only when length + n + 1 (the ring's spare slot) fits in an int; otherwise
  // Append grows the buffer chunk by chunk.
  if (n <= INT_MAX - 1 - buffer.GetLength()) buffer.Reserve(buffer.GetLength() + n);
  auto chunk = std::make_unique<uint8_t[]>(kChunk);
  int total = 0;
  while (total < n) {
    const size_t want = static_cast<size_t>(std::min(kChunk, n - total));
    const size_t got = std::fread(chunk.get(), 1, want, m_file);
    // Stops at end of file or on an error. The result is true once any byte arrived, even if fewer
    // than n.
    if (got == 0) break;
    buffer.Append(chunk.get(), static_cast<int>(got));
    total += static_cast<int>(got);
  }
  return total > 0;
}

bool CMyFile::Write(const void* bytes, int length) {
  // Null bytes are accepted only with length 0, which writes nothing and succeeds.
  if (!m_file || length < 0 || (!bytes && length > 0)) return false;
  if (length == 0) return true;
  return std::fwrite(bytes, 1, static_cast<size_t>(length), m_file) ==
         static_cast<size_t>(length);
}

bool CMyFile::Write(const std::string& text) {
  if (text.size() > static_cast<size_t>(INT_MAX)) return false;
  return Write(text.data(), static_cast<int>(text.size()));
}

bool CMyFile::Write(const CCircularBuffer& buffer, int n) {
  if (n == -1) n = buffer.GetLength();
  if (n < 0 || n > buffer.GetLength()) return false;
  // The ring may wrap, so the bytes are first made contiguous in a string.
  std::string bytes(static_cast<size_t>(n), '\0');
  if (!buffer.CopyTo(bytes.data(), 0, n)) return false;
  return Write(bytes);
}

bool CMyFile::Seek(int offset) {
  return m_file && offset >= 0 && std::fseek(m_file, offset, SEEK_SET) == 0;
}

int CMyFile::GetSize() {
  if (!m_file) return -1;
  // Seeks to the end and back, so the caller's position is kept. Gives -1 for a closed stream, a
  // failed seek or a size above INT_MAX.
  const long here = std::ftell(m_file);
  if (here < 0 || std::fseek(m_file, 0, SEEK_END) != 0) return -1;
  const long size = std::ftell(m_file);
  std::fseek(m_file, here, SEEK_SET);
  if (size < 0 || size > INT_MAX) return -1;
  return static_cast<int>(size);
}

bool CMyFile::ReadRange(const std::string& url, void* buffer, int offset, int& length) {
  // Only file URLs are read; anything else is logged and reads nothing.
  if (!StartsWith(url, kFilePrefix)) {
    QVN_LOG(kLogError, 0, "Unknown protocol");
    length = 0;
    return false;
  }
  const std::string path = url.substr(kFilePrefixLength);
  CMyFile file;
  std::string reason;
  file.m_file = OpenStream(WithoutFilePrefix(path), "rb", &reason);
  if (!file.m_file) {
    QVN_LOG(kLogError, 0, "Failed to open file %s: %s", PrintableText(path).c_str(),
            reason.c_str());
    length = 0;
    return false;
  }
  if (!file.Seek(offset)) {
    QVN_LOG(kLogError, 0, "Failed to seek in file %s", PrintableText(path).c_str());
    length = 0;
    return false;
  }
  return file.Read(buffer, length);
}

std::string NativePath(const std::string& path) {
  std::string native = path;
  // Only backslashes change: dir\a.txt becomes dir/a.txt.
  std::replace(native.begin(), native.end(), '\\', '/');
  return native;
}

bool FileExists(const std::string& path) {
  struct stat status;
  // Tested without opening: opening a FIFO would wait for a writer.
  if (!StatPath(path, status) || S_ISDIR(status.st_mode)) return false;
  // Needs read permission for the process, not just an existing entry.
  return ::access(NativePath(path).c_str(), R_OK) == 0;
}

int FileSize(const std::string& path) {
  struct stat status;
  if (!StatPath(path, status)) return 0;
  // A missing file gives 0, the same as an empty one.
  return status.st_size > INT_MAX ? INT_MAX : static_cast<int>(status.st_size);
}

int FileModificationTime(const std::string& path) {
  struct stat status;
  if (!StatPath(path, status)) return 0;
  return static_cast<int>(static_cast<uint32_t>(status.st_mtime));
}

std::vector<std::string> ListFiles(const std::string& folder, const std::string& extension) {
  std::vector<std::string> names;
  std::string suffix = extension;
  // Leading stars and dots are dropped and a single dot is put back. "*.TXT", ".TXT" and "TXT" all
  // become ".TXT"; "*" becomes empty.
  suffix.erase(0, suffix.find_first_not_of("*."));
  if (!suffix.empty()) suffix.insert(0, ".");

  const std::string native = NativePath(folder);
  DIR* dir = ::opendir(native.c_str());
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!EndsWithNoCase(name, suffix)) continue;
    struct stat status;
    // Skips entries whose stat fails, and directories.
    if (::stat((native + "/" + name).c_str(), &status) != 0 || S_ISDIR(status.st_mode)) continue;
    names.push_back(name);
  }
  ::closedir(dir);
  // readdir's order is unspecified, so the names are sorted bytewise.
  std::sort(names.begin(), names.end());
  return names;
}

bool RemoveFile(const std::string& path) { return ::unlink(NativePath(path).c_str()) == 0; }

bool RenameFile(const std::string& from, const std::string& to) {
  return std::rename(NativePath(from).c_str(), NativePath(to).c_str()) == 0;
}

bool CopyFileContents(const std::string& from, const std::string& to) {
  struct stat source, target;
  // Copying a file onto itself is refused, because opening the target with "wb" would empty the
  // source before it is read.
  if (StatPath(from, source) && StatPath(to, target) && source.st_dev == target.st_dev &&
      source.st_ino == target.st_ino)
    return false;
  FILE* in = OpenStream(from, "rb", nullptr);
  if (!in) return false;
  FILE* out = OpenStream(to, "wb", nullptr);
  if (!out) {
    std::fclose(in);
    return false;
  }
  auto chunk = std::make_unique<uint8_t[]>(kChunk);
  bool ok = true;
  for (;;) {
    const size_t got = std::fread(chunk.get(), 1, kChunk, in);
    if (got > 0 && std::fwrite(chunk.get(), 1, got, out) != got) ok = false;
    // A short chunk means end of file or a read error, and ferror below tells the two apart.
    if (!ok || got < static_cast<size_t>(kChunk)) break;
  }
  if (std::ferror(in)) ok = false;
  std::fclose(in);
  // Buffered data may only fail to reach the disk when the file is closed.
  if (std::fclose(out) != 0) ok = false;
  return ok;
}

bool MakeDirectory(const std::string& path) {
  // Only the last component is created; a missing parent or an existing directory gives false.
  return ::mkdir(NativePath(path).c_str(), 0755) == 0;
}

std::string JoinPath(const std::string& a, const std::string& b) {
  return NativePath(a + "/" + b);
}
