// /context-window: the count parser, the text edit of config.toml, and the
// file on disk (lock, backups, modes, escapes) read back by the real loader.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "pkg/config/load.h"
#include "pkg/config/model_overrides.h"
#include "pkg/slash/commands.h"
#include "pkg/slash/slash_testutil.h"

namespace pelmo::slash {
namespace {

using namespace internal;
using testing::SlashEnv;
namespace fs = std::filesystem;

// Tests setting a model's context window at three depths: the parser alone, the text edit against
// literal TOML, and the file on disk along with the command. The first two are tables of cases.
// The file tests share a fixture that writes through PersistContextWindowOverride and mostly reads
// back through MergeTOML, so what was written must also parse as configuration. The last test
// drives the command itself and checks that its answer, the agent's memory and the file agree,
// then that memory keeps the value when the file write fails.
TEST(ParseContextWindowSpecTest, Table) {
  struct Case {
    const char* in;
    int64_t want;  // 0: refused
  } cases[] = {
      {"500k", 500000}, {"500K", 500000}, {"500000", 500000}, {"1m", 1000000}, {"1.5m", 1500000},
      {"0.5k", 500},    {" 2 m ", 2000000}, {"0", 0},          {"-5", 0},      {"1e6", 0},
      {"5g", 0},        {"1,000", 0},       {"", 0},           {"k", 0},       {"1.2.3", 0},
      {"99999999999999999999", 0},
  };
  // " 2 m " shows why the parser trims twice: the first trim leaves "2 m", dropping the suffix
  // leaves "2 ", and the second trim gives 2, times 1000000. "1e6" has no point, so it takes the
  // digits-only branch and fails on the e. The twenty nines exceed the 18-digit limit, so they are
  // refused before std::stoll could throw.
  for (const auto& c : cases) {
    auto r = ParseContextWindowSpec(c.in);
    // Zero can stand for refusal here because a plain "0" is refused too. The accepted input that
    // does yield 0 is checked separately after the loop.
    if (c.want == 0) {
      EXPECT_FALSE(r.has_value()) << c.in;
    } else {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
  // The two messages tell the branches apart: text without a point is reported as a bad positive
  // integer, text with one as a bad positive number.
  EXPECT_EQ(ParseContextWindowSpec("abc").error().Text(), "无法解析 \"abc\" 为正整数 token 数");
  EXPECT_EQ(ParseContextWindowSpec("x.5").error().Text(), "无法解析 \"x.5\" 为正 token 数");
  // A ten-thousandth of a k multiplies to less than one: 0, which the agent refuses.
  auto tiny = ParseContextWindowSpec("0.0001k");
  ASSERT_TRUE(tiny.has_value());
  // The parser tests for a positive value before it scales: 0.0001 passes, 0.0001 * 1000 is 0.1,
  // and the cast to int64_t cuts that to 0.
  EXPECT_EQ(*tiny, 0);
}

// Each case sets 7 for provider p and model m. A miss must return the text unchanged with matched
// false; adding a new block is seen only in the file tests. Comparing the whole text also pins
// what a replaced line loses: its indentation and its trailing comment.
TEST(UpsertContextWindowTest, Table) {
  struct Case {
    const char* name;
    std::string in;
    bool matched;
    std::string out;
  } cases[] = {
      {"replaces the existing line", "[[models]]\nname = \"m\"\n  context_window = 5 # old\n", true,
       "[[models]]\nname = \"m\"\ncontext_window = 7\n"},
      {"inserts after the last key, above trailing comments",
       "[[models]]\nname = \"m\"\nprovider = \"p\"\n\n# note\n[agent]\nx = 1\n", true,
       "[[models]]\nname = \"m\"\nprovider = \"p\"\ncontext_window = 7\n\n# note\n[agent]\nx = 1\n"},
      {"another provider's block stays", "[[models]]\nname = \"m\"\nprovider = \"q\"\n", false,
       "[[models]]\nname = \"m\"\nprovider = \"q\"\n"},
      {"a block without provider matches", "[[models]]\nname = \"m\"\n", true, "[[models]]\nname = \"m\"\ncontext_window = 7\n"},
      {"CRLF kept on the changed line", "[[models]]\r\nname = \"m\"\r\ncontext_window = 1\r\n", true,
       "[[models]]\r\nname = \"m\"\r\ncontext_window = 7\r\n"},
      {"CRLF on an inserted line", "[[models]]\r\nname = \"m\"\r\n", true, "[[models]]\r\nname = \"m\"\r\ncontext_window = 7\r\n"},
      {"a literal-string name matches too", "[[models]]\nname = 'm'\n", true, "[[models]]\nname = 'm'\ncontext_window = 7\n"},
      {"a longer key with the same start is no name", "[[models]]\nnamex = \"m\"\n", false, "[[models]]\nnamex = \"m\"\n"},
      {"second block matches", "[[models]]\nname = \"a\"\ncontext_window = 1\n[[models]]\nname = \"m\"\n", true,
       "[[models]]\nname = \"a\"\ncontext_window = 1\n[[models]]\nname = \"m\"\ncontext_window = 7\n"},
  };
  for (const auto& c : cases) {
    Upsert u = UpsertContextWindowInTOML(c.in, "p", "m", 7);
    EXPECT_EQ(u.matched, c.matched) << c.name;
    EXPECT_EQ(u.text, c.out) << c.name;
  }
}

// Path() must name the same file that the command derives from the user config directory, because
// the command test writes through the handler and reads back through this fixture.
class ContextWindowFileTest : public SlashEnv {
 protected:
  std::string Path() const { return user_dir_ + "/config.toml"; }
  // Masks st_mode down to the permission bits, since it also carries the file type. If stat fails,
  // the zeroed struct makes this return 0 after recording the failure.
  static mode_t Mode(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }
  std::vector<std::string> Backups() const {
    std::vector<std::string> out;
    // Directory iteration has no defined order, so callers may count or search the result but not
    // rely on positions.
    for (const auto& e : fs::directory_iterator(user_dir_))
      if (e.path().filename().string().rfind("config.toml.bak.", 0) == 0) out.push_back(e.path().string());
    return out;
  }
  // The file as the real loader reads it.
  config::Config Loaded() {
    // Starts from a fresh Config rather than the agent's, so a value found here was read from disk
    // and not from memory.
    config::Config c;
    std::string text = testkit::ReadFile(Path());
    auto st = config::MergeTOML(c, text, Path());
    EXPECT_TRUE(st.has_value()) << st.error().Text() << "\n" << text;
    return c;
  }
};

TEST_F(ContextWindowFileTest, MissingFileGetsABlockAndNoBackup) {
  ASSERT_TRUE(PersistContextWindowOverride(Path(), "alpha", "gpt-4o", 500000).has_value());
  // The new block opens with an empty line even when no text comes before it.
  EXPECT_EQ(testkit::ReadFile(Path()), "\n[[models]]\nname = \"gpt-4o\"\nprovider = \"alpha\"\ncontext_window = 500000\n");
  EXPECT_EQ(Mode(Path()), 0600u);
  EXPECT_TRUE(Backups().empty());
}

// The first pass adds six entries and the second must find each one again by its decoded name. A
// lookup that compared the escaped text with the raw name would append instead, and the count
// would exceed six.
TEST_F(ContextWindowFileTest, AwkwardNamesRoundTripAndAreEditedInPlace) {
  const std::string names[] = {"q\"uote", "back\\slash", "new\nline", "ünï—码", "tab\there", "ctl\x01"};
  testkit::WriteFile(Path(), "[agent]\ndefault_model = \"x\"\n");
  for (const auto& n : names) ASSERT_TRUE(PersistContextWindowOverride(Path(), "prov\"1", n, 1000).has_value()) << n;
  for (const auto& n : names) ASSERT_TRUE(PersistContextWindowOverride(Path(), "prov\"1", n, 2000).has_value()) << n;
  config::Config c = Loaded();
  ASSERT_EQ(c.models.size(), std::size(names)) << testkit::ReadFile(Path());  // no duplicate blocks
  for (size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(c.models[i].name, names[i]);
    EXPECT_EQ(c.models[i].provider, "prov\"1");
    EXPECT_EQ(c.models[i].context_window, 2000) << names[i];
  }
  EXPECT_EQ(c.agent.default_model, "x");
}

TEST_F(ContextWindowFileTest, BackupsArePrivateAndPruned) {
  testkit::WriteFile(Path(), "# mine\r\n[[models]]\r\nname = \"m\"\r\n");
  // Loosens the mode first, so the 0600 checks below prove that the edit tightens both the file
  // and its backup.
  chmod(Path().c_str(), 0644);
  // Ten older backups; the edit writes an eleventh and the oldest goes.
  for (int i = 0; i < 10; ++i) {
    const std::string b = Path() + ".bak.2020010" + std::to_string(i % 10) + "_00000" + std::to_string(i % 10);
    testkit::WriteFile(b, "old");
    // Ages run from 100 hours for i = 0 down to 91 for i = 9, so the oldest by time is also the
    // first by name, and the test holds whichever of the two pruning goes by.
    fs::last_write_time(b, fs::file_time_type::clock::now() - std::chrono::hours(100 - i));
  }
  ASSERT_TRUE(PersistContextWindowOverride(Path(), "p", "m", 42).has_value());
  EXPECT_EQ(testkit::ReadFile(Path()), "# mine\r\n[[models]]\r\nname = \"m\"\r\ncontext_window = 42\r\n");
  EXPECT_EQ(Mode(Path()), 0600u);
  auto backups = Backups();
  EXPECT_EQ(backups.size(), 10u);
  EXPECT_FALSE(fs::exists(Path() + ".bak.20200100_000000"));  // the oldest
  bool found_new = false;
  for (const auto& b : backups) {
    // The new backup is recognised by content, as the ten planted ones hold "old". It must equal
    // the file before the edit, CRLF included.
    if (testkit::ReadFile(b) == "# mine\r\n[[models]]\r\nname = \"m\"\r\n") {
      found_new = true;
      EXPECT_EQ(Mode(b), 0600u);
    }
  }
  EXPECT_TRUE(found_new);
}

TEST_F(ContextWindowFileTest, ConcurrentEditsLoseNothing) {
  // Two writers (the lock is per open file description, so two threads stand
  // in for two processes) each add their own models.
  std::vector<std::thread> ts;
  for (int w = 0; w < 2; ++w) {
    // w is captured by value because the loop changes it while the thread is running.
    ts.emplace_back([&, w] {
      for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(PersistContextWindowOverride(Path(), "p", "w" + std::to_string(w) + "-" + std::to_string(i), 1000 + i)
                        .has_value());
    });
  }
  for (auto& t : ts) t.join();
  // Two writers with ten distinct names each. If one edit overwrote the other's result, fewer than
  // 20 entries would remain.
  EXPECT_EQ(Loaded().models.size(), 20u);
}

TEST_F(ContextWindowFileTest, CommandSetsMemoryAndFile) {
  auto a = MakeAgent();
  Handler h = MakeHandler(a);
  const std::string show = h.Handle("/context-window", "").output;
  // rfind with position 0 is a prefix test, which leaves the token count and the rest of the
  // answer open.
  EXPECT_EQ(show.rfind("模型：alpha/gpt-4o\n上下文窗口：", 0), 0u) << show;
  EXPECT_NE(show.find("来源：内置前缀表"), std::string::npos) << show;
  EXPECT_EQ(h.Handle("/context_window", "abc").output, "[error] /context-window: 无法解析 \"abc\" 为正整数 token 数");
  // The parser accepts this as 0 and the agent refuses it, so the handler returns before it
  // touches the file.
  EXPECT_EQ(h.Handle("/context-window", "0.0001k").output, "[error] /context-window: 上下文窗口必须是正整数 token 数，收到 0");

  EXPECT_EQ(h.Handle("/contextwindow", "1.5m").output,
            "[ok] alpha/gpt-4o 上下文窗口已设为 1.5M tokens。\n本次立即生效，已写入全局配置（重启仍有效）。");
  auto o = config::FindModelOverride(*cfg_, "alpha", "gpt-4o");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->context_window, 1500000);
  EXPECT_EQ(a->ContextWindow(), 1500000);
  EXPECT_NE(h.Handle("/context-window", "").output.find("来源：配置文件（[[models]] 显式覆盖）"), std::string::npos);
  config::Config c = Loaded();
  ASSERT_EQ(c.models.size(), 1u);
  EXPECT_EQ(c.models[0].context_window, 1500000);

  // A file that cannot be written: memory keeps the value, the answer says so.
  fs::remove(Path());
  // A directory in the file's place makes the write fail even for root, whom permission bits would
  // not stop.
  fs::create_directories(Path());  // a directory where the file should be
  const std::string fail = h.Handle("/context-window", "300k").output;
  EXPECT_EQ(fail.rfind("[error] /context-window: 内存已生效（300K tokens）但写入配置失败：", 0), 0u) << fail;
  // The handler sets memory before it writes the file and does not roll back on failure, so 300000
  // stays in force.
  EXPECT_EQ(a->ContextWindow(), 300000);
}

}  // namespace
}  // namespace pelmo::slash
