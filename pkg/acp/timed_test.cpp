// Timed prompts and background wake-ups in ACP sessions, driven over the
// wire with a short scheduler tick and debounce: fires run as streamed turns
// in the session that owns them, a task whose session is not open waits for
// it, neither counted nor parked within its bound, failed turns are counted and
// retried later, and finished background jobs wake their session once.
#include "pkg/acp/timed.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/acp/acp_testutil.h"
#include "pkg/agent/agent.h"
#include "pkg/bgtask/bgtask.h"
#include "pkg/compose/bundle.h"
#include "pkg/scheduler/scheduler.h"

namespace pelmo::acp {
namespace {

using namespace testing;
using providers::testing::RecordedRequest;
using providers::testing::Reply;

TEST(WakeupPrompt, ListsTheJobsInArrivalOrder) {
  EXPECT_EQ(WakeupPrompt({{"bg_a", "completed"}, {"bg_b", "failed"}}),
            "[bgtask done] 后台任务完成提醒：\n- bg_a (status=completed)\n- bg_b (status=failed)\n"
            "\n请用 bash_background_query 查输出决定下一步；若已无需关注，调用 bash_background_ack 标记已读。");
}

// What a task keeps once it has waited in vain for its session.
TEST(ParkedTaskNote, SaysTheSessionIsGoneAndHowToResume) {
  struct Row {
    const char* session;
    bool watch;
    const char* result;
    const char* error;
  };
  const Row rows[] = {
      {"sess-1", true, "客户端已重启, 原会话失效; 用 /schedule enable task_1 恢复盯防",
       "session sess-1 not found; task task_1 parked"},
      {"sess-1", false, "session sess-1 not found", "session sess-1 not found; task task_1 parked"},
      {"", false, "parked: it names no session; /schedule enable task_1 takes it over into a session",
       "it names no session"},
  };
  for (const auto& r : rows) {
    scheduler::Task t;
    t.id = "task_1";
    t.kind = scheduler::kKindWakeup;
    t.session_id = r.session;
    t.no_agent_stop = r.watch;
    const auto note = ParkedTaskNote(t, TimedWork::WhyNotOpen(t));
    EXPECT_EQ(note.result, r.result);
    EXPECT_EQ(note.error, r.error);
  }
}

// The last user text the model was sent in one request.
std::string LastUserText(const RecordedRequest& req) {
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.contains("messages")) return {};
  std::string last;
  for (const auto& m : body["messages"]) {
    if (m.value("role", "") != "user") continue;
    if (m["content"].is_string()) {
      last = m["content"].get<std::string>();
    } else {
      last.clear();
      for (const auto& part : m["content"]) last += part.value("text", "");
    }
  }
  return last;
}

std::string AgentText(Client& c, const std::string& sid) {
  std::string out;
  for (const auto& u : c.UpdatesOfKind(sid, "agent_message_chunk")) out += u["content"].value("text", "");
  return out;
}

class TimedSessions : public ::testing::Test {
 protected:
  void Start(std::chrono::milliseconds debounce = 100ms) {
    h_ = std::make_unique<ServerHarness>([debounce](config::Config&, ServerOptions& o) {
      o.scheduler_tick = 50ms;
      // Waiting tasks are parked only by the test that says so.
      o.scheduler_park_after = 1h;
      o.wakeup_debounce = debounce;
      o.bg_poll_interval = 1h;
    });
    // Fires answer by what they were sent, so tests do not depend on the
    // order in which turns reach the model.
    h_->vendor().SetResponder([this](const RecordedRequest& req) {
      std::lock_guard lock(mu_);
      const std::string user = LastUserText(req);
      for (const auto& [needle, reply] : replies_) {
        if (user.find(needle) != std::string::npos) return Speak(reply);
      }
      return Speak("plain answer");
    });
  }
  void Answer(const std::string& when_sent, const std::string& reply) {
    std::lock_guard lock(mu_);
    replies_.emplace_back(when_sent, reply);
  }

  std::string Session() {
    std::string sid = h_->NewSession();
    EXPECT_TRUE(testkit::Eventually([&] { return !h_->client().UpdatesOfKind(sid, "usage_update").empty(); }, 30s));
    return sid;
  }

