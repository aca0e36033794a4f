// Long-term memory as users meet it: the real pelmo REPL with memory on, the
// model faked on loopback. The model saves and recalls memories with its
// tools in a turn; the user curates them with /memory and reads the user
// pages with /profile. Checked: what the model is sent back, what the
// commands answer, and the files on disk (their modes included).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/platform/process.h"
#include "pkg/testkit/testkit.h"
#include "tests/e2e/scratch_home.h"
#include "tests/e2e/vendor_script.h"

namespace {

namespace fs = std::filesystem;
using pelmo::e2e::Step;
using pelmo::providers::testing::FakeVendor;
using pelmo::testkit::ReadFile;
using Out = pelmo::e2e::ProgramOut;

class MemoryE2E : public pelmo::e2e::ScratchHome {
 protected:
  MemoryE2E() : ScratchHome("memory-e2e") {}

  void SetUp() override {
    ScratchHome::SetUp();
    fs::create_directories(home_ / ".pelmo");
    WriteConfig(true);
    pelmo::e2e::FeedSummaryVendor(summary_, pelmo::e2e::OpenAIReply);
    // Extraction and page writing have a model of their own, so they never
    // take the conversation's scripted replies or change its request count.
    extractor_.SetResponder([](const pelmo::providers::testing::RecordedRequest&) {
      return pelmo::e2e::OpenAIReply(Step{"", "", "[]"}, 0);
    });
  }

  void WriteConfig(bool memory_on) {
    std::ofstream(home_ / ".pelmo" / "config.toml") << fmt::format(
        "[agent]\ndefault_provider = \"vendor\"\ndefault_model = \"model-x\"\nfallback_models = []\n\n"
        "[memory]\nenable = {}\nextractor_provider = \"mem\"\nextractor_model = \"model-m\"\n\n"
        "[[providers]]\nname = \"vendor\"\ntype = \"openai_chat\"\nbase_url = \"{}/v1\"\napi_key = \"sk-test\"\n"
        "models = [\"model-x\"]\n\n"
        "[[providers]]\nname = \"mem\"\ntype = \"openai_chat\"\nbase_url = \"{}/v1\"\napi_key = \"sk-test\"\n"
        "models = [\"model-m\"]\n{}",
        memory_on ? "true" : "false", vendor_.BaseURL(), extractor_.BaseURL(), pelmo::e2e::SummaryVendorToml(summary_));
  }

  void Script(const std::vector<Step>& steps) {
    for (const auto& s : steps) vendor_.Push(pelmo::e2e::OpenAIReply(s, ++calls_));
  }

  // Runs the REPL in dir (the work folder when empty) with script as its input.
  Out Repl(const std::string& script, const fs::path& dir = {}) {
    auto cmd = CommandIn({PELMO_BIN, "cli", "--no-color"}, {{"TERM", "xterm"}});
    if (!dir.empty()) cmd.dir = dir.string();
    cmd.stdin_data = script;
    return pelmo::e2e::RunToEnd(cmd);
  }

  std::string Body(size_t i) const {
    auto reqs = vendor_.Requests();
    return i < reqs.size() ? reqs[i].body : std::string();
  }

  static int Mode(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 0777);
  }

  fs::path UserDir() const { return home_ / ".pelmo" / "memory"; }
  fs::path ProjectDir() const { return work_ / ".pelmo" / "memory"; }

  FakeVendor vendor_;
  FakeVendor extractor_;
  FakeVendor summary_;
  int calls_ = 0;
};

TEST_F(MemoryE2E, TheModelSavesAndRecallsMemoriesWithItsTools) {
  Script({
      {"save_memory", R"({"layer":"project","name":"Build Steps","type":"project","description":"how to build","body":"Run make ship."})", ""},
      {"save_memory", R"({"layer":"user","name":"偏好","type":"user","description":"tone","body":"Prefers short answers."})", ""},
      {"save_memory", R"({"layer":"user","name":"笔记","type":"user","body":"Keeps notes in org-mode."})", ""},
      {"save_memory", R"({"layer":"user","name":"layout","type":"user","body":"Sources live in /home/u/src/app"})", ""},
      {"recall_project_memory", "{}", ""},
      {"recall_user_memory", R"({"name":"偏好"})", ""},
      {"recall_user_section", R"({"name":"profile"})", ""},
      {"", "", "all remembered"},
  });
  auto r = Repl("remember how we build and how I like answers\n/exit\n");
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(vendor_.RequestCount(), 8u) << r.err;
  EXPECT_NE(Body(1).find("saved project/Build Steps -> " + (ProjectDir() / "build_steps.md").string()), std::string::npos)
      << Body(1);
  // A project-scoped body is refused for the user layer.
  EXPECT_NE(Body(4).find("layer check failed: you picked 'user' but the body looks project-scoped (absolute path "
                         "/home/u/src/app)"),
            std::string::npos)
      << Body(4);
  EXPECT_NE(Body(5).find("- Build Steps [project] how to build\\n"), std::string::npos) << Body(5);
  EXPECT_NE(Body(6).find("name: 偏好\\ntype: user\\ndescription: tone\\n\\n\\nPrefers short answers.\\n"),
            std::string::npos)
      << Body(6);
  EXPECT_NE(Body(7).find("(_user_profile.md is empty — synth has not produced this section yet)"), std::string::npos);

  // Files: private, with front matter; the two Chinese names keep two files.
  EXPECT_EQ(Mode(ProjectDir()), 0700);
  EXPECT_EQ(Mode(ProjectDir() / "build_steps.md"), 0600);
  const std::string file = ReadFile((ProjectDir() / "build_steps.md").string());
  EXPECT_EQ(file.rfind("---\nname: Build Steps\ntype: project\ndescription: how to build\ncreated_at: ", 0), 0u) << file;
  EXPECT_NE(file.find("---\n\nRun make ship.\n"), std::string::npos) << file;
  int user_files = 0;
  for (const auto& e : fs::directory_iterator(UserDir())) {
    // The user pages (_user_*.md, written at start) are not memories.
    const std::string name = e.path().filename().string();
    if (e.path().extension() == ".md" && name != "INDEX.md" && name[0] != '_') ++user_files;
  }
  EXPECT_EQ(user_files, 2);
  const std::string index = ReadFile((UserDir() / "INDEX.md").string());
  EXPECT_NE(index.find("- 偏好 — tone — memory_"), std::string::npos) << index;
  EXPECT_NE(index.find("- 笔记 — (no description) — memory_"), std::string::npos) << index;
  EXPECT_EQ(Mode(UserDir() / "INDEX.md"), 0600);
}

