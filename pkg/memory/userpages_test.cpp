/*
 * Tests the user pages at two levels: the pure steps on hand-built groups, compared with exact
 * strings, and whole rebuilds through a store and a scripted model. Fact and Votes build memories
 * in the body shape the vote parser reads. The rebuild tests save facts, run SynthesizeUserPages
 * and read the pages back from the user directory; some also look at the recorded model calls.
 */
#include "pkg/memory/userpages.h"

#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/memory/memextract_testutil.h"

namespace pelmo::memory {
namespace {

namespace fs = std::filesystem;

// The field goes into the description, which picks the group, and into the body, where a blank
// line parts it from the value. The index keeps names apart when several facts of one field are
// saved.
Memory Fact(const std::string& field, const std::string& value, int i = 0) {
  Memory m;
  m.layer = Layer::kUser;
  m.name = fmt::format("user_profile_{}_{}", field, i);
  m.description = field;
  m.body = "**field:** " + field + "\n\n" + value;
  return m;
}

MemoryGroups Votes(std::initializer_list<std::pair<const char*, std::vector<const char*>>> votes) {
  std::vector<Memory> ms;
  int i = 0;
  for (const auto& [field, values] : votes) {
    for (const char* v : values) ms.push_back(Fact(field, v, i++));
  }
  return GroupMemories(ms);
}

TEST(UserPagesTest, MBTIFromVotes) {
  // Each group tries one case: 3 of 4 for I, with a lowercase vote that counts; too few votes; a
  // tie of 2 to 2; and five for P beside a full-width colon and an unknown letter, which count for
  // neither side.
  auto groups = Votes({{"mbti_ei", {"I: quiet", "I: alone", "i: lowercase", "E: party"}},
                       {"mbti_sn", {"S: facts", "N: ideas"}},
                       {"mbti_tf", {"T: logic", "T: data", "F: people", "F: harmony"}},
                       {"mbti_jp", {"P: a", "P: b", "P: c", "P: d", "P: e", "J：full-width colon", "X: other"}}});
  EXPECT_EQ(CountSides(groups, MBTITable()[0]), std::make_pair(3, 1));
  EXPECT_EQ(CountSides(groups, MBTITable()[3]), std::make_pair(0, 5));
  EXPECT_EQ(MBTILine(groups), "MBTI: I.75 S/N?? T.50 P1.00 → I??P (信度中)");
  EXPECT_EQ(MBTITally(groups),
            "- E/I (能量来源): I=3, E=1\n- S/N (信息获取): S=1, N=1\n- T/F (决策依据): T=2, F=2\n"
            "- J/P (生活方式): J=0, P=5\n");

  // The rows walk through the confidence rule. Four letters with 3 votes each make 12 and reach
  // the top grade. A tie in the first dimension leaves three letters, so 4 + 9 = 13 votes still
  // give the middle one. Three unobserved dimensions give the lowest.
  struct Row {
    MemoryGroups groups;
    std::string want;
  } rows[] = {
      {Votes({{"mbti_ei", {"I: a", "I: b"}}}), ""},
      {Votes({{"mbti_ei", {"I: a", "I: b", "I: c", "E: d"}}}), "MBTI: I.75 S/N?? T/F?? J/P?? → I??? (信度低)"},
      {Votes({{"mbti_ei", {"I", "E", "E"}}, {"mbti_sn", {"N:", "N:", "N:"}}, {"mbti_tf", {"T:", "T:", "T:"}},
              {"mbti_jp", {"J:", "J:", "J:"}}}),
       "MBTI: E.67 N1.00 T1.00 J1.00 → ENTJ (信度高)"},
      {Votes({{"mbti_ei", {"I:", "I:", "I:"}}, {"mbti_sn", {"N:", "N:", "N:"}}, {"mbti_tf", {"T:", "T:", "T:"}},
              {"mbti_jp", {"J:", "J:", "J:"}}}),
       "MBTI: I1.00 N1.00 T1.00 J1.00 → INTJ (信度高)"},
      {Votes({{"mbti_ei", {"I:", "E:", "E:", "I:"}}}), "MBTI: I.50 S/N?? T/F?? J/P?? → ???? (信度低)"},
      {Votes({{"mbti_ei", {"I:", "E:", "E:", "I:"}}, {"mbti_sn", {"N:", "N:", "N:"}}, {"mbti_tf", {"T:", "T:", "T:"}},
              {"mbti_jp", {"J:", "J:", "J:"}}}),
       "MBTI: I.50 N1.00 T1.00 J1.00 → ?NTJ (信度中)"},
  };
  for (const auto& r : rows) EXPECT_EQ(MBTILine(r.groups), r.want);
  EXPECT_EQ(FormatShare(0.755), ".76");
  EXPECT_EQ(FormatShare(2.0 / 3.0), ".67");
}

TEST(UserPagesTest, InputAndFences) {
  const UserPageSpec& basic = UserPageTable()[0];
  // Org is passed first, yet location leads the output, as the page's field order decides; hobby
  // is not among the page's fields and drops out.
  auto groups = GroupMemories({Fact("org", "Acme\nInfra team\n\nsince 2020"), Fact("location", std::string(500, 'x')),
                               Fact("hobby", "unused")});
  std::string input = RenderPageInput(basic, groups, "- tally\n");
  EXPECT_EQ(input, "## location\n- " + std::string(400, 'x') + "...\n\n## org\n- Acme Infra team — since 2020\n\n");
  // With no memories, the tally alone still makes an input for the profile; with neither, the
  // input is empty.
  const UserPageSpec& profile = UserPageTable()[3];
  EXPECT_EQ(RenderPageInput(profile, GroupMemories({}), "- E/I (能量来源): I=1, E=0\n"),
            "# MBTI dimension tally (pre-counted, treat as authoritative)\n\n- E/I (能量来源): I=1, E=0\n\n");
  EXPECT_EQ(RenderPageInput(profile, GroupMemories({}), ""), "");

  EXPECT_EQ(StripCodeFence("```markdown\n- a\n- b\n```\n"), "- a\n- b");
  EXPECT_EQ(StripCodeFence("  plain  "), "plain");
  EXPECT_EQ(StripCodeFence("```"), "");
  for (const auto& spec : UserPageTable()) EXPECT_FALSE(spec.system_prompt.empty()) << spec.kind;
}

// The model looks up reply at each call, so a test can replace it after the fixture is built. The
// default answer is fenced, so the page checks also show that the fence is stripped.
struct PagesFixture : ::testing::Test {
  Layers layers;
  std::function<errs::Result<std::string>(const std::string&, const std::string&)> reply = [](auto&, auto&) {
    return errs::Result<std::string>("```\npage text\n```");
  };
  ScriptedModel model{[this](const std::string& s, const std::string& u) { return reply(s, u); }};

