#include "pkg/platform/dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "pkg/platform/env.h"
#include "pkg/platform/platform.h"
#include "pkg/platform/state_dir.h"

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

namespace {

fs::path Absolute(const fs::path& p) {
  std::error_code ec;
  const fs::path abs = fs::absolute(p, ec);
  return ec ? p : Clean(abs);
}

// Whether the user's own files name dir as theirs: a link there is the
// user's own doing (a dotfiles folder), not a project's.
bool IsUsersOwnStateDir(const fs::path& dir) {
  return dir == Absolute(fs::path(UserConfigDir())) || dir == Absolute(fs::path(HomeStateDir()));
}

bool Trusted(const fs::path& folder, const std::vector<std::string>& trusted) {
  for (const auto& t : trusted) {
    if (RealEnv().CheckInside(folder.string(), t)) return true;
  }
  return false;
}

}  // namespace

ProjectDirSearch FindProjectConfigDir(const std::string& start, const ProjectDirRules& rules) {
  ProjectDirSearch found;
  fs::path dir = Clean(start);
  auto passed = [&](const fs::path& candidate, const std::string& why) {
    found.passed_over.push_back(fmt::format("{} is not used as project state: {}", candidate.string(), why));
  };
  for (;;) {
    fs::path candidate = Join(dir, ".pelmo");
    FileInfo info;
    if (RealEnv().Stat(candidate.string(), info, /*follow_links=*/false) == 0) {
      const bool link = info.type == FileInfo::Type::kSymlink;
      FileInfo target;
      const bool folder = info.type == FileInfo::Type::kDirectory ||
                          (link && RealEnv().Stat(candidate.string(), target) == 0 &&
                           target.type == FileInfo::Type::kDirectory);
      if (folder) {
        const bool own_state = IsUsersOwnStateDir(Absolute(candidate));
        // As a version-control tool refuses a repository someone else owns: a
        // folder another account made, or can write into, above the working
        // directory (a shared /tmp) must not choose what runs or where the
        // user's logs and memories go. A link (a checkout can hold one) would
        // carry them wherever it leads: taken only where the user trusts the
        // folder it lies in.
        // A plain folder is judged by StateDir::Open on its descriptor.
        if (const errs::Status own = link ? CheckOwnedByUs(info) : errs::Status{}; !own) {
          passed(candidate, own.error().Text());
        } else if (link && !own_state && !Trusted(Absolute(dir), rules.trusted)) {
          passed(candidate,
                 "it is a symbolic link, taken only in a folder under [projects] trusted in your own config.toml");
        } else if (auto opened = StateDir::Open(candidate.string(), /*allow_link=*/link); !opened) {
          // "<path>: <why>": the sentence names the folder once.
          const std::string text = opened.error().Text();
          const size_t colon = text.find(": ");
          passed(candidate, colon == std::string::npos ? text : text.substr(colon + 2));
        } else {
          found.dir = candidate.string();
          if (!own_state) AnchorStateDir(found.dir, link, std::move(*opened));
          return found;
        }
      }
    }
    // A relative path runs out of elements as "", which stands for ".";
    // "/" and "." are their own parents.
    fs::path parent = dir.parent_path();
    if (parent.empty()) parent = ".";
    if (parent == dir) break;
    dir = parent;
  }
  found.dir = Join(Clean(start), ".pelmo").string();
  // start/.pelmo was passed over above (a file there is no folder to pass
  // over: it stays the answer, and nothing can be made there).
  FileInfo info;
  const bool passed_here = RealEnv().Stat(found.dir, info, /*follow_links=*/false) == 0 &&
                           (info.type == FileInfo::Type::kDirectory || info.type == FileInfo::Type::kSymlink);
  if (passed_here && !rules.fallback_parent.empty()) {
    const std::string name = UniqueFileName(Absolute(Clean(start)).string());
    found.dir = (fs::path(rules.fallback_parent) / name).string();
  }
  if (!IsUsersOwnStateDir(Absolute(found.dir))) AnchorStateDir(found.dir, /*allow_link=*/false);
  return found;
}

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
