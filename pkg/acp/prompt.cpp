// session/prompt: one user message, one agent turn, its events streamed to
// the client as session updates, answered with the turn's stop reason.
#include "pkg/acp/prompt.h"
#include "pkg/acp/wire.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/acp/core.h"
#include "pkg/agent/agent.h"
#include "pkg/agent/event.h"
#include "pkg/jsonkit/reader.h"
#include "pkg/log/log.h"
#include "pkg/textutil/base64.h"
#include "pkg/textutil/quote.h"

namespace pelmo::acp {

using json = nlohmann::json;
using jsonkit::StringMember;

namespace {

// std::tolower is undefined for negative values other than EOF, so each byte is taken as unsigned
// char; a plain char above 127 may be negative.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

// Type and data are checked and decoded before any file exists, so a refused block leaves nothing
// on disk.
errs::Result<std::string> SaveImageBlock(const std::string& mime_type, const std::string& data) {
  if (data.empty()) return errs::Fail("image block has empty data");
  static const std::map<std::string, std::string, std::less<>> exts = {
      {"image/png", ".png"}, {"image/jpeg", ".jpg"}, {"image/gif", ".gif"}, {"image/webp", ".webp"}};
  // The type is lower-cased first, so "IMAGE/PNG" finds ".png"; otherwise the match is exact, and
  // a type with parameters behind it is refused.
  auto ext = exts.find(Lower(mime_type));
  if (ext == exts.end()) {
    return errs::Fail(
        fmt::format("unsupported image mime {} (allowed: png, jpeg, gif, webp)", textutil::Quote(mime_type)));
  }
  auto bytes = textutil::DecodeBase64(data);
  if (!bytes) return errs::Fail(errs::Error::Wrap("decode base64", bytes.error()));

  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  // mkstemps overwrites the six X in place, which turns tmpl into the real path. It must be told
  // the length of the suffix behind them: 4 for ".png", 5 for ".webp".
  std::string tmpl = (dir / ("pelmo-img-XXXXXX" + ext->second)).string();
  // mkstemps creates the file 0600: the user's images stay the user's.
  int fd = ::mkstemps(tmpl.data(), static_cast<int>(ext->second.size()));
  if (fd < 0) return errs::Fail(fmt::format("create temp file: {}", std::strerror(errno)));
  size_t off = 0;
  // write may take less than it is offered: of 10000 bytes it may take 4096, then off is 4096 and
  // the next round offers 5904. An interrupted call is repeated with off unchanged.
  while (off < bytes->size()) {
    ssize_t n = ::write(fd, bytes->data() + off, bytes->size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close and unlink may overwrite errno, so it is kept first. A write that returns 0 need not
      // set it; EIO stands in when it is 0.
      int e = errno;
      ::close(fd);
      ::unlink(tmpl.c_str());
      return errs::Fail(fmt::format("write temp file: {}", std::strerror(e != 0 ? e : EIO)));
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return tmpl;
}

// Blocks are handled in order, so a path lands where its image stood: text "look", an image saved
// as P, then text "now" give "look [P]now". Anything but an array gives empty input.
PromptInput ExtractPromptInput(const kit::Context& ctx, const json& blocks) {
  PromptInput in;
  if (!blocks.is_array()) return in;
  for (const auto& b : blocks) {
    std::string type = StringMember(b, "type");
    if (type == "text") {
      in.text += StringMember(b, "text");
    } else if (type == "image") {
      std::string mime = StringMember(b, "mimeType");
      std::string data = StringMember(b, "data");
      auto path = SaveImageBlock(mime, data);
      if (path) {
        in.text += fmt::format(" [{}]", *path);
        in.image_paths.push_back(*path);
      } else {
        // One bad image does not fail the prompt: the reason takes the place of the path in the
        // text, image_paths leaves the image out, and the next blocks are still read.
        log::Warn(ctx, "acp.image_save_failed", "mime", mime, "data_bytes", static_cast<int64_t>(data.size()), "err",
                  path.error().Text());
        in.text += fmt::format(" [image: {}]", path.error().Text());
      }
    } else if (type == "resource_link") {
      // Every client may send links; the model gets the address to read.
      std::string uri = StringMember(b, "uri");
      if (!uri.empty()) in.text += fmt::format(" [{}]", uri);
    }
  }
  return in;
}

// ---- The stream of one turn ----

TurnStreamer::TurnStreamer(Core& core, std::string session_id, std::shared_ptr<agent::Agent> a,
                           std::chrono::milliseconds flush_interval, std::shared_ptr<Session> session)
    : core_(core),
      session_id_(std::move(session_id)),
      agent_(std::move(a)),
      flush_interval_(flush_interval),
      session_(std::move(session)) {
  // Calls noted in an earlier turn but not waited for would otherwise stay in the session's map.
  if (session_) session_->ForgetToolAnnouncements();
  if (session_) session_->BeginTurnNotices();
}

// Covers a streamer destroyed before Run finished. Without it the session would go on queueing
// notices with no turn left to send them; after a full Run it finds nothing to send.
TurnStreamer::~TurnStreamer() { SendHeldNotices(true); }

void TurnStreamer::SendHeldNotices(bool end) {
  if (!session_) return;
  for (const auto& text : session_->TakeTurnNotices(end)) core_.PushErrorNotice(session_id_, text);
}

void TurnStreamer::FlushText() {
  if (text_.empty()) return;
  core_.SendUpdate(session_id_, wire::TextChunk(wire::kAgentMessageChunk, text_));
  text_.clear();
}

// The sub-agent tag goes before the first chunk of a run only: two flushes under tag T send T plus
// the first part, then the second part alone.
void TurnStreamer::FlushThinking() {
  if (thinking_.empty()) return;
  std::string prefix;
  if (!last_tag_.empty() && !tag_sent_) {
    prefix = last_tag_;
    tag_sent_ = true;
  }
  core_.SendUpdate(session_id_, wire::TextChunk(wire::kAgentThoughtChunk, prefix + thinking_));
  thinking_.clear();
}

// An armed deadline is kept, so a steady stream cannot put off the flush: with a 50 ms interval
// and pieces at 0 and 40 ms, it is still due at 50.
void TurnStreamer::ArmTimer() {
  if (!timer_) timer_ = kit::Clock::now() + flush_interval_;
}

// Reached from the turn-done event and again from the end of Run. The first call fixes
// stop_reason_ from finish_ and sends the update; the second does nothing.
void TurnStreamer::SendClosingUsage() {
  if (usage_sent_) return;
  usage_sent_ = true;
  stop_reason_ = ProtocolStopReason(finish_);
  core_.SendUpdate(session_id_, wire::UsageUpdate(last_input_tokens_, agent_->ContextWindow(), stop_reason_));
}

// At most one of the two buffers holds data between events: each kind flushes the other before it
// adds its own, which keeps the client's order equal to the agent's.
void TurnStreamer::Handle(const agent::Event& ev) {
  const bool show_tools = agent_->ShowTools();
  switch (ev.type) {
    case agent::EventType::kAssistantText:
    case agent::EventType::kNotice:
      thinking_run_ = false;
      FlushThinking();
      text_ += ev.type == agent::EventType::kNotice ? agent::NoticeText(ev.notice) : ev.text;
      ArmTimer();
      // The buffer goes out whole, not cut at the limit: 250 bytes held plus a piece of 20 are
      // sent as one chunk of 270.
      if (text_.size() >= kFlushBytes) {
        FlushText();
        timer_.reset();
      }
      break;
    case agent::EventType::kThinking: {
      // Hidden thinking leaves before it touches any state, so it neither flushes the answer text
      // nor starts a thinking run.
      if (!agent_->ShowThink()) break;
      FlushText();
      std::string tag = SubAgentThinkTag(ev.nest_level, ev.sub_agent_kind);
      // Must come before last_tag_ changes: FlushThinking labels the held text with last_tag_, and
      // it belongs to the previous speaker.
      if (thinking_run_ && tag != last_tag_ && !thinking_.empty()) FlushThinking();
      if (!thinking_run_ || tag != last_tag_) tag_sent_ = false;
      thinking_run_ = true;
      last_tag_ = tag;
      thinking_ += ev.text;
      ArmTimer();
      if (thinking_.size() >= kFlushBytes) {
        FlushThinking();
        timer_.reset();
      }
      break;
    }
    case agent::EventType::kToolStart:
      thinking_run_ = false;
      FlushText();
      FlushThinking();
      {
        // The agent's own calls pass the permission gate next; sub-agents'
        // calls are not gated and already run.
        const bool gated = session_ && ev.nest_level <= 0;
        if (show_tools) {
          core_.SendUpdate(session_id_,
                           ToolCallUpdate(ev.tool_id, DecorateToolTitle(ev.tool_name, ev.nest_level, ev.sub_agent_kind),
                                          ToolKindIn(core_, session_id_, ev.tool_name), ev.tool_args,
                                          gated ? "pending" : "in_progress"));
        }
        // Noted after the update is sent, so whoever waits for the note finds the call already
        // with the client. A hidden call is noted too, as false, or the waiter would sit out its
        // whole limit.
        if (gated) session_->NoteToolAnnounced(ev.tool_id, show_tools);
      }
      timer_.reset();
      break;
    case agent::EventType::kToolResult:
      thinking_run_ = false;
      FlushText();
      FlushThinking();
      if (show_tools) {
        core_.SendUpdate(session_id_,
                         ToolResultUpdate(ev.tool_id, DecorateToolTitle(ev.tool_name, ev.nest_level, ev.sub_agent_kind),
                                          ToolKindIn(core_, session_id_, ev.tool_name), ev.tool_args,
                                          ev.tool_error, ev.tool_text));
        core_.MaybePlanUpdate(session_id_, ev);
      }
      timer_.reset();
      break;
    case agent::EventType::kUsage:
      // A report without a positive input count is skipped entirely; the last good count stays for
      // the closing update.
      if (!ev.usage || ev.usage->input_tokens <= 0) break;
      thinking_run_ = false;
      FlushText();
      FlushThinking();
      last_input_tokens_ = ev.usage->input_tokens;
      core_.SendUpdate(session_id_, wire::UsageUpdate(last_input_tokens_, agent_->ContextWindow()));
      timer_.reset();
      break;
    case agent::EventType::kError:
      thinking_run_ = false;
      FlushText();
      FlushThinking();
      core_.PushErrorNotice(session_id_, ev.err ? ev.err->Text() : std::string("turn failed"));
      // Once the closing usage went out the turn's reason is fixed; a late
      // error is shown but does not contradict it.
      if (!usage_sent_) finish_ = "error";
      timer_.reset();
      break;
    case agent::EventType::kTurnDone: {
      thinking_run_ = false;
      FlushText();
      FlushThinking();
      // An empty name keeps what finish_ held, "end_turn" unless something set it earlier.
      std::string_view name = agent::FinishReasonName(ev.finish_reason);
      // An error seen earlier in the turn is its reason, whatever the last
      // reply said.
      if (!name.empty() && finish_ != "error") finish_ = std::string(name);
      // The turn saved before it ended: a failed save is told after the
      // answer and before the turn's closing update.
      SendHeldNotices(false);
      SendClosingUsage();
      timer_.reset();
      break;
    }
    default:
      break;
  }
}

std::string TurnStreamer::Run(kit::Channel<agent::Event>& ch) {
  for (;;) {
    kit::RecvResult<agent::Event> r;
    if (timer_) {
      auto left = *timer_ - kit::Clock::now();
      // An overdue deadline counts as a time-out without looking at the channel, so a queue that
      // is always full cannot starve the flush.
      if (left <= kit::Clock::duration::zero()) {
        r = kit::RecvResult<agent::Event>::NoValue(kit::RecvStatus::kTimeout);
      } else {
        r = ch.RecvFor(left);
      }
    } else {
      // With nothing buffered there is no deadline, and this wait ignores cancellation: a
      // cancelled turn ends here once its channel is closed.
      r = ch.Recv(kit::Context::Background());
    }
    if (r.status == kit::RecvStatus::kTimeout) {
      FlushText();
      FlushThinking();
      timer_.reset();
      continue;
    }
    if (!r.ok()) break;  // closed: the turn is over
    Handle(*r.value);
  }
  // A channel closed without a turn-done event still gets its buffered text, held notices and
  // closing usage here, in that order.
  FlushText();
  FlushThinking();
  SendHeldNotices(true);
  SendClosingUsage();
  return stop_reason_;
}

// ---- The handler ----

void InstallPromptMethods(Core& core) {
  core.Handle("session/prompt", [&core](const kit::Context& ctx, const json& params,
                                        json& result) -> std::optional<jsonrpc::HandlerError> {
    if (!params.is_object() || !params.contains("sessionId") || !params["sessionId"].is_string()) {
      return jsonrpc::HandlerError{
          jsonrpc::RpcError{jsonrpc::kInvalidParams, "session/prompt: sessionId (string) is required", ""}, false};
    }
    std::string id = params["sessionId"].get<std::string>();
    auto s = core.FindSession(id);
    if (!s || s->Closed()) return UnknownSessionError(id);

    // A missing prompt counts as an empty array; the request then goes on with empty text.
    PromptInput in = ExtractPromptInput(ctx, params.value("prompt", json::array()));
    if (!in.image_paths.empty()) {
      log::Info(ctx, "acp.prompt_images_saved", "session_id", id, "count", static_cast<int64_t>(in.image_paths.size()));
    }

    // A prompt sent at once after session/new or session/load still gets the
    // session's start-up updates first.
    if (core.after_new_session) s->RunStartupOnce([&] { core.after_new_session(s); });

    // Runs before the turn lock is taken here. No value means the text is no command and goes to
    // the agent; an error or a result ends the request without a turn.
    if (core.slash) {
      auto handled = core.slash(ctx, s, in.text);
      if (handled) {
        if (!*handled) return InternalError(handled->error());
        result = std::move(**handled);
        return std::nullopt;
      }
    }

    // A second prompt for the session waits here for the first to end.
    std::unique_lock turn(s->turn_mu());
    // The session may have been closed during the wait for the lock, so the earlier check no
    // longer counts.
    if (s->Closed()) return UnknownSessionError(id);
    Runtime rt = s->RuntimeSnapshot();
    if (!rt.agent) return UnknownSessionError(id);

    auto cause = std::make_shared<agent::StopCauseCell>();
    auto [tctx, cancel] = kit::WithCancel(agent::WithStopCause(ctx, cause));
    s->SetPromptCancel(cancel, cause);
    // Declared after the turn lock, so it is destroyed before the lock is released. In the other
    // order the next prompt could register its cancel function and have it cleared by this one.
    struct Cleanup {
      kit::CancelFunc cancel;
      Session& s;
      ~Cleanup() {
        cancel();
        s.ClearPromptCancel();
      }
    } cleanup{cancel, *s};

    auto ch = rt.agent->Run(tctx, agent::Input{in.text});
    if (!ch) return InternalError(ch.error());
    TurnStreamer streamer(core, id, rt.agent, core.options().flush_interval, s);
    std::string reason = streamer.Run(**ch);
    // stopReason is the protocol's word, fixed when the closing usage went out; finishReason is
    // the agent's own word, from which it was derived.
    result = {{"stopReason", reason}, {"_meta", {{kMetaKey, {{"finishReason", streamer.finish_reason()}}}}}};
    return std::nullopt;
  });
}

}  // namespace pelmo::acp
