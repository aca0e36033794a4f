// A leader run: rounds of planning, plan application to the task tree, and
// the workers that carry out the tasks (the contract is in leader.h).
#include "pkg/agent/leader.h"

#include <openssl/rand.h>

#include <filesystem>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/agent/agent.h"
#include "pkg/agent/leader_plan.h"
#include "pkg/agent/leader_text.h"
#include "pkg/kit/taskgroup.h"
#include "pkg/log/log.h"
#include "pkg/platform/atomic_file.h"
#include "pkg/platform/env.h"
#include "pkg/textutil/ascii.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"
#include "pkg/workloom/workloom.h"

namespace pelmo::agent {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kLeaderMaxTokens = 8000;
constexpr size_t kReplyTailBytes = 1000;
// The end of a task is written under a context of its own: a cancelled run
// must still close the task it started, and a stalled service must not hold
// the run's ending up for long.
constexpr std::chrono::seconds kEndWriteLimit{15};
// How much of a failure's first line a transcript shows.
constexpr size_t kFailureReasonChars = 300;

// The deliverable a worker wrote: a regular file read without following a
// link and without blocking on a FIFO, at most limit + 1 bytes (one more
// tells that it was longer). Empty when there is none or it cannot be read.
platform::BoundedFile ReadDeliverable(const std::string& path, size_t limit) {
  platform::ReadLimits limits;
  limits.max_bytes = static_cast<int64_t>(limit) + 1;
  limits.keep_prefix = true;
  limits.follow_links = false;
  auto read = platform::RealEnv().ReadBounded(path, limits);
  if (!read || !*read) return {};
  return std::move(**read);
}

// What the transcript says of a failed task: the first line of its
// summary, without the "FAILED:" the worker was asked to begin it with.
std::string FailureReason(std::string_view summary) {
  std::string_view s = textutil::TrimSpace(summary);
  s = s.substr(0, s.find('\n'));
  if (s.starts_with("FAILED:")) s.remove_prefix(7);
  std::string reason = ClipLine(s, kFailureReasonChars);
  return reason.empty() ? std::string("the worker reported a failure") : reason;
}

std::string NewRunID() {
  unsigned char b[4] = {};
  if (RAND_bytes(b, sizeof b) != 1) {
    // The id only names a folder; a clock-made one is as good when the
    // random source fails.
    const auto ns = std::chrono::steady_clock::now().time_since_epoch().count();
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(ns >> (8 * i));
  }
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3]);
}

std::string ExtraOf(const workloom::Task& t, const char* key) {
  auto it = t.extra.find(key);
  return it == t.extra.end() ? std::string() : it->second;
}

std::vector<std::string> SplitCommas(std::string_view list) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    const size_t comma = list.find(',', at);
    std::string item(textutil::TrimSpace(list.substr(at, comma == std::string_view::npos ? comma : comma - at)));
    if (!item.empty()) out.push_back(std::move(item));
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return out;
}

std::optional<int64_t> ParseID(std::string_view s) {
  if (s.starts_with("#")) s.remove_prefix(1);
  auto [id, ok] = ResolveRef(s, {});
  if (!ok || s.starts_with("#")) return std::nullopt;
  return id;
}

}  // namespace

std::string_view LeaderEventTypeName(LeaderEventType t) {
  switch (t) {
    case LeaderEventType::kRoundWait:
      return "round_wait";
    case LeaderEventType::kLeaderPlan:
      return "leader_plan";
    case LeaderEventType::kTaskStart:
      return "task_start";
    case LeaderEventType::kTaskDone:
      return "task_done";
    case LeaderEventType::kTaskFailed:
      return "task_failed";
    case LeaderEventType::kFinal:
      return "final";
    case LeaderEventType::kError:
      return "error";
  }
  return "";
}

std::string ResolveDependsList(std::string_view list, const AnchorTable& anchors) {
  std::vector<std::string> items = SplitCommas(list);
  std::string out;
  for (auto& item : items) {
    if (item.starts_with("#")) {
      if (auto it = anchors.find(item); it != anchors.end()) item = std::to_string(it->second);
    }
    if (!out.empty()) out += ",";
    out += item;
  }
  return out;
}

