// Context management, part two: the block classifier.
// After a turn (or on /classify) a separate model sees the conversation as
// XML and answers with drop, summary, pin, unpin and keep actions, which are
// applied here to the live history, manifest, cold store and pins.
//
// Lock order: the agent lock, then the manifest's, cold store's or pins'
// own lock; never the other way round. The context manager's own lock is
// never held while the agent lock is taken. Every block is looked up again by
// id under the agent lock before its body is read or changed, so a
// compaction or undo in between can never make an action land on another
// block.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "pkg/agent/agent.h"
#include "pkg/agent/context_manager.h"
#include "pkg/bgtask/bgtask.h"
#include "pkg/compact/dump.h"
#include "pkg/compact/turns.h"
#include "pkg/log/log.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/rfc3339.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::agent {

namespace {

// Compared with the elapsed time only between passes, so it limits when a new pass may start, not
// how long a running one takes. With the default 90-second call limit, a pass begun at 479 seconds
// can still wait on the model until about 569.
constexpr auto kLoopDeadline = std::chrono::seconds(480);
constexpr char kSummarizerSystem[] =
    "You are a context-compression summarizer. Read the BLOCK below and produce a faithful summary the agent can rely "
    "on later. Be terse but specific — preserve numbers, file paths, error messages, identifiers. No preamble, no "
    "apology, just the summary text.";

// Doubles the wait with each failure and stops growing at 32: streak 3 gives 1 << 2 = 4 turns,
// streak 6 gives 1 << 5 = 32, and streak 9 is capped to the same shift of 5. The streak must be at
// least 1, since 0 would shift by a negative amount; the caller raises it before asking.
int64_t BackoffTurns(int64_t streak) { return std::min<int64_t>(int64_t{1} << std::min<int64_t>(streak - 1, 5), 32); }

// These two operations replace a block's body, so they alone are subject to the current-turn,
// redirect and budget checks in ApplyClassifierActions.
bool IsCompressing(const std::string& op) { return op == "drop" || op == "summary"; }

// The body of a block and its tool name; the content block must exist.
std::pair<std::string, std::string> BodyAndToolName(const llm::ContentBlock& c, const std::string& kind) {
  if (kind == manifest::kKindInput || kind == manifest::kKindReply) return {c.text, ""};
  if (kind == manifest::kKindThink) return {c.thinking, ""};
  // Joins the text parts with nothing between them and passes over parts of other types. A result
  // made up only of such parts therefore yields an empty body, which DropBlock and KickSummary
  // refuse.
  if (kind == manifest::kKindToolResult) {
    std::string body;
    if (c.tool_result) {
      for (const auto& p : c.tool_result->content) {
        if (p.type == llm::kBlockText) body += p.text;
      }
    }
    return {body, ""};
  }
  // The one case that returns a tool name as well. A block of this kind without a tool call falls
  // through to the empty pair, which callers read as nothing to compress.
  if (kind == manifest::kKindTool && c.tool_use) return {c.tool_use->input, c.tool_use->name};
  return {"", ""};
}

// Replaces a block's body by text; false when the kind has no body to replace.
bool ReplaceBody(llm::ContentBlock& c, const std::string& kind, const std::string& text) {
  if (kind == manifest::kKindInput || kind == manifest::kKindReply) {
    c.text = text;
    return true;
  }
  if (kind == manifest::kKindThink) {
    c.thinking = text;
    return true;
  }
  if (kind == manifest::kKindToolResult && c.tool_result) {
    // The whole content list gives way to one text part, so parts that are not text go too. The
    // tool_use_id beside it is untouched, which keeps the result paired with its call.
    c.tool_result->content = {llm::ContentBlock::OfText(text)};
    return true;
  }
  return false;
}

// Turns the manifest's position into a pointer into the history, or null when either index lies
// outside it. The pointer is good only while the agent lock is held and the message and content
// vectors are not resized, so callers must not keep it past the lock.
llm::ContentBlock* At(std::vector<llm::Message>& msgs, const manifest::Block& b) {
  if (b.msg_idx < 0 || b.msg_idx >= static_cast<int64_t>(msgs.size())) return nullptr;
  auto& content = msgs[static_cast<size_t>(b.msg_idx)].content;
  if (b.block_idx < 0 || b.block_idx >= static_cast<int64_t>(content.size())) return nullptr;
  return &content[static_cast<size_t>(b.block_idx)];
}

// Returns total bytes first and the number of assistant messages second. The second number is what
// the trigger thresholds call subturns. The caller must keep the messages from changing during the
// walk.
std::pair<int64_t, int64_t> SizeAndAssistants(const std::vector<llm::Message>& msgs) {
  int64_t a = 0;
  for (const auto& m : msgs) a += m.role == llm::kRoleAssistant ? 1 : 0;
  return {compact::TotalBytes(msgs), a};
}

}  // namespace

