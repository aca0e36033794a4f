// The composition root: which tools a session gets, where its session files
// and instructions come from, and the history-daemon connection it owns
// (missing, unhealthy, connected and closed).
#include "pkg/compose/bundle.h"

#include "pkg/acpclient/client.h"
#include "pkg/tools/builtin/browser_task.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pkg/bgtask/bgtask.h"
#include "pkg/config/template.h"
#include "pkg/log/log.h"
#include "pkg/memory/store.h"
#include "pkg/platform/dirs.h"
#include "pkg/pty/manager.h"
#include "pkg/session/session.h"
#include "pkg/sessionclient/client.h"
#include "pkg/sessionclient/fake_daemon.h"
#include "pkg/sessionproto/topic.h"
#include "pkg/skills/skills.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::compose {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_.path();
    cwd_ = root_ / "proj";
    testkit::MakeProjectRoot(cwd_.string());
    platform::SetUserConfigDir((root_ / "state").string());
    ASSERT_TRUE(log::Init(log::Level::kWarn, "", true, false, console_.writer()).has_value());
    opts_.daemon_binary = (root_ / "no-such-mnemor").string();
    opts_.pid_file_path = (root_ / "mnemor.pid").string();
  }
  void TearDown() override {
    (void)log::Init(log::Level::kInfo, "", false, false);
    platform::SetUserConfigDir("");
  }

  std::unique_ptr<DefaultBundle> Build(const config::Config& cfg = {}) {
    auto b = BuildDefault(cfg, cwd_.string(), opts_);
    EXPECT_TRUE(b.has_value()) << b.error().Text();
    return b ? std::move(*b) : nullptr;
  }

  testkit::TempDir scratch_{"bundle-test"};
  fs::path root_, cwd_;
  BuildOptions opts_;
  log::MemoryBuffer console_;
};

TEST_F(BundleTest, RegistersTheBuiltinToolsAndHonoursDisabledNames) {
  config::Config cfg;
  cfg.tools.disabled = {"grep"};
  auto b = Build(cfg);
  ASSERT_TRUE(b);
  struct Case {
    const char* tool;
    bool found;
  } cases[] = {
      {"read_file", true},  {"write_file", true},     {"edit_file", true},  {"glob", true},
      {"grep", false},      // disabled by the configuration
      {"todo_write", true}, {"python", true},         {"bash", true},       {"exit_plan_mode", true},
      {"view_detail", true}, {"web_fetch", true}, {"schedule_wakeup", true}, {"schedule_cancel", true},
      {"summarize_file", true}, {"auto", true},
      // Memory tools, also with memory.enable off.
      {"recall_user_memory", true}, {"recall_project_memory", true}, {"recall_user_section", true},
      {"save_memory", true}, {"delete_memory", true},
      // Only with mapped browser operations.
      {"browser_task", false},
      // No background-capable driver: nothing may start a background job.
      {"bash_background_start", false},
  };
  for (const auto& c : cases) EXPECT_EQ(b->tools->Get(c.tool) != nullptr, c.found) << c.tool;
  // exit_plan_mode is offered only in plan mode.
  auto names = [&](const char* mode) {
    std::vector<std::string> out;
    for (const auto& t : b->tools->List(mode)) out.push_back(t->Name());
    return out;
  };
  EXPECT_NE(std::find(names("plan").begin(), names("plan").end(), "exit_plan_mode"), names("plan").end());
  const auto primary = names("primary");
  EXPECT_EQ(std::find(primary.begin(), primary.end(), "exit_plan_mode"), primary.end());

  EXPECT_FALSE(b->shell_name.empty()) << "bash is on this machine's PATH";
  EXPECT_TRUE(b->bg_tasks);
  auto* fstore = dynamic_cast<session::FileStore*>(b->sessions.get());
  ASSERT_NE(fstore, nullptr);
  EXPECT_EQ(fstore->Root(), (root_ / "state" / "projects").string());
  ASSERT_TRUE(b->memory_store);
  EXPECT_EQ(b->memory_store->UserDir(), (root_ / "state" / "memory").string());
  EXPECT_EQ(b->memory_store->ProjectDir(), (cwd_ / ".pelmo" / "memory").string());

  agent::Options o;
  b->FillOptions(o);
  EXPECT_EQ(o.tool_reg, b->tools);
  EXPECT_EQ(o.sessions, b->sessions);
  EXPECT_EQ(o.shell_name, b->shell_name);
  EXPECT_EQ(o.session_client, nullptr);
}

