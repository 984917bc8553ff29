// The include check: the tree as it is passes, and on a copy of the tree each
// include that crosses the layers fails the check, which names the file and
// line, while the includes the layers allow still pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "sim/process.h"
#include "sim/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qvn::sim::ChildProcess;
using qvn::sim::ReadFile;
using qvn::sim::TempDir;
using qvn::sim::WriteFile;

struct CheckResult {
  int status = -1;
  std::string output;  // stdout, then stderr
};

CheckResult RunCheck(const std::string& tree, const TempDir& dir) {
  CheckResult result;
  ChildProcess check;
  if (!check.Start("/bin/bash", {QVN_CHECK_LAYERS, tree}, dir / "check.out", dir / "check.err"))
    return result;
  if (!check.WaitExit(120000, &result.status)) check.KillAndReap();
  result.output = ReadFile(dir / "check.out") + ReadFile(dir / "check.err");
  return result;
}

bool IsSource(const fs::path& file) {
  static const char* const kEndings[] = {".h", ".hpp", ".cpp", ".cc", ".c", ".inc"};
  for (const char* ending : kEndings)
    if (file.extension() == ending) return true;
  return false;
}

// The tree's C++ sources, without its build folders, below `to`.
void CopySources(const fs::path& from, const fs::path& to) {
  for (const auto& top : fs::directory_iterator(from)) {
    const std::string name = top.path().filename().string();
    if (!top.is_directory() || name[0] == '.' || name.rfind("build", 0) == 0) continue;
    for (const auto& entry : fs::recursive_directory_iterator(top.path())) {
      if (!entry.is_regular_file() || !IsSource(entry.path())) continue;
      const fs::path target = to / fs::relative(entry.path(), from);
      fs::create_directories(target.parent_path());
      fs::copy_file(entry.path(), target);
    }
  }
}

TEST(LayerCheck, TheTreePasses) {
  TempDir dir;
  const CheckResult result = RunCheck(QVN_SOURCE_DIR, dir);
  EXPECT_EQ(result.status, 0) << result.output;
}

