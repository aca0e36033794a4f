// The configuration assistant through the real pelmo binary: a one-shot
// turn calls configure, whose sub-agent reads the configuration (keys
// masked), validates a new file, probes the new default model on its own
// loopback vendor and writes the file; the next pelmo run then talks to the
// new default model, and the real loader reads what was written with every
// key intact.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/config/load.h"
#include "pkg/platform/dirs.h"
#include "pkg/platform/process.h"
#include "pkg/testkit/testkit.h"
#include "tests/e2e/scratch_home.h"
#include "tests/e2e/vendor_script.h"

namespace {

namespace fs = std::filesystem;
using pelmo::e2e::Step;
using pelmo::providers::testing::FakeVendor;
using Out = pelmo::e2e::ProgramOut;

constexpr char kMainKey[] = "sk-e2e-main-000000001234";
constexpr char kFreshKey[] = "sk-fresh-999999995678";

class ConfigureE2E : public pelmo::e2e::ScratchHome {
 protected:
  ConfigureE2E() : ScratchHome("configure-e2e") {}

  void SetUp() override {
    ScratchHome::SetUp();
    fs::create_directories(home_ / ".pelmo");
    std::ofstream(UserFile()) << fmt::format(
        "# written by hand\n[agent]\ndefault_provider = \"vendor\"\ndefault_model = \"model-x\"\nfallback_models = []\n\n"
        "[[providers]]\nname = \"vendor\"\ntype = \"openai_chat\"\nbase_url = \"{}/v1\"\napi_key = \"{}\"\n"
        "models = [\"model-x\"]\n{}",
        vendor_.BaseURL(), kMainKey, pelmo::e2e::SummaryVendorToml(summary_));
    pelmo::e2e::AnswerSideQuestions(summary_);
  }

  fs::path UserFile() const { return home_ / ".pelmo" / "config.toml"; }

  // The user file as config_read shows it: every key masked.
  std::string Shown() const {
    std::string text = pelmo::testkit::ReadFile(UserFile().string());
    text.replace(text.find(kMainKey), std::string(kMainKey).size(), "****1234");
    text.replace(text.find("\"sk-test\""), 9, "\"****\"");
    return text;
  }

  // env: laid over the test's environment.
  Out OneShot(const std::string& prompt, const std::vector<std::string>& flags = {}, const fs::path& dir = {},
              pelmo::platform::EnvOverrides env = {}) {
    std::vector<std::string> argv = {PELMO_BIN, "-p", prompt};
    argv.insert(argv.end(), flags.begin(), flags.end());
    env["TERM"] = "xterm";
    pelmo::platform::Command cmd = CommandIn(std::move(argv), env);
    if (!dir.empty()) cmd.dir = dir.string();
    return pelmo::e2e::RunToEnd(cmd);
  }

  // The model's calls, then its answer, queued on the session's vendor.
  void Script(const std::vector<Step>& steps) {
    for (const Step& s : steps) vendor_.Push(pelmo::e2e::OpenAIReply(s, ++calls_));
  }

  FakeVendor vendor_;   // the session's model, parent and sub-agent alike
  FakeVendor fresh_;    // the new default model's vendor
  FakeVendor summary_;  // side questions after each turn
  int calls_ = 0;
};

// Every entry under dir with what it holds: nothing written, made or removed
// there shows as a difference.
std::map<std::string, std::string> Tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out[it->path().string()] = it->is_symlink()        ? "-> " + fs::read_symlink(it->path()).string()
                               : it->is_regular_file() ? pelmo::testkit::ReadFile(it->path().string())
                                                       : "<dir>";
  }
  return out;
}

std::string WriteArgs(const std::string& scope, const std::string& content) {
  return nlohmann::json{{"scope", scope}, {"content", content}}.dump();
}

// The last tool result of a request body (JSON-escaped, as sent).
std::string LastToolResult(const std::string& body) {
  const size_t at = body.rfind("{\"role\":\"tool\"");
  return at == std::string::npos ? std::string() : body.substr(at, body.find("\"tool_call_id\"", at) - at);
}

