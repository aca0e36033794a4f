#include "pkg/compose/bundle.h"

#include <filesystem>
#include <iterator>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "pkg/acpclient/client.h"
#include "pkg/acpclient/task_tool.h"
#include "pkg/bgtask/bgtask.h"
#include "pkg/compose/session.h"
#include "pkg/config/load.h"
#include "pkg/config/secret_values.h"
#include "pkg/instructions/instructions.h"
#include "pkg/llm/media/media.h"
#include "pkg/llm/media/vendors.h"
#include "pkg/log/log.h"
#include "pkg/memory/services.h"
#include "pkg/memory/store.h"
#include "pkg/mcp/client.h"
#include "pkg/mcp/tool_cache.h"
#include "pkg/platform/dirs.h"
#include "pkg/platform/system.h"
#include "pkg/pty/manager.h"
#include "pkg/ptytools/pty_tools.h"
#include "pkg/session/session.h"
#include "pkg/sessionclient/client.h"
#include "pkg/sessionclient/launcher.h"
#include "pkg/sessionproto/topic.h"
#include "pkg/skills/skills.h"
#include "pkg/terminal/driver.h"
#include "pkg/terminal/select.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"
#include "pkg/tools/builtin/auto_terminal.h"
#include "pkg/tools/shell/bash_tool.h"
#include "pkg/tools/builtin/browser_task.h"
#include "pkg/tools/builtin/browser_tools.h"
#include "pkg/tools/shell/bg_tools.h"
#include "pkg/tools/builtin/file_tools.h"
#include "pkg/tools/builtin/mcp_tool.h"
#include "pkg/tools/builtin/plan_tools.h"
#include "pkg/tools/shell/powershell_tool.h"
#include "pkg/tools/shell/python_tool.h"
#include "pkg/tools/schedule/schedule_tools.h"
#include "pkg/tools/builtin/search_tools.h"
#include "pkg/tools/subagent/subagent_tools.h"
#include "pkg/tools/memory/memory_tools.h"
#include "pkg/tools/builtin/summarize_file.h"
#include "pkg/tools/history/session_tools.h"
#include "pkg/tools/history/skill_tools.h"
#include "pkg/tools/builtin/view_detail.h"
#include "pkg/tools/builtin/web_fetch.h"
#include "pkg/tools/media/media_tools.h"
#include "pkg/tools/configure/config_tools.h"

