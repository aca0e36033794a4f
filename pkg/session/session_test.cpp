#include "pkg/session/session.h"

#include "pkg/platform/dirs.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/platform/fault_env.h"
#include "pkg/platform/filelock.h"
#include "pkg/testkit/testkit.h"

namespace pelmo::session {
namespace {

namespace fs = std::filesystem;
using llm::ContentBlock;
using llm::Message;
using testkit::ReadFile;
using testkit::TempDir;
using testkit::WriteFile;

std::vector<std::string> Kinds(const std::string& file) {
  std::vector<std::string> out;
  std::istringstream in(file);
  for (std::string line; std::getline(in, line);) {
    out.push_back(nlohmann::json::parse(line).at("type").get<std::string>());
  }
  return out;
}

std::vector<std::string> AsideFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(".corrupt-") != std::string::npos) out.push_back(e.path().string());
  }
  return out;
}

Message User(std::string text) { return Message{llm::kRoleUser, {ContentBlock::OfText(std::move(text))}, false}; }

Message Call(std::string id, std::string input) {
  return Message{llm::kRoleAssistant, {ContentBlock::OfToolUse({std::move(id), "bash", std::move(input)})}, false};
}

Message ToolOut(std::string id, std::string text) {
  llm::ToolResultBlock r;
  r.tool_use_id = std::move(id);
  r.content.push_back(ContentBlock::OfText(std::move(text)));
  return Message{llm::kRoleTool, {ContentBlock::OfToolResult(std::move(r))}, false};
}

Snapshot Basic(std::string id, std::string cwd) {
  Snapshot s;
  s.meta.session_id = std::move(id);
  s.meta.cwd = std::move(cwd);
  s.meta.provider = "p";
  s.meta.model = "m";
  s.meta.mode = "primary";
  s.messages = {User("hello"), Message{llm::kRoleAssistant, {ContentBlock::OfText("hi")}, false}};
  return s;
}

class SessionStoreTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  std::string root_ = tmp_ / "projects";
  std::string cwd_ = "/work/proj";
  FileStore store_{root_};
  std::string Dir() const { return root_ + "/work--proj"; }
};

TEST(EncodeProjectPathTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"C:\\Users\\me\\proj", "C--Users--me--proj"},
      {"D:\\work\\proj", "D--work--proj"},
      {"\\\\srv\\share\\p", "--srv--share--p"},
      {"/home/me/p", "home--me--p"},
      {"/a/./b/../c//", "a--c"},
      {"/../../etc", "etc"},  // ".." never climbs above the root
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeProjectPath(c.in), c.want) << c.in;
  // A relative directory is taken from the current one.
  EXPECT_EQ(EncodeProjectPath("rel"), EncodeProjectPath(fs::current_path().string() + "/rel"));
}

// A deep working directory (273 bytes) would make a folder name longer than
// one element holds: its sessions still save, list and load.
TEST_F(SessionStoreTest, ADeepWorkingDirectoryKeepsItsSessions) {
  std::string cwd = "/home/me";
  while (cwd.size() < 273) cwd += "/" + std::string(std::min<size_t>(60, 273 - cwd.size() - 1), 'd');
  ASSERT_EQ(cwd.size(), 273u);
  const std::string name = EncodeProjectPath(cwd);
  EXPECT_LE(name.size(), platform::kMaxNameBytes);
  EXPECT_TRUE(name.starts_with("home--me--ddd")) << name;
  ASSERT_TRUE(store_.Save(Basic("deep1", cwd)));
  EXPECT_TRUE(fs::exists(fs::path(root_) / name / "deep1.jsonl"));
  auto listed = store_.List(cwd);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].meta.session_id, "deep1");
  auto loaded = store_.Load(cwd, "deep1");
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->messages.size(), 2u);
  EXPECT_TRUE(store_.List(cwd + "x")->empty()) << "a neighbour with the same beginning has its own folder";
}

