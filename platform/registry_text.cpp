// The settings store's text codec: the .reg file layout to and from a tree.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/registry_store.h"
#include "platform/registry_store_internal.h"

namespace qvn::platform::reg {
namespace detail {
namespace {

// Control bytes are those below 0x20 plus DEL (0x7f). They are refused in value names and key
// parts, and they force a string to be written as hex.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

// Only the ASCII letters A to Z are folded. Bytes of 0x80 and above pass unchanged, so non-ASCII
// letters in different case count as different names.
std::string Lower(const std::string& s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ValidName(const std::string& name) {
  for (unsigned char c : name)
    if (IsControl(c)) return false;
  return true;
}

// Walks every prefix of the path, so "a\b\c" visits "a", "a\b" and "a\b\c", and inserts each one
// that is missing. The path must already be normalised, because an empty part would make a key of
// its own. The returned reference stays valid, since inserting into a std::map moves no entries.
Key& AddKey(Tree* tree, const std::string& normalised) {
  size_t pos = 0;
  for (;;) {
    size_t sep = normalised.find('\\', pos);
    std::string prefix = normalised.substr(0, sep);
    auto it = tree->keys.find(Lower(prefix));
    // Inserts only when the key is absent, so an existing key keeps the spelling it was first
    // created with and keeps its values.
    if (it == tree->keys.end()) it = tree->keys.emplace(Lower(prefix), Key{prefix, {}}).first;
    if (sep == std::string::npos) return it->second;
    pos = sep + 1;
  }
}

}  // namespace detail

using namespace detail;

namespace {

// Parse skips this header only when it is the first non-blank line of the text.
constexpr const char* kHeader = "REGEDIT4";

// ---------------------------------------------------------------- formatting

std::string Quote(const std::string& s) {
  // Only '"' and '\' are escaped, which mirrors ReadQuoted: a"b becomes "a\"b".
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Writes two lower-case digits per byte, separated by commas. Empty data gives "", and
// ParseHexList reads that back as empty.
std::string HexBytes(const std::vector<uint8_t>& data) {
  static const char* const kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 3);
  for (size_t i = 0; i < data.size(); ++i) {
    if (i) out += ',';
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

// A string that reads back unchanged from the quoted form: one terminating zero
// and no control bytes in between.
bool PlainString(const std::vector<uint8_t>& data) {
  // The zero byte itself counts as a control byte, so a zero inside the string also fails this
  // check. A string passes only with exactly one zero, at its end.
  if (data.empty() || data.back() != 0) return false;
  for (size_t i = 0; i + 1 < data.size(); ++i)
    if (IsControl(data[i])) return false;
  return true;
}

// Whatever cannot take its own form falls back to hex(type), which keeps both the type and the
// bytes. For example, an SZ holding 61 09 62 00 is written as hex(1):61,09,62,00. A multi-string
// always takes this path.
std::string FormatValue(const Value& v) {
  char buf[32];
  switch (v.type) {
    case kTypeSz:
      if (PlainString(v.data))
        return Quote(std::string(reinterpret_cast<const char*>(v.data.data()), v.data.size() - 1));
      break;
    case kTypeDword:
      if (v.data.size() == 4) {
        // The value is taken from its little-endian bytes, so 03 00 00 00 is written as
        // dword:00000003.
        snprintf(buf, sizeof buf, "dword:%08x", v.AsDword());
        return buf;
      }
      break;
    case kTypeBinary:
      return "hex:" + HexBytes(v.data);
    default:
      break;
  }
  // The type number is written in hex, as ParseValueText reads it back: type 7 gives hex(7): and
  // type 16 gives hex(10):.
  snprintf(buf, sizeof buf, "hex(%x):", v.type);
  return buf + HexBytes(v.data);
}

// ------------------------------------------------------------------- parsing

// Reads a quoted text at s[*pos] (on the opening quote); leaves *pos after the
// closing quote.
bool ReadQuoted(const std::string& s, size_t* pos, std::string* out) {
  // A backslash takes the next character literally. An unterminated text, or one that ends on a
  // backslash, fails.
  if (*pos >= s.size() || s[*pos] != '"') return false;
  out->clear();
  for (size_t i = *pos + 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      if (++i >= s.size()) return false;
      *out += s[i];
    } else if (c == '"') {
      *pos = i + 1;
      return true;
    } else {
      *out += c;
    }
  }
  return false;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A blank or empty list gives empty data. Each byte needs exactly two hex digits, and blanks may
// stand around the commas. Both "1,2" and a trailing comma fail.
bool ParseHexList(const std::string& s, std::vector<uint8_t>* out) {
  out->clear();
  size_t i = 0;
  auto skipBlanks = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  skipBlanks();
  if (i == s.size()) return true;
  for (;;) {
    skipBlanks();
    int hi = i < s.size() ? HexDigit(s[i]) : -1;
    int lo = i + 1 < s.size() ? HexDigit(s[i + 1]) : -1;
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<uint8_t>(hi * 16 + lo));
    i += 2;
    skipBlanks();
    if (i == s.size()) return true;
    if (s[i] != ',') return false;
    ++i;
  }
}

bool ParseValueText(const std::string& s, Value* v) {
  if (!s.empty() && s[0] == '"') {
    size_t pos = 0;
    std::string text;
    // Rejects any text after the closing quote.
    if (!ReadQuoted(s, &pos, &text) || pos != s.size()) return false;
    *v = Value::String(text);
    return true;
  }
  if (s.compare(0, 6, "dword:") == 0) {
    std::string digits = s.substr(6);
    // At most 8 hex digits are allowed, so the value cannot overflow 32 bits.
    if (digits.empty() || digits.size() > 8) return false;
    uint32_t n = 0;
    for (char c : digits) {
      int d = HexDigit(c);
      if (d < 0) return false;
      n = n * 16 + static_cast<uint32_t>(d);
    }
    *v = Value::Dword(n);
    return true;
  }
  if (s.compare(0, 4, "hex:") == 0) {
    v->type = kTypeBinary;
    return ParseHexList(s.substr(4), &v->data);
  }
  if (s.compare(0, 4, "hex(") == 0) {
    size_t close = s.find("):", 4);
    // A close position of 12 or less allows 1 to 8 type digits, which fits uint32_t. A close
    // position of 4 means the digits are empty.
    if (close == std::string::npos || close == 4 || close > 12) return false;
    uint32_t type = 0;
    for (size_t i = 4; i < close; ++i) {
      int d = HexDigit(s[i]);
      if (d < 0) return false;
      type = type * 16 + static_cast<uint32_t>(d);
    }
    v->type = type;
    return ParseHexList(s.substr(close + 2), &v->data);
  }
  return false;
}

bool ParseValueLine(const std::string& line, std::string* name, Value* v) {
  size_t pos = 0;
  // Parse never passes an empty line here, so line[0] is safe. A leading '@' names the default
  // value.
  if (line[0] == '@') {
    name->clear();
    pos = 1;
  } else if (!ReadQuoted(line, &pos, name) || !ValidName(*name)) {
    return false;
  }
  if (pos >= line.size() || line[pos] != '=') return false;
  return ParseValueText(line.substr(pos + 1), v);
}

// Also drops '\r', so files with CRLF line endings parse.
std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

}  // namespace

// --------------------------------------------------------------------- values

Value Value::Dword(uint32_t v) {
  Value out;
  out.type = kTypeDword;
  // Stores the value little-endian: 3 becomes 03 00 00 00.
  out.data = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
              static_cast<uint8_t>(v >> 24)};
  return out;
}

Value Value::String(const std::string& s) {
  Value out;
  out.type = kTypeSz;
  out.data.assign(s.begin(), s.end());
  // Exactly one terminating zero is added. A zero already inside s stays, and AsString then stops
  // at it.
  out.data.push_back(0);
  return out;
}

// {"a","b"} gives 61 00 62 00 00, and an empty list gives a single 00. An empty item would end the
// list early when it is read back by AsStrings.
Value Value::MultiString(const std::vector<std::string>& items) {
  Value out;
  out.type = kTypeMultiSz;
  for (const auto& s : items) {
    out.data.insert(out.data.end(), s.begin(), s.end());
    out.data.push_back(0);
  }
  out.data.push_back(0);
  return out;
}

Value Value::Binary(const void* bytes, size_t length) {
  Value out;
  out.type = kTypeBinary;
  const auto* p = static_cast<const uint8_t*>(bytes);
  // A length of 0 leaves data empty without touching bytes.
  if (length) out.data.assign(p, p + length);
  return out;
}

uint32_t Value::AsDword() const {
  // Any size other than 4 reads as 0, so a malformed DWORD and a zero DWORD look alike.
  if (data.size() != 4) return 0;
  return static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
         static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
}

std::string Value::AsString() const {
  std::string s(data.begin(), data.end());
  size_t zero = s.find('\0');
  return zero == std::string::npos ? s : s.substr(0, zero);
}

// Stops at the first empty item, and keeps a last item that has no terminating zero. For example,
// 61 00 00 62 00 gives {"a"}.
std::vector<std::string> Value::AsStrings() const {
  std::vector<std::string> items;
  std::string cur;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] != 0) {
      cur += static_cast<char>(data[i]);
      continue;
    }
    if (cur.empty()) break;  // the empty item ends the list
    items.push_back(cur);
    cur.clear();
  }
  if (!cur.empty()) items.push_back(cur);
  return items;
}