namespace pelmo::compose {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::minutes kBgQuietThreshold{5};
constexpr std::chrono::seconds kBashDefaultTimeout{60};

std::string AbsoluteDir(const std::string& cwd) {
  std::error_code ec;
  const fs::path abs = fs::absolute(cwd.empty() ? std::string(".") : cwd, ec);
  return ec ? cwd : abs.lexically_normal().string();
}

void RegisterBuiltinTools(const std::shared_ptr<tools::Registry>& reg_ptr, const config::ToolsConfig& tools_cfg,
                          const std::shared_ptr<terminal::Driver>& driver,
                          const std::shared_ptr<terminal::BackgroundDriver>& bg_driver,
                          const std::shared_ptr<bgtask::Registry>& bg_tasks,
                          const std::shared_ptr<memory::FileStore>& memory_store) {
  using namespace tools::builtin;
  tools::Registry& reg = *reg_ptr;
  reg.Register(std::make_shared<ReadFileTool>());
  reg.Register(std::make_shared<WriteFileTool>());
  reg.Register(std::make_shared<EditFileTool>());
  reg.Register(std::make_shared<GlobTool>());
  reg.Register(std::make_shared<GrepTool>());
  reg.Register(NewWebFetchTool(tools_cfg.aliases, reg_ptr));
  reg.Register(NewTodoWriteTool());
  reg.Register(std::make_shared<PythonTool>());
  if (auto ps = NewPowerShellTool()) reg.Register(std::move(ps));

  // Starting needs a background-capable driver; the other four also serve
  // jobs left in bgtasks.json and in-process jobs without one.
  if (bg_driver) reg.Register(NewBashBackgroundStartTool(bg_driver, bg_tasks));
  reg.Register(NewBashBackgroundQueryTool(bg_driver, bg_tasks));
  reg.Register(NewBashBackgroundListTool(bg_tasks));
  reg.Register(NewBashBackgroundKillTool(bg_driver, bg_tasks));
  reg.Register(NewBashBackgroundAckTool(bg_tasks));
  // Synchronous runs go to the native driver, also under tessmux.
  auto bash = std::make_shared<BashTool>(terminal::SyncDriverOf(driver), kBashDefaultTimeout);
  if (bg_driver) bash->WithBackgroundPromote(bg_driver, bg_tasks);
  reg.Register(std::move(bash));
  // The terminal tools stay callable but are not offered to the main agent:
  // they are for the terminal sub-agent, whose own registry lists them.
  for (auto& t : ptytools::NewTools()) reg.Register(std::move(t));
  reg.MarkHidden(ptytools::ToolNames());
  // auto hands whole terminal jobs to a sub-agent that drives those tools.
  reg.Register(std::make_shared<AutoTerminalTool>());
  // Offered whether or not memory.enable is set: the model may still keep
  // and read what the user explicitly asks it to remember.
  for (auto& t : tools::memtools::NewMemoryTools(memory_store)) reg.Register(std::move(t));
  reg.Register(std::make_shared<ExitPlanModeTool>());
  reg.Register(NewViewDetailTool());
  reg.Register(std::make_shared<SummarizeFileTool>());
  reg.Register(std::make_shared<SearchSessionsTool>());
  reg.Register(std::make_shared<SessionViewTool>());
  reg.Register(std::make_shared<SkillListTool>());
  reg.Register(std::make_shared<SkillViewTool>());
  reg.Register(std::make_shared<ScheduleWakeupTool>());
  reg.Register(std::make_shared<ScheduleCancelTool>());
  // The configuration assistant: configure for the main model, its
  // sub-agent's four tools callable but not listed here.
  for (auto& t : tools::configure::NewConfigTools()) reg.Register(std::move(t));
  reg.MarkHidden(tools::configure::HiddenToolNames());
}

// One MCP tool per tool the server reports, in its order. Names the model
// sees are unique within the session: a clash with a tool registered earlier
// in this loop (possible only between cleaned names) takes a salted name.
void RegisterMCPTools(tools::Registry& reg, const std::shared_ptr<mcp::Client>& client,
                      std::set<std::string>& mcp_names) {
  const std::string server = client->ServerName();
  for (auto& tool : client->Tools()) {
    std::string name = tools::builtin::MCPToolName(server, tool.name);
    for (int salt = 1; mcp_names.count(name) != 0; ++salt) name = tools::builtin::MCPToolName(server, tool.name, salt);
    mcp_names.insert(name);
    reg.Register(std::make_shared<tools::builtin::MCPTool>(client, std::move(tool), std::move(name)));
  }
}

// The [[mcp_servers]] entries, in order: each connected (HTTP), known from
// the tool cache (a child process started on first use) or started now; its
// tools registered. Failures are recorded and skipped.
void StartMCPServers(const config::Config& cfg, const BuildOptions& options, DefaultBundle& b) {
  const kit::Context ctx;
  const std::string cache_dir = (fs::path(platform::UserConfigDir()) / "mcp_tool_cache").string();
  std::set<std::string> mcp_names;
  for (const auto& entry : cfg.mcp_servers) {
    if (entry.disabled) continue;
    const mcp::ServerSpec spec = mcp::ServerSpec::FromConfig(entry);
    auto fail = [&](const std::string& err) { b.mcp_failed_servers.push_back(agent::MCPServerFailure{spec.name, err}); };
    std::shared_ptr<mcp::Client> client;
    if (spec.type != "" && spec.type != "stdio" && spec.type != "http") {
      const std::string err = fmt::format("unknown type {} (支持: 留空/stdio/http)", textutil::Quote(entry.type));
      fail(err);
      log::Warn(ctx, "agent.mcp.start_failed", "server", spec.name, "err", err);
      continue;
    }
    if (spec.type == "http") {
      auto [start_ctx, cancel] = kit::WithTimeout(ctx, options.mcp_start_timeout);
      auto started = mcp::StartHTTP(start_ctx, spec);
      cancel();
      if (!started) {
        fail(started.error().Text());
        log::Warn(ctx, "agent.mcp.start_failed", "server", spec.name, "url", spec.url, "err", started.error().Text());
        continue;
      }
      client = std::move(*started);
      log::Info(ctx, "agent.mcp.started", "server", spec.name, "transport", "http", "url", spec.url, "version",
                client->ServerVersion(), "tools", static_cast<int64_t>(client->Tools().size()));
    } else if (auto cached = mcp::LoadCachedTools(cache_dir, spec)) {
      const auto count = static_cast<int64_t>(cached->size());
      client = mcp::NewLazy(spec, cache_dir, std::move(*cached));
      log::Info(ctx, "agent.mcp.lazy", "server", spec.name, "tools", count);
    } else {
      auto [start_ctx, cancel] = kit::WithTimeout(ctx, options.mcp_start_timeout);
      auto started = mcp::Start(start_ctx, spec);
      cancel();
      if (!started) {
        fail(started.error().Text());
        log::Warn(ctx, "agent.mcp.start_failed", "server", spec.name, "command", spec.command, "err",
                  started.error().Text());
        continue;
      }
      client = std::move(*started);
      if (auto saved = mcp::SaveCachedTools(cache_dir, client->Tools(), spec); !saved) {
        log::Warn(ctx, "agent.mcp.cache_write_failed", "server", spec.name, "err", saved.error().Text());
      }
      log::Info(ctx, "agent.mcp.started", "server", spec.name, "version", client->ServerVersion(), "tools",
                static_cast<int64_t>(client->Tools().size()));
    }
    b.mcp_clients.push_back(client);
    RegisterMCPTools(*b.tools, client, mcp_names);
  }
}

// The browser operation façades over the tools [browser.operations] names
// (usually MCP tools, registered before), which are then hidden from listing.
void RegisterBrowserTools(const config::BrowserConfig& browser, tools::Registry& reg,
                          const std::shared_ptr<tools::Registry>& reg_ptr) {
  const int count = tools::builtin::BuildBrowserTools(reg_ptr, browser.operations);
  if (count <= 0) return;
  // The main model gets the browser as a whole job for a sub-agent.
  reg.Register(tools::builtin::NewBrowserTaskTool(tools::builtin::BrowserAllowedOps(browser.operations)));
  std::vector<std::string> hidden;
  for (const auto& [op, target] : browser.operations) {
    std::string name(textutil::TrimSpace(target));
    if (!name.empty()) hidden.push_back(std::move(name));
  }
  reg.MarkHidden(hidden);
  log::Info(kit::Context(), "agent.browser.registered", "ops", static_cast<int64_t>(count), "browser_task",
            reg.Get("browser_task") != nullptr, "raw_mcp_hidden", static_cast<int64_t>(hidden.size()), "artifact_dir",
            browser.artifact_dir);
}

// describe_image when a vision model is named; the media tools whose
// providers build from [image_gen] and [tts].
void RegisterMediaTools(const config::Config& cfg, DefaultBundle& b) {
  const kit::Context ctx;
  if (!cfg.vision_model.provider.empty() && !cfg.vision_model.model.empty()) {
    b.tools->Register(std::make_shared<tools::media::DescribeImageTool>(tools::media::NewDescribeImageHTTPClient()));
  }
  media::RegisterVendors();
  const auto& ig = cfg.image_gen;
  if (!ig.protocol.empty() && !ig.api_key.empty()) {
    const media::ProviderCfg pc{ig.model, ig.api_key, ig.base_url, "", "", ig.timeout_seconds};
    if (auto gen = media::BuildImageGen(ig.protocol, pc); !gen) {
      log::Warn(ctx, "agent.image_gen.build_failed", "protocol", ig.protocol, "err", gen.error().Text());
    } else {
      b.image_gen = *gen;
      b.tools->Register(std::make_shared<tools::media::ImageGenerateTool>());
      // Only some vendors edit; the others simply have no edit tool.
      if (auto edit = media::BuildImageEdit(ig.protocol, pc)) {
        b.image_edit = *edit;
        b.tools->Register(std::make_shared<tools::media::ImageEditTool>());
      }
    }
  }
  const auto& t = cfg.tts;
  if (!t.protocol.empty() && !t.api_key.empty()) {
    const media::ProviderCfg pc{t.model, t.api_key, t.base_url, t.voice, t.format, t.timeout_seconds};
    if (auto tts = media::BuildTTS(t.protocol, pc); !tts) {
      log::Warn(ctx, "agent.tts.build_failed", "protocol", t.protocol, "err", tts.error().Text());
    } else {
      b.tts = *tts;
      b.tools->Register(std::make_shared<tools::media::TextToSpeechTool>());
    }
  }
}

// One "<server>_task" tool per enabled [[acp_servers]] entry, in order. The
// agents start on their first prompt. A tool name that another tool already
// has (a built-in one, an MCP tool, an earlier entry) or that vendors would
// refuse is not registered: it must never replace a tool silently.
void RegisterACPAgents(const config::Config& cfg, DefaultBundle& b) {
  const kit::Context ctx;
  for (const auto& entry : cfg.acp_servers) {
    if (entry.disabled) continue;
    const std::string tool_name =
        textutil::TrimSpace(entry.tool_name).empty() ? entry.name + "_task" : entry.tool_name;
    if (b.tools->Get(tool_name) != nullptr) {
      log::Warn(ctx, "agent.acp.tool_name_taken", "server", entry.name, "tool", tool_name, "action",
                "not registered (a tool of that name exists)");
      continue;
    }
    if (!tools::builtin::ValidToolName(tool_name)) {
      log::Warn(ctx, "agent.acp.tool_name_invalid", "server", entry.name, "tool", tool_name, "action",
                "not registered (tool names are letters, digits, _ and -, at most 64)");
      continue;
    }
    auto client = acpclient::NewLazy(acpclient::ServerSpec::FromConfig(entry, cfg));
    b.tools->Register(acpclient::NewACPTaskToolNamed(client, tool_name, entry.description));
    b.acp_clients.push_back(std::move(client));
    log::Info(ctx, "agent.acp.registered_lazy", "server", entry.name, "tool", tool_name);
  }
}

}  // namespace

