// The history of a session outlives its daemon: the real pelmo (REPL, ACP
// and one-shot) with the real mnemor beside it, a loopback fake model, and
// the daemon killed (SIGKILL) and kept from coming back (its pid path made
// a folder, which mnemor refuses), or running with a disk it cannot write
// (a file-size limit of 0 put on it), while turns go on. Checked through the
// daemon itself (a search of the work directory's topic, as search_sessions
// does) and through what the user is shown.
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/kit/context.h"
#include "pkg/llm/providers/testing/fake_vendor.h"
#include "pkg/platform/fd.h"
#include "pkg/platform/owner.h"
#include "pkg/platform/process.h"
#include "pkg/sessionclient/client.h"
#include "pkg/sessionclient/launcher.h"
#include "pkg/sessionproto/pidfile.h"
#include "pkg/sessionproto/topic.h"
#include "pkg/testkit/testkit.h"
#include "tests/e2e/collector.h"
#include "tests/e2e/scratch_home.h"
#include "tests/e2e/vendor_script.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using pelmo::e2e::Collector;
using pelmo::e2e::Step;
using pelmo::providers::testing::RecordedRequest;
using pelmo::testkit::Eventually;

class HistoryDaemonE2E : public pelmo::e2e::ScratchHome {
 protected:
  HistoryDaemonE2E() : ScratchHome("history-daemon-e2e") {}

  void SetUp() override {
    ScratchHome::SetUp();
    fs::create_directories(home_ / ".pelmo");
    std::ofstream(home_ / ".pelmo" / "config.toml") << fmt::format(
        "[agent]\ndefault_provider = \"vendor\"\ndefault_model = \"model-x\"\nfallback_models = []\n\n"
        "[log]\nlevel = \"warn\"\npath = \"{}\"\n\n"
        "[[providers]]\nname = \"vendor\"\ntype = \"openai_chat\"\nbase_url = \"{}/v1\"\napi_key = \"sk-test\"\n"
        "models = [\"model-x\"]\n{}",
        LogPath().string(), vendor_.BaseURL(), pelmo::e2e::SummaryVendorToml(side_));
    pelmo::e2e::AnswerSideQuestions(side_);
    // Every prompt is answered "answer to <its first word>"; a prompt that
    // asks to search history gets a search_sessions call first.
    vendor_.SetResponder([this](const RecordedRequest& req) {
      const int n = ++calls_;
      json body = json::parse(req.body, nullptr, false);
      const json& last = body["messages"].back();
      if (last.value("role", "") == "tool") return pelmo::e2e::OpenAIReply(Step{"", "", "searched"}, n);
      std::string text = last["content"].is_string() ? last["content"].get<std::string>() : std::string();
      if (last["content"].is_array()) {
        for (const auto& part : last["content"]) text += part.value("text", "");
      }
      // The compactor's question: its turn table.
      if (text.rfind("## Turn summary table", 0) == 0) {
        return pelmo::e2e::OpenAIReply(Step{"", "", compactor_answer_}, n);
      }
      if (const size_t at = text.find("search history for "); at != std::string::npos) {
        const std::string word = text.substr(at + 19, text.find_first_of(" \n", at + 19) - at - 19);
        return pelmo::e2e::OpenAIReply(Step{"search_sessions", json{{"query", word}}.dump(), ""}, n);
      }
      return pelmo::e2e::OpenAIReply(Step{"", "", "answer " + std::to_string(n)}, n);
    });
  }

  void TearDown() override {
    // Our own child is reaped here (a zombie would look alive to the
    // check that a daemon left); it removes its pid file as it goes.
    if (daemon_) daemon_->Terminate(10s);
    pelmo::e2e::StopHistoryDaemon(home_);
  }

  fs::path LogPath() const { return root_ / "pelmo.jsonl"; }
  fs::path PidPath() const { return home_ / ".pelmo" / "mnemor.pid"; }

  // Log lines naming event.
  size_t Logged(const std::string& event) const {
    const std::string text = pelmo::testkit::ReadFile(LogPath().string());
    size_t n = 0;
    for (size_t at = text.find(event); at != std::string::npos; at = text.find(event, at + 1)) ++n;
    return n;
  }

  struct Hit {
    std::string session_id;
    int64_t turn_idx = 0;
    std::string user_text;
  };
  // The turns the running daemon finds for query in the work directory's
  // topic; none while no daemon runs.
  std::vector<Hit> Found(const std::string& query) const {
    auto ep = pelmo::sessionclient::TryReachable(PidPath().string());
    if (ep.url.empty()) return {};
    auto [ctx, cancel] = pelmo::kit::WithTimeout(pelmo::kit::Context::Background(), 20s);
    auto c = pelmo::sessionclient::Connect(ctx, ep, pelmo::sessionproto::TopicID(work_.string()), work_.string());
    std::vector<Hit> out;
    if (c) {
      pelmo::sessionproto::SearchQuery q;
      q.text = query;
      q.page_size = 50;
      auto r = (*c)->Search(ctx, q);
      if (r && r->hits) {
        for (const auto& h : *r->hits) out.push_back({h.session_id, h.turn_idx, h.user_text});
      }
    }
    cancel();
    return out;
  }
  // The hits of word once there are any: a look can come back empty while
  // the daemon is slow to answer its health check on a loaded machine.
  std::vector<Hit> FoundSoon(const std::string& word) const {
    std::vector<Hit> hits;
    Eventually([&] { return !(hits = Found(word)).empty(); }, 60s);
    return hits;
  }
  bool Searchable(const std::string& word) const { return !FoundSoon(word).empty(); }

  // Kills the daemon outright and waits until it is gone; its pid file stays.
  void KillDaemon() {
    auto rec = pelmo::sessionproto::ReadPIDFile(PidPath().string());
    ASSERT_TRUE(rec) << "no daemon runs";
    ASSERT_EQ(::kill(static_cast<pid_t>(rec->pid), SIGKILL), 0);
    ASSERT_TRUE(Eventually([&] { return pelmo::testkit::GoneOrZombie(static_cast<pid_t>(rec->pid)); }, 60s));
  }
  // While the pid path is a folder, every daemon started refuses to run.
  void BlockDaemon() {
    fs::remove(PidPath());
    fs::create_directory(PidPath());
  }
  void UnblockDaemon() { fs::remove(PidPath()); }