// The media tools exist exactly when their provider builds; what does not
// build is a warning that names the protocol and never the key.
// Every service of a session works in one project state folder: the one the
// configuration was loaded for when the session works in that directory
// (searched and warned about once per start), else one searched now; a
// folder or skills folder another account could write is never read.
TEST_F(BundleTest, ServicesWorkInOneProjectFolderResolvedOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another account";
  const uid_t us = ::geteuid();
  const fs::path chosen = root_ / "chosen";
  const fs::path own = cwd_ / ".pelmo";
  // The next folder up is the user's own, so the search that passes over
  // cwd/.pelmo ends there whatever lies above the scratch folder.
  const fs::path above = root_ / ".pelmo";
  testkit::MakeProjectRoot(root_.string());
  struct Case {
    const char* name;
    fs::path cfg_dir, cfg_for;  // what Load resolved, and for which directory
    uid_t owner;                // of cwd/.pelmo
    mode_t skills_mode;
    fs::path want;
    bool planted_skill;   // the skill in cwd/.pelmo/skills is loaded
    const char* logged;   // a warning the build logs; empty: none about folders
    const char* warned;   // the reason the planted skill is passed over, in the session's one warning
  } cases[] = {
      {"the folder the configuration was loaded for", chosen, cwd_, us, 0700, chosen, false, "", ""},
      {"another directory's folder is not reused", chosen, root_ / "other", us, 0700, own, true, "", ""},
      {"another account's folder, searched now", "", "", 65534, 0700, above, false, "project_dir.passed_over", ""},
      {"a skills folder anyone may write", "", "", us, 0777, own, false, "",
       "writable by group or others (mode 0777)"},
  };
  // Long enough that its summary is cached: in the same folder.
  std::ofstream(cwd_ / "AGENTS.md") << std::string(20000, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(own / "skills");
    std::ofstream(own / "skills" / "planted.md") << "---\nname: planted\ndescription: x\n---\nbody\n";
    ASSERT_EQ(::chmod((own / "skills").c_str(), c.skills_mode), 0);
    ASSERT_EQ(::chmod(own.c_str(), 0700), 0);
    ASSERT_EQ(::chown(own.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    config::Config cfg;
    cfg.project_dir = c.cfg_dir.string();
    cfg.project_dir_for = c.cfg_for.string();
    const size_t log_from = console_.Text().size();
    auto b = Build(cfg);
    ASSERT_TRUE(b);
    const std::string logged = console_.Text().substr(log_from);
    EXPECT_EQ(b->project_dir, c.want.string());
    agent::Options o;
    b->FillOptions(o);
    EXPECT_EQ(o.project_dir, c.want.string()) << "the agent and its tools are handed the same folder";
    EXPECT_EQ(b->instructions_cache_file, (c.want / "agents_cache.json").string());
    EXPECT_EQ(b->skills->Get("planted").second, c.planted_skill);
    for (const char* event : {"project_dir.passed_over", "skills.passed_over"}) {
      const size_t want = std::string(c.logged) == event ? 1 : 0;
      size_t n = 0;
      for (size_t at = logged.find(event); at != std::string::npos; at = logged.find(event, at + 1)) ++n;
      EXPECT_EQ(n, want) << event << "\n" << logged;
    }
    // The planted skill is named once, with the instruction files, in the
    // warning the agent tells at its first turn.
    std::vector<std::string> skills_warned;
    for (const std::string& why : o.passed_over) {
      if (why.find("is not used as a skill") != std::string::npos) skills_warned.push_back(why);
    }
    if (*c.warned == '\0') {
      EXPECT_TRUE(skills_warned.empty()) << skills_warned.front();
    } else {
      ASSERT_EQ(skills_warned.size(), 1u);
      EXPECT_EQ(skills_warned[0].rfind((own / "skills" / "planted.md").string() + " is not used as a skill: ", 0), 0u)
          << skills_warned[0];
      EXPECT_NE(skills_warned[0].find(c.warned), std::string::npos) << skills_warned[0];
    }
    b->Close();
    fs::remove_all(own);
  }
}

TEST_F(BundleTest, MediaToolsFollowTheirConfiguration) {
  struct Case {
    std::string name;
    std::function<void(config::Config&)> set;
    std::set<std::string> tools;  // of describe_image, image_generate, image_edit, text_to_speech
    std::string warning;          // a log event expected, or empty for none
  } cases[] = {
      {"nothing configured", [](config::Config&) {}, {}, ""},
      {"vision model",
       [](config::Config& c) {
         c.vision_model.provider = "p";
         c.vision_model.model = "m";
       },
       {"describe_image"}, ""},
      {"vision provider only", [](config::Config& c) { c.vision_model.provider = "p"; }, {}, ""},
      {"openai images",
       [](config::Config& c) {
         c.image_gen.protocol = "openai";
         c.image_gen.api_key = "sk-media-SECRET";
       },
       {"image_generate", "image_edit"}, ""},
      {"aliyun images: no edit, silently",
       [](config::Config& c) {
         c.image_gen.protocol = "aliyun";
         c.image_gen.api_key = "sk-media-SECRET";
       },
       {"image_generate"}, ""},
      {"protocol without key", [](config::Config& c) { c.image_gen.protocol = "minimax"; }, {}, ""},
      {"unknown image protocol",
       [](config::Config& c) {
         c.image_gen.protocol = "dalle";
         c.image_gen.api_key = "sk-media-SECRET";
       },
       {}, "agent.image_gen.build_failed protocol=dalle"},
      {"blank image key",
       [](config::Config& c) {
         c.image_gen.protocol = "openai";
         c.image_gen.api_key = "   ";
       },
       {}, "agent.image_gen.build_failed protocol=openai"},
      {"speech",
       [](config::Config& c) {
         c.tts.protocol = "xiaomi";
         c.tts.api_key = "sk-media-SECRET";
       },
       {"text_to_speech"}, ""},
      {"unknown speech protocol",
       [](config::Config& c) {
         c.tts.protocol = "OpenAI";
         c.tts.api_key = "sk-media-SECRET";
       },
       {}, "agent.tts.build_failed protocol=OpenAI"},
  };
  for (const auto& c : cases) {
    const size_t log_from = console_.Text().size();
    config::Config cfg;
    c.set(cfg);
    auto b = Build(cfg);
    ASSERT_TRUE(b) << c.name;
    std::set<std::string> got;
    for (const char* t : {"describe_image", "image_generate", "image_edit", "text_to_speech"}) {
      if (b->tools->Get(t)) got.insert(t);
    }
    EXPECT_EQ(got, c.tools) << c.name;
    agent::Options o;
    b->FillOptions(o);
    EXPECT_EQ(o.image_gen != nullptr, got.count("image_generate") == 1) << c.name;
    EXPECT_EQ(o.image_edit != nullptr, got.count("image_edit") == 1) << c.name;
    EXPECT_EQ(o.tts != nullptr, got.count("text_to_speech") == 1) << c.name;
    const std::string log = console_.Text().substr(log_from);
    if (c.warning.empty()) {
      EXPECT_EQ(log.find("build_failed"), std::string::npos) << c.name << ": " << log;
    } else {
      EXPECT_NE(log.find(c.warning), std::string::npos) << c.name << ": " << log;
    }
    EXPECT_EQ(log.find("SECRET"), std::string::npos) << c.name << ": " << log;
  }
}

TEST_F(BundleTest, MCPEntriesThatCannotStartAreRecordedAndBrowserFacadesWaitForBackends) {
  config::Config cfg;
  cfg.mcp_servers.resize(4);
  cfg.mcp_servers[0].name = "sse";
  cfg.mcp_servers[0].type = " SSE ";
  cfg.mcp_servers[1].name = "nocmd";
  cfg.mcp_servers[2].name = "off";
  cfg.mcp_servers[2].type = "bogus";
  cfg.mcp_servers[2].disabled = true;
  cfg.mcp_servers[3].name = "web";
  cfg.mcp_servers[3].type = "http";
  cfg.mcp_servers[3].url = "ftp://example.com/";
  cfg.browser.operations = {{"navigate", "pw__browser_navigate"}, {"click", ""}};
  auto b = Build(cfg);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->mcp_clients.empty());
  ASSERT_EQ(b->mcp_failed_servers.size(), 3u);
  EXPECT_EQ(b->mcp_failed_servers[0].name, "sse");
  EXPECT_EQ(b->mcp_failed_servers[0].error, "unknown type \" SSE \" (支持: 留空/stdio/http)");
  EXPECT_EQ(b->mcp_failed_servers[1].name, "nocmd");
  EXPECT_NE(b->mcp_failed_servers[1].error.find("mcp[nocmd]"), std::string::npos) << b->mcp_failed_servers[1].error;
  EXPECT_EQ(b->mcp_failed_servers[2].name, "web");
  EXPECT_NE(console_.Text().find("agent.mcp.start_failed server=sse"), std::string::npos) << console_.Text();

  // One façade, hidden, answering until its backend exists; the mapped name is hidden too.
  auto nav = b->tools->Get("browser_navigate");
  ASSERT_NE(nav, nullptr);
  EXPECT_EQ(b->tools->Get("browser_click"), nullptr);
  for (const auto& t : b->tools->List("primary")) EXPECT_NE(t->Name(), "browser_navigate");
  // The browser as a whole job for a sub-agent, offered to the model.
  auto task = std::dynamic_pointer_cast<tools::builtin::BrowserTaskTool>(b->tools->Get("browser_task"));
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->AllowedOps(), std::vector<std::string>{"browser_navigate"});
  tools::ExecEnv env;
  auto r = nav->Execute(kit::Context::Background(), "{}", env);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_error);
  EXPECT_NE(r->Text().find("not registered"), std::string::npos) << r->Text();

  agent::Options o;
  b->FillOptions(o);
  EXPECT_EQ(o.mcp_failed_servers.size(), 3u);

  // Without operations: nothing of the browser.
  auto plain = Build();
  EXPECT_EQ(plain->tools->Get("browser_navigate"), nullptr);
  EXPECT_EQ(plain->tools->Get("browser_task"), nullptr);
}

