#pragma once
// Shared pieces of the payload tests: the lines the payload classes log
// through LogMessage, and a compact form of a written element for exact
// comparison.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loggfunc/loggfunc.h"
#include "tests/zml_core/zml_test_util.h"

namespace payloadtest {

// The LogMessage lines while an instance lives, as "<priority>/<mask> <text>"
// with the text between the quotes of the line. It leaves an installed library
// sink in place, so a zmltest::LibraryLog made before it keeps capturing.
class ServiceLog : public zmltest::CapturedLines<ServiceLog> {
 public:
  ServiceLog() {
    LogInit("zml-payload-test-none", kLogMaskService);
    Lines().clear();
    LogSetLineSink(&Capture);
  }
  ~ServiceLog() { qvn::log::ResetForTest(); }

 private:
  static int Capture(int priority, uint32_t mask, const char* line) {
    std::string text = line;
    const size_t open = text.find(" '");
    text = open == std::string::npos ? text : text.substr(open + 2);
    if (!text.empty() && text.back() == '\'') text.pop_back();
    Lines().push_back(std::to_string(priority) + "/" + std::to_string(mask) + " " + text);
    return 0;
  }
};

inline xmlNodePtr FindElement(xmlNodePtr node, const char* name) {
  for (; node; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    if (xmlStrcmp(node->name, BAD_CAST name) == 0) return node;
    if (xmlNodePtr found = FindElement(node->children, name)) return found;
  }
  return nullptr;
}

// The first element named `name` (the root included, depth first) of the
// written text, serialised without the formatting blanks; "" when it has none.
inline std::string Compact(const std::string& text, const char* name) {
  zmltest::DocPtr doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                    XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOERROR |
                                        XML_PARSE_NOWARNING));
  if (!doc) return "";
  xmlNodePtr node = FindElement(xmlDocGetRootElement(doc.get()), name);
  if (!node) return "";
  xmlBufferPtr buffer = xmlBufferCreate();
  xmlNodeDump(buffer, doc.get(), node, 0, 0);
  std::string out(reinterpret_cast<const char*>(xmlBufferContent(buffer)));
  xmlBufferFree(buffer);
  return out;
}

// The text after its XML declaration, as a received payload element arrives.
inline std::string WithoutDeclaration(const std::string& text) {
  if (text.rfind("<?xml", 0) != 0) return text;
  const size_t end = text.find("?>");
  size_t start = end + 2;
  while (start < text.size() && (text[start] == '\n' || text[start] == ' ')) ++start;
  return text.substr(start);
}

}  // namespace payloadtest
