#include "pkg/agent/bundle.h"

#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "pkg/bgtask/bgtask.h"
#include "pkg/instructions/instructions.h"
#include "pkg/log/log.h"
#include "pkg/platform/dirs.h"
#include "pkg/platform/system.h"
#include "pkg/pty/manager.h"
#include "pkg/ptytools/pty_tools.h"
#include "pkg/session/session.h"
#include "pkg/sessionclient/client.h"
#include "pkg/sessionclient/launcher.h"
#include "pkg/sessionproto/topic.h"
#include "pkg/terminal/driver.h"
#include "pkg/terminal/select.h"
#include "pkg/tools/builtin/bash_tool.h"
#include "pkg/tools/builtin/file_tools.h"
#include "pkg/tools/builtin/plan_tools.h"
#include "pkg/tools/builtin/powershell_tool.h"
#include "pkg/tools/builtin/python_tool.h"
#include "pkg/tools/builtin/search_tools.h"
#include "pkg/tools/builtin/view_detail.h"

namespace pelmo::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::minutes kBgQuietThreshold{5};
constexpr std::chrono::seconds kBashDefaultTimeout{60};

std::string AbsoluteDir(const std::string& cwd) {
  std::error_code ec;
  const fs::path abs = fs::absolute(cwd.empty() ? std::string(".") : cwd, ec);
  return ec ? cwd : abs.lexically_normal().string();
}

void RegisterBuiltinTools(tools::Registry& reg, const std::shared_ptr<terminal::Driver>& driver,
                          const std::shared_ptr<terminal::BackgroundDriver>& bg_driver,
                          const std::shared_ptr<bgtask::Registry>& bg_tasks) {
  using namespace tools::builtin;
  reg.Register(std::make_shared<ReadFileTool>());
  reg.Register(std::make_shared<WriteFileTool>());
  reg.Register(std::make_shared<EditFileTool>());
  reg.Register(std::make_shared<GlobTool>());
  reg.Register(std::make_shared<GrepTool>());
  // web_fetch arrives with the HTTP fetch tool.
  reg.Register(NewTodoWriteTool());
  reg.Register(std::make_shared<PythonTool>());
  if (auto ps = NewPowerShellTool()) reg.Register(std::move(ps));

  // bash_background_start/query/list/kill/ack arrive with the background
  // shell tools (they need a background-capable driver to start jobs).
  auto bash = std::make_shared<BashTool>(driver, kBashDefaultTimeout);
  if (bg_driver) bash->WithBackgroundPromote(bg_driver, bg_tasks);
  reg.Register(std::move(bash));
  // The terminal tools stay callable but are not offered to the main agent:
  // they are for the terminal sub-agent, whose own registry lists them.
  for (auto& t : ptytools::NewTools()) reg.Register(std::move(t));
  reg.MarkHidden(ptytools::ToolNames());
  // auto arrives with the tessmux driver.
  // recall_user_memory, recall_project_memory, recall_user_section,
  // save_memory and delete_memory arrive with long-term memory.
  reg.Register(std::make_shared<ExitPlanModeTool>());
  reg.Register(NewViewDetailTool());
  // summarize_file arrives with the file summariser.
  // search_sessions and session_view arrive with history search.
  // schedule_wakeup and schedule_cancel arrive with the scheduler.
  // configure and config_read/validate/check_model/write arrive with self-configuration.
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
}

void DefaultBundle::FillOptions(Options& opts) const {
  opts.tool_reg = tools;
  opts.bg_tasks = bg_tasks;
  opts.bg_driver = bg_driver;
  opts.sessions = sessions;
  opts.session_client = session_client;
  opts.pty_sessions = pty_sessions;
  opts.project_instructions = project_instructions;
  opts.shell_name = shell_name;
  opts.instructions_raw = instructions_raw;
  opts.instructions_cache_file = instructions_cache_file;
}

errs::Result<std::unique_ptr<sessionclient::Client>> EnsureSessionClient(const std::string& cwd,
                                                                         const BuildOptions& options) {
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
  sessionclient::Endpoint endpoint;
  {
    auto [ctx, cancel] = kit::WithTimeout(kit::Context(), options.ensure_timeout);
    auto running = sessionclient::EnsureRunning(ctx, spawn);
    cancel();
    if (!running) return errs::Fail(errs::Error::Wrap("ensure mnemor running", running.error()));
    endpoint = *running;
  }
  const std::string dir = AbsoluteDir(cwd);
  auto [ctx, cancel] = kit::WithTimeout(kit::Context(), options.connect_timeout);
  auto client = sessionclient::Connect(ctx, endpoint, sessionproto::TopicID(dir), dir);
  cancel();
  if (!client) return errs::Fail(errs::Error::Wrap("connect mnemor", client.error()));
  return std::move(*client);
}

errs::Result<std::unique_ptr<DefaultBundle>> BuildDefault(const config::Config& cfg, const std::string& cwd,
                                                          const BuildOptions& options) {
  const kit::Context ctx;
  auto b = std::make_unique<DefaultBundle>();
  const std::string project_dir = platform::ProjectConfigDir(AbsoluteDir(cwd));

  b->tools = tools::NewRegistry();
  b->tools->ApplyConfig(cfg.tools);

  b->driver = terminal::SelectDriver(cfg.terminal.prefer_tessmux, cfg.terminal.default_shell, cfg.terminal.bash_path);
  // Only a driver that can start and query jobs serves background work.
  b->bg_driver = std::dynamic_pointer_cast<terminal::BackgroundDriver>(b->driver);

  // The memory file store arrives with long-term memory.

  bgtask::Options bg_opts;
  bg_opts.quiet_threshold = kBgQuietThreshold;
  b->bg_tasks = bgtask::NewRegistry(bg_opts);
  b->bg_tasks->SetPersistPath((fs::path(project_dir) / "bgtasks.json").string());
  if (auto loaded = b->bg_tasks->Load(); !loaded) {
    log::Warn(ctx, "agent.bgtasks.load_failed", "err", loaded.error().Text());
  }

  RegisterBuiltinTools(*b->tools, b->driver, b->bg_driver, b->bg_tasks);
  b->pty_sessions = pty::NewManager();
  // describe_image, image_generate, image_edit and text_to_speech arrive with
  // the media tools; skill_list, skill_view and the skills catalog with
  // skills; explore and task with sub-agents; MCP tool servers, external ACP
  // agents and the browser tools with their clients.

  b->sessions = session::NewFileStore((fs::path(platform::UserConfigDir()) / "projects").string());

  instructions::LoadResult ins = instructions::Load(cwd);
  b->project_instructions = std::move(ins.text);
  if (ins.needs_summary) {
    b->instructions_raw = std::move(ins.raw);
    b->instructions_cache_file = std::move(ins.cache_file);
  }

  auto client = EnsureSessionClient(cwd, options);
  if (client) {
    b->session_client = std::shared_ptr<sessionclient::Client>(std::move(*client));
  } else if (errs::Is(client.error(), kDaemonMissing)) {
    log::Warn(ctx, "agent.session_index.disabled", "reason", "mnemor binary not found alongside agent executable");
  } else {
    // Indexing is an extra: a daemon that is present but cannot be started
    // or reached must not keep the user from working.
    log::Warn(ctx, "agent.session_index.unavailable", "err", client.error().Text());
  }

  b->shell_name = terminal::ShellName(b->driver.get());
  return b;
}

}  // namespace pelmo::agent
