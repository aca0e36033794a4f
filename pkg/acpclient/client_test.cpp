// The ACP client against a real agent built on the published ACP SDK
// (testdata/fixture_agent.mjs), scripted by the prompt text.
#include "pkg/acpclient/client.h"

#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/config/config.h"
#include "pkg/config/load.h"
#include "pkg/testkit/peers.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::acpclient {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kSrc = PELMO_TEST_SOURCE_DIR;
const std::string kAgent = kSrc + "/testdata/fixture_agent.mjs";
const std::string kPeers = kSrc + "/../../tests/peers";

kit::Context Bg() { return kit::Context::Background(); }

bool PeerMissing() {
  return ::access((kPeers + "/node_modules/@agentclientprotocol/sdk/package.json").c_str(), R_OK) != 0 ||
         !platform::LookPath("node");
}

// The fixture agent and the lines it read, one JSON object each.
struct Fixture {
  testkit::TempDir dir{"acpfx"};
  ServerSpec spec;
  ClientOptions opts;
  explicit Fixture(std::vector<std::string> flags = {}) {
    spec.name = "fx";
    spec.command = "node";
    spec.args = {kAgent, kPeers, dir / "log"};
    spec.args.insert(spec.args.end(), flags.begin(), flags.end());
    opts.handshake_timeout = 60s;  // node on a busy machine can take seconds to start
    opts.cancel_grace = 3s;
    opts.close_grace = 500ms;
  }
  std::vector<json> Received() const {
    std::vector<json> out;
    std::istringstream in(testkit::ReadFile(dir / "log"));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line)["in"]);
    return out;
  }
  // The received messages of one method.
  std::vector<json> Method(const std::string& m) const {
    std::vector<json> out;
    for (auto& j : Received()) {
      if (j.is_object() && j.value("method", "") == m) out.push_back(j);
    }
    return out;
  }
  // Our answers to the agent's requests.
  std::vector<json> Answers() const {
    std::vector<json> out;
    for (auto& j : Received()) {
      if (j.is_object() && !j.contains("method")) out.push_back(j);
    }
    return out;
  }
};

PromptReply Prompt(Client& c, const std::string& text, PermissionAsk ask = {},
                   const kit::Context& ctx = kit::Context::Background()) {
  return c.RunPrompt(ctx, PromptRequest{"/tmp", text, std::move(ask)});
}

std::string ErrText(const PromptReply& r) { return r.err ? r.err->Text() : std::string(); }

TEST(ACPClient, CollectsEveryShapeOfReplyOverOneHandshake) {
  if (PeerMissing()) PELMO_MISSING_PEER() << "node or @agentclientprotocol/sdk is not installed under tests/peers";
  Fixture f;
  auto c = NewLazy(f.spec, f.opts);
  EXPECT_EQ(c->AgentInfo(), "");
  EXPECT_EQ(c->ChildPid(), 0) << "nothing starts before the first prompt";
  struct Case {
    std::string prompt, text, err;
  };
  const Case cases[] = {
      {"chunks a|b|c", "abc", ""},                                   // plain chunks concatenated
      {"array", "onetwo", ""},                                        // array content: text blocks only, no separator
      {"error boom", "", "acp[fx]: backend reported error(s): boom"},  // only an error update
      {"echo  keeps  spaces ", "echo  keeps  spaces ", ""},           // the prompt goes unchanged
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.prompt);
    PromptReply r = Prompt(*c, tc.prompt);
    EXPECT_EQ(r.text, tc.text);
    EXPECT_EQ(ErrText(r), tc.err);
  }
  EXPECT_EQ(c->AgentInfo(), "fixture/1.2");
  // One handshake; ids count up over the client's life.
  auto got = f.Received();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0]["method"], "initialize");
  EXPECT_EQ(got[0]["id"], 1);
  EXPECT_EQ(got[0]["params"]["protocolVersion"], 1);
  EXPECT_EQ(got[0]["params"]["clientInfo"]["name"], "pelmo");
  EXPECT_EQ(got[1]["method"], "session/new");
  EXPECT_EQ(got[1]["id"], 2);
  EXPECT_EQ(got[1]["params"]["cwd"], "/tmp");
  EXPECT_EQ(got[1]["params"]["mcpServers"], json::array());
  EXPECT_EQ(got[2]["method"], "session/prompt");
  EXPECT_EQ(got[2]["id"], 3);
  EXPECT_EQ(got[2]["params"]["prompt"], json::parse(R"([{"type":"text","text":"chunks a|b|c"}])"));
  EXPECT_EQ(f.Method("initialize").size(), 1u);
  EXPECT_EQ(f.Method("session/new").size(), 4u);
}