// Provider and model fall back to the session's selection separately. With only classifier_model
// set, that model is requested from the session's current provider, so the two settings have to
// make sense together. Values of blanks alone count as unset.
std::pair<std::string, std::string> ContextManager::ClassifierModelSelection() const {
  const ModelSelection sel = agent_.CurrentModelSelection();
  const config::CompressionConfig& cc = agent_.opts_.config->compression;
  std::string provider(textutil::TrimSpace(cc.classifier_provider));
  std::string model(textutil::TrimSpace(cc.classifier_model));
  if (provider.empty()) provider = sel.provider;
  if (model.empty()) model = sel.model;
  return {provider, model};
}

// Makes one streamed request and gathers its text deltas into a single reply. Text and error are
// separate fields of the result: a reply cut off at the length cap carries both, while the other
// failures carry an error and empty text.
compact::CallerReply ContextManager::CallClassifierLLM(const kit::Context& ctx, const std::string& system,
                                              const std::string& user, int64_t max_tokens) {
  if (!agent_.opts_.llm_reg) return {"", errs::Error::Plain("llm registry not configured")};
  auto [provider, model] = ClassifierModelSelection();
  auto client = agent_.opts_.llm_reg->Get(provider);
  if (!client) {
    return {"", errs::Errorf("classifier model {}/{}: resolve provider {}: {}", provider, model,
                             textutil::Quote(provider), client.error().Text())};
  }
  const config::CompressionConfig& cc = agent_.opts_.config->compression;
  llm::ChatRequest req;
  req.provider = provider;
  req.model = model;
  req.system = system;
  req.messages.push_back(llm::Message{llm::kRoleUser, {llm::ContentBlock::OfText(user)}, false});
  req.thinking = llm::ThinkingConfig{};
  req.stream = true;
  req.call_kind = llm::kCallClassifier;
  // A sub-agent's calls go under its parent's session, with sub_id telling them apart. When either
  // id is missing, the agent's own session id is used.
  req.session_id = !agent_.sub_agent_id_.empty() && !agent_.parent_session_id_.empty() ? agent_.parent_session_id_
                                                                                       : agent_.SessionID();
  req.sub_id = agent_.sub_agent_id_;
  // First positive value wins: the caller's limit, then the configured one, then 16384. A call
  // with 0 and a configured 8000 asks for 8000.
  req.max_tokens = max_tokens > 0 ? max_tokens : cc.classifier_max_output_tokens > 0 ? cc.classifier_max_output_tokens
                                                                                       : 16384;
  auto stream = (*client)->ChatStream(ctx, req);
  if (!stream) return {"", errs::Errorf("classifier chat {}/{}: {}", provider, model, stream.error().Text())};
  std::string text, finish;
  for (;;) {
    // Ends on anything that is not an event. What the outcome was is worked out below from the
    // collected text, the finish reason and the state of the context.
    auto r = stream->Recv(ctx);
    if (!r.ok()) break;
    const llm::StreamEvent& ev = *r.value;
    if (ev.type == llm::StreamEventType::kTextDelta) {
      text += ev.text;
    } else if (ev.type == llm::StreamEventType::kFinish) {
      finish = std::string(llm::FinishReasonName(ev.finish_reason));
    } else if (ev.type == llm::StreamEventType::kError && ev.err) {
      return {"", errs::Errorf("classifier stream {}/{}: {}", provider, model, ev.err->Text())};
    }
  }
  std::string trimmed(textutil::TrimSpace(text));
  // Tested before the plain non-empty case, as truncated text would otherwise go back looking like
  // a complete answer.
  if (finish == "length") {
    // The size is read before the move: the braced result is built from left to right, so the text
    // has already been moved out when the error message is formatted.
    const size_t n = trimmed.size();
    return {std::move(trimmed),
            errs::Errorf("classifier output {}/{} hit length cap (raw={}B, finish=length) — vendor / model output "
                         "window reached; the lenient parser may still recover partial actions",
                         provider, model, n)};
  }
  if (!trimmed.empty()) return {std::move(trimmed), std::nullopt};
  // Reached only with no text at all. It separates a call that ran out of time or was cancelled
  // from a model that finished without saying anything, because the two need different settings
  // changed.
  if (ctx.Done()) {
    return {"", errs::Errorf("classifier model {}/{} timed out or cancelled (ctx={}, input={}B) — consider raising "
                             "[compression].classifier_timeout_sec or reducing session size",
                             provider, model, ctx.Err() ? ctx.Err()->Text() : std::string("context canceled"),
                             system.size() + user.size())};
  }
  return {"", errs::Errorf("classifier model {}/{} returned empty response (no content deltas, finish={}) — check "
                           "model availability or classifier provider/model config",
                           provider, model, finish)};
}

