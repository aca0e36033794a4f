// Manifest: the turn and block index of one conversation. It numbers the user
// turns and gives every notable content block of the history (the user's
// input, each reply text, each reasoning text, each tool call and each tool
// result) a short stable id such as "t3.tool2", with the block's place in the
// message history. Context management names blocks by these ids, and the
// index is saved inside the session file (Persisted).
//
// Block ids have the form "t<turn>.<kind><n>": n counts the blocks of that
// kind within that turn from 1 ("t3.q1", "t3.tool2", "t3.tr1"). Ids of
// removed blocks are not given out again while the manifest lives.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/errs/errs.h"

namespace pelmo::manifest {

using Time = std::chrono::system_clock::time_point;

// The zero time, meaning "never" (a block not compressed yet). The clock
// cannot hold year 1, so the Unix epoch stands in for it: it is written and
// read as "0001-01-01T00:00:00Z", the zero time of the saved form. A real
// recording time is never exactly the epoch.
inline constexpr Time kZeroTime{};

// Block kind words.
using Kind = std::string;
inline constexpr char kKindInput[] = "q";        // the user input that opened the turn
inline constexpr char kKindReply[] = "r";        // a non-empty text block of a reply
inline constexpr char kKindThink[] = "think";    // a non-empty reasoning block of a reply
inline constexpr char kKindTool[] = "tool";      // a tool call (carries the tool use id)
inline constexpr char kKindToolResult[] = "tr";  // a tool result (carries the call's tool use id)

// JSON: {"id", "frozen", "started_at"}.
struct Turn {
  int64_t id = 0;       // 1 for the first turn of a conversation, then increasing
  bool frozen = false;  // set once a later turn is opened; no block may be added then
  Time started_at{};    // when the turn was opened

  bool operator==(const Turn&) const = default;
};

// JSON: {"id", "kind", "turn", "msg_idx", "block_idx", "tool_use_id"?,
// "created_at", "compressed_at", "compress_count"?}; "compressed_at" is
// always written (the zero time when never compressed).
struct Block {
  std::string id;
  Kind kind;
  int64_t turn_id = 0;
  int64_t msg_idx = 0;    // index of the message in the agent's history (0 = first)
  int64_t block_idx = 0;  // index of the block within that message's content
  std::string tool_use_id;  // "tool" and "tr" blocks
  Time created_at{};
  Time compressed_at{};  // last marked compressed; kZeroTime = never
  int64_t compress_count = 0;

  bool operator==(const Block&) const = default;
};

// The saved form. JSON: {"turns", "blocks", "current", "next"}; empty lists
// are written as [].
struct Persisted {
  std::vector<Turn> turns;
  std::vector<Block> blocks;
  int64_t current = 0;  // the open turn; 0 = none
  int64_t next = 0;     // the number the next turn gets

  bool operator==(const Persisted&) const = default;
};

// "t<turn>.<kind><n>".
std::string BlockID(int64_t turn, std::string_view kind, int64_t n);
// The run of decimal digits at the end of an id; 0 when it ends in no digit
// (or the run does not fit the counter).
int64_t RunningNumber(std::string_view id);

// Safe for concurrent use: one reader/writer lock guards everything; every
// result is a copy, so a caller never holds a reference into the manifest.
// Not copyable.
class Manifest {
 public:
  // A new manifest: no turns, no blocks, no open turn, next turn number 1.
  Manifest();
  Manifest(const Manifest&) = delete;
  Manifest& operator=(const Manifest&) = delete;

  // Freezes the open turn (if any) and opens a new one; returns its number.
  int64_t StartTurn();
  // The open turn's number; 0 when none is open.
  int64_t CurrentTurn() const;
  // The number the next turn gets: one more than the turns ever opened in
  // the conversation (dropping turns and undo never lower it).
  int64_t NextTurn() const;
  // Moves the next turn number up to next, never down: numbers another
  // record of the conversation already uses (a predecessor's turns, the
  // history index's) are not given out again.
  void SkipTo(int64_t next);

  // Records a block of the open turn and returns it with its new id.
  // tool_use_id is empty for "q", "r" and "think". Refused, recording
  // nothing, when no turn is open, the open turn is missing from the turn
  // list, the open turn is frozen, or a "tool"/"tr" block has no tool use id;
  // these are programming errors of the caller and come back as plain errors
  // with the texts
  //   "manifest: AddBlock called with no open turn — call StartTurn first"
  //   "manifest: AddBlock open turn <n> missing from turns slice"
  //   "manifest: AddBlock on frozen turn <n>"
  //   "manifest: <kind> requires toolUseID"
  errs::Result<Block> AddBlock(std::string_view kind, int64_t msg_idx, int64_t block_idx,
                               std::string_view tool_use_id);

