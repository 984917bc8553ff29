#pragma once
// A test fixture over a TempDir: m_root is the test's QVN_ROOT, made at the
// start, with helpers to name and write files in it. Removed at the end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "sim/temp_dir.h"

class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = std::make_unique<qvn::sim::TempDir>();
    m_root = m_dir->Path() + "/root";
    ASSERT_EQ(::mkdir(m_root.c_str(), 0700), 0);
  }
  void TearDown() override { m_dir.reset(); }

  std::string Path(const std::string& name) const { return m_root + "/" + name; }
  std::string WriteFile(const std::string& name, const std::string& content) const {
    const std::string path = Path(name);
    qvn::sim::WriteFile(path, content);
    return path;
  }

  std::unique_ptr<qvn::sim::TempDir> m_dir;
  std::string m_root;
};
