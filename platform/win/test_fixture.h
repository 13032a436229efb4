#pragma once
// Test fixture of platform/win: a fresh seam over a temporary root folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/win/sim.h"

namespace kxsim {

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kxsim-test-XXXXXX";
    root_ = mkdtemp(tmpl);
    reset();
    set_root(root_);
  }
  void TearDown() override {
    reset();
    set_time_scale(1.0);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string root_;
};

}  // namespace kxsim
