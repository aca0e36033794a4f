#include "pkg/compress/compress.h"

#include <fmt/format.h>

#include "pkg/manifest/manifest.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::compress {

namespace {

// Cuts at character starts so that a clipped text never holds half a
// character at either end.
size_t SafePrefix(std::string_view s, size_t n) { return textutil::SafeCutPoint(s, n); }

size_t SafeSuffixStart(std::string_view s, size_t start) {
  while (start < s.size() && textutil::IsContinuationByte(static_cast<unsigned char>(s[start]))) ++start;
  return start;
}

// Clips the texts of one tool result in place; true when any text changed.
bool TruncateToolResultBlock(llm::ToolResultBlock& result, int64_t limit) {
  bool changed = false;
  for (llm::ContentBlock& b : result.content) {
    if (b.type != llm::kBlockText || static_cast<int64_t>(b.text.size()) <= limit) continue;
    b.text = HeadTail(b.text, limit);
    changed = true;
  }
  return changed;
}

bool TruncateToolResults(llm::Message& m, int64_t limit, const PerCallLimits* per_call) {
  if (m.role != llm::kRoleTool) return false;
  bool changed = false;
  for (llm::ContentBlock& b : m.content) {
    if (b.type != llm::kBlockToolResult || !b.tool_result) continue;
    int64_t use = limit;
    if (per_call) {
      auto it = per_call->find(b.tool_result->tool_use_id);
      if (it != per_call->end() && it->second >= 1) use = it->second;
    }
    changed |= TruncateToolResultBlock(*b.tool_result, use);
  }
  return changed;
}

bool SameToolResults(const llm::Message& prev, const llm::Message& cur) {
  if (prev.content.size() != cur.content.size()) return false;
  for (size_t i = 0; i < prev.content.size(); ++i) {
    const auto& a = prev.content[i].tool_result;
    const auto& b = cur.content[i].tool_result;
    if (!a && !b) continue;
    if (!a || !b) return false;
    if (a->tool_use_id != b->tool_use_id || Flatten(a->content) != Flatten(b->content)) return false;
  }
  return true;
}

// Two user messages repeat each other when their texts are equal and they
// carry the same non-text blocks: dropping a repeat that brought another
// picture would lose the picture.
bool SameUserMessage(const llm::Message& prev, const llm::Message& cur) {
  if (Flatten(prev.content) != Flatten(cur.content)) return false;
  auto a = prev.content.begin(), b = cur.content.begin();
  for (;;) {
    while (a != prev.content.end() && a->type == llm::kBlockText) ++a;
    while (b != cur.content.end() && b->type == llm::kBlockText) ++b;
    if (a == prev.content.end() || b == cur.content.end()) return a == prev.content.end() && b == cur.content.end();
    if (!(*a == *b)) return false;
    ++a;
    ++b;
  }
}

struct Item {
  llm::Message msg;
  size_t origin;  // index in the caller's list
};

// Drops each older message (before boundary) that repeats its neighbour in
// `in` under the given test; later messages stay.
template <typename Same>
std::vector<Item> DropRepeats(std::vector<Item> in, size_t boundary, const char* role, Same same,
                              std::vector<size_t>& dropped) {
  std::vector<bool> drop(in.size(), false);
  for (size_t i = 1; i < in.size() && i < boundary; ++i) {
    if (in[i].msg.role == role && in[i - 1].msg.role == role && same(in[i - 1].msg, in[i].msg)) drop[i] = true;
  }
  std::vector<Item> out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (drop[i]) {
      dropped.push_back(in[i].origin);
    } else {
      out.push_back(std::move(in[i]));
    }
  }
  return out;
}

}  // namespace

std::string Flatten(const std::vector<llm::ContentBlock>& blocks) {
  std::string out;
  for (const auto& b : blocks) {
    if (b.type == llm::kBlockText) out += b.text;
  }
  return out;
}

std::string HeadTail(std::string_view text, int64_t limit) {
  if (limit < 0) limit = 0;
  const size_t lim = static_cast<size_t>(limit);
  if (text.size() <= lim) return std::string(text);
  const size_t head = SafePrefix(text, lim / 2);
  const size_t tail = SafeSuffixStart(text, text.size() - (lim - lim / 2));
  std::string out(text.substr(0, head));
  out += fmt::format("\n... [compressed: {} bytes elided] ...\n", tail - head);
  out += text.substr(tail);
  return out;
}

LightResult LightWithReport(std::vector<llm::Message> messages, int64_t byte_limit, int64_t recent,
                            const PerCallLimits* per_call) {
  LightResult res;
  if (messages.empty()) return res;
  const size_t n = messages.size();
  size_t boundary = 0;
  if (recent < 0) {
    boundary = n;
  } else if (static_cast<uint64_t>(recent) < n) {
    boundary = n - static_cast<size_t>(recent);
  }

  std::vector<Item> items;
  items.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    items.push_back(Item{std::move(messages[i]), i});
    if (byte_limit > 0 && i < boundary && TruncateToolResults(items.back().msg, byte_limit, per_call)) {
      res.report.clipped.push_back(i);
    }
  }

  std::vector<size_t> dropped;
  items = DropRepeats(std::move(items), boundary, llm::kRoleTool, SameToolResults, dropped);
  // The user pass sees the list without the dropped tool messages; its
  // boundary moves with them so that the same recent messages stay untouched.
  const size_t user_boundary = boundary - dropped.size();
  items = DropRepeats(std::move(items), user_boundary, llm::kRoleUser, SameUserMessage, dropped);

  std::sort(dropped.begin(), dropped.end());
  res.report.dropped = std::move(dropped);
  res.messages.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    res.report.remap[static_cast<int64_t>(items[i].origin)] = static_cast<int64_t>(i);
    res.messages.push_back(std::move(items[i].msg));
  }
  return res;
}

std::vector<llm::Message> Light(std::vector<llm::Message> messages, int64_t byte_limit, int64_t recent,
                                const PerCallLimits* per_call) {
  return LightWithReport(std::move(messages), byte_limit, recent, per_call).messages;
}

void SyncManifest(manifest::Manifest& m, const Report& report) {
  if (report.dropped.empty()) return;
  std::set<int64_t> deleted;
  for (size_t i : report.dropped) deleted.insert(static_cast<int64_t>(i));
  m.RemapAfterMessageDeletion(deleted, report.remap);
}

}  // namespace pelmo::compress