TEST_F(SessionStoreTest, SessionPathsComeFromSanitisedIDs) {
  EXPECT_EQ(store_.SessionPath(cwd_, ""), "");
  EXPECT_EQ(store_.SessionPath("", "abc"), "");
  struct Case {
    std::string id, file;
  } cases[] = {
      {"abc", "abc.jsonl"},
      {"a_b", "a_b.jsonl"},
      {"会话.1", "会话.1.jsonl"},
      // Ids with a separator or a parent reference get "_" in their place and
      // their bytes in hex, so that they never meet a plain id.
      {"../x", "__x~2e2e2f78.jsonl"},
      {"a\\..\\b", "a___b~615c2e2e5c62.jsonl"},
      {"a/b", "a_b~612f62.jsonl"},
      {"a~b", "a~b~617e62.jsonl"},  // "~" itself is rewritten, so kept names never hold one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store_.SessionPath(cwd_, c.id), Dir() + "/" + c.file) << c.id;
    Snapshot s = Basic(c.id, cwd_);
    s.user_goal = "goal of " + c.id;
    ASSERT_TRUE(store_.Save(s)) << c.id;
    EXPECT_TRUE(fs::exists(Dir() + "/" + c.file)) << c.id;
  }
  // Every id kept its own file: none was overwritten by another.
  for (const auto& c : cases) {
    auto back = store_.Load(cwd_, c.id);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->meta.session_id, c.id);  // the id itself is kept unchanged
    EXPECT_EQ(back->user_goal, "goal of " + c.id);
  }
  EXPECT_FALSE(fs::exists(root_ + "/x.jsonl"));
  EXPECT_FALSE(store_.Save(Basic("", cwd_)));
  EXPECT_EQ(store_.Save(Basic("", cwd_)).error().Text(), "session.Save: SessionID required");
}

TEST_F(SessionStoreTest, IDsThatCannotNameAFileAreRefused) {
  const std::string with_nul("a\0b", 3);
  struct Case {
    std::string name, id, why;
  } cases[] = {
      {"NUL", with_nul, "holds a control character"},
      {"line feed", "x\ny", "holds a control character"},
      {"escape", "x\x1b[2J", "holds a control character"},
      {"too long", std::string(201, 'a'), "too long for a file name"},
      {"too long once rewritten", std::string(70, '/'), "too long for a file name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store_.SessionPath(cwd_, c.id), "") << c.name;
    const auto saved = store_.Save(Basic(c.id, cwd_));
    ASSERT_FALSE(saved) << c.name;
    EXPECT_TRUE(errs::Is(saved.error(), errs::Kind::kInvalidInput)) << c.name;
    EXPECT_NE(saved.error().Text().find(c.why), std::string::npos) << saved.error().Text();
    EXPECT_EQ(saved.error().Text().rfind("session.Save: ", 0), 0u) << saved.error().Text();
    auto loaded = store_.Load(cwd_, c.id);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_FALSE(IsNotExist(loaded.error())) << c.name;
    EXPECT_FALSE(store_.Delete(cwd_, c.id)) << c.name;
    EXPECT_FALSE(store_.Register(cwd_, c.id)) << c.name;
  }
  // Nothing was written for any of them.
  EXPECT_FALSE(fs::exists(Dir()) && !fs::is_empty(Dir()));
  // The longest id that fits is accepted.
  EXPECT_TRUE(store_.Save(Basic(std::string(200, 'a'), cwd_)));
}

TEST_F(SessionStoreTest, FullRoundTrip) {
  Snapshot s = Basic("s1", cwd_);
  s.meta.created_at = Time{} + std::chrono::seconds(1700000000) + std::chrono::nanoseconds(123456789);
  s.meta.updated_at = s.meta.created_at + std::chrono::seconds(5);
  s.meta.title = "T";
  s.meta.agent_id = "default";
  s.meta.auto_compact_spec = "80%";
  s.meta.keep_recent_turns = 3;
  manifest::Manifest m;
  m.StartTurn();
  ASSERT_TRUE(m.AddBlock(manifest::kKindInput, 0, 0, ""));
  s.manifest = m.Snapshot();
  pins::Store p;
  ASSERT_TRUE(p.Set("goal", "ship"));
  s.pins = p.Snapshot();
  s.compact_brief = "brief";
  s.user_goal = "goal";
  s.messages.push_back(Call("c1", R"({"command":"ls"})"));
  s.messages.push_back(ToolOut("c1", "file\n"));
  ASSERT_TRUE(store_.Save(s));

  const std::string path = store_.SessionPath(cwd_, "s1");
  EXPECT_EQ(Kinds(ReadFile(path)), (std::vector<std::string>{"meta", "manifest", "pins", "compact_brief", "user_goal",
                                                             "message", "message", "message", "message"}));
  EXPECT_EQ(testkit::FileMode(path), 0600);
  EXPECT_EQ(testkit::FileMode(Dir()), 0700);
  EXPECT_EQ(testkit::FileMode(root_), 0700);
  auto back = store_.Load(cwd_, "s1");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->meta, s.meta);
  EXPECT_EQ(back->messages, s.messages);
  EXPECT_EQ(back->manifest, s.manifest);
  EXPECT_EQ(back->pins, s.pins);
  EXPECT_EQ(back->compact_brief, "brief");
  EXPECT_EQ(back->user_goal, "goal");
  EXPECT_EQ(back->skipped_lines, 0);
}

