/*
 * Reshapes a list of messages: it thins out older turns, puts tool calls and their results back
 * into pairs, and adds or removes text around user input. The list functions take their messages
 * by value and return the result, and nothing is kept between calls. Several of them treat the
 * n-th user message from the end as the border between old and recent and change only what lies
 * before it.
 */
#include "pkg/agent/shaping.h"

#include <set>
#include <utility>

#include <fmt/format.h>

namespace pelmo::agent {

namespace {

// Index of the n-th user message from the end; -1 when there are fewer.
int64_t NthUserFromEnd(const std::vector<llm::Message>& msgs, int64_t n) {
  // For the roles user, assistant, user, assistant, n = 1 gives 2, n = 2 gives 0 and n = 3 gives
  // -1. Cancel markers have the user role and are counted too.
  if (n <= 0) return -1;
  int64_t seen = 0;
  for (int64_t i = static_cast<int64_t>(msgs.size()) - 1; i >= 0; --i) {
    if (msgs[static_cast<size_t>(i)].role == llm::kRoleUser && ++seen == n) return i;
  }
  return -1;
}

llm::ContentBlock InterruptedResult(const std::string& id) {
  llm::ToolResultBlock r;
  r.tool_use_id = id;
  r.is_error = true;
  r.content.push_back(llm::ContentBlock::OfText(kInterruptedResult));
  return llm::ContentBlock::OfToolResult(std::move(r));
}

}  // namespace

bool IsCancelMarker(const llm::Message& m) {
  if (m.role != llm::kRoleUser) return false;
  for (const auto& b : m.content) {
    if (b.type == llm::kBlockText && b.text.starts_with("[CANCELED]")) return true;
  }
  return false;
}

bool IsUserInput(const llm::Message& m) {
  if (m.role != llm::kRoleUser || m.content.empty()) return false;
  const auto& first = m.content.front();
  // Only a first block equal to the whole marker is ruled out, while IsCancelMarker accepts the
  // prefix in any text block.
  return first.type == llm::kBlockText && first.text != kCancelMarker;
}

std::vector<llm::Message> PruneStaleCancelMarkers(std::vector<llm::Message> msgs, int keep) {
  if (keep < 0) keep = 0;
  int64_t markers = 0;
  for (const auto& m : msgs) markers += IsCancelMarker(m) ? 1 : 0;
  // The oldest markers go first: with 3 markers and keep = 1, the first 2 are dropped.
  int64_t drop = markers - keep;
  if (drop <= 0) return msgs;
  std::vector<llm::Message> out;
  out.reserve(msgs.size());
  for (auto& m : msgs) {
    if (drop > 0 && IsCancelMarker(m)) {
      --drop;
      continue;
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<llm::Message> ApplyHardWindow(std::vector<llm::Message> msgs, int64_t n) {
  const int64_t at = NthUserFromEnd(msgs, n);
  // 0 means that nothing lies before the window, -1 that there are fewer than n user messages;
  // both leave the list whole.
  if (at <= 0) return msgs;
  msgs.erase(msgs.begin(), msgs.begin() + at);
  return msgs;
}

std::vector<llm::Message> StripHistoricalThinking(std::vector<llm::Message> msgs, int n) {
  const int64_t at = NthUserFromEnd(msgs, n);
  if (at < 0) return msgs;
  std::vector<llm::Message> out;
  out.reserve(msgs.size());
  for (int64_t i = 0; i < static_cast<int64_t>(msgs.size()); ++i) {
    auto& m = msgs[static_cast<size_t>(i)];
    if (i < at && m.role == llm::kRoleAssistant) {
      std::erase_if(m.content, [](const llm::ContentBlock& b) { return b.type == llm::kBlockThinking; });
      // A message that held nothing but thinking would be left without content, so it is dropped
      // altogether.
      if (m.content.empty()) continue;
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<llm::Message> ClipHistoricalToolUseArgs(std::vector<llm::Message> msgs, int n, size_t limit) {
  const int64_t at = NthUserFromEnd(msgs, n);
  // With too few user messages the border is -1 and the loop does not run.
  for (int64_t i = 0; i < at; ++i) {
    auto& m = msgs[static_cast<size_t>(i)];
    if (m.role != llm::kRoleAssistant) continue;
    for (auto& b : m.content) {
      if (b.type != llm::kBlockToolUse || !b.tool_use || b.tool_use->input.size() <= limit) continue;
      const size_t size = b.tool_use->input.size();
      // The doubled braces print as single ones, so the input remains a JSON object. Its key is
      // the mark that IsHistoryStubInput looks for.
      b.tool_use->input = fmt::format(
          R"({{"{}":"original was {} bytes — this is a display-only placeholder, NOT a valid tool input. Do NOT replay it as your next tool call's arguments.","_size":{}}})",
          kHistoryStubMark, size, size);
    }
  }
  return msgs;
}

std::vector<llm::Message> StripStaleFireHeaders(std::vector<llm::Message> msgs) {
  int64_t last_user = -1;
  for (int64_t i = static_cast<int64_t>(msgs.size()) - 1; i >= 0; --i) {
    if (msgs[static_cast<size_t>(i)].role == llm::kRoleUser) {
      last_user = i;
      break;
    }
  }
  for (int64_t i = 0; i < static_cast<int64_t>(msgs.size()); ++i) {
    auto& m = msgs[static_cast<size_t>(i)];
    // The latest user message keeps its header; only earlier ones lose theirs.
    if (i == last_user || m.role != llm::kRoleUser || m.content.empty()) continue;
    auto& first = m.content.front();
    if (first.type != llm::kBlockText || !first.text.starts_with("[scheduled fire · task=")) continue;
    const size_t gap = first.text.find("\n\n");
    if (gap == std::string::npos) continue;
    first = llm::ContentBlock::OfText(first.text.substr(gap + 2));
  }
  return msgs;
}

std::vector<llm::Message> RepairToolCallSequence(std::vector<llm::Message> msgs) {
  std::vector<llm::Message> out;
  out.reserve(msgs.size() + 1);
  // Calls c1 and c2 followed by a result for c1 and then a user message give a filled-in error
  // result for c2 ahead of that user message.
  std::vector<std::string> awaited;  // in call order
  std::set<std::string, std::less<>> awaited_ids;
  auto flush_awaited = [&] {
    if (awaited.empty()) return;
    llm::Message fill{llm::kRoleTool, {}, false};
    for (const auto& id : awaited) fill.content.push_back(InterruptedResult(id));
    out.push_back(std::move(fill));
    awaited.clear();
    awaited_ids.clear();
  };
  for (auto& m : msgs) {
    if (m.role == llm::kRoleTool) {
      llm::Message kept{m.role, {}, m.cache_breakpoint};
      for (auto& b : m.content) {
        if (b.type != llm::kBlockToolResult || !b.tool_result) continue;
        auto it = awaited_ids.find(b.tool_result->tool_use_id);
        // Drops results nobody asked for, and repeated ones too, as an id stops being awaited at
        // its first result.
        if (it == awaited_ids.end()) continue;
        // Must come before the erase from the set, which invalidates it.
        std::erase(awaited, *it);
        awaited_ids.erase(it);
        kept.content.push_back(std::move(b));
      }
      if (!kept.content.empty()) out.push_back(std::move(kept));
      continue;
    }
    // Tool messages do not get here, so the results of one assistant message may be spread over
    // several of them.
    flush_awaited();
    if (m.role == llm::kRoleAssistant) {
      for (const auto& b : m.content) {
        if (b.type != llm::kBlockToolUse || !b.tool_use) continue;
        // An id used twice in one message is awaited once.
        if (awaited_ids.insert(b.tool_use->id).second) awaited.push_back(b.tool_use->id);
      }
    }
    out.push_back(std::move(m));
  }
  flush_awaited();
  return out;
}

std::vector<llm::Message> InjectTurnEnvelopeIntoLastUser(std::vector<llm::Message> msgs, const std::string& envelope) {
  if (envelope.empty()) return msgs;
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (it->role != llm::kRoleUser) continue;
    // Goes in as a block of its own ahead of the user's text; without a user message the envelope
    // is not added.
    it->content.insert(it->content.begin(), llm::ContentBlock::OfText(envelope));
    break;
  }
  return msgs;
}

std::string FormatDurationMs(int64_t ms) {
  if (ms < 1000) return fmt::format("[took {}ms]", ms);
  if (ms < 60000) return fmt::format("[took {:.1f}s]", static_cast<double>(ms) / 1000.0);
  // 125000 ms gives "[took 2m5s]"; the rest below a second is cut off, not rounded.
  return fmt::format("[took {}m{}s]", ms / 60000, (ms % 60000) / 1000);
}

std::vector<llm::ContentBlock> PrependDurationToFirstText(std::vector<llm::ContentBlock> blocks, int64_t ms) {
  const std::string prefix = FormatDurationMs(ms) + " ";
  for (auto& b : blocks) {
    if (b.type == llm::kBlockText) {
      b.text = prefix + b.text;
      return blocks;
    }
  }
  // Without a text block, the duration becomes a new first block.
  blocks.insert(blocks.begin(), llm::ContentBlock::OfText(prefix));
  return blocks;
}

bool IsHistoryStubInput(std::string_view input) {
  if (input.empty()) return false;
  if (input.find(kHistoryStubMark) != std::string_view::npos) return true;
  // Without the mark both fields are required, spelled exactly so, with no blank after the colon.
  return input.find(R"("_clipped":true)") != std::string_view::npos && input.find(R"("_size":)") != std::string_view::npos;
}

}  // namespace pelmo::agent