  // Starts mnemor as this test's child, where pelmo's launcher finds it (the
  // pid file). mnemor ignores SIGXFSZ, so a file-size limit fails its writes
  // with EFBIG, as a full disk fails them with ENOSPC, instead of killing
  // it. Neither needs root or a mount, and the limit can be put on and taken
  // off the running daemon.
  void StartOwnDaemon() {
    auto so = SpawnIn({MNEMOR_BIN, "--pid-file", PidPath().string(), "--idle-timeout", "0"});
    so.out = pelmo::platform::Stdio::Null();
    so.err = pelmo::platform::Stdio::Null();
    auto spawned = pelmo::platform::Spawn(so);
    ASSERT_TRUE(spawned) << spawned.error().Text();
    daemon_ = std::move(*spawned);
    ASSERT_TRUE(Eventually([&] {
      auto rec = pelmo::sessionproto::ReadPIDFile(PidPath().string());
      return rec && rec->pid == daemon_->pid() &&
             !pelmo::sessionclient::TryReachable(PidPath().string()).url.empty();
    }, 60s)) << "the daemon did not come up";
  }
  // No write of the daemon's to a file gets through while full.
  void DiskFull(bool full) {
    struct rlimit rl {};
    ASSERT_EQ(::prlimit(daemon_->pid(), RLIMIT_FSIZE, nullptr, &rl), 0);
    rl.rlim_cur = full ? 0 : rl.rlim_max;
    ASSERT_EQ(::prlimit(daemon_->pid(), RLIMIT_FSIZE, &rl, nullptr), 0) << std::strerror(errno);
  }

  // A one-shot turn of prompt run to its end (pelmo started through
  // wrapper's argv when there is one): it ends with status 0 and an answer.
  pelmo::e2e::ProgramOut AnsweredOneShot(const std::string& prompt, std::vector<std::string> wrapper = {}) const {
    wrapper.insert(wrapper.end(), {PELMO_BIN, "-p", prompt});
    auto r = pelmo::e2e::RunToEnd(CommandIn(std::move(wrapper), {{"TERM", "dumb"}}));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("answer "), std::string::npos) << r.out;
    return r;
  }

  // An interactive pelmo whose output and errors are read as one stream.
  struct Repl {
    std::unique_ptr<pelmo::platform::Process> p;
    std::unique_ptr<Collector> out;
    size_t at = 0;

    // Types a line and waits for the turn's usage line.
    void Turn(const std::string& line) {
      ASSERT_EQ(pelmo::platform::WriteAll(p->stdin_fd(), line + "\n"), 0);
      at = out->WaitFor("[usage]", at, 90s);
      ASSERT_NE(at, std::string::npos) << out->Text();
      at += 7;
    }
    // Kills pelmo once the turn is over (its answer shown, the session
    // saved: the prompt is back).
    void KillAfterTurn() {
      ASSERT_NE(out->WaitFor("> ", at), std::string::npos) << out->Text();
      ASSERT_EQ(::kill(p->pid(), SIGKILL), 0);
      auto [ctx, cancel] = pelmo::kit::WithTimeout(pelmo::kit::Context::Background(), 60s);
      auto st = p->Wait(ctx);
      cancel();
      ASSERT_TRUE(st);
      EXPECT_EQ(st->term_signal, SIGKILL);
      out->Join();
    }
    // Ends the input and gives the exit code.
    int End() {
      p->CloseStdin();
      auto [ctx, cancel] = pelmo::kit::WithTimeout(pelmo::kit::Context::Background(), 60s);
      auto st = p->Wait(ctx);
      cancel();
      out->Join();
      return st ? st->exit_code : -1;
    }
  };
  void Open(Repl& r, std::vector<std::string> args) {
    std::vector<std::string> argv = {PELMO_BIN, "cli", "--no-color"};
    argv.insert(argv.end(), args.begin(), args.end());
    r.p = Start(std::move(argv));
    ASSERT_TRUE(r.p);
    r.out = std::make_unique<Collector>(r.p->stdout_fd());
  }

  // The user's own daemon and a REPL on it whose first turn (first_word
  // and a question) is indexed; then the daemon's disk is full.
  void OpenThenFillTheDisk(Repl& r, const std::string& first_word) {
    ASSERT_NO_FATAL_FAILURE(StartOwnDaemon());
    ASSERT_NO_FATAL_FAILURE(Open(r, {}));
    ASSERT_NO_FATAL_FAILURE(r.Turn(first_word + " first question"));
    ASSERT_TRUE(Searchable(first_word)) << r.out->Text();
    ASSERT_NO_FATAL_FAILURE(DiskFull(true));
  }

  std::unique_ptr<pelmo::platform::Process> Start(std::vector<std::string> argv) {
    auto so = SpawnIn(std::move(argv), {{"TERM", "dumb"}});
    so.in = pelmo::platform::Stdio::Pipe();
    so.out = pelmo::platform::Stdio::Pipe();
    so.stderr_to_stdout = true;
    auto spawned = pelmo::platform::Spawn(so);
    EXPECT_TRUE(spawned) << spawned.error().Text();
    return spawned ? std::move(*spawned) : nullptr;
  }

  pelmo::providers::testing::FakeVendor vendor_;
  pelmo::providers::testing::FakeVendor side_;
  std::atomic<int> calls_{0};
  // What the compactor model answers (/compact); set before the command.
  std::string compactor_answer_ = "<actions></actions>";
  std::unique_ptr<pelmo::platform::Process> daemon_;  // StartOwnDaemon's
};