TEST_F(SessionStoreTest, MinimalSnapshotAndFilledTimes) {
  Snapshot s = Basic("s2", cwd_);
  s.pins = pins::Persisted{};  // empty table: no pins line
  ASSERT_TRUE(store_.Save(s));
  EXPECT_EQ(Kinds(ReadFile(store_.SessionPath(cwd_, "s2"))),
            (std::vector<std::string>{"meta", "message", "message"}));
  auto back = store_.Load(cwd_, "s2");
  ASSERT_TRUE(back);
  EXPECT_NE(back->meta.updated_at, Time{});
  EXPECT_EQ(back->meta.created_at, back->meta.updated_at);
  EXPECT_FALSE(back->manifest.has_value());
  EXPECT_FALSE(back->pins.has_value());
}

TEST_F(SessionStoreTest, OddTextsSurviveByteForByte) {
  const std::string bad_utf8 = std::string("out \xff\xfe\x80 end ") + "中";
  struct Case {
    std::string name;
    Message msg;
  } cases[] = {
      {"input that is not JSON", Call("c1", R"({"command": "ls", )")},
      {"input that is a JSON string", Call("c2", R"("just text")")},
      {"input the parser would rewrite", Call("c3", R"({"a":"\u00e9","n":1e5})")},
      {"empty input", Call("c5", "")},
      {"input with invalid UTF-8", Call("c6", std::string("{\"p\":\"\xc3\x28\"}"))},
      {"tool output with invalid UTF-8", ToolOut("c1", bad_utf8)},
      {"text and thinking with invalid UTF-8",
       Message{llm::kRoleAssistant, {ContentBlock::OfThinking("\xe2\x82"), ContentBlock::OfText("a\xc0z")}, false}},
  };
  Snapshot s = Basic("odd", cwd_);
  s.compact_brief = "brief \xff";
  s.user_goal = "goal \xfe";
  s.meta.title = "title \xf0\x9f";
  for (const auto& c : cases) s.messages.push_back(c.msg);
  ASSERT_TRUE(store_.Save(s));
  // Every line is valid JSON of valid UTF-8.
  const std::string file = ReadFile(store_.SessionPath(cwd_, "odd"));
  std::istringstream in(file);
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  }
  auto back = store_.Load(cwd_, "odd");
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_EQ(back->messages.size(), s.messages.size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(back->messages[2 + i], cases[i].msg) << cases[i].name;
  }
  EXPECT_EQ(back->compact_brief, s.compact_brief);
  EXPECT_EQ(back->user_goal, s.user_goal);
  EXPECT_EQ(back->meta.title, s.meta.title);
  // A later save of the same history still works and gives the same file.
  ASSERT_TRUE(store_.Save(*back));
  auto again = store_.Load(cwd_, "odd");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->messages, s.messages);
}

TEST_F(SessionStoreTest, DamagedLinesAfterTheFirst) {
  ASSERT_TRUE(store_.Save(Basic("d", cwd_)));
  const std::string path = store_.SessionPath(cwd_, "d");
  WriteFile(path, ReadFile(path) +
                      "{\"type\":\"user_goal\",\"goal\":\"first\"}\n"
                      "{\"type\":\"note\",\"text\":\"ignored\"}\n"
                      "not json at all\n"
                      "{\"type\":\"message\",\"message\":{\"role\":5}}\n"
                      "{\"type\":\"user_goal\",\"goal\":\"second\"}\n"
                      "{\"type\":\"meta\",\"meta\":{\"session_id\":\"other\"}}\n");
  const std::string original = ReadFile(path);
  auto back = store_.Load(cwd_, "d");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->user_goal, "second");
  EXPECT_EQ(back->messages.size(), 2u);
  EXPECT_EQ(back->meta.session_id, "d");
  EXPECT_EQ(back->skipped_lines, 2);

  // The file as read is kept beside it before any save can replace it, and
  // the session file itself stays where it is.
  ASSERT_FALSE(back->damaged_copy.empty());
  EXPECT_EQ(AsideFiles(Dir()), std::vector<std::string>{back->damaged_copy});
  EXPECT_EQ(back->damaged_copy.rfind(path + ".corrupt-", 0), 0u) << back->damaged_copy;
  EXPECT_EQ(ReadFile(back->damaged_copy), original);
  EXPECT_EQ(testkit::FileMode(back->damaged_copy), 0600);
  EXPECT_EQ(ReadFile(path), original);

  // Loading the same damaged file again makes no second copy.
  auto again = store_.Load(cwd_, "d");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->damaged_copy, back->damaged_copy);
  EXPECT_EQ(AsideFiles(Dir()).size(), 1u);

  // The save that drops the damaged lines leaves the copy whole; the clean
  // file it writes loads without a copy.
  ASSERT_TRUE(store_.Save(*back));
  EXPECT_EQ(ReadFile(back->damaged_copy), original);
  auto clean = store_.Load(cwd_, "d");
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->skipped_lines, 0);
  EXPECT_EQ(clean->damaged_copy, "");
  EXPECT_EQ(AsideFiles(Dir()).size(), 1u);
}

