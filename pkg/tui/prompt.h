// The prompt input's held pastes and the history of submitted prompts.
//
// A large or multi-line paste is not typed into the input box: it is held
// aside and a one-line placeholder stands in for it; the placeholders are
// expanded back into the pasted text when the prompt is sent. Submitted
// prompts are remembered (with their placeholders and pastes) for recall
// with Up/Down and Ctrl+P/Ctrl+N. The history lives for one UI run only and
// is never written to disk: prompts may hold secrets the user pasted.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/tui/textarea.h"

namespace pelmo::tui {

inline constexpr size_t kCompactPasteBytes = 200;
inline constexpr size_t kMaxPastesPerMessage = 128;
inline constexpr size_t kMaxMessageBytes = 8 * 1024 * 1024;
inline constexpr size_t kMaxHistoryEntries = 100;
inline constexpr size_t kMaxHistoryBytes = 16 * 1024 * 1024;

struct PastedText {
  std::string token;    // the placeholder as it stands in the input
  std::string content;  // the pasted text, unchanged
  bool operator==(const PastedText&) const = default;
};

struct PromptHistoryEntry {
  std::string display;               // the input as submitted, placeholders included
  std::array<uint8_t, 32> key{};     // SHA-256 of the expanded text that was sent
  std::vector<PastedText> pastes;    // its own copy of the pastes
};

// Whether a paste becomes a placeholder: it holds a CR or LF, or is at least
// 200 bytes long.
bool ShouldCompactPaste(std::string_view paste);

// "%d B" below 1024, "%.1f KB" below 1 MiB, "%.1f MB" from there on.
std::string CompactByteLabel(int64_t n);

// Size of an entry: its display plus its pastes' tokens and contents.
size_t PromptHistoryBytes(const PromptHistoryEntry& e);

// The newest 100 entries, then the oldest dropped while the sum of sizes is
// over 16 MiB.
std::vector<PromptHistoryEntry> TrimPromptHistory(std::vector<PromptHistoryEntry> history);

// Text cleaned for the screen: escape sequences removed, CR LF and lone CR
// made LF, the control characters of U+0000..U+00FF other than tab and line
// feed removed, and the bidirectional overrides, isolates and marks shown
// escaped ("\u202e"); other characters above U+00FF are kept.
std::string TerminalSafeText(std::string_view text);

// The pastes and the history of one prompt input. The operations that change
// the input take the text area. Not safe for concurrent use.
class PromptState {
 public:
  // An error text to show (and nothing is to be inserted), or nullopt when
  // the paste may go in. input is the current input value.
  std::optional<std::string> ValidatePaste(std::string_view paste, std::string_view input) const;

  // Holds a non-empty paste, inserts its placeholder at the input's cursor
  // and gives the status text to show ("已暂存粘贴文本 #N"); empty paste:
  // nothing, empty result.
  std::string InsertCompactPaste(std::string_view paste, TextArea& input);

  // text with every held placeholder replaced by its paste (one pass; the
  // earliest placeholder wins, the one held first on a tie; pasted text is
  // never scanned again).
  std::string ExpandPastedText(std::string_view text) const;

  // Keeps only the pastes whose placeholder occurs in input.
  void PruneUnreferencedPastes(std::string_view input);

  // Adds a history entry unless it is over 16 MiB or its expanded text equals
  // the newest entry's; ends browsing in every case.
  void RememberPrompt(std::string_view display, std::string_view expanded);

  // Moves through the history (step < 0: older). Not browsing: a step > 0
  // does nothing, and without force a non-blank input does nothing (Up
  // recalls only from an empty box, Ctrl+P always). Gives whether it acted.
  bool RecallHistory(int step, bool force, TextArea& input);

  // Ends browsing when the input changed from before (the edit turns the
  // recalled entry into ordinary input).
  void DetachHistoryAfterEdit(std::string_view before, std::string_view now);

  // Drops every held paste (after a submission).
  void ClearPastes() { pastes_.clear(); }

  const std::vector<PastedText>& pastes() const { return pastes_; }
  int next_paste_id() const { return next_paste_id_; }
  const std::vector<PromptHistoryEntry>& history() const { return history_; }
  size_t history_index() const { return history_index_; }
  bool history_active() const { return history_active_; }
  const PromptHistoryEntry& history_draft() const { return history_draft_; }

 private:
  void EndBrowsing();

  std::vector<PastedText> pastes_;
  int next_paste_id_ = 0;
  std::vector<PromptHistoryEntry> history_;
  size_t history_index_ = 0;
  PromptHistoryEntry history_draft_;
  bool history_active_ = false;
};

}  // namespace pelmo::tui
