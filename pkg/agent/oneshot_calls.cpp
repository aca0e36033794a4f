/*
 * Puts one question to a model outside the conversation and returns its streamed reply as a single
 * string. The summary and vision calls build an ordered list of provider/model candidates and hand
 * it to RunChain, which runs one attempt per candidate until one succeeds or the call is
 * cancelled. The sub-agent call skips the chain and tries a single target. Whichever way it comes,
 * an attempt resolves the provider in the registry, opens a stream and lets ReadStream collect it
 * into a Gathered. Finish, or the vision attempt itself, then turns that into the answer, with a
 * notice when the reply hit its token limit.
 */
#include "pkg/agent/oneshot_calls.h"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "pkg/agent/fallback.h"
#include "pkg/log/log.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::agent {
namespace {

std::string Trimmed(std::string_view s) { return std::string(textutil::TrimSpace(s)); }

// Picks the first value that still has text after trimming, and returns it trimmed. A value of
// only blanks counts as unset: {"  ", " a ", "b"} gives "a". With nothing set the result is empty.
std::string FirstSet(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string t = Trimmed(v);
    if (!t.empty()) return t;
  }
  return "";
}

// A call cancelled by its caller (the session closing, the user stopping the
// work) is no failure of the model: noted at debug level, never as an error.
bool Canceled(const errs::Error& e) { return errs::Is(e, errs::kCanceled); }
log::Level FailureLevel(const errs::Error& e) { return Canceled(e) ? log::Level::kDebug : log::Level::kError; }

// What one streamed answer held.
struct Gathered {
  // Both texts are kept raw, blanks included; trimming waits until the answer is chosen, so the
  // logged lengths are those of what the provider sent.
  std::string text;
  std::string thinking;
  // Empty until a finish event arrives. ReadStream relies on that to tell a completed reply from
  // one cut off by its context.
  std::string finish_reason;
  // Set only by a finish reason of kLength; other reasons leave the answer without a notice.
  bool truncated = false;
  // Counts each event received, an error event included, so a log line can tell a silent stream
  // from one that sent events without text.
  int64_t events = 0;
  // Also set when the context cut the read short. While it is set, callers must return the error
  // and leave the partial text unused.
  std::optional<errs::Error> err;  // an error event's error
};

// Reads to the end of the stream (or the first error event). When ctx ends
// the provider closes the stream, so what arrived until then is the answer.
Gathered ReadStream(const kit::Context& ctx, llm::Stream& stream, bool gather_thinking) {
  Gathered g;
  while (true) {
    auto r = stream.Recv(ctx);
    if (!r.ok()) {
      // A call cut off by its context is a failure, not a short answer: its
      // partial text must not be used (or cached) as the reply. The stream
      // may report itself closed rather than the context ended, as it is
      // cancelled by the same context, so the context decides.
      if (r.status == kit::RecvStatus::kDone || (ctx.Done() && g.finish_reason.empty())) {
        // Takes the most specific cause at hand: the one Recv reported, then the context's own
        // error, then a plain cancellation, so a cut-off read never ends without an error.
        g.err = r.ctx_err ? *r.ctx_err : ctx.Err().value_or(errs::Error::Of(errs::kCanceled));
      }
      // Reached without an error when the stream closes after its finish event, or closes while
      // the context is still live. In both cases the text so far counts as the complete answer.
      break;
    }
    const llm::StreamEvent& ev = *r.value;
    ++g.events;
    if (ev.type == llm::StreamEventType::kTextDelta) {
      g.text += ev.text;
    } else if (ev.type == llm::StreamEventType::kThinkingDelta) {
      // Dropped reasoning is still counted in events. The vision call asks for this, since it
      // accepts visible text only.
      if (gather_thinking) g.thinking += ev.text;
    } else if (ev.type == llm::StreamEventType::kFinish) {
      // A finish event does not end the loop: reading goes on until the stream closes or sends an
      // error, and an error after the finish still fails the call.
      g.finish_reason = std::string(llm::FinishReasonName(ev.finish_reason));
      if (ev.finish_reason == llm::FinishReason::kLength) g.truncated = true;
    } else if (ev.type == llm::StreamEventType::kError && ev.err) {
      g.err = *ev.err;
      break;
    }
  }
  return g;
}