DefaultBundle::~DefaultBundle() { Close(); }

void DefaultBundle::Close() {
  if (pty_sessions) {
    pty_sessions->Close();
    pty_sessions.reset();
  }
  if (session_client) {
    session_client->Close();
    session_client.reset();
  }
  for (auto& client : mcp_clients) {
    if (client) client->Close();
  }
  mcp_clients.clear();
  for (auto& client : acp_clients) {
    if (client) client->Close();
  }
  acp_clients.clear();
}

void DefaultBundle::FillOptions(agent::Options& opts) const {
  opts.tool_reg = tools;
  opts.project_dir = project_dir;
  opts.bg_tasks = bg_tasks;
  opts.bg_driver = bg_driver;
  opts.sessions = sessions;
  opts.session_client = session_client;
  opts.skills = skills;
  opts.mcp_clients = mcp_clients;
  opts.mcp_failed_servers = mcp_failed_servers;
  opts.pty_sessions = pty_sessions;
  opts.image_gen = image_gen;
  opts.image_edit = image_edit;
  opts.tts = tts;
  opts.memory = memory_store;
  opts.memory_services = memory_services;
  opts.project_instructions = project_instructions;
  opts.shell_name = shell_name;
  opts.instructions_raw = instructions_raw;
  opts.instructions_cache_file = instructions_cache_file;
  opts.passed_over = passed_over;
}

