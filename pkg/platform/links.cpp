#include "pkg/platform/links.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "pkg/platform/env.h"
#include "pkg/platform/owner.h"

namespace pelmo::platform {
namespace {

// The kernel's MAXSYMLINKS.
constexpr int kMaxLinks = 40;
// A link swapped in between the look at a name and its open sends the open
// round again; someone swapping without end does not keep it going.
constexpr int kMaxSwaps = 8;

int OpenAt(int dir, const char* name, int flags) {
  for (;;) {
    const int fd = ::openat(dir, name, flags | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// The non-empty elements of a slash-separated path.
std::vector<std::string> Elements(std::string_view path) {
  std::vector<std::string> out;
  for (size_t i = 0; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// One walk of a path: the elements still to go and the folder reached, held
// open (O_PATH) so that each step is taken from where the last one ended.
struct Walk {
  std::deque<std::string> todo;
  UniqueFd dir;
  std::vector<std::string> parts;  // the folder's path, every link resolved
  int links = 0;
  std::string why;  // the refusal of a link or a folder, when there was one
  WalkFolders folders = WalkFolders::kAny;

  std::string Path() const {
    std::string out;
    for (const auto& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
  }
  std::string PathOf(std::string_view name) const {
    std::string out = Path();
    if (out != "/") out += "/";
    out += name;
    return out;
  }

  // Puts path's elements before the rest; an absolute path starts again at
  // the root.
  int Push(std::string_view path) {
    const std::vector<std::string> elems = Elements(path);
    todo.insert(todo.begin(), elems.begin(), elems.end());
    if (!path.empty() && path[0] == '/') {
      dir.reset(OpenAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY));
      if (!dir.valid()) return errno;
      parts.clear();
    }
    return 0;
  }

  int Start(const std::string& path) {
    if (path.empty()) return ENOENT;
    if (path[0] != '/') {
      // The working folder's path as the kernel names it (no link in it).
      char cwd[PATH_MAX];
      if (::getcwd(cwd, sizeof cwd) == nullptr) return errno;
      dir.reset(OpenAt(AT_FDCWD, ".", O_PATH | O_DIRECTORY));
      if (!dir.valid()) return errno;
      parts = Elements(cwd);
    }
    return Push(path);
  }

  // 0 when the folder dir (whose details are folder) may hold the entry
  // elem as `folders` asks; EPERM with why set otherwise.
  int JudgeFolder(const struct stat& folder, std::string_view elem) {
    if (folders == WalkFolders::kAny) return 0;
    if (auto held = CheckFolderHoldsOurs(FileInfoOf(folder)); !held) {
      why = fmt::format("folder {}, which holds {}: {}", Path(), elem, held.error().Text());
      return EPERM;
    }
    return 0;
  }

  // Walks until one element is left that is no link: dir is then its
  // folder and name the element ("." when the path ends in a folder).
  // missing: the element does not exist; when it is not the last, todo
  // holds the rest.
  int ToLast(std::string& name, bool& missing) {
    missing = false;
    while (!todo.empty()) {
      std::string elem = std::move(todo.front());
      todo.pop_front();
      if (elem == ".") continue;
      if (elem == "..") {
        UniqueFd up(OpenAt(dir.get(), "..", O_PATH | O_DIRECTORY));
        if (!up.valid()) return errno;
        dir = std::move(up);
        if (!parts.empty()) parts.pop_back();
        continue;
      }
      UniqueFd here(OpenAt(dir.get(), elem.c_str(), O_PATH | O_NOFOLLOW));
      if (!here.valid()) {
        if (errno != ENOENT) return errno;
        name = std::move(elem);
        missing = true;
        return 0;
      }
      struct stat st {};
      if (::fstat(here.get(), &st) != 0) return errno;
      if (S_ISLNK(st.st_mode)) {
        if (++links > kMaxLinks) return ELOOP;
        struct stat folder {};
        if (::fstat(dir.get(), &folder) != 0) return errno;
        if (!MayFollowLink(folder, st)) {
          why = fmt::format(
              "{} is a link of another account (uid {}) in the sticky world-writable folder {} (owner uid {}); "
              "links there are followed only when they are this user's or the folder owner's",
              PathOf(elem), st.st_uid, Path(), folder.st_uid);
          return EACCES;
        }
        if (const int err = JudgeFolder(folder, elem); err != 0) return err;
        // Read from the link that was judged, not from the name again.
        char target[PATH_MAX];
        const ssize_t n = ::readlinkat(here.get(), "", target, sizeof target);
        if (n < 0) return errno;
        if (static_cast<size_t>(n) >= sizeof target) return ENAMETOOLONG;
        if (n == 0) return ENOENT;
        if (const int err = Push(std::string_view(target, static_cast<size_t>(n))); err != 0) return err;
        continue;
      }
      if (todo.empty()) {
        if (folders != WalkFolders::kAny) {
          struct stat folder {};
          if (::fstat(dir.get(), &folder) != 0) return errno;
          if (const int err = JudgeFolder(folder, elem); err != 0) return err;
        }
        name = std::move(elem);
        return 0;
      }
      if (!S_ISDIR(st.st_mode)) return ENOTDIR;
      dir = std::move(here);
      parts.push_back(std::move(elem));
    }
    name = ".";
    return 0;
  }
};

}  // namespace

bool MayFollowLink(const struct stat& dir, const struct stat& link) {
  if ((dir.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
  // The kernel compares the file-system uid, which is the effective one
  // unless setfsuid(2) moved it; nothing here does.
  return link.st_uid == ::geteuid() || link.st_uid == dir.st_uid;
}

int OpenFollowingLinks(const std::string& path, int flags, UniqueFd& out, std::string* why, WalkFolders folders) {
  Walk w;
  w.folders = folders;
  if (const int err = w.Start(path); err != 0) return err;
  for (int swaps = 0;;) {
    std::string name;
    bool missing = false;
    if (const int err = w.ToLast(name, missing); err != 0) {
      if (why != nullptr) *why = w.why;
      return err;
    }
    if (missing) return ENOENT;
    // The last element was no link when it was looked at; O_NOFOLLOW makes
    // one put there since then fail the open instead of being followed.
    UniqueFd fd(OpenAt(w.dir.get(), name.c_str(), (flags & ~O_CREAT) | O_NOFOLLOW));
    if (fd.valid()) {
      out = std::move(fd);
      return 0;
    }
    if (errno != ELOOP || ++swaps > kMaxSwaps) return errno;
    w.todo.push_front(std::move(name));
  }
}

errs::Result<std::string> ResolveLinks(const std::string& path) {
  Walk w;
  auto failed = [&](int err) -> errs::Result<std::string> {
    if (!w.why.empty()) return errs::Fail(errs::Error::Of(kForeignLink, w.why));
    return errs::Fail(errs::Errorf("resolve {}: {}", path, ErrnoText(err)));
  };
  if (const int err = w.Start(path); err != 0) return failed(err);
  std::string name;
  bool missing = false;
  if (const int err = w.ToLast(name, missing); err != 0) return failed(err);
  if (name == ".") return w.Path();
  std::string out = w.PathOf(name);
  for (const auto& rest : w.todo) {
    // Where ".." below a missing level leads cannot be told.
    if (rest == "..") return failed(ENOENT);
    if (rest != ".") out += "/" + rest;
  }
  return out;
}

}  // namespace pelmo::platform
