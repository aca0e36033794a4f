// Leader mode as a user meets it: the real workloom serving on a free
// loopback port in a scratch directory, `/leader --root <id> <goal>` typed
// into the real pelmo REPL, the leader model and its workers faked on
// loopback. The workers write their deliverables with the real write_file;
// the task tree in workloom, the files and the transcript are checked, and
// so is Ctrl+C in the middle of a round.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/platform/process.h"
#include "pkg/testkit/testkit.h"
#include "tests/e2e/scratch_home.h"
#include "tests/e2e/vendor_script.h"
#include "tests/e2e/workloom_serve.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using pelmo::e2e::Step;
using pelmo::providers::testing::FakeVendor;
using pelmo::providers::testing::RecordedRequest;
using pelmo::providers::testing::Reply;
using pelmo::testkit::ReadFile;

// The Chinese line asks a worker to write its deliverable to the file named on the next line.
// Respond cuts the path out from right after this marker, so the text has to match pelmo's worker
// prompt to the byte, with the line break and the two spaces of indent. On a mismatch Between
// gives "" and write_file is asked for an empty path.
constexpr char kPathMarker[] = "完成后,把交付内容写到这个文件:\n  ";

// Everything the request's messages say, concatenated.
std::string AllText(const Json& body) {
  std::string out;
  // A body with no messages key counts as an empty list and yields "".
  for (const auto& m : body.value("messages", Json::array())) {
    // A message may carry no content, or null; both end up as a null value that neither branch
    // below takes.
    const Json& c = m.contains("content") ? m["content"] : Json();
    if (c.is_string()) out += c.get<std::string>() + "\n";
    // Content may also be a list of parts; parts without a text string are skipped. Each piece
    // gets a line break at its end, so a search up to '\n' finds one even for the last piece.
    if (c.is_array()) {
      for (const auto& part : c) {
        if (part.contains("text") && part["text"].is_string()) out += part["text"].get<std::string>() + "\n";
      }
    }
  }
  return out;
}

// Tells a worker's first request from its follow-up: once write_file has run, the conversation
// holds a message with the role "tool".
bool HasToolResult(const Json& body) {
  for (const auto& m : body.value("messages", Json::array())) {
    if (m.value("role", "") == "tool") return true;
  }
  return false;
}

// Returns what lies between the first occurrence of start and the next end character, or "" when
// start is absent. With start "目标:" and end '\n', a line "目标:summary" gives "summary".
std::string Between(const std::string& text, const std::string& start, char end) {
  const size_t at = text.find(start);
  if (at == std::string::npos) return "";
  const size_t from = at + start.size();
  // Without an end character, find gives npos and the count becomes huge; substr cuts it to what
  // is left, so the rest of the text is returned.
  return text.substr(from, text.find(end, from) - from);
}

// Joins a real workloom server, the real pelmo and one fake model that plays both the leader and
// its workers. A test scripts the leader by round with Plans, Respond answers from the request's
// own text and records what it saw, and the test then reads those records and the task tree.
class LeaderE2E : public pelmo::e2e::ScratchHome {
 protected:
  LeaderE2E() : ScratchHome("leader-e2e") {}

  void SetUp() override {
    ScratchHome::SetUp();
    // Must come before the configuration is written: server_ and token_ are known once workloom
    // serves, and both go into config.toml.
    StartWorkloom();
    fs::create_directories(home_ / ".pelmo");
    // The wakeup limit of 0.2 seconds is far below the 30s that round 2 of the first test asks
    // for.
    std::ofstream(home_ / ".pelmo" / "config.toml") << fmt::format(
        "[agent]\ndefault_provider = \"vendor\"\ndefault_model = \"model-x\"\nfallback_models = []\n\n"
        "[leader]\nworkloom_server = \"{}\"\nworkloom_token = \"{}\"\nmax_wakeup_seconds = 0.2\n\n"
        "[[providers]]\nname = \"vendor\"\ntype = \"openai_chat\"\nbase_url = \"{}/v1\"\napi_key = \"sk-test\"\n"
        "models = [\"model-x\"]\n{}",
        server_, token_, vendor_.BaseURL(), pelmo::e2e::SummaryVendorToml(summary_));
    pelmo::e2e::FeedSummaryVendor(summary_, pelmo::e2e::OpenAIReply);
    vendor_.SetResponder([this](const RecordedRequest& req) { return Respond(req); });
  }

