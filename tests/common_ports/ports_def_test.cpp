/*
 * Checks the lookups over two XML tables, port definitions and host information. Before each test
 * both are pointed at files in a fresh temporary directory, and afterwards they are pointed back
 * at the bare default names. Each test writes the file text it needs and then queries by AppId.
 * The expected values show that lookups read the file as it stands when called, take the first
 * non-empty value of a field among entries that share an AppId, and cut text to fixed lengths. A
 * missing file, entry or field, or broken XML, gives 0 or null.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/PortsDef.h"

namespace {

namespace fs = std::filesystem;

class PortsDefTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qvn-ports-XXXXXX";
    // mkdtemp replaces the six X characters in place, so pattern names the created directory
    // afterwards; a null return fails SetUp, and the test body then does not run.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    ports = dir / "ip_ports_def.xml";
    hosts = dir / "HostInfo.xml";
    // Both tables are redirected before any test body runs, so no lookup reads files from the
    // working directory.
    SetPortsDefFile(ports.c_str());
    SetHostInfoFile(hosts.c_str());
  }
  void TearDown() override {
    // The default names are restored because the temporary directory is removed next, and later
    // tests in the same process must not be left pointing into it.
    SetPortsDefFile("ip_ports_def.xml");
    SetHostInfoFile("HostInfo.xml");
    fs::remove_all(dir);
  }
  static void Write(const fs::path& file, const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, so the text is on
    // disk before the next lookup; an existing file is overwritten.
    std::ofstream(file) << text;
  }

  fs::path dir, ports, hosts;
};

// The Other element shares AppId Zyntra but is not an Entry, and its PortNo of 1 is never
// expected. The last Entry has no AppId and matches no case, not even the empty string.
const char kTable[] = R"(<?xml version="1.0"?>
<Ports>
  <!-- a comment between entries -->
  <Other AppId="Zyntra"><PortNo>1</PortNo></Other>
  <Entry AppId="Zyntra">
    <AppName>ZyntraHost</AppName>
    <PortNo></PortNo>
    <ServName>zhost</ServName>
  </Entry>
  <Entry AppId="Zyntra">
    <AppName>second</AppName>
    <PortNo>3217</PortNo>
    <Descr>The host router</Descr>
  </Entry>
  <Entry AppId="Long">
    <PortNo>123456</PortNo>
    <AppName>ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZ</AppName>
    <ServName>abcdefghijklmnopqrstuvwxyz</ServName>
  </Entry>
  <Entry AppId="Wide"><PortNo>70000</PortNo></Entry>
  <Entry AppId="Max"><PortNo>65535</PortNo></Entry>
  <Entry AppId="Text"><PortNo>abc</PortNo></Entry>
  <Entry AppId="Neg"><PortNo>-1</PortNo></Entry>
  <Entry><PortNo>9</PortNo></Entry>
</Ports>
)";

struct PortCase {
  const char* appId;
  unsigned port;
};

// The expected numbers show 123456 cut to its first five characters, 12345, before it is read.
// Values above 65535, negative values and non-digits all give 0.
TEST_F(PortsDefTest, PortNumbers) {
  Write(ports, kTable);
  const PortCase cases[] = {
      {"Zyntra", 3217},  // the first entry has it empty, the second supplies it
      {"Long", 12345},   // cut to five characters
      {"Wide", 0},       // beyond 65535: not a port
      {"Max", 65535},
      {"Text", 0},
      {"Neg", 0},
      {"zyntra", 0},     // case matters
      {"Missing", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(GetPortsDefPortNo(c.appId), c.port) << c.appId;
}

TEST_F(PortsDefTest, TextFieldsTakeTheFirstNonEmptyValueAndAreCut) {
  Write(ports, kTable);
  // The buffer is sized for the longest field, the description, so it can receive every field read
  // here.
  char buf[kPortsDefDescrMax + 1];
  ASSERT_NE(GetPortsDefAppName("Zyntra", buf), nullptr);
  EXPECT_STREQ(buf, "ZyntraHost");
  ASSERT_NE(GetPortsDefServName("Zyntra", buf), nullptr);
  EXPECT_STREQ(buf, "zhost");
  ASSERT_NE(GetPortsDefDescr("Zyntra", buf), nullptr);
  EXPECT_STREQ(buf, "The host router");
  ASSERT_NE(GetPortsDefAppName("Long", buf), nullptr);
  // AppName is expected to be cut to 50 characters, and ServName below to 20.
  EXPECT_EQ(std::string(buf), std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZ").substr(0, 50));
  ASSERT_NE(GetPortsDefServName("Long", buf), nullptr);
  EXPECT_STREQ(buf, "abcdefghijklmnopqrst");
  EXPECT_EQ(GetPortsDefDescr("Long", buf), nullptr);
  // An unknown field name gives false, even for an AppId that exists.
  EXPECT_FALSE(ReadPortsDefEntry("Zyntra", "Missing", buf, 10));
}

TEST_F(PortsDefTest, LongDescriptionKeepsItsFirst255Characters) {
  std::string descr;
  // 300 characters that repeat the lowercase alphabet, so the cut point can be seen in the text.
  for (int i = 0; i < 300; ++i) descr += static_cast<char>('a' + i % 26);
  Write(ports, "<r><Entry AppId=\"D\"><Descr>" + descr + "</Descr></Entry></r>");
  char buf[kPortsDefDescrMax + 1];
  ASSERT_NE(GetPortsDefDescr("D", buf), nullptr);
  EXPECT_EQ(std::string(buf), descr.substr(0, 255));
}

TEST_F(PortsDefTest, MissingOrBrokenTablesFindNothing) {
  char buf[kPortsDefDescrMax + 1];
  // The file has not been written yet, so both tables are absent.
  EXPECT_EQ(GetPortsDefPortNo("Zyntra"), 0u);  // no file yet
  EXPECT_EQ(GetPortsDefAppName("Zyntra", buf), nullptr);
  EXPECT_EQ(GetHostInfoAccess("Zyntra", buf), nullptr);
  Write(ports, "<Ports><Entry AppId=\"Zyntra\"><PortNo>3217</PortNo></Entry>");  // unclosed
  EXPECT_EQ(GetPortsDefPortNo("Zyntra"), 0u);
  Write(ports, "");
  EXPECT_EQ(GetPortsDefPortNo("Zyntra"), 0u);
}

// Entity references are not replaced by their text: neither the external entity pointing at the
// file nor the internal one yields a value, so both lookups find nothing.
TEST_F(PortsDefTest, EntitiesAreNotExpanded) {
  Write(dir / "secret.txt", "4321");
  Write(ports, "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY s SYSTEM \"" + (dir / "secret.txt").string() +
                   "\"><!ENTITY n \"99\">]>\n"
                   "<r><Entry AppId=\"X\"><PortNo>&s;</PortNo><AppName>&n;</AppName></Entry></r>");
  char buf[kPortsDefAppNameMax + 1];
  EXPECT_EQ(GetPortsDefPortNo("X"), 0u);
  EXPECT_EQ(GetPortsDefAppName("X", buf), nullptr);
}

TEST_F(PortsDefTest, HostFileAccess) {
  Write(hosts,
        "<Hosts><Entry AppId=\"QVS\"><HostAccess>DirectlyAndMore</HostAccess></Entry>"
        "<Entry AppId=\"Other\"><HostAccess>Router</HostAccess></Entry></Hosts>");
  char buf[kHostInfoAccessMax + 1];
  ASSERT_NE(GetHostInfoAccess("QVS", buf), nullptr);
  // HostAccess is cut to ten characters.
  EXPECT_STREQ(buf, "DirectlyAn");
  ASSERT_NE(GetHostInfoAccess("Other", buf), nullptr);
  EXPECT_STREQ(buf, "Router");
  // The length argument limits the characters kept, here to three.
  EXPECT_TRUE(ReadHostInfoEntry("Other", "HostAccess", buf, 3));
  EXPECT_STREQ(buf, "Rou");
  // The two tables are separate files.
  EXPECT_EQ(GetPortsDefPortNo("QVS"), 0u);
}

// With backslashes between the directory parts, the file is still found and its port read as 42.
TEST_F(PortsDefTest, BackslashesInAPathReadAsSlashes) {
  fs::create_directory(dir / "sub");
  Write(dir / "sub" / "ports.xml", "<r><Entry AppId=\"A\"><PortNo>42</PortNo></Entry></r>");
  SetPortsDefFile((dir.string() + "\\sub\\ports.xml").c_str());
  EXPECT_EQ(GetPortsDefPortNo("A"), 42u);
}

}  // namespace