// Tells the loop whether work is left: some block outside the current turn that has no compression
// time. A block the classifier chose to keep still counts as work, so a run of keeps does not end
// here but through the no-progress count in RunClassifierLoop.
bool ContextManager::HasUncompressedNonCurrentBlocks() const {
  const manifest::Persisted snap = agent_.manifest_->Snapshot();
  for (const auto& b : snap.blocks) {
    if (b.turn_id != snap.current && b.compressed_at == manifest::kZeroTime) return true;
  }
  return false;
}

// Takes the agent lock itself, so it must be called before mu_ is locked, as both users of the
// baselines do.
std::pair<int64_t, int64_t> ContextManager::HistorySizeAndAssistants() const {
  std::lock_guard<std::mutex> lock(agent_.mu_);
  return SizeAndAssistants(agent_.messages_);
}

// ---- Applying actions ----

bool ContextManager::DropBlock(const manifest::Block& target) {
  std::string tool_use_id;
  {
    std::lock_guard<std::mutex> lock(agent_.mu_);
    const auto b = agent_.manifest_->Lookup(target.id);
    if (!b) return false;
    llm::ContentBlock* c = At(agent_.messages_, *b);
    if (!c) return false;
    auto [body, tool] = BodyAndToolName(*c, b->kind);
    if (body.empty()) return false;
    // The cold store keeps the first body when this one is a stub or a
    // summary pointing back at it, so a second compression never loses
    // the original.
    const coldstore::Entry entry = agent_.cold_->Put(b->id, tool, body, false);
    // Comes after the Put, since the stub is built from the stored entry and the original must be
    // kept before it is overwritten.
    if (!ReplaceBody(*c, b->kind, coldstore::Stub(entry))) return false;
    ++agent_.history_generation_;
    if (b->kind == manifest::kKindToolResult && c->tool_result) tool_use_id = c->tool_result->tool_use_id;
  }
  // Runs after the scope above has released the agent lock, because PrunePairedToolUseInput takes
  // the same non-recursive mutex and would deadlock inside it.
  if (!tool_use_id.empty()) PrunePairedToolUseInput(tool_use_id);
  return true;
}

void ContextManager::PrunePairedToolUseInput(const std::string& tool_use_id) {
  std::lock_guard<std::mutex> lock(agent_.mu_);
  const auto b = agent_.manifest_->LookupToolUse(tool_use_id);
  if (!b) return;
  llm::ContentBlock* c = At(agent_.messages_, *b);
  // Two bytes or fewer means the input is already "{}" or shorter. Stopping here keeps a second
  // drop of the same result from raising the generation and marking the call again for no change.
  if (!c || !c->tool_use || c->tool_use->input.size() <= 2) return;
  // An empty object rather than an empty string, so the input is still valid JSON and the call
  // stays in place beside its result.
  c->tool_use->input = "{}";
  ++agent_.history_generation_;
  agent_.manifest_->MarkCompressed(b->id, std::chrono::system_clock::now());
}

