// The search engine under the glob and grep tools: a parallel directory
// walk that still yields the walk order of a sequential depth-first walk
// (entries of each directory in byte order, a directory's contents right
// after its own entry), the skip filter applied before a directory is
// entered, and a content search that reads each file once in large chunks,
// finds candidate lines with a literal scan or one regular-expression pass
// over the chunk, and checks only those lines.
//
// Both entry points are safe to call concurrently; each call uses threads of
// its own and joins them before it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"

namespace pelmo::tools::builtin {

// Lines longer than this end the reading of a file.
inline constexpr size_t kGrepMaxLineBytes = 1 << 20;
// Bytes of one file a search reads at most: a log of gigabytes, or a
// sparse terabyte of text, is searched in its first 64 MiB and said to be.
inline constexpr size_t kGrepMaxFileBytes = 64 << 20;
// A matching line is shown with at most this many bytes.
inline constexpr size_t kGrepMaxShownLineBytes = 2048;

struct GlobRequest {
  std::string base;  // absolute, clean base directory
  std::string pattern;
  bool include_dirs = false;
  std::vector<std::string> exclude;
  bool no_default_exclude = false;
  int threads = 0;  // 0: one per core, at most 8
};

struct GlobOutcome {
  // Absolute paths: those outside dependency directories first, then the
  // others, each group in byte order.
  std::vector<std::string> paths;
};

// Fails only when the context ends during the walk ("walk: <reason>").
errs::Result<GlobOutcome> RunGlob(const kit::Context& ctx, const GlobRequest& req);

class ModelView;

struct GrepRequest {
  std::string base;     // absolute, clean base directory (a regular file is searched alone)
  std::string pattern;  // RE2 syntax
  bool ignore_case = false;
  std::string path_glob;  // empty: every file
  std::vector<std::string> exclude;
  bool no_default_exclude = false;
  size_t max_files = 500;    // files searched at most; 0: no limit
  size_t max_matches = 500;  // lines wanted; the search stops once one more is found; 0: no limit
  size_t max_file_bytes = kGrepMaxFileBytes;  // read of one file at most
  int threads = 0;
  // What the model is shown of a file (pelmo's secrets masked): files are
  // searched in that view, so a pattern cannot probe a key; the bytes as
  // they are when null. Must outlive the call.
  const ModelView* view = nullptr;
};

// path and text view bytes that the GrepOutcome holding the match owns.
struct GrepMatch {
  std::string_view path;  // absolute; one copy per file, shared by its matches
  int64_t line = 0;       // 1-based
  std::string_view text;  // without the line break and a carriage return before it; cut at kGrepMaxShownLineBytes
};

struct GrepOutcome {
  // In walk order, at most max_matches + 1. Valid while this outcome or a
  // copy of it lives (copies share bytes).
  std::vector<GrepMatch> matches;
  // Owns what matches view.
  std::shared_ptr<const void> bytes;
  bool truncated = false;      // more than max_matches lines matched
  bool file_cap_hit = false;   // files beyond max_files exist and were not searched
  size_t files_searched = 0;
  // Files whose reading stopped at a line longer than kGrepMaxLineBytes, in walk order.
  std::vector<std::string> long_line_files;
  // Files whose reading stopped at max_file_bytes, in walk order.
  std::vector<std::string> cut_files;
};

// Errors: "regex: <compiler message>" for a pattern that does not compile,
// "walk: <reason>" when the context ends.
errs::Result<GrepOutcome> RunGrep(const kit::Context& ctx, const GrepRequest& req);

}  // namespace pelmo::tools::builtin
