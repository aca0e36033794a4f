#include "pkg/platform/dirs.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "pkg/platform/platform.h"

namespace pelmo::platform {
namespace fs = std::filesystem;

namespace {
std::mutex g_override_mu;
std::string& OverrideDir() {
  static std::string dir;
  return dir;
}
}  // namespace

void SetUserConfigDir(std::string dir) {
  std::lock_guard<std::mutex> lock(g_override_mu);
  OverrideDir() = std::move(dir);
}

std::string UserConfigDir() {
  {
    std::lock_guard<std::mutex> lock(g_override_mu);
    if (!OverrideDir().empty()) return OverrideDir();
  }
  return HomeStateDir();
}

std::string HomeStateDir() { return (fs::path(Current().HomeDir()) / ".pelmo").string(); }

std::string ProjectConfigDir(const std::string& start) {
  fs::path dir(start);
  for (;;) {
    std::error_code ec;
    fs::path candidate = dir / ".pelmo";
    if (fs::is_directory(candidate, ec)) return candidate.string();
    fs::path parent = dir.parent_path();
    // "/" is its own parent; a relative path runs out of parents as "".
    if (parent == dir || parent.empty()) break;
    dir = parent;
  }
  return (fs::path(start) / ".pelmo").string();
}

}  // namespace pelmo::platform
