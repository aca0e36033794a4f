// Helpers shared by the config tests: a scratch directory laid out like a
// user state directory and a project, and environment variables set for one
// test and restored after it.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "pkg/platform/dirs.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::config::testing {

namespace fs = std::filesystem;

using testkit::ReadFile;
using testkit::WriteFile;

using testkit::ScopedEnv;

inline const char* const kQuilloVars[] = {
    "QUILLO_MODEL",    "QUILLO_PROVIDER",       "QUILLO_LOG_LEVEL",      "QUILLO_API_KEY",
    "QUILLO_BASE_URL", "QUILLO_MAX_LOOP_STEPS", "QUILLO_PROVIDER_TYPE",
};

// A fresh scratch tree: <root>/user is the user state directory and
// <root>/work the working directory with its own .pelmo (so the project
// lookup never climbs into a neighbour's directory). No QUILLO_* variable is
// set while the test runs.
class ConfigDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_.path();
    user_dir_ = root_ / "user";
    work_dir_ = root_ / "work";
    fs::create_directories(work_dir_ / ".pelmo");
    platform::SetUserConfigDir(user_dir_.string());
    for (const char* v : kQuilloVars) env_.Unset(v);
  }
  void TearDown() override {
    platform::SetUserConfigDir("");
  }

  fs::path UserFile() const { return user_dir_ / "config.toml"; }
  fs::path ProjectFile() const { return work_dir_ / ".pelmo" / "config.toml"; }
  void WriteUser(const std::string& text) { WriteFile(UserFile(), text); }
  void WriteProject(const std::string& text) { WriteFile(ProjectFile(), text); }

  testkit::TempDir scratch_{"config"};
  fs::path root_;
  fs::path user_dir_;
  fs::path work_dir_;
  ScopedEnv env_;
};

}  // namespace pelmo::config::testing