TEST_F(HistoryDaemonE2E, AReplKeepsItsHistoryWhenTheDaemonIsKilledAndReplaced) {
  auto p = Start({PELMO_BIN, "cli", "--no-color"});
  ASSERT_TRUE(p);
  Collector out(p->stdout_fd());
  size_t at = 0;
  auto turn = [&](const std::string& line) {
    ASSERT_EQ(pelmo::platform::WriteAll(p->stdin_fd(), line + "\n"), 0);
    at = out.WaitFor("[usage]", at, 90s);
    ASSERT_NE(at, std::string::npos) << out.Text();
    at += 7;
  };

  turn("alphaone first question");
  ASSERT_TRUE(Searchable("alphaone")) << out.Text();

  // Killed, and kept from coming back: these turns find no daemon.
  KillDaemon();
  BlockDaemon();
  turn("bravotwo second question");
  turn("charliethree third question");
  ASSERT_TRUE(Eventually([&] { return Logged("agent.session_index.append_failed") >= 2; }, 90s))
      << pelmo::testkit::ReadFile(LogPath().string());

  // The next turn's start tells the user, once, with the daemon's own
  // reason; that turn is not indexed either.
  turn("deltafour fourth question");
  const std::string told_text = out.Text();
  const size_t told = told_text.find("[history] ");
  ASSERT_NE(told, std::string::npos) << told_text;
  const std::string line = told_text.substr(told, told_text.find('\n', told) - told);
  EXPECT_NE(line.find("mnemor: write pid file: pid file " + PidPath().string() + " is not a regular file"),
            std::string::npos)
      << line;

  // A mode switch rebuilds the session on a new daemon client; the turns
  // the old one keeps go with it, and the numbers go on.
  ASSERT_EQ(pelmo::platform::WriteAll(p->stdin_fd(), "/mode primary\n"), 0);
  ASSERT_NE(at = out.WaitFor("switched to mode", at, 90s), std::string::npos) << out.Text();

  // A daemon can run again: the next turn starts one, and the turns it
  // missed follow.
  UnblockDaemon();
  turn("echofive fifth question");
  const std::vector<std::string> words = {"alphaone", "bravotwo", "charliethree", "deltafour", "echofive"};
  for (const auto& word : words) EXPECT_TRUE(Searchable(word)) << word;
  // Each turn is its own record: none took another's number.
  std::map<std::string, std::pair<std::string, int64_t>> where;
  std::set<std::pair<std::string, int64_t>> records;
  for (const auto& word : words) {
    for (const auto& h : FoundSoon(word)) {
      where[word] = {h.session_id, h.turn_idx};
      records.insert({h.session_id, h.turn_idx});
    }
  }
  EXPECT_EQ(records.size(), words.size());
  const std::string first = where["alphaone"].first;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(where[words[i]], std::make_pair(first, int64_t{i})) << words[i];
  EXPECT_EQ(out.Text().find("[history] ", told + 1), std::string::npos) << "told once: " << out.Text();

  // The model's own search reaches the daemon that replaced the first.
  turn("search history for bravotwo please");
  std::string result;
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : vendor_.Requests()) {
      if (r.body.find("\"role\":\"tool\"") != std::string::npos) result = r.body;
    }
    return !result.empty();
  }, 60s));
  const size_t tool_at = result.rfind("\"role\":\"tool\"");
  EXPECT_NE(result.find("bravotwo second question", tool_at), std::string::npos) << result.substr(tool_at, 2000);

  ASSERT_EQ(pelmo::platform::WriteAll(p->stdin_fd(), "/exit\n"), 0);
  auto [ctx, cancel] = pelmo::kit::WithTimeout(pelmo::kit::Context::Background(), 60s);
  auto st = p->Wait(ctx);
  cancel();
  ASSERT_TRUE(st) << out.Text();
  EXPECT_EQ(st->exit_code, 0) << out.Text();
}

// A JSON-RPC peer of `pelmo acp` over its standard streams.
class ACPPeer {
 public:
  explicit ACPPeer(pelmo::platform::Process& p) : p_(p), out_(p.stdout_fd()) {}

  json Request(const std::string& method, json params) {
    const int id = ++next_id_;
    json msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    EXPECT_EQ(pelmo::platform::WriteAll(p_.stdin_fd(), msg.dump() + "\n"), 0);
    const std::string needle = fmt::format("\"id\":{},", id);
    json answer;
    Eventually(
        [&] {
          for (const auto& line : Lines()) {
            if (line.find(needle) == std::string::npos) continue;
            json m = json::parse(line, nullptr, false);
            if (!m.is_discarded() && m.contains("id") && m["id"] == id && !m.contains("method")) {
              answer = m;
              return true;
            }
          }
          return false;
        },
        90s);
    EXPECT_FALSE(answer.is_null()) << method << ": no answer\n" << out_.Text();
    EXPECT_FALSE(answer.contains("error")) << method << ": " << answer.dump();
    return answer.value("result", json());
  }

  json Prompt(const std::string& sid, const std::string& text) {
    return Request("session/prompt", {{"sessionId", sid}, {"prompt", json::array({{{"type", "text"}, {"text", text}}})}});
  }

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    const std::string text = out_.Text();
    size_t pos = 0;
    for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) lines.push_back(text.substr(pos, nl - pos));
    return lines;
  }

 private:
  pelmo::platform::Process& p_;
  Collector out_;
  int next_id_ = 0;
};