// Copies the body, stores it cold and starts a background job that writes the summary later. True
// means the job was started, not that a summary exists: until the job finishes, the history holds
// the full body. False means the block was not found or had nothing to summarize.
bool ContextManager::KickSummary(const std::string& hint, const manifest::Block& target) {
  std::string body, tool, kind = target.kind;
  {
    std::lock_guard<std::mutex> lock(agent_.mu_);
    const auto b = agent_.manifest_->Lookup(target.id);
    if (!b) return false;
    llm::ContentBlock* c = At(agent_.messages_, *b);
    if (!c) return false;
    // Copied out under the lock, as the model call may last up to the timeout and must not hold up
    // the agent. The same copy later serves to detect a change.
    std::tie(body, tool) = BodyAndToolName(*c, b->kind);
    kind = b->kind;
  }
  if (body.empty()) return false;
  // Stored before the job starts, so the original can already be fetched by the time the
  // replacement text that names view_detail is written.
  const coldstore::Entry entry = agent_.cold_->Put(target.id, tool, body, false);
  const std::string id = target.id;
  const int64_t timeout = agent_.opts_.config->compression.summary_timeout_sec > 0
                              ? agent_.opts_.config->compression.summary_timeout_sec
                              : 60;
  // All values the job needs are captured by copy, since target belongs to the caller and may be
  // gone when the job runs.
  agent_.tasks_.Start([this, id, kind, body, hint, entry, timeout](const kit::Context& bg) {
    std::string system = kSummarizerSystem;
    if (!hint.empty()) system += "\n\nHint from the classifier: " + hint;
    auto [ctx, cancel] = kit::WithTimeout(bg, std::chrono::seconds(timeout));
    auto summary = CallSummaryModelLLM(ctx, agent_.MakeOneShotEnv(), system, body, 800);
    cancel();
    if (!summary) {
      log::Warn(bg, "agent.classifier.summary_failed", "block_id", id, "err", summary.error().Text());
      return;
    }
    const std::string text(textutil::TrimSpace(*summary));
    if (text.empty()) {
      log::Warn(bg, "agent.classifier.summary_empty", "block_id", id);
      return;
    }
    const std::string replacement =
        fmt::format("[{} summary — full {} lives in cold-store, view_detail({}) for original]\n{}", id,
                    compact::LenBytesHuman(entry.bytes), textutil::Quote(id), text);
    bool written = false;
    {
      // Found again by id: positions noted at the start may have moved
      // (turn compaction, undo, a forced compaction) or name another block.
      std::lock_guard<std::mutex> lock(agent_.mu_);
      const auto b = agent_.manifest_->Lookup(id);
      llm::ContentBlock* c = b ? At(agent_.messages_, *b) : nullptr;
      // The body must still be exactly the text that was summarized. If a later pass dropped the
      // block meanwhile, its body is now a stub, the comparison fails, and the finished summary is
      // thrown away instead of overwriting the stub.
      if (c && b->kind == kind && BodyAndToolName(*c, kind).first == body) {
        written = ReplaceBody(*c, kind, replacement);
        if (written) ++agent_.history_generation_;
      }
    }
    if (!written) {
      log::Info(bg, "agent.classifier.summary_stale", "block_id", id);
      return;
    }
    agent_.PersistSession();
  });
  return true;
}