// A permission request is answered through the calling session's gate:
// approved with the agent's one-time option, refused with its reject option
// when the gate refuses or there is none.
TEST(ACPClient, PermissionRequestsGoThroughTheCallersGate) {
  if (PeerMissing()) PELMO_MISSING_PEER() << "node or @agentclientprotocol/sdk is not installed under tests/peers";
  Fixture f;
  auto c = NewLazy(f.spec, f.opts);
  std::vector<PermissionQuestion> asked;
  std::mutex mu;
  auto gate = [&](bool allow) -> PermissionAsk {
    return [&, allow](const kit::Context&, const PermissionQuestion& q) -> errs::Status {
      std::lock_guard lock(mu);
      asked.push_back(q);
      if (allow) return {};
      return errs::Fail(errs::Error::Plain("user said no"));
    };
  };
  struct Case {
    const char* name;
    PermissionAsk ask;
    std::string outcome;
  };
  const Case cases[] = {
      {"gate approves", gate(true), R"({"outcome":"selected","optionId":"yes"})"},
      {"gate refuses", gate(false), R"({"outcome":"selected","optionId":"no"})"},
      {"no gate", PermissionAsk{}, R"({"outcome":"selected","optionId":"no"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    PromptReply r = Prompt(*c, "permission", tc.ask);
    EXPECT_EQ(ErrText(r), "");
    ASSERT_EQ(r.text.rfind("outcome=", 0), 0u) << r.text;
    EXPECT_EQ(json::parse(r.text.substr(8)), json::parse(tc.outcome));
  }
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].title, "Write notes.txt");
  EXPECT_EQ(asked[0].kind, "edit");
  EXPECT_EQ(asked[0].tool_call_id, "call-1");
  EXPECT_EQ(json::parse(asked[0].raw_input), json::parse(R"({"path":"notes.txt"})"));
}

// Requests of other methods get -32601 at once, also one that reuses the id
// of our pending session/prompt, which is never taken for its answer.
TEST(ACPClient, OtherAgentRequestsAreAnsweredMethodNotFound) {
  if (PeerMissing()) PELMO_MISSING_PEER() << "node or @agentclientprotocol/sdk is not installed under tests/peers";
  Fixture f;
  auto c = NewLazy(f.spec, f.opts);
  struct Case {
    std::string prompt, text;
  };
  const Case cases[] = {
      {"unknown-request", "error code -32601"},
      {"reuse", "after -32601"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.prompt);
    PromptReply r = Prompt(*c, tc.prompt);
    EXPECT_EQ(ErrText(r), "");
    EXPECT_EQ(r.text, tc.text);
  }
  // The reused id was the second prompt's (initialize 1, new 2, prompt 3, new 4, prompt 5).
  bool answered_reuse = false;
  for (const auto& a : f.Answers()) {
    if (a["id"] == 5 && a.contains("error")) answered_reuse = a["error"]["code"] == -32601;
  }
  EXPECT_TRUE(answered_reuse);
}