TEST_F(SessionStoreTest, LinesTheNextSaveWouldDropAreKeptInACopy) {
  struct Case {
    std::string name, extra;
    bool copy;
  } cases[] = {
      {"clean file", "", false},
      {"an unknown kind", "{\"type\":\"note\",\"text\":\"from a newer version\"}\n", true},
      {"a superseded goal", "{\"type\":\"user_goal\",\"goal\":\"a\"}\n{\"type\":\"user_goal\",\"goal\":\"b\"}\n",
       true},
      {"a second meta line", "{\"type\":\"meta\",\"meta\":{}}\n", true},
      {"a bad payload", "{\"type\":\"pins\",\"pins\":7}\n", true},
      {"an empty line carries nothing", "\n", false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    FileStore store(tmp / "projects");
    ASSERT_TRUE(store.Save(Basic("k", cwd_)));
    const std::string path = store.SessionPath(cwd_, "k");
    WriteFile(path, ReadFile(path) + c.extra);
    const std::string original = ReadFile(path);
    auto back = store.Load(cwd_, "k");
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(!back->damaged_copy.empty(), c.copy) << c.name;
    if (c.copy) {
      EXPECT_EQ(ReadFile(back->damaged_copy), original) << c.name;
    } else {
      EXPECT_TRUE(AsideFiles(fs::path(path).parent_path().string()).empty()) << c.name;
    }
  }
}

TEST_F(SessionStoreTest, MissingFileIsNotExist) {
  auto r = store_.Load(cwd_, "nope");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotExist(r.error()));
}

TEST_F(SessionStoreTest, UnloadableFileIsMovedAsideAndNeverOverwritten) {
  struct Case {
    std::string name, content;
  } cases[] = {
      {"first line not JSON", "garbage\n{\"type\":\"message\",\"message\":{\"role\":\"user\"}}\n"},
      {"meta of the wrong shape", "{\"type\":\"meta\",\"meta\":{\"created_at\":\"yesterday\"}}\n"},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    FileStore store(tmp / "projects");
    const std::string path = store.SessionPath(cwd_, "bad");
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, c.content);

    auto r = store.Load(cwd_, "bad");
    ASSERT_FALSE(r) << c.name;
    EXPECT_FALSE(IsNotExist(r.error())) << c.name;
    EXPECT_NE(r.error().Text().find("session.Load decode meta: "), std::string::npos) << r.error().Text();
    EXPECT_NE(r.error().Text().find("moved aside"), std::string::npos) << r.error().Text();
    const auto aside = AsideFiles(fs::path(path).parent_path().string());
    ASSERT_EQ(aside.size(), 1u) << c.name;
    EXPECT_EQ(ReadFile(aside[0]), c.content) << c.name;

    // The agent then starts the id afresh; its first save leaves the damaged
    // file where it was put.
    Snapshot empty;
    empty.meta.session_id = "bad";
    empty.meta.cwd = cwd_;
    ASSERT_TRUE(store.Save(empty));
    EXPECT_EQ(ReadFile(aside[0]), c.content) << c.name;
    EXPECT_TRUE(store.Load(cwd_, "bad")) << c.name;
  }
}

TEST_F(SessionStoreTest, SaveOverAnUnreadableFileSetsItAside) {
  // No load came first (a session started with the load skipped).
  const std::string path = store_.SessionPath(cwd_, "x");
  fs::create_directories(Dir());
  WriteFile(path, "precious but damaged");
  ASSERT_TRUE(store_.Save(Basic("x", cwd_)));
  const auto aside = AsideFiles(Dir());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadFile(aside[0]), "precious but damaged");
  // A readable earlier save is simply replaced.
  ASSERT_TRUE(store_.Save(Basic("x", cwd_)));
  EXPECT_EQ(AsideFiles(Dir()).size(), 1u);
}

TEST_F(SessionStoreTest, ALongMetaLineIsNotTakenForDamage) {
  Snapshot s = Basic("long", cwd_);
  s.meta.title = std::string(2 << 20, 't');
  ASSERT_TRUE(store_.Save(s));
  ASSERT_TRUE(store_.Save(s));
  EXPECT_TRUE(AsideFiles(Dir()).empty());
  auto back = store_.Load(cwd_, "long");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->meta.title, s.meta.title);
}

