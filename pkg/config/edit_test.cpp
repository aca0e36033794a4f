// The program's own edits of config.toml: one key of one [[models]] entry
// changes, every other byte of a commented file with other tables stays.
#include "pkg/config/edit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <set>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/config/load.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::config {
namespace {

namespace fs = std::filesystem;

const TableEntryRef kModelM{"models", {{"name", "m", false}, {"provider", "p", true}}};

// A user's file: comments above, beside and between tables, other tables
// before and after the entry, a second entry for another model.
constexpr char kUserFile[] =
    "# my settings\n"
    "[agent]\n"
    "default_model = \"m\"  # the usual one\n"
    "\n"
    "[[models]]\n"
    "name = \"other\"\n"
    "context_window = 1\n"
    "\n"
    "[[models]]\n"
    "# the big one\n"
    "name = \"m\"\n"
    "  provider = \"p\"   # keep\n"
    "\n"
    "# trailing note of the entry\n"
    "[compression]\n"
    "enable = true\n";

TEST(SetTableEntryKeyTest, Table) {
  struct Case {
    const char* name;  // the fault the row catches
    std::string in;
    bool matched;
    std::string out;
  } cases[] = {
      {"inserted after the entry's last key; comments, blank lines and other tables kept", kUserFile, true,
       "# my settings\n[agent]\ndefault_model = \"m\"  # the usual one\n\n[[models]]\nname = \"other\"\n"
       "context_window = 1\n\n[[models]]\n# the big one\nname = \"m\"\n  provider = \"p\"   # keep\n"
       "context_window = 7\n\n# trailing note of the entry\n[compression]\nenable = true\n"},
      {"an existing line is replaced whole, its comment with it",
       "[[models]]\nname = \"m\"\n  context_window = 5 # old\n# after\n", true,
       "[[models]]\nname = \"m\"\ncontext_window = 7\n# after\n"},
      {"a longer key that starts with the key is another key",
       "[[models]]\nname = \"m\"\ncontext_window_note = 5\n", true,
       "[[models]]\nname = \"m\"\ncontext_window_note = 5\ncontext_window = 7\n"},
      {"another provider's entry stays", "[[models]]\nname = \"m\"\nprovider = \"q\"\n", false,
       "[[models]]\nname = \"m\"\nprovider = \"q\"\n"},
      {"an entry without the optional key matches", "[[models]]\nname = \"m\"\n", true,
       "[[models]]\nname = \"m\"\ncontext_window = 7\n"},
      {"an entry without a required key does not", "[[models]]\nprovider = \"p\"\n", false,
       "[[models]]\nprovider = \"p\"\n"},
      {"the key in a plain table of the same name is not the entry's", "[models]\nname = \"m\"\n", false,
       "[models]\nname = \"m\"\n"},
      {"CRLF kept on the changed line", "[[models]]\r\nname = \"m\"\r\ncontext_window = 1\r\n", true,
       "[[models]]\r\nname = \"m\"\r\ncontext_window = 7\r\n"},
      {"CRLF on an inserted line", "# c\r\n[[models]]\r\nname = \"m\"\r\n", true,
       "# c\r\n[[models]]\r\nname = \"m\"\r\ncontext_window = 7\r\n"},
      {"no final line break: none added", "[[models]]\nname = \"m\"", true,
       "[[models]]\nname = \"m\"\ncontext_window = 7"},
      {"a literal-string name matches", "[[models]]\nname = 'm'\n", true, "[[models]]\nname = 'm'\ncontext_window = 7\n"},
      {"an escaped name is decoded before comparing", "[[models]]\nname = \"\\u006D\"\n", true,
       "[[models]]\nname = \"\\u006D\"\ncontext_window = 7\n"},
      {"a longer key with the same start is no name", "[[models]]\nnamex = \"m\"\n", false,
       "[[models]]\nnamex = \"m\"\n"},
      {"only the first matching entry changes",
       "[[models]]\nname = \"m\"\ncontext_window = 1\n[[models]]\nname = \"m\"\ncontext_window = 2\n", true,
       "[[models]]\nname = \"m\"\ncontext_window = 7\n[[models]]\nname = \"m\"\ncontext_window = 2\n"},
      {"an empty text has no entry", "", false, ""},
  };
  for (const auto& c : cases) {
    TableEdit e = SetTableEntryKey(c.in, kModelM, "context_window", "7");
    EXPECT_EQ(e.matched, c.matched) << c.name;
    EXPECT_EQ(e.text, c.out) << c.name;
  }
}

TEST(TomlQuoteTest, QuotedTextReadsBackAsTheText) {
  const std::string texts[] = {"plain", "q\"uote", "back\\slash", "new\nline\r", "tab\t", "ctl\x01\x7f", "ünï—码"};
  for (const auto& t : texts) {
    const std::string line = "name = " + TomlQuote(t);
    EXPECT_EQ(TomlStringField({line}, "name"), t) << line;
  }
  EXPECT_EQ(TomlQuote("bad\xff"), "\"bad\xEF\xBF\xBD\"");
  EXPECT_EQ(TomlStringField({"name = 42"}, "name"), std::nullopt);
  EXPECT_EQ(TomlStringField({"name = \"open"}, "name"), std::nullopt);
  EXPECT_EQ(TomlStringField({"name = \"bad \\q\""}, "name"), std::nullopt);
}

mode_t Mode(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(SetTableEntryKeyInFileTest, EditsInPlaceWithPrivateBackup) {
  testkit::TempDir dir("config-edit");
  const std::string path = dir / "config.toml";
  testkit::WriteFile(path, kUserFile);
  ASSERT_TRUE(SetTableEntryKeyInFile(path, kModelM, "context_window", "500000").has_value());
  const std::string now = testkit::ReadFile(path);
  EXPECT_EQ(now, SetTableEntryKey(kUserFile, kModelM, "context_window", "500000").text);
  EXPECT_EQ(Mode(path), 0600u);
  int backups = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().filename().string().rfind("config.toml.bak.", 0) != 0) continue;
    ++backups;
    EXPECT_EQ(testkit::ReadFile(e.path().string()), kUserFile);
    EXPECT_EQ(Mode(e.path().string()), 0600u);
  }
  EXPECT_EQ(backups, 1);
  // What the loader makes of the edited file: the edit, and the rest as before.
  Config c;
  ASSERT_TRUE(MergeTOML(c, now, path).has_value());
  ASSERT_EQ(c.models.size(), 2u);
  EXPECT_EQ(c.models[1].context_window, 500000);
  EXPECT_EQ(c.agent.default_model, "m");
}

