// Received ZML text through the parser settings of the receivers, the envelope
// reader and the descriptor-driven element readers.
#include <libxml/parser.h>

#include <cstddef>
#include <cstdint>

#include "zml_data/libxml_util.h"
#include "zml_data/zml_core.h"

namespace {

// Each of the six descriptors is applied to every element visited, by each reader kind; its last
// field is the child or attribute name looked up.
const ContentDescriptor kDescriptors[] = {
    {kXmlText, 1, 50, 0, 0, 1, "Text"},
    {kXmlUtf8Text, 0, 20, 0, 0, 0, "Value"},
    {kXmlSigned, 0, 999, -1, -1, 1, "Code"},
    {kXmlUnsigned, 1, 0xFFFFFFFF, 0, 0, 0, "Size"},
    {kXmlHex, 0, 0xFFFF, -1, 900, 0, "Hex"},
    {kXmlPresence, 0, 1, 0, 0, 0, "Flag"},
};

void ReadChildren(xmlNodePtr parent, int depth) {
  // The text readers get no size here, so the buffer is sized from the descriptors' text limit;
  // the attribute read gets its size.
  char text[2 * 50 + 1];
  int32_t number = 0;
  for (const ContentDescriptor& d : kDescriptors) {
    XMLreadTextElement(parent, &d, text);
    XMLreadNumberElement(parent, &d, &number);
    XMLreadTextNode(XMLfindChild(parent, d.name), &d, text);
    XMLreadNumberNode(XMLfindChild(parent, d.name), &d, &number);
    XMLreadAttribute(parent, d.name, text, sizeof text);
  }
  // Recursion stops below three levels under the root, so deeply nested input cannot exhaust the
  // stack.
  if (depth < 3)
    for (xmlNodePtr c = parent->children; c; c = c->next)
      if (c->type == XML_ELEMENT_NODE) ReadChildren(c, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // NONET keeps the parser off the network; the other flags silence libxml's reports. A failed
  // parse leaves doc null, and it is still passed on.
  xmlDocPtr doc = xmlReadMemory(reinterpret_cast<const char*>(data), static_cast<int>(size),
                                nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  ZMLObject* object = ZMLcreateHeaderObj();
  ZMLreadEnvelope(object, doc);
  char time[18];
  ZMLgetTime(object, time, sizeof time);
  if (xmlNodePtr root = XMLrootElement(doc)) ReadChildren(root, 0);
  ZMLdestroyHeaderObj(&object);
  xmlFreeDoc(doc);
  return 0;
}
