#include "pkg/tools/configure/config_tools.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "pelmo_tools_configure_resources.h"
#include "pkg/config/check.h"
#include "pkg/config/load.h"
#include "pkg/config/edit.h"
#include "pkg/config/secret_places.h"
#include "pkg/config/secrets.h"
#include "pkg/llm/registry.h"
#include "pkg/platform/dirs.h"
#include "pkg/platform/env.h"
#include "pkg/platform/owner.h"
#include "pkg/platform/state_dir.h"
#include "pkg/textutil/ascii.h"
#include "pkg/textutil/duration.h"
#include "pkg/textutil/quote.h"
#include "pkg/textutil/utf8.h"
#include "pkg/tools/args.h"
#include "pkg/tools/builtin/resources.h"

namespace pelmo::tools::configure {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kConfigureSteps = 30;
constexpr int64_t kReadColdStub = 32768;

bool Blank(std::string_view s) { return textutil::TrimSpace(s).empty(); }
std::string Word(std::string_view scope) { return textutil::ToLowerASCII(textutil::TrimSpace(scope)); }

std::string Description(std::string_view tool) {
  return builtin::ToolDescription(configure_res::Resource, tool);
}
std::string Schema(std::string_view tool) { return builtin::ToolInputSchema(configure_res::Resource, tool); }

// The user's own config.toml may be a link into their dotfiles and is
// followed; a project's file never is (a cloned folder can arrive with one
// naming the user's file).
config::ConfigLinks LinksFor(const std::string& path) {
  return path == UserConfigPath() ? config::ConfigLinks::kFollow : config::ConfigLinks::kRefuse;
}

errs::Result<std::optional<std::string>> ReadLayer(const std::string& path) {
  return config::ReadConfigLayer(path, LinksFor(path));
}

// The current text of a file: nullopt when it is missing, unreadable or a
// link the layer may not have.
std::optional<std::string> ReadIfPresent(const std::string& path) {
  auto read = ReadLayer(path);
  if (!read || !read->has_value()) return std::nullopt;
  return std::move(**read);
}

// The masks of the keys in both layers as they are now: what config_read
// showed, and what a mask in the model's content stands for.
config::SecretMasks CurrentMasks(const tools::ExecEnv& env) {
  std::vector<std::string> texts;
  if (auto user = ReadIfPresent(UserConfigPath())) texts.push_back(std::move(*user));
  if (auto project = ProjectConfigPath(env.cwd, env.project_dir)) {
    if (auto text = ReadIfPresent(*project)) texts.push_back(std::move(*text));
  }
  std::vector<std::string_view> views(texts.begin(), texts.end());
  return config::SecretMasks::Of(views);
}

bool ProjectScope(std::string_view scope) {
  const std::string w = Word(scope);
  return w == "project" || w == "local";
}

// content for the file of scope (path), with each mask the model kept turned
// back into its key where the key is stored: the model never needs a key,
// and writing back what it read never destroys one; but a mask moved
// elsewhere, or into the project file, never becomes the key
// (config::UnmaskInPlace).
errs::Result<std::string> Unmasked(const tools::ExecEnv& env, std::string_view content, std::string_view scope,
                                   const std::string& path) {
  const std::string users = ReadIfPresent(UserConfigPath()).value_or("");
  return config::UnmaskInPlace(CurrentMasks(env), content,
                               ProjectScope(scope) ? config::ConfigLayer::kProject : config::ConfigLayer::kUser, users,
                               path);
}

// The provider entries of both layer files as they are written, keys and
// addresses unmerged: where each stored key was stored.
std::vector<config::ProviderConfig> StoredProviders(const tools::ExecEnv& env) {
  std::vector<std::string> paths = {UserConfigPath()};
  if (auto project = ProjectConfigPath(env.cwd, env.project_dir)) paths.push_back(std::move(*project));
  std::vector<config::ProviderConfig> out;
  for (const std::string& path : paths) {
    auto text = ReadIfPresent(path);
    if (!text) continue;
    auto layer = config::DecodeLayer(*text);
    if (!layer) continue;
    for (auto& p : layer->providers) {
      if (!p.api_key.empty()) out.push_back(std::move(p));
    }
  }
  return out;
}

// Whether a stored entry holds secret under the name, type and address that
// proposed gives: the key would go where it was stored to go. The type
// counts too, since an empty base_url means the type's own vendor.
bool StoredWith(const std::vector<config::ProviderConfig>& stored, const std::string& secret,
                const config::ProviderConfig& proposed) {
  return std::any_of(stored.begin(), stored.end(), [&](const config::ProviderConfig& s) {
    return s.api_key == secret && s.name == proposed.name && s.base_url == proposed.base_url &&
           textutil::ToLowerASCII(s.type) == textutil::ToLowerASCII(proposed.type);
  });
}

// ---- configure ----

class ConfigureTool : public Tool, public HasSafety {
 public:
  std::string Description() const override { return configure::Description("configure"); }
  std::string InputSchema() const override { return Schema("configure"); }
  std::vector<std::string> Modes() const override { return {kModePrimary}; }
  std::string Name() const override { return "configure"; }
  Safety GetSafety() const override { return Safety::kMutating; }

