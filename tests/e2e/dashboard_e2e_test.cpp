// The dashboard of the plain REPL as users meet it: the real pelmo binary
// with a model faked on loopback and a background job on a private tessmux;
// `/dashboard on` prints the page and widget addresses; curl reads the
// status tables (and is refused without the token or under a foreign Host);
// headless chromium (playwright-core) loads, refreshes, clicks and
// screenshots the page and the widget, whose actions set and clear the goal,
// stop the job and switch a timed prompt off and on, each checked by its
// effect on the state JSON, bgtasks.json and scheduled_tasks.json.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/platform/process.h"
#include "pkg/testkit/peers.h"
#include "pkg/testkit/tessmux_env.h"
#include "pkg/testkit/testkit.h"
#include "tests/e2e/collector.h"
#include "tests/e2e/scratch_home.h"
#include "tests/e2e/vendor_script.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using pelmo::e2e::Collector;
using pelmo::e2e::Step;
using pelmo::providers::testing::FakeVendor;
using pelmo::testkit::Eventually;

// A file that is missing or can't be opened reads as an empty string, because nothing is then
// inserted into the stream. Polling code can therefore call this before the REPL has written the
// file, but `Json::parse` throws on that empty result.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The value after "<key>: " on its line.
std::string LineValue(const std::string& text, const std::string& key) {
  // The search runs from the end, so when a key was printed several times the latest value wins.
  // For "dashboard_url" found at 0, the value starts at 0 + 13 + 2 = 15, past the colon and space.
  // If no newline follows, the count passed to `substr` is huge and is clamped to the end of the
  // text.
  const size_t at = text.rfind(key + ": ");
  if (at == std::string::npos) return "";
  const size_t start = at + key.size() + 2;
  return text.substr(start, text.find('\n', start) - start);
}

// The -1 default marks a run that gave no result at all, which keeps it apart from curl's own exit
// codes.
struct Curl {
  int exit_code = -1;
  std::string out;
};

