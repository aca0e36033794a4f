// Diagnostic dumps of compaction and classifier runs: plain-text files under
// compress_context in the session's project state folder (<working
// directory>/.pelmo for a session started at a project's top) that show what
// a run saw, what the model answered and what changed. Written whole (0600, folders 0700),
// named <stamp>_<kind><session part>.txt, at most kDumpsPerKind kept per
// kind (the oldest go).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/compact/loop.h"
#include "pkg/errs/errs.h"
#include "pkg/llm/types.h"
#include "pkg/platform/env.h"

namespace pelmo::compact {

using Clock = std::chrono::system_clock;

enum class DumpKind { kForced, kCompact, kCompactFailed, kClassifier, kClassifierFailed };
inline constexpr size_t kDumpsPerKind = 20;

// "" / "compact_" / "compact_FAILED_" / "classifier_" / "classifier_FAILED_".
std::string_view DumpKindPart(DumpKind kind);
// "<state_dir>/compress_context".
std::string DumpDir(const std::string& state_dir);
// The file name: 20261214T221530.042Z_<kind><session part>.txt, the session
// part being the file-name form of the id (as session files are named) cut
// to 16 bytes, "nosid" without id.
std::string DumpFileName(Clock::time_point now, DumpKind kind, std::string_view session_id);
// Writes the dump and removes the oldest of its kind past kDumpsPerKind.
// Gives the path. Errors: the folder or the file could not be written (no
// part of the dump is left then, and no older dump is removed). Files go
// through env.
errs::Result<std::string> WriteDump(const std::string& state_dir, DumpKind kind, std::string_view session_id,
                                    std::string_view text, Clock::time_point now = Clock::now(),
                                    platform::Env& env = platform::RealEnv());

// One block as indented text: "  [text]", "  [tool_use id=I name=N]", ... and
// its body four blanks in (a call's input as indented JSON, its keys in the
// order sent).
void RenderBlockForDebug(std::string& out, const llm::ContentBlock& b);
// JSON text indented by two blanks, later lines four blanks further in (as a
// block's body sits), keys in the order given; the text as it is when it is
// not JSON.
std::string IndentJSON(const std::string& raw);
// Every line of text (trailing line breaks removed) as prefix + line + "\n";
// an empty text writes nothing.
void WriteIndented(std::string& out, std::string_view text, std::string_view prefix);

// One block per message: "[i] role=R  size=S", the blocks' debug rendering
// ("  [text]" and the body indented by four spaces, ...), an empty line.
void RenderMessagesForDump(std::string& out, const std::vector<llm::Message>& messages);
std::string RenderMessagesForDump(const std::vector<llm::Message>& messages);

struct ForcedDumpInput {
  std::string session_id;
  std::string model;
  int64_t context_window = 0;
  double ratio = 0;
  int64_t tokens_before = 0;
  int64_t tokens_after = 0;
  const std::vector<llm::Message>* before = nullptr;
  const std::vector<llm::Message>* after = nullptr;
};
std::string ForcedDumpText(Clock::time_point now, const ForcedDumpInput& in);

// mode: "auto" or "manual".
std::string ClassifierDumpText(Clock::time_point now, std::string_view mode, std::string_view session_id,
                               std::chrono::milliseconds total, const LoopResult& r);

struct CompactDumpInput {
  std::string session_id;
  std::chrono::milliseconds duration{0};
  std::string turn_table;
  std::string compactor_raw;
  std::string briefer_raw;
  std::string compactor_error;  // failure dump only
  std::string briefer_error;
  // success dump only
  std::string before_rendered;
  std::string after_rendered;
  int64_t dropped = 0, summarized = 0, kept = 0, refused = 0;
  bool relaxed = false;
  int64_t bytes_before = 0, bytes_after = 0, messages_before = 0, messages_after = 0;
};
std::string CompactSuccessDumpText(Clock::time_point now, const CompactDumpInput& in);
std::string CompactFailureDumpText(Clock::time_point now, const CompactDumpInput& in);

}  // namespace pelmo::compact