  errs::Result<Result> Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) override {
    std::string intent;
    ArgDecoder args(input);
    args.Field("intent", &intent);
    if (!args.ok()) return args.InvalidArgs();
    if (Blank(intent)) return ErrorResult("intent required");
    if (!env.sub_agent_spawn) return ErrorResult("configure not available on this transport (no sub-agent spawn)");
    SubAgentRequest req;
    req.prompt = ConfigurePrompt(intent);
    req.label = "configure";
    req.tools = HiddenToolNames();
    req.max_steps = kConfigureSteps;
    req.kind = "configure";
    SubAgentOutcome out = env.sub_agent_spawn(ctx, req);
    if (out.err) return ErrorResult("config sub-agent: " + out.err->Text());
    return TextResult(std::move(out.text));
  }
};

// ---- config_read ----

class ConfigReadTool : public Tool, public HasSafety {
 public:
  std::string Description() const override { return configure::Description("config_read"); }
  std::string InputSchema() const override { return Schema("config_read"); }
  std::vector<std::string> Modes() const override { return {}; }
  std::string Name() const override { return "config_read"; }
  Safety GetSafety() const override { return Safety::kReadOnly; }
  ToolFacts Facts() const override { return {.kind = ToolKind::kRead, .cold_stub_threshold = kReadColdStub}; }

  errs::Result<Result> Execute(const kit::Context&, std::string_view, ExecEnv& env) override {
    struct Layer {
      const char* label;
      std::string path;
      std::optional<std::string> text;
      std::string read_error;
      bool missing = false;
    };
    std::vector<Layer> layers;
    layers.push_back({"全局(user)", UserConfigPath(), std::nullopt, "", false});
    const bool with_project = !Blank(env.cwd);
    std::string project_problem;
    if (with_project) {
      auto p = ProjectConfigPath(env.cwd, env.project_dir);
      if (p) {
        layers.push_back({"项目(project)", *p, std::nullopt, "", false});
      } else {
        project_problem = p.error().Text();
      }
    }
    std::vector<std::string_view> texts;
    for (Layer& l : layers) {
      auto read = ReadLayer(l.path);
      if (!read) {
        l.read_error = read.error().Text();
      } else if (!read->has_value()) {
        l.missing = true;
      } else {
        l.text = std::move(**read);
      }
    }
    for (const Layer& l : layers) {
      if (l.text) texts.push_back(*l.text);
    }
    const config::SecretMasks masks = config::SecretMasks::Of(texts);

    std::string out;
    for (const Layer& l : layers) {
      out += fmt::format("==== {} 配置：{} ====\n", l.label, l.path);
      if (l.missing) {
        out += "（不存在）\n\n";
      } else if (!l.text) {
        out += fmt::format("读取失败：{}\n\n", l.read_error);
      } else {
        const std::string problem = config::TOMLProblem(*l.text);
        out += problem.empty() ? std::string("✓ TOML 解析正常\n") : fmt::format("⚠️ 有错误：{}\n", masks.Mask(problem));
        out += "--- 内容 ---\n";
        out += masks.Mask(*l.text);
        out += "\n\n";
      }
    }
    if (!with_project) out += "（无工作目录，项目级配置不可用）\n";
    if (!project_problem.empty()) out += fmt::format("==== 项目(project) 配置 ====\n不可用：{}\n\n", project_problem);
    out +=
        "说明：项目级配置会覆盖全局。providers/api_key 通常放全局；项目专属的 MCP / 模型覆盖放项目级。"
        "写入时用 scope 参数指定改哪层。密钥以 ****+末四位 显示：写回全局配置时，在原来的条目、原来的地址下原样保留打码值"
        "即保留原密钥；打码值不会还原到别的条目、别的地址，也不会还原进项目配置。";
    return TextResult(std::move(out));
  }
};