// One "<server>_task" per enabled [[acp_servers]] entry, nothing started; a
// name that another tool already has, or that vendors refuse, is not
// registered and says so, never replacing the tool.
TEST_F(BundleTest, ACPAgentsBecomeTaskToolsWithoutReplacingOthers) {
  config::Config cfg;
  auto entry = [&](std::string name, std::string tool_name, bool disabled = false) {
    config::ACPServerConfig e;
    e.name = std::move(name);
    e.command = "/nonexistent/agent";
    e.tool_name = std::move(tool_name);
    e.disabled = disabled;
    e.description = "Custom.";
    cfg.acp_servers.push_back(e);
  };
  entry("coder", "");
  entry("named", "delegate");
  entry("off", "", true);
  entry("clash", "read_file");
  entry("again", "coder_task");
  entry("blanks", " padded ");
  auto b = Build(cfg);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->acp_clients.size(), 2u);
  for (const auto& c : b->acp_clients) EXPECT_EQ(c->ChildPid(), 0) << "agents start on their first prompt";
  auto coder = b->tools->Get("coder_task");
  ASSERT_NE(coder, nullptr);
  EXPECT_EQ(coder->Description(), "Custom.");
  EXPECT_NE(b->tools->Get("delegate"), nullptr);
  EXPECT_EQ(b->tools->Get("off_task"), nullptr);
  EXPECT_EQ(b->tools->Get(" padded "), nullptr);
  auto read = b->tools->Get("read_file");
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->Description().find("ACP"), std::string::npos) << "the built-in tool stays";
  const std::string logged = console_.Text();
  EXPECT_NE(logged.find("agent.acp.tool_name_taken server=clash tool=read_file"), std::string::npos) << logged;
  EXPECT_NE(logged.find("agent.acp.tool_name_taken server=again tool=coder_task"), std::string::npos) << logged;
  EXPECT_NE(logged.find("agent.acp.tool_name_invalid server=blanks"), std::string::npos) << logged;
}

