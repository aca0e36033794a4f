// The six tools that let a model drive interactive terminal sessions:
// pty_open starts one, pty_send types into it and waits, pty_read polls it,
// pty_list shows the agent's sessions, pty_close ends one and pty_set_prompt
// registers the shell prompt that marks a finished command. The tools keep
// no state: the sessions live in the calling agent's pty::Manager, reached
// through ExecEnv::pty_sessions_get on every call. Every failure is an error
// Result, never an error return. All tools are safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/pty/session.h"
#include "pkg/tools/tool.h"

namespace pelmo::ptytools {

// The six tool names, in registration order.
const std::vector<std::string>& ToolNames();
// One object of each tool, in that order.
std::vector<std::shared_ptr<tools::Tool>> NewTools();

// What a secret looks like once masked.
inline constexpr std::string_view kMaskedSecret = "********";

// The hints of an output text, in order: needs-password (last non-blank
// line), needs-confirmation, likely-failed, prompt-returned (last line, not
// with needs-password), likely-succeeded. None for an empty text.
std::vector<std::string> ClassifyOutput(std::string_view output);

// How a wait ended, for the report header.
struct WaitOutcome {
  bool matched = false;
  std::string match_line;
  bool timed_out = false;
  bool canceled = false;
};

// The report of pty_open, pty_send and pty_read: a header line with the
// session's state and the wait's outcome, a note on output lost to the
// ring, the output (or "(no new output)"), and the hints.
std::string FormatReport(const pty::SessionInfo& info, std::string_view output, const std::optional<WaitOutcome>& wait,
                         int64_t skipped = 0);

// True when the line is a password or passphrase prompt.
bool IsPasswordPrompt(std::string_view line);

// The option of a command line that switches SSH host key checking off
// (StrictHostKeyChecking no/off/accept-new, UserKnownHostsFile /dev/null),
// or empty. pty_open and pty_send refuse such lines: an unknown host key is
// confirmed by its fingerprint, never accepted blind.
std::string HostKeyCheckBypass(std::string_view line);

}  // namespace pelmo::ptytools