// ---- config_validate ----

class ConfigValidateTool : public Tool, public HasSafety {
 public:
  std::string Description() const override { return configure::Description("config_validate"); }
  std::string InputSchema() const override { return Schema("config_validate"); }
  std::vector<std::string> Modes() const override { return {}; }
  std::string Name() const override { return "config_validate"; }
  Safety GetSafety() const override { return Safety::kReadOnly; }

  errs::Result<Result> Execute(const kit::Context&, std::string_view input, ExecEnv& env) override {
    std::string content, scope;
    // A malformed input is not reported: what was decoded is used (as a rule
    // nothing, which validates the user file).
    ArgDecoder args(input);
    args.Field("content", &content).Field("scope", &scope);
    std::string text;
    if (!Blank(content)) {
      // Checked for the file it would be written to, masks included.
      auto path = ConfigPathForScope(scope, env.cwd, env.project_dir);
      auto unmasked = Unmasked(env, content, scope, path ? *path : std::string("项目的 .pelmo/config.toml"));
      if (!unmasked) return TextResult("❌ 校验失败：" + unmasked.error().Text());
      text = std::move(*unmasked);
    } else {
      auto path = ConfigPathForScope(scope, env.cwd, env.project_dir);
      if (!path) return ErrorResult(path.error().Text());
      auto read = ReadLayer(*path);
      if (!read) return ErrorResult("read config: " + read.error().Text());
      if (!read->has_value()) return ErrorResult(fmt::format("read config: open {}: no such file or directory", *path));
      text = std::move(**read);
    }
    if (auto problem = config::TOMLProblem(text); !problem.empty()) return TextResult("❌ 校验失败：" + problem);
    if (auto problem = config::StructureProblem(text, ScopeRequiresProviders(scope)); !problem.empty()) {
      return TextResult("⚠️ TOML 合法但结构有问题：" + problem);
    }
    return TextResult("✓ 校验通过（TOML 合法 + 结构基本正常）");
  }
};

// ---- config_write ----

class ConfigWriteTool : public Tool, public HasSafety {
 public:
  std::string Description() const override { return configure::Description("config_write"); }
  std::string InputSchema() const override { return Schema("config_write"); }
  std::vector<std::string> Modes() const override { return {}; }
  std::string Name() const override { return "config_write"; }
  Safety GetSafety() const override { return Safety::kMutating; }
  ToolFacts Facts() const override { return {.kind = ToolKind::kEdit}; }

  errs::Result<Result> Execute(const kit::Context&, std::string_view input, ExecEnv& env) override {
    std::string content, scope;
    ArgDecoder args(input);
    args.Field("content", &content).Field("scope", &scope);
    if (!args.ok()) return args.InvalidArgs();
    if (Blank(content)) return ErrorResult("content required (full config.toml)");
    auto path = ConfigPathForScope(scope, env.cwd, env.project_dir);
    if (!path) return ErrorResult(path.error().Text());
    auto unmasked = Unmasked(env, content, scope, *path);
    if (!unmasked) return ErrorResult("拒绝写入：" + unmasked.error().Text());
    const std::string& text = *unmasked;
    if (auto problem = config::TOMLProblem(text); !problem.empty()) {
      return ErrorResult("拒绝写入：TOML 校验失败：" + problem);
    }
    if (auto problem = config::StructureProblem(text, ScopeRequiresProviders(scope)); !problem.empty()) {
      return ErrorResult("拒绝写入：结构校验失败：" + problem);
    }
    auto written = config::WriteConfigFile(*path, text, LinksFor(*path));
    if (!written) return ErrorResult(written.error().Text());

    std::string out = fmt::format("✓ 配置已修改：{}（{} 字节）\n", *path, written->bytes);
    if (!written->backup.empty()) {
      const std::string& bak = written->backup;
      out += fmt::format("📦 旧配置已备份到：\n    {}\n", bak);
      out += "\n⚠️ 如果改完出问题（agent 起不来 / 行为异常），恢复方法：\n";
      out += fmt::format("    把上面那个备份文件复制回 {} 覆盖即可。\n", *path);
      out += fmt::format("    bash:        cp -f \"{}\" \"{}\"\n", bak, *path);
      out += "    （自动保留最近 10 个备份，放心改）\n";
    } else {
      out += "（之前没有配置文件，这是新建的；如需撤销直接删掉它即可）\n";
    }
    out += "\n🔄 配置在启动时读取——本次改动需要重启会话才生效。";
    return TextResult(std::move(out));
  }
};