// The answer of a sub-agent call or summary attempt: the text, else the
// reasoning (some models answer only there), plus the cut-off notice.
std::string Finish(const kit::Context& ctx, std::string_view prefix, const OneShotTarget& t, int64_t max_tokens,
                   const Gathered& g, std::optional<bool> thinking_enabled) {
  // Blank text counts as no text: a reply of "\n" with reasoning "42" returns "42" and logs
  // used_thinking_fallback as true.
  std::string answer = Trimmed(g.text);
  bool used_thinking = false;
  if (answer.empty()) {
    answer = Trimmed(g.thinking);
    used_thinking = !answer.empty();
  }
  // Raw byte counts, taken before trimming. Reasoning of three blanks leaves the answer empty but
  // thinking_len at 3, and that selects a different truncation wording from a length of 0.
  const auto text_len = static_cast<int64_t>(g.text.size());
  const auto thinking_len = static_cast<int64_t>(g.thinking.size());
  // These event names are quoted in the text of AppendTruncationNotice, which tells the reader to
  // search the logs for them. Rename a prefix or the truncated_empty suffix in both places.
  std::string event = std::string(prefix) + (!answer.empty() ? ".ok"
                                             : g.truncated ? ".truncated_empty"
                                                           : ".empty_no_truncate");
  log::Level level = answer.empty() ? log::Level::kWarn : log::Level::kDebug;
  // Only the sub-agent call passes a value, as its thinking is configurable. The summary call
  // passes nullopt and the field is left out of its log line.
  if (thinking_enabled) {
    log::detail::Log(level, ctx, event, "provider", t.provider, "model", t.model, "max_tokens", max_tokens,
                     "text_len", text_len, "thinking_len", thinking_len, "events", g.events, "finish_reason",
                     g.finish_reason, "thinking_enabled", *thinking_enabled, "used_thinking_fallback",
                     used_thinking);
  } else {
    log::detail::Log(level, ctx, event, "provider", t.provider, "model", t.model, "max_tokens", max_tokens,
                     "text_len", text_len, "thinking_len", thinking_len, "events", g.events, "finish_reason",
                     g.finish_reason, "used_thinking_fallback", used_thinking);
  }
  // An empty reply that was not truncated is returned as an empty string, which is a success: the
  // summary chain stops there and does not try its next candidate.
  if (!g.truncated) return answer;
  return AppendTruncationNotice(answer, max_tokens, thinking_len);
}

// Fills the fields common to the three kinds of call. Thinking, and the extra body of a sub-agent
// call, are left to the caller, which sets them on the returned request before opening the stream.
llm::ChatRequest BaseRequest(const OneShotEnv& env, const OneShotTarget& t, const std::string& system,
                             llm::Message user, int64_t max_tokens, const char* kind) {
  llm::ChatRequest req;
  req.provider = t.provider;
  req.model = t.model;
  req.system = system;
  req.messages.push_back(std::move(user));
  req.max_tokens = max_tokens;
  // The answer is assembled from stream events by ReadStream, so each request asks for streaming.
  req.stream = true;
  req.call_kind = kind;
  req.session_id = env.session_id;
  req.sub_id = env.sub_id;
  return req;
}

llm::Message TextMessage(const std::string& text) {
  llm::Message m;
  m.role = llm::kRoleUser;
  m.content.push_back(llm::ContentBlock::OfText(text));
  return m;
}

// Off here means a default-constructed config, so it depends on the defaults of ThinkingConfig. It
// is set on the request explicitly instead of leaving the field unset.
llm::ThinkingConfig ThinkingOff() { return llm::ThinkingConfig{}; }

errs::Error NoRegistry() { return errs::Error::Plain("llm registry not configured"); }

// Adds t unless both parts are empty or its key is already in the chain.
void AddCandidate(std::vector<OneShotTarget>& chain, std::set<std::string>& seen, OneShotTarget t) {
  if (t.provider.empty() && t.model.empty()) return;
  // The first occurrence wins, so a repeated target keeps its earliest place in the order.
  if (!seen.insert(t.Key()).second) return;
  chain.push_back(std::move(t));
}

