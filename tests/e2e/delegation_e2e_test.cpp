// The tools that hand work to another model, in a session as a front end
// builds it (real config.toml, composition root, loopback fake vendors):
// summarize_file answers through the summary model's chain; auto runs a
// terminal sub-agent that opens a real pseudo-terminal session running bash;
// browser_task runs a browser sub-agent that drives @playwright/mcp with
// Debian's chromium against a loopback page. Every child tool call passes
// the parent's permission gate, and the credential in an intent stays out of
// the history.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/agent/agent.h"
#include "pkg/compose/session.h"
#include "pkg/config/load.h"
#include "pkg/httpclient/test_server.h"
#include "pkg/kit/context.h"
#include "pkg/llm/providers/builtin/register.h"
#include "pkg/llm/providers/testing/fake_vendor.h"
#include "pkg/llm/providers/testing/vendor_events.h"
#include "pkg/llm/registry.h"
#include "pkg/testkit/peers.h"
#include "tests/e2e/agent_session.h"
#include "tests/e2e/vendor_script.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelmo::providers::testing::FakeVendor;
using pelmo::providers::testing::Reply;
namespace agent = pelmo::agent;
namespace compose = pelmo::compose;
namespace llm = pelmo::llm;
namespace ev = pelmo::providers::testing::openai_events;

const std::string kBin = std::string(PELMO_PEERS_DIR) + "/node_modules/.bin/";

std::string TomlString(const std::string& s) { return nlohmann::json(s).dump(); }

Reply ToolCall(const std::string& tool, const nlohmann::json& args, int n) {
  Reply r = Reply::Stream();
  r.Data(ev::ToolCall(0, fmt::format("call_{}", n), tool, args.dump())).Data(ev::Finish("tool_calls"));
  r.Data(ev::Usage(100, 10)).Done();
  return r;
}

Reply Text(const std::string& text) {
  Reply r = Reply::Stream();
  r.Data(ev::Content(text)).Data(ev::Finish("stop")).Data(ev::Usage(100, 10)).Done();
  return r;
}

class DelegationE2E : public pelmo::e2e::InProcessHome {
 protected:
  DelegationE2E() : InProcessHome("delegation-e2e") {}
  void SetUp() override {
    pelmo::providers::RegisterAll();
    InProcessHome::SetUp();
  }


  void WriteConfig(const std::string& extra) {
    // Side questions after each turn (keywords, the next turn's skills) go to
    // the summary model; once its scripted replies are used up it answers
    // them, so none falls back to the main model's script.
    pelmo::e2e::AnswerSideQuestions(cheap_);
    std::ofstream(root_ / "config.toml") << fmt::format(
        "[agent]\ndefault_provider = \"vendor\"\ndefault_model = \"model-x\"\n\n"
        "[[providers]]\nname = \"vendor\"\ntype = \"openai_chat\"\nbase_url = \"{}/v1\"\napi_key = \"sk-test\"\n"
        "models = [\"model-x\"]\n\n"
        "[[providers]]\nname = \"cheap\"\ntype = \"openai_chat\"\nbase_url = \"{}/v1\"\napi_key = \"sk-cheap\"\n"
        "models = [\"small\"]\n\n"
        "[summary_model]\nprovider = \"cheap\"\nmodel = \"small\"\n\n{}",
        main_.BaseURL(), cheap_.BaseURL(), extra);
  }

  struct Session {
    std::shared_ptr<compose::DefaultBundle> bundle;
    std::shared_ptr<agent::Agent> agent;
  };
  Session Open() {
    auto cfg = pelmo::config::Load(proj_.string(), (root_ / "config.toml").string());
    EXPECT_TRUE(cfg.has_value()) << cfg.error().Text();
    auto shared = std::make_shared<pelmo::config::Config>(std::move(*cfg));
    compose::SessionSpec spec;
    spec.build.daemon_binary = MNEMOR_BIN;
    spec.build.mcp_start_timeout = 120s;
    // The gate a front end installs: it sees every call, the children's too.
    spec.permission_gate = [this](const pelmo::kit::Context&, const std::string& name, const std::string&,
                                  pelmo::tools::Safety, const std::string& input) -> pelmo::errs::Status {
      std::lock_guard lock(gate_mu_);
      gated_.push_back(name + " " + input);
      return {};
    };
    auto built = compose::BuildSession(shared, proj_.string(), std::move(spec));
    EXPECT_TRUE(built.has_value()) << built.error().Text();
    if (!built) return {};
    return {std::move(built->bundle), std::move(built->agent)};
  }