namespace {

// The launcher's settings for this build: the daemon program (kDaemonMissing
// when it is not there) and the pid file.
errs::Result<sessionclient::SpawnOptions> DaemonSpawnOptions(const BuildOptions& options) {
  std::string daemon = options.daemon_binary;
  if (daemon.empty()) {
    auto exe = platform::ExecutablePath();
    if (!exe) return errs::Fail(errs::Error::Wrap("resolve executable path", exe.error()));
    const fs::path self(*exe);
    daemon = (self.parent_path() / (self.extension() == ".exe" ? "mnemor.exe" : "mnemor")).string();
  }
  std::error_code ec;
  if (!fs::exists(daemon, ec)) return errs::Fail(errs::Error::Wrap(daemon, errs::Error::Of(kDaemonMissing)));
  sessionclient::SpawnOptions spawn;
  spawn.daemon_binary = daemon;
  spawn.pid_file_path = options.pid_file_path;
  return spawn;
}

// The daemon's token is pelmo's secret from the moment it is read: a tool
// may show the pid file, or the environment of a process that holds it.
void KnowToken(const sessionclient::Endpoint& endpoint) { config::ProcessSecretValues()->Add(endpoint.token); }

errs::Result<sessionclient::Endpoint> RunLauncher(const kit::Context& ctx, const sessionclient::SpawnOptions& spawn,
                                                  std::chrono::milliseconds limit) {
  auto [c, cancel] = kit::WithTimeout(ctx, limit);
  auto running = sessionclient::EnsureRunning(c, spawn);
  cancel();
  if (!running) return errs::Fail(errs::Error::Wrap("ensure mnemor running", running.error()));
  KnowToken(*running);
  return running;
}

// Every redial of the client finds the daemon again, or starts one: the
// daemon stops by itself when idle and may be replaced, and the one that
// runs now listens elsewhere with another token.
sessionclient::ClientOptions LocatingClient(const sessionclient::SpawnOptions& spawn,
                                            std::chrono::milliseconds limit) {
  sessionclient::ClientOptions co;
  co.locate = [spawn, limit](const kit::Context& ctx) -> errs::Result<sessionclient::Endpoint> {
    auto found = RunLauncher(ctx, spawn, limit);
    if (!found) log::Warn(ctx, "agent.session_index.unavailable", "err", found.error().Text());
    return found;
  };
  return co;
}

}  // namespace