TEST(LayerCheck, EachIncludeAcrossTheLayersFailsOnACopyOfTheTree) {
  TempDir dir;
  const fs::path tree = dir / "tree";
  CopySources(QVN_SOURCE_DIR, tree);
  ASSERT_TRUE(fs::exists(tree / "pager_handler/TRVSerialCommunication.h"));

  struct Case {
    const char* file;     // planted in the copy
    const char* text;     // its content
    const char* message;  // what the check says of it; null: the check passes
  };
  const Case cases[] = {
      // Upward, between the libraries.
      {"zlb_util/planted.cpp", "#include \"ccZlbkit/Service.h\"\n",
       "zlb_util/planted.cpp:1: includes \"ccZlbkit/Service.h\" from ccZlbkit/, which is above "
       "zlb_util/"},
      {"ccSocket/planted.cpp", "#include \"ccZyntraFramework/DeviceAppSupport.h\"\n",
       "ccSocket/planted.cpp:1: includes \"ccZyntraFramework/DeviceAppSupport.h\" from "
       "ccZyntraFramework/, which is above ccSocket/"},
      {"platform/planted.h", "#pragma once\n#include \"loggfunc/loggfunc.h\"\n",
       "platform/planted.h:2: includes \"loggfunc/loggfunc.h\" from loggfunc/"},
      {"common/planted.cpp", "#include \"zml_data/AppStatusData.h\"\n",
       "from zml_data/, which is above common/"},
      {"zml_data/planted.cpp", "#include \"zlb_util/zln_util.h\"\n",
       "from zlb_util/, which is above zml_data/"},
      {"device_shared/planted.cpp", "#include \"pager_handler/TrvBlocks.h\"\n",
       "from pager_handler/, which is above device_shared/"},
      // A link library and its program's application and entry.
      {"pager_handler/planted.cpp", "#include \"pager_handler/app/TRVSerialZyntraApp.h\"\n",
       "from pager_handler/app/, which is above pager_handler/"},
      {"handset_handler/app/planted.cpp", "#include \"handset_handler/main/main.cpp\"\n",
       "from handset_handler/main/, which is above handset_handler/app/"},
      // Folders side by side: the two device links, two libraries of the
      // messaging framework, two programs.
      {"handset_handler/planted.cpp", "#include \"pager_handler/TRVSerialCommunication.h\"\n",
       "from pager_handler/, which stands beside handset_handler/"},
      {"handset_handler/planted.cpp", "#include \"../pager_handler/TrvBlocks.h\"\n",
       "includes \"../pager_handler/TrvBlocks.h\" from pager_handler/, which stands beside "
       "handset_handler/"},
      {"handset_handler/planted.h", "#include <pager_handler/TrvBlocks.h>\n",
       "from pager_handler/, which stands beside handset_handler/"},
      {"nxHostAtt/planted.cpp", "#include \"ccZlbkit/Service.h\"\n",
       "from ccZlbkit/, which stands beside nxHostAtt/"},
      {"queue_threads/planted.cpp", "#include \"device_shared/HexText.h\"\n",
       "from device_shared/, which stands beside queue_threads/"},
      {"pager_handler/app/planted.cpp", "#include \"handset_handler/app/MXKSender.h\"\n",
       "from handset_handler/app/, which stands beside pager_handler/app/"},
      // The harness: simulators below their front ends, nothing outside
      // tests/ from tests/, and the shared test support below the groups.
      {"sim/planted.cpp", "#include \"tools/qvn-perf/perf.h\"\n", "from tools/, which is above sim/"},
      {"sim/planted.cpp", "#include \"tests/support/wait_until.h\"\n",
       "from tests/support/, which is above sim/"},
      {"tools/planted.cpp", "#include \"tests/support/wait_until.h\"\n",
       "from tests/support/, which stands beside tools/"},
      {"bench/planted.cpp", "#include \"tests/pager_cdh/cdh_fakes.h\"\n",
       "from tests/, which is above bench/"},
      {"fuzz/planted.cpp", "#include \"tests/support/log_capture.h\"\n",
       "from tests/support/, which stands beside fuzz/"},
      {"ccZlbkit/planted.cpp", "#include \"sim/qvs.h\"\n", "from sim/, which is above ccZlbkit/"},
      {"tests/support/planted.h", "#include \"tests/pager_cdh/cdh_fakes.h\"\n",
       "from tests/, which is above tests/support/"},
      // A folder the table does not rank, even with an empty file.
      {"newlib/planted.h", "", "newlib/planted.h: is in no folder of the layer table"},
      // Includes the layers allow.
      {"handset_handler/planted.cpp", "#include \"device_shared/HexText.h\"\n", nullptr},
      {"ccZyntraFramework/planted.cpp", "#include \"ccSocket/SocketCommunication.h\"\n", nullptr},
      {"tools/planted.cpp", "#include \"pager_handler/app/TRVSerialZyntraApp.h\"\n", nullptr},
      {"tests/pager_e2e/planted.cpp", "#include \"tests/pager_cdh/cdh_fakes.h\"\n", nullptr},
      {"tests/fault/planted.cpp", "#include \"tests/support/wait_until.h\"\n#include \"sim/qvs.h\"\n",
       nullptr},
      {"pager_handler/planted.cpp", "#include <vector>\n#include \"TrvBlocks.h\"\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.text);
    const fs::path planted = tree / c.file;
    const bool newFolder = !fs::exists(planted.parent_path());
    fs::create_directories(planted.parent_path());
    WriteFile(planted.string(), c.text);
    const CheckResult result = RunCheck(tree.string(), dir);
    if (c.message) {
      EXPECT_EQ(result.status, 1) << result.output;
      EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    } else {
      EXPECT_EQ(result.status, 0) << result.output;
    }
    fs::remove(planted);
    if (newFolder) fs::remove(planted.parent_path());
  }
  // The copy without the planted files passes again.
  EXPECT_EQ(RunCheck(tree.string(), dir).status, 0);

  // A build folder of any name, known by its CMake cache, is not read: the
  // sources generated there are no part of the tree.
  fs::create_directories(tree / "out/unity");
  WriteFile((tree / "out/CMakeCache.txt").string(), "");
  WriteFile((tree / "out/unity/unity_0_cxx.cxx").string(), "#include \"tests/pager_cdh/cdh_fakes.h\"\n");
  const CheckResult generated = RunCheck(tree.string(), dir);
  EXPECT_EQ(generated.status, 0) << generated.output;
}

}  // namespace
