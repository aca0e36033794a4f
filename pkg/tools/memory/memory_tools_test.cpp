/*
 * Runs the five memory tools against a real FileStore in a temporary directory and pins their
 * exact answers, since those texts are what the model reads. Calls go through the generic Tool
 * interface with raw JSON, so argument parsing, checks and storage are exercised together. Bad
 * arguments and unknown names are expected as a Result with is_error set, not as a failed Execute.
 * Where a tool can't produce a state, such as an expired memory or a written user page, the test
 * puts it into the store or onto disk directly.
 */
#include "pkg/tools/memory/memory_tools.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/testkit/testkit.h"

namespace pelmo::tools::memtools {
namespace {

namespace fs = std::filesystem;

// Built anew for each test, so no memory carries over from one to another. Member order matters:
// the store takes its two layer folders from tmp, and the tools share that store.
struct MemoryToolsTest : ::testing::Test {
  testkit::TempDir tmp{"memtools"};
  std::shared_ptr<memory::FileStore> store = std::make_shared<memory::FileStore>(tmp / "user", tmp / "project");
  std::vector<std::shared_ptr<Tool>> tools = NewMemoryTools(store);

  // Throwing on an unknown name makes the running test fail there, so callers can use the
  // reference without a check. The reference stays valid because the tools vector keeps its owner.
  Tool& Get(std::string_view name) {
    for (auto& t : tools) {
      if (t->Name() == name) return *t;
    }
    throw std::runtime_error("no tool");
  }
  // Separates two kinds of failure: a failed Execute is itself a test failure and yields an empty
  // Result, while a refusal by the tool comes back as a normal Result for the caller to inspect.
  Result Call(std::string_view tool, std::string_view input) {
    ExecEnv env;
    auto r = Get(tool).Execute(kit::Context::Background(), input, env);
    EXPECT_TRUE(r.has_value());
    return r ? *r : Result{};
  }
};

TEST_F(MemoryToolsTest, TheFiveToolsAndTheirFacts) {
  std::vector<std::string> names;
  for (auto& t : tools) names.push_back(t->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"recall_user_memory", "recall_project_memory", "recall_user_section",
                                             "save_memory", "delete_memory"}));
  EXPECT_EQ(SafetyOf(&Get("recall_user_memory")), Safety::kReadOnly);
  EXPECT_EQ(SafetyOf(&Get("recall_project_memory")), Safety::kReadOnly);
  // Writers are mutating and are not bookkeeping: a permission gate asks.
  for (const char* w : {"save_memory", "delete_memory"}) {
    // Neither writer implements HasSafety, so this pins what SafetyOf answers for a tool that
    // declares nothing.
    EXPECT_EQ(SafetyOf(&Get(w)), Safety::kMutating) << w;
    EXPECT_TRUE(Get(w).Facts().bookkeeping.empty()) << w;
    EXPECT_EQ(Get(w).Modes(), std::vector<std::string>{kModePrimary});
  }
  // Reads only, yet declares no safety class and so gets the same answer as the writers; its
  // non-empty bookkeeping fact is what sets it apart from them.
  EXPECT_EQ(SafetyOf(&Get("recall_user_section")), Safety::kMutating);
  EXPECT_TRUE(Get("recall_user_memory").Modes().empty());
  EXPECT_EQ(Get("recall_project_memory").Description(),
            "List or read current project's memories. Pass empty 'name' to list; pass a name to read one.");
  for (auto& t : tools) {
    auto schema = nlohmann::json::parse(t->InputSchema());
    EXPECT_EQ(schema["type"], "object") << t->Name();
    EXPECT_FALSE(t->Description().empty()) << t->Name();
  }
  // Array comparison is order-sensitive. The other arguments used in these tests, description,
  // expires_days and confirmed, stay optional.
  EXPECT_EQ(nlohmann::json::parse(Get("save_memory").InputSchema())["required"],
            nlohmann::json({"layer", "name", "type", "body"}));
}