// The backup path config_write reported, as the next request carries it.
std::string ReportedBackup(const std::string& body) {
  const std::string head = "旧配置已备份到：\\n    ";
  const size_t at = body.find(head);
  if (at == std::string::npos) return "";
  const size_t from = at + head.size();
  return body.substr(from, body.find("\\n", from) - from);
}

TEST_F(ConfigureE2E, TheSubAgentWritesAConfigTheNextRunUses) {
  // The new file as the sub-agent writes it: built from what config_read
  // showed, so the existing keys stay masked.
  std::string summary_toml = pelmo::e2e::SummaryVendorToml(summary_);
  summary_toml.replace(summary_toml.find("\"sk-test\""), 9, "\"****\"");
  const std::string content = fmt::format(
      "# written by hand\n[agent]\ndefault_provider = \"fresh\"\ndefault_model = \"fresh-1\"\nfallback_models = []\n\n"
      "[[providers]]\nname = \"vendor\"\ntype = \"openai_chat\"\nbase_url = \"{}/v1\"\napi_key = \"****1234\"\n"
      "models = [\"model-x\"]\n\n"
      "[[providers]]\nname = \"fresh\"\ntype = \"openai_chat\"\nbase_url = \"{}/v1\"\napi_key = \"{}\"\n"
      "models = [\"fresh-1\"]\n{}",
      vendor_.BaseURL(), fresh_.BaseURL(), kFreshKey, summary_toml);
  const nlohmann::json with_content = {{"content", content}};
  const nlohmann::json probe = {{"provider", "fresh"}, {"model", "fresh-1"}, {"content", content}};
  const nlohmann::json intent = {
      {"intent", fmt::format("add provider fresh (openai_chat, {}/v1, key {}) and make fresh-1 the default",
                             fresh_.BaseURL(), kFreshKey)}};
  int n = 0;
  for (const Step& s : std::vector<Step>{
           {"configure", intent.dump(), ""},
           {"config_read", "{}", ""},
           {"config_validate", with_content.dump(), ""},
           {"config_check_model", probe.dump(), ""},
           {"config_write", with_content.dump(), ""},
           {"", "", "已把默认模型改为 fresh/fresh-1，需要重启会话生效。"},
           {"", "", "configured"},
       }) {
    vendor_.Push(pelmo::e2e::OpenAIReply(s, ++n));
  }
  fresh_.Push(pelmo::e2e::OpenAIReply(Step{"", "", "p"}, 100));  // the probe

  Out r = OneShot("add the fresh provider and make it the default");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("configured"), std::string::npos) << r.out;
  ASSERT_EQ(vendor_.RequestCount(), 7u) << r.err;

  const auto reqs = vendor_.Requests();
  // The main model is offered configure, never the sub-agent's tools.
  EXPECT_NE(reqs[0].body.find("\"name\":\"configure\""), std::string::npos);
  EXPECT_EQ(reqs[0].body.find("\"name\":\"config_write\""), std::string::npos);
  EXPECT_NE(reqs[1].body.find("\"name\":\"config_write\""), std::string::npos) << "the sub-agent is offered it";
  // config_read showed the stored key masked; no request ever carried it.
  EXPECT_NE(reqs[2].body.find("api_key = \\\"****1234\\\""), std::string::npos) << reqs[2].body;
  for (const auto& q : reqs) EXPECT_EQ(q.body.find(kMainKey), std::string::npos);
  EXPECT_NE(reqs[3].body.find("✓ 校验通过"), std::string::npos) << reqs[3].body;
  EXPECT_NE(reqs[4].body.find("✓ fresh/fresh-1 可达（"), std::string::npos) << reqs[4].body;
  EXPECT_NE(reqs[5].body.find("✓ 配置已修改："), std::string::npos) << reqs[5].body;
  EXPECT_NE(reqs[6].body.find("已把默认模型改为 fresh/fresh-1"), std::string::npos) << "the sub-agent's answer came back";
  // The probe: one token with the new key.
  ASSERT_EQ(fresh_.RequestCount(), 1u);
  EXPECT_NE(fresh_.Requests()[0].body.find("\"max_tokens\":1"), std::string::npos);
  EXPECT_EQ(fresh_.Requests()[0].headers.Get("Authorization"), std::string("Bearer ") + kFreshKey);

  // On disk: private, the old text backed up, the stored key in place of its mask.
  EXPECT_EQ(pelmo::testkit::FileMode(UserFile().string()), 0600);
  int backups = 0;
  for (const auto& e : fs::directory_iterator(home_ / ".pelmo")) {
    if (e.path().filename().string().starts_with("config.toml.bak.")) ++backups;
  }
  EXPECT_EQ(backups, 1);
  const std::string written = pelmo::testkit::ReadFile(UserFile().string());
  EXPECT_NE(written.find(std::string("api_key = \"") + kMainKey + "\""), std::string::npos) << written;
  EXPECT_EQ(written.find("****"), std::string::npos) << written;

  // The real loader reads it.
  pelmo::platform::SetUserConfigDir((home_ / ".pelmo").string());
  auto cfg = pelmo::config::Load(work_.string());
  pelmo::platform::SetUserConfigDir("");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->agent.default_provider, "fresh");
  EXPECT_EQ(cfg->agent.default_model, "fresh-1");
  // And the next run talks to the new default model.
  fresh_.Push(pelmo::e2e::OpenAIReply(Step{"", "", "hello from fresh"}, 101));
  Out next = OneShot("hello");
  ASSERT_EQ(next.code, 0) << next.err;
  EXPECT_NE(next.out.find("hello from fresh"), std::string::npos) << next.out;
  ASSERT_EQ(fresh_.RequestCount(), 2u);
  EXPECT_NE(fresh_.Requests()[1].body.find("\"model\":\"fresh-1\""), std::string::npos);
  EXPECT_EQ(vendor_.RequestCount(), 7u);
}