// Runs curl with the caller's arguments appended to quiet flags that still report errors. Curl's
// own 20 s limit is shorter than the 30 s context, so a stalled request normally ends with a curl
// exit code and not with a killed process. Without a fail flag curl exits 0 on a 403, so callers
// that care about the status ask for it with `-w`.
Curl RunCurl(std::vector<std::string> args) {
  pelmo::platform::Command cmd;
  cmd.argv = {"curl", "-sS", "--max-time", "20"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  auto [ctx, cancel] = pelmo::kit::WithTimeout(pelmo::kit::Context::Background(), 30s);
  auto r = pelmo::platform::Run(ctx, cmd);
  cancel();
  if (!r) return {};
  return {r->exit_code, r->out};
}

// Fixture that owns two fake model servers and one live REPL process. `SetUp` writes the config,
// `StartREPL` spawns the binary, `Type` feeds its stdin and `Finish` ends it; the collectors exist
// only after `StartREPL`, so waiting on output before that would dereference null.
class DashboardE2E : public pelmo::e2e::ScratchHome {
 protected:
  DashboardE2E() : ScratchHome("dashboard-e2e") {}

  void SetUp() override {
    ScratchHome::SetUp();
    fs::create_directories(home_ / ".pelmo");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any test body can spawn the REPL that reads it through HOME. The fake servers must
    // already have their addresses here, since these are written into the provider entries.
    std::ofstream(home_ / ".pelmo" / "config.toml") << fmt::format(
        "[agent]\ndefault_provider = \"vendor\"\ndefault_model = \"model-x\"\nfallback_models = []\n\n"
        "[terminal]\nprefer_tessmux = true\n\n"
        "[[providers]]\nname = \"vendor\"\ntype = \"openai_chat\"\nbase_url = \"{}/v1\"\napi_key = \"sk-test\"\n"
        "models = [\"model-x\"]\n{}",
        vendor_.BaseURL(), pelmo::e2e::SummaryVendorToml(summary_));
    pelmo::e2e::FeedSummaryVendor(summary_, pelmo::e2e::OpenAIReply);
  }

  void StartREPL(const pelmo::testkit::TessmuxEnv& tmx) {
    pelmo::platform::SpawnOptions so;
    so.argv = {PELMO_BIN, "cli", "--no-color"};
    so.dir = work_.string();
    // The child sees only the variables listed below, so the developer's own home, settings and
    // tmux choice can't leak into the run.
    so.inherit_env = false;
    so.env_overrides = {{"PATH", "/usr/bin:/bin"},
                        {"HOME", home_.string()},
                        {"PELMO_DEBUG_PPROF", "off"},
                        {"TERM", "xterm"},
                        {"QUILLO_TESSMUX", tmx.binary()},
                        {"PELMO_TESSMUX_DIR", tmx.state_dir()}};
    so.in = pelmo::platform::Stdio::Pipe();
    so.out = pelmo::platform::Stdio::Pipe();
    so.err = pelmo::platform::Stdio::Pipe();
    auto p = pelmo::platform::Spawn(so);
    ASSERT_TRUE(p) << p.error().Text();
    proc_ = std::move(*p);
    // Each collector takes a descriptor owned by `proc_`, so the process has to be stored first.
    out_ = std::make_unique<Collector>(proc_->stdout_fd());
    err_ = std::make_unique<Collector>(proc_->stderr_fd());
  }

  void Type(const std::string& line) {
    const std::string data = line + "\n";
    // A short write counts as a failure too, since the REPL would otherwise get half a command.
    ASSERT_EQ(::write(proc_->stdin_fd(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }

  int Finish() {
    // End of input is what tells the REPL to leave, so this must come before the wait. The
    // collectors are joined before their text is used in the failure message. Returns -1 when the
    // wait fails.
    proc_->CloseStdin();
    auto [ctx, cancel] = pelmo::kit::WithTimeout(pelmo::kit::Context::Background(), 60s);
    auto st = proc_->Wait(ctx);
    cancel();
    out_->Join();
    err_->Join();
    EXPECT_TRUE(st) << "pelmo did not exit\n" << err_->Text();
    return st ? st->exit_code : -1;
  }

  fs::path ProjectFile(const std::string& name) const { return work_ / ".pelmo" / name; }

  // Declared ahead of the process, so both servers outlive it: members are destroyed in reverse
  // order.
  FakeVendor vendor_;
  FakeVendor summary_;
  std::unique_ptr<Collector> out_, err_;
  // Destroyed first: its end closes the pipes the collectors read.
  std::unique_ptr<pelmo::platform::Process> proc_;
};

TEST_F(DashboardE2E, PageAndWidgetSteerTheLiveREPLInChromium) {
  if (!pelmo::testkit::TmuxAvailable()) PELMO_MISSING_PEER() << "tmux is not on PATH";
  if (!pelmo::platform::LookPath("curl")) PELMO_MISSING_PEER() << "curl is not on PATH";
  if (!pelmo::platform::LookPath("node")) PELMO_MISSING_PEER() << "node is not on PATH";
  if (!fs::exists("/usr/bin/chromium")) PELMO_MISSING_PEER() << "Debian's chromium is not installed";
  if (!fs::exists(fs::path(PELMO_PEERS_DIR) / "node_modules" / "playwright-core")) {
    PELMO_MISSING_PEER() << "playwright-core is not installed (scripts/setup)";
  }
  pelmo::testkit::TessmuxEnv tmx(TESSMUX_BIN);
  // One typed prompt uses both replies in this order: the first makes the model call the
  // background tool, the second is the text it gives once the tool result comes back. Both are
  // queued before the REPL starts.
  vendor_.Push(pelmo::e2e::OpenAIReply(
      Step{"bash_background_start", R"({"command":"echo serving; sleep 300"})", ""}, 1));
  vendor_.Push(pelmo::e2e::OpenAIReply(Step{"", "", "Started."}, 2));
  StartREPL(tmx);
  ASSERT_NO_FATAL_FAILURE();

  Type("start the server in the background");
  // This text belongs to the second reply, so once it shows, the tool call is over and
  // bgtasks.json can be read below without polling.
  ASSERT_TRUE(out_->WaitFor("Started.")) << err_->Text();
  Type("/schedule add 10m check the build");
  // No model reply marks the end of this command, so the test polls the file until a task id
  // appears.
  ASSERT_TRUE(Eventually([&] { return ReadFile(ProjectFile("scheduled_tasks.json")).find("task_") != std::string::npos; }))
      << err_->Text();
  const Json tasks = Json::parse(ReadFile(ProjectFile("scheduled_tasks.json")));
  ASSERT_EQ(tasks.size(), 1u);
  const std::string task_id = tasks[0]["id"];
  std::string job_id;
  const Json jobs = Json::parse(ReadFile(ProjectFile("bgtasks.json")));
  for (const auto& j : jobs["tasks"]) {
    if (j["Command"].get<std::string>().find("sleep 300") != std::string::npos) job_id = j["ID"];
  }
  ASSERT_FALSE(job_id.empty()) << ReadFile(ProjectFile("bgtasks.json"));

  Type("/dashboard");
  ASSERT_TRUE(err_->WaitFor("dashboard: off (use /dashboard on to start)")) << err_->Text();
  Type("/dashboard on");
  // The addresses are parsed from a single snapshot of stderr, so they must have been printed by
  // the time this text arrives.
  ASSERT_TRUE(err_->WaitFor("widget_collapsible: true")) << err_->Text();
  const std::string shown = err_->Text();
  EXPECT_NE(shown.find("[ok] dashboard on\ndashboard_url: http://127.0.0.1:"), std::string::npos) << shown;
  const std::string page_url = LineValue(shown, "dashboard_url");
  const std::string widget_url = LineValue(shown, "widget_url");
  EXPECT_EQ(LineValue(shown, "widget_protocol"), "pelmo.widget/v1");
  const size_t q = page_url.find("?token=");
  ASSERT_NE(q, std::string::npos) << "the printed page address carries the token: " << page_url;
  const std::string base = page_url.substr(0, q);
  const std::string token = page_url.substr(q + 7);
  EXPECT_EQ(widget_url, base + "widget?token=" + token);
  const std::string port = base.substr(base.rfind(':') + 1, base.size() - base.rfind(':') - 2);

  // The status tables with curl: the token opens them, nothing else does.
  Curl no_token = RunCurl({"-o", "/dev/null", "-w", "%{http_code}", base + "api/state.json"});
  EXPECT_EQ(no_token.out, "403");
  // The address carries the right token and the port is unchanged, so only the foreign host name
  // can cause this refusal.
  Curl rebound = RunCurl({"-o", "/dev/null", "-w", "%{http_code}", "-H", "Host: attacker.example:" + port, page_url});
  EXPECT_EQ(rebound.out, "403") << "a rebound DNS name reaches nothing";
  Curl st = RunCurl({base + "api/state.json?token=" + token});
  ASSERT_EQ(st.exit_code, 0);
  Json state = Json::parse(st.out);
  ASSERT_EQ(state["agents"].size(), 1u) << st.out;
  EXPECT_EQ(state["agents"][0]["Label"], "cli");
  EXPECT_EQ(state["agents"][0]["State"], "IDLE");
  EXPECT_GT(state["agents"][0]["TotalMessages"].get<int64_t>(), 0);
  EXPECT_EQ(state["scheduled"][0]["id"], task_id);
  bool listed = false;
  for (const auto& t : state["agents"][0]["BgTasks"]) listed = listed || t["ID"] == job_id;
  EXPECT_TRUE(listed) << st.out;
  // The widget route is given its token in a header here, not in the query string.
  Curl widget_state = RunCurl({"-H", "X-Pelmo-Widget-Token: " + token, base + "api/widget/v1/state"});
  EXPECT_EQ(Json::parse(widget_state.out)["protocol"], "pelmo.widget/v1");

  // The browser.
  // PELMO_E2E_SHOTS keeps the screenshots for a human to look at.
  const char* keep = std::getenv("PELMO_E2E_SHOTS");
  // An empty variable counts as unset, and the shots then go under the scratch root.
  const fs::path shots = keep != nullptr && *keep != '\0' ? fs::path(keep) : root_ / "shots";
  fs::create_directories(shots);
  Json cfg = {{"pageUrl", page_url},
              {"widgetUrl", widget_url},
              {"stateUrl", base + "api/state.json?token=" + token},
              {"bgtasksFile", ProjectFile("bgtasks.json").string()},
              {"scheduledFile", ProjectFile("scheduled_tasks.json").string()},
              {"jobId", job_id},
              {"taskId", task_id},
              {"shotsDir", shots.string()}};
  pelmo::platform::Command node;
  node.argv = {"node", std::string(PELMO_E2E_DIR) + "/dashboard_browser.mjs", PELMO_PEERS_DIR, cfg.dump()};
  node.merge_stderr = true;
  auto [nctx, ncancel] = pelmo::kit::WithTimeout(pelmo::kit::Context::Background(), 180s);
  auto browser = pelmo::platform::Run(nctx, node);
  ncancel();
  ASSERT_TRUE(browser) << browser.error().Text();
  std::printf("%s", browser->out.c_str());
  EXPECT_EQ(browser->exit_code, 0) << browser->out;
  // Checked besides the exit code, so a script that stops early with 0 still fails.
  EXPECT_NE(browser->out.find("PASS"), std::string::npos) << browser->out;
  for (const char* shot : {"dashboard.png", "widget.png", "widget-after.png", "dashboard-after.png"}) {
    // A missing file counts as 0 bytes, because `file_size` would throw on it; the floor of 1000
    // bytes also rejects an empty or truncated image.
    EXPECT_GT(fs::exists(shots / shot) ? fs::file_size(shots / shot) : 0, 1000u) << shot;
  }

  // The effects, read once more from here.
  const Json jobs_after = Json::parse(ReadFile(ProjectFile("bgtasks.json")));
  // The job may have left the list or may remain in it, but it must not be shown as running.
  for (const auto& j : jobs_after["tasks"]) {
    if (j["ID"] == job_id) {
      EXPECT_NE(j["Status"], "running") << j.dump();
    }
  }
  // The browser switches the prompt off and then on, so the final state equals the first one.
  EXPECT_EQ(Json::parse(ReadFile(ProjectFile("scheduled_tasks.json")))[0]["enabled"], true);
  EXPECT_EQ(Json::parse(RunCurl({base + "api/state.json?token=" + token}).out)["agents"][0]["Goal"], "");

  Type("/dashboard off");
  ASSERT_TRUE(err_->WaitFor("[ok] dashboard off")) << err_->Text();
  // Curl exits 0 for any HTTP answer, even a refusal, so a nonzero code means that no proper
  // response came back.
  EXPECT_NE(RunCurl({page_url}).exit_code, 0) << "the stopped dashboard no longer answers";
  EXPECT_EQ(Finish(), 0) << err_->Text();
}

}  // namespace
