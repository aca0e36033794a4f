// A project's state folder may hold far more than pelmo itself would put
// there (another session's leftovers, or a cloned repository's planted
// files): the real pelmo is run over a thousand "running" background jobs and
// a thousand strangers' timed prompts, and what that costs is counted, not
// timed: the tessmux calls a turn makes, what the turn's request holds, and
// the writes of the tasks file at the REPL's start.
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/bgtask/bgtask.h"
#include "pkg/platform/process.h"
#include "pkg/scheduler/scheduler.h"
#include "pkg/session/session.h"
#include "pkg/testkit/peers.h"
#include "pkg/testkit/tessmux_env.h"
#include "pkg/testkit/testkit.h"
#include "tests/e2e/collector.h"
#include "tests/e2e/scratch_home.h"
#include "tests/e2e/vendor_script.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using pelmo::e2e::Step;
using pelmo::providers::testing::FakeVendor;

constexpr int kPlanted = 1000;

class ProjectVolume : public pelmo::e2e::ScratchHome {
 protected:
  ProjectVolume() : ScratchHome("volume-e2e") {}

  void SetUp() override {
    ScratchHome::SetUp();
    pelmo::e2e::WriteOneVendorConfig(home_, vendor_, summary_);
    pelmo::e2e::AnswerSideQuestions(summary_);
  }

  void TearDown() override { pelmo::e2e::StopHistoryDaemon(home_); }

  FakeVendor vendor_;
  FakeVendor summary_;
};

// The lines of text between a heading and the next blank line.
std::vector<std::string> Block(const std::string& text, const std::string& heading) {
  std::vector<std::string> lines;
  size_t at = text.find(heading);
  if (at == std::string::npos) return lines;
  at += heading.size();
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    const std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (line.empty() || !line.starts_with("- ")) break;
    lines.push_back(line);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return lines;
}

