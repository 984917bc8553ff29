#pragma once
// The settings store: one text file per root in the familiar .reg layout
//
//   REGEDIT4
//
//   [SOFTWARE\KORL\Quorvane\TRVSerial]
//   "ComPort"=dword:00000003
//   "Task"="secret"
//   "Blob"=hex:01,02,ff
//   "List"=hex(7):61,00,62,00,00
//
// Key and value names match case-insensitively (ASCII) and keep the case they
// were created with. Every write is a read-modify-write under flock() on a side
// lock file, written to a temporary file (mode 0600: the store holds the central
// unit's password) and renamed over the store, so readers in any process see
// either the old or the new file, never a torn one. Readers share a cache that is
// refreshed when the file's identity (inode, size, mtime) changes.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qvn::platform {

class Event;

namespace reg {

enum class Root { kLocalMachine, kCurrentUser };

// Value types, numbered as the programs above this layer know them.
enum : uint32_t {
  kTypeNone = 0,
  kTypeSz = 1,
  kTypeBinary = 3,
  kTypeDword = 4,
  kTypeMultiSz = 7,
};

// A value as raw bytes in the classic layout: a string with its terminating
// zero, a multi-string as zero-terminated strings followed by one more zero, a
// DWORD as 4 bytes little-endian.
struct Value {
  uint32_t type = kTypeNone;
  std::vector<uint8_t> data;

  static Value Dword(uint32_t v);
  static Value String(const std::string& s);
  static Value MultiString(const std::vector<std::string>& items);
  static Value Binary(const void* bytes, size_t length);

  uint32_t AsDword() const;                   // 0 unless a 4-byte DWORD
  std::string AsString() const;               // text up to the first zero byte
  std::vector<std::string> AsStrings() const; // the items of a multi-string
  bool operator==(const Value& o) const { return type == o.type && data == o.data; }
  bool operator!=(const Value& o) const { return !(*this == o); }
};

enum class Result {
  kOk,
  kNoKey,        // the key does not exist
  kNoValue,      // the key exists, the value does not
  kBadName,      // a key path or value name the store cannot hold
  kWriteFailed,  // the store file (or its folder or lock) could not be written
};

// One key in memory: its path as first created and its values by lower-case name.
struct NamedValue {
  std::string name;
  Value value;
};
struct Key {
  std::string path;
  std::map<std::string, NamedValue> values;
};
// A whole root: keys by lower-case path ("software\korl").
struct Tree {
  std::map<std::string, Key> keys;
};

// The store file of a root (from QVN_ROOT / XDG_CONFIG_HOME at the time of call).
std::string FilePath(Root root);

// A key path in canonical form: separated by single '\', no leading or trailing
// separator. Empty when the path cannot name a key (empty, control bytes, '[' or
// ']').
std::string NormaliseKey(const std::string& key);

// The file text and its parser. Parse accepts what Format writes plus comment
// lines (';'), blank lines and hex lines continued with a trailing '\'. On a
// malformed line it stops and returns false with the 1-based line number.
std::string Format(const Tree& tree);
// One value line of that text: "Name"=dword:00000003
std::string FormatValueLine(const NamedValue& value);
bool Parse(const std::string& text, Tree* tree, int* errorLine = nullptr);

// The 1-based number of the first line of the root's store file that does not
// parse, or 0 when every line does (or there is no store). Such a store is
// read without its bad lines and never written.
int FirstBadLine(Root root);
// Why the root's store file cannot be read at all ("Is a directory",
// "Permission denied", "not a regular file"), or "" when it can be or is
// missing (a first start). Such a store reads as empty and is never written.
std::string ReadProblem(Root root);

bool KeyExists(Root root, const std::string& key);
// Fills *out; kOk, kNoKey or kNoValue.
Result QueryValue(Root root, const std::string& key, const std::string& name, Value* out);
// Creates the key and every missing parent; kOk when it exists afterwards.
Result CreateKey(Root root, const std::string& key);
// The writes below fill *problem on kWriteFailed with what stood in the way,
// naming the file: "<store>: line 3 cannot be read; ...", "<store>.lock: Is a
// directory", "<folder>: Not a directory", "<store>: Permission denied".
// Creates the key when needed and writes the value.
Result SetValue(Root root, const std::string& key, const std::string& name, const Value& value,
                std::string* problem = nullptr);
// kOk (deleted), kNoKey, kNoValue or kWriteFailed.
Result DeleteValue(Root root, const std::string& key, const std::string& name,
                   std::string* problem = nullptr);
// The direct subkeys (last path component, as stored) and the values of a key.
Result ListKey(Root root, const std::string& key, std::vector<std::string>* subkeys,
               std::vector<NamedValue>* values);

// Watches a key and everything below it. A background thread follows the store's
// folder with inotify, re-reads the store on every change of its file and sets
// the event only when a value under the key was added, changed or removed
// (creating an empty key, or changing a value elsewhere, does not set it).
class Watch {
 public:
  Watch(Root root, const std::string& key, Event* signal);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  // False when the store folder could not be watched; the event is then never set.
  bool Active() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace reg
}  // namespace qvn::platform
