/*
 * Checks the registry-style store within one process. It covers where FilePath places each root's
 * file, and that every value type survives a write and a reparse of the REGEDIT4 text. It covers
 * names matched without case that keep the case first written, the results for missing keys and
 * values and for bad names, direct listing, and private file modes with no leftovers. It also
 * covers hand-edited and malformed files, writes through a link, a FIFO or a blocked lock in the
 * store's place, and reads that notice a file rewritten behind them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <dirent.h>

#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/registry_store.h"
#include "tests/support/fifo_guard.h"
#include "sim/temp_dir.h"

namespace reg = qvn::platform::reg;
using qvn::sim::ReadFile;
using qvn::sim::TempDir;
using qvn::sim::WriteFile;

namespace {

constexpr const char* kKey = "SOFTWARE\\KORL\\Quorvane\\TRVSerial";

class StoreTest : public ::testing::Test {
 protected:
  TempDir env;
  std::string HklmFile() const { return reg::FilePath(reg::Root::kLocalMachine); }
};

TEST_F(StoreTest, FilesLiveWhereTheRootsBelong) {
  // The local-machine store lies under root/registry and the current-user store under
  // home/.config/quorvane, both inside the TempDir.
  EXPECT_EQ(reg::FilePath(reg::Root::kLocalMachine), env / "root/registry/HKEY_LOCAL_MACHINE.reg");
  EXPECT_EQ(reg::FilePath(reg::Root::kCurrentUser),
            env / "home/.config/quorvane/HKEY_CURRENT_USER.reg");
}

TEST_F(StoreTest, EveryTypeRoundTripsThroughTheFile) {
  // Covers the lowest byte, 0x7f and the highest byte.
  const uint8_t bytes[] = {0x00, 0x7f, 0xff};
  struct Case {
    const char* name;
    reg::Value value;
  } cases[] = {
      {"ComPort", reg::Value::Dword(3)},
      {"Negative", reg::Value::Dword(0xFFFFFFFBu)},
      {"Task", reg::Value::String("p\"a\\ss word")},
      {"Empty", reg::Value::String("")},
      {"Lines", reg::Value::String("one\ntwo\r\tthree")},  // control bytes go as hex(1)
      {"List", reg::Value::MultiString({"a", "bc"})},
      {"Blob", reg::Value::Binary(bytes, sizeof bytes)},
      {"NoBytes", reg::Value::Binary(nullptr, 0)},
      {"", reg::Value::String("default value")},
      {"odd \"name\\", reg::Value::Dword(1)},
  };
  // Each SetValue rewrites the file. The cases include an empty name, which is written as @, and
  // names and strings holding quotes, backslashes and control bytes.
  for (const auto& c : cases) ASSERT_EQ(reg::SetValue(reg::Root::kLocalMachine, kKey, c.name, c.value), reg::Result::kOk) << c.name;

  reg::Tree tree;
  int bad = -1;
  // On failure, bad receives the line the parser stopped at.
  ASSERT_TRUE(reg::Parse(ReadFile(HklmFile()), &tree, &bad)) << "line " << bad;
  for (const auto& c : cases) {
    reg::Value got;
    ASSERT_EQ(reg::QueryValue(reg::Root::kLocalMachine, kKey, c.name, &got), reg::Result::kOk) << c.name;
    EXPECT_EQ(got, c.value) << c.name;
  }
  std::string text = ReadFile(HklmFile());
  // rfind with position 0 tests for a prefix: the text must begin with the REGEDIT4 header.
  EXPECT_EQ(text.rfind("REGEDIT4\n", 0), 0u);
  EXPECT_NE(text.find("[SOFTWARE\\KORL\\Quorvane\\TRVSerial]\n"), std::string::npos);
  EXPECT_NE(text.find("\"ComPort\"=dword:00000003\n"), std::string::npos);
  // Inside a quoted string, a quote and a backslash are each escaped with a backslash.
  EXPECT_NE(text.find("\"Task\"=\"p\\\"a\\\\ss word\"\n"), std::string::npos);
  // A multi-string is written as hex(7): each string's bytes followed by 00, then one more 00
  // ending the list. "a" gives 61,00, "bc" gives 62,63,00, and the final 00 closes it.
  EXPECT_NE(text.find("\"List\"=hex(7):61,00,62,63,00,00\n"), std::string::npos);
  EXPECT_NE(text.find("\"Blob\"=hex:00,7f,ff\n"), std::string::npos);
  EXPECT_NE(text.find("@=\"default value\"\n"), std::string::npos);
}

TEST_F(StoreTest, NamesMatchWithoutCaseAndKeepTheirFirstCase) {
  ASSERT_EQ(reg::SetValue(reg::Root::kLocalMachine, kKey, "ComPort", reg::Value::Dword(1)), reg::Result::kOk);
  // The key and the value name are given in other cases and must reach the same value.
  ASSERT_EQ(reg::SetValue(reg::Root::kLocalMachine, "software\\korl\\QUORVANE\\trvserial", "COMPORT",
                          reg::Value::Dword(2)),
            reg::Result::kOk);
  reg::Value v;
  // Leading, doubled and trailing backslashes in a key path are ignored.
  ASSERT_EQ(reg::QueryValue(reg::Root::kLocalMachine, "\\Software\\\\Korl\\Quorvane\\TRVSerial\\", "comport", &v),
            reg::Result::kOk);
  EXPECT_EQ(v.AsDword(), 2u);
  std::string text = ReadFile(HklmFile());
  EXPECT_NE(text.find("[SOFTWARE\\KORL\\Quorvane\\TRVSerial]"), std::string::npos);
  EXPECT_NE(text.find("\"ComPort\"=dword:00000002"), std::string::npos);
  // The name keeps the case it was first written with; the second write changed only the data, to
  // 2.
  EXPECT_EQ(text.find("COMPORT"), std::string::npos);
}

TEST_F(StoreTest, ResultsForMissingKeysValuesAndBadNames) {
  reg::Value v;
  // kNoKey is returned while the key is absent, and kNoValue once the key exists but the value
  // does not.
  EXPECT_EQ(reg::QueryValue(reg::Root::kLocalMachine, kKey, "X", &v), reg::Result::kNoKey);
  EXPECT_EQ(reg::DeleteValue(reg::Root::kLocalMachine, kKey, "X"), reg::Result::kNoKey);
  ASSERT_EQ(reg::CreateKey(reg::Root::kLocalMachine, kKey), reg::Result::kOk);
  EXPECT_TRUE(reg::KeyExists(reg::Root::kLocalMachine, "SOFTWARE\\KORL"));  // parents too
  EXPECT_EQ(reg::QueryValue(reg::Root::kLocalMachine, kKey, "X", &v), reg::Result::kNoValue);
  EXPECT_EQ(reg::DeleteValue(reg::Root::kLocalMachine, kKey, "X"), reg::Result::kNoValue);
  ASSERT_EQ(reg::SetValue(reg::Root::kLocalMachine, kKey, "X", reg::Value::Dword(1)), reg::Result::kOk);
  // Deleting "x" removes "X".
  EXPECT_EQ(reg::DeleteValue(reg::Root::kLocalMachine, kKey, "x"), reg::Result::kOk);
  EXPECT_EQ(reg::QueryValue(reg::Root::kLocalMachine, kKey, "X", &v), reg::Result::kNoValue);

  // Refused key paths: an empty path, one made only of separators, one with brackets, which mark a
  // section line in the file, and one with a newline.
  for (const char* badKey : {"", "\\\\", "A\\[B]", "A\nB"})
    EXPECT_EQ(reg::SetValue(reg::Root::kLocalMachine, badKey, "N", reg::Value::Dword(1)), reg::Result::kBadName)
        << badKey;
  EXPECT_EQ(reg::SetValue(reg::Root::kLocalMachine, kKey, "a\nb", reg::Value::Dword(1)), reg::Result::kBadName);
}

TEST_F(StoreTest, ListGivesDirectSubkeysAndValues) {
  reg::SetValue(reg::Root::kLocalMachine, std::string(kKey) + "\\Sub\\Deeper", "D", reg::Value::Dword(1));
  reg::CreateKey(reg::Root::kLocalMachine, std::string(kKey) + "\\Other");
  reg::SetValue(reg::Root::kLocalMachine, kKey, "B", reg::Value::Dword(2));
  reg::SetValue(reg::Root::kLocalMachine, kKey, "a", reg::Value::String("x"));
  std::vector<std::string> subkeys;
  std::vector<reg::NamedValue> values;
  ASSERT_EQ(reg::ListKey(reg::Root::kLocalMachine, kKey, &subkeys, &values), reg::Result::kOk);
  // Only direct subkeys are listed, in sorted order; Deeper sits under Sub and is not listed.
  EXPECT_EQ(subkeys, (std::vector<std::string>{"Other", "Sub"}));
  ASSERT_EQ(values.size(), 2u);
  // Values are ordered without regard to case: "a" comes before "B", although 'B' sorts before 'a'
  // in ASCII.
  EXPECT_EQ(values[0].name, "a");
  EXPECT_EQ(values[1].name, "B");
}

TEST_F(StoreTest, WritesAreModeSixHundredAndLeaveNoTemporaryFile) {
  reg::SetValue(reg::Root::kLocalMachine, kKey, "Task", reg::Value::String("secret"));
  // Both roots are written so that both files and folders exist for the checks.
  reg::SetValue(reg::Root::kCurrentUser, kKey, "Task", reg::Value::String("secret"));
  for (auto root : {reg::Root::kLocalMachine, reg::Root::kCurrentUser}) {
    std::string path = reg::FilePath(root);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    std::string dir = path.substr(0, path.rfind('/'));
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // The folder must give no permission to group or others.
    EXPECT_EQ(st.st_mode & 0077, 0u) << dir;
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    // Only .reg and .lock files may remain, so a temporary file left by the write would fail here.
    for (const auto& n : names) EXPECT_TRUE(n.size() > 4 && (n.substr(n.size() - 4) == ".reg" || n.substr(n.size() - 5) == ".lock")) << n;
  }
  // A store made world-readable by hand is private again after the next write.
  chmod(HklmFile().c_str(), 0644);
  reg::SetValue(reg::Root::kLocalMachine, kKey, "Task", reg::Value::String("other"));
  struct stat st {};
  ASSERT_EQ(stat(HklmFile().c_str(), &st), 0);
  // The write brings a hand-widened mode back to 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, HandEditedFileIsReadIncludingContinuedHexLines) {
  ASSERT_TRUE(qvn::platform::MakeDirs(env / "root/registry", 0700));
  // A hand-made file with a version 5 header, CRLF line ends, a ';' comment line, a dword without
  // leading zeros, and a hex list continued on the next line by a trailing backslash.
  WriteFile(HklmFile(),
            "Windows Registry Editor Version 5.00\r\n"
            "\r\n"
            "; the pager settings\r\n"
            "[SOFTWARE\\KORL\\Quorvane\\TRVSerial]\r\n"
            "\"ComPort\"=dword:3\r\n"
            "\"Blob\"=hex:01,02,\\\r\n"
            "  03,04\r\n");
  reg::Tree tree;
  EXPECT_TRUE(reg::Parse(ReadFile(HklmFile()), &tree));
  reg::Value v;
  ASSERT_EQ(reg::QueryValue(reg::Root::kLocalMachine, kKey, "ComPort", &v), reg::Result::kOk);
  EXPECT_EQ(v.AsDword(), 3u);
  ASSERT_EQ(reg::QueryValue(reg::Root::kLocalMachine, kKey, "Blob", &v), reg::Result::kOk);
  // The bytes 01,02 and the continued 03,04 join into one four-byte value.
  EXPECT_EQ(v.data, (std::vector<uint8_t>{1, 2, 3, 4}));
  // Parents of a section's key exist although they have no section of their own.
  EXPECT_TRUE(reg::KeyExists(reg::Root::kLocalMachine, "SOFTWARE\\KORL"));
}

TEST_F(StoreTest, MalformedLinesAreReportedAndTheFileIsNeverRewrittenWithoutThem) {
  const char* bad[] = {
      "\"Orphan\"=dword:1\n",                            // value before any key
      "[A]\n\"N\"=dword:123456789\n",                   // nine digits
      "[A]\n\"N\"=hex:0g\n",                            // not hex
      "[A]\n\"N\"=hex:01,\n",                           // dangling comma
      "[A]\n\"N=dword:1\n",                             // open quote
      "[A]\n\"N\"=\"x\" tail\n",                        // text after the value
      "[A\n",                                           // open section
      "[A]\nN=dword:1\n",                               // unquoted name
  };
  for (const char* text : bad) {
    reg::Tree tree;
    int line = 0;
    EXPECT_FALSE(reg::Parse(text, &tree, &line)) << text;
    // Each text has one defect; the parser must reject it and report the line number where it
    // lies.
    EXPECT_GT(line, 0) << text;
  }

  // Reads still answer from the good lines; a write is refused so the line the
  // store could not read is not lost.
  ASSERT_TRUE(qvn::platform::MakeDirs(env / "root/registry", 0700));
  std::string original = "REGEDIT4\n\n[A]\n\"Good\"=dword:00000007\n\"Bad\"=hex:zz\n";
  WriteFile(HklmFile(), original);
  reg::Value v;
  ASSERT_EQ(reg::QueryValue(reg::Root::kLocalMachine, "A", "Good", &v), reg::Result::kOk);
  EXPECT_EQ(v.AsDword(), 7u);
  // The write is refused and the file is left byte for byte as it was, so the unreadable line
  // survives.
  EXPECT_EQ(reg::SetValue(reg::Root::kLocalMachine, "A", "New", reg::Value::Dword(1)), reg::Result::kWriteFailed);
  EXPECT_EQ(ReadFile(HklmFile()), original);
  EXPECT_EQ(reg::FirstBadLine(reg::Root::kLocalMachine), 5);
  // A store cut short in the middle of a value name.
  WriteFile(HklmFile(), "REGEDIT4\n\n[A]\n\"Good\"=dword:00000007\n\"Com");
  EXPECT_EQ(reg::FirstBadLine(reg::Root::kLocalMachine), 5);
  WriteFile(HklmFile(), "REGEDIT4\n\n[A]\n\"Good\"=dword:00000007\n");
  // 0 is returned both for a whole file and for a store that does not exist.
  EXPECT_EQ(reg::FirstBadLine(reg::Root::kLocalMachine), 0);
  EXPECT_EQ(reg::FirstBadLine(reg::Root::kCurrentUser), 0) << "no store at all";
}

// A store that is a link is written through it: the link stays, its target
// gets the change with mode 0600, and no temporary file is left beside it.
TEST_F(StoreTest, LinkedStoreIsWrittenThroughTheLink) {
  struct Case {
    const char* name;
    bool relative;
    bool targetExists;
  } cases[] = {
      {"absolute link", false, true},
      {"relative link", true, true},
      {"link to a file not made yet", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir local;
    ASSERT_TRUE(qvn::platform::MakeDirs(local / "root/registry", 0700));
    ASSERT_TRUE(qvn::platform::MakeDirs(local / "shared", 0700));
    const std::string target = local / "shared/hklm.reg";
    if (c.targetExists) WriteFile(target, "REGEDIT4\n\n[A]\n\"Old\"=dword:00000001\n");
    // A relative link resolves from root/registry: two levels up reaches local, then
    // shared/hklm.reg.
    const std::string link = c.relative ? "../../shared/hklm.reg" : target;
    ASSERT_EQ(symlink(link.c_str(), HklmFile().c_str()), 0);

    ASSERT_EQ(reg::SetValue(reg::Root::kLocalMachine, "A", "New", reg::Value::Dword(2)), reg::Result::kOk);
    struct stat st {};
    // lstat looks at the link itself, while stat follows it to the target.
    ASSERT_EQ(lstat(HklmFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    reg::Tree tree;
    ASSERT_TRUE(reg::Parse(ReadFile(target), &tree));
    // The tree's maps are looked up by lower-case names, "a" and "new", although "A" and "New"
    // were written.
    EXPECT_EQ(tree.keys.at("a").values.count("new"), 1u);
    EXPECT_EQ(tree.keys.at("a").values.count("old"), c.targetExists ? 1u : 0u);
    DIR* d = opendir((local / "shared").c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    // Only the target remains in its folder, so no temporary file was left beside it.
    EXPECT_EQ(names, std::vector<std::string>{"hklm.reg"});
  }
}

// A FIFO where the store belongs neither blocks a reader nor is replaced by
// a writer: it reads as a store that cannot be read.
TEST_F(StoreTest, FifoInTheStoresPlaceNeverBlocks) {
  ASSERT_TRUE(qvn::platform::MakeDirs(env / "root/registry", 0700));
  ASSERT_TRUE(qvn::test::MakeFifo(HklmFile()));
  reg::Result read = reg::Result::kOk, write = reg::Result::kOk;
  // Opening a FIFO for reading without O_NONBLOCK blocks until a writer opens it; both calls run
  // inside this helper on the FIFO's path.
  EXPECT_TRUE(qvn::test::EndsWithoutBlockingOn(HklmFile(), [&] {
    read = reg::QueryValue(reg::Root::kLocalMachine, kKey, "ComPort", nullptr);
    write = reg::SetValue(reg::Root::kLocalMachine, kKey, "ComPort", reg::Value::Dword(1));
  }));
  // The FIFO reads as a store that cannot be read, so the key counts as missing.
  EXPECT_EQ(read, reg::Result::kNoKey);
  EXPECT_EQ(write, reg::Result::kWriteFailed);
  EXPECT_EQ(reg::ReadProblem(reg::Root::kLocalMachine), "not a regular file");
  struct stat st {};
  ASSERT_EQ(lstat(HklmFile().c_str(), &st), 0);
  // The FIFO is still in place: the refused write did not replace it.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(StoreTest, StoreThatCannotBeWrittenStillAnswersReads) {
  ASSERT_EQ(reg::SetValue(reg::Root::kLocalMachine, kKey, "ComPort", reg::Value::Dword(4)), reg::Result::kOk);
  // A folder where the lock file belongs: no write can take the lock, even as root.
  std::string lock = HklmFile() + ".lock";
  // The earlier write left a lock file, which is removed here so that a folder can take its place.
  ASSERT_EQ(remove(lock.c_str()), 0);
  ASSERT_EQ(mkdir(lock.c_str(), 0700), 0);
  std::string problem;
  EXPECT_EQ(reg::SetValue(reg::Root::kLocalMachine, kKey, "ComPort", reg::Value::Dword(5), &problem),
            reg::Result::kWriteFailed);
  // The problem names the lock path together with the OS error text.
  EXPECT_EQ(problem, lock + ": Is a directory");
  EXPECT_EQ(reg::CreateKey(reg::Root::kLocalMachine, "New"), reg::Result::kWriteFailed);
  reg::Value v;
  ASSERT_EQ(reg::QueryValue(reg::Root::kLocalMachine, kKey, "ComPort", &v), reg::Result::kOk);
  // Reads still return the last value written.
  EXPECT_EQ(v.AsDword(), 4u);
}

TEST_F(StoreTest, ReaderSeesChangesMadeBehindItsCache) {
  reg::SetValue(reg::Root::kLocalMachine, kKey, "N", reg::Value::Dword(1));
  reg::Value v;
  ASSERT_EQ(reg::QueryValue(reg::Root::kLocalMachine, kKey, "N", &v), reg::Result::kOk);
  // Same size, rewritten in place by someone else.
  std::string text = ReadFile(HklmFile());
  size_t at = text.find("dword:00000001");
  ASSERT_NE(at, std::string::npos);
  // 14 is the length of "dword:00000001", so the file keeps its size and only its content changes.
  text.replace(at, 14, "dword:00000009");
  WriteFile(HklmFile(), text);
  ASSERT_EQ(reg::QueryValue(reg::Root::kLocalMachine, kKey, "N", &v), reg::Result::kOk);
  EXPECT_EQ(v.AsDword(), 9u);
}

}  // namespace
