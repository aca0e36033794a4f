/*
 * Pins down the memory file format, the rules from name to file, the directive filter and reading
 * from disk. Format tests compare EncodeMemory's output with exact text, or parse text with
 * ParseMemoryText and compare the fields, with tables of cases for the many small rules. Paths
 * such as /d/x.md there only supply a path and a default name and are not opened. The MemoryFiles
 * tests instead plant real files in a TempDir and read them through RealEnv.
 */
#include "pkg/memory/memory.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "pkg/platform/env.h"
#include "pkg/testkit/testkit.h"
#include "pkg/textutil/rfc3339.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::memory {
namespace {

// Dereferences without a check, so the text must be valid RFC 3339.
TimePoint T(const char* rfc3339) { return *textutil::ParseRFC3339(rfc3339); }

TEST(MemoryFormat, WritesTheHeaderInItsOrder) {
  Memory m;
  m.name = "Project Notes-2";
  // The inner line feed must become a blank, and the comma must put quotes around the first
  // keyword alone.
  m.description = "first line\nsecond line";
  m.keywords = {"a, b", "plain"};
  m.body = "body text";
  EXPECT_EQ(EncodeMemory(m),
            "---\nname: Project Notes-2\ndescription: first line second line\nkeywords: [\"a, b\", plain]\n---\n\n"
            "body text\n");
  EXPECT_EQ(FileName(m.name), "project_notes_2.md");

  Memory full;
  full.name = "n";
  full.type = "project";
  full.description = "  d  ";
  // 18:00:00.5 at +08:00 is 10:00:00.5 UTC, written without its fraction, and the midnight expiry
  // below shrinks to a date. The body already ends in a line feed, so no second one is added.
  full.created_at = T("2026-03-10T18:00:00.5+08:00");
  full.expires_at = T("2026-03-24T00:00:00Z");
  full.consolidated_at = T("2026-03-11T01:02:03Z");
  full.source = {"s1", 3, "/w"};
  full.body = "b\n";
  EXPECT_EQ(EncodeMemory(full),
            "---\nname: n\ntype: project\ndescription: d\ncreated_at: 2026-03-10T10:00:00Z\nexpires: 2026-03-24\n"
            "consolidated_at: 2026-03-11T01:02:03Z\nsource:\n  session_id: s1\n  turn_idx: 3\n  cwd: /w\n---\n\nb\n");
}

// The UTC time decides the form, not the time as given: 08:00 at +08:00 is 00:00 UTC and gives a
// bare date, while 09:30 is 01:30 UTC and keeps its time. Both forms must read back as the same
// instant.
TEST(MemoryFormat, ExpiryForms) {
  struct Case {
    const char* in;
    const char* line;
  } cases[] = {
      {"2026-05-01T00:00:00Z", "expires: 2026-05-01\n"},       // midnight: date only
      {"2026-05-01T00:00:01Z", "expires: 2026-05-01T00:00:01Z\n"},
      {"2026-05-01T08:00:00+08:00", "expires: 2026-05-01\n"},  // converted to UTC first
      {"2026-05-01T09:30:00+08:00", "expires: 2026-05-01T01:30:00Z\n"},
  };
  for (const auto& c : cases) {
    Memory m;
    m.name = "x";
    m.expires_at = T(c.in);
    const std::string text = EncodeMemory(m);
    EXPECT_NE(text.find(c.line), std::string::npos) << c.in << "\n" << text;
    EXPECT_EQ(ParseMemoryText(Layer::kUser, "/d/x.md", text).expires_at, m.expires_at) << c.in;
  }
}

TEST(MemoryFormat, LineFeedsInHeaderValuesNeverBreakTheHeader) {
  // Each value would, written raw, end the header early or inject a key.
  Memory m;
  // Once flattened, the dashes and "type:" no longer start a line, so they neither close the
  // header nor set a key.
  m.name = "evil\n---\ntype: injected";
  m.type = "t\nkeywords: [x]";
  m.description = "d\n---";
  m.source = {"sid\nname: other", 2, "/a\n---"};
  m.body = "the body\n";
  const std::string text = EncodeMemory(m);
  const Memory back = ParseMemoryText(Layer::kProject, "/d/f.md", text);
  EXPECT_EQ(back.name, "evil --- type: injected");
  EXPECT_EQ(back.type, "t keywords: [x]");
  // The keywords text stayed inside the type value; an item here would mean that the value had
  // opened a line of its own.
  EXPECT_TRUE(back.keywords.empty());
  EXPECT_EQ(back.description, "d ---");
  EXPECT_EQ(back.source.session_id, "sid name: other");
  EXPECT_EQ(back.source.cwd, "/a ---");
  EXPECT_EQ(back.source.turn_idx, 2);
  // The leading line feed is the blank line the writer puts after the closing marker, which the
  // reader counts as body.
  EXPECT_EQ(back.body, "\nthe body\n");
}

TEST(MemoryFormat, RoundTrip) {
  Memory m;
  m.layer = Layer::kProject;
  m.name = "Build Steps";
  m.type = "project";
  m.description = "how to build";
  m.created_at = T("2026-01-02T03:04:05Z");
  // Covers trimming, both kinds of quote, non-ASCII text and an inner tab. Only the first item
  // changes: it comes back without its blanks.
  m.keywords = {" spaced ", "q\"uote", "it's", "中文", "tab\there"};
  m.source = {"abc", 0, "/w"};
  m.body = "line1\nline2";
  const Memory back = ParseMemoryText(Layer::kProject, "/d/build_steps.md", EncodeMemory(m));
  EXPECT_EQ(back.name, m.name);
  EXPECT_EQ(back.type, m.type);
  EXPECT_EQ(back.description, m.description);
  EXPECT_EQ(back.created_at, m.created_at);
  EXPECT_EQ(back.keywords, (std::vector<std::string>{"spaced", "q\"uote", "it's", "中文", "tab\there"}));
  EXPECT_EQ(back.source.session_id, "abc");
  EXPECT_EQ(back.source.turn_idx, 0);
  EXPECT_EQ(back.body, "\nline1\nline2\n");
  EXPECT_EQ(back.path, "/d/build_steps.md");
}

TEST(MemoryFormat, TolerantReading) {
  struct Case {
    const char* what;
    const char* text;
    // "note" is expected where the header sets no name, since it comes from the path /d/note.md;
    // an empty name line must give an empty name instead.
    const char* name;
    const char* body;
    int64_t turn;
    const char* session;
  } cases[] = {
      {"no markers", "just text", "note", "just text", 0, ""},
      {"CRLF: no header", "---\r\nname: x\r\n---\r\nbody", "note", "---\r\nname: x\r\n---\r\nbody", 0, ""},
      {"unterminated", "---\nname: x\nbody", "note", "---\nname: x\nbody", 0, ""},
      {"empty header", "---\n---\nbody", "note", "---\n---\nbody", 0, ""},
      {"source with value opens no block", "---\nsource: x\n  session_id: s\n---\nb", "note", "b", 0, ""},
      {"bad turn index", "---\nsource:\n  session_id: s\n  turn_idx: x\n---\nb", "note", "b", 0, "s"},
      {"turn index too long to hold", "---\nsource:\n  session_id: s\n  turn_idx: 18446744073709551616123\n---\nb", "note", "b", 0, "s"},
      {"unindented turn_idx ignored", "---\nsource:\nturn_idx: 4\n---\nb", "note", "b", 0, ""},
      {"tab-indented source", "---\nsource:\n\tturn_idx: 7\n---\nb", "note", "b", 7, ""},
      {"empty name replaces", "---\nname:\n---\nb", "", "b", 0, ""},
      {"quoted name kept", "---\nname: \"q\"\n---\nb", "\"q\"", "b", 0, ""},
      {"closing dashes need not stand alone", "---\nname: n\n----x\nrest", "n", "-x\nrest", 0, ""},
      {"last value wins", "---\nname: a\nname: b\nno colon line\n---\n", "b", "", 0, ""},
  };
  for (const auto& c : cases) {
    const Memory m = ParseMemoryText(Layer::kUser, "/d/note.md", c.text);
    EXPECT_EQ(m.name, c.name) << c.what;
    EXPECT_EQ(m.body, c.body) << c.what;
    EXPECT_EQ(m.source.turn_idx, c.turn) << c.what;
    EXPECT_EQ(m.source.session_id, c.session) << c.what;
  }
  // The base name is just ".md", so nothing is left once the suffix goes. The suffix test counts
  // case, so ".MD" below stays part of the name.
  EXPECT_EQ(ParseMemoryText(Layer::kUser, "/d/.md", "x").name, "");
  EXPECT_EQ(ParseMemoryText(Layer::kUser, "/d/Notes.MD", "x").name, "Notes.MD");

  Memory empty;
  empty.name = "e";
  const std::string text = EncodeMemory(empty);
  // An empty body still gets a line feed of its own: the first of the three ends the marker line,
  // the second is the blank line, the third the body. The last two read back as body.
  EXPECT_EQ(text, "---\nname: e\n---\n\n\n");
  EXPECT_EQ(ParseMemoryText(Layer::kUser, "/d/e.md", text).body, "\n\n");
}

TEST(MemoryFormat, KeywordLists) {
  struct Case {
    const char* value;
    std::vector<std::string> want;
  } cases[] = {
      {"[]", {}},
      {"", {}},
      {"[a, b ,, c]", {"a", "b", "c"}},
      {"['two words', x]", {"two words", "x"}},   // single quotes: stripped, not unescaped
      {"[\"say \\\"hi\\\"\"]", {"say \"hi\""}},    // escaped double quote inside
      {"[\"a,b\", c]", {"a,b", "c"}},              // comma inside quotes does not split
      {"['x']", {"x"}},
      {"[\"\\101\"]", {"A"}},                      // octal escape
      {"[\"bad \\q\"]", {"bad \\q"}},              // failed unescape: quotes removed only
      {"[\"ends in \\\\\", z]", {"ends in \\", "z"}},  // an escaped backslash does not hide the closing quote
  };
  for (const auto& c : cases) EXPECT_EQ(ParseStringList(c.value), c.want) << c.value;
  // The blank item vanishes, " b" gets quotes because trimming shortened it, and "c'd" because it
  // holds a quote.
  EXPECT_EQ(EncodeStringList({" ", "a", " b", "c'd"}), "a, \"b\", \"c'd\"");
  // What the writer makes reads back as the same trimmed items.
  const std::vector<std::string> round_trips[] = {
      {"a, b", "c", "'x 'y\\", "\"q3"},
      {"back\\", "\\", "'", "\"", "tab\there", " padded "},
  };
  for (const auto& items : round_trips) {
    std::vector<std::string> want;
    for (const auto& i : items) want.emplace_back(textutil::TrimSpace(i));
    EXPECT_EQ(ParseStringList(EncodeStringList(items)), want) << EncodeStringList(items);
  }
  // An escaped line break in a file's keyword must not break the header
  // line the keyword is written back on.
  const Memory read = ParseMemoryText(Layer::kProject, "/l/k.md", "---\nname: k\nkeywords: [\"q\\n2\", z]\n---\n\nbody\n");
  // Unquoting turns the escape into a line feed and OneLine turns that into a blank, so the
  // keyword is written back as a plain q 2 on one line.
  EXPECT_EQ(read.keywords, (std::vector<std::string>{"q 2", "z"}));
  const Memory back = ParseMemoryText(Layer::kProject, "/l/k.md", EncodeMemory(read));
  EXPECT_EQ(back.keywords, read.keywords);
  EXPECT_EQ(back.name, "k") << "the header still ends where it did";
}

TEST(MemoryFormat, LooseTimes) {
  EXPECT_EQ(ParseLooseTime("2026-03-24"), T("2026-03-24T00:00:00Z"));
  EXPECT_EQ(ParseLooseTime("2026-03-24T10:00:00.25+02:00"), T("2026-03-24T08:00:00.25Z"));
  // In order: empty; 8 characters instead of 10; day 30 where February 2026 has 28; no date at
  // all; a time that is not RFC 3339 and too long for a bare date.
  for (const char* bad : {"", "2026-3-4", "2026-02-30", "yesterday", "2026-03-24 10:00"}) {
    EXPECT_FALSE(ParseLooseTime(bad).has_value()) << bad;
  }
}

TEST(MemoryFormat, Expiry) {
  Memory m;
  const TimePoint at = T("2026-03-24T00:00:00Z");
  // expires_at is still zero here, which means no expiry rather than 1970.
  EXPECT_FALSE(m.IsExpired(at));
  m.expires_at = at;
  EXPECT_FALSE(m.IsExpired(at));  // equal is not yet expired
  EXPECT_TRUE(m.IsExpired(at + std::chrono::nanoseconds(1)));
}

TEST(MemoryNames, FileStems) {
  // stem: the file stem before "_<8 hex digits>" when the name is hashed,
  // null when the sanitised name is the stem itself.
  struct Case {
    const char* name;
    const char* sanitized;
    const char* stem;
  } cases[] = {
      {"Build Steps", "build_steps", nullptr},
      {"build-steps", "build_steps", nullptr},
      {"", "memory", nullptr},
      {"index_of_things", "index_of_things", nullptr},
      {"ÄBC", "bc", "bc"},  // lower-cased ä is not ASCII: dropped
      {"我的笔记", "memory", "memory"},
      {"v1.2", "v12", "v12"},
      {"a/b", "ab", "ab"},
      // Stems the layer keeps for itself: a leading "_" is skipped by every
      // listing and is the user pages' prefix; "index" is the index file on
      // a disk blind to case.
      {"__x__", "__x__", "memory__x__"},
      {"_user_rules", "_user_rules", "memory_user_rules"},
      {"-draft", "_draft", "memory_draft"},
      {" padded", "_padded", "memory_padded"},
      {"_", "_", "memory_"},
      {"_规则", "_", "memory_"},
      {"INDEX", "index", "index"},
      {"Index", "index", "index"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeName(c.name), c.sanitized) << c.name;
    const std::string stem = FileStem(c.name);
    if (c.stem != nullptr) {
      const std::string want(c.stem);
      // The 9 extra characters are the "_" and the 8 hex digits.
      ASSERT_EQ(stem.size(), want.size() + 9) << c.name << " " << stem;
      EXPECT_EQ(stem.substr(0, want.size()), want) << c.name;
      EXPECT_EQ(stem[want.size()], '_');
      EXPECT_EQ(stem.find_first_not_of("0123456789abcdef", want.size() + 1), std::string::npos) << stem;
    } else {
      EXPECT_EQ(stem, c.sanitized) << c.name;
    }
  }
  EXPECT_EQ(FileStem("INDEX"), FileStem("index"));
  // The trailing "-" survives as "_", so the stems differ before the hash is even added.
  EXPECT_NE(FileStem("_user_rules"), FileStem("-user-rules-"));
  // Names that lose characters no longer share a file; the same name (in any
  // case, with "-" for " ") keeps its own.
  EXPECT_NE(FileStem("我的笔记"), FileStem("你的笔记"));
  // "v1.2", "v12" and "v1/2" share the plain stem v12. Only "v12" keeps it unhashed; the other two
  // are told apart by their keys, v1.2 and v1/2.
  EXPECT_NE(FileStem("v1.2"), FileStem("v12"));
  EXPECT_NE(FileStem("v1.2"), FileStem("v1/2"));
  // Both keys are my_notes.v2, so the hashes agree.
  EXPECT_EQ(FileStem("My Notes.v2"), FileStem("my-notes.V2"));
  EXPECT_EQ(FileStem("我的笔记"), FileStem("我的笔记"));
}

TEST(MemoryNames, Layers) {
  EXPECT_EQ(ParseLayer("user"), Layer::kUser);
  EXPECT_EQ(ParseLayer("project"), Layer::kProject);
  EXPECT_FALSE(ParseLayer("User").has_value());
  EXPECT_EQ(LayerName(Layer::kProject), "project");
}

// The search takes no account of meaning: the sentence about liking to code all night counts
// because it holds 通宵. "stop words list" shows that "stop" alone is not enough, and the daily
// meeting has no number of minutes to match.
TEST(MemoryDirectives, TransientRunControl) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"Please KEEP GOING until done", true},
      {"每 15 分钟检查一次", true},
      {"每15分钟", true},
      {"别让它停下来", true},
      {"直到我说停", true},
      {"work overnight on this", true},
      {"我喜欢通宵写代码", true},
      {"prefers tabs over spaces", false},
      {"每天早上开会", false},
      {"stop words list", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LooksLikeTransientDirective(c.text), c.want) << c.text;
}

