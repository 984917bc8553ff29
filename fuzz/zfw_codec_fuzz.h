#pragma once
// One received ZFW text through a reader; whatever the reader accepts is copied
// and written, and a written text reads back. One round may still drop what
// carries nothing (an address list of only empty entries is written as an
// empty container, which reads back as no list), so the text written from
// that read-back must then reproduce itself exactly.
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
    const std::string first = Dump(doc);
    Obj* again = read(first.c_str());
    if (!again) std::abort();
    xmlDocPtr doc2 = write(again);
    destroy(&again);
    if (!doc2) std::abort();
    const std::string written = Dump(doc2);
    Obj* third = read(written.c_str());
    if (!third) std::abort();
    xmlDocPtr doc3 = write(third);
    destroy(&third);
    if (!doc3 || Dump(doc3) != written) std::abort();
  }
  destroy(&copied);
}

}  // namespace zfwfuzz