TEST_F(SessionStoreTest, ListCountsSortsAndSkips) {
  auto empty = store_.List(cwd_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  Snapshot a = Basic("a", cwd_);
  a.meta.updated_at = Time{} + std::chrono::seconds(1700000000);
  manifest::Manifest m;
  a.manifest = m.Snapshot();
  pins::Store p;
  ASSERT_TRUE(p.Set("k", "v"));
  a.pins = p.Snapshot();
  a.messages.push_back(User("3"));
  a.messages.push_back(User("4"));
  ASSERT_TRUE(store_.Save(a));
  Snapshot b = Basic("b", cwd_);
  b.meta.updated_at = a.meta.updated_at + std::chrono::seconds(1);
  ASSERT_TRUE(store_.Save(b));
  ASSERT_TRUE(store_.Register(cwd_, "a"));
  WriteFile(Dir() + "/left.jsonl.tmp", "x");
  WriteFile(Dir() + "/broken.jsonl", "not a meta line\n");
  fs::create_directories(Dir() + "/dir.jsonl");

  auto list = store_.List(cwd_);
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].meta.session_id, "b");
  EXPECT_EQ((*list)[1].meta.session_id, "a");
  EXPECT_EQ((*list)[1].message_count, 4);
  EXPECT_EQ((*list)[1].size_bytes, static_cast<int64_t>(fs::file_size(store_.SessionPath(cwd_, "a"))));
  // List reads; it never moves files aside.
  EXPECT_TRUE(fs::exists(Dir() + "/broken.jsonl"));

  nlohmann::ordered_json j = (*list)[1];
  EXPECT_EQ(j["message_count"], 4);
  EXPECT_EQ(j.begin().key(), "session_id");
}

TEST_F(SessionStoreTest, FilesListLeavesOutAreSetAsideByName) {
  ASSERT_TRUE(store_.Save(Basic("good", cwd_)));
  struct Case {
    std::string name;                      // file name without ".jsonl"
    std::function<void(const std::string&)> make;
    std::string reason;                    // what the reason says
  } cases[] = {
      {"badfirst", [](const std::string& p) { WriteFile(p, "{\"type\":\"meta\",\"meta\":{\"session_id\":\n{}\n"); },
       "its first line is not a session record"},
      {"empty", [](const std::string& p) { WriteFile(p, ""); }, "the file is empty"},
      // Kinds of "cannot be read" that hold for root too.
      {"loop", [](const std::string& p) { fs::create_symlink(fs::path(p).filename(), p); },
       "too many levels of symbolic links"},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
  };
  for (const auto& c : cases) c.make(Dir() + "/" + c.name + ".jsonl");
  // A FIFO among the files never hangs List.
  auto listed = store_.List(cwd_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);

  // Only the names asked for, and never a file List reads.
  auto none = store_.SetAsideUnreadable(cwd_, [](std::string_view n) { return n == "good" || n == "nosuch"; });
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(fs::exists(store_.SessionPath(cwd_, "good")));
  auto one = store_.SetAsideUnreadable(cwd_, [](std::string_view n) { return n == "badfirst"; });
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(fs::exists(Dir() + "/empty.jsonl")) << "not asked for";

  auto rest = store_.SetAsideUnreadable(cwd_, [](std::string_view) { return true; });
  rest.insert(rest.begin(), one.front());
  ASSERT_EQ(rest.size(), std::size(cases));
  for (const auto& c : cases) {
    auto it = std::find_if(rest.begin(), rest.end(), [&](const UnreadableFile& f) { return f.name == c.name; });
    ASSERT_NE(it, rest.end()) << c.name;
    EXPECT_EQ(it->path, Dir() + "/" + c.name + ".jsonl");
    EXPECT_NE(it->reason.find(c.reason), std::string::npos) << c.name << ": " << it->reason;
    EXPECT_EQ(it->move_error, "") << c.name;
    EXPECT_EQ(it->moved_to.rfind(it->path + ".corrupt-", 0), 0u) << c.name << ": " << it->moved_to;
    EXPECT_TRUE(fs::exists(fs::symlink_status(it->moved_to))) << c.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(it->path))) << c.name;
  }
  EXPECT_TRUE(fs::exists(store_.SessionPath(cwd_, "good")));
}