errs::Result<std::vector<std::string>> ApplyMutations(const kit::Context& ctx, workloom::TaskTree& tree,
                                                     int64_t root_id, const Plan& plan, AnchorTable& anchors) {
  // Entries left undone because a status word is not one the tree knows: the
  // leader is told next round, and the rest of the plan goes on.
  std::vector<std::string> refused;
  auto unknown_status = [](std::string_view word) {
    return fmt::format("unknown status {} (one of {})", textutil::Quote(word), workloom::StatusWords());
  };
  for (const auto& a : plan.adds) {
    std::string anchor = a.anchor;
    if (!anchor.empty() && !anchor.starts_with("#")) {
      log::Warn(ctx, "leader.add.bad_anchor", "anchor", anchor, "name", a.name, "hint",
                "anchors must start with # — ignoring this anchor");
      anchor.clear();
    }
    int64_t parent = root_id;
    const std::string p = textutil::ToLowerASCII(textutil::TrimSpace(a.parent_ref));
    if (!p.empty() && p != "0" && p != "root") {
      if (auto [id, ok] = ResolveRef(a.parent_ref, anchors); ok) parent = id;
    }
    workloom::Extra extra;
    if (!a.purpose.empty()) extra["purpose"] = a.purpose;
    if (!a.deliverable.empty()) extra["deliverable"] = a.deliverable;
    if (!a.depends_on.empty()) extra["depends_on"] = ResolveDependsList(a.depends_on, anchors);
    if (!a.context.empty()) extra["leader_context"] = a.context;
    std::string status = a.status;
    if (!status.empty() && !workloom::ParseStatus(status)) {
      refused.push_back(fmt::format("<add id={} status={}>: {}; the task was created as {}", textutil::Quote(a.anchor),
                                    textutil::Quote(status), unknown_status(status), workloom::kStatusTodo));
      status.clear();
    }
    auto t = tree.Create(ctx, a.name, parent, a.description, status, extra);
    if (!t) return errs::Fail(errs::Error::Wrap(fmt::format("create task {}", textutil::Quote(a.name)), t.error()));
    log::Info(ctx, "leader.task.created", "id", t->id, "name", a.name, "anchor", anchor);
    if (!anchor.empty()) anchors[anchor] = t->id;
  }
  for (const auto& u : plan.updates) {
    auto [id, ok] = ResolveRef(u.ref, anchors);
    if (!ok) {
      log::Warn(ctx, "leader.update.unresolved", "ref", u.ref);
      continue;
    }
    workloom::Extra extra;
    if (!u.purpose.empty()) extra["purpose"] = u.purpose;
    if (!u.deliverable.empty()) extra["deliverable"] = u.deliverable;
    if (!u.context.empty()) extra["leader_context"] = u.context;
    auto t = tree.Update(ctx, id, u.name, u.description, "", "", extra);
    if (!t) return errs::Fail(errs::Error::Wrap(fmt::format("update task {}", id), t.error()));
  }
  struct StatusKind {
    const std::vector<IdReasonAction>& list;
    const char* status;
    const char* what;
    const char* default_note;
  };
  for (const StatusKind& k : {StatusKind{plan.cancels, workloom::kStatusCancelled, "cancel", "leader cancelled"},
                              StatusKind{plan.skips, workloom::kStatusSkipped, "skip", "leader skipped"}}) {
    for (const auto& c : k.list) {
      auto [id, ok] = ResolveRef(c.ref, anchors);
      if (!ok) {
        log::Warn(ctx, fmt::format("leader.{}.unresolved", k.what), "ref", c.ref);
        continue;
      }
      if (id == root_id) {
        log::Warn(ctx, fmt::format("leader.{}.root_blocked", k.what), "ref", c.ref, "hint",
                  fmt::format("root task cannot be {} — ignoring", k.status));
        continue;
      }
      auto s = tree.SetStatus(ctx, id, k.status, c.reason.empty() ? std::string(k.default_note) : c.reason);
      if (!s) return errs::Fail(errs::Error::Wrap(fmt::format("{} task {}", k.what, id), s.error()));
    }
  }
  for (const auto& m : plan.marks) {
    auto [id, ok] = ResolveRef(m.ref, anchors);
    if (!ok) {
      log::Warn(ctx, "leader.mark.unresolved", "ref", m.ref);
      continue;
    }
    if (id == root_id) {
      log::Warn(ctx, "leader.mark.root_blocked", "ref", m.ref, "status", m.status, "hint",
                "root task cannot be re-statused — ignoring");
      continue;
    }
    if (m.status.empty()) continue;
    if (!workloom::ParseStatus(m.status)) {
      refused.push_back(fmt::format("<mark id={} status={}>: {}; task {} keeps its status", textutil::Quote(m.ref),
                                    textutil::Quote(m.status), unknown_status(m.status), id));
      continue;
    }
    auto s = tree.SetStatus(ctx, id, m.status, m.note);
    if (!s) return errs::Fail(errs::Error::Wrap(fmt::format("mark task {} {}", id, m.status), s.error()));
  }
  for (const auto& r : refused) log::Warn(ctx, "leader.plan.refused", "entry", r);
  return refused;
}