// The prompt's end (deadline or cancellation) sends session/cancel; an agent
// that stops keeps running for the next prompt, one that does not is ended
// and started again by the next prompt.
TEST(ACPClient, EndOfPromptSendsCancelAndEndsAnAgentThatGoesOn) {
  if (PeerMissing()) PELMO_MISSING_PEER() << "node or @agentclientprotocol/sdk is not installed under tests/peers";
  struct Case {
    std::string prompt;
    bool by_deadline;
    bool ended;
  };
  const Case cases[] = {
      {"hang", true, false},
      {"hang", false, false},
      {"stubborn", true, true},
      {"stubborn", false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.prompt + (tc.by_deadline ? " by deadline" : " by cancellation"));
    Fixture f;
    // The grace never decides a row: an agent that stops answers the cancel
    // whenever a busy machine lets it (the long grace only guards against a
    // hang), and one that goes on never answers, however long it is given.
    f.opts.cancel_grace = tc.ended ? 1s : 120s;
    auto c = NewLazy(f.spec, f.opts);
    PromptReply first = Prompt(*c, "pid");
    ASSERT_EQ(ErrText(first), "");
    const pid_t pid = std::stoi(first.text);

    PromptReply r;
    if (tc.by_deadline) {
      auto [ctx, cancel] = kit::WithTimeout(Bg(), 3s);
      r = Prompt(*c, tc.prompt, {}, ctx);
      cancel();
    } else {
      auto [ctx, cancel] = kit::WithCancel(Bg());
      std::thread canceller([&, cancel = cancel] {
        // Once the agent has started working on it.
        testkit::Eventually([&] { return testkit::ReadFile(f.dir / "log").find(tc.prompt) != std::string::npos; });
        cancel();
      });
      r = Prompt(*c, tc.prompt, {}, ctx);
      canceller.join();
    }
    EXPECT_EQ(r.text, "working");
    EXPECT_NE(ErrText(r).find(tc.by_deadline ? "context deadline exceeded" : "context canceled"), std::string::npos)
        << ErrText(r);
    auto cancels = f.Method("session/cancel");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0]["params"]["sessionId"], "s-2");
    if (tc.ended) {
      EXPECT_NE(ErrText(r).find("was ended"), std::string::npos) << ErrText(r);
      EXPECT_TRUE(testkit::Eventually([&] { return testkit::GoneOrZombie(pid); }));
    } else {
      EXPECT_FALSE(testkit::GoneOrZombie(pid));
    }
    PromptReply next = Prompt(*c, "pid");
    ASSERT_EQ(ErrText(next), "");
    EXPECT_EQ(std::stoi(next.text) != pid, tc.ended);
  }
}

TEST(ACPClient, AgentThatDiesIsStartedAgainAtTheNextPrompt) {
  if (PeerMissing()) PELMO_MISSING_PEER() << "node or @agentclientprotocol/sdk is not installed under tests/peers";
  Fixture f;
  auto c = NewLazy(f.spec, f.opts);
  PromptReply died = Prompt(*c, "die");
  EXPECT_EQ(died.text, "partial");
  EXPECT_EQ(ErrText(died), "acp[fx]: session/prompt: agent exited (exit code 3)");
  PromptReply next = Prompt(*c, "echo back");
  EXPECT_EQ(ErrText(next), "");
  EXPECT_EQ(next.text, "echo back");
  EXPECT_EQ(f.Method("initialize").size(), 2u);
}

TEST(ACPClient, SilentHandshakeEndsTheAgentAndClosesTheClient) {
  if (PeerMissing()) PELMO_MISSING_PEER() << "node or @agentclientprotocol/sdk is not installed under tests/peers";
  Fixture f({"--silent-init"});
  f.opts.handshake_timeout = 1500ms;
  auto c = NewLazy(f.spec, f.opts);
  PromptReply r = Prompt(*c, "echo x");
  EXPECT_EQ(ErrText(r), "acp[fx]: initialize: context deadline exceeded");
  EXPECT_EQ(c->ChildPid(), 0);
  EXPECT_FALSE(c->Connected());
  PromptReply again = Prompt(*c, "echo x");
  EXPECT_EQ(ErrText(again), "acp client closed");
  // No second start (on a busy machine node may not have read the first).
  EXPECT_LE(f.Method("initialize").size(), 1u);
}

