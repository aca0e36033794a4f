// Running the tool calls of one reply: batches, one call, the per-call
// environment and the tool message that carries the results back.
#include <chrono>
#include <exception>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "pkg/agent/agent.h"
#include "pkg/agent/event_sink.h"
#include "pkg/agent/shaping.h"
#include "pkg/agent/tool_batch.h"
#include "pkg/agent/tool_services.h"
#include "pkg/coldstore/tool_view.h"
#include "pkg/log/log.h"
#include "pkg/textutil/display.h"
#include "pkg/textutil/quote.h"

namespace pelmo::agent {

namespace {

// Tells the model, in Chinese, that it copied the history's display placeholder into the call's
// arguments, and asks it to call again with real ones. ExecuteTool returns it as an error result,
// so the turn goes on and the model can correct itself.
constexpr char kStubCopiedText[] =
    "你刚才把对话历史中的占位符 `__HISTORY_STUB_DO_NOT_COPY__` 复制成了本次工具调用的参数。它只是显示用的存根，"
    "不是真实参数。请用真实参数（例如 write_file 需要 path 和 content）重新调用一次。";

// A run of calls that may overlap, or a single call. ExecuteToolBatches finishes one batch before
// it starts the next.
struct Batch {
  std::vector<size_t> members;  // indexes into the call list
  bool parallel = false;
};

// Text blocks are joined with no separator and other kinds are skipped, so the result can be empty
// for content that is not.
std::string JoinedText(const std::vector<llm::ContentBlock>& blocks) {
  std::string out;
  for (const auto& b : blocks) {
    if (b.type == llm::kBlockText) out += b.text;
  }
  return out;
}

std::mutex g_starter_mu;
kit::ThreadStarter g_starter;  // empty: the real one

// Returns a copy, so the lock is not held while threads start, and a batch keeps the starter it
// was given even if a test replaces it meanwhile.
kit::ThreadStarter ToolCallThreadStarter() {
  std::lock_guard<std::mutex> lock(g_starter_mu);
  return g_starter;
}

// A call that never ran: shown with its result like any other, and the
// model gets the reason as the call's error.
void FailCall(const llm::ToolUseBlock& call, const std::string& why, EventSink& sink,
              std::optional<tools::Result>& slot) {
  // Runs on the thread that starts the batch, in place of RunOneCall, so it has to emit the events
  // and fill the slot itself.
  tools::Result result = tools::ErrorResult(fmt::format("tool {} could not run: {}", call.name, why));
  Event started;
  started.type = EventType::kToolStart;
  started.tool_id = call.id;
  started.tool_name = call.name;
  started.tool_args = call.input;
  // The result event goes out only if its start event was accepted; the slot below is filled
  // either way, because the model needs an answer to the call even when nothing is shown.
  if (sink.EmitStart(std::move(started))) {
    Event done;
    done.type = EventType::kToolResult;
    done.tool_id = call.id;
    done.tool_name = call.name;
    done.tool_args = call.input;
    done.tool_text = JoinedText(result.content);
    done.tool_error = true;
    sink.EmitReserved(std::move(done));
  }
  slot = std::move(result);
}

}  // namespace

void SetToolCallThreadStarter(kit::ThreadStarter starter) {
  std::lock_guard<std::mutex> lock(g_starter_mu);
  g_starter = std::move(starter);
}

// Masks the inputs inside the reply and returns the originals, one per tool-use block in reply
// order. RunStep collects its calls with the same filter, so entry i of the returned list belongs
// to call i. The reply is stored masked, while the tools run on the originals.
std::vector<std::string> Agent::MaskSecretInputs(llm::Message& reply) {
  std::vector<std::string> raw;
  for (auto& b : reply.content) {
    if (b.type != llm::kBlockToolUse || !b.tool_use) continue;
    // Pushed before the checks that skip a block: a tool without a masker must still take its
    // place, or the later inputs would shift to the wrong calls.
    raw.push_back(b.tool_use->input);
    std::shared_ptr<tools::Tool> tool = opts_.tool_reg->Get(b.tool_use->name);
    // The cast gives null for an unknown tool as well as for one that masks nothing. The shared
    // pointer above keeps the tool alive while masker points into it.
    auto* masker = dynamic_cast<const tools::InputMasker*>(tool.get());
    if (masker == nullptr) continue;
    try {
      tools::ExecEnv env = BuildExecEnv();
      if (auto masked = masker->MaskInput(b.tool_use->input, env)) b.tool_use->input = std::move(*masked);
    } catch (...) {
      // A masker that fails leaves the input as it is; the call itself
      // reports whatever is wrong with it.
    }
  }
  return raw;
}

Agent::OfferedTools Agent::OfferedToolsFor(const std::string& mode) const {
  OfferedTools offered;
  // An empty mode is called "primary" only in the refusal text and the log; the registry below is
  // still asked with the mode as given.
  offered.mode = mode.empty() ? std::string("primary") : mode;
  for (const auto& tool : opts_.tool_reg->ListAll(mode)) offered.names.insert(tool->Name());
  return offered;
}

std::vector<std::optional<tools::Result>> Agent::ExecuteToolBatches(const kit::Context& ctx,
                                                                    const std::vector<llm::ToolUseBlock>& calls,
                                                                    const OfferedTools& offered, EventSink& sink,
                                                                    const std::vector<std::string>& raw_inputs) {
  // Calls without a raw input of their own fall back to the input in the call. It returns a
  // reference into the caller's lists, which outlive the batch threads.
  auto raw = [&](size_t i) -> const std::string& { return i < raw_inputs.size() ? raw_inputs[i] : calls[i].input; };
  // Consecutive read-only and background calls form one group that runs
  // side by side; anything else runs alone, in the model's order.
  std::vector<Batch> batches;
  Batch open;
  // Ends the group being collected. With calls read, read, write, read the batches are {0,1} in
  // parallel, then {2}, then {3}: a group of one gains nothing from a thread and runs on the
  // caller's.
  auto close_open = [&] {
    if (open.members.empty()) return;
    open.parallel = open.members.size() > 1;
    batches.push_back(std::move(open));
    open = Batch{};
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    const tools::Safety safety = tools::SafetyOfCall(opts_.tool_reg->Get(calls[i].name).get(), calls[i].input);
    if (safety == tools::Safety::kReadOnly || safety == tools::Safety::kBackground) {
      open.members.push_back(i);
      continue;
    }
    // Reads that came before this call must finish before it runs, so their group is closed first;
    // reads after it start a new one.
    close_open();
    batches.push_back(Batch{{i}, false});
  }
  close_open();

  // One slot per call, by position: two calls that share an id still get
  // their own results.
  std::vector<std::optional<tools::Result>> results(calls.size());
  for (const auto& batch : batches) {
    if (!batch.parallel) {
      RunOneCall(ctx, calls[batch.members[0]], raw(batch.members[0]), offered, sink, results[batch.members[0]]);
      continue;
    }
    // The group gets a background context, not the turn's. Cancelling reaches the calls through
    // the ctx they are handed, and Start through the ctx passed to it. With ten calls, eight run
    // and the ninth waits inside Start for a slot.
    kit::TaskGroup workers(kit::Context::Background(),
                           kit::TaskGroup::Options{.limit = kParallelToolCalls, .name = "tool call",
                                                   .starter = ToolCallThreadStarter()});
    for (size_t idx : batch.members) {
      // Everything but idx is captured by reference, which holds because Wait below returns before
      // any of it goes out of scope. The results vector is already at full size and each thread
      // writes its own element, so the slots need no lock.
      auto started = workers.Start(
          [this, &ctx, &calls, &offered, &sink, &results, &raw, idx] {
            // Nothing thrown on a batch thread may reach std::terminate.
            try {
              RunOneCall(ctx, calls[idx], raw(idx), offered, sink, results[idx]);
            } catch (const std::exception& e) {
              // ExecuteTool turns a tool's own faults into results; what arrives here was thrown
              // around it, for instance while masking or emitting. The text is masked because it
              // may quote values the call held.
              results[idx] = MaskSecretValues(
                  tools::ErrorResult(fmt::format("tool {} failed internally: {}", calls[idx].name, e.what())));
            } catch (...) {
              results[idx] = tools::ErrorResult(fmt::format("tool {} failed internally", calls[idx].name));
            }
          },
          kit::TaskGroup::WhenFull::kWait, ctx);
      if (!started) FailCall(calls[idx], started.error().Text(), sink, results[idx]);
    }
    // The next batch may change what these calls read, so it must not start until they have all
    // ended.
    workers.Wait();
  }
  return results;
}

// Shows the start, runs the tool, masks the result, shows it, and fills the slot last. If
// something throws on the way the slot stays empty, and the batch's handler or
// BuildToolResultMessage supplies an error instead.
void Agent::RunOneCall(const kit::Context& ctx, const llm::ToolUseBlock& call, const std::string& raw_input,
                       const OfferedTools& offered, EventSink& sink, std::optional<tools::Result>& slot) {
  const auto start = std::chrono::steady_clock::now();
  Event started;
  started.type = EventType::kToolStart;
  started.tool_id = call.id;
  started.tool_name = call.name;
  started.tool_args = call.input;
  const bool shown = sink.EmitStart(std::move(started));
  log::Info(ctx, "agent.tool.start", "tool_id", call.id, "tool", call.name, "args_bytes",
            static_cast<int64_t>(call.input.size()));

  // Masking comes before the text is copied for the event and before the slot is filled, so the
  // front end and the history both get the masked form.
  tools::Result result = MaskSecretValues(ExecuteTool(ctx, call, raw_input, offered));
  // The clock started before ExecuteTool, so the time the permission gate takes is part of the
  // duration.
  result.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();

  std::string text = JoinedText(result.content);
  // Counted before the display cut, so the log has the real size. The cut shortens only the
  // event's text; result.content goes to the model in full.
  const int64_t bytes = static_cast<int64_t>(text.size());
  const int64_t display_max = opts_.config->compression.display_max_bytes;
  if (display_max > 0) text = textutil::TruncateForDisplay(text, display_max);
  log::Info(ctx, "agent.tool.result", "tool_id", call.id, "tool", call.name, "bytes", bytes, "is_error",
            result.is_error, "duration_ms", result.duration_ms);
  Event done;
  done.type = EventType::kToolResult;
  done.tool_id = call.id;
  done.tool_name = call.name;
  done.tool_args = call.input;
  done.tool_text = std::move(text);
  done.tool_error = result.is_error;
  if (shown) sink.EmitReserved(std::move(done));
  slot = std::move(result);
}

tools::Result Agent::ExecuteTool(const kit::Context& ctx, const llm::ToolUseBlock& call, const std::string& raw_input,
                                 const OfferedTools& offered) {
  // A fault inside a tool is this call's failure, never the process's: the
  // members of a parallel batch run on threads of their own.
  try {
    // The checks run from cheap to costly: known, offered, not a copied stub, permitted. Each
    // refusal is returned as an error result the model can read, and none of them reaches Execute.
    std::shared_ptr<tools::Tool> tool = opts_.tool_reg->Get(call.name);
    if (!tool) return tools::ErrorResult(fmt::format("tool {} not found", textutil::Quote(call.name)));
    // The registry holds every tool of the session; a mode is kept only if
    // the model cannot reach past what its request offered by naming it.
    if (offered.names.count(call.name) == 0) {
      log::Warn(ctx, "agent.tool.not_offered", "tool_id", call.id, "tool", call.name, "mode", offered.mode);
      return tools::ErrorResult(fmt::format("tool {} is not available in mode {}; use only the tools offered in this "
                                            "mode",
                                            textutil::Quote(call.name), textutil::Quote(offered.mode)));
    }
    // Looks at the raw input, since masking may have rewritten the one in the call.
    if (IsHistoryStubInput(raw_input)) {
      log::Warn(ctx, "agent.tool.history_stub_copied", "tool_id", call.id, "tool", call.name, "input_bytes",
                static_cast<int64_t>(call.input.size()));
      return tools::ErrorResult(kStubCopiedText);
    }
    kit::Context tool_ctx = ctx;
    if (opts_.permission_gate) {
      // The links out of the working directory this call would write
      // through, found once (none for a tool that changes no named file,
      // whatever an enclosing call's context held): the gate asks about
      // these, and the tool follows no other (one swapped in while the
      // user was asked).
      std::vector<tools::LinkedTarget> linked;
      if (const auto* files = dynamic_cast<const tools::ChangesFiles*>(tool.get())) {
        linked = files->LinkedTargets(raw_input, opts_.cwd);
      }
      const kit::Context gate_ctx = tools::WithLinkedTargets(ctx, std::move(linked));
      // The gate judges safety from the raw input but is shown call.input, which may be masked, so
      // a secret need not appear in the question.
      if (auto st = opts_.permission_gate(gate_ctx, call.name, call.id, tools::SafetyOfCall(tool.get(), raw_input),
                                          call.input);
          !st) {
        return tools::ErrorResult(st.error().Text());
      }
      // Built from gate_ctx, so the tool sees the links the gate was asked about together with the
      // approval. Without a gate, tool_ctx stays the plain ctx and carries no approval mark.
      tool_ctx = tools::WithPermissionApproved(gate_ctx);
    }
    // Built after the gate has answered, so a mode changed while it waited is the one the tool
    // sees.
    tools::ExecEnv env = BuildExecEnv();
    return tools::NormalizeOutcome(tool->Execute(tool_ctx, raw_input, env));
  } catch (const std::exception& e) {
    // A fault's text may quote what the tool held (a request's header).
    const std::string what = opts_.secret_values ? opts_.secret_values->Mask(e.what()) : std::string(e.what());
    log::Error(ctx, "agent.tool.panic", "tool_id", call.id, "tool", call.name, "panic", what);
    return tools::ErrorResult(fmt::format("tool {} failed internally: {}", call.name, what));
  } catch (...) {
    log::Error(ctx, "agent.tool.panic", "tool_id", call.id, "tool", call.name, "panic", std::string("unknown"));
    return tools::ErrorResult(fmt::format("tool {} failed internally", call.name));
  }
}

tools::Result Agent::MaskSecretValues(tools::Result result) const {
  if (!opts_.secret_values) return result;
  for (auto& block : result.content) {
    if (block.type != llm::kBlockText) continue;
    if (auto masked = opts_.secret_values->Masked(block.text.view())) block.text = std::move(*masked);
  }
  return result;
}

// Everything a tool reaches of this agent goes through here, so that the
// shape of ExecEnv can change in one place.
tools::ExecEnv Agent::BuildExecEnv() {
  tools::ExecEnv env;
  env.cwd = opts_.cwd;
  env.project_dir = opts_.project_dir;
  env.secret_values = opts_.secret_values;
  const Options& o = opts_;
  env.mode = CurrentModelSelection().mode;
  if (cold_) {
    std::shared_ptr<tools::ColdStore> cold = coldstore::ToolView(cold_);
    env.cold_get = [cold] { return cold; };
  }
  // A service the bundle does not have stays an empty accessor, which tools
  // report as "not available in this environment".
  auto fixed = []<typename T>(std::shared_ptr<T> service) -> tools::Accessor<T> {
    // The accessor holds a shared pointer to the service, so the service lives as long as any
    // ExecEnv that carries it.
    if (!service) return nullptr;
    return [service] { return service; };
  };
  env.pty_sessions_get = fixed(o.pty_sessions);
  env.image_gen = o.image_gen;
  env.image_edit = o.image_edit;
  env.tts = o.tts;
  env.session_index_get = fixed(o.session_client);
  env.sessions_get = fixed(SessionStoreView(o.sessions));
  env.skills_get = fixed(o.skills);
  env.scheduler_get = o.scheduler_get;
  env.session_id = SessionID();
  env.sub_agent_id = sub_agent_id_;
  env.permission_gate = o.permission_gate;
  // The callbacks below hold the agent weakly, so an ExecEnv a tool keeps does not keep the agent
  // alive. Each locks it for the length of its own call, and reports "agent closed" or does
  // nothing once it is gone.
  std::weak_ptr<Agent> weak = weak_from_this();
  env.sub_agent_llm = [weak](const kit::Context& ctx, const tools::CompletionRequest& req) -> errs::Result<std::string> {
    auto self = weak.lock();
    if (!self) return errs::Fail(errs::Error::Plain("agent closed"));
    return CallSubAgentLLM(ctx, self->MakeOneShotEnv(), req.system, req.user, req.max_tokens);
  };
  env.summary_model_llm = [weak](const kit::Context& ctx,
                                 const tools::CompletionRequest& req) -> errs::Result<std::string> {
    auto self = weak.lock();
    if (!self) return errs::Fail(errs::Error::Plain("agent closed"));
    return CallSummaryModelLLM(ctx, self->MakeOneShotEnv(), req.system, req.user, req.max_tokens);
  };
  env.vision_model_llm = [weak](const kit::Context& ctx,
                                const tools::CompletionRequest& req) -> errs::Result<std::string> {
    auto self = weak.lock();
    if (!self) return errs::Fail(errs::Error::Plain("agent closed"));
    return CallVisionModelLLM(ctx, self->MakeOneShotEnv(), req.system, req.user, req.images, req.max_tokens);
  };
  env.sub_agent_spawn = [weak](const kit::Context& ctx, const tools::SubAgentRequest& req) -> tools::SubAgentOutcome {
    auto self = weak.lock();
    if (!self) return {"", errs::Error::Plain("agent closed")};
    return self->SpawnSubAgent(ctx, req);
  };
  // Set also without a registry: the agent's refusal tells the model why and
  // to run the same work in the foreground instead.
  env.sub_agent_spawn_background = [weak](const kit::Context& ctx,
                                          const tools::SubAgentRequest& req) -> errs::Result<std::string> {
    auto self = weak.lock();
    if (!self) return errs::Fail(errs::Error::Plain("agent closed"));
    return self->SpawnSubAgentBackground(ctx, req);
  };
  env.read_file_record = [weak](const std::string& path, int64_t mtime_ms) {
    if (auto self = weak.lock()) {
      std::unique_lock<std::shared_mutex> lock(self->read_files_mu_);
      self->read_files_[path] = mtime_ms;
    }
  };
  // Nullopt means both that the path was never recorded and that the agent is gone. The shared
  // lock lets parallel calls check at the same time; recording takes the lock exclusively.
  env.read_file_check = [weak](const std::string& path) -> std::optional<int64_t> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    std::shared_lock<std::shared_mutex> lock(self->read_files_mu_);
    auto it = self->read_files_.find(path);
    if (it == self->read_files_.end()) return std::nullopt;
    return it->second;
  };
  return env;
}

