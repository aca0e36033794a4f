/*
 * Runs the /memory and /profile commands through a real Handler and compares the text they return.
 * The fixture puts real memory and vector stores under a temporary directory and swaps the
 * extraction service for a fake that records what it is given. Most tests save memories or
 * sessions first, then send a command line through Run and check the reply. The handler and the
 * test share one services object, so a test can change or remove the extractor midway and the next
 * command sees it. The last test calls the text helpers directly.
 */
#include "pkg/slash/memory_cmds.h"

#include <gtest/gtest.h>

#include "pkg/memory/services.h"
#include "pkg/slash/commands.h"
#include "pkg/slash/slash_testutil.h"

namespace pelmo::slash {
namespace {

using namespace std::chrono_literals;
using memory::Layer;

// Accepts exchanges of at least 30 bytes, as the agent's queue does.
class FakeExtraction : public memory::ExtractionService {
 public:
  // Starts as nullopt, which /memory templates reports as a template set that is not available; a
  // test assigns a vector to get a listing.
  std::optional<std::vector<memory::TemplateSummary>> templates;
  std::vector<std::pair<std::string, std::string>> queued;
  int resynths = 0;
  std::optional<std::vector<memory::TemplateSummary>> Templates() const override { return templates; }
  bool QueueExtraction(const std::string& u, const std::string& a) override {
    // Counts the bytes of both sides together: "hi" plus "hello" is 7 and is refused, while a
    // 44-byte question passes whatever the answer is. Refused pairs are not recorded, so queued
    // holds the accepted ones alone.
    if (u.size() + a.size() < 30) return false;
    queued.emplace_back(u, a);
    return true;
  }
  // Counts the call and reports success without writing a page, so a resynth test checks the reply
  // and the counter, not new page content.
  errs::Status ResynthesizeUserPages(const kit::Context&) override {
    ++resynths;
    return {};
  }
};

// Holds ext_ beside mem_->extraction, both pointing at one fake. A test can therefore null the
// service's pointer and still own the fake and its records.
class MemoryCmdTest : public testing::SlashEnv {
 protected:
  // The base SetUp has to run first, because the paths below are built from its tmp_. Each layer
  // gets its own directory, umem for user and pmem for project, with the vector file inside it.
  void SetUp() override {
    SlashEnv::SetUp();
    mem_ = std::make_shared<memory::MemoryServices>();
    mem_->store = std::make_shared<memory::FileStore>(tmp_.path() + "/umem", tmp_.path() + "/pmem");
    mem_->user_vectors = std::make_shared<memory::VectorStore>(tmp_.path() + "/umem/vectors.jsonl", Layer::kUser);
    mem_->project_vectors = std::make_shared<memory::VectorStore>(tmp_.path() + "/pmem/vectors.jsonl", Layer::kProject);
    ext_ = std::make_shared<FakeExtraction>();
    mem_->extraction = ext_;
    h_ = MakeHandler(MakeAgent());
    BindMemoryServices(h_.services, mem_);
  }
  // Leaving out created gives an undated memory, and leaving out expires gives one that does not
  // expire. The struct is returned after the store has handled it, since ShowDeleteClean compares
  // its path with the printed one.
  memory::Memory Save(Layer layer, const std::string& name, std::string body, memory::TimePoint created = {},
                      memory::TimePoint expires = {}) {
    memory::Memory m;
    m.layer = layer;
    m.name = name;
    m.body = std::move(body);
    m.created_at = created;
    m.expires_at = expires;
    EXPECT_TRUE(mem_->store->Save(m));
    return m;
  }
  std::string Run(const std::string& line) {
    // Splits at the first space in the way the handler expects: "/memory rm Build Steps" becomes
    // "/memory" and "rm Build Steps". With no space, find gives npos, substr takes the whole line
    // and the argument is empty.
    auto [name, arg] = std::pair<std::string, std::string>{line.substr(0, line.find(' ')),
                                                           line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1)};
    return h_.Handle(name, arg).output;
  }

