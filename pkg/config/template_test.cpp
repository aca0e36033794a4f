/*
 * Checks the first-start template three ways: as plain text, as parsed TOML, and as a
 * configuration read through Load. It then checks how EnsureUserConfigFile puts that text on disk.
 * The template tests take the text straight from DefaultUserConfigTOML, and the file tests compare
 * what was written with that same function's result, so the wording is pinned only in the first
 * group. Failures are produced in two ways: with real file kinds and permissions, and with a
 * FaultEnv passed in place of the default environment.
 */
#include "pkg/config/template.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "pkg/config/config_testutil.h"
#include "pkg/config/load.h"
#include "pkg/platform/fault_env.h"

namespace pelmo::config {
namespace {

using testing::ConfigDirs;
using testing::ReadFile;
using testing::WriteFile;
namespace fs = std::filesystem;

// Every commented example line ("# key = value", "# [table]") turned into a
// live line; prose comments stay comments. A user who uncomments any example
// must get a file that loads.
std::string UncommentExamples(const std::string& text) {
  std::istringstream in(text);
  std::string out, line;
  while (std::getline(in, line)) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test. A
    // "# " later in a line, after a live value for instance, doesn't count.
    if (line.rfind("# ", 0) == 0) {
      std::string rest = line.substr(2);
      size_t key_end = 0;
      // The cast matters because the template holds UTF-8 text: isalnum on a negative char is
      // undefined.
      while (key_end < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[key_end])) ||
                                       rest[key_end] == '_')) {
        ++key_end;
      }
      // One bracket is enough to look for, since "[[providers]]" begins with it too.
      bool is_table = !rest.empty() && rest[0] == '[';
      // "manifest_url = ..." gives key_end 12 with " = " right after it, so the line goes live.
      // "The address" stops at 3, where " ad" follows, and stays prose. key_end never passes
      // rest.size(), so compare can't throw.
      bool is_key = key_end > 0 && rest.compare(key_end, 3, " = ") == 0;
      if (is_table || is_key) line = rest;
    }
    // getline drops the newline, so it is put back on each line, changed or not.
    out += line;
    out += '\n';
  }
  return out;
}

// Unsigned, to compare with the octal literals below; a failed stat gives
// all bits set and so fails every comparison.
mode_t Mode(const fs::path& p) { return static_cast<mode_t>(testkit::FileMode(p)); }

TEST(DefaultTemplateTest, IsValidTomlWithTheGatewayLive) {
  const std::string text = DefaultUserConfigTOML();
  EXPECT_EQ(text.find("{{"), std::string::npos) << "a placeholder was left unfilled";
  toml::table root;
  ASSERT_NO_THROW(root = toml::parse(text));
  // An absent key gives the value_or fallback (empty, 0 or false), which differs from the literals
  // expected here, so a missing setting fails just as a wrong one does.
  EXPECT_EQ(root["agent"]["default_provider"].value_or(std::string()), "kilo-free");
  EXPECT_EQ(root["agent"]["default_model"].value_or(std::string()), "kilo-auto/free");
  EXPECT_EQ(root["agent"]["default_mode"].value_or(std::string()), "primary");
  EXPECT_EQ(root["agent"]["default_effort"].value_or(std::string()), "medium");
  // The gateway as a fallback is shown, not live: a user who adds a provider
  // of their own must name the gateway to have it tried after theirs.
  EXPECT_FALSE(root["agent"]["fallback_models"]);
  // The newlines on both sides pin a whole line, so a longer line containing this text doesn't
  // count. The quotes come from TomlString, the brackets from the template.
  EXPECT_NE(text.find("\n# fallback_models = [\"kilo-free/kilo-auto/free\"]\n"), std::string::npos);
  EXPECT_EQ(root["providers"][0]["api_key"].value_or(std::string()), "quietfern");
  EXPECT_EQ(root["providers"][0]["base_url"].value_or(std::string()), std::string(kFreeBaseURL));
  EXPECT_EQ(root["backup"]["retention_days"].value_or(int64_t{0}), 15);
  EXPECT_EQ(root["upgrade"]["auto_check"].value_or(false), true);
  // No release server is built in: the address is an example to fill in.
  EXPECT_FALSE(root["upgrade"]["manifest_url"]);
  // The address is put between the quotes unescaped, which matches only while it holds nothing
  // that TomlString would escape.
  EXPECT_NE(text.find("\n# manifest_url = \"" + std::string(kDefaultUpgradeManifestURL) + "\"\n"), std::string::npos);
  // The commented pair names the gateway too.
  EXPECT_NE(text.find("\"kilo-free\" 上的 \"kilo-auto/free\""), std::string::npos);
}

