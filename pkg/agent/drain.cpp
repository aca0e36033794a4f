/*
 * Turns a stream of model events into a finished assistant message while showing its text to the
 * user as it arrives. Each text or thinking delta goes two ways: into a run that later becomes a
 * block of the reply, and into a short-lived buffer that is sent to the sink as one event. The two
 * are emptied at different times, so sending a burst does not end a block. One loop waits on the
 * stream, the context and the burst timer, and the object serves a single run because its result
 * is moved out on return.
 */
#include "pkg/agent/drain.h"

#include <string>
#include <utility>

#include "pkg/log/log.h"

namespace pelmo::agent {

namespace {

class Drainer {
 public:
  Drainer(const kit::Context& ctx, EventSink& sink, const std::function<void(int64_t)>& on_input_tokens)
      : ctx_(ctx), sink_(sink), on_input_tokens_(on_input_tokens) {
    out_.reply.role = llm::kRoleAssistant;
  }

  DrainResult Run(llm::Stream& stream) {
    for (;;) {
      std::optional<kit::RecvResult<llm::StreamEvent>> got;
      bool timer = false, done = false;
      kit::Select select;
      select.Recv(stream.Events(), [&](kit::RecvResult<llm::StreamEvent> r) { got = std::move(r); })
          .Done(ctx_, [&](const errs::Error&) { done = true; });
      // The timer is armed only while a burst is pending; otherwise the wait ends on a stream
      // event, its close or the context.
      if (kind_) select.After(flush_at_ - kit::Clock::now(), [&] { timer = true; });
      select.Wait();
      if (timer) {
        Flush();
        continue;
      }
      if (done) return Cancelled();
      if (!got->ok()) {
        // Closed by the provider (also when it saw ctx end first).
        if (ctx_.Done()) return Cancelled();
        Flush();
        CloseRuns();
        CloseCall();
        return std::move(out_);
      }
      if (auto end = Handle(std::move(*got->value))) return std::move(*end);
    }
  }

 private:
  // Shows what was buffered but leaves open runs and an open call out of the reply, so the history
  // keeps only completed blocks.
  DrainResult Cancelled() {
    Flush();
    out_.err = ctx_.Err().value_or(errs::Error::Of(errs::kCanceled));
    return std::move(out_);
  }

  std::optional<DrainResult> Handle(llm::StreamEvent ev) {
    switch (ev.type) {
      case llm::StreamEventType::kTextDelta:
        text_run_ += ev.text;
        Buffer(EventType::kAssistantText, ev.text);
        break;
      case llm::StreamEventType::kThinkingDelta:
        thinking_run_ += ev.text;
        Buffer(EventType::kThinking, ev.text);
        break;
      case llm::StreamEventType::kThinkingSignature:
        signature_ = ev.signature;
        break;
      case llm::StreamEventType::kToolCallStart:
        // Text before the call must be shown and stored before the call opens, which keeps the
        // blocks in order. Closing an open call here also covers a provider that starts a second
        // call without ending the first.
        Flush();
        CloseRuns();
        CloseCall();
        call_open_ = true;
        call_id_ = ev.tool_call_id;
        call_name_ = ev.tool_call_name;
        call_args_.clear();
        break;
      case llm::StreamEventType::kToolCallDelta:
        call_args_ += ev.tool_call_delta;
        break;
      case llm::StreamEventType::kToolCallEnd:
        CloseCall();
        break;
      case llm::StreamEventType::kUsage:
        Flush();
        if (ev.usage) Usage(*ev.usage);
        break;
      case llm::StreamEventType::kFinish:
        // The finish event does not end the loop: reading goes on until the stream closes, so a
        // usage report that follows it is still handled.
        Flush();
        out_.finish = ev.finish_reason;
        break;
      case llm::StreamEventType::kError:
        Flush();
        CloseRuns();
        CloseCall();
        out_.err = ev.err.value_or(errs::Error::New(errs::Kind::kProtocol, "agent.drainStream", "error event without error"));
        return std::move(out_);
    }
    return std::nullopt;
  }

  void Buffer(EventType kind, const std::string& text) {
    if (kind_ && *kind_ != kind) Flush();
    // The deadline is set by the first delta and not moved by later ones. With deltas at 0 ms and
    // 150 ms, the burst is due at 200 ms, so steady output cannot postpone it forever.
    if (!kind_) {
      kind_ = kind;
      flush_at_ = kit::Clock::now() + kFlushInterval;
    }
    buffer_ += text;
  }

  void Flush() {
    // A set kind, not a non-empty buffer, marks a pending burst, so an empty delta still produces
    // an event.
    if (!kind_) return;
    Event ev;
    ev.type = *kind_;
    ev.text = std::move(buffer_);
    // A moved-from string has unspecified contents, so it is cleared before the next burst appends
    // to it.
    buffer_.clear();
    kind_.reset();
    (void)sink_.EmitWait(ctx_, std::move(ev));
  }

  void Usage(const llm::Usage& u) {
    const double ratio =
        u.input_tokens < 1 ? 0.0 : static_cast<double>(u.cache_read_input) / static_cast<double>(u.input_tokens);
    log::Info(ctx_, "agent.usage", "input", u.input_tokens, "output", u.output_tokens, "cache_read",
              u.cache_read_input, "cache_write", u.cache_write_input, "hit_ratio", ratio);
    if (on_input_tokens_) on_input_tokens_(u.input_tokens);
    Event ev;
    ev.type = EventType::kUsage;
    ev.usage = u;
    (void)sink_.EmitWait(ctx_, std::move(ev));
  }

  // The text block always comes before the thinking block of one run.
  void CloseRuns() {
    // Empty runs add no block, and a signature is kept only when there is thinking text to attach
    // it to. All three strings are cleared so that nothing leaks into the next run.
    if (!text_run_.empty()) out_.reply.content.push_back(llm::ContentBlock::OfText(std::move(text_run_)));
    if (!thinking_run_.empty()) {
      auto b = llm::ContentBlock::OfThinking(std::move(thinking_run_));
      b.signature = std::move(signature_);
      out_.reply.content.push_back(std::move(b));
    }
    text_run_.clear();
    thinking_run_.clear();
    signature_.clear();
  }

  void CloseCall() {
    if (!call_open_) return;
    // A call without argument text is stored as "{}". Partial arguments are kept as received,
    // without parsing.
    llm::ToolUseBlock call{std::move(call_id_), std::move(call_name_), call_args_.empty() ? "{}" : std::move(call_args_)};
    out_.reply.content.push_back(llm::ContentBlock::OfToolUse(std::move(call)));
    call_open_ = false;
    call_id_.clear();
    call_name_.clear();
    call_args_.clear();
  }

  const kit::Context& ctx_;
  EventSink& sink_;
  const std::function<void(int64_t)>& on_input_tokens_;
  DrainResult out_;

  std::string text_run_, thinking_run_, signature_;
  bool call_open_ = false;
  std::string call_id_, call_name_, call_args_;

  std::optional<EventType> kind_;
  std::string buffer_;
  kit::Clock::time_point flush_at_{};
};

}  // namespace

DrainResult DrainStream(const kit::Context& ctx, llm::Stream& stream, EventSink& sink,
                        const std::function<void(int64_t)>& on_input_tokens) {
  if (!stream.valid()) {
    DrainResult r;
    r.reply.role = llm::kRoleAssistant;
    return r;
  }
  return Drainer(ctx, sink, on_input_tokens).Run(stream);
}

}  // namespace pelmo::agent