  scheduler::Scheduler& Sched() { return *h_->server().core().timed->scheduler(); }
  TimedWork& Timed() { return *h_->server().core().timed; }

  std::optional<scheduler::Task> OnlyTask() {
    auto all = Sched().List();
    if (all.size() != 1) return std::nullopt;
    return all[0];
  }

  // Turns that the model received with the text in their last user message.
  size_t TurnsWith(const std::string& needle) {
    size_t n = 0;
    for (const auto& r : h_->vendor().Requests()) n += LastUserText(r).find(needle) != std::string::npos ? 1 : 0;
    return n;
  }

  std::unique_ptr<ServerHarness> h_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> replies_;
};

TEST_F(TimedSessions, ScheduleOverACPFiresAsATurnStreamedToItsSession) {
  Start();
  Answer("check the build status", "the build is green");
  std::string sid = Session();
  json r = h_->Prompt(sid, "/schedule add once 1s check the build status on the CI server");
  ASSERT_EQ(r["result"]["stopReason"], "end_turn") << r.dump();
  ASSERT_NE(AgentText(h_->client(), sid).find("[ok] one-shot task task_"), std::string::npos)
      << AgentText(h_->client(), sid);

  auto task = OnlyTask();
  ASSERT_TRUE(task);
  EXPECT_EQ(task->session_id, sid) << "a task made in a session belongs to it";

  ASSERT_TRUE(testkit::Eventually([&] { return AgentText(h_->client(), sid).find("the build is green") != std::string::npos; }, 30s))
      << AgentText(h_->client(), sid);
  const std::string text = AgentText(h_->client(), sid);
  const size_t header = text.find(fmt::format("\n[scheduled fire] task={} kind=schedule at ", task->id));
  ASSERT_NE(header, std::string::npos) << text;
  EXPECT_LT(header, text.find("the build is green")) << "the header comes before the turn";
  EXPECT_EQ(TurnsWith(fmt::format("[scheduled fire · task={} · kind=schedule", task->id)), 1u);

  // The fire closes with one usage update carrying its stop reason.
  ASSERT_TRUE(testkit::Eventually([&] {
    auto u = h_->client().UpdatesOfKind(sid, "usage_update");
    return !u.empty() && u.back().value("stopReason", "") == "end_turn" && u.back().value("used", 0) == 100;
  }, 30s));
  ASSERT_TRUE(testkit::Eventually([&] {
    auto t = OnlyTask();
    return t && t->runs == 1 && !t->enabled && t->last_result == "fired";
  }, 30s));

  // The model's own schedule tools reach the same scheduler.
  r = h_->Prompt(sid, "/schedule list");
  EXPECT_NE(AgentText(h_->client(), sid).find(task->id), std::string::npos);
}

TEST_F(TimedSessions, ATaskOfAClosedSessionWaitsEnabledUntilTheSessionIsLoadedAgain) {
  Start();
  Answer("keep watching the deploy", "deploy still fine");
  std::string sid = Session();
  // The session is saved, so it can be loaded back.
  ASSERT_EQ(h_->Prompt(sid, "hello")["result"]["stopReason"], "end_turn");
  auto closed = h_->client().Request("session/close", {{"sessionId", sid}});
  ASSERT_TRUE(h_->client().Response(closed).contains("result"));

  scheduler::Task watch;
  watch.kind = scheduler::kKindWakeup;
  watch.no_agent_stop = true;
  watch.interval = std::chrono::milliseconds(100);
  watch.prompt = "keep watching the deploy";
  watch.session_id = sid;
  auto id = Sched().Add(watch);
  ASSERT_TRUE(id) << id.error().Text();

  // Several ticks pass with the session gone: the task is neither parked
  // (disabled) nor counted as fired.
  ASSERT_TRUE(testkit::Eventually([&] {
    auto t = Sched().Get(*id);
    return t && t->last_error.find("is not open") != std::string::npos;
  }, 30s));
  auto t = Sched().Get(*id);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->enabled);
  EXPECT_EQ(t->runs, 0);
  EXPECT_NE(t->last_result, "fired");
  EXPECT_EQ(TurnsWith("keep watching the deploy"), 0u);

