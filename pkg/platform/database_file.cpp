#include "pkg/platform/database_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "pkg/platform/env.h"
#include "pkg/platform/fd.h"
#include "pkg/platform/links.h"
#include "pkg/platform/owner.h"

namespace pelmo::platform {

namespace {

// Serialises the making of a missing database within the process: see the
// header.
std::mutex& NewDatabaseMu() {
  static std::mutex mu;
  return mu;
}

// path with the links of its folder resolved, its own name as it is.
errs::Result<std::string> InRealFolder(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return path;
  auto dir = ResolveLinks(slash == 0 ? std::string("/") : path.substr(0, slash));
  if (!dir) return errs::Fail(dir.error());
  return (*dir == "/" ? std::string() : *dir) + path.substr(slash);
}

}  // namespace

errs::Result<std::string> PrepareDatabaseFile(const std::string& path) {
  auto real = InRealFolder(path);
  if (!real) return real;
  std::lock_guard<std::mutex> lock(NewDatabaseMu());
  struct stat st {};
  if (::fstatat(AT_FDCWD, real->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return errs::Fail(errs::Error::Plain(ErrnoText(errno)));
    const int fd = ::open(real->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return real;
    }
    // Another process made it meanwhile: judged like any existing file.
    if (errno != EEXIST) return errs::Fail(errs::Error::Plain(ErrnoText(errno)));
    if (::fstatat(AT_FDCWD, real->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return errs::Fail(errs::Error::Plain(ErrnoText(errno)));
    }
  }
  if (S_ISLNK(st.st_mode)) return errs::Fail("is a symbolic link");
  if (!S_ISREG(st.st_mode)) return errs::Fail("not a regular file");
  // What is read from it and written to it is the user's: only the user's
  // own file, which no other account can have changed, is taken, by the
  // rule that says what is the user's own everywhere else (a file of the
  // user's private group that umask 007 made 0660 is theirs).
  if (auto own = CheckOwnedByUs(FileInfoOf(st)); !own) {
    return errs::Fail(errs::Error::Of(kNotOurDatabase, own.error().Text()));
  }
  return real;
}

}  // namespace pelmo::platform
