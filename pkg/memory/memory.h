// Long-term memory records and their file format: one markdown file per
// memory, a small "---" front-matter header (name, type, description, times,
// keywords, source), an empty line, then the body.
//
// The reader is tolerant: it fails only on a file it cannot read; unknown
// keys, lines without a colon, bad times and a missing or unterminated header
// leave the fields at their defaults. The writer flattens line feeds out of
// every header value, so no value can end the header early or add keys.
//
// Everything here is pure (or reads one file through the given Env) and safe
// for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/errs.h"

namespace pelmo::platform {
class Env;
}

namespace pelmo::memory {

using TimePoint = std::chrono::system_clock::time_point;

// The two layers: memories that travel with the user across projects, and
// memories of one project.
enum class Layer { kUser, kProject };

inline constexpr Layer kLayers[] = {Layer::kUser, Layer::kProject};

// "user" or "project".
std::string_view LayerName(Layer layer);
// Exactly "user" or "project" (case counts); nullopt otherwise.
std::optional<Layer> ParseLayer(std::string_view text);

// Where a memory came from.
struct MemorySource {
  std::string session_id;
  int64_t turn_idx = 0;
  std::string cwd;

  bool HasSource() const { return !session_id.empty(); }
};

struct Memory {
  Layer layer = Layer::kUser;
  std::string name;         // chosen by its creator; the file name derives from it
  std::string type;         // free text; may be empty
  std::string description;  // one line, shown in the layer index; may be empty
  std::string body;
  std::string path;         // the file read from or last saved to; never written into the file
  TimePoint created_at{};   // zero: not recorded
  TimePoint expires_at{};   // zero: never expires
  std::vector<std::string> keywords;
  MemorySource source;
  TimePoint consolidated_at{};  // kept when a file carries it; nothing sets it

  // An expiry is set and now is strictly later than it.
  bool IsExpired(TimePoint now) const;
  bool IsExpired() const;  // against the system clock
};

// The plain file-name rule: full Unicode lower-casing, then a-z and 0-9 kept,
// blank, "-" and "_" each become "_", everything else dropped; "memory" when
// nothing is left. Runs of "_" are not merged.
std::string SanitizeName(std::string_view name);

// The stem of the file a memory of this name lives in (without ".md"). A name
// that survives SanitizeName whole (only case and separators change) keeps
// its sanitised form, so "Build Steps" and "build-steps" share
// build_steps.md. A name that loses characters (a name in Chinese, a dot, a
// slash) gets "_" and 8 hex digits of a hash of its lower-cased,
// separator-normalised form appended, so two Chinese names no longer share
// one file while the same name (in any letter case) still finds its own.
// So does a name whose plain stem the layer keeps for itself: one that
// starts with "_" (from "_", "-" or a blank; the user pages' names) or is
// "index" (the index file on a case-blind disk); such a stem also gets
// "memory" put before a leading "_", so that no listing skips the file and
// no page or index rewrite replaces it.
std::string FileStem(std::string_view name);
// FileStem + ".md".
std::string FileName(std::string_view name);
// The file name earlier versions gave a memory of that name, when it differs
// from FileName's: they wrote names with a leading "_", "-" or blank, or the
// name "index", under their plain stem (_notes.md, index.md), which are now
// reserved for user pages and the index. Such files are still found by name.
// Empty when the name's file never changed.
std::string LegacyFileName(std::string_view name);
// The file the plain rule (SanitizeName + ".md") gives a name, where the name
// loses characters to it and FileName therefore differs: a layer written by
// that rule holds such files ("v1.2 notes" in v12_notes.md, a name in
// Chinese in memory.md). Several names share such a file, so it stands for a
// name only when its own record names it (SameName). Empty when FileName is
// the plain file already, or the plain stem is one the layer keeps for
// itself.
std::string PlainFileName(std::string_view name);
// Whether two names denote one memory: equal once lower-cased, with blanks,
// "-" and "_" alike (FileName gives them one file).
bool SameName(std::string_view a, std::string_view b);

// Surrounding white space trimmed, every line feed replaced by a blank
// (carriage returns inside stay).
std::string OneLine(std::string_view text);

// The whole file text of a record.
std::string EncodeMemory(const Memory& m);
// The text between the brackets of a keywords line: items trimmed, empty ones
// dropped, quoted (with Go-style escapes) when they hold a comma or a quote or
// had surrounding white space, joined by ", ".
std::string EncodeStringList(const std::vector<std::string>& items);

// A record from a file's text, as ReadMemoryFile builds it: layer and path as
// given, name from the file's base name (".md" removed) unless the header
// names it.
Memory ParseMemoryText(Layer layer, const std::string& path, std::string_view text);
// Fills m from the header text (between the markers, without them).
void ParseFrontmatter(std::string_view frontmatter, Memory& m);
std::vector<std::string> ParseStringList(std::string_view value);
std::string FinalizeListItem(std::string_view item);
// RFC 3339 (Z or an offset, fraction allowed), else a bare date (midnight
// UTC); nullopt for anything else, the empty text included.
std::optional<TimePoint> ParseLooseTime(std::string_view text);

// The most a memory file saved now, a user page or an extraction template
// may hold; a larger page or template is not read (a project folder can
// ship anything), and a larger memory is refused at save.
inline constexpr size_t kMaxMemoryFileBytes = 1 << 20;
// The most a memory file that is read may hold: more than a save writes, so
// that the larger memories earlier versions saved without a limit still
// read back, and still bounded against what a project folder ships.
inline constexpr size_t kMaxMemoryReadBytes = 8 << 20;

// Reads and parses one memory file. The only error: the file cannot be read
// (kind not_found, op "memory.read", message the path, wrapping the cause).
// A symbolic link is refused, not followed, and says so in the cause; so is
// a file over kMaxMemoryReadBytes: a project folder's link must not lead a
// read out of the layer.
errs::Result<Memory> ReadMemoryFile(platform::Env& env, Layer layer, const std::string& path);

// True when text is a transient run-control instruction ("keep going", "never
// stop", overnight loops, timers to re-arm) rather than a durable fact: such a
// text must never be stored, or it would be replayed into every later turn.
bool LooksLikeTransientDirective(std::string_view text);

}  // namespace pelmo::memory
