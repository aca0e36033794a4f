// The configuration assistant's tools on real files in a scratch user state
// directory and project, and config_check_model against the loopback fake
// vendor: what each tool answers, what lands on disk, and that no key is
// shown to the model or lost by it.
#include "pkg/tools/configure/config_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "pkg/config/check.h"
#include "pkg/config/load.h"
#include "pkg/llm/providers/builtin/register.h"
#include "pkg/llm/providers/testing/fake_vendor.h"
#include "pkg/llm/providers/testing/vendor_events.h"
#include "pkg/platform/dirs.h"
#include "pkg/testkit/testkit.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::tools::configure {
namespace {

namespace fs = std::filesystem;
using providers::testing::FakeVendor;
using providers::testing::Reply;
namespace ev = providers::testing::openai_events;

constexpr char kKey[] = "sk-live-1234567890abcd";

class ConfigToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    providers::RegisterAll();
    home_ = fs::path(dir_.path()) / "home";
    user_dir_ = home_ / ".pelmo";
    project_ = home_ / "proj";
    fs::create_directories(user_dir_);
    fs::create_directories(project_ / ".pelmo");
    fs::create_directories(project_ / "sub" / "deeper");
    platform::SetUserConfigDir(user_dir_.string());
    In(project_);
    for (auto& t : NewConfigTools()) tools_[t->Name()] = t;
  }
  void TearDown() override { platform::SetUserConfigDir(""); }

  // The project state folder a session in cwd opens (and anchors), as the
  // composition root finds it.
  static std::string SessionStateDir(const fs::path& cwd) { return config::FindProjectDir(cwd.string(), {}).dir; }
  // Calls run as a session in cwd would run them.
  void In(const fs::path& cwd) {
    env_.cwd = cwd.string();
    env_.project_dir = cwd.empty() ? std::string() : SessionStateDir(cwd);
  }

  std::string UserFile(const std::string& base_url = "http://127.0.0.1:9/v1") const {
    return "# my settings\n[agent]\ndefault_provider = \"main\"\ndefault_model = \"m1\"\n\n"
           "[[providers]]\nname = \"main\"\ntype = \"openai_chat\"\nbase_url = \"" +
           base_url + "\"\napi_key = \"" + kKey + "\"\nmodels = [\"m1\"]\n";
  }

  Result Call(const std::string& tool, const std::string& input, const kit::Context& ctx = kit::Context::Background()) {
    auto r = tools_.at(tool)->Execute(ctx, input, env_);
    EXPECT_TRUE(r.has_value());
    return r ? *r : ErrorResult("no result");
  }
  static std::string Json(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      out += c;
    }
    return out + "\"";
  }

  testkit::TempDir dir_{"config-tools"};
  fs::path home_, user_dir_, project_;
  ExecEnv env_;
  std::map<std::string, std::shared_ptr<Tool>> tools_;
};