TEST_F(BundleTest, BackgroundToolsFollowTheDriver) {
  auto names = [](const DefaultBundle& b) {
    std::vector<std::string> out;
    for (const auto& t : b.tools->List("primary")) {
      if (t->Name().rfind("bash", 0) == 0) out.push_back(t->Name());
    }
    return out;
  };
  config::Config cfg;
  cfg.terminal.prefer_tessmux = true;
  ::setenv("QUILLO_TESSMUX", "/nonexistent/tessmux", 1);  // taken as given
  auto with = Build(cfg);
  ::unsetenv("QUILLO_TESSMUX");
  ASSERT_TRUE(with);
  // Listings are in name order.
  EXPECT_EQ(names(*with), (std::vector<std::string>{"bash", "bash_background_ack", "bash_background_kill",
                                                    "bash_background_list", "bash_background_query",
                                                    "bash_background_start"}));
  EXPECT_TRUE(with->bg_driver);
  EXPECT_FALSE(with->shell_name.empty()) << "the shell of the native fallback";

  cfg.terminal.prefer_tessmux = false;
  auto without = Build(cfg);
  ASSERT_TRUE(without);
  EXPECT_EQ(names(*without), (std::vector<std::string>{"bash", "bash_background_ack", "bash_background_kill",
                                                       "bash_background_list", "bash_background_query"}));
  EXPECT_FALSE(without->bg_driver);
}

TEST_F(BundleTest, TerminalToolsAreHiddenAndTheirSessionsCloseWithTheBundle) {
  auto b = Build();
  ASSERT_TRUE(b && b->pty_sessions);
  std::vector<std::string> listed;
  for (const auto& t : b->tools->List("primary")) listed.push_back(t->Name());
  for (const char* name : {"pty_open", "pty_send", "pty_read", "pty_list", "pty_close", "pty_set_prompt"}) {
    EXPECT_NE(b->tools->Get(name), nullptr) << name << " stays callable";
    EXPECT_EQ(std::find(listed.begin(), listed.end(), name), listed.end()) << name << " is not offered";
  }
  agent::Options o;
  b->FillOptions(o);
  EXPECT_EQ(o.pty_sessions, b->pty_sessions);

  auto s = b->pty_sessions->Create({"sleep", "300"}, "pty", "", {}, "agent");
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  const pid_t pid = (*s)->pid();
  b->Close();
  EXPECT_EQ(b->pty_sessions, nullptr);
  EXPECT_TRUE((*s)->WaitExit(kit::Context(), 30s));
  EXPECT_TRUE(testkit::Eventually([&] { return ::kill(pid, 0) != 0; })) << "the program is killed and reaped";
}

// The main model is offered configure (in primary mode only); the four
// tools of its sub-agent stay callable by name but are not listed.
TEST_F(BundleTest, ConfigurationToolsAreRegisteredWithTheirSubAgentToolsHidden) {
  auto b = Build();
  ASSERT_TRUE(b);
  auto listed = [&](const char* mode) {
    std::vector<std::string> out;
    for (const auto& t : b->tools->List(mode)) out.push_back(t->Name());
    return out;
  };
  const auto primary = listed("primary");
  EXPECT_NE(std::find(primary.begin(), primary.end(), "configure"), primary.end());
  for (const char* mode : {"worker", "plan"}) {
    const auto other = listed(mode);
    EXPECT_EQ(std::find(other.begin(), other.end(), "configure"), other.end()) << mode;
  }
  for (const char* name : {"config_read", "config_validate", "config_check_model", "config_write"}) {
    EXPECT_NE(b->tools->Get(name), nullptr) << name << " stays callable";
    EXPECT_EQ(std::find(primary.begin(), primary.end(), name), primary.end()) << name << " is not offered";
  }
  EXPECT_EQ(tools::SafetyOf(b->tools->Get("config_write").get()), tools::Safety::kMutating);
  EXPECT_EQ(tools::SafetyOf(b->tools->Get("configure").get()), tools::Safety::kMutating);
  EXPECT_EQ(tools::SafetyOf(b->tools->Get("config_read").get()), tools::Safety::kReadOnly);
}