TEST_F(MemoryToolsTest, RecallListsAndReads) {
  // Absent, null and empty arguments all mean "list", and an empty layer is a normal answer, not
  // an error.
  for (const char* input : {"", "null", "{}", "{\"name\":\"\"}"}) {
    Result r = Call("recall_user_memory", input);
    EXPECT_FALSE(r.is_error) << input;
    EXPECT_EQ(r.Text(), "(no memories)") << input;
  }
  EXPECT_TRUE(Call("recall_user_memory", "[1]").is_error);
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // the prefix.
  EXPECT_EQ(Call("recall_user_memory", "{\"name\":3}").Text().rfind("invalid args: ", 0), 0u);

  ASSERT_FALSE(Call("save_memory", R"({"layer":"user","name":"tone","type":"user","description":"short answers","body":"Prefers short answers."})").is_error);
  ASSERT_FALSE(Call("save_memory", R"({"layer":"user","name":"alpha","type":"feedback","body":"x"})").is_error);
  // Saved through the store because save_memory can't create an expired entry: zero or negative
  // expires_days sets no expiry.
  memory::Memory old;
  old.layer = memory::Layer::kUser;
  old.name = "old";
  old.expires_at = std::chrono::system_clock::now() - std::chrono::hours(1);
  ASSERT_TRUE(store->Save(old));
  // alpha was saved after tone but is listed first, the expired entry is left out, and a missing
  // description still leaves the space after the bracket.
  EXPECT_EQ(Call("recall_user_memory", "{}").Text(), "- alpha [feedback] \n- tone [user] short answers\n");
  EXPECT_EQ(Call("recall_user_memory", R"({"name":"tone"})").Text(),
            "name: tone\ntype: user\ndescription: short answers\n\n\nPrefers short answers.\n");
  Result missing = Call("recall_project_memory", R"({"name":"nope"})");
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(missing.Text().rfind("not_found: memory.read: ", 0), 0u) << missing.Text();
}

TEST_F(MemoryToolsTest, SaveChecks) {
  // The cases share one store and run in order. In the raw strings a double backslash is a JSON
  // escape, so the body holds D:\tools\build.ps1 with single ones. A refusal lists its marks as
  // path, file reference, phrase: /home/u/notes.md gives both of the first two, while notes.txt
  // gives the path alone.
  struct Case {
    const char* what;
    const char* input;
    bool error;
    // Only a part of the answer, so what follows the arrow in a successful save is left unchecked.
    const char* text_has;
  } cases[] = {
      {"layer case counts", R"({"layer":"User","name":"a","type":"user","body":"b"})", true,
       "layer must be 'user' or 'project'"},
      {"windows path in a user body", R"({"layer":"user","name":"a","type":"user","body":"run D:\\tools\\build.ps1 first"})",
       true, "(absolute path D:\\tools\\build.ps1)"},
      {"same body for the project", R"({"layer":"project","name":"a","type":"project","body":"run D:\\tools\\build.ps1 first"})",
       false, "saved project/a -> "},
      {"confirmed overrides", R"({"layer":"user","name":"b","type":"user","body":"run D:\\tools\\build.ps1","confirmed":true})",
       false, "saved user/b -> "},
      {"path and phrase", R"({"layer":"user","name":"c","type":"user","body":"see /home/u/notes.txt in THIS REPO"})", true,
       "(absolute path /home/u/notes.txt; phrase \"this repo\")"},
      {"a .md path adds the in-repo mark between",
       R"({"layer":"user","name":"c","type":"user","body":"see /home/u/notes.md in THIS REPO"})", true,
       "(absolute path /home/u/notes.md; in-repo file reference u/notes.md; phrase \"this repo\")"},
      {"long matches are cut", R"({"layer":"user","name":"c","type":"user","body":"x /home/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/b"})",
       true, "(absolute path /home/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa...)"},  // 40 code points, then "..."
      {"chinese phrase", R"({"layer":"user","name":"c","type":"user","body":"当前项目用 pnpm"})", true,
       "phrase \"当前项目\""},
      {"transient for the project too", R"({"layer":"project","name":"t","type":"project","body":"keep going until all tests pass"})",
       true, "TRANSIENT run-control directive"},
      {"transient checked before markers",
       R"({"layer":"user","name":"t","type":"user","body":"keep going in this repo"})", true, "TRANSIENT"},
      {"empty input", "", true, "invalid args: "},
  };
  for (const auto& c : cases) {
    Result r = Call("save_memory", c.input);
    EXPECT_EQ(r.is_error, c.error) << c.what << ": " << r.Text();
    EXPECT_NE(r.Text().find(c.text_has), std::string::npos) << c.what << ": " << r.Text();
  }
}