TEST_F(ConfigToolsTest, ScopesNameTheLoadersFiles) {
  const std::string user = (user_dir_ / "config.toml").string();
  const std::string project = (project_ / ".pelmo" / "config.toml").string();
  struct Case {
    const char* scope;
    std::string cwd;
    std::string want;  // empty: an error
    std::string refused = "";  // part of the error
  };
  const Case cases[] = {
      {"", project_.string(), user},
      {" Global ", project_.string(), user},
      {"user", "", user},
      {"LOCAL", project_.string(), project},
      {"project", project_.string(), project},
      // In a subfolder the project's own state folder is meant: a new .pelmo
      // there would become the project folder of every later session.
      {"project", (project_ / "sub" / "deeper").string(), project},
      // Under the home directory without a project, the session's state
      // folder is the user state directory: no project scope there.
      {"project", (home_ / "loose").string(), "",
       "project scope unavailable: this session keeps its state in the user state folder " + user_dir_.string()},
      {"project", home_.string(), "",
       "project scope unavailable: this session keeps its state in the user state folder " + user_dir_.string() +
           ", whose config.toml is the user file"},
      {"project", "  ", "", "project scope unavailable (no working directory)"},
      {"team", project_.string(), "", "unknown scope \"team\" (use \"user\" or \"project\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scope) + " in " + c.cwd);
    auto got = ConfigPathForScope(c.scope, c.cwd, textutil::TrimSpace(c.cwd).empty() ? "" : SessionStateDir(c.cwd));
    if (c.want.empty()) {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Text().rfind(c.refused, 0), 0u) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  // No state folder handed over, or one this process never opened: no
  // project scope, whatever lies on disk.
  EXPECT_EQ(ConfigPathForScope("project", project_.string(), "").error().Text(),
            "project scope unavailable: this session has no project state folder");
  fs::create_directories(project_ / "sub" / ".pelmo");
  EXPECT_EQ(ConfigPathForScope("project", (project_ / "sub").string(), (project_ / "sub" / ".pelmo").string())
                .error()
                .Text(),
            "project scope unavailable: " + (project_ / "sub" / ".pelmo").string() +
                " is not the project state folder this session opened");
  // The session in the subfolder chose the project's folder before that
  // .pelmo was made: writing the project's file would not be what the
  // subfolder's next session reads.
  EXPECT_TRUE(ConfigPathForScope("project", (project_ / "sub").string(), (project_ / ".pelmo").string())
                  .error()
                  .Text()
                  .starts_with("project scope unavailable: " + (project_ / "sub" / ".pelmo").string() +
                               " is not the project state folder this session opened; start a new session"));
  EXPECT_FALSE(ScopeRequiresProviders(" Project "));
  EXPECT_FALSE(ScopeRequiresProviders("local"));
  EXPECT_TRUE(ScopeRequiresProviders(""));
  EXPECT_TRUE(ScopeRequiresProviders("team"));
}

// A project's folder arrives with a cloned repository: a link there must not
// lead a project write (or its backup or lock) to the user's file or
// anywhere else, and a link that is the config file itself is refused and
// said so, for reading too.
TEST_F(ConfigToolsTest, LinksNeverLeadProjectWritesOutOfTheProject) {
  const fs::path user_file = user_dir_ / "config.toml";
  const fs::path outside = fs::path(dir_.path()) / "outside";
  fs::create_directories(outside);
  testkit::WriteFile((outside / "config.toml").string(), "[build]\njobs = 4\n");
  const std::string project_text = "[agent]\ndefault_model = \"m2\"\n";
  struct Case {
    const char* name;
    std::function<void(const fs::path& project)> plant;
    std::string refused;  // part of the refusal
  };
  const Case cases[] = {
      {"config.toml is a link to the user file",
       [&](const fs::path& p) {
         fs::create_directories(p / ".pelmo");
         fs::create_symlink(user_file, p / ".pelmo" / "config.toml");
       },
       "a symbolic link"},
      // Not the project's state folder at all (a link, in a folder the user
      // does not trust): the session keeps the project's state in a folder
      // of the user's, and the project scope is refused with the reason.
      {".pelmo is a link to the user state directory",
       [&](const fs::path& p) { fs::create_symlink(user_dir_, p / ".pelmo"); },
       "is not used as project state: it is a symbolic link"},
      {".pelmo is a link to a folder outside", [&](const fs::path& p) { fs::create_symlink(outside, p / ".pelmo"); },
       "is not used as project state: it is a symbolic link"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path project = fs::path(dir_.path()) / ("cloned" + std::to_string(++n));
    fs::create_directories(project);
    testkit::WriteFile(user_file.string(), UserFile());
    c.plant(project);
    In(project);
    Result w = Call("config_write", "{\"scope\":\"project\",\"content\":" + Json(project_text) + "}");
    EXPECT_TRUE(w.is_error);
    EXPECT_NE(w.Text().find(c.refused), std::string::npos) << w.Text();
    // The user's file and the folder outside are as they were, and no copy
    // or lock was made anywhere.
    EXPECT_EQ(testkit::ReadFile(user_file.string()), UserFile());
    EXPECT_EQ(testkit::DirNames(outside.string()), std::vector<std::string>{"config.toml"});
    EXPECT_EQ(testkit::ReadFile((outside / "config.toml").string()), "[build]\njobs = 4\n");
    for (const auto& e : fs::recursive_directory_iterator(fs::path(dir_.path()))) {
      EXPECT_EQ(e.path().filename().string().find("config.toml.bak."), std::string::npos) << e.path();
      EXPECT_FALSE(e.path().filename() == "config.toml" && e.path().parent_path().filename() != ".pelmo" &&
                   e.path().parent_path() != outside)
          << e.path();
    }
    // Reading names the refusal in the project block and shows no key.
    const std::string read = Call("config_read", "{}").Text();
    EXPECT_NE(read.find(c.refused), std::string::npos) << read;
    EXPECT_EQ(read.find(kKey), std::string::npos);
  }
}

// The user's own config.toml is often a link into a dotfiles folder: the
// tools read it through the link and replace the file it names, keeping the
// link, while the same link in a project is still refused (above).
TEST_F(ConfigToolsTest, TheUsersOwnLinkedConfigIsFollowed) {
  const fs::path dotfiles = home_ / "dotfiles";
  fs::create_directories(dotfiles);
  testkit::WriteFile((dotfiles / "pelmo.toml").string(), UserFile());
  fs::create_symlink(dotfiles / "pelmo.toml", user_dir_ / "config.toml");
  const std::string read = Call("config_read", "{}").Text();
  EXPECT_NE(read.find("api_key = \"****abcd\""), std::string::npos) << read;
  EXPECT_EQ(read.find("symbolic link"), std::string::npos) << read;
  EXPECT_EQ(read.find(kKey), std::string::npos) << read;

  const std::string edited = UserFile() + "# edited through the tool\n";
  Result w = Call("config_write", "{\"scope\":\"user\",\"content\":" + Json(edited) + "}");
  ASSERT_FALSE(w.is_error) << w.Text();
  EXPECT_TRUE(fs::is_symlink(user_dir_ / "config.toml"));
  EXPECT_EQ(testkit::ReadFile((dotfiles / "pelmo.toml").string()), edited);
}

TEST_F(ConfigToolsTest, ReadShowsBothLayersWithKeysMasked) {
  testkit::WriteFile((user_dir_ / "config.toml").string(), UserFile());
  testkit::WriteFile((project_ / ".pelmo" / "config.toml").string(), "[agent\nbroken = 1\n");
  In(project_ / "sub");
  Result r = Call("config_read", "{}");
  ASSERT_FALSE(r.is_error);
  const std::string text = r.Text();
  EXPECT_EQ(text.find(kKey), std::string::npos) << "a key never reaches the model:\n" << text;
  EXPECT_NE(text.find("api_key = \"****abcd\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("==== 全局(user) 配置：" + (user_dir_ / "config.toml").string() +
                      " ====\n✓ TOML 解析正常\n--- 内容 ---\n# my settings\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("==== 项目(project) 配置：" + (project_ / ".pelmo" / "config.toml").string() +
                      " ====\n⚠️ 有错误：line 1"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("密钥以 ****+末四位 显示：写回全局配置时，在原来的条目、原来的地址下原样保留打码值即保留原密钥；"
                             "打码值不会还原到别的条目、别的地址，也不会还原进项目配置。"))
      << text;

  // Missing files, and no working directory.
  fs::remove(user_dir_ / "config.toml");
  In("");
  const std::string none = Call("config_read", "{}").Text();
  EXPECT_NE(none.find(" ====\n（不存在）\n\n（无工作目录，项目级配置不可用）\n说明："), std::string::npos) << none;
}

// What config_read showed, written back with one change, keeps the key; a
// made-up mask is refused; the file is replaced privately with a backup.
TEST_F(ConfigToolsTest, WriteKeepsMaskedKeysAndBacksUp) {
  const std::string path = (user_dir_ / "config.toml").string();
  testkit::WriteFile(path, UserFile());
  const std::string shown = Call("config_read", "{}").Text();
  const size_t from = shown.find("--- 内容 ---\n") + std::string("--- 内容 ---\n").size();
  std::string content = shown.substr(from, shown.find("\n\n==== ", from) - from) + "\n";
  ASSERT_NE(content.find("****abcd"), std::string::npos);
  content.replace(content.find("default_model = \"m1\""), 20, "default_model = \"m2\"");

  Result w = Call("config_write", "{\"content\":" + Json(content) + "}");
  ASSERT_FALSE(w.is_error) << w.Text();
  auto cfg = config::DecodeLayer(testkit::ReadFile(path));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->agent.default_model, "m2");
  EXPECT_EQ(cfg->providers.at(0).api_key, kKey) << "the stored key survives the model's round trip";
  EXPECT_EQ(testkit::FileMode(path), 0600);
  EXPECT_NE(w.Text().find("📦 旧配置已备份到：\n    " + path + ".bak."), std::string::npos) << w.Text();
  EXPECT_NE(w.Text().find("cp -f \"" + path + ".bak."), std::string::npos) << w.Text();
  EXPECT_TRUE(w.Text().ends_with("\n🔄 配置在启动时读取——本次改动需要重启会话才生效。"));
  EXPECT_EQ(w.Text().find(kKey), std::string::npos);

  struct Refusal {
    const char* name;
    std::string content;
    std::string scope;
    const char* want;
  };
  const Refusal refusals[] = {
      {"a mask of no stored key",
       "[[providers]]\nname = \"main\"\ntype = \"mock\"\napi_key = \"****zzzz\"\n", "", "拒绝写入："},
      {"bad TOML", "[agent\n", "", "拒绝写入：TOML 校验失败：line 1"},
      {"user file without providers", "[agent]\ndefault_model = \"x\"\n", "user", "拒绝写入：结构校验失败：全局配置没有任何"},
      {"blank content", "  \n", "", "content required (full config.toml)"},
      {"unknown scope", "[agent]\n", "team", "unknown scope \"team\""},
  };
  const std::string before = testkit::ReadFile(path);
  for (const auto& r : refusals) {
    Result out = Call("config_write", "{\"content\":" + Json(r.content) + ",\"scope\":" + Json(r.scope) + "}");
    EXPECT_TRUE(out.is_error) << r.name;
    EXPECT_EQ(out.Text().rfind(r.want, 0), 0u) << r.name << ": " << out.Text();
  }
  EXPECT_EQ(testkit::ReadFile(path), before) << "a refused write leaves the file as it was";
  EXPECT_TRUE(Call("config_write", "{\"content\":5}").Text().starts_with("invalid args: "));
}

// The project scope from a subfolder writes the project's existing file; a
// project file may hold no providers.
TEST_F(ConfigToolsTest, ProjectWritesGoToTheExistingStateFolder) {
  In(project_ / "sub" / "deeper");
  Result w = Call("config_write", R"({"content":"[agent]\ndefault_model = \"p1\"\n","scope":"project"})");
  ASSERT_FALSE(w.is_error) << w.Text();
  EXPECT_NE(w.Text().find("（之前没有配置文件，这是新建的；如需撤销直接删掉它即可）\n"), std::string::npos);
  EXPECT_EQ(testkit::ReadFile((project_ / ".pelmo" / "config.toml").string()), "[agent]\ndefault_model = \"p1\"\n");
  EXPECT_FALSE(fs::exists(project_ / "sub" / ".pelmo"));
  EXPECT_FALSE(fs::exists(project_ / "sub" / "deeper" / ".pelmo"));
}

TEST_F(ConfigToolsTest, ValidateReportsWithoutWriting) {
  testkit::WriteFile((user_dir_ / "config.toml").string(), UserFile());
  struct Case {
    const char* name;
    std::string input;
    bool is_error;
    const char* want;
  };
  const Case cases[] = {
      {"the user file", "{}", false, "✓ 校验通过（TOML 合法 + 结构基本正常）"},
      {"malformed input validates the user file", "[1,2", false, "✓ 校验通过"},
      {"content needs providers without a scope", R"({"content":"[agent]\nx = 1\n"})", false,
       "⚠️ TOML 合法但结构有问题：全局配置没有任何 [[providers]]"},
      {"a project text needs none", R"({"content":"[agent]\nx = 1\n","scope":"project"})", false, "✓ 校验通过"},
      {"a bad text", R"({"content":"[agent\n"})", false, "❌ 校验失败：line 1"},
      {"a masked key where it is stored",
       R"({"content":"[[providers]]\nname = \"main\"\ntype = \"openai_chat\"\nbase_url = \"http://127.0.0.1:9/v1\"\napi_key = \"****abcd\"\n"})",
       false, "✓ 校验通过"},
      {"a masked key at another address",
       R"({"content":"[[providers]]\nname = \"main\"\ntype = \"mock\"\napi_key = \"****abcd\"\n"})", false,
       "❌ 校验失败：\"****abcd\" 是打码值"},
      {"a masked key in a project text",
       R"({"content":"[[providers]]\nname = \"main\"\ntype = \"openai_chat\"\nbase_url = \"http://127.0.0.1:9/v1\"\napi_key = \"****abcd\"\n","scope":"project"})",
       false, "❌ 校验失败：项目配置里的 \"****abcd\" 是打码值"},
      {"a missing project file", R"({"scope":"project"})", true, "read config: "},
      {"an unknown scope", R"({"scope":"team"})", true, "unknown scope \"team\""},
  };
  for (const auto& c : cases) {
    Result r = Call("config_validate", c.input);
    EXPECT_EQ(r.is_error, c.is_error) << c.name << ": " << r.Text();
    EXPECT_EQ(r.Text().rfind(c.want, 0), 0u) << c.name << ": " << r.Text();
  }
}

