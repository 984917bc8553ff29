// qvn-reg: get, set, delete and list settings in the same store the programs use.
//
//   qvn-reg get    KEY NAME
//   qvn-reg set    KEY NAME dword|sz|multi_sz|binary VALUE...
//   qvn-reg delete KEY NAME
//   qvn-reg list   KEY
//
// KEY is below HKEY_LOCAL_MACHINE unless it starts with HKCU\ or
// HKEY_CURRENT_USER\ (HKLM\ and HKEY_LOCAL_MACHINE\ are accepted too).
// Exit status: 0 done, 1 the key or value does not exist, 2 bad usage (also a
// value text or name the store cannot hold), 3 the store file cannot be read
// or written (it is a folder, cannot be opened, has a line that does not
// parse, its lock or folder is in the way); stderr names the file and why.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/registry_store.h"

namespace reg = qvn::platform::reg;

namespace {

enum Exit { kDone = 0, kNotFound = 1, kUsage = 2, kStoreFailed = 3 };

// The usage: asked for (--help, -h) on stdout with status 0, after a wrong
// call on stderr with status 2.
int Usage(bool asked = false) {
  fprintf(asked ? stdout : stderr,
          "usage: qvn-reg get KEY NAME\n"
          "       qvn-reg set KEY NAME dword|sz|multi_sz|binary VALUE...\n"
          "       qvn-reg delete KEY NAME\n"
          "       qvn-reg list KEY\n"
          "KEY is below HKEY_LOCAL_MACHINE unless it starts with HKCU\\ or "
          "HKEY_CURRENT_USER\\.\n"
          "Exit status: 0 done, 1 not found, 2 bad usage, 3 the store cannot be read or "
          "written.\n");
  return asked ? kDone : kUsage;
}

bool StartsWithNoCase(const std::string& s, const char* prefix) {
  return strncasecmp(s.c_str(), prefix, strlen(prefix)) == 0;
}

// Splits a root prefix off the key text.
reg::Root SplitRoot(std::string* key) {
  static const struct {
    const char* prefix;
    reg::Root root;
  } kRoots[] = {{"HKEY_LOCAL_MACHINE\\", reg::Root::kLocalMachine},
                {"HKLM\\", reg::Root::kLocalMachine},
                {"HKEY_CURRENT_USER\\", reg::Root::kCurrentUser},
                {"HKCU\\", reg::Root::kCurrentUser}};
  for (const auto& r : kRoots) {
    if (StartsWithNoCase(*key, r.prefix)) {
      key->erase(0, strlen(r.prefix));
      return r.root;
    }
  }
  return reg::Root::kLocalMachine;
}

bool ParseDword(const char* text, uint32_t* out) {
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text, &end, 0);
  if (errno || end == text || *end || v < -2147483648LL || v > 4294967295LL) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool ParseHex(const std::vector<std::string>& words, std::vector<uint8_t>* out) {
  std::string digits;
  for (const auto& w : words)
    for (char c : w) {
      if (c == ' ' || c == ',' || c == ':') continue;
      if (!isxdigit(static_cast<unsigned char>(c))) return false;
      digits += c;
    }
  if (digits.size() % 2) return false;
  for (size_t i = 0; i < digits.size(); i += 2)
    out->push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return true;
}

// "KEY\NAME", or KEY alone for a command on a whole key.
std::string Target(const std::string& key, const std::string& name) {
  return name.empty() ? key : key + "\\" + name;
}

// Said once a command has read the store: a file that could not be read whole
// is named with its first bad line, since what was asked for may be there.
void WarnDamaged(reg::Root root) {
  const int line = reg::FirstBadLine(root);
  if (line == 0) return;
  fprintf(stderr,
          "qvn-reg: warning: %s: line %d cannot be read; the file is used without it and is "
          "not written until it is mended\n",
          reg::FilePath(root).c_str(), line);
}

// A read that found nothing: not found (1) only when the store was read whole.
int NotFound(reg::Root root, reg::Result r, const std::string& key, const std::string& name) {
  const std::string file = reg::FilePath(root);
  const std::string problem = reg::ReadProblem(root);
  if (!problem.empty()) {
    fprintf(stderr, "qvn-reg: cannot read %s: %s\n", file.c_str(), problem.c_str());
    return kStoreFailed;
  }
  const char* what = r == reg::Result::kNoKey ? "key not found" : "value not found";
  const int line = reg::FirstBadLine(root);
  if (line != 0) {
    // What was asked for may be on that line.
    fprintf(stderr, "qvn-reg: %s: %s; %s: line %d cannot be read\n", Target(key, name).c_str(),
            what, file.c_str(), line);
    return kStoreFailed;
  }
  fprintf(stderr, "qvn-reg: %s: %s in %s\n", Target(key, name).c_str(), what, file.c_str());
  return kNotFound;
}

// The outcome of a write.
int Written(reg::Root root, reg::Result r, const std::string& key, const std::string& name,
            const std::string& problem) {
  switch (r) {
    case reg::Result::kOk:
      return kDone;
    case reg::Result::kNoKey:
    case reg::Result::kNoValue:
      return NotFound(root, r, key, name);
    case reg::Result::kBadName:
      fprintf(stderr, "qvn-reg: %s: invalid key or value name\n", Target(key, name).c_str());
      return kUsage;
    case reg::Result::kWriteFailed:
      break;
  }
  fprintf(stderr, "qvn-reg: cannot write %s: %s\n", Target(key, name).c_str(),
          problem.empty() ? reg::FilePath(root).c_str() : problem.c_str());
  return kStoreFailed;
}

void Print(const reg::Value& v) {
  switch (v.type) {
    case reg::kTypeDword:
      printf("%d\n", static_cast<int32_t>(v.AsDword()));
      return;
    case reg::kTypeSz:
      printf("%s\n", v.AsString().c_str());
      return;
    case reg::kTypeMultiSz:
      for (const auto& s : v.AsStrings()) printf("%s\n", s.c_str());
      return;
    default:
      for (size_t i = 0; i < v.data.size(); ++i) printf(i ? " %02x" : "%02x", v.data[i]);
      printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) return Usage(true);
  if (argc < 3) return Usage();
  std::string cmd = argv[1];
  std::string key = argv[2];
  reg::Root root = SplitRoot(&key);

  if (cmd == "list" && argc == 3) {
    std::vector<std::string> subkeys;
    std::vector<reg::NamedValue> values;
    reg::Result r = reg::ListKey(root, key, &subkeys, &values);
    if (r != reg::Result::kOk) return NotFound(root, r, key, "");
    for (const auto& s : subkeys) printf("[%s]\n", s.c_str());
    for (const auto& v : values) printf("%s\n", reg::FormatValueLine(v).c_str());
    WarnDamaged(root);
    return kDone;
  }
  if (argc < 4) return Usage();
  std::string name = argv[3];

  if (cmd == "get" && argc == 4) {
    reg::Value v;
    reg::Result r = reg::QueryValue(root, key, name, &v);
    if (r != reg::Result::kOk) return NotFound(root, r, key, name);
    Print(v);
    WarnDamaged(root);
    return kDone;
  }
  if (cmd == "delete" && argc == 4) {
    std::string problem;
    return Written(root, reg::DeleteValue(root, key, name, &problem), key, name, problem);
  }
  if (cmd == "set" && argc >= 6) {
    std::string type = argv[4];
    std::vector<std::string> rest(argv + 5, argv + argc);
    reg::Value v;
    if (type == "dword" && rest.size() == 1) {
      uint32_t n = 0;
      if (!ParseDword(rest[0].c_str(), &n)) {
        fprintf(stderr, "qvn-reg: not a 32-bit number: %s\n", rest[0].c_str());
        return kUsage;
      }
      v = reg::Value::Dword(n);
    } else if (type == "sz" && rest.size() == 1) {
      v = reg::Value::String(rest[0]);
    } else if (type == "multi_sz") {
      for (const auto& s : rest)
        if (s.empty()) {
          fprintf(stderr, "qvn-reg: a multi_sz item cannot be empty\n");
          return kUsage;
        }
      v = reg::Value::MultiString(rest);
    } else if (type == "binary") {
      std::vector<uint8_t> bytes;
      if (!ParseHex(rest, &bytes)) {
        fprintf(stderr, "qvn-reg: binary takes pairs of hexadecimal digits\n");
        return kUsage;
      }
      v = reg::Value::Binary(bytes.data(), bytes.size());
    } else {
      return Usage();
    }
    std::string problem;
    return Written(root, reg::SetValue(root, key, name, v, &problem), key, name, problem);
  }
  return Usage();
}
