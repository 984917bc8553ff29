#pragma once
// A thin file class over stdio streams and the free file functions.
//
// Paths may come from settings and files written for the Windows product, so
// every path given here reads a "\" as "/".
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class CCircularBuffer;

class CMyFile {
 public:
  CMyFile() = default;
  CMyFile(const std::string& path, const char* mode) { Open(path, mode); }
  ~CMyFile() { Close(); }
  CMyFile(const CMyFile&) = delete;
  CMyFile& operator=(const CMyFile&) = delete;

  // A leading "file://" is dropped. Closes a file still open first. For the
  // reading modes ("r...") only a regular file opens.
  bool Open(const std::string& path, const char* mode);
  void Close();
  bool IsOpen() const { return m_file != nullptr; }

  // Reads up to length bytes; length := bytes read. True when any were read.
  bool Read(void* buffer, int& length);
  // n bytes (-1: the file size) in one read; true only when all n were read,
  // so an empty file or a file of unknown size gives false.
  bool ReadAll(std::string& out, int n = -1);
  // Appends n bytes (-1: the file size) in chunks; true when any were read.
  bool ReadInto(CCircularBuffer& buffer, int n = -1);
  bool Write(const std::string& text);
  bool Write(const void* bytes, int length);
  // n = -1: the buffer's whole content.
  bool Write(const CCircularBuffer& buffer, int n = -1);
  bool Seek(int offset);
  // -1 when closed or the size cannot be determined.
  int GetSize();
  // Reads up to length bytes at offset from a "file://" url through a file
  // of its own; length := bytes read. Logs why it failed.
  static bool ReadRange(const std::string& url, void* buffer, int offset, int& length);

 private:
  FILE* m_file = nullptr;
};

// The path with every "\" read as "/".
std::string NativePath(const std::string& path);
// Something other than a folder that may be opened for reading. Tested
// without opening it; whether it is a regular file is checked when it is read.
bool FileExists(const std::string& path);
// 0 when the status cannot be read.
int FileSize(const std::string& path);
// Seconds of the calendar clock (low 32 bits); 0 on failure.
int FileModificationTime(const std::string& path);
// Names (without folder) of the files in folder whose name ends in the
// extension ("def", ".def" and "*.def" alike; any case), sorted. An empty
// extension lists every file. Folders are left out.
std::vector<std::string> ListFiles(const std::string& folder, const std::string& extension);
bool RemoveFile(const std::string& path);
bool RenameFile(const std::string& from, const std::string& to);
// False when either file cannot be opened, a write fails, or both name the
// same file (which would truncate the source).
bool CopyFileContents(const std::string& from, const std::string& to);
// One folder level; false when it exists or cannot be made.
bool MakeDirectory(const std::string& path);
std::string JoinPath(const std::string& a, const std::string& b);