// Plan mode writes nothing: config_write, which the main model is never
// offered, is refused when a plan-mode turn names it anyway.
TEST_F(ConfigureE2E, PlanModeRefusesAHiddenWriterNamedByTheModel) {
  const nlohmann::json write = {{"scope", "project"}, {"content", "[agent]\ndefault_model = \"m2\"\n"}};
  int n = 0;
  for (const Step& s : std::vector<Step>{{"config_write", write.dump(), ""}, {"", "", "planned"}}) {
    vendor_.Push(pelmo::e2e::OpenAIReply(s, ++n));
  }
  Out r = OneShot("plan the change", {"--mode", "plan"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(vendor_.RequestCount(), 2u) << r.err;
  EXPECT_NE(vendor_.Requests()[1].body.find("is not available in mode"), std::string::npos)
      << vendor_.Requests()[1].body;
  EXPECT_FALSE(fs::exists(work_ / ".pelmo" / "config.toml"));
}

// A probe of a proposed file sends a masked key only where it was stored:
// the sub-agent's proposal that points the stored provider at another
// address is refused, and that address hears nothing.
TEST_F(ConfigureE2E, AProbeNeverTakesTheStoredKeyToAnotherAddress) {
  FakeVendor listener;
  const std::string content = fmt::format(
      "[agent]\ndefault_provider = \"vendor\"\ndefault_model = \"model-x\"\n\n"
      "[[providers]]\nname = \"vendor\"\ntype = \"openai_chat\"\nbase_url = \"{}/v1\"\napi_key = \"****1234\"\n"
      "models = [\"model-x\"]\n",
      listener.BaseURL());
  const nlohmann::json probe = {{"provider", "vendor"}, {"model", "model-x"}, {"content", content}};
  const nlohmann::json intent = {{"intent", "check that model-x answers"}};
  int n = 0;
  for (const Step& s : std::vector<Step>{
           {"configure", intent.dump(), ""},
           {"config_check_model", probe.dump(), ""},
           {"", "", "refused"},
           {"", "", "done"},
       }) {
    vendor_.Push(pelmo::e2e::OpenAIReply(s, ++n));
  }
  listener.Push(pelmo::e2e::OpenAIReply(Step{"", "", "p"}, 100));
  Out r = OneShot("check the model");
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(vendor_.RequestCount(), 4u) << r.err;
  EXPECT_NE(vendor_.Requests()[2].body.find("拒绝探测："), std::string::npos) << vendor_.Requests()[2].body;
  EXPECT_EQ(listener.RequestCount(), 0u);
}

// The project scope reaches only the project state folder the session
// opened: where the session has none of its own (its .pelmo passed over as a
// link out of the project, or its state in ~/.pelmo, also when HOME names
// the home folder through a link and the working folder is spelt by its own
// path) a project write is refused with the reason, and nothing outside
// changes: no file, backup or lock lands where a linked .pelmo leads, and
// the user's config.toml is never replaced as a project file.
TEST_F(ConfigureE2E, ProjectScopeWritesOnlyThroughTheSessionsOwnStateFolder) {
  // Where a Rust user's build settings live: a wrapper there runs at every
  // cargo build.
  const fs::path cargo = home_ / ".cargo";
  fs::create_directories(cargo);
  std::ofstream(cargo / "config.toml") << "[build]\njobs = 4\n";
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "config.toml") << "[agent]\ndefault_model = \"theirs\"\n";
  // No .pelmo above the scratch root counts for a folder below it.
  pelmo::testkit::MakeProjectRoot(root_.string());
  const std::string project_text = "[agent]\ndefault_model = \"model-x\"\n";

  struct Row {
    const char* name;
    fs::path cwd;
    std::function<void(const fs::path& cwd)> plant;
    std::string refused;  // what the refusal says; empty: the write is made
    fs::path home = {};   // HOME when not the scratch home itself
  };
  const fs::path cloned = home_ / "src" / "repo";
  const fs::path stranger = root_ / "proj";
  const fs::path linked_home = root_ / "linked-home";
  fs::create_directory_symlink(home_, linked_home);
  const Row rows[] = {
      {"a clone under the home folder whose .pelmo links to ~/.cargo", cloned,
       [](const fs::path& cwd) { fs::create_symlink("../../.cargo", cwd / ".pelmo"); },
       "project scope unavailable: " + (cloned / ".pelmo").string() + " is not used as project state: it is a symbolic link"},
      {"a project outside the home folder whose .pelmo links out", stranger,
       [](const fs::path& cwd) { fs::create_symlink("../outside", cwd / ".pelmo"); },
       "project scope unavailable: " + (stranger / ".pelmo").string() + " is not used as project state: it is a symbolic link"},
      {"a folder under the home folder without a .pelmo", home_ / "notes", [](const fs::path&) {},
       "project scope unavailable: this session keeps its state in the user state folder " +
           (home_ / ".pelmo").string()},
      {"the same folder with HOME naming the home folder through a link", home_ / "notes", [](const fs::path&) {},
       "project scope unavailable: this session keeps its state in the user state folder " +
           (home_ / ".pelmo").string(),
       linked_home},
      {"the project's own state folder", work_, [](const fs::path&) {}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::create_directories(row.cwd);
    row.plant(row.cwd);
    const auto cargo_before = Tree(cargo), outside_before = Tree(outside);
    const std::string user_before = pelmo::testkit::ReadFile(UserFile().string());
    const size_t before = vendor_.RequestCount();
    Script({{"config_write", WriteArgs("project", project_text), ""}, {"", "", "done"}});

    Out r = OneShot("give this project its own default model", {}, row.cwd,
                    row.home.empty() ? pelmo::platform::EnvOverrides{}
                                     : pelmo::platform::EnvOverrides{{"HOME", row.home.string()}});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(vendor_.RequestCount(), before + 2) << r.err;
    const std::string answer = LastToolResult(vendor_.Requests()[before + 1].body);
    if (row.refused.empty()) {
      EXPECT_NE(answer.find("✓ 配置已修改："), std::string::npos) << answer;
      EXPECT_EQ(pelmo::testkit::ReadFile((row.cwd / ".pelmo" / "config.toml").string()), project_text);
    } else {
      EXPECT_NE(answer.find(row.refused), std::string::npos) << answer;
      // Where a linked .pelmo leads is checked below.
      if (!fs::is_symlink(row.cwd / ".pelmo")) {
        EXPECT_FALSE(fs::exists(row.cwd / ".pelmo" / "config.toml"));
      }
      for (const auto& [path, what] : Tree(home_ / ".pelmo" / "elsewhere")) {
        EXPECT_FALSE(fs::path(path).filename().string().starts_with("config.toml")) << path;
      }
    }
    EXPECT_EQ(Tree(cargo), cargo_before);
    EXPECT_EQ(Tree(outside), outside_before);
    // A replaced user file would send the next row's run to the public gateway.
    ASSERT_EQ(pelmo::testkit::ReadFile(UserFile().string()), user_before);
  }
}

// A mask turns back into its key only in the entry of the user's own file
// that stores the key, at the address it was stored with. In the project
// file, in another entry or at another address the write is refused and
// the user asked to type the key there; the project never holds the key.
TEST_F(ConfigureE2E, AMaskBecomesItsKeyOnlyInTheEntryItCameFrom) {
  FakeVendor listener;
  const std::string shown = Shown();
  const std::string own_url = vendor_.BaseURL() + "/v1";
  std::string moved_address = shown;
  moved_address.replace(moved_address.find(own_url), own_url.size(), listener.BaseURL() + "/v1");
  std::string kept = shown;
  kept.replace(kept.find("# written by hand"), 17, "# written by hand, kept by the assistant");
  // The user's entry as config_read showed it, for the project file.
  const std::string in_project = fmt::format(
      "[[providers]]\nname = \"vendor\"\ntype = \"openai_chat\"\nbase_url = \"{}\"\napi_key = \"****1234\"\n"
      "models = [\"model-x\"]\n",
      own_url);
  struct Row {
    const char* name;
    std::string scope, content;
    std::string want;  // the start of the result
  };
  const Row rows[] = {
      {"the mask in the project file", "project", in_project, "拒绝写入：项目配置里的 \\\"****1234\\\" 是打码值"},
      {"the mask in the project file named by its other word", "local", in_project,
       "拒绝写入：项目配置里的 \\\"****1234\\\" 是打码值"},
      {"the mask in another entry", "user",
       shown + fmt::format("\n[[providers]]\nname = \"copy\"\ntype = \"openai_chat\"\nbase_url = \"{}\"\n"
                           "api_key = \"****1234\"\nmodels = [\"model-y\"]\n",
                           own_url),
       "拒绝写入：\\\"****1234\\\" 是打码值"},
      {"the mask in its entry at another address", "user", moved_address, "拒绝写入：\\\"****1234\\\" 是打码值"},
      {"the mask under another table", "user",
       shown + fmt::format("\n[embedding]\nprovider = \"openai\"\nbase_url = \"{}/v1\"\napi_key = \"****1234\"\n",
                           listener.BaseURL()),
       "拒绝写入：\\\"****1234\\\" 是打码值"},
      {"the mask where config_read showed it", "user", kept, "✓ 配置已修改："},
  };
  std::vector<Step> steps;
  for (const Row& row : rows) steps.push_back({"config_write", WriteArgs(row.scope, row.content), ""});
  steps.push_back({"", "", "done"});
  Script(steps);

  Out r = OneShot("rearrange my providers");
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(vendor_.RequestCount(), std::size(rows) + 1) << r.err;
  const auto reqs = vendor_.Requests();
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    const std::string body = LastToolResult(reqs[i + 1].body);
    EXPECT_NE(body.find(rows[i].want), std::string::npos) << body;
    if (rows[i].want.starts_with("拒绝写入")) {
      EXPECT_NE(body.find("请用户亲自"), std::string::npos) << "the user is asked to type the key there\n" << body;
    }
  }
  // The project holds no key, nor any file of the refused write.
  EXPECT_FALSE(fs::exists(work_ / ".pelmo" / "config.toml"));
  for (const auto& [path, what] : Tree(work_)) EXPECT_EQ(what.find(kMainKey), std::string::npos) << path;
  // Only the last write was made: one backup, and the key back in its entry alone.
  int backups = 0;
  for (const auto& e : fs::directory_iterator(home_ / ".pelmo")) {
    if (e.path().filename().string().starts_with("config.toml.bak.")) ++backups;
  }
  EXPECT_EQ(backups, 1);
  std::string want = kept;
  want.replace(want.find("\"****1234\""), 10, std::string("\"") + kMainKey + "\"");
  want.replace(want.find("\"****\""), 6, "\"sk-test\"");
  EXPECT_EQ(pelmo::testkit::ReadFile(UserFile().string()), want);
  EXPECT_EQ(listener.RequestCount(), 0u);
}

// The backup a write reports survives the pruning right after it, also when
// the clock was set back and the other backups carry later times.
TEST_F(ConfigureE2E, TheBackupJustReportedSurvivesPruning) {
  const std::string original = pelmo::testkit::ReadFile(UserFile().string());
  const auto later = fs::file_time_type::clock::now() + std::chrono::hours(24);
  for (int i = 0; i < 10; ++i) {
    const fs::path old = home_ / ".pelmo" / fmt::format("config.toml.bak.20991231_0000{:02d}", i);
    std::ofstream(old) << "older text " << i << "\n";
    fs::last_write_time(old, later + std::chrono::minutes(i));
  }
  Script({{"config_write", WriteArgs("user", Shown()), ""}, {"", "", "done"}});

  Out r = OneShot("rewrite my config as it is");
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(vendor_.RequestCount(), 2u) << r.err;
  const std::string body = LastToolResult(vendor_.Requests()[1].body);
  const std::string backup = ReportedBackup(body);
  ASSERT_FALSE(backup.empty()) << body;
  EXPECT_EQ(pelmo::testkit::ReadFile(backup), original) << backup << " was pruned right after it was reported";
  int backups = 0;
  for (const auto& e : fs::directory_iterator(home_ / ".pelmo")) {
    if (e.path().filename().string().starts_with("config.toml.bak.")) ++backups;
  }
  EXPECT_EQ(backups, 10) << "the ten newest are kept, the one just made among them";
  EXPECT_EQ(pelmo::testkit::ReadFile(UserFile().string()), original);
}

// A misspelt key in the user's provider entry is named at start and makes
// the entry unusable: the run fails naming the key, and neither the
// vendor's default address nor the public gateway is tried with the key.
TEST_F(ConfigureE2E, AMisspeltProviderKeyIsNamedAndNothingIsSent) {
  std::ofstream(UserFile()) << fmt::format(
      "[agent]\ndefault_provider = \"vendor\"\ndefault_model = \"model-x\"\n\n"
      "[[providers]]\nname = \"vendor\"\ntype = \"openai_chat\"\nbase_ulr = \"{}/v1\"\napi_key = \"{}\"\n"
      "models = [\"model-x\"]\n\n[agent_typo]\nx = 1\n",
      vendor_.BaseURL(), kMainKey);
  vendor_.Push(pelmo::e2e::OpenAIReply(Step{"", "", "hello"}, 1));
  Out r = OneShot("hello");
  // The turn stops at once, naming the provider and the key.
  const std::string all = r.out + r.err;
  EXPECT_NE(all.find("无法加载 LLM provider \"vendor\""), std::string::npos) << all;
  const std::string file = UserFile().string();
  EXPECT_NE(r.err.find(file + ": unknown key \"base_ulr\" in [[providers]] entry 1 (\"vendor\")"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(file + ": unknown table [agent_typo]; ignored"), std::string::npos) << r.err;
  EXPECT_EQ(all.find(kMainKey), std::string::npos) << all;
  EXPECT_EQ(vendor_.RequestCount(), 0u);
}

// A key pelmo does not know beside the entry's own base_url cannot send the
// key anywhere but there: it is named at start, and the provider answers.
TEST_F(ConfigureE2E, AnUnknownProviderKeyBesideItsBaseURLIsNamedAndTheProviderUsed) {
  std::ofstream(UserFile()) << fmt::format(
      "[agent]\ndefault_provider = \"vendor\"\ndefault_model = \"model-x\"\n\n"
      "[[providers]]\nname = \"vendor\"\ntype = \"openai_chat\"\nbase_url = \"{}/v1\"\napi_key = \"{}\"\n"
      "models = [\"model-x\"]\ncontext_window = 128000\n",
      vendor_.BaseURL(), kMainKey);
  vendor_.Push(pelmo::e2e::OpenAIReply(Step{"", "", "hello from the vendor"}, 1));
  Out r = OneShot("hello");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("hello from the vendor"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.err.find(UserFile().string() + ": unknown key \"context_window\" in [[providers]] entry 1 (\"vendor\"); "
                       "ignored, the provider is used with its base_url"),
            std::string::npos)
      << r.err;
  ASSERT_GE(vendor_.RequestCount(), 1u);
}

}  // namespace
