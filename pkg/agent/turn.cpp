// The turn loop: Run, the steps of one turn and the ways a turn ends.
#include <algorithm>
#include <exception>
#include <functional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "pkg/agent/agent.h"
#include "pkg/agent/drain.h"
#include "pkg/agent/effort.h"
#include "pkg/agent/event_sink.h"
#include "pkg/agent/fallback.h"
#include "pkg/agent/shaping.h"
#include "pkg/agent/stop_cause.h"
#include "pkg/kit/taskgroup.h"
#include "pkg/log/log.h"
#include "pkg/tokens/tokens.h"

namespace pelmo::agent {

namespace {

constexpr char kLastStepSteering[] =
    "\n\n## Steering\nThis is your LAST allowed tool turn. Finalize your answer to the user as plain text now; do NOT "
    "call any more tools.";
constexpr char kThinkingOnlySteering[] =
    "\n\n## Steering\n上一轮你只输出了 thinking / reasoning，没有给用户可见的文字回复。本轮必须用普通正文（assistant "
    "text，不是 thinking）写出对用户的回答。";
constexpr char kThinkingOnlyHint[] =
    "vendor possibly mis-routed `content` stream into `reasoning_content`, or model aborted early. Verify by toggling "
    "/show_think on; if the thinking IS the intended reply, this is a vendor bug.";

Event NoticeEvent(NoticeCode code, std::vector<std::string> args = {}) {
  Event ev;
  ev.type = EventType::kNotice;
  ev.notice = Notice{code, std::move(args)};
  return ev;
}

Event TurnDone(FinishReason reason) {
  Event ev;
  ev.type = EventType::kTurnDone;
  ev.finish_reason = reason;
  return ev;
}

Event ErrorEvent(errs::Error err) {
  Event ev;
  ev.type = EventType::kError;
  ev.err = std::move(err);
  return ev;
}

bool IsThinkingOnly(const llm::Message& reply, llm::FinishReason finish) {
  if (finish != llm::FinishReason::kStop || reply.content.empty()) return false;
  size_t text = 0, thinking = 0;
  for (const auto& b : reply.content) {
    if (b.type == llm::kBlockToolUse) return false;
    if (b.type == llm::kBlockText) text += b.text.size();
    if (b.type == llm::kBlockThinking) thinking += b.thinking.size();
  }
  return text == 0 && thinking > 0;
}

size_t ThinkingBytes(const llm::Message& m) {
  size_t n = 0;
  for (const auto& b : m.content) n += b.type == llm::kBlockThinking ? b.thinking.size() : 0;
  return n;
}

// Vendors require call ids to be unique within a reply, and each result is
// matched to its call by id: a reply that repeats an id gets the repeats
// renamed, so every call keeps its own result.
void MakeCallIdsUnique(llm::Message& reply) {
  std::set<std::string> seen;
  for (auto& b : reply.content) {
    if (b.type != llm::kBlockToolUse || !b.tool_use) continue;
    std::string id = b.tool_use->id;
    for (int n = 2; !seen.insert(id).second; ++n) id = fmt::format("{}_{}", b.tool_use->id, n);
    b.tool_use->id = std::move(id);
  }
}

std::string ResultFingerprint(const std::optional<tools::Result>& r) {
  if (!r) return {};
  std::string fp = r->is_error ? std::string("\x01" "E" "\x01") : std::string();
  for (const auto& b : r->content) {
    if (b.type == llm::kBlockText) fp += b.text;
  }
  return fp;
}

// A user message of one text block, the text moved in (a braced list of
// blocks would copy it).
llm::Message UserTextMessage(std::string text) {
  llm::Message m{llm::kRoleUser, {}, false};
  m.content.push_back(llm::ContentBlock::OfText(std::move(text)));
  return m;
}

}  // namespace

struct Agent::OpenedStream {
  llm::Stream stream;
  std::string provider;
  std::string model;
};

struct Agent::TurnState {
  // The input until it goes into the history. A large one then lives there
  // alone (TurnInputText reads it back): a turn holding its own copy kept a
  // piped input twice for the whole turn.
  std::string input_text;
  bool input_in_history = false;
  size_t input_size = 0;
  size_t input_hash = 0;
  size_t user_idx = 0;
  bool index_armed = false;  // the user message is stored; the turn must be indexed on every exit
  int64_t index_number = 0;  // the turn's number in the history index, given when it opened
  bool indexed = false;
  bool thinking_retried = false;
  std::string repeat_key;
  std::string repeat_fp;
  int repeat_count = 0;
  llm::Message last_reply{llm::kRoleAssistant, {}, false};

