#pragma once
// Each test gets a folder of its own, removed afterwards, and points QVN_ROOT,
// HOME and the XDG folders into it so nothing on the machine is touched.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvn-common-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_root = pattern;
    ::setenv("QVN_ROOT", m_root.c_str(), 1);
    ::setenv("HOME", m_root.c_str(), 1);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
      ::setenv(name, (m_root + "/" + name).c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(m_root, ignored);
  }

  std::string Path(const std::string& name) const { return m_root + "/" + name; }
  std::string WriteFile(const std::string& name, const std::string& content) const {
    const std::string path = Path(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string m_root;
};
