#include "pkg/platform/project_files.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "pkg/platform/dirs.h"
#include "pkg/platform/fd.h"
#include "pkg/platform/links.h"
#include "pkg/platform/owner.h"
#include "pkg/platform/platform.h"

namespace pelmo::platform {
namespace {

namespace fs = std::filesystem;

fs::path Abs(const std::string& p) { return AbsolutePath(p); }

bool Beneath(const fs::path& folder, const fs::path& path) { return PathBeneath(folder.string(), path.string()); }

// path is folder or lies beneath it once links are resolved.
bool Inside(const std::string& path, const std::string& folder) {
  return !folder.empty() && static_cast<bool>(RealEnv().CheckInside(path, folder));
}

// The folders on the way from `from` to `to`, both included: down when to
// lies beneath from, up when above it; to alone when neither.
std::vector<fs::path> FoldersBetween(const fs::path& from, const fs::path& to) {
  std::vector<fs::path> out;
  if (Beneath(from, to)) {
    fs::path p = from;
    out.push_back(p);
    for (const fs::path& e : to.lexically_relative(from)) {
      if (e.empty() || e == ".") continue;
      p /= e;
      out.push_back(p);
    }
  } else if (Beneath(to, from)) {
    for (fs::path p = from;; p = p.parent_path()) {
      out.push_back(p);
      if (p == to || p == p.parent_path()) break;
    }
  } else {
    out.push_back(to);
  }
  return out;
}

// The user's own state folders: their keys, sessions and memories.
std::vector<std::string> PrivateFolders() {
  std::vector<std::string> out = {UserConfigDir()};
  if (HomeStateDir() != out.front()) out.push_back(HomeStateDir());
  return out;
}

// The first folder of folders that fails the ownership rule, as a reason.
std::optional<std::string> FolderNotOurs(const std::vector<fs::path>& folders) {
  for (const fs::path& f : folders) {
    if (auto own = CheckOwnedByUs(f.string()); !own) {
      return fmt::format("folder {}: {}", f.string(), own.error().Text());
    }
  }
  return std::nullopt;
}

errs::Error Passed(std::string why) { return errs::Error::Of(kPassedOver, std::move(why)); }

}  // namespace

bool IsRepositoryRoot(const std::string& dir) {
  FileInfo info;
  return RealEnv().Stat((fs::path(dir) / ".git").string(), info, /*follow_links=*/false) == 0;
}

bool InUsersStateFolder(const std::string& path) {
  const std::vector<std::string> folders = PrivateFolders();
  return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return Inside(path, f); });
}

std::string LinkBoundary(const std::string& cwd, const std::string& state_dir) {
  const fs::path start = Abs(cwd);
  fs::path repo;
  for (fs::path d = start;; d = d.parent_path()) {
    if (IsRepositoryRoot(d.string())) {
      repo = d;
      break;
    }
    if (d == d.parent_path()) break;
  }
  const std::vector<std::string> private_folders = PrivateFolders();
  auto holds_private = [&](const std::string& folder) {
    return std::any_of(private_folders.begin(), private_folders.end(),
                       [&](const std::string& f) { return Inside(f, folder); });
  };
  // The folder holding a project's own state folder; the user's state
  // folder (found above a folder with none) holds no project.
  fs::path state_parent;
  if (!state_dir.empty()) {
    const fs::path state = Abs(state_dir);
    FileInfo info;
    const bool folder = RealEnv().Stat(state.string(), info) == 0 && info.type == FileInfo::Type::kDirectory;
    const bool users = std::any_of(private_folders.begin(), private_folders.end(),
                                   [&](const std::string& f) { return Inside(state.string(), f); }) ||
                       holds_private(state.string());
    if (folder && !users && Inside(start.string(), state.parent_path().string())) state_parent = state.parent_path();
  }
  fs::path nearer = repo;
  if (!state_parent.empty() && (nearer.empty() || Inside(state_parent.string(), nearer.string()))) {
    nearer = state_parent;
  }
  if (nearer.empty()) return "";
  const std::string home = Current().HomeDir();
  if (holds_private(nearer.string()) || Inside(home, nearer.string())) return "";
  return nearer.string();
}

errs::Result<std::optional<BoundedFile>> ReadProjectFile(const ProjectFileRead& r) {
  const fs::path path = Abs(r.path);
  const fs::path dir = path.parent_path();
  Env& env = RealEnv();
  FileInfo here;
  if (const int err = env.Stat(path.string(), here, /*follow_links=*/false); err != 0) {
    if (err == ENOENT) return std::optional<BoundedFile>();
    return errs::Fail(Passed(ErrnoText(err)));
  }
  // The file itself (a link: whoever made it chose where it leads).
  if (auto own = CheckOwnedByUs(here); !own) return errs::Fail(Passed(own.error().Text()));
  // A folder on the way that another account may write lets it put any
  // file there, or swap the user's for its own.
  if (auto why = FolderNotOurs(FoldersBetween(Abs(r.from), dir))) return errs::Fail(Passed(*why));

  // Where it leads, following links only where the kernel would.
  auto real = ResolveLinks(path.string());
  if (!real) return errs::Fail(Passed(real.error().Text()));
  if (!r.users_state) {
    for (const std::string& f : PrivateFolders()) {
      if (Inside(*real, f)) {
        return errs::Fail(
            Passed(fmt::format("it lies in {}, the user's own state folder, which is never read for a project", f)));
      }
    }
  }
  FileInfo target;
  if (const int err = env.Stat(*real, target); err != 0) {
    if (err == ENOENT) return std::optional<BoundedFile>();  // a link to nothing
    return errs::Fail(Passed(ErrnoText(err)));
  }
  if (auto own = CheckOwnedByUs(target); !own) return errs::Fail(Passed(own.error().Text()));
  const fs::path real_dir = fs::path(*real).parent_path();
  const std::string bound = r.boundary.empty() ? dir.string() : Abs(r.boundary).string();
  std::string inside;
  if (Inside(*real, bound)) {
    inside = bound;
    // Led elsewhere in the project: the folders from its boundary to the
    // file the link names are on its way too.
    auto real_here = ResolveLinks(dir.string());
    if (!real_here || Abs(*real_here) != real_dir) {
      auto real_bound = ResolveLinks(bound);
      if (!real_bound) return errs::Fail(Passed(real_bound.error().Text()));
      if (auto why = FolderNotOurs(FoldersBetween(Abs(*real_bound), real_dir))) return errs::Fail(Passed(*why));
    }
  } else if (!r.trusted) {
    return errs::Fail(Passed(fmt::format(
        "it is a link that leads out of {} (to {}); links out of a project are followed only in a folder under "
        "[projects] trusted in your own config.toml",
        bound, *real)));
  } else if (auto why = FolderNotOurs({real_dir})) {
    return errs::Fail(Passed(*why));
  }

  // Judged again on what is opened, so nothing swapped in meanwhile passes.
  ReadLimits limits;
  limits.max_bytes = r.max_bytes;
  limits.keep_prefix = r.keep_prefix;
  limits.inside = inside;
  limits.owned_by_us = true;
  auto read = env.ReadBounded(path.string(), limits);
  if (!read) {
    const errs::Error& e = read.error();
    if (errs::Is(e, kNotRegularFile)) return errs::Fail(Passed("not a regular file"));
    if (errs::Is(e, kOutsideFolder)) return errs::Fail(Passed(fmt::format("it leads out of {}", bound)));
    return errs::Fail(Passed(e.Text()));
  }
  return read;
}

}  // namespace pelmo::platform
