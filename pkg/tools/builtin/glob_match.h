// Wildcard matching of slash-separated relative paths for glob, grep's
// path filter and the skip filter of both.
//
// The pattern language: "*" matches any run of characters (empty included)
// and crosses "/"; "**" matches exactly like "*"; "?" matches any one
// character ("/" included); "[...]" matches one character of a class
// (single characters and ranges, negated by a leading "^" or "!"); "{a,b}"
// matches any one of its comma-separated alternatives (which may hold
// wildcards and further groups); every other character matches itself,
// case-sensitively. There are no escapes, and a backslash is taken as "/".
// A malformed pattern (an unclosed class or group) matches nothing.
//
// Matching runs a compiled automaton over the text's characters, so its
// cost is bounded by pattern size times path length whatever the pattern.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace pelmo::tools::builtin {

class GlobPattern {
 public:
  // Compiles the pattern (backslashes become "/").
  explicit GlobPattern(std::string_view pattern);
  ~GlobPattern();
  GlobPattern(GlobPattern&&) noexcept;
  GlobPattern& operator=(GlobPattern&&) noexcept;

  // True when the whole text matches. Safe for concurrent use.
  bool Match(std::string_view text) const;

  const std::string& pattern() const { return pattern_; }
  bool malformed() const;

 private:
  struct Program;
  std::string pattern_;
  std::unique_ptr<Program> prog_;
};

// glob's acceptance rule on a relative path:
//  1. the pattern matches: accepted when the pattern holds "/" or "**" or the
//     path holds no "/" (so a bare "*.go" only finds entries directly in the base);
//  2. otherwise, a pattern beginning with "**/" is tried once more without
//     those three characters (so "**/*.go" finds the top level too);
//  3. otherwise rejected.
class GlobMatcher {
 public:
  explicit GlobMatcher(std::string_view pattern);
  bool Match(std::string_view rel_path) const;

 private:
  GlobPattern full_;
  std::unique_ptr<GlobPattern> rest_;  // the pattern without a leading "**/"
  bool anywhere_ = false;              // the pattern holds "/" or "**"
};

// The 23 directory and file names pruned by default.
const std::vector<std::string>& DefaultSkipNames();

// Which entries of a walk are passed over: a set of whole names and a list
// of patterns. Read-only after construction; safe for concurrent use.
class SkipFilter {
 public:
  // Unless no_default, starts with DefaultSkipNames() and the pattern
  // ".backup-*"; then each trimmed, non-empty exclude entry without any of
  // "/", "*", "?", "[" is a name, any other a pattern.
  SkipFilter(const std::vector<std::string>& exclude, bool no_default);

  // rel_path uses "/" separators; base_name is its last element.
  // Skipped: the base name is one of the names; or a pattern matches the
  // whole path; or a pattern without "/" matches the base name.
  bool Skip(std::string_view rel_path, std::string_view base_name) const;

  // The patterns need the whole relative path (callers can avoid building it otherwise).
  bool NeedsPath() const { return !path_patterns_.empty(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> names_;
  std::vector<GlobPattern> path_patterns_;  // every pattern, tried on the whole path
  std::vector<size_t> base_patterns_;       // indexes of those without "/", also tried on the base name
};

// True when the (absolute, "/"-separated) path lies in or is one of the
// default-skipped names: it holds "/<name>/", starts with "<name>/", ends
// with "/<name>" or is "<name>". glob lists such paths last.
bool IsDependencyPath(std::string_view path);

}  // namespace pelmo::tools::builtin