TEST_F(HistoryDaemonE2E, AnACPSessionKeepsEveryTurnThroughAKilledDaemonAndNew) {
  auto so = SpawnIn({PELMO_BIN, "acp"}, {{"TERM", "dumb"}});
  so.in = pelmo::platform::Stdio::Pipe();
  so.out = pelmo::platform::Stdio::Pipe();
  so.err = pelmo::platform::Stdio::Null();
  auto spawned = pelmo::platform::Spawn(so);
  ASSERT_TRUE(spawned) << spawned.error().Text();
  auto& p = **spawned;
  ACPPeer acp(p);
  acp.Request("initialize", {{"protocolVersion", 1},
                             {"clientCapabilities", {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}},
                                                     {"terminal", false}}}});
  const json made = acp.Request("session/new", {{"cwd", work_.string()}, {"mcpServers", json::array()}});
  const std::string sid = made.value("sessionId", "");
  ASSERT_FALSE(sid.empty()) << made.dump();

  EXPECT_EQ(acp.Prompt(sid, "alphaone first")["stopReason"], "end_turn");
  ASSERT_TRUE(Searchable("alphaone"));

  // The daemon dies and cannot come back for two turns.
  KillDaemon();
  BlockDaemon();
  EXPECT_EQ(acp.Prompt(sid, "bravotwo second")["stopReason"], "end_turn");
  EXPECT_EQ(acp.Prompt(sid, "charliethree third")["stopReason"], "end_turn");
  ASSERT_TRUE(Eventually([&] { return Logged("agent.session_index.append_failed") >= 2; }, 90s))
      << pelmo::testkit::ReadFile(LogPath().string());
  UnblockDaemon();

  // /new starts empty under the same session id; its turns number on.
  EXPECT_EQ(acp.Prompt(sid, "/new")["stopReason"], "end_turn");
  EXPECT_EQ(acp.Prompt(sid, "deltafour fourth")["stopReason"], "end_turn");
  EXPECT_EQ(acp.Prompt(sid, "echofive fifth")["stopReason"], "end_turn");

  std::map<std::string, int64_t> numbers;
  for (const char* word : {"alphaone", "bravotwo", "charliethree", "deltafour", "echofive"}) {
    ASSERT_TRUE(Searchable(word)) << word;
    for (const auto& h : FoundSoon(word)) {
      EXPECT_EQ(h.session_id, sid) << word;
      numbers[word] = h.turn_idx;
    }
  }
  EXPECT_EQ(numbers, (std::map<std::string, int64_t>{
                         {"alphaone", 0}, {"bravotwo", 1}, {"charliethree", 2}, {"deltafour", 3}, {"echofive", 4}}));

  p.CloseStdin();
  auto [ctx, cancel] = pelmo::kit::WithTimeout(pelmo::kit::Context::Background(), 60s);
  auto st = p.Wait(ctx);
  cancel();
  EXPECT_TRUE(st);
}

// Whatever the user pastes is indexed: as much as the daemon's frame holds,
// with a mark where it was cut.
TEST_F(HistoryDaemonE2E, ALongPromptIsIndexedCutWithAMark) {
  std::string chinese;
  for (int i = 0; i < 11000; ++i) chinese += "汉";
  struct Case {
    const char* name;
    std::string word;  // at the prompt's start, to find it by
    std::string body;
  } cases[] = {
      {"40 KB pasted log", "logpaste", std::string(40000, 'x')},
      {"11,000 Chinese characters", "hanzipaste", chinese},
  };
  for (const auto& tc : cases) {
    const std::string prompt = tc.word + " " + tc.body;
    auto r = pelmo::e2e::RunToEnd(CommandIn({PELMO_BIN, "-p", prompt}, {{"TERM", "dumb"}}));
    ASSERT_EQ(r.code, 0) << tc.name << ": " << r.err;
    ASSERT_TRUE(Searchable(tc.word)) << tc.name;
    auto hits = FoundSoon(tc.word);
    ASSERT_EQ(hits.size(), 1u) << tc.name;
    const std::string& text = hits[0].user_text;
    EXPECT_EQ(text.rfind(tc.word + " " + tc.body.substr(0, 3000), 0), 0u) << tc.name;
    EXPECT_NE(text.find(fmt::format(" of {} bytes kept]", prompt.size())), std::string::npos)
        << tc.name << ": " << text.substr(text.size() > 100 ? text.size() - 100 : 0);
  }
}

// The history daemons serving this test's home: every live process whose
// command line carries "--pid-file <our pid file>".
std::vector<pid_t> DaemonsOf(const fs::path& pid_file) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    const std::string cmdline = pelmo::testkit::ReadFile((e.path() / "cmdline").string());
    const std::string wanted = std::string("--pid-file") + '\0' + pid_file.string() + '\0';
    if (cmdline.find(wanted) == std::string::npos || pelmo::testkit::GoneOrZombie(pid)) continue;
    out.push_back(pid);
  }
  return out;
}

// Eight one-shots started at once with no daemon running start one between
// them, and every turn is indexed into it.
TEST_F(HistoryDaemonE2E, EightColdOneShotsAtOnceLeaveOneDaemon) {
  constexpr int kRuns = 8;
  std::vector<pelmo::e2e::ProgramOut> outs(kRuns);
  std::latch at_once(kRuns);
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.emplace_back([&, i] {
      const auto cmd = CommandIn({PELMO_BIN, "-p", fmt::format("coldshot{} question", i)}, {{"TERM", "dumb"}});
      at_once.arrive_and_wait();
      outs[i] = pelmo::e2e::RunToEnd(cmd);
    });
  }
  for (auto& t : runs) t.join();
  for (int i = 0; i < kRuns; ++i) EXPECT_EQ(outs[i].code, 0) << i << ": " << outs[i].err;

  const std::vector<pid_t> daemons = DaemonsOf(PidPath());
  EXPECT_EQ(daemons.size(), 1u) << fmt::format("daemons: {}", fmt::join(daemons, " "));
  for (int i = 0; i < kRuns; ++i) EXPECT_TRUE(Searchable(fmt::format("coldshot{}", i))) << i;
  // The extra daemons a faulty launch leaves would serve the user until idle.
  for (pid_t pid : daemons) ::kill(pid, SIGTERM);
}