// Applies the actions in the order given, each judged on the state the earlier ones left. The
// checks run from general to specific: pins that need no block, then the lookup, the current turn,
// the move from call to result, and the budget. An action that fails a check is counted or logged
// and the rest go on. An operation with an unrecognized name changes nothing and is not counted.
compact::ApplySummary ContextManager::ApplyClassifierActions(const std::vector<compact::Action>& actions) {
  compact::ApplySummary s;
  const kit::Context ctx;
  // Read once, so the whole list is measured against the same turn even if a new one begins while
  // it is being applied.
  const int64_t current = agent_.manifest_->CurrentTurn();
  for (const auto& a : actions) {
    // A pin without a block id brings its own content and is handled before the lookup, which
    // would count it as an unknown id.
    if (a.op == "pin" && a.block_id.empty() && !a.pin_label.empty()) {
      if (auto st = agent_.pins_->Set(a.pin_label, a.pin_content); st) {
        ++s.pinned;
      } else {
        log::Warn(ctx, "agent.classifier.pin_set_failed", "label", a.pin_label, "err", st.error().Text());
      }
      continue;
    }
    if (a.op == "unpin") {
      if (!a.pin_label.empty()) {
        agent_.pins_->Clear(a.pin_label);
        ++s.unpinned;
      }
      continue;
    }
    auto target = agent_.manifest_->Lookup(a.block_id);
    if (!target) {
      ++s.skipped_unknown_id;
      continue;
    }
    const bool compressing = IsCompressing(a.op);
    // Blocks of the running turn keep their bodies, as the agent may still be working with them.
    // Pin and keep pass this test because they leave the body alone.
    if (compressing && target->turn_id == current) {
      ++s.skipped_current_turn;
      continue;
    }
    // Compressing a tool call is turned into compressing its result, and a drop then empties the
    // call's input through PrunePairedToolUseInput. A call with no result in the manifest is
    // treated as still running and counted with the current turn.
    if (compressing && target->kind == manifest::kKindTool) {
      std::optional<manifest::Block> tr;
      if (!target->tool_use_id.empty()) tr = agent_.manifest_->LookupToolResult(target->tool_use_id);
      if (!tr || tr->id.empty()) {
        ++s.skipped_current_turn;
        continue;
      }
      log::Info(ctx, "agent.classifier.redirect_tool_use_to_tr", "from", target->id, "to", tr->id, "op", a.op, "hint",
                a.summary_hint);
      ++s.redirected_tool_use_to_tr;
      target = tr;
    }
    // Comes after the redirect, so the count is that of the result and not of the call. Counts 0
    // and 1 go ahead, 2 is refused, which keeps a block from being summarized from its own
    // summaries over and over.
    if (compressing && target->compress_count >= 2) {
      log::Info(ctx, "agent.classifier.skipped_recompress_budget_exhausted", "block_id", target->id, "op", a.op,
                "compress_count", target->compress_count, "hint", a.summary_hint);
      ++s.skipped_recompress_budget_exhausted;
      continue;
    }
    if (compressing && target->compressed_at != manifest::kZeroTime) {
      log::Info(ctx, "agent.classifier.recompress", "block_id", target->id, "op", a.op, "compress_count",
                target->compress_count, "previously_compressed_at",
                textutil::FormatRFC3339(target->compressed_at, true), "hint", a.summary_hint);
    }
    if (a.op == "pin") {
      // Only input blocks can be promoted to a pin by id. A wrong kind and an empty body both add
      // to skipped_unknown_id, so that counter covers more than missing ids.
      if (target->kind != manifest::kKindInput) {
        log::Info(ctx, "agent.classifier.pin_promote_wrong_kind", "block_id", target->id, "kind", target->kind, "label",
                  a.pin_label);
        ++s.skipped_unknown_id;
        continue;
      }
      std::string text;
      {
        // The text is copied under the agent lock, and the lock is released before the pin store
        // is called.
        std::lock_guard<std::mutex> lock(agent_.mu_);
        const auto b = agent_.manifest_->Lookup(target->id);
        if (llm::ContentBlock* c = b ? At(agent_.messages_, *b) : nullptr) text = BodyAndToolName(*c, b->kind).first;
      }
      if (text.empty()) {
        ++s.skipped_unknown_id;
        continue;
      }
      if (auto st = agent_.pins_->Set(a.pin_label, text); st) {
        ++s.pinned;
      } else {
        log::Warn(ctx, "agent.classifier.pin_set_failed", "label", a.pin_label, "err", st.error().Text());
      }
    } else if (a.op == "drop") {
      if (!DropBlock(*target)) {
        ++s.skipped_unknown_id;
        continue;
      }
      agent_.manifest_->MarkCompressed(target->id, std::chrono::system_clock::now());
      ++s.dropped;
    } else if (a.op == "keep") {
      ++s.kept;
    } else if (a.op == "summary") {
      if (!KickSummary(a.summary_hint, *target)) {
        ++s.skipped_unknown_id;
        continue;
      }
      // Marked when the job starts, not when it ends. Otherwise the next pass, which may begin
      // while the summary is being written, would still see the block as uncompressed and offer it
      // again.
      agent_.manifest_->MarkCompressed(target->id, std::chrono::system_clock::now());
      ++s.summarized_kicked;
    }
  }
  // One save for the whole list. Summaries that arrive later save the session themselves.
  agent_.PersistSession();
  return s;
}

// ---- The pass loop ----

