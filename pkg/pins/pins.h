// Pins: a handful of short labelled notes that stay in front of the model on
// every turn whatever happens to the history. The model sets and clears them
// through the scratch tool, context management through its pin actions; they
// are saved with the session (Snapshot) and come back on resume (Restore).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/errs/errs.h"

namespace pelmo::pins {

using Time = std::chrono::system_clock::time_point;

// "Never set" (a restored slot saved without a time). Written and read as
// "0001-01-01T00:00:00Z", the zero time of the saved form.
inline constexpr Time kZeroTime{};

// At most this many slots; a label beyond them is refused by Set.
inline constexpr size_t kMaxSlots = 5;
// Longer content is cut by Set to fit exactly this many bytes with the mark.
inline constexpr size_t kMaxContentBytes = 2048;
inline constexpr std::string_view kTruncatedMark = "...[truncated]";

// JSON: {"label", "content", "set_at"}.
struct Slot {
  std::string label;    // the slot's key; compared byte for byte
  std::string content;  // at most kMaxContentBytes when set through Set
  Time set_at{};        // UTC; kZeroTime = unknown

  bool operator==(const Slot&) const = default;
};

// The saved form. JSON: {"slots": {label: slot, ...}} with labels in
// ascending byte order.
struct Persisted {
  std::map<std::string, Slot> slots;

  bool operator==(const Persisted&) const = default;
};

// Safe for concurrent use (one reader/writer lock). Not copyable.
class Store {
 public:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Creates or replaces the slot of that label (set_at = now, UTC, so a
  // re-set slot moves to the end of All). Content longer than
  // kMaxContentBytes is cut at a character boundary and kTruncatedMark
  // appended. Refusals (the store is unchanged after each):
  //   "pin label required"
  //   "pin content required (use Clear to remove)"
  //   "pin store full (5/5 slots); free one with Clear before adding"
  // A label that already has a slot is accepted also when the store is full.
  errs::Status Set(const std::string& label, const std::string& content);
  // Removes the slot; an unknown label is no error.
  void Clear(const std::string& label);
  // The slots, oldest set_at first (equal times in no particular order).
  std::vector<Slot> All() const;
  // The number of slots held.
  size_t Count() const;
  // "<pins>\n", one "  <pin label=%q set_at=%q>content</pin>\n" per slot in
  // All order (without set_at for a zero time; the time as RFC 3339 UTC to
  // the second), then "</pins>"; an empty text when there are no slots.
  std::string Render() const;
  // A copy of the table for saving.
  Persisted Snapshot() const;

 private:
  friend std::unique_ptr<Store> Restore(const Persisted& saved);

  mutable std::shared_mutex mu_;
  std::map<std::string, Slot> slots_;
};

// A store holding every saved slot under its key (a slot with an empty label
// takes its key). Neither limit applies to restored slots: a table of more
// than kMaxSlots comes back whole and Set of a new label is then refused
// until enough are cleared.
std::unique_ptr<Store> Restore(const Persisted& saved);

// JSON forms. from_json reads either flavour, ignores unknown keys, treats
// missing or null keys as empty and throws nlohmann::json::type_error (302)
// on a wrong value type or an unreadable time.
void to_json(nlohmann::ordered_json& j, const Slot& v);
void to_json(nlohmann::ordered_json& j, const Persisted& v);
void from_json(const nlohmann::ordered_json& j, Slot& v);
void from_json(const nlohmann::ordered_json& j, Persisted& v);
void from_json(const nlohmann::json& j, Slot& v);
void from_json(const nlohmann::json& j, Persisted& v);

// Compact JSON text of the saved form (never fails).
std::string EncodeJSON(const Persisted& saved);
// Malformed input gives an invalid_input error (op "pins.DecodeJSON").
errs::Result<Persisted> DecodeJSON(std::string_view text);

}  // namespace pelmo::pins
