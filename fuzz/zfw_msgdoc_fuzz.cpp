// Received text through the message-document checks, the part extraction and
// the ZDR answer readers. The checks see an exact-size copy, so a step outside
// the text is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zlb_util/zdr_util/zdr_internal.h"
#include "zlb_util/zfw_msgdoc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 70000) return 0;
  std::vector<char> exact(data, data + size);
  const int32_t n = static_cast<int32_t>(size);
  char version[kZfwDocVersionSize];
  ZFWgetMessageDocVersion(exact.data(), n, version);
  if (std::strlen(version) > 10) __builtin_trap();
  ZFWcheckMessageDoc(exact.data(), n);
  ZFWcheckMessageDocVersion(exact.data(), n);

  ZfwMessageDoc* doc = ZFWcreateMessageDoc(nullptr, nullptr);
  if (ZFWsetMessageDocReceived(doc, exact.data(), n, "text/zyntra-request")) {
    std::free(ZFWextractZfwPart(doc));
    std::free(ZFWextractZmlPart(doc));
  }
  ZFWdestroyMessageDoc(&doc);

  // The text as a ZFW text and a ZML text of a document of our own.
  const std::string text(exact.begin(), exact.end());
  const size_t cut = text.size() / 2;
  const std::string zfw = text.substr(0, cut).c_str();
  const std::string zml = text.substr(cut).c_str();
  doc = ZFWcreateMessageDoc(zfw.c_str(), zml.c_str());
  if (doc && doc->text &&
      (!ZFWcheckMessageDoc(doc->text, doc->length) ||
       !ZFWcheckMessageDocVersion(doc->text, doc->length)))
    __builtin_trap();
  ZFWdestroyMessageDoc(&doc);

  ZdrObj obj{};
  ZdrAnswerMatches(text.c_str(), "query", "42");
  ZdrReadAddressAnswer(&obj, text.c_str(), true);
  ZdrReadAliasAnswer(&obj, text.c_str(), true);
  return 0;
}
