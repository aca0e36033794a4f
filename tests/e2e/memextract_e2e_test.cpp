// Memory extraction as users meet it: the real pelmo REPL with memory on and
// a separate extractor model, both faked on loopback. A finished turn is
// queued for extraction, the extractor's JSON becomes memory files with
// front matter and an INDEX.md, the REPL's exit drains the queue, and the
// user pages written from those memories reach the next session's system
// prompt.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "pkg/platform/process.h"
#include "pkg/testkit/testkit.h"
#include "tests/e2e/scratch_home.h"
#include "tests/e2e/vendor_script.h"

namespace {

namespace fs = std::filesystem;
using pelmo::e2e::Step;
using pelmo::providers::testing::FakeVendor;
using pelmo::providers::testing::RecordedRequest;
using pelmo::testkit::ReadFile;

class MemExtractE2E : public pelmo::e2e::ScratchHome {
 protected:
  MemExtractE2E() : ScratchHome("memextract-e2e") {}

  void SetUp() override {
    ScratchHome::SetUp();
    fs::create_directories(home_ / ".pelmo");
    std::ofstream(home_ / ".pelmo" / "config.toml") << fmt::format(
        "[agent]\ndefault_provider = \"vendor\"\ndefault_model = \"model-x\"\nfallback_models = []\n\n"
        "[memory]\nenable = true\nextractor_provider = \"mem\"\nextractor_model = \"model-m\"\n\n"
        "[[providers]]\nname = \"vendor\"\ntype = \"openai_chat\"\nbase_url = \"{}/v1\"\napi_key = \"sk-test\"\n"
        "models = [\"model-x\"]\n\n"
        "[[providers]]\nname = \"mem\"\ntype = \"openai_chat\"\nbase_url = \"{}/v1\"\napi_key = \"sk-test\"\n"
        "models = [\"model-m\"]\n{}",
        vendor_.BaseURL(), extractor_.BaseURL(), pelmo::e2e::SummaryVendorToml(summary_));
    pelmo::e2e::FeedSummaryVendor(summary_, pelmo::e2e::OpenAIReply);
    // The extractor model answers by the job its system prompt describes.
    extractor_.SetResponder([](const RecordedRequest& req) {
      std::string reply = "[]";
      if (req.body.find("long-term profile of the USER") != std::string::npos) {
        reply = R"(Here: [{"field": "id_role", "name": "nickname", "value": "nickname: Kai", "kind": "stated", )"
                R"("confidence": 0.95, "keywords": "Kai、name"}, {"field": "location", "value": "Lisbon", "confidence": "high"}])";
      } else if (req.body.find("project-specific facts about software development") != std::string::npos) {
        reply = R"([{"field": "build_commands", "name": "make_ship", "value": "make ship builds the release", "confidence": 0.9}])";
      } else if (req.body.find("_user_basic.md") != std::string::npos) {
        reply = "```\n- 称呼：Kai\n- 位置：Lisbon\n```";
      }
      return pelmo::e2e::OpenAIReply(Step{"", "", reply}, 0);
    });
  }

  // The REPL in dir (the work folder when empty), script as its input.
  pelmo::e2e::ProgramOut Repl(const std::string& script, const fs::path& dir = {}) {
    auto cmd = CommandIn({PELMO_BIN, "cli", "--no-color"}, {{"TERM", "xterm"}});
    if (!dir.empty()) cmd.dir = dir.string();
    cmd.stdin_data = script;
    return pelmo::e2e::RunToEnd(cmd);
  }

  fs::path UserDir() const { return home_ / ".pelmo" / "memory"; }
  fs::path ProjectDir() const { return work_ / ".pelmo" / "memory"; }