  void TearDown() override {
    // The server is stopped before its log is read, so the token check also covers what it writes
    // while ending. serve_ is null when the start failed.
    if (serve_ && !serve_->HasExited()) serve_->Terminate(2s);
    EXPECT_EQ(ReadFile(wl_err_).find(token_), std::string::npos) << "the token never reaches a log";
  }

  void StartWorkloom() {
    // Set before the start is tried, since TearDown reads this path even when the start fails.
    wl_err_ = (root_ / "serve.err").string();
    auto started = pelmo::e2e::StartWorkloomServe(WORKLOOM_BIN, (root_ / "wl").string(), home_.string(), wl_err_);
    ASSERT_TRUE(started) << started.error().Text();
    serve_ = std::move(started->proc);
    server_ = started->server;
    token_ = started->token;
    ASSERT_FALSE(token_.empty());
  }

  // Runs the built workloom directly, not through pelmo, as an independent look at the tree.
  // Callers pass --format json themselves. A child that could not be run gives null, and output
  // that is not JSON gives a discarded value instead of an exception.
  Json Cli(std::vector<std::string> args) {
    std::vector<std::string> argv = {WORKLOOM_BIN, "--token", token_, "--server", server_};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = pelmo::testkit::RunChild(argv);
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error().Text());
    return r ? Json::parse(r->out, nullptr, false) : Json();
  }

  // The leader's plan of a round, by round number.
  void Plans(std::map<int, std::string> plans) {
    // Respond reads the plans under the same lock. The whole map is replaced, so rounds from an
    // earlier call do not linger.
    std::lock_guard lock(mu_);
    plans_ = std::move(plans);
  }

  // Sorts requests by their text, not by arrival, because a background worker and the leader may
  // call in either order. A leader prompt gets its round's plan; a worker gets a write_file call,
  // then "DONE"; a request that is neither gets "ok".
  Reply Respond(const RecordedRequest& req) {
    const Json body = Json::parse(req.body, nullptr, false);
    const std::string text = AllText(body);
    std::lock_guard lock(mu_);
    const int n = ++replies_;
    // Tested before the worker's goal line, so a leader prompt that also holds such a line is
    // still answered with a plan.
    if (text.find("你是 Leader:一个大目标的总调度者") != std::string::npos) {
      // The heading carries the round: "## 你的回合(第 3 " gives "3" and then 3. A missing heading
      // gives 0, for which the tests script no plan.
      const int round = std::atoi(Between(text, "## 你的回合(第 ", ' ').c_str());
      leader_msgs_[round] = text;
      auto it = plans_.find(round);
      // A round without a script ends the run with a visible text, so a leader that goes on longer
      // than planned does not loop.
      return pelmo::e2e::OpenAIReply({"", "", it == plans_.end() ? "<plan><done>unscripted</done></plan>" : it->second},
                                     n);
    }
    // A worker's prompt names its task on the goal line; that name is the key for worker_prompts_
    // and the text of the deliverable.
    const std::string name = Between(text, "目标:", '\n');
    if (name.empty()) return pelmo::e2e::OpenAIReply({"", "", "ok"}, n);
    // Stored before the hang below, because the Ctrl+C test waits for this entry to learn that the
    // call has arrived. A later request of the same worker replaces the earlier one.
    worker_prompts_[name] = text;
    // The name is not empty here, so a test that leaves hang_ unset never gets a hanging stream.
    if (name == hang_) return Reply::Stream().Hang();
    // Ends the worker after its one write; without this it would be told to write the file again
    // on each request.
    if (HasToolResult(body)) return pelmo::e2e::OpenAIReply({"", "", "DONE"}, n);
    const std::string path = Between(text, kPathMarker, '\n');
    // For "summary" the file reads "# summary", then "deliverable of summary". The tests compare
    // the task's stored summary with exactly this text.
    const Json args{{"path", path}, {"content", "# " + name + "\ndeliverable of " + name + "\n"}};
    return pelmo::e2e::OpenAIReply({"write_file", args.dump(), ""}, n);
  }

  // Builds a REPL run with a fixed environment. The script is its standard input and should end in
  // /exit. The pelmo argument lets a test start a binary in another folder, and with it another
  // workloom beside it.
  pelmo::platform::Command Repl(const std::string& script, const std::string& pelmo = PELMO_BIN) {
    pelmo::platform::Command cmd;
    cmd.argv = {pelmo, "cli", "--no-color"};
    cmd.dir = work_.string();
    cmd.inherit_env = false;
    const std::string wl_dir = fs::path(WORKLOOM_BIN).parent_path().string();
    cmd.env_overrides = {{"PATH", wl_dir + ":/usr/bin:/bin"}, {"HOME", home_.string()},
                         {"PELMO_DEBUG_PPROF", "off"}, {"TERM", "xterm"}, {"WORKLOOM_TOKEN", ""}};
    cmd.stdin_data = script;
    return cmd;
  }

  FakeVendor vendor_;
  FakeVendor summary_;
  std::unique_ptr<pelmo::platform::Process> serve_;
  std::string wl_err_, server_, token_;
  // Guards the maps and the counter below, which Respond changes while a test may be reading them.
  std::mutex mu_;
  std::map<int, std::string> plans_;
  // By round number: the full text of the leader's request, with which a test checks what the
  // leader was told.
  std::map<int, std::string> leader_msgs_;
  std::map<std::string, std::string> worker_prompts_;
  // The task whose model call never gets an answer; set it before pelmo starts.
  std::string hang_;
  int replies_ = 0;
};

