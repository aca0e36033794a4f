// The commands of the table, one function each, for the dispatcher and the
// tests. Each gets the handler and the argument text as Parse gave it.
#pragma once

#include <chrono>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/slash/slash.h"

namespace pelmo::agentprofile {
struct Profile;
}
namespace pelmo::session {
struct Summary;
}

namespace pelmo::slash::internal {

inline constexpr char kNoAgent[] = "[error] no agent";
inline constexpr char kNoStore[] = "[error] session store not available";

// Sessions and agent profiles.
Result HandleSessions(const Handler& h);
Result HandleResume(const Handler& h, const std::string& arg);
Result HandleFork(const Handler& h);
Result HandleAgent(const Handler& h, const std::string& arg);
std::string HumanizeAge(std::chrono::system_clock::duration age);
// The exact id (one element, exact = true), or every id arg is a prefix of
// (lower case on both sides), in the store's order.
struct IDMatch {
  bool exact = false;
  std::vector<std::string> ids;
};
IDMatch MatchSessionID(const std::vector<session::Summary>& sessions, const std::string& want);
std::string RenderAgentDetail(const agentprofile::Profile& p);

// Context window.
Result HandleContextWindow(const Handler& h, const std::string& arg);
errs::Result<int64_t> ParseContextWindowSpec(std::string_view spec);
// The config.toml edit (through config/edit.h); path is the file to edit.
errs::Status PersistContextWindowOverride(const std::string& path, const std::string& provider,
                                          const std::string& model, int64_t tokens);
struct Upsert {
  std::string text;
  bool matched = false;
};
Upsert UpsertContextWindowInTOML(std::string_view text, std::string_view provider, std::string_view model,
                                 int64_t tokens);

// Debug report file.
Result HandleDebug(const Handler& h, const std::string& arg);

// Context report.
std::string RenderContextReport(const Handler& h);
std::string ShortPath(const std::string& path, const std::string& home);

// Model, mode, effort, MCP.
Result HandleModel(const Handler& h, const std::string& arg);
Result HandleModelsList(const Handler& h);
Result HandleMCPsList(const Handler& h);
Result HandleMode(const Handler& h, const std::string& arg);
Result HandleEffort(const Handler& h, const std::string& arg);
bool ValidEffortInput(std::string_view text);

// Goal, compaction knobs, display toggles.
Result HandleGoal(const Handler& h, const std::string& arg);
Result HandleAutoCompact(const Handler& h, const std::string& arg);
Result HandleKeepRecent(const Handler& h, const std::string& arg);
Result HandleShowTools(const Handler& h, const std::string& arg);
Result HandleShowThink(const Handler& h, const std::string& arg);
Result HandleCompact(const Handler& h);
Result HandleClassify(const Handler& h);

// Small shared pieces.
std::string Trim(std::string_view s);
std::string Lower(std::string_view s);
Result Out(std::string text);

}  // namespace pelmo::slash::internal