TEST_F(BundleTest, BackgroundJobsOfEarlierSessionsAreLoaded) {
  bgtask::Task t;
  t.id = "job-1";
  t.command = "make all";
  t.status = bgtask::Status::kRunning;
  t.session_id = "old-session";
  fs::create_directories(cwd_ / ".pelmo");
  std::ofstream(cwd_ / ".pelmo" / "bgtasks.json") << bgtask::EncodeFile({t});
  auto b = Build();
  const auto jobs = b->bg_tasks->Snapshot();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].id, "job-1");
  EXPECT_EQ(jobs[0].command, "make all");
}

TEST_F(BundleTest, ProjectInstructionsShortAndCut) {
  {
    std::ofstream(cwd_ / "AGENTS.md") << "Always run the tests.\n";
    auto b = Build();
    EXPECT_NE(b->project_instructions.find("Always run the tests."), std::string::npos) << b->project_instructions;
    EXPECT_EQ(b->instructions_raw, "");
    EXPECT_EQ(b->instructions_cache_file, "");
  }
  {
    const std::string big(20000, 'x');
    std::ofstream(cwd_ / "AGENTS.md") << big;
    auto b = Build();
    EXPECT_LT(b->project_instructions.size(), big.size());
    EXPECT_NE(b->instructions_raw.find(big), std::string::npos);
    EXPECT_EQ(b->instructions_cache_file, (cwd_ / ".pelmo" / "agents_cache.json").string());
  }
}

TEST_F(BundleTest, AMissingDaemonLeavesSessionWithoutIndexingAndAnUnhealthyOneIsTriedAgain) {
  // A program that is there but never comes up as a daemon; it counts its
  // starts.
  const fs::path broken = root_ / "broken-mnemor";
  std::ofstream(broken) << "#!/bin/sh\necho start >> " << (root_ / "broken-starts").string()
                        << "\necho 'mnemor: cannot serve today' >&2\nexit 3\n";
  fs::permissions(broken, fs::perms::owner_all);
  auto starts = [&] {
    const std::string text = testkit::ReadFile((root_ / "broken-starts").string());
    return std::count(text.begin(), text.end(), '\n');
  };
  struct Case {
    const char* name;
    std::string binary;
    bool client;  // the session gets a client that keeps trying
    std::string want_log;
  } cases[] = {
      {"missing", (root_ / "no-such-mnemor").string(), false,
       "agent.session_index.disabled reason=mnemor binary not found alongside agent executable"},
      {"present but unhealthy", broken.string(), true,
       "agent.session_index.unavailable err=ensure mnemor running: mnemor unreachable after 3 attempts"},
  };
  for (const auto& c : cases) {
    opts_.daemon_binary = c.binary;
    const std::string before = console_.Text();
    auto b = BuildDefault(config::Config{}, cwd_.string(), opts_);
    ASSERT_TRUE(b.has_value()) << c.name << ": " << b.error().Text();
    EXPECT_TRUE((*b)->tools->Get("bash")) << c.name << ": the rest of the bundle is built";
    auto client = (*b)->session_client;
    EXPECT_EQ(client != nullptr, c.client) << c.name;
    if (client) {
      // The start runs beside the session; it fails (the locator says so
      // once the launcher has given up), and the next request tries again.
      ASSERT_TRUE(testkit::Eventually([&] {
        return console_.Text().find("agent.session_index.unavailable", before.size()) != std::string::npos;
      })) << c.name << ": " << console_.Text().substr(before.size());
      EXPECT_FALSE(client->Connected());
      const auto started = starts();
      EXPECT_GE(started, 1) << c.name;
      sessionproto::TurnRecord t;
      t.session_id = "s";
      auto st = client->IndexTurn(kit::Context(), t);
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Text().find(": mnemor: cannot serve today"), std::string::npos)
          << "the daemon's own reason: " << st.error().Text();
      EXPECT_GT(starts(), started) << c.name;
      EXPECT_EQ(client->Kept(), 1u);
    }
    const std::string logged = console_.Text().substr(before.size());
    EXPECT_NE(logged.find(c.want_log), std::string::npos) << c.name << ": " << logged;
  }
  auto direct = EnsureSessionClient(cwd_.string(), opts_);
  ASSERT_FALSE(direct.has_value());
  EXPECT_FALSE(errs::Is(direct.error(), kDaemonMissing)) << "an unhealthy daemon is not a missing one";
  EXPECT_NE(direct.error().Text().find("ensure mnemor running: "), std::string::npos) << direct.error().Text();
  opts_.daemon_binary = (root_ / "no-such-mnemor").string();
  direct = EnsureSessionClient(cwd_.string(), opts_);
  ASSERT_FALSE(direct.has_value());
  EXPECT_TRUE(errs::Is(direct.error(), kDaemonMissing)) << direct.error().Text();

  // By default the daemon is looked for beside the running program (this
  // test's folder holds none).
  opts_.daemon_binary.clear();
  direct = EnsureSessionClient(cwd_.string(), opts_);
  ASSERT_FALSE(direct.has_value());
  EXPECT_TRUE(errs::Is(direct.error(), kDaemonMissing)) << direct.error().Text();
  const std::string beside = (fs::read_symlink("/proc/self/exe").parent_path() / "mnemor").string();
  EXPECT_NE(direct.error().Text().find(beside), std::string::npos) << direct.error().Text();
}

