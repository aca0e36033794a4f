/*
 * Answers a chat request without any network, by playing a Script as stream events. ChatStream
 * takes the oldest queued script or makes one from the request with EchoText, then starts a stream
 * whose function runs Play. Play sends thinking, text, tool calls, usage and finish in that order,
 * and returns early on a failed send or a scripted error. The queue is the only changing state
 * shared between calls, and mu_ guards it.
 */
#include "pkg/llm/providers/mock/mock.h"

#include <nlohmann/json.hpp>

namespace pelmo::providers::mock {

namespace {

// Walks back from the newest message and answers from the first user message it meets, even if
// that one holds no text; an older user message is not tried instead. Text blocks are joined with
// no separator, so "hello " and "world" echo as "hello world".
std::string EchoText(const llm::ChatRequest& req) {
  for (auto it = req.messages.rbegin(); it != req.messages.rend(); ++it) {
    if (it->role != llm::kRoleUser) continue;
    std::string text;
    for (const auto& b : it->content) {
      if (b.type == llm::kBlockText) text += b.text;
    }
    return text.empty() ? "[mock] hello" : "[mock] you said: " + text;
  }
  return "[mock] hello";
}

// Produces one reply; stops at the first failed send (ctx ended).
void Play(const kit::Context& ctx, const Script& s, kit::Channel<llm::StreamEvent>& out) {
  auto send = [&](llm::StreamEvent ev) { return out.Send(ctx, std::move(ev)).has_value(); };
  auto pieces = [&](llm::StreamEventType type, const std::string& text) {
    // A text of 50 bytes goes out as 24, 24 and 2. An empty text sends no event and still counts
    // as success.
    for (size_t i = 0; i < text.size(); i += kPieceBytes) {
      llm::StreamEvent ev;
      ev.type = type;
      ev.text = text.substr(i, kPieceBytes);
      if (!send(std::move(ev))) return false;
    }
    return true;
  };
  // The || stops at the first failure, so no text is tried once a thinking piece could not be
  // sent.
  if (!pieces(llm::StreamEventType::kThinkingDelta, s.thinking) || !pieces(llm::StreamEventType::kTextDelta, s.text)) return;
  if (s.stream_err) {
    llm::StreamEvent ev;
    ev.type = llm::StreamEventType::kError;
    ev.err = *s.stream_err;
    send(std::move(ev));
    return;
  }
  for (const auto& call : s.tool_calls) {
    llm::StreamEvent start;
    start.type = llm::StreamEventType::kToolCallStart;
    start.tool_call_id = call.id;
    start.tool_call_name = call.name;
    llm::StreamEvent delta;
    delta.type = llm::StreamEventType::kToolCallDelta;
    delta.tool_call_id = call.id;
    // The whole input goes out as one delta. The replace handler turns invalid UTF-8 into U+FFFD;
    // the default handler would throw, here inside the stream's function.
    delta.tool_call_delta = call.input.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    llm::StreamEvent end;
    end.type = llm::StreamEventType::kToolCallEnd;
    end.tool_call_id = call.id;
    if (!send(std::move(start)) || !send(std::move(delta)) || !send(std::move(end))) return;
  }
  llm::StreamEvent usage;
  usage.type = llm::StreamEventType::kUsage;
  // An all-zero usage means "not set", so a script cannot report zero tokens: it comes out as 1
  // and 1.
  usage.usage = s.usage == llm::Usage{} ? llm::Usage{1, 1, 0, 0, 0} : s.usage;
  if (!send(std::move(usage))) return;
  llm::StreamEvent finish;
  finish.type = llm::StreamEventType::kFinish;
  finish.finish_reason = s.finish_reason != llm::FinishReason::kNone ? s.finish_reason
                         : s.tool_calls.empty()                    ? llm::FinishReason::kStop
                                                                   : llm::FinishReason::kToolCalls;
  send(std::move(finish));
}

}  // namespace

// The condition is evaluated before either branch, so name is tested before it is moved from.
Client::Client(std::string name) : name_(name.empty() ? std::string(kDefaultName) : std::move(name)) {}

void Client::PushScript(Script script) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_.push_back(std::move(script));
}

errs::Result<llm::Stream> Client::ChatStream(const kit::Context& ctx, const llm::ChatRequest& req) {
  Script script;
  {
    // The lock covers taking the script and is released before the stream starts, so a slowly read
    // reply does not block PushScript or other calls.
    std::lock_guard<std::mutex> lock(mu_);
    if (!scripts_.empty()) {
      script = std::move(scripts_.front());
      scripts_.pop_front();
    } else {
      script.text = EchoText(req);
    }
  }
  // The script is moved into the function because playing goes on after ChatStream has returned.
  // Nothing is captured by reference, so neither req nor this client has to outlive the call for
  // the stream's sake.
  return llm::Stream::Start(
      ctx, [script = std::move(script)](const kit::Context& sctx, llm::EventChannel& out) { Play(sctx, script, out); },
      kStreamCapacity);
}

errs::Result<std::shared_ptr<llm::Client>> New(config::ProviderConfig cfg) {
  return std::make_shared<Client>(std::move(cfg.name));
}

}  // namespace pelmo::providers::mock