// One run. Lives on the run's task; the background workers hold it through
// a shared pointer, and the run waits for them before it ends.
class LeaderRun : public std::enable_shared_from_this<LeaderRun> {
 public:
  LeaderRun(Agent& host, LeaderOpts opts, LeaderEvents out, kit::Context ctx)
      : host_(host),
        opts_(std::move(opts)),
        out_(std::move(out)),
        ctx_(std::move(ctx)),
        completions_(kit::MakeChannel<int64_t>(kLeaderQueueCapacity)),
        workers_(ctx_, kit::TaskGroupOptions{.limit = 0, .name = "leader workers", .starter = {}}) {}

  void Run() {
    Loop();
    // Every ending waits for the background workers before the channel
    // closes: the consumer sees the close only when none is left.
    workers_.Wait();
    out_->Close();
  }

  // Runs one task with a worker and writes its outcome to the tree. An
  // error means the task did not end done: the tree could not be read or
  // written, or the task failed (its reason, as recorded in the tree).
  errs::Status RunTask(const kit::Context& ctx, int64_t task_id);

 private:
  void Loop();
  void Send(LeaderEventType type, int64_t round, std::string message = {}, int64_t task_id = 0,
            std::optional<errs::Error> err = std::nullopt) {
    LeaderEvent ev{type, round, std::move(message), task_id, std::move(err)};
    // Blocking while the run lives; once it is cancelled a consumer that has
    // stopped reading must not hold it up, so what does not fit is dropped.
    if (!ctx_.Done()) {
      if (out_->Send(ctx_, ev)) return;
    }
    out_->TrySend(std::move(ev));
  }
  void SendError(int64_t round, errs::Error err) { Send(LeaderEventType::kError, round, "", 0, std::move(err)); }
  std::vector<ChangeRecord> ComputeChanges(const std::vector<workloom::Task>& tasks);
  errs::Result<std::string> CallLeaderLLM(const std::string& user_message);
  // Waits for the next round; the context's error when it ended first.
  errs::Status WaitForNextRound(const std::vector<WakeupSpec>& wakeups, bool launched_background);
  // A worker's turn on prompt: (collected reply, exit code, error).
  std::tuple<std::string, int, std::optional<errs::Error>> SpawnWorker(const kit::Context& ctx, int64_t task_id,
                                                                       const std::string& prompt);

  Agent& host_;
  LeaderOpts opts_;
  LeaderEvents out_;
  kit::Context ctx_;
  std::string run_id_;
  std::string artifacts_;
  AnchorTable anchors_;
  std::map<int64_t, workloom::TaskStatus> prev_status_;
  std::vector<std::string> refused_;  // plan entries of the last round left undone
  std::shared_ptr<kit::Channel<int64_t>> completions_;
  kit::TaskGroup workers_;
};