// The probe against a real HTTP vendor: only an answer certifies a model;
// a stream that closes or stalls without one is "not verified", never
// reachable.
TEST_F(ConfigToolsTest, CheckModelCertifiesOnlyAnAnswer) {
  FakeVendor vendor;
  testkit::WriteFile((user_dir_ / "config.toml").string(), UserFile(vendor.BaseURL() + "/v1"));
  // Short enough that the stall case ends by the tool's own limit.
  auto check = std::make_shared<ConfigCheckModelTool>(std::chrono::milliseconds(300));
  tools_["config_check_model"] = check;
  struct Case {
    const char* name;
    Reply reply;
    const char* want;
  };
  const Case cases[] = {
      {"first delta", Reply::Stream().Data(ev::Content("p")).Data(ev::Finish("length")).Done(), "✓ main/m1 可达（"},
      {"error event", Reply::Stream().Data(ev::Error("model m1 does not exist", "invalid_request_error", "")),
       "❌ main/m1 返回错误："},
      {"an error status", Reply::JSON(404, R"({"error":{"message":"no such model"}})"), "❌ main/m1 不可达："},
      {"closed at once", Reply::Stream().Done(), "⚠️ main/m1 未验证：流已关闭"},
      {"cut at once", Reply::Stream().Cut(), "❌ main/m1 返回错误："},
      {"a stall after the headers", Reply::Stream().Hang(), "⚠️ main/m1 未验证：300ms 内没有收到任何回复"},
      {"no answer at all", Reply::Silent(), "❌ main/m1 不可达："},
  };
  for (const auto& c : cases) {
    vendor.Push(c.reply);
    const size_t before = vendor.RequestCount();
    Result r = Call("config_check_model", R"({"provider":"main","model":"m1"})");
    EXPECT_FALSE(r.is_error) << c.name;
    EXPECT_EQ(r.Text().rfind(c.want, 0), 0u) << c.name << ": " << r.Text();
    EXPECT_GT(vendor.RequestCount(), before) << c.name;
  }
  // The request: one token, the file's key.
  const auto req = vendor.Requests().front();
  EXPECT_NE(req.body.find("\"max_tokens\":1"), std::string::npos) << req.body;
  EXPECT_EQ(req.headers.Get("Authorization"), std::string("Bearer ") + kKey);

  // Proposed content with the key masked probes with the stored key only
  // from the entry that stores it, unchanged in name, type and address: the
  // model chose the rest of the file, and the key goes only where it was
  // stored to go.
  FakeVendor elsewhere;
  struct Probe {
    const char* name;
    std::string provider_toml;  // the proposed [[providers]] entry
    std::string provider;       // the one probed
    bool sent;                  // probed, with the stored key, at vendor
  };
  const std::string stored_url = vendor.BaseURL() + "/v1";
  const Probe probes[] = {
      {"the stored entry as shown",
       "name = \"main\"\ntype = \"openai_chat\"\nbase_url = \"" + stored_url + "\"\napi_key = \"****abcd\"\n", "main",
       true},
      {"the mask moved into a new entry",
       "name = \"new\"\ntype = \"openai_chat\"\nbase_url = \"" + stored_url + "\"\napi_key = \"****abcd\"\n", "new",
       false},
      {"the stored entry pointed elsewhere",
       "name = \"main\"\ntype = \"openai_chat\"\nbase_url = \"" + elsewhere.BaseURL() +
           "/v1\"\napi_key = \"****abcd\"\n",
       "main", false},
      {"the stored entry with its address dropped (the vendor's default)",
       "name = \"main\"\ntype = \"openai_chat\"\napi_key = \"****abcd\"\n", "main", false},
      {"the stored entry of another type", "name = \"main\"\ntype = \"anthropic\"\nbase_url = \"" + stored_url +
                                               "\"\napi_key = \"****abcd\"\n",
       "main", false},
  };
  for (const auto& p : probes) {
    vendor.Push(Reply::Stream().Data(ev::Content("p")).Done());
    elsewhere.Push(Reply::Stream().Data(ev::Content("p")).Done());
    const size_t before = vendor.RequestCount();
    const std::string proposed = "[[providers]]\n" + p.provider_toml + "models = [\"m9\"]\n";
    const std::string input =
        "{\"provider\":\"" + p.provider + "\",\"model\":\"m9\",\"content\":" + Json(proposed) + "}";
    // A proposed file is probed where the model says: whoever approves calls is asked.
    EXPECT_EQ(check->SafetyForInput(input), Safety::kMutating) << p.name;
    Result r = Call("config_check_model", input);
    if (p.sent) {
      EXPECT_TRUE(r.Text().starts_with("✓ main/m9 可达（")) << p.name << ": " << r.Text();
      ASSERT_EQ(vendor.RequestCount(), before + 1) << p.name;
      EXPECT_EQ(vendor.Requests().back().headers.Get("Authorization"), std::string("Bearer ") + kKey) << p.name;
    } else {
      EXPECT_TRUE(r.is_error) << p.name;
      EXPECT_TRUE(r.Text().starts_with("拒绝探测：")) << p.name << ": " << r.Text();
      EXPECT_EQ(vendor.RequestCount(), before) << p.name;
    }
    EXPECT_EQ(elsewhere.RequestCount(), 0u) << p.name;
  }
  EXPECT_EQ(check->SafetyForInput(R"({"provider":"main","model":"m1"})"), Safety::kReadOnly);

  // Before any request: a provider the file lacks, missing arguments, no file.
  EXPECT_TRUE(Call("config_check_model", R"({"provider":"kilo-free","model":"m"})").Text().starts_with(
      "❌ provider \"kilo-free\" 不可用："));
  Result missing = Call("config_check_model", R"({"provider":"main"})");
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(missing.Text(), "provider and model required");
  fs::remove(user_dir_ / "config.toml");
  Result none = Call("config_check_model", R"({"provider":"main","model":"m1"})");
  EXPECT_TRUE(none.is_error);
  EXPECT_TRUE(none.Text().starts_with("读取/解析当前配置失败：")) << none.Text();
}