compact::LoopResult ContextManager::RunClassifierLoop(const kit::Context& ctx, std::string_view mode) {
  compact::LoopResult r;
  const auto start = std::chrono::steady_clock::now();
  const config::CompressionConfig& cc = agent_.opts_.config->compression;
  const auto call_limit = std::chrono::seconds(cc.classifier_timeout_sec > 0 ? cc.classifier_timeout_sec : 90);
  // p numbers the passes from 1; q counts passes without effect since the last one that had any.
  int64_t p = 1, q = 0;
  for (;;) {
    if (std::chrono::steady_clock::now() - start > kLoopDeadline) {
      r.stop_reason = "deadline";
      break;
    }
    if (ctx.Done()) {
      r.stop_reason = "ctx_canceled";
      r.err = ctx.Err();
      break;
    }
    if (!HasUncompressedNonCurrentBlocks()) {
      r.stop_reason = "done";
      break;
    }
    std::vector<llm::Message> msgs;
    manifest::Persisted snap;
    {
      // One hold for both, so the rendering pairs each block with its body.
      std::lock_guard<std::mutex> lock(agent_.mu_);
      msgs = agent_.messages_;
      snap = agent_.manifest_->Snapshot();
    }
    const auto pass_start = std::chrono::steady_clock::now();
    compact::PassRecord pass;
    pass.pass_num = p;
    std::tie(r.provider, r.model) = ClassifierModelSelection();
    std::optional<compact::RenderSettings> chosen;
    // Tries the render settings in table order and takes the first whose XML fits the limit, so
    // the order of the table is the order of preference. Each round works on a copy, because the
    // current turn has to be filled in. If none fits, rendered_xml_bytes holds the size of the
    // last attempt, which the skip message reports.
    for (compact::RenderSettings s : compact::kRenderCombos) {
      s.current_turn = snap.current;
      const std::string xml = compact::RenderXML(&snap, msgs, s);
      pass.rendered_xml_bytes = static_cast<int64_t>(xml.size());
      if (pass.rendered_xml_bytes <= compact::kClassifierInputLimit) {
        chosen = s;
        break;
      }
    }
    if (!chosen) {
      pass.oversize_skip = true;
      pass.skip_reason = fmt::format(
          "rendered XML {} bytes > {} byte limit even at tightest combo (1 KB / 8 turns) — run /compact first",
          pass.rendered_xml_bytes, compact::kClassifierInputLimit);
      pass.err = errs::Error::Plain(pass.skip_reason);
      // Set on the run as well as on the pass, so an oversize first pass counts as a failed run
      // when the dump kind and the user notice are chosen.
      r.err = pass.err;
      pass.duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pass_start);
      r.passes.push_back(std::move(pass));
      log::Warn(ctx, "agent.classifier.skipped_oversize", "mode", std::string(mode), "pass", p, "final_xml_bytes",
                r.passes.back().rendered_xml_bytes, "limit_bytes", compact::kClassifierInputLimit);
      r.stop_reason = "oversize";
      break;
    }
    pass.chosen_clip = chosen->body_clip;
    pass.chosen_turns = chosen->max_turns;
    pass.chosen_from_earliest = chosen->from_earliest;
    compact::RunResult run;
    {
      // Derived from the loop's context, so cancelling the run also ends the call, and each pass
      // gets a fresh time limit.
      auto [cctx, cancel] = kit::WithTimeout(ctx, call_limit);
      compact::LLMCaller caller = [this](const kit::Context& c, const std::string& sys, const std::string& user,
                                         int64_t max) { return CallClassifierLLM(c, sys, user, max); };
      run = compact::Run(cctx, caller, 0, &snap, msgs, *chosen);
      cancel();
    }
    pass.raw = run.raw;
    // An error ends the loop without a retry. What earlier passes applied stays applied, and
    // applied_anything keeps its value, so callers can tell a partial success from a run that did
    // nothing.
    if (run.err) {
      pass.err = run.err;
      pass.duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pass_start);
      r.passes.push_back(std::move(pass));
      r.err = run.err;
      log::Warn(ctx, "agent.classifier.failed", "mode", std::string(mode), "pass", p, "err", run.err->Text(),
                "raw_bytes", static_cast<int64_t>(run.raw.size()));
      r.stop_reason = "error";
      break;
    }
    pass.actions = std::move(run.actions);
    // The earlier picture comes from the snapshot the model saw, the later one from the live
    // history. Summaries are written in the background, so their blocks may still appear whole in
    // the later picture.
    pass.before_rendered = compact::RenderMessagesForDump(msgs);
    pass.summary = ApplyClassifierActions(pass.actions);
    pass.after_rendered = compact::RenderMessagesForDump(agent_.Messages());
    pass.duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pass_start);
    r.actions_total += static_cast<int64_t>(pass.actions.size());
    const compact::ApplySummary& s = pass.summary;
    r.total.dropped += s.dropped;
    r.total.summarized_kicked += s.summarized_kicked;
    r.total.pinned += s.pinned;
    r.total.unpinned += s.unpinned;
    r.total.kept += s.kept;
    r.total.skipped_current_turn += s.skipped_current_turn;
    r.total.skipped_unknown_id += s.skipped_unknown_id;
    r.total.redirected_tool_use_to_tr += s.redirected_tool_use_to_tr;
    r.total.skipped_recompress_budget_exhausted += s.skipped_recompress_budget_exhausted;
    // Only passes without effect that follow each other add up. With effect, none, effect, none,
    // none, the loop stops after the fifth pass; a single idle pass is given another chance.
    if (s.Effective() == 0) {
      ++q;
    } else {
      r.applied_anything = true;
      q = 0;
    }
    log::Info(ctx, "agent.classifier.pass_done", "mode", std::string(mode), "pass", p, "rendered_xml_bytes",
              pass.rendered_xml_bytes, "chosen_clip", pass.chosen_clip, "chosen_turns", pass.chosen_turns,
              "chosen_from_earliest", pass.chosen_from_earliest, "actions", static_cast<int64_t>(pass.actions.size()),
              "dropped", s.dropped, "summarized", s.summarized_kicked, "pinned", s.pinned, "unpinned", s.unpinned,
              "kept", s.kept, "skipped_recompress_budget_exhausted", s.skipped_recompress_budget_exhausted,
              "duration_ms", static_cast<int64_t>(pass.duration.count()));
    r.passes.push_back(std::move(pass));
    ++p;
    if (q >= 2) {
      r.stop_reason = "no_progress";
      break;
    }
  }
  if (r.stop_reason.empty()) r.stop_reason = "done";
  return r;
}