void LeaderRun::Loop() {
  run_id_ = NewRunID();
  // In the project's own state folder, the one the session resolved: a
  // .pelmo made in a subfolder would become that folder's project.
  artifacts_ = (fs::path(host_.ProjectDir()) / "leader_artifacts" / run_id_).string();
  // Every level made gets exactly its mode: under umask 000 a world-writable
  // .pelmo would let another account plant the project's configuration.
  if (auto made = platform::EnsureDir(artifacts_, 0755); !made) {
    SendError(0, errs::Error::Wrap("create artifacts dir", made.error()));
    return;
  }
  log::Info(ctx_, "leader.start", "root_id", opts_.root_task_id, "run_id", run_id_, "artifacts", artifacts_);
  Send(LeaderEventType::kRoundWait, 0,
       fmt::format("[leader] run_id={}  root={}  artifacts={}", run_id_, opts_.root_task_id, artifacts_));

  for (int64_t round = 1; opts_.max_rounds == 0 || round <= opts_.max_rounds; ++round) {
    if (auto err = ctx_.Err()) return SendError(round, *err);
    auto tasks = opts_.workloom->Query(ctx_, {.node = opts_.root_task_id});
    if (!tasks) return SendError(round, errs::Error::Wrap("query workloom", tasks.error()));
    std::vector<ChangeRecord> changes = ComputeChanges(*tasks);
    prev_status_.clear();
    for (const auto& t : *tasks) prev_status_[t.id] = t.status;
    const std::string user =
        BuildLeaderUserMessage(opts_.user_goal, *tasks, opts_.root_task_id, round, changes, refused_);
    Send(LeaderEventType::kRoundWait, round,
         fmt::format("[leader] round {} — calling LLM (state: {} tasks)", round, tasks->size()));
    auto reply = CallLeaderLLM(user);
    if (!reply) return SendError(round, errs::Error::Wrap("leader LLM", reply.error()));
    Send(LeaderEventType::kLeaderPlan, round, *reply);
    auto plan = ParsePlan(*reply);
    if (!plan) {
      return SendError(round, errs::Error::Plain(fmt::format(
                                  "parse <plan>: {} (see message above for what Leader actually said)",
                                  plan.error().Text())));
    }
    if (!plan->done.empty()) return Send(LeaderEventType::kFinal, round, plan->done);
    auto applied = ApplyMutations(ctx_, *opts_.workloom, opts_.root_task_id, *plan, anchors_);
    if (!applied) return SendError(round, errs::Error::Wrap("apply mutations", applied.error()));
    refused_ = std::move(*applied);
    auto [sync_ids, bg_ids] = SplitRuns(plan->runs, anchors_);
    for (int64_t id : sync_ids) {
      Send(LeaderEventType::kTaskStart, round, fmt::format("[leader] running task {} (sync)", id), id);
      if (auto s = RunTask(ctx_, id); s) {
        Send(LeaderEventType::kTaskDone, round, fmt::format("[leader] task {} done", id), id);
      } else {
        Send(LeaderEventType::kTaskFailed, round, fmt::format("[leader] task {} failed: {}", id, s.error().Text()), id,
             s.error());
      }
    }
    bool launched = false;
    for (int64_t id : bg_ids) {
      Send(LeaderEventType::kTaskStart, round, fmt::format("[leader] launching task {} (background)", id), id);
      auto self = shared_from_this();
      auto started = workers_.Start([self, id](const kit::Context& wctx) {
        if (auto s = self->RunTask(wctx, id); !s) {
          log::Warn(wctx, "leader.background.failed", "task_id", id, "err", s.error().Text());
        }
        self->completions_->TrySend(id);
      });
      if (!started) {
        log::Warn(ctx_, "leader.background.failed", "task_id", id, "err", started.error().Text());
        continue;
      }
      launched = true;
    }
    if (auto s = WaitForNextRound(plan->wakeups, launched); !s) return SendError(round, s.error());
  }
  SendError(0, errs::Error::Plain(
                   fmt::format("leader hit MaxRounds={} without emitting <done>", opts_.max_rounds)));
}

