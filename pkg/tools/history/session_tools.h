// search_sessions and session_view: the model's way into past conversations
// of the working directory. search_sessions asks the history daemon for
// matching turns (or, without a query, lists the latest saved sessions);
// session_view renders one saved session as a transcript. Both are
// stateless and reach their services only through ExecEnv.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/tools/tool.h"

namespace pelmo::tools::builtin {

// The daemon's search wait, and the query expansion's own limit: a summary
// model that hangs must not eat the search's time or hold the call.
inline constexpr std::chrono::seconds kSearchSessionsLimit{8};
inline constexpr std::chrono::seconds kQueryExpandLimit{10};
inline constexpr int64_t kQueryExpandMaxTokens = 60;
inline constexpr int64_t kSessionViewDefaultBytes = 32768;

class SearchSessionsTool : public Tool, public HasSafety {
 public:
  std::string Description() const override;
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override;
  std::string InputSchema() const override;
  std::vector<std::string> Modes() const override { return {kModePrimary}; }
  std::string Name() const override { return "search_sessions"; }
  ToolFacts Facts() const override { return {.kind = ToolKind::kSearch, .task_worker_default = true}; }
  Safety GetSafety() const override { return Safety::kReadOnly; }
};

class SessionViewTool : public Tool, public HasSafety {
 public:
  std::string Description() const override;
  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override;
  std::string InputSchema() const override;
  std::vector<std::string> Modes() const override { return {kModePrimary}; }
  std::string Name() const override { return "session_view"; }
  ToolFacts Facts() const override { return {.kind = ToolKind::kRead, .task_worker_default = true}; }
  Safety GetSafety() const override { return Safety::kReadOnly; }
};

// A session id (or a prefix of one) a tool accepts: 1 to 128 bytes of ASCII
// letters, digits, '-', '_', '.' and ':', starting with a letter or digit,
// without "..". Anything else could name a path outside the session folder
// or smuggle control characters into logs, so it is refused before any
// store is asked.
bool WellFormedSessionID(std::string_view id);

// Helpers, exposed for their tests.
std::vector<std::string> TokenizeForHighlight(std::string_view query);
std::string HighlightAndClip(std::string_view text, const std::vector<std::string>& tokens, size_t max_chars);
std::string CollectToolsForTurn(const SessionSnapshot* snap, int64_t turn_idx);
// "YYYY-MM-DD" as midnight UTC; nullopt for anything else.
std::optional<std::chrono::system_clock::time_point> ParseDay(std::string_view text);

struct TurnWindow {
  int64_t start = 0;  // both 0: the whole session
  int64_t end = 0;
};
errs::Result<TurnWindow> ParseTurnRange(std::string_view text, int64_t turns);
std::string ClipToolBody(std::string_view text, size_t max_chars);
std::string IndentBlock(std::string_view text, std::string_view prefix);

}  // namespace pelmo::tools::builtin