// Moves a large text result to the cold store and returns a short stub in its place; otherwise the
// content comes back unchanged. With a threshold of 1000, 1000 bytes stay and 1001 are stored.
std::vector<llm::ContentBlock> Agent::MaybeStubToolResult(const kit::Context& ctx, const std::string& tool_use_id,
                                                          const std::string& tool_name,
                                                          std::vector<llm::ContentBlock> content, bool is_error) {
  if (!cold_) return content;
  const config::CompressionConfig& cc = opts_.config->compression;
  int64_t threshold = cc.cold_stub_threshold;
  // A tool's own threshold wins over the general one: 0 means it has none, a negative value means
  // its results are never stubbed. A positive one applies even when the general threshold is 0 and
  // stubbing is otherwise off.
  if (const int64_t own = tools::ColdStubThresholdOf(*opts_.tool_reg, cc.cold_stub_thresholds_by_tool, tool_name);
      own != 0) {
    if (own < 0) return content;
    threshold = own;
  }
  if (threshold <= 0) return content;
  size_t total = 0;
  for (const auto& b : content) {
    // One block that is not text keeps the whole result in place, as the store takes a single
    // string.
    if (b.type != llm::kBlockText) return content;
    total += b.text.size();
  }
  if (static_cast<int64_t>(total) <= threshold) return content;
  const std::string full = JoinedText(content);
  // AddReplyBlocks registers the call in the manifest before the tools run, so the entry is
  // normally stored under that block's id; the call id is the fallback.
  std::string store_id = tool_use_id;
  if (auto block = manifest_->LookupToolUse(tool_use_id)) store_id = block->id;
  const coldstore::Entry entry = cold_->Put(store_id, tool_name, full, is_error);
  log::Info(ctx, "agent.coldstore.stubbed", "tool_id", tool_use_id, "store_id", store_id, "tool", tool_name, "bytes",
            static_cast<int64_t>(total), "threshold", threshold, "is_error", is_error);
  return {llm::ContentBlock::OfText(coldstore::Stub(entry))};
}