  struct TurnOut {
    std::string text;
    std::string tool_results;  // every tool_result event's text, the children's included
    std::string everything;    // every event's visible fields
  };
  TurnOut RunTurn(agent::Agent& a, const std::string& input) {
    auto ch = a.Run(pelmo::kit::Context::Background(), agent::Input{input});
    EXPECT_TRUE(ch.has_value()) << ch.error().Text();
    TurnOut out;
    std::string errors;
    const auto end = pelmo::kit::Clock::now() + 300s;
    for (;;) {
      auto r = (*ch)->RecvFor(end - pelmo::kit::Clock::now());
      if (!r.ok()) {
        EXPECT_EQ(r.status, pelmo::kit::RecvStatus::kClosed) << "the turn never ended";
        break;
      }
      const auto& e = *r.value;
      if (e.type == agent::EventType::kAssistantText && e.nest_level == 0) out.text += e.text;
      if (e.type == agent::EventType::kNotice && e.nest_level == 0) out.text += agent::NoticeText(e.notice);
      if (e.type == agent::EventType::kToolResult) out.tool_results += e.tool_text + "\n";
      if (e.type == agent::EventType::kError && e.err) errors += e.err->Text() + "\n";
      out.everything += e.text + (e.type == agent::EventType::kNotice ? agent::NoticeText(e.notice) : "") + e.tool_args +
                        e.tool_text + "\n";
    }
    EXPECT_EQ(errors, "");
    EXPECT_TRUE(agent::Agent::WaitTurnThreads(std::chrono::seconds(60))) << "the turn thread never ended";
    return out;
  }

  std::vector<std::string> Gated() {
    std::lock_guard lock(gate_mu_);
    return gated_;
  }

  FakeVendor main_, cheap_;
  std::mutex gate_mu_;
  std::vector<std::string> gated_;
};

std::string History(agent::Agent& a) {
  std::string out;
  for (const auto& m : a.Messages()) out += nlohmann::ordered_json(m).dump();
  return out;
}

TEST_F(DelegationE2E, SummarizeFileAnswersThroughTheSummaryModel) {
  // 200 KB of log with one odd line in the middle: the summary model walks it.
  {
    std::ofstream f(proj_ / "server.log");
    for (int i = 0; i < 4000; ++i) {
      f << fmt::format("2026-01-01T00:{:02}:{:02} INFO request {} served in 3ms\n", i / 60 % 60, i % 60, i);
      if (i == 2000) f << "2026-01-01T00:33:20 ERROR disk quota exceeded on /var/data\n";
    }
  }
  WriteConfig("");
  main_.Push(ToolCall("summarize_file", {{"path", "server.log"}, {"intent", "which errors occur?"}}, 1));
  cheap_.Push(Text(R"({"action":"grep","pattern":"error"})"));
  cheap_.Push(Text(R"({"action":"final","text":"One error: disk quota exceeded on /var/data (L2002)."})"));
  main_.Push(Text("The log has one error: the disk quota."));

  auto s = Open();
  auto out = RunTurn(*s.agent, "what went wrong in server.log?");
  EXPECT_EQ(out.text, "The log has one error: the disk quota.");
  EXPECT_NE(out.tool_results.find("One error: disk quota exceeded on /var/data (L2002).\n\n_[via sub-agent loop, 2 "
                                  "iterations]_"),
            std::string::npos)
      << out.tool_results;
  // The chain's two questions come first; the side questions after the turn
  // (keywords, the next turn's skills) may follow on the same model.
  const auto cheap = cheap_.Requests();
  ASSERT_GE(cheap.size(), 2u);
  EXPECT_NE(cheap[0].body.find("\"small\""), std::string::npos);
  EXPECT_NE(cheap[1].body.find("L2002: 2026-01-01T00:33:20 ERROR disk quota exceeded"), std::string::npos);
  // The file itself never reached the main model.
  for (const auto& r : main_.Requests()) EXPECT_EQ(r.body.find("request 3999 served"), std::string::npos);
  s.bundle->Close();
}

TEST_F(DelegationE2E, TerminalSubAgentRunsBashInAPseudoTerminal) {
  WriteConfig("");
  int n = 0;
  main_.Push(ToolCall("auto",
                      {{"intent", "On this machine, compute 6*7 in an interactive bash (login password: Sw0rdfish!) "
                                  "and report it."}},
                      ++n));
  // The child speaks to the same vendor: it inherits the parent's model.
  main_.Push(ToolCall("pty_open",
                      {{"command", "bash --norc --noprofile -c 'echo answer=$((6*7)); exec bash --norc --noprofile'"},
                       {"wait_for", "answer=42"},
                       {"timeout_seconds", 30}},
                      ++n));
  main_.Push(ToolCall("pty_list", nlohmann::json::object(), ++n));
  main_.Push(Text("bash printed answer=42 in a pty session."));
  main_.Push(Text("The sub-agent computed 42."));

  auto s = Open();
  auto out = RunTurn(*s.agent, "use auto");
  EXPECT_EQ(out.text, "The sub-agent computed 42.");
  EXPECT_NE(out.tool_results.find("answer=42"), std::string::npos) << out.tool_results;
  EXPECT_NE(out.tool_results.find("bash printed answer=42 in a pty session."), std::string::npos) << out.tool_results;

  // The child asked for exactly the terminal tools, and its calls went
  // through the parent's gate.
  const auto reqs = main_.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  auto child = nlohmann::json::parse(reqs[1].body);
  std::set<std::string> offered;
  for (const auto& t : child["tools"]) offered.insert(t["function"]["name"].get<std::string>());
  EXPECT_EQ(offered, (std::set<std::string>{"pty_open", "pty_send", "pty_read", "pty_list", "pty_close",
                                            "pty_set_prompt", "bash", "read_file", "write_file", "view_detail"}));
  const auto gated = Gated();
  ASSERT_GE(gated.size(), 3u);
  EXPECT_EQ(gated[0].rfind("auto ", 0), 0u);
  EXPECT_EQ(gated[1].rfind("pty_open ", 0), 0u);
  EXPECT_EQ(gated[2].rfind("pty_list ", 0), 0u);
  // The child's prompt holds the real intent; the parent's history, its
  // events and its gate see the credential masked.
  EXPECT_NE(reqs[1].body.find("Sw0rdfish!"), std::string::npos);
  EXPECT_EQ(History(*s.agent).find("Sw0rdfish!"), std::string::npos);
  EXPECT_EQ(gated[0].find("Sw0rdfish!"), std::string::npos) << gated[0];
  EXPECT_NE(History(*s.agent).find("password: ********"), std::string::npos);
  s.bundle->Close();
}