// Builds the order primary, fallbacks, main selection. With primary a/m1, fallbacks "[main]" and
// "m2", and main b/m3, the result is a/m1, b/m3, a/m2: the token moves main forward, and the
// closing add is then dropped as a duplicate.
std::vector<OneShotTarget> Chain(const OneShotEnv& env, OneShotTarget primary,
                                  const std::vector<std::string>& fallbacks) {
  std::vector<OneShotTarget> chain;
  std::set<std::string> seen;
  const OneShotTarget main{env.main_provider, env.main_model};
  // Copied before primary is moved into the chain; fallback entries that name no provider are
  // resolved against it.
  const std::string primary_provider = primary.provider;
  AddCandidate(chain, seen, std::move(primary));
  for (const auto& raw : fallbacks) {
    std::string entry = Trimmed(raw);
    if (entry.empty()) continue;
    if (IsMainModelToken(entry)) {
      AddCandidate(chain, seen, main);
    } else {
      // The same resolution as the turn's fallback chain.
      FallbackTarget t = ResolveFallbackItem(env.cfg, entry, primary_provider);
      AddCandidate(chain, seen, {std::move(t.provider), std::move(t.model)});
    }
  }
  AddCandidate(chain, seen, main);
  return chain;
}

// Tries each candidate in order; logs under prefix ("summary_llm", "vision_llm").
template <typename Attempt>
errs::Result<std::string> RunChain(const kit::Context& ctx, std::string_view prefix, std::string_view what,
                                   const std::vector<OneShotTarget>& chain, errs::Error none, Attempt&& attempt) {
  // Stands as the cause when the chain is empty; otherwise each failed attempt replaces it.
  errs::Error last = std::move(none);
  for (size_t i = 0; i < chain.size(); ++i) {
    const OneShotTarget& t = chain[i];
    auto r = attempt(t);
    const auto rank = static_cast<int64_t>(i);
    if (r) {
      if (i > 0) {
        log::Info(ctx, std::string(prefix) + ".fallback_used", "provider", t.provider, "model", t.model, "rank",
                  rank);
      }
      return r;
    }
    // Attempts wrap their errors with a step name, so the cancellation check below depends on
    // errs::Is looking through Wrap.
    last = r.error();
    // The caller gave up: the next candidate would be cancelled too.
    if (Canceled(last)) return errs::Fail(std::move(last));
    log::Warn(ctx, std::string(prefix) + ".try_failed", "provider", t.provider, "model", t.model, "rank", rank,
              "remaining", static_cast<int64_t>(chain.size() - i - 1), "err", last);
  }
  // Carries only the last candidate's error; earlier ones appear just in the try_failed warnings.
  // Two failures read "summary model: all 2 candidate(s) failed", an empty chain "all 0".
  return errs::Fail(errs::Error::Wrap(fmt::format("{}: all {} candidate(s) failed", what, chain.size()), last));
}

}  // namespace

// A bare "main" is not a token and is resolved as an ordinary fallback entry, while " [MAIN] "
// matches.
bool IsMainModelToken(std::string_view entry) {
  std::string w = textutil::ToLower(textutil::TrimSpace(entry));
  return w == "[main]" || w == "main_model" || w == "[main_model]";
}

std::string AppendTruncationNotice(const std::string& answer, int64_t max_tokens, int64_t thinking_bytes) {
  if (!answer.empty()) {
    return answer + fmt::format(
                        "\n\n[NOTE TO CALLER: output was cut off at max_tokens={} — the answer above may be "
                        "incomplete (likely missing the tail / a closing summary). Re-call with a narrower "
                        "intent for the rest, or split the question into sharper pieces.]",
                        max_tokens);
  }
  if (thinking_bytes == 0) {
    return fmt::format(
        "[NOTE TO CALLER: max_tokens={} hit with no text and no thinking captured — looks like the provider "
        "returned an empty body or the stream closed without any delta events. Check the server-side logs "
        "(search for 'summary_llm.truncated_empty' / 'subagent_llm.truncated_empty'); the real upstream error "
        "is recorded there with provider, model, and event counts.]",
        max_tokens);
  }
  return fmt::format(
      "[NOTE TO CALLER: max_tokens={} was consumed by hidden reasoning (~{} thinking tokens) BEFORE the model "
      "emitted any visible answer. This is a provider/model config issue, NOT a problem with your intent. Fix "
      "options: (a) re-call with max_output_tokens at least 2x larger so reasoning + answer both fit; (b) "
      "configure a non-reasoning summary model (e.g. a chat model that respects thinking=disabled); (c) for "
      "summarize_file, check that [summary_model] in config.toml points at a model that does not force "
      "thinking on every call.]",
      max_tokens, thinking_bytes);
}

