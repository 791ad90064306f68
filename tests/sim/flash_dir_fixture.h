/*
 * Builds each test's path from a clock reading and the test's name, and clears whatever is there;
 * the directory itself is not created here.
 */
#pragma once
// A fresh flash directory per test, removed afterwards.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace kvr::sim {

class SimFlashDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    dir_ = std::filesystem::temp_directory_path() /
           ("kvr-sim-unit-" + std::to_string(stamp) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override {
    // With an error code, a failed removal is ignored instead of throwing.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
};

}  // namespace kvr::sim
