// The pieces of session/prompt that tests reach directly: the prompt's
// content blocks turned into one text, and the buffered stream of one turn.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/errs/errs.h"
#include "pkg/kit/channel.h"
#include "pkg/kit/context.h"

namespace pelmo::agent {
class Agent;
struct Event;
}  // namespace pelmo::agent

namespace pelmo::acp {

class Core;
class Session;

struct PromptInput {
  std::string text;
  std::vector<std::string> image_paths;  // images saved as temporary files
};

// Joins the text blocks (nothing between them); an image is saved to a
// temporary file whose path is appended as " [<path>]" (a failure as
// " [image: <why>]"); a resource link appends " [<uri>]"; other blocks are
// skipped.
PromptInput ExtractPromptInput(const kit::Context& ctx, const nlohmann::json& blocks);

// Saves one Base64 image (png, jpeg, gif, webp) as "pelmo-img-*.<ext>" in the
// temporary directory, mode 0600. Errors: "image block has empty data",
// "unsupported image mime %q (allowed: png, jpeg, gif, webp)",
// "decode base64: ...", "create temp file: ...", "write temp file: ...".
errs::Result<std::string> SaveImageBlock(const std::string& mime_type, const std::string& data);

// Streams one turn's events to the client: answer text and thinking are
// coalesced (sent at 256 bytes, after the flush interval, or before any
// other kind of update), tool calls and usage go out as they come, and the
// turn closes with exactly one usage update carrying the stop reason that
// Run also returns.
class TurnStreamer {
 public:
  static constexpr size_t kFlushBytes = 256;

  // With a session, the agent's own tool calls are announced as "pending"
  // and noted for the permission gate, which moves them on to
  // "in_progress" once they may run; without one they are announced as
  // running.
  TurnStreamer(Core& core, std::string session_id, std::shared_ptr<agent::Agent> a,
               std::chrono::milliseconds flush_interval, std::shared_ptr<Session> session = nullptr);
  ~TurnStreamer();
  TurnStreamer(const TurnStreamer&) = delete;
  TurnStreamer& operator=(const TurnStreamer&) = delete;
  // Reads until the channel is closed; gives the protocol's stop reason.
  std::string Run(kit::Channel<agent::Event>& ch);
  // The agent's own word for why the turn ended ("stop", "error", ...).
  const std::string& finish_reason() const { return finish_; }

 private:
  void Handle(const agent::Event& ev);
  void FlushText();
  void FlushThinking();
  void ArmTimer();
  void SendClosingUsage();
  // The session's failed-save notices the turn held back; end: stop holding.
  void SendHeldNotices(bool end);

  Core& core_;
  std::string session_id_;
  std::shared_ptr<agent::Agent> agent_;
  std::chrono::milliseconds flush_interval_;
  std::shared_ptr<Session> session_;

  std::string text_;
  std::string thinking_;
  std::optional<kit::Clock::time_point> timer_;
  int64_t last_input_tokens_ = 0;
  std::string finish_ = "end_turn";
  std::string stop_reason_;
  bool usage_sent_ = false;
  bool thinking_run_ = false;
  bool tag_sent_ = false;
  std::string last_tag_;
};

}  // namespace pelmo::acp