std::vector<ChangeRecord> LeaderRun::ComputeChanges(const std::vector<workloom::Task>& tasks) {
  std::vector<ChangeRecord> out;
  for (const auto& t : tasks) {
    auto it = prev_status_.find(t.id);
    if (it != prev_status_.end() && it->second == t.status) continue;
    ChangeRecord c;
    c.id = t.id;
    c.name = t.name;
    c.is_new = it == prev_status_.end();
    if (!c.is_new) c.old_status = workloom::StatusName(it->second);
    c.new_status = workloom::StatusName(t.status);
    if (workloom::IsEndStatus(t.status)) {
      if (auto d = opts_.workloom->Detail(ctx_, t.id)) c.summary = d->summary;
    }
    out.push_back(std::move(c));
  }
  return out;
}

errs::Result<std::string> LeaderRun::CallLeaderLLM(const std::string& user_message) {
  const ModelSelection sel = host_.CurrentModelSelection();
  std::string provider = sel.provider;
  std::string model = sel.model;
  const config::Config& cfg = host_.Config();
  if (auto p = textutil::TrimSpace(cfg.leader.provider); !p.empty()) provider = std::string(p);
  if (auto m = textutil::TrimSpace(cfg.leader.model); !m.empty()) model = std::string(m);
  if (!host_.opts_.llm_reg) return errs::Fail("llm registry not configured");
  auto client = host_.opts_.llm_reg->Get(provider);
  if (!client) {
    return errs::Fail(errs::Error::Wrap(fmt::format("resolve provider {}", textutil::Quote(provider)), client.error()));
  }
  llm::ChatRequest req;
  req.provider = provider;
  req.model = model;
  req.system = std::string(LeaderSystemPrompt());
  llm::Message msg;
  msg.role = llm::kRoleUser;
  msg.content.push_back(llm::ContentBlock::OfText(user_message));
  req.messages.push_back(std::move(msg));
  req.max_tokens = kLeaderMaxTokens;
  req.thinking = llm::ThinkingConfig{};
  req.stream = true;
  req.call_kind = llm::kCallLeader;
  if (!host_.SubAgentID().empty()) {
    req.session_id = host_.ParentSessionID().empty() ? host_.SessionID() : host_.ParentSessionID();
    req.sub_id = host_.SubAgentID();
  } else {
    req.session_id = host_.SessionID();
  }
  if (textutil::ToLower(model).find("deepseek") != std::string::npos) req.user_id = host_.SessionID();
  auto stream = (*client)->ChatStream(ctx_, req);
  if (!stream) return errs::Fail(errs::Error::Wrap("leader chat", stream.error()));
  std::string text;
  for (;;) {
    auto ev = stream->Recv(ctx_);
    if (!ev.ok()) break;
    if (ev.value->type == llm::StreamEventType::kTextDelta) {
      text += ev.value->text;
    } else if (ev.value->type == llm::StreamEventType::kError && ev.value->err) {
      return errs::Fail(errs::Error::Wrap("leader stream", *ev.value->err));
    }
  }
  // A stream cut by cancellation ends without an error event; the round's
  // next step must not take half a reply for a plan.
  if (auto err = ctx_.Err()) return errs::Fail(*err);
  return std::string(textutil::TrimSpace(text));
}