// A folder under the home folder without a .pelmo of its own (a fresh
// clone) has the user's state folder as its state: a project memory kept
// there would be recalled in every other such project, and would be the
// user's own memory. It is refused with the reason; another project's
// session recalls nothing, and nothing reaches the user's memory folder.
TEST_F(MemoryE2E, AProjectMemoryNeedsAProjectStateFolderOfItsOwn) {
  const fs::path clone = home_ / "src" / "clone";
  const fs::path other = home_ / "src" / "other";
  fs::create_directories(clone);
  fs::create_directories(other);
  Script({{"save_memory", R"({"layer":"project","name":"Build Steps","type":"project","body":"Run make ship."})", ""},
          {"", "", "tried to remember"},
          {"recall_project_memory", "{}", ""},
          {"", "", "recalled"}});
  auto saved = Repl("remember how we build\n/exit\n", clone);
  ASSERT_EQ(saved.code, 0) << saved.err;
  auto recalled = Repl("what do you remember of this project?\n/exit\n", other);
  ASSERT_EQ(recalled.code, 0) << recalled.err;
  ASSERT_EQ(vendor_.RequestCount(), 4u) << saved.err << recalled.err;

  EXPECT_NE(Body(1).find("project memory unavailable: this session has no project state folder of its own"),
            std::string::npos)
      << Body(1);
  EXPECT_EQ(Body(1).find("saved project/Build Steps"), std::string::npos) << Body(1);
  EXPECT_NE(Body(3).find("(no memories)"), std::string::npos) << Body(3);
  EXPECT_EQ(Body(3).find("Build Steps"), std::string::npos) << Body(3);
  // No memory file anywhere under the home folder holds it (the session
  // files do, as the conversation).
  for (const auto& e : fs::recursive_directory_iterator(home_)) {
    if (e.is_regular_file() && e.path().extension() == ".md") {
      EXPECT_EQ(ReadFile(e.path().string()).find("make ship"), std::string::npos) << e.path();
    }
  }
}