  // The text of the history's user message: the input itself when large,
  // else a copy (the turn keeps a small one as it always did).
  std::string TakeInputForHistory() {
    if (input_text.size() <= kKeptInputBytes) return input_text;
    input_in_history = true;
    input_size = input_text.size();
    input_hash = std::hash<std::string_view>{}(input_text);
    return std::exchange(input_text, std::string());
  }
  static constexpr size_t kKeptInputBytes = 64 << 10;
};

std::string Agent::TurnInputText(const TurnState& turn, size_t max_bytes) const {
  if (!turn.input_in_history) return turn.input_text.substr(0, max_bytes);
  std::lock_guard<std::mutex> lock(mu_);
  // Messages removed mid-turn (forced compaction dropping repeats, the
  // classifier's deletions) only move the input down from where it went in.
  for (size_t i = std::min(turn.user_idx + 1, messages_.size()); i-- > 0;) {
    const llm::Message& m = messages_[i];
    if (m.role != llm::kRoleUser || m.content.size() != 1 || m.content[0].type != llm::kBlockText) continue;
    const std::string& text = m.content[0].text;
    if (text.size() != turn.input_size || std::hash<std::string_view>{}(text) != turn.input_hash) continue;
    return text.substr(0, max_bytes);
  }
  return {};
}

namespace {
// Every turn thread of the process. A turn thread may hold the last
// reference to its agent, so no agent can own it; the group lives as long as
// the process (never destroyed: a front end waits for it before exit).
kit::TaskGroup& TurnThreads() {
  static auto* group = new kit::TaskGroup(kit::TaskGroup::Options{.limit = 0, .name = "turn", .starter = {}});
  return *group;
}
}  // namespace

bool Agent::WaitTurnThreads(std::chrono::milliseconds limit) {
  auto [ctx, cancel] = kit::WithTimeout(kit::Context::Background(), limit);
  return TurnThreads().Wait(ctx).has_value();
}

errs::Result<EventChannel> Agent::Run(const kit::Context& ctx, Input input) {
  bool idle = false;
  if (!running_.compare_exchange_strong(idle, true)) {
    return errs::Fail(errs::Error::New(errs::Kind::kInvalidInput, "agent.Run",
                                       "a turn is already running on this agent; wait until its event channel closes"));
  }
  auto sink = std::make_shared<EventSink>();
  EventChannel out = sink->channel();
  // The thread lets go of its agent (which it may destroy) before it counts
  // as finished, so a front end's wait covers that too.
  auto started = TurnThreads().Start([self = shared_from_this(), ctx, input = std::move(input), sink]() mutable {
    self->RunTurn(ctx, std::move(input), sink);
  });
  if (!started) {
    running_ = false;
    return errs::Fail(errs::Error::New(errs::Kind::kInternal, "agent.Run", started.error().Text()));
  }
  return out;
}

void Agent::RunTurn(const kit::Context& parent, Input input, const std::shared_ptr<EventSink>& sink) {
  TurnState turn;
  turn.input_text = std::move(input.text);
  {
    std::lock_guard<std::mutex> lock(current_mu_);
    current_out_ = sink;
  }
  for (auto& notice : TakePendingNotices()) sink->Emit(NoticeEvent(notice.code, std::move(notice.args)));
  auto [ctx, trace] = log::EnsureTrace(parent);
  (void)trace;

  std::optional<std::string> panic;
  try {
    RunTurnSteps(ctx, *sink, turn);
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = "unknown exception";
  }

  // Exit steps, in this order on every path.
  try {
    if (turn.index_armed && !turn.indexed) {
      std::lock_guard<std::mutex> lock(mu_);
      turn.last_reply = llm::Message{llm::kRoleAssistant, {}, false};
      for (size_t i = messages_.size(); i-- > turn.user_idx + 1;) {
        if (messages_[i].role == llm::kRoleAssistant) {
          turn.last_reply = messages_[i];
          break;
        }
      }
    }
    if (turn.index_armed) HandTurnToIndexing(turn);
  } catch (...) {
    // Indexing is best effort; the turn's own ending matters more.
  }
  {
    std::lock_guard<std::mutex> lock(current_mu_);
    current_out_.reset();
  }
  if (panic) {
    log::Error(ctx, "agent.runTurn.panic", "panic", *panic, "stack", std::string("(not available)"));
    sink->EmitFinal(NoticeEvent(NoticeCode::kPanic, {*panic}));
    sink->EmitFinal(ErrorEvent(errs::Error::Plain(fmt::format("runTurn panic: {}", *panic))));
    sink->EmitFinal(TurnDone(FinishReason::kError));
    try {
      TransitionAndReport(*sink, state::Event::kLoopDone);
    } catch (...) {
    }
  }
  running_ = false;
  sink->Close();
}

void Agent::TransitionAndReport(EventSink& sink, state::Event event) {
  auto [now, moved] = machine_.Transition(event);
  (void)moved;
  Event ev;
  ev.type = EventType::kState;
  ev.state = std::string(state::ToString(now));
  // The state that ends a turn is one of its closing events.
  if (event == state::Event::kLoopDone) {
    sink.EmitFinal(std::move(ev));
  } else {
    sink.Emit(std::move(ev));
  }
}

size_t Agent::AppendMessage(llm::Message msg) {
  std::lock_guard<std::mutex> lock(mu_);
  messages_.push_back(std::move(msg));
  return messages_.size() - 1;
}

void Agent::AddReplyBlocks(const llm::Message& reply, size_t msg_idx) {
  for (size_t i = 0; i < reply.content.size(); ++i) {
    const auto& b = reply.content[i];
    const auto mi = static_cast<int64_t>(msg_idx);
    const auto bi = static_cast<int64_t>(i);
    if (b.type == llm::kBlockText && !b.text.empty()) {
      (void)manifest_->AddBlock(manifest::kKindReply, mi, bi, "");
    } else if (b.type == llm::kBlockThinking && !b.thinking.empty()) {
      (void)manifest_->AddBlock(manifest::kKindThink, mi, bi, "");
    } else if (b.type == llm::kBlockToolUse && b.tool_use) {
      (void)manifest_->AddBlock(manifest::kKindTool, mi, bi, b.tool_use->id);
    }
  }
}

void Agent::HandTurnToIndexing(TurnState& turn) {
  if (turn.indexed) return;
  turn.indexed = true;
  // The history is the user's conversations. A sub-agent's turn is its
  // parent's tool call (already in the parent's turn), and its intent may
  // carry credentials the parent masked: it is not indexed.
  if (!sub_agent_id_.empty()) return;
  // Read back only when it goes somewhere: a large input is not copied for nothing.
  if (!opts_.session_client) return;
  IndexTurnAsync(TurnInputText(turn), turn.last_reply, turn.index_number);
}

void Agent::EmitGracefulError(EventSink& sink, Notice notice, const errs::Error& err) {
  sink.EmitFinal(NoticeEvent(notice.code, std::move(notice.args)));
  sink.EmitFinal(ErrorEvent(err));
  sink.EmitFinal(TurnDone(FinishReason::kError));
  TransitionAndReport(sink, state::Event::kLoopDone);
}

void Agent::EmitCanceledTurn(const kit::Context& ctx, EventSink& sink, const llm::Message& partial) {
  llm::Message kept{llm::kRoleAssistant, {}, false};
  for (const auto& b : partial.content) {
    if ((b.type == llm::kBlockText && !b.text.empty()) || (b.type == llm::kBlockThinking && !b.thinking.empty())) {
      kept.content.push_back(b);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!kept.content.empty()) messages_.push_back(std::move(kept));
    messages_.push_back(llm::Message{llm::kRoleUser, {llm::ContentBlock::OfText(kCancelMarker)}, false});
  }
  const StopCause cause = StopCauseOf(ctx);
  sink.EmitFinal(NoticeEvent(NoticeCode::kCanceled,
                             cause == StopCause::kUser ? std::vector<std::string>{}
                                                       : std::vector<std::string>{std::string(StopCauseName(cause))}));
  sink.EmitFinal(TurnDone(FinishReason::kCanceled));
  TransitionAndReport(sink, state::Event::kLoopDone);
}

void Agent::EndAtLimit(const kit::Context& ctx, EventSink& sink, TurnState& turn, Notice diagnostic, bool predict) {
  sink.EmitFinal(NoticeEvent(diagnostic.code, std::move(diagnostic.args)));
  PersistSession();
  EndTurnSkills(turn, turn.last_reply, predict);
  HandTurnToIndexing(turn);
  // A turn stopped by a limit is usually the one that grew the history
  // most: the classifier gets to look at it like any other. Auto-compaction
  // does not start here; it follows only a turn that ended with an answer.
  TriggerClassifierIfReady();
  (void)ctx;
  sink.EmitFinal(TurnDone(FinishReason::kLoopLimit));
  TransitionAndReport(sink, state::Event::kLoopDone);
}

// One turn's steps, holding what every step of the turn shares: the model
// selection and its client, the prompt, the offered tools and the step
// limit. Lives on the turn's thread for one turn.
class Agent::TurnRunner {
 public:
  TurnRunner(Agent& agent, const kit::Context& ctx, EventSink& sink, TurnState& turn)
      : a_(agent), ctx_(ctx), sink_(sink), turn_(turn) {}