  // Sets the block's compression time and counts one more compression; an
  // unknown id is ignored.
  void MarkCompressed(std::string_view id, Time at);

  std::optional<Block> Lookup(std::string_view id) const;
  // The "tool" block of that call.
  std::optional<Block> LookupToolUse(std::string_view tool_use_id) const;
  // The "tr" block answering that call.
  std::optional<Block> LookupToolResult(std::string_view tool_use_id) const;

  std::vector<Turn> Turns() const;
  std::vector<Block> AllBlocks() const;
  // The distinct message indexes of the turn's blocks, ascending.
  std::vector<int64_t> MessageIndicesForTurn(int64_t turn) const;

  // Drops the blocks at message index n and later (undo of the last turn),
  // and the turns after the last turn that still has a block. The open turn
  // is closed when it lost all its blocks; the next turn number never goes
  // down.
  void TruncateAfterMsgIdx(int64_t n);

  // After whole messages were removed from the history: drops the blocks of
  // the deleted messages, moves the others to their new message indexes
  // (remap, old to new; indexes not in it stay), and drops the turns left
  // without blocks (closing the open turn if it is one of them). Running
  // numbers and the next turn number are kept, so no id is given out twice.
  void RemapAfterMessageDeletion(const std::set<int64_t>& deleted, const std::map<int64_t, int64_t>& remap);

  // Copies of both lists and the turn numbers.
  Persisted Snapshot() const;

 private:
  friend std::unique_ptr<Manifest> Restore(std::vector<Turn>, std::vector<Block>, int64_t, int64_t);

  // REQUIRES: mu_ held for writing.
  void IndexBlockLocked(size_t pos);
  void RebuildIndexesLocked();
  void RebuildCountersLocked();
  std::optional<Block> FindLocked(const std::unordered_map<std::string, size_t>& table,
                                  std::string_view key) const;

  mutable std::shared_mutex mu_;
  std::vector<Turn> turns_;
  std::vector<Block> blocks_;
  std::unordered_map<std::string, size_t> by_id_;
  std::unordered_map<std::string, size_t> by_tool_;     // tool use id -> "tool" block
  std::unordered_map<std::string, size_t> by_tool_ur_;  // tool use id -> "tr" block
  std::map<std::pair<int64_t, std::string>, int64_t> counters_;  // (turn, kind) -> last number given
  int64_t current_ = 0;
  int64_t next_ = 1;
};

// A manifest holding the given lists (a loaded session's saved form): next
// is the given value, raised past every turn number the lists hold (a saved
// form without it, or with one behind its own turns, would give a number out
// twice), and at least 1; the id tables and the running numbers are rebuilt
// from the blocks, so a restored open turn continues its own numbering. The
// lists are not checked against current.
std::unique_ptr<Manifest> Restore(std::vector<Turn> turns, std::vector<Block> blocks, int64_t current,
                                  int64_t next);
std::unique_ptr<Manifest> Restore(const Persisted& saved);

// JSON forms. to_json writes keys in field order; times as RFC 3339 in UTC
// with up to nine fractional digits. from_json reads either flavour, ignores
// unknown keys, treats missing or null keys as empty, and throws
// nlohmann::json::type_error (302, naming the key path) on a wrong value
// type or an unreadable time. Outside a JSON tree use EncodeJSON/DecodeJSON.
void to_json(nlohmann::ordered_json& j, const Turn& v);
void to_json(nlohmann::ordered_json& j, const Block& v);
void to_json(nlohmann::ordered_json& j, const Persisted& v);
void from_json(const nlohmann::ordered_json& j, Turn& v);
void from_json(const nlohmann::ordered_json& j, Block& v);
void from_json(const nlohmann::ordered_json& j, Persisted& v);
void from_json(const nlohmann::json& j, Turn& v);
void from_json(const nlohmann::json& j, Block& v);
void from_json(const nlohmann::json& j, Persisted& v);

// Compact JSON text of the saved form (never fails).
std::string EncodeJSON(const Persisted& saved);
// Reads the saved form; malformed input gives an invalid_input error
// (op "manifest.DecodeJSON"). Never throws.
errs::Result<Persisted> DecodeJSON(std::string_view text);

}  // namespace pelmo::manifest