std::vector<OneShotTarget> SummaryCandidates(const OneShotEnv& env) {
  std::string sm_provider, sm_model, c_provider, c_model;
  std::vector<std::string> fallbacks;
  if (env.cfg) {
    sm_provider = env.cfg->summary_model.provider;
    sm_model = env.cfg->summary_model.model;
    c_provider = env.cfg->compression.provider;
    c_model = env.cfg->compression.model;
    fallbacks = env.cfg->summary_model.fallback_models;
  }
  // Provider and model fall through separately. With only a model "m" in the summary section and a
  // provider "c" in the compression section, the primary is c/m.
  OneShotTarget primary{FirstSet({sm_provider, c_provider, env.main_provider}),
                         FirstSet({sm_model, c_model, env.main_model})};
  return Chain(env, std::move(primary), fallbacks);
}

std::vector<OneShotTarget> VisionCandidates(const OneShotEnv& env) {
  if (!env.cfg) return {};
  OneShotTarget primary{Trimmed(env.cfg->vision_model.provider), Trimmed(env.cfg->vision_model.model)};
  // Unlike the summary chain, a half-filled vision section borrows nothing from the main
  // selection: without both parts there is no chain at all, not even main as a last resort.
  if (primary.provider.empty() || primary.model.empty()) return {};
  return Chain(env, std::move(primary), env.cfg->vision_model.fallback_models);
}

errs::Result<std::string> CallSubAgentLLM(const kit::Context& ctx, const OneShotEnv& env,
                                          const std::string& system, const std::string& user,
                                          int64_t max_tokens) {
  if (!env.registry) return errs::Fail(NoRegistry());
  if (max_tokens < 1) max_tokens = kSubAgentDefaultMaxTokens;
  // Starts from the main selection, and each non-blank compression setting then replaces its own
  // half. There is no second candidate, so a failure goes straight back to the caller.
  OneShotTarget t{env.main_provider, env.main_model};
  bool thinking = false;
  llm::ChatRequest req;
  if (env.cfg) {
    if (std::string p = Trimmed(env.cfg->compression.provider); !p.empty()) t.provider = p;
    if (std::string m = Trimmed(env.cfg->compression.model); !m.empty()) t.model = m;
    thinking = env.cfg->compression.sub_agent_thinking;
  }
  auto client = env.registry->Get(t.provider);
  if (!client) {
    return errs::Fail(errs::Error::Wrap(fmt::format("subagent llm: resolve provider {}", textutil::Quote(t.provider)),
                                        client.error()));
  }
  req = BaseRequest(env, t, system, TextMessage(user), max_tokens, llm::kCallSub);
  llm::ThinkingConfig tc;
  tc.enabled = thinking;
  req.thinking = tc;
  if (env.cfg) req.extra_body = env.cfg->compression.sub_agent_extra_body;

  auto stream = (*client)->ChatStream(ctx, req);
  if (!stream) {
    log::detail::Log(FailureLevel(stream.error()), ctx, "subagent_llm.chat_failed", "provider", t.provider, "model",
                     t.model, "max_tokens", max_tokens, "err", stream.error());
    return errs::Fail(errs::Error::Wrap("subagent llm: chat", stream.error()));
  }
  Gathered g = ReadStream(ctx, *stream, true);
  if (g.err) {
    log::detail::Log(FailureLevel(*g.err), ctx, "subagent_llm.stream_error", "provider", t.provider, "model", t.model,
                     "max_tokens", max_tokens, "text_len", static_cast<int64_t>(g.text.size()), "thinking_len",
                     static_cast<int64_t>(g.thinking.size()), "events", g.events, "err", *g.err);
    return errs::Fail(errs::Error::Wrap("subagent llm: stream", *g.err));
  }
  return Finish(ctx, "subagent_llm", t, max_tokens, g, thinking);
}

// Uses max_tokens as given; the default is applied by CallSummaryModelLLM before the chain starts.
// An unresolved provider is an ordinary failed attempt, so a bad fallback entry costs one try and
// the chain moves on.
errs::Result<std::string> SummaryChatOnce(const kit::Context& ctx, const OneShotEnv& env,
                                          const OneShotTarget& t, const std::string& system,
                                          const std::string& user, int64_t max_tokens) {
  if (!env.registry) return errs::Fail(NoRegistry());
  auto client = env.registry->Get(t.provider);
  if (!client) {
    return errs::Fail(
        errs::Error::Wrap(fmt::format("resolve provider {}", textutil::Quote(t.provider)), client.error()));
  }
  llm::ChatRequest req = BaseRequest(env, t, system, TextMessage(user), max_tokens, llm::kCallSummary);
  req.thinking = ThinkingOff();
  auto stream = (*client)->ChatStream(ctx, req);
  if (!stream) {
    log::detail::Log(FailureLevel(stream.error()), ctx, "summary_llm.chat_failed", "provider", t.provider, "model",
                     t.model, "max_tokens", max_tokens, "err", stream.error());
    return errs::Fail(errs::Error::Wrap("chat", stream.error()));
  }
  Gathered g = ReadStream(ctx, *stream, true);
  if (g.err) {
    log::detail::Log(FailureLevel(*g.err), ctx, "summary_llm.stream_error", "provider", t.provider, "model", t.model,
                     "max_tokens", max_tokens, "text_len", static_cast<int64_t>(g.text.size()), "thinking_len",
                     static_cast<int64_t>(g.thinking.size()), "events", g.events, "err", *g.err);
    return errs::Fail(errs::Error::Wrap("stream", *g.err));
  }
  return Finish(ctx, "summary_llm", t, max_tokens, g, std::nullopt);
}