std::string ProbeLabel(std::string_view provider, std::string_view model) {
  return fmt::format("{}/{}", provider, model);
}

}  // namespace

// ---- config_check_model ----

std::string ConfigCheckModelTool::Description() const { return configure::Description("config_check_model"); }
std::string ConfigCheckModelTool::InputSchema() const { return Schema("config_check_model"); }

Safety ConfigCheckModelTool::SafetyForInput(std::string_view input) const {
  // A proposed file sends a request, with a key, to an address the model
  // wrote: whoever approves calls is asked about that one.
  std::string content;
  ArgDecoder args(input);
  args.Field("content", &content);
  return Blank(content) ? Safety::kReadOnly : Safety::kMutating;
}

errs::Result<Result> ConfigCheckModelTool::Execute(const kit::Context& ctx, std::string_view input, ExecEnv& env) {
  std::string provider, model, content;
  ArgDecoder args(input);
  args.Field("provider", &provider).Field("model", &model).Field("content", &content);
  if (!args.ok()) return args.InvalidArgs();
  if (provider.empty() || model.empty()) return ErrorResult("provider and model required");

  config::Config cfg;
  if (!Blank(content)) {
    // A proposed file holds the keys as config_read showed them. A mask
    // stands for a stored key only in the provider entry that stores it: the
    // model chose the rest of the file, and a stored key is only ever sent
    // to the address it was stored with.
    auto decoded = config::DecodeLayer(content);
    if (!decoded) return ErrorResult("提供的 content 解析失败：" + decoded.error().Text());
    cfg = std::move(*decoded);
    const config::SecretMasks masks = CurrentMasks(env);
    const std::vector<config::ProviderConfig> stored = StoredProviders(env);
    for (config::ProviderConfig& p : cfg.providers) {
      if (!config::LooksMasked(p.api_key)) continue;
      const std::optional<std::string> secret = masks.SecretOf(p.api_key);
      if (!secret) {
        return ErrorResult(fmt::format("提供的 content 解析失败：{} 是打码值，但不代表当前配置文件里的任何密钥；"
                                       "请写出密钥本身，或按 config_read 显示的原样保留打码值",
                                       textutil::Quote(p.api_key)));
      }
      if (StoredWith(stored, *secret, p)) {
        p.api_key = *secret;
      } else if (p.name == provider) {
        return ErrorResult(fmt::format(
            "拒绝探测：provider {} 的 api_key 是打码值 {}，它代表的密钥只会发往存着它的那个 [[providers]] 条目"
            "（同名、同 type、同 base_url）；要用别的地址或类型探测，请在 content 里写出密钥本身",
            textutil::Quote(p.name), textutil::Quote(p.api_key)));
      }
      // Any other entry keeps the mask as its key: it is built, never called.
    }
  } else {
    const std::string path = UserConfigPath();
    auto read = ReadLayer(path);
    if (!read) return ErrorResult("读取/解析当前配置失败：" + read.error().Text());
    if (!read->has_value()) {
      return ErrorResult(fmt::format("读取/解析当前配置失败：open {}: no such file or directory", path));
    }
    auto decoded = config::DecodeLayer(**read);
    if (!decoded) return ErrorResult("读取/解析当前配置失败：" + decoded.error().Text());
    cfg = std::move(*decoded);
  }

  const llm::Registry reg = llm::NewRegistry(cfg.providers, provider);
  // Every provider of the file must build, not only the one probed: the next
  // session builds them all.
  if (auto failures = reg.Failures(); !failures.empty()) {
    return ErrorResult("构建 provider 失败：" + failures.front().error.Text());
  }
  const std::string label = ProbeLabel(provider, model);
  auto client = reg.Get(provider);
  if (!client) {
    return TextResult(fmt::format("❌ provider {} 不可用：{}", textutil::Quote(provider), client.error().Text()));
  }

  llm::ChatRequest req;
  req.provider = provider;
  req.model = model;
  llm::Message ping;
  ping.role = llm::kRoleUser;
  ping.content.push_back(llm::ContentBlock::OfText("ping"));
  req.messages.push_back(std::move(ping));
  req.max_tokens = 1;
  req.stream = true;
  req.call_kind = llm::kCallProbe;

  auto [probe_ctx, cancel] = kit::WithTimeout(ctx, limit_);
  const auto started = kit::Clock::now();
  auto not_verified = [&]() {
    if (ctx.Done()) return TextResult(fmt::format("⚠️ {} 未验证：检查被取消，没有得到任何回复", label));
    if (probe_ctx.Done()) {
      return TextResult(fmt::format(
          "⚠️ {} 未验证：{} 内没有收到任何回复（端点可能挂起）——不能确认这个模型可用，不要把它设为默认模型",
          label, textutil::FormatDuration(limit_)));
    }
    return TextResult(fmt::format(
        "⚠️ {} 未验证：流已关闭，但没有收到任何文本、用量或结束事件——不能确认这个模型可用，不要把它设为默认模型",
        label));
  };
  auto stream = (*client)->ChatStream(probe_ctx, req);
  if (!stream) {
    // The caller gave up: nothing was learnt about the model either way.
    if (ctx.Done()) {
      cancel();
      return not_verified();
    }
    Result r = probe_ctx.Done()
                   ? TextResult(fmt::format("❌ {} 不可达：{}（{} 内没有响应）", label, stream.error().Text(),
                                            textutil::FormatDuration(limit_)))
                   : TextResult(fmt::format("❌ {} 不可达：{}", label, stream.error().Text()));
    cancel();
    return r;
  }
  for (;;) {
    auto got = stream->Recv(probe_ctx);
    if (got.status != kit::RecvStatus::kValue) {
      Result r = not_verified();
      cancel();
      return r;
    }
    const llm::StreamEvent& ev = *got.value;
    switch (ev.type) {
      case llm::StreamEventType::kError: {
        Result r = ev.err ? TextResult(fmt::format("❌ {} 返回错误：{}", label, ev.err->Text()))
                          : TextResult(fmt::format("❌ {} 返回未知错误", label));
        cancel();
        return r;
      }
      case llm::StreamEventType::kTextDelta:
      case llm::StreamEventType::kUsage:
      case llm::StreamEventType::kFinish: {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(kit::Clock::now() - started).count();
        cancel();
        return TextResult(fmt::format("✓ {} 可达（{}ms）", label, ms));
      }
      default:
        break;
    }
  }
}