TEST(DefaultTemplateTest, SectionsComeInTheDocumentedOrder) {
  const std::string text = DefaultUserConfigTOML();
  // Live sections start with a newline because "[[providers]]\n" alone would also match inside the
  // commented "# [[providers]]\n".
  const char* sections[] = {
      "\n[agent]\n",           "\n[[providers]]\n",        "# [[providers]]\n",
      "# [vision_model]\n",    "# [summary_model]\n",      "# [embedding]\n",
      "# [image_gen]\n",       "# [tts]\n",                "# [browser]\n",
      "# [browser.operations]\n", "# [[mcp_servers]]\n",   "# [[acp_servers]]\n",
      "# [terminal]\n",        "# [tools]\n",              "# [memory]\n",
      "# [log]\n",             "\n[backup]\n",              "# [compression]\n",
      "\n[upgrade]\n",
  };
  size_t last = 0;
  for (const char* s : sections) {
    // The search resumes at the start of the previous match, not its end, so neighbours may share
    // a newline: "# [log]\n" directly followed by "[backup]" still matches "\n[backup]\n".
    size_t at = text.find(s, last);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << s;
    last = at;
  }
}

TEST(DefaultTemplateTest, LoadsBackAsTheFreeGatewayConfiguration) {
  testkit::TempDir scratch("template");
  const fs::path dir = scratch.path();
  fs::create_directories(dir / ".pelmo");
  WriteFile(dir / "config.toml", DefaultUserConfigTOML());

  auto cfg = Load(dir.string(), (dir / "config.toml").string());
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->agent.default_provider, "kilo-free");
  EXPECT_EQ(cfg->agent.default_model, "kilo-auto/free");
  ASSERT_EQ(cfg->providers.size(), 1u);
  EXPECT_EQ(cfg->providers[0].type, "openai_chat");
  // The template has fallback_models commented out, so this value is supplied by Load and not by
  // the text.
  EXPECT_EQ(cfg->agent.fallback_models, std::vector<std::string>{"kilo-free/kilo-auto/free"});
  EXPECT_TRUE(cfg->upgrade.AutoCheckEnabled());

  // Every example, uncommented at once, still loads and lands where meant.
  WriteFile(dir / "examples.toml", UncommentExamples(DefaultUserConfigTOML()));
  // TOML refuses a key defined twice in one table, so this load also fails if an example repeats a
  // key that is already live in its table.
  cfg = Load(dir.string(), (dir / "examples.toml").string());
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->providers.size(), 2u);
  // Index 1 is the uncommented example: the live gateway stands before it in the file.
  ASSERT_TRUE(cfg->providers[1].effort.has_value());
  EXPECT_EQ(cfg->providers[1].effort->type, "budget");
  // The count and the loop work together: 13 entries, with each of the 13 different names found,
  // leave no room for an extra or misspelled operation.
  EXPECT_EQ(cfg->browser.operations.size(), 13u);
  for (const char* op : {"navigate", "click", "type", "screenshot", "snapshot", "wait_for", "back",
                         "press_key", "hover", "select_option", "fill_form", "tabs", "close"}) {
    EXPECT_EQ(cfg->browser.operations.count(op), 1u) << op;
  }
  ASSERT_EQ(cfg->mcp_servers.size(), 3u);
  EXPECT_FALSE(cfg->mcp_servers[1].env.empty());
  EXPECT_EQ(cfg->mcp_servers[2].type, "http");
  EXPECT_FALSE(cfg->mcp_servers[2].headers.empty());
  EXPECT_EQ(cfg->acp_servers.size(), 1u);
  EXPECT_EQ(cfg->vision_model.fallback_models.back(), "[main_model]");
  EXPECT_TRUE(cfg->memory.enable);
  EXPECT_TRUE(cfg->compression.enable);
  EXPECT_EQ(cfg->compression.cold_stub_thresholds_by_tool.size(), 2u);
  EXPECT_EQ(cfg->agent.max_loop_steps, 99);
}

using EnsureUserConfigFileTest = ConfigDirs;

TEST_F(EnsureUserConfigFileTest, WritesIntoAFreshDirectoryPrivately) {
  fs::path nested = user_dir_ / "deeper";
  fs::path path = nested / "config.toml";
  auto wrote = EnsureUserConfigFile(path.string());
  ASSERT_TRUE(wrote) << wrote.error().Text();
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(ReadFile(path), DefaultUserConfigTOML());
  // EnsureUserConfigFile names only the direct parent to EnsureDir, so the folder above it is
  // checked for private permissions as well.
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(nested), 0700u);
  EXPECT_EQ(Mode(user_dir_), 0700u);
}

TEST_F(EnsureUserConfigFileTest, WrittenTemplateLoadsWithTheGatewayAsDefault) {
  auto wrote = EnsureUserConfigFile(UserFile().string());
  // Tests for success first, then for true: dereferencing a failed result is never reached.
  ASSERT_TRUE(wrote && *wrote);
  auto cfg = Load(work_dir_.string());
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->agent.default_provider, "kilo-free");
  ASSERT_EQ(cfg->providers.size(), 1u);  // the template's gateway is not added twice
  EXPECT_EQ(cfg->backup.retention_days, 15);
}