TEST_F(MemoryE2E, MemoryAndProfileCommandsInTheRepl) {
  fs::create_directories(UserDir());
  fs::create_directories(ProjectDir());
  std::ofstream(ProjectDir() / "build_steps.md") << "---\nname: Build Steps\ndescription: how to build\n---\n\nRun make ship.\n";
  std::ofstream(ProjectDir() / "old.md") << "---\nname: old\nexpires: 2001-01-01\n---\n\nstale fact\n";
  std::ofstream(UserDir() / "tone.md") << "---\nname: tone\n---\n\nPrefers short answers.\n";
  std::ofstream(UserDir() / "_user_rules.md") << "## 用户级硬规则（必须遵守）\n- 先给结论\n";
  // A basic page is there, so the session writes no pages at its start.
  std::ofstream(UserDir() / "_user_basic.md") << "- 称呼：Kai\n";
  auto r = Repl(
      "/memory\n/memory list\n/memory show build-steps\n/memory delete Build Steps\n/memory delete nope\n"
      "/memory clean\n/memory list p\n/profile\n/profile rules\n/profile relations\n/memory templates\n/exit\n");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string& out = r.err;
  EXPECT_NE(out.find("user:    1 total / 1 fresh / 0 expired   (" + UserDir().string() + ")\n"), std::string::npos) << out;
  // The session's start-up housekeeping pruned the expired memory already.
  EXPECT_NE(out.find("project: 1 total / 1 fresh / 0 expired   (" + ProjectDir().string() + ")\n"), std::string::npos);
  EXPECT_NE(out.find("=== user (1 entries) ===\n  tone — Prefers short answers.\n=== project (1 entries) ===\n"
                     "  Build Steps — Run make ship.\n```"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("```\n--- Build Steps [project] ---\ndescription: how to build\nRun make ship.\npath: " +
                     (ProjectDir() / "build_steps.md").string() + "\n```"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[ok] deleted project memory \"Build Steps\""), std::string::npos);
  EXPECT_NE(out.find("[error] no memory named \"nope\" in either layer"), std::string::npos);
  EXPECT_NE(out.find("(nothing to prune — no expired entries)"), std::string::npos);
  EXPECT_NE(out.find("(no memories matched)"), std::string::npos) << "the project layer is empty now";
  EXPECT_NE(out.find("## _user_basic.md\n```\n- 称呼：Kai\n```\n\n## _user_rules.md\n```\n## 用户级硬规则（必须遵守）\n- 先给结论\n```"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[empty] _user_relations.md not generated yet — try /profile resynth"), std::string::npos);
  EXPECT_NE(out.find("loaded templates (extractor priority order):\n\n  dev             [project]\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("  user_profile    [user]\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(ProjectDir() / "build_steps.md"));
  EXPECT_FALSE(fs::exists(ProjectDir() / "old.md"));
  EXPECT_EQ(ReadFile((ProjectDir() / "INDEX.md").string()).find("(no memories)") != std::string::npos, true);
  EXPECT_EQ(vendor_.RequestCount(), 0u) << "no command reaches the model";
  EXPECT_EQ(extractor_.RequestCount(), 0u) << "nor the extractor's";
}

TEST_F(MemoryE2E, WithMemoryOffTheCommandsSaySoAndTheToolsStillWork) {
  WriteConfig(false);
  Script({{"save_memory", R"({"layer":"project","name":"n","type":"project","body":"b"})", ""}, {"", "", "ok"}});
  auto r = Repl("/memory list\n/profile\nsave it\n/exit\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("[error] memory v2 not initialized for this agent: add `enable = true` under `[memory]` in "
                       "~/.pelmo/config.toml and start pelmo again\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(Body(1).find("saved project/n -> "), std::string::npos) << Body(1);
  EXPECT_TRUE(fs::exists(ProjectDir() / "n.md"));
}

// What the model saves must read back: a body over the cap is refused with
// the cap in the answer, and nothing is written. Memories earlier versions
// saved, under names now reserved or larger than a save takes today, are
// still recalled by name.
TEST_F(MemoryE2E, AMemoryThatCouldNotReadBackIsRefusedAndEarlierOnesStillRecall) {
  fs::create_directories(ProjectDir());
  std::ofstream(ProjectDir() / "_notes.md") << "---\nname: _notes\ntype: project\ndescription: old notes\n---\n"
                                               "Deploy from the release branch.\n";
  std::ofstream(ProjectDir() / "index.md") << "---\nname: index\ntype: project\n---\nThe docs index lives in docs/.\n";
  std::ofstream(ProjectDir() / "old_dump.md") << "---\nname: old dump\ntype: project\n---\n"
                                              << std::string(1'300'000, 'z') << "\n";
  const std::string huge = std::string(1'300'000, 'x');
  Script({
      {"save_memory", fmt::format(R"({{"layer":"project","name":"pasted log","type":"project","body":"{}"}})", huge), ""},
      {"recall_project_memory", R"({"name":"_notes"})", ""},
      {"recall_project_memory", R"({"name":"index"})", ""},
      {"recall_project_memory", R"({"name":"old dump"})", ""},
      {"", "", "done"},
  });
  auto r = Repl("keep this log, then tell me what we noted\n/exit\n");
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(vendor_.RequestCount(), 5u) << r.err;
  // The answer of the last tool call in the i-th request.
  auto tail_of = [&](size_t i) {
    auto body = nlohmann::json::parse(Body(i), nullptr, false);
    std::string result;
    if (body.is_discarded()) return result;
    for (const auto& m : body["messages"]) {
      if (m.value("role", "") == "tool") result = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    }
    return result;
  };
  EXPECT_NE(tail_of(1).find("is too large to save: its file would be "), std::string::npos) << tail_of(1);
  EXPECT_NE(tail_of(1).find("over the 1048576 bytes (1 MiB) a memory may hold"), std::string::npos) << tail_of(1);
  EXPECT_EQ(tail_of(1).find("saved project/pasted log"), std::string::npos);
  EXPECT_FALSE(fs::exists(ProjectDir() / "pasted_log.md"));
  EXPECT_NE(tail_of(2).find("Deploy from the release branch."), std::string::npos) << tail_of(2);
  EXPECT_NE(tail_of(3).find("The docs index lives in docs/."), std::string::npos) << tail_of(3);
  // So large an answer goes to the cold store; its stub shows the memory's head.
  EXPECT_NE(tail_of(4).find("name: old dump\n"), std::string::npos)
      << "a large memory saved before the cap still reads: " << tail_of(4).substr(0, 2000);
}

}  // namespace