OneShotEnv Agent::MakeOneShotEnv() const {
  OneShotEnv env;
  // Plain pointers into what opts_ owns: the result must not outlive the agent. The callbacks in
  // BuildExecEnv hold a strong reference during their call for this reason.
  env.registry = opts_.llm_reg.get();
  env.cfg = opts_.config.get();
  const ModelSelection sel = CurrentModelSelection();
  env.main_provider = sel.provider;
  env.main_model = sel.model;
  // A sub-agent's requests go under its parent's session, told apart by sub_id. If either id is
  // empty, the agent's own session id is used.
  env.session_id = !sub_agent_id_.empty() && !parent_session_id_.empty() ? parent_session_id_ : SessionID();
  env.sub_id = sub_agent_id_;
  return env;
}

// Gives one result block per call, in call order, including calls with an empty slot. It moves the
// content out of results, so RunTools must take its fingerprints before calling this.
llm::Message Agent::BuildToolResultMessage(const kit::Context& ctx, const std::vector<llm::ToolUseBlock>& calls,
                                           std::vector<std::optional<tools::Result>>& results) {
  llm::Message msg{llm::kRoleTool, {}, false};
  for (size_t i = 0; i < calls.size(); ++i) {
    llm::ToolResultBlock block;
    block.tool_use_id = calls[i].id;
    if (!results[i]) {
      block.is_error = true;
      block.content.push_back(llm::ContentBlock::OfText("(tool returned no result)"));
    } else {
      tools::Result& r = *results[i];
      block.is_error = r.is_error;
      block.duration_ms = r.duration_ms;
      block.content = MaybeStubToolResult(ctx, calls[i].id, calls[i].name, std::move(r.content), r.is_error);
      // Added after stubbing, so the duration neither counts toward the threshold nor enters the
      // stored text. Results under 1 ms get no such note.
      if (r.duration_ms >= 1) block.content = PrependDurationToFirstText(std::move(block.content), r.duration_ms);
    }
    msg.content.push_back(llm::ContentBlock::OfToolResult(std::move(block)));
  }
  return msg;
}

}  // namespace pelmo::agent
