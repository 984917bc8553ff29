#pragma once
// Shared pieces of the ZML tests: parsing received text as the codecs do,
// capturing the library's log lines, and checking written text with xmllint.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loggfunc/loggfunc.h"
#include "platform/clock.h"

namespace zmltest {

struct DocDeleter {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocDeleter>;

inline DocPtr Parse(const std::string& text) {
  return DocPtr(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

inline std::string Dump(xmlDoc* doc) {
  xmlChar* mem = nullptr;
  int size = 0;
  xmlDocDumpFormatMemoryEnc(doc, &mem, &size, "UTF-8", 1);
  std::string out(reinterpret_cast<char*>(mem), static_cast<size_t>(size));
  xmlFree(mem);
  return out;
}

// Lines that a static log sink captured; each Tag has its own store.
template <class Tag>
class CapturedLines {
 public:
  const std::vector<std::string>& lines() const { return Lines(); }
  std::string Joined() const {
    std::string all;
    for (const auto& l : Lines()) all += l + "\n";
    return all;
  }

 protected:
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
};

// The library's log lines while an instance lives.
class LibraryLog : public CapturedLines<LibraryLog> {
 public:
  LibraryLog() {
    qvn::log::ResetForTest();
    Lines().clear();
    LogSetLibrarySink(&Capture);
  }
  ~LibraryLog() { qvn::log::ResetForTest(); }
  // Exactly the one expected line, or none when `expected` is empty.
  void ExpectOnly(const std::string& expected) const {
    if (expected.empty()) {
      EXPECT_TRUE(Lines().empty()) << Joined();
    } else {
      ASSERT_EQ(Lines().size(), 1u) << Joined();
      EXPECT_EQ(Lines()[0], expected);
    }
  }

 private:
  static void Capture(const char*, int, int priority, uint32_t mask, const char* text) {
    // Every line of the procedural library is a DEBUG line of the library category.
    if (priority == kLogDebug && mask == kLogMaskLibrary) Lines().push_back(text);
    else Lines().push_back(std::string("unexpected category: ") + text);
  }
};

// Fixes the local time at 5 March 2024, 07:08:09 ("24:03:05:07:08:09").
class FixedClock : public ::testing::Test {
 protected:
  void SetUp() override {
    qvn::platform::LocalTime t;
    t.year = 2024;
    t.month = 3;
    t.day = 5;
    t.hour = 7;
    t.minute = 8;
    t.second = 9;
    qvn::platform::testing::SetLocalTime(t);
  }
  void TearDown() override { qvn::platform::testing::ResetClock(); }
};

// True when xmllint accepts the text as well-formed XML.
inline bool XmllintAccepts(const std::string& text) {
  FILE* p = popen("xmllint --noout - 2>/dev/null", "w");
  if (!p) return false;
  fwrite(text.data(), 1, text.size(), p);
  return pclose(p) == 0;
}

}  // namespace zmltest