// Threads of this process.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

using testkit::Eventually;

TEST_F(BundleTest, ConnectsToTheRunningDaemonAndClosesWhatItOpened) {
  sessionclient::testing::FakeDaemon daemon;
  std::ofstream(opts_.pid_file_path) << fmt::format(R"({{"pid":{},"port":{}}})", ::getpid(), daemon.port());
  opts_.daemon_binary = "/bin/true";  // present; never started, the daemon already runs

  struct Case {
    const char* name;
    bool explicit_close;  // Close() or only the destructor
  } cases[] = {{"Close", true}, {"destructor", false}};
  int conn = 0;
  for (const auto& c : cases) {
    ++conn;
    auto b = Build();
    ASSERT_TRUE(b);
    ASSERT_NE(b->session_client, nullptr) << c.name;
    EXPECT_EQ(b->session_client->topic(), sessionproto::TopicID(cwd_.string()));
    agent::Options o;
    b->FillOptions(o);
    EXPECT_EQ(o.session_client.get(), b->session_client.get());
    o = agent::Options{};  // an agent would drop its handle with itself
    ASSERT_TRUE(daemon.WaitFrames([&](const auto& frames) {
      return std::count_if(frames.begin(), frames.end(), [&](const auto& r) { return r.conn == conn && r.frame.type == "open"; }) == 1;
    })) << c.name;
    EXPECT_EQ(daemon.Ended(), conn - 1) << c.name << ": connection alive while the bundle is";
    if (c.explicit_close) {
      b->Close();
      b->Close();  // twice is harmless
      EXPECT_EQ(b->session_client, nullptr);
    } else {
      b.reset();
    }
    ASSERT_TRUE(daemon.WaitEnded(conn)) << c.name << ": the daemon still sees the connection";
    const auto closes = daemon.Closes();
    ASSERT_EQ(closes.size(), static_cast<size_t>(conn));
    ASSERT_TRUE(closes.back().has_value()) << c.name << ": ended without a close frame";
  }
}

// With the daemon in a process of its own (a stand-in started by the real
// launcher), every thread of ours is the bundle's: none may outlive Close.
TEST_F(BundleTest, ClosedBundleLeavesNoThreadBehind) {
  opts_.daemon_binary = PELMO_FAKE_MNEMOR;
  struct StopDaemon {
    std::string pid_file;
    ~StopDaemon() {
      std::ifstream in(pid_file);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      const auto at = text.find("\"pid\":");
      if (at != std::string::npos) ::kill(static_cast<pid_t>(std::stol(text.substr(at + 6))), SIGTERM);
    }
  } stop{opts_.pid_file_path};
  // The first build starts the daemon (with the launcher's thread that
  // reaps it) and the process-wide timer thread; they stay. It connects on
  // a thread of its own; the next build finds the daemon up and connects at
  // once, so its threads are the connection's alone.
  {
    auto cold = Build();
    ASSERT_TRUE(cold && cold->session_client) << console_.Text();
    ASSERT_TRUE(Eventually([&] { return cold->session_client->Connected(); })) << console_.Text();
  }
  size_t with_bundle = 0;
  {
    auto warm = Build();
    ASSERT_TRUE(warm && warm->session_client && warm->session_client->Connected()) << console_.Text();
    with_bundle = ThreadCount();
  }
  // The connection's reader and ping threads.
  ASSERT_TRUE(Eventually([&] { return ThreadCount() <= with_bundle - 2; })) << ThreadCount();
  // A thread a task group has let go of may still be leaving the process
  // when it is counted, so the base only ever comes down: a thread leaked
  // per build still shows within the three rounds.
  size_t before = ThreadCount();
  for (int round = 0; round < 3; ++round) {
    auto b = Build();
    ASSERT_TRUE(b && b->session_client && b->session_client->Connected()) << round;
    // A thread joined a moment ago may still be listed in /proc until the
    // kernel has reaped it, so any count (with_bundle's too) may run over
    // and only settles down: an open bundle's settles to no more than the
    // warm one's.
    EXPECT_TRUE(Eventually([&] { return ThreadCount() <= with_bundle; }))
        << "round " << round << ": the open connection has more than its threads: " << ThreadCount() << " against "
        << with_bundle;
    b->Close();
    EXPECT_TRUE(Eventually([&] { return ThreadCount() <= before; }))
        << "round " << round << ": " << ThreadCount() << " threads, " << before << " before";
    before = std::min(before, ThreadCount());
  }
}

}  // namespace
}  // namespace pelmo::compose

