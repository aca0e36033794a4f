// The fixture the end-to-end tests start from: a scratch root holding an
// empty home and a working directory for the program under test that is a
// project of its own (an empty .pelmo), so that no .pelmo above the scratch
// root is taken for the project's.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
    testkit::MakeProjectRoot(work_.string());
  }

  // The environment a program under test gets: nothing of the developer's,
  // the scratch home, no profiling listener; extra is laid over it.
  platform::EnvOverrides ProgramEnv(const platform::EnvOverrides& extra = {}) const {
    platform::EnvOverrides env = {{"PATH", "/usr/bin:/bin"}, {"HOME", home_.string()}, {"PELMO_DEBUG_PPROF", "off"}};
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
  }

  // argv run in the work folder with ProgramEnv(extra); the caller sets its
  // input.
  platform::Command CommandIn(std::vector<std::string> argv, const platform::EnvOverrides& extra = {}) const {
    platform::Command cmd;
    cmd.argv = std::move(argv);
    cmd.dir = work_.string();
    cmd.inherit_env = false;
    cmd.env_overrides = ProgramEnv(extra);
    return cmd;
  }

  // The same, to start: the caller sets the streams.
  platform::SpawnOptions SpawnIn(std::vector<std::string> argv, const platform::EnvOverrides& extra = {}) const {
    platform::SpawnOptions so;
    so.argv = std::move(argv);
    so.dir = work_.string();
    so.inherit_env = false;
    so.env_overrides = ProgramEnv(extra);
    return so;
  }

  // Writes name into the work folder's project state folder (made private,
  // as pelmo keeps it) as another process of the user would have left it,
  // readable by the owner only; gives its path.
  std::filesystem::path PlantStateFile(const std::string& name, const std::string& text) const {
    const std::filesystem::path dir = work_ / ".pelmo";
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    const std::filesystem::path file = dir / name;
    EXPECT_TRUE(testkit::WriteFile(file.string(), text)) << file;
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace);
    return file;
  }

  // A fault of the session store that holds for root: the sessions root
  // is a regular file, so every save fails (ENOTDIR) until it is mended.
  void BreakSessionStore() const {
    const std::filesystem::path state = home_ / ".pelmo";
    std::filesystem::rename(state / "projects", state / "projects.away");
    std::ofstream(state / "projects") << "not a folder";
  }
  void MendSessionStore() const {
    const std::filesystem::path state = home_ / ".pelmo";
    std::filesystem::remove(state / "projects");
    std::filesystem::rename(state / "projects.away", state / "projects");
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

// Ends the history daemon a run started under home (it would leave by itself
// when idle) and waits until it is gone.
inline void StopHistoryDaemon(const std::filesystem::path& home) {
  const std::string text = testkit::ReadFile((home / ".pelmo" / "mnemor.pid").string());
  const size_t at = text.find("\"pid\":");
  if (at == std::string::npos) return;
  const pid_t pid = static_cast<pid_t>(std::atoi(text.c_str() + at + 6));
  if (pid <= 0 || ::kill(pid, SIGTERM) != 0) return;
  EXPECT_TRUE(testkit::Eventually([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(20)))
      << "the history daemon did not leave";
}

}  // namespace pelmo::e2e