// Common ending of automatic and manual runs: writes the dump when a project directory is set,
// then prunes finished background tasks. dump_path is assigned only if the file was written, so
// the caller's string stays empty otherwise.
void ContextManager::FinishClassifierRun(const compact::LoopResult& r, std::string_view mode, std::chrono::milliseconds took,
                                std::string* dump_path) {
  const kit::Context ctx;
  if (!agent_.opts_.project_dir.empty()) {
    // An error after a pass that changed something still gives an ordinary dump; the failed kind
    // is for runs that ended in an error with nothing applied.
    const bool failed = !r.applied_anything && r.err.has_value();
    const std::string sid = agent_.SessionID();
    auto path = compact::WriteDump(agent_.opts_.project_dir, failed ? compact::DumpKind::kClassifierFailed : compact::DumpKind::kClassifier,
                                   sid, compact::ClassifierDumpText(compact::Clock::now(), mode, sid, took, r));
    if (!path) {
      log::Warn(ctx, "agent.classifier.dump_failed", "err", path.error().Text());
    } else {
      log::Info(ctx, "agent.classifier.dump_written", "path", *path, "passes", static_cast<int64_t>(r.passes.size()),
                "total_dropped", r.total.dropped, "total_summarized", r.total.summarized_kicked, "stop_reason",
                r.stop_reason);
      if (dump_path) *dump_path = *path;
    }
  }
  if (agent_.opts_.bg_tasks) {
    const int deleted = agent_.opts_.bg_tasks->PruneCompletedForSession(agent_.SessionID(), 10);
    if (deleted > 0 && mode == "auto") log::Info(ctx, "agent.classifier.bgtasks_pruned", "deleted", deleted);
  }
}

void ContextManager::TriggerClassifierIfReady() {
  const config::CompressionConfig& cc = agent_.opts_.config->compression;
  if (!cc.classifier_enabled) return;
  const int64_t min_bytes = cc.classifier_min_bytes > 0 ? cc.classifier_min_bytes : 50000;
  const int64_t min_sub = cc.classifier_min_subturns > 0 ? cc.classifier_min_subturns : 5;
  int64_t base_b = 0, base_s = 0;
  // Measured before mu_ is taken, because it needs the agent lock.
  const auto [size, assistants] = HistorySizeAndAssistants();
  {
    std::lock_guard<std::mutex> lock(mu_);
    base_b = classify_baseline_bytes_;
    base_s = classify_baseline_subturns_;
    // Both kinds of growth are required. From a baseline of 20000 bytes and 10 assistant messages,
    // the defaults let a run start at 70000 bytes and 15 messages; 200000 bytes with 14 messages
    // is not enough.
    if (size - base_b < min_bytes || assistants - base_s < min_sub) return;
    // Counts down only on turns that meet the thresholds above. After a second failure in a row,
    // two such turns are passed over and the third may start a run.
    if (classify_skip_turns_ > 0) {
      --classify_skip_turns_;
      log::Info(kit::Context(), "agent.classifier.backoff", "turns_left", classify_skip_turns_, "failures",
                classify_fail_streak_);
      return;
    }
  }
  bool idle = false;
  // The exchange makes test and set one step, so an automatic and a manual run cannot both start.
  // The flag is shared with ClassifyNow.
  if (!classify_in_flight_.compare_exchange_strong(idle, true)) {
    log::Info(kit::Context(), "agent.classifier.skipped_singleflight", "reason",
              std::string("previous classification still in-flight"), "bytes_added", size - base_b, "subturns_added",
              assistants - base_s);
    return;
  }
  // The sizes measured before the run travel with the job and become the baseline if it succeeds,
  // so assistant messages added while it was running count toward the next threshold.
  agent_.tasks_.Start([this, size = size, assistants = assistants](const kit::Context& bg) {
    const auto start = std::chrono::steady_clock::now();
    compact::LoopResult r = RunClassifierLoop(bg, "auto");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::string dump;
    FinishClassifierRun(r, "auto", took, &dump);
    // The user is told only when the run changed nothing. A late error after useful passes goes to
    // the log and the dump.
    if (!r.applied_anything && r.err) agent_.NotifyUserBackground(Notice{NoticeCode::kClassifierFailure, {r.err->Text(), dump}});
    log::Info(bg, "agent.classifier.loop_done", "passes", static_cast<int64_t>(r.passes.size()), "total_dropped",
              r.total.dropped, "total_summarized", r.total.summarized_kicked, "total_pinned", r.total.pinned,
              "stop_reason", r.stop_reason, "duration_ms", static_cast<int64_t>(took.count()));
    {
      std::lock_guard<std::mutex> lock(mu_);
      // There is a third outcome that touches none of these fields: a run without a single
      // recorded pass, for example because every older block was already compressed.
      if (r.applied_anything) {
        classify_baseline_bytes_ = size;
        classify_baseline_subturns_ = assistants;
        classify_fail_streak_ = 0;
        classify_skip_turns_ = 0;
      } else if (!r.passes.empty()) {
        // The model was asked and nothing came of it (an error, or passes of
        // keeps only): asking again after every turn would only repeat that.
        ++classify_fail_streak_;
        classify_skip_turns_ = BackoffTurns(classify_fail_streak_);
      }
    }
    // Cleared last, after the baseline and back-off are stored, so a run that starts next decides
    // on the new values.
    classify_in_flight_ = false;
  });
}