errs::Result<std::unique_ptr<sessionclient::Client>> EnsureSessionClient(const std::string& cwd,
                                                                         const BuildOptions& options) {
  auto spawn = DaemonSpawnOptions(options);
  if (!spawn) return errs::Fail(spawn.error());
  auto endpoint = RunLauncher(kit::Context(), *spawn, options.ensure_timeout);
  if (!endpoint) return errs::Fail(endpoint.error());
  const std::string dir = AbsoluteDir(cwd);
  auto [ctx, cancel] = kit::WithTimeout(kit::Context(), options.connect_timeout);
  auto client = sessionclient::Connect(ctx, *endpoint, sessionproto::TopicID(dir), dir,
                                       LocatingClient(*spawn, options.ensure_timeout));
  cancel();
  if (!client) return errs::Fail(errs::Error::Wrap("connect mnemor", client.error()));
  return std::move(*client);
}

errs::Result<std::unique_ptr<sessionclient::Client>> StartSessionClient(const std::string& cwd,
                                                                        const BuildOptions& options) {
  auto spawn = DaemonSpawnOptions(options);
  if (!spawn) return errs::Fail(spawn.error());
  if (auto st = sessionclient::ApplySpawnDefaults(*spawn); !st) {
    return errs::Fail(errs::Error::Wrap("ensure mnemor running", st.error()));
  }
  const std::string dir = AbsoluteDir(cwd);
  const std::string topic = sessionproto::TopicID(dir);
  auto co = LocatingClient(*spawn, options.ensure_timeout);
  // A daemon that runs already is a millisecond away: connect now, as the
  // session's first search may come at once.
  if (auto ep = sessionclient::TryReachable(spawn->pid_file_path); !ep.url.empty()) {
    KnowToken(ep);
    auto [ctx, cancel] = kit::WithTimeout(kit::Context(), options.connect_timeout);
    auto client = sessionclient::Connect(ctx, ep, topic, dir, co);
    cancel();
    if (client) return std::move(*client);
  }
  // Starting one takes some tens of milliseconds, or up to the launcher's
  // limit when it will not come up: the session goes on meanwhile, and the
  // first indexing waits for the connection.
  auto client = sessionclient::NewClient(topic, dir, std::move(co));
  if (!client) return errs::Fail(client.error());
  (*client)->StartConnecting(options.ensure_timeout + options.connect_timeout);
  return std::move(*client);
}

std::string ProjectDir(const config::Config& cfg, const std::string& cwd) {
  const std::string dir = AbsoluteDir(cwd);
  if (!cfg.project_dir.empty() && !cfg.project_dir_for.empty() && AbsoluteDir(cfg.project_dir_for) == dir) {
    return cfg.project_dir;
  }
  auto found = config::FindProjectDir(dir, cfg.projects.trusted);
  for (const auto& why : found.passed_over) log::Warn(kit::Context(), "project_dir.passed_over", "why", why);
  return found.dir;
}