// ---------------------------------------------------------------- text codec

std::string NormaliseKey(const std::string& key) {
  // Drops empty parts and keeps the case as given: "\SOFTWARE\\KORL\" becomes "SOFTWARE\KORL". The
  // condition pos <= size lets the loop read the part after the last separator.
  std::string out;
  size_t pos = 0;
  while (pos <= key.size()) {
    size_t sep = key.find('\\', pos);
    if (sep == std::string::npos) sep = key.size();
    std::string part = key.substr(pos, sep - pos);
    if (!part.empty()) {
      for (unsigned char c : part)
        if (IsControl(c) || c == '[' || c == ']') return std::string();
      if (!out.empty()) out += '\\';
      out += part;
    }
    pos = sep + 1;
  }
  return out;
}

// Keys come out in lower-case path order, so a parent precedes its subkeys ("a" sorts before
// "a\b"). Keys without values are still written, so empty keys survive a rewrite.
std::string Format(const Tree& tree) {
  std::string out = kHeader;
  out += "\n\n";
  for (const auto& [lower, key] : tree.keys) {
    out += '[' + key.path + "]\n";
    for (const auto& [lowerName, nv] : key.values) out += FormatValueLine(nv) + '\n';
    out += '\n';
  }
  return out;
}

std::string FormatValueLine(const NamedValue& nv) {
  return (nv.name.empty() ? std::string("@") : Quote(nv.name)) + '=' + FormatValue(nv.value);
}