  void Run() {
    StoreInput();
    if (!LookUpClient()) return;
    PrepareTurn();
    for (int64_t step = 0; step < limit_; ++step) {
      if (!RunStep(step)) return;
    }
    EndAfterLastStep();
  }

 private:
  // The user's message opens the turn; from here on every exit indexes it.
  void StoreInput() {
    a_.TransitionAndReport(sink_, state::Event::kUserInput);
    turn_.user_idx =
        a_.AppendMessageIndexed(UserTextMessage(turn_.TakeInputForHistory()),
                                [this](size_t idx) {
                                  turn_.index_number = IndexNumberOfTurn(a_.manifest_->StartTurn());
                                  (void)a_.manifest_->AddBlock(manifest::kKindInput, static_cast<int64_t>(idx), 0, "");
                                });
    turn_.index_armed = true;
  }

  // False when the turn has ended: the provider could not be loaded.
  bool LookUpClient() {
    sel_ = a_.CurrentModelSelection();
    auto client = a_.opts_.llm_reg->Get(sel_.provider);
    if (!client) {
      a_.EmitGracefulError(sink_, Notice{NoticeCode::kProviderUnavailable, {sel_.provider, client.error().Text()}},
                           client.error());
      return false;
    }
    client_ = std::move(*client);
    return true;
  }

