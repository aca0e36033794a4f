// The turn loop: Run, the steps of one turn and the ways a turn ends.
#include <exception>
#include <set>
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
#include "pkg/log/log.h"
#include "pkg/textutil/quote.h"
#include "pkg/tokens/tokens.h"

namespace pelmo::agent {

namespace {

constexpr char kLastStepSteering[] =
    "\n\n## Steering\nThis is your LAST allowed tool turn. Finalize your answer to the user as plain text now; do NOT "
    "call any more tools.";
constexpr char kThinkingOnlySteering[] =
    "\n\n## Steering\n上一轮你只输出了 thinking / reasoning，没有给用户可见的文字回复。本轮必须用普通正文（assistant "
    "text，不是 thinking）写出对用户的回答。";
constexpr char kThinkingOnlyRetryNotice[] =
    "[提示] 模型本轮只输出了 thinking 没有给文字回复，可能是 vendor 通道把 content 流错路由到 "
    "reasoning_content。正在自动重试一次...\n\n";
constexpr char kThinkingOnlyAgainNotice[] =
    "[提示] 模型重试后仍然只输出 thinking，没有文字回复。该模型/通道可能存在 bug，建议切换 provider 或换个模型 "
    "(/model)。\n\n";
constexpr char kThinkingOnlyHint[] =
    "vendor possibly mis-routed `content` stream into `reasoning_content`, or model aborted early. Verify by toggling "
    "/show_think on; if the thinking IS the intended reply, this is a vendor bug.";
constexpr char kCanceledNotice[] = "\n\n_[已停止回复 — 用户手工取消，可以继续提问或换个方向]_";

Event TextEvent(std::string text) {
  Event ev;
  ev.type = EventType::kAssistantText;
  ev.text = std::move(text);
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

}  // namespace

struct Agent::OpenedStream {
  llm::Stream stream;
  std::string provider;
  std::string model;
};

struct Agent::TurnState {
  std::string input_text;
  size_t user_idx = 0;
  bool index_armed = false;  // the user message is stored; the turn must be indexed on every exit
  bool indexed = false;
  bool thinking_retried = false;
  std::string repeat_key;
  std::string repeat_fp;
  int repeat_count = 0;
  llm::Message last_reply{llm::kRoleAssistant, {}, false};
};

namespace {
// Turn threads alive in the process; a thread counts itself out only after
// it has let go of its agent.
std::atomic<int> g_turn_threads{0};
}  // namespace

bool Agent::WaitTurnThreads(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (g_turn_threads.load() > 0) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

errs::Result<EventChannel> Agent::Run(const kit::Context& ctx, Input input) {
  bool idle = false;
  if (!running_.compare_exchange_strong(idle, true)) {
    return errs::Fail(errs::Error::New(errs::Kind::kInvalidInput, "agent.Run",
                                       "a turn is already running on this agent; wait until its event channel closes"));
  }
  auto sink = std::make_shared<EventSink>();
  EventChannel out = sink->channel();
  try {
    g_turn_threads.fetch_add(1);
    std::thread([self = shared_from_this(), ctx, input = std::move(input), sink]() mutable {
      self->RunTurn(ctx, std::move(input), sink);
      sink.reset();
      self.reset();  // may destroy the agent: nothing of it is touched after this
      g_turn_threads.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    g_turn_threads.fetch_sub(1);
    running_ = false;
    return errs::Fail(errs::Error::New(errs::Kind::kInternal, "agent.Run", fmt::format("start turn: {}", e.what())));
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
  for (auto& notice : TakePendingNotices()) sink->Emit(TextEvent(std::move(notice)));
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
    sink->EmitFinal(TextEvent(fmt::format(
        "\n\n[fatal] agent 发生了内部错误并已恢复（不会丢会话）：{}\n如果连续出现请把 session id 给我，需要看代码层调用栈。\n",
        *panic)));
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
  IndexTurnAsync(turn.input_text, turn.last_reply);
}

void Agent::EmitGracefulError(EventSink& sink, std::string_view text, const errs::Error& err) {
  if (!text.empty()) sink.EmitFinal(TextEvent(std::string(text)));
  sink.EmitFinal(ErrorEvent(err));
  sink.EmitFinal(TurnDone(FinishReason::kError));
  TransitionAndReport(sink, state::Event::kLoopDone);
}

void Agent::EmitCanceledTurn(EventSink& sink, const llm::Message& partial) {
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
  sink.EmitFinal(TextEvent(kCanceledNotice));
  sink.EmitFinal(TurnDone(FinishReason::kCanceled));
  TransitionAndReport(sink, state::Event::kLoopDone);
}

void Agent::EndAtLimit(const kit::Context& ctx, EventSink& sink, TurnState& turn, std::string diagnostic,
                       bool predict) {
  sink.EmitFinal(TextEvent(std::move(diagnostic)));
  PersistSession();
  EndTurnSkills(turn.input_text, turn.last_reply, predict);
  HandTurnToIndexing(turn);
  // A turn stopped by a limit is usually the one that grew the history
  // most: the classifier gets to look at it like any other. Auto-compaction
  // does not start here; it follows only a turn that ended with an answer.
  TriggerClassifierIfReady();
  (void)ctx;
  sink.EmitFinal(TurnDone(FinishReason::kLoopLimit));
  TransitionAndReport(sink, state::Event::kLoopDone);
}

void Agent::RunTurnSteps(const kit::Context& ctx, EventSink& sink, TurnState& turn) {
  TransitionAndReport(sink, state::Event::kUserInput);
  turn.user_idx = AppendMessageIndexed(llm::Message{llm::kRoleUser, {llm::ContentBlock::OfText(turn.input_text)}, false},
                                       [this](size_t idx) {
                                         manifest_->StartTurn();
                                         (void)manifest_->AddBlock(manifest::kKindInput, static_cast<int64_t>(idx), 0, "");
                                       });
  turn.index_armed = true;

  const ModelSelection sel = CurrentModelSelection();
  auto client = opts_.llm_reg->Get(sel.provider);
  if (!client) {
    EmitGracefulError(sink,
                      fmt::format("\n\n[diagnostic] 无法加载 LLM provider {}：{}\n本次回答已停止，可以重新提问或检查 "
                                  "config.toml 中的 provider/model 设置。\n",
                                  textutil::Quote(sel.provider), client.error().Text()),
                      client.error());
    return;
  }

  const TurnPrompt prompt = PrepareTurnPrompt(ctx, turn.input_text, sel);
  const std::vector<llm::ToolSchema> schemas = opts_.tool_reg->SchemaFor(sel.mode);
  const OfferedTools offered = OfferedToolsFor(sel.mode);
  const int64_t limit = opts_.max_loop_steps;
  const std::function<void(int64_t)> note_tokens = [this](int64_t n) { NoteInputTokens(n); };
  // What every request of the turn carries beside the history, counted once.
  const int64_t frame_tokens = EstimateFrameTokens(prompt.system, prompt.envelope, schemas);

  for (int64_t step = 0; step < limit; ++step) {
    auto [sctx, span_end] = log::Span(ctx, fmt::format("loop.step.{}", step));
    std::string system = prompt.system;
    std::string steering;
    if (step == limit - 1) steering += kLastStepSteering;
    if (turn.thinking_retried) steering += kThinkingOnlySteering;
    const int64_t step_frame = frame_tokens + (steering.empty() ? 0 : tokens::Estimate(steering));
    system += steering;
    MaybeForceCompactAtThreshold(sctx, step_frame);
    NoteRequestFrame(step_frame);

    llm::ChatRequest req;
    req.model = sel.model;
    req.system = std::move(system);
    req.messages = InjectTurnEnvelopeIntoLastUser(CompressedSnapshot(), prompt.envelope);
    req.tools = schemas;
    req.stream = true;
    req.thinking = ThinkingConfigForEffort(opts_.config.get(), sel.provider, sel.model, Effort());
    req.call_kind = sub_agent_id_.empty() ? llm::kCallMain : llm::kCallSub;
    req.session_id = !sub_agent_id_.empty() && !parent_session_id_.empty() ? parent_session_id_ : SessionID();
    req.sub_id = sub_agent_id_;

    // Open and drain, reopening a stream that broke before any content.
    DrainResult drained;
    std::string target_key;
    for (int retries = 0;; ++retries) {
      auto opened = ChatStreamWithFallback(sctx, sink, req, *client, sel.provider, sel.model);
      if (!opened) {
        if (IsContextCanceled(opened.error(), sctx)) {
          span_end("canceled", true);
          EmitCanceledTurn(sink, llm::Message{llm::kRoleAssistant, {}, false});
          return;
        }
        span_end("err", opened.error().Text());
        EmitGracefulError(sink,
                          fmt::format("\n\n[diagnostic] 调用模型失败：{}\n本次回答已停止，可以重新发起或换个问法重试。\n",
                                      opened.error().Text()),
                          opened.error());
        return;
      }
      target_key = opened->provider + "/" + opened->model;
      drained = DrainStream(sctx, opened->stream, sink, note_tokens);
      if (!drained.err) break;
      if (IsContextCanceled(drained.err, sctx)) {
        span_end("canceled", true);
        EmitCanceledTurn(sink, drained.reply);
        return;
      }
      if (errs::IsRetryable(*drained.err) && drained.reply.content.empty() &&
          retries < static_cast<int>(std::size(kStreamRetryWaits))) {
        CoolDownModel(target_key);
        const auto wait = JitteredBackoff(kStreamRetryWaits[retries]);
        const int64_t wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
        log::Warn(sctx, "agent.turn.midstream_retry", "attempt", retries + 1, "of",
                  static_cast<int>(std::size(kStreamRetryWaits)), "wait_ms", wait_ms, "model", target_key, "err",
                  drained.err->Text());
        sink.Emit(TextEvent(fmt::format("[模型 {} 中断，{}s 后自动重试…]\n\n", target_key, (wait_ms + 500) / 1000)));
        if (sctx.WaitFor(wait)) {
          span_end("canceled", true);
          EmitCanceledTurn(sink, drained.reply);
          return;
        }
        continue;
      }
      span_end("err", drained.err->Text());
      EmitGracefulError(sink,
                        fmt::format("\n\n[diagnostic] 模型 {} 流被中断：{}\n本次回答已停止，可以重新发起继续。\n",
                                    target_key, drained.err->Text()),
                        *drained.err);
      return;
    }

    llm::Message reply = std::move(drained.reply);
    MakeCallIdsUnique(reply);
    // A secret the model types (a password at a terminal prompt) is kept
    // masked in the history, and so in the session file and the index.
    const std::vector<std::string> raw_inputs = MaskSecretInputs(reply);
    const FinishReason finish = FromReply(drained.finish);

    if (IsThinkingOnly(reply, drained.finish)) {
      const bool retry = !turn.thinking_retried;
      log::Warn(sctx, "agent.turn.thinking_only_no_content", "provider", sel.provider, "model", sel.model,
                "thinking_bytes", static_cast<int64_t>(ThinkingBytes(reply)), "finish_reason",
                std::string(FinishReasonName(finish)), "retry", retry, "hint", std::string(kThinkingOnlyHint));
      if (retry) {
        sink.Emit(TextEvent(kThinkingOnlyRetryNotice));
        turn.thinking_retried = true;
        turn.last_reply = std::move(reply);
        span_end("retry", std::string("thinking_only"));
        continue;
      }
      AppendMessageIndexed(reply, [&](size_t idx) { AddReplyBlocks(reply, idx); });
      turn.last_reply = reply;
      sink.Emit(TextEvent(kThinkingOnlyAgainNotice));
    } else {
      AppendMessageIndexed(reply, [&](size_t idx) { AddReplyBlocks(reply, idx); });
      turn.last_reply = reply;
    }

    std::vector<llm::ToolUseBlock> calls;
    for (const auto& b : reply.content) {
      if (b.type == llm::kBlockToolUse && b.tool_use) calls.push_back(*b.tool_use);
    }
    if (calls.empty()) {
      // Memory extraction hooks in here as its subsystem arrives.
      PersistSession();
      EndTurnSkills(turn.input_text, reply, true);
      HandTurnToIndexing(turn);
      TriggerClassifierIfReady();
      TriggerAutoCompactIfReady();
      sink.EmitFinal(TurnDone(finish));
      span_end("finish", std::string(FinishReasonName(finish)));
      TransitionAndReport(sink, state::Event::kLoopDone);
      return;
    }

    auto results = ExecuteToolBatches(sctx, calls, offered, sink, raw_inputs);
    std::vector<std::string> fingerprints;
    fingerprints.reserve(results.size());
    for (const auto& r : results) fingerprints.push_back(ResultFingerprint(r));
    llm::Message tool_msg = BuildToolResultMessage(sctx, calls, results);
    AppendMessageIndexed(tool_msg, [&](size_t tool_idx) {
      for (size_t i = 0; i < tool_msg.content.size(); ++i) {
        (void)manifest_->AddBlock(manifest::kKindToolResult, static_cast<int64_t>(tool_idx), static_cast<int64_t>(i),
                                  tool_msg.content[i].tool_result->tool_use_id);
      }
    });

    for (size_t i = 0; i < calls.size(); ++i) {
      const auto& call = calls[i];
      if (opts_.tool_reg->FactsOf(call.name).repeat_exempt) continue;
      std::string key = call.name;
      key.push_back('\0');
      key += call.input;
      if (key == turn.repeat_key && fingerprints[i] == turn.repeat_fp) {
        ++turn.repeat_count;
      } else {
        turn.repeat_key = std::move(key);
        turn.repeat_fp = fingerprints[i];
        turn.repeat_count = 1;
      }
      if (turn.repeat_count >= kRepeatLimit) {
        log::Warn(sctx, "agent.turn.death_loop", "tool", call.name, "limit", kRepeatLimit, "hint",
                  std::string("same call returned the same result back-to-back with no progress; aborting turn"));
        span_end("finish", std::string("loop_limit"));
        EndAtLimit(sctx, sink, turn,
                   fmt::format("\n\n[diagnostic] 检测到死循环：工具 {} 用完全相同的参数连续调用 {} "
                               "次、每次结果都一样、毫无进展，已中止本轮以防失控。\n换个方法或换工具（例：下载文件用 "
                               "bash/curl 直链，别反复读写同一个笔记文件）。\n",
                               call.name, kRepeatLimit),
                   false);
        return;
      }
    }
    span_end();
  }

  if (ctx.Done()) {
    // Cancelled while the last step's tools ran: the results are stored.
    EmitCanceledTurn(sink, llm::Message{llm::kRoleAssistant, {}, false});
    return;
  }
  log::Warn(ctx, "agent.loop_limit", "max_loop_steps", limit, "hint",
            std::string("model kept calling tools; consider raising max_loop_steps or making the prompt more specific"));
  EndAtLimit(ctx, sink, turn,
             fmt::format("\n\n[diagnostic] 已达到工具循环上限（max_loop_steps={}），本次回答已停止以防失控。\n如需继续：在 "
                         "config.toml 中提高 agent.max_loop_steps，或让指令更具体以减少反复试探的步数。\n",
                         limit),
             true);
}

errs::Result<Agent::OpenedStream> Agent::ChatStreamWithFallback(const kit::Context& ctx, EventSink& sink,
                                                                llm::ChatRequest& req,
                                                                const std::shared_ptr<llm::Client>& turn_client,
                                                                const std::string& primary_provider,
                                                                const std::string& primary_model) {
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
  for (size_t i = 0; i < usable.size(); ++i) {
    const FallbackTarget& t = usable[i];
    const std::string key = t.Key();
    if (i > 0) {
      const std::string prev = usable[i - 1].Key();
      log::Warn(ctx, "agent.llm.fallback_model", "primary", primary_key, "failed", prev, "now_using", key, "prev_err",
                last_err ? last_err->Text() : std::string());
      sink.Emit(TextEvent(fmt::format("[模型切换：{} 调用失败（{}）→ 改用 {} 重试]\n\n", prev, ShortModelErr(last_err), key)));
    }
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
    last_err = errs::Error::Wrap(key, std::move(stream.error()));
    CoolDownModel(key);
  }
  if (!last_err) last_err = errs::Error::Plain("no model to call");
  return errs::Fail(std::move(*last_err));
}

}  // namespace pelmo::agent