// ---- the rest ----

std::vector<std::shared_ptr<Tool>> NewConfigTools() {
  return {std::make_shared<ConfigureTool>(), std::make_shared<ConfigReadTool>(),
          std::make_shared<ConfigValidateTool>(), std::make_shared<ConfigCheckModelTool>(),
          std::make_shared<ConfigWriteTool>()};
}

const std::vector<std::string>& HiddenToolNames() {
  static const std::vector<std::string> kNames = {"config_read", "config_validate", "config_check_model",
                                                  "config_write"};
  return kNames;
}

std::string UserConfigPath() { return (fs::path(platform::UserConfigDir()) / "config.toml").string(); }

namespace {

fs::path Normal(std::string_view path) { return platform::AbsolutePath(path); }

// Whether dir is at or lexically beneath folder.
bool AtOrBeneath(const fs::path& dir, const fs::path& folder) { return platform::PathBeneath(folder.string(), dir.string()); }


// A ".pelmo" between the working directory and the session's state folder
// that the search for that folder passed over (a link in a folder the user
// does not trust, another account's, open to others), with why; nullopt
// when there is none. Only levels below the folder holding the state folder
// count: one the search reached first and did not take.
std::optional<std::string> PassedOver(const fs::path& wd, const fs::path& holder) {
  for (fs::path level = wd;; level = level.parent_path()) {
    if (level == holder) return std::nullopt;
    const fs::path candidate = level / ".pelmo";
    platform::FileInfo info;
    if (platform::RealEnv().Stat(candidate.string(), info, /*follow_links=*/false) == 0) {
      if (info.type == platform::FileInfo::Type::kSymlink) {
        return fmt::format("{} is not used as project state: it is a symbolic link, taken only in a folder under "
                           "[projects] trusted in your own config.toml",
                           candidate.string());
      }
      if (info.type == platform::FileInfo::Type::kDirectory) {
        if (const errs::Status own = platform::CheckOwnedByUs(info); !own) {
          return fmt::format("{} is not used as project state: {}", candidate.string(), own.error().Text());
        }
        // The user's own, and still not taken: made after the session
        // chose its folder (or not openable then).
        return fmt::format("{} is not the project state folder this session opened; start a new session to use it",
                           candidate.string());
      }
    }
    if (!level.has_relative_path()) return std::nullopt;  // the top
  }
}

}  // namespace