errs::Status LeaderRun::WaitForNextRound(const std::vector<WakeupSpec>& wakeups, bool launched_background) {
  std::chrono::nanoseconds delay{0};
  bool on_bg_done = false;
  for (const auto& w : wakeups) {
    if (delay.count() == 0 && w.after.count() > 0) delay = w.after;
    on_bg_done = on_bg_done || w.on_bg_done;
  }
  if (delay.count() > 0 && opts_.max_wakeup.count() > 0 && delay > opts_.max_wakeup) delay = opts_.max_wakeup;
  const bool timed = delay.count() > 0;
  const bool accept = on_bg_done || (!timed && launched_background);
  if (!timed && !accept) return {};
  // A completion can only come from a background worker still running or
  // already queued: a wait for one with neither (and no timer) would never
  // end. A worker queues its completion before it counts itself out, so no
  // running worker and an empty queue mean none will come.
  if (!timed && workers_.Running() == 0 && completions_->Size() == 0) return {};

  kit::Context timer = kit::Context::Background();
  kit::CancelFunc stop_timer = [] {};
  if (timed) {
    std::tie(timer, stop_timer) = opts_.timer ? opts_.timer(delay) : kit::WithTimeout(kit::Context::Background(), delay);
  }
  struct StopTimer {
    kit::CancelFunc& fn;
    ~StopTimer() { fn(); }
  } stop{stop_timer};
  for (;;) {
    enum { kWait, kNext, kEnded } outcome = kWait;
    kit::Select sel;
    sel.Recv(completions_, [&](kit::RecvResult<int64_t> r) {
      // A completion that this wait does not accept is discarded: a timer
      // without a completion request lasts its whole delay.
      if (r.ok() && accept) outcome = kNext;
    });
    sel.Done(ctx_, [&](const errs::Error&) { outcome = kEnded; });
    if (timed) sel.Done(timer, [&](const errs::Error&) { outcome = kNext; });
    sel.Wait();
    if (outcome == kEnded) return errs::Fail(ctx_.Err().value_or(errs::Error::Of(errs::kCanceled)));
    if (outcome == kNext) return {};
  }
}

errs::Status LeaderRun::RunTask(const kit::Context& ctx, int64_t task_id) {
  workloom::TaskTree& tree = *opts_.workloom;
  auto task = tree.Detail(ctx, task_id);
  if (!task) return errs::Fail(errs::Error::Wrap("load task detail", task.error()));

  std::vector<std::string> upstream;
  size_t total = 0;
  for (const auto& item : SplitCommas(ExtraOf(*task, "depends_on"))) {
    auto dep_id = ParseID(item);
    if (!dep_id) continue;
    auto dep = tree.Detail(ctx, *dep_id);
    if (!dep) continue;
    std::string block = fmt::format("### Task {} — {}\n{}\n", dep->id, dep->name, ClipMid(dep->summary, 1000, 500));
    if (total + block.size() > kLeaderUpstreamLimit) {
      upstream.emplace_back("(...更早的依赖产物已省略,触达 8KB 上限)\n");
      break;
    }
    total += block.size();
    upstream.push_back(std::move(block));
  }
  const std::string path = (fs::path(artifacts_) / fmt::format("{}.md", task_id)).string();
  const std::string prompt =
      AssembleWorkerPrompt(opts_.user_goal, upstream, ExtraOf(*task, "leader_context"), task->name,
                           ExtraOf(*task, "purpose"), ExtraOf(*task, "deliverable"), path);
  if (auto s = tree.SetStatus(ctx, task_id, workloom::kStatusInProgress, "leader dispatch"); !s) {
    return errs::Fail(errs::Error::Wrap("set in_progress", s.error()));
  }
  auto [reply, exit_code, err] = SpawnWorker(ctx, task_id, prompt);
  if (err) log::Warn(ctx, "leader.subagent.run_error", "task_id", task_id, "err", err->Text());

  std::string summary;
  std::string status = workloom::kStatusFailed;
  const platform::BoundedFile file = ReadDeliverable(path, kLeaderSummaryLimit);
  if (!textutil::TrimSpace(file.data).empty()) {
    summary = file.data;
    status = textutil::TrimSpace(summary).starts_with("FAILED:") ? workloom::kStatusFailed : workloom::kStatusDone;
    if (summary.size() > kLeaderSummaryLimit) {
      // The file stays whole beside the others; the tree keeps its head.
      summary = fmt::format("{}\n…(cut at {} of {} bytes; the whole deliverable: {})\n",
                            textutil::TruncateBytesUTF8(summary, kLeaderSummaryLimit), kLeaderSummaryLimit,
                            file.size, path);
    }
  } else {
    std::string tail = reply;
    if (tail.size() > kReplyTailBytes) {
      tail = "...(prev clipped)\n" + tail.substr(textutil::SafeCutPoint(tail, tail.size() - kReplyTailBytes));
    }
    summary = fmt::format("FAILED: sub-agent produced no artifact (exit={})\nstdout 末段:\n{}", exit_code, tail);
  }
  auto [end_ctx, end_cancel] = kit::WithTimeout(kit::Context::Background(), kEndWriteLimit);
  struct CancelAtExit {
    kit::CancelFunc& fn;
    ~CancelAtExit() { fn(); }
  } cancel_at_exit{end_cancel};
  if (auto u = tree.Update(end_ctx, task_id, "", "", "", summary, {}); !u) {
    return errs::Fail(errs::Error::Wrap("write summary", u.error()));
  }
  const char* note = status == workloom::kStatusDone ? "leader sub-agent finished" : "leader sub-agent failed";
  if (auto s = tree.SetStatus(end_ctx, task_id, status, note); !s) {
    return errs::Fail(errs::Error::Wrap(fmt::format("set {}", status), s.error()));
  }
  if (status != workloom::kStatusDone) return errs::Fail(errs::Error::Plain(FailureReason(summary)));
  return {};
}