TEST_F(MemoryToolsTest, SaveExpiry) {
  ASSERT_FALSE(Call("save_memory", R"({"layer":"project","name":"p0","type":"project","body":"b","expires_days":0})").is_error);
  ASSERT_FALSE(Call("save_memory", R"({"layer":"project","name":"pn","type":"project","body":"b","expires_days":-3})").is_error);
  ASSERT_FALSE(Call("save_memory", R"({"layer":"project","name":"p1","type":"project","body":"b","expires_days":1})").is_error);
  // Zero and negative days both store the default time point, the same value as a memory saved
  // without an expiry.
  EXPECT_EQ(store->Get(memory::Layer::kProject, "p0")->expires_at, memory::TimePoint{});
  EXPECT_EQ(store->Get(memory::Layer::kProject, "pn")->expires_at, memory::TimePoint{});
  // Expiry falls on a UTC midnight, not a full 24 hours ahead: saved at 15:30 UTC with
  // expires_days 1, a memory expires 8.5 hours later.
  const auto tomorrow =
      std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) + std::chrono::days(1);
  EXPECT_EQ(store->Get(memory::Layer::kProject, "p1")->expires_at, tomorrow);
  // A fractional day count is refused, not rounded.
  EXPECT_TRUE(Call("save_memory", R"({"layer":"project","name":"x","type":"project","body":"b","expires_days":1.5})").is_error);
}

TEST_F(MemoryToolsTest, DeleteAndTheCompactionHook) {
  // SetCompactAfter exists only on the concrete class, hence the cast; the assertion stops the
  // test before a null pointer is used.
  auto* del = dynamic_cast<DeleteMemoryTool*>(&Get("delete_memory"));
  ASSERT_NE(del, nullptr);
  std::vector<memory::Layer> compacted;
  del->SetCompactAfter([&](memory::Layer l) { compacted.push_back(l); });
  Result unknown = Call("delete_memory", R"({"layer":"project","name":"nope"})");
  EXPECT_TRUE(unknown.is_error);
  EXPECT_EQ(unknown.Text(), "not_found: memory.Delete: nope");
  // A delete that removes nothing must not trigger the hook.
  EXPECT_TRUE(compacted.empty());
  EXPECT_EQ(Call("delete_memory", "").Text().rfind("invalid args: ", 0), 0u);
  EXPECT_EQ(Call("delete_memory", R"({"layer":"both","name":"x"})").Text(), "layer must be 'user' or 'project'");
  ASSERT_FALSE(Call("save_memory", R"({"layer":"project","name":"Build Steps","type":"project","body":"make"})").is_error);
  // Saved as "Build Steps" and deleted as "build-steps": both spellings reach the same entry.
  Result ok = Call("delete_memory", R"({"layer":"project","name":"build-steps"})");
  EXPECT_FALSE(ok.is_error) << ok.Text();
  EXPECT_EQ(ok.Text(), "deleted project/build-steps");
  // Exactly one entry also proves that the refused calls above never reached the hook.
  EXPECT_EQ(compacted, std::vector<memory::Layer>{memory::Layer::kProject});
}

TEST_F(MemoryToolsTest, UserSections) {
  EXPECT_EQ(Call("recall_user_section", R"({"name":"Basic"})").Text(),
            "name must be one of: basic, rules, relations, profile");
  // A page that doesn't exist yet is a successful answer that names the file, not an error.
  Result empty = Call("recall_user_section", R"({"name":"profile"})");
  EXPECT_FALSE(empty.is_error);
  EXPECT_EQ(empty.Text(), "(_user_profile.md is empty — synth has not produced this section yet)");
  // Nothing has been saved in this test, so the user folder is created here before the page is
  // written into it.
  fs::create_directories(tmp / "user");
  ASSERT_TRUE(testkit::WriteFile(tmp / "user/_user_relations.md", "\n## 家人\n- **妈妈**\n"));
  // The newlines around the page's text are trimmed from the answer.
  EXPECT_EQ(Call("recall_user_section", R"({"name":"relations"})").Text(), "## 家人\n- **妈妈**");
  // Built by hand because the fixture's tools always have a store; even a valid section name gets
  // the "not configured" answer.
  RecallUserSectionTool none(nullptr);
  ExecEnv env;
  EXPECT_EQ(none.Execute(kit::Context::Background(), R"({"name":"basic"})", env)->Text(), "memory store not configured");
}

}  // namespace
}  // namespace pelmo::tools::memtools
