#include "pkg/selfupdate/cleanup.h"

#include <cctype>
#include <filesystem>
#include <system_error>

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
  int removed = 0;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    std::error_code e2;
    bool is_dir = entry.is_directory(e2) && !entry.is_symlink(e2);
    if (is_dir && name.rfind(".pelmo-upgrade-tmp-", 0) == 0) {
      if (fs::remove_all(entry.path(), e2) != static_cast<std::uintmax_t>(-1) && !e2) ++removed;
      continue;
    }
    if (!is_dir && IsMovedAsideName(name) && !fs::equivalent(entry.path(), exe, e2)) {
      if (fs::remove(entry.path(), e2)) ++removed;
    }
  }
  return removed;
}

}  // namespace pelmo::selfupdate