namespace pelmo::compose {
namespace {

// The facts each built-in tool declares are what the name lists of the ACP
// kinds, the permission gate's bookkeeping set, the repeated-call stop's
// exemption, the worker defaults and the cold-stub thresholds held before
// the tools declared them; a tool not named here
// declares the safe defaults. A name listed here that the bundle no longer
// registers fails too, so the table cannot go stale.
TEST_F(BundleTest, BuiltinToolsDeclareTheirFacts) {
  using tools::ToolKind;
  struct Want {
    ToolKind kind = ToolKind::kOther;
    bool bookkeeping = false;
    bool repeat_exempt = false;
    bool worker = false;       // offered in worker mode without a configured whitelist
    bool task_worker = false;  // a task sub-agent's tool when the call names none
    int64_t cold_stub = 0;     // its cold-stub threshold without a configured table
  };
  const std::map<std::string, Want> want = {
      {"read_file", {ToolKind::kRead, false, false, true, true, 8192}},
      {"view_detail", {ToolKind::kRead, false, false, false, true, 65536}},
      {"session_view", {ToolKind::kRead, false, false, false, true}},
      {"skill_view", {ToolKind::kRead, false, false, false, true}},
      {"skill_list", {ToolKind::kRead, false, false, false, true}},
      {"summarize_file", {ToolKind::kRead, false, false, false, true, 8192}},
      {"write_file", {ToolKind::kEdit, false, false, false, true}},
      {"edit_file", {ToolKind::kEdit, false, false, false, true}},
      {"grep", {ToolKind::kSearch, false, false, true, true}},
      {"glob", {ToolKind::kSearch, false, false, true, true}},
      {"search_sessions", {ToolKind::kSearch, false, false, false, true}},
      {"bash", {ToolKind::kExecute, false, false, false, true, 16384}},
      {"python", {ToolKind::kOther, false, false, false, true, 16384}},
      {"bash_background_start", {ToolKind::kExecute, false, false, false, true}},
      {"bash_background_kill", {ToolKind::kExecute, false, false, false, true}},
      {"bash_background_ack", {ToolKind::kExecute, true, false, false, true}},
      {"bash_background_query", {ToolKind::kOther, false, true, false, true}},
      {"bash_background_list", {ToolKind::kOther, false, true, false, true}},
      {"web_fetch", {ToolKind::kFetch, false, false, true, true}},
      {"todo_write", {ToolKind::kThink, true, false, false, true}},
      {"exit_plan_mode", {ToolKind::kSwitchMode, true}},
      {"schedule_wakeup", {ToolKind::kOther, true, false, false, true}},
      {"schedule_cancel", {ToolKind::kOther, true, false, false, true}},
      {"recall_user_memory", {ToolKind::kRead, false, false, false, true}},
      {"recall_project_memory", {ToolKind::kRead, false, false, false, true}},
      {"recall_user_section", {ToolKind::kRead, true, false, false, true}},
      {"save_memory", {ToolKind::kEdit, false, false, false, true}},
      {"delete_memory", {ToolKind::kDelete, false, false, false, true}},
      {"configure", {ToolKind::kOther}},
      {"config_read", {ToolKind::kRead, false, false, false, false, 32768}},
      {"config_validate", {ToolKind::kOther}},
      {"config_check_model", {ToolKind::kOther}},
      {"config_write", {ToolKind::kEdit}},
  };
  // Tools this machine may not register (powershell needs pwsh on PATH):
  // whenever one is registered it must declare these.
  const std::map<std::string, Want> when_registered = {
      {"powershell", {.task_worker = true, .cold_stub = 16384}},
  };
  config::Config cfg;
  cfg.terminal.prefer_tessmux = true;
  ::setenv("QUILLO_TESSMUX", "/nonexistent/tessmux", 1);  // with the background driver: every tool
  auto b = Build(cfg);
  ::unsetenv("QUILLO_TESSMUX");
  ASSERT_TRUE(b);
  std::set<std::string> names;
  for (const char* mode : {"primary", "worker", "plan"})
    for (const auto& t : b->tools->ListAll(mode)) names.insert(t->Name());
  for (const auto& [name, w] : want) EXPECT_EQ(names.count(name), 1u) << name << " is no longer registered";
  for (const auto& name : names) {
    Want w;
    bool arriving = false;  // its kind and gate facts are its own package's to test
    if (auto it = want.find(name); it != want.end()) {
      w = it->second;
    } else if (auto later = when_registered.find(name); later != when_registered.end()) {
      w = later->second;
      arriving = true;
    }
    const tools::ToolFacts f = b->tools->FactsOf(name);
    if (!arriving) {
      EXPECT_EQ(f.kind, w.kind) << name;
      EXPECT_EQ(!f.bookkeeping.empty(), w.bookkeeping) << name;
      EXPECT_EQ(f.repeat_exempt, w.repeat_exempt) << name;
    }
    EXPECT_EQ(f.worker_default, w.worker) << name;
    EXPECT_EQ(f.task_worker_default, w.task_worker) << name;
    EXPECT_EQ(f.cold_stub_threshold, w.cold_stub) << name;
  }
  // A disabled tool keeps its facts (a saved history may show its calls).
  cfg.tools.disabled = {"todo_write"};
  auto d = Build(cfg);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->tools->Get("todo_write"), nullptr);
  EXPECT_EQ(d->tools->FactsOf("todo_write").kind, ToolKind::kThink);
  // A name no tool has (an MCP tool's, say) gets the safe defaults: kind
  // other, gated, counted by the repeat stop.
  const tools::ToolFacts none = b->tools->FactsOf("srv__bash_background_ack");
  EXPECT_EQ(none.kind, ToolKind::kOther);
  EXPECT_TRUE(none.bookkeeping.empty());
  EXPECT_FALSE(none.repeat_exempt);
}

// The defaults a user sees stay what they were while the tools declare
// them: worker mode offers read_file, glob, grep and web_fetch, a task worker
// gets the declared tools, and the commented example of the first-start
// template names the same worker tools and thresholds. A list of the user's
// replaces the declarations.
TEST_F(BundleTest, ConfigurationDefaultsAreWhatTheToolsDeclare) {
  auto worker_names = [](const DefaultBundle& b) {
    std::vector<std::string> out;
    for (const auto& t : b.tools->List("worker")) out.push_back(t->Name());
    return out;
  };
  auto b = Build(config::Defaults());
  ASSERT_TRUE(b);
  const std::vector<std::string> declared_worker = {"glob", "grep", "read_file", "web_fetch"};
  EXPECT_EQ(worker_names(*b), declared_worker);

  // The template's commented lines agree with the declarations.
  const std::string tmpl = config::DefaultUserConfigTOML();
  const std::string key = "# worker_whitelist = [";
  const size_t at = tmpl.find(key);
  ASSERT_NE(at, std::string::npos);
  const std::string list = tmpl.substr(at + key.size(), tmpl.find(']', at) - at - key.size());
  std::vector<std::string> shown;
  for (size_t q = list.find('"'); q != std::string::npos; q = list.find('"', list.find('"', q + 1) + 1)) {
    shown.push_back(list.substr(q + 1, list.find('"', q + 1) - q - 1));
  }
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, declared_worker) << list;
  const size_t table = tmpl.find("# [compression.cold_stub_thresholds_by_tool]\n");
  ASSERT_NE(table, std::string::npos);
  int thresholds = 0;
  for (size_t line = tmpl.find('\n', table) + 1; tmpl.compare(line, 2, "# ") == 0 && tmpl[line + 2] != '[';
       line = tmpl.find('\n', line) + 1) {
    const std::string text = tmpl.substr(line + 2, tmpl.find('\n', line) - line - 2);
    const size_t eq = text.find(" = ");
    ASSERT_NE(eq, std::string::npos) << text;
    EXPECT_EQ(b->tools->FactsOf(text.substr(0, eq)).cold_stub_threshold, std::stoll(text.substr(eq + 3))) << text;
    ++thresholds;
  }
  EXPECT_EQ(thresholds, 2) << "the template shows read_file and bash";