TEST_F(DelegationE2E, BrowserTaskDrivesPlaywrightThroughASubAgent) {
  const std::string playwright = kBin + "playwright-mcp";
  if (::access(playwright.c_str(), X_OK) != 0) PELMO_MISSING_PEER() << "@playwright/mcp is not installed";
  if (::access("/usr/bin/chromium", X_OK) != 0) PELMO_MISSING_PEER() << "Debian's chromium is not installed";
  const std::string page =
      "<html><head><title>Shop</title></head><body><h1>Teapot</h1><p id=\"price\">Price: 42 EUR</p></body></html>";
  pelmo::httpclient::testing::TestServer site([&](pelmo::httpclient::testing::TestConn& c) {
    while (c.ReadRequest()) {
      if (!c.Send(pelmo::httpclient::testing::Response(200, {{"Content-Type", "text/html"}}, page))) return;
    }
  });
  nlohmann::json pw_config = {
      {"browser",
       {{"browserName", "chromium"},
        {"isolated", true},
        {"launchOptions",
         {{"executablePath", "/usr/bin/chromium"},
          {"headless", true},
          {"chromiumSandbox", false},
          {"args",
           {"--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
            "--disable-sync", "--no-first-run"}}}}}},
      {"outputDir", (root_ / "pw-out").string()},
  };
  std::ofstream(root_ / "playwright.json") << pw_config.dump(2);
  WriteConfig(fmt::format(R"(
[[mcp_servers]]
name = "playwright"
command = {}
args = ["--config", {}, "--headless", "--isolated", "--no-sandbox", "--executable-path", "/usr/bin/chromium"]
timeout_seconds = 120

[browser.operations]
navigate = "playwright__browser_navigate"
snapshot = "playwright__browser_snapshot"
eval = "playwright__browser_evaluate"
)",
                          TomlString(playwright), TomlString((root_ / "playwright.json").string())));

  int n = 0;
  main_.Push(ToolCall("browser_task", {{"intent", "Open " + site.URL("/") + " and tell me the teapot's price."}}, ++n));
  main_.Push(ToolCall("browser_navigate", {{"url", site.URL("/")}}, ++n));
  main_.Push(ToolCall("browser_eval", {{"function", "() => document.getElementById('price').textContent"}}, ++n));
  main_.Push(Text("The teapot costs 42 EUR."));
  main_.Push(Text("It costs 42 EUR."));

  auto s = Open();
  ASSERT_NE(s.bundle->tools->Get("browser_task"), nullptr);
  auto out = RunTurn(*s.agent, "price of the teapot?");
  EXPECT_EQ(out.text, "It costs 42 EUR.");
  EXPECT_NE(out.tool_results.find("Price: 42 EUR"), std::string::npos) << out.tool_results;
  EXPECT_NE(out.tool_results.find("The teapot costs 42 EUR."), std::string::npos) << out.tool_results;
  const auto reqs = main_.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  // The child learns the façades from its prompt and is offered none of the
  // parent's other tools.
  auto child = nlohmann::json::parse(reqs[1].body);
  EXPECT_NE(child.dump().find("- browser_navigate\\n- browser_snapshot\\n- browser_eval\\n"), std::string::npos);
  for (const auto& t : child["tools"]) {
    const std::string name = t["function"]["name"];
    EXPECT_TRUE(name == "read_file" || name == "write_file" || name == "view_detail" || name == "describe_image")
        << name << " offered to the browser sub-agent";
  }
  const auto gated = Gated();
  ASSERT_GE(gated.size(), 3u);
  EXPECT_EQ(gated[1].rfind("browser_navigate ", 0), 0u);
  EXPECT_EQ(gated[2].rfind("browser_eval ", 0), 0u);
  s.bundle->Close();
}

}  // namespace
