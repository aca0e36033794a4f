#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "pkg/platform/fd.h"
#include "pkg/platform/links.h"
#include "pkg/platform/system.h"
#include "pkg/tools/args.h"
#include "pkg/tools/builtin/backup.h"
#include "pkg/tools/builtin/file_tools.h"
#include "pkg/tools/builtin/masked_writes.h"
#include "pkg/tools/builtin/paths.h"
#include "pkg/tools/builtin/resources.h"
#include "pkg/tools/builtin/scan.h"

namespace pelmo::tools::builtin {
namespace {

std::string ParentDir(const std::string& abs) {
  size_t slash = abs.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return abs.substr(0, slash);
}

// The folders a write needs, made as the user's own tools would make them
// (their umask decides); a .pelmo among them is pelmo's state folder and is
// made the user's alone, as pelmo makes it, so a loose umask never leaves it
// open to another account.
errs::Status MakeParents(platform::Env& env, const std::string& abs) {
  const std::string parent = ParentDir(abs);
  for (size_t at = parent.find("/.pelmo"); at != std::string::npos; at = parent.find("/.pelmo", at + 1)) {
    const size_t end = at + 7;
    if (end != parent.size() && parent[end] != '/') continue;
    if (auto made = env.EnsureDir(parent.substr(0, at == 0 ? 1 : at), platform::UserDirMode()); !made) return made;
    if (auto made = env.EnsureDir(parent.substr(0, end), 0700); !made) return made;
    break;
  }
  return env.EnsureDir(parent, platform::UserDirMode());
}

std::string_view KindOf(mode_t mode) {
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Writing replaces the file through a rename, so a device, FIFO or socket at
// the path would be swapped for a regular file (and /dev/null lost for the
// whole machine); appending would block on a FIFO without a reader. Neither
// is what a file tool is for.
Result NotRegularRefusal(const std::string& abs, mode_t mode) {
  return ErrorResult(fmt::format("{} is {}, not a regular file; write_file writes regular files only", abs,
                                 KindOf(mode)));
}

bool Special(mode_t mode) { return !S_ISREG(mode) && !S_ISDIR(mode); }

void RecordWrite(const ExecEnv& env, const std::string& abs) {
  if (!env.read_file_record) return;
  struct stat st {};
  if (::stat(abs.c_str(), &st) == 0) env.read_file_record(abs, MtimeMillis(st));
}

}  // namespace

ReadFirst CheckReadFirst(const ExecEnv& env, const std::string& path, int64_t mtime_ms) {
  if (!env.read_file_check) return ReadFirst::kAllowed;
  std::optional<int64_t> seen = env.read_file_check(path);
  if (!seen) return ReadFirst::kNotRead;
  if (*seen < mtime_ms) return ReadFirst::kModified;
  return ReadFirst::kAllowed;
}

std::vector<LinkedTarget> WriteFileTool::LinkedTargets(std::string_view input, const std::string& cwd) const {
  return LinkedTargetsOfPathArg(input, cwd);
}

std::string WriteFileTool::Description() const { return ToolDescription("write_file"); }
std::string WriteFileTool::InputSchema() const { return ToolInputSchema("write_file"); }

errs::Result<Result> WriteFileTool::Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) {
  std::string path;
  std::string content;
  bool append = false;
  ArgDecoder args(input);
  args.Field("path", &path).Field("content", &content).Field("append", &append);
  if (!args.ok()) return args.InvalidArgs();

  auto resolved = ResolvePath(env.cwd, path);
  if (!resolved) return ErrorResult(resolved.error().Text());
  const std::string& abs = *resolved;
  if (TargetsPelmoConfigFile(abs, env.project_dir)) return ErrorResult(ConfigEditRefusal(abs));
  if (TargetsPelmoSecretFile(abs, env.project_dir)) return ErrorResult(SecretEditRefusal(abs));
  // Links are followed only where the kernel would follow them for the user.
  if (auto refused = ForeignLinkRefusal(abs)) return ErrorResult("write: " + *refused);
  // Nothing is copied from a file the call may not write.
  if (auto refused = UnaskedLinkRefusal(ctx, abs, env.cwd)) return ErrorResult("write: " + *refused);
  // The answer names the file that really changes when a link leads it out
  // of the working directory: the name the model gave is not that file.
  const std::string through = LinkTargetNote(abs, env.cwd);
  // A mask the model was shown never takes its secret's place
  // (masked_writes.h); what an append adds stands where the file held nothing.
  if (MayCarryMask(content)) {
    std::string before;
    if (!append) {
      auto read = env_.ReadBounded(abs, {.max_bytes = kEditFileMaxBytes});
      if (read && read->has_value()) before = std::move((*read)->data);
    }
    if (auto refused = MaskedWriteRefusal(abs, content, before, env.project_dir)) return ErrorResult(*refused);
  }

  if (append) {
    if (auto made = MakeParents(env_, abs); !made) {
      return ErrorResult("mkdir: " + made.error().Text());
    }
    struct stat before {};
    if (::stat(abs.c_str(), &before) == 0 && Special(before.st_mode)) return NotRegularRefusal(abs, before.st_mode);
    // O_NONBLOCK: a FIFO put at the path after the check must not block the
    // open. Opened where its links lead, so a link put there since they were
    // judged is refused, not followed.
    auto target = platform::ResolveLinks(abs);
    if (!target && errs::Is(target.error(), platform::kForeignLink)) {
      return ErrorResult("write: " + target.error().Text());
    }
    if (auto refused = UnaskedLinkRefusal(ctx, abs, target ? *target : abs, env.cwd)) {
      return ErrorResult("write: " + *refused);
    }
    platform::UniqueFd fd;
    if (const int err = env_.Open(target ? *target : abs,
                                  O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW,
                                  platform::UserFileMode(), fd);
        err != 0) {
      return ErrorResult("open for append: " + PathErrorText("open", abs, err));
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return ErrorResult("append: " + PathErrorText("stat", abs, errno));
    if (!S_ISREG(opened.st_mode)) return NotRegularRefusal(abs, opened.st_mode);
    if (const int err = env_.WriteAll(fd.get(), abs, content); err != 0) {
      return ErrorResult("append: " + PathErrorText("write", abs, err));
    }
    if (::close(fd.release()) != 0) return ErrorResult("append: " + PathErrorText("close", abs, errno));
    RecordWrite(env, abs);
    return TextResult(fmt::format("appended {} bytes to {}{}", content.size(), abs, through));
  }

  struct stat st {};
  const bool exists = ::stat(abs.c_str(), &st) == 0;
  if (exists && Special(st.st_mode)) return NotRegularRefusal(abs, st.st_mode);
  if (exists && !S_ISDIR(st.st_mode) && st.st_size > 0) {
    switch (CheckReadFirst(env, abs, MtimeMillis(st))) {
      case ReadFirst::kNotRead:
        return ErrorResult("file has not been read yet — call read_file first before overwriting " + abs);
      case ReadFirst::kModified:
        return ErrorResult("file has been modified since it was last read — call read_file again before writing " +
                           abs);
      case ReadFirst::kAllowed:
        break;
    }
  }
  if (auto made = MakeParents(env_, abs); !made) {
    return ErrorResult("mkdir: " + made.error().Text());
  }
  // A failed copy never stops the write; the answer says that none was kept.
  const std::string no_backup = exists && S_ISREG(st.st_mode) ? BackupBeforeReplacing(abs, env.project_dir) : "";
  // An existing file keeps its permission bits (an edited script stays
  // executable); a new one gets what the user's umask gives.
  const mode_t mode = exists && S_ISREG(st.st_mode) ? (st.st_mode & 07777) : platform::UserFileMode();
  if (auto written = WriteThroughLinks(env_, ctx, abs, env.cwd, content, mode); !written) {
    return ErrorResult("write: " + written.error().Text());
  }
  RecordWrite(env, abs);
  return TextResult(fmt::format("wrote {} bytes to {}{}{}{}", content.size(), abs, through,
                                no_backup.empty() ? "" : "\n", no_backup));
}

}  // namespace pelmo::tools::builtin