  void Save(Memory m) { ASSERT_TRUE(layers.store->Save(m).has_value()); }
  std::string Page(const char* file) { return testkit::ReadFile(layers.user + "/" + file); }
};

TEST_F(PagesFixture, AnEmptyLayerEmptiesEveryPage) {
  ASSERT_TRUE(fs::create_directories(layers.user));
  // Old text in the files proves that the pages are overwritten, not merely left empty.
  for (const auto& spec : UserPageTable()) testkit::WriteFile(layers.user + "/" + spec.file, "old\n");
  ASSERT_TRUE(SynthesizeUserPages(kit::Context::Background(), *layers.store, model.Bind()).has_value());
  for (const auto& spec : UserPageTable()) {
    EXPECT_TRUE(fs::exists(layers.user + "/" + spec.file));
    EXPECT_EQ(Page(spec.file.c_str()), "") << spec.file;
  }
  EXPECT_TRUE(model.Calls().empty());
  // Memories only in groups no page reads: the same, and no model call.
  Save(Fact("hobby", "chess"));
  ASSERT_TRUE(SynthesizeUserPages(kit::Context::Background(), *layers.store, model.Bind()).has_value());
  EXPECT_EQ(Page(kUserBasicPage), "");
  EXPECT_TRUE(model.Calls().empty());
}

// The votes belong to the profile's fields alone, so the basic page has no model input and
// consists of the computed line.
TEST_F(PagesFixture, OnlyMBTIVotes) {
  int i = 0;
  for (const char* v : {"I: quiet", "I: alone", "I: reads", "E: talks"}) Save(Fact("mbti_ei", v, i++));
  ASSERT_TRUE(SynthesizeUserPages(kit::Context::Background(), *layers.store, model.Bind()).has_value());
  EXPECT_EQ(Page(kUserBasicPage), "MBTI: I.75 S/N?? T/F?? J/P?? → I??? (信度低)\n");
  EXPECT_EQ(Page(kUserRulesPage), "");
  EXPECT_EQ(Page(kUserRelationsPage), "");
  EXPECT_EQ(Page(kUserProfilePage), "page text\n");
  auto calls = model.Calls();
  ASSERT_EQ(calls.size(), 1u);  // the profile only
  EXPECT_EQ(calls[0].system, UserPageTable()[3].system_prompt);
  EXPECT_NE(calls[0].user.find("## mbti_ei\n- I: quiet\n"), std::string::npos) << calls[0].user;
  EXPECT_NE(calls[0].user.find("- E/I (能量来源): I=3, E=1\n"), std::string::npos);
  EXPECT_EQ(testkit::FileMode(layers.user + "/" + kUserProfilePage), 0600);
  EXPECT_EQ(layers.store->LoadUserBasic(), "MBTI: I.75 S/N?? T/F?? J/P?? → I??? (信度低)");
}

TEST_F(PagesFixture, AFailedPageKeepsItsOldText) {
  Save(Fact("org", "Acme"));
  Save(Fact("constraints", "never push to main"));
  testkit::WriteFile(layers.user + "/" + kUserBasicPage, "kept\n");
  // Fails by system prompt, so only the basic page is hit, while the rules page, built after it,
  // must still go through.
  reply = [](const std::string& system, const std::string&) -> errs::Result<std::string> {
    if (system == UserPageTable()[0].system_prompt) return errs::Fail("model down");
    return std::string("## 用户级硬规则（必须遵守）\n- 不要直接推送到 main");
  };
  ASSERT_TRUE(SynthesizeUserPages(kit::Context::Background(), *layers.store, model.Bind()).has_value());
  EXPECT_EQ(Page(kUserBasicPage), "kept\n");
  EXPECT_EQ(Page(kUserRulesPage), "## 用户级硬规则（必须遵守）\n- 不要直接推送到 main\n");
}

TEST_F(PagesFixture, NothingWithoutModelOrDirectory) {
  Save(Fact("org", "Acme"));
  EXPECT_TRUE(SynthesizeUserPages(kit::Context::Background(), *layers.store, nullptr).has_value());
  FileStore none("", "");
  EXPECT_TRUE(SynthesizeUserPages(kit::Context::Background(), none, model.Bind()).has_value());
  EXPECT_FALSE(fs::exists(layers.user + "/" + kUserBasicPage));
}

// Rebuilds from several threads (several callers, one process or more) never
// mix: every page ends whole, one caller's text, and no temporary is left.
TEST_F(PagesFixture, ConcurrentRebuildsNeverInterleave) {
  Save(Fact("org", "Acme"));
  Save(Fact("constraints", "c"));
  std::atomic<int> n{0};
  // Each call answers with its number and 64 KiB of one letter, so a mix of two writers would show
  // as a second letter. Two pages have input, so four threads make eight calls, with letters a to
  // h.
  reply = [&](auto&, auto&) {
    int k = n.fetch_add(1);
    return errs::Result<std::string>(fmt::format("writer {} ", k) + std::string(64 * 1024, 'a' + k % 26));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // One store per thread, so the threads share no store object, only the directories.
      FileStore own(layers.user, layers.project);
      EXPECT_TRUE(SynthesizeUserPages(kit::Context::Background(), own, model.Bind()).has_value());
    });
  }
  for (auto& t : threads) t.join();
  for (const char* page : {kUserBasicPage, kUserRulesPage}) {
    std::string text = Page(page);
    ASSERT_GT(text.size(), 64u * 1024);
    // The last byte is the newline, so the one before it is the fill letter. The number starts at
    // offset 7, after "writer "; the next space ends it, and from there only the fill may come
    // before the final newline.
    char fill = text[text.size() - 2];
    EXPECT_EQ(text.find_first_not_of(fill, text.find(' ', 7) + 1), text.size() - 1) << page;
  }
  for (const auto& e : fs::directory_iterator(layers.user)) {
    EXPECT_EQ(e.path().filename().native().find(".tmp"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace pelmo::memory
