#include "pkg/platform/dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "pkg/platform/platform.h"

namespace pelmo::platform {
namespace fs = std::filesystem;

namespace {
std::mutex g_override_mu;
std::string& OverrideDir() {
  static std::string dir;
  return dir;
}

// Lexical clean-up so that "a/b/", "a/./b" and "a/b" walk the same levels and
// a home of "." gives ".pelmo" rather than "./.pelmo".
fs::path Clean(const fs::path& p) {
  fs::path out = p.lexically_normal();
  if (out.empty()) return fs::path(".");
  // lexically_normal keeps a trailing separator as an empty last element.
  if (!out.has_filename() && out != out.root_path()) out = out.parent_path();
  return out;
}

fs::path Join(const fs::path& dir, const char* name) { return (dir / name).lexically_normal(); }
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

std::string HomeStateDir() { return Join(Clean(Current().HomeDir()), ".pelmo").string(); }

errs::Status CheckOwnedByUs(const std::string& path) {
  const uid_t us = ::geteuid();
  auto foreign = [us](uid_t owner, const char* what) {
    return errs::Fail(fmt::format("{}owned by uid {}, not by this user (uid {})", what, owner, us));
  };
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return errs::Fail(std::string(std::strerror(errno)));
  }
  if (S_ISLNK(st.st_mode)) {
    // A link's own mode means nothing, but whoever made it chose where it
    // leads: in a shared folder that is anyone.
    if (st.st_uid != us) return foreign(st.st_uid, "a link ");
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return errs::Fail(std::string(std::strerror(errno)));
    }
  }
  if (st.st_uid != us) return foreign(st.st_uid, "");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return errs::Fail(fmt::format("writable by group or others (mode {:04o})", st.st_mode & 07777));
  }
  return {};
}

ProjectDirSearch FindProjectConfigDir(const std::string& start) {
  ProjectDirSearch found;
  fs::path dir = Clean(start);
  for (;;) {
    std::error_code ec;
    fs::path candidate = Join(dir, ".pelmo");
    if (fs::is_directory(candidate, ec)) {
      // As a version-control tool refuses a repository someone else owns: a
      // folder another account made, or can write into, above the working
      // directory (a shared /tmp) must not choose what runs or where the
      // user's logs and memories go.
      auto own = CheckOwnedByUs(candidate.string());
      if (own) {
        found.dir = candidate.string();
        return found;
      }
      found.passed_over.push_back(
          fmt::format("{} is not used as project state: {}", candidate.string(), own.error().Text()));
    }
    // A relative path runs out of elements as "", which stands for ".";
    // "/" and "." are their own parents.
    fs::path parent = dir.parent_path();
    if (parent.empty()) parent = ".";
    if (parent == dir) break;
    dir = parent;
  }
  found.dir = Join(Clean(start), ".pelmo").string();
  if (!CheckOwnedByUs(found.dir)) {
    std::error_code ec;
    const fs::path abs = fs::absolute(Clean(start), ec);
    const std::string name = UniqueFileName((ec ? Clean(start) : abs.lexically_normal()).string());
    found.dir = (fs::path(UserConfigDir()) / "elsewhere" / name).string();
  }
  return found;
}

std::string ProjectConfigDir(const std::string& start) { return FindProjectConfigDir(start).dir; }

std::string SafeFileName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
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
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace pelmo::platform