errs::Result<std::string> ProjectConfigPath(std::string_view cwd, std::string_view project_dir) {
  if (Blank(cwd)) return errs::Fail("project scope unavailable (no working directory)");
  if (Blank(project_dir)) return errs::Fail("project scope unavailable: this session has no project state folder");
  const fs::path wd = Normal(cwd);
  const fs::path dir = Normal(project_dir);
  const fs::path holder = dir.parent_path();
  const fs::path user_dir = Normal(platform::UserConfigDir());
  const bool users_own = platform::IsUserStateDir(dir.string());
  // Where the user's configuration keeps the state of a project whose own
  // .pelmo was passed over (config::FindProjectDir).
  const bool kept_for_project = AtOrBeneath(dir, user_dir / config::kElsewhereDir);
  const bool of_this_folder = AtOrBeneath(wd, holder);
  // The project's own .pelmo was passed over: the session keeps the state
  // elsewhere, and nothing of the user's is written where the project's
  // .pelmo leads.
  if (of_this_folder || kept_for_project) {
    if (auto why = PassedOver(wd, of_this_folder ? holder : wd.parent_path())) {
      return errs::Fail(errs::Errorf(
          "project scope unavailable: {}; this session keeps the project's state in {}, so no project file is read "
          "or written for it",
          *why, dir.string()));
    }
  }
  // A folder with no .pelmo of its own under the home folder finds the
  // user's: its config.toml is the user file.
  if (users_own && wd == holder) {
    return errs::Fail(errs::Errorf(
        "project scope unavailable: this session keeps its state in the user state folder {}, whose config.toml is "
        "the user file; the home folder has no project state folder apart from it",
        dir.string()));
  }
  if (users_own) {
    return errs::Fail(errs::Errorf(
        "project scope unavailable: this session keeps its state in the user state folder {} ({} has no .pelmo of "
        "its own), whose config.toml is the user file; to give this folder settings of its own, make a .pelmo "
        "folder in it and start a new session there",
        dir.string(), wd.string()));
  }
  if (kept_for_project) {
    return errs::Fail(errs::Errorf(
        "project scope unavailable: this session keeps the project's state in {}, a folder of the user's own, not "
        "in the project",
        dir.string()));
  }
  if (!of_this_folder) {
    return errs::Fail(errs::Errorf("project scope unavailable: {} is not the project state folder of {}", dir.string(),
                                   wd.string()));
  }
  // Only through the folder the session opened: every step beneath it goes
  // through its descriptor, no link followed (platform/state_dir.h).
  if (!platform::BeneathStateDir(dir.string())) {
    return errs::Fail(errs::Errorf(
        "project scope unavailable: {} is not the project state folder this session opened", dir.string()));
  }
  return (dir / "config.toml").string();
}

errs::Result<std::string> ConfigPathForScope(std::string_view scope, std::string_view cwd, std::string_view project_dir) {
  const std::string w = Word(scope);
  if (w.empty() || w == "user" || w == "global") return UserConfigPath();
  if (w == "project" || w == "local") return ProjectConfigPath(cwd, project_dir);
  return errs::Fail(
      errs::Errorf("unknown scope {} (use \"user\" or \"project\")", textutil::Quote(scope)));
}

bool ScopeRequiresProviders(std::string_view scope) {
  const std::string w = Word(scope);
  return w != "project" && w != "local";
}

std::string ConfigurePrompt(std::string_view intent) {
  std::string out(configure_res::Resource("prompts/configure.md"));
  out += intent;
  out +=
      "\n\n按上面《工作流程》执行。完成后用一段中文总结你做了什么、改了哪些字段、"
      "是否需要重启生效；如果只是检查/回答问题就直接回答。";
  return out;
}

}  // namespace pelmo::tools::configure
