// The cold store: the full text of tool outputs taken out of the
// conversation history, kept so that the model can fetch them back on demand
// (the view_detail tool). The history keeps only the placeholder that Stub
// builds, which names the entry id.
//
// One store per agent (per session). It may be backed by an append-only
// JSON-lines file (one entry per line) so that stubs in a resumed history
// still resolve.
//
// A later Put under an id replaces its body (a reused id holds the newest
// output), except when the new body points back at the entry (its stub, or a
// summary naming it with view_detail): storing that over the original would
// lose the original for good, so the original stays.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/errs/errs.h"
#include "pkg/platform/env.h"

namespace pelmo::coldstore {

using Time = std::chrono::system_clock::time_point;

// JSON (one line of the store file): {"id", "tool_name", "full_text",
// "preview", "bytes", "is_error", "stored_at"}; stored_at as RFC 3339 UTC with
// up to nine fractional digits. A full text that is not valid UTF-8 is
// written with U+FFFD for the bad bytes, plus "full_text_b64" holding the
// exact bytes (Base64), which reading prefers.
struct Entry {
  std::string id;         // chosen by the caller (manifest block id or tool-use id)
  std::string tool_name;  // may be empty
  std::string full_text;
  std::string preview;    // MultiLinePreview(full_text, 3, 200), made at insertion
  int64_t bytes = 0;      // full_text.size()
  bool is_error = false;
  Time stored_at{};       // UTC

  bool operator==(const Entry&) const = default;
};

struct StoreStats {
  int64_t entries = 0;
  int64_t total_bytes = 0;  // sum of the entries' bytes
};

// Preview limits used by Put.
inline constexpr int kPreviewLines = 3;
inline constexpr int kPreviewLineBytes = 200;

// Safe for concurrent use: a reader/writer lock guards the table and the
// path; every result is a copy. File appends run outside the lock, one whole
// line per write(2) on an O_APPEND descriptor, so lines never interleave.
// Not copyable.
class Store {
 public:
  // An empty store living in memory only.
  Store() = default;
  // The same, its file (once given a path) and clock going through env,
  // which must outlive the store.
  explicit Store(platform::Env& env);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Where Put appends and Load reads; empty = memory only. Call once, before
  // Load. The file is created 0600 and its missing folders 0700.
  void SetPersistPath(std::string path);
  std::string PersistPath() const;

  // Merges the file at the persist path into the table. An empty path or a
  // missing file is no error. Lines that are empty or do not decode are
  // skipped. A later line for an id replaces an earlier one (or an entry in
  // memory) by the rule of Put. An unopenable file or a read failure is
  // returned; what was read stays. A line over 64 MiB is passed over (the
  // lines after it still load) and reported as an error at the end.
  errs::Status Load();

  // Stores a body under id and appends it to the file; never fails (a file
  // problem leaves the entry in memory only; the next append then starts
  // with a line feed, so a line cut short by it can't swallow the next
  // entry). When id already holds the same body, or the new body points back
  // at it (RefersTo), nothing is stored or written and the existing entry is
  // returned. Gives the entry now held under id.
  Entry Put(const std::string& id, const std::string& tool_name, const std::string& full_text,
            bool is_error);

  // A copy of the entry; nullopt when absent.
  std::optional<Entry> Get(std::string_view id) const;
  bool Has(std::string_view id) const;
  size_t Len() const;
  // Copies of every entry, in no particular order.
  std::vector<Entry> All() const;
  StoreStats Stats() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> m_;
  std::string persist_path_;
  platform::Env* const env_ = &platform::RealEnv();
  // A failed append may have left part of a line at the end of the file.
  std::atomic<bool> torn_tail_{false};
};

// Whether text points back at the entry stored under id: it starts as that
// entry's stub ("[cold:<id> ") or names it as view_detail("<id>").
bool RefersTo(std::string_view id, std::string_view text);

// The placeholder that replaces a body in the history:
//   [cold:<id>[ <tool>] <size>[ err] view_detail("<id>")]\n<preview>[\n...]
// The "..." line follows when the preview is shorter than the body. A plain
// function of the entry.
std::string Stub(const Entry& entry);

// Up to max_lines non-blank, trimmed lines of text, each cut to max_bytes at
// a character boundary with "..." appended; lines that start with "[" (tool
// annotations) only fill up what ordinary lines leave free. Joined with line
// feeds; empty when either limit is 0 or less.
std::string MultiLinePreview(std::string_view text, int max_lines, int max_bytes);

// "coldstore/<safe id>.jsonl" under the project state directory; the id goes
// through platform::UniqueFileName (the session store names its files the
// same way), so it never leaves that folder and two ids never share a file.
std::string StorePath(const std::string& project_state_dir, std::string_view session_id);

// Copies a store file byte for byte (a forked session's stubs keep
// resolving): written atomically, 0600, folders 0700. A missing source is no
// error and writes nothing. Files go through env.
errs::Status CopyStoreFile(const std::string& from, const std::string& to, platform::Env& env = platform::RealEnv());

void to_json(nlohmann::ordered_json& j, const Entry& v);
// Throws nlohmann::json::type_error (302) on a wrong value type or time.
void from_json(const nlohmann::ordered_json& j, Entry& v);
void from_json(const nlohmann::json& j, Entry& v);

}  // namespace pelmo::coldstore