TEST(SetTableEntryKeyInFileTest, NoMatchingEntryAppendsOne) {
  testkit::TempDir dir("config-edit");
  const std::string path = dir.path() + "/sub/config.toml";  // the directory is made too
  ASSERT_TRUE(SetTableEntryKeyInFile(path, {"models", {{"name", "n\"1", false}, {"provider", "p", true}}},
                                     "context_window", "9")
                  .has_value());
  EXPECT_EQ(testkit::ReadFile(path), "\n[[models]]\nname = \"n\\\"1\"\nprovider = \"p\"\ncontext_window = 9\n");
  EXPECT_EQ(Mode(dir / "sub"), 0700u);
}

std::vector<std::string> Backups(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("config.toml.bak.", 0) == 0) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A whole-file write: every earlier text kept in a backup of its own (no two
// writes in one second share one), file and backups private, the file
// replaced in one step, at most ten backups of ours kept and none of the
// user's touched.
TEST(WriteConfigFileTest, BacksUpEveryTextAndReplacesInOneStep) {
  testkit::TempDir dir("config-write");
  const std::string path = dir.path() + "/state/config.toml";
  auto first = WriteConfigFile(path, "v0\n");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->backup, "") << "no file, no backup";
  EXPECT_EQ(first->bytes, 3u);
  EXPECT_EQ(Mode(dir.path() + "/state"), 0700u);
  EXPECT_EQ(Mode(path), 0600u);

  // A reader holding the old file open keeps reading the old text: the new
  // one was written beside it and renamed over it, never written in place.
  FILE* old = std::fopen(path.c_str(), "r");
  ASSERT_NE(old, nullptr);
  testkit::WriteFile(dir.path() + "/state/config.toml.bak.manual", "mine");
  for (int i = 1; i <= 12; ++i) {
    auto w = WriteConfigFile(path, "v" + std::to_string(i) + "\n");
    ASSERT_TRUE(w) << w.error().Text();
    EXPECT_EQ(testkit::ReadFile(w->backup), "v" + std::to_string(i - 1) + "\n") << "each backup holds the text it replaced";
    EXPECT_EQ(Mode(w->backup), 0600u);
  }
  char buf[8] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf - 1, old), 3u);
  EXPECT_STREQ(buf, "v0\n");
  std::fclose(old);
  EXPECT_EQ(testkit::ReadFile(path), "v12\n");
  // Twelve writes well within a few seconds: without distinct names most
  // would have replaced one another's backups. Ten of ours remain, with the
  // newest texts, and the user's own.
  const auto names = Backups(dir.path() + "/state");
  ASSERT_EQ(names.size(), 11u);
  EXPECT_NE(std::find(names.begin(), names.end(), "config.toml.bak.manual"), names.end());
  std::set<std::string> texts;
  for (const auto& n : names) texts.insert(testkit::ReadFile(dir.path() + "/state/" + n));
  for (int i = 2; i <= 11; ++i) EXPECT_EQ(texts.count("v" + std::to_string(i) + "\n"), 1u) << i;
}