TEST_F(LeaderE2E, RoundsAgainstTheRealTaskTree) {
  const Json root = Cli({"create", "Quarterly report", "--format", "json"});
  const int64_t root_id = root["id"];
  // Names such as #a stand for tasks whose ids are not known yet, and stay valid in later rounds:
  // round 2 runs #c and round 3 marks #m, both added in round 1. #b runs in the background, and #c
  // depends on it as well as on #a.
  Plans({
      {1, R"(<plan>
  <add id="#m"><name>gather</name><purpose>collect inputs</purpose></add>
  <add id="#a" parent="#m"><name>sales figures</name><deliverable>a table</deliverable></add>
  <add id="#b" parent="#m"><name>cost figures</name><context>costs, in EUR</context></add>
  <add id="#c" parent="#m" depends_on="#a,#b"><name>summary</name></add>
  <run id="#a"/>
  <run id="#b" background="true"/>
  <wakeup on_bg_done="true"/>
</plan>)"},
      {2, R"(<plan><run id="#c"/><wakeup after="30s"/></plan>)"},
      {3, R"(<plan><mark id="#m" status="done" note="all three steps done"/></plan>)"},
      {4, "<plan><done>The report is ready: see the summary deliverable.</done></plan>"},
  });
  // The command takes the root as "t" and the id, while the transcript checked below prints the
  // bare number.
  const auto r = pelmo::e2e::RunToEnd(Repl(fmt::format("/leader --root t{} write the quarterly report\n/exit\n", root_id)));
  ASSERT_EQ(r.code, 0) << r.err;

  // The tree: every task ended as planned, deliverables as summaries.
  const Json tasks = Cli({"query", "--node", std::to_string(root_id), "--format", "json"});
  ASSERT_TRUE(tasks.is_array()) << tasks.dump();
  std::map<std::string, Json> by_name;
  for (const auto& t : tasks) by_name[t["name"]] = t;
  // The root, "gather" and its three subtasks.
  ASSERT_EQ(by_name.size(), 5u) << tasks.dump(2);
  const int64_t m = by_name["gather"]["id"], a = by_name["sales figures"]["id"], b = by_name["cost figures"]["id"],
                c = by_name["summary"]["id"];
  EXPECT_EQ(by_name["Quarterly report"]["status"], "todo") << "the root is never re-statused";
  EXPECT_EQ(by_name["gather"]["status"], "done");
  for (const char* name : {"sales figures", "cost figures", "summary"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(by_name[name]["status"], "done");
    EXPECT_EQ(by_name[name]["parent_id"], m);
    const Json d = Cli({"show", std::to_string(by_name[name]["id"].get<int64_t>()), "--format", "json"});
    // The stored summary is the file's content in full, line breaks included, which ties the tree
    // to what the worker wrote.
    EXPECT_EQ(d.value("summary", ""), fmt::format("# {}\ndeliverable of {}\n", name, name)) << d.dump();
  }
  // The plan's "#a,#b" is stored as real ids: with ids 3 and 4 it would read "3,4".
  EXPECT_EQ(by_name["summary"]["extra"]["depends_on"], fmt::format("{},{}", a, b))
      << "a two-id dependency list is stored and read back as a list";

  // The summary's worker was shown both upstream deliverables.
  {
    std::lock_guard lock(mu_);
    const std::string& prompt = worker_prompts_["summary"];
    // The upstream deliverable is shown on one line: the line break after "# sales figures" in the
    // file has become a space.
    EXPECT_NE(prompt.find(fmt::format("### Task {} — sales figures\n# sales figures deliverable of sales figures", a)),
              std::string::npos)
        << prompt;
    EXPECT_NE(prompt.find(fmt::format("### Task {} — cost figures\n", b)), std::string::npos) << prompt;
    EXPECT_NE(worker_prompts_["cost figures"].find("## 上下文补充(Leader 提供)\ncosts, in EUR"), std::string::npos);
    // The leader learns of round 2's result as a change of status in round 3's request.
    EXPECT_NE(leader_msgs_[3].find(fmt::format("- {} summary  todo→done", c)), std::string::npos) << leader_msgs_[3];
  }

  // The deliverables, written by the real write_file.
  std::smatch run;
  // The run id differs from run to run, so it is taken from the transcript and then used to find
  // the artifacts folder.
  ASSERT_TRUE(std::regex_search(r.err, run, std::regex(R"(\[leader\.r0\] \[leader\] run_id=([0-9a-f]{8})  root=)")))
      << r.err;
  const fs::path artifacts = work_ / ".pelmo" / "leader_artifacts" / run[1].str();
  EXPECT_NE(r.err.find(fmt::format("  root={}  artifacts={}\n", root_id, artifacts.string())), std::string::npos);
  // A deliverable's file is named after its task's id, as in 4.md for task 4.
  for (int64_t id : {a, b, c}) {
    EXPECT_TRUE(fs::exists(artifacts / fmt::format("{}.md", id))) << id;
  }

  // The transcript.
  for (const std::string& line : {
           // Each entry is searched for on its own, so the order between entries is not checked;
           // lines joined in one entry must follow each other directly. The state grows from 1
           // task, the root, to 5 once round 1 has added four.
           std::string("[leader.r1] [leader] round 1 — calling LLM (state: 1 tasks)\n"),
           std::string("\n--- leader round 1 ---\n<plan>\n  <add id=\"#m\">"),
           fmt::format("[leader.r1] [leader] running task {} (sync)\n[leader.r1] [leader] task {} done\n", a, a),
           fmt::format("[leader.r1] [leader] launching task {} (background)\n", b),
           std::string("[leader.r2] [leader] round 2 — calling LLM (state: 5 tasks)\n"),
           fmt::format("[leader.r2] [leader] running task {} (sync)\n[leader.r2] [leader] task {} done\n", c, c),
           std::string("[leader.r3] [leader] round 3 — calling LLM (state: 5 tasks)\n"),
           std::string("[leader.r4] DONE\n"),
           std::string("\n=== leader final ===\nThe report is ready: see the summary deliverable.\n"),
       }) {
    EXPECT_NE(r.err.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << r.err;
  }
  EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;

  // The bearer token is in the configuration and nowhere else pelmo writes.
  EXPECT_EQ(r.err.find(token_), std::string::npos);
  EXPECT_EQ(r.out.find(token_), std::string::npos);
  for (const auto& e : fs::recursive_directory_iterator(home_ / ".pelmo")) {
    // config.toml is left out because it has to hold the token.
    if (!e.is_regular_file() || e.path().filename() == "config.toml") continue;
    EXPECT_EQ(ReadFile(e.path().string()).find(token_), std::string::npos) << e.path();
  }
}

TEST_F(LeaderE2E, CtrlCDuringARoundEndsTheRunAndItsWorkers) {
  const Json root = Cli({"create", "Slow goal", "--format", "json"});
  const int64_t root_id = root["id"];
  // Set without the lock, before pelmo is started and so before a request can reach Respond.
  hang_ = "endless";
  Plans({{1, R"(<plan><add id="#e"><name>endless</name></add><run id="#e"/></plan>)"}});

  const fs::path script = root_ / "script.txt";
  std::ofstream(script) << fmt::format("/leader --root {} never ends\n/exit\n", root_id);
  const std::string out_path = (root_ / "repl.err").string();
  // The REPL runs through Spawn, not RunToEnd, because the test needs its pid while it is running.
  // Standard input and standard error are plain files, so no pipe has to be fed or drained
  // meanwhile.
  const int in_fd = ::open(script.c_str(), O_RDONLY | O_CLOEXEC);
  const int err_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(in_fd, 0);
  ASSERT_GE(err_fd, 0);
  // Borrowed for its arguments, folder and environment; the input comes from the script file
  // instead.
  const pelmo::platform::Command cmd = Repl("");
  pelmo::platform::SpawnOptions opts;
  opts.argv = cmd.argv;
  opts.dir = cmd.dir;
  opts.inherit_env = false;
  opts.env_overrides = cmd.env_overrides;
  opts.in = pelmo::platform::Stdio::Fd(in_fd);
  opts.out = pelmo::platform::Stdio::Null();
  opts.err = pelmo::platform::Stdio::Fd(err_fd);
  auto proc = pelmo::platform::Spawn(opts);
  ::close(in_fd);
  ::close(err_fd);
  ASSERT_TRUE(proc) << proc.error().Text();

  // The worker's model call hangs: the round is in the middle of its task.
  ASSERT_TRUE(pelmo::testkit::Eventually([&] {
    std::lock_guard lock(mu_);
    return worker_prompts_.count("endless") > 0;
  }));
  // The signal goes to pelmo's process alone, not to a process group as from a terminal, so pelmo
  // itself has to end its work.
  ASSERT_EQ(::kill((*proc)->pid(), SIGINT), 0);
  // The limit turns a REPL that ignores the signal into a failed test instead of one that never
  // returns.
  auto [ctx, cancel] = pelmo::kit::WithTimeout(pelmo::kit::Context::Background(), 60s);
  auto st = (*proc)->Wait(ctx);
  cancel();
  ASSERT_TRUE(st) << "the REPL did not end after Ctrl+C";
  const std::string err = ReadFile(out_path);
  EXPECT_NE(err.find("[leader.r1] [leader] running task"), std::string::npos) << err;
  EXPECT_NE(err.find("context canceled"), std::string::npos) << err;
  EXPECT_EQ(err.find("=== leader final ==="), std::string::npos) << err;
  EXPECT_TRUE(vendor_.WaitClientClosed(1, 20s)) << "the worker's hanging model call was abandoned";
  const Json t = Cli({"query", "--node", std::to_string(root_id), "--format", "json"});
  // The root and the one added task; the checks below take the second entry as the added one.
  ASSERT_EQ(t.size(), 2u) << t.dump();
  EXPECT_EQ(t[1]["status"], "failed") << "a cancelled run closes the task it started: " << t.dump();
  EXPECT_NE(err.find(fmt::format("[leader.r1] [leader] task {} failed: ", t[1]["id"].get<int64_t>())),
            std::string::npos)
      << err;
}

// Every local account reads a process's arguments (/proc/<pid>/cmdline).
// The texts a leader model writes (names, descriptions, purposes,
// deliverables, contexts, reasons, notes, status words) reach the tool
// another way: a workloom beside pelmo, in place of the real one, records
// each command line and hands it on; the lines hold only ids and flags,
// while the real tool still gets every text.
TEST_F(LeaderE2E, TaskTextsNeverReachTheToolsCommandLine) {
  // pelmo runs the workloom beside itself: a folder with pelmo (a link to
  // the built one) and the recording stand-in.
  const fs::path bin = root_ / "bin";
  const fs::path argv_dir = root_ / "argv";
  fs::create_directories(bin);
  fs::create_directories(argv_dir);
  // Hard links keep the programs' paths inside bin. A symbolic link could be resolved back to the
  // build folder, where the real workloom lies.
  for (const fs::path& from : {fs::path(PELMO_BIN), fs::path(PELMO_BIN).parent_path() / "tessmux"}) {
    if (!fs::exists(from)) continue;
    std::error_code ec;
    fs::create_hard_link(from, bin / from.filename(), ec);
    // A hard link cannot cross file systems; a copy serves when the scratch folder is on another
    // one.
    if (ec) fs::copy_file(from, bin / from.filename());
  }
  // Each argument is written with a NUL after it, so spaces and line breaks inside an argument
  // survive. mktemp gives each call its own file, which keeps parallel calls apart. exec then
  // passes on the same arguments and the same standard input.
  std::ofstream(bin / "workloom") << fmt::format(
      "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$(mktemp '{}/call.XXXXXX')\"\nexec '{}' \"$@\"\n", argv_dir.string(),
      WORKLOOM_BIN);
  fs::permissions(bin / "workloom", fs::perms::owner_all);

  // Cli starts the built workloom by its own path, so the test's own calls, with their texts, are
  // not recorded.
  const Json root = Cli({"create", "Zoo", "--format", "json"});
  const int64_t root_id = root["id"];
  // Every text in these plans holds the word "zebra", so one search finds a leak of any of them.
  // The name "--zebra delta" would look like an option if it were passed as an argument.
  Plans({
      {1, R"(<plan>
  <add id="#a"><name>zebra alpha</name><description>zebra described</description><purpose>zebra purpose</purpose>
    <deliverable>zebra table</deliverable><context>zebra context</context></add>
  <add id="#b" depends_on="#a"><name>zebra beta</name></add>
  <add id="#c"><name>zebra gamma</name></add>
  <add id="#d"><name>--zebra delta</name></add>
  <update id="#b"><name>zebra beta renamed</name><description>zebra new description</description>
    <purpose>zebra new purpose</purpose></update>
  <cancel id="#c" reason="zebra no longer needed"/>
  <skip id="#d">zebra skipped reason</skip>
  <run id="#a"/>
</plan>)"},
      {2, R"(<plan><mark id="#b" status="done" note="zebra marked by hand"/></plan>)"},
      {3, "<plan><done>zebras counted</done></plan>"},
  });
  const auto r = pelmo::e2e::RunToEnd(
      Repl(fmt::format("/leader --root {} count the zebras\n/exit\n", root_id), (bin / "pelmo").string()));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("[leader.r3] DONE\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;

  // Every command line the tool was given: ids, flags and the server.
  auto plain = [&](std::string_view w) {
    // An id is digits and nothing else, so a text that merely contains a number does not pass.
    static const std::regex number("[0-9]+");
    static const std::set<std::string, std::less<>> verbs = {"create", "update", "status", "query", "show", "json"};
    return verbs.count(w) > 0 || w == server_ || std::regex_match(std::string(w), number);
  };
  int calls = 0;
  std::set<std::string> seen_verbs;
  for (const auto& e : fs::directory_iterator(argv_dir)) {
    ++calls;
    const std::string raw = ReadFile(e.path().string());
    std::vector<std::string> words;
    // Each argument ends in a NUL, so the last one is found too, and an empty argument becomes an
    // empty word. For "a", NUL, "b", NUL the loop cuts at 1 and 3, then finds no more and stops.
    for (size_t at = 0, end; (end = raw.find('\0', at)) != std::string::npos; at = end + 1) {
      words.push_back(raw.substr(at, end - at));
    }
    std::string line;
    for (const auto& w : words) line += "[" + w + "] ";
    // Also catches a text that starts with two dashes and has no equals sign, which the option
    // check below would let through.
    EXPECT_EQ(raw.find("zebra"), std::string::npos) << "a task text on the command line: " << line;
    for (const auto& w : words) {
      if (w.starts_with("--")) {
        const size_t eq = w.find('=');
        // An option may stand alone, or carry "-", an id, a known word or the server's address:
        // --format=json passes, --name=lion does not.
        EXPECT_TRUE(eq == std::string::npos || w.substr(eq + 1) == "-" || plain(w.substr(eq + 1)))
            << "an option with a text glued to it: " << line;
      } else {
        EXPECT_TRUE(plain(w)) << "a word that is neither an id nor a flag: " << w << " in " << line;
      }
    }
    for (const auto& w : words) {
      if (w == "create" || w == "update" || w == "status" || w == "query") seen_verbs.insert(w);
    }
  }
  // Without this the loop above would pass on an empty folder, having checked nothing.
  EXPECT_GE(calls, 8) << "pelmo did not run the workloom beside it";
  EXPECT_EQ(seen_verbs, (std::set<std::string>{"create", "update", "status", "query"}));

  // The real tool got every text.
  const Json tasks = Cli({"query", "--node", std::to_string(root_id), "--format", "json"});
  std::map<std::string, Json> by_name;
  for (const auto& t : tasks) by_name[t["name"]] = t;
  ASSERT_EQ(by_name.size(), 5u) << tasks.dump(2);
  const Json& a = by_name["zebra alpha"];
  EXPECT_EQ(a["status"], "done");
  EXPECT_EQ(a["description"], "zebra described");
  // The whole object is compared, so a further key would fail too. The plan's context is stored as
  // leader_context.
  EXPECT_EQ(a["extra"], (Json{{"purpose", "zebra purpose"}, {"deliverable", "zebra table"},
                              {"leader_context", "zebra context"}}));
  // Found under its new name, so the rename replaced the old one. The reference to a stays valid,
  // since a std::map does not move its entries.
  const Json& b = by_name["zebra beta renamed"];
  EXPECT_EQ(b["status"], "done");
  EXPECT_EQ(b["description"], "zebra new description");
  EXPECT_EQ(b["extra"]["purpose"], "zebra new purpose");
  // The update in the same plan changed the purpose and left the dependency as it was.
  EXPECT_EQ(b["extra"]["depends_on"], std::to_string(a["id"].get<int64_t>()));
  EXPECT_EQ(by_name["zebra gamma"]["status"], "cancelled");
  EXPECT_EQ(by_name["--zebra delta"]["status"], "skipped");
  const Json detail = Cli({"show", std::to_string(a["id"].get<int64_t>()), "--format", "json"});
  EXPECT_EQ(detail.value("summary", ""), "# zebra alpha\ndeliverable of zebra alpha\n");
  // The notes and reasons are in the tasks' histories.
  auto history = [&](const Json& t) {
    // The plain output of show is read here, so this does not go through Cli, which parses JSON. A
    // failed start gives "", and the searches below then fail.
    auto h = pelmo::testkit::RunChild({WORKLOOM_BIN, "--token", token_, "--server", server_, "show",
                                       std::to_string(t["id"].get<int64_t>())});
    return h ? h->out : std::string();
  };
  EXPECT_NE(history(by_name["zebra gamma"]).find("zebra no longer needed"), std::string::npos);
  EXPECT_NE(history(by_name["--zebra delta"]).find("zebra skipped reason"), std::string::npos);
  EXPECT_NE(history(b).find("zebra marked by hand"), std::string::npos);
}

}  // namespace
