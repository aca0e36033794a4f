/*
 * Turns path arguments into cleaned paths and decides whether a write to one may go ahead, judging
 * the name as written, the place its links lead to, or the file's device and inode. LeadsOutside
 * is the shared test for a link out of the working directory, used both when the permission
 * question is prepared and when the write happens. WriteThroughLinks repeats that judgement on the
 * target the write itself resolved, because links can change in between. The refusal helpers
 * return text for the model, with nullopt meaning no objection.
 */
#include "pkg/tools/builtin/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <fmt/format.h>

#include "pkg/platform/dirs.h"
#include "pkg/platform/fd.h"
#include "pkg/platform/env.h"
#include "pkg/platform/links.h"
#include "pkg/textutil/utf8.h"
#include "pkg/tools/args.h"
#include "pkg/tools/builtin/secret_files.h"

namespace pelmo::tools::builtin {

// Keeps the elements on a stack that ".." pops. For "a/../../b", "a" is pushed and popped, the
// second ".." is kept, and the result is "../b"; for "/../x" the ".." is dropped, giving "/x".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Leading ".." elements of a relative path can't cancel and are kept.
  size_t fixed = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    // When no slash is left, j is the size and i goes one past it, which ends the loop.
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Anything above the fixed count is an ordinary name that ".." can cancel; without the
      // count, "../.." would cancel itself.
      if (parts.size() > fixed) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++fixed;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // Reached when a relative path cancels out, as "a/.." does; a rooted one already holds its "/".
  if (out.empty()) return ".";
  return out;
}

