// The payloads the simulated management service sends, its script reader and
// the JSON form of its records.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "sim/qvs.h"
#include "zlb_util/ZlnAddress.h"
#include "zml_data/FileDownloadRequestData.h"
#include "zml_data/KeyValueData.h"
#include "zml_data/LoginData.h"

namespace qvn::sim {

using namespace vlCommonClasses;

// Builds a login payload carrying the given action.
std::string QvsLoginZml(const std::string& action) {
  CLoginData login;
  login.SetAction(action);
  return login.ToString();
}

// Builds one request with a single ReadAll action on `object`.
std::string QvsReadAllZml(uint32_t id, const std::string& object) {
  CKeyValueRequestData p;
  p.SetId(id);
  p.objectName = object;
  CKeyValueAction a;
  a.type = kKeyValueReadAll;
  p.actions.push_back(a);
  return p.ToString();
}

// Orders the actions as an optional Synchronized, then one Set per pair, then an optional
// Completed.
std::string QvsSetZml(uint32_t id, const std::vector<std::pair<std::string, std::string>>& values,
                      bool opens, bool closes, const std::string& object) {
  CKeyValueRequestData p;
  p.SetId(id);
  p.objectName = object;
  CKeyValueAction a;
  if (opens) {
    a.type = kKeyValueSynchronized;
    p.actions.push_back(a);
  }
  for (const auto& [key, value] : values) {
    a.type = kKeyValueSet;
    a.key = key;
    a.value = value;
    p.actions.push_back(a);
  }
  if (closes) {
    // Reset so that the Completed action carries no key or value left over from the last Set.
    a = CKeyValueAction();
    a.type = kKeyValueCompleted;
    p.actions.push_back(a);
  }
  return p.ToString();
}

std::string QvsFileDownloadZml(uint32_t id, const std::string& content,
                               const std::string& location, const std::string& version) {
  // The payload class is built from text only; start from the smallest valid one.
  CFileDownloadRequestData p(
      "<ZML type=\"message\" class=\"fileDownloadRequest\"><Content>-</Content>"
      "<Location>-</Location></ZML>",
      false);
  // These fields replace the placeholder Content and Location of the template.
  p.SetId(id);
  p.actionType = kFileDownloadNew;
  p.content = content;
  p.contentVersion = version;
  p.location = location;
  p.locationType = kFileDownloadUri;
  return p.ToString();
}

namespace {

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The whole text must be a decimal number within [min, max]. "12ms" fails on the trailing text,
// and an overflow fails through errno; `*out` is left untouched on failure.
bool Number(const std::string& text, long min, long max, long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long v = strtol(text.c_str(), &end, 10);
  if (errno || *end || v < min || v > max) return false;
  *out = v;
  return true;
}

// KEY=VALUE words from `from` on; false at a word without '=' or an empty key.
bool Pairs(const std::vector<std::string>& words, size_t from,
           std::vector<std::pair<std::string, std::string>>* out, std::string* bad) {
  for (size_t i = from; i < words.size(); ++i) {
    size_t eq = words[i].find('=');
    // An empty key ("=x") is refused, but an empty value is allowed: "K=" gives ("K", "").
    if (eq == std::string::npos || eq == 0) {
      *bad = words[i];
      return false;
    }
    out->emplace_back(words[i].substr(0, eq), words[i].substr(eq + 1));
  }
  return true;
}

}  // namespace

// Reads the script line by line. "to" and "asks" change the state applied to every request step
// after them, and each payload with an id takes the next value of *nextId (login takes none). On
// an error it returns false with the line number, keeping the steps already added.
bool ParseQvsScript(const std::string& text, const std::string& to, uint32_t* nextId,
                    std::vector<QvsScriptStep>* steps, std::string* error) {
  std::istringstream in(text);
  std::string line;
  std::string dest = to;
  QvsRequest asks;  // carries the DelivSupp choice
  int number = 0;
  auto fail = [&](const std::string& why) {
    if (error) *error = "line " + std::to_string(number) + ": " + why;
    return false;
  };
  auto add = [&](const std::string& zml) {
    if (dest.empty()) return false;
    QvsScriptStep step;
    step.request = asks;
    step.request->to = dest;
    step.request->zml = zml;
    steps->push_back(std::move(step));
    return true;
  };
  const std::string noDest = "no destination yet (give one with \"to\")";
  while (std::getline(in, line)) {
    ++number;
    // A '#' starts a comment anywhere, even in the middle of a word.
    if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::vector<std::string> w = Words(line);
    if (w.empty()) continue;
    const std::string& cmd = w[0];
    if (cmd == "to") {
      if (w.size() != 2) return fail("\"to\" takes one address");
      CZfwAddress a;
      if (!a.Parse(w[1]) || a.GetIp().empty() || a.GetAppPort() == 0)
        return fail("\"" + w[1] + "\" is not a program address (ip and application port)");
      dest = w[1];
    } else if (cmd == "asks") {
      // The listed levels replace the earlier choice, so "asks" with no words clears all three.
      asks.acceptance = asks.trying = asks.completion = false;
      for (size_t i = 1; i < w.size(); ++i) {
        if (w[i] == "acceptance")
          asks.acceptance = true;
        else if (w[i] == "trying")
          asks.trying = true;
        else if (w[i] == "completion")
          asks.completion = true;
        else
          return fail("unknown answer level \"" + w[i] + "\"");
      }
    } else if (cmd == "login") {
      if (w.size() > 2) return fail("\"login\" takes at most one action");
      if (!add(QvsLoginZml(w.size() == 2 ? w[1] : "Refresh"))) return fail(noDest);
    } else if (cmd == "read-all") {
      if (w.size() > 2) return fail("\"read-all\" takes at most one object name");
      if (!add(QvsReadAllZml((*nextId)++, w.size() == 2 ? w[1] : "parameter")))
        return fail(noDest);
    } else if (cmd == "set") {
      size_t first = 1;
      std::string object = "parameter";
      // A first word without '=' names the object: "set motor a=1" sets a on object motor.
      if (w.size() > 1 && w[1].find('=') == std::string::npos) {
        object = w[1];
        first = 2;
      }
      std::vector<std::pair<std::string, std::string>> values;
      std::string bad;
      if (!Pairs(w, first, &values, &bad)) return fail("\"" + bad + "\" is not KEY=VALUE");
      if (values.empty()) return fail("\"set\" needs at least one KEY=VALUE");
      if (!add(QvsSetZml((*nextId)++, values, false, false, object))) return fail(noDest);
    } else if (cmd == "batch") {
      long size = 0;
      if (w.size() < 3 || !Number(w[1], 1, 1000, &size))
        return fail("\"batch\" takes a size (1 to 1000) and KEY=VALUE words");
      std::vector<std::pair<std::string, std::string>> values;
      std::string bad;
      if (!Pairs(w, 2, &values, &bad)) return fail("\"" + bad + "\" is not KEY=VALUE");
      // Splits the pairs into requests of `size` pairs, each taking its own id. "batch 2 a=1 b=2
      // c=3" gives [a,b], which opens with Synchronized, and [c], which closes with Completed. A
      // size at least the pair count gives one request that both opens and closes.
      for (size_t at = 0; at < values.size(); at += static_cast<size_t>(size)) {
        const size_t end = std::min(values.size(), at + static_cast<size_t>(size));
        std::vector<std::pair<std::string, std::string>> part(values.begin() + at,
                                                              values.begin() + end);
        if (!add(QvsSetZml((*nextId)++, part, at == 0, end == values.size())))
          return fail(noDest);
      }
    } else if (cmd == "download") {
      if (w.size() < 3 || w.size() > 4)
        return fail("\"download\" takes CONTENT LOCATION [VERSION]");
      if (!add(QvsFileDownloadZml((*nextId)++, w[1], w[2], w.size() == 4 ? w[3] : "")))
        return fail(noDest);
    } else if (cmd == "pause") {
      long ms = 0;
      if (w.size() != 2 || !Number(w[1], 0, 3600000, &ms))
        return fail("\"pause\" takes milliseconds (0 to 3600000)");
      QvsScriptStep step;
      // A pause step carries no request, only its wait.
      step.pauseMs = static_cast<int>(ms);
      steps->push_back(step);
    } else {
      return fail("unknown command \"" + cmd + "\"");
    }
  }
  return true;
}

// ---- JSON ----

namespace {

// Length of the valid UTF-8 sequence at p (0 when it is not one).
size_t Utf8Length(const unsigned char* p, size_t left) {
  size_t n = 0;
  unsigned min = 0;
  // The lead-byte ranges already exclude C0, C1 and anything above F4, which can only begin
  // overlong or out-of-range sequences.
  if (p[0] >= 0xC2 && p[0] <= 0xDF) {
    n = 2;
    min = 0x80;
  } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
    n = 3;
    min = 0x800;
  } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (left < n) return 0;
  // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. For E2 82
  // AC this gives 2, then 0x82, then 0x20AC, which is at least 0x800, so 3 is returned.
  unsigned v = p[0] & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (p[i] & 0x3F);
  }
  // Rejects overlong forms below `min`, values past U+10FFFF and UTF-16 surrogates.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string JsonQuote(const std::string& text) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  char hex[8];
  for (size_t i = 0; i < size;) {
    const unsigned char ch = p[i];
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (ch < 0x20 || ch == 0x7F) {
      snprintf(hex, sizeof hex, "\\u%04x", ch);
      out += hex;
    } else if (ch >= 0x80) {
      if (size_t n = Utf8Length(p + i, size - i)) {
        // Valid multibyte sequences are copied unescaped.
        out.append(text, i, n);
        i += n;
        continue;
      }
      snprintf(hex, sizeof hex, "\\u%04x", ch);
      out += hex;
    } else {
      out += static_cast<char>(ch);
    }
    ++i;
  }
  return out + "\"";
}

std::string MaskPasswd(const std::string& zml) {
  std::string lower = zml;
  // Lowercasing keeps the length, so positions found in `lower` index `zml` directly.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t open = lower.find("<passwd", at);
    if (open == std::string::npos) break;
    const size_t gt = lower.find('>', open);
    if (gt == std::string::npos) break;
    // Reading past "<passwd" is in range, because '>' was found at or after open+7.
    const char after = lower[open + 7];
    if ((after != '>' && after != ' ' && after != '/' && after != '\t' && after != '\n') ||
        lower[gt - 1] == '/') {
      // Another element whose name begins alike, or an empty element.
      out.append(zml, at, gt + 1 - at);
      at = gt + 1;
      continue;
    }
    const size_t close = lower.find("</passwd", gt);
    // Keeps the opening tag, replaces its content with ***, and resumes at the closing tag, which
    // is copied as it was.
    out.append(zml, at, gt + 1 - at);
    out += "***";
    // Without a closing tag, everything after the opening tag is dropped.
    if (close == std::string::npos) return out;
    at = close;
  }
  out.append(zml, at, std::string::npos);
  return out;
}

}  // namespace qvn::sim
