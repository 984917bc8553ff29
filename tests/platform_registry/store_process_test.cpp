// The store between processes: concurrent writers and the change watch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/paths.h"
#include "platform/registry_store.h"
#include "sim/temp_dir.h"

// Passed to posix_spawn so the tool runs with this process's environment.
extern char** environ;

namespace reg = qvn::platform::reg;
using qvn::platform::Event;
using qvn::platform::WaitAny;
using qvn::sim::ReadFile;
using qvn::sim::TempDir;
using qvn::sim::WriteFile;

namespace {

constexpr const char* kSettingsKey = "SOFTWARE\\KORL\\Quorvane\\TRVSerial";

// Runs qvn-reg with the arguments and returns its exit status; its stderr
// goes to `errFile` when one is named.
int RunTool(const std::vector<std::string>& args, const std::string& errFile = "") {
  // QVN_REG_TOOL names the tool's path and also serves as argv[0].
  std::vector<std::string> all = {QVN_REG_TOOL};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // data() gives the non-const char* that posix_spawn wants; the strings in all stay alive until
  // the child is waited for.
  for (auto& a : all) argv.push_back(a.data());
  // posix_spawn needs argv to end with a null pointer.
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 2 is reopened onto errFile, truncated, so each run's file holds only that run's
  // stderr.
  if (!errFile.empty())
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A spawn failure returns -1, as a signal death does, so it can never be read as one of the
  // tool's statuses 0 to 3.
  if (spawned != 0) return -1;
  int status = 0;
  // waitpid is called again while it fails, so an interrupted wait does not lose the child's
  // status.
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A writer process: sets count values named <prefix><i>, and after each write
// checks that the store file as a whole still parses. Exits with the number of
// failed writes plus unparsable files seen.
pid_t StartWriter(const std::string& prefix, int count) {
  // The parent returns the child's pid, or -1 if fork failed, which the caller checks; the child
  // goes on below.
  pid_t pid = fork();
  if (pid != 0) return pid;
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    std::string name = prefix + std::to_string(i);
    if (reg::SetValue(reg::Root::kLocalMachine, kSettingsKey, name, reg::Value::Dword(static_cast<uint32_t>(i))) !=
        reg::Result::kOk)
      ++failures;
    reg::Tree tree;
    // The whole file is parsed after every write, so a half-written file seen while the other
    // writer is saving counts as a failure.
    if (!reg::Parse(ReadFile(reg::FilePath(reg::Root::kLocalMachine)), &tree)) ++failures;
  }
  // _exit leaves without running this process's exit handlers or destructors in the child. The cap
  // keeps the count inside an exit status's 8 bits: without it, 256 failures would wrap to status
  // 0 and read as success.
  _exit(failures > 100 ? 100 : failures);
}

TEST(StoreProcessTest, TwoProcessesWritingAtOnceLoseNothing) {
  TempDir env;
  // The key exists before the fork, so both writers start from the same store.
  ASSERT_EQ(reg::CreateKey(reg::Root::kLocalMachine, kSettingsKey), reg::Result::kOk);
  // Both writers are forked before either is waited for, so their writes overlap.
  pid_t a = StartWriter("First", 500);
  pid_t b = StartWriter("Second", 500);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  int status = 0;
  ASSERT_EQ(waitpid(a, &status, 0), a);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(waitpid(b, &status, 0), b);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::vector<reg::NamedValue> values;
  ASSERT_EQ(reg::ListKey(reg::Root::kLocalMachine, kSettingsKey, nullptr, &values), reg::Result::kOk);
  // 500 values from each writer; a write lost to the other writer's overlapping save would leave
  // fewer than 1000.
  EXPECT_EQ(values.size(), 1000u);
  for (const char* prefix : {"First", "Second"})
    for (int i = 0; i < 500; ++i) {
      reg::Value v;
      // Each value must still hold its own index, so no write put one writer's number under the
      // other's name.
      ASSERT_EQ(reg::QueryValue(reg::Root::kLocalMachine, kSettingsKey, prefix + std::to_string(i), &v), reg::Result::kOk);
      EXPECT_EQ(v.AsDword(), static_cast<uint32_t>(i));
    }
}

class WatchTest : public ::testing::Test {
 protected:
  TempDir env;
  // The Watch sets this event when it sees a change.
  Event signal{false, false};
  // Long enough that a missed wake-up shows as a failure, not a hang.
  static constexpr int kQuiet = 1000;
  // A bound for a signal expected soon after a change.
  static constexpr int kPrompt = 500;
  // A bound for a signal that must come: a hang guard only.
  static constexpr int kHang = 20000;
  // Only one event is passed, so index 0 is signal.
  bool Signalled(int ms) { return WaitAny(std::vector<Event*>{&signal}, ms) == 0; }
};

TEST_F(WatchTest, SignalsChangesUnderTheKeyFromAnotherProcess) {
  ASSERT_EQ(reg::SetValue(reg::Root::kLocalMachine, kSettingsKey, "ComPort", reg::Value::Dword(1)), reg::Result::kOk);
  // The watch is given the key in lower case, so it must match the stored key without regard to
  // case.
  reg::Watch watch(reg::Root::kLocalMachine, "software\\korl\\quorvane\\trvserial", &signal);
  ASSERT_TRUE(watch.Active());
  const std::string key = kSettingsKey;
  struct Step {
    const char* what;
    std::vector<std::string> args;
  } steps[] = {
      {"value of the key changed", {"set", key, "ComPort", "dword", "3"}},
      {"value added under a subkey", {"set", key + "\\Sub\\Deep", "X", "sz", "a"}},
      {"value under a subkey changed", {"set", key + "\\Sub\\Deep", "X", "sz", "b"}},
      {"value deleted", {"delete", key, "ComPort"}},
  };
  for (const auto& s : steps) {
    // Each step runs in another process, so the change reaches the watch only through the store
    // file.
    ASSERT_EQ(RunTool(s.args), 0) << s.what;
    EXPECT_TRUE(Signalled(kPrompt)) << s.what;
  }
}

TEST_F(WatchTest, QuietForOtherKeysEmptyKeysAndUnchangedValues) {
  ASSERT_EQ(reg::SetValue(reg::Root::kLocalMachine, kSettingsKey, "ComPort", reg::Value::Dword(1)), reg::Result::kOk);
  reg::Watch watch(reg::Root::kLocalMachine, kSettingsKey, &signal);
  ASSERT_TRUE(watch.Active());
  // These writes touch a key that only shares a prefix, the parent key, the current-user store,
  // and an empty new subkey, then rewrite ComPort with the value it already has.
  ASSERT_EQ(RunTool({"set", "SOFTWARE\\KORL\\Quorvane\\TRVSerialOther", "ComPort", "dword", "5"}), 0);
  ASSERT_EQ(RunTool({"set", "SOFTWARE\\KORL\\Quorvane", "AppDataDirectory", "sz", "x"}), 0);
  ASSERT_EQ(RunTool({"set", std::string("HKCU\\") + kSettingsKey, "ComPort", "dword", "5"}), 0);
  ASSERT_EQ(reg::CreateKey(reg::Root::kLocalMachine, std::string(kSettingsKey) + "\\Empty"), reg::Result::kOk);
  ASSERT_EQ(RunTool({"set", kSettingsKey, "ComPort", "dword", "1"}), 0);  // same value again
  // One wait covers all five writes, so a signal from any of them fails here.
  EXPECT_FALSE(Signalled(kQuiet));
  // ...and still awake afterwards.
  ASSERT_EQ(RunTool({"set", kSettingsKey, "ComPort", "dword", "2"}), 0);
  EXPECT_TRUE(Signalled(kPrompt));
}

TEST_F(WatchTest, SignalsInProcessWritesAndStopsCleanly) {
  // Held by unique_ptr so the watch can be destroyed partway through.
  auto watch = std::make_unique<reg::Watch>(reg::Root::kLocalMachine, kSettingsKey, &signal);
  ASSERT_TRUE(watch->Active());
  ASSERT_EQ(reg::SetValue(reg::Root::kLocalMachine, kSettingsKey, "New", reg::Value::Dword(1)), reg::Result::kOk);
  EXPECT_TRUE(Signalled(kPrompt));
  watch.reset();
  ASSERT_EQ(reg::SetValue(reg::Root::kLocalMachine, kSettingsKey, "New", reg::Value::Dword(2)), reg::Result::kOk);
  // The write after the watch is destroyed must leave the event unset.
  EXPECT_FALSE(signal.TryTake());
}

// The store as an administrator may arrange it: a link to a file elsewhere,
// a link pointed at another file, the store's folder (or the link target's)
// moved away and copied back from a backup, or replaced by a restored copy.
// Whatever was done, the values it changed are signalled once, and a change
// made afterwards with the tool is signalled as well.
TEST_F(WatchTest, FollowsLinksAndFoldersThatAreReplaced) {
  // The settings file text with ComPort set to the value.
  const auto storeText = [](int comPort) {
    // Eight hex digits come out only for 0 to 9: 2 gives dword:00000002.
    return std::string("REGEDIT4\n\n[") + kSettingsKey + "]\n\"ComPort\"=dword:0000000" +
           std::to_string(comPort) + "\n";
  };
  // A folder moved away and a copy of it put back in its place, as a copy
  // does it: the folder, the file made empty, then its content. The empty
  // file is no change of the values.
  const auto moveAwayAndCopyBack = [&](const std::string& folder, const std::string& file) {
    const std::string text = ReadFile(folder + "/" + file);
    // Renaming the folder away takes the store out from under the watch.
    ASSERT_EQ(rename(folder.c_str(), (folder + ".bak").c_str()), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // The file is first made empty, as a copy tool creates it before filling it.
    WriteFile(folder + "/" + file, "");
    EXPECT_FALSE(Signalled(kQuiet)) << "the store copied back is still empty";
    // The same text is written back, so the values end as they began and no signal is due.
    WriteFile(folder + "/" + file, text);
  };
  struct Case {
    const char* name;
    const char* link;  // what the store links to, "" for no link
    // Done while the watch runs; `store` is the store's path, `root` QVN_ROOT.
    std::function<void(const std::string& store, const std::string& root)> change;
    // True when the change leaves ComPort other than 1, so a signal must come.
    bool valuesChanged;
  };
  // The first two cases change nothing; they show that a watch on a linked store still sees the
  // later tool write.
  const Case cases[] = {
      {"store linked to a file elsewhere", "shared/hklm.reg",
       [](const std::string&, const std::string&) {}, false},
      {"store linked by a relative link", "../shared/hklm.reg",
       [](const std::string&, const std::string&) {}, false},
      {"link pointed at another file",
       "shared/hklm.reg",
       [&](const std::string& store, const std::string& root) {
         WriteFile(root + "/shared/other.reg", storeText(2));
         // The new link is made beside the store and renamed over it, so the store path changes
         // from the old link to the new one in one step.
         ASSERT_EQ(symlink((root + "/shared/other.reg").c_str(), (store + ".new").c_str()), 0);
         ASSERT_EQ(rename((store + ".new").c_str(), store.c_str()), 0);
       },
       true},
      {"plain store replaced by a link to a file elsewhere", "",
       [&](const std::string& store, const std::string& root) {
         ASSERT_TRUE(qvn::platform::MakeDirs(root + "/shared", 0700));
         WriteFile(root + "/shared/hklm.reg", storeText(2));
         // A plain file is replaced by a link in the same way: made beside the store and renamed
         // over it.
         ASSERT_EQ(symlink((root + "/shared/hklm.reg").c_str(), (store + ".new").c_str()), 0);
         ASSERT_EQ(rename((store + ".new").c_str(), store.c_str()), 0);
       },
       true},
      {"store folder moved away and copied back", "",
       [&](const std::string&, const std::string& root) {
         moveAwayAndCopyBack(root + "/registry", "HKEY_LOCAL_MACHINE.reg");
       },
       false},
      {"link target's folder moved away and copied back", "shared/hklm.reg",
       [&](const std::string&, const std::string& root) {
         moveAwayAndCopyBack(root + "/shared", "hklm.reg");
       },
       false},
      {"store folder replaced by a restored copy with other values", "",
       [&](const std::string&, const std::string& root) {
         const std::string folder = root + "/registry";
         // The restored copy, holding ComPort 2, is built beside the live folder; the live folder
         // is then renamed away and the copy renamed into its place.
         ASSERT_EQ(mkdir((folder + ".restored").c_str(), 0700), 0);
         WriteFile(folder + ".restored/HKEY_LOCAL_MACHINE.reg", storeText(2));
         ASSERT_EQ(rename(folder.c_str(), (folder + ".old").c_str()), 0);
         ASSERT_EQ(rename((folder + ".restored").c_str(), folder.c_str()), 0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir local;
    const std::string root = local / "root";
    // FilePath is read after local is made, so store lies under this case's root.
    const std::string store = reg::FilePath(reg::Root::kLocalMachine);
    ASSERT_TRUE(qvn::platform::MakeDirs(root + "/registry", 0700));
    if (*c.link) {
      ASSERT_TRUE(qvn::platform::MakeDirs(root + "/shared", 0700));
      // A link starting with '.' is kept relative; it resolves from the registry folder, so
      // ../shared/hklm.reg reaches root/shared/hklm.reg. Any other link is made absolute under
      // root.
      const std::string link = c.link[0] == '.' ? std::string(c.link) : root + "/" + c.link;
      // The link is made before the first SetValue, so the store is created through it.
      ASSERT_EQ(symlink(link.c_str(), store.c_str()), 0);
    }
    ASSERT_EQ(reg::SetValue(reg::Root::kLocalMachine, kSettingsKey, "ComPort", reg::Value::Dword(1)),
              reg::Result::kOk);
    // Any signal left over from the previous case is taken, so the waits below see only this
    // case's changes.
    signal.TryTake();
    reg::Watch watch(reg::Root::kLocalMachine, kSettingsKey, &signal);
    ASSERT_TRUE(watch.Active());

    // An ASSERT inside the lambda only returns from the lambda; this stops the case when one
    // failed.
    ASSERT_NO_FATAL_FAILURE(c.change(store, root));
    if (c.valuesChanged) {
      EXPECT_TRUE(Signalled(kHang));
    } else {
      EXPECT_FALSE(Signalled(kQuiet)) << "nothing changed the values";
    }
    // After whatever the case did, a tool write must still be signalled and read back, showing
    // that the watch and the store follow the file now in place.
    ASSERT_EQ(RunTool({"set", kSettingsKey, "ComPort", "dword", "7"}), 0);
    EXPECT_TRUE(Signalled(kHang)) << "a change made afterwards";
    reg::Value value;
    ASSERT_EQ(reg::QueryValue(reg::Root::kLocalMachine, kSettingsKey, "ComPort", &value),
              reg::Result::kOk);
    EXPECT_EQ(value.AsDword(), 7u);
  }
}

// While the store's folder is away (moved off for a restore) nothing is
// signalled: its values are not taken as removed. They are compared again
// once it is back.
TEST_F(WatchTest, StoreFolderAwayIsNoChangeUntilItIsBack) {
  ASSERT_EQ(reg::SetValue(reg::Root::kLocalMachine, kSettingsKey, "ComPort", reg::Value::Dword(1)),
            reg::Result::kOk);
  reg::Watch watch(reg::Root::kLocalMachine, kSettingsKey, &signal);
  ASSERT_TRUE(watch.Active());
  // The store's folder, under the TempDir's root.
  const std::string folder = env / "root/registry";
  ASSERT_EQ(rename(folder.c_str(), (folder + ".bak").c_str()), 0);
  // While the folder is away the store cannot be read; its values must not be treated as removed.
  EXPECT_FALSE(Signalled(kQuiet));
  ASSERT_EQ(rename((folder + ".bak").c_str(), folder.c_str()), 0);
  EXPECT_FALSE(Signalled(kQuiet)) << "back with the same values";
  ASSERT_EQ(RunTool({"set", kSettingsKey, "ComPort", "dword", "2"}), 0);
  // The watch is still running after the folder's return and sees the next real change.
  EXPECT_TRUE(Signalled(kHang));
}

TEST(ToolTest, GetSetDeleteAndErrors) {
  TempDir env;
  const std::string key = kSettingsKey;
  struct Case {
    std::vector<std::string> args;
    // The expected status is 0 on success and 1 for a missing key or value. It is 2 for arguments
    // the tool refuses: 4294967296 is 2^32, one past the largest dword; a lone "0" is given where
    // "01,ff" is accepted; qword and frobnicate are not known.
    int status;
  } cases[] = {
      {{"set", key, "ComPort", "dword", "3"}, 0},
      {{"set", key, "Neg", "dword", "-5"}, 0},
      {{"set", key, "Big", "dword", "4294967296"}, 2},
      {{"set", key, "Rack", "sz", "01234"}, 0},
      {{"set", key, "L", "multi_sz", "a", "b"}, 0},
      {{"set", key, "B", "binary", "01,ff"}, 0},
      {{"set", key, "B2", "binary", "0"}, 2},
      {{"set", key, "T", "qword", "1"}, 2},
      {{"get", key, "Missing"}, 1},
      {{"get", "SOFTWARE\\Nowhere", "X"}, 1},
      {{"delete", key, "Missing"}, 1},
      {{"frobnicate", key, "X"}, 2},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // The joined arguments name the failing case.
    EXPECT_EQ(RunTool(c.args), c.status) << joined;
  }
  reg::Value v;
  ASSERT_EQ(reg::QueryValue(reg::Root::kLocalMachine, kSettingsKey, "ComPort", &v), reg::Result::kOk);
  EXPECT_EQ(v, reg::Value::Dword(3));
  ASSERT_EQ(reg::QueryValue(reg::Root::kLocalMachine, kSettingsKey, "Neg", &v), reg::Result::kOk);
  // -5 is kept as a 32-bit two's complement value: 2^32 - 5 = 4294967291 = 0xFFFFFFFB.
  EXPECT_EQ(v, reg::Value::Dword(0xFFFFFFFBu));
  ASSERT_EQ(reg::QueryValue(reg::Root::kLocalMachine, kSettingsKey, "L", &v), reg::Result::kOk);
  EXPECT_EQ(v, reg::Value::MultiString({"a", "b"}));
  ASSERT_EQ(reg::QueryValue(reg::Root::kLocalMachine, kSettingsKey, "B", &v), reg::Result::kOk);
  EXPECT_EQ(v.data, (std::vector<uint8_t>{0x01, 0xff}));
  // Deleting "rack" removes "Rack", because value names match without regard to case.
  EXPECT_EQ(RunTool({"delete", key, "rack"}), 0);
  EXPECT_EQ(reg::QueryValue(reg::Root::kLocalMachine, kSettingsKey, "Rack", &v), reg::Result::kNoValue);
}

// What stands in the store's way is named on stderr with the file and the
// line or the OS error, and the status tells "not found" (1) from "cannot
// read or write" (3); nothing in a damaged store is lost.
TEST(ToolTest, StoreProblemsAreNamedAndToldFromNotFound) {
  const std::string key = kSettingsKey;
  const std::string whole = "REGEDIT4\n\n[" + key + "]\n\"ComPort\"=dword:00000001\n";
  // What is put in place of the store, its lock or its folder before the tool runs.
  enum Setup { kWhole, kDamaged, kStoreIsFolder, kLockIsFolder, kFolderIsFile, kNoStore };
  // In what stderr must contain, {store} stands for the store file and
  // {folder} for its folder.
  struct Case {
    const char* what;
    Setup setup;
    std::vector<std::string> args;
    int status;
    // A fragment that must appear somewhere in the tool's stderr.
    std::string err;
  } cases[] = {
      {"set, damaged store", kDamaged, {"set", key, "ComPort", "dword", "2"}, 3,
       "cannot write " + key + "\\ComPort: {store}: line 5 cannot be read; the file is not "
       "written until it is mended"},
      {"delete, damaged store", kDamaged, {"delete", key, "ComPort"}, 3, "{store}: line 5"},
      {"get of a value read, damaged store", kDamaged, {"get", key, "ComPort"}, 0,
       "warning: {store}: line 5 cannot be read"},
      {"get of a value not read, damaged store", kDamaged, {"get", key, "BaudRate"}, 3,
       key + "\\BaudRate: value not found; {store}: line 5 cannot be read"},
      {"list, damaged store", kDamaged, {"list", key}, 0, "warning: {store}: line 5"},
      {"get, store is a folder", kStoreIsFolder, {"get", key, "ComPort"}, 3,
       "cannot read {store}: Is a directory"},
      {"set, store is a folder", kStoreIsFolder, {"set", key, "ComPort", "dword", "2"}, 3,
       "{store}: Is a directory"},
      {"delete, store is a folder", kStoreIsFolder, {"delete", key, "ComPort"}, 3,
       "cannot read {store}: Is a directory"},
      {"set, lock is a folder", kLockIsFolder, {"set", key, "ComPort", "dword", "2"}, 3,
       "{store}.lock: Is a directory"},
      {"set, store folder is a file", kFolderIsFile, {"set", key, "ComPort", "dword", "2"}, 3,
       "{folder}: Not a directory"},
      {"get, store folder is a file", kFolderIsFile, {"get", key, "ComPort"}, 3,
       "cannot read {store}: Not a directory"},
      {"get of a missing value", kWhole, {"get", key, "BaudRate"}, 1,
       key + "\\BaudRate: value not found in {store}"},
      {"delete of a missing value", kWhole, {"delete", key, "BaudRate"}, 1,
       "value not found in {store}"},
      {"list of a missing key", kWhole, {"list", key + "\\Nowhere"}, 1,
       key + "\\Nowhere: key not found in {store}"},
      {"get without a store", kNoStore, {"get", key, "ComPort"}, 1, "key not found in {store}"},
      {"set of a name the store cannot hold", kWhole, {"set", key, "Com\tPort", "dword", "2"}, 2,
       "invalid key or value name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh TempDir per case, so one case's store or folder never reaches the next.
    TempDir env;
    const std::string store = reg::FilePath(reg::Root::kLocalMachine);
    const std::string folder = env / "root/registry";
    ASSERT_TRUE(qvn::platform::MakeDirs(folder, 0700));
    std::string before;
    switch (c.setup) {
      case kWhole:
        before = whole;
        break;
      case kDamaged:
        before = whole + "\"Bau";  // cut short in a value's name
        break;
      case kStoreIsFolder:
        ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
        break;
      case kLockIsFolder:
        before = whole;
        // The store itself is whole; only the lock path next to it is a folder.
        ASSERT_EQ(mkdir((store + ".lock").c_str(), 0700), 0);
        break;
      case kFolderIsFile:
        // The folder is replaced by an empty file, so any path through it fails with "Not a
        // directory".
        ASSERT_EQ(rmdir(folder.c_str()), 0);
        WriteFile(folder, "");
        break;
      case kNoStore:
        break;
    }
    // Cases that leave before empty write no store and skip the check that it is unchanged.
    if (!before.empty()) WriteFile(store, before);
    std::string expected = c.err;
    // Every occurrence of each token is replaced, {store} first, so "{store}.lock" becomes the
    // store path followed by ".lock".
    for (const auto& [token, path] : {std::pair<std::string, std::string>{"{store}", store},
                                      std::pair<std::string, std::string>{"{folder}", folder}})
      for (size_t at; (at = expected.find(token)) != std::string::npos;)
        expected.replace(at, token.size(), path);
    const std::string errFile = env / "err";
    EXPECT_EQ(RunTool(c.args, errFile), c.status);
    const std::string err = ReadFile(errFile);
    // Matching a fragment lets the tool print more than the expected text.
    EXPECT_NE(err.find(expected), std::string::npos) << "expected: " << expected << "\n" << err;
    if (!before.empty()) {
      // A byte-for-byte match shows that a refused write or a warning left the store exactly as it
      // was.
      EXPECT_EQ(ReadFile(store), before) << "the store was changed";
    }
  }
}

}  // namespace
