/*
 * Tests how the settings layer finds the application data folders and reads the enciphered
 * branding file of key=value properties. SetUp and TearDown reset the cached folders, the cached
 * properties and the log. SetUp also routes every log line into g_propertyLines, so tests can
 * check exactly what was logged. WriteBranding produces files in the layout the reader accepts:
 * zero padding to a 16-byte multiple, enciphered, then one clear byte holding the padding count.
 * Folders and properties are resolved once and kept, so each loop case opens its own TempDir and
 * resets those caches before it resolves again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ccEncryption/cypher.h"
#include "common/Properties.h"
#include "common/Registry.h"
#include "loggfunc/loggfunc.h"
#include "tests/support/fifo_guard.h"
#include "sim/temp_dir.h"

namespace reg = qvn::platform::reg;
using qvn::sim::TempDir;
using qvn::sim::WriteFile;

namespace {

// Every log line emitted during a test, in order; cleared in SetUp and before each case that
// counts lines.
std::vector<std::string> g_propertyLines;
// Log sink: keeps only the line text and ignores the other two arguments.
int CapturePropertyLine(int, uint32_t, const char* line) {
  g_propertyLines.push_back(line);
  return 0;
}

// True only when the path exists and is a directory; a failed stat counts as false.
bool IsDir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes the branding file enciphered with the key (the built-in one by default).
void WriteBranding(const std::string& text, const uint8_t* key = nullptr) {
  // The built-in key is always fetched, but it is used only when key is null.
  uint8_t builtIn[CCypher::kKeyLength];
  CCypher::BuiltInKey(0, builtIn);
  // Zero bytes needed to reach a multiple of 16: a 20-byte text gets 12, a 32-byte text gets 0,
  // because the outer % 16 turns 16 into 0.
  size_t padding = (16 - text.size() % 16) % 16;
  std::string data = text + std::string(padding, '\0');
  CRijndael r;
  r.ExpandKey(key ? key : builtIn, nullptr, 16, 16);
  // Enciphers in place; data is already a whole number of 16-byte blocks.
  r.Encrypt(reinterpret_cast<const uint8_t*>(data.data()), reinterpret_cast<uint8_t*>(&data[0]), data.size());
  // The padding count follows the ciphertext as one byte, so every file written here is 16·n + 1
  // bytes long; a 20-byte text becomes 33.
  data += static_cast<char>(padding);
  WriteFile(kBrandingFileName, data);
}

class SettingsFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvn::testing::ResetAppDirectoriesForTest();
    qvn::testing::ResetPropertiesForTest();
    qvn::log::ResetForTest();
    LogInit("properties-test", 1);
    // The sink is installed after LogInit, so every line from the test is captured.
    LogSetLineSink(&CapturePropertyLine);
    g_propertyLines.clear();
  }
  void TearDown() override {
    qvn::testing::ResetAppDirectoriesForTest();
    qvn::testing::ResetPropertiesForTest();
    qvn::log::ResetForTest();
  }
  TempDir env;
  // Expected per-user shell folder inside this test's environment.
  std::string Shell() const { return env / "home/.local/share"; }
};

TEST_F(SettingsFilesTest, FolderResolution) {
  struct Case {
    const char* setting;   // "AppDataDirectory", or null for none
    const char* branding;  // the branding property, or null for no file
    const char* folder;    // below the shell folder
    // First path component of folder, checked on its own to show that the whole chain of folders
    // is created.
    const char* firstLevel;
  } cases[] = {
      {"Acme\\Tool", nullptr, "Acme/Tool", "Acme"},
      {"Tool", nullptr, "KORL/Quorvane", "KORL"},
      {nullptr, nullptr, "KORL/Quorvane", "KORL"},
      {"Acme\\Tools\\Pagers", nullptr, "Acme/Tools/Pagers", "Acme"},
      {nullptr, "Brand\\Suite", "Brand/Suite", "Brand"},
      {"Acme\\Tool", "Brand\\Suite", "Acme/Tool", "Acme"},
  };
  // A setting with backslashes becomes nested folders; a one-level setting such as "Tool" is not
  // used and the default applies; the branding property applies only when there is no setting.
  for (const auto& c : cases) {
    TempDir local;
    // Both caches are reset so this case resolves from scratch inside its own TempDir.
    qvn::testing::ResetAppDirectoriesForTest();
    qvn::testing::ResetPropertiesForTest();
    if (c.setting) CRegistry(kProductRegistryKey).SetString("AppDataDirectory", c.setting);
    if (c.branding) WriteBranding(std::string(kAppDataDirectoryProperty) + "=" + c.branding + "\n");
    std::string shell = local / "home/.local/share";
    std::string folder = shell + "/" + c.folder;
    EXPECT_EQ(GetAppDataDirectory(), folder) << c.folder;
    EXPECT_TRUE(IsDir(shell + "/" + c.firstLevel));
    EXPECT_EQ(GetLogDirectory(), folder + "/log");
    EXPECT_EQ(GetCertDirectory(), folder + "/cert");
    // Resolving the data folder also creates every one of these subfolders.
    for (const char* sub : {"log", "db", "sites", "sw", "def", "pb", "lang", "trans", "user", "guitmp", "file",
                            "app", "cert"})
      EXPECT_TRUE(IsDir(folder + "/" + sub)) << folder << "/" << sub;
  }
}

TEST_F(SettingsFilesTest, ShellFolderComesFromTheSettingOrTheXdgFolder) {
  // false asks for the per-user folder, true for the common one.
  EXPECT_EQ(GetShellFolder(false), Shell());
  EXPECT_EQ(GetShellFolder(true), env / "root/common");
  // An AppData value under the shell-folders key replaces the XDG default, and the data folder
  // follows it.
  CRegistry(HKEY_CURRENT_USER, kShellFoldersKey).SetString("AppData", (env / "elsewhere").c_str());
  EXPECT_EQ(GetShellFolder(false), env / "elsewhere");
  EXPECT_EQ(GetAppDataDirectory(), env / "elsewhere/KORL/Quorvane");
}

TEST_F(SettingsFilesTest, ResolutionHoldsForTheLifeOfTheProcess) {
  // Resolution is remembered: a later setting changes nothing.
  EXPECT_EQ(GetDefDirectory(), Shell() + "/KORL/Quorvane/def");
  // Written after the first resolution, so it must have no effect.
  CRegistry(kProductRegistryKey).SetString("AppDataDirectory", "Other\\Place");
  EXPECT_EQ(GetAppDataDirectory(), Shell() + "/KORL/Quorvane");
  EXPECT_EQ(GetSwDirectory(), Shell() + "/KORL/Quorvane/sw");
}

// Finding the folders only reads settings: neither store gets a key, not even
// the shell-folders key that was looked in.
TEST_F(SettingsFilesTest, FolderResolutionWritesNoSettings) {
  EXPECT_EQ(GetAppDataDirectory(), Shell() + "/KORL/Quorvane");
  EXPECT_FALSE(reg::KeyExists(HKEY_CURRENT_USER, kShellFoldersKey));
  EXPECT_FALSE(reg::KeyExists(HKEY_LOCAL_MACHINE, kProductRegistryKey));
  // Not even the per-user store's file is created.
  EXPECT_FALSE(qvn::sim::PathExists(reg::FilePath(HKEY_CURRENT_USER)));
}

TEST_F(SettingsFilesTest, BrandingProperties) {
  // First occurrence of a key wins (k stays v). Spaces and the CR around key and value are
  // trimmed. A value stops at the next "=". A line starting with "=" gives the text after it as
  // the key, with an empty value.
  WriteBranding(
      "# x=1\n"
      "k=v\n"
      "k=w\n"
      "  j = 2 \r\n"
      "empty=\n"
      "=lead\n"
      "a=b=c\n"
      "t1=True\n"
      "t2=true\n"
      "t3=1\n"
      "t4=yes\n"
      "t5=on\n");
  struct Case {
    const char* key;
    const char* value;
  } cases[] = {{"k", "v"}, {"j", "2"}, {"empty", ""}, {"lead", ""}, {"a", "b"}, {"# x", ""}, {"missing", ""}};
  for (const auto& c : cases) EXPECT_EQ(GetProperty(c.key), c.value) << c.key;
  struct BoolCase {
    const char* key;
    bool value;
  } bools[] = {{"t1", false}, {"t2", true}, {"t3", true}, {"t4", true}, {"t5", false}, {"missing", false}};
  for (const auto& c : bools) EXPECT_EQ(GetBoolProperty(c.key), c.value) << c.key;
  // A readable file logs nothing.
  EXPECT_TRUE(g_propertyLines.empty());
}

TEST_F(SettingsFilesTest, SplitKeyValueRules) {
  struct Case {
    const char* line;
    const char* key;
    const char* value;
  } cases[] = {{"a=b", "a", "b"}, {" a = b ", "a", "b"}, {"a=b=c", "a", "b"}, {"=x", "x", ""}, {"k=", "k", ""}, {"plain", "plain", ""}};
  for (const auto& c : cases) {
    auto kv = SplitKeyValue(c.line, "=");
    EXPECT_EQ(kv.first, c.key) << c.line;
    EXPECT_EQ(kv.second, c.value) << c.line;
  }
}

TEST_F(SettingsFilesTest, BrandingFailuresLeaveTheMapEmpty) {
  // 32 bytes is not 16·n + 1. Seventeen bytes ending in a count of 16 gets the same length error,
  // and so does an empty file. A malformed key setting is the only line logged in its case.
  struct Case {
    std::string content;
    const char* setting;  // BrandingKey, or null
    std::vector<std::string> logs;
  } cases[] = {
      {std::string(32, 'x'), nullptr,
       {"Encryption Error: Length or blocksize of input is incorrect.",
        "Failed to decrypt branding file, errorcode: -2"}},
      {std::string(16, 'x') + char(16), nullptr,
       {"Encryption Error: Length or blocksize of input is incorrect.",
        "Failed to decrypt branding file, errorcode: -2"}},
      {"", nullptr,
       {"Encryption Error: Length or blocksize of input is incorrect.",
        "Failed to decrypt branding file, errorcode: -2"}},
      {"", "not-a-key", {"Branding key setting is not 32 hexadecimal digits"}},
  };
  for (const auto& c : cases) {
    TempDir local;
    qvn::testing::ResetPropertiesForTest();
    g_propertyLines.clear();
    WriteFile(kBrandingFileName, c.content);
    if (c.setting) CRegistry(kProductRegistryKey).SetString(kBrandingKeyValue, c.setting);
    // The property read triggers the load; every failure leaves no properties.
    EXPECT_EQ(GetProperty("k"), "");
    // Asserted first, so the indexed loop cannot read past the captured lines.
    ASSERT_EQ(g_propertyLines.size(), c.logs.size());
    for (size_t i = 0; i < c.logs.size(); ++i) EXPECT_NE(g_propertyLines[i].find(c.logs[i]), std::string::npos) << g_propertyLines[i];
  }
  g_propertyLines.clear();
  std::string text;
  // A direct read of a missing file fails with a single error line.
  EXPECT_FALSE(ReadBrandingFile("no-such.bx", text));
  ASSERT_EQ(g_propertyLines.size(), 1u);
  EXPECT_NE(g_propertyLines[0].find("ERROR 2"), std::string::npos) << g_propertyLines[0];
  EXPECT_NE(g_propertyLines[0].find("Failed to open branding file"), std::string::npos);
}

TEST_F(SettingsFilesTest, BrandingKeyFromTheSettingIsUsedAndNeverLogged) {
  const uint8_t key[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                           0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
  const char* hex = "A0a1A2a3A4a5A6a7A8a9AAabACadAEaf";
  WriteBranding("k=own\n", key);
  // The key given as 32 hex digits in mixed case.
  CRegistry(kProductRegistryKey).SetString(kBrandingKeyValue, hex);
  EXPECT_EQ(GetProperty("k"), "own");
  // No log line may contain the key's digits.
  for (const auto& l : g_propertyLines) EXPECT_EQ(l.find("a0a1"), std::string::npos);

  // A file made with the built-in key no longer reads with another key set.
  TempDir local;
  // A fresh TempDir and reset, so the file is loaded again under the new key.
  qvn::testing::ResetPropertiesForTest();
  WriteBranding("k=builtin\n");
  CRegistry(kProductRegistryKey).SetString(kBrandingKeyValue, hex);
  // A file enciphered with another key yields no properties.
  EXPECT_EQ(GetProperty("k"), "");
}

// Something other than a regular file in the branding file's place is
// refused at its open, without waiting for a writer that never comes.
TEST_F(SettingsFilesTest, BrandingFifoIsRefusedWithoutBlocking) {
  ASSERT_TRUE(qvn::test::MakeFifo(kBrandingFileName));
  std::string value = "unset";
  // The property read must finish without blocking on the FIFO at this path, and it must leave
  // value empty.
  EXPECT_TRUE(qvn::test::EndsWithoutBlockingOn(env / kBrandingFileName,
                                               [&] { value = GetProperty("k"); }));
  EXPECT_EQ(value, "");
  ASSERT_EQ(g_propertyLines.size(), 1u);
  EXPECT_NE(g_propertyLines[0].find("Failed to open branding file"), std::string::npos) << g_propertyLines[0];
}

// The branding file is small; one past the size limit is refused unread,
// even when it would decipher.
TEST_F(SettingsFilesTest, BrandingFileSizeIsBounded) {
  // The first file is kBrandingFileMaxSize − 15 bytes and is read. The second is
  // kBrandingFileMaxSize + 1 bytes and is refused with one log line.
  struct Case {
    size_t textSize;  // the file is this plus one byte
    const char* value;
    const char* log;
  } cases[] = {
      {static_cast<size_t>(kBrandingFileMaxSize) - 16, "v", nullptr},
      {static_cast<size_t>(kBrandingFileMaxSize), "", "Branding file is larger than 65536 bytes; not read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.textSize);
    TempDir local;
    qvn::testing::ResetPropertiesForTest();
    g_propertyLines.clear();
    // The property comes first, then "#" so the x filler forms one more line; the text is exactly
    // textSize bytes long.
    std::string text = "k=v\n#";
    text += std::string(c.textSize - text.size(), 'x');
    WriteBranding(text);
    EXPECT_EQ(GetProperty("k"), c.value);
    ASSERT_EQ(g_propertyLines.size(), c.log ? 1u : 0u);
    if (c.log) {
      EXPECT_NE(g_propertyLines[0].find(c.log), std::string::npos) << g_propertyLines[0];
    }
  }
}

TEST_F(SettingsFilesTest, NoBrandingFileIsNoFailure) {
  // A missing branding file yields empty properties and no log line.
  EXPECT_EQ(GetProperty(kAppDataDirectoryProperty), "");
  EXPECT_TRUE(g_propertyLines.empty());
}

}  // namespace
