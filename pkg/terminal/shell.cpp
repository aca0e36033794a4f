/*
 * Turns shell settings into one of three shell words or empty, finds a bash, and rewrites
 * drive-letter paths for Git Bash. FixWindowsPaths splits a command at single quotes and hands the
 * outside pieces to RewriteOutsidePiece, which applies one shared pattern. DetectGitBash wraps
 * SearchBash and keeps its first answer for the life of the process, so code that needs a fresh
 * search, such as a test, calls SearchBash itself.
 */
#include "pkg/terminal/shell.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "pkg/platform/process.h"
#include "pkg/textutil/ascii.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::terminal {
namespace {

// True for whatever stat reaches that isn't a directory; symbolic links are followed.
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string ParentDir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A drive letter, a colon, a backslash, then everything up to white space, a
// double quote or a shell operator. \b and \s are ASCII classes in RE2.
const RE2& DrivePathPattern() {
  static const RE2 re(R"(\b[A-Za-z]:\\[^\s"|&;<>()]+)");
  return re;
}

// Copies the text between matches as it is and turns backslashes into slashes inside each match;
// the tail after the last match goes out after the loop.
void RewriteOutsidePiece(std::string_view piece, std::string* out) {
  const RE2& re = DrivePathPattern();
  size_t pos = 0;
  re2::StringPiece text(piece.data(), piece.size());
  re2::StringPiece match;
  while (pos <= piece.size() &&
         re.Match(text, pos, piece.size(), RE2::UNANCHORED, &match, 1)) {
    size_t begin = static_cast<size_t>(match.data() - piece.data());
    size_t end = begin + match.size();
    out->append(piece.substr(pos, begin - pos));
    std::string path(match.data(), match.size());
    std::replace(path.begin(), path.end(), '\\', '/');
    out->append(path);
    if (end == pos) {  // cannot happen (the pattern is never empty), but never loop
      break;
    }
    pos = end;
  }
  if (pos < piece.size()) out->append(piece.substr(pos));
}

}  // namespace

std::string NormalizeShell(std::string_view text) {
  std::string word = textutil::ToLowerASCII(textutil::TrimSpace(text));
  if (word == "cmd") return "cmd";
  if (word == "bash" || word == "gitbash" || word == "git-bash") return "bash";
  if (word == "pwsh" || word == "powershell") return "pwsh";
  return "";
}

bool IsGitBashPath(std::string_view path) {
  std::string p = textutil::ToLowerASCII(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  static constexpr std::string_view kSuffix = "/bash.exe";
  // The size test comes first because p.size() - kSuffix.size() would wrap around for a shorter
  // path.
  return p.size() >= kSuffix.size() && p.compare(p.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

std::string FixWindowsPaths(std::string_view command) {
  if (command.empty() || command.find('\\') == std::string_view::npos) return std::string(command);
  std::string out;
  out.reserve(command.size());
  size_t start = 0;
  bool outside = true;  // pieces alternate: outside, inside, outside, ... single quotes
  for (;;) {
    size_t quote = command.find('\'', start);
    std::string_view piece = command.substr(start, quote == std::string_view::npos ? std::string_view::npos
                                                                                     : quote - start);
    if (outside) {
      RewriteOutsidePiece(piece, &out);
    } else {
      out.append(piece);
    }
    // Leaving before the quote is pushed keeps the output's quotes equal to the input's. After an
    // unclosed quote the rest counts as inside and stays unchanged.
    if (quote == std::string_view::npos) break;
    out.push_back('\'');
    start = quote + 1;
    outside = !outside;
  }
  return out;
}

const std::vector<std::string>& DefaultBashCandidates() {
  static const std::vector<std::string> candidates = {"/bin/bash", "/usr/bin/bash", "/usr/local/bin/bash"};
  return candidates;
}

std::string SearchBash(const std::optional<std::string>& path_env, const std::vector<std::string>& fixed) {
  if (auto bash = platform::LookPath("bash", path_env)) return *bash;
  if (auto git = platform::LookPath("git", path_env)) {
    // For /opt/git/cmd/git this gives /opt/git, then /opt/git/bin/bash. For /bin/git the result is
    // "/", which is emptied so the path doesn't become //bin/bash.
    std::string candidate = ParentDir(ParentDir(*git));
    candidate = (candidate == "/" ? "" : candidate) + "/bin/bash";
    if (IsRegularFile(candidate)) return candidate;
  }
  for (const auto& c : fixed) {
    if (IsRegularFile(c)) return c;
  }
  return "";
}

std::string DetectGitBash() {
  static std::once_flag once;
  // Written only inside call_once, so each caller reads it after the search has finished, with no
  // further lock.
  static std::string found;
  std::call_once(once, [] { found = SearchBash(std::nullopt, DefaultBashCandidates()); });
  return found;
}

}  // namespace pelmo::terminal
