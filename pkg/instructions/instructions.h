// Project instructions: the AGENTS.md (else CLAUDE.md) files of the working
// directory and its ancestors up to the repository root, joined into one
// text. At most kMaxBytes of it reach the system prompt; a longer text is cut
// (on a character boundary) until a model-made summary of it is cached in
// agents_cache.json of the project's state folder, which later sessions use
// instead.
//
// The summary itself comes from a caller-given completion function (the
// agent's summary model chain), so this package needs no model of its own.
// Everything here is safe for concurrent use; several writers of one cache
// file race harmlessly (the last write wins, a torn file reads as no cache).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"

namespace pelmo::instructions {

inline constexpr size_t kMaxBytes = 8192;
// Of each instruction file, at most this much is read: more than fits the
// prompt, it is what the summary model is given to compress, and a huge
// file is neither held whole nor sent whole. A longer file's text ends with
// a line saying how much of it was left out.
inline constexpr int64_t kMaxFileBytes = 128 << 10;
// Directories visited: the working directory and up to seven ancestors.
inline constexpr int kMaxDirs = 8;

struct LoadResult {
  std::string text;   // for the system prompt: raw, cached summary, or cut text with the marker
  std::string raw;    // every file found, joined
  bool needs_summary = false;  // text is the cut text
  std::string cache_file;      // <state_dir>/agents_cache.json
  // Each instruction file that was there and was not taken, as the one
  // warning the user is to be shown: "<file> is not used as project
  // instructions: <reason>".
  std::vector<std::string> passed_over;
};

// Whether the user trusts a folder ([projects] trusted); empty: none.
using TrustFunc = std::function<bool(const std::string& folder)>;

// Never fails: unreadable files count as absent, a bad cache as none.
// state_dir is the project's state folder as the session resolved it (a
// .pelmo that is not the user's is passed over there), where the summary
// is cached.
LoadResult Load(const std::string& cwd, const std::string& state_dir, const TrustFunc& trusts = {});

// The walk alone: the joined instruction texts, nearest directory first.
// Every file goes through platform::ReadProjectFile: it and each folder
// from cwd to it must be the user's own and writable by no other account.
// A link may lead anywhere inside the project's boundary
// (platform::LinkBoundary: the nearer of the repository root and the folder
// holding state_dir, never the home folder or above); a file of a folder
// above the boundary must stay inside its own folder. Out of those, a link
// is followed only in a folder the user trusts, to a file of the user's
// own. Nothing under the user's state folder (~/.pelmo) is ever read. What
// was there and not taken goes to passed_over (when given).
std::string LoadRaw(const std::string& cwd, const std::string& state_dir = "", const TrustFunc& trusts = {},
                    std::vector<std::string>* passed_over = nullptr);

// SHA-256 of the text as 64 lower-case hex digits.
std::string HashStr(std::string_view text);

// Writes {"hash","summary","updated_at"} to the cache file (directory created
// 0755, file 0644).
errs::Status SaveCache(const std::string& cache_path, const std::string& hash, const std::string& summary);

// One completion: (context, system text, user text, maximum output tokens).
using SummariseFunc = std::function<errs::Result<std::string>(
    const kit::Context&, const std::string& system, const std::string& user, int64_t max_tokens)>;

// Asks summarise for a compressed version of raw (120 s limit, independent of
// ctx's deadline but cancelled with it) and caches the reply under raw's
// hash. Failures are logged as warnings ("agent.instructions.summarise_failed",
// "agent.instructions.cache_save_failed") and returned. Blocks; the agent runs
// it on a task of its own.
errs::Status SummariseAndCache(const kit::Context& ctx, const std::string& raw,
                               const std::string& cache_path, const SummariseFunc& summarise);

}  // namespace pelmo::instructions
