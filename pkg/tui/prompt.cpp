/*
 * Keeps large pastes out of the input box and lets submitted prompts be recalled. A paste is
 * validated first, then stored under a token that takes its place in the input; expansion swaps
 * the tokens back for their contents. The held pastes and the input text belong together: a
 * history entry copies both, and recall puts both back. Remembering a prompt copies the pastes
 * held at that moment, so it has to come before they are cleared. Separate helpers label sizes and
 * clean text for the screen.
 */
#include "pkg/tui/prompt.h"

#include <openssl/evp.h>

#include <cstdio>

#include <fmt/format.h>

#include "pkg/termout/writer.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::tui {
namespace {

std::array<uint8_t, 32> Sha256(std::string_view s) {
  std::array<uint8_t, 32> out{};
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

bool Blank(std::string_view s) { return textutil::TrimSpace(s).empty(); }

}  // namespace

// Counts bytes, not characters: 67 Chinese characters of three bytes each make 201 bytes and are
// compacted even on a single line.
bool ShouldCompactPaste(std::string_view paste) {
  return paste.find_first_of("\r\n") != std::string_view::npos || paste.size() >= kCompactPasteBytes;
}

// 1536 gives "1.5 KB" and 8388608 gives "8.0 MB".
std::string CompactByteLabel(int64_t n) {
  char buf[64];
  if (n < 1024) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
  } else if (n >= 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / (1024.0 * 1024.0));
  } else {
    std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(n) / 1024.0);
  }
  return buf;
}

size_t PromptHistoryBytes(const PromptHistoryEntry& e) {
  size_t n = e.display.size();
  for (const auto& p : e.pastes) n += p.token.size() + p.content.size();
  return n;
}

std::vector<PromptHistoryEntry> TrimPromptHistory(std::vector<PromptHistoryEntry> history) {
  // The size test keeps end() - kMaxHistoryEntries from pointing before begin() in a shorter
  // history.
  if (history.size() > kMaxHistoryEntries) history.erase(history.begin(), history.end() - kMaxHistoryEntries);
  size_t total = 0;
  for (const auto& e : history) total += PromptHistoryBytes(e);
  // Counts entries to drop from the oldest on, then erases them in one go. Sizes of 10, 5 and 4
  // MiB sum to 19, over the 16 MiB bound; dropping the first leaves 9.
  size_t drop = 0;
  while (drop < history.size() && total > kMaxHistoryBytes) total -= PromptHistoryBytes(history[drop++]);
  history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(drop));
  return history;
}

std::string TerminalSafeText(std::string_view text) {
  // A lone CR becomes a line break below rather than an escape.
  std::string stripped = termout::StripControls(text, termout::ControlFilter::LoneCR::kKeep);
  std::string out;
  out.reserve(stripped.size());
  std::string_view s(stripped);
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == '\r') {
        out += '\n';
        // Skips the LF of a CR LF pair, so "a\r\nb" gives one line break, not two.
        if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
      } else if (b == '\t' || b == '\n' || (b >= 0x20 && b != 0x7F)) {
        out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    auto d = textutil::DecodeRune(s.substr(i));
    // The C1 range is tested on the decoded rune, since bytes 0x80 to 0x9F also occur inside
    // ordinary characters such as U+2014 (E2 80 94).
    if (!(d.rune >= 0x80 && d.rune <= 0x9F)) textutil::AppendRune(out, d.rune);  // invalid bytes become U+FFFD
    i += d.width;
  }
  return out;
}

std::optional<std::string> PromptState::ValidatePaste(std::string_view paste, std::string_view input) const {
  if (paste.empty()) return std::nullopt;
  if (ShouldCompactPaste(paste) && pastes_.size() >= kMaxPastesPerMessage)
    return fmt::format("单条消息最多包含 {} 段粘贴文本", kMaxPastesPerMessage);
  // Pastes already held count at full size, not as their short tokens: with 5 MiB held and
  // referenced in the input, a further 4 MiB is refused.
  size_t expanded = ExpandPastedText(input).size();
  if (paste.size() > kMaxMessageBytes || paste.size() + expanded > kMaxMessageBytes)
    return fmt::format("消息超过 {} 输入上限", CompactByteLabel(static_cast<int64_t>(kMaxMessageBytes)));
  return std::nullopt;
}

