// Received ZFW responses: whatever the reader accepts is copied and written; a
// written text reads back and writes the same text again.
#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zlb_util/zfw_util.h"

namespace {

std::string Dump(xmlDocPtr doc) {
  xmlChar* mem = nullptr;
  int size = 0;
  xmlDocDumpMemoryEnc(doc, &mem, &size, "UTF-8");
  std::string out(reinterpret_cast<char*>(mem), static_cast<size_t>(size));
  xmlFree(mem);
  xmlFreeDoc(doc);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ZFWResponseObj* obj = ZFWcreateResponseOnRecObj(text.c_str());
  if (!obj) return 0;
  ZFWResponseObj* copy = ZFWcopyResponseObj(obj);
  if (!copy) std::abort();
  ZFWdestroyResponseObj(&obj);
  xmlDocPtr doc = ZFWcreateResponseProt(copy);
  if (doc) {
    const std::string written = Dump(doc);
    ZFWResponseObj* again = ZFWcreateResponseOnRecObj(written.c_str());
    if (!again) std::abort();
    xmlDocPtr doc2 = ZFWcreateResponseProt(again);
    if (!doc2 || Dump(doc2) != written) std::abort();
    ZFWdestroyResponseObj(&again);
  }
  ZFWdestroyResponseObj(&copy);
  return 0;
}