  void PrepareTurn() {
    prompt_ = a_.PrepareTurnPrompt(ctx_, sel_, &turn_);
    schemas_ = a_.opts_.tool_reg->SchemaFor(sel_.mode);
    offered_ = a_.OfferedToolsFor(sel_.mode);
    limit_ = a_.opts_.max_loop_steps;
    // What every request of the turn carries beside the history, counted once.
    frame_tokens_ = EstimateFrameTokens(prompt_.system, prompt_.envelope, schemas_);
  }

  // One request, its reply and the reply's tool calls. False when the turn
  // has ended in the step.
  bool RunStep(int64_t step) {
    auto [sctx, span_end] = log::Span(ctx_, fmt::format("loop.step.{}", step));
    llm::ChatRequest req = StepRequest(sctx, step);
    std::optional<DrainResult> drained = OpenAndDrain(sctx, req, span_end);
    if (!drained) return false;

    llm::Message reply = std::move(drained->reply);
    MakeCallIdsUnique(reply);
    // A secret the model types (a password at a terminal prompt) is kept
    // masked in the history, and so in the session file and the index.
    const std::vector<std::string> raw_inputs = a_.MaskSecretInputs(reply);
    const FinishReason finish = FromReply(drained->finish);
    if (IsThinkingOnly(reply, drained->finish)) {
      if (AskAgainForText(sctx, reply, finish, span_end)) return true;
    } else {
      KeepReply(reply);
    }

    std::vector<llm::ToolUseBlock> calls;
    for (const auto& b : reply.content) {
      if (b.type == llm::kBlockToolUse && b.tool_use) calls.push_back(*b.tool_use);
    }
    if (calls.empty()) {
      EndWithAnswer(reply, finish, span_end);
      return false;
    }
    const std::vector<std::string> fingerprints = RunTools(sctx, calls, raw_inputs);
    if (const llm::ToolUseBlock* looping = RepeatedCall(calls, fingerprints)) {
      log::Warn(sctx, "agent.turn.death_loop", "tool", looping->name, "limit", kRepeatLimit, "hint",
                std::string("same call returned the same result back-to-back with no progress; aborting turn"));
      span_end("finish", std::string("loop_limit"));
      a_.EndAtLimit(sctx, sink_, turn_, Notice{NoticeCode::kRepeatLoop, {looping->name, std::to_string(kRepeatLimit)}},
                    false);
      return false;
    }
    span_end();
    return true;
  }

