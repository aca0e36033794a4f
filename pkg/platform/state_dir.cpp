#include "pkg/platform/state_dir.h"

#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "pkg/platform/env.h"
#include "pkg/platform/owner.h"

namespace pelmo::platform {
namespace fs = std::filesystem;

namespace {

// Absolute and lexically normal, without a trailing separator: the form in
// which anchored folders and the paths of steps are compared.
std::string Normal(const std::string& path) {
  fs::path p(path);
  if (p.is_relative()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (!ec) p = cwd / p;
  }
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Opens the folder at abs for a StateDir: 0, or the errno (ELOOP for a link
// not allowed, ENOTDIR for no folder, EPERM with why for a folder that is not
// the user's own).
int OpenFolder(const std::string& abs, bool allow_link, UniqueFd& out, std::string& why) {
  UniqueFd fd;
  for (;;) {
    fd.reset(::open(abs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (allow_link ? 0 : O_NOFOLLOW)));
    if (fd.valid() || errno != EINTR) break;
  }
  if (!fd.valid()) {
    // O_NOFOLLOW with O_DIRECTORY tells a link as ENOTDIR or ELOOP.
    const int err = allow_link ? errno : detail::LinkAsLoop(AT_FDCWD, abs.c_str(), errno);
    if (err == ENOTDIR) why = "not a directory";
    return err;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (auto own = CheckOwnedByUs(FileInfoOf(st)); !own) {
    why = own.error().Text();
    return EPERM;
  }
  out = std::move(fd);
  return 0;
}

class Anchor {
 public:
  Anchor(std::string path, bool allow_link, std::shared_ptr<StateDir> opened)
      : path_(std::move(path)), allow_link_(allow_link) {
    if (opened) Take(std::move(opened));
  }

  const std::string& path() const { return path_; }

  void Fill(std::shared_ptr<StateDir> opened) {
    std::lock_guard lock(mu_);
    if (current_ < 0) Take(std::move(opened));
  }

  // The folder's descriptor, opened now when it was not yet; -1 with the
  // errno when it cannot be. A folder removed meanwhile (the user cleared
  // .pelmo while pelmo ran) is opened again by its path, under the same
  // rules, so the session's state is not written into a folder no one can
  // see. Descriptors given out are never closed: a step on another thread
  // may still use one.
  int Root(int& err) {
    std::lock_guard lock(mu_);
    struct stat st {};
    if (current_ >= 0 && (::fstat(current_, &st) != 0 || st.st_nlink > 0)) return current_;
    UniqueFd fd;
    std::string why;
    // Not there (or gone and not made again yet): nothing beneath it can be
    // reached.
    if ((err = OpenFolder(path_, allow_link_, fd, why)) != 0) return -1;
    current_ = fd.get();
    kept_.push_back(detail::StateDirMaker::Make(path_, std::move(fd)));
    return current_;
  }

 private:
  void Take(std::shared_ptr<StateDir> opened) {
    current_ = opened->fd();
    kept_.push_back(std::move(opened));
  }

  const std::string path_;
  const bool allow_link_;
  std::mutex mu_;
  int current_ = -1;  // the descriptor steps go through
  // Every descriptor the folder was ever opened with: the first one handed
  // in by the caller's check, or opened here on first use.
  std::vector<std::shared_ptr<StateDir>> kept_;
};

std::shared_mutex g_anchors_mu;
std::vector<std::shared_ptr<Anchor>>& Anchors() {
  // Never destroyed: steps may run while statics are torn down at exit.
  static auto* anchors = new std::vector<std::shared_ptr<Anchor>>();
  return *anchors;
}
// Set once any folder is anchored: until then a step costs no look-up.
std::atomic<bool> g_any_anchor{false};
std::atomic<bool> g_force_walk{false};

// The anchor path lies at or beneath (the longest such), and the rest of the
// path below it ("" for the folder itself).
std::shared_ptr<Anchor> Find(const std::string& abs, std::string& rel) {
  std::shared_lock lock(g_anchors_mu);
  std::shared_ptr<Anchor> best;
  for (const auto& a : Anchors()) {
    const std::string& root = a->path();
    if (best && root.size() <= best->path().size()) continue;
    if (abs == root) {
      best = a;
      rel.clear();
    } else if (abs.size() > root.size() && abs.compare(0, root.size(), root) == 0 &&
               (root == "/" || abs[root.size()] == '/')) {
      best = a;
      rel = abs.substr(root == "/" ? 1 : root.size() + 1);
    }
  }
  return best;
}

bool HaveOpenat2() {
  static const bool have = [] {
    struct open_how how {};
    how.flags = O_PATH | O_CLOEXEC;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how);
    if (fd >= 0) {
      ::close(static_cast<int>(fd));
      return true;
    }
    // ENOSYS: a kernel before 5.6; EPERM: a sandbox's filter that does not
    // know the call.
    return false;
  }();
  return have;
}

// Opens the folder rel beneath root, following no link on the way and
// never leaving root: 0, or the errno (ELOOP for a link, EXDEV for a way
// out).
int OpenFolderBeneath(int root, const std::string& rel, UniqueFd& out) {
  if (!g_force_walk.load(std::memory_order_relaxed) && HaveOpenat2()) {
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    for (int attempt = 0; attempt < 16; ++attempt) {
      const long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
      if (fd >= 0) {
        out.reset(static_cast<int>(fd));
        return 0;
      }
      // EAGAIN: a rename elsewhere in the tree raced the look-up.
      if (errno != EAGAIN && errno != EINTR) return errno;
    }
    return EAGAIN;
  }
  int cur = root;
  UniqueFd held;
  std::string_view rest = rel;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") return EXDEV;
    UniqueFd next(::openat(cur, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      return detail::LinkAsLoop(cur, name.c_str(), errno);
    }
    held = std::move(next);
    cur = held.get();
  }
  if (!held.valid()) {
    held.reset(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!held.valid()) return errno;
  }
  out = std::move(held);
  return 0;
}

}  // namespace

errs::Result<std::shared_ptr<StateDir>> StateDir::Open(const std::string& path, bool allow_link) {
  const std::string abs = Normal(path);
  UniqueFd fd;
  std::string why;
  if (const int err = OpenFolder(abs, allow_link, fd, why); err != 0) {
    if (err == ENOENT) return errs::Fail(errs::Error::Wrap(abs, errs::Error::Of(kNoStateDir)));
    if (err == ELOOP) return errs::Fail(errs::Error::Wrap(abs, errs::Error::Of(kLinkRefused)));
    if (!why.empty()) return errs::Fail(errs::Errorf("{}: {}", abs, why));
    return errs::Fail(errs::Errorf("{}: {}", abs, ErrnoText(err)));
  }
  return std::shared_ptr<StateDir>(new StateDir(abs, std::move(fd)));
}

void AnchorStateDir(const std::string& path, bool allow_link, std::shared_ptr<StateDir> opened) {
  const std::string abs = Normal(path);
  std::unique_lock lock(g_anchors_mu);
  for (const auto& a : Anchors()) {
    if (a->path() == abs) {
      if (opened) a->Fill(std::move(opened));
      return;
    }
  }
  Anchors().push_back(std::make_shared<Anchor>(abs, allow_link, std::move(opened)));
  g_any_anchor.store(true, std::memory_order_release);
}

bool BeneathStateDir(const std::string& path) {
  if (!g_any_anchor.load(std::memory_order_acquire)) return false;
  std::string rel;
  return Find(Normal(path), rel) != nullptr;
}

void ForceNoFollowWalk(bool on) { g_force_walk.store(on, std::memory_order_relaxed); }

namespace detail {

std::shared_ptr<StateDir> StateDirMaker::Make(std::string path, UniqueFd fd) {
  return std::shared_ptr<StateDir>(new StateDir(std::move(path), std::move(fd)));
}

At Locate(const std::string& path) {
  At at;
  at.name = path;
  if (!g_any_anchor.load(std::memory_order_acquire)) return at;
  std::string rel;
  const std::shared_ptr<Anchor> anchor = Find(Normal(path), rel);
  if (!anchor) return at;
  at.beneath = true;
  int err = 0;
  const int root = anchor->Root(err);
  if (root < 0) {
    // The folder itself is looked at, or made, by its path: it lies in the
    // project folder. What lies beneath it cannot be reached.
    if (rel.empty()) {
      at.name = anchor->path();
    } else {
      at.err = err;
    }
    return at;
  }
  if (rel.empty()) {
    at.dir = root;
    at.name = ".";
    return at;
  }
  const size_t slash = rel.find_last_of('/');
  if (slash == std::string::npos) {
    at.dir = root;
    at.name = rel;
    return at;
  }
  if (const int e = OpenFolderBeneath(root, rel.substr(0, slash), at.hold); e != 0) {
    at.err = e;
    return at;
  }
  at.dir = at.hold.get();
  at.name = rel.substr(slash + 1);
  return at;
}

int LinkAsLoop(int dir, const char* name, int err) {
  struct stat st {};
  if (err == ENOTDIR && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  return err;
}

}  // namespace detail

}  // namespace pelmo::platform
