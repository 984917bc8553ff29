#pragma once
// For tests of the parameter definitions and the device handler: a private
// application-data folder with its "def" folder, the sample definition files,
// and a log capture that lets every debug category through.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/Properties.h"
#include "loggfunc/loggfunc.h"
#include "sim/temp_dir.h"

namespace qvn::test {

class LogLines {
 public:
  static LogLines& Instance() {
    static LogLines lines;
    return lines;
  }
  void Add(const char* line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.emplace_back(line);
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
  }
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const auto& line : m_lines)
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }
  // Lines with text that also carry the priority name, e.g. "ERROR".
  int CountWith(const std::string& text, const std::string& priority) {
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const auto& line : m_lines)
      if (line.find(text) != std::string::npos && line.find(priority) != std::string::npos) ++n;
    return n;
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string all;
    for (const auto& line : m_lines) all += line + "\n";
    return all;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

class DefFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvn::log::ResetForTest();
    LogLines::Instance().Clear();
    LogInit("pager-defs-test", 0xFFFFFFFFu);
    LogSetLineSink([](int, uint32_t, const char* line) {
      LogLines::Instance().Add(line);
      return 0;
    });
    qvn::testing::ResetAppDirectoriesForTest();
    InitAppDirectories();
    m_defDir = GetDefDirectory();
    ASSERT_FALSE(m_defDir.empty());
  }
  void TearDown() override {
    qvn::testing::ResetAppDirectoriesForTest();
    qvn::log::ResetForTest();
  }

  std::string WriteDef(const std::string& name, const std::string& content) {
    const std::string path = m_defDir + "/" + name;
    sim::WriteFile(path, content);
    return path;
  }
  void CopySample(const std::string& name) {
    WriteDef(name, sim::ReadFile(std::string(QVN_TEST_DATA_DIR) + "/" + name));
  }
  static int Logged(const std::string& text) { return LogLines::Instance().Count(text); }
  static int LoggedError(const std::string& text) {
    return LogLines::Instance().CountWith(text, "ERROR");
  }
  static std::string AllLog() { return LogLines::Instance().All(); }

  sim::TempDir m_temp;
  std::string m_defDir;
};

// A .def text padded with a trailing comment to at least 512 bytes, so the
// listing rule accepts it.
inline std::string PadDef(std::string text) {
  if (text.size() < 600) text += "<!--" + std::string(600 - text.size(), 'x') + "-->\n";
  return text;
}

}  // namespace qvn::test
