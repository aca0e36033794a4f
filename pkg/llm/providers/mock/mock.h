// The mock chat provider (provider type "mock"): answers every call locally,
// so the whole agent can run without a model vendor. It replays scripted
// replies queued in advance and otherwise echoes the user's last input,
// streamed in small pieces like a real provider.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/errs/errs.h"
#include "pkg/kit/context.h"
#include "pkg/llm/client.h"
#include "pkg/llm/types.h"

namespace pelmo::providers::mock {

inline constexpr char kType[] = "mock";
// The name of a client built from an entry without one.
inline constexpr char kDefaultName[] = "mock";
// Capacity of a mock reply's channel.
inline constexpr size_t kStreamCapacity = 16;
// Text is streamed in pieces of this many bytes (a piece may end inside a
// multi-byte character: only the joined pieces form valid text).
inline constexpr size_t kPieceBytes = 24;

struct ScriptToolCall {
  std::string id;
  std::string name;
  jsonkit::JsonObject input;  // the call's arguments
};

// One scripted reply.
struct Script {
  std::string text;
  std::string thinking;  // sent before the text
  std::vector<ScriptToolCall> tool_calls;  // streamed after the text
  // kNone: kToolCalls when there are tool calls, else kStop.
  llm::FinishReason finish_reason = llm::FinishReason::kNone;
  // All zero: input 1 and output 1.
  llm::Usage usage;
  // When set, the reply ends with an "error" event carrying it, after the
  // texts and before any tool call (no usage, no finish).
  std::optional<errs::Error> stream_err;
};

// Safe for concurrent use; concurrent calls take queued scripts in queue order.
class Client final : public llm::Client {
 public:
  explicit Client(std::string name);

  // Never fails: starts a stream whose reader thread plays the next queued
  // script, or the echo reply "[mock] you said: <text of the last user
  // message>" ("[mock] hello" when that message has no text or there is
  // none), into a channel of kStreamCapacity events. Sends wait for room or
  // for ctx to end (or the stream to be dropped); after that nothing more is
  // sent and the channel is closed.
  errs::Result<llm::Stream> ChatStream(const kit::Context& ctx, const llm::ChatRequest& req) override;
  std::string Name() const override { return name_; }
  std::string Type() const override { return kType; }

  // Appends a scripted reply to the queue.
  void PushScript(Script script);

 private:
  std::string name_;
  std::mutex mu_;
  std::deque<Script> scripts_;
};

// The factory registered for "mock": never fails, uses only the entry's name.
errs::Result<std::shared_ptr<llm::Client>> New(config::ProviderConfig cfg);

}  // namespace pelmo::providers::mock
