/*
 * Picks a session's driver and derives the shell name from the driver object itself, so the name
 * follows the settings the driver was built with.
 */
#include "pkg/terminal/select.h"

#include "pkg/terminal/native.h"
#include "pkg/terminal/shell.h"
#include "pkg/terminal/tessmux.h"

namespace pelmo::terminal {
namespace {

std::string BashName(const std::string& bash_path) { return IsGitBashPath(bash_path) ? "git-bash" : "bash"; }

}  // namespace

std::shared_ptr<Driver> SelectDriver(bool prefer_tessmux, std::string_view default_shell,
                                     std::string_view bash_path) {
  // Made first, since it is either the answer or the fallback.
  std::shared_ptr<Driver> native = NewNativeDriverFor(default_shell, bash_path);
  if (!prefer_tessmux) return native;
  std::string tessmux = LocateTessmux();
  if (tessmux.empty()) return native;
  return std::make_shared<TessmuxDriver>(std::move(tessmux), std::move(native));
}

std::string ShellName(const Driver* driver) {
  if (driver == nullptr) return "";
  if (const auto* native = dynamic_cast<const NativeDriver*>(driver)) {
    const std::string& word = native->shell();
    if (word == "cmd") return "sh";
    if (word == "pwsh") return "pwsh";
    if (word == "bash") return BashName(native->bash_path());
    return native->bash_path().empty() ? "" : BashName(native->bash_path());
  }
  if (const auto* delegating = dynamic_cast<const HasFallback*>(driver)) {
    // Held in a local so that the driver lives through the recursive call; a null fallback ends it
    // with an empty name.
    auto fallback = delegating->Fallback();
    return ShellName(fallback.get());
  }
  return "";
}

}  // namespace pelmo::terminal
