#pragma once
// One received ZFW text through a reader; whatever the reader accepts is copied
// and written, and a written text reads back and writes the same text again.
#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zml_data/libxml_util.h"
#include "zlb_util/zfw_util.h"

namespace zfwfuzz {

inline std::string Dump(xmlDocPtr doc) { return XMLtakeDocumentText(doc); }

template <typename Obj>
void RoundTrip(const uint8_t* data, size_t size, Obj* (*read)(const char*),
               Obj* (*copy)(const Obj*), xmlDocPtr (*write)(const Obj*), int (*destroy)(Obj**)) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Obj* obj = read(text.c_str());
  if (!obj) return;
  Obj* copied = copy(obj);
  if (!copied) std::abort();
  destroy(&obj);
  if (xmlDocPtr doc = write(copied)) {
    const std::string written = Dump(doc);
    Obj* again = read(written.c_str());
    if (!again) std::abort();
    xmlDocPtr doc2 = write(again);
    if (!doc2 || Dump(doc2) != written) std::abort();
    destroy(&again);
  }
  destroy(&copied);
}

}  // namespace zfwfuzz
