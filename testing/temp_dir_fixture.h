// Test fixture: a fresh folder per test under the system's temporary
// folder, removed with everything in it when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/test_files.h"

namespace korvane {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_files::make_temp_dir(std::string("korvane_") +
                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  void write_file(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
  }

  std::string file_bytes(const std::string& name) const { return test_files::read_file(path(name)); }

  std::filesystem::path dir_;
};

}  // namespace korvane