std::string_view BaseName(std::string_view p) {
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

std::string_view DirName(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Without this case the directory of "/x" would come out empty.
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

errs::Result<std::string> ResolvePath(const std::string& cwd, const std::string& path) {
  if (path.empty()) return errs::Fail("empty path");
  if (path[0] == '/') return CleanPath(path);
  // Joining to an empty cwd would turn "a" into "/a", so the path is cleaned as it is and stays
  // relative.
  if (cwd.empty()) return CleanPath(path);
  return CleanPath(cwd + "/" + path);
}

namespace {

// Where a write to path lands. A path whose links may not be followed is
// judged as written: the write is refused anyway.
std::string WriteTarget(const std::string& path) {
  auto target = platform::ResolveLinks(path);
  return target ? *target : path;
}

}  // namespace

bool IsPelmoConfigFile(const std::string& abs_path) {
  if (BaseName(abs_path) != "config.toml") return false;
  std::string_view dir = DirName(abs_path);
  return BaseName(dir) == ".pelmo";
}

namespace {

// A name says nothing about a hard link (or a file reached through a bind
// mount): the file's identity does.
bool SameFileAsAConfigFile(const std::string& abs_path, const std::string& project_dir) {
  struct stat target {};
  // stat follows links, so this is the file they end at. A path that does not exist yet has no
  // identity to compare and gives false.
  if (::stat(abs_path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return false;
  std::vector<std::string> configs = {platform::UserConfigDir() + "/config.toml",
                                      platform::HomeStateDir() + "/config.toml"};
  // An empty project_dir would otherwise add "/config.toml" in the root directory.
  if (!project_dir.empty()) configs.push_back(project_dir + "/config.toml");
  for (const auto& config : configs) {
    struct stat st {};
    // Inode numbers are unique only within one device, so both must match. A config file that does
    // not exist is passed over.
    if (::stat(config.c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Goes from the name as written, to the name its links lead to, to the file's identity. The first
// two also catch a config file that has not been created yet, which the identity check cannot.
bool TargetsPelmoConfigFile(const std::string& abs_path, const std::string& project_dir) {
  return IsPelmoConfigFile(abs_path) || IsPelmoConfigFile(WriteTarget(abs_path)) ||
         SameFileAsAConfigFile(abs_path, project_dir);
}

std::string ConfigEditRefusal(const std::string& path) {
  return "拒绝直接编辑 pelmo 配置文件 " + path +
         "：配置变更必须通过 configure 工具进行（它会校验语法/结构、检查模型可达性、"
         "并在写入前自动备份）。请调用 configure 工具，把你要改的意图描述给它。";
}

std::optional<std::string> ForeignLinkRefusal(const std::string& abs_path) {
  auto resolved = platform::ResolveLinks(abs_path);
  // Other resolving errors are not reported here, so nullopt does not mean that the path can be
  // opened.
  if (resolved || !errs::Is(resolved.error(), platform::kForeignLink)) return std::nullopt;
  return resolved.error().Text();
}

namespace {

// Whether a write to abs_path that lands in target goes through a link out
// of cwd: the one judgement of the question and of the write.
bool LeadsOutside(const std::string& abs_path, const std::string& target, const std::string& cwd) {
  // Equal strings mean no link changed where the path lands. A path written outside cwd without a
  // link therefore gives false, and abs_path has to be clean already, or a mere difference in
  // spelling would count as a link.
  if (target == abs_path) return false;
  // With no working directory there is nothing to be inside of, so a target reached through a link
  // counts as outside.
  return cwd.empty() || !platform::RealEnv().CheckInside(target, cwd);
}

}  // namespace

std::optional<std::string> LinkTargetOutside(const std::string& abs_path, const std::string& cwd) {
  auto target = platform::ResolveLinks(abs_path);
  if (!target || !LeadsOutside(abs_path, *target, cwd)) return std::nullopt;
  return *target;
}

std::optional<std::string> UnaskedLinkRefusal(const kit::Context& ctx, const std::string& abs_path,
                                              const std::string& target, const std::string& cwd) {
  // A call without approval, or a write that stays inside cwd, passes before the list of named
  // files is looked at.
  if (!PermissionApproved(ctx) || !LeadsOutside(abs_path, target, cwd)) return std::nullopt;
  for (const auto& asked : LinkedTargetsOf(ctx)) {
    // Compares the resolved target, not the link's path: if the question named /data/a and the
    // link now leads to /data/b, the write is refused.
    if (asked.target == target) return std::nullopt;
  }
  return fmt::format(
      "refusing to write {}: a link leads it to {}, outside the working directory, and the permission question did "
      "not name that file (the link was made or changed after the call was judged); nothing was written",
      abs_path, target);
}

std::optional<std::string> UnaskedLinkRefusal(const kit::Context& ctx, const std::string& abs_path,
                                              const std::string& cwd) {
  // Tested first so that a call no gate approved does not resolve links for nothing.
  if (!PermissionApproved(ctx)) return std::nullopt;
  auto target = platform::ResolveLinks(abs_path);
  if (!target) return std::nullopt;  // the write fails on it with its own error
  return UnaskedLinkRefusal(ctx, abs_path, *target, cwd);
}

errs::Status WriteThroughLinks(platform::Env& env, const kit::Context& ctx, const std::string& abs_path,
                               const std::string& cwd, std::string_view content, mode_t mode) {
  // The check runs as a callback on the target this write has resolved. Checking before the call
  // instead would leave a gap in which the link could be pointed elsewhere.
  return env.WriteFileAtomicThroughLink(abs_path, content, mode, [&](const std::string& target) -> errs::Status {
    if (auto refused = UnaskedLinkRefusal(ctx, abs_path, target, cwd)) return errs::Fail(*refused);
    return {};
  });
}

std::string LinkTargetNote(const std::string& abs_path, const std::string& cwd) {
  // Resolves the links afresh, so the note tells where they lead when it is made.
  auto target = LinkTargetOutside(abs_path, cwd);
  if (!target) return "";
  return fmt::format(" (through a link to {}, outside the working directory)", *target);
}

std::vector<tools::LinkedTarget> LinkedTargetsOfPathArg(std::string_view input, const std::string& cwd) {
  std::string path;
  ArgDecoder args(input);
  args.Field("path", &path);
  // Input that does not decode gives an empty list, as does a path that is empty or has no link
  // out of cwd.
  if (!args.ok()) return {};
  auto abs = ResolvePath(cwd, path);
  if (!abs) return {};
  auto target = LinkTargetOutside(*abs, cwd);
  if (!target) return {};
  // Pairs the path as the model wrote it with the resolved target; UnaskedLinkRefusal later
  // compares the target.
  return {tools::LinkedTarget{path, *target}};
}

bool TargetsPelmoSecretFile(const std::string& abs_path, const std::string& project_dir) {
  struct stat st {};
  // A missing file cannot be one of the secret files, so a failed stat answers false.
  if (::stat(abs_path.c_str(), &st) != 0) return false;
  return SecretFiles::Find(project_dir).KindOf(st.st_dev, st.st_ino) != SecretKind::kNone;
}

std::string SecretEditRefusal(const std::string& path) {
  return fmt::format(
      "refusing to change {}: it holds pelmo's own keys or tokens, which the model only sees masked; ask the user to "
      "change it themselves",
      path);
}

std::pair<std::string, bool> Snippet(std::string_view text, size_t limit) {
  // A text that fits is returned byte for byte, with any invalid UTF-8 left in.
  if (limit >= text.size()) return {std::string(text), false};
  // The cut may fall inside a character. "ab文" is 5 bytes; a limit of 3 leaves one byte of the
  // last character, which is removed, so "ab" is kept and 3 bytes are reported as truncated.
  std::string kept = textutil::ToValidUTF8(text.substr(0, limit), "");
  // Must be counted before the notice is appended to kept. The notice comes on top of the limit,
  // so the result can be longer than limit.
  const size_t dropped = text.size() - kept.size();
  kept += fmt::format("\n... [truncated {} bytes]", dropped);
  return {std::move(kept), true};
}

// Takes the error number as an argument because errno may be overwritten by calls made after the
// failure.
std::string PathErrorText(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, platform::ErrnoText(err));
}

}  // namespace pelmo::tools::builtin
