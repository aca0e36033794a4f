#include "pkg/selfupdate/cleanup.h"

#include <cctype>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "pkg/selfupdate/apply.h"

namespace pelmo::selfupdate {
namespace fs = std::filesystem;

namespace {

// Only names the updater itself makes: other programs may share the
// directory (a system bin folder) and their files are not ours to delete.
bool IsMovedAsideName(const std::string& name) {
  static constexpr std::string_view kMark = ".old-";
  size_t at = name.rfind(kMark);
  if (at == std::string::npos || at == 0) return false;
  std::string_view suffix(name.data() + at + kMark.size(), name.size() - at - kMark.size());
  if (suffix.size() != 12) return false;
  for (char c : suffix) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

int CleanupStale(const std::string& exe_path) {
  std::error_code ec;
  fs::path exe(exe_path);
  fs::path dir = exe.parent_path();
  if (dir.empty()) dir = ".";
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::vector<std::pair<fs::path, bool>> stale;  // path, is a download directory
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    std::error_code e2;
    bool is_dir = entry.is_directory(e2) && !entry.is_symlink(e2);
    if (is_dir && name.rfind(".pelmo-upgrade-tmp-", 0) == 0) {
      stale.emplace_back(entry.path(), true);
    } else if (!is_dir && IsMovedAsideName(name) && !fs::equivalent(entry.path(), exe, e2)) {
      stale.emplace_back(entry.path(), false);
    }
  }
  if (stale.empty()) return 0;
  // An update in progress holds the lock: its download and the old files a
  // roll-back would put back are not leftovers (the program it starts to
  // see that it runs comes here too). Without the lock nothing is removed;
  // the next start looks again.
  auto lock = detail::UpgradeLock::Acquire(exe_path);
  if (!lock) return 0;
  int removed = 0;
  for (const auto& [path, is_dir] : stale) {
    std::error_code e2;
    if (is_dir) {
      if (fs::remove_all(path, e2) != static_cast<std::uintmax_t>(-1) && !e2) ++removed;
    } else if (fs::remove(path, e2)) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace pelmo::selfupdate