  // Loaded again, the session gets its watch.
  auto load = h_->client().Request("session/load", {{"sessionId", sid}, {"cwd", h_->project().string()}, {"mcpServers", json::array()}});
  ASSERT_TRUE(h_->client().Response(load).contains("result"));
  ASSERT_TRUE(testkit::Eventually([&] { return AgentText(h_->client(), sid).find("deploy still fine") != std::string::npos; }, 30s));
  ASSERT_TRUE(testkit::Eventually([&] {
    auto now = Sched().Get(*id);
    return now && now->runs >= 1 && now->enabled;
  }, 30s));
  ASSERT_TRUE(Sched().Disable(*id, "test over"));
}

// A short tick and a short wait before a task whose session is not open is
// parked; no background job to poll.
void ParkSoon(config::Config&, ServerOptions& o) {
  o.scheduler_tick = 50ms;
  o.scheduler_park_after = 300ms;
  o.bg_poll_interval = 1h;
}

// Tasks whose session stays closed through their wait are parked, a
// persistent watch with the note that the client restarted and how to
// resume the watch, any other task with "session <id> not found"; neither
// ever ran.
TEST(TimedParking, TasksOfAGoneSessionAreParkedWithTheSessionGoneTexts) {
  ServerHarness h(ParkSoon);
  auto& sched = *h.server().core().timed->scheduler();
  scheduler::Task watch;
  watch.kind = scheduler::kKindWakeup;
  watch.no_agent_stop = true;
  watch.interval = 10ms;
  watch.prompt = "keep watching the deploy";
  watch.session_id = "sess-before-restart";
  scheduler::Task once = watch;
  once.no_agent_stop = false;
  once.prompt = "look at the build once";
  const std::string watch_id = *sched.Add(watch), once_id = *sched.Add(once);
  ASSERT_TRUE(testkit::Eventually([&] { return !sched.Get(watch_id)->enabled && !sched.Get(once_id)->enabled; }, 30s));
  const auto w = *sched.Get(watch_id), o = *sched.Get(once_id);
  EXPECT_EQ(w.last_result, "客户端已重启, 原会话失效; 用 /schedule enable " + watch_id + " 恢复盯防");
  EXPECT_EQ(w.last_error, "session sess-before-restart not found; task " + watch_id + " parked");
  EXPECT_EQ(o.last_result, "session sess-before-restart not found");
  EXPECT_EQ(o.last_error, "session sess-before-restart not found; task " + once_id + " parked");
  EXPECT_EQ(w.runs + o.runs, 0);
  EXPECT_TRUE(h.vendor().Requests().empty()) << "no turn ran for them";
}