TEST(ACPClient, ProgramThatCannotStartIsTriedAgainNextPrompt) {
  ServerSpec spec;
  spec.name = "ghost";
  spec.command = "/nonexistent/agent";
  auto c = NewLazy(spec);
  for (int i = 0; i < 2; ++i) {
    PromptReply r = Prompt(*c, "x");
    EXPECT_EQ(ErrText(r).rfind("acp[ghost]: start /nonexistent/agent: ", 0), 0u) << ErrText(r);
  }
}

// The agent sees the ordinary environment, its configured env and the
// credentials it logs in with itself (OPENAI_API_KEY, GITHUB_TOKEN), never
// pelmo's API-key variable nor a variable holding a key or token that
// pelmo's configuration holds.
TEST(ACPClient, AgentEnvironmentWithholdsOnlyWhatPelmoHolds) {
  if (PeerMissing()) PELMO_MISSING_PEER() << "node or @agentclientprotocol/sdk is not installed under tests/peers";
  testkit::ScopedEnv env;
  env.Set("QUILLO_API_KEY", "sk-pelmo-own");
  env.Set("VENDOR_TOKEN_FOR_TEST", "sk-provider-secret");
  env.Set("ORDINARY_FOR_TEST", "plain");
  env.Set("OPENAI_API_KEY", "sk-parent-openai");
  env.Set("GITHUB_TOKEN", "ghp-parent");
  env.Set("lower_api_key", "sk-lower");
  env.Set("FILE_KEY_COPY_FOR_TEST", "sk-file-own");
  env.Set("WORKLOOM_TOKEN", "wl-pelmo-leader");
  // The default provider's key in the file, replaced by QUILLO_API_KEY when
  // the configuration is loaded: a variable holding it is withheld as well.
  testkit::TempDir home("acp-env-home");
  ASSERT_TRUE(testkit::WriteFile(home / "config.toml",
                                 "[[providers]]\nname = \"default\"\ntype = \"openai_chat\"\n"
                                 "api_key = \"sk-file-own\"\nbase_url = \"http://127.0.0.1:9\"\n"
                                 "[leader]\nworkloom_token = \"wl-pelmo-leader\"\n"));
  auto loaded = config::Load(home.path(), home / "config.toml");
  ASSERT_TRUE(loaded) << loaded.error().Text();
  config::Config base = std::move(*loaded);
  base.providers.push_back(config::ProviderConfig{});
  base.providers.back().api_key = "sk-provider-secret";
  config::ACPServerConfig entry;
  Fixture f;
  entry.name = f.spec.name;
  entry.command = f.spec.command;
  entry.args = f.spec.args;
  entry.env = {{"GIVEN_FOR_TEST", "given"}, {"AGENT_API_KEY", "sk-meant-for-the-agent"}};

  struct Var {
    std::string name, seen;
  };
  struct Setup {
    std::string name;
    std::string also_held;  // a further provider key pelmo's configuration holds; empty: none
    std::vector<Var> vars;
  };
  const Setup setups[] = {
      {"pelmo holds no OpenAI key",
       "",
       {
           {"QUILLO_API_KEY", "(unset)"},
           {"VENDOR_TOKEN_FOR_TEST", "(unset)"},
           {"FILE_KEY_COPY_FOR_TEST", "(unset)"},
           {"WORKLOOM_TOKEN", "(unset)"},
           {"ORDINARY_FOR_TEST", "plain"},
           {"GIVEN_FOR_TEST", "given"},
           {"AGENT_API_KEY", "sk-meant-for-the-agent"},
           {"OPENAI_API_KEY", "sk-parent-openai"},
           {"GITHUB_TOKEN", "ghp-parent"},
           {"lower_api_key", "sk-lower"},
       }},
      {"pelmo holds the same OpenAI key", "sk-parent-openai", {{"OPENAI_API_KEY", "(unset)"}, {"GITHUB_TOKEN", "ghp-parent"}}},
  };
  for (const Setup& setup : setups) {
    SCOPED_TRACE(setup.name);
    config::Config cfg = base;
    if (!setup.also_held.empty()) {
      cfg.providers.push_back(config::ProviderConfig{});
      cfg.providers.back().api_key = setup.also_held;
    }
    auto c = NewLazy(ServerSpec::FromConfig(entry, cfg), f.opts);
    for (const Var& v : setup.vars) {
      SCOPED_TRACE(v.name);
      PromptReply r = Prompt(*c, "env " + v.name);
      EXPECT_EQ(ErrText(r), "");
      EXPECT_EQ(r.text, v.seen);
    }
    c->Close();
  }
}

