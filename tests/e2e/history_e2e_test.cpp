// Skills and the history of past sessions through the composition root: a
// real config.toml, the real mnemor beside the test (HOME in a temp dir),
// skill files in the user and project directories and a loopback fake model
// vendor (a second one plays the summary model). Finished turns are indexed
// with keywords; a later session of the same directory finds them with
// search_sessions (Chinese and English) and reads them with session_view.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/agent/agent.h"
#include "pkg/compose/session.h"
#include "pkg/agent/tool_services.h"
#include "pkg/config/load.h"
#include "pkg/kit/context.h"
#include "pkg/llm/providers/builtin/register.h"
#include "pkg/llm/providers/testing/fake_vendor.h"
#include "pkg/llm/providers/testing/vendor_events.h"
#include "pkg/llm/registry.h"
#include "pkg/sessionclient/client.h"
#include "pkg/skills/skills.h"
#include "pkg/tools/registry.h"
#include "tests/e2e/agent_session.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelmo::providers::testing::FakeVendor;
using pelmo::providers::testing::Reply;
namespace agent = pelmo::agent;
namespace compose = pelmo::compose;
namespace llm = pelmo::llm;
namespace tools = pelmo::tools;

Reply Text(const std::string& text) {
  namespace ev = pelmo::providers::testing::openai_events;
  Reply r = Reply::Stream();
  r.Data(ev::Content(text)).Data(ev::Finish("stop")).Data(ev::Usage(100, 10)).Done();
  return r;
}

class HistoryE2E : public pelmo::e2e::InProcessHome {
 protected:
  HistoryE2E() : InProcessHome("history-e2e") {}
  void SetUp() override {
    pelmo::providers::RegisterAll();
    InProcessHome::SetUp();
    fs::create_directories(home_ / ".pelmo" / "skills" / "house-style");
    fs::create_directories(proj_ / ".pelmo" / "skills");
    std::ofstream(home_ / ".pelmo" / "skills" / "house-style" / "SKILL.md")
        << "---\ndescription: how we write\nalways: yes\n---\nHOUSE STYLE BODY: answer briefly.\n";
    std::ofstream(proj_ / ".pelmo" / "skills" / "deploy-notes.md")
        << "---\nname: deploy-notes\ndescription: how this project deploys\ncategory: ops\n---\nDEPLOY BODY: run make "
           "deploy.\n";
    config_path_ = root_ / "config.toml";
    WriteConfig(summary_);
    // One answer serves both after-turn questions: as keywords it gives two,
    // as a skill choice it names the project skill (the unknown word is
    // skipped).
    for (int i = 0; i < 32; ++i) summary_.Push(Text("deploy-notes, 数据库"));
  }

  // The config: vendor_ answers the turns, summary the after-turn questions.
  void WriteConfig(const FakeVendor& summary) {
    std::ofstream(config_path_) << fmt::format(
        "[agent]\ndefault_provider = \"vendor\"\ndefault_model = \"model-x\"\n\n"
        "[summary_model]\nprovider = \"summ\"\nmodel = \"model-s\"\n\n"
        "[[providers]]\nname = \"vendor\"\ntype = \"openai_chat\"\nbase_url = \"{}/v1\"\napi_key = \"sk-test\"\n"
        "models = [\"model-x\"]\n\n"
        "[[providers]]\nname = \"summ\"\ntype = \"openai_chat\"\nbase_url = \"{}/v1\"\napi_key = \"sk-test\"\n"
        "models = [\"model-s\"]\n",
        vendor_.BaseURL(), summary.BaseURL());
  }

  struct Session {
    std::shared_ptr<compose::DefaultBundle> bundle;
    std::shared_ptr<agent::Agent> agent;
  };
  Session Open() {
    auto cfg = pelmo::config::Load(proj_.string(), config_path_.string());
    EXPECT_TRUE(cfg.has_value()) << cfg.error().Text();
    auto shared = std::make_shared<pelmo::config::Config>(std::move(*cfg));
    compose::SessionSpec spec;
    spec.build.daemon_binary = MNEMOR_BIN;
    auto built = compose::BuildSession(shared, proj_.string(), std::move(spec));
    EXPECT_TRUE(built.has_value()) << built.error().Text();
    if (!built) return {};
    return {std::move(built->bundle), std::move(built->agent)};
  }