std::string PromptState::InsertCompactPaste(std::string_view paste, TextArea& input) {
  if (paste.empty()) return {};
  // The counter only goes up, even when pastes are cleared, so a new token can't match one that
  // comes back with a recalled entry.
  const int id = ++next_paste_id_;
  size_t lines = 1;
  for (size_t i = 0; i < paste.size(); ++i) {
    // "\r\n" counts once through its "\n"; a lone "\r" does not count.
    if (paste[i] == '\n') ++lines;
  }
  std::string token = fmt::format("clip [Pasted text #{} · {} 行 · {}]", id, lines,
                                  CompactByteLabel(static_cast<int64_t>(paste.size())));
  pastes_.push_back({token, std::string(paste)});
  input.InsertString(token);
  return fmt::format("已暂存粘贴文本 #{}", id);
}

std::string PromptState::ExpandPastedText(std::string_view text) const {
  if (text.empty() || pastes_.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  // Each round finds the earliest token at or after pos, copies the text before it, appends the
  // paste and moves pos past the token in the source text.
  while (pos < text.size()) {
    size_t best = std::string_view::npos;
    const PastedText* hit = nullptr;
    for (const auto& p : pastes_) {
      if (p.token.empty()) continue;
      size_t at = text.find(p.token, pos);
      // Strictly earlier only: on a tie the paste held first stays.
      if (at != std::string_view::npos && (best == std::string_view::npos || at < best)) {
        best = at;
        hit = &p;
      }
    }
    if (hit == nullptr) break;
    out.append(text.substr(pos, best - pos));
    out.append(hit->content);
    pos = best + hit->token.size();
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

void PromptState::PruneUnreferencedPastes(std::string_view input) {
  if (pastes_.empty()) return;
  std::vector<PastedText> kept;
  // Held order is preserved, which the tie rule in ExpandPastedText relies on.
  for (auto& p : pastes_)
    if (input.find(p.token) != std::string_view::npos) kept.push_back(std::move(p));
  pastes_ = std::move(kept);
}

void PromptState::EndBrowsing() {
  // An index equal to the history's size stands for the draft, one past the newest entry.
  history_index_ = history_.size();
  history_draft_ = PromptHistoryEntry{};
  history_active_ = false;
}

void PromptState::RememberPrompt(std::string_view display, std::string_view expanded) {
  PromptHistoryEntry e;
  e.display = std::string(display);
  // Hashing the expanded text makes two prompts equal when their pastes have the same content but
  // differently numbered tokens.
  e.key = Sha256(expanded);
  e.pastes = pastes_;
  if (PromptHistoryBytes(e) <= kMaxHistoryBytes && (history_.empty() || history_.back().key != e.key)) {
    history_.push_back(std::move(e));
    history_ = TrimPromptHistory(std::move(history_));
  }
  EndBrowsing();
}

bool PromptState::RecallHistory(int step, bool force, TextArea& input) {
  if (history_.empty() || step == 0) return false;
  const std::string current = input.Value();
  if (!history_active_) {
    if (step > 0) return false;
    if (!force && !Blank(current)) return false;
    history_draft_ = PromptHistoryEntry{};
    history_draft_.display = current;
    history_draft_.pastes = pastes_;
    history_index_ = history_.size();
    // Browsing starts at the draft slot, with the unsent input saved there. With three entries the
    // index is 3; a step of -1 shows entry 2, the newest, and +1 from there restores the draft.
    history_active_ = true;
  } else if (history_index_ == history_.size() && current != history_draft_.display) {
    // Back at the draft slot the text may have been changed since, so it is saved again before
    // moving away.
    history_draft_ = PromptHistoryEntry{};
    history_draft_.display = current;
    history_draft_.pastes = pastes_;
  }
  long next = static_cast<long>(history_index_) + step;
  next = std::clamp(next, 0L, static_cast<long>(history_.size()));
  // At either end the clamp leaves the index as it was; input and pastes then stay untouched, yet
  // the call still returns true.
  if (static_cast<size_t>(next) != history_index_) {
    history_index_ = static_cast<size_t>(next);
    const PromptHistoryEntry& e = history_index_ == history_.size() ? history_draft_ : history_[history_index_];
    input.SetValue(e.display);
    input.MoveToEnd();
    // The pastes must follow the text, or the recalled tokens would not expand.
    pastes_ = e.pastes;
  }
  return true;
}

// Meant for edits only: passing the change made by a recall would end browsing and discard the
// draft.
void PromptState::DetachHistoryAfterEdit(std::string_view before, std::string_view now) {
  if (history_active_ && before != now) EndBrowsing();
}

}  // namespace pelmo::tui