TEST_F(SessionStoreTest, SaveRemovesTemporariesOfKilledSavesOnly) {
  ASSERT_TRUE(store_.Save(Basic("a", cwd_)));
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  // Left by saves whose process was killed mid-write (nobody holds them).
  const std::string stale_session = Dir() + "/.a.jsonl.tmp-00000000abcd";
  const std::string stale_known = Dir() + "/..known_sessions.json.tmp-00000000abce";
  // Another process's save in progress: its writer holds the lock.
  const std::string live = Dir() + "/.b.jsonl.tmp-00000000abcf";
  // Not ours.
  const std::string foreign = Dir() + "/.notes.txt.tmp-00000000abd0";
  for (const auto& p : {stale_session, stale_known, live, foreign}) {
    WriteFile(p, "{\"type\":\"meta\"");
    fs::last_write_time(p, old);
  }
  auto held = platform::FileLock::TryAcquire(live);
  ASSERT_TRUE(held && held->has_value());

  ASSERT_TRUE(store_.Save(Basic("c", cwd_)));
  EXPECT_FALSE(fs::exists(stale_session));
  EXPECT_FALSE(fs::exists(stale_known));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(foreign));
  auto list = store_.List(cwd_);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
}

TEST_F(SessionStoreTest, KnownList) {
  EXPECT_FALSE(store_.IsKnown(cwd_, ""));
  EXPECT_FALSE(store_.IsKnown(cwd_, "a"));
  EXPECT_FALSE(store_.Register(cwd_, ""));
  ASSERT_TRUE(store_.Register(cwd_, "a"));
  const std::string known = Dir() + "/.known_sessions.json";
  const std::string first = ReadFile(known);
  ASSERT_TRUE(store_.Register(cwd_, "a"));
  EXPECT_EQ(ReadFile(known), first);  // written once
  EXPECT_EQ(first.back(), '}');       // no line feed at the end
  EXPECT_NE(first.find("\n  \"ids\": ["), std::string::npos);
  EXPECT_EQ(testkit::FileMode(known), 0600);
  EXPECT_TRUE(store_.IsKnown(cwd_, "a"));
  ASSERT_TRUE(store_.Register(cwd_, "../b"));
  EXPECT_TRUE(store_.IsKnown(cwd_, "../b"));
  EXPECT_FALSE(store_.IsKnown(cwd_, "__b"));  // ids compared unchanged

  // Delete of an id without a file still drops it from the list.
  ASSERT_TRUE(store_.Delete(cwd_, "a"));
  EXPECT_FALSE(store_.IsKnown(cwd_, "a"));
  EXPECT_TRUE(store_.IsKnown(cwd_, "../b"));

  // Delete removes the file too.
  ASSERT_TRUE(store_.Save(Basic("s", cwd_)));
  ASSERT_TRUE(store_.Delete(cwd_, "s"));
  EXPECT_FALSE(fs::exists(store_.SessionPath(cwd_, "s")));

  // A list that is not JSON reads as empty; the next Register starts a new
  // list with only its id, and the old text is kept aside.
  WriteFile(known, "{broken");
  EXPECT_FALSE(store_.IsKnown(cwd_, "../b"));
  ASSERT_TRUE(store_.Register(cwd_, "c"));
  EXPECT_TRUE(store_.IsKnown(cwd_, "c"));
  EXPECT_FALSE(store_.IsKnown(cwd_, "../b"));
  const auto aside = AsideFiles(Dir());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadFile(aside[0]), "{broken");

  // null and [] both read as empty.
  for (const char* empty : {R"({"ids":null})", R"({"ids":[]})"}) {
    WriteFile(known, empty);
    EXPECT_FALSE(store_.IsKnown(cwd_, "c"));
    ASSERT_TRUE(store_.Register(cwd_, "c"));
    EXPECT_TRUE(store_.IsKnown(cwd_, "c"));
  }
}

TEST_F(SessionStoreTest, RegistrationsFromSeveralStoresAreNotLost) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      FileStore own(root_);  // each front end builds its own store object
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(own.Register(cwd_, "id" + std::to_string(t) + "-" + std::to_string(i)));
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(store_.IsKnown(cwd_, "id" + std::to_string(t) + "-" + std::to_string(i)));
  }
}

// ---- the store on a failing disk (a FaultEnv under the store) ----

using platform::EnvOp;
using platform::Fault;
using platform::FaultEnv;

class SessionStoreFaultTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  std::string root_ = tmp_ / "projects";
  std::string cwd_ = "/work/proj";
  FaultEnv env_;
  FileStore store_{root_, env_};
  std::string Dir() const { return root_ + "/work--proj"; }
  // Everything in the session folder but the lock file of the known list.
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(Dir())) {
      const std::string name = e.path().filename().string();
      if (name != ".known_sessions.json.lock") out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// A save that breaks at any step fails, names the step, leaves the previous
// save loadable as it was and no temporary behind.
TEST_F(SessionStoreFaultTest, AFailedSaveKeepsThePreviousSaveWhole) {
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    const char* want;
  } cases[] = {
      {"full disk", {{.op = EnvOp::kWrite, .path = "*/.s.jsonl.tmp-*", .err = ENOSPC}},
       "no space left on device"},
      {"short write, then a full disk",
       {{.op = EnvOp::kWrite, .path = "*.tmp-*", .max_bytes = 10},
        {.op = EnvOp::kWrite, .path = "*.tmp-*", .skip = 1, .err = ENOSPC}},
       "write "},
      {"failed fsync", {{.op = EnvOp::kSync, .path = "*.tmp-*", .err = EIO}}, "sync "},
      {"failed rename", {{.op = EnvOp::kRename, .path = "*/s.jsonl", .err = EIO}}, "rename "},
  };
  Snapshot first = Basic("s", cwd_);
  ASSERT_TRUE(store_.Save(first));
  const std::string path = store_.SessionPath(cwd_, "s");
  const std::string saved = ReadFile(path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Fault& f : c.faults) env_.Add(f);
    Snapshot next = first;
    next.messages.push_back(User("one more"));
    auto st = store_.Save(next);
    env_.Clear();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find(c.want), std::string::npos) << st.error().Text();
    EXPECT_EQ(ReadFile(path), saved);
    EXPECT_EQ(Files(), std::vector<std::string>{"s.jsonl"});
    auto back = store_.Load(cwd_, "s");
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->messages.size(), 2u);
    EXPECT_TRUE(back->damaged_copy.empty());
  }
  // A folder that can't be made.
  env_.Add({.op = EnvOp::kMakeDir, .err = ENOSPC});
  auto st = store_.Save(Basic("s", "/elsewhere"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("session.Save mkdir: mkdir ", 0), 0u) << st.error().Text();
}

// While a save waits in its fsync, the same store (and others) still read
// the previous save whole; once the disk answers, the new one.
TEST_F(SessionStoreFaultTest, ReadersDuringAStalledFsyncSeeThePreviousSave) {
  ASSERT_TRUE(store_.Save(Basic("s", cwd_)));
  const int held = env_.Add({.op = EnvOp::kSync, .path = "*/.s.jsonl.tmp-*", .err = 0, .hold = true});
  Snapshot next = Basic("s", cwd_);
  next.messages.push_back(User("later"));
  errs::Status saved;
  std::thread saver([&] { saved = store_.Save(next); });
  ASSERT_TRUE(env_.WaitHeld(held));
  auto during = store_.Load(cwd_, "s");
  ASSERT_TRUE(during) << during.error().Text();
  EXPECT_EQ(during->messages.size(), 2u);
  auto list = store_.List(cwd_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].message_count, 2);
  env_.Release(held);
  saver.join();
  ASSERT_TRUE(saved) << saved.error().Text();
  auto after = store_.Load(cwd_, "s");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->messages.size(), 3u);
}

// A file that can't be read is not a damaged file: it stays where it is.
TEST_F(SessionStoreFaultTest, AReadFailureIsAnErrorAndMovesNothing) {
  ASSERT_TRUE(store_.Save(Basic("s", cwd_)));
  env_.Add({.op = EnvOp::kRead, .path = "*/s.jsonl", .times = Fault::kAlways, .err = EIO});
  auto r = store_.Load(cwd_, "s");
  ASSERT_FALSE(r);
  EXPECT_FALSE(IsNotExist(r.error()));
  EXPECT_EQ(r.error().Text(), "read " + store_.SessionPath(cwd_, "s") + ": input/output error");
  // List leaves it out, and nothing is set aside.
  auto list = store_.List(cwd_);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(Files(), std::vector<std::string>{"s.jsonl"});
  env_.Clear();
  EXPECT_TRUE(store_.Load(cwd_, "s"));
}