  void RunTurn(agent::Agent& a, const std::string& input) {
    auto ch = a.Run(pelmo::kit::Context::Background(), agent::Input{input});
    ASSERT_TRUE(ch.has_value()) << ch.error().Text();
    const auto end = pelmo::kit::Clock::now() + 120s;
    bool done = false;
    for (;;) {
      auto r = (*ch)->RecvFor(end - pelmo::kit::Clock::now());
      if (!r.ok()) break;
      done = done || r.value->type == agent::EventType::kTurnDone;
    }
    EXPECT_TRUE(done);
  }

  std::string Call(const Session& s, const std::string& tool, const nlohmann::json& args) {
    auto t = s.bundle->tools->Get(tool);
    EXPECT_NE(t, nullptr) << tool;
    if (!t) return "";
    tools::ExecEnv env;
    env.cwd = proj_.string();
    auto client = s.bundle->session_client;
    env.session_index_get = [client] { return client; };
    auto store = agent::SessionStoreView(s.bundle->sessions);
    env.sessions_get = [store] { return store; };
    auto r = t->Execute(pelmo::kit::Context::Background(), args.dump(), env);
    EXPECT_TRUE(r.has_value());
    EXPECT_FALSE(r->is_error) << r->Text();
    return r->Text();
  }

  FakeVendor vendor_;
  FakeVendor summary_;
  fs::path config_path_;
};

TEST_F(HistoryE2E, SkillsShowAndTurnsAreFoundFromALaterSession) {
  vendor_.Push(Text("在 config.toml 里把 pool_size 设为 20。"));
  vendor_.Push(Text("Because the TTL is written in seconds."));
  std::string first_id;
  {
    Session s = Open();
    ASSERT_NE(s.bundle->session_client, nullptr) << "the real mnemor beside the test runs and accepts us";
    ASSERT_NE(s.bundle->skills, nullptr);
    RunTurn(*s.agent, "如何配置数据库连接池？");
    // The prediction names the project skill for the next turn.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (s.bundle->skills->Activated().empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(s.bundle->skills->Activated().size(), 1u);
    RunTurn(*s.agent, "Why does the redis cache expire early?");
    first_id = s.agent->SessionID();
    s.agent->Close(pelmo::kit::Context::Background());  // the queued records reach mnemor first
    EXPECT_EQ(s.agent->PendingIndexJobs(), 0u);
  }
  const auto reqs = vendor_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Built-in, user (always-on, in full) and project skills in the prompt.
  EXPECT_NE(reqs[0].body.find("HOUSE STYLE BODY"), std::string::npos);
  EXPECT_NE(reqs[0].body.find("- deploy-notes [ops] — how this project deploys"), std::string::npos);
  EXPECT_NE(reqs[0].body.find("- git-commit [git]"), std::string::npos);
  EXPECT_EQ(reqs[0].body.find("DEPLOY BODY"), std::string::npos);
  EXPECT_NE(reqs[1].body.find("DEPLOY BODY"), std::string::npos) << "the predicted skill is in the next turn in full";

  Session later = Open();
  ASSERT_NE(later.bundle->session_client, nullptr);
  const std::string zh = Call(later, "search_sessions", {{"query", "数据库"}});
  EXPECT_NE(zh.find("session_id=" + first_id), std::string::npos) << zh;
  EXPECT_NE(zh.find("<match>数据库</match>"), std::string::npos) << zh;
  EXPECT_NE(zh.find("   keywords: deploy-notes, 数据库\n"), std::string::npos) << zh;
  EXPECT_NE(zh.find("[如何配置数据库连接池？]"), std::string::npos) << "the hit names its session's title: " << zh;

  const std::string en = Call(later, "search_sessions", {{"query", "redis"}});
  EXPECT_NE(en.find("turn t2 · "), std::string::npos) << en;
  EXPECT_NE(en.find("Why does the <match>redis</match> cache expire early?"), std::string::npos) << en;
  EXPECT_NE(en.find("reply: Because the TTL is written in seconds."), std::string::npos) << en;

  const std::string view = Call(later, "session_view", {{"session_id", first_id.substr(0, 8)}});
  EXPECT_NE(view.find("[session_view] session_id=" + first_id), std::string::npos) << view;
  EXPECT_NE(view.find("如何配置数据库连接池？"), std::string::npos);
  EXPECT_NE(view.find("Because the TTL is written in seconds."), std::string::npos);
  EXPECT_NE(view.find("[end of session]"), std::string::npos);
  later.agent->Close(pelmo::kit::Context::Background());
}

