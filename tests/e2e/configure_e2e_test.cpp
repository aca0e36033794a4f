// The configuration assistant through the real pelmo binary: a one-shot
// turn calls configure, whose sub-agent reads the configuration (keys
// masked), validates a new file, probes the new default model on its own
// loopback vendor and writes the file; the next pelmo run then talks to the
// new default model, and the real loader reads what was written with every
// key intact.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

  Out OneShot(const std::string& prompt, const std::vector<std::string>& flags = {}) {
    std::vector<std::string> argv = {PELMO_BIN, "-p", prompt};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return pelmo::e2e::RunToEnd(CommandIn(std::move(argv), {{"TERM", "xterm"}}));
  }

  FakeVendor vendor_;   // the session's model, parent and sub-agent alike
  FakeVendor fresh_;    // the new default model's vendor
  FakeVendor summary_;  // side questions after each turn
};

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
