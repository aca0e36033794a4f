// Records and helpers of an agent's session operations (save, fork, goal,
// counts, undo); the operations themselves are members of Agent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/llm/types.h"

namespace pelmo::agent {

// The user goal is one trimmed text of at most this many bytes.
inline constexpr size_t kMaxUserGoalBytes = 2048;
// The first user message is previewed in this many bytes, then "...".
inline constexpr size_t kFirstUserPreviewBytes = 80;

// Counts and sizes of a history.
struct MessageStats {
  int64_t total_messages = 0;
  int64_t user_count = 0;
  int64_t assistant_count = 0;
  int64_t tool_count = 0;
  // Bytes of every text, thinking text, tool-call input and tool-result text.
  int64_t total_bytes = 0;
  // The token estimate of the same texts, each estimated on its own.
  int64_t est_tokens = 0;

  bool operator==(const MessageStats&) const = default;
};

// The texts of the first user message joined and trimmed, cut to 80 bytes
// with "..." appended when longer; empty without a user message. Only the
// first user message is looked at, even when it has no text.
std::string FirstUserPreview(const std::vector<llm::Message>& messages);

// The estimated tokens of one message: its texts, thinking texts, tool-call
// names and inputs, and tool-result texts, each estimated on its own.
int64_t MessageTokens(const llm::Message& m);

// MessageStats of a history.
MessageStats ComputeStats(const std::vector<llm::Message>& messages);

struct SaveFailure;
// What every front end shows for a failed save (after its own error prefix):
// "session not saved to <path>: <reason> (kept in memory; the next save
// retries)", or for the last save of an agent (SaveFailure::last) "session
// not saved to <path>: <reason>; its turns since the last save are lost".
std::string SaveFailureText(const SaveFailure& failure);

// Lines of a session file that could not be read when it was resumed: they
// were left out of the conversation, and the file as it was read is kept
// beside it.
struct DamagedResume {
  std::string session_id;
  std::string path;     // the session file; empty when the store names none
  int64_t skipped = 0;  // lines left out
  std::string copy;     // the file as read, kept aside; empty when no copy could be kept
};
// "[warn] session <id>: <n> damaged line(s) of <path> could not be read and
// were left out; the file as it was read is kept at <copy>" (or "...; no
// copy of it could be kept").
std::string DamagedResumeText(const DamagedResume& damaged);

// What the user is told when an agent is replaced while its session is not
// on disk as it had it: carried, its successor (the same session) goes on
// from the conversation in memory and saves it whole ("[error] session not
// saved ... (kept in memory; the next save retries)"); otherwise the turns
// since its last save are gone with it ("[error] session <id> could not be
// saved to <path>: <reason>; its turns since the last save are lost").
std::string UnsavedAtHandoverText(const SaveFailure& failure, bool carried);

}  // namespace pelmo::agent
