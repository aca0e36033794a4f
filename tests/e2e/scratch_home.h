// The fixture the end-to-end tests start from: a scratch root holding an
// empty home and an empty working directory for the program under test.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "pkg/kit/context.h"
#include "pkg/platform/process.h"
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

// What a run of the program under test left: its exit code (-1 when it could
// not be run) and its two outputs.
struct ProgramOut {
  int code = -1;
  std::string out, err;
};

// Runs cmd to its end within limit; a failure to start it or a hang fails
// the test.
inline ProgramOut RunToEnd(const platform::Command& cmd, std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto [ctx, cancel] = kit::WithTimeout(kit::Context::Background(), limit);
  auto r = platform::Run(ctx, cmd);
  cancel();
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  if (!r) return {};
  EXPECT_FALSE(r->timed_out) << "the program hung";
  return {r->exit_code, r->out, r->err};
}

}  // namespace pelmo::e2e