// When the disk refuses the copies kept aside, loading still gives what
// could be read, and a damaged file is never replaced by a save.
TEST_F(SessionStoreFaultTest, SettingAsideOnAFullDisk) {
  // Damaged later lines: the copy can't be written, the history still loads.
  ASSERT_TRUE(store_.Save(Basic("k", cwd_)));
  const std::string path = store_.SessionPath(cwd_, "k");
  WriteFile(path, ReadFile(path) + "not json\n");
  env_.Add({.op = EnvOp::kWrite, .path = "*.corrupt-*", .times = Fault::kAlways, .err = ENOSPC});
  auto back = store_.Load(cwd_, "k");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->skipped_lines, 1);
  EXPECT_TRUE(back->damaged_copy.empty());
  EXPECT_TRUE(AsideFiles(Dir()).empty());
  env_.Clear();

  // A damaged first line that can't be moved aside: the load says so, and a
  // save under the id fails rather than replace it.
  WriteFile(path, "garbage\n");
  env_.Add({.op = EnvOp::kRename, .path = "*.corrupt-*", .times = Fault::kAlways, .err = EIO});
  auto r = store_.Load(cwd_, "k");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("(could not move it aside: move aside " + path + ": input/output error)"),
            std::string::npos)
      << r.error().Text();
  auto st = store_.Save(Basic("k", cwd_));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("session.Save: set aside unreadable file: ", 0), 0u) << st.error().Text();
  EXPECT_EQ(ReadFile(path), "garbage\n");
}

TEST_F(SessionStoreFaultTest, KnownListAndDeleteFailures) {
  ASSERT_TRUE(store_.Register(cwd_, "a"));
  const std::string known = Dir() + "/.known_sessions.json";
  const std::string list = ReadFile(known);

  // The list can't be replaced: Register fails, the old list stands.
  env_.Add({.op = EnvOp::kWrite, .path = "*/..known_sessions.json.tmp-*", .err = ENOSPC});
  EXPECT_FALSE(store_.Register(cwd_, "b"));
  EXPECT_EQ(ReadFile(known), list);
  EXPECT_TRUE(store_.IsKnown(cwd_, "a"));
  EXPECT_FALSE(store_.IsKnown(cwd_, "b"));
  env_.Clear();

  // A list that can't be read is never replaced.
  env_.Add({.op = EnvOp::kRead, .path = known, .times = Fault::kAlways, .err = EIO});
  EXPECT_FALSE(store_.Register(cwd_, "c"));
  EXPECT_FALSE(store_.IsKnown(cwd_, "a"));
  env_.Clear();
  EXPECT_EQ(ReadFile(known), list);

  // A file that can't be removed: Delete fails and the id stays known.
  ASSERT_TRUE(store_.Save(Basic("a", cwd_)));
  env_.Add({.op = EnvOp::kRemove, .path = "*/a.jsonl", .err = EBUSY});
  auto st = store_.Delete(cwd_, "a");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "session.Delete: remove " + store_.SessionPath(cwd_, "a") + ": device or resource busy");
  EXPECT_TRUE(fs::exists(store_.SessionPath(cwd_, "a")));
  EXPECT_TRUE(store_.IsKnown(cwd_, "a"));
}

// Times the store fills in come from the env's clock.
TEST_F(SessionStoreFaultTest, FilledTimesComeFromTheClock) {
  const auto at = std::chrono::sys_days{std::chrono::year{2030} / 1 / 2} + std::chrono::hours(3);
  env_.SetNow(at);
  ASSERT_TRUE(store_.Save(Basic("t", cwd_)));
  auto back = store_.Load(cwd_, "t");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->meta.updated_at, at);
  EXPECT_EQ(back->meta.created_at, at);
  ASSERT_TRUE(store_.Register(cwd_, "t"));
  EXPECT_NE(ReadFile(Dir() + "/.known_sessions.json").find("\"created_at\": \"2030-01-02T03:00:00Z\""),
            std::string::npos)
      << ReadFile(Dir() + "/.known_sessions.json");
}

TEST(MessageLineTest, InputFormsInTheFile) {
  struct Case {
    std::string input, want_fragment;
  } cases[] = {
      {R"({"a":1})", R"("input":{"a":1})"},            // a JSON value stays a value
      {R"({"a": 1})", R"("input":{"a":1})"},           // white space between tokens only
      {R"({"a":)", R"("input":"{\"a\":")"},            // cut off: kept as text
      {R"("s")", R"("input":"\"s\"")"},                // a bare string is wrapped
      {"", R"("input":null)"},
  };
  for (const auto& c : cases) {
    const std::string line = EncodeMessageLine(Message{llm::kRoleAssistant, {ContentBlock::OfToolUse({"i", "t", c.input})}, false});
    EXPECT_NE(line.find(c.want_fragment), std::string::npos) << line;
    auto back = DecodeMessageLine(line);
    ASSERT_TRUE(back) << line;
    const std::string got = back->content.at(0).tool_use->input;
    if (c.input == R"({"a": 1})") {
      EXPECT_EQ(got, R"({"a":1})");
    } else {
      EXPECT_EQ(got, c.input);
    }
  }
}

}  // namespace
}  // namespace pelmo::session