  llm::ChatRequest StepRequest(const kit::Context& sctx, int64_t step) {
    std::string system = prompt_.system;
    std::string steering;
    if (step == limit_ - 1) steering += kLastStepSteering;
    if (turn_.thinking_retried) steering += kThinkingOnlySteering;
    const int64_t step_frame = frame_tokens_ + (steering.empty() ? 0 : tokens::Estimate(steering));
    system += steering;
    a_.MaybeForceCompactAtThreshold(sctx, step_frame);
    a_.NoteRequestFrame(step_frame);

    llm::ChatRequest req;
    req.model = sel_.model;
    req.system = std::move(system);
    req.messages = InjectTurnEnvelopeIntoLastUser(a_.CompressedSnapshot(), prompt_.envelope);
    req.tools = schemas_;
    req.stream = true;
    req.thinking = ThinkingConfigForEffort(a_.opts_.config.get(), sel_.provider, sel_.model, a_.Effort());
    req.call_kind = a_.sub_agent_id_.empty() ? llm::kCallMain : llm::kCallSub;
    req.session_id =
        !a_.sub_agent_id_.empty() && !a_.parent_session_id_.empty() ? a_.parent_session_id_ : a_.SessionID();
    req.sub_id = a_.sub_agent_id_;
    return req;
  }

  // Opens a stream and drains it, reopening one that broke before any
  // content. Empty when the turn has ended (cancelled or failed).
  std::optional<DrainResult> OpenAndDrain(const kit::Context& sctx, llm::ChatRequest& req,
                                          const log::SpanEnd& span_end) {
    const std::function<void(int64_t)> note_tokens = [this](int64_t n) { a_.NoteInputTokens(n); };
    for (int retries = 0;; ++retries) {
      std::string failed_provider;
      auto opened = a_.ChatStreamWithFallback(sctx, sink_, req, client_, sel_.provider, sel_.model, &failed_provider);
      if (!opened) {
        if (IsContextCanceled(opened.error(), sctx)) {
          span_end("canceled", true);
          a_.EmitCanceledTurn(sctx, sink_, llm::Message{llm::kRoleAssistant, {}, false});
          return std::nullopt;
        }
        span_end("err", opened.error().Text());
        a_.EmitGracefulError(sink_, ModelCallFailedNotice(opened.error(), failed_provider), opened.error());
        return std::nullopt;
      }
      const std::string target_key = opened->provider + "/" + opened->model;
      DrainResult drained = DrainStream(sctx, opened->stream, sink_, note_tokens);
      if (!drained.err) return drained;
      if (IsContextCanceled(drained.err, sctx)) {
        span_end("canceled", true);
        a_.EmitCanceledTurn(sctx, sink_, drained.reply);
        return std::nullopt;
      }
      if (errs::IsRetryable(*drained.err) && drained.reply.content.empty() &&
          retries < static_cast<int>(std::size(kStreamRetryWaits))) {
        a_.CoolDownModel(target_key);
        const auto wait = JitteredBackoff(kStreamRetryWaits[retries]);
        const int64_t wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
        log::Warn(sctx, "agent.turn.midstream_retry", "attempt", retries + 1, "of",
                  static_cast<int>(std::size(kStreamRetryWaits)), "wait_ms", wait_ms, "model", target_key, "err",
                  drained.err->Text());
        sink_.Emit(NoticeEvent(NoticeCode::kStreamRetry, {target_key, std::to_string((wait_ms + 500) / 1000)}));
        if (sctx.WaitFor(wait)) {
          span_end("canceled", true);
          a_.EmitCanceledTurn(sctx, sink_, drained.reply);
          return std::nullopt;
        }
        continue;
      }
      span_end("err", drained.err->Text());
      a_.EmitGracefulError(sink_, Notice{NoticeCode::kStreamBroken, {target_key, drained.err->Text()}}, *drained.err);
      return std::nullopt;
    }
  }