// Runs the loop on the calling thread and returns when it has finished, although summaries it
// started may still be pending. It ignores the size thresholds and the back-off, but not the
// enabled setting or a run already in progress.
errs::Result<ClassifyNowResult> ContextManager::ClassifyNow(const kit::Context& ctx) {
  if (!agent_.manifest_) return errs::Fail(errs::Errorf("agent or manifest not initialized"));
  if (!agent_.opts_.config->compression.classifier_enabled) {
    return errs::Fail(errs::Errorf("classifier disabled (Compression.ClassifierEnabled=false)"));
  }
  bool idle = false;
  if (!classify_in_flight_.compare_exchange_strong(idle, true)) {
    return errs::Fail(errs::Errorf("another classifier pass is already running — try again in a few seconds"));
  }
  // Releases the flag on every return below. It is created only after the exchange was won, since
  // the early return above would otherwise clear the flag of the other run.
  struct Clear {
    std::atomic<bool>& f;
    ~Clear() { f = false; }
  } clear{classify_in_flight_};
  const auto start = std::chrono::steady_clock::now();
  compact::LoopResult r = RunClassifierLoop(ctx, "manual");
  // Taken after the run and before mu_ is locked, so automatic runs wait for growth beyond the
  // history as it stands now.
  const std::pair<int64_t, int64_t> now = HistorySizeAndAssistants();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Done whatever the outcome was: a manual run, even a failed one, also wipes the automatic
    // back-off.
    std::tie(classify_baseline_bytes_, classify_baseline_subturns_) = now;
    classify_fail_streak_ = 0;
    classify_skip_turns_ = 0;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::string dump;
  FinishClassifierRun(r, "manual", took, &dump);
  ClassifyNowResult out;
  out.duration_ms = took.count();
  out.passes = static_cast<int64_t>(r.passes.size());
  out.stop_reason = r.stop_reason;
  out.dump_path = dump;
  // An oversize first pass is reported as skipped, with its reason, and not as a failure. This
  // must come before the error test below, because such a run also has r.err set and nothing
  // applied. With more than one pass recorded, the usual rules apply.
  if (r.passes.size() == 1 && r.passes[0].oversize_skip) {
    out.skipped = true;
    out.skip_reason = r.passes[0].skip_reason;
    out.rendered_xml_bytes = r.passes[0].rendered_xml_bytes;
    return out;
  }
  // If an earlier pass had an effect, the error is not returned; the caller gets the counts and
  // sees the cause in stop_reason.
  if (!r.applied_anything && r.err) {
    return errs::Fail(errs::Errorf("classifier call failed: {} (dump: {})", r.err->Text(), dump));
  }
  out.actions = r.actions_total;
  out.dropped = r.total.dropped;
  out.summarized_kicked = r.total.summarized_kicked;
  out.pinned = r.total.pinned;
  out.unpinned = r.total.unpinned;
  out.kept = r.total.kept;
  out.skipped_current_turn = r.total.skipped_current_turn;
  out.skipped_unknown_id = r.total.skipped_unknown_id;
  // The counts above are sums over all passes, while the size and render settings describe the
  // last recorded pass only. They keep their defaults when the loop ended before its first pass.
  if (!r.passes.empty()) {
    const auto& last = r.passes.back();
    out.rendered_xml_bytes = last.rendered_xml_bytes;
    out.chosen_body_clip_bytes = last.chosen_clip;
    out.chosen_max_turns = last.chosen_turns;
    out.chosen_from_earliest = last.chosen_from_earliest;
  }
  return out;
}

}  // namespace pelmo::agent
