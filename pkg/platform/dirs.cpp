/*
 * Resolves the user's state folder and turns outside strings into clean paths and single file-name
 * elements, creating nothing on disk. The override is the one piece of state kept here, guarded by
 * a mutex; the rest is worked out afresh on each call. IsUserStateDir puts both candidate folders
 * through AbsolutePath and compares text before it asks the file system, while UniqueFileName
 * builds on SafeFileName's lossy result.
 */
#include "pkg/platform/dirs.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "pkg/platform/dirs_lexical.h"
#include "pkg/platform/platform.h"

namespace pelmo::platform {
namespace fs = std::filesystem;

namespace {
std::mutex g_override_mu;
// Hands out a bare reference, so g_override_mu must be held for as long as it is used.
std::string& OverrideDir() {
  static std::string dir;
  return dir;
}
}  // namespace

namespace detail {

fs::path Clean(const fs::path& p) {
  fs::path out = p.lexically_normal();
  if (out.empty()) return fs::path(".");
  // lexically_normal keeps a trailing separator as an empty last element.
  if (!out.has_filename() && out != out.root_path()) out = out.parent_path();
  return out;
}

fs::path Join(const fs::path& dir, const char* name) { return (dir / name).lexically_normal(); }

}  // namespace detail

using detail::Clean;
using detail::Join;

void SetUserConfigDir(std::string dir) {
  std::lock_guard<std::mutex> lock(g_override_mu);
  OverrideDir() = std::move(dir);
}

std::string UserConfigDir() {
  {
    std::lock_guard<std::mutex> lock(g_override_mu);
    // The return value is copied while the lock is still held, so a concurrent SetUserConfigDir
    // cannot change it midway.
    if (!OverrideDir().empty()) return OverrideDir();
  }
  return HomeStateDir();
}

std::string HomeStateDir() { return Join(Clean(Current().HomeDir()), ".pelmo").string(); }

bool IsUserStateDir(std::string_view dir) {
  if (dir.empty()) return false;
  const std::string d = AbsolutePath(dir);
  const std::string mine[] = {AbsolutePath(UserConfigDir()), AbsolutePath(HomeStateDir())};
  if (d == mine[0] || d == mine[1]) return true;
  // The same folder reached by another name: with a linked home a working
  // folder's path is its real one, and the search finds the user's state
  // folder under that name, not HOME's.
  struct stat a {};
  // A folder that does not exist yet can match by name only.
  if (::stat(d.c_str(), &a) != 0) return false;
  for (const std::string& m : mine) {
    struct stat b {};
    if (::stat(m.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) return true;
  }
  return false;
}

std::string SafeFileName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    // Unsigned, because with a signed char the bytes of UTF-8 text would be negative, pass the
    // test below 0x20 and turn into "_".
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '.' && i + 1 < name.size() && name[i + 1] == '.') {
      out += '_';
      ++i;  // ".." is one unit, as "..." is ".." then "."
    } else if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) {
      out += '_';
    } else {
      out += static_cast<char>(c);
    }
  }
  if (out.empty()) out = "unknown";
  return out;
}

std::string UniqueFileName(std::string_view name) {
  bool keep = !name.empty();
  for (size_t i = 0; keep && i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c == '\\' || c == '~' || c < 0x20 || c == 0x7f ||
        (c == '.' && i + 1 < name.size() && name[i + 1] == '.')) {
      keep = false;
    }
  }
  if (keep) return std::string(name);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = SafeFileName(name);
  out += '~';
  for (const char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // High half first: "/" is 0x2f and gives "2f", so "a/b" ends as "a_b~612f62".
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string AbsolutePath(std::string_view path) {
  const fs::path p = path.empty() ? fs::path(".") : fs::path(std::string(path));
  std::error_code ec;
  const fs::path abs = fs::absolute(p, ec);
  return Clean(ec ? p : abs).string();
}

bool PathBeneath(std::string_view folder, std::string_view path) {
  const fs::path f{std::string(folder)}, p{std::string(path)};
  // True when folder's elements run out before any differs. A trailing separator on folder would
  // add an empty last element that "/p/.pelmo/x" does not match.
  return std::mismatch(f.begin(), f.end(), p.begin(), p.end()).first == f.end();
}

}  // namespace pelmo::platform