  // A reply with thinking and no text is asked for once more (true: go to
  // the next step); the second such reply is kept with a notice.
  bool AskAgainForText(const kit::Context& sctx, llm::Message& reply, FinishReason finish,
                       const log::SpanEnd& span_end) {
    const bool retry = !turn_.thinking_retried;
    log::Warn(sctx, "agent.turn.thinking_only_no_content", "provider", sel_.provider, "model", sel_.model,
              "thinking_bytes", static_cast<int64_t>(ThinkingBytes(reply)), "finish_reason",
              std::string(FinishReasonName(finish)), "retry", retry, "hint", std::string(kThinkingOnlyHint));
    if (retry) {
      sink_.Emit(NoticeEvent(NoticeCode::kThinkingOnlyRetry));
      turn_.thinking_retried = true;
      turn_.last_reply = std::move(reply);
      span_end("retry", std::string("thinking_only"));
      return true;
    }
    KeepReply(reply);
    sink_.Emit(NoticeEvent(NoticeCode::kThinkingOnlyAgain));
    return false;
  }

  void KeepReply(const llm::Message& reply) {
    a_.AppendMessageIndexed(reply, [&](size_t idx) { a_.AddReplyBlocks(reply, idx); });
    turn_.last_reply = reply;
  }

  void EndWithAnswer(const llm::Message& reply, FinishReason finish, const log::SpanEnd& span_end) {
    a_.SubmitForExtraction(turn_, reply);
    a_.PersistSession();
    a_.EndTurnSkills(turn_, reply, true);
    a_.HandTurnToIndexing(turn_);
    a_.TriggerClassifierIfReady();
    a_.TriggerAutoCompactIfReady();
    sink_.EmitFinal(TurnDone(finish));
    span_end("finish", std::string(FinishReasonName(finish)));
    a_.TransitionAndReport(sink_, state::Event::kLoopDone);
  }

  // Runs the calls and stores their results; gives each result's
  // fingerprint for the repeat detector.
  std::vector<std::string> RunTools(const kit::Context& sctx, const std::vector<llm::ToolUseBlock>& calls,
                                    const std::vector<std::string>& raw_inputs) {
    auto results = a_.ExecuteToolBatches(sctx, calls, offered_, sink_, raw_inputs);
    std::vector<std::string> fingerprints;
    fingerprints.reserve(results.size());
    for (const auto& r : results) fingerprints.push_back(ResultFingerprint(r));
    llm::Message tool_msg = a_.BuildToolResultMessage(sctx, calls, results);
    a_.AppendMessageIndexed(tool_msg, [&](size_t tool_idx) {
      for (size_t i = 0; i < tool_msg.content.size(); ++i) {
        (void)a_.manifest_->AddBlock(manifest::kKindToolResult, static_cast<int64_t>(tool_idx),
                                     static_cast<int64_t>(i), tool_msg.content[i].tool_result->tool_use_id);
      }
    });
    return fingerprints;
  }

  // The call that has now returned the same result for the same input
  // kRepeatLimit times in a row, or null.
  const llm::ToolUseBlock* RepeatedCall(const std::vector<llm::ToolUseBlock>& calls,
                                        const std::vector<std::string>& fingerprints) {
    for (size_t i = 0; i < calls.size(); ++i) {
      const auto& call = calls[i];
      if (a_.opts_.tool_reg->FactsOf(call.name).repeat_exempt) continue;
      std::string key = call.name;
      key.push_back('\0');
      key += call.input;
      if (key == turn_.repeat_key && fingerprints[i] == turn_.repeat_fp) {
        ++turn_.repeat_count;
      } else {
        turn_.repeat_key = std::move(key);
        turn_.repeat_fp = fingerprints[i];
        turn_.repeat_count = 1;
      }
      if (turn_.repeat_count >= kRepeatLimit) return &call;
    }
    return nullptr;
  }

