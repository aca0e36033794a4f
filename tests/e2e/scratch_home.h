// The fixture the end-to-end tests start from: a scratch root holding an
// empty home and an empty working directory for the program under test.
#pragma once

#include <filesystem>

#include <gtest/gtest.h>

#include "pkg/testkit/testkit.h"

namespace pelmo::e2e {

class ScratchHome : public ::testing::Test {
 protected:
  // prefix names the scratch directory, so a left-over tells which test made it.
  explicit ScratchHome(const char* prefix) : scratch_(prefix) {}

  void SetUp() override {
    root_ = scratch_.path();
    home_ = root_ / "home";
    work_ = root_ / "work";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(work_);
  }

  testkit::TempDir scratch_;
  std::filesystem::path root_, home_, work_;
};

}  // namespace pelmo::e2e
