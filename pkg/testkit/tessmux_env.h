// A private tessmux for one test: its own state directory (and so its own
// tmux socket), named to the programs the test starts through
// PELMO_TESSMUX_DIR and QUILLO_TESSMUX; its jobs and the tmux server are
// ended when the test is done, so no job of a test outlives it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "pkg/kit/context.h"
#include "pkg/platform/process.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::testkit {

// True when Debian's tmux is on PATH.
inline bool TmuxAvailable() { return platform::LookPath("tmux").has_value(); }

class TessmuxEnv {
 public:
  // binary: the tessmux program of this build.
  explicit TessmuxEnv(std::string binary) : dir_("tmx"), binary_(std::move(binary)) {
    ::setenv("PELMO_TESSMUX_DIR", dir_.path().c_str(), 1);
    ::setenv("QUILLO_TESSMUX", binary_.c_str(), 1);
  }
  ~TessmuxEnv() {
    // Detached jobs have no session the server's end would close: each job
    // still without an exit record is killed on its own.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "jobs", ec)) {
      if (!std::filesystem::exists(e.path() / "exit", ec)) Run({"kill", e.path().filename().string()});
    }
    platform::Command cmd;
    cmd.argv = {"tmux", "-S", dir_ / "tmux.sock", "kill-server"};
    (void)platform::Run(kit::Context::Background(), cmd);
    ::unsetenv("PELMO_TESSMUX_DIR");
    ::unsetenv("QUILLO_TESSMUX");
  }
  TessmuxEnv(const TessmuxEnv&) = delete;
  TessmuxEnv& operator=(const TessmuxEnv&) = delete;

  const std::string& binary() const { return binary_; }
  const std::string& state_dir() const { return dir_.path(); }

  // Runs one tessmux verb; out holds stdout and stderr together.
  platform::ProcessResult Run(std::vector<std::string> args) const {
    platform::Command cmd;
    cmd.argv = {binary_};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.merge_stderr = true;
    auto r = platform::Run(kit::Context::Background(), cmd);
    return r ? *r : platform::ProcessResult{};
  }

 private:
  TempDir dir_;
  std::string binary_;
};

}  // namespace pelmo::testkit
