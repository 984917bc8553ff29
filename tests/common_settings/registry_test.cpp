/*
 * Tests CRegistry, which is addressed by root and key path, against the file-backed store that the
 * reg namespace exposes directly. Also covers CRegistryWatch, the damaged-settings-file report,
 * and the marker files behind the debug, test and comm modes. The Stored helper reads values
 * through reg::QueryValue, bypassing CRegistry, so each check sees exactly what a CRegistry call
 * left in the store. The registry tests establish that only setters change the store, plus a DWORD
 * read that finds nothing and stores its default. MarkerTest resets the cached marker flags around
 * each test, because the flags are computed once.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/Event.h"
#include "common/Registry.h"
#include "loggfunc/loggfunc.h"
#include "tests/support/fifo_guard.h"
#include "sim/temp_dir.h"

namespace reg = qvn::platform::reg;
using qvn::sim::ReadFile;
using qvn::sim::TempDir;
using qvn::sim::WriteFile;

namespace {

constexpr const char* kKey = "SOFTWARE\\KORL\\Quorvane\\TRVSerial";

class RegistryTest : public ::testing::Test {
 protected:
  TempDir env;
  // Raw read from the store; an absent value comes back with type REG_NONE, as later checks rely
  // on.
  reg::Value Stored(const char* name, RegistryRoot root = HKEY_LOCAL_MACHINE) {
    reg::Value v;
    reg::QueryValue(root, kKey, name, &v);
    return v;
  }
};

TEST_F(RegistryTest, MissingDwordIsCreatedWithItsDefault) {
  CRegistry r(kKey);
  // The missing value is stored with its default, so the next read ignores its different default
  // of 9600.
  EXPECT_EQ(r.GetDword("BaudRate", 19200), 19200);
  EXPECT_EQ(Stored("BaudRate"), reg::Value::Dword(19200));
  EXPECT_EQ(r.GetDword("BaudRate", 9600), 19200);  // now read from the store
  // With no default given, 0 is both returned and stored.
  EXPECT_EQ(r.GetDword("ComPort"), 0);
  EXPECT_EQ(Stored("ComPort"), reg::Value::Dword(0));
}

TEST_F(RegistryTest, ReadsByType) {
  const uint8_t bytes[] = {1, 2, 3};
  // -5 is stored as its uint32 bit pattern and read back as -5, both as a DWORD and as the text
  // "-5".
  reg::SetValue(HKEY_LOCAL_MACHINE, kKey, "Neg", reg::Value::Dword(static_cast<uint32_t>(-5)));
  reg::SetValue(HKEY_LOCAL_MACHINE, kKey, "Rack", reg::Value::String("01234"));
  reg::SetValue(HKEY_LOCAL_MACHINE, kKey, "List", reg::Value::MultiString({"first", "second"}));
  reg::SetValue(HKEY_LOCAL_MACHINE, kKey, "Blob", reg::Value::Binary(bytes, sizeof bytes));
  struct Case {
    const char* name;
    int type;
    std::string text;
    int dword;
  } cases[] = {
      {"Neg", REG_DWORD, "-5", -5},
      {"Rack", REG_SZ, "01234", -1},
      {"List", REG_MULTI_SZ, "first", -1},
      {"Blob", REG_BINARY, "", -1},
  };
  for (const auto& c : cases) {
    CRegistry r(kKey);
    EXPECT_EQ(r.QueryValue(c.name), c.type) << c.name;
    EXPECT_EQ(std::string(r.GetString(c.name)), c.text) << c.name;
    EXPECT_EQ(r.GetDword(c.name, 77), c.dword) << c.name;
  }
  // None of those reads changed a stored value.
  EXPECT_EQ(Stored("Rack"), reg::Value::String("01234"));
  EXPECT_EQ(Stored("Blob"), reg::Value::Binary(bytes, sizeof bytes));
}

// Only a write (or a missing DWORD read with its default) changes the store.
TEST_F(RegistryTest, ReadsCreateNeitherValueNorKey) {
  CRegistry r(kKey);
  uint8_t bytes[4];
  EXPECT_STREQ(r.GetString("PagerNumber"), "");
  EXPECT_EQ(r.QueryValue("PagerNumber"), REG_NONE);
  EXPECT_EQ(r.GetBinary("Blob", bytes, sizeof bytes), 0);
  // Reading a missing value under a missing key creates neither the key nor the store's file.
  EXPECT_FALSE(reg::KeyExists(HKEY_LOCAL_MACHINE, kKey));
  EXPECT_FALSE(qvn::sim::PathExists(reg::FilePath(HKEY_LOCAL_MACHINE)));
  // Once the key exists, reading the missing value still adds nothing; the key lists exactly one
  // value.
  reg::SetValue(HKEY_LOCAL_MACHINE, kKey, "Other", reg::Value::Dword(1));
  EXPECT_STREQ(r.GetString("PagerNumber"), "");
  std::vector<reg::NamedValue> values;
  ASSERT_EQ(reg::ListKey(HKEY_LOCAL_MACHINE, kKey, nullptr, &values), reg::Result::kOk);
  EXPECT_EQ(values.size(), 1u);
}

TEST_F(RegistryTest, LongTextIsCutTerminatedAndNeverReplacedByADefault) {
  struct Case {
    size_t length;
    size_t read;
  } cases[] = {{254, 254}, {255, 255}, {256, 255}, {1000, 255}};
  for (const auto& c : cases) {
    std::string text(c.length, 'x');
    reg::SetValue(HKEY_LOCAL_MACHINE, kKey, "Long", reg::Value::String(text));
    CRegistry r(kKey);
    EXPECT_EQ(r.QueryValue("Long"), REG_SZ) << c.length;
    EXPECT_EQ(strlen(r.GetString("Long")), c.read) << c.length;
    // Text stored under the name is never replaced: GetDword gives -1, not the default 5, and
    // stores nothing.
    EXPECT_EQ(r.GetDword("Long", 5), -1) << c.length;
    EXPECT_EQ(Stored("Long"), reg::Value::String(text)) << c.length;
  }
}

TEST_F(RegistryTest, BinaryCopiesAtMostTheCapacity) {
  std::vector<uint8_t> bytes(300);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  CRegistry r(kKey);
  r.SetBinary("Blob", bytes.data(), static_cast<int>(bytes.size()));
  uint8_t out[400] = {};
  // GetBinary copies min(capacity, stored size) and returns that count; with capacity 4, out[4]
  // stays zero.
  EXPECT_EQ(r.GetBinary("Blob", out, 4), 4);
  EXPECT_EQ(out[3], 3);
  EXPECT_EQ(out[4], 0);
  EXPECT_EQ(r.GetBinary("Blob", out, sizeof out), 300);
  EXPECT_EQ(memcmp(out, bytes.data(), 300), 0);
  // A missing value copies nothing and returns 0.
  EXPECT_EQ(r.GetBinary("Missing", out, sizeof out), 0);
}

TEST_F(RegistryTest, WritesAndDeletes) {
  CRegistry r(kKey);
  r.SetDword("ComPort", 3);
  r.SetString("Task", "secret");
  EXPECT_EQ(Stored("ComPort"), reg::Value::Dword(3));
  EXPECT_EQ(Stored("Task"), reg::Value::String("secret"));
  // DeleteValue returns 0 whenever the key opens, even when the value is already gone.
  EXPECT_EQ(r.DeleteValue("Task"), 0);
  EXPECT_EQ(r.DeleteValue("Task"), 0);  // already gone: the key opened
  EXPECT_EQ(Stored("Task").type, REG_NONE);
  CRegistry none("SOFTWARE\\Nowhere");
  // A missing key gives 2, and the delete does not create the key.
  EXPECT_EQ(none.DeleteValue("X"), 2);
  EXPECT_FALSE(reg::KeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nowhere"));

  // The same path under HKEY_CURRENT_USER is a separate store from HKEY_LOCAL_MACHINE.
  CRegistry user(HKEY_CURRENT_USER, kKey);
  user.SetDword("ComPort", 9);
  EXPECT_EQ(Stored("ComPort", HKEY_CURRENT_USER), reg::Value::Dword(9));
  EXPECT_EQ(Stored("ComPort"), reg::Value::Dword(3));
}

TEST_F(RegistryTest, UnwritableStoreReadsAndFailsSilently) {
  CRegistry r(kKey);
  r.SetDword("ComPort", 4);
  std::string lock = reg::FilePath(HKEY_LOCAL_MACHINE) + ".lock";
  // The earlier SetDword left a lock file; it is replaced by a directory of the same name.
  ASSERT_EQ(remove(lock.c_str()), 0);
  ASSERT_EQ(mkdir(lock.c_str(), 0700), 0);  // no write can take the lock
  // Reads still work without the lock.
  EXPECT_EQ(r.GetDword("ComPort", 1), 4);
  // The default is returned but cannot be stored, as the check below shows.
  EXPECT_EQ(r.GetDword("BaudRate", 19200), 19200);
  // A failing write neither throws nor returns anything.
  r.SetString("Task", "x");
  // A delete that cannot write returns 5 and leaves the value in place.
  EXPECT_EQ(r.DeleteValue("ComPort"), 5);
  EXPECT_EQ(Stored("BaudRate").type, REG_NONE);
  EXPECT_EQ(Stored("Task").type, REG_NONE);
  EXPECT_EQ(Stored("ComPort"), reg::Value::Dword(4));
}

TEST_F(RegistryTest, WatchSignalsTheEventForChangesBelowTheKey) {
  vlCommonClasses::CEvent settings(false, false);
  CRegistry(kKey).SetDword("ComPort", 1);
  // The event is auto-reset and starts unsignalled; the watch must be active before anything
  // changes.
  CRegistryWatch watch(HKEY_LOCAL_MACHINE, kKey, settings);
  ASSERT_TRUE(watch.IsActive());
  // The change is made in a subkey, not in the watched key itself.
  CRegistry("SOFTWARE\\KORL\\Quorvane\\TRVSerial\\Sub").SetDword("X", 1);
  EXPECT_TRUE(settings.Wait(500));
}

// Lines captured only while ReportDamagedSettingsFiles runs.
std::vector<std::string> g_logged;
int CaptureRegistryLine(int, uint32_t, const char* line) {
  g_logged.push_back(line);
  return 0;
}

// A settings file with a line that cannot be read is named with that line,
// once per file; a sound one is not mentioned.
TEST_F(RegistryTest, DamagedSettingsFileIsReportedWithItsFirstBadLine) {
  // The per-user file is sound, so only the machine file may be reported.
  ASSERT_EQ(reg::SetValue(HKEY_CURRENT_USER, kKey, "Fine", reg::Value::Dword(1)), reg::Result::kOk);
  ASSERT_EQ(reg::SetValue(HKEY_LOCAL_MACHINE, kKey, "ComPort", reg::Value::Dword(3)), reg::Result::kOk);
  const std::string hklm = reg::FilePath(HKEY_LOCAL_MACHINE);
  std::string text = ReadFile(hklm);
  // The file now ends inside the quoted value name.
  text.resize(text.find("Port\""));  // cut in the middle of the name
  WriteFile(hklm, text);
  const int cutLine = 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  // The log is started just for the report and reset straight after, so the reads below log
  // nothing into g_logged.
  qvn::log::ResetForTest();
  LogInit("registry-test", 1);
  LogSetLineSink(&CaptureRegistryLine);
  g_logged.clear();
  ReportDamagedSettingsFiles();
  qvn::log::ResetForTest();
  ASSERT_EQ(g_logged.size(), 1u);
  EXPECT_NE(g_logged[0].find("ERROR 2"), std::string::npos) << g_logged[0];
  EXPECT_NE(g_logged[0].find("Settings file " + hklm + ": line " + std::to_string(cutLine) + " cannot be read"), std::string::npos)
      << g_logged[0];
  // The damaged file reads without the cut value, and the default of 5 is not stored, so a second
  // default of 6 comes back too.
  EXPECT_EQ(CRegistry(kKey).GetDword("ComPort", 5), 5) << "read without the cut line";
  EXPECT_EQ(CRegistry(kKey).GetDword("ComPort", 6), 6) << "and never written";
}

// ------------------------------------------------------------------ markers

class MarkerTest : public ::testing::Test {
 protected:
  void SetUp() override { qvn::testing::ResetMarkerFilesForTest(); }
  void TearDown() override { qvn::testing::ResetMarkerFilesForTest(); }
  TempDir env;
  // Creates an empty marker file under root in this test's environment.
  void Touch(const char* name) {
    mkdir((env / "root").c_str(), 0755);
    WriteFile(env / (std::string("root/") + name), "");
  }
};

TEST_F(MarkerTest, FlagsFollowTheFiles) {
  struct Case {
    std::vector<const char*> files;
    bool debug, test, comm;
  } cases[] = {
      {{}, false, false, false},
      {{"qvndebug.dev"}, true, false, false},
      {{"qvntest.dev"}, false, true, false},
      {{"qvncomm.dev"}, false, false, true},
      {{"qvncom.dev"}, false, false, true},
      {{"qvncomm.dev", "qvncom.dev", "qvndebug.dev"}, true, false, true},
  };
  for (const auto& c : cases) {
    TempDir local;
    mkdir((local / "root").c_str(), 0755);
    for (const char* f : c.files) WriteFile(local / (std::string("root/") + f), "");
    // Reset after the files exist, so the next flag read looks at them.
    qvn::testing::ResetMarkerFilesForTest();
    EXPECT_EQ(IsDebugMode(), c.debug) << c.files.size();
    EXPECT_EQ(IsTestMode(), c.test) << c.files.size();
    EXPECT_EQ(IsCommMode(), c.comm) << c.files.size();
  }
}

// A marker counts by its existence alone: a FIFO under its name switches the
// mode and is never opened, so it cannot hold the start-up.
TEST_F(MarkerTest, FifoMarkerCountsWithoutBeingOpened) {
  mkdir((env / "root").c_str(), 0755);
  const std::string fifo = env / "root/qvndebug.dev";
  ASSERT_TRUE(qvn::test::MakeFifo(fifo));
  bool debug = false;
  // The flag read must finish without opening the FIFO, and the FIFO alone turns debug mode on.
  EXPECT_TRUE(qvn::test::EndsWithoutBlockingOn(fifo, [&] { debug = IsDebugMode(); }));
  EXPECT_TRUE(debug);
  EXPECT_FALSE(IsTestMode());
}

TEST_F(MarkerTest, FilesAreReadOnceForTheLifeOfTheProcess) {
  EXPECT_FALSE(IsDebugMode());
  // Files made after the first read change none of the flags.
  Touch("qvndebug.dev");
  Touch("qvncomm.dev");
  EXPECT_FALSE(IsDebugMode());
  EXPECT_FALSE(IsCommMode());
}

}  // namespace