// On a bad line it records the line number and goes on, so the tree holds every line that did
// parse. It returns false when any line was bad.
bool Parse(const std::string& text, Tree* tree, int* errorLine) {
  tree->keys.clear();
  Key* current = nullptr;
  int firstError = 0;
  int lineNo = 0;
  size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = TrimRight(text.substr(pos, end - pos));
    pos = end + 1;
    ++lineNo;
    int startLine = lineNo;
    // hex lists may continue on the next lines after a trailing backslash
    while (!line.empty() && line.back() == '\\' && line.find("=hex") != std::string::npos &&
           pos < text.size()) {
      line.pop_back();
      end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string next = TrimRight(text.substr(pos, end - pos));
      pos = end + 1;
      ++lineNo;
      size_t lead = next.find_first_not_of(" \t");
      line += lead == std::string::npos ? std::string() : next.substr(lead);
    }
    size_t lead = line.find_first_not_of(" \t");
    // Blank lines are skipped before first is cleared, so the header may follow them. A comment
    // line does clear first, which makes a later header a bad line.
    if (lead == std::string::npos) continue;
    line.erase(0, lead);
    bool wasFirst = first;
    first = false;
    if (line[0] == ';') continue;
    if (wasFirst && (line == kHeader || line.compare(0, 16, "Windows Registry") == 0)) continue;
    if (line[0] == '[') {
      std::string norm;
      // A section line without a closing ']', or one naming no key, counts as bad.
      if (line.back() == ']') norm = NormaliseKey(line.substr(1, line.size() - 2));
      if (norm.empty()) {
        if (!firstError) firstError = startLine;
        current = nullptr;  // values of a bad section are not taken into another
        continue;
      }
      // A repeated section merges into the same key. The pointer stays valid across later inserts
      // into the map.
      current = &AddKey(tree, norm);
      continue;
    }
    std::string name;
    Value v;
    // Value lines before any valid section are bad.
    if (!current || !ParseValueLine(line, &name, &v)) {
      if (!firstError) firstError = startLine;
      continue;
    }
    // A later duplicate name, matched case-insensitively, replaces the earlier entry and keeps the
    // later spelling.
    current->values[Lower(name)] = NamedValue{name, v};
  }
  if (errorLine) *errorLine = firstError;
  return firstError == 0;
}
}  // namespace qvn::platform::reg