// A daemon that refuses to start says why, and the user hears it: once two
// turns in a row could not be indexed, the next turn shows the daemon's own
// reason.
TEST_F(HistoryDaemonE2E, ADaemonThatRefusesToStartSaysWhyToTheUser) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> block;
    std::string reason;
  } cases[] = {
      {"pid path is a folder", [](const fs::path& p) { fs::create_directory(p); }, "is not a regular file"},
      {"pid path is a link", [](const fs::path& p) { fs::create_symlink("/nonexistent/mnemor.pid", p); },
       "is a symbolic link"},
  };
  for (const auto& tc : cases) {
    fs::remove(PidPath());
    tc.block(PidPath());
    const size_t failed_before = Logged("agent.session_index.append_failed");
    auto p = Start({PELMO_BIN, "cli", "--no-color"});
    ASSERT_TRUE(p);
    Collector out(p->stdout_fd());
    size_t at = 0;
    for (const char* line : {"first question", "second question"}) {
      ASSERT_EQ(pelmo::platform::WriteAll(p->stdin_fd(), std::string(line) + "\n"), 0);
      ASSERT_NE(at = out.WaitFor("[usage]", at, 90s), std::string::npos) << tc.name << ": " << out.Text();
      at += 7;
    }
    ASSERT_TRUE(Eventually([&] { return Logged("agent.session_index.append_failed") >= failed_before + 2; }, 90s))
        << tc.name;
    ASSERT_EQ(pelmo::platform::WriteAll(p->stdin_fd(), "third question\n/exit\n"), 0);
    const size_t told = out.WaitFor("[history] ", at, 90s);
    ASSERT_NE(told, std::string::npos) << tc.name << ": " << out.Text();
    auto [ctx, cancel] = pelmo::kit::WithTimeout(pelmo::kit::Context::Background(), 60s);
    auto st = p->Wait(ctx);
    cancel();
    EXPECT_TRUE(st && st->exit_code == 0) << tc.name << ": " << out.Text();
    const std::string text = out.Text();
    const std::string line = text.substr(told, text.find('\n', told) - told);
    EXPECT_NE(line.find("mnemor: write pid file: pid file " + PidPath().string() + " " + tc.reason), std::string::npos)
        << tc.name << ": " << line;
    // Leaving with turns the daemon never got says so too.
    EXPECT_NE(out.WaitFor("[history] 3 turn(s) never reached the history index", told, 90s), std::string::npos)
        << tc.name << ": " << text;
    fs::remove(PidPath());
  }
}