TEST_F(EnsureUserConfigFileTest, LeavesAnythingAlreadyThereAlone) {
  // An edited file.
  WriteUser("# mine\n");
  auto wrote = EnsureUserConfigFile(UserFile().string());
  ASSERT_TRUE(wrote);
  // Success holding false: finding something in place is a normal outcome, told apart from an
  // error by the result having a value.
  EXPECT_FALSE(*wrote);
  EXPECT_EQ(ReadFile(UserFile()), "# mine\n");

  // A directory.
  fs::path dir_path = root_ / "is-a-dir";
  fs::create_directories(dir_path);
  wrote = EnsureUserConfigFile(dir_path.string());
  ASSERT_TRUE(wrote);
  EXPECT_FALSE(*wrote);
  EXPECT_TRUE(fs::is_directory(dir_path));
  EXPECT_TRUE(fs::is_empty(dir_path));

  // A dangling link: its target must not be created.
  fs::path link = root_ / "link.toml";
  fs::path target = root_ / "elsewhere.toml";
  fs::create_symlink(target, link);
  wrote = EnsureUserConfigFile(link.string());
  ASSERT_TRUE(wrote);
  EXPECT_FALSE(*wrote);
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(EnsureUserConfigFileTest, InspectionAndCreationFailuresAreErrors) {
  fs::path file = root_ / "plain-file";
  WriteFile(file, "x");
  // Inspecting "<file>/config.toml" fails with "not a directory", not absence.
  auto wrote = EnsureUserConfigFile((file / "config.toml").string());
  ASSERT_FALSE(wrote);
  EXPECT_NE(wrote.error().Text().find("Not a directory"), std::string::npos) << wrote.error().Text();

  // Root passes permission checks regardless of the mode bits, so the folder below would not
  // refuse it.
  if (::geteuid() != 0) {
    fs::path locked = root_ / "locked";
    fs::create_directories(locked);
    // Execute permission stays so that the inspection can get through the folder and report
    // absence. Only then is mkdir reached, and it fails for lack of write permission. Without
    // execute the error would come from stat instead.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    wrote = EnsureUserConfigFile((locked / "sub" / "config.toml").string());
    // Restored before the assertion, because a failing ASSERT leaves the test at once and the
    // folder would stay locked.
    fs::permissions(locked, fs::perms::owner_all);
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error().Text(), "mkdir " + (locked / "sub").string() + ": permission denied");
  }
}

// The same failures on a disk that refuses them, whoever runs the test.
TEST_F(EnsureUserConfigFileTest, FailuresOnTheWayLeaveNothingBehind) {
  using platform::EnvOp;
  // One injected fault with a piece of the error it must lead to. An empty want stands for the
  // disk-full wording filled in below.
  struct Case {
    const char* name;
    platform::Fault fault;
    std::string want;  // the error text, "<dir>" standing for the folder
  } cases[] = {
      {"a folder that can't be made", {.op = EnvOp::kMakeDir, .path = "*/sub", .err = EACCES},
       "mkdir <dir>: permission denied"},
      {"an inspection that fails", {.op = EnvOp::kStat, .path = "*/config.toml", .err = EACCES},
       "stat <dir>/config.toml: Permission denied"},
      {"a full disk", {.op = EnvOp::kWrite, .err = ENOSPC}, "write <dir>/.config.toml.tmp-"},
      {"a short write, then a full disk", {.op = EnvOp::kWrite, .max_bytes = 100}, ""},
      {"a failed fsync", {.op = EnvOp::kSync, .path = "*.tmp-*", .err = EIO}, "sync <dir>/.config.toml.tmp-"},
      {"a failed rename", {.op = EnvOp::kRename, .err = EIO}, "create <dir>/config.toml: input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Folder and environment are new for each case, so no leftover file or fault reaches the next
    // one.
    testkit::TempDir scratch("template-fault");
    const fs::path dir = fs::path(scratch.path()) / "sub";
    const fs::path path = dir / "config.toml";
    platform::FaultEnv env;
    env.Add(c.fault);
    // The case's own fault cuts the first write to 100 bytes. This one skips that write and
    // refuses the next, so the failure comes with part of the template already in the temporary
    // file.
    if (c.fault.max_bytes) env.Add({.op = EnvOp::kWrite, .skip = 1, .err = ENOSPC});
    auto wrote = EnsureUserConfigFile(path.string(), env);
    ASSERT_FALSE(wrote);
    std::string want = c.want.empty() ? "no space left on device" : c.want;
    if (auto at = want.find("<dir>"); at != std::string::npos) want.replace(at, 5, dir.string());
    // A substring is enough, since temporary names continue after ".tmp-".
    EXPECT_NE(wrote.error().Text().find(want), std::string::npos) << wrote.error().Text();
    // Nothing the next start could take for the user's own file.
    EXPECT_FALSE(fs::exists(path));
    // The folder may be missing when making it or inspecting the path failed. Where it exists, a
    // temporary file left in it would show up here.
    if (fs::exists(dir)) {
      EXPECT_TRUE(fs::is_empty(dir));
    }
    // And the next start, on a sound disk, writes the template.
    env.Clear();
    wrote = EnsureUserConfigFile(path.string(), env);
    // True is needed, not just success: a file left by the failed attempt would make this call
    // give false.
    ASSERT_TRUE(wrote && *wrote);
    EXPECT_EQ(ReadFile(path), DefaultUserConfigTOML());
  }
}

}  // namespace
}  // namespace pelmo::config