std::tuple<std::string, int, std::optional<errs::Error>> LeaderRun::SpawnWorker(const kit::Context& ctx,
                                                                                int64_t task_id,
                                                                                const std::string& prompt) {
  auto worker = host_.NewLeaderWorker(fmt::format("leader-{}-t{}", run_id_, task_id));
  if (!worker) return {"", 2, errs::Error::Wrap("spawn sub-agent", worker.error())};
  auto ch = (*worker)->Run(ctx, Input{prompt});
  if (!ch) return {"", 2, errs::Error::Wrap("spawn sub-agent", ch.error())};
  std::string reply;
  int code = 0;
  for (;;) {
    auto r = (*ch)->Recv(kit::Context::Background());
    if (!r.ok()) break;
    const Event& ev = *r.value;
    if (ev.type == EventType::kAssistantText) {
      reply += ev.text;
    } else if (ev.type == EventType::kError) {
      code = 1;
      if (ev.err) log::Warn(ctx, "leader.subagent.event_error", "err", ev.err->Text());
    }
  }
  if (auto e = ctx.Err()) return {reply, 130, *e};
  return {reply, code, std::nullopt};
}

LeaderEvents Agent::RunLeader(const kit::Context& ctx, LeaderOpts opts) {
  auto out = kit::MakeChannel<LeaderEvent>(kLeaderQueueCapacity);
  // The run ends with the caller's context and with this agent: its Close
  // (or destruction) stops the run and waits for it.
  auto [run_ctx, cancel] = kit::WithCancel(ctx);
  auto run = std::make_shared<LeaderRun>(*this, std::move(opts), out, run_ctx);
  const bool started = tasks_.Start([run, cancel, agent_ctx = tasks_.context()](const kit::Context&) {
    auto link = agent_ctx.OnDone(cancel);
    run->Run();
    cancel();
  });
  if (!started) {
    out->TrySend(LeaderEvent{LeaderEventType::kError, 0, "", 0, errs::Error::Plain("leader run could not start")});
    out->Close();
  }
  return out;
}

errs::Result<std::shared_ptr<Agent>> Agent::NewLeaderWorker(const std::string& worker_id) {
  if (!opts_.sub_agent_factory) return errs::Fail(errs::Error::Plain("sub-agent sessions not configured"));
  const ModelSelection sel = CurrentModelSelection();
  SubAgentSeed seed;
  seed.parent = &opts_;
  seed.request = nullptr;  // a leader worker: the parent's whole tool set
  // A worker is this session's sub-agent: its turn is part of the session's
  // work, not a conversation of the user's, so it runs none of the session's
  // chores (memory extraction into the user's profile, next-turn skill
  // prediction, history indexing) and its model calls are the session's.
  seed.sub_agent_id = worker_id;
  seed.parent_session_id = SubAgentID().empty() || ParentSessionID().empty() ? SessionID() : ParentSessionID();
  seed.provider = sel.provider;
  seed.model = sel.model;
  seed.mode = sel.mode;
  const int64_t configured = opts_.config ? opts_.config->agent.max_loop_steps : 0;
  seed.max_loop_steps = configured > kLeaderWorkerMinSteps ? configured : kLeaderWorkerMinSteps;
  return opts_.sub_agent_factory(seed);
}

}  // namespace pelmo::agent