// The backup a writer has just made and reports survives the pruning right
// after it, also when the clock was set back and the ten backups beside it
// carry later times; the oldest of those goes instead.
TEST(PruneConfigBackupsTest, TheBackupJustMadeSurvivesAClockSetBack) {
  struct Writer {
    const char* name;
    // Writes over path; gives the backup it made ("" when it cannot tell).
    std::function<std::string(const std::string& path)> write;
  };
  const Writer writers[] = {
      {"a whole-file write",
       [](const std::string& path) {
         auto w = WriteConfigFile(path, "new = 1\n");
         EXPECT_TRUE(w) << w.error().Text();
         return w ? w->backup : std::string();
       }},
      {"a one-key edit",
       [](const std::string& path) {
         EXPECT_TRUE(SetTableEntryKeyInFile(path, kModelM, "context_window", "9").has_value());
         return std::string();
       }},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    testkit::TempDir dir("config-prune");
    const std::string path = dir / "config.toml";
    testkit::WriteFile(path, kUserFile);
    const auto later = fs::file_time_type::clock::now() + std::chrono::hours(24);
    for (int i = 0; i < 10; ++i) {
      const std::string old = path + ".bak.2099010" + std::to_string(i) + "_000000";
      testkit::WriteFile(old, "older " + std::to_string(i));
      fs::last_write_time(old, later + std::chrono::minutes(i));
    }
    std::string made = w.write(path);
    const auto names = Backups(dir.path());
    if (made.empty()) {
      for (const auto& n : names) {
        if (!n.starts_with("config.toml.bak.2099")) made = dir / n;
      }
    }
    ASSERT_FALSE(made.empty()) << "the backup just made is gone";
    EXPECT_EQ(testkit::ReadFile(made), kUserFile);
    EXPECT_EQ(names.size(), 10u);
    EXPECT_EQ(std::count(names.begin(), names.end(), "config.toml.bak.20990100_000000"), 0) << "the oldest goes";
  }
}

TEST(WriteConfigFileTest, AFileThatCannotBeReadIsLeftAlone) {
  testkit::TempDir dir("config-write");
  const std::string path = dir / "config.toml";
  fs::create_directories(path);  // exists, cannot be read as a file
  auto w = WriteConfigFile(path, "x = 1\n");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text().rfind("备份当前配置失败，未写入：", 0), 0u) << w.error().Text();
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_TRUE(Backups(dir.path()).empty());
}

}  // namespace
}  // namespace pelmo::config