// The daemon's disk fills while a REPL works: the turns it cannot store
// are kept, not dropped as refusals; the user is told how many are kept,
// with the daemon's own words; once the daemon can write again every turn
// is there, each under its own number, and nothing is left to report at the
// end.
TEST_F(HistoryDaemonE2E, TurnsTheDaemonCannotStoreAreKeptToldAndResentWhenItCan) {
  Repl r;
  ASSERT_NO_FATAL_FAILURE(OpenThenFillTheDisk(r, "alphaone"));
  ASSERT_NO_FATAL_FAILURE(r.Turn("bravotwo second question"));
  ASSERT_NO_FATAL_FAILURE(r.Turn("charliethree third question"));
  ASSERT_TRUE(Eventually([&] { return Logged("agent.session_index.append_failed") >= 2; }, 90s))
      << pelmo::testkit::ReadFile(LogPath().string());
  // Told at the next turn's start, with the true count: both are kept.
  ASSERT_NO_FATAL_FAILURE(r.Turn("deltafour fourth question"));
  const std::string text = r.out->Text();
  const size_t told = text.find("[history] ");
  ASSERT_NE(told, std::string::npos) << text << pelmo::testkit::ReadFile(LogPath().string());
  const std::string notice = text.substr(told, text.find("search_sessions", told) - told);
  EXPECT_NE(notice.find("disk I/O error"), std::string::npos) << notice;
  EXPECT_NE(notice.find("已保留未写入的 2 轮"), std::string::npos) << notice;
  EXPECT_EQ(text.find("被历史服务拒绝"), std::string::npos) << "nothing was refused: " << notice;
  EXPECT_TRUE(Found("bravotwo").empty()) << "the disk was full";

  ASSERT_NO_FATAL_FAILURE(DiskFull(false));
  ASSERT_NO_FATAL_FAILURE(r.Turn("echofive fifth question"));
  const std::vector<std::string> words = {"alphaone", "bravotwo", "charliethree", "deltafour", "echofive"};
  std::set<int64_t> numbers;
  std::set<std::string> sessions;
  for (const auto& word : words) {
    const auto hits = FoundSoon(word);
    ASSERT_FALSE(hits.empty()) << word;
    for (const auto& h : hits) {
      numbers.insert(h.turn_idx);
      sessions.insert(h.session_id);
    }
  }
  EXPECT_EQ(numbers, (std::set<int64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(sessions.size(), 1u);
  EXPECT_EQ(r.End(), 0) << r.out->Text();
  EXPECT_EQ(r.out->Text().find("never reached the history index"), std::string::npos) << r.out->Text();
}

// A one-shot run whose turn the daemon cannot store ends as it would, with
// its answer and status 0, and says on standard error that its turn did
// not reach the history index; with room, it says nothing of the kind.
TEST_F(HistoryDaemonE2E, AOneShotSaysWhenItsTurnIsNotInTheHistoryIndex) {
  ASSERT_NO_FATAL_FAILURE(StartOwnDaemon());
  struct Case {
    const char* name;
    bool full;
    const char* word;
  } cases[] = {
      {"the disk full", true, "golfseven"},
      {"room on the disk", false, "hotelsix"},
  };
  for (const auto& tc : cases) {
    ASSERT_NO_FATAL_FAILURE(DiskFull(tc.full));
    auto out = pelmo::e2e::RunToEnd(CommandIn({PELMO_BIN, "-p", std::string(tc.word) + " one question"},
                                              {{"TERM", "dumb"}}));
    EXPECT_EQ(out.code, 0) << tc.name << ": " << out.err;
    EXPECT_NE(out.out.find("answer "), std::string::npos) << tc.name << ": " << out.out;
    // Kept, not refused: the count says so, with no "refused" beside it.
    const size_t note = out.err.find("[history] 1 turn(s) never reached the history index (mnemor); ");
    if (tc.full) {
      EXPECT_NE(note, std::string::npos) << tc.name << ": " << out.err;
      EXPECT_TRUE(Found(tc.word).empty()) << tc.name;
    } else {
      EXPECT_EQ(out.err.find("[history]"), std::string::npos) << tc.name << ": " << out.err;
      EXPECT_TRUE(Searchable(tc.word)) << tc.name;
    }
  }
}

// No turn of a session file is missing from the history index for good. A
// turn's record goes to the daemon at once (a summary model that never
// answers the keyword question holds nothing up), and a resumed session
// sends the turns its file holds and the index lacks (records that never
// got out: the daemon was gone and pelmo was killed before it came back),
// in order, under their own numbers.
TEST_F(HistoryDaemonE2E, EveryTurnOfTheFileReachesTheIndexThroughKillsAndASilentSummaryModel) {
  side_.SetResponder([](const RecordedRequest&) { return pelmo::providers::testing::Reply::Silent(); });
  Repl first;
  ASSERT_NO_FATAL_FAILURE(Open(first, {}));
  ASSERT_NO_FATAL_FAILURE(first.Turn("alphaone first question"));
  ASSERT_NO_FATAL_FAILURE(first.Turn("bravotwo second question"));
  // The records are there while the keyword questions still wait (each
  // may wait 30 s before it gives up).
  for (const char* word : {"alphaone", "bravotwo"}) {
    ASSERT_TRUE(Eventually([&] { return !Found(word).empty(); }, 20s)) << word << "\n" << first.out->Text();
  }
  ASSERT_NO_FATAL_FAILURE(first.KillAfterTurn());
  const std::string id = FoundSoon("alphaone").at(0).session_id;

  // The daemon gone for good while a turn is said: its record is kept in
  // memory only, and goes with the process.
  Repl second;
  ASSERT_NO_FATAL_FAILURE(Open(second, {"--resume=" + id}));
  ASSERT_NO_FATAL_FAILURE(second.Turn("charliethree third question"));
  ASSERT_TRUE(Searchable("charliethree")) << second.out->Text();
  ASSERT_NO_FATAL_FAILURE(KillDaemon());
  BlockDaemon();
  ASSERT_NO_FATAL_FAILURE(second.Turn("deltafour fourth question"));
  ASSERT_NO_FATAL_FAILURE(second.Turn("echofive fifth question"));
  ASSERT_NO_FATAL_FAILURE(second.KillAfterTurn());
  UnblockDaemon();

  Repl third;
  ASSERT_NO_FATAL_FAILURE(Open(third, {"--resume=" + id}));
  ASSERT_NO_FATAL_FAILURE(third.Turn("foxtrotsix sixth question"));
  std::map<std::string, int64_t> numbers;
  for (const char* word : {"alphaone", "bravotwo", "charliethree", "deltafour", "echofive", "foxtrotsix"}) {
    const auto hits = FoundSoon(word);
    ASSERT_EQ(hits.size(), 1u) << word << " is in the index once\n" << third.out->Text();
    EXPECT_EQ(hits[0].session_id, id) << word;
    numbers[word] = hits[0].turn_idx;
  }
  EXPECT_EQ(numbers, (std::map<std::string, int64_t>{{"alphaone", 0},
                                                    {"bravotwo", 1},
                                                    {"charliethree", 2},
                                                    {"deltafour", 3},
                                                    {"echofive", 4},
                                                    {"foxtrotsix", 5}}))
      << "each under its own number, the one its place in the session gives it";
  EXPECT_EQ(third.End(), 0) << third.out->Text();
}

// Turns dropped by /compact or taken back by /undo still hold their numbers
// in the index. A turn said after them while the daemon was stopped (its
// record never stored: pelmo and the daemon are then killed) is sent when
// the session is resumed, and the next turn goes after it: every turn of
// the file is in the index once, under the number of its place among all
// the turns the session started.
TEST_F(HistoryDaemonE2E, EveryTurnOfTheFileIsIndexedOnceAfterCompactOrUndo) {
  const std::vector<std::string> count = {"one", "two", "three", "four", "five", "six", "seven", "eight"};
  struct Case {
    std::string tag;      // starts every word of the row's turns
    std::string command;  // after six turns
    std::string done;     // what the command says when it did it
    std::vector<int> in_file;  // the turns the session file holds at the end (0 = the first)
  } cases[] = {
      {"compact", "/compact", "4 dropped", {4, 5, 6, 7}},
      {"undo", "/undo", "[ok] last turn dropped", {0, 1, 2, 3, 4, 6, 7}},
  };
  // The compactor drops the four oldest turns and keeps the two newest.
  compactor_answer_ =
      "<actions><drop_turn id=\"t1\"/><drop_turn id=\"t2\"/><drop_turn id=\"t3\"/><drop_turn id=\"t4\"/>"
      "<keep_turn id=\"t5\"/><keep_turn id=\"t6\"/></actions>";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.command);
    auto word = [&](int i) { return tc.tag + count[static_cast<size_t>(i)]; };
    ASSERT_NO_FATAL_FAILURE(StartOwnDaemon());
    Repl first;
    ASSERT_NO_FATAL_FAILURE(Open(first, {}));
    for (int i = 0; i < 6; ++i) ASSERT_NO_FATAL_FAILURE(first.Turn(word(i) + " question"));
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(Searchable(word(i))) << word(i) << "\n" << first.out->Text();
    const std::string id = FoundSoon(word(0)).at(0).session_id;
    ASSERT_EQ(pelmo::platform::WriteAll(first.p->stdin_fd(), tc.command + "\n"), 0);
    ASSERT_NE(first.at = first.out->WaitFor(tc.done, first.at, 180s), std::string::npos) << first.out->Text();

    // Stopped, the daemon takes the next record into its socket and no
    // further; then both programs are killed.
    ASSERT_EQ(::kill(daemon_->pid(), SIGSTOP), 0);
    ASSERT_NO_FATAL_FAILURE(first.Turn(word(6) + " question"));
    ASSERT_NO_FATAL_FAILURE(first.KillAfterTurn());
    ASSERT_EQ(::kill(daemon_->pid(), SIGKILL), 0);
    ASSERT_TRUE(Eventually([&] { return pelmo::testkit::GoneOrZombie(daemon_->pid()); }, 60s));

    Repl resumed;
    ASSERT_NO_FATAL_FAILURE(Open(resumed, {"--resume=" + id}));
    ASSERT_NO_FATAL_FAILURE(resumed.Turn(word(7) + " question"));
    ASSERT_TRUE(Searchable(word(7))) << resumed.out->Text();
    // The turns the file lacks are sent before the next turn's record: once
    // that one is found, they are there too.
    std::set<int64_t> numbers;
    for (int i : tc.in_file) {
      const auto hits = FoundSoon(word(i));
      ASSERT_EQ(hits.size(), 1u) << word(i) << " is in the index once\n" << resumed.out->Text();
      EXPECT_EQ(hits[0].session_id, id) << word(i);
      EXPECT_EQ(hits[0].turn_idx, i) << word(i) << " under the number of its place";
      numbers.insert(hits[0].turn_idx);
    }
    EXPECT_EQ(numbers.size(), tc.in_file.size());
    EXPECT_EQ(resumed.End(), 0) << resumed.out->Text();
    pelmo::e2e::StopHistoryDaemon(home_);
  }
}