TEST(MemoryFiles, ReadingAMissingFileIsNotFound) {
  testkit::TempDir dir("memfmt");
  auto got = ReadMemoryFile(platform::RealEnv(), Layer::kUser, dir / "nope.md");
  ASSERT_FALSE(got);
  EXPECT_TRUE(errs::Is(got.error(), errs::Kind::kNotFound));
  EXPECT_EQ(got.error().op(), "memory.read");
  EXPECT_EQ(got.error().msg(), dir / "nope.md");
  ASSERT_TRUE(testkit::WriteFile(dir / "one.md", "single line"));
  auto one = ReadMemoryFile(platform::RealEnv(), Layer::kProject, dir / "one.md");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->name, "one");
  EXPECT_EQ(one->body, "single line");
  EXPECT_EQ(one->layer, Layer::kProject);
}

// What a project folder can plant under a memory's name is refused, never
// followed or read whole, and the error says why.
TEST(MemoryFiles, ReadingRefusesWhatIsNoPlainSmallFile) {
  testkit::TempDir dir("memfmt");
  // A well-formed memory file, so that following the link would yield a record and fail the test,
  // not end in some other error.
  ASSERT_TRUE(testkit::WriteFile(dir / "target.md", "---\nname: secret\n---\nthe user's secret"));
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> plant;
    const char* says;
  } cases[] = {
      {"link", [&](const std::string& p) { std::filesystem::create_symlink(dir / "target.md", p); },
       "is a symbolic link"},
      {"oversized", [](const std::string& p) { ASSERT_TRUE(testkit::WriteFile(p, std::string(kMaxMemoryReadBytes + 1, 'x'))); },
       "file too large"},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    const std::string path = dir / (std::string(c.name) + ".md");
    // A failed ASSERT inside plant returns from the lambda only, so the read below still runs.
    c.plant(path);
    auto got = ReadMemoryFile(platform::RealEnv(), Layer::kProject, path);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(errs::Is(got.error(), errs::Kind::kNotFound)) << c.name;
    // The kind is the same for each refusal, so only the text of the wrapped cause shows that the
    // file was refused for the expected reason.
    EXPECT_NE(got.error().Text().find(c.says), std::string::npos) << c.name << ": " << got.error().Text();
  }
  // A file exactly at the limit still reads; one byte more is refused above, which fixes the bound
  // as inclusive.
  ASSERT_TRUE(testkit::WriteFile(dir / "fits.md", std::string(kMaxMemoryReadBytes, 'x')));
  EXPECT_TRUE(ReadMemoryFile(platform::RealEnv(), Layer::kProject, dir / "fits.md"));
}

}  // namespace
}  // namespace pelmo::memory
