// Helpers shared by the built-in tool tests.
#pragma once

#include <sys/stat.h>
#include <sys/time.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "pkg/platform/dirs.h"
#include "pkg/testkit/testkit.h"
#include "pkg/tools/tool.h"

namespace pelmo::tools::builtin::testing {

using testkit::ReadFile;
using testkit::TempDir;
using testkit::WriteFile;

// The agent's read-file table, as the tools see it through ExecEnv.
struct ReadTable {
  std::mutex mu;
  std::map<std::string, int64_t> seen;

  std::optional<int64_t> Get(const std::string& path) {
    std::lock_guard lock(mu);
    auto it = seen.find(path);
    if (it == seen.end()) return std::nullopt;
    return it->second;
  }
  size_t size() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

inline ExecEnv MakeEnv(const std::string& cwd, const std::shared_ptr<ReadTable>& table) {
  ExecEnv env;
  env.cwd = cwd;
  env.project_dir = platform::FindProjectConfigDir(cwd, {}).dir;
  if (table) {
    env.read_file_record = [table](const std::string& path, int64_t mtime) {
      std::lock_guard lock(table->mu);
      table->seen[path] = mtime;
    };
    env.read_file_check = [table](const std::string& path) { return table->Get(path); };
  }
  return env;
}

// Runs one call; the tools never give an error outside their Result.
// Out of line (test_util.cpp) so that this header needs only json_fwd.hpp.
Result Call(Tool& tool, ExecEnv& env, const nlohmann::json& args,
            const kit::Context& ctx = kit::Context::Background());

// Sets a file's modification time (seconds from now; negative is the past).
inline void SetMtime(const std::string& path, double seconds_from_now) {
  struct timeval now {};
  ::gettimeofday(&now, nullptr);
  const double t = static_cast<double>(now.tv_sec) + now.tv_usec / 1e6 + seconds_from_now;
  struct timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(t);
  tv[0].tv_usec = tv[1].tv_usec = static_cast<suseconds_t>((t - static_cast<double>(tv[0].tv_sec)) * 1e6);
  ::utimes(path.c_str(), tv);
}

// Unsigned, to compare with mode_t values; a failed stat gives all bits set.
inline mode_t ModeOf(const std::string& path) { return static_cast<mode_t>(testkit::FileMode(path)); }

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace pelmo::tools::builtin::testing