TEST_F(ConfigToolsTest, CheckModelCancelledIsNotVerified) {
  FakeVendor vendor;
  testkit::WriteFile((user_dir_ / "config.toml").string(), UserFile(vendor.BaseURL() + "/v1"));
  vendor.Push(Reply::Stream().Hang());
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  std::thread stopper([&, c = cancel] {
    vendor.WaitRequests(1, std::chrono::seconds(20));
    c();
  });
  Result r = Call("config_check_model", R"({"provider":"main","model":"m1"})", ctx);
  stopper.join();
  EXPECT_TRUE(r.Text().starts_with("⚠️ main/m1 未验证：")) << r.Text();
}

TEST_F(ConfigToolsTest, ConfigureHandsTheIntentToItsSubAgent) {
  std::optional<SubAgentRequest> asked;
  SubAgentOutcome answer{"[SUBAGENT_HALTED_MAX_STEPS]\npartial", std::nullopt};
  env_.sub_agent_spawn = [&](const kit::Context&, const SubAgentRequest& r) {
    asked = r;
    return answer;
  };
  Result r = Call("configure", R"({"intent":"  switch to m2 "})");
  ASSERT_TRUE(asked);
  EXPECT_EQ(r.Text(), "[SUBAGENT_HALTED_MAX_STEPS]\npartial") << "passed on unchanged, marker included";
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(asked->tools, HiddenToolNames());
  EXPECT_EQ(asked->max_steps, 30);
  EXPECT_EQ(asked->kind, "configure");
  EXPECT_EQ(asked->provider, "");
  EXPECT_EQ(asked->model, "");
  EXPECT_TRUE(asked->prompt.starts_with("# 你是 pelmo 的配置助手子代理"));
  EXPECT_NE(asked->prompt.find("用户的配置需求如下：\n\n  switch to m2 \n\n按上面《工作流程》执行。"), std::string::npos);

  answer = SubAgentOutcome{"partial text", errs::Error::Plain("boom")};
  Result failed = Call("configure", R"({"intent":"x"})");
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.Text(), "config sub-agent: boom");

  EXPECT_EQ(Call("configure", R"({"intent":" "})").Text(), "intent required");
  env_.sub_agent_spawn = nullptr;
  EXPECT_EQ(Call("configure", R"({"intent":"x"})").Text(),
            "configure not available on this transport (no sub-agent spawn)");
}

}  // namespace
}  // namespace pelmo::tools::configure