// A home reached through a link (/home often is one) indexes its turns:
// the daemon started through it opens its databases there, for the first
// session and for the ones after it.
TEST_F(HistoryDaemonE2E, AHomeReachedThroughALinkIndexesItsTurns) {
  const fs::path linked = root_ / "linkhome";
  fs::create_directory_symlink(home_, linked);
  for (const char* word : {"linkedone", "linkedtwo"}) {
    SCOPED_TRACE(word);
    const auto r = pelmo::e2e::RunToEnd(
        CommandIn({PELMO_BIN, "-p", std::string(word) + " question"}, {{"TERM", "dumb"}, {"HOME", linked.string()}}));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("answer "), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("[history]"), std::string::npos) << r.err;
    EXPECT_TRUE(Searchable(word)) << r.err;
  }
}

// A record that went to a stopped daemon is not counted at the end as one
// that never reached the index: the daemon has it, and stores it once it
// runs on. The note says so instead.
TEST_F(HistoryDaemonE2E, TheExitNoteDoesNotCountARecordAStoppedDaemonHolds) {
  ASSERT_NO_FATAL_FAILURE(StartOwnDaemon());
  Repl r;
  ASSERT_NO_FATAL_FAILURE(Open(r, {}));
  ASSERT_NO_FATAL_FAILURE(r.Turn("alphaone first question"));
  ASSERT_TRUE(Searchable("alphaone")) << r.out->Text();
  ASSERT_EQ(::kill(daemon_->pid(), SIGSTOP), 0);
  ASSERT_NO_FATAL_FAILURE(r.Turn("bravotwo second question"));
  EXPECT_EQ(r.End(), 0) << r.out->Text();
  const std::string text = r.out->Text();
  EXPECT_EQ(text.find("never reached the history index"), std::string::npos) << text;
  EXPECT_NE(text.find("[history] 1 turn(s) went to the history index (mnemor) but got no answer"), std::string::npos)
      << text;
  ASSERT_EQ(::kill(daemon_->pid(), SIGCONT), 0);
  EXPECT_TRUE(Searchable("bravotwo")) << "the stopped daemon had the record";
}

// A session whose last saves failed holds fewer turns in its file than the
// history index does. Resumed, its new turns must not take the numbers of
// the turns only the index still holds: those rows are the only copy of
// them.
TEST_F(HistoryDaemonE2E, AResumedSessionWhoseLastSavesFailedWritesOverNoIndexedTurn) {
  ASSERT_NO_FATAL_FAILURE(StartOwnDaemon());

  Repl first;
  ASSERT_NO_FATAL_FAILURE(Open(first, {}));
  ASSERT_NO_FATAL_FAILURE(first.Turn("alphaone saved question"));
  ASSERT_TRUE(Searchable("alphaone"));
  const std::string id = FoundSoon("alphaone").at(0).session_id;
  BreakSessionStore();
  ASSERT_NO_FATAL_FAILURE(first.Turn("bravotwo unsaved question"));
  ASSERT_NO_FATAL_FAILURE(first.Turn("charliethree unsaved question"));
  ASSERT_TRUE(Searchable("bravotwo"));
  ASSERT_TRUE(Searchable("charliethree"));
  EXPECT_EQ(first.End(), 0);
  EXPECT_NE(first.out->Text().find("[session] " + id + " could not be saved"), std::string::npos)
      << first.out->Text();
  MendSessionStore();

  Repl resumed;
  ASSERT_NO_FATAL_FAILURE(Open(resumed, {"--resume=" + id}));
  ASSERT_NO_FATAL_FAILURE(resumed.Turn("deltafour resumed question"));
  ASSERT_TRUE(Searchable("deltafour")) << resumed.out->Text();
  ASSERT_NO_FATAL_FAILURE(resumed.Turn("echofive resumed question"));
  ASSERT_TRUE(Searchable("echofive")) << resumed.out->Text();
  EXPECT_EQ(resumed.End(), 0) << resumed.out->Text();

  std::map<std::string, std::pair<std::string, int64_t>> where;
  for (const char* word : {"alphaone", "bravotwo", "charliethree", "deltafour", "echofive"}) {
    const auto hits = FoundSoon(word);
    ASSERT_EQ(hits.size(), 1u) << word << " is in the index once";
    where[word] = {hits[0].session_id, hits[0].turn_idx};
  }
  EXPECT_EQ(where, (std::map<std::string, std::pair<std::string, int64_t>>{{"alphaone", {id, 0}},
                                                                          {"bravotwo", {id, 1}},
                                                                          {"charliethree", {id, 2}},
                                                                          {"deltafour", {id, 3}},
                                                                          {"echofive", {id, 4}}}))
      << "the resumed turns go after the highest indexed one";
}