TEST(ACPClient, PromptLimitDefaultsTo600Seconds) {
  struct Case {
    int64_t configured;
    std::chrono::seconds limit;
  };
  for (const Case& tc : {Case{0, 600s}, Case{-5, 600s}, Case{30, 30s}}) {
    ServerSpec s;
    s.timeout_seconds = tc.configured;
    EXPECT_EQ(PromptLimit(s), tc.limit) << tc.configured;
  }
}

TEST(ACPClient, CloseEndsTheAgentForGood) {
  if (PeerMissing()) PELMO_MISSING_PEER() << "node or @agentclientprotocol/sdk is not installed under tests/peers";
  Fixture f;
  auto c = NewLazy(f.spec, f.opts);
  PromptReply first = Prompt(*c, "pid");
  ASSERT_EQ(ErrText(first), "");
  const pid_t pid = std::stoi(first.text);
  c->Close();
  c->Close();
  EXPECT_TRUE(testkit::Eventually([&] { return testkit::GoneOrZombie(pid); }));
  EXPECT_EQ(ErrText(Prompt(*c, "pid")), "acp client closed");
}

// An agent that floods its answer: the start and the end of what it said
// are kept within the cap, with the marker between them counting what was
// left out; an answer within the cap comes back whole. Each row is a shape
// of flood (many chunks, one huge chunk).
TEST(ACPClient, AFloodOfMessageTextIsCappedAndCounted) {
  if (PeerMissing()) PELMO_MISSING_PEER() << "node or @agentclientprotocol/sdk is not installed under tests/peers";
  Fixture f;
  f.opts.max_text_bytes = 64 << 10;
  auto c = NewLazy(f.spec, f.opts);
  struct Case {
    int count, size;
    bool capped;
  } cases[] = {{3, 100, false}, {600, 8000, true}, {1, 300000, true}};
  for (const auto& tc : cases) {
    const std::string flood = "flood " + std::to_string(tc.count) + " " + std::to_string(tc.size);
    SCOPED_TRACE(flood);
    uint64_t total = 0;
    for (int i = 0; i < tc.count; ++i) total += std::to_string(i).size() + 1 + static_cast<uint64_t>(tc.size);
    PromptReply r = Prompt(*c, flood);
    EXPECT_EQ(ErrText(r), "");
    EXPECT_TRUE(r.text.starts_with("0:xxx")) << r.text.substr(0, 40);
    const std::string last = std::to_string(tc.count - 1) + ":";
    if (!tc.capped) {
      EXPECT_EQ(r.dropped_bytes, 0u);
      EXPECT_EQ(r.text.size(), total);
      continue;
    }
    const std::string marker = DroppedMarker(r.dropped_bytes);
    const size_t at = r.text.find(marker);
    ASSERT_NE(at, std::string::npos) << "no marker";
    EXPECT_GT(r.dropped_bytes, 0u);
    EXPECT_EQ(r.text.size() - marker.size() + r.dropped_bytes, total) << "kept and dropped make the whole";
    EXPECT_LE(r.text.size(), f.opts.max_text_bytes + marker.size());
    EXPECT_TRUE(r.text.ends_with("xxx"));
    if (tc.count > 1) {
      EXPECT_NE(r.text.find(last, at), std::string::npos) << "the end of the answer is kept";
    }
  }
}

}  // namespace
}  // namespace pelmo::acpclient