// A session closed while its turn is being indexed (the summary model never
// answers the keyword question) or while the indexing fails and its client
// redials (the daemon gone and kept from coming back) ends cleanly, with the
// agent or the bundle closed first: no thread of the history connection, no
// redial in flight and no indexing job outlives what it uses. Run a few
// rounds of each, as closing races what is still in flight; under
// AddressSanitizer, or many copies on one core, a round that loses the race
// shows.
TEST_F(HistoryE2E, ASessionClosedWhileItsTurnIsBeingIndexedEndsCleanly) {
  FakeVendor hush;
  hush.SetResponder([](const pelmo::providers::testing::RecordedRequest&) { return Reply::Silent(); });
  WriteConfig(hush);
  vendor_.SetResponder([](const pelmo::providers::testing::RecordedRequest&) { return Text("an answer"); });
  const fs::path pid_path = home_ / ".pelmo" / "mnemor.pid";
  // The running daemon's pid; 0 when none.
  auto daemon_pid = [&]() -> pid_t {
    const std::string text = pelmo::testkit::ReadFile(pid_path.string());
    const size_t at = text.find("\"pid\":");
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(text.c_str() + at + 6));
  };
  enum class Daemon { kUp, kFrozen, kGone };
  struct Case {
    const char* name;
    Daemon daemon;
    bool bundle_first;
  } cases[] = {
      {"keywords never answered, the bundle closed first", Daemon::kUp, true},
      {"keywords never answered, the agent closed first", Daemon::kUp, false},
      // Stopped (SIGSTOP): the turn's record waits for an answer that never
      // comes, and closing the connection sends it to a redial.
      {"the daemon frozen with a record in flight, the bundle closed first", Daemon::kFrozen, true},
      {"the daemon frozen with a record in flight, the agent closed first", Daemon::kFrozen, false},
      {"the daemon gone, the bundle closed first", Daemon::kGone, true},
      {"the daemon gone, the agent closed first", Daemon::kGone, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.daemon == Daemon::kGone) {
      // While the pid path is a folder no daemon can start.
      pelmo::e2e::StopHistoryDaemon(home_);
      fs::remove(pid_path);
      fs::create_directories(pid_path);
    }
    // A frozen daemon's connection takes its close time-out to end: fewer
    // rounds of those.
    const int rounds = c.daemon == Daemon::kFrozen ? 2 : 4;
    for (int round = 0; round < rounds; ++round) {
      pid_t frozen = 0;
      {
        // Thaws the daemon once the session is gone, also when an assertion
        // ends the round.
        struct Thaw {
          pid_t& pid;
          ~Thaw() {
            if (pid > 0) ::kill(pid, SIGCONT);
          }
        } thaw{frozen};
        Session s = Open();
        ASSERT_TRUE(s.agent);
        if (c.daemon == Daemon::kFrozen) {
          ASSERT_TRUE(pelmo::testkit::Eventually([&] { return (frozen = daemon_pid()) > 0; }));
          ASSERT_EQ(::kill(frozen, SIGSTOP), 0);
        }
        ASSERT_NO_FATAL_FAILURE(RunTurn(*s.agent, fmt::format("question {} while {}", round, c.name)));
        if (c.bundle_first) {
          s.bundle->Close();
        } else {
          auto [ctx, cancel] = pelmo::kit::WithTimeout(pelmo::kit::Context::Background(), 200ms);
          s.agent->Close(ctx);
          cancel();
          s.bundle->Close();
        }
        // Both dropped here, the agent first, the daemon still frozen.
      }
      ASSERT_TRUE(agent::Agent::WaitTurnThreads(60s)) << "a turn thread never ended";
    }
    if (c.daemon == Daemon::kGone) fs::remove(pid_path);
  }
}

}  // namespace
