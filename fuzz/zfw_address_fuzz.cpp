// Address texts: whatever parses must compose (or fail cleanly), and a composed
// text must parse back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zlb_util/ZlnAddress.h"
#include "zlb_util/address.h"

namespace {

bool BlankAtEdge(const char* text) {
  const size_t n = std::strlen(text);
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  return n > 0 && (blank(text[0]) || blank(text[n - 1]));
}

void Check(bool condition) {
  if (!condition) std::abort();
}

void FullForm(const std::string& text) {
  ZfwAddressRecord record;
  if (!ZfwParseAddress(&record, text.c_str())) return;
  char composed[kZfwAddressTextMax + 1];
  if (!ZfwComposeRecord(composed, &record)) return;
  Check(std::strlen(composed) <= kZfwAddressTextMax);
  // Blanks at the edges of a decoded user or query are trimmed on the next parse.
  if (BlankAtEdge(record.user) || BlankAtEdge(record.query)) return;
  // Composing allows a longer encoded query than parsing takes.
  char encodedQuery[kZfwAddressTextMax + 1];
  ZfwPercentEncode(record.query, encodedQuery, sizeof encodedQuery);
  if (std::strlen(encodedQuery) > kZfwQueryMax) return;
  ZfwAddressRecord again;
  Check(ZfwParseAddress(&again, composed) == 1);
  Check(std::strcmp(record.user, again.user) == 0);
  Check(std::strcmp(record.zln.ip, again.zln.ip) == 0);
  Check(record.zln.port == again.zln.port);
  Check(std::strcmp(record.zln.app, again.zln.app) == 0);
  Check(record.zln.appPort == again.zln.appPort);
  Check(std::strcmp(record.query, again.query) == 0);
  CZfwAddress object(text);
  Check(object.ToString() == composed);
}

void TransportForm(const std::string& text) {
  ZlnAddressRecord record;
  if (!ZLNparseAddress(&record, text.c_str())) return;
  char composed[kZfwAddressTextMax + 1];
  if (!ZLNcomposeAddress(composed, &record)) return;
  // The transport form checks neither the ip beyond its length nor the number of
  // "@"; an ip holding a separator, or an "@" anywhere, cannot come back the same.
  if (std::strpbrk(record.ip, "@:/?") || std::strchr(record.app, '@')) return;
  ZlnAddressRecord again;
  Check(ZLNparseAddress(&again, composed) == 1);
  Check(std::strcmp(record.ip, again.ip) == 0);
  Check(record.port == again.port);
  Check(std::strcmp(record.app, again.app) == 0);
  Check(record.appPort == again.appPort);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Address texts are C texts: everything up to the first NUL.
  const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  FullForm(text);
  TransportForm(text);
  char decoded[512];
  ZfwPercentDecode(text.data(), text.size() < 511 ? text.size() : 511, decoded);
  return 0;
}
