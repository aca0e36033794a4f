/*
 * Keeps the record of which content blocks belong to which turn and message, under one
 * reader/writer lock. StartTurn opens a turn, AddBlock appends to it, and MarkCompressed and the
 * lookups reach blocks through maps from id to position in blocks_. Because the maps hold
 * positions, whatever erases blocks must rebuild them before releasing the lock. Snapshot and
 * Restore move the whole state out and back, and the JSON half below converts that saved form to
 * and from text.
 */
#include "pkg/manifest/manifest.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/jsonkit/reader.h"
#include "pkg/jsonkit/time_field.h"
#include "pkg/textutil/rfc3339.h"

namespace pelmo::manifest {

// Turn 3, kind "x" and number 2 give "t3.x2". RunningNumber reads the number back from the end, so
// a kind ending in a digit would run into it: "x1" and 2 give "t3.x12", read back as 12.
std::string BlockID(int64_t turn, std::string_view kind, int64_t n) {
  return fmt::format("t{}.{}{}", turn, kind, n);
}

// Walks back over the trailing digits and parses them: "t3.x12" gives 12. An id without trailing
// digits leaves from_chars nothing to parse and gives 0, which adds nothing to a counter.
int64_t RunningNumber(std::string_view id) {
  size_t start = id.size();
  while (start > 0 && id[start - 1] >= '0' && id[start - 1] <= '9') --start;
  int64_t n = 0;
  const auto [ptr, ec] = std::from_chars(id.data() + start, id.data() + id.size(), n);
  // A run too long for the counter, or at its very top (one more would
  // overflow), is no usable running number.
  if (ec != std::errc() || ptr != id.data() + id.size() || n == std::numeric_limits<int64_t>::max()) return 0;
  return n;
}

// ---- Manifest ----

Manifest::Manifest() = default;

// Freezes the open turn, if there is one, before opening the next, so AddBlock only ever extends
// the newest. A current_ of 0 means that no turn is open.
int64_t Manifest::StartTurn() {
  std::unique_lock lock(mu_);
  if (current_ != 0) {
    for (auto it = turns_.rbegin(); it != turns_.rend(); ++it) {
      if (it->id == current_) {
        it->frozen = true;
        break;
      }
    }
  }
  const int64_t id = next_++;
  current_ = id;
  turns_.push_back(Turn{id, false, std::chrono::system_clock::now()});
  return id;
}

int64_t Manifest::CurrentTurn() const {
  std::shared_lock lock(mu_);
  return current_;
}

int64_t Manifest::NextTurn() const {
  std::shared_lock lock(mu_);
  return next_;
}

// Only raises the next number: with next_ at 9, SkipTo(5) changes nothing, so numbers already
// given out stay used.
void Manifest::SkipTo(int64_t next) {
  std::unique_lock lock(mu_);
  next_ = std::max(next_, next);
}

// Returns a copy of the stored block; a later MarkCompressed does not show in it.
errs::Result<Block> Manifest::AddBlock(std::string_view kind, int64_t msg_idx, int64_t block_idx,
                                       std::string_view tool_use_id) {
  std::unique_lock lock(mu_);
  if (current_ == 0) {
    return errs::Fail("manifest: AddBlock called with no open turn \u2014 call StartTurn first");
  }
  // Searches from the back because turns are appended and the open one is normally last.
  const auto turn = std::find_if(turns_.rbegin(), turns_.rend(), [&](const Turn& t) { return t.id == current_; });
  if (turn == turns_.rend()) {
    return errs::Fail(fmt::format("manifest: AddBlock open turn {} missing from turns slice", current_));
  }
  if (turn->frozen) return errs::Fail(fmt::format("manifest: AddBlock on frozen turn {}", current_));
  if ((kind == kKindTool || kind == kKindToolResult) && tool_use_id.empty()) {
    return errs::Fail(fmt::format("manifest: {} requires toolUseID", kind));
  }

  // Numbers count per turn and kind and start at 1, as a new map entry begins at 0. The checks
  // come first, so a refused call uses up no number.
  const int64_t n = ++counters_[{current_, std::string(kind)}];
  Block b;
  b.id = BlockID(current_, kind, n);
  b.kind = std::string(kind);
  b.turn_id = current_;
  b.msg_idx = msg_idx;
  b.block_idx = block_idx;
  b.tool_use_id = std::string(tool_use_id);
  b.created_at = std::chrono::system_clock::now();
  blocks_.push_back(b);
  // Must follow the push_back, since it indexes the block by its position in blocks_.
  IndexBlockLocked(blocks_.size() - 1);
  return b;
}

// An unknown id is ignored. Marking a block again replaces the time and raises the count;
// positions do not change, so the maps stay valid.
void Manifest::MarkCompressed(std::string_view id, Time at) {
  std::unique_lock lock(mu_);
  const auto it = by_id_.find(std::string(id));
  if (it == by_id_.end()) return;
  Block& b = blocks_[it->second];
  b.compressed_at = at;
  ++b.compress_count;
}

// The caller holds mu_. The block is copied out, so the result stays usable after the lock is
// released and blocks_ changes.
std::optional<Block> Manifest::FindLocked(const std::unordered_map<std::string, size_t>& table,
                                          std::string_view key) const {
  const auto it = table.find(std::string(key));
  if (it == table.end()) return std::nullopt;
  return blocks_[it->second];
}

std::optional<Block> Manifest::Lookup(std::string_view id) const {
  std::shared_lock lock(mu_);
  return FindLocked(by_id_, id);
}

std::optional<Block> Manifest::LookupToolUse(std::string_view tool_use_id) const {
  std::shared_lock lock(mu_);
  return FindLocked(by_tool_, tool_use_id);
}

std::optional<Block> Manifest::LookupToolResult(std::string_view tool_use_id) const {
  std::shared_lock lock(mu_);
  return FindLocked(by_tool_ur_, tool_use_id);
}

std::vector<Turn> Manifest::Turns() const {
  std::shared_lock lock(mu_);
  return turns_;
}

std::vector<Block> Manifest::AllBlocks() const {
  std::shared_lock lock(mu_);
  return blocks_;
}

// The set makes the result ascending and free of duplicates: blocks at messages 4, 2 and 4 give 2,
// 4.
std::vector<int64_t> Manifest::MessageIndicesForTurn(int64_t turn) const {
  std::set<int64_t> seen;
  {
    std::shared_lock lock(mu_);
    for (const auto& b : blocks_) {
      if (b.turn_id == turn) seen.insert(b.msg_idx);
    }
  }
  return {seen.begin(), seen.end()};
}

// Keeps blocks of messages below n: n = 5 keeps 0 to 4. Turns after the last one that still has a
// block go too, and if the open turn is among them no turn is open until StartTurn. An earlier
// turn without blocks stays.
void Manifest::TruncateAfterMsgIdx(int64_t n) {
  std::unique_lock lock(mu_);
  std::erase_if(blocks_, [n](const Block& b) { return b.msg_idx >= n; });
  RebuildIndexesLocked();
  // Lowers counters to the surviving blocks, so a number cut from a kept turn is given out again:
  // with 1 and 2 left of three, the next is 3.
  RebuildCountersLocked();
  int64_t last = 0;
  for (const auto& b : blocks_) last = std::max(last, b.turn_id);
  std::erase_if(turns_, [last](const Turn& t) { return t.id > last; });
  if (last < current_) current_ = 0;
  // next_ is never lowered here, so the numbers of removed turns are not used again.
  if (last >= next_) next_ = last + 1;
}

// Both arguments speak of indices before the deletion. Unlike truncation, this drops every turn
// left without blocks, wherever it stands, including an open one that has none yet.
void Manifest::RemapAfterMessageDeletion(const std::set<int64_t>& deleted,
                                         const std::map<int64_t, int64_t>& remap) {
  std::unique_lock lock(mu_);
  // Has to run before the remapping: if message 2 is deleted and 3 becomes 2, the moved block
  // would otherwise match the deleted index and be lost.
  std::erase_if(blocks_, [&](const Block& b) { return deleted.contains(b.msg_idx); });
  std::set<int64_t> live_turns;
  for (auto& b : blocks_) {
    if (const auto it = remap.find(b.msg_idx); it != remap.end()) b.msg_idx = it->second;
    live_turns.insert(b.turn_id);
  }
  // Erasing shifted the positions. The counters are left alone, so the ids of deleted blocks are
  // not given out again.
  RebuildIndexesLocked();
  std::erase_if(turns_, [&](const Turn& t) { return !live_turns.contains(t.id); });
  if (current_ != 0 && !live_turns.contains(current_)) current_ = 0;
}

// Copies all four parts under one lock, so they belong to the same moment.
Persisted Manifest::Snapshot() const {
  std::shared_lock lock(mu_);
  return Persisted{turns_, blocks_, current_, next_};
}

// The caller holds mu_ exclusively. On a repeated id or tool use id the later block replaces the
// earlier one in the map.
void Manifest::IndexBlockLocked(size_t pos) {
  const Block& b = blocks_[pos];
  by_id_[b.id] = pos;
  if (b.tool_use_id.empty()) return;
  if (b.kind == kKindTool) by_tool_[b.tool_use_id] = pos;
  if (b.kind == kKindToolResult) by_tool_ur_[b.tool_use_id] = pos;
}

void Manifest::RebuildIndexesLocked() {
  by_id_.clear();
  by_tool_.clear();
  by_tool_ur_.clear();
  for (size_t i = 0; i < blocks_.size(); ++i) IndexBlockLocked(i);
}

// Takes the highest number, not the count of blocks: if 1 and 4 remain, the counter is 4 and the
// next block gets 5.
void Manifest::RebuildCountersLocked() {
  counters_.clear();
  for (const auto& b : blocks_) {
    int64_t& c = counters_[{b.turn_id, b.kind}];
    c = std::max(c, RunningNumber(b.id));
  }
}

std::unique_ptr<Manifest> Restore(std::vector<Turn> turns, std::vector<Block> blocks, int64_t current,
                                  int64_t next) {
  auto m = std::make_unique<Manifest>();
  // Nobody else holds m yet; the lock only keeps the REQUIRES of the helpers.
  std::unique_lock lock(m->mu_);
  m->turns_ = std::move(turns);
  m->blocks_ = std::move(blocks);
  // Taken as given: if no turn has this number, AddBlock reports the open turn as missing.
  m->current_ = current;
  // Turn numbers are the history index's too: one given out twice would put
  // a new turn in the place of an old one.
  int64_t highest = 0;
  for (const auto& t : m->turns_) highest = std::max(highest, t.id);
  for (const auto& b : m->blocks_) highest = std::max(highest, b.turn_id);
  // With turns up to 7 and a saved next of 3 this gives 8. The floor of 1 keeps 0 free to mean
  // that no turn is open.
  m->next_ = std::max({next, highest + 1, int64_t{1}});
  m->RebuildIndexesLocked();
  m->RebuildCountersLocked();
  return m;
}

std::unique_ptr<Manifest> Restore(const Persisted& saved) {
  return Restore(saved.turns, saved.blocks, saved.current, saved.next);
}

// ---- JSON ----

namespace {

using jsonkit::Reader;
using nlohmann::json;
using nlohmann::ordered_json;

std::string FormatTime(Time t) { return textutil::FormatRFC3339NanoOrZero(t, /*utc=*/true); }

template <typename J>
void Decode(Reader<J>& r, Turn& v) {
  if (!r.Object()) return;
  r.Get("id", v.id);
  r.Get("frozen", v.frozen);
  jsonkit::GetTime(r, "started_at", v.started_at);
}

template <typename J>
void Decode(Reader<J>& r, Block& v) {
  if (!r.Object()) return;
  r.Get("id", v.id);
  r.Get("kind", v.kind);
  r.Get("turn", v.turn_id);
  r.Get("msg_idx", v.msg_idx);
  r.Get("block_idx", v.block_idx);
  r.Get("tool_use_id", v.tool_use_id);
  jsonkit::GetTime(r, "created_at", v.created_at);
  jsonkit::GetTime(r, "compressed_at", v.compressed_at);
  r.Get("compress_count", v.compress_count);
}

template <typename J>
void Decode(Reader<J>& r, Persisted& v) {
  if (!r.Object()) return;
  r.List("turns", v.turns, [](Reader<J>& sub, Turn& out) { Decode(sub, out); });
  r.List("blocks", v.blocks, [](Reader<J>& sub, Block& out) { Decode(sub, out); });
  r.Get("current", v.current);
  r.Get("next", v.next);
}

// The decoders above as one callable, for the jsonkit entry points.
constexpr auto kDecode = [](auto& r, auto& v) { Decode(r, v); };

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the key order in the
// output.
void to_json(ordered_json& j, const Turn& v) {
  j = ordered_json::object();
  j["id"] = v.id;
  j["frozen"] = v.frozen;
  j["started_at"] = FormatTime(v.started_at);
}

void to_json(ordered_json& j, const Block& v) {
  j = ordered_json::object();
  j["id"] = v.id;
  j["kind"] = v.kind;
  j["turn"] = v.turn_id;
  j["msg_idx"] = v.msg_idx;
  j["block_idx"] = v.block_idx;
  // Left out when empty, as is a compress_count of 0; compressed_at is written for every block.
  if (!v.tool_use_id.empty()) j["tool_use_id"] = v.tool_use_id;
  j["created_at"] = FormatTime(v.created_at);
  j["compressed_at"] = FormatTime(v.compressed_at);
  if (v.compress_count != 0) j["compress_count"] = v.compress_count;
}

void to_json(ordered_json& j, const Persisted& v) {
  j = ordered_json::object();
  // Fill turns before adding "blocks": ordered_json stores its members in a vector, so a new key
  // may move them and leave this reference dangling. Assigning an array first makes an empty list
  // come out as [] instead of null.
  auto& turns = j["turns"] = ordered_json::array();
  for (const auto& t : v.turns) turns.push_back(t);
  auto& blocks = j["blocks"] = ordered_json::array();
  for (const auto& b : v.blocks) blocks.push_back(b);
  j["current"] = v.current;
  j["next"] = v.next;
}

// Both JSON types are covered by the same decoders, which are templates over the reader's JSON
// type.
void from_json(const ordered_json& j, Turn& v) { jsonkit::FromJSON(j, v, kDecode); }
void from_json(const ordered_json& j, Block& v) { jsonkit::FromJSON(j, v, kDecode); }
void from_json(const ordered_json& j, Persisted& v) { jsonkit::FromJSON(j, v, kDecode); }
void from_json(const json& j, Turn& v) { jsonkit::FromJSON(j, v, kDecode); }
void from_json(const json& j, Block& v) { jsonkit::FromJSON(j, v, kDecode); }
void from_json(const json& j, Persisted& v) { jsonkit::FromJSON(j, v, kDecode); }

std::string EncodeJSON(const Persisted& saved) { return jsonkit::EncodeText(saved); }

// A decoding failure is wrapped as kInvalidInput with the original error inside.
errs::Result<Persisted> DecodeJSON(std::string_view text) {
  auto out = jsonkit::DecodeText<Persisted>(text, kDecode);
  if (!out) return errs::Fail(errs::Error::New(errs::Kind::kInvalidInput, "manifest.DecodeJSON", std::move(out.error())));
  return std::move(*out);
}

}  // namespace pelmo::manifest