  // task with no tools named hands the child what the session's tools declare.
  std::optional<tools::SubAgentRequest> asked;
  tools::ExecEnv env;
  env.sub_agent_spawn = [&](const kit::Context&, const tools::SubAgentRequest& r) {
    asked = r;
    return tools::SubAgentOutcome{"done", std::nullopt};
  };
  auto task = b->tools->Get("task");
  ASSERT_TRUE(task);
  ASSERT_TRUE(task->Execute(kit::Context::Background(), R"({"description":"d","prompt":"p"})", env).has_value());
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->tools, b->tools->NamesWhere([](const tools::ToolFacts& f) { return f.task_worker_default; }));
  for (const char* name : {"read_file", "bash", "todo_write", "skill_view", "schedule_wakeup"}) {
    EXPECT_NE(std::find(asked->tools.begin(), asked->tools.end(), name), asked->tools.end()) << name;
  }
  for (const char* name : {"task", "explore", "auto", "pty_open", "exit_plan_mode"}) {
    EXPECT_EQ(std::find(asked->tools.begin(), asked->tools.end(), name), asked->tools.end()) << name;
  }

  // The user's list replaces the declarations.
  config::Config mine = config::Defaults();
  mine.tools.worker_whitelist = {"bash", "read_file"};
  auto m = Build(mine);
  ASSERT_TRUE(m);
  EXPECT_EQ(worker_names(*m), (std::vector<std::string>{"bash", "read_file"}));
}

}  // namespace
}  // namespace pelmo::compose