  void EndAfterLastStep() {
    if (ctx_.Done()) {
      // Cancelled while the last step's tools ran: the results are stored.
      a_.EmitCanceledTurn(ctx_, sink_, llm::Message{llm::kRoleAssistant, {}, false});
      return;
    }
    log::Warn(ctx_, "agent.loop_limit", "max_loop_steps", limit_, "hint",
              std::string("model kept calling tools; consider raising max_loop_steps or making the prompt more specific"));
    a_.EndAtLimit(ctx_, sink_, turn_, Notice{NoticeCode::kLoopLimit, {std::to_string(limit_)}}, true);
  }

  Agent& a_;
  const kit::Context& ctx_;
  EventSink& sink_;
  TurnState& turn_;
  ModelSelection sel_;
  std::shared_ptr<llm::Client> client_;
  TurnPrompt prompt_;
  std::vector<llm::ToolSchema> schemas_;
  OfferedTools offered_;
  int64_t limit_ = 0;
  int64_t frame_tokens_ = 0;
};

void Agent::RunTurnSteps(const kit::Context& ctx, EventSink& sink, TurnState& turn) {
  TurnRunner(*this, ctx, sink, turn).Run();
}

errs::Result<Agent::OpenedStream> Agent::ChatStreamWithFallback(const kit::Context& ctx, EventSink& sink,
                                                                llm::ChatRequest& req,
                                                                const std::shared_ptr<llm::Client>& turn_client,
                                                                const std::string& primary_provider,
                                                                const std::string& primary_model,
                                                                std::string* failed_provider) {
  if (auto err = ctx.Err()) return errs::Fail(std::move(*err));
  const std::vector<FallbackTarget> chain = FallbackTargets(primary_provider, primary_model);
  const auto now = std::chrono::steady_clock::now();
  std::vector<FallbackTarget> usable;
  for (const auto& t : chain) {
    if (!ModelCoolingDown(t.Key(), now)) usable.push_back(t);
  }
  if (usable.empty()) usable = chain;

  const std::string primary_key = primary_provider + "/" + primary_model;
  std::optional<errs::Error> last_err;
  std::string last_key, last_provider;
  // Providers whose key was refused or whose host does not resolve: each of
  // their other models would fail the same way, only later.
  std::vector<std::string> cannot_serve;
  for (const FallbackTarget& t : usable) {
    if (std::find(cannot_serve.begin(), cannot_serve.end(), t.provider) != cannot_serve.end()) continue;
    const std::string key = t.Key();
    if (last_err) {
      log::Warn(ctx, "agent.llm.fallback_model", "primary", primary_key, "failed", last_key, "now_using", key,
                "prev_err", last_err->Text());
      sink.Emit(NoticeEvent(NoticeCode::kModelFallback, {last_key, ShortModelErr(last_err), key}));
    }
    last_key = key;
    last_provider = t.provider;
    std::shared_ptr<llm::Client> client = turn_client;
    if (t.provider != primary_provider) {
      auto got = opts_.llm_reg->Get(t.provider);
      if (!got) {
        last_err = errs::Error::Wrap(key, std::move(got.error()));
        CoolDownModel(key);
        continue;
      }
      client = std::move(*got);
    }
    req.model = t.model;
    req.user_id = IsDeepSeekModel(t.model) ? SessionID() : std::string();
    auto stream = client->ChatStream(ctx, req);
    if (stream) {
      ClearCooldown(key);
      return OpenedStream{std::move(*stream), t.provider, t.model};
    }
    if (IsContextCanceled(stream.error(), ctx)) return errs::Fail(std::move(stream.error()));
    if (ProviderCannotServe(stream.error())) cannot_serve.push_back(t.provider);
    last_err = errs::Error::Wrap(key, std::move(stream.error()));
    CoolDownModel(key);
  }
  if (failed_provider != nullptr) *failed_provider = last_provider;
  if (!last_err) last_err = errs::Error::Plain("no model to call");
  return errs::Fail(std::move(*last_err));
}

}  // namespace pelmo::agent