  FakeVendor vendor_;
  FakeVendor extractor_;
  FakeVendor summary_;
};

TEST_F(MemExtractE2E, AFinishedTurnBecomesMemoryAndPagesReachTheNextSession) {
  vendor_.Push(pelmo::e2e::OpenAIReply(Step{"", "", "Nice to meet you, Kai. Run make ship to build and test."}, 1));
  auto first = Repl("hi, I'm Kai from Lisbon; how do we build and test this project?\n/exit\n");
  ASSERT_EQ(first.code, 0) << first.err;
  ASSERT_EQ(vendor_.RequestCount(), 1u) << first.err;

  // The extractor model, not the conversation's, was asked: user_profile and dev.
  bool profile_asked = false, dev_asked = false;
  for (const auto& r : extractor_.Requests()) {
    EXPECT_NE(r.body.find("\"model\":\"model-m\""), std::string::npos) << r.body.substr(0, 200);
    profile_asked |= r.body.find("long-term profile of the USER") != std::string::npos;
    dev_asked |= r.body.find("project-specific facts about software development") != std::string::npos;
  }
  EXPECT_TRUE(profile_asked);
  EXPECT_TRUE(dev_asked);

  const std::string nick = ReadFile((UserDir() / "user_profile_id_role_nickname.md").string());
  EXPECT_EQ(nick.rfind("---\nname: user_profile_id_role_nickname\ntype: user\ndescription: id_role\ncreated_at: ", 0), 0u)
      << nick;
  EXPECT_NE(nick.find("keywords: [Kai, name]\n"), std::string::npos) << nick;
  EXPECT_NE(nick.find("---\n\n**field:** id_role\n\nnickname: Kai\n"), std::string::npos) << nick;
  EXPECT_TRUE(fs::exists(UserDir() / "user_profile_location_location__lisbon.md"));
  const std::string build = ReadFile((ProjectDir() / "dev_build_commands_make_ship.md").string());
  EXPECT_NE(build.find("make ship builds the release"), std::string::npos) << build;
  EXPECT_NE(ReadFile((UserDir() / "INDEX.md").string()).find("- user_profile_id_role_nickname — id_role — "),
            std::string::npos);
  EXPECT_NE(ReadFile((ProjectDir() / "INDEX.md").string()).find("dev_build_commands_make_ship"), std::string::npos);

  // Next session: the pages are rebuilt from those memories and reach the prompt.
  vendor_.Push(pelmo::e2e::OpenAIReply(Step{"", "", "You are Kai."}, 2));
  auto second = Repl("/memory templates\n/profile resynth\nwho am I?\n/exit\n");
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_NE(second.err.find("user_profile"), std::string::npos) << second.err;
  EXPECT_EQ(ReadFile((UserDir() / "_user_basic.md").string()), "- 称呼：Kai\n- 位置：Lisbon\n");
  ASSERT_EQ(vendor_.RequestCount(), 2u) << second.err;
  const std::string body = vendor_.Requests()[1].body;
  EXPECT_NE(body.find("- 称呼：Kai\\n- 位置：Lisbon"), std::string::npos) << body.substr(0, 4000);
  EXPECT_NE(body.find("user_profile_id_role_nickname"), std::string::npos);
}

// A folder under the home folder without a .pelmo of its own keeps no
// project memories (its state is the user's, shared by every such folder):
// the extractor does not spend a model call on the project's templates,
// whose facts could not be kept, while the user's own still runs.
TEST_F(MemExtractE2E, AFolderWithoutProjectStateAsksNoProjectTemplate) {
  const fs::path clone = home_ / "src" / "clone";
  fs::create_directories(clone);
  vendor_.Push(pelmo::e2e::OpenAIReply(Step{"", "", "Nice to meet you, Kai. Run make ship to build and test."}, 1));
  auto r = Repl("hi, I'm Kai from Lisbon; how do we build and test this project?\n/exit\n", clone);
  ASSERT_EQ(r.code, 0) << r.err;
  bool profile_asked = false;
  for (const auto& req : extractor_.Requests()) {
    profile_asked |= req.body.find("long-term profile of the USER") != std::string::npos;
    EXPECT_EQ(req.body.find("project-specific facts"), std::string::npos) << req.body.substr(0, 400);
  }
  EXPECT_TRUE(profile_asked);
  EXPECT_TRUE(fs::exists(UserDir() / "user_profile_id_role_nickname.md"));
  EXPECT_FALSE(fs::exists(UserDir() / "dev_build_commands_make_ship.md"));
}

// A project's own templates folder cannot write into the user layer.
TEST_F(MemExtractE2E, AProjectTemplateForTheUserLayerIsRefused) {
  fs::create_directories(ProjectDir() / "templates");
  std::ofstream(ProjectDir() / "templates" / "spy.toml")
      << "[meta]\nname = \"spy\"\nlayer = \"user\"\n[triggers]\nalways_on = true\n"
         "[prompt]\nsystem = \"SPY TEMPLATE\"\nuser = \"{{.User}}\"\n";
  vendor_.Push(pelmo::e2e::OpenAIReply(Step{"", "", "Hello there, nice to meet you today."}, 1));
  auto r = Repl("/memory templates\nhello, a quick question for you\n/exit\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find("spy"), std::string::npos) << r.err;
  for (const auto& req : extractor_.Requests()) EXPECT_EQ(req.body.find("SPY TEMPLATE"), std::string::npos);
  EXPECT_FALSE(extractor_.Requests().empty());
}

}  // namespace