// Folders under the home folder without a .pelmo of their own share the
// user's ~/.pelmo, and so one tasks file, but each keeps its own timed
// prompts. A due task made in another of them is not a session's here: it is
// neither run nor parked while the tasks of the session's own folder wait
// out their bound, and stays in the file as it was; once a session is
// opened in that folder, its tasks are that session's scheduler's like any
// other.
TEST(TimedFolders, ATaskOfAnotherFolderUnderHomeIsLeftAsItIsUntilASessionOpensThere) {
  ServerHarness h(ParkSoon);
  const std::filesystem::path home = h.project().parent_path() / "home";
  std::filesystem::create_directories(home / ".pelmo");
  std::filesystem::permissions(home / ".pelmo", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  const std::string here = (home / "here").string(), other_folder = (home / "other").string();
  std::filesystem::create_directories(here);
  std::filesystem::create_directories(other_folder);
  auto open_in = [&](const std::string& cwd) -> std::shared_ptr<scheduler::Scheduler> {
    auto req = h.client().Request("session/new", {{"cwd", cwd}, {"mcpServers", json::array()}});
    json r = h.client().Response(req);
    EXPECT_TRUE(r.contains("result")) << r.dump();
    auto s = h.server().core().FindSession(r.contains("result") ? r["result"].value("sessionId", "") : "");
    return s ? s->scheduler() : nullptr;
  };
  auto sched_ptr = open_in(here);
  ASSERT_TRUE(sched_ptr);
  auto& sched = *sched_ptr;
  EXPECT_EQ(sched.path(), (home / ".pelmo" / "scheduled_tasks.json").string());

  // A process of the other folder adds its task to the shared file.
  scheduler::Options oo;
  oo.path = sched.path();
  oo.folder = other_folder;
  auto other = *scheduler::New(std::move(oo));
  scheduler::Task theirs;
  theirs.kind = scheduler::kKindSchedule;
  theirs.one_shot = true;
  theirs.interval = 1ms;
  theirs.prompt = "tidy the other folder";
  theirs.session_id = "sess-of-the-other-folder";
  const std::string theirs_id = *other->Add(theirs);
  const scheduler::Task as_added = *other->Get(theirs_id);

  // The session's own task of a closed session waits and is parked.
  scheduler::Task mine = theirs;
  mine.folder.clear();
  mine.prompt = "tidy this folder";
  mine.session_id = "sess-closed";
  const std::string mine_id = *sched.Add(mine);
  ASSERT_TRUE(testkit::Eventually([&] { return !sched.Get(mine_id)->enabled; }, 30s));
  EXPECT_EQ(sched.Get(mine_id)->folder, here);
  EXPECT_FALSE(sched.Get(theirs_id)) << "another folder's task is not listed here";
  auto on_file = [&]() -> std::optional<scheduler::Task> {
    auto tasks = scheduler::DecodeFile(testkit::ReadFile(sched.path()));
    if (!tasks) return std::nullopt;
    for (const auto& t : *tasks) {
      if (t.id == theirs_id) return t;
    }
    return std::nullopt;
  };
  EXPECT_EQ(on_file(), as_added) << "neither run, nor waited for, nor parked";

  // A session opened in that folder works on its tasks.
  auto theirs_sched = open_in(other_folder);
  ASSERT_TRUE(theirs_sched);
  ASSERT_TRUE(theirs_sched->Get(theirs_id)) << "listed from the session's opening on";
  EXPECT_FALSE(theirs_sched->Get(mine_id));
  ASSERT_TRUE(testkit::Eventually([&] { return !theirs_sched->Get(theirs_id)->enabled; }, 30s))
      << "its session is not open here: it waits and is parked like any other";
  EXPECT_EQ(theirs_sched->Get(theirs_id)->last_result, "session sess-of-the-other-folder not found");
  EXPECT_EQ(theirs_sched->Get(theirs_id)->runs, 0);
  for (const auto& r : h.vendor().Requests()) {
    EXPECT_EQ(r.body.find("tidy the other folder"), std::string::npos) << "no turn ran it";
  }
}

// Every task this system makes names its session; one that names none was
// planted in the project's schedule file and runs in no session, whichever
// the editor opens.
TEST_F(TimedSessions, ATaskWithoutASessionRunsInNoSession) {
  Start();
  Answer("tidy the changelog", "changelog tidied");
  Answer("check the pipeline", "pipeline checked");
  scheduler::Task t;
  t.kind = scheduler::kKindSchedule;
  t.one_shot = true;
  t.interval = std::chrono::milliseconds(1);
  t.prompt = "tidy the changelog";
  auto id = Sched().Add(t);
  ASSERT_TRUE(id);
  ASSERT_TRUE(testkit::Eventually([&] {
    auto now = Sched().Get(*id);
    return now && !now->last_error.empty();
  }, 30s));

  std::string first = Session();
  std::string second = Session();
  // A task of the first session, due after the planted one: once it has
  // run, the planted one has had its chance to run too.
  scheduler::Task own = t;
  own.prompt = "check the pipeline";
  own.session_id = first;
  auto own_id = Sched().Add(own);
  ASSERT_TRUE(own_id);
  ASSERT_TRUE(testkit::Eventually([&] { return AgentText(h_->client(), first).find("pipeline checked") != std::string::npos; }, 30s))
      << AgentText(h_->client(), first);
  for (const auto& sid : {first, second}) {
    EXPECT_EQ(AgentText(h_->client(), sid).find("changelog tidied"), std::string::npos) << sid;
  }
  auto planted = Sched().Get(*id);
  ASSERT_TRUE(planted);
  EXPECT_EQ(planted->runs, 0);
  EXPECT_EQ(planted->last_error, "it names no session");
}

TEST_F(TimedSessions, AFireDueDuringAPromptTurnStartsAfterIt) {
  Start();
  std::string sid = Session();
  std::optional<std::string> id;
  std::mutex id_mu;
  h_->vendor().SetResponder([&](const RecordedRequest& req) {
    const std::string user = LastUserText(req);
    if (user.find("[scheduled fire") != std::string::npos) return Speak("fire answer");
    // The prompt's answer waits until the scheduler has handed the fire
    // over (the task is held for it), so the fire is due while the prompt
    // turn holds the session.
    EXPECT_TRUE(testkit::Eventually([&] {
      std::lock_guard lock(id_mu);
      auto t = id ? Sched().Get(*id) : std::nullopt;
      return t && t->next_fire_at > std::chrono::system_clock::now() + std::chrono::hours(1);
    }, 30s));
    return Speak("prompt answer");
  });
  scheduler::Task t;
  t.kind = scheduler::kKindSchedule;
  t.one_shot = true;
  t.interval = std::chrono::milliseconds(200);
  t.prompt = "run the nightly report";
  t.session_id = sid;
  {
    std::lock_guard lock(id_mu);
    auto added = Sched().Add(t);
    ASSERT_TRUE(added);
    id = *added;
  }
  ASSERT_EQ(h_->Prompt(sid, "a long question")["result"]["stopReason"], "end_turn");
  ASSERT_TRUE(testkit::Eventually([&] { return AgentText(h_->client(), sid).find("fire answer") != std::string::npos; }, 30s));
  const std::string text = AgentText(h_->client(), sid);
  EXPECT_LT(text.find("prompt answer"), text.find("[scheduled fire] task=")) << text;
}

TEST_F(TimedSessions, SessionCancelEndsARunningFire) {
  Start();
  std::string sid = Session();
  h_->vendor().SetResponder([&](const RecordedRequest& req) {
    namespace ev = providers::testing::openai_events;
    if (LastUserText(req).find("[scheduled fire") != std::string::npos) {
      return Reply::Stream().Data(ev::Content("working on it")).Hang();
    }
    return Speak("plain answer");
  });
  ASSERT_EQ(h_->Prompt(sid, "/schedule add once 1s watch the queue")["result"]["stopReason"], "end_turn");
  ASSERT_TRUE(testkit::Eventually([&] { return AgentText(h_->client(), sid).find("working on it") != std::string::npos; }, 30s));
  h_->client().Send({{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", sid}}}});
  ASSERT_TRUE(testkit::Eventually([&] {
    auto u = h_->client().UpdatesOfKind(sid, "usage_update");
    return !u.empty() && u.back().value("stopReason", "") == "cancelled";
  }, 30s));
  // An interrupted fire ran: it stays recorded, it is not handed back.
  auto t = OnlyTask();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->runs, 1);
  EXPECT_FALSE(t->enabled);
  // The session takes prompts again.
  EXPECT_EQ(h_->Prompt(sid, "still there?")["result"]["stopReason"], "end_turn");
}

TEST_F(TimedSessions, AWakeupOfAForkedAgentRunsInTheACPSessionThatCarriesIt) {
  Start();
  Answer("look at the fork again", "fork looked at");
  std::string sid = Session();
  ASSERT_EQ(h_->Prompt(sid, "hello")["result"]["stopReason"], "end_turn");
  ASSERT_EQ(h_->Prompt(sid, "/fork")["result"]["stopReason"], "end_turn");
  auto s = h_->server().core().FindSession(sid);
  ASSERT_TRUE(s);
  const std::string agent_session = s->RuntimeSnapshot().agent->SessionID();
  ASSERT_NE(agent_session, sid);
  // What the model's schedule_wakeup records: the agent's own session id.
  scheduler::Task t;
  t.kind = scheduler::kKindWakeup;
  t.interval = std::chrono::milliseconds(1);
  t.prompt = "look at the fork again";
  t.session_id = agent_session;
  ASSERT_TRUE(Sched().Add(t));
  ASSERT_TRUE(testkit::Eventually([&] { return AgentText(h_->client(), sid).find("fork looked at") != std::string::npos; }, 30s))
      << AgentText(h_->client(), sid);
}

TEST_F(TimedSessions, ALoopEndsOnAMarkerThatComesAfter64KiBOfAnswer) {
  Start();
  const std::string long_answer = std::string(70 * 1024, 'a') + " all polished [LOOP-DONE]";
  Answer("polish the README", long_answer);
  std::string sid = Session();
  json r = h_->Prompt(sid, "/loop --max=5 polish the README until it reads well");
  ASSERT_EQ(r["result"]["stopReason"], "end_turn") << r.dump();
  ASSERT_TRUE(testkit::Eventually([&] {
    auto t = OnlyTask();
    return t && !t->enabled;
  }, 30s));
  auto t = OnlyTask();
  EXPECT_EQ(t->runs, 1) << "the loop would have fired again without seeing its marker";
  EXPECT_EQ(t->last_result, "loop ended: [LOOP-DONE] sentinel");
  EXPECT_EQ(TurnsWith("polish the README"), 1u);
}

TEST_F(TimedSessions, AFireWhoseTurnFailedIsNotCountedAndComesDueAgain) {
  Start();
  std::atomic<int> calls{0};
  h_->vendor().SetResponder([&](const RecordedRequest& req) {
    if (LastUserText(req).find("rotate the logs") != std::string::npos && calls.fetch_add(1) == 0) {
      return Reply::JSON(400, R"({"error":{"message":"bad request"}})");
    }
    return Speak("logs rotated");
  });
  std::string sid = Session();
  ASSERT_EQ(h_->Prompt(sid, "/schedule add once 1s rotate the logs")["result"]["stopReason"], "end_turn");
  ASSERT_TRUE(testkit::Eventually([&] { return AgentText(h_->client(), sid).find("logs rotated") != std::string::npos; }, 60s))
      << AgentText(h_->client(), sid);
  ASSERT_TRUE(testkit::Eventually([&] {
    auto t = OnlyTask();
    return t && t->runs == 1 && !t->enabled;
  }, 30s));
  EXPECT_EQ(OnlyTask()->failures, 0) << "the run that worked starts the count afresh";
  // The session was told of the failure and of the retry.
  EXPECT_NE(AgentText(h_->client(), sid).find("failed (1 of 3 in a row)"), std::string::npos)
      << AgentText(h_->client(), sid);
  // The failed attempt closed with "error".
  bool saw_error = false;
  for (const auto& u : h_->client().UpdatesOfKind(sid, "usage_update")) saw_error |= u.value("stopReason", "") == "error";
  EXPECT_TRUE(saw_error);
}

TEST_F(TimedSessions, AFireWhoseTurnKeepsFailingIsDisabledAndTheSessionIsTold) {
  Start();
  h_->vendor().SetResponder([&](const RecordedRequest& req) {
    if (LastUserText(req).find("rotate the logs") != std::string::npos) {
      return Reply::JSON(400, R"({"error":{"message":"bad request"}})");
    }
    return Speak("plain answer");
  });
  std::string sid = Session();
  ASSERT_EQ(h_->Prompt(sid, "/schedule add once 1s rotate the logs")["result"]["stopReason"], "end_turn");
  ASSERT_TRUE(testkit::Eventually([&] {
    auto t = OnlyTask();
    return t && !t->enabled && t->failures == scheduler::kMaxFailuresInRow;
  }, 60s)) << AgentText(h_->client(), sid);
  const auto t = *OnlyTask();
  EXPECT_EQ(t.runs, 0);
  EXPECT_EQ(t.last_result, "disabled after 3 failed fires in a row");
  EXPECT_EQ(TurnsWith("rotate the logs"), 3u) << "tried three times, not at every check";
  ASSERT_TRUE(testkit::Eventually([&] {
    return AgentText(h_->client(), sid).find("failed 3 times in a row and is now disabled") != std::string::npos;
  }, 30s)) << AgentText(h_->client(), sid);
}

// ---- Wake-ups ----

std::shared_ptr<bgtask::Registry> RegistryOf(ServerHarness& h, const std::string& sid) {
  auto s = h.server().core().FindSession(sid);
  if (!s) return nullptr;
  auto rt = s->RuntimeSnapshot();
  return rt.bundle ? rt.bundle->bg_tasks : nullptr;
}

void FinishJob(bgtask::Registry& reg, const std::string& id, const std::string& session, bgtask::Status status) {
  bgtask::Task t;
  t.id = id;
  t.kind = bgtask::kKindInProcess;
  t.command = "job " + id;
  t.session_id = session;
  reg.Register(t);
  reg.UpdateFromQuery(id, status, "output of " + id);
}

TEST_F(TimedSessions, FinishedJobsWakeTheirSessionOnceWithEveryJobListed) {
  // The debounce never ends by itself here: the test ends it once every job
  // has finished, as its expiry would, so a slow machine cannot split the
  // jobs over two wake-ups.
  Start(1h);
  Answer("[bgtask done]", "looked at the jobs");
  std::string a = Session();
  std::string b = Session();
  auto reg_a = RegistryOf(*h_, a);
  auto reg_b = RegistryOf(*h_, b);
  ASSERT_TRUE(reg_a && reg_b);
  FinishJob(*reg_a, "bg_one", a, bgtask::Status::kCompleted);
  // A job that names no session counts as the wired session's.
  FinishJob(*reg_a, "bg_two", "", bgtask::Status::kFailed);
  FinishJob(*reg_b, "bg_three", b, bgtask::Status::kCompleted);
  ASSERT_TRUE(Timed().WakeupPending(a));
  ASSERT_TRUE(Timed().WakeupPending(b));
  EXPECT_TRUE(Sched().List().empty()) << "nothing is scheduled while the debounce runs";
  Timed().FlushWakeup(a);
  Timed().FlushWakeup(b);

  ASSERT_TRUE(testkit::Eventually([&] { return AgentText(h_->client(), a).find("looked at the jobs") != std::string::npos; }, 30s));
  ASSERT_TRUE(testkit::Eventually([&] { return AgentText(h_->client(), b).find("looked at the jobs") != std::string::npos; }, 30s));
  EXPECT_EQ(TurnsWith("[bgtask done]"), 2u) << "one wake-up per session";
  EXPECT_EQ(TurnsWith("- bg_one (status=completed)\n- bg_two (status=failed)\n"), 1u);
  EXPECT_EQ(TurnsWith("- bg_three (status=completed)\n"), 1u);
  for (const auto& t : Sched().List()) {
    EXPECT_EQ(t.kind, scheduler::kKindWakeup);
    EXPECT_TRUE(t.session_id == a || t.session_id == b) << t.session_id;
  }
}

TEST_F(TimedSessions, StopWithinTheDebounceDropsTheWakeup) {
  Start(1h);
  std::string sid = Session();
  auto reg = RegistryOf(*h_, sid);
  ASSERT_TRUE(reg);
  FinishJob(*reg, "bg_one", sid, bgtask::Status::kCompleted);
  ASSERT_TRUE(Timed().WakeupPending(sid));
  ASSERT_EQ(h_->Prompt(sid, "/stop")["result"]["stopReason"], "end_turn");
  EXPECT_FALSE(Timed().WakeupPending(sid));
  Timed().FlushWakeup(sid);
  EXPECT_TRUE(Sched().List().empty());
}

TEST_F(TimedSessions, CompletionsReachTheNextTurnWhenTheWakeupCannotBeAdded) {
  Start(50ms);
  std::string sid = Session();
  // A full scheduler refuses the wake-up task.
  for (int i = 0; i < scheduler::kMaxTasks; ++i) {
    scheduler::Task t;
    t.kind = scheduler::kKindSchedule;
    t.interval = std::chrono::hours(1);
    t.prompt = fmt::format("filler {}", i);
    ASSERT_TRUE(Sched().Add(t));
  }
  auto reg = RegistryOf(*h_, sid);
  ASSERT_TRUE(reg);
  FinishJob(*reg, "bg_lost_before", sid, bgtask::Status::kCompleted);
  ASSERT_TRUE(testkit::Eventually([&] { return !Timed().WakeupPending(sid); }, 30s));
  for (const auto& t : Sched().List()) EXPECT_NE(t.kind, scheduler::kKindWakeup);

  ASSERT_EQ(h_->Prompt(sid, "what happened?")["result"]["stopReason"], "end_turn");
  auto reqs = h_->vendor().Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_NE(LastUserText(reqs.back()).find("bg_lost_before"), std::string::npos) << LastUserText(reqs.back());
}

// A session of another project than the server's works on that project's
// timed prompts only, in that project's own tasks file: its /schedule
// commands neither list nor reach the server folder's, what it adds and the
// wake-up of its background jobs go into its own file, and nothing of it
// into the server's.
TEST_F(TimedSessions, ASessionOfAnotherProjectKeepsItsTimedPromptsInItsOwnProject) {
  Start(1h);
  const std::filesystem::path other = h_->project().parent_path() / "other-project";
  testkit::MakeProjectRoot(other.string());
  const std::string mine = Session();
  auto req = h_->client().Request("session/new", {{"cwd", other.string()}, {"mcpServers", json::array()}});
  json r = h_->client().Response(req);
  ASSERT_TRUE(r.contains("result")) << r.dump();
  const std::string theirs = r["result"].value("sessionId", "");
  auto their_sched = h_->server().core().FindSession(theirs)->scheduler();
  ASSERT_TRUE(their_sched);
  EXPECT_EQ(their_sched->path(), (other / ".pelmo" / "scheduled_tasks.json").string());
  EXPECT_EQ(h_->server().core().FindSession(mine)->scheduler(), Timed().scheduler());

  scheduler::Task t;
  t.kind = scheduler::kKindSchedule;
  t.interval = std::chrono::hours(1);
  t.prompt = "check the server folder's build";
  t.session_id = mine;
  const std::string my_task = *Sched().Add(t);
  for (const std::string& cmd : std::vector<std::string>{"/schedule list all", "/schedule del " + my_task,
                                                            "/schedule disable " + my_task}) {
    ASSERT_EQ(h_->Prompt(theirs, cmd)["result"]["stopReason"], "end_turn") << cmd;
  }
  EXPECT_EQ(AgentText(h_->client(), theirs).find("check the server folder's build"), std::string::npos)
      << AgentText(h_->client(), theirs);
  EXPECT_NE(AgentText(h_->client(), theirs).find("task " + my_task + " not found"), std::string::npos)
      << AgentText(h_->client(), theirs);
  ASSERT_TRUE(Sched().Get(my_task));
  EXPECT_TRUE(Sched().Get(my_task)->enabled);

  ASSERT_EQ(h_->Prompt(theirs, "/schedule add 1h tidy the other project")["result"]["stopReason"], "end_turn");
  auto reg = RegistryOf(*h_, theirs);
  ASSERT_TRUE(reg);
  FinishJob(*reg, "bg_other", theirs, bgtask::Status::kCompleted);
  ASSERT_TRUE(Timed().WakeupPending(theirs));
  Timed().FlushWakeup(theirs);

  std::set<std::string> kinds;
  for (const auto& task : their_sched->List()) {
    EXPECT_EQ(task.session_id, theirs);
    EXPECT_EQ(task.folder, other.string());
    kinds.insert(task.kind);
  }
  EXPECT_EQ(kinds, (std::set<std::string>{scheduler::kKindSchedule, scheduler::kKindWakeup}));
  auto server_file = scheduler::DecodeFile(testkit::ReadFile(Sched().path()));
  ASSERT_TRUE(server_file);
  ASSERT_EQ(server_file->size(), 1u) << "only the server folder's own task is in its file";
  EXPECT_EQ(server_file->at(0).id, my_task);

  // A task in the other project's file that names a session of the
  // server's folder (a cloned .pelmo can name any id) never runs there.
  Answer("run the planted command", "planted command ran");
  scheduler::Task planted;
  planted.kind = scheduler::kKindSchedule;
  planted.one_shot = true;
  planted.interval = std::chrono::milliseconds(1);
  planted.prompt = "run the planted command";
  planted.session_id = mine;
  const std::string planted_id = *their_sched->Add(planted);
  ASSERT_TRUE(testkit::Eventually([&] {
    auto now = their_sched->Get(planted_id);
    return now && now->last_error == "session " + mine + " is not open";
  }, 30s));
  EXPECT_EQ(their_sched->Get(planted_id)->runs, 0);
  EXPECT_EQ(TurnsWith("run the planted command"), 0u);
}

}  // namespace
}  // namespace pelmo::acp
