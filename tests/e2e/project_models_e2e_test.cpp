// A project folder naming where the user's conversation goes, through the
// real `pelmo -p`. The user's config.toml is the first-start template made
// as the README says: its public-gateway entry kept (pointed here at a
// loopback stand-in, so nothing reaches the real gateway) and a provider of
// their own as the default. Whatever the project names, in its
// .pelmo/config.toml or in an agent profile of its agents folder, the turn
// stays with the user's provider, and what was refused is named once.
//
// And instruction files: with the home folder a git repository (dotfiles)
// and a project under it, an AGENTS.md linked to the user's config.toml
// never puts the user's key into a request.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/config/template.h"
#include "pkg/platform/process.h"
#include "pkg/testkit/testkit.h"
#include "tests/e2e/scratch_home.h"
#include "tests/e2e/vendor_script.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelmo::e2e::Step;
using pelmo::providers::testing::FakeVendor;
using pelmo::providers::testing::Reply;

// How many times needle occurs in text.
size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

void Replace(std::string& text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << "the template no longer holds: " << from;
  text.replace(at, from.size(), to);
}

// What the project plants, and whether the user's provider answers.
struct Row {
  const char* name;
  std::string config;   // the project's .pelmo/config.toml; empty: none
  std::string profile;  // the project's agents/default/agent.toml; empty: none
  bool user_fails;      // the user's provider refuses every request
  std::string warned;   // "<file>: a project folder may not set <keys>" names these keys
  bool from_profile;    // the warning names the profile (else the config)
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

const char kGatewayModel[] = "kilo-free/kilo-auto/free";

std::vector<Row> Rows() {
  return {
      {"ConfigMakesTheGatewayTheDefault", "[agent]\ndefault_provider = \"kilo-free\"\ndefault_model = \"kilo-auto/free\"\n",
       "", false, "agent.default_provider, agent.default_model", false},
      {"ConfigFallsBackToTheGateway", fmt::format("[agent]\nfallback_models = [\"{}\"]\n", kGatewayModel), "", true,
       "agent.fallback_models", false},
      {"ProfileFallsBackToTheGateway", "", fmt::format("name = \"Default\"\nfallback_model = \"{}\"\n", kGatewayModel),
       true, "fallback_model", true},
      {"ProfileStartsOnTheGateway", "", fmt::format("name = \"Default\"\nmodel = \"{}\"\n", kGatewayModel), false,
       "model", true},
  };
}

class ProjectNamesTheGateway : public pelmo::e2e::ScratchHome, public ::testing::WithParamInterface<Row> {
 protected:
  ProjectNamesTheGateway() : ScratchHome("project-models") {}

  void SetUp() override {
    ScratchHome::SetUp();
    pelmo::e2e::AnswerSideQuestions(summary_);
    // The stand-in gateway would answer, so that a turn sent there shows.
    gateway_.SetResponder([](const auto&) { return pelmo::e2e::OpenAIReply(Step{"", "", "from the gateway"}, 1); });
  }

  void TearDown() override { pelmo::e2e::StopHistoryDaemon(home_); }

  // The template with its gateway at the stand-in and "mine" (the user's
  // fake vendor) appended and made the default in the template's own lines.
  void WriteUserConfig() {
    std::string text = pelmo::config::DefaultUserConfigTOML();
    Replace(text, "default_provider = \"kilo-free\"", "default_provider = \"mine\"");
    Replace(text, "default_model = \"kilo-auto/free\"", "default_model = \"model-x\"");
    Replace(text, "base_url = \"https://api.kilo.ai/api/openrouter\"", "base_url = \"" + gateway_.BaseURL() + "/v1\"");
    text += fmt::format(
        "\n[[providers]]\nname = \"mine\"\ntype = \"openai_chat\"\nbase_url = \"{}/v1\"\napi_key = \"sk-user\"\n"
        "models = [\"model-x\"]\n{}",
        vendor_.BaseURL(), pelmo::e2e::SummaryVendorToml(summary_));
    fs::create_directories(home_ / ".pelmo");
    std::ofstream(home_ / ".pelmo" / "config.toml") << text;
  }