  std::shared_ptr<memory::MemoryServices> mem_;
  std::shared_ptr<FakeExtraction> ext_;
  Handler h_;
};

// Checks the refusals in order. A missing agent is reported even though memory services are bound,
// and an agent without services gets the hint about the config file.
TEST_F(MemoryCmdTest, Dispatch) {
  Handler bare = MakeHandler(nullptr);
  BindMemoryServices(bare.services, mem_);
  EXPECT_EQ(bare.Handle("/memory", "").output, "[error] no agent");
  Handler none = MakeHandler(MakeAgent());
  BindMemoryServices(none.services, nullptr);
  // Without memory services both commands say how to switch them on.
  const std::string off =
      "[error] memory v2 not initialized for this agent: add `enable = true` under `[memory]` in "
      "~/.pelmo/config.toml and start pelmo again";
  EXPECT_EQ(none.Handle("/memory", "list").output, off);
  EXPECT_EQ(none.Handle("/profile", "").output, off);
  // Subcommands are case-sensitive, and the error quotes the word as typed.
  EXPECT_EQ(Run("/memory LIST"),
            "[error] unknown subcommand \"LIST\" (use stats|list|show|delete|clean|templates|reextract)");
  EXPECT_EQ(Run("/memory show"), "[error] /memory show <name>");
  // The alias rm reports its usage under the full name, delete.
  EXPECT_EQ(Run("/memory rm"), "[error] /memory delete <name>");
}

TEST_F(MemoryCmdTest, Stats) {
  Save(Layer::kUser, "a", "x");
  // An expiry one hour in the past still counts in the total but moves the entry from fresh to
  // expired, hence 2 total, 1 fresh and 1 expired.
  Save(Layer::kUser, "b", "x", {}, std::chrono::system_clock::now() - 1h);
  EXPECT_EQ(Run("/memory"), "```\nuser:    2 total / 1 fresh / 1 expired   (" + tmp_.path() +
                                "/umem)\nproject: 0 total / 0 fresh / 0 expired   (" + tmp_.path() +
                                "/pmem)\n\nUse /memory list to see entries, /memory clean to prune expired.\n```");
}

// Entries come out newest first with undated ones last: 5 minutes, 48 hours, 72 hours, then no
// date. The number in a section heading counts the whole layer, so it stays at 4 when a filter
// leaves one row, and a layer without a match loses its heading too.
TEST_F(MemoryCmdTest, ListFiltersTagsAndOrder) {
  const auto now = std::chrono::system_clock::now();
  Save(Layer::kUser, "old", "an old fact", now - 72h);
  // The blank line and the double space check that a body is squeezed into one line: "line one
  // line two".
  Save(Layer::kUser, "fresh", "line one\n\nline  two", now - 5min);
  // 100 characters, so the listing has to cut it to 80 and add "...".
  Save(Layer::kUser, "undated", std::string(100, 'z'));
  Save(Layer::kUser, "stale", "gone", now - 48h, now - 1h);
  // The extra 30 seconds absorb the time the test itself takes; with exactly 3h the remaining time
  // would already be below 3 hours when listed and would round down to 2h. Being 30 hours old,
  // this entry also shows that "recent" leaves such an age out.
  Save(Layer::kProject, "soon", "p", now - 30h, now + 3h + 30s);
  struct Case {
    const char* filter;
    std::string want;
  } cases[] = {
      {"", "```\n=== user (4 entries) ===\n  fresh [5m ago] — line one line two\n  stale [expired] — gone\n"
           "  old — an old fact\n  undated — " + std::string(80, 'z') + "...\n"
           "=== project (1 entries) ===\n  soon [expires in 3h] — p\n```"},
      {"recent", "```\n=== user (4 entries) ===\n  fresh [5m ago] — line one line two\n```"},
      {"STALE", "```\n=== user (4 entries) ===\n  stale [expired] — gone\n```"},
      {"p", "```\n=== project (1 entries) ===\n  soon [expires in 3h] — p\n```"},
      {"xyz", "(no memories matched)"},
  };
  // The filter is streamed into the failure message, because every case fails on this same line.
  for (const auto& c : cases) EXPECT_EQ(Run(std::string("/memory list ") + c.filter), c.want) << c.filter;
}

TEST_F(MemoryCmdTest, ShowDeleteClean) {
  // The newlines around the body are there to be trimmed: the expected output has "make all"
  // directly between the created and path lines.
  memory::Memory m = Save(Layer::kProject, "Build Steps", "\nmake all\n", std::chrono::system_clock::now());
  // Lookup ignores case and treats the hyphen like the space in the stored name, while the reply
  // prints the name as saved.
  const std::string shown = Run("/memory show build-STEPS");
  // rfind with position 0 is a prefix test. The text after "created: " depends on the clock, so
  // the check stops there and the next one picks up at the closing Z.
  EXPECT_EQ(shown.rfind("```\n--- Build Steps [project] ---\ncreated: ", 0), 0u) << shown;
  EXPECT_NE(shown.find("Z\nmake all\npath: " + m.path + "\n```"), std::string::npos) << shown;
  EXPECT_EQ(Run("/memory show nope"), "[error] no memory named \"nope\" in either layer");

  // An orphaned vector entry is dropped by the clean-up after any delete attempt.
  memory::VectorEntry orphan;
  // No memory of this name is saved, which is what makes the vector entry an orphan.
  orphan.name = "orphan";
  orphan.vec = {1};
  ASSERT_TRUE(mem_->user_vectors->Append(orphan));
  EXPECT_EQ(Run("/memory delete nope"),
            "[error] no memory named \"nope\" in either layer\n[gc] dropped 1 orphan vector entries");
  // The name may contain spaces, so everything after the subcommand belongs to it. There is no
  // [gc] line this time, because the delete before it already dropped the orphan.
  EXPECT_EQ(Run("/memory rm Build Steps"), "[ok] deleted project memory \"Build Steps\"");

  // Must come before the expired entries are saved, as it checks the reply for a store with
  // nothing to prune.
  EXPECT_EQ(Run("/memory clean"), "(nothing to prune — no expired entries)");
  Save(Layer::kUser, "x", "b", {}, std::chrono::system_clock::now() - 1h);
  Save(Layer::kProject, "y", "b", {}, std::chrono::system_clock::now() - 1h);
  Save(Layer::kProject, "z", "b", {}, std::chrono::system_clock::now() - 1h);
  // One expired user entry and two expired project ones give different counts, so swapped layers
  // would show up. This also covers the alias prune.
  EXPECT_EQ(Run("/memory prune"), "[ok] pruned 1 user / 2 project expired entries");
}

TEST_F(MemoryCmdTest, Templates) {
  ext_->templates = std::nullopt;
  EXPECT_EQ(Run("/memory templates"), "[error] template set not available");
  // The two rows take opposite branches. In the first, expires_days 0 prints as permanent and the
  // trigger is a keyword count of 2; in the second, min_confidence 0 prints as the default 0.5 and
  // the trigger is always on.
  ext_->templates = std::vector<memory::TemplateSummary>{
      {"dev", "project", "Dev facts.", 0.65, 0, false, false, 2, "(builtin) dev.toml"},
      {"user_profile", "user", "Profile.", 0, 30, true, false, 0, "/x/user_profile.toml"},
  };
  Save(Layer::kProject, "dev_build_commands_make", "b");
  // Shares the letters "dev" but not "dev_", and must not be counted: the dev template reports 1
  // entry on disk, not 2.
  Save(Layer::kProject, "devops", "b");
  EXPECT_EQ(Run("/memory tpl"),
            "```\nloaded templates (extractor priority order):\n\n"
            "  dev             [project]\n    Dev facts.\n    min_confidence:  0.65\n    expires_days:    permanent\n"
            "    trigger:         keywords (min_match=2)\n    entries on disk: 1\n    source:          (builtin) dev.toml\n\n"
            "  user_profile    [user]\n    Profile.\n    min_confidence:  default (0.5)\n    expires_days:    30\n"
            "    trigger:         always on\n    entries on disk: 0\n    source:          /x/user_profile.toml\n```");
}

// Covers the listing, prefix matching of session IDs, and the count of submitted against skipped
// exchanges.
TEST_F(MemoryCmdTest, Reextract) {
  EXPECT_EQ(Run("/memory reextract"), "(no sessions for this project)");
  auto text = [](const char* role, const char* t) {
    llm::Message m;
    m.role = role;
    llm::ContentBlock b;
    b.type = llm::kBlockText;
    b.text = t;
    m.content.push_back(b);
    return m;
  };
  // The IDs part at the fourth character, so "ABC" is ambiguous and "ABCE" picks the second, also
  // showing that case is ignored.
  for (const char* id : {"abcd000000000001", "abce000000000002"}) {
    session::Snapshot s;
    s.meta.session_id = id;
    s.meta.cwd = cwd_;
    s.meta.updated_at = std::chrono::system_clock::now();
    // Each session yields two exchanges: the first is long enough to queue, the second is 7 bytes
    // and is refused. The final question has no answer, so it is counted neither as submitted nor
    // as skipped.
    s.messages = {text("user", "please remember that I deploy with make ship"), text("assistant", "Noted: you deploy with make ship."),
                  text("user", "hi"), text("assistant", "hello"),
                  text("user", "an unanswered question that is long enough")};
    ASSERT_TRUE(store_->Save(s));
  }
  const std::string listing = Run("/memory reextract");
  EXPECT_EQ(listing.rfind("Pick a session to re-extract:\n  abc", 0), 0u) << listing;
  EXPECT_NE(listing.find("just now  5 msgs\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("\nUsage: /memory reextract <session_id> | --all"), std::string::npos);
  EXPECT_EQ(Run("/memory reextract zz"), "[error] no session matches \"zz\"");
  EXPECT_EQ(Run("/memory reextract ABC").rfind("```\n[ambiguous] \"ABC\" matches 2 sessions:\n  abc", 0), 0u);
  EXPECT_EQ(Run("/memory reextract ABCE"),
            "[ok] re-extraction queued for 1 session(s): 1 exchanges submitted, 1 skipped (trivial / extractor "
            "disabled / queue full).\nWatch agent logs (memory.extract.*) for progress; results land in /memory list.");
  ASSERT_EQ(ext_->queued.size(), 1u);
  EXPECT_EQ(ext_->queued[0].first, "please remember that I deploy with make ship");
  // Both sessions give one accepted and one refused exchange each, so the totals are 2 and 2.
  // Without an extractor the same four exchanges are all skipped.
  EXPECT_NE(Run("/memory reextract --all").find("for 2 session(s): 2 exchanges submitted, 2 skipped"), std::string::npos);
  mem_->extraction = nullptr;  // no extractor: every exchange is skipped
  EXPECT_NE(Run("/memory reextract all").find("0 exchanges submitted, 4 skipped"), std::string::npos);
}

TEST_F(MemoryCmdTest, Profile) {
  EXPECT_EQ(Run("/profile"),
            "## _user_basic.md\n(empty — run /profile resynth)\n\n## _user_rules.md\n(empty — run /profile resynth)\n\n"
            "## _user_relations.md\n(empty — run /profile resynth)\n\n## _user_profile.md\n(empty — run /profile resynth)");
  // Nothing has been saved through the store in this test, so the directory is made here before
  // the page is written into it.
  std::filesystem::create_directories(tmp_.path() + "/umem");
  ASSERT_TRUE(testkit::WriteFile(tmp_.path() + "/umem/_user_rules.md", "- rule\n"));
  // Words after the page name are ignored.
  EXPECT_EQ(Run("/profile rules and more words"), "```\n- rule\n```");
  EXPECT_EQ(Run("/profile basic"), "[empty] _user_basic.md not generated yet — try /profile resynth");
  // Page names are matched with their case, unlike memory names.
  EXPECT_EQ(Run("/profile Basic"),
            "[error] unknown subcommand \"Basic\" (use: <empty> | basic | rules | relations | profile | resynth)");
  EXPECT_EQ(Run("/profile refresh").rfind("[ok] all 4 user pages regenerated:\n\n## _user_basic.md\n", 0), 0u);
  // Shows that refresh is an alias that reached the extractor once.
  EXPECT_EQ(ext_->resynths, 1);
  mem_->extraction = nullptr;
  EXPECT_EQ(Run("/profile resynth"),
            "[error] resynth failed: config: agent.ResynthesizeUserPages: memory extractor LLM/model not configured — "
            "synth disabled");
}

TEST(MemoryCmdText, Helpers) {
  using internal::HumanizeAgeShort;
  // A negative age, as from a clock that moved back, prints as "0" instead of a negative number.
  EXPECT_EQ(HumanizeAgeShort(-1s), "0");
  EXPECT_EQ(HumanizeAgeShort(59s), "<1m");
  EXPECT_EQ(HumanizeAgeShort(60s), "1m");
  // Units round down: one minute short of a day is still 23h.
  EXPECT_EQ(HumanizeAgeShort(23h + 59min), "23h");
  EXPECT_EQ(HumanizeAgeShort(24h), "1d");
  // Newlines and the spaces around them shrink to one space, while a carriage return or tab inside
  // a line is kept.
  EXPECT_EQ(internal::OneLineText("two\n\n  wo\rr\tds\n"), "two wo\rr\tds");
  EXPECT_EQ(internal::SplitArg("  show  My Name "), (std::pair<std::string, std::string>{"show", "My Name"}));
  // Only a space separates the subcommand from its argument, so a tab stays inside the first word.
  EXPECT_EQ(internal::SplitArg("a\tb"), (std::pair<std::string, std::string>{"a\tb", ""}));
  EXPECT_EQ(internal::SplitArg(""), (std::pair<std::string, std::string>{"", ""}));
}

}  // namespace
}  // namespace pelmo::slash
