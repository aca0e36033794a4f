// The command palette of the managed UI: what can follow the slash command
// being typed (command names, subcommands, argument values, some read live
// from the configuration, the agent profiles and the saved sessions), the
// filter that ranks rows against what is typed, and the window of rows that
// fits above the input box.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/repl/repl.h"

namespace pelmo::config {
struct Config;
}

namespace pelmo::tuiapp {

struct PaletteSuggestion {
  std::string Name;         // the left column
  std::string Description;  // after the name column
  std::string Value;        // the word the row stands for
  std::string Insert;       // the whole input after accepting, ending with a blank
  std::string Search;       // further text the filter searches
  bool SubmitOnEnter = false;

  bool operator==(const PaletteSuggestion&) const = default;
};

using SuggestionList = std::vector<PaletteSuggestion>;
using DynamicCompletion = std::function<errs::Result<SuggestionList>(const repl::SessionInfo&)>;

// The rows read live; each may be empty (no rows).
struct SlashCompletionSource {
  DynamicCompletion models;
  DynamicCompletion agents;
  DynamicCompletion sessions;
};

// One palette; empty title, scope and rows: no palette.
struct Completion {
  std::string title;
  std::string scope;
  SuggestionList rows;
};

struct ArgumentState {
  std::vector<std::string> fields;  // split on white space
  bool complete = false;            // non-empty and ends with white space
};
ArgumentState ParseArgumentState(std::string_view args);

// The palette for the input text, at most limit rows; a failing source's
// error (and no palette).
errs::Result<Completion> CompleteSlashInput(std::string_view input, const SlashCompletionSource& source, int limit,
                                           const repl::SessionInfo& session);

// Exact matches of name or value first, then prefix matches, then rows whose
// name or value contains the query or whose description or search text
// contains it without its slash; input order within each bucket.
SuggestionList FilterPaletteSuggestions(const SuggestionList& rows, std::string_view query, int limit);

// The sources over the configuration (may be null: no model rows) and the
// working directory.
SlashCompletionSource NewSlashCompletionSource(const config::Config* cfg, std::string cwd);

// Wraps a source so each dynamic list is read once per palette opening
// (listing profiles and session files per key press costs disk reads);
// Reset when the palette closes. Errors are not kept: the next refresh
// tries again. Not safe for concurrent use.
class CompletionCache {
 public:
  explicit CompletionCache(SlashCompletionSource inner);
  // A source whose lists come from this cache. REQUIRES: the cache outlives it.
  SlashCompletionSource Source();
  void Reset();
  // Reads of the underlying sources so far (tests).
  int Reads() const { return reads_; }

 private:
  DynamicCompletion Wrap(DynamicCompletion inner, std::optional<SuggestionList>* slot);

  SlashCompletionSource inner_;
  std::optional<SuggestionList> models_, agents_, sessions_;
  int reads_ = 0;
};

// The rows drawn: [start, start + count).
struct PaletteWindow {
  size_t start = 0;
  size_t count = 0;
};
PaletteWindow VisibleSuggestionWindow(size_t rows, int selected, int height, int input_height);

// The palette's lines (top border, rows, bottom border), empty when no row
// is drawn.
std::vector<std::string> RenderPalette(const SuggestionList& rows, const std::string& title, int selected,
                                       const PaletteWindow& win, int width, bool no_color);

}  // namespace pelmo::tuiapp
