// Light compression: shrinks the older part of a conversation without asking
// any model. Long tool-result texts of older tool messages are clipped to
// their head and tail, and exact repeats of neighbouring tool messages and of
// neighbouring user messages are dropped. Pure functions over a list of
// messages; the input is never changed.
//
// Callers that keep the result as the stored history must bring the turn
// manifest in step: LightWithReport says which input messages were dropped
// and clipped, and SyncManifest applies the drops to a manifest.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/llm/types.h"

namespace pelmo::manifest {
class Manifest;
}

namespace pelmo::compress {

// Tool-use id -> byte limit for that call's result. Values below 1 fall back
// to the general limit.
using PerCallLimits = std::unordered_map<std::string, int64_t>;

// What Light did, in indexes of the input list.
struct Report {
  std::vector<size_t> dropped;  // ascending
  std::vector<size_t> clipped;  // ascending; messages with at least one text cut
  // Input index -> index in the result, for every kept message.
  std::map<int64_t, int64_t> remap;

  bool changed() const { return !dropped.empty() || !clipped.empty(); }
};

struct LightResult {
  std::vector<llm::Message> messages;
  Report report;
};

// The messages before the last `recent` ("older" ones) are compressed:
//  - with byte_limit > 0, every text of a tool_result in an older message of
//    role "tool" longer than its limit (per_call's value for the call when
//    1 or more, else byte_limit) becomes HeadTail of it;
//  - an older tool message equal to the tool message just before it in the
//    input (same length, same tool-use ids and result texts position by
//    position) is dropped;
//  - an older user message equal to the user message just before it in the
//    input is dropped: same joined text and the same non-text blocks
//    (images), so a repeat that carries a different picture is kept.
// The last `recent` messages are never touched. per_call may be null.
// The list is taken by value: pass a moved copy to avoid copying the texts.
LightResult LightWithReport(std::vector<llm::Message> messages, int64_t byte_limit, int64_t recent,
                            const PerCallLimits* per_call);
// The messages of LightWithReport alone (request shaping, where the stored
// history is not changed).
std::vector<llm::Message> Light(std::vector<llm::Message> messages, int64_t byte_limit, int64_t recent,
                                const PerCallLimits* per_call);

// Moves the manifest's blocks to the new message indexes and drops those of
// dropped messages. Call after replacing the stored history with the result.
void SyncManifest(manifest::Manifest& m, const Report& report);

// text when not longer than limit; else its first limit/2 bytes and its last
// limit - limit/2 bytes (both moved inwards to character starts) around
// "\n... [compressed: N bytes elided] ...\n".
std::string HeadTail(std::string_view text, int64_t limit);

// The texts of the blocks of type "text", joined with nothing between them.
std::string Flatten(const std::vector<llm::ContentBlock>& blocks);

}  // namespace pelmo::compress
