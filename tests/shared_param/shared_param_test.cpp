/*
 * Checks CSharedParam against its expected behaviour: the three fixed file paths, reading an
 * unknown name returning empty and entering it, and how ParseNode stores a parsed document's
 * children. Each parse case parses its XML with CXmlDocument and passes the root element to
 * ParseNode on an object already holding one entry. It then compares the whole store with the
 * case's map plus that entry, so every case also shows nothing extra was added or removed.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/XmlWrapper.h"
#include "nxHostAtt/SharedParam.h"

namespace {

using vlCommonClasses::CXmlDocument;

TEST(SharedParam, HoldsThePlatformFilePaths) {
  CSharedParam params;
  EXPECT_EQ(params.GetFactoryPath(), "/usr/local/norvale/app/hostatt/hostatt/shared.fact.xml");
  EXPECT_EQ(params.GetCurrentPath(), "/usr/local/norvale/data/parameters/shared.now.xml");
  EXPECT_EQ(params.GetLastPath(), "/usr/local/norvale/data/parameters/shared.last.xml");
}

// A count of 1 after the lookup shows the read alone added the entry, and the second Reload must
// keep it.
TEST(SharedParam, UnknownNameReadsEmptyAndIsEntered) {
  CSharedParam params;
  EXPECT_TRUE(params.Reload());
  EXPECT_FALSE(params.IsKnown("ServiceDiscoveryDomain"));
  EXPECT_EQ(params.GetValue("ServiceDiscoveryDomain"), "");
  EXPECT_TRUE(params.IsKnown("ServiceDiscoveryDomain"));
  EXPECT_EQ(params.GetCount(), 1u);
  // Reloading loads nothing and removes nothing.
  EXPECT_TRUE(params.Reload());
  EXPECT_TRUE(params.IsKnown("ServiceDiscoveryDomain"));
}

struct ParseCase {
  const char* name;
  const char* xml;
  bool answer;
  // Name-to-value pairs ParseNode is expected to store, not counting the Kept entry the test adds.
  std::map<std::string, std::string> values;
};

class SharedParamParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SharedParamParse, StoresTheSharedChildren) {
  const ParseCase& c = GetParam();
  CXmlDocument doc;
  ASSERT_TRUE(doc.Parse(std::string(c.xml)));
  CSharedParam params;
  params.GetValue("Kept");  // an earlier entry that no element mentions
  EXPECT_EQ(params.ParseNode(doc.GetRootElement()), c.answer);
  std::map<std::string, std::string> expected = c.values;
  // emplace leaves a case's own Kept value in place, so ReplacesAKeptValue expects "now" rather
  // than an empty value.
  expected.emplace("Kept", "");
  EXPECT_EQ(params.GetCount(), expected.size());
  for (const auto& [name, value] : expected) {
    EXPECT_TRUE(params.IsKnown(name.c_str())) << name;
    EXPECT_EQ(params.GetValue(name.c_str()), value) << name;
  }
}

// Expected results: a group-typed child is skipped but another type attribute is stored, a
// non-shared root gives false, whitespace text is skipped, a repeated name keeps its last value,
// and a comment is stored under "comment".
INSTANTIATE_TEST_SUITE_P(
    Cases, SharedParamParse,
    ::testing::Values(
        ParseCase{"GroupSkipped",
                  "<shared><RealTimeLogging>true</RealTimeLogging>"
                  "<Net type=\"group\"><Inner>x</Inner></Net></shared>",
                  true,
                  {{"RealTimeLogging", "true"}}},
        ParseCase{"OtherRootChangesNothing",
                  "<private><RealTimeLogging>true</RealTimeLogging></private>", false, {}},
        ParseCase{"TextBetweenChildrenSkipped",
                  "<shared>\n  <A>1</A>\n  <B>two</B>\n</shared>", true, {{"A", "1"}, {"B", "two"}}},
        ParseCase{"LaterValueReplacesEarlier", "<shared><A>1</A><A>2</A></shared>", true,
                  {{"A", "2"}}},
        ParseCase{"OtherTypeAttributeIsStored", "<shared><A type=\"groups\">v</A></shared>", true,
                  {{"A", "v"}}},
        ParseCase{"CommentStoredUnderItsNodeName", "<shared><!--note--><A>1</A></shared>", true,
                  {{"comment", "note"}, {"A", "1"}}},
        ParseCase{"ReplacesAKeptValue", "<shared><Kept>now</Kept></shared>", true,
                  {{"Kept", "now"}}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

}  // namespace
