// The include check: the tree as it is passes, and on a copy of the tree each
// include that its file's CMake target does not link fails the check, which
// names the file and line, while the includes the targets' links allow still
// pass; an edge added in a copy's CMake file lets its include pass.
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
  static const char* const kEndings[] = {".h",   ".hpp", ".hxx", ".cpp", ".cc",
                                         ".c",   ".inc", ".inl", ".tpp", ".cmake"};
  for (const char* ending : kEndings)
    if (file.extension() == ending) return true;
  return file.filename() == "CMakeLists.txt";
}

// The tree's C++ sources and CMake files, without its build folders, below `to`.
void CopySources(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  fs::copy_file(from / "CMakeLists.txt", to / "CMakeLists.txt");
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

TEST(LayerCheck, EachIncludeItsTargetDoesNotLinkFailsOnACopyOfTheTree) {
  TempDir dir;
  const fs::path tree = dir / "tree";
  CopySources(QVN_SOURCE_DIR, tree);
  ASSERT_TRUE(fs::exists(tree / "pager_handler/TRVSerialCommunication.h"));
  ASSERT_TRUE(fs::exists(tree / "pager_handler/CMakeLists.txt"));

  struct Case {
    const char* file;     // planted in the copy
    const char* text;     // its content
    const char* message;  // what the check says of it; null: the check passes
  };
  // Every file is planted at once and the check runs once: each message names
  // its planted file and line, and a file the check passes is not named.
  const Case cases[] = {
      // Upward, between the libraries.
      {"zlb_util/planted_up.cpp", "#include \"ccZlbkit/Service.h\"\n",
       "zlb_util/planted_up.cpp:1: includes \"ccZlbkit/Service.h\" of qvn_ccZlbkit, which "
       "qvn_zlb_util does not link"},
      {"ccSocket/planted_up.cpp", "#include \"ccZyntraFramework/ZFWServiceHandlerTemplate.h\"\n",
       "ccSocket/planted_up.cpp:1: includes \"ccZyntraFramework/ZFWServiceHandlerTemplate.h\" of "
       "qvn_framework, which qvn_ccSocket does not link"},
      {"platform/planted_up.h", "#pragma once\n#include \"loggfunc/loggfunc.h\"\n",
       "platform/planted_up.h:2: includes \"loggfunc/loggfunc.h\" of qvn_loggfunc, which "
       "qvn_platform does not link"},
      {"common/planted_up.cpp", "#include \"zml_data/AppStatusData.h\"\n",
       "of qvn_zml_data, which qvn_common does not link"},
      {"zml_data/planted_up.cpp", "#include \"zlb_util/zln_util.h\"\n",
       "of qvn_zlb_util, which qvn_zml_data does not link"},
      {"device_shared/planted_up.cpp", "#include \"pager_handler/TrvBlocks.h\"\n",
       "of qvn_pager_link, which qvn_device_shared does not link"},
      // The messaging branch and the device branch meet only in the
      // programs' applications.
      {"ccZyntraFramework/planted_dev.cpp", "#include \"pager_handler/DH.h\"\n",
       "ccZyntraFramework/planted_dev.cpp:1: includes \"pager_handler/DH.h\" of qvn_pager_link, "
       "which qvn_framework does not link"},
      {"ccSocket/planted_dev.cpp", "#include \"pager_handler/TRVSerialCommunication.h\"\n",
       "of qvn_pager_link, which qvn_ccSocket does not link"},
      {"ccZlbkit/planted_dev.cpp", "#include \"handset_handler/MXKSerialCommunication.h\"\n",
       "of qvn_handset_link, which qvn_ccZlbkit does not link"},
      {"nxHostAtt/planted_dev.cpp", "#include \"device_shared/ComPortHandlerBase.h\"\n",
       "of qvn_device_shared, which qvn_nxHostAtt does not link"},
      {"service_discovery/planted_dev.cpp", "#include \"pager_handler/TrvBlocks.h\"\n",
       "of qvn_pager_link, which qvn_service_discovery does not link"},
      {"zlb_util/planted_dev.cpp", "#include \"device_shared/IntelHexRecords.h\"\n",
       "of qvn_device_shared, which qvn_zlb_util does not link"},
      // The kinds of file no target compiles are read too.
      {"zlb_util/planted.inl", "#include \"pager_handler/TrvBlocks.h\"\n",
       "zlb_util/planted.inl:1: includes \"pager_handler/TrvBlocks.h\" of qvn_pager_link, which "
       "qvn_zlb_util does not link"},
      {"ccSocket/planted.tpp", "\n#include \"ccZlbkit/Service.h\"\n",
       "ccSocket/planted.tpp:2: includes \"ccZlbkit/Service.h\" of qvn_ccZlbkit"},
      {"common/planted.hxx", "#include \"device_shared/HexText.h\"\n",
       "common/planted.hxx:1: includes \"device_shared/HexText.h\" of qvn_device_shared"},
      // A link library and its program's application and entry.
      {"pager_handler/planted_app.cpp", "#include \"pager_handler/app/TRVSerialZyntraApp.h\"\n",
       "of qvn_pager_app, which qvn_pager_link does not link"},
      {"handset_handler/app/planted_main.cpp", "#include \"handset_handler/main/main.cpp\"\n",
       "of MXKSerialGtw, which qvn_handset_app does not link"},
      // The two device links, two libraries of the messaging framework, two
      // programs; a path with ".." steps and one in angle brackets.
      {"handset_handler/planted_side.cpp", "#include \"pager_handler/TRVSerialCommunication.h\"\n",
       "of qvn_pager_link, which qvn_handset_link does not link"},
      {"handset_handler/planted_dots.cpp", "#include \"../pager_handler/TrvBlocks.h\"\n",
       "includes \"../pager_handler/TrvBlocks.h\" of qvn_pager_link, which qvn_handset_link"},
      {"handset_handler/planted_angle.h", "#include <pager_handler/TrvBlocks.h>\n",
       "handset_handler/planted_angle.h:1: includes \"pager_handler/TrvBlocks.h\" of qvn_pager_link"},
      {"nxHostAtt/planted_side.cpp", "#include \"ccZlbkit/Service.h\"\n",
       "of qvn_ccZlbkit, which qvn_nxHostAtt does not link"},
      {"queue_threads/planted_side.cpp", "#include \"device_shared/HexText.h\"\n",
       "of qvn_device_shared, which qvn_queue_threads does not link"},
      {"pager_handler/app/planted_side.cpp", "#include \"handset_handler/app/MXKSender.h\"\n",
       "of qvn_handset_app, which qvn_pager_app does not link"},
      // The harness: each part follows its own target's links, and nothing
      // outside tests/ links a test's fixture or the test support.
      {"sim/planted_tool.cpp", "#include \"tools/qvn-perf/perf.h\"\n",
       "sim/planted_tool.cpp:1: includes \"tools/qvn-perf/perf.h\" of qvn-perf, which"},
      {"sim/planted_test.cpp", "#include \"tests/support/wait_until.h\"\n",
       "sim/planted_test.cpp:1: includes \"tests/support/wait_until.h\" of qvn_test_support, which"},
      {"tools/planted_test.cpp", "#include \"tests/support/wait_until.h\"\n",
       "tools/planted_test.cpp:1: includes \"tests/support/wait_until.h\" of qvn_test_support, "
       "which"},
      {"tools/planted_app.cpp", "#include \"pager_handler/app/TRVSerialZyntraApp.h\"\n",
       "tools/planted_app.cpp:1: includes \"pager_handler/app/TRVSerialZyntraApp.h\" of "
       "qvn_pager_app, which"},
      {"bench/planted_test.cpp", "#include \"tests/pager_cdh/cdh_fakes.h\"\n",
       "bench/planted_test.cpp:1: includes \"tests/pager_cdh/cdh_fakes.h\" of "
       "qvn_test_pager_cdh_fakes, which"},
      {"fuzz/planted_test.cpp", "#include \"tests/support/log_capture.h\"\n",
       "fuzz/planted_test.cpp:1: includes \"tests/support/log_capture.h\" of qvn_test_log_capture, "
       "which"},
      {"ccZlbkit/planted_sim.cpp", "#include \"sim/qvs.h\"\n",
       "of qvn_sim_qvs, which qvn_ccZlbkit does not link"},
      {"tests/pager_e2e/planted_fixture.cpp", "#include \"tests/handset_cdh/cdh_fixture.h\"\n",
       "of qvn_test_handset_cdh, which test_pager_e2e does not link"},
      // A folder without a target, even with an empty file.
      {"newlib/planted.h", "", "newlib/planted.h: belongs to no target"},
      // Includes the links allow: the own target's, one linked through
      // another, a fixture a test links, the tool that links the program's
      // application, and a file no target lists among its folder's targets.
      {"handset_handler/planted_ok.cpp", "#include \"device_shared/HexText.h\"\n", nullptr},
      {"ccZyntraFramework/planted_ok.cpp", "#include \"ccSocket/SocketCommunication.h\"\n", nullptr},
      {"tools/qvn-perf/planted_ok.cpp", "#include \"pager_handler/app/TRVSerialZyntraApp.h\"\n",
       nullptr},
      {"tests/pager_e2e/planted_ok.cpp", "#include \"tests/pager_cdh/cdh_fakes.h\"\n", nullptr},
      {"tests/fault/planted_ok.cpp", "#include \"tests/support/wait_until.h\"\n#include \"sim/qvs.h\"\n",
       nullptr},
      {"pager_handler/planted_ok.inl", "#include <vector>\n#include \"TrvBlocks.h\"\n", nullptr},
  };
  for (const Case& c : cases) {
    fs::create_directories((tree / c.file).parent_path());
    WriteFile((tree / c.file).string(), c.text);
  }
  const CheckResult planted = RunCheck(tree.string(), dir);
  EXPECT_EQ(planted.status, 1) << planted.output;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.text);
    if (c.message)
      EXPECT_NE(planted.output.find(c.message), std::string::npos) << planted.output;
    else
      EXPECT_EQ(planted.output.find(std::string(c.file) + ":"), std::string::npos)
          << planted.output;
  }
  for (const Case& c : cases) fs::remove(tree / c.file);
  fs::remove(tree / "newlib");
  // The copy without the planted files passes again.
  EXPECT_EQ(RunCheck(tree.string(), dir).status, 0);

  // The edges are the CMake files': an include fails until the includer's
  // target links the included file's.
  WriteFile((tree / "zml_data/planted_edge.cpp").string(), "#include \"zlb_util/zln_util.h\"\n");
  const CheckResult unlinked = RunCheck(tree.string(), dir);
  EXPECT_EQ(unlinked.status, 1) << unlinked.output;
  EXPECT_NE(unlinked.output.find("zml_data/planted_edge.cpp:1: includes \"zlb_util/zln_util.h\" "
                                 "of qvn_zlb_util, which qvn_zml_data does not link"),
            std::string::npos)
      << unlinked.output;
  WriteFile((tree / "zml_data/CMakeLists.txt").string(),
            ReadFile(tree / "zml_data/CMakeLists.txt") +
                "target_link_libraries(qvn_zml_data PRIVATE qvn_zlb_util)\n");
  const CheckResult linked = RunCheck(tree.string(), dir);
  EXPECT_EQ(linked.status, 0) << linked.output;
  fs::remove(tree / "zml_data/planted_edge.cpp");

  // A build folder of any name, known by its CMake cache, is not read: the
  // sources generated there are no part of the tree.
  fs::create_directories(tree / "out/unity");
  WriteFile((tree / "out/CMakeCache.txt").string(), "");
  WriteFile((tree / "out/unity/unity_0_cxx.cxx").string(), "#include \"tests/pager_cdh/cdh_fakes.h\"\n");
  const CheckResult generated = RunCheck(tree.string(), dir);
  EXPECT_EQ(generated.status, 0) << generated.output;
}

}  // namespace