errs::Result<std::unique_ptr<DefaultBundle>> BuildDefault(const config::Config& cfg, const std::string& cwd,
                                                          const BuildOptions& options) {
  const kit::Context ctx;
  auto b = std::make_unique<DefaultBundle>();
  b->project_dir = options.project_dir.empty() ? ProjectDir(cfg, cwd) : options.project_dir;
  const std::string& project_dir = b->project_dir;

  b->tools = tools::NewRegistry();
  b->tools->ApplyConfig(cfg.tools);

  b->driver = terminal::SelectDriver(cfg.terminal.prefer_tessmux, cfg.terminal.default_shell, cfg.terminal.bash_path);
  // Only a driver that can start and query jobs serves background work.
  b->bg_driver = std::dynamic_pointer_cast<terminal::BackgroundDriver>(b->driver);

  {
    memory::SessionLayers layers = memory::SessionLayersFor(cfg.memory.user_path, cfg.memory.project_path, project_dir);
    b->memory_store = std::make_shared<memory::FileStore>(
        std::move(layers.user_dir), std::move(layers.project_dir),
        memory::FileStoreOptions{.project_refusal = std::move(layers.project_refusal)});
  }
  if (cfg.memory.enable) {
    // A consolidation that died between its two renames left D.prev and no
    // D: put the layer back before anything writes a fresh D there.
    for (memory::Layer layer : memory::kLayers) {
      if (auto r = b->memory_store->RecoverLayerDir(layer); !r) {
        log::Warn(ctx, "memory.layer_recover_failed", "layer", std::string(memory::LayerName(layer)), "err",
                  r.error().Text());
      } else if (*r) {
        log::Warn(ctx, "memory.layer_recovered", "layer", std::string(memory::LayerName(layer)));
      }
    }
    auto mem = std::make_shared<memory::MemoryServices>();
    mem->store = b->memory_store;
    // The vectors leave out what the store left out (a project folder that
    // is a link elsewhere), for the whole run.
    mem->user_vectors = std::make_shared<memory::VectorStore>(*b->memory_store, memory::Layer::kUser);
    mem->project_vectors = std::make_shared<memory::VectorStore>(*b->memory_store, memory::Layer::kProject);
    b->memory_services = std::move(mem);
  }

  bgtask::Options bg_opts;
  bg_opts.quiet_threshold = kBgQuietThreshold;
  b->bg_tasks = bgtask::NewRegistry(bg_opts);
  b->bg_tasks->SetPersistPath((fs::path(project_dir) / "bgtasks.json").string());
  if (auto loaded = b->bg_tasks->Load(); !loaded) {
    log::Warn(ctx, "agent.bgtasks.load_failed", "err", loaded.error().Text());
  }

  RegisterBuiltinTools(b->tools, cfg.tools, b->driver, b->bg_driver, b->bg_tasks, b->memory_store);
  b->pty_sessions = pty::NewManager();
  RegisterMediaTools(cfg, *b);
  // The sub-agent tools: both run their children on the summary tier when
  // asked to (explore by default).
  b->tools->Register(tools::builtin::NewExploreTool(cfg.summary_model.provider, cfg.summary_model.model));
  b->tools->Register(tools::builtin::NewTaskTool(cfg.summary_model.provider, cfg.summary_model.model, b->tools));
  const std::string user_skills = (fs::path(platform::UserConfigDir()) / "skills").string();
  const std::string project_skills = (fs::path(project_dir) / "skills").string();
  // Skills go into the prompt and name tools to call: only the user's own,
  // and what was passed over joins the instruction files' one warning.
  std::vector<std::string> skills_passed_over;
  auto catalog = skills::Catalog::Load(user_skills, project_skills, &skills_passed_over);
  if (!catalog) {
    log::Warn(ctx, "agent.skills.load_failed", "err", catalog.error().Text());
    catalog = skills::Catalog::Load("", "");
  }
  if (catalog) b->skills = *catalog;
  StartMCPServers(cfg, options, *b);
  RegisterBrowserTools(cfg.browser, *b->tools, b->tools);
  RegisterACPAgents(cfg, *b);

  b->sessions = OpenSessionStore();

  instructions::LoadResult ins = instructions::Load(
      cwd, project_dir, [&cfg](const std::string& folder) { return cfg.project_models.Trusts(folder); });
  b->project_instructions = std::move(ins.text);
  b->passed_over = std::move(ins.passed_over);
  b->passed_over.insert(b->passed_over.end(), std::make_move_iterator(skills_passed_over.begin()),
                        std::make_move_iterator(skills_passed_over.end()));
  if (ins.needs_summary) {
    b->instructions_raw = std::move(ins.raw);
    b->instructions_cache_file = std::move(ins.cache_file);
  }

  auto client = StartSessionClient(cwd, options);
  if (client) {
    b->session_client = std::shared_ptr<sessionclient::Client>(std::move(*client));
  } else if (errs::Is(client.error(), kDaemonMissing)) {
    log::Warn(ctx, "agent.session_index.disabled", "reason", "mnemor binary not found alongside agent executable");
  } else {
    // Indexing is an extra: a daemon that cannot be set up must not keep
    // the user from working.
    log::Warn(ctx, "agent.session_index.unavailable", "err", client.error().Text());
  }

  b->shell_name = terminal::ShellName(b->driver.get());
  return b;
}

}  // namespace pelmo::compose
