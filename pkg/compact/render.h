// The classifier's view of a conversation: the turn/block manifest and the
// message history rendered as one XML document, one element per line, block
// bodies clipped in the middle and escaped. Pure functions; nothing is
// changed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/llm/types.h"
#include "pkg/manifest/manifest.h"

namespace pelmo::compact {

// Which part of the conversation is shown and how much of each body.
struct RenderSettings {
  int64_t body_clip = 0;   // bytes of one body shown whole; 0 or less = all
  int64_t max_turns = 0;   // 0 or less (or at least the number of turns) = all turns
  bool from_earliest = false;  // window from the oldest turn with an uncompressed block
  int64_t current_turn = 0;    // the open turn, marked current="true"; 0 = none
  bool operator==(const RenderSettings&) const = default;
};

// The document for a manifest snapshot; `manifest` null gives
// "<conversation/>\n". Never fails.
std::string RenderXML(const manifest::Persisted* manifest, const std::vector<llm::Message>& messages,
                      const RenderSettings& s);
// The same for a live manifest (a snapshot is taken first).
std::string RenderXML(const manifest::Manifest* manifest, const std::vector<llm::Message>& messages,
                      const RenderSettings& s);

// A block's body and the extra attribute of its kind (` name="..."` for a
// tool call, ` for="..."` for a tool result). Empty when the block's
// position is not in the history.
struct BlockBodyText {
  std::string body;
  std::string extra;
};
BlockBodyText BlockBody(const std::vector<llm::Message>& messages, const manifest::Block& b);

// The body when clip <= 0 or it fits; else its first clip*0.6 bytes,
// "\n[...truncated N bytes...]\n" and its last clip - head bytes.
std::string ClipBody(std::string_view body, int64_t clip);

// XML character data: & < > " ' tab LF CR as references; invalid UTF-8 and
// characters outside the XML range as U+FFFD.
void AppendEscapedText(std::string& out, std::string_view text);
std::string EscapeText(std::string_view text);

}  // namespace pelmo::compact
