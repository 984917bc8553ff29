// Arbitrary bytes as received XML: parse, then walk and read every node the
// way the payload classes and definition readers do.
#include <libxml/parser.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/XmlWrapper.h"

using vlCommonClasses::CXmlDocument;
using vlCommonClasses::CXmlNode;

namespace {

// Swallows libxml's generic error messages so that malformed input does not flood the fuzzer
// output.
void Quiet(void*, const char*, ...) {}

// Calls each node accessor on every child and sums what they return; the total only gives the
// calls an observable use.
size_t Visit(const CXmlNode& node, int depth) {
  size_t seen = 0;
  for (CXmlNode child = node.GetFirstChild(); !child.IsNull(); child = child.GetNext()) {
    ++seen;
    const char* name = child.GetName();
    seen += child.GetContent().size();
    seen += child.GetContentLatin1().size();
    if (child.IsElement()) {
      seen += child.GetAttribute("id").size();
      seen += child.GetAttributeUInt("n", 1) + child.GetAttributeHex("h", 2);
      seen += static_cast<size_t>(child.GetContentInt(3)) + child.GetContentHex(4);
      seen += vlCommonClasses::GetChildNodes(child, name).size();
      seen += child.FindChild(name).IsNull() ? 0 : 1;
      seen += child.FindNextSibling().IsNull() ? 0 : 1;
      seen += child.GetChildByIndex(1).IsNull() ? 0 : 1;
      seen += vlCommonClasses::FindNode(child, name).IsNull() ? 0 : 1;
    }
    // Recursion stops at depth 300, so deeply nested input cannot exhaust the stack.
    if (depth < 300) seen += Visit(child, depth + 1);
  }
  return seen;
}

}  // namespace

// Runs once before any input, so the XML setup and the silenced error handler need not be repeated
// for each run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vlCommonClasses::XmlInitialize();
  xmlSetGenericErrorFunc(nullptr, Quiet);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CXmlDocument doc;
  if (!doc.Parse(std::string(reinterpret_cast<const char*>(data), size))) return 0;
  const CXmlNode root = doc.GetRootElement();
  volatile size_t seen = Visit(root, 0);
  // Walks again from the document node itself, which also reaches the root's siblings, such as
  // comments and processing instructions.
  seen = seen + Visit(CXmlNode(reinterpret_cast<xmlNodePtr>(doc.GetDocument())), 0);
  seen = seen + vlCommonClasses::FindNode(root, "Entry").IsNull();
  // Alternates between formatted and unformatted dumps according to whether the input length is
  // even.
  doc.SetFormatted(size % 2 == 0);
  seen = seen + doc.Dump("UTF-8").size();
  (void)seen;
  return 0;
}