// A pelmo in a PID namespace of its own (a flatpak, bubblewrap or firejail
// terminal: same account, files and network) cannot see the daemon's
// process. Its one-shot turn goes to the user's running daemon all the same,
// and no second daemon is started: with the pid file as the daemon writes
// it (it says in which namespace its pid was taken), and with one that does
// not say (an older daemon's), where the folder's lock tells who serves.
TEST_F(HistoryDaemonE2E, AOneShotInItsOwnPidNamespaceUsesTheUsersDaemon) {
  constexpr const char* kUnshare = "/usr/bin/unshare";
  if (!fs::exists(kUnshare)) GTEST_SKIP() << "util-linux's unshare is not installed";
  if (const auto probe = pelmo::e2e::RunToEnd(CommandIn({kUnshare, "--pid", "--fork", "--mount-proc", "/bin/true"}));
      probe.code != 0) {
    GTEST_SKIP() << "no PID namespace of its own can be made here (needs root): " << probe.err;
  }
  ASSERT_NO_FATAL_FAILURE(StartOwnDaemon());
  const pid_t users = daemon_->pid();
  struct Case {
    const char* name;
    bool older_pid_file;
    const char* word;
  } cases[] = {
      {"the pid file as the daemon writes it", false, "sandboxone"},
      {"a pid file that does not say its namespace", true, "sandboxtwo"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    json rec = json::parse(pelmo::testkit::ReadFile(PidPath().string()), nullptr, false);
    ASSERT_TRUE(rec.is_object());
    if (!tc.older_pid_file) {
      EXPECT_TRUE(rec.contains("pid_ns")) << rec.dump();
    } else {
      rec.erase("pid_ns");
      ASSERT_TRUE(pelmo::testkit::WriteFile(PidPath().string(), rec.dump(2)));
      ::chmod(PidPath().c_str(), 0600);
    }
    const auto r = AnsweredOneShot(std::string(tc.word) + " question", {kUnshare, "--pid", "--fork", "--mount-proc"});
    EXPECT_EQ(r.err.find("[history]"), std::string::npos) << r.err;
    EXPECT_TRUE(Searchable(tc.word));
    EXPECT_EQ(DaemonsOf(PidPath()), std::vector<pid_t>{users});
    auto now = pelmo::sessionproto::ReadPIDFile(PidPath().string());
    ASSERT_TRUE(now) << now.error().Text();
    EXPECT_EQ(now->pid, users) << "another daemon published itself";
  }
}

// More turns fail to reach the index than the client keeps for a resend:
// the note at the end counts every one of them, those dropped to make room
// included, not just the ones still kept.
TEST_F(HistoryDaemonE2E, MoreUnindexedTurnsThanTheOutboxHoldsAreAllCounted) {
  constexpr int kTurns = 300;  // the client keeps 256
  Repl r;
  ASSERT_NO_FATAL_FAILURE(OpenThenFillTheDisk(r, "alphaone"));
  std::string script;
  for (int i = 0; i < kTurns; ++i) script += fmt::format("fullturn{} question\n", i);
  script += "/exit\n";
  ASSERT_EQ(pelmo::platform::WriteAll(r.p->stdin_fd(), script), 0);
  const size_t note = r.out->WaitFor("turn(s) never reached the history index", r.at, 600s);
  ASSERT_NE(note, std::string::npos) << r.out->Text().substr(r.out->Text().size() > 2000 ? r.out->Text().size() - 2000 : 0);
  EXPECT_EQ(r.End(), 0);
  const std::string text = r.out->Text();
  const size_t line = text.rfind("[history] ", note);
  ASSERT_NE(line, std::string::npos);
  const std::string said = text.substr(line, text.find('\n', line) - line);
  EXPECT_EQ(said.rfind(fmt::format("[history] {} turn(s) never reached the history index (mnemor) (", kTurns), 0), 0u)
      << said;
  EXPECT_NE(said.find("dropped unsent"), std::string::npos) << said;
  EXPECT_NE(said.find("though the session file keeps them"), std::string::npos) << said;
}

// The daemon judges a topic's database by the rule that says what is the
// user's own everywhere: one of mode 0660 in the user's private group
// (umask 007) is used; one another account may write is refused, as the
// refusal it is: the client drops the turn instead of keeping it for a
// resend that could never pass, and the one-shot says so.
TEST_F(HistoryDaemonE2E, ATopicDatabaseIsUsedWhenTheUsersOwnAndRefusedWhenNot) {
  const gid_t own_group = ::getegid();
  const gid_t nogroup = 65534;
  ASSERT_NO_FATAL_FAILURE(StartOwnDaemon());
  const fs::path db =
      home_ / ".pelmo" / "sessions" / (pelmo::sessionproto::TopicID(work_.string()) + ".db");
  struct Case {
    const char* name;
    gid_t group;
    mode_t mode;
    bool used;
    const char* word;
  } cases[] = {
      // Refused rows first: they never reach SQLite, so the file stays as made.
      {"writable by everyone", own_group, 0666, false, "everyoneword"},
      {"0660 in a group others may belong to", nogroup, 0660, false, "nogroupword"},
      {"0660 in the user's private group", own_group, 0660, true, "privateword"},
  };
  std::vector<std::string> skipped;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // What the daemon reads to know the user's private group is the
    // machine's own account files.
    if (pelmo::platform::IsPrivateGroup(tc.group, ::geteuid()) != (tc.group == own_group)) {
      skipped.push_back(fmt::format("{} (gid {} is{} this account's private group here)", tc.name, tc.group,
                                    tc.group == own_group ? " not" : ""));
      continue;
    }
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
    fs::create_directories(db.parent_path());
    ASSERT_TRUE(pelmo::testkit::WriteFile(db.string(), ""));
    ASSERT_EQ(::chown(db.c_str(), static_cast<uid_t>(-1), tc.group), 0) << std::strerror(errno);
    ASSERT_EQ(::chmod(db.c_str(), tc.mode), 0);
    const auto r = AnsweredOneShot(std::string(tc.word) + " question");
    if (tc.used) {
      EXPECT_EQ(r.err.find("[history]"), std::string::npos) << r.err;
      EXPECT_TRUE(Searchable(tc.word));
    } else {
      // Refused, so not kept: nothing is said to be waiting for a resend.
      EXPECT_NE(r.err.find("[history] 1 turn(s) never reached the history index (mnemor) (1 refused by it); "
                           "search_sessions will not find them, and a one-shot run keeps no session file\n"),
                std::string::npos)
          << r.err;
      EXPECT_TRUE(Found(tc.word).empty());
    }
    struct stat st {};
    ASSERT_EQ(::stat(db.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, tc.mode) << "the daemon changed the file's mode";
  }
  if (!skipped.empty()) GTEST_SKIP() << "rows not run: " << fmt::format("{}", fmt::join(skipped, "; "));
}

}  // namespace