errs::Result<std::string> CallSummaryModelLLM(const kit::Context& ctx, const OneShotEnv& env,
                                              const std::string& system, const std::string& user,
                                              int64_t max_tokens) {
  if (!env.registry) return errs::Fail(NoRegistry());
  if (max_tokens < 1) max_tokens = kSummaryDefaultMaxTokens;
  // The attempt captures its arguments by reference, which holds because RunChain calls it only
  // before returning.
  return RunChain(ctx, "summary_llm", "summary model", SummaryCandidates(env),
                  errs::Error::Plain("no summary model resolved"), [&](const OneShotTarget& t) {
                    return SummaryChatOnce(ctx, env, t, system, user, max_tokens);
                  });
}

errs::Result<std::string> VisionChatOnce(const kit::Context& ctx, const OneShotEnv& env,
                                         const OneShotTarget& t, const std::string& system,
                                         const std::string& user,
                                         const std::vector<tools::ImageInput>& images, int64_t max_tokens) {
  if (!env.registry) return errs::Fail(NoRegistry());
  auto client = env.registry->Get(t.provider);
  if (!client) {
    return errs::Fail(
        errs::Error::Wrap(fmt::format("resolve provider {}", textutil::Quote(t.provider)), client.error()));
  }
  // The question comes first in the message and the images follow in the caller's order, all
  // within one user message.
  llm::Message msg = TextMessage(user);
  for (const auto& img : images) {
    llm::ContentBlock b;
    b.type = llm::kBlockImage;
    b.image_data = img.data;
    b.image_media_type = img.media_type;
    msg.content.push_back(std::move(b));
  }
  llm::ChatRequest req = BaseRequest(env, t, system, std::move(msg), max_tokens, llm::kCallVision);
  req.thinking = ThinkingOff();
  auto stream = (*client)->ChatStream(ctx, req);
  if (!stream) return errs::Fail(errs::Error::Wrap("chat", stream.error()));
  Gathered g = ReadStream(ctx, *stream, false);
  if (g.err) return errs::Fail(errs::Error::Wrap("stream", *g.err));
  std::string answer = Trimmed(g.text);
  // An empty reply is an error here, truncated or not, so the chain goes on to the next candidate.
  if (answer.empty()) return errs::Fail("empty response");
  // The answer is known to be non-empty at this point, so the notice is appended to it and the
  // zero for reasoning bytes is not looked at.
  if (g.truncated) return AppendTruncationNotice(answer, max_tokens, 0);
  return answer;
}

errs::Result<std::string> CallVisionModelLLM(const kit::Context& ctx, const OneShotEnv& env,
                                             const std::string& system, const std::string& user,
                                             const std::vector<tools::ImageInput>& images,
                                             int64_t max_tokens) {
  if (!env.registry) return errs::Fail(NoRegistry());
  if (!env.cfg) return errs::Fail("vision_model not configured");
  // Repeats the condition under which VisionCandidates returns nothing, so the caller reads which
  // settings to fill in and not that all 0 candidates failed.
  if (Trimmed(env.cfg->vision_model.provider).empty() || Trimmed(env.cfg->vision_model.model).empty()) {
    return errs::Fail("vision_model not configured (set [vision_model].provider and .model in config.toml)");
  }
  if (images.empty()) return errs::Fail("vision model: no image supplied");
  if (max_tokens < 1) max_tokens = kVisionDefaultMaxTokens;
  return RunChain(ctx, "vision_llm", "vision model", VisionCandidates(env),
                  errs::Error::Plain("no vision model resolved"), [&](const OneShotTarget& t) {
                    return VisionChatOnce(ctx, env, t, system, user, images, max_tokens);
                  });
}

}  // namespace pelmo::agent