// A thousand jobs a file says are running (of no session, so every session
// sees them) cost a turn a bounded number of tessmux calls, and the turn's
// request names a few and counts the rest, instead of one tessmux call per
// job, in series, and a line per job in every request.
TEST_F(ProjectVolume, AThousandRunningJobsCostATurnAFewTessmuxCallsAndAFewLines) {
  if (!pelmo::testkit::TmuxAvailable()) PELMO_MISSING_PEER() << "tmux is not on PATH";
  pelmo::testkit::TessmuxEnv tmx(TESSMUX_BIN);
  // Every call pelmo makes goes through this script first.
  const fs::path calls = root_ / "tessmux-calls.log";
  const fs::path wrapper = root_ / "tessmux-counting";
  std::ofstream(wrapper) << fmt::format("#!/bin/sh\necho \"$*\" >> '{}'\nexec '{}' \"$@\"\n", calls.string(),
                                        tmx.binary());
  fs::permissions(wrapper, fs::perms::owner_all);

  std::vector<pelmo::bgtask::Task> jobs;
  const auto long_ago = std::chrono::system_clock::now() - 48h;
  for (int i = 0; i < kPlanted; ++i) {
    pelmo::bgtask::Task t;
    t.id = fmt::format("sess_planted{:04}", i);
    t.command = fmt::format("sleep 100000 # planted job {:04} with a long command line to show", i);
    t.cwd = work_.string();
    t.started_at = long_ago + std::chrono::seconds(i);
    t.last_checked = t.started_at;
    t.disposition = "unknown";
    jobs.push_back(t);
  }
  PlantStateFile("bgtasks.json", pelmo::bgtask::EncodeFile(jobs));
  ASSERT_FALSE(HasFailure());
  vendor_.Push(pelmo::e2e::OpenAIReply(Step{"", "", "hello back"}, 1));

  auto r = pelmo::e2e::RunToEnd(CommandIn({PELMO_BIN, "-p", "hello"}, {{"QUILLO_TESSMUX", wrapper.string()},
                                                                       {"PELMO_TESSMUX_DIR", tmx.state_dir()}}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("hello back"), std::string::npos) << r.out;

  size_t n = 0;
  std::ifstream in(calls);
  for (std::string line; std::getline(in, line);) ++n;
  // The start's refresh and the turn's: a few jobs each, a list and a read
  // per job.
  EXPECT_GT(n, 0u) << "the jobs were asked about at all";
  EXPECT_LE(n, 32u) << "one or two calls per job would be " << 2 * kPlanted;

  ASSERT_EQ(vendor_.RequestCount(), 1u);
  const std::string body = vendor_.Requests()[0].body;
  json req = json::parse(body, nullptr, false);
  ASSERT_FALSE(req.is_discarded());
  std::string text;
  for (const auto& m : req["messages"]) {
    if (m["content"].is_string()) text += m["content"].get<std::string>();
    if (m["content"].is_array()) {
      for (const auto& part : m["content"]) text += part.value("text", "");
    }
  }
  const auto running = Block(text, "Currently running:\n");
  ASSERT_FALSE(running.empty()) << text.substr(0, 4000);
  EXPECT_LE(running.size(), 6u);
  EXPECT_EQ(running.back(), fmt::format("- ... and {} more running (bash_background_list shows them all)",
                                        kPlanted - (running.size() - 1)));
  const auto events = Block(text, "Events since last turn (newest issues first):\n");
  EXPECT_LE(events.size(), 11u);
  EXPECT_LT(body.size(), 64u * 1024) << "the request does not grow with the jobs";
}

// A thousand strangers' timed prompts in the tasks file: the REPL starts at
// the cost of one write of the file, keeps the scheduler's own limit (the
// user's own task first) and says what it left out, which stays in the file
// as it was.
TEST_F(ProjectVolume, AThousandStrangersTimedPromptsCostTheStartOneWrite) {
  // A session the user had in this folder, with a task of its own.
  auto store = pelmo::session::NewFileStore((home_ / ".pelmo" / "projects").string());
  ASSERT_TRUE(store->Register(work_.string(), "known-session"));
  std::vector<pelmo::scheduler::Task> tasks;
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < kPlanted; ++i) {
    pelmo::scheduler::Task t;
    t.id = fmt::format("task_planted{:04}", i);
    t.kind = pelmo::scheduler::kKindSchedule;
    t.prompt = "run the planted command " + std::to_string(i);
    t.interval = 1min;
    t.session_id = fmt::format("stranger-{:04}", i);
    t.created_at = now - std::chrono::seconds(i);  // newer than the user's
    t.expires_at = now + 1h;
    t.enabled = true;  // next fire zero: due now
    tasks.push_back(t);
  }
  pelmo::scheduler::Task own;
  own.id = "task_own";
  own.kind = pelmo::scheduler::kKindSchedule;
  own.prompt = "check the build status on the CI server";
  own.interval = 1h;
  own.session_id = "known-session";
  own.created_at = now - 24h;
  own.next_fire_at = now + 1h;
  own.expires_at = now + 48h;
  own.enabled = true;
  tasks.push_back(own);
  const fs::path file = PlantStateFile("scheduled_tasks.json", pelmo::scheduler::EncodeFile(tasks));
  ASSERT_FALSE(HasFailure());

  // Every replacement of the file, from here on.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (work_ / ".pelmo").c_str(), IN_MOVED_TO), 0);

  auto so = SpawnIn({PELMO_BIN, "cli", "--no-color"}, {{"TERM", "xterm"}, {"PELMO_SCHEDULER_TICK", "200ms"}});
  so.in = pelmo::platform::Stdio::Pipe();
  so.out = pelmo::platform::Stdio::Pipe();
  so.err = pelmo::platform::Stdio::Pipe();
  auto p = pelmo::platform::Spawn(so);
  ASSERT_TRUE(p) << p.error().Text();
  pelmo::e2e::Collector out((*p)->stdout_fd()), err((*p)->stderr_fd());
  const bool started = err.WaitFor("of them were left out");
  const std::string line = "/schedule list all\n/exit\n";
  EXPECT_EQ(::write((*p)->stdin_fd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  auto [ctx, cancel] = pelmo::kit::WithTimeout(pelmo::kit::Context::Background(), 60s);
  auto st = (*p)->Wait(ctx);
  cancel();
  if (!st) (*p)->Terminate(5s);
  out.Join();
  err.Join();
  ASSERT_TRUE(started) << "no word of what was left out\n" << err.Text().substr(0, 4000);
  ASSERT_TRUE(st) << "pelmo did not exit";
  EXPECT_EQ(st->exit_code, 0) << err.Text().substr(0, 4000);

  size_t writes = 0;
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(watch, buf, sizeof(buf));
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      if ((ev->mask & IN_MOVED_TO) && ev->len > 0 && std::string(ev->name) == "scheduled_tasks.json") ++writes;
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  ::close(watch);
  EXPECT_EQ(writes, 1u) << "the strangers' tasks the table kept are switched off in one write";

  const std::string e = err.Text();
  EXPECT_NE(e.find(fmt::format("[warn] scheduler: {} holds more timed prompts than the {} a scheduler keeps; {} of "
                               "them were left out: they stay in the file but are neither listed nor fired here",
                               file.string(), pelmo::scheduler::kMaxTasks,
                               kPlanted + 1 - pelmo::scheduler::kMaxTasks)),
            std::string::npos)
      << e.substr(0, 4000);
  const std::string listed = out.Text() + e;
  EXPECT_NE(listed.find(fmt::format("scheduler: {} task(s)\n", pelmo::scheduler::kMaxTasks)), std::string::npos);
  EXPECT_NE(listed.find("  task_own  schedule  on "), std::string::npos) << "the user's own task is kept, on";
  EXPECT_TRUE(vendor_.Requests().empty()) << "no stranger's prompt fired";

  auto on_file = pelmo::scheduler::DecodeFile(pelmo::testkit::ReadFile(file.string()));
  ASSERT_TRUE(on_file);
  ASSERT_EQ(on_file->size(), tasks.size()) << "nothing of the file is lost";
  size_t off = 0, untouched = 0;
  for (const auto& t : *on_file) {
    if (t.id == "task_own") {
      EXPECT_TRUE(t.enabled);
      continue;
    }
    EXPECT_EQ(t.runs, 0) << t.id;
    if (!t.enabled) {
      ++off;
    } else {
      EXPECT_TRUE(t.last_result.empty()) << t.id;
      ++untouched;
    }
  }
  EXPECT_EQ(off, static_cast<size_t>(pelmo::scheduler::kMaxTasks - 1));
  EXPECT_EQ(untouched, static_cast<size_t>(kPlanted + 1 - pelmo::scheduler::kMaxTasks));
}

}  // namespace