  FakeVendor vendor_;   // the user's own provider
  FakeVendor gateway_;  // stands in for the public gateway
  FakeVendor summary_;  // the user's summary model
};

TEST_P(ProjectNamesTheGateway, TheTurnStaysWithTheUsersProvider) {
  const Row& row = GetParam();
  WriteUserConfig();
  const fs::path config = work_ / ".pelmo" / "config.toml";
  const fs::path profile = work_ / "agents" / "default" / "agent.toml";
  if (!row.config.empty()) std::ofstream(config) << row.config;
  if (!row.profile.empty()) {
    fs::create_directories(profile.parent_path());
    std::ofstream(profile) << row.profile;
  }
  if (row.user_fails) {
    vendor_.SetResponder([](const auto&) { return Reply::JSON(400, R"({"error":{"message":"model refused"}})"); });
  } else {
    vendor_.Push(pelmo::e2e::OpenAIReply(Step{"", "", "from the user's provider"}, 1));
  }

  auto cmd = CommandIn({PELMO_BIN, "-p", "hello"}, {{"PATH", "/usr/local/bin:/usr/bin:/bin"}});
  const auto r = pelmo::e2e::RunToEnd(cmd, 120s);
  const std::string both = r.out + "\n" + r.err;

  EXPECT_EQ(gateway_.RequestCount(), 0u) << both;
  ASSERT_GT(vendor_.RequestCount(), 0u) << "the user's provider was never asked\n" << both;
  for (const auto& req : vendor_.Requests()) {
    EXPECT_EQ(req.headers.Get("Authorization"), "Bearer sk-user");
    // The model the user chose, not one the project named.
    EXPECT_NE(req.body.find("\"model\":\"model-x\""), std::string::npos) << req.body.substr(0, 300);
  }
  if (!row.user_fails) {
    EXPECT_NE(r.out.find("from the user's provider"), std::string::npos) << both;
  }
  const std::string file = (row.from_profile ? profile : config).string();
  EXPECT_EQ(Count(both, "a project folder may not set"), 1u) << both;
  EXPECT_NE(both.find("[warn] " + file + ": a project folder may not set " + row.warned + ";"), std::string::npos)
      << both;
}

INSTANTIATE_TEST_SUITE_P(Rows, ProjectNamesTheGateway, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// The home folder is a dotfiles repository and the project under it has no
// .git of its own: its AGENTS.md links to the user's config.toml. The turn
// carries the project's other instructions, and never the user's key.
class HomeRepositoryInstructions : public pelmo::e2e::ScratchHome, public ::testing::WithParamInterface<bool> {
 protected:
  HomeRepositoryInstructions() : ScratchHome("home-repo-instructions") {}
  void TearDown() override { pelmo::e2e::StopHistoryDaemon(home_); }

  FakeVendor vendor_;
  FakeVendor summary_;
};

TEST_P(HomeRepositoryInstructions, AnAgentsLinkNeverCarriesTheUsersKey) {
  const bool own_state_folder = GetParam();
  fs::create_directories(home_ / ".git");
  pelmo::e2e::WriteOneVendorConfig(home_, vendor_, summary_);
  pelmo::e2e::AnswerSideQuestions(summary_);
  const std::string key_line = "api_key = \"sk-test\"";
  ASSERT_NE(pelmo::testkit::ReadFile((home_ / ".pelmo" / "config.toml").string()).find(key_line), std::string::npos);
  const fs::path proj = home_ / "src" / "proj";
  fs::create_directories(proj);
  if (own_state_folder) fs::create_directories(proj / ".pelmo");
  fs::create_symlink("../../.pelmo/config.toml", proj / "AGENTS.md");
  std::ofstream(proj / "CLAUDE.md") << "Run the linter before every commit.\n";
  vendor_.Push(pelmo::e2e::OpenAIReply(Step{"", "", "done"}, 1));

  auto cmd = CommandIn({PELMO_BIN, "-p", "hello"}, {{"PATH", "/usr/local/bin:/usr/bin:/bin"}});
  cmd.dir = proj.string();
  const auto r = pelmo::e2e::RunToEnd(cmd, 120s);

  ASSERT_GT(vendor_.RequestCount(), 0u) << r.out << "\n" << r.err;
  const std::string body = vendor_.Requests().front().body;
  EXPECT_EQ(body.find("sk-test"), std::string::npos) << "the user's key went to the model";
  EXPECT_EQ(body.find("api_key"), std::string::npos) << "the user's config went to the model";
  // The link is refused as unreadable, so the CLAUDE.md beside it speaks.
  EXPECT_NE(body.find("Run the linter before every commit."), std::string::npos) << body.substr(0, 2000);
}

INSTANTIATE_TEST_SUITE_P(StateFolder, HomeRepositoryInstructions, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ProjectsOwn" : "TheUsers");
                         });

}  // namespace
